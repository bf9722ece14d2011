// CPU kernels of the attention side of the speech graphs: soft-max and its
// gradient, the diagonal matrix and masks, clamp, the image-to-column family
// and flash attention with its tiled routine.
#pragma once

#include "compute.h"

// ---- soft-max, diagonal matrix and masks, clamp ----------------------------------------

void tesk_compute_forward_diag(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_diag_mask_inf(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_diag_mask_zero(const struct tesk_compute_params *params, struct tesk_tensor *dst);
// Copies src[0] into dst unless they share their data (then a barrier), and
// sets every element of column i > n_past + row j to value.
void tesk_compute_forward_diag_mask_f32(const struct tesk_compute_params *params, struct tesk_tensor *dst,
                                        float value);
void tesk_compute_forward_soft_max(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_soft_max_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_clamp(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- image to column and back ---------------------------------------------------------

void tesk_compute_forward_im2col(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_im2col_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_im2col_3d(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_col2im_1d(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- flash attention ----------------------------------------------------------------------

void tesk_compute_forward_flash_attn_ext(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// Aborts unless the node's sources have shapes, types and strides every
// flash-attention routine can read without going past their ends.
void tesk_fattn_check_node(const struct tesk_tensor *dst);

// The node's parameters: the score scale (already divided by the soft-cap
// when there is one), the ALiBi bias, the soft-cap, and each head's slope.
struct tesk_fattn_params {
    float scale = 1.0f;
    float max_bias = 0.0f;
    float softcap = 0.0f;
    float m0 = 1.0f;
    float m1 = 1.0f;
    uint32_t n_head_log2 = 1;

    explicit tesk_fattn_params(const struct tesk_tensor *dst);
    float slope(int64_t h) const;
};

// Query rows [ir0, ir1) over keys [ik0, ik1), one key at a time. Without
// partial records the rows are normalised into dst; otherwise (M, S,
// accumulator) of row r go to partials + r * stride floats, unnormalised.
void tesk_compute_forward_flash_attn_ext_rows(const struct tesk_compute_params *params,
                                              struct tesk_tensor *dst, int64_t ir0, int64_t ir1, int64_t ik0,
                                              int64_t ik1, float *partials, int64_t stride);

// Work-buffer layout of the split-key path (one query against many keys):
// per thread the row scratch, then per head and thread a record (M, S, DV
// sums). Records start on a cache line and fill whole lines, so two threads
// never write to one line while they stream their keys. The row scratch is
// also the row routine's and the merge's per-thread scratch.
inline int64_t tesk_fattn_row_scratch_floats(int64_t dk, int64_t dv) {
    return dk + 2 * dv + 16;
}
inline int64_t tesk_fattn_record_floats(int64_t dv) {
    return (dv + 2 + 15) / 16 * 16;
}
// Bytes of work buffer the split-key path needs on nth threads.
inline size_t tesk_fattn_split_work_bytes(int64_t dk, int64_t dv, int64_t heads, int nth) {
    return sizeof(float) * ((size_t)nth * (size_t)tesk_fattn_row_scratch_floats(dk, dv) +
                            (size_t)heads * (size_t)nth * (size_t)tesk_fattn_record_floats(dv)) +
           64;
}

// Combines the per-chunk partial records of the split-key path into dst; the
// heads are shared out over the threads.
void tesk_compute_forward_flash_attn_ext_merge(const struct tesk_compute_params *params,
                                               struct tesk_tensor *dst, int nth, int64_t keys_per_chunk);

// Query rows [ir0, ir1) over all keys, 64 queries by 64 keys at a time (F32
// queries; F32 or F16 keys and values of one type). Uses the calling thread's
// region of the work buffer only.
void tesk_compute_forward_flash_attn_ext_tiled(const struct tesk_compute_params *params,
                                               struct tesk_tensor *dst, int64_t ir0, int64_t ir1);

// Query tiles of one head that the tiled routine runs against each key tile
// together, so that the key tile is widened and transposed once for them all.
#define TESK_FATTN_TILED_GROUP 6

// Floats of one thread's region of the tiled routine: the key and value
// tiles, the score and mask tiles, then per query tile of a group its
// queries (spread over whole vectors in a build without a broadcast load)
// and sums, and a cache line between threads.
int64_t tesk_fattn_tiled_region_floats(int64_t dk, int64_t dv);
// Bytes of work buffer the tiled routine needs on nth threads.
inline size_t tesk_fattn_tiled_work_bytes(int64_t dk, int64_t dv, int nth) {
    return sizeof(float) * (size_t)nth * (size_t)tesk_fattn_tiled_region_floats(dk, dv);
}

// The two products of the tiled routine, exposed so that both builds can
// compare them with their plain twins. Tiles are 64 wide.
//   scores: s[r][c] = sum over d < dk of q[r][d] * kt[d][c], for r < rows, c < cols
//           (q rows dk apart, kt and s rows 64 apart; c is rounded up to whole vectors)
//   accumulate: acc[r][j] += sum over c < cols of p[r][c] * v[c][j], for r < rows, j < dv
//           (p rows 64 apart, v rows ldv floats apart, acc rows dv apart)
// Each sum starts from 0 and runs in increasing d (c). The plain twins round
// every product, as the compat build does, so that build matches them bit
// for bit; the AVX2 build fuses its multiply-adds.
void tesk_fattn_tile_scores(const float *q, int64_t dk, const float *kt, float *s, int rows, int cols);
void tesk_fattn_tile_accumulate(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc, int rows,
                                int cols);
void tesk_fattn_tile_scores_generic(const float *q, int64_t dk, const float *kt, float *s, int rows,
                                    int cols);
void tesk_fattn_tile_accumulate_generic(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc,
                                        int rows, int cols);
