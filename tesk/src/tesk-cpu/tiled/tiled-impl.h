// Internals of the tiled matrix-multiplication path (AVX2 build only): the
// layout of a thread's scratch slice, the weight and activation tiles, and
// the unpackers, packers, integer kernels and stores that the workers chain.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tesk.h"

#define TILED_TILE_ROWS 256
#define TILED_THREAD_SCRATCH_BYTES 524288

// ---- thread slice ----------------------------------------------------------------
// weight tile | activation tile | 256 x 256 float accumulator | spare
constexpr size_t kTiledWeightTileBytes = 100352;
constexpr size_t kTiledActTileBytes = 82944;
constexpr size_t kTiledActTileOffset = kTiledWeightTileBytes;
constexpr size_t kTiledAccOffset = kTiledActTileOffset + kTiledActTileBytes;  // 183,296
constexpr size_t kTiledAccFloats = 256 * 256;
static_assert(kTiledAccOffset + kTiledAccFloats * sizeof(float) <= TILED_THREAD_SCRATCH_BYTES,
              "a slice holds both tiles and the accumulator");

// ---- weight tile -----------------------------------------------------------------
// Up to 256 units (row, super-block), one byte per value plus the type's
// offset, integer scales (and mins) per sub-block, float row factors.
constexpr size_t kTiledValuesOffset = 0;
constexpr size_t kTiledDOffset = 65536;       // float [k * 16 + r]
constexpr size_t kTiledDminOffset = 66560;    // float [k * 16 + r]
constexpr size_t kTiledScalesOffset = 67584;  // int32 [unit * G + s]
constexpr size_t kTiledMinsOffset = 83968;    // int32 [unit * G + s]; offset bias at [unit * G]

inline uint8_t *tiled_values(uint8_t *tile) {
    return tile + kTiledValuesOffset;
}
inline float *tiled_d(uint8_t *tile) {
    return (float *)(tile + kTiledDOffset);
}
inline float *tiled_dmin(uint8_t *tile) {
    return (float *)(tile + kTiledDminOffset);
}
inline int32_t *tiled_scales(uint8_t *tile) {
    return (int32_t *)(tile + kTiledScalesOffset);
}
inline int32_t *tiled_mins(uint8_t *tile) {
    return (int32_t *)(tile + kTiledMinsOffset);
}

// ---- activation tile -------------------------------------------------------------
// q8_K bytes at (c * k_blocks + k) * 256, 16-value sums as int32 at
// (k * 16 + t) * S + c (S = 256 for one super-block, else 16), block factors
// as floats at k * 16 + c.
constexpr size_t kTiledActSumsOffset = 65536;
constexpr size_t kTiledActFactorsOffset = 81920;

inline size_t tiled_act_sum_stride(int k_blocks) {
    return k_blocks == 1 ? 256 : 16;
}

// Integer reading of an environment value: leading white space, optional
// sign, decimal digits up to the first other character; 0 without digits.
long tiled_env_int(const char *value);
// The two switches as stored from a variable's value (null when unset).
bool tiled_enabled_from(const char *value);
bool tiled_force_from(const char *value);

// Process-wide switches, each read from the environment once.
bool tiled_mm_enabled();
bool tiled_mm_force();

// True for the weight types the tiled path takes in this build.
bool tiled_type_supported(enum tesk_type type);

// ---- unpackers (one per type) ----------------------------------------------------

typedef void (*tiled_unpack_t)(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile,
                               int k_blocks);
typedef void (*tiled_unpack_big_t)(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile);

#define TILED_DECLARE_UNPACK(T)                                                                        \
    void tiled_unpack_small_##T(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile, \
                                int k_blocks);                                                         \
    void tiled_unpack_big_##T(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile);
TILED_DECLARE_UNPACK(q2_K)
TILED_DECLARE_UNPACK(q3_K)
TILED_DECLARE_UNPACK(q4_K)
TILED_DECLARE_UNPACK(q5_K)
TILED_DECLARE_UNPACK(q6_K)
TILED_DECLARE_UNPACK(iq2_xxs)
TILED_DECLARE_UNPACK(iq2_xs)
TILED_DECLARE_UNPACK(iq2_s)
TILED_DECLARE_UNPACK(iq3_xxs)
TILED_DECLARE_UNPACK(iq3_s)
TILED_DECLARE_UNPACK(iq1_s)
TILED_DECLARE_UNPACK(iq1_m)
TILED_DECLARE_UNPACK(iq4_xs)
#undef TILED_DECLARE_UNPACK

// The iq4_nl levels plus 128.
extern const uint8_t kvalues_iq4nl_biased[16];

// ---- offset bias and integer kernels ---------------------------------------------

void tiled_offset_bias_sub16(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled);
void tiled_offset_bias_sub32(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled);

typedef void (*tiled_kernel_t)(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, int k,
                               float *acc, int stride);

#define TILED_DECLARE_KERNEL(V)                                                                             \
    void tiled_kernel_##V(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, int k,    \
                          float *acc, int stride);                                                          \
    void tiled_kernel_##V##_strided(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, \
                                    int k, float *acc, int stride);                                         \
    void tiled_kernel_##V##_single(const uint8_t *wt, const uint8_t *at, int row0, int col0, float *acc,    \
                                   int stride);
TILED_DECLARE_KERNEL(sub16_off128)
TILED_DECLARE_KERNEL(sub16_off32)
TILED_DECLARE_KERNEL(sub16_off4)
TILED_DECLARE_KERNEL(sub16_min)
TILED_DECLARE_KERNEL(sub32_sign)
TILED_DECLARE_KERNEL(sub32_off128)
TILED_DECLARE_KERNEL(sub32_min)
#undef TILED_DECLARE_KERNEL

// ---- activation tile, sign flip and stores ---------------------------------------

void tiled_pack_small(const uint8_t *const *rows, int n_rows, uint8_t *tile, int k0, int k_blocks);
void tiled_pack_big(const uint8_t *const *rows, int n_rows, uint8_t *tile, int k);
void tiled_flip_signs(uint8_t *tile, int c0, int k_blocks, uint8_t enabled);
void tiled_store(const float *acc, int n_rows, int n_cols, float *dst, uint64_t stride);
void tiled_store_mapped(const float *acc, uint32_t n_rows, int n_cols, float *const *dst);
