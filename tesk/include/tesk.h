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

#ifdef __cplusplus
}
#endif
