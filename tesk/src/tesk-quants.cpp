// Reference quantizers, dequantizers and chunk quantizers of the 32-value
// block types (q4_0 .. q8_1), q1_0/q2_0, mxfp4/nvfp4, the ternary types and
// iq4_nl/iq4_xs. The K-quants live in their own files.
#include "tesk-quants.h"

#include <float.h>
#include <math.h>
#include <string.h>

namespace {

inline float from_fp16(tesk_fp16_t h) {
    return tesk_fp16_to_fp32(h);
}
inline tesk_fp16_t to_fp16(float f) {
    return tesk_fp32_to_fp16(f);
}

// 1 / s, or 0 when s is zero. A scale so small that its reciprocal overflows
// would give NaN codes (0 x inf) and undefined float-to-integer conversions;
// it also rounds to a zero half, so the block is coded as all zero instead.
inline float inverse_or_zero(float s) {
    if (s == 0.0f) return 0.0f;
    const float r = 1.0f / s;
    return isfinite(r) ? r : 0.0f;
}

// Truncation toward zero into 0..hi. Finite in-range input gives exactly
// (int)v; NaN and negative input give 0 instead of an undefined conversion.
inline int trunc_code(float v, int hi) {
    if (!(v > 0.0f)) return 0;
    // Values at or above hi, +inf among them, saturate before the integer conversion, which would
    // otherwise be undefined.
    if (v >= (float)hi) return hi;
    return (int)v;
}

// Rounding with halves away from zero into lo..hi; NaN gives 0.
inline int round_away(float v, int lo, int hi) {
    if (isnan(v)) return 0;
    const float r = roundf(v);
    // Clamping is done on the float, so no out-of-range value reaches the (int) conversion.
    if (r <= (float)lo) return lo;
    if (r >= (float)hi) return hi;
    return (int)r;
}

// Byte-wise loads and stores fix little-endian order whatever the host's byte order, so the
// quantizer and the dequantizer agree.
inline uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Signed value of largest magnitude; the first one wins ties.
inline float signed_peak(const float *x, int n) {
    // amax starts at 0, so an all-zero block returns 0. A NaN never passes the strict comparison.
    float amax = 0.0f, peak = 0.0f;
    for (int j = 0; j < n; j++) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            peak = x[j];
        }
    }
    return peak;
}

inline void block_min_max(const float *x, int n, float *min_out, float *max_out) {
    // Any finite value replaces both starting values on its first comparison.
    float min = FLT_MAX, max = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    *min_out = min;
    *max_out = max;
}

// Bytes written by a chunk quantizer: nrows x row size, in the unsigned
// arithmetic of size_t.
inline size_t chunk_bytes(tesk_type type, int64_t nrows, int64_t n_per_row) {
    return (size_t)nrows * tesk_row_size(type, n_per_row);
}

// Chunk quantizers write nothing when either count is zero or negative, but they still return
// chunk_bytes.
inline bool chunk_is_empty(int64_t nrows, int64_t n_per_row) {
    return nrows <= 0 || n_per_row <= 0;
}

}  // namespace

// ---- q4_0, q4_1, q5_0, q5_1, q8_0, q8_1 -------------------------------------

extern "C" void tesk_quantize_row_q4_0_ref(const float *x, void *vy, int64_t k) {
    block_q4_0 *y = (block_q4_0 *)vy;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK4_0;
        // The peak lands on -8, and -8 + 8.5 truncates to code 0. For a peak of 4.0, d is -0.5 and
        // id is -2: 4.0 gives 0.5, which is code 0, and -4.0 gives 16.5, which saturates at code
        // 15.
        const float d = signed_peak(xb, QK4_0) * -0.125f;  // the peak maps to code 0
        const float id = inverse_or_zero(d);
        y[i].d = to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Adding 8.5 and then truncating rounds x * id + 8 to the nearest code for every
            // non-negative result. Value j goes to the low nibble and value j + 16 to the high
            // nibble.
            const int c0 = trunc_code(xb[j] * id + 8.5f, 15);
            const int c1 = trunc_code(xb[j + QK4_0 / 2] * id + 8.5f, 15);
            y[i].qs[j] = (uint8_t)(c0 | c1 << 4);
        }
    }
}

extern "C" void tesk_quantize_row_q4_1_ref(const float *x, void *vy, int64_t k) {
    block_q4_1 *y = (block_q4_1 *)vy;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK4_1;
        float min, max;
        block_min_max(xb, QK4_1, &min, &max);
        // The range is split into 15 steps above min. For min -1 and max 2, d is 0.2, and x = 0.5
        // gives 7.5 + 0.5, which is code 8, dequantized to 0.6. A constant block has d 0 and id 0,
        // so every code is 0 and dequantizes to min exactly.
        const float d = (max - min) / 15.0f;
        const float id = inverse_or_zero(d);
        y[i].d = to_fp16(d);
        y[i].m = to_fp16(min);
        for (int j = 0; j < QK4_1 / 2; j++) {
            const int c0 = trunc_code((xb[j] - min) * id + 0.5f, 15);
            const int c1 = trunc_code((xb[j + QK4_1 / 2] - min) * id + 0.5f, 15);
            y[i].qs[j] = (uint8_t)(c0 | c1 << 4);
        }
    }
}

extern "C" void tesk_quantize_row_q5_0_ref(const float *x, void *vy, int64_t k) {
    block_q5_0 *y = (block_q5_0 *)vy;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK5_0;
        // The peak lands on -16. The +16.5 offset turns it into code 0, as in q4_0, now with 32
        // levels.
        const float d = signed_peak(xb, QK5_0) * -0.0625f;
        const float id = inverse_or_zero(d);
        y[i].d = to_fp16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int c0 = trunc_code(xb[j] * id + 16.5f, 31);
            const int c1 = trunc_code(xb[j + QK5_0 / 2] * id + 16.5f, 31);
            y[i].qs[j] = (uint8_t)((c0 & 15) | (c1 & 15) << 4);
            // Bit 4 of code j goes to bit j of qh, and bit 4 of code j + 16 goes to bit j + 16.
            qh |= (uint32_t)(c0 >> 4) << j;
            qh |= (uint32_t)(c1 >> 4) << (j + QK5_0 / 2);
        }
        store_le32(y[i].qh, qh);
    }
}

