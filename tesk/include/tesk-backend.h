// Public interface of the backend framework: buffer types, buffers,
// backends, events, devices and registries as opaque handles, the generic
// operations on them, tensor data transfer and the host buffers.
#pragma once

#include "tesk.h"

#ifdef __cplusplus
extern "C" {
#endif

// 16 bytes naming one kind of backend; kinds compare byte for byte.
typedef uint8_t tesk_guid[16];
typedef tesk_guid *tesk_guid_t;

typedef struct tesk_backend_buffer_type *tesk_backend_buffer_type_t;
typedef struct tesk_backend_buffer *tesk_backend_buffer_t;
typedef struct tesk_backend_event *tesk_backend_event_t;
typedef struct tesk_backend *tesk_backend_t;
typedef void *tesk_backend_graph_plan_t;
typedef struct tesk_backend_reg *tesk_backend_reg_t;
typedef struct tesk_backend_device *tesk_backend_dev_t;

// ---- buffer types ----------------------------------------------------------

const char *tesk_backend_buft_name(tesk_backend_buffer_type_t buft);
tesk_backend_buffer_t tesk_backend_buft_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size);
size_t tesk_backend_buft_get_alignment(tesk_backend_buffer_type_t buft);
size_t tesk_backend_buft_get_max_size(tesk_backend_buffer_type_t buft);
size_t tesk_backend_buft_get_alloc_size(tesk_backend_buffer_type_t buft, const struct tesk_tensor *tensor);
bool tesk_backend_buft_is_host(tesk_backend_buffer_type_t buft);
tesk_backend_dev_t tesk_backend_buft_get_device(tesk_backend_buffer_type_t buft);

// One buffer (or a multi-buffer of several) holding every listed tensor
// that has no data yet; null when nothing needs memory or allocation fails.
tesk_backend_buffer_t tesk_backend_buft_alloc_buffer_n(tesk_backend_buffer_type_t buft,
                                                       struct tesk_tensor **tensors, int n_tensors);
size_t tesk_backend_buft_get_alloc_size_n(tesk_backend_buffer_type_t buft, struct tesk_tensor **tensors,
                                          int n_tensors);

// ---- buffers ---------------------------------------------------------------

