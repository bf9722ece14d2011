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

#if defined(__MINGW32__)
// The library formats with MinGW's C99 printf (__USE_MINGW_ANSI_STDIO), not
// the older runtime's, so formats are checked as GNU ones (%zu, %lld).
#define TESK_NORETURN __attribute__((noreturn))
#define TESK_ATTRIBUTE_FORMAT(...) __attribute__((format(gnu_printf, __VA_ARGS__)))
#elif defined(__GNUC__)
#define TESK_NORETURN __attribute__((noreturn))
#if defined(__MINGW32__)
// MinGW's plain printf archetype is the Microsoft one, which rejects %zu.
#define TESK_ATTRIBUTE_FORMAT(...) __attribute__((format(gnu_printf, __VA_ARGS__)))
#else
#define TESK_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#endif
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

// Whole-tensor quantization: rows of floats into any type with a quantizer.
// A chunk starts on a row boundary (start counts values); imatrix holds one
// importance weight per column, or null. Fatal on a broken precondition.
void tesk_quantize_init(enum tesk_type type);  // builds what the type's quantizer needs
void tesk_quantize_free(void);
bool tesk_quantize_requires_imatrix(enum tesk_type type);
size_t tesk_quantize_chunk(enum tesk_type type, const float *src, void *dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float *imatrix);

// Checks that nbytes of one type's data are whole blocks with finite scales;
// reports the first problem on standard error and returns false.
bool tesk_validate_row_data(enum tesk_type type, const void *data, size_t nbytes);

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

// Appends to a graph over a loss (LOSS flag) and trainable parameters (PARAM
// flag) the nodes computing the gradients; grad_accs, indexed by node position,
// optionally gives accumulator tensors (null array or entries: none).
void tesk_build_backward_expand(struct tesk_context *ctx, struct tesk_cgraph *cgraph,
                                struct tesk_tensor **grad_accs);

void tesk_graph_print(const struct tesk_cgraph *cgraph);
void tesk_graph_dump_dot(const struct tesk_cgraph *gb, const struct tesk_cgraph *cg, const char *filename);

// True when the listed nodes, in list order, may run as one fused kernel
// without changing anything observable outside them.
bool tesk_graph_can_fuse(const struct tesk_cgraph *cgraph, const int *node_idxs, int count, const enum tesk_op *ops,
                         const int *outputs, int num_outputs);

// ---- operation constructors: arithmetic, activations, normalisation, products, copies and views ----
// Constructors only record a node; none computes or returns null, and broken
// preconditions stop the process with the failed condition's text.

// Shape predicates that the constructors' checks are written in: t0 repeats into
// t1 with the same row length; dense above the rows (rows may be padded); a's
// rows meet b's (over dimension 0, or 1 for the outer product) with a's dims 2
// and 3 repeating over b's.
bool tesk_can_repeat_rows(const struct tesk_tensor *t0, const struct tesk_tensor *t1);
bool tesk_is_padded_1d(const struct tesk_tensor *t);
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
struct tesk_tensor *tesk_acc(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                             size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_acc_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_acc_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace);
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
struct tesk_tensor *tesk_concat(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                int dim);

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
struct tesk_tensor *tesk_glu(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_glu_op op,
                             bool swapped);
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
struct tesk_tensor *tesk_geglu_erf_split(struct tesk_context *ctx, struct tesk_tensor *a,
                                         struct tesk_tensor *b);
struct tesk_tensor *tesk_geglu_quick(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_quick_swapped(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_geglu_quick_split(struct tesk_context *ctx, struct tesk_tensor *a,
                                           struct tesk_tensor *b);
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
bool tesk_set_op_prec(struct tesk_tensor *a, int32_t prec);       // false for kinds without a precision code
bool tesk_set_src_hint(struct tesk_tensor *a, int32_t hint, int idx);

// Scaling: s * a + b.
struct tesk_tensor *tesk_scale(struct tesk_context *ctx, struct tesk_tensor *a, float s);
struct tesk_tensor *tesk_scale_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float s);
struct tesk_tensor *tesk_scale_bias(struct tesk_context *ctx, struct tesk_tensor *a, float s, float b);
struct tesk_tensor *tesk_scale_bias_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float s,
                                            float b);
struct tesk_tensor *tesk_scale_impl(struct tesk_context *ctx, struct tesk_tensor *a, float s, float b,
                                    bool inplace);