extern "C" void tesk_quantize_row_q5_1_ref(const float *x, void *vy, int64_t k) {
    block_q5_1 *y = (block_q5_1 *)vy;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK5_1;
        float min, max;
        block_min_max(xb, QK5_1, &min, &max);
        // Uses 31 steps above min; the same rounding and packing as q4_1, plus the fifth bits as
        // in q5_0.
        const float d = (max - min) / 31.0f;
        const float id = inverse_or_zero(d);
        y[i].d = to_fp16(d);
        y[i].m = to_fp16(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int c0 = trunc_code((xb[j] - min) * id + 0.5f, 31);
            const int c1 = trunc_code((xb[j + QK5_1 / 2] - min) * id + 0.5f, 31);
            y[i].qs[j] = (uint8_t)((c0 & 15) | (c1 & 15) << 4);
            qh |= (uint32_t)(c0 >> 4) << j;
            qh |= (uint32_t)(c1 >> 4) << (j + QK5_1 / 2);
        }
        store_le32(y[i].qh, qh);
    }
}

namespace {

// Rounding with halves away from zero, as roundf for every finite v but
// written so that the compiler can vectorise it (no libm call).
inline float round_half_away(float v) {
    // 2.5 gives 3, -2.5 gives -3 and 2.4 gives 2.
    const float t = truncf(v);
    return fabsf(v - t) >= 0.5f ? t + copysignf(1.0f, v) : t;
}

// Shared by q8_0 and q8_1 (the activation formats, so kept branch-free):
// returns the unrounded scale and the code sum. NaN input gives code 0.
inline float quantize_block_q8(const float *xb, int8_t *qs, int *sum) {
    // NaN never passes the comparison, so it does not enter amax. d = amax / 127 maps the largest
    // magnitude onto +-127.
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; j++) {
        const float a = fabsf(xb[j]);
        amax = a > amax ? a : amax;
    }
    const float d = amax / 127.0f;
    const float id = inverse_or_zero(d);
    int s = 0;
    for (int j = 0; j < QK8_0; j++) {
        float v = xb[j] * id;
        // v == v is false only for NaN. The two clamps keep the conversion in range. An infinite
        // input makes d infinite and id 0, so every product is NaN and every code is 0.
        v = v == v ? v : 0.0f;
        v = v >= -127.0f ? v : -127.0f;
        v = v <= 127.0f ? v : 127.0f;
        const int q = (int)round_half_away(v);
        qs[j] = (int8_t)q;
        // The sum of the codes is needed only by q8_1.
        s += q;
    }
    *sum = s;
    return d;
}

}  // namespace

extern "C" void tesk_quantize_row_q8_0_ref(const float *x, void *vy, int64_t k) {
    block_q8_0 *y = (block_q8_0 *)vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        int sum;
        y[i].d = to_fp16(quantize_block_q8(x + i * QK8_0, y[i].qs, &sum));
    }
}

extern "C" void tesk_quantize_row_q8_1_ref(const float *x, void *vy, int64_t k) {
    block_q8_1 *y = (block_q8_1 *)vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; i++) {
        int sum;
        const float d = quantize_block_q8(x + i * QK8_1, y[i].qs, &sum);
        y[i].d = to_fp16(d);
        // s is d times the code sum, which is the dequantized sum of the block. It is rounded to
        // half only after the product.
        y[i].s = to_fp16((float)sum * d);
    }
}

extern "C" void tesk_dequantize_row_q4_0(const void *vx, float *y, int64_t k) {
    const block_q4_0 *x = (const block_q4_0 *)vx;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Low nibbles hold the first 16 values and high nibbles the last 16. Subtracting 8
            // gives -8..7.
            y[i * QK4_0 + j] = (float)((x[i].qs[j] & 15) - 8) * d;
            y[i * QK4_0 + j + QK4_0 / 2] = (float)((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

extern "C" void tesk_dequantize_row_q4_1(const void *vx, float *y, int64_t k) {
    const block_q4_1 *x = (const block_q4_1 *)vx;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        const float m = from_fp16(x[i].m);
        for (int j = 0; j < QK4_1 / 2; j++) {
            y[i * QK4_1 + j] = (float)(x[i].qs[j] & 15) * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (float)(x[i].qs[j] >> 4) * d + m;
        }
    }
}

extern "C" void tesk_dequantize_row_q5_0(const void *vx, float *y, int64_t k) {
    const block_q5_0 *x = (const block_q5_0 *)vx;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        const uint32_t qh = load_le32(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; j++) {
            // The fifth bit of each code is read from qh at the position that the quantizer's
            // packing gave it.
            const int c0 = (x[i].qs[j] & 15) | (int)((qh >> j) & 1) << 4;
            const int c1 = (x[i].qs[j] >> 4) | (int)((qh >> (j + QK5_0 / 2)) & 1) << 4;
            y[i * QK5_0 + j] = (float)(c0 - 16) * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (float)(c1 - 16) * d;
        }
    }
}

extern "C" void tesk_dequantize_row_q5_1(const void *vx, float *y, int64_t k) {
    const block_q5_1 *x = (const block_q5_1 *)vx;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        const float m = from_fp16(x[i].m);
        const uint32_t qh = load_le32(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int c0 = (x[i].qs[j] & 15) | (int)((qh >> j) & 1) << 4;
            const int c1 = (x[i].qs[j] >> 4) | (int)((qh >> (j + QK5_1 / 2)) & 1) << 4;
            y[i * QK5_1 + j] = (float)c0 * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = (float)c1 * d + m;
        }
    }
}

