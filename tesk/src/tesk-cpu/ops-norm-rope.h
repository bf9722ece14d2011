// CPU normalisation kernels (layer, RMS and its gradient, group, L2, and the
// RMS_NORM + MUL pass the compute loop fuses) and the rotary position
// embedding kernels with their angle caches.
#pragma once

#include "compute.h"

// ---- normalisations -------------------------------------------------------------------------

void tesk_compute_forward_norm(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_rms_norm(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_rms_norm_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_group_norm(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_l2_norm(const struct tesk_compute_params *params, struct tesk_tensor *dst);
// RMS_NORM and the MUL that consumes it in one pass; writes only the MUL's output.
void tesk_compute_forward_rms_norm_mul(const struct tesk_compute_params *params,
                                       struct tesk_tensor *dst_rms_norm, struct tesk_tensor *dst_mul);

// ---- rotary position embedding -------------------------------------------------------------

// The operation entries: F32 or F16 rows, forward (ROPE) or inverse (ROPE_BACK).
void tesk_compute_forward_rope(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_rope_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_rope_f32(const struct tesk_compute_params *params, struct tesk_tensor *dst,
                                   bool forward);
void tesk_compute_forward_rope_f16(const struct tesk_compute_params *params, struct tesk_tensor *dst,
                                   bool forward);

// Fills the angle cache of the multi-section modes: entries 2k and 2k + 1 hold
// the cosine and the (signed) sine of pair k, both times the magnitude. n_ff
// is the number of frequency factors (pairs past it use 1).
void tesk_rope_multi_cache_init(float theta_t, float theta_h, float theta_w, float theta_e,
                                const int sections[4], bool interleaved, bool restart, float freq_scale,
                                const float *freq_factors, int64_t n_ff, const float corr_dims[2],
                                int64_t ne0, float ext_factor, float mscale, float *cache, float sin_sign,
                                float theta_scale);

// Rotates the half pairs (i/2, i/2 + offset) for i = 0, 2, ... < n with cache
// entries i and i + 1.
void tesk_rope_rotate_pairs_f16(int64_t n, int64_t offset, const float *cache, const tesk_fp16_t *src,
                                tesk_fp16_t *dst);
