// Block layouts and reference converters of the quantized element types:
// the 32-value blocks, q1_0/q2_0, mxfp4/nvfp4, the ternary and iq4 formats,
// and the weighted scale searches. The K-quant blocks live in tesk-quants-k.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tesk-impl.h"

// A fatal check reported with a fixed condition text (the text users and
// tests match), however the condition itself is spelled.
#define TESK_QUANT_ASSERT(cond, text)                                                \
    do {                                                                             \
        if (!(cond)) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", text); \
    } while (0)

// ---- block sizes ----------------------------------------------------------

#define QK_K 256  // super-block of the K-quants, q8_K, the ternary types and the 256-value i-quants
#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK1_0 128
#define QK2_0 64
#define QK_MXFP4 32
#define QK_NVFP4 64
#define QK_NVFP4_SUB 16  // values sharing one nvfp4 scale byte
#define QK4_NL 32

// ---- level tables ---------------------------------------------------------

// Twice the E2M1 magnitudes; bit 3 of a code is its sign. Shared by mxfp4 and nvfp4.
inline constexpr int8_t kvalues_mxfp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
inline constexpr const int8_t (&mxfp4_levels)[16] = kvalues_mxfp4;

// Non-linear levels of iq4_nl and iq4_xs, ascending.
inline constexpr int8_t kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                             1,    13,   25,  38,  53,  69,  89,  113};
inline constexpr const int8_t (&iq4nl_levels)[16] = kvalues_iq4nl;

// ---- block records --------------------------------------------------------
// Packed, little-endian, no padding. Each field is reachable under its
// descriptive name and under the short name the CPU kernels use (an anonymous
// union of two members of one type, so the layout is unchanged).

// clang-format off
struct block_q4_0 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[QK4_0 / 2]; uint8_t qs[QK4_0 / 2]; };  // value j low nibble, j + 16 high nibble
};
static_assert(sizeof(block_q4_0) == 18, "block_q4_0 is 18 bytes");

struct block_q4_1 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t offset; tesk_fp16_t m; };  // the value code 0 stands for
    union { uint8_t codes[QK4_1 / 2]; uint8_t qs[QK4_1 / 2]; };
};
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 is 20 bytes");

struct block_q5_0 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t high_bits[4]; uint8_t qh[4]; };  // little-endian word: bit i is bit 4 of code i
    union { uint8_t codes[QK5_0 / 2]; uint8_t qs[QK5_0 / 2]; };
};
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 is 22 bytes");

struct block_q5_1 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t offset; tesk_fp16_t m; };
    union { uint8_t high_bits[4]; uint8_t qh[4]; };
    union { uint8_t codes[QK5_1 / 2]; uint8_t qs[QK5_1 / 2]; };
};
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 is 24 bytes");

struct block_q8_0 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { int8_t codes[QK8_0]; int8_t qs[QK8_0]; };
};
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 is 34 bytes");

struct block_q8_1 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t scaled_sum; tesk_fp16_t s; };  // scale x sum of the codes, from the unrounded scale
    union { int8_t codes[QK8_1]; int8_t qs[QK8_1]; };
};
static_assert(sizeof(block_q8_1) == 36, "block_q8_1 is 36 bytes");

struct block_q1_0 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };  // mean magnitude of the block
    union { uint8_t codes[QK1_0 / 8]; uint8_t qs[QK1_0 / 8]; };  // bit i % 8 of byte i / 8: sign of value i
};
static_assert(sizeof(block_q1_0) == 18, "block_q1_0 is 18 bytes");

struct block_q2_0 {
    union { tesk_fp16_t scale; tesk_fp16_t d; };  // largest magnitude of the block
    union { uint8_t codes[QK2_0 / 4]; uint8_t qs[QK2_0 / 4]; };  // bits 2 (i % 4) .. +1 of byte i / 4
};
static_assert(sizeof(block_q2_0) == 18, "block_q2_0 is 18 bytes");

struct block_mxfp4 {
    union { uint8_t exponent; uint8_t e; };  // E8M0: half scale 2^(e - 128)
    union { uint8_t codes[QK_MXFP4 / 2]; uint8_t qs[QK_MXFP4 / 2]; };
};
static_assert(sizeof(block_mxfp4) == 17, "block_mxfp4 is 17 bytes");

struct block_nvfp4 {
    union { uint8_t sub_scales[QK_NVFP4 / QK_NVFP4_SUB]; uint8_t sc[QK_NVFP4 / QK_NVFP4_SUB]; };  // unsigned E4M3
    // 8 bytes per sub-block s: value 16 s + k low nibble, 16 s + 8 + k high nibble
    union { uint8_t codes[QK_NVFP4 / 2]; uint8_t qs[QK_NVFP4 / 2]; };
};
static_assert(sizeof(block_nvfp4) == 36, "block_nvfp4 is 36 bytes");

