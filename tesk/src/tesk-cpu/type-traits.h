// The CPU row of every element type (row converter from floats, dot-product
// kernel, the partner type the other operand is converted to, rows per call)
// and the CPU row quantizers behind the converter slots.
#pragma once

#include "tesk-cpu-impl.h"

struct tesk_type_traits_cpu {
    tesk_from_float_t from_float;  // null when the CPU has no converter into the type
    tesk_vec_dot_t vec_dot;        // null when no kernel multiplies rows of the type
    enum tesk_type vec_dot_type;   // the type the second operand must be in for vec_dot
    int64_t nrows;                 // rows per vec_dot call; 0 without a kernel
};

// The row of a type below TESK_TYPE_COUNT (not checked).
const struct tesk_type_traits_cpu *tesk_get_type_traits_cpu(enum tesk_type type);

// Row quantizers of the weight types: each forwards to the type's reference
// quantizer. k is a multiple of the block size; a trailing part is not written.
void tesk_cpu_quantize_row_q1_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q2_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q4_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q4_1(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q5_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q5_1(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_mxfp4(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_nvfp4(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_tq1_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_tq2_0(const float *x, void *y, int64_t k);
// These two stop the process unless k is a multiple of 32 (iq4_nl) or 256 (iq4_xs).
void tesk_cpu_quantize_row_iq4_nl(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_iq4_xs(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q2_K(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q3_K(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q4_K(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q5_K(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q6_K(const float *x, void *y, int64_t k);

// Activation quantizers: the partner formats of the quantized weights. In the
// AVX2 build q8_0 and q8_1 use the vector form (scale 127 / amax, ties to
// even); the _generic twins replay it in plain code in both builds.
#if defined(__AVX2__)
void tesk_cpu_quantize_row_q8_0(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q8_1(const float *x, void *y, int64_t k);
#endif
void tesk_cpu_quantize_row_q8_0_generic(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q8_1_generic(const float *x, void *y, int64_t k);
void tesk_cpu_quantize_row_q8_K(const float *x, void *y, int64_t k);
