// Lattice i-quants (iq2_xxs, iq2_xs, iq2_s, iq3_xxs, iq3_s, iq1_s, iq1_m):
// block records, the static point lists and decode grids, the run-time search
// tables the quantizers use, and the converters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tesk-quants.h"

// clang-format off
struct block_iq2_xxs {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint16_t codes[QK_K / 8]; uint16_t qs[QK_K / 8]; };  // per 32 values: 4 index bytes, sign/scale word
};
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs is 66 bytes");

struct block_iq2_xs {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint16_t codes[QK_K / 8]; uint16_t qs[QK_K / 8]; };  // 9-bit grid index, 7-bit sign pattern
    union { uint8_t sub_scales[QK_K / 32]; uint8_t scales[QK_K / 32]; };
};
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs is 74 bytes");

struct block_iq2_s {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[QK_K / 4]; uint8_t qs[QK_K / 4]; };  // 32 index bytes, then 32 sign bytes
    union { uint8_t high_bits[QK_K / 32]; uint8_t qh[QK_K / 32]; };
    union { uint8_t sub_scales[QK_K / 32]; uint8_t scales[QK_K / 32]; };
};
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s is 82 bytes");

struct block_iq3_xxs {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[3 * QK_K / 8]; uint8_t qs[3 * QK_K / 8]; };  // 64 index bytes, 8 sign/scale words
};
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs is 98 bytes");

struct block_iq3_s {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[QK_K / 4]; uint8_t qs[QK_K / 4]; };
    union { uint8_t high_bits[QK_K / 32]; uint8_t qh[QK_K / 32]; };
    uint8_t signs[QK_K / 8];
    union { uint8_t sub_scales[QK_K / 64]; uint8_t scales[QK_K / 64]; };
};
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s is 110 bytes");

struct block_iq1_s {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[QK_K / 8]; uint8_t qs[QK_K / 8]; };
    union { uint16_t high_bits[QK_K / 32]; uint16_t qh[QK_K / 32]; };  // index bits 8-10, scale, delta sign
};
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s is 50 bytes");

struct block_iq1_m {
    union { uint8_t codes[QK_K / 8]; uint8_t qs[QK_K / 8]; };
    union { uint8_t high_bits[QK_K / 16]; uint8_t qh[QK_K / 16]; };
    union { uint8_t sub_scales[QK_K / 32]; uint8_t scales[QK_K / 32]; };  // 4 words; top nibbles hold the fp16 scale
};
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m is 56 bytes");
// clang-format on

// ---- static tables ----------------------------------------------------------
// Point lists (packed levels, strictly ascending) and the decode grids derived
// from them. A stored grid index means the row of that number, so these are
// part of the storage format.

extern const uint16_t grid_points_256[256];
extern const uint16_t grid_points_512[512];
extern const uint16_t grid_points_1024[1024];
extern const uint16_t grid_points_2048[2048];
extern const uint64_t iq2_grid_256[256];  // bytes 8, 25, 43
extern const uint64_t iq2_grid_512[512];
extern const uint64_t iq2_grid_1024[1024];
extern const uint64_t iq1_grid_2048[2048];  // signed bytes -1, 0, +1
extern const uint16_t iq3_grid_points_256[256];
extern const uint16_t iq3_grid_points_512[512];
extern const uint32_t iq3_grid_256[256];  // bytes 4, 12, .., 52, 62
extern const uint32_t iq3_grid_512[512];  // bytes 1, 3, .., 15
extern const uint8_t iq2_sign_patterns[128];

// The names the CPU kernels use.
inline constexpr const uint64_t (&iq2xxs_grid)[256] = iq2_grid_256;
inline constexpr const uint64_t (&iq2xs_grid)[512] = iq2_grid_512;
inline constexpr const uint64_t (&iq2s_grid)[1024] = iq2_grid_1024;
inline constexpr const uint64_t (&iq1s_grid)[2048] = iq1_grid_2048;
inline constexpr const uint32_t (&iq3xxs_grid)[256] = iq3_grid_256;
inline constexpr const uint32_t (&iq3s_grid)[512] = iq3_grid_512;
inline constexpr const uint8_t (&ksigns)[128] = iq2_sign_patterns;

// ---- run-time search tables ------------------------------------------------

// One slot per 8-value grid: 256 (iq2_xxs), 512 (iq2_xs), 2048 (iq1_s, iq1_m), 1024 (iq2_s).
struct iq2_grid_tables {
    int8_t *kgrid_q2xs;         // 8 odd bytes 2 level + 1 per grid point
    int32_t *kmap_q2xs;         // 43692 entries by packed index: grid index, or -(list offset + 1)
    uint16_t *kneighbors_q2xs;  // neighbour lists: count, then grid indices
};
extern iq2_grid_tables iq2_grid_slots[4];

// One slot per 4-value grid: 256 (iq3_xxs), 512 (iq3_s).
struct iq3_grid_tables {
    int8_t *kgrid_q3xs;
    int32_t *kmap_q3xs;  // 4096 entries by 12-bit code
    uint16_t *kneighbors_q3xs;
};
extern iq3_grid_tables iq3_grid_slots[2];

inline constexpr int kIq2MapSize = 43692;

void init_iq2_grid(tesk_type type);
void free_iq2_grid(tesk_type type);
void init_iq3_grid(int grid_size);
void free_iq3_grid(int grid_size);
int iq2_slot_of(tesk_type type);  // the slot serving a type; fatal for any other

// Sort order of (distance, grid index) pairs.
int compare_distance_index(const void *a, const void *b);

int search_grid_neighbours(const uint16_t *list, const int8_t *grid, const float *x, const float *w,
                           float scale, int8_t *levels_out);

int search_iq3_grid_neighbours(const uint16_t *list, const int8_t *grid, const float *xval, const float *rw,
                               float scale, int8_t *levels_out);

// T is the level table of the group's delta: (-1, 0, +1) + 1/8 or - 1/8.
int search_iq1_grid_neighbours(const uint16_t *list, const int8_t *grid, const float *x, const float *w,
                               float scale, const float *T, int8_t *levels_out);

// ---- converters --------------------------------------------------------------

#ifdef __cplusplus
extern "C" {
#endif

void tesk_dequantize_row_iq2_xxs(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq2_xs(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq2_s(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq3_xxs(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq3_s(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq1_s(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq1_m(const void *x, float *y, int64_t k);

void tesk_quantize_row_iq2_s_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_iq3_xxs_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_iq3_s_ref(const float *x, void *y, int64_t k);

size_t tesk_quantize_iq2_xxs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                             const float *imatrix);
size_t tesk_quantize_iq2_xs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                            const float *imatrix);
size_t tesk_quantize_iq2_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_iq1_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_iq1_m(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_iq3_xxs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                             const float *imatrix);
size_t tesk_quantize_iq3_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);

#ifdef __cplusplus
}
#endif

void quantize_row_iq2_xxs_weighted(const float *x, void *y, int64_t n, const float *quant_weights);
void quantize_row_iq2_xs_weighted(const float *x, void *y, int64_t n, const float *quant_weights);
void quantize_row_iq2_s_weighted(const float *x, void *y, int64_t n, const float *quant_weights);
void quantize_row_iq3_xxs_weighted(const float *x, void *y, int64_t n, const float *quant_weights);
void quantize_row_iq3_s_weighted(const float *x, void *y, int64_t n, const float *quant_weights);
