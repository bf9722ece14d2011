// Re-laid K-quant weights: the 8-row interleaved super-blocks of q2_K, q4_K,
// q5_K and q6_K, the routines that weave plain rows into them, the four-row
// q8_K activation quantizers and the matrix-vector / matrix-matrix kernels.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "repack.h"
#include "tesk-quants-k.h"

// ---- interleaved super-blocks ----------------------------------------------------------
// Eight rows' super-blocks of one block position. d and dmin are copied in row
// order; the data arrays are woven in pieces of P bytes: piece k holds bytes
// (k / 8) * P .. + P - 1 of the same array of row k % 8.

// clang-format off
struct block_q4_Kx8 {
    tesk_fp16_t d[8];
    tesk_fp16_t dmin[8];
    uint8_t scales[96];  // group g: sub-block g of the 8 rows in the q4_K 12-byte packing, row for sub-block
    uint8_t qs[1024];
};
static_assert(sizeof(block_q4_Kx8) == 1152, "block_q4_Kx8 is 1152 bytes");

struct block_q5_Kx8 {
    tesk_fp16_t d[8];
    tesk_fp16_t dmin[8];
    uint8_t scales[96];  // as block_q4_Kx8
    uint8_t qh[256];
    uint8_t qs[1024];
};
static_assert(sizeof(block_q5_Kx8) == 1408, "block_q5_Kx8 is 1408 bytes");

struct block_q6_Kx8 {
    tesk_fp16_t d[8];
    int8_t scales[128];  // byte 8s + r: row r's scale of values 16s .. 16s + 15
    uint8_t ql[1024];
    uint8_t qh[512];
};
static_assert(sizeof(block_q6_Kx8) == 1680, "block_q6_Kx8 is 1680 bytes");

struct block_q2_Kx8 {
    tesk_fp16_t d[8];
    tesk_fp16_t dmin[8];
    uint8_t scales[128];  // bytes 16t + 2r, 16t + 2r + 1: row r's scale bytes 2t, 2t + 1
    uint8_t qs[512];      // always woven in pieces of 8
};
static_assert(sizeof(block_q2_Kx8) == 672, "block_q2_Kx8 is 672 bytes");

// Four activation rows' q8_K super-blocks: qs[(k * 4 + m) * P + i] is row m's
// value k * P + i; bsums[(g / 4) * 16 + m * 4 + g % 4] is the sum of row m's
// values 16g .. 16g + 15.
struct block_q8_Kx4 {
    float d[4];
    int8_t qs[1024];
    int16_t bsums[64];
};
static_assert(sizeof(block_q8_Kx4) == 1168, "block_q8_Kx4 is 1168 bytes");
// clang-format on

// ---- weaving plain rows into interleaved super-blocks -----------------------------------
// 0 after writing the whole tensor into t's memory; -1 (nothing written) when
// ne[0] or ne[1] is not a multiple of 8. P is the piece width, 4 or 8.
int tesk_repack_q4_K_8_rows(struct tesk_tensor *t, int P, const void *data, size_t data_size);
int tesk_repack_q5_K_8_rows(struct tesk_tensor *t, int P, const void *data, size_t data_size);
int tesk_repack_q6_K_8_rows(struct tesk_tensor *t, int P, const void *data, size_t data_size);
int tesk_repack_q2_K_8_rows(struct tesk_tensor *t, const void *data, size_t data_size);

// ---- activation quantizers: four float rows k apart into k / 256 block_q8_Kx4 -----------
void tesk_quantize_mat_q8_K_4x4(const float *x, void *vy, int64_t k);
void tesk_quantize_mat_q8_K_4x8_generic(const float *x, void *vy, int64_t k);
// Vector form in the AVX2 build; the portable form elsewhere.
void tesk_quantize_mat_q8_K_4x8(const float *x, void *vy, int64_t k);

// ---- kernels (arguments as in repack.h; n a multiple of 256, nc of 8) ------------------------
// gemv reads one plain q8_K row; gemm reads nr / 4 groups of block_q8_Kx4
// made with the layout's piece width.
TESK_REPACK_KERNEL(tesk_gemv_q4_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q4_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q5_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q5_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q5_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q5_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q6_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q6_K_8x4_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q6_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q6_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q4_K_8x8_q8_K_generic);
TESK_REPACK_KERNEL(tesk_gemm_q4_K_8x8_q8_K_generic);
TESK_REPACK_KERNEL(tesk_gemv_q2_K_8x8_q8_K_generic);
TESK_REPACK_KERNEL(tesk_gemm_q2_K_8x8_q8_K_generic);
// AVX2 forms in the AVX2 build; elsewhere they forward to the portable forms.
TESK_REPACK_KERNEL(tesk_gemv_q4_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q4_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemv_q2_K_8x8_q8_K);
TESK_REPACK_KERNEL(tesk_gemm_q2_K_8x8_q8_K);
