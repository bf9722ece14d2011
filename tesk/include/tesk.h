// Public interface of the tensor core: element types and their traits,
// logging and fatal errors, process-wide services, contexts, tensors, the
// operation constructors and computation graphs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESK_MAX_N_THREADS 512
#define TESK_MAX_DIMS 4
#define TESK_MAX_SRC 10
#define TESK_MAX_NAME 64
#define TESK_MAX_OP_PARAMS 64

#if defined(__GNUC__)
#define TESK_NORETURN __attribute__((noreturn))
#define TESK_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define TESK_NORETURN
#define TESK_ATTRIBUTE_FORMAT(...)
#endif

// ---- element types ------------------------------------------------------

// The numbering is part of the model-file format: never renumber.
enum tesk_type {
    TESK_TYPE_F32 = 0,
    TESK_TYPE_F16 = 1,
    TESK_TYPE_Q4_0 = 2,
    TESK_TYPE_Q4_1 = 3,
    // 4 and 5 are retired slots
    TESK_TYPE_Q5_0 = 6,
    TESK_TYPE_Q5_1 = 7,
    TESK_TYPE_Q8_0 = 8,
    TESK_TYPE_Q8_1 = 9,
    TESK_TYPE_Q2_K = 10,
    TESK_TYPE_Q3_K = 11,
    TESK_TYPE_Q4_K = 12,
    TESK_TYPE_Q5_K = 13,
    TESK_TYPE_Q6_K = 14,
    TESK_TYPE_Q8_K = 15,
    TESK_TYPE_IQ2_XXS = 16,
    TESK_TYPE_IQ2_XS = 17,
    TESK_TYPE_IQ3_XXS = 18,
    TESK_TYPE_IQ1_S = 19,
    TESK_TYPE_IQ4_NL = 20,
    TESK_TYPE_IQ3_S = 21,
    TESK_TYPE_IQ2_S = 22,
    TESK_TYPE_IQ4_XS = 23,
    TESK_TYPE_I8 = 24,
    TESK_TYPE_I16 = 25,
    TESK_TYPE_I32 = 26,
    TESK_TYPE_I64 = 27,
    TESK_TYPE_F64 = 28,
    TESK_TYPE_IQ1_M = 29,
    TESK_TYPE_BF16 = 30,
    // 31..33 are removed slots
    TESK_TYPE_TQ1_0 = 34,
    TESK_TYPE_TQ2_0 = 35,
    // 36..38 are removed slots
    TESK_TYPE_MXFP4 = 39,
    TESK_TYPE_NVFP4 = 40,
    TESK_TYPE_Q1_0 = 41,
    TESK_TYPE_Q2_0 = 42,
    TESK_TYPE_COUNT = 43,
};

typedef uint16_t tesk_fp16_t;
typedef uint16_t tesk_bf16_t;

typedef void (*tesk_to_float_t)(const void *x, float *y, int64_t k);
typedef void (*tesk_from_float_t)(const float *x, void *y, int64_t k);

struct tesk_type_traits {
    const char *type_name;
    int64_t blck_size;
    int64_t blck_size_interleave;  // always 0 in the core table
    size_t type_size;
    bool is_quantized;
    tesk_to_float_t to_float;
    tesk_from_float_t from_float_ref;
};

const struct tesk_type_traits *tesk_get_type_traits(enum tesk_type type);
int64_t tesk_blck_size(enum tesk_type type);
size_t tesk_type_size(enum tesk_type type);
size_t tesk_row_size(enum tesk_type type, int64_t ne);  // bytes of ne elements, rounded down to blocks
double tesk_type_sizef(enum tesk_type type);
const char *tesk_type_name(enum tesk_type type);
bool tesk_is_quantized(enum tesk_type type);
enum tesk_type tesk_ftype_to_type(int32_t ftype);  // fatal on an unknown code

