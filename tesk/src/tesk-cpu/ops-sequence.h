// CPU kernels of the sequence-model operations that the speech graphs do not
// build: the flash-attention gradient, state-space scan and convolution,
// windowing, relative positions, the linear-attention recurrences, the
// triangular solve and the hyper-connection mixing operations.
#pragma once

#include "compute.h"

// ---- flash-attention gradient -------------------------------------------------------------

// Gradients of q, k and v in one flat destination; masked = 1 for causal.
void tesk_compute_forward_flash_attn_back(const struct tesk_compute_params *params, bool masked,
                                          struct tesk_tensor *dst);

// ---- state-space layers and windows ------------------------------------------------------

void tesk_compute_forward_ssm_conv(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_ssm_scan(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_win_part(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_win_unpart(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- relative positions and recurrent attention -------------------------------------------

void tesk_compute_forward_get_rel_pos(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_add_rel_pos(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_rwkv_wkv6(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_gated_linear_attn(const struct tesk_compute_params *params,
                                            struct tesk_tensor *dst);
void tesk_compute_forward_rwkv_wkv7(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_gated_delta_net(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- triangular solve and hyper-connections ------------------------------------------------

void tesk_compute_forward_solve_tri(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_dsv4_hc_comb(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_dsv4_hc_pre(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_dsv4_hc_post(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- helpers of these kernels ----------------------------------------------------------------

namespace tesk_seq_ops {

// Element (i0, i1, i2, i3) of an F32 tensor at its own strides.
inline const float *f32_at(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (const float *)((const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                           i3 * t->nb[3]);
}

inline float *f32_at(tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (float *)((char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// The contiguous run [*first, *end) of n items that thread ith of nth takes:
// runs of ceil(n / nth), so the last threads may get less or nothing.
inline void thread_run(int64_t n, int ith, int nth, int64_t *first, int64_t *end) {
    const int64_t per = (n + nth - 1) / nth;
    const int64_t a = per * ith;
    const int64_t b = a + per;
    *first = a < n ? a : n;
    *end = b < n ? b : n;
}

}  // namespace tesk_seq_ops