extern "C" void tesk_dequantize_row_q8_0(const void *vx, float *y, int64_t k) {
    const block_q8_0 *x = (const block_q8_0 *)vx;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        for (int j = 0; j < QK8_0; j++) y[i * QK8_0 + j] = (float)x[i].qs[j] * d;
    }
}

// ---- importance-weighted rows of the 32-value types ---------------------------

namespace {

// Per-value weights of one block: imatrix x sqrt(sigma2 + x^2), sigma2 the
// row's mean square.
inline void block_weights(const float *xb, const float *qwb, float sigma2, float *w) {
    // Hard-wired to one block of 32. sigma2 keeps a weight non-zero for a value near zero as long
    // as its importance is positive.
    for (int j = 0; j < 32; j++) w[j] = qwb[j] * sqrtf(sigma2 + xb[j] * xb[j]);
}

// n must be positive, or the division is 0 / 0. The weighted paths reach this only through
// quantize_chunk, after the empty-chunk check.
inline float row_mean_square(const float *x, int64_t n) {
    float sum_x2 = 0.0f;
    for (int64_t j = 0; j < n; j++) sum_x2 += x[j] * x[j];
    return sum_x2 / (float)n;
}

// Nibble-packs 32 codes (high bits dropped) and returns their bit 4 as a word.
inline uint32_t pack_codes32(const uint8_t *L, uint8_t *qs) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; j++) {
        // Only bits 0..4 of each code survive. The q4 types discard the returned word, and their
        // codes never exceed 15: search_scale_signed with nmax 8 gives 0..15.
        qs[j] = (uint8_t)((L[j] & 15) | (L[j + 16] & 15) << 4);
        qh |= (uint32_t)((L[j] >> 4) & 1) << j;
        qh |= (uint32_t)((L[j + 16] >> 4) & 1) << (j + 16);
    }
    return qh;
}

// Codes from a search stored in a block, with or without fifth bits.
inline void store_codes(block_q4_0 &b, const uint8_t *L) {
    pack_codes32(L, b.qs);
}
inline void store_codes(block_q4_1 &b, const uint8_t *L) {
    pack_codes32(L, b.qs);
}
inline void store_codes(block_q5_0 &b, const uint8_t *L) {
    store_le32(b.qh, pack_codes32(L, b.qs));
}
inline void store_codes(block_q5_1 &b, const uint8_t *L) {
    store_le32(b.qh, pack_codes32(L, b.qs));
}

// q4_0 (nmax 8) and q5_0 (nmax 16): a signed scale per block.
template <typename Block, int nmax>
void quantize_row_signed_weighted(const float *x, Block *y, int64_t n_per_row, const float *qw) {
    const float sigma2 = row_mean_square(x, n_per_row);
    // Values past the last multiple of 32 are not coded. The importance weights are read at the
    // same column offsets as the values.
    for (int64_t ib = 0; ib < n_per_row / 32; ib++) {
        const float *xb = x + ib * 32;
        float w[32];
        uint8_t L[32];
        block_weights(xb, qw + ib * 32, sigma2, w);
        // search_scale_signed stores nmax + l, and the dequantizers subtract 8 or 16. This matches
        // only because nmax is 8 for q4_0 and 16 for q5_0.
        y[ib].d = to_fp16(search_scale_signed(32, nmax, xb, L, w));
        store_codes(y[ib], L);
    }
}

// q4_1 (nmax 15) and q5_1 (nmax 31): a scale and an offset per block.
template <typename Block, int nmax>
void quantize_row_min_weighted(const float *x, Block *y, int64_t n_per_row, const float *qw) {
    const float sigma2 = row_mean_square(x, n_per_row);
    for (int64_t ib = 0; ib < n_per_row / 32; ib++) {
        const float *xb = x + ib * 32;
        float w[32];
        uint8_t L[32], scratch[32];
        float min_out;
        block_weights(xb, qw + ib * 32, sigma2, w);
        // min_out receives -min, which is never negative. Storing its negation in m restores the
        // offset added by code * d + m; for example, min -0.3 gives min_out 0.3 and m -0.3.
        y[ib].d = to_fp16(search_scale_min(32, nmax, xb, w, L, &min_out, scratch));
        y[ib].m = to_fp16(-min_out);
        store_codes(y[ib], L);
    }
}

// Without weights: one reference call over the whole chunk. With weights:
// row by row through the weighted quantizer.
template <typename Block>
size_t quantize_chunk(tesk_type type, const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                      const float *imatrix, void (*ref)(const float *, void *, int64_t),
                      void (*weighted)(const float *, Block *, int64_t, const float *)) {
    // Each weighted row is written at r * row_size, the size of one quantized row.
    const size_t row_size = tesk_row_size(type, n_per_row);
    if (!chunk_is_empty(nrows, n_per_row)) {
        // q8_0 passes no weighted quantizer, so it always takes the reference path. That path
        // codes all nrows * n_per_row values as one run of blocks.
        if (!imatrix || !weighted) {
            ref(src, dst, nrows * n_per_row);
        } else {
            char *out = (char *)dst;
            for (int64_t r = 0; r < nrows; r++) {
                // The same imatrix is used for every row: one weight per column.
                weighted(src + r * n_per_row, (Block *)(out + r * row_size), n_per_row, imatrix);
            }
        }
    }
    return chunk_bytes(type, nrows, n_per_row);
}

}  // namespace

extern "C" size_t tesk_quantize_q4_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk<block_q4_0>(TESK_TYPE_Q4_0, src, dst, nrows, n_per_row, imatrix,
                                      tesk_quantize_row_q4_0_ref,
                                      (quantize_row_signed_weighted<block_q4_0, 8>));
}