float tesk_fp16_to_fp32(tesk_fp16_t h);
tesk_fp16_t tesk_fp32_to_fp16(float f);
float tesk_bf16_to_fp32(tesk_bf16_t h);
tesk_bf16_t tesk_fp32_to_bf16(float f);
void tesk_fp16_to_fp32_row(const void *x, float *y, int64_t n);
void tesk_fp32_to_fp16_row(const float *x, void *y, int64_t n);
void tesk_bf16_to_fp32_row(const void *x, float *y, int64_t n);
void tesk_fp32_to_bf16_row_ref(const float *x, void *y, int64_t n);
void tesk_fp32_to_bf16_row(const float *x, void *y, int64_t n);

// ---- status, logging, fatal errors ---------------------------------------

enum tesk_status {
    TESK_STATUS_ALLOC_FAILED = -2,
    TESK_STATUS_FAILED = -1,
    TESK_STATUS_SUCCESS = 0,
    TESK_STATUS_ABORTED = 1,
};
const char *tesk_status_to_string(enum tesk_status status);

enum tesk_log_level {
    TESK_LOG_LEVEL_NONE = 0,
    TESK_LOG_LEVEL_DEBUG = 1,
    TESK_LOG_LEVEL_INFO = 2,
    TESK_LOG_LEVEL_WARN = 3,
    TESK_LOG_LEVEL_ERROR = 4,
};

typedef void (*tesk_log_callback)(enum tesk_log_level level, const char *text, void *user_data);
typedef void (*tesk_abort_callback)(const char *error_message);

void tesk_log_set(tesk_log_callback log_callback, void *user_data);  // null restores the default
void tesk_log_get(tesk_log_callback *log_callback, void **user_data);
void tesk_log_callback_default(enum tesk_log_level level, const char *text, void *user_data);
void tesk_log_internal(enum tesk_log_level level, const char *format, ...) TESK_ATTRIBUTE_FORMAT(2, 3);
void tesk_log_info(const char *format, ...) TESK_ATTRIBUTE_FORMAT(1, 2);
tesk_abort_callback tesk_set_abort_callback(tesk_abort_callback callback);  // returns the previous one

TESK_NORETURN void tesk_abort(const char *file, int line, const char *format, ...) TESK_ATTRIBUTE_FORMAT(3, 4);

