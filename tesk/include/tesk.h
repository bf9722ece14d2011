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
