// Re-laid ("repacked") CPU weights: the interleaved block records, the
// routines that weave plain rows into them, the activation quantizers and the
// matrix-vector / matrix-matrix kernels over them, and the CPU_REPACK buffer type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tesk-backend.h"
#include "tesk-quants.h"

// ---- interleaved blocks -----------------------------------------------------------
// A group of G rows' blocks at one block position: scales first in row order,
// then the rows' data woven in pieces of P bytes (bits for q1_0): piece k holds
// piece k / G of row k % G. For the 4-bit types byte (k * G + j) * P + i holds
// row j's value k * P + i in its low nibble and value k * P + i + 16 in its high one.

// clang-format off
struct block_q4_0x4 {
    tesk_fp16_t d[4];
    uint8_t qs[64];   // every nibble XOR 8: the 4-bit two's complement of code - 8
};
static_assert(sizeof(block_q4_0x4) == 72, "block_q4_0x4 is 72 bytes");

struct block_q4_0x8 {
    tesk_fp16_t d[8];
    uint8_t qs[128];  // every nibble XOR 8: the 4-bit two's complement of code - 8
};
static_assert(sizeof(block_q4_0x8) == 144, "block_q4_0x8 is 144 bytes");

struct block_iq4_nlx4 {
    tesk_fp16_t d[4];
    uint8_t qs[64];   // table indices, unchanged
};
static_assert(sizeof(block_iq4_nlx4) == 72, "block_iq4_nlx4 is 72 bytes");

struct block_iq4_nlx8 {
    tesk_fp16_t d[8];
    uint8_t qs[128];  // table indices, unchanged
};
static_assert(sizeof(block_iq4_nlx8) == 144, "block_iq4_nlx8 is 144 bytes");

struct block_mxfp4x4 {
    uint8_t e[4];
    uint8_t qs[64];
};
static_assert(sizeof(block_mxfp4x4) == 68, "block_mxfp4x4 is 68 bytes");

struct block_mxfp4x8 {
    uint8_t e[8];
    uint8_t qs[128];
};
static_assert(sizeof(block_mxfp4x8) == 136, "block_mxfp4x8 is 136 bytes");

// Four rows' q1_0 sign bits (128 values each). P = 8: byte 4t + j is byte t of
// row j. P = 4: byte 2t holds rows 0 and 1's bits 4t..4t+3 (low, high nibble),
// byte 2t + 1 rows 2 and 3's.
struct block_q1_0x4 {
    tesk_fp16_t d[4];
    uint8_t qs[64];
};
static_assert(sizeof(block_q1_0x4) == 72, "block_q1_0x4 is 72 bytes");

// Four rows' q8_0 blocks, as weights and as interleaved activations:
// qs[(k * 4 + m) * P + i] is row m's value k * P + i.
struct block_q8_0x4 {
    tesk_fp16_t d[4];
    int8_t qs[128];
};
static_assert(sizeof(block_q8_0x4) == 136, "block_q8_0x4 is 136 bytes");
// clang-format on

// ---- weaving plain rows into groups ---------------------------------------------------
// 0 after writing the whole tensor into t's memory; -1 (nothing written) when
// the row count is not a multiple of the group (for some types also when the
// row length is not a multiple of 8). p is the piece width where a routine
// serves two layouts: bytes, or bits for q1_0.
int tesk_repack_q4_0_4_rows(struct tesk_tensor *t, int p, const void *data, size_t data_size);
int tesk_repack_q4_0_8_rows(struct tesk_tensor *t, const void *data, size_t data_size);
int tesk_repack_q8_0_4_rows(struct tesk_tensor *t, int p, const void *data, size_t data_size);
int tesk_repack_iq4_nl_4_rows(struct tesk_tensor *t, const void *data, size_t data_size);
int tesk_repack_iq4_nl_8_rows(struct tesk_tensor *t, const void *data, size_t data_size);
int tesk_repack_mxfp4_4_rows(struct tesk_tensor *t, const void *data, size_t data_size);
int tesk_repack_mxfp4_8_rows(struct tesk_tensor *t, const void *data, size_t data_size);
int tesk_repack_q1_0_4_rows(struct tesk_tensor *t, int p, const void *data, size_t data_size);

// ---- activation quantizers: four float rows k apart into k / 32 block_q8_0x4 ---------------
void tesk_quantize_mat_q8_0_4x4(const float *x, void *vy, int64_t k);
void tesk_quantize_mat_q8_0_4x8_generic(const float *x, void *vy, int64_t k);
// Vector form in the AVX2 build (127 / amax, ties to even); the portable form elsewhere.
void tesk_quantize_mat_q8_0_4x8(const float *x, void *vy, int64_t k);

// ---- kernels -----------------------------------------------------------------------
// (n values per row, result s, result row stride bs in floats, weight groups vx,
// quantized activations vy, activation rows nr, weight rows nc). gemv reads one
// plain q8_0 row and writes s[0 .. nc); gemm reads nr / 4 groups of
// block_q8_0x4 and writes s[r * bs + c]. Remainders of n / QK, nr / 4 and
// nc / G are neither read nor written.
#define TESK_REPACK_KERNEL(name) \
    void name(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc)

// Portable kernels of the four-row layouts.
TESK_REPACK_KERNEL(tesk_gemv_q4_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q4_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_q4_0_4x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q4_0_4x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_q8_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q8_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_q8_0_4x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q8_0_4x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_q1_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q1_0_4x4_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_q1_0_4x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q1_0_4x8_q8_0);

// Portable forms of the eight-row layouts.
TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0_generic);
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0_generic);
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0_generic);
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0_generic);
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0_generic);
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0_generic);
// AVX2 forms in the AVX2 build; elsewhere they forward to the portable forms.
TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0);
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0);

// ---- buffer type and layout choice --------------------------------------------------------
namespace tesk::cpu {
class tensor_traits;
}

// The "CPU_REPACK" buffer type; one record for the process.
tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void);

// The layout object for a weight, or null when none fits its type, row count
// and the processor. The result is a tesk::cpu::repack::tensor_traits_base.
tesk::cpu::tensor_traits *tesk_repack_choose_layout(const struct tesk_tensor *t);