#define TESK_ABORT(...) tesk_abort(__FILE__, __LINE__, __VA_ARGS__)
#define TESK_ASSERT(x)                                              \
    do {                                                            \
        if (!(x)) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", #x); \
    } while (0)
#define TESK_LOG_DEBUG(...) tesk_log_internal(TESK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define TESK_LOG_INFO(...) tesk_log_internal(TESK_LOG_LEVEL_INFO, __VA_ARGS__)
#define TESK_LOG_WARN(...) tesk_log_internal(TESK_LOG_LEVEL_WARN, __VA_ARGS__)
#define TESK_LOG_ERROR(...) tesk_log_internal(TESK_LOG_LEVEL_ERROR, __VA_ARGS__)

// ---- process-wide services -----------------------------------------------
// Heap blocks, the process-wide lock, the clock, UTF-8 file opening, version
// texts, identifiers and the parameter record of CPU thread pools.

// Heap blocks from malloc / calloc. A request of 0 bytes logs a warning and
// gives null; running out of memory logs and stops the process.
void *tesk_malloc(size_t size);
void *tesk_calloc(size_t num, size_t size);
void *tesk_aligned_malloc(size_t size);          // 64-byte aligned, or null; logs nothing
void tesk_aligned_free(void *ptr, size_t size);  // the size is not used

// One process-wide, non-recursive lock. A failure of the lock itself throws
// std::system_error.
void tesk_global_lock(void);
void tesk_global_unlock(void);

void tesk_time_init(void);   // once per process; any later call does nothing
int64_t tesk_time_ms(void);  // since tesk_time_init
int64_t tesk_time_us(void);
int64_t tesk_cycles(void);  // processor time of the process, in clock() units
int64_t tesk_cycles_per_ms(void);

// UTF-8 to the system's wide characters in a new block (free it with free);
// null with errno EINVAL on invalid UTF-8.
wchar_t *tesk_utf8_to_wide(const char *str);
// fopen of a UTF-8 path; null on failure (EINVAL for invalid UTF-8).
FILE *tesk_fopen(const char *fname, const char *mode);

uint64_t tesk_next_graph_id(void);  // 1, 2, 3, ... across the process

typedef uint8_t tesk_guid[16];
typedef tesk_guid *tesk_guid_t;
bool tesk_guid_matches(tesk_guid_t guid_a, tesk_guid_t guid_b);

const char *tesk_version(void);
const char *tesk_commit(void);

enum tesk_sched_priority {
    TESK_SCHED_PRIO_LOW = -1,
    TESK_SCHED_PRIO_NORMAL = 0,
    TESK_SCHED_PRIO_MEDIUM = 1,
    TESK_SCHED_PRIO_HIGH = 2,
    TESK_SCHED_PRIO_REALTIME = 3,
};

struct tesk_threadpool_params {
    bool cpumask[TESK_MAX_N_THREADS];  // processors the workers may run on
    int32_t n_threads;
    enum tesk_sched_priority prio;
    uint32_t poll;    // polling level of idle workers
    bool strict_cpu;  // one processor of the mask per worker, in turn
    bool paused;      // the pool starts paused
};

void tesk_threadpool_params_init(struct tesk_threadpool_params *p, int n_threads);
struct tesk_threadpool_params tesk_threadpool_params_default(int n_threads);
// Equal in everything but `paused`.
bool tesk_threadpool_params_match(const struct tesk_threadpool_params *p0,
                                  const struct tesk_threadpool_params *p1);

#ifdef __cplusplus
}
#endif

// ==== contexts, tensors, operation kinds, computation graphs ==============