// Region writes: b into the region of a with b's sizes, strides nb1..nb3, starting offset bytes in.
struct tesk_tensor *tesk_set(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                             size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_set_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct tesk_tensor *tesk_set_1d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                size_t offset);
struct tesk_tensor *tesk_set_1d_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                        struct tesk_tensor *b, size_t offset);
struct tesk_tensor *tesk_set_2d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                size_t nb1, size_t offset);
struct tesk_tensor *tesk_set_2d_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                        struct tesk_tensor *b, size_t nb1, size_t offset);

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
struct tesk_tensor *tesk_reshape_2d(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0,
                                    int64_t ne1);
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
struct tesk_tensor *tesk_permute(struct tesk_context *ctx, struct tesk_tensor *a, int axis0, int axis1,
                                 int axis2, int axis3);
struct tesk_tensor *tesk_transpose(struct tesk_context *ctx, struct tesk_tensor *a);

// ---- operation constructors: rows, soft-max, rope, convolution, resampling, attention, custom ops ----

// Rotary styles (word 2 of ROPE nodes); other bits pass through to the kernels.
#define TESK_ROPE_TYPE_NORMAL 0
#define TESK_ROPE_TYPE_SPLIT 2
#define TESK_ROPE_TYPE_MULTI 8
#define TESK_ROPE_TYPE_VISION 24
#define TESK_ROPE_TYPE_MULTI_INTERLEAVED 40

// Custom operations: as many tasks as the computation has threads.
#define TESK_N_TASKS_MAX (-1)

enum tesk_sort_order {
    TESK_SORT_ORDER_ASC = 0,
    TESK_SORT_ORDER_DESC = 1,
};

enum tesk_op_pool {
    TESK_OP_POOL_MAX = 0,
    TESK_OP_POOL_AVG = 1,
    TESK_OP_POOL_COUNT = 2,
};

// UPSCALE mode word: the kind in bits 0-7, flags above.
enum tesk_scale_mode {
    TESK_SCALE_MODE_NEAREST = 0,
    TESK_SCALE_MODE_BILINEAR = 1,
    TESK_SCALE_MODE_BICUBIC = 2,
    TESK_SCALE_MODE_COUNT = 3,
};
#define TESK_SCALE_FLAG_ALIGN_CORNERS 0x100
#define TESK_SCALE_FLAG_ANTIALIAS 0x200

// Which triangle of each matrix TRI keeps.
enum tesk_tri_type {
    TESK_TRI_TYPE_UPPER_DIAG = 0,
    TESK_TRI_TYPE_UPPER = 1,
    TESK_TRI_TYPE_LOWER_DIAG = 2,
    TESK_TRI_TYPE_LOWER = 3,
};

// Row gathering and placing; indices are 32-bit integers (set_rows also takes 64-bit).
struct tesk_tensor *tesk_get_rows(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_get_rows_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                       struct tesk_tensor *c);  // c gives only the result's sizes
struct tesk_tensor *tesk_set_rows(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  struct tesk_tensor *c);  // row i of b into row c[i] of a

// Diagonal matrices, masks above the diagonal, clamping.
struct tesk_tensor *tesk_diag(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_diag_mask_inf(struct tesk_context *ctx, struct tesk_tensor *a, int n_past);
struct tesk_tensor *tesk_diag_mask_inf_inplace(struct tesk_context *ctx, struct tesk_tensor *a, int n_past);
struct tesk_tensor *tesk_diag_mask_zero(struct tesk_context *ctx, struct tesk_tensor *a, int n_past);
struct tesk_tensor *tesk_diag_mask_zero_inplace(struct tesk_context *ctx, struct tesk_tensor *a, int n_past);
struct tesk_tensor *tesk_diag_mask_zero_impl(struct tesk_context *ctx, struct tesk_tensor *a, int n_past,
                                             bool inplace);
struct tesk_tensor *tesk_clamp(struct tesk_context *ctx, struct tesk_tensor *a, float min, float max);
struct tesk_tensor *tesk_clamp_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float min, float max);

// Soft-max of scale * a + mask per row; the mask may have more rows than a.
struct tesk_tensor *tesk_soft_max(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_soft_max_inplace(struct tesk_context *ctx, struct tesk_tensor *a);
struct tesk_tensor *tesk_soft_max_ext(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *mask,
                                      float scale, float max_bias);
struct tesk_tensor *tesk_soft_max_ext_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                              struct tesk_tensor *mask, float scale, float max_bias);
struct tesk_tensor *tesk_soft_max_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *mask,
                                       float scale, float max_bias, bool inplace);
