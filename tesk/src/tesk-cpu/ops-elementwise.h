// Element-wise operation kernels besides the plain binary and unary ones:
// ADD (with its quantized form), ADD_ID, ADD1, ACC and SET; the gated GLU
// kinds; OUT_PROD and SCALE; LEAKY_RELU and SILU_BACK. Also the F32 rows
// behind OUT_PROD and SCALE with their scalar twins.
#pragma once

#include "compute.h"

void tesk_compute_forward_add(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_add_id(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_add1(const struct tesk_compute_params *params, struct tesk_tensor *dst);
// ACC and SET copy src0 into dst on thread 0 and meet at a barrier (unless in
// place), so every thread of the computation must call them.
void tesk_compute_forward_acc(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_set(const struct tesk_compute_params *params, struct tesk_tensor *dst);

void tesk_compute_forward_glu(const struct tesk_compute_params *params, struct tesk_tensor *dst);

void tesk_compute_forward_out_prod(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_scale(const struct tesk_compute_params *params, struct tesk_tensor *dst);

void tesk_compute_forward_leaky_relu(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_silu_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// y[i] += x_k[i] * v_k for k = 0..31 in order, x_k the float row at byte
// x + k * xs and v_k the float at byte v + k * vs. Each term is one
// multiply-add, fused where the build fuses them, so the vector form and the
// twin agree bit for bit.
void tesk_vec_mad_rows_f32(int64_t n, int64_t xs, int64_t vs, float *y, const void *x, const void *v);
void tesk_vec_mad_rows_f32_generic(int64_t n, int64_t xs, int64_t vs, float *y, const void *x, const void *v);

// y[i] += x[i] * v, one multiply-add per element as above.
void tesk_vec_mad1_f32(int64_t n, float *y, const float *x, float v);
void tesk_vec_mad1_f32_generic(int64_t n, float *y, const float *x, float v);

// y[i] *= s.
void tesk_vec_scale_f32(int64_t n, float *y, float s);
void tesk_vec_scale_f32_generic(int64_t n, float *y, float s);

// y[i] = x[i] * s + b, one multiply-add per element as above; y may equal x.
void tesk_vec_scale_bias_f32(int64_t n, float *y, const float *x, float s, float b);
void tesk_vec_scale_bias_f32_generic(int64_t n, float *y, const float *x, float s, float b);
