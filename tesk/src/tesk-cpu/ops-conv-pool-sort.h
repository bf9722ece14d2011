// CPU kernels of the direct convolutions, pooling, padding, shifts, ranges,
// timestep embeddings, resampling entry, sorting and top-k selection, the
// lightning indexer and the Walsh-Hadamard mode of MUL_MAT.
#pragma once

#include "compute.h"

// ---- convolutions --------------------------------------------------------------------------

void tesk_compute_forward_conv_transpose_1d(const struct tesk_compute_params *params,
                                            struct tesk_tensor *dst);
void tesk_compute_forward_conv_transpose_2d(const struct tesk_compute_params *params,
                                            struct tesk_tensor *dst);
void tesk_compute_forward_conv_2d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_conv_3d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_conv_2d_dw(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// C[i][j] = sum over k of A[i][.] * B[j][.]: A m rows and B n rows of k values
// of the kernel type (F32 or F16), C m rows of n floats, all dense. Runs the
// MUL_MAT kernel on every thread, so every thread must call it. The work
// buffer past work_used bytes may serve as the product's scratch.
void tesk_conv_gemm(enum tesk_type type, const struct tesk_compute_params *params, int64_t m, int64_t n,
                    int64_t k, const void *a, const void *b, float *c, size_t work_used);

// ---- pooling, resampling, padding, shifts, ranges, embeddings ------------------------------

void tesk_compute_forward_pool_1d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_pool_2d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_pool_2d_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_upscale(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_upscale_f32(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_pad(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_pad_reflect_1d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_roll(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_arange(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_timestep_embedding(const struct tesk_compute_params *params,
                                             struct tesk_tensor *dst);

// ---- sorting, top-k, lightning indexer -----------------------------------------------------

void tesk_compute_forward_argsort(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_top_k(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_lightning_indexer(const struct tesk_compute_params *params,
                                            struct tesk_tensor *dst);

// ---- Walsh-Hadamard transform mode of MUL_MAT ----------------------------------------------

// Every row of src[1] times the normalised Sylvester-Hadamard matrix, into dst.
void tesk_compute_forward_fwht(const struct tesk_compute_params *params, struct tesk_tensor *dst);
// The in-place butterflies of one row of n floats (n a power of two), and
// their plain scalar twin; both give the same bits.
void tesk_fwht_row_f32(float *y, int64_t n);
void tesk_fwht_row_f32_generic(float *y, int64_t n);