enum tesk_backend_buffer_usage {
    TESK_BACKEND_BUFFER_USAGE_ANY = 0,
    TESK_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    TESK_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

const char *tesk_backend_buffer_name(tesk_backend_buffer_t buffer);
void tesk_backend_buffer_free(tesk_backend_buffer_t buffer);
void *tesk_backend_buffer_get_base(tesk_backend_buffer_t buffer);
size_t tesk_backend_buffer_get_size(tesk_backend_buffer_t buffer);
enum tesk_status tesk_backend_buffer_init_tensor(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor);
size_t tesk_backend_buffer_get_alignment(tesk_backend_buffer_t buffer);
size_t tesk_backend_buffer_get_max_size(tesk_backend_buffer_t buffer);
size_t tesk_backend_buffer_get_alloc_size(tesk_backend_buffer_t buffer, const struct tesk_tensor *tensor);
void tesk_backend_buffer_clear(tesk_backend_buffer_t buffer, uint8_t value);
bool tesk_backend_buffer_is_host(tesk_backend_buffer_t buffer);
void tesk_backend_buffer_set_usage(tesk_backend_buffer_t buffer, enum tesk_backend_buffer_usage usage);
enum tesk_backend_buffer_usage tesk_backend_buffer_get_usage(tesk_backend_buffer_t buffer);
tesk_backend_buffer_type_t tesk_backend_buffer_get_type(tesk_backend_buffer_t buffer);
void tesk_backend_buffer_reset(tesk_backend_buffer_t buffer);

// Copies through the destination buffer's own copy slot; false when it has none.
bool tesk_backend_buffer_copy_tensor(const struct tesk_tensor *src, struct tesk_tensor *dst);

// A multi-buffer joins several buffers into one handle and owns them.
tesk_backend_buffer_t tesk_backend_multi_buffer_alloc_buffer(tesk_backend_buffer_t *buffers,
                                                             size_t n_buffers);
bool tesk_backend_buffer_is_multi_buffer(tesk_backend_buffer_t buffer);
void tesk_backend_multi_buffer_set_usage(tesk_backend_buffer_t buffer, enum tesk_backend_buffer_usage usage);

// ---- tensor data -------------------------------------------------------------
// A tensor's data is reached through its buffer, or its view source's
// buffer for a view; every transfer is bounded by tesk_nbytes(tensor).

void tesk_backend_tensor_set(struct tesk_tensor *tensor, const void *data, size_t offset, size_t size);
void tesk_backend_tensor_get(const struct tesk_tensor *tensor, void *data, size_t offset, size_t size);
void tesk_backend_tensor_memset(struct tesk_tensor *tensor, uint8_t value, size_t offset, size_t size);
void tesk_backend_tensor_set_2d(struct tesk_tensor *tensor, const void *data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
void tesk_backend_tensor_get_2d(const struct tesk_tensor *tensor, void *data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
void tesk_backend_tensor_set_async(tesk_backend_t backend, struct tesk_tensor *tensor, const void *data,
                                   size_t offset, size_t size);
void tesk_backend_tensor_get_async(tesk_backend_t backend, const struct tesk_tensor *tensor, void *data,
                                   size_t offset, size_t size);
void tesk_backend_tensor_set_2d_async(tesk_backend_t backend, struct tesk_tensor *tensor, const void *data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data);
void tesk_backend_tensor_get_2d_async(tesk_backend_t backend, const struct tesk_tensor *tensor, void *data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data);
void tesk_backend_tensor_copy(struct tesk_tensor *src, struct tesk_tensor *dst);
void tesk_backend_tensor_copy_async(tesk_backend_t backend_src, tesk_backend_t backend_dst,
                                    struct tesk_tensor *src, struct tesk_tensor *dst);

// Binding a tensor to buffer memory (the allocators use these).
enum tesk_status tesk_backend_tensor_alloc(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor,
                                           void *addr);
enum tesk_status tesk_backend_view_init(struct tesk_tensor *tensor);

// ---- backends ----------------------------------------------------------------

tesk_guid_t tesk_backend_guid(tesk_backend_t backend);
const char *tesk_backend_name(tesk_backend_t backend);
void tesk_backend_free(tesk_backend_t backend);

tesk_backend_buffer_type_t tesk_backend_get_default_buffer_type(tesk_backend_t backend);
tesk_backend_buffer_t tesk_backend_alloc_buffer(tesk_backend_t backend, size_t size);
size_t tesk_backend_get_alignment(tesk_backend_t backend);
size_t tesk_backend_get_max_size(tesk_backend_t backend);

void tesk_backend_synchronize(tesk_backend_t backend);

tesk_backend_graph_plan_t tesk_backend_graph_plan_create(tesk_backend_t backend, struct tesk_cgraph *cgraph);
void tesk_backend_graph_plan_free(tesk_backend_t backend, tesk_backend_graph_plan_t plan);
enum tesk_status tesk_backend_graph_plan_compute(tesk_backend_t backend, tesk_backend_graph_plan_t plan);
enum tesk_status tesk_backend_graph_compute(tesk_backend_t backend, struct tesk_cgraph *cgraph);
enum tesk_status tesk_backend_graph_compute_async(tesk_backend_t backend, struct tesk_cgraph *cgraph);

bool tesk_backend_supports_op(tesk_backend_t backend, const struct tesk_tensor *op);
bool tesk_backend_supports_buft(tesk_backend_t backend, tesk_backend_buffer_type_t buft);
bool tesk_backend_offload_op(tesk_backend_t backend, const struct tesk_tensor *op);

tesk_backend_dev_t tesk_backend_get_device(tesk_backend_t backend);

// ---- events ------------------------------------------------------------------

tesk_backend_event_t tesk_backend_event_new(tesk_backend_dev_t device);
void tesk_backend_event_free(tesk_backend_event_t event);
void tesk_backend_event_record(tesk_backend_event_t event, tesk_backend_t backend);
void tesk_backend_event_synchronize(tesk_backend_event_t event);
void tesk_backend_event_wait(tesk_backend_t backend, tesk_backend_event_t event);

// ---- devices -----------------------------------------------------------------

enum tesk_backend_device_type {
    TESK_BACKEND_DEVICE_TYPE_CPU = 0,
    TESK_BACKEND_DEVICE_TYPE_GPU = 1,
    TESK_BACKEND_DEVICE_TYPE_IGPU = 2,   // integrated GPU
    TESK_BACKEND_DEVICE_TYPE_ACCEL = 3,  // accelerator
    TESK_BACKEND_DEVICE_TYPE_META = 4,   // a device spread over several devices
};

struct tesk_backend_dev_caps {
    bool async;                 // the backend queues transfers
    bool host_buffer;           // the device offers a pinned host buffer type
    bool buffer_from_host_ptr;  // the device can wrap caller memory
    bool events;                // the device makes events
    bool cap5;                  // reported by devices, read by nothing
};

struct tesk_backend_dev_props {
    const char *name;
    const char *description;
    size_t memory_free;
    size_t memory_total;
    enum tesk_backend_device_type type;
    const char *device_id;
    struct tesk_backend_dev_caps caps;
};

const char *tesk_backend_dev_name(tesk_backend_dev_t device);
const char *tesk_backend_dev_description(tesk_backend_dev_t device);
void tesk_backend_dev_memory(tesk_backend_dev_t device, size_t *free, size_t *total);
enum tesk_backend_device_type tesk_backend_dev_type(tesk_backend_dev_t device);
void tesk_backend_dev_get_props(tesk_backend_dev_t device, struct tesk_backend_dev_props *props);
tesk_backend_reg_t tesk_backend_dev_backend_reg(tesk_backend_dev_t device);
tesk_backend_t tesk_backend_dev_init(tesk_backend_dev_t device, const char *params);
tesk_backend_buffer_type_t tesk_backend_dev_buffer_type(tesk_backend_dev_t device);
tesk_backend_buffer_type_t tesk_backend_dev_host_buffer_type(tesk_backend_dev_t device);
tesk_backend_buffer_t tesk_backend_dev_buffer_from_host_ptr(tesk_backend_dev_t device, void *ptr, size_t size,
                                                            size_t max_tensor_size);
bool tesk_backend_dev_supports_op(tesk_backend_dev_t device, const struct tesk_tensor *op);
bool tesk_backend_dev_supports_buft(tesk_backend_dev_t device, tesk_backend_buffer_type_t buft);
bool tesk_backend_dev_offload_op(tesk_backend_dev_t device, const struct tesk_tensor *op);

// ---- registries --------------------------------------------------------------

const char *tesk_backend_reg_name(tesk_backend_reg_t reg);
size_t tesk_backend_reg_dev_count(tesk_backend_reg_t reg);
tesk_backend_dev_t tesk_backend_reg_dev_get(tesk_backend_reg_t reg, size_t index);
void *tesk_backend_reg_get_proc_address(tesk_backend_reg_t reg, const char *name);

// One {name, value} pair of a registry's feature list; the list ends with a
// null name. Registries hand it out as "tesk_backend_get_features".
struct tesk_backend_feature {
    const char *name;
    const char *value;
};
typedef const struct tesk_backend_feature *(*tesk_backend_get_features_t)(tesk_backend_reg_t reg);

// ---- host buffers ------------------------------------------------------------

// The "CPU" buffer type: plain host memory, tensors aligned to 32 bytes.
tesk_backend_buffer_type_t tesk_backend_cpu_buffer_type(void);

// A "CPU_Mapped" buffer over caller memory (ptr aligned to 32); freeing it
// frees only the record.
tesk_backend_buffer_t tesk_backend_cpu_buffer_from_ptr(void *ptr, size_t size);

// ---- graph copy and backend comparison ----------------------------------------
// Checking one backend against another: an allocated graph is duplicated,
// contents included, into fresh memory of a second backend, and both are run.

typedef struct {
    tesk_backend_buffer_t buffer;          // data of every copied tensor that owns data
    struct tesk_context *ctx_allocated;    // copies of the tensors that own data, and the graph
    struct tesk_context *ctx_unallocated;  // copies of the views
    struct tesk_cgraph *graph;             // same nodes in the same order, no leafs
} tesk_backend_graph_copy_t;

// All fields null when the copy could not be made.
tesk_backend_graph_copy_t tesk_backend_graph_copy(tesk_backend_t backend, struct tesk_cgraph *graph);
void tesk_backend_graph_copy_free(tesk_backend_graph_copy_t copy);

// Receives a node of the first backend's graph and its counterpart computed
// on the second; returning false ends a node-by-node comparison.
typedef bool (*tesk_backend_eval_callback)(int node_index, struct tesk_tensor *t1, struct tesk_tensor *t2,
                                           void *user_data);

// With test nodes: computes both whole graphs, then reports the listed nodes.
// Without: computes and reports node by node. False when the copy fails.
bool tesk_backend_compare_graph_backend(tesk_backend_t backend1, tesk_backend_t backend2,
                                        struct tesk_cgraph *graph, tesk_backend_eval_callback callback,
                                        void *user_data, struct tesk_tensor *const *test_nodes,
                                        size_t num_test_nodes);

// ---- backend registry ------------------------------------------------------------
// The process keeps one list of backend families (registries) and of all their
// devices, built on first use; indices are positions in registration order.

// Ignores null and registries already listed; appends the new registry's
// devices that are not listed yet.
void tesk_backend_register(tesk_backend_reg_t reg);
void tesk_backend_device_register(tesk_backend_dev_t device);

size_t tesk_backend_reg_count(void);
tesk_backend_reg_t tesk_backend_reg_get(size_t index);
tesk_backend_reg_t tesk_backend_reg_by_name(const char *name);  // letter case ignored; null when absent

size_t tesk_backend_dev_count(void);
tesk_backend_dev_t tesk_backend_dev_get(size_t index);
tesk_backend_dev_t tesk_backend_dev_by_name(const char *name);  // letter case ignored; null when absent
tesk_backend_dev_t tesk_backend_dev_by_type(enum tesk_backend_device_type type);

// A backend on the named (or first matching) device; null when there is none.
tesk_backend_t tesk_backend_init_by_name(const char *name, const char *params);
tesk_backend_t tesk_backend_init_by_type(enum tesk_backend_device_type type, const char *params);

// Backend libraries (UTF-8 paths). A library exports "tesk_backend_init"
// returning its registry, and may export "tesk_backend_score" (0: cannot run
// here, higher is better). Loading registers the registry and its devices and
// returns it, or null (logged) when the library is refused.
tesk_backend_reg_t tesk_backend_load(const char *path);
// The best-scoring "tesk-<name>-*" build in dir (null: the program's
// directory), else the plain "tesk-<name>" build; null when there is none.
tesk_backend_reg_t tesk_backend_load_best(const char *name, const char *dir);
// Every known backend name from dir, then the library named by TESK_BACKEND_PATH.
void tesk_backend_load_all_from_path(const char *dir);
void tesk_backend_load_all(void);
// Removes a registry, its devices and its library; unknown registries are ignored.
void tesk_backend_unload(tesk_backend_reg_t reg);
// The first GPU, else the first integrated GPU, else the first CPU device.
tesk_backend_t tesk_backend_init_best(void);

// ---- backend scheduler --------------------------------------------------------------
// Runs one compute graph over several backends in priority order (the CPU
// backend last): assigns every node a backend, cuts the graph into splits,
// copies split inputs between backends and allocates the intermediate tensors
// in one compute buffer per backend.

#define TESK_SCHED_MAX_BACKENDS 16
#define TESK_SCHED_MAX_COPIES 4

typedef struct tesk_backend_sched *tesk_backend_sched_t;

// With ask true: does the caller want to see this node's result? With ask
// false: the node has been computed; returning false stops the computation.
typedef bool (*tesk_backend_sched_eval_callback)(struct tesk_tensor *t, bool ask, void *user_data);

// bufts may be null (each backend's default buffer type). parallel keeps
// TESK_SCHED_MAX_COPIES copies of the inputs so graphs can be pipelined.
tesk_backend_sched_t tesk_backend_sched_new(tesk_backend_t *backends, tesk_backend_buffer_type_t *bufts,
                                            int n_backends, size_t graph_size, bool parallel,
                                            bool op_offload);
void tesk_backend_sched_free(tesk_backend_sched_t sched);

// Sizes the compute buffers from a worst-case graph and resets the scheduler.
bool tesk_backend_sched_reserve(tesk_backend_sched_t sched, struct tesk_cgraph *measure_graph);
// The bytes each backend's compute buffer would need; allocates nothing.
void tesk_backend_sched_reserve_size(tesk_backend_sched_t sched, struct tesk_cgraph *measure_graph,
                                     size_t *sizes);

int tesk_backend_sched_get_n_backends(tesk_backend_sched_t sched);
tesk_backend_t tesk_backend_sched_get_backend(tesk_backend_sched_t sched, int i);
int tesk_backend_sched_get_n_splits(tesk_backend_sched_t sched);
int tesk_backend_sched_get_n_copies(tesk_backend_sched_t sched);
tesk_backend_buffer_type_t tesk_backend_sched_get_buffer_type(tesk_backend_sched_t sched,
                                                              tesk_backend_t backend);
size_t tesk_backend_sched_get_buffer_size(tesk_backend_sched_t sched, tesk_backend_t backend);

// Pins a tensor to a backend until the next reset.
void tesk_backend_sched_set_tensor_backend(tesk_backend_sched_t sched, struct tesk_tensor *node,
                                           tesk_backend_t backend);
tesk_backend_t tesk_backend_sched_get_tensor_backend(tesk_backend_sched_t sched, struct tesk_tensor *node);

// Assigns backends and cuts the graph into splits; redirects node sources to
// input copies, so the graph belongs to this scheduler until the next reset.
void tesk_backend_sched_split_graph(tesk_backend_sched_t sched, struct tesk_cgraph *graph);

// Splits and allocates the graph; false when the compute buffers cannot be had.
bool tesk_backend_sched_alloc_graph(tesk_backend_sched_t sched, struct tesk_cgraph *graph);
// Allocates first when needed; TESK_STATUS_ALLOC_FAILED when that fails.
enum tesk_status tesk_backend_sched_graph_compute(tesk_backend_sched_t sched, struct tesk_cgraph *graph);
enum tesk_status tesk_backend_sched_graph_compute_async(tesk_backend_sched_t sched,
                                                        struct tesk_cgraph *graph);
void tesk_backend_sched_synchronize(tesk_backend_sched_t sched);

// Forgets assignments, copies and the allocation; call between graphs.
void tesk_backend_sched_reset(tesk_backend_sched_t sched);

void tesk_backend_sched_set_eval_callback(tesk_backend_sched_t sched,
                                          tesk_backend_sched_eval_callback callback, void *user_data);


// ---- meta device ----------------------------------------------------------------------
// A device spread over several simple devices: each tensor of a meta buffer is
// held as one per-device tensor on every simple device, cut along one
// dimension, mirrored, or kept as per-device partial sums.

#define TESK_BACKEND_META_MAX_DEVICES 16
#define TESK_BACKEND_META_MAX_SEGMENTS 16

enum tesk_backend_split_axis {
    TESK_BACKEND_SPLIT_AXIS_0 = 0,
    TESK_BACKEND_SPLIT_AXIS_1 = 1,
    TESK_BACKEND_SPLIT_AXIS_2 = 2,
    TESK_BACKEND_SPLIT_AXIS_3 = 3,
    TESK_BACKEND_SPLIT_AXIS_MIRRORED = 10,  // every device holds the whole tensor
    TESK_BACKEND_SPLIT_AXIS_PARTIAL = 11,   // the value is the sum over the devices
    TESK_BACKEND_SPLIT_AXIS_NONE = 98,      // no state yet
    TESK_BACKEND_SPLIT_AXIS_UNKNOWN = 99,   // no state can be given
};

// ne[s*n_bufs + j]: elements along axis device j holds in one repetition of
// segment s; segment s repeats nr[s] times along the axis.
struct tesk_backend_split_state {
    enum tesk_backend_split_axis axis;
    int64_t ne[TESK_BACKEND_META_MAX_SEGMENTS * TESK_BACKEND_META_MAX_DEVICES];
    uint32_t nr[TESK_BACKEND_META_MAX_SEGMENTS];
    uint32_t n_segments;
};

// Gives the split state of a weight placed in a meta buffer.
typedef struct tesk_backend_split_state (*tesk_backend_meta_split_state_cb)(const struct tesk_tensor *tensor,
                                                                           void *user_data);

// Optional communicator, looked up by these names in the first simple device's registry.
typedef void *(*tesk_backend_meta_comm_init_t)(tesk_backend_t *backends, size_t n_backends);
typedef bool (*tesk_backend_meta_comm_allreduce_t)(void *comm_ctx, struct tesk_tensor **tensors);
typedef void (*tesk_backend_meta_comm_free_t)(void *comm_ctx);

// The same device list, callback and user data give the same handle; never null.
tesk_backend_dev_t tesk_backend_meta_device(tesk_backend_dev_t *devs, size_t n_devs,
                                            tesk_backend_meta_split_state_cb get_split_state,
                                            void *get_split_state_ud);

bool tesk_backend_dev_is_meta(tesk_backend_dev_t dev);
bool tesk_backend_buft_is_meta(tesk_backend_buffer_type_t buft);
bool tesk_backend_buffer_is_meta(tesk_backend_buffer_t buffer);
bool tesk_backend_is_meta(tesk_backend_t backend);

size_t tesk_backend_meta_dev_n_devs(tesk_backend_dev_t meta_dev);
tesk_backend_dev_t tesk_backend_meta_dev_simple_dev(tesk_backend_dev_t meta_dev, size_t index);
size_t tesk_backend_meta_buft_n_bufts(tesk_backend_buffer_type_t meta_buft);
tesk_backend_buffer_type_t tesk_backend_meta_buft_simple_buft(tesk_backend_buffer_type_t meta_buft, size_t index);
size_t tesk_backend_meta_n_backends(tesk_backend_t meta_backend);
tesk_backend_t tesk_backend_meta_simple_backend(tesk_backend_t meta_backend, size_t index);
size_t tesk_backend_meta_buffer_n_bufs(tesk_backend_buffer_t meta_buf);
tesk_backend_buffer_t tesk_backend_meta_buffer_simple_buffer(tesk_backend_buffer_t meta_buf, size_t index);
// The tensor's part on device index, or null when it has none.
struct tesk_tensor *tesk_backend_meta_buffer_simple_tensor(const struct tesk_tensor *tensor, size_t index);

// The split state of a tensor of a meta buffer; with assume_sync the state as
// seen after cross-device sums have been taken.
struct tesk_backend_split_state tesk_backend_meta_get_split_state(const struct tesk_tensor *tensor,
                                                                  bool assume_sync);
const char *tesk_backend_split_axis_name(enum tesk_backend_split_axis axis);

#ifdef __cplusplus
}
#endif