struct block_tq1_0 {
    union { uint8_t packed5[(QK_K - 4 * QK_K / 64) / 5]; uint8_t qs[(QK_K - 4 * QK_K / 64) / 5]; };  // 5 digits
    union { uint8_t packed4[QK_K / 64]; uint8_t qh[QK_K / 64]; };  // 4 digits and a trailing 0
    union { tesk_fp16_t scale; tesk_fp16_t d; };
};
static_assert(sizeof(block_tq1_0) == 54, "block_tq1_0 is 54 bytes");

struct block_tq2_0 {
    union { uint8_t codes[QK_K / 4]; uint8_t qs[QK_K / 4]; };
    union { tesk_fp16_t scale; tesk_fp16_t d; };
};
static_assert(sizeof(block_tq2_0) == 66, "block_tq2_0 is 66 bytes");

struct block_iq4_nl {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint8_t codes[QK4_NL / 2]; uint8_t qs[QK4_NL / 2]; };
};
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl is 18 bytes");

struct block_iq4_xs {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { uint16_t scale_high; uint16_t scales_h; };  // bits 2b, 2b+1: top bits of sub-block b's 6-bit scale
    union { uint8_t scale_low[QK_K / 64]; uint8_t scales_l[QK_K / 64]; };  // low nibbles, two sub-blocks a byte
    union { uint8_t codes[QK_K / 2]; uint8_t qs[QK_K / 2]; };  // 16 bytes per sub-block, as iq4_nl
};
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs is 136 bytes");
// clang-format on

// ---- scale decoders shared with the CPU kernels --------------------------

// Half of the E8M0 scale byte e: 2^(e - 128), exact (e = 0, 1 are subnormal).
inline float tesk_e8m0_to_fp32_half(uint8_t e) {
    const uint32_t bits = e < 2 ? 0x00200000u << e : (uint32_t)(e - 1) << 23;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Unsigned E4M3 scale byte: bits 3-6 exponent (bias 7), bits 0-2 mantissa,
// bit 7 ignored; the bytes 0 and 127 mean zero.
inline float tesk_ue4m3_to_fp32(uint8_t c) {
    if (c == 0 || c == 0x7F) return 0.0f;
    const int e = (c >> 3) & 15;
    const int m = c & 7;
    if (e == 0) return (float)m * 0x1.0p-9f;
    const uint32_t bits = ((uint32_t)(e - 7 + 127) << 23) | ((uint32_t)m << 20);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// ---- converters -----------------------------------------------------------
// Row converters take k values (a multiple of the block size; a trailing
// partial block is left alone). Chunk quantizers take nrows rows of n_per_row
// values and optional per-column importance weights, and return the bytes
// written: nrows x row size.

#ifdef __cplusplus
extern "C" {
#endif

void tesk_quantize_row_q4_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q4_1_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q5_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q5_1_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q8_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q8_1_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q1_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q2_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_mxfp4_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_nvfp4_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_tq1_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_tq2_0_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_iq4_nl_ref(const float *x, void *y, int64_t k);  // fatal unless k % 32 == 0
void tesk_quantize_row_iq4_xs_ref(const float *x, void *y, int64_t k);  // fatal unless k % 256 == 0

void tesk_dequantize_row_q4_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q4_1(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q5_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q5_1(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q8_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q1_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q2_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_mxfp4(const void *x, float *y, int64_t k);
void tesk_dequantize_row_nvfp4(const void *x, float *y, int64_t k);
void tesk_dequantize_row_tq1_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_tq2_0(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq4_nl(const void *x, float *y, int64_t k);
void tesk_dequantize_row_iq4_xs(const void *x, float *y, int64_t k);

size_t tesk_quantize_q4_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q4_1(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q5_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q5_1(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q8_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q1_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q2_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_mxfp4(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_nvfp4(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_tq1_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_tq2_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
size_t tesk_quantize_iq4_nl(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                            const float *imatrix);
size_t tesk_quantize_iq4_xs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                            const float *imatrix);

#ifdef __cplusplus
}
#endif

// ---- weighted scale searches ----------------------------------------------
// Pure functions over one short group of n values (n <= 32): each writes one
// code per value and returns the scale. Codes are rounded halves-to-even.

// Reconstruction scale x L[i], codes 0..nmax; values are expected non-negative.
float search_scale_positive(int n, int nmax, const float *x, uint8_t *L, const float *weights);

// Reconstruction scale x L[i] - *min_out, codes 0..nmax; scratch holds n bytes.
float search_scale_min(int n, int nmax, const float *x, const float *weights, uint8_t *L, float *min_out,
                       uint8_t *scratch);

// Reconstruction scale x (L[i] - nmax), codes 0..2 nmax - 1; null weights mean x[i]^2.
float search_scale_signed(int n, int nmax, const float *x, uint8_t *L, const float *weights);

// Nearest integer, halves to even, for |v| well below 2^22.
inline int nearest_int(float v) {
    const float shifted = v + 12582912.0f;
    int32_t bits;
    memcpy(&bits, &shifted, 4);
    return (bits & 0x007FFFFF) - 0x00400000;
}
