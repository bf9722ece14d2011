// The UNARY operation (its dispatch by kind and one kernel per kind) and the
// element-wise SQR, SQRT, LOG, SIN and COS, on F32, F16 and BF16 tensors, with
// the table-driven GELU rows that the speech encoder runs.
#pragma once

#include "compute.h"

// Reads the kind from op_params word 0 and runs its kernel.
void tesk_compute_forward_unary(const struct tesk_compute_params *params, struct tesk_tensor *dst);

void tesk_compute_forward_sqr(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_sqrt(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_log(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_sin(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_cos(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// One kernel per unary kind; reached through tesk_compute_forward_unary.
void tesk_compute_forward_abs(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_sgn(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_neg(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_step(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_tanh(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_elu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_relu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_sigmoid(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_gelu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_gelu_quick(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_silu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_hardswish(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_hardsigmoid(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_exp(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_expm1(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_softplus(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_gelu_erf(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_xielu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_floor(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_ceil(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_round(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_trunc(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// GELU of an F32 value through the half tables: +0 at or below -10, x at or
// above 10, else the table entry of x rounded to half precision.
float tesk_gelu_f32_lookup(float x);
// Quick GELU through its half table, for every x (no clamp).
float tesk_gelu_quick_f32_lookup(float x);

// Rows of the above (y may equal x). The plain forms do every value alone;
// the vector forms give the same bits, NaNs included.
void tesk_vec_gelu_f32(int64_t n, float *y, const float *x);
void tesk_vec_gelu_f32_generic(int64_t n, float *y, const float *x);
void tesk_vec_gelu_quick_f32(int64_t n, float *y, const float *x);
void tesk_vec_gelu_quick_f32_generic(int64_t n, float *y, const float *x);