struct tesk_tensor *tesk_soft_max_ext_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                           float scale, float max_bias);
struct tesk_tensor *tesk_soft_max_ext_back_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                                   struct tesk_tensor *b, float scale, float max_bias);
// One F32 sink per head; null clears the sinks of a SOFT_MAX node.
void tesk_soft_max_add_sinks(struct tesk_tensor *a, struct tesk_tensor *sinks);

// Rotary embedding: a the vectors, b the I32 positions, c optional F32 frequency
// divisors, sections the four position-section sizes of the multi-section styles.
struct tesk_tensor *tesk_rope(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, int n_dims,
                              int mode);
struct tesk_tensor *tesk_rope_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                      int n_dims, int mode);
struct tesk_tensor *tesk_rope_ext(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                  struct tesk_tensor *c, int n_dims, int mode, int orig_context,
                                  float base_frequency, float frequency_scale, float extrapolation_mix,
                                  float magnitude_scale, float ramp_fast, float ramp_slow);
struct tesk_tensor *tesk_rope_ext_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                          struct tesk_tensor *c, int n_dims, int mode, int orig_context,
                                          float base_frequency, float frequency_scale, float extrapolation_mix,
                                          float magnitude_scale, float ramp_fast, float ramp_slow);
struct tesk_tensor *tesk_rope_ext_no_factors(struct tesk_context *ctx, struct tesk_tensor *a,
                                             struct tesk_tensor *b, int n_dims, int mode, int orig_context,
                                             float base_frequency, float frequency_scale,
                                             float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                             float ramp_slow);
struct tesk_tensor *tesk_rope_ext_no_factors_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                                     struct tesk_tensor *b, int n_dims, int mode,
                                                     int orig_context, float base_frequency,
                                                     float frequency_scale, float extrapolation_mix,
                                                     float magnitude_scale, float ramp_fast, float ramp_slow);
struct tesk_tensor *tesk_rope_multi(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                    struct tesk_tensor *c, int n_dims, const int sections[4], int mode,
                                    int orig_context, float base_frequency, float frequency_scale,
                                    float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                    float ramp_slow);
struct tesk_tensor *tesk_rope_multi_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                            struct tesk_tensor *b, struct tesk_tensor *c, int n_dims,
                                            const int sections[4], int mode, int orig_context,
                                            float base_frequency, float frequency_scale, float extrapolation_mix,
                                            float magnitude_scale, float ramp_fast, float ramp_slow);
struct tesk_tensor *tesk_rope_ext_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                       struct tesk_tensor *c, int n_dims, int mode, int orig_context,
                                       float base_frequency, float frequency_scale, float extrapolation_mix,
                                       float magnitude_scale, float ramp_fast, float ramp_slow);
struct tesk_tensor *tesk_rope_multi_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                         struct tesk_tensor *c, int n_dims, const int sections[4], int mode,
                                         int orig_context, float base_frequency, float frequency_scale,
                                         float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                         float ramp_slow);
struct tesk_tensor *tesk_rope_impl(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                   struct tesk_tensor *c, int n_dims, const int sections[4], int mode,
                                   int orig_context, float base_frequency, float frequency_scale,
                                   float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                   float ramp_slow, bool inplace);
struct tesk_tensor *tesk_rope_set_n_offs(struct tesk_tensor *a, int n_offs);
// The dimensions over which the context-extension correction ramps (dims[0] to dims[1]).
void tesk_rope_correction_dims(int n_dims, int orig_context, float base_frequency, float ramp_fast,
                               float ramp_slow, float dims[2]);

// im2col and col2im. a is the kernel (sizes only), b the data.
struct tesk_tensor *tesk_im2col(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, int s0,
                                int s1, int p0, int p1, int d0, int d1, bool is_2D, enum tesk_type dst_type);
struct tesk_tensor *tesk_im2col_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     const int64_t *ne, int s0, int s1, int p0, int p1, int d0, int d1,
                                     bool is_2D);  // ne: the four extents of the result
struct tesk_tensor *tesk_im2col_3d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                   int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                                   int d2, enum tesk_type dst_type);
struct tesk_tensor *tesk_col2im_1d(struct tesk_context *ctx, struct tesk_tensor *a, int s0, int oc, int p0);

// Convolutions run as im2col + one matrix product: a the kernel, b the data.
struct tesk_tensor *tesk_conv_1d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, int s0,
                                 int p0, int d0);
