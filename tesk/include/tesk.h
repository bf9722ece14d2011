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

// ---- operation kinds ------------------------------------------------------

// The numbering is shared by the CPU dispatch, the allocators and the
// scheduler: never renumber.
enum tesk_op {
    TESK_OP_NONE = 0,
    TESK_OP_DUP = 1,
    TESK_OP_ADD = 2,
    TESK_OP_ADD_ID = 3,
    TESK_OP_ADD1 = 4,
    TESK_OP_ACC = 5,
    TESK_OP_SUB = 6,
    TESK_OP_MUL = 7,
    TESK_OP_DIV = 8,
    TESK_OP_SQR = 9,
    TESK_OP_SQRT = 10,
    TESK_OP_LOG = 11,
    TESK_OP_SIN = 12,
    TESK_OP_COS = 13,
    TESK_OP_SUM = 14,
    TESK_OP_SUM_ROWS = 15,
    TESK_OP_CUMSUM = 16,
    TESK_OP_MEAN = 17,
    TESK_OP_ARGMAX = 18,
    TESK_OP_COUNT_EQUAL = 19,
    TESK_OP_REPEAT = 20,
    TESK_OP_REPEAT_BACK = 21,
    TESK_OP_CONCAT = 22,
    TESK_OP_SILU_BACK = 23,
    TESK_OP_NORM = 24,
    TESK_OP_RMS_NORM = 25,
    TESK_OP_RMS_NORM_BACK = 26,
    TESK_OP_GROUP_NORM = 27,
    TESK_OP_L2_NORM = 28,
    TESK_OP_MUL_MAT = 29,
    TESK_OP_MUL_MAT_ID = 30,
    TESK_OP_OUT_PROD = 31,
    TESK_OP_SCALE = 32,
    TESK_OP_SET = 33,
    TESK_OP_CPY = 34,
    TESK_OP_CONT = 35,
    TESK_OP_RESHAPE = 36,
    TESK_OP_VIEW = 37,
    TESK_OP_PERMUTE = 38,
    TESK_OP_TRANSPOSE = 39,
    TESK_OP_GET_ROWS = 40,
    TESK_OP_GET_ROWS_BACK = 41,
    TESK_OP_SET_ROWS = 42,
    TESK_OP_DIAG = 43,
    TESK_OP_DIAG_MASK_INF = 44,
    TESK_OP_DIAG_MASK_ZERO = 45,
    TESK_OP_SOFT_MAX = 46,
    TESK_OP_SOFT_MAX_BACK = 47,
    TESK_OP_ROPE = 48,
    TESK_OP_ROPE_BACK = 49,
    TESK_OP_CLAMP = 50,
    TESK_OP_CONV_TRANSPOSE_1D = 51,
    TESK_OP_IM2COL = 52,
    TESK_OP_IM2COL_BACK = 53,
    TESK_OP_IM2COL_3D = 54,
    TESK_OP_COL2IM_1D = 55,
    TESK_OP_CONV_2D = 56,
    TESK_OP_CONV_3D = 57,
    TESK_OP_CONV_2D_DW = 58,
    TESK_OP_CONV_TRANSPOSE_2D = 59,
    TESK_OP_POOL_1D = 60,
    TESK_OP_POOL_2D = 61,
    TESK_OP_POOL_2D_BACK = 62,
    TESK_OP_UPSCALE = 63,
    TESK_OP_PAD = 64,
    TESK_OP_PAD_REFLECT_1D = 65,
    TESK_OP_ROLL = 66,
    TESK_OP_ARANGE = 67,
    TESK_OP_TIMESTEP_EMBEDDING = 68,
    TESK_OP_ARGSORT = 69,
    TESK_OP_TOP_K = 70,
    TESK_OP_LEAKY_RELU = 71,
    TESK_OP_TRI = 72,
    TESK_OP_FILL = 73,
    TESK_OP_FLASH_ATTN_EXT = 74,
    TESK_OP_FLASH_ATTN_BACK = 75,
    TESK_OP_SSM_CONV = 76,
    TESK_OP_SSM_SCAN = 77,
    TESK_OP_WIN_PART = 78,
    TESK_OP_WIN_UNPART = 79,
    TESK_OP_GET_REL_POS = 80,
    TESK_OP_ADD_REL_POS = 81,
    TESK_OP_RWKV_WKV6 = 82,
    TESK_OP_GATED_LINEAR_ATTN = 83,
    TESK_OP_RWKV_WKV7 = 84,
    TESK_OP_SOLVE_TRI = 85,
    TESK_OP_GATED_DELTA_NET = 86,
    TESK_OP_LIGHTNING_INDEXER = 87,
    TESK_OP_DSV4_HC_COMB = 88,
    TESK_OP_DSV4_HC_PRE = 89,
    TESK_OP_DSV4_HC_POST = 90,
    TESK_OP_UNARY = 91,
    TESK_OP_MAP_CUSTOM1 = 92,
    TESK_OP_MAP_CUSTOM2 = 93,
    TESK_OP_MAP_CUSTOM3 = 94,
    TESK_OP_CUSTOM = 95,
    TESK_OP_CROSS_ENTROPY_LOSS = 96,
    TESK_OP_CROSS_ENTROPY_LOSS_BACK = 97,
    TESK_OP_OPT_STEP_ADAMW = 98,
    TESK_OP_OPT_STEP_SGD = 99,
    TESK_OP_GLU = 100,
    TESK_OP_COUNT = 101,
};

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