extern "C" size_t tesk_quantize_q4_1(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk<block_q4_1>(TESK_TYPE_Q4_1, src, dst, nrows, n_per_row, imatrix,
                                      tesk_quantize_row_q4_1_ref,
                                      (quantize_row_min_weighted<block_q4_1, 15>));
}

extern "C" size_t tesk_quantize_q5_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk<block_q5_0>(TESK_TYPE_Q5_0, src, dst, nrows, n_per_row, imatrix,
                                      tesk_quantize_row_q5_0_ref,
                                      (quantize_row_signed_weighted<block_q5_0, 16>));
}

extern "C" size_t tesk_quantize_q5_1(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk<block_q5_1>(TESK_TYPE_Q5_1, src, dst, nrows, n_per_row, imatrix,
                                      tesk_quantize_row_q5_1_ref,
                                      (quantize_row_min_weighted<block_q5_1, 31>));
}

extern "C" size_t tesk_quantize_q8_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *) {
    // Any importance weights are ignored; q8_0 is always coded by the reference quantizer.
    return quantize_chunk<block_q8_0>(TESK_TYPE_Q8_0, src, dst, nrows, n_per_row, nullptr,
                                      tesk_quantize_row_q8_0_ref, nullptr);
}

// ---- q1_0 and q2_0 ------------------------------------------------------------

extern "C" void tesk_quantize_row_q1_0_ref(const float *x, void *vy, int64_t k) {
    block_q1_0 *y = (block_q1_0 *)vy;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK1_0;
        float sum = 0.0f;
        for (int j = 0; j < QK1_0; j++) sum += fabsf(xb[j]);
        y[i].d = to_fp16(sum * 0.0078125f);  // the mean magnitude minimises the error of +-d codes
        // Clearing is needed because the sign bits are only ever OR-ed in.
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK1_0; j++) {
            // Zero and positive values set the bit and decode as +d. A NaN fails the comparison
            // and decodes as -d.
            if (xb[j] >= 0.0f) y[i].qs[j / 8] |= (uint8_t)(1u << (j % 8));
        }
    }
}

extern "C" void tesk_dequantize_row_q1_0(const void *vx, float *y, int64_t k) {
    const block_q1_0 *x = (const block_q1_0 *)vx;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        const float neg_d = -d;  // a sign flip, so a zero scale gives -0.0
        for (int j = 0; j < QK1_0; j++) {
            y[i * QK1_0 + j] = (x[i].qs[j / 8] >> (j % 8)) & 1 ? d : neg_d;
        }
    }
}

extern "C" void tesk_quantize_row_q2_0_ref(const float *x, void *vy, int64_t k) {
    block_q2_0 *y = (block_q2_0 *)vy;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK2_0;
        float amax = 0.0f;
        for (int j = 0; j < QK2_0; j++) {
            if (fabsf(xb[j]) > amax) amax = fabsf(xb[j]);
        }
        // id = 1 / amax puts x * id in -1..1, so codes come out as 0..2. For amax 2, x = 0.9 gives
        // 0.45, which rounds to 0 and is code 1; x = -1.2 gives -0.6, which rounds to -1 and is
        // code 0.
        y[i].d = to_fp16(amax);
        const float id = inverse_or_zero(amax);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK2_0; j++) {
            const int code = round_away(xb[j] * id, -1, 2) + 1;
            // Four codes per byte: value j sits at bits 2 (j % 4) of byte j / 4, after the
            // clearing above.
            y[i].qs[j / 4] |= (uint8_t)(code << (2 * (j % 4)));
        }
    }
}

extern "C" void tesk_dequantize_row_q2_0(const void *vx, float *y, int64_t k) {
    const block_q2_0 *x = (const block_q2_0 *)vx;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        for (int j = 0; j < QK2_0; j++) {
            const int code = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
            y[i * QK2_0 + j] = (float)(code - 1) * d;
        }
    }
}

namespace {

// The weights are not used by these types: per row or in one call, the bytes are the same.
size_t quantize_chunk_per_row(tesk_type type, const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                              const float *imatrix, void (*ref)(const float *, void *, int64_t)) {
    const size_t row_size = tesk_row_size(type, n_per_row);
    if (!chunk_is_empty(nrows, n_per_row)) {
        if (!imatrix) {
            ref(src, dst, nrows * n_per_row);
        } else {
            // Each row is written at its own r * row_size offset. The existing comment says these
            // bytes match the single-call path.
            for (int64_t r = 0; r < nrows; r++)
                ref(src + r * n_per_row, (char *)dst + r * row_size, n_per_row);
        }
    }
    return chunk_bytes(type, nrows, n_per_row);
}

size_t quantize_chunk_whole(tesk_type type, const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                            void (*ref)(const float *, void *, int64_t)) {
    // Importance weights are never consulted by these types.
    if (!chunk_is_empty(nrows, n_per_row)) ref(src, dst, nrows * n_per_row);
    return chunk_bytes(type, nrows, n_per_row);
}

}  // namespace

extern "C" size_t tesk_quantize_q1_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk_per_row(TESK_TYPE_Q1_0, src, dst, nrows, n_per_row, imatrix,
                                  tesk_quantize_row_q1_0_ref);
}

extern "C" size_t tesk_quantize_q2_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix) {
    return quantize_chunk_per_row(TESK_TYPE_Q2_0, src, dst, nrows, n_per_row, imatrix,
                                  tesk_quantize_row_q2_0_ref);
}

// ---- mxfp4 and nvfp4 ------------------------------------------------------------