struct tesk_tensor *tesk_conv_1d_half_pad(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                          int s0, int d0);
struct tesk_tensor *tesk_conv_1d_dw(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                    int s0, int p0, int d0);
struct tesk_tensor *tesk_conv_1d_dw_half_pad(struct tesk_context *ctx, struct tesk_tensor *a,
                                             struct tesk_tensor *b, int s0, int d0);
struct tesk_tensor *tesk_conv_2d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b, int s0,
                                 int s1, int p0, int p1, int d0, int d1);
struct tesk_tensor *tesk_conv_2d_kernel_stride(struct tesk_context *ctx, struct tesk_tensor *a,
                                               struct tesk_tensor *b);
struct tesk_tensor *tesk_conv_2d_half_pad(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_conv_2d_dw(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                    int s0, int s1, int p0, int p1, int d0, int d1);
struct tesk_tensor *tesk_conv_3d(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                 int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                                 int d2);

// Convolutions with a node of their own kind.
struct tesk_tensor *tesk_conv_transpose_1d(struct tesk_context *ctx, struct tesk_tensor *a,
                                           struct tesk_tensor *b, int s0, int p0, int d0);
struct tesk_tensor *tesk_conv_2d_direct(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                        int s0, int s1, int p0, int p1, int d0, int d1);
struct tesk_tensor *tesk_conv_2d_dw_direct(struct tesk_context *ctx, struct tesk_tensor *a,
                                           struct tesk_tensor *b, int s0, int s1, int p0, int p1, int d0,
                                           int d1);
struct tesk_tensor *tesk_conv_3d_direct(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                        int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                        int c, int n, int oc);
struct tesk_tensor *tesk_conv_transpose_2d(struct tesk_context *ctx, struct tesk_tensor *a,
                                           struct tesk_tensor *b, int stride);

// Pooling.
struct tesk_tensor *tesk_pool_1d(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_op_pool op, int k0,
                                 int s0, int p0);
struct tesk_tensor *tesk_pool_2d(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_op_pool op, int k0,
                                 int k1, int s0, int s1, float p0, float p1);
struct tesk_tensor *tesk_pool_2d_back(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *af,
                                      enum tesk_op_pool op, int k0, int k1, int s0, int s1, float p0, float p1);

// Resampling; mode is a tesk_scale_mode kind with TESK_SCALE_FLAG_* bits.
struct tesk_tensor *tesk_upscale(struct tesk_context *ctx, struct tesk_tensor *a, int scale_factor, int32_t mode);
struct tesk_tensor *tesk_upscale_ext(struct tesk_context *ctx, struct tesk_tensor *a, int ne0, int ne1, int ne2,
                                     int ne3, int32_t mode);
struct tesk_tensor *tesk_interpolate(struct tesk_context *ctx, struct tesk_tensor *a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3, int32_t mode);

// Padding (p: after each axis; lp/rp: before/after), reflection padding, cyclic shifts.
struct tesk_tensor *tesk_pad(struct tesk_context *ctx, struct tesk_tensor *a, int p0, int p1, int p2, int p3);
struct tesk_tensor *tesk_pad_circular(struct tesk_context *ctx, struct tesk_tensor *a, int p0, int p1, int p2,
                                      int p3);
struct tesk_tensor *tesk_pad_ext(struct tesk_context *ctx, struct tesk_tensor *a, int lp0, int rp0, int lp1,
                                 int rp1, int lp2, int rp2, int lp3, int rp3);
struct tesk_tensor *tesk_pad_ext_circular(struct tesk_context *ctx, struct tesk_tensor *a, int lp0, int rp0,
                                          int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
struct tesk_tensor *tesk_pad_reflect_1d(struct tesk_context *ctx, struct tesk_tensor *a, int p0, int p1);
struct tesk_tensor *tesk_roll(struct tesk_context *ctx, struct tesk_tensor *a, int shift0, int shift1, int shift2,
                              int shift3);

// Embeddings, masks, fills and ranges.
struct tesk_tensor *tesk_timestep_embedding(struct tesk_context *ctx, struct tesk_tensor *timesteps, int dim,
                                            int max_period);
struct tesk_tensor *tesk_tri(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_tri_type type);
struct tesk_tensor *tesk_fill(struct tesk_context *ctx, struct tesk_tensor *a, float c);
struct tesk_tensor *tesk_fill_inplace(struct tesk_context *ctx, struct tesk_tensor *a, float c);
// ceil((stop - start) / step) values start, start + step, ...; step must be positive.
struct tesk_tensor *tesk_arange(struct tesk_context *ctx, float start, float stop, float step);

// Sorting: I32 indices per row.
struct tesk_tensor *tesk_argsort(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_sort_order order);
struct tesk_tensor *tesk_argsort_top_k(struct tesk_context *ctx, struct tesk_tensor *a, int k);
struct tesk_tensor *tesk_top_k(struct tesk_context *ctx, struct tesk_tensor *a, int k);

// Fused attention: result [v.ne0, q.ne2 (heads), q.ne1 (positions), q.ne3]; the mask is F16.
struct tesk_tensor *tesk_flash_attn_ext(struct tesk_context *ctx, struct tesk_tensor *q, struct tesk_tensor *k,
                                        struct tesk_tensor *v, struct tesk_tensor *mask, float scale,
                                        float max_bias, float logit_softcap);
void tesk_flash_attn_ext_set_prec(struct tesk_tensor *a, int32_t prec);
int32_t tesk_flash_attn_ext_get_prec(const struct tesk_tensor *a);
void tesk_flash_attn_ext_set_n_kv_max(struct tesk_tensor *a, int32_t n_kv_max);
// One F32 sink per query head; null clears the sinks of a FLASH_ATTN_EXT node.
void tesk_flash_attn_ext_add_sinks(struct tesk_tensor *a, struct tesk_tensor *sinks);
// Not available: always stops the process.
struct tesk_tensor *tesk_flash_attn_back(struct tesk_context *ctx, struct tesk_tensor *q, struct tesk_tensor *k,
                                         struct tesk_tensor *v, struct tesk_tensor *d, bool masked);

// State-space layers.
struct tesk_tensor *tesk_ssm_conv(struct tesk_context *ctx, struct tesk_tensor *sx, struct tesk_tensor *c);
struct tesk_tensor *tesk_ssm_scan(struct tesk_context *ctx, struct tesk_tensor *s, struct tesk_tensor *x,
                                  struct tesk_tensor *dt, struct tesk_tensor *A, struct tesk_tensor *B,
                                  struct tesk_tensor *C, struct tesk_tensor *ids, int64_t K);

// Windows and relative positions.
struct tesk_tensor *tesk_win_part(struct tesk_context *ctx, struct tesk_tensor *a, int w);
struct tesk_tensor *tesk_win_unpart(struct tesk_context *ctx, struct tesk_tensor *a, int w0, int h0, int w);
struct tesk_tensor *tesk_get_rel_pos(struct tesk_context *ctx, struct tesk_tensor *a, int qh, int kh);
struct tesk_tensor *tesk_add_rel_pos(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *pw,
                                     struct tesk_tensor *ph);
struct tesk_tensor *tesk_add_rel_pos_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                             struct tesk_tensor *pw, struct tesk_tensor *ph);

// Linear-attention recurrences: result [S*H, n_tokens + S*n_seqs], outputs then updated states.
struct tesk_tensor *tesk_rwkv_wkv6(struct tesk_context *ctx, struct tesk_tensor *k, struct tesk_tensor *v,
                                   struct tesk_tensor *r, struct tesk_tensor *tf, struct tesk_tensor *td,
                                   struct tesk_tensor *state);
struct tesk_tensor *tesk_gated_linear_attn(struct tesk_context *ctx, struct tesk_tensor *k, struct tesk_tensor *v,
                                           struct tesk_tensor *q, struct tesk_tensor *g, struct tesk_tensor *state,
                                           float scale);
struct tesk_tensor *tesk_rwkv_wkv7(struct tesk_context *ctx, struct tesk_tensor *r, struct tesk_tensor *w,
                                   struct tesk_tensor *k, struct tesk_tensor *v, struct tesk_tensor *a,
                                   struct tesk_tensor *b, struct tesk_tensor *state);

// Unary node by kind.
struct tesk_tensor *tesk_unary(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_unary_op op);
struct tesk_tensor *tesk_unary_inplace(struct tesk_context *ctx, struct tesk_tensor *a, enum tesk_unary_op op);

// Custom operations: the function runs on every thread of the node's team with
// its thread index ith of nth; n_tasks is TESK_N_TASKS_MAX or a positive team size.
typedef void (*tesk_custom1_op_t)(struct tesk_tensor *dst, const struct tesk_tensor *a, int ith, int nth,
                                  void *userdata);
typedef void (*tesk_custom2_op_t)(struct tesk_tensor *dst, const struct tesk_tensor *a,
                                  const struct tesk_tensor *b, int ith, int nth, void *userdata);
typedef void (*tesk_custom3_op_t)(struct tesk_tensor *dst, const struct tesk_tensor *a,
                                  const struct tesk_tensor *b, const struct tesk_tensor *c, int ith, int nth,
                                  void *userdata);
typedef void (*tesk_custom_op_t)(struct tesk_tensor *dst, int ith, int nth, void *userdata);

struct tesk_tensor *tesk_map_custom1(struct tesk_context *ctx, struct tesk_tensor *a, tesk_custom1_op_t fun,
                                     int n_tasks, void *userdata);
struct tesk_tensor *tesk_map_custom1_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                             tesk_custom1_op_t fun, int n_tasks, void *userdata);
struct tesk_tensor *tesk_map_custom2(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     tesk_custom2_op_t fun, int n_tasks, void *userdata);
struct tesk_tensor *tesk_map_custom2_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                             struct tesk_tensor *b, tesk_custom2_op_t fun, int n_tasks,
                                             void *userdata);
