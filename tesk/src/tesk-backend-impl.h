// Internal records of the backend framework: every buffer type, buffer,
// backend, event, device and registry is a table of operations plus an
// opaque context pointer. Concrete backends fill these tables.
#pragma once

#include "tesk-backend.h"
#include "tesk-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interface version every registry of this system reports.
#define TESK_BACKEND_API_VERSION 3

// Dependency sink handed to a backend's graph_optimize slot by the scheduler:
// add(user_data, dep, node) asks that dep stay alive until node has run.
struct tesk_backend_sched_deps {
    void (*add)(void *user_data, struct tesk_tensor *dep, struct tesk_tensor *node);
    void *user_data;
};

// ---- buffer type -------------------------------------------------------------

struct tesk_backend_buffer_type_i {
    const char *(*get_name)(tesk_backend_buffer_type_t buft);
    // null on failure; never called for size 0
    tesk_backend_buffer_t (*alloc_buffer)(tesk_backend_buffer_type_t buft, size_t size);
    // optional: one buffer holding all listed tensors
    tesk_backend_buffer_t (*alloc_buffer_n)(tesk_backend_buffer_type_t buft, struct tesk_tensor **tensors,
                                            int n_tensors);
    size_t (*get_alignment)(tesk_backend_buffer_type_t buft);
    // optional: SIZE_MAX when absent
    size_t (*get_max_size)(tesk_backend_buffer_type_t buft);
    // optional: tesk_nbytes when absent
    size_t (*get_alloc_size)(tesk_backend_buffer_type_t buft, const struct tesk_tensor *tensor);
    // optional: the sum of the default chunk plan when absent
    size_t (*get_alloc_size_n)(tesk_backend_buffer_type_t buft, struct tesk_tensor **tensors, int n_tensors);
    // optional: false when absent
    bool (*is_host)(tesk_backend_buffer_type_t buft);
};

struct tesk_backend_buffer_type {
    struct tesk_backend_buffer_type_i iface;
    tesk_backend_dev_t device;
    void *context;
};

// ---- buffer ------------------------------------------------------------------

struct tesk_backend_buffer_i {
    // optional: nothing to release when absent
    void (*free_buffer)(tesk_backend_buffer_t buffer);
    // optional: the buffer has no base address when absent
    void *(*get_base)(tesk_backend_buffer_t buffer);
    // optional: success when absent
    enum tesk_status (*init_tensor)(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor);
    void (*memset_tensor)(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor, uint8_t value,
                          size_t offset, size_t size);
    void (*set_tensor)(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor, const void *data,
                       size_t offset, size_t size);
    void (*get_tensor)(tesk_backend_buffer_t buffer, const struct tesk_tensor *tensor, void *data,
                       size_t offset, size_t size);
    // optional: a loop over set_tensor / get_tensor when absent
    void (*set_tensor_2d)(tesk_backend_buffer_t buffer, struct tesk_tensor *tensor, const void *data,
                          size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                          size_t stride_data);
    void (*get_tensor_2d)(tesk_backend_buffer_t buffer, const struct tesk_tensor *tensor, void *data,
                          size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                          size_t stride_data);
    // optional: not copied when absent
    bool (*cpy_tensor)(tesk_backend_buffer_t buffer, const struct tesk_tensor *src, struct tesk_tensor *dst);
    void (*clear)(tesk_backend_buffer_t buffer, uint8_t value);
    // optional: called before the graph allocator places a new graph's tensors
    void (*reset)(tesk_backend_buffer_t buffer);
};

struct tesk_backend_buffer {
    struct tesk_backend_buffer_i iface;
    tesk_backend_buffer_type_t buft;
    void *context;
    size_t size;
    enum tesk_backend_buffer_usage usage;
};

tesk_backend_buffer_t tesk_backend_buffer_init(tesk_backend_buffer_type_t buft,
                                               struct tesk_backend_buffer_i iface, void *context,
                                               size_t size);

// ---- backend -----------------------------------------------------------------

struct tesk_backend_i {
    const char *(*get_name)(tesk_backend_t backend);
    void (*free)(tesk_backend_t backend);

    // optional queued transfers: synchronize + blocking transfer when absent
    void (*set_tensor_async)(tesk_backend_t backend, struct tesk_tensor *tensor, const void *data,
                             size_t offset, size_t size);
    void (*get_tensor_async)(tesk_backend_t backend, const struct tesk_tensor *tensor, void *data,
                             size_t offset, size_t size);
    void (*set_tensor_2d_async)(tesk_backend_t backend, struct tesk_tensor *tensor, const void *data,
                                size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                size_t stride_data);
    void (*get_tensor_2d_async)(tesk_backend_t backend, const struct tesk_tensor *tensor, void *data,
                                size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                size_t stride_data);
    // looked up on the destination backend; true when the copy was queued
    bool (*cpy_tensor_async)(tesk_backend_t backend_src, tesk_backend_t backend_dst,
                             const struct tesk_tensor *src, struct tesk_tensor *dst);

