// Super-block quantization formats q2_K .. q6_K and the q8_K activation
// format: block records fixed to the byte, the scale-code packings the CPU
// kernels share, row converters, weighted and chunk quantizers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tesk-quants.h"

#ifndef QK_K
#define QK_K 256
#endif

// Every record below is a storage format read straight from model files:
// fields are byte arrays and 16-bit halves, so there is no padding. Each
// field is reachable under its descriptive name and under the short name the
// CPU kernels use (an anonymous union of two members of one type).

// clang-format off
struct block_q2_K {
    union { uint8_t sub_scales[QK_K / 16]; uint8_t scales[QK_K / 16]; };  // low nibble scale, high nibble minimum
    union { uint8_t codes[QK_K / 4]; uint8_t qs[QK_K / 4]; };              // 2-bit codes, four per byte
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t min_scale; tesk_fp16_t dmin; };
};
static_assert(sizeof(block_q2_K) == 84, "block_q2_K is 84 bytes");

struct block_q3_K {
    union { uint8_t high_bits[QK_K / 8]; uint8_t hmask[QK_K / 8]; };  // bit v / 32 of byte v % 32: high bit of v
    union { uint8_t low_bits[QK_K / 4]; uint8_t qs[QK_K / 4]; };     // 2-bit low parts, placed as the q2_K codes
    union { uint8_t sub_scales[12]; uint8_t scales[12]; };           // sixteen 6-bit scale codes
    union { tesk_fp16_t scale; tesk_fp16_t d; };
};
static_assert(sizeof(block_q3_K) == 110, "block_q3_K is 110 bytes");

struct block_q4_K {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t min_scale; tesk_fp16_t dmin; };
    union { uint8_t sub_scales[12]; uint8_t scales[12]; };  // eight 6-bit scale and eight 6-bit minimum codes
    union { uint8_t codes[QK_K / 2]; uint8_t qs[QK_K / 2]; };  // 4-bit codes, two per byte
};
static_assert(sizeof(block_q4_K) == 144, "block_q4_K is 144 bytes");

struct block_q5_K {
    union { tesk_fp16_t scale; tesk_fp16_t d; };
    union { tesk_fp16_t min_scale; tesk_fp16_t dmin; };
    union { uint8_t sub_scales[12]; uint8_t scales[12]; };         // packed as in block_q4_K
    union { uint8_t high_bits[QK_K / 8]; uint8_t qh[QK_K / 8]; };  // fifth bits, placed as the q3_K high bits
    union { uint8_t low_bits[QK_K / 2]; uint8_t qs[QK_K / 2]; };   // low 4 bits, placed as the q4_K codes
};
static_assert(sizeof(block_q5_K) == 176, "block_q5_K is 176 bytes");

struct block_q6_K {
    union { uint8_t low_bits[QK_K / 2]; uint8_t ql[QK_K / 2]; };   // low 4 bits of each code
    union { uint8_t high_bits[QK_K / 4]; uint8_t qh[QK_K / 4]; };  // top 2 bits of each code
    union { int8_t sub_scales[QK_K / 16]; int8_t scales[QK_K / 16]; };
    union { tesk_fp16_t scale; tesk_fp16_t d; };
};
static_assert(sizeof(block_q6_K) == 210, "block_q6_K is 210 bytes");

struct block_q8_K {
    union { float scale; float d; };  // one code step
    union { int8_t codes[QK_K]; int8_t qs[QK_K]; };  // -127..127
    union { int16_t group_sums[QK_K / 16]; int16_t bsums[QK_K / 16]; };  // sum of each run of 16 codes
};
static_assert(sizeof(block_q8_K) == 292, "block_q8_K is 292 bytes");
// clang-format on

// 6-bit scale code (0..63) of sub-block j of a q3_K block; the signed
// sub-block scale is the code minus 32.
inline int q3_K_scale_code(const uint8_t *sub_scales, int j) {
    const int low = j < 8 ? (sub_scales[j] & 15) : (sub_scales[j - 8] >> 4);
    const int high = (sub_scales[8 + (j % 4)] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
}

// Scale code and minimum code of sub-block j of a q4_K or q5_K block.
inline void q4_K_scale_min(const uint8_t *sub_scales, int j, uint8_t *sc, uint8_t *m) {
    if (j < 4) {
        *sc = sub_scales[j] & 63;
        *m = sub_scales[j + 4] & 63;
    } else {
        *sc = (uint8_t)((sub_scales[j + 4] & 15) | ((sub_scales[j - 4] >> 6) << 4));
        *m = (uint8_t)((sub_scales[j + 4] >> 4) | ((sub_scales[j] >> 6) << 4));
    }
}

extern "C" {

// Blocks to floats: k / 256 whole super-blocks, a trailing part is ignored.
void tesk_dequantize_row_q2_K(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q3_K(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q4_K(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q5_K(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q6_K(const void *x, float *y, int64_t k);
void tesk_dequantize_row_q8_K(const void *x, float *y, int64_t k);

// Floats to blocks, scales taken from each super-block alone.
void tesk_quantize_row_q2_K_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q3_K_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q4_K_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q5_K_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q6_K_ref(const float *x, void *y, int64_t k);
void tesk_quantize_row_q8_K_ref(const float *x, void *y, int64_t k);

// Whole rows, with importance weights (one per column) when imatrix is not
// null; returns nrows * row size.
size_t tesk_quantize_q2_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q3_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q4_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q5_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);
size_t tesk_quantize_q6_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix);

}  // extern "C"

// One row under importance weights (n_per_row of them, required).
void quantize_row_q2_K_weighted(const float *x, void *y, int n_per_row, const float *quant_weights);
void quantize_row_q3_K_weighted(const float *x, void *y, int64_t n_per_row, const float *quant_weights);
void quantize_row_q4_K_weighted(const float *x, void *y, int64_t n_per_row, const float *quant_weights);
void quantize_row_q5_K_weighted(const float *x, void *y, int64_t n_per_row, const float *quant_weights);
void quantize_row_q6_K_weighted(const float *x, void *y, int64_t n_per_row, const float *quant_weights);

// Portable twin of the q8_K quantizer; the vector form must match it bit for bit.
void quantize_row_q8_K_generic(const float *x, void *y, int64_t k);