struct tesk_tensor *tesk_map_custom3(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                     struct tesk_tensor *c, tesk_custom3_op_t fun, int n_tasks, void *userdata);
struct tesk_tensor *tesk_map_custom3_inplace(struct tesk_context *ctx, struct tesk_tensor *a,
                                             struct tesk_tensor *b, struct tesk_tensor *c, tesk_custom3_op_t fun,
                                             int n_tasks, void *userdata);
// args become the sources; at most TESK_MAX_SRC - 1 of them.
struct tesk_tensor *tesk_custom_4d(struct tesk_context *ctx, enum tesk_type type, int64_t ne0, int64_t ne1,
                                   int64_t ne2, int64_t ne3, struct tesk_tensor **args, int n_args,
                                   tesk_custom_op_t fun, int n_tasks, void *userdata);
// a is source 0, args follow; at most TESK_MAX_SRC - 2 of them.
struct tesk_tensor *tesk_custom_inplace(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor **args,
                                        int n_args, tesk_custom_op_t fun, int n_tasks, void *userdata);

// Training: cross-entropy loss and optimizer steps (the steps update a in place).
struct tesk_tensor *tesk_cross_entropy_loss(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b);
struct tesk_tensor *tesk_cross_entropy_loss_back(struct tesk_context *ctx, struct tesk_tensor *a,
                                                 struct tesk_tensor *b, struct tesk_tensor *c);