#ifdef __cplusplus
extern "C" {
#endif

#define TESK_MEM_ALIGN 16
#define TESK_DEFAULT_GRAPH_SIZE 2048

// ---- contexts and the object pool ----------------------------------------

enum tesk_object_type {
    TESK_OBJECT_TYPE_TENSOR = 0,
    TESK_OBJECT_TYPE_GRAPH = 1,
    TESK_OBJECT_TYPE_WORK_BUFFER = 2,
};

// Header in front of every object of a context's pool.
struct tesk_object {
    size_t offs;  // payload offset from the pool base (header position + TESK_OBJECT_SIZE)
    size_t size;  // payload bytes, a multiple of TESK_MEM_ALIGN
    struct tesk_object *next;
    enum tesk_object_type type;
    char padding[4];
};
#define TESK_OBJECT_SIZE sizeof(struct tesk_object)

struct tesk_init_params {
    size_t mem_size;   // pool bytes; 0 means 16
    void *mem_buffer;  // caller-owned pool, or null to let the context allocate one
    bool no_alloc;     // tensors get records only, no data space
};

struct tesk_context;

struct tesk_context *tesk_context_create(struct tesk_init_params params);  // never null
void tesk_context_reset(struct tesk_context *ctx);
void tesk_context_free(struct tesk_context *ctx);

size_t tesk_used_mem(const struct tesk_context *ctx);
bool tesk_get_no_alloc(struct tesk_context *ctx);
void tesk_set_no_alloc(struct tesk_context *ctx, bool no_alloc);
void *tesk_get_mem_buffer(const struct tesk_context *ctx);
size_t tesk_get_mem_size(const struct tesk_context *ctx);
size_t tesk_get_max_tensor_size(const struct tesk_context *ctx);

// Null (after a warning) when the pool has no room.
struct tesk_object *tesk_new_object(struct tesk_context *ctx, enum tesk_object_type type, size_t size);
void *tesk_new_buffer(struct tesk_context *ctx, size_t nbytes);  // fatal when the pool is full

size_t tesk_tensor_overhead(void);  // pool bytes of one tensor record without data

void tesk_print_object(const struct tesk_object *obj);
void tesk_print_objects(const struct tesk_context *ctx);

// ---- operation kinds -------------------------------------------------------

enum tesk_op {
#define TESK_OP_ENTRY(name, symbol) TESK_OP_##name,
#include "tesk-op-list.inc"
    TESK_OP_COUNT,
};

enum tesk_unary_op {
#define TESK_UNARY_OP_ENTRY(name) TESK_UNARY_OP_##name,
#include "tesk-op-list.inc"
    TESK_UNARY_OP_COUNT,
};

enum tesk_glu_op {
#define TESK_GLU_OP_ENTRY(name) TESK_GLU_OP_##name,
#include "tesk-op-list.inc"
    TESK_GLU_OP_COUNT,
};

#ifdef __cplusplus
// Kernels dispatch on these numbers and model graphs store them: never renumber.
static_assert(TESK_OP_COUNT == 101, "operation kinds changed");
static_assert(TESK_UNARY_OP_COUNT == 22, "unary kinds changed");
static_assert(TESK_GLU_OP_COUNT == 7, "gated kinds changed");
#endif

// ---- tensors ---------------------------------------------------------------

struct tesk_backend_buffer;

enum tesk_tensor_flag {
    TESK_TENSOR_FLAG_INPUT = 1,
    TESK_TENSOR_FLAG_OUTPUT = 2,
    TESK_TENSOR_FLAG_PARAM = 4,
    TESK_TENSOR_FLAG_LOSS = 8,
    TESK_TENSOR_FLAG_COMPUTE = 16,  // graph building: the node must be computed
};

struct tesk_tensor {
    enum tesk_type type;
    struct tesk_backend_buffer *buffer;  // holder of the data, or null

    int64_t ne[TESK_MAX_DIMS];  // elements per dimension, innermost first
    size_t nb[TESK_MAX_DIMS];   // byte strides: nb[0] between blocks, nb[1] between rows, ...

    enum tesk_op op;
    int32_t op_params[TESK_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t flags;  // enum tesk_tensor_flag bits

    struct tesk_tensor *src[TESK_MAX_SRC];

    struct tesk_tensor *view_src;  // never itself a view
    size_t view_offs;

    void *data;
    char name[TESK_MAX_NAME];
    void *extra;  // private to the backend that owns the buffer

    char padding[8];
};
#define TESK_TENSOR_SIZE sizeof(struct tesk_tensor)

// Creation; failures stop the process, no creator returns null.
struct tesk_tensor *tesk_new_tensor_impl(struct tesk_context *ctx, enum tesk_type type, int n_dims,
                                         const int64_t *ne, struct tesk_tensor *view_src, size_t view_offs);
struct tesk_tensor *tesk_new_tensor(struct tesk_context *ctx, enum tesk_type type, int n_dims,
                                    const int64_t *ne);
struct tesk_tensor *tesk_new_tensor_1d(struct tesk_context *ctx, enum tesk_type type, int64_t ne0);
struct tesk_tensor *tesk_new_tensor_2d(struct tesk_context *ctx, enum tesk_type type, int64_t ne0, int64_t ne1);
struct tesk_tensor *tesk_new_tensor_3d(struct tesk_context *ctx, enum tesk_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2);
struct tesk_tensor *tesk_new_tensor_4d(struct tesk_context *ctx, enum tesk_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2, int64_t ne3);
struct tesk_tensor *tesk_dup_tensor(struct tesk_context *ctx, const struct tesk_tensor *src);
struct tesk_tensor *tesk_view_tensor(struct tesk_context *ctx, struct tesk_tensor *src);

// Names (at most TESK_MAX_NAME - 1 characters).
const char *tesk_get_name(const struct tesk_tensor *tensor);
struct tesk_tensor *tesk_set_name(struct tesk_tensor *tensor, const char *name);
struct tesk_tensor *tesk_format_name(struct tesk_tensor *tensor, const char *fmt, ...) TESK_ATTRIBUTE_FORMAT(2, 3);

// Data access.
void *tesk_get_data(const struct tesk_tensor *tensor);
float *tesk_get_data_f32(const struct tesk_tensor *tensor);
void tesk_index_to_coords(const struct tesk_tensor *tensor, int64_t i, int64_t *i0, int64_t *i1, int64_t *i2,
                          int64_t *i3);

// Counts.
int64_t tesk_nelements(const struct tesk_tensor *tensor);
int64_t tesk_nrows(const struct tesk_tensor *tensor);
size_t tesk_nbytes(const struct tesk_tensor *tensor);
size_t tesk_nbytes_pad(const struct tesk_tensor *tensor);  // rounded up to TESK_MEM_ALIGN
size_t tesk_element_size(const struct tesk_tensor *tensor);

// Shape and layout predicates.
bool tesk_is_scalar(const struct tesk_tensor *tensor);
bool tesk_is_vector(const struct tesk_tensor *tensor);
bool tesk_is_matrix(const struct tesk_tensor *tensor);
bool tesk_is_3d(const struct tesk_tensor *tensor);
int tesk_n_dims(const struct tesk_tensor *tensor);  // 1 to 4
bool tesk_is_empty(const struct tesk_tensor *tensor);
bool tesk_is_transposed(const struct tesk_tensor *tensor);
bool tesk_is_permuted(const struct tesk_tensor *tensor);
bool tesk_is_contiguous(const struct tesk_tensor *tensor);
bool tesk_is_contiguous_0(const struct tesk_tensor *tensor);  // same as tesk_is_contiguous
bool tesk_is_contiguous_1(const struct tesk_tensor *tensor);  // dims >= 1 contiguous, rows may lie apart
bool tesk_is_contiguous_2(const struct tesk_tensor *tensor);  // dims >= 2 contiguous
bool tesk_is_contiguous_inner(const struct tesk_tensor *tensor, int n);  // first n dims only
bool tesk_is_contiguous_inner_1(const struct tesk_tensor *tensor);
bool tesk_is_contiguous_inner_2(const struct tesk_tensor *tensor);
bool tesk_is_contiguous_inner_3(const struct tesk_tensor *tensor);
bool tesk_is_contiguous_rows(const struct tesk_tensor *tensor);
bool tesk_is_contiguous_channels(const struct tesk_tensor *tensor);
bool tesk_is_contiguously_allocated(const struct tesk_tensor *tensor);
bool tesk_is_view(const struct tesk_tensor *tensor);
bool tesk_are_same_shape(const struct tesk_tensor *t0, const struct tesk_tensor *t1);
bool tesk_are_same_stride(const struct tesk_tensor *t0, const struct tesk_tensor *t1);
bool tesk_can_repeat(const struct tesk_tensor *t0, const struct tesk_tensor *t1);

// Role flags.
void tesk_set_input(struct tesk_tensor *tensor);
void tesk_set_output(struct tesk_tensor *tensor);
void tesk_set_param(struct tesk_tensor *tensor);
void tesk_set_loss(struct tesk_tensor *tensor);

// Iteration over a context's tensors in creation order.
struct tesk_tensor *tesk_get_first_tensor(const struct tesk_context *ctx);
struct tesk_tensor *tesk_get_next_tensor(const struct tesk_context *ctx, struct tesk_tensor *tensor);
struct tesk_tensor *tesk_get_tensor(struct tesk_context *ctx, const char *name);

// ---- operation names and sub-kinds ----------------------------------------

const char *tesk_op_name(enum tesk_op op);
const char *tesk_op_symbol(enum tesk_op op);
const char *tesk_unary_op_name(enum tesk_unary_op op);
const char *tesk_glu_op_name(enum tesk_glu_op op);
const char *tesk_op_desc(const struct tesk_tensor *t);  // sub-kind name for UNARY and GLU nodes
enum tesk_unary_op tesk_get_unary_op(const struct tesk_tensor *tensor);
enum tesk_glu_op tesk_get_glu_op(const struct tesk_tensor *tensor);

// Shared node builder of the gated activations; b may be null (then a's rows
// hold both halves).
struct tesk_tensor *tesk_glu_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  enum tesk_glu_op op, bool swapped);

// ---- computation graphs ----------------------------------------------------

enum tesk_cgraph_eval_order {
    TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    TESK_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT = 1,
    TESK_CGRAPH_EVAL_ORDER_COUNT,
};

struct tesk_cgraph;  // defined in the library's internal header

size_t tesk_graph_overhead(void);
size_t tesk_graph_overhead_sized(size_t size, bool grads);
struct tesk_cgraph *tesk_new_graph(struct tesk_context *ctx);
struct tesk_cgraph *tesk_new_graph_sized(struct tesk_context *ctx, size_t size, bool grads);
struct tesk_cgraph *tesk_graph_dup(struct tesk_context *ctx, struct tesk_cgraph *cgraph, bool force_grads);
void tesk_graph_cpy(struct tesk_cgraph *src, struct tesk_cgraph *dst);
void tesk_graph_reset(struct tesk_cgraph *cgraph);  // gradients to zero, loss gradient to 1
void tesk_graph_clear(struct tesk_cgraph *cgraph);

void tesk_build_forward_expand(struct tesk_cgraph *cgraph, struct tesk_tensor *tensor);
void tesk_build_forward_expand_no_compute(struct tesk_cgraph *cgraph, struct tesk_tensor *tensor);
struct tesk_tensor *tesk_build_forward_select(struct tesk_cgraph *cgraph, struct tesk_tensor **tensors,
                                              int n_tensors, int idx);

int tesk_graph_size(struct tesk_cgraph *cgraph);
struct tesk_tensor *tesk_graph_node(struct tesk_cgraph *cgraph, int i);  // i < 0 counts from the end
struct tesk_tensor **tesk_graph_nodes(struct tesk_cgraph *cgraph);
int tesk_graph_n_nodes(struct tesk_cgraph *cgraph);
void tesk_graph_add_node(struct tesk_cgraph *cgraph, struct tesk_tensor *tensor);
struct tesk_tensor *tesk_graph_get_tensor(const struct tesk_cgraph *cgraph, const char *name);
struct tesk_tensor *tesk_graph_get_grad(const struct tesk_cgraph *cgraph, const struct tesk_tensor *node);
struct tesk_tensor *tesk_graph_get_grad_acc(const struct tesk_cgraph *cgraph, const struct tesk_tensor *node);

struct tesk_tensor *tesk_set_zero(struct tesk_tensor *tensor);

void tesk_graph_print(const struct tesk_cgraph *cgraph);
void tesk_graph_dump_dot(const struct tesk_cgraph *gb, const struct tesk_cgraph *cg, const char *filename);

// True when the listed nodes, in list order, may run as one fused kernel
// without changing anything observable outside them.
bool tesk_graph_can_fuse(const struct tesk_cgraph *cgraph, const int *node_idxs, int count, const enum tesk_op *ops,
                         const int *outputs, int num_outputs);

// ---- operation constructors: arithmetic, activations, normalisation, products, copies and views ----
// Constructors only record a node; none computes or returns null, and broken
// preconditions stop the process with the failed condition's text.

// Shape predicates that the constructors' checks are written in.
bool tesk_can_repeat_rows(const struct tesk_tensor *t0, const struct tesk_tensor *t1);  // same ne[0], t0 repeats into t1
bool tesk_is_padded_1d(const struct tesk_tensor *t);  // dense above the rows; rows may be padded
bool tesk_can_mul_mat(const struct tesk_tensor *a, const struct tesk_tensor *b);
bool tesk_can_out_prod(const struct tesk_tensor *a, const struct tesk_tensor *b);

// Element-wise arithmetic; b repeats over a, the result has a's sizes.
struct tesk_tensor *tesk_dup(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_dup_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_add(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_add_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_add_cast(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  enum tesk_type type);
struct tesk_tensor *tesk_add_id(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                struct tesk_tensor *ids);
struct tesk_tensor *tesk_add1(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_add1_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_add1_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                   bool inplace);
// b is added into the region of a with b's sizes, strides nb1..nb3, starting offset bytes in.
struct tesk_tensor *tesk_acc(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, size_t nb1,
                             size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_acc_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_acc_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, size_t nb1,
                                  size_t nb2, size_t nb3, size_t offset, bool inplace);
struct tesk_tensor *tesk_sub(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_sub_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_mul(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_mul_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_mul_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  bool inplace);
struct tesk_tensor *tesk_div(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_div_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_div_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  bool inplace);
struct tesk_tensor *tesk_sqr(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sqr_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sqrt(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sqrt_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_log(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_log_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sin(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sin_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_cos(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_cos_inplace(struct tesk_context *ctx, struct tesk_tensor *a);

// Reductions.
struct tesk_tensor *tesk_sum(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sum_rows(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_cumsum(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_mean(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_argmax(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_count_equal(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);

// Repetition and joining.
struct tesk_tensor *tesk_repeat(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_repeat_4d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                   int64_t ne2, int64_t ne3);
struct tesk_tensor *tesk_repeat_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_concat(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, int dim);

// Unary activations (kind UNARY, sub-kind in word 0).
struct tesk_tensor *tesk_unary_impl(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_unary_op op);
struct tesk_tensor *tesk_abs(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_abs_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sgn(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sgn_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_neg(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_neg_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_step(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_step_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_tanh(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_tanh_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_elu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_elu_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_relu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_relu_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sigmoid(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_sigmoid_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu_quick(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu_quick_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_silu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_silu_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_hardswish(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_hardsigmoid(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_exp(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_exp_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_expm1(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_expm1_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_softplus(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_softplus_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu_erf(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_gelu_erf_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_xielu(struct tesk_context *ctx, struct tesk_tensor *a, float c1, float c2, float c3,
                               float c4);
struct tesk_tensor *tesk_floor(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_floor_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_ceil(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_ceil_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_round(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_round_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_trunc(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_trunc_inplace(struct tesk_context *ctx, struct tesk_tensor *a);

struct tesk_tensor *tesk_leaky_relu(struct tesk_context *ctx, struct tesk_tensor *a, float negative_slope,
                                    bool inplace);
// a: the incoming gradient, b: the forward input.
struct tesk_tensor *tesk_silu_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);

// Gated activations: one operand holds both halves in each row, or two operands of one shape.
struct tesk_tensor *tesk_glu(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_glu_op op, bool swapped);
struct tesk_tensor *tesk_glu_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                   enum tesk_glu_op op);
struct tesk_tensor *tesk_reglu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_reglu_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_reglu_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_geglu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_swiglu(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_swiglu_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_swiglu_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_geglu_erf(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_erf_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_erf_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_geglu_quick(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_quick_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_quick_split(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_swiglu_oai(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                    float alpha, float limit);
struct tesk_tensor *tesk_swiglu_clamp(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                      float limit);

// Row normalisations.
struct tesk_tensor *tesk_norm(struct tesk_context *ctx, struct tesk_tensor *a, float eps);
struct tesk_tensor *tesk_norm_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float eps);
struct tesk_tensor *tesk_rms_norm(struct tesk_context *ctx, struct tesk_tensor *a, float eps);
struct tesk_tensor *tesk_rms_norm_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float eps);
struct tesk_tensor *tesk_rms_norm_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                       float eps);
struct tesk_tensor *tesk_group_norm(struct tesk_context *ctx, struct tesk_tensor *a, int n_groups, float eps);
struct tesk_tensor *tesk_group_norm_inplace(struct tesk_context *ctx, struct tesk_tensor *a, int n_groups,
                                            float eps);
struct tesk_tensor *tesk_l2_norm(struct tesk_context *ctx, struct tesk_tensor *a, float eps);
struct tesk_tensor *tesk_l2_norm_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float eps);

// Matrix products; results are always 32-bit floats.
struct tesk_tensor *tesk_mul_mat(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_mul_mat_id(struct tesk_context *ctx, struct tesk_tensor *as, struct tesk_tensor *b,
                                    struct tesk_tensor *ids);
struct tesk_tensor *tesk_out_prod(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
void tesk_mul_mat_set_prec(struct tesk_tensor *a, int32_t prec);
void tesk_mul_mat_set_mode(struct tesk_tensor *a, int32_t mode);  // 1: Walsh-Hadamard transform of b's rows
bool tesk_set_op_prec(struct tesk_tensor *a, int32_t prec);      // false for kinds without a precision code
bool tesk_set_src_hint(struct tesk_tensor *a, int32_t hint, int idx);

// Scaling: s * a + b.
struct tesk_tensor *tesk_scale(struct tesk_context *ctx, struct tesk_tensor *a, float s);
struct tesk_tensor *tesk_scale_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float s);
struct tesk_tensor *tesk_scale_bias(struct tesk_context *ctx, struct tesk_tensor *a, float s, float b);
struct tesk_tensor *tesk_scale_bias_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float s, float b);
struct tesk_tensor *tesk_scale_impl(struct tesk_context *ctx, struct tesk_tensor *a, float s, float b,
                                    bool inplace);

// Region writes: b into the region of a with b's sizes, strides nb1..nb3, starting offset bytes in.
struct tesk_tensor *tesk_set(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, size_t nb1,
                             size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_set_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_set_1d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                size_t offset);
struct tesk_tensor *tesk_set_1d_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                        size_t offset);
struct tesk_tensor *tesk_set_2d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, size_t nb1,
                                size_t offset);
struct tesk_tensor *tesk_set_2d_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                        size_t nb1, size_t offset);

// Copies: a written into b (converted to b's type), or into a new tensor of another type.
struct tesk_tensor *tesk_cpy(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_cast(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_type type);
struct tesk_tensor *tesk_cont(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_cont_1d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0);
struct tesk_tensor *tesk_cont_2d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1);
struct tesk_tensor *tesk_cont_3d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                 int64_t ne2);
struct tesk_tensor *tesk_cont_4d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, int64_t ne3);

// Reshapes: views of a contiguous tensor with new sizes and dense strides.
struct tesk_tensor *tesk_reshape(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_reshape_1d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0);
struct tesk_tensor *tesk_reshape_2d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1);
struct tesk_tensor *tesk_reshape_3d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                    int64_t ne2);
struct tesk_tensor *tesk_reshape_4d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3);

// Views at a byte offset into a; the strided forms must stay inside a's root data.
struct tesk_tensor *tesk_view_impl(struct tesk_context *ctx, struct tesk_tensor *a, const int64_t *ne,
                                   size_t offset);  // four sizes, dense strides
struct tesk_tensor *tesk_view_1d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, size_t offset);
struct tesk_tensor *tesk_view_2d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                 size_t nb1, size_t offset);
struct tesk_tensor *tesk_view_3d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, size_t nb1, size_t nb2, size_t offset);
struct tesk_tensor *tesk_view_4d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);

// Permutations: source dimension K goes to position axisK.
struct tesk_tensor *tesk_permute(struct tesk_context *ctx, struct tesk_tensor *a, int axis0, int axis1, int axis2,
                                 int axis3);
struct tesk_tensor *tesk_transpose(struct tesk_context *ctx, struct tesk_tensor *a);

#ifdef __cplusplus
}
#endif