namespace {

// Nearest of the 16 levels x h; on equal error the lower code wins, so code 8
// (negative zero) is never chosen and halfway values go toward zero.
inline int nearest_fp4_code(float x, float h) {
    // A linear scan over all 16 levels. The strict comparison keeps the lower code on equal error.
    int best = 0;
    float best_err = fabsf((float)kvalues_mxfp4[0] * h - x);
    for (int c = 1; c < 16; c++) {
        const float err = fabsf((float)kvalues_mxfp4[c] * h - x);
        if (err < best_err) {
            best_err = err;
            best = c;
        }
    }
    return best;
}

// Unsigned E4M3 byte for 0 < t <= 448: the top three mantissa bits rounded
// half up by the fourth; t >= 248 saturates at 126 (448).
inline uint8_t ue4m3_encode(float t) {
    uint32_t b;
    memcpy(&b, &t, 4);
    const int H = (int)((b >> 23) & 0xFF);
    // A biased exponent below 121 means t < 2^-6, the subnormal range, where one step is 2^-9. So
    // n = round(t * 512), limited to 0..7; for example, t = 0.005 gives 3.06, which is code 3.
    if (H < 121) {
        const int n = (int)(t * 512.0f + 0.5f);
        return (uint8_t)(n > 7 ? 7 : (n < 1 ? 0 : n));
    }
    if (H > 134) return 126;
    // H - 120 rebiases the float exponent (bias 127) to the E4M3 bias of 7. For example, 1.0 has H
    // 127, so E is 7 and the byte is 56.
    const int E = H - 120;
    const int m = (int)((b >> 20) & 7) + (int)((b >> 19) & 1);
    if (m < 8) return (uint8_t)(E * 8 + m);
    // A rounded mantissa of 8 carries into the next exponent: 1.9375 gives m = 8 and becomes byte
    // 64, which is 2.0. At exponent 14 the carry would pass the largest value, so the result
    // saturates at 126.
    return (uint8_t)(E == 14 ? 126 : (E + 1) * 8);
}

}  // namespace

extern "C" void tesk_quantize_row_mxfp4_ref(const float *x, void *vy, int64_t k) {
    block_mxfp4 *y = (block_mxfp4 *)vy;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; i++) {
        const float *xb = x + i * QK_MXFP4;
        float amax = 0.0f;
        for (int j = 0; j < QK_MXFP4; j++) {
            if (fabsf(xb[j]) > amax) amax = fabsf(xb[j]);
        }
        // The largest level 12 h = 1.5 x 2^p, p = floor(log2(amax)). Blocks
        // below 2^-125 take the smallest exponent (0) rather than a wrapped
        // byte, which would be the invalid 255; an infinite amax takes the
        // largest valid exponent.
        int e = 0;
        if (amax > 0.0f) {
            // For amax 6.0, floor(log2) is 2, so the biased value and e are both 127.
            const float biased = floorf(log2f(amax)) - 2.0f + 127.0f;
            e = biased < 0.0f ? 0 : (biased > 254.0f ? 254 : (int)biased);
        }
        y[i].e = (uint8_t)e;
        // Codes are chosen against the same half-scale that the dequantizer derives from e.
        const float h = tesk_e8m0_to_fp32_half((uint8_t)e);
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            const int c0 = nearest_fp4_code(xb[j], h);
            const int c1 = nearest_fp4_code(xb[j + QK_MXFP4 / 2], h);
            y[i].qs[j] = (uint8_t)(c0 | c1 << 4);
        }
    }
}

extern "C" void tesk_dequantize_row_mxfp4(const void *vx, float *y, int64_t k) {
    const block_mxfp4 *x = (const block_mxfp4 *)vx;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; i++) {
        const float h = tesk_e8m0_to_fp32_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            y[i * QK_MXFP4 + j] = (float)kvalues_mxfp4[x[i].qs[j] & 15] * h;
            y[i * QK_MXFP4 + j + QK_MXFP4 / 2] = (float)kvalues_mxfp4[x[i].qs[j] >> 4] * h;
        }
    }
}

extern "C" void tesk_quantize_row_nvfp4_ref(const float *x, void *vy, int64_t k) {
    block_nvfp4 *y = (block_nvfp4 *)vy;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; i++) {
        for (int s = 0; s < QK_NVFP4 / QK_NVFP4_SUB; s++) {
            const float *xs = x + i * QK_NVFP4 + s * QK_NVFP4_SUB;
            float amax = 0.0f;
            for (int j = 0; j < QK_NVFP4_SUB; j++) {
                if (fabsf(xs[j]) > amax) amax = fabsf(xs[j]);
            }
            float t = amax / 6.0f;  // the largest level (6) lands on amax
            uint8_t c = 0;
            // A zero or NaN amax leaves byte 0, because the comparison t > 0 fails. The clamp
            // keeps ue4m3_encode within its range, so an infinite amax stores 448.
            if (t > 0.0f) c = ue4m3_encode(t < 448.0f ? t : 448.0f);
            y[i].sc[s] = c;
            // Codes use the scale as stored, so quantizer and dequantizer agree.
            const float h = tesk_ue4m3_to_fp32(c) * 0.5f;
            for (int j = 0; j < QK_NVFP4_SUB / 2; j++) {
                const int c0 = nearest_fp4_code(xs[j], h);
                const int c1 = nearest_fp4_code(xs[j + QK_NVFP4_SUB / 2], h);
                // The packed codes of sub-block s start at byte s * 8. Low nibbles hold the first
                // half of the sub-block.
                y[i].qs[s * 8 + j] = (uint8_t)(c0 | c1 << 4);
            }
        }
    }
}

