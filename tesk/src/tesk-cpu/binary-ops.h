// Element-wise ADD, SUB, MUL and DIV on F32, F16 and BF16 tensors, src1
// broadcast over src0, and the F32 row kernels behind them. The quantized
// form of ADD and the other addition variants are in ops-elementwise.
#pragma once

#include "compute.h"

enum tesk_binary_kind {
    TESK_BINARY_ADD,
    TESK_BINARY_SUB,
    TESK_BINARY_MUL,
    TESK_BINARY_DIV,
};

// dst = src0 op src1 with src1 repeated over src0; dst may share src0's data.
// The ADD instance is reached through tesk_compute_forward_add.
void tesk_compute_forward_add_non_quantized(const struct tesk_compute_params *params,
                                            struct tesk_tensor *dst);
void tesk_compute_forward_sub(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_mul(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_div(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// z[i] = x[i] op y[i] for n floats; z may equal x or y. Every result is one
// IEEE operation, so the vector form and its scalar twin agree bit for bit.
void tesk_vec_binary_f32(enum tesk_binary_kind op, int64_t n, float *z, const float *x, const float *y);
void tesk_vec_binary_f32_generic(enum tesk_binary_kind op, int64_t n, float *z, const float *x,
                                 const float *y);

// z[i] = x[i] op y for n floats: a one-element src1 applied along a row.
void tesk_vec_binary_scalar_f32(enum tesk_binary_kind op, int64_t n, float *z, const float *x, float y);
void tesk_vec_binary_scalar_f32_generic(enum tesk_binary_kind op, int64_t n, float *z, const float *x,
                                        float y);