    // optional: nothing to wait for when absent
    void (*synchronize)(tesk_backend_t backend);

    // optional graph plans
    tesk_backend_graph_plan_t (*graph_plan_create)(tesk_backend_t backend, const struct tesk_cgraph *cgraph);
    void (*graph_plan_free)(tesk_backend_t backend, tesk_backend_graph_plan_t plan);
    void (*graph_plan_update)(tesk_backend_t backend, tesk_backend_graph_plan_t plan,
                              const struct tesk_cgraph *cgraph);
    enum tesk_status (*graph_plan_compute)(tesk_backend_t backend, tesk_backend_graph_plan_t plan);

    enum tesk_status (*graph_compute)(tesk_backend_t backend, struct tesk_cgraph *cgraph);

    // optional events
    void (*event_record)(tesk_backend_t backend, tesk_backend_event_t event);
    void (*event_wait)(tesk_backend_t backend, tesk_backend_event_t event);

    // optional: may reorder or fuse the nodes of one split before allocation
    void (*graph_optimize)(tesk_backend_t backend, struct tesk_cgraph *cgraph,
                           struct tesk_backend_sched_deps *deps);
};

struct tesk_backend {
    tesk_guid_t guid;
    struct tesk_backend_i iface;
    tesk_backend_dev_t device;
    void *context;
};

struct tesk_backend_event {
    tesk_backend_dev_t device;
    void *context;
};

// ---- device ------------------------------------------------------------------

struct tesk_backend_device_i {
    const char *(*get_name)(tesk_backend_dev_t device);
    const char *(*get_description)(tesk_backend_dev_t device);
    void (*get_memory)(tesk_backend_dev_t device, size_t *free, size_t *total);
    enum tesk_backend_device_type (*get_type)(tesk_backend_dev_t device);
    // fills a zeroed record
    void (*get_props)(tesk_backend_dev_t device, struct tesk_backend_dev_props *props);
    tesk_backend_t (*init_backend)(tesk_backend_dev_t device, const char *params);
    tesk_backend_buffer_type_t (*get_buffer_type)(tesk_backend_dev_t device);
    // optional: no pinned host memory when absent
    tesk_backend_buffer_type_t (*get_host_buffer_type)(tesk_backend_dev_t device);
    tesk_backend_buffer_t (*buffer_from_host_ptr)(tesk_backend_dev_t device, void *ptr, size_t size,
                                                  size_t max_tensor_size);
    bool (*supports_op)(tesk_backend_dev_t device, const struct tesk_tensor *op);
    bool (*supports_buft)(tesk_backend_dev_t device, tesk_backend_buffer_type_t buft);
    // optional: false when absent
    bool (*offload_op)(tesk_backend_dev_t device, const struct tesk_tensor *op);
    // optional events
    tesk_backend_event_t (*event_new)(tesk_backend_dev_t device);
    void (*event_free)(tesk_backend_dev_t device, tesk_backend_event_t event);
    void (*event_synchronize)(tesk_backend_dev_t device, tesk_backend_event_t event);
};

struct tesk_backend_device {
    struct tesk_backend_device_i iface;
    tesk_backend_reg_t reg;
    void *context;
};

// ---- registry ----------------------------------------------------------------

struct tesk_backend_reg_i {
    const char *(*get_name)(tesk_backend_reg_t reg);
    size_t (*get_device_count)(tesk_backend_reg_t reg);
    tesk_backend_dev_t (*get_device)(tesk_backend_reg_t reg, size_t index);
    // optional: no extension functions when absent
    void *(*get_proc_address)(tesk_backend_reg_t reg, const char *name);
};

struct tesk_backend_reg {
    int32_t api_version;  // TESK_BACKEND_API_VERSION
    struct tesk_backend_reg_i iface;
    void *context;
};

// ---- meta buffers ------------------------------------------------------------
// A meta buffer spreads its tensors over several devices; the framework only
// recognises one and forwards usages to it.

bool tesk_backend_buffer_is_meta(tesk_backend_buffer_t buffer);
void tesk_backend_meta_buffer_set_usage(tesk_backend_buffer_t buffer, enum tesk_backend_buffer_usage usage);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

// One buffer's worth of a tensor list: tensors first .. last-1.
struct tesk_backend_buft_chunk {
    uint64_t size;
    int32_t first;
    int32_t last;
};

// How a tensor list is split into buffers no larger than the type's maximum;
// tensors that already have data, and views, need no room.
std::vector<tesk_backend_buft_chunk> tesk_backend_buft_plan_chunks(tesk_backend_buffer_type_t buft,
                                                                   struct tesk_tensor **tensors,
                                                                   int n_tensors);
#endif