extern "C" void tesk_dequantize_row_nvfp4(const void *vx, float *y, int64_t k) {
    const block_nvfp4 *x = (const block_nvfp4 *)vx;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; i++) {
        for (int s = 0; s < QK_NVFP4 / QK_NVFP4_SUB; s++) {
            const float h = tesk_ue4m3_to_fp32(x[i].sc[s]) * 0.5f;
            float *ys = y + i * QK_NVFP4 + s * QK_NVFP4_SUB;
            for (int j = 0; j < QK_NVFP4_SUB / 2; j++) {
                ys[j] = (float)kvalues_mxfp4[x[i].qs[s * 8 + j] & 15] * h;
                ys[j + QK_NVFP4_SUB / 2] = (float)kvalues_mxfp4[x[i].qs[s * 8 + j] >> 4] * h;
            }
        }
    }
}

extern "C" size_t tesk_quantize_mxfp4(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                      const float *) {
    return quantize_chunk_whole(TESK_TYPE_MXFP4, src, dst, nrows, n_per_row, tesk_quantize_row_mxfp4_ref);
}

extern "C" size_t tesk_quantize_nvfp4(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                      const float *) {
    return quantize_chunk_whole(TESK_TYPE_NVFP4, src, dst, nrows, n_per_row, tesk_quantize_row_nvfp4_ref);
}

// ---- tq1_0 and tq2_0 ------------------------------------------------------------

namespace {

// Ternary digits 0..2 of one 256-value block, (x / amax) rounded halves away.
inline float ternary_digits(const float *xb, uint8_t *digits) {
    float amax = 0.0f;
    for (int j = 0; j < QK_K; j++) {
        const float a = fabsf(xb[j]);
        amax = amax > a ? amax : a;
    }
    // x * id lies in -1..1. For amax 2, x = 1.0 gives 0.5, which rounds away to 1 and is digit 2;
    // x = -0.9 gives -0.45, which rounds to 0 and is digit 1.
    const float id = inverse_or_zero(amax);
    for (int j = 0; j < QK_K; j++) digits[j] = (uint8_t)(round_away(xb[j] * id, -1, 1) + 1);
    return amax;
}

// Five base-3 digits (first the most significant) as t x 256 / 243 rounded up,
// so a digit is recovered with one multiply and a shift.
inline uint8_t pack_base3(uint8_t t) {
    // The largest five-digit number, 242, packs to 255, and 0 packs to 0.
    return (uint8_t)(((uint16_t)t * 256 + 242) / 243);
}

inline int base3_digit(uint8_t b, int n) {
    static const uint8_t pow3[5] = {1, 3, 9, 27, 81};
    // Multiplying by 3^n in 8 bits wraps away the n leading digits; times 3 and >> 8 then reads
    // the next one. For t = 5 (digits 0,0,0,1,2) the byte is 6: n = 3 gives 162 and 486 >> 8 = 1,
    // and n = 4 gives 486 mod 256 = 230 and 690 >> 8 = 2.
    const uint8_t q = (uint8_t)(b * pow3[n]);
    return ((uint16_t)q * 3) >> 8;
}

}  // namespace

extern "C" void tesk_quantize_row_tq1_0_ref(const float *x, void *vy, int64_t k) {
    block_tq1_0 *y = (block_tq1_0 *)vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        uint8_t c[QK_K];
        y[i].d = to_fp16(ternary_digits(x + i * QK_K, c));
        for (int m = 0; m < 32; m++) {
            uint8_t t = 0;
            // Digit n, the nth most significant, of byte m is value m + 32 n. The 32 bytes cover
            // values 0..159.
            for (int n = 0; n < 5; n++) t = (uint8_t)(t * 3 + c[m + 32 * n]);
            y[i].qs[m] = pack_base3(t);
        }
        for (int m = 0; m < 16; m++) {
            uint8_t t = 0;
            // The next 16 bytes cover values 160..239, with a stride of 16.
            for (int n = 0; n < 5; n++) t = (uint8_t)(t * 3 + c[160 + m + 16 * n]);
            y[i].qs[32 + m] = pack_base3(t);
        }
        for (int m = 0; m < 4; m++) {
            uint8_t t = 0;
            for (int n = 0; n < 4; n++) t = (uint8_t)(t * 3 + c[240 + m + 4 * n]);
            // Values 240..255 take four digits in each of the four qh bytes. Multiplying by 3
            // shifts them into digit positions 0..3, the positions the dequantizer reads.
            y[i].qh[m] = pack_base3((uint8_t)(t * 3));  // a fifth, zero digit
        }
    }
}

extern "C" void tesk_dequantize_row_tq1_0(const void *vx, float *y, int64_t k) {
    const block_tq1_0 *x = (const block_tq1_0 *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        float *yb = y + i * QK_K;
        for (int n = 0; n < 5; n++) {
            // Reads the digits back in the order that the packing gave them. Subtracting 1 maps
            // 0..2 to -1..1 times d.
            for (int m = 0; m < 32; m++) yb[m + 32 * n] = (float)(base3_digit(x[i].qs[m], n) - 1) * d;
        }
        for (int n = 0; n < 5; n++) {
            for (int m = 0; m < 16; m++)
                yb[160 + m + 16 * n] = (float)(base3_digit(x[i].qs[32 + m], n) - 1) * d;
        }
        for (int n = 0; n < 4; n++) {
            for (int m = 0; m < 4; m++) yb[240 + m + 4 * n] = (float)(base3_digit(x[i].qh[m], n) - 1) * d;
        }
    }
}

extern "C" void tesk_quantize_row_tq2_0_ref(const float *x, void *vy, int64_t k) {
    block_tq2_0 *y = (block_tq2_0 *)vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        uint8_t c[QK_K];
        y[i].d = to_fp16(ternary_digits(x + i * QK_K, c));
        for (int h = 0; h < 2; h++) {
            for (int m = 0; m < 32; m++) {
                uint8_t q = 0;
                // Value 128 h + 32 n + m goes into bits 2 n of byte 32 h + m.
                for (int n = 0; n < 4; n++) q |= (uint8_t)((c[128 * h + 32 * n + m] & 3) << (2 * n));
                y[i].qs[32 * h + m] = q;
            }
        }
    }
}

