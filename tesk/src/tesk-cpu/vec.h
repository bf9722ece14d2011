// Row helpers shared by the CPU kernels: the F32, F16 and BF16 dot products,
// the SiLU and SwiGLU rows, the centred variance, soft-max and log-soft-max
// rows. Their partial-sum order is part of the results and is fixed per build.
#pragma once

#include "tesk-cpu-impl.h"

// Dot products with the tesk_vec_dot_t signature: one row pair (nrc = 1),
// strides ignored; the float result goes to *s.
void tesk_vec_dot_f32(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                      int nrc);
void tesk_vec_dot_f16(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                      int nrc);
void tesk_vec_dot_bf16(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                       int nrc);

// y[i] = x[i] / (1 + e^-x[i]); y may equal x.
void tesk_vec_silu_f32(int64_t n, float *y, const float *x);
// y[i] = x[i] / (1 + e^-x[i]) * g[i]; y may equal x or g.
void tesk_vec_swiglu_f32(int64_t n, float *y, const float *x, const float *g);
// y[i] = x[i] - mean; returns the sum of y[i]^2 divided by n.
double tesk_vec_center_variance_f32(int64_t n, float *y, const float *x, float mean);
// y[i] = e^(x[i] - max); returns the sum of the y[i] (the caller divides).
double tesk_vec_soft_max_f32(int64_t n, float *y, const float *x, float max);
// y[i] = x[i] - max; returns ln of the sum of e^y[i].
double tesk_vec_log_soft_max_f32(int64_t n, float *y, const float *x, float max);

// Portable twins, callable in both builds: plain scalar code that reproduces
// the compat build's arithmetic exactly (4 lanes, every product rounded). The
// compat build's vector forms must match them bit for bit; the AVX2 forms
// differ only by rounding.
void tesk_vec_dot_f32_generic(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                              int nrc);
void tesk_vec_dot_f16_generic(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                              int nrc);
void tesk_vec_dot_bf16_generic(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                               int nrc);
float tesk_v_expf_generic(float x);
void tesk_vec_silu_f32_generic(int64_t n, float *y, const float *x);
void tesk_vec_swiglu_f32_generic(int64_t n, float *y, const float *x, const float *g);
double tesk_vec_center_variance_f32_generic(int64_t n, float *y, const float *x, float mean);
double tesk_vec_soft_max_f32_generic(int64_t n, float *y, const float *x, float max);