// adamw_params: learning rate, beta1, beta2, epsilon, weight decay, the two bias corrections.
struct tesk_tensor *tesk_opt_step_adamw(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *grad,
                                        struct tesk_tensor *m, struct tesk_tensor *v,
                                        struct tesk_tensor *adamw_params);
// params: learning rate, weight decay.
struct tesk_tensor *tesk_opt_step_sgd(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *grad,
                                      struct tesk_tensor *params);

// Newer operations.
// Solves a X = b for X; only a lower-triangular a applied from the left with a general diagonal.
struct tesk_tensor *tesk_solve_tri(struct tesk_context *ctx, struct tesk_tensor *a, struct tesk_tensor *b,
                                   bool left, bool lower, bool uni);
struct tesk_tensor *tesk_gated_delta_net(struct tesk_context *ctx, struct tesk_tensor *q, struct tesk_tensor *k,
                                         struct tesk_tensor *v, struct tesk_tensor *g, struct tesk_tensor *beta,
                                         struct tesk_tensor *state, int64_t K);
struct tesk_tensor *tesk_lightning_indexer(struct tesk_context *ctx, struct tesk_tensor *q, struct tesk_tensor *k,
                                           struct tesk_tensor *weights, struct tesk_tensor *mask);
struct tesk_tensor *tesk_dsv4_hc_comb(struct tesk_context *ctx, struct tesk_tensor *mixes,
                                      struct tesk_tensor *scale, struct tesk_tensor *base, float eps,
                                      int32_t n_iter);
struct tesk_tensor *tesk_dsv4_hc_pre(struct tesk_context *ctx, struct tesk_tensor *x, struct tesk_tensor *weights);
struct tesk_tensor *tesk_dsv4_hc_pre_gated(struct tesk_context *ctx, struct tesk_tensor *x,
                                           struct tesk_tensor *weights, float scale);
struct tesk_tensor *tesk_dsv4_hc_post(struct tesk_context *ctx, struct tesk_tensor *x, struct tesk_tensor *residual,
                                      struct tesk_tensor *post, struct tesk_tensor *comb);

#ifdef __cplusplus
}
#endif