extern "C" void tesk_dequantize_row_tq2_0(const void *vx, float *y, int64_t k) {
    const block_tq2_0 *x = (const block_tq2_0 *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        float *yb = y + i * QK_K;
        for (int h = 0; h < 2; h++) {
            for (int n = 0; n < 4; n++) {
                for (int m = 0; m < 32; m++) {
                    // Subtracting 1 inverts the + 1 of ternary_digits.
                    const int q = (x[i].qs[32 * h + m] >> (2 * n)) & 3;
                    yb[128 * h + 32 * n + m] = (float)(q - 1) * d;
                }
            }
        }
    }
}

extern "C" size_t tesk_quantize_tq1_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                      const float *) {
    return quantize_chunk_whole(TESK_TYPE_TQ1_0, src, dst, nrows, n_per_row, tesk_quantize_row_tq1_0_ref);
}

extern "C" size_t tesk_quantize_tq2_0(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                      const float *) {
    return quantize_chunk_whole(TESK_TYPE_TQ2_0, src, dst, nrows, n_per_row, tesk_quantize_row_tq2_0_ref);
}

// ---- iq4_nl and iq4_xs ------------------------------------------------------------

namespace {

// Index of the level nearest to v; an exact tie goes to the upper level.
inline int nearest_level_index(float v) {
    if (v <= (float)kvalues_iq4nl[0]) return 0;
    if (v >= (float)kvalues_iq4nl[15]) return 15;
    // The binary search needs the table in ascending order. It keeps kvalues_iq4nl[lo] <= v <
    // kvalues_iq4nl[hi] until the two are adjacent.
    int lo = 0, hi = 15;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (v < (float)kvalues_iq4nl[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return v - (float)kvalues_iq4nl[hi - 1] < (float)kvalues_iq4nl[hi] - v ? hi - 1 : hi;
}

// One iq4_nl block (S = 32) or iq4_xs super-block (S = 256). width 7 tries 15
// extra inverse scales per 32 values (weighted mode); width -1 is the plain
// reference mode of iq4_nl. scale_high / scale_low are used for S = 256 only.
void quantize_block_iq4(int S, const float *x, tesk_fp16_t *scale, uint8_t *codes, uint16_t *scale_high,
                        uint8_t *scale_low, const float *qw, int width) {
    const int nblocks = S / 32;
    float sum_x2 = 0.0f;
    for (int j = 0; j < S; j++) sum_x2 += x[j] * x[j];
    // The sum is divided by S / 2, so msq is twice the mean square; for S = 32 the divisor is 16.
    const float msq = sum_x2 / (float)(S / 2);

    memset(codes, 0, (size_t)S / 2);
    *scale = 0;

    uint8_t L[QK_K];
    float block_scale[QK_K / 32];
    float weight[32];
    float peak_scale = 0.0f, amax_scale = 0.0f;
    for (int ib = 0; ib < nblocks; ib++) {
        const float *xb = x + 32 * ib;
        uint8_t *Lb = L + 32 * ib;
        for (int j = 0; j < 32; j++) {
            // Without importance weights, x^2 favours the large values.
            weight[j] = qw ? qw[32 * ib + j] * sqrtf(msq + xb[j] * xb[j]) : xb[j] * xb[j];
        }
        const float peak = signed_peak(xb, 32);
        if (fabsf(peak) < 1e-15f) {
            block_scale[ib] = 0.0f;
            memset(Lb, 8, 32);  // level 1: what a zero inverse scale gives
            continue;
        }
        // The weighted mode maps the peak to +127 in level units and the reference mode maps it to
        // -127.
        float d = width > 0 ? peak / 127.0f : peak / -127.0f;
        float id = 1.0f / d;
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int j = 0; j < 32; j++) {
            const int l = nearest_level_index(id * xb[j]);
            Lb[j] = (uint8_t)l;
            const float q = (float)kvalues_iq4nl[l];
            sumqx += weight[j] * q * xb[j];
            sumq2 += weight[j] * q * q;
        }
        // This is the least-squares scale for the levels just chosen. best is sumqx^2 / sumq2.
        d = sumq2 > 0.0f ? sumqx / sumq2 : 0.0f;
        float best = d * sumqx;
        // In reference mode, width -1 gives an empty range, so no search runs. With width 7, k
        // goes from -7 to 7: 15 inverse scales (k + kvalues_iq4nl[0]) / peak, each placing the
        // peak near the lowest level.
        for (int k = -width; k <= width; k++) {
            id = ((float)k + (float)kvalues_iq4nl[0]) / peak;
            sumqx = sumq2 = 0.0f;
            for (int j = 0; j < 32; j++) {
                const float q = (float)kvalues_iq4nl[nearest_level_index(id * xb[j])];
                sumqx += weight[j] * q * xb[j];
                sumq2 += weight[j] * q * q;
            }
            // Only d changes here and Lb keeps its first-pass levels. Below, the codes are
            // recomputed from the final scale, except in reference mode, where the first pass's
            // codes already match d.
            if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                d = sumqx / sumq2;
                best = d * sumqx;
            }
        }
        block_scale[ib] = d;
        // The signed scale of largest magnitude; on a tie the earlier block wins.
        if (fabsf(d) > amax_scale) {
            amax_scale = fabsf(d);
            peak_scale = d;
        }
    }

    if (nblocks == 1) {
        *scale = to_fp16(block_scale[0]);
        if (width > 0) {
            const float id = inverse_or_zero(block_scale[0]);
            for (int j = 0; j < 32; j++) L[j] = (uint8_t)nearest_level_index(id * x[j]);
        }
    } else {
        // For peak_scale 0.64, d is -0.02, and a block scale of 0.32 gives l = -16, stored as 16.
        const float d = -0.03125f * peak_scale;  // the peak block scale lands on code -32
        *scale = to_fp16(d);
        const float id = inverse_or_zero(d);
        *scale_high = 0;
        memset(scale_low, 0, (size_t)nblocks / 2);
        for (int ib = 0; ib < nblocks; ib++) {
            int l = nearest_int(id * block_scale[ib]);
            // The clamp keeps l in the 6-bit signed range. A block scale equal to the peak's
            // magnitude but of opposite sign would give +32 and becomes 31.
            l = l < -32 ? -32 : (l > 31 ? 31 : l);
            // Each block's levels are chosen against its quantized scale d * l, the value the
            // dequantizer rebuilds. A zero l gives idl 0, so every value takes the level nearest
            // 0.
            const float idl = inverse_or_zero(d * (float)l);
            for (int j = 0; j < 32; j++) L[32 * ib + j] = (uint8_t)nearest_level_index(idl * x[32 * ib + j]);
            l += 32;
            // The low four bits of l are packed two per byte. The top two bits go into scales_high
            // at bits 2 ib.
            scale_low[ib / 2] |= (uint8_t)((l & 15) << (4 * (ib % 2)));
            *scale_high |= (uint16_t)((l >> 4) << (2 * ib));
        }
    }
    for (int ib = 0; ib < nblocks; ib++) {
        for (int j = 0; j < 16; j++)
            codes[16 * ib + j] = (uint8_t)(L[32 * ib + j] | L[32 * ib + 16 + j] << 4);
    }
}

}  // namespace

extern "C" size_t tesk_quantize_iq4_nl(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                       const float *imatrix) {
    // Rows must consist of whole blocks. This is checked before anything is written.
    TESK_QUANT_ASSERT(n_per_row % QK4_NL == 0, "n_per_row%QK4_NL == 0");
    const int64_t nblock = n_per_row / QK4_NL;
    char *out = (char *)dst;
    for (int64_t r = 0; r < nrows; r++) {
        block_iq4_nl *y = (block_iq4_nl *)out;
        for (int64_t ib = 0; ib < nblock; ib++) {
            // This always runs the weighted search (width 7). A null imatrix means weights of x^2.
            // The weights are offset by block and are the same for every row.
            quantize_block_iq4(QK4_NL, src + QK4_NL * ib, &y[ib].d, y[ib].qs, nullptr, nullptr,
                               imatrix ? imatrix + QK4_NL * ib : nullptr, 7);
        }
        src += n_per_row;
        // Rows are laid out back to back in whole blocks. The returned size is nrows * nblock *
        // block bytes.
        out += nblock * (int64_t)sizeof(block_iq4_nl);
    }
    return (size_t)nrows * (size_t)nblock * sizeof(block_iq4_nl);
}

extern "C" void tesk_quantize_row_iq4_nl_ref(const float *x, void *vy, int64_t k) {
    TESK_QUANT_ASSERT(k % QK4_NL == 0, "k%QK4_NL == 0");
    block_iq4_nl *y = (block_iq4_nl *)vy;
    for (int64_t ib = 0; ib < k / QK4_NL; ib++) {
        // Reference mode: no weights and no scale search, with one pass at the scale peak / -127,
        // refined by least squares.
        quantize_block_iq4(QK4_NL, x + QK4_NL * ib, &y[ib].d, y[ib].qs, nullptr, nullptr, nullptr, -1);
    }
}

extern "C" size_t tesk_quantize_iq4_xs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                       const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    const int64_t nblock = n_per_row / QK_K;
    char *out = (char *)dst;
    for (int64_t r = 0; r < nrows; r++) {
        block_iq4_xs *y = (block_iq4_xs *)out;
        for (int64_t ib = 0; ib < nblock; ib++) {
            quantize_block_iq4(QK_K, src + QK_K * ib, &y[ib].d, y[ib].qs, &y[ib].scales_h, y[ib].scales_l,
                               imatrix ? imatrix + QK_K * ib : nullptr, 7);
        }
        src += n_per_row;
        out += nblock * (int64_t)sizeof(block_iq4_xs);
    }
    return (size_t)nrows * (size_t)nblock * sizeof(block_iq4_xs);
}

extern "C" void tesk_quantize_row_iq4_xs_ref(const float *x, void *y, int64_t k) {
    // The iq4_xs reference is the chunk quantizer run on a single row without weights. It
    // therefore still searches, and k must be a multiple of QK_K.
    tesk_quantize_iq4_xs(x, y, 1, k, nullptr);
}

extern "C" void tesk_dequantize_row_iq4_nl(const void *vx, float *y, int64_t k) {
    const block_iq4_nl *x = (const block_iq4_nl *)vx;
    const int64_t nb = k / QK4_NL;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        for (int j = 0; j < QK4_NL / 2; j++) {
            y[i * QK4_NL + j] = d * (float)kvalues_iq4nl[x[i].qs[j] & 15];
            y[i * QK4_NL + j + QK4_NL / 2] = d * (float)kvalues_iq4nl[x[i].qs[j] >> 4];
        }
    }
}

extern "C" void tesk_dequantize_row_iq4_xs(const void *vx, float *y, int64_t k) {
    const block_iq4_xs *x = (const block_iq4_xs *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = from_fp16(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ib++) {
            const int code6 =
                ((x[i].scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | ((x[i].scales_h >> (2 * ib)) & 3) << 4;
            const float dl = d * (float)(code6 - 32);
            float *yb = y + i * QK_K + 32 * ib;
            for (int j = 0; j < 16; j++) {
                yb[j] = dl * (float)kvalues_iq4nl[x[i].qs[16 * ib + j] & 15];
                yb[j + 16] = dl * (float)kvalues_iq4nl[x[i].qs[16 * ib + j] >> 4];
            }
        }
    }
}
