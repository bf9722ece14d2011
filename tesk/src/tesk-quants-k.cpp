// Converters of the super-block formats q2_K .. q6_K and of q8_K: decoders,
// reference quantizers (scales taken from each super-block alone), the
// importance-weighted quantizers and the per-type chunk quantizers.

// The quantizers define their results by single-precision operations done
// one at a time; fusing a multiply into the following add would move codes
// that sit on a rounding boundary and make the two builds disagree.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "tesk-quants-k.h"

#include <math.h>
#include <string.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

inline int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

inline float fp16_to_f32(tesk_fp16_t h) {
    return tesk_fp16_to_fp32(h);
}
inline tesk_fp16_t f32_to_fp16(float f) {
    return tesk_fp32_to_fp16(f);
}

// A reciprocal that overflows (the group's scale is a denormal-sized number)
// would turn codes into NaN or infinity; such a group is quantized as zero.
inline bool usable_inverse(float inv) {
    return isfinite(inv);
}

// Two-bit codes of 256 values into 64 bytes: within each half of 128 values
// byte l holds values l, l+32, l+64 and l+96 in bit pairs 0-1 .. 6-7.
void pack_2bit(const uint8_t *L, uint8_t *out) {
    // Example: value 77 lies in the first half as l = 13 plus 64, so it lands in bits 4-5 of
    // out[13]; value 200 is l = 8 plus 64 in the second half, so bits 4-5 of out[40]. Codes must
    // already be 0..3, since a larger code would spill into the neighbouring bit pair.
    for (int h = 0; h < 2; h++) {
        const uint8_t *q = L + 128 * h;
        for (int l = 0; l < 32; l++) {
            out[32 * h + l] = (uint8_t)(q[l] | (q[l + 32] << 2) | (q[l + 64] << 4) | (q[l + 96] << 6));
        }
    }
}

// Eight 6-bit scale codes and eight 6-bit minimum codes into the 12 bytes
// shared by q4_K and q5_K.
void pack_q4_K_scales(const uint8_t *ls, const uint8_t *lm, uint8_t *s) {
    // The loop must run upwards. For j < 4, bytes 0..7 are first assigned whole, and only then do
    // the top two bits of codes 4..7 get ORed into them. Codes above 63 would spill, so callers
    // cap them at 63. Example j = 6: the low nibbles go to s[10], ls[6] >> 4 to bits 6-7 of s[2]
    // and lm[6] >> 4 to bits 6-7 of s[6].
    for (int j = 0; j < 8; j++) {
        if (j < 4) {
            s[j] = ls[j];
            s[j + 4] = lm[j];
        } else {
            s[j + 4] = (uint8_t)((ls[j] & 15) | ((lm[j] & 15) << 4));
            s[j - 4] |= (uint8_t)((ls[j] >> 4) << 6);
            s[j] |= (uint8_t)((lm[j] >> 4) << 6);
        }
    }
}

// Sixteen 6-bit codes into the 12 scale bytes of q3_K.
void pack_q3_K_scales(const uint8_t *codes, uint8_t *s) {
    // Every byte is built by OR, so all 12 start cleared. Code j puts its low nibble in s[j] when
    // j < 8, or in the high nibble of s[j - 8] otherwise. Its top two bits go to s[8 + j % 4] at
    // bit 2*(j/4). For j = 13 that is the high nibble of s[5] and bits 6-7 of s[9].
    memset(s, 0, 12);
    for (int j = 0; j < 16; j++) {
        const int c = codes[j];
        if (j < 8) {
            s[j] = (uint8_t)(s[j] | (c & 15));
        } else {
            s[j - 8] = (uint8_t)(s[j - 8] | ((c & 15) << 4));
        }
        s[8 + (j % 4)] = (uint8_t)(s[8 + (j % 4)] | ((c >> 4) << (2 * (j / 4))));
    }
}

// Codes 0..7 of q3_K: the high bit of a code above 3 goes to high_bits, the
// low two bits to low_bits.
void pack_q3_K_codes(uint8_t *L, block_q3_K *y) {
    // Cleared first because the loop only ORs bits in. L is rewritten in place: a code 4..7 sets
    // bit v / 32 of high_bits[v % 32] and drops by 4 to fit pack_2bit, so code 6 becomes a set bit
    // with low bits 2. The decoder reads a set bit as level low and a clear one as low - 4, so the
    // level is code - 4.
    memset(y->high_bits, 0, sizeof(y->high_bits));
    for (int v = 0; v < QK_K; v++) {
        if (L[v] > 3) {
            y->high_bits[v % 32] = (uint8_t)(y->high_bits[v % 32] | (1 << (v / 32)));
            L[v] = (uint8_t)(L[v] - 4);
        }
    }
    pack_2bit(L, y->low_bits);
}

// Four-bit codes: each run of 64 values fills 32 bytes, low nibbles first.
void pack_q4_K_codes(const uint8_t *L, uint8_t *out) {
    // Byte 32c + l pairs value 64c + l in the low nibble with value 64c + 32 + l in the high
    // nibble. So 32-value sub-block j sits in bytes 32*(j/2) onward with shift 4*(j%2), as the
    // q4_K decoder reads it. Example: value 100 is c = 1 with l = 4 in the upper run, so the high
    // nibble of byte 36.
    for (int c = 0; c < 4; c++) {
        for (int l = 0; l < 32; l++) {
            out[32 * c + l] = (uint8_t)(L[64 * c + l] | (L[64 * c + 32 + l] << 4));
        }
    }
}

// Five-bit codes: the fifth bit of value 64c+l goes to bit 2c of high_bits[l],
// that of value 64c+32+l to bit 2c+1; the low parts as the q4_K codes.
void pack_q5_K_codes(const uint8_t *L, block_q5_K *y) {
    // Cleared first since the fifth bits are ORed in. Bits 2c and 2c + 1 equal the index j of the
    // 32-value sub-block, which is how the decoder reads bit j of high_bits[l]. Value 100 (c = 1,
    // upper run, l = 4) sets bit 3 of high_bits[4].
    memset(y->high_bits, 0, sizeof(y->high_bits));
    for (int c = 0; c < 4; c++) {
        for (int l = 0; l < 32; l++) {
            const int a = L[64 * c + l];
            const int b = L[64 * c + 32 + l];
            if (a > 15) y->high_bits[l] = (uint8_t)(y->high_bits[l] | (1 << (2 * c)));
            if (b > 15) y->high_bits[l] = (uint8_t)(y->high_bits[l] | (1 << (2 * c + 1)));
            y->low_bits[32 * c + l] = (uint8_t)((a & 15) | ((b & 15) << 4));
        }
    }
}

// Six-bit codes 0..63 of q6_K split into low nibbles and top bit pairs.
void pack_q6_K_codes(const uint8_t *L, block_q6_K *y) {
    for (int h = 0; h < 2; h++) {
        const uint8_t *q = L + 128 * h;
        uint8_t *ql = y->low_bits + 64 * h;
        uint8_t *qh = y->high_bits + 32 * h;
        for (int l = 0; l < 32; l++) {
            ql[l] = (uint8_t)((q[l] & 15) | ((q[l + 64] & 15) << 4));
            ql[l + 32] = (uint8_t)((q[l + 32] & 15) | ((q[l + 96] & 15) << 4));
            // Within each half of 128 values, ql[l] holds the low nibbles of values l and l + 64,
            // and ql[l + 32] those of l + 32 and l + 96. qh[l] holds the top bits of all four as
            // pairs 0, 2, 4, 6. Example: value 200 is half 1, l = 8 plus 64, so its low nibble is
            // the high half of low_bits[72] and its top bits are bits 4-5 of high_bits[40].
            qh[l] = (uint8_t)((q[l] >> 4) | ((q[l + 32] >> 4) << 2) | ((q[l + 64] >> 4) << 4) |
                              ((q[l + 96] >> 4) << 6));
        }
    }
}

// Scale and minimum of one sub-block of the reference path: the fit over
// nstep + 1 inverse scales around nmax / (max - min). Codes go to L (0..nmax),
// the positive offset that decoding subtracts to *the_min. The error of one
// value is its absolute difference when use_abs, else its square.
float search_scale_min_ref(int n, int nmax, const float *x, const float *w, uint8_t *L, float *the_min,
                           uint8_t *Laux, float rmin, float rdelta, int nstep, bool use_abs) {
    // The weighted totals of w and of w*x are fixed for the sub-block and feed the closed-form fit
    // of every grid candidate below.
    float min = x[0];
    float max = x[0];
    float sum_w = w[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; i++) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    // Capping min at 0 keeps *the_min non-negative. The callers store it as an unsigned code times
    // a positive factor and subtract it when decoding.
    if (min > 0) min = 0;
    const float iscale0 = (float)nmax / (max - min);
    // Equal max and min leave no spread. For all values -2, max = min = -2, so codes 0 with offset
    // 2 decode back exactly; all zeros return scale 0 and offset 0.
    if (max == min || !usable_inverse(iscale0)) {
        memset(L, 0, (size_t)n);
        *the_min = -min;
        return 0.0f;
    }
    // The first candidate rounds with iscale0 and keeps the plain min as offset. Its error is the
    // baseline the grid must beat strictly, so ties keep the earlier choice. Example: x in [-1, 2]
    // with nmax 15 gives iscale0 = 5 and scale 0.2; x = 0.62 becomes code 8 and decodes to 0.6.
    float scale = 1.0f / iscale0;
    float best = 0;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t)clamp_int(nearest_int(iscale0 * (x[i] - min)), 0, nmax);
        const float diff = scale * L[i] + min - x[i];
        best += w[i] * (use_abs ? fabsf(diff) : diff * diff);
    }
    for (int t = 0; t <= nstep; t++) {
        // Candidate numerators spread around nmax. For q4_K (rmin -1, step 0.1, 20 steps) they run
        // 14.0, 14.1 .. 16.0. For q2_K (nmax 3, rmin -0.5, 15 steps) they run 2.5 .. 4.0.
        const float iscale = ((float)t * rdelta + rmin + (float)nmax) / (max - min);
        if (!usable_inverse(iscale)) continue;
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; i++) {
            const int l = clamp_int(nearest_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t)l;
            const float wl = w[i] * l;
            sum_l += wl;
            sum_l2 += wl * l;
            sum_xl += wl * x[i];
        }
        // D is the determinant of the 2x2 weighted least-squares system for scale and min given
        // the candidate codes. When D is not positive, for example when every code is equal, there
        // is no unique fit and the candidate is dropped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A positive fitted min cannot be stored as a subtracted offset, so min is pinned at 0
            // and the scale is refitted alone as sum w*x*l / sum w*l^2. With use_abs the fit is
            // still least squares; only the comparison uses absolute error.
            if (this_min > 0) {
                this_min = 0;
                this_scale = sum_xl / sum_l2;
            }
            float cur = 0;
            for (int i = 0; i < n; i++) {
                const float diff = this_scale * Laux[i] + this_min - x[i];
                cur += w[i] * (use_abs ? fabsf(diff) : diff * diff);
            }
            if (cur < best) {
                memcpy(L, Laux, (size_t)n);
                best = cur;
                scale = this_scale;
                min = this_min;
            }
        }
    }
    *the_min = -min;
    return scale;
}

// Symmetric scale of one 16-value q3_K sub-block with levels -4..3 (codes
// level + 4), weights x^2, refined one code at a time.
float refine_scale_signed(const float *x, uint8_t *L) {
    // With nmax 4, the value of largest magnitude (sign kept in max) maps to level -4 through
    // iscale = -4 / max. Levels are clamped to -4..3, the range a q3_K code holds. Weights are
    // x^2, so large values dominate the fit.
    const int n = 16;
    const int nmax = 4;
    float amax = 0, max = 0;
    for (int i = 0; i < n; i++) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max = x[i];
        }
    }
    // A sub-block whose peak magnitude is below 1e-15 gets all codes 0 and scale 0.
    if (amax < 1e-15f) {
        memset(L, 0, n);
        return 0.0f;
    }
    const float iscale = -(float)nmax / max;
    int l[16];
    float w[16];
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; i++) {
        l[i] = clamp_int(nearest_int(iscale * x[i]), -nmax, nmax - 1);
        w[i] = x[i] * x[i];
        sumlx += w[i] * x[i] * l[i];
        suml2 += w[i] * l[i] * l[i];
    }
    // Coordinate refinement. For each value, its own term is removed and the best level given the
    // others is x / (slx / sl2). The move is kept only if slx^2 / sl2 grows, which is the fit
    // quality at the optimal scale; the test is cross-multiplied to avoid dividing. At most five
    // passes run, ending early when a pass moves nothing.
    for (int pass = 0; pass < 5; pass++) {
        int changed = 0;
        for (int i = 0; i < n; i++) {
            const float slx = sumlx - w[i] * x[i] * l[i];
            // Skipped when the remaining correlation is not positive, which also covers a NaN sum.
            if (!(slx > 0)) continue;
            const float sl2 = suml2 - w[i] * l[i] * l[i];
            const int nl = clamp_int(nearest_int(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (nl == l[i]) continue;
            const float slx_new = slx + w[i] * x[i] * nl;
            const float sl2_new = sl2 + w[i] * nl * nl;
            if (sl2_new > 0 && slx_new * slx_new * suml2 > sumlx * sumlx * sl2_new) {
                l[i] = nl;
                sumlx = slx_new;
                suml2 = sl2_new;
                changed++;
            }
        }
        if (!changed) break;
    }
    // Levels -4..3 become codes 0..7. The returned scale is the least-squares one for the final
    // levels, sumlx / suml2, or 0 if every level is 0.
    for (int i = 0; i < n; i++) L[i] = (uint8_t)(l[i] + nmax);
    return suml2 > 0 ? sumlx / suml2 : 0.0f;
}

// q4_K and q5_K share everything but the code range, the candidate grid of
// the sub-block search and the packing of the codes.
template <int NMAX>
void quantize_row_q45_K_ref(const float *x, uint8_t *sub_scales, tesk_fp16_t *scale_out, tesk_fp16_t *min_out,
                            uint8_t *L) {
    // The candidate grids are, for NMAX 15, numerators 14.0 .. 16.0 and, for NMAX 31, numerators
    // 30.5 .. 32.0, both in steps of 0.1.
    const float rmin = NMAX == 15 ? -1.0f : -0.5f;
    const int nstep = NMAX == 15 ? 20 : 15;
    uint8_t Laux[32];
    float weights[32];
    float scales[8], mins[8];
    float max_scale = 0, max_min = 0;
    for (int j = 0; j < 8; j++) {
        const float *xs = x + 32 * j;
        float sum_x2 = 0;
        for (int l = 0; l < 32; l++) sum_x2 += xs[l] * xs[l];
        // 0.03125 is 1/32, so av is the sub-block's root mean square. Every weight is at least
        // that RMS plus the value's own magnitude.
        const float av = sqrtf(sum_x2 * 0.03125f);
        for (int l = 0; l < 32; l++) weights[l] = av + fabsf(xs[l]);
        scales[j] =
            search_scale_min_ref(32, NMAX, xs, weights, L + 32 * j, &mins[j], Laux, rmin, 0.1f, nstep, false);
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    // Each sub-block scale and offset becomes a 6-bit code against the block maximum: the largest
    // maps to 63 and the stored factor is max / 63. Example: max_scale 0.63 gives factor 0.01, so
    // a sub-block scale 0.2 gets code 20. A non-finite inverse falls back to 0, making every code
    // 0.
    float inv_scale = max_scale > 0 ? 63.0f / max_scale : 0.0f;
    float inv_min = max_min > 0 ? 63.0f / max_min : 0.0f;
    if (!usable_inverse(inv_scale)) inv_scale = 0.0f;
    if (!usable_inverse(inv_min)) inv_min = 0.0f;
    uint8_t ls[8], lm[8];
    for (int j = 0; j < 8; j++) {
        ls[j] = (uint8_t)nearest_int(inv_scale * scales[j]);
        lm[j] = (uint8_t)nearest_int(inv_min * mins[j]);
        if (ls[j] > 63) ls[j] = 63;
        if (lm[j] > 63) lm[j] = 63;
    }
    pack_q4_K_scales(ls, lm, sub_scales);
    *scale_out = f32_to_fp16(max_scale / 63.0f);
    *min_out = f32_to_fp16(max_min / 63.0f);

    // Codes are recomputed from the factors exactly as the decoder will read them, after fp16
    // rounding and 6-bit packing. This absorbs the rounding of those factors into the codes. A
    // sub-block whose decoded scale is 0 decodes to -dm whatever its codes are, so its search
    // codes stay.
    const float d = fp16_to_f32(*scale_out);
    const float dmin = fp16_to_f32(*min_out);
    for (int j = 0; j < 8; j++) {
        uint8_t sc, m;
        q4_K_scale_min(sub_scales, j, &sc, &m);
        const float dl = d * sc;
        if (dl == 0.0f) continue;
        const float dm = dmin * m;
        for (int l = 0; l < 32; l++) {
            L[32 * j + l] = (uint8_t)clamp_int(nearest_int((x[32 * j + l] + dm) / dl), 0, NMAX);
        }
    }
}

// Sub-block scales of q6_K against the one of largest magnitude (peak), which
// maps to -128; then every code is recomputed from the stored factors.
void store_q6_K_scales(const float *scales, float peak, const float *x, uint8_t *L, block_q6_K *y) {
    // iscale maps the peak to -128, and the stored scale is -peak / 128, so d * sub_scale restores
    // each sub-block scale. Example: peak 0.5 gives iscale -256 and scale -0.00390625; a sub-block
    // scale 0.25 becomes -64 and decodes to 0.25.
    const float iscale = -128.0f / peak;
    y->scale = f32_to_fp16(1.0f / iscale);
    for (int j = 0; j < 16; j++) {
        const int l = nearest_int(iscale * scales[j]);
        y->sub_scales[j] = (int8_t)(l < 127 ? l : 127);  // +128 cannot be stored
    }
    const float d = fp16_to_f32(y->scale);
    // Codes are redone from the stored fp16 scale and int8 sub-scales, clamped to levels -32..31
    // and shifted to 0..63. A zero sub-scale keeps the search codes, which then decode to 0.
    for (int j = 0; j < 16; j++) {
        const float dl = d * (float)y->sub_scales[j];
        if (dl == 0.0f) continue;
        for (int l = 0; l < 16; l++) {
            L[16 * j + l] = (uint8_t)(clamp_int(nearest_int(x[16 * j + l] / dl), -32, 31) + 32);
        }
    }
    pack_q6_K_codes(L, y);
}

// Per-value weights of the weighted K-quant quantizers: importance times
// sqrt(msq + x^2); returns their sum, which weighs the sub-block's scale.
float value_weights(const float *x, const float *qw, int n, float msq, float *w) {
    float sum = 0;
    for (int l = 0; l < n; l++) {
        w[l] = qw[l] * sqrtf(msq + x[l] * x[l]);
        sum += w[l];
    }
    return sum;
}

float sum_squares(const float *x, int n) {
    float s = 0;
    for (int l = 0; l < n; l++) s += x[l] * x[l];
    return s;
}

// Weighted q4_K / q5_K super-block: sub-block searches, then the 6-bit
// scale and minimum codes searched against the sub-block weight sums.
template <int NMAX>
void quantize_q45_K_weighted(const float *x, const float *qw, uint8_t *sub_scales, tesk_fp16_t *scale_out,
                             tesk_fp16_t *min_out, uint8_t *L) {
    uint8_t Laux[32], Ls[8], Lm[8];
    float weights[32], scales[8], mins[8], sw[8];
    // msq is twice the mean square of the whole 256-value super-block and is shared by the weights
    // of all eight sub-blocks.
    const float msq = 2 * sum_squares(x, QK_K) / QK_K;
    for (int j = 0; j < 8; j++) {
        sw[j] = value_weights(x + 32 * j, qw + 32 * j, 32, msq, weights);
        scales[j] = search_scale_min(32, NMAX, x + 32 * j, weights, L + 32 * j, &mins[j], Laux);
    }
    // The sub-block scales and mins are quantized again against nmax 63. Each is weighted by its
    // sub-block's weight sum, and each gets its own positive factor, which becomes the super-block
    // scale or min_scale.
    const float d_block = search_scale_positive(8, 63, scales, Ls, sw);
    const float m_block = search_scale_positive(8, 63, mins, Lm, sw);
    pack_q4_K_scales(Ls, Lm, sub_scales);
    *scale_out = f32_to_fp16(d_block);
    *min_out = f32_to_fp16(m_block);
    // As in the reference path, the final codes follow the stored fp16 factors and packed 6-bit
    // codes rather than the searched values.
    const float d = fp16_to_f32(*scale_out);
    const float dmin = fp16_to_f32(*min_out);
    for (int j = 0; j < 8; j++) {
        uint8_t sc, m;
        q4_K_scale_min(sub_scales, j, &sc, &m);
        const float dl = d * sc;
        if (dl == 0.0f) continue;
        const float dm = dmin * m;
        for (int l = 0; l < 32; l++) {
            L[32 * j + l] = (uint8_t)clamp_int(nearest_int((x[32 * j + l] + dm) / dl), 0, NMAX);
        }
    }
}

// Whole rows: one call of the reference quantizer over all rows when there
// are no importance weights, else the weighted quantizer row by row.
template <typename RowRef, typename RowWeighted>
size_t quantize_chunk(tesk_type type, RowRef ref, RowWeighted weighted, const float *src, void *dst,
                      int64_t nrows, int64_t n_per_row, const float *imatrix) {
    // Without imatrix, the rows go to the reference quantizer as one run of nrows * n_per_row
    // values. This lines up with row_size only when each row is a whole number of super-blocks.
    const size_t row_size = tesk_row_size(type, n_per_row);
    if (!imatrix) {
        ref(src, dst, nrows * n_per_row);
    } else {
        char *qrow = (char *)dst;
        // Each row gets the same imatrix pointer, which the row quantizers read as n_per_row
        // weights. The output steps by row_size bytes.
        for (int64_t r = 0; r < nrows; r++) {
            weighted(src + r * n_per_row, qrow, n_per_row, imatrix);
            qrow += row_size;
        }
    }
    // The return value is the byte count written, nrows times the packed row size.
    return (size_t)nrows * row_size;
}

#if defined(__AVX2__)
// Horizontal maximum of eight lanes: the two 128-bit halves, then lane pairs, then the last two.
inline float hmax8(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// The q8_K quantizer eight values at a time; every step is the scalar one
// (same rounding trick, same first-wins choice of the peak), so the bytes match.
void quantize_row_q8_K_avx2(const float *x, block_q8_K *y, int64_t nb) {
    // abs_mask clears sign bits. top caps codes at 127 as the scalar loop does. order undoes the
    // lane interleave left by the two pack steps.
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256i low23 = _mm256_set1_epi32(0x007fffff);
    const __m256i bias = _mm256_set1_epi32(0x00400000);
    const __m256i top = _mm256_set1_epi32(127);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i ones16 = _mm256_set1_epi16(1);
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        // NaN lanes drop out: max_ps returns its second operand when either is NaN.
        __m256 vmax = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8)
            vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask), vmax);
        // The peak's sign is needed. The first chunk of eight holding a lane with |x| == amax
        // supplies it, and the lowest set mask bit picks the first such lane. So the earliest such
        // value in memory order wins, as in the scalar strict > scan.
        const float amax = hmax8(vmax);
        float max = 0;
        if (amax > 0) {
            const __m256 vamax = _mm256_set1_ps(amax);
            for (int j = 0; j < QK_K; j += 8) {
                const __m256 ax = _mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask);
                const int mask = _mm256_movemask_ps(_mm256_cmp_ps(ax, vamax, _CMP_EQ_OQ));
                if (mask) {
                    max = x[j + __builtin_ctz((unsigned)mask)];
                    break;
                }
            }
        }
        // iscale maps the peak to -127. A peak so small that -127 / max is not finite takes the
        // zero path, with scale, codes and group sums all cleared.
        const float iscale = amax > 0 ? -127.0f / max : 0.0f;
        if (amax == 0 || !usable_inverse(iscale)) {
            y[i].scale = 0.0f;
            memset(y[i].codes, 0, sizeof(y[i].codes));
            memset(y[i].group_sums, 0, sizeof(y[i].group_sums));
            continue;
        }
        const __m256 vis = _mm256_set1_ps(iscale);
        for (int j = 0; j < QK_K; j += 32) {
            __m256i q[4];
            for (int r = 0; r < 4; r++) {
                // Each lane rounds the same single product iscale * x as the scalar loop, then is
                // capped at 127.
                const __m256 v = _mm256_add_ps(_mm256_mul_ps(vis, _mm256_loadu_ps(x + j + 8 * r)), magic);
                __m256i n = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(v), low23), bias);
                q[r] = _mm256_min_epi32(n, top);
            }
            // packs_epi32 and packs_epi16 work inside each 128-bit half, leaving 32-bit groups in
            // the order q0 low, q1 low, q2 low, q3 low, q0 high and so on. The permutation
            // 0,4,1,5,2,6,3,7 restores source order. Saturation changes nothing, since codes lie
            // in -127..127.
            const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
            const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
            const __m256i p = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order);
            _mm256_storeu_si256((__m256i *)(y[i].codes + j), p);
        }
        for (int g = 0; g < QK_K / 16; g++) {
            const __m128i c8 = _mm_loadu_si128((const __m128i *)(y[i].codes + 16 * g));
            // The 16 codes are sign-extended to 16 bits. madd with ones adds adjacent pairs into
            // eight 32-bit sums, and the half add plus two hadds finish the total. It is at most
            // 16 * 127 = 2032 in magnitude, so it fits int16.
            const __m256i s32 = _mm256_madd_epi16(_mm256_cvtepi8_epi16(c8), ones16);
            __m128i s = _mm_add_epi32(_mm256_castsi256_si128(s32), _mm256_extracti128_si256(s32, 1));
            s = _mm_hadd_epi32(s, s);
            s = _mm_hadd_epi32(s, s);
            y[i].group_sums[g] = (int16_t)_mm_cvtsi128_si32(s);
        }
        // scale = 1 / iscale = -max / 127, so scale * code gives back x up to rounding.
        y[i].scale = 1.0f / iscale;
    }
}
#endif

}  // namespace

extern "C" {

// ---- decoders ---------------------------------------------------------------

void tesk_dequantize_row_q2_K(const void *vx, float *y, int64_t k) {
    const block_q2_K *x = (const block_q2_K *)vx;
    // Only whole super-blocks are decoded; values past the last multiple of QK_K are not written.
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = fp16_to_f32(x[i].scale);
        const float dmin = fp16_to_f32(x[i].min_scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (x[i].sub_scales[j] & 15);
            const float ml = dmin * (x[i].sub_scales[j] >> 4);
            const int v0 = 16 * j;
            // Value v0 is found where pack_2bit placed it: half v0 / 128, byte offset v0 % 32, bit
            // pair (v0 % 128) / 32. Example j = 5: v0 = 80 reads bytes 16..31 of the first half
            // with shift 4. The low nibble of the sub-scale is the scale code, the high nibble the
            // min code, and the min is subtracted.
            const uint8_t *q = x[i].codes + 32 * (v0 / 128) + (v0 % 32);
            const int shift = 2 * ((v0 % 128) / 32);
            for (int l = 0; l < 16; l++) y[v0 + l] = dl * (float)((q[l] >> shift) & 3) - ml;
        }
    }
}

void tesk_dequantize_row_q3_K(const void *vx, float *y, int64_t k) {
    const block_q3_K *x = (const block_q3_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = fp16_to_f32(x[i].scale);
        for (int j = 0; j < 16; j++) {
            // Scale codes 0..63 carry an offset of 32, so d times levels -32..31 gives the signed
            // sub-block scale.
            const float dl = d * (float)(q3_K_scale_code(x[i].sub_scales, j) - 32);
            const int v0 = 16 * j;
            const int off = v0 % 32;
            const uint8_t *q = x[i].low_bits + 32 * (v0 / 128) + off;
            const int shift = 2 * ((v0 % 128) / 32);
            const int hbit = v0 / 32;
            for (int l = 0; l < 16; l++) {
                const int low = (q[l] >> shift) & 3;
                // A set bit means code 4..7 and level low; a clear one means code 0..3 and level
                // low - 4. For v0 = 80, off = 16 and the bit is bit 2 of high_bits[16 + l].
                const int high = (x[i].high_bits[off + l] >> hbit) & 1;
                y[v0 + l] = dl * (float)(high ? low : low - 4);
            }
        }
    }
}

void tesk_dequantize_row_q4_K(const void *vx, float *y, int64_t k) {
    const block_q4_K *x = (const block_q4_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = fp16_to_f32(x[i].scale);
        const float dmin = fp16_to_f32(x[i].min_scale);
        for (int j = 0; j < 8; j++) {
            uint8_t sc, m;
            q4_K_scale_min(x[i].sub_scales, j, &sc, &m);
            const float dl = d * sc;
            const float ml = dmin * m;
            // Sub-blocks 2c and 2c + 1 share bytes 32c onward, the even one in low nibbles and the
            // odd one in high nibbles. For example, j = 3 reads the high nibbles of bytes 32..63.
            const uint8_t *q = x[i].codes + 32 * (j / 2);
            const int shift = 4 * (j % 2);
            for (int l = 0; l < 32; l++) y[32 * j + l] = dl * (float)((q[l] >> shift) & 15) - ml;
        }
    }
}

void tesk_dequantize_row_q5_K(const void *vx, float *y, int64_t k) {
    const block_q5_K *x = (const block_q5_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = fp16_to_f32(x[i].scale);
        const float dmin = fp16_to_f32(x[i].min_scale);
        for (int j = 0; j < 8; j++) {
            uint8_t sc, m;
            q4_K_scale_min(x[i].sub_scales, j, &sc, &m);
            const float dl = d * sc;
            const float ml = dmin * m;
            const uint8_t *q = x[i].low_bits + 32 * (j / 2);
            const int shift = 4 * (j % 2);
            for (int l = 0; l < 32; l++) {
                // The fifth bit of sub-block j is bit j of high_bits[l], giving codes 0..31.
                const int code = ((q[l] >> shift) & 15) | (((x[i].high_bits[l] >> j) & 1) << 4);
                y[32 * j + l] = dl * (float)code - ml;
            }
        }
    }
}

void tesk_dequantize_row_q6_K(const void *vx, float *y, int64_t k) {
    const block_q6_K *x = (const block_q6_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = fp16_to_f32(x[i].scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (float)x[i].sub_scales[j];
            const int v0 = 16 * j;
            const int h = v0 / 128;
            const int kq = (v0 % 128) / 32;
            const int off = v0 % 32;
            // kq picks the quarter of a 128-value half. Quarters 0 and 1 read low nibbles of ql at
            // offsets 0 and 32, quarters 2 and 3 the high nibbles, and the top bits are pair kq of
            // qh. Example v0 = 208: h 1, kq 2, off 16, so ql = low_bits + 80 with shift 4 and qh =
            // high_bits + 48 at bits 4-5.
            const uint8_t *ql = x[i].low_bits + 64 * h + 32 * (kq % 2) + off;
            const uint8_t *qh = x[i].high_bits + 32 * h + off;
            const int lshift = kq < 2 ? 0 : 4;
            for (int l = 0; l < 16; l++) {
                const int code = (((ql[l] >> lshift) & 15) | (((qh[l] >> (2 * kq)) & 3) << 4)) - 32;
                y[v0 + l] = dl * (float)code;
            }
        }
    }
}

void tesk_dequantize_row_q8_K(const void *vx, float *y, int64_t k) {
    const block_q8_K *x = (const block_q8_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        // q8_K keeps its scale as a float rather than fp16, and decoding does not read the group
        // sums.
        for (int j = 0; j < QK_K; j++) y[j] = x[i].scale * (float)x[i].codes[j];
    }
}

// ---- reference quantizers -----------------------------------------------------

void tesk_quantize_row_q2_K_ref(const float *x, void *vy, int64_t k) {
    block_q2_K *y = (block_q2_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    uint8_t Laux[16];
    float weights[16];
    float scales[16], mins[16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < 16; j++) {
            const float *xs = x + 16 * j;
            // Weights are |x| with use_abs set, so each 16-value sub-block minimises weighted
            // absolute error with codes 0..3.
            for (int l = 0; l < 16; l++) weights[l] = fabsf(xs[l]);
            scales[j] =
                search_scale_min_ref(16, 3, xs, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15, true);
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }
        // Scale codes go to the low nibble against 15 / max_scale. The byte is assigned whole
        // here, which clears the high nibble before the min codes are ORed in. Without a positive
        // min, the high nibble therefore stays 0.
        const float iscale = max_scale > 0 ? 15.0f / max_scale : 0.0f;
        if (max_scale > 0 && usable_inverse(iscale)) {
            for (int j = 0; j < 16; j++) y[i].sub_scales[j] = (uint8_t)nearest_int(iscale * scales[j]);
            y[i].scale = f32_to_fp16(max_scale / 15.0f);
        } else {
            memset(y[i].sub_scales, 0, sizeof(y[i].sub_scales));
            y[i].scale = f32_to_fp16(0.0f);
        }
        // The largest offset maps to min code 15, and min_scale = max_min / 15.
        const float imin = max_min > 0 ? 15.0f / max_min : 0.0f;
        if (max_min > 0 && usable_inverse(imin)) {
            for (int j = 0; j < 16; j++) {
                y[i].sub_scales[j] =
                    (uint8_t)(y[i].sub_scales[j] | (uint8_t)((unsigned)nearest_int(imin * mins[j]) << 4));
            }
            y[i].min_scale = f32_to_fp16(max_min / 15.0f);
        } else {
            y[i].min_scale = f32_to_fp16(0.0f);
        }
        // Codes are redone from the fp16 factors and 4-bit codes as round((x + ml) / dl) in 0..3,
        // the inverse of the decoder's dl * code - ml.
        const float d = fp16_to_f32(y[i].scale);
        const float dmin = fp16_to_f32(y[i].min_scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (y[i].sub_scales[j] & 15);
            if (dl == 0.0f) continue;
            const float ml = dmin * (y[i].sub_scales[j] >> 4);
            for (int l = 0; l < 16; l++) {
                L[16 * j + l] = (uint8_t)clamp_int(nearest_int((x[16 * j + l] + ml) / dl), 0, 3);
            }
        }
        pack_2bit(L, y[i].codes);
    }
}

void tesk_quantize_row_q3_K_ref(const float *x, void *vy, int64_t k) {
    block_q3_K *y = (block_q3_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_scale = 0, amax = 0;
        for (int j = 0; j < 16; j++) {
            // The signed peak is the largest |scale|, with the first one winning ties, and it
            // keeps its sign.
            scales[j] = refine_scale_signed(x + 16 * j, L + 16 * j);
            const float a = fabsf(scales[j]);
            if (a > amax) {
                amax = a;
                max_scale = scales[j];
            }
        }
        // The peak scale maps to -32, and codes store level + 32 in 0..63. The stored scale is
        // -max_scale / 32. Example: peak 0.64 gives iscale -50 and scale -0.02; a scale 0.32 is
        // level -16, code 16, decoding to 0.32.
        const float iscale = max_scale != 0 ? -32.0f / max_scale : 0.0f;
        if (max_scale != 0 && usable_inverse(iscale)) {
            uint8_t codes[16];
            for (int j = 0; j < 16; j++)
                codes[j] = (uint8_t)(clamp_int(nearest_int(iscale * scales[j]), -32, 31) + 32);
            pack_q3_K_scales(codes, y[i].sub_scales);
            y[i].scale = f32_to_fp16(1.0f / iscale);
        } else {
            memset(y[i].sub_scales, 0, sizeof(y[i].sub_scales));
            y[i].scale = f32_to_fp16(0.0f);
        }
        const float d = fp16_to_f32(y[i].scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (float)(q3_K_scale_code(y[i].sub_scales, j) - 32);
            if (dl == 0.0f) continue;
            for (int l = 0; l < 16; l++) {
                // Codes follow the stored factors, and levels -4..3 shift to 0..7 for
                // pack_q3_K_codes.
                L[16 * j + l] = (uint8_t)(clamp_int(nearest_int(x[16 * j + l] / dl), -4, 3) + 4);
            }
        }
        pack_q3_K_codes(L, &y[i]);
    }
}

void tesk_quantize_row_q4_K_ref(const float *x, void *vy, int64_t k) {
    block_q4_K *y = (block_q4_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        quantize_row_q45_K_ref<15>(x, y[i].sub_scales, &y[i].scale, &y[i].min_scale, L);
        pack_q4_K_codes(L, y[i].codes);
    }
}

void tesk_quantize_row_q5_K_ref(const float *x, void *vy, int64_t k) {
    block_q5_K *y = (block_q5_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        quantize_row_q45_K_ref<31>(x, y[i].sub_scales, &y[i].scale, &y[i].min_scale, L);
        pack_q5_K_codes(L, &y[i]);
    }
}

void tesk_quantize_row_q6_K_ref(const float *x, void *vy, int64_t k) {
    block_q6_K *y = (block_q6_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_abs = 0, max_scale = 0;
        for (int j = 0; j < 16; j++) {
            // Each 16-value sub-block is searched with nmax 32 and no importance weights.
            scales[j] = search_scale_signed(16, 32, x + 16 * j, L + 16 * j, nullptr);
            const float a = fabsf(scales[j]);
            if (a > max_abs) {
                max_abs = a;
                max_scale = scales[j];
            }
        }
        // A super-block whose scales are all below 1e-15 in magnitude is stored as zero bytes,
        // which decode to zeros.
        if (max_abs < 1e-15f) {
            memset(&y[i], 0, sizeof(block_q6_K));
            continue;
        }
        store_q6_K_scales(scales, max_scale, x, L, &y[i]);
    }
}

void tesk_quantize_row_q8_K_ref(const float *x, void *y, int64_t k) {
#if defined(__AVX2__)
    // Chosen at compile time; both paths produce the same bytes.
    quantize_row_q8_K_avx2(x, (block_q8_K *)y, k / QK_K);
#else
    quantize_row_q8_K_generic(x, y, k);
#endif
}

}  // extern "C"

void quantize_row_q8_K_generic(const float *x, void *vy, int64_t k) {
    block_q8_K *y = (block_q8_K *)vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float amax = 0, max = 0;
        for (int j = 0; j < QK_K; j++) {
            const float ax = fabsf(x[j]);
            if (ax > amax) {
                amax = ax;
                max = x[j];
            }
        }
        // The largest |x| keeps its sign (strict >, so the first wins) and maps to code -127.
        // Example: peak 2.54 gives iscale -50 and scale -0.02; x = 1.0 becomes -50, decoding to
        // 1.0.
        const float iscale = amax > 0 ? -127.0f / max : 0.0f;
        // Zero sums too: the dot products read them even when the scale is 0.
        if (amax == 0 || !usable_inverse(iscale)) {
            y[i].scale = 0.0f;
            memset(y[i].codes, 0, sizeof(y[i].codes));
            memset(y[i].group_sums, 0, sizeof(y[i].group_sums));
            continue;
        }
        for (int j = 0; j < QK_K; j++) {
            const int v = nearest_int(iscale * x[j]);
            y[i].codes[j] = (int8_t)(v < 127 ? v : 127);
        }
        for (int g = 0; g < QK_K / 16; g++) {
            int sum = 0;
            for (int l = 0; l < 16; l++) sum += y[i].codes[16 * g + l];
            // Each group sums 16 codes and is at most 2032 in magnitude.
            y[i].group_sums[g] = (int16_t)sum;
        }
        y[i].scale = 1.0f / iscale;
    }
}

// ---- importance-weighted quantizers ---------------------------------------------

void quantize_row_q2_K_weighted(const float *x, void *vy, int n_per_row, const float *quant_weights) {
    // Importance weights are required here and are read QK_K per super-block.
    TESK_ASSERT(quant_weights);
    block_q2_K *y = (block_q2_K *)vy;
    const int nb = n_per_row / QK_K;
    uint8_t L[QK_K], Laux[16], Ls[16], Lm[16];
    float weights[16], scales[16], mins[16], sw[16];
    for (int i = 0; i < nb; i++, x += QK_K) {
        const float *qw = quant_weights + (int64_t)QK_K * i;
        // The plain mean square, not doubled as in the q3_K..q5_K paths, enters the value weights.
        const float msq = sum_squares(x, QK_K) / QK_K;
        for (int j = 0; j < 16; j++) {
            sw[j] = value_weights(x + 16 * j, qw + 16 * j, 16, msq, weights);
            scales[j] = search_scale_min(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux);
        }
        // Sub-block scales and mins are quantized against nmax 15, each weighted by its
        // sub-block's weight sum. Scale codes fill the low nibble and min codes the high one.
        const float d_block = search_scale_positive(16, 15, scales, Ls, sw);
        const float m_block = search_scale_positive(16, 15, mins, Lm, sw);
        y[i].scale = f32_to_fp16(d_block);
        y[i].min_scale = f32_to_fp16(m_block);
        for (int j = 0; j < 16; j++) y[i].sub_scales[j] = (uint8_t)(Ls[j] | (Lm[j] << 4));
        const float d = fp16_to_f32(y[i].scale);
        const float dmin = fp16_to_f32(y[i].min_scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (y[i].sub_scales[j] & 15);
            if (dl == 0.0f) continue;
            const float ml = dmin * (y[i].sub_scales[j] >> 4);
            for (int l = 0; l < 16; l++) {
                L[16 * j + l] = (uint8_t)clamp_int(nearest_int((x[16 * j + l] + ml) / dl), 0, 3);
            }
        }
        pack_2bit(L, y[i].codes);
    }
}

void quantize_row_q3_K_weighted(const float *x, void *vy, int64_t n_per_row, const float *quant_weights) {
    TESK_ASSERT(quant_weights);
    block_q3_K *y = (block_q3_K *)vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K], Ls[16];
    float weights[16], scales[16], sw[16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        const float *qw = quant_weights + QK_K * i;
        // Twice the mean square of the super-block, shared by its 16 sub-blocks' weights.
        const float msq = 2 * sum_squares(x, QK_K) / QK_K;
        for (int j = 0; j < 16; j++) {
            sw[j] = value_weights(x + 16 * j, qw + 16 * j, 16, msq, weights);
            scales[j] = search_scale_signed(16, 4, x + 16 * j, L + 16 * j, weights);
        }
        // The 16 signed sub-block scales are themselves quantized with nmax 32, weighted by the
        // sub-block weight sums. This yields the packed scale codes and the super-block factor.
        const float d_block = search_scale_signed(16, 32, scales, Ls, sw);
        pack_q3_K_scales(Ls, y[i].sub_scales);
        y[i].scale = f32_to_fp16(d_block);
        const float d = fp16_to_f32(y[i].scale);
        for (int j = 0; j < 16; j++) {
            const float dl = d * (float)(q3_K_scale_code(y[i].sub_scales, j) - 32);
            if (dl == 0.0f) continue;
            for (int l = 0; l < 16; l++) {
                L[16 * j + l] = (uint8_t)(clamp_int(nearest_int(x[16 * j + l] / dl), -4, 3) + 4);
            }
        }
        pack_q3_K_codes(L, &y[i]);
    }
}

void quantize_row_q4_K_weighted(const float *x, void *vy, int64_t n_per_row, const float *quant_weights) {
    TESK_ASSERT(quant_weights);
    block_q4_K *y = (block_q4_K *)vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        quantize_q45_K_weighted<15>(x, quant_weights + QK_K * i, y[i].sub_scales, &y[i].scale,
                                    &y[i].min_scale, L);
        pack_q4_K_codes(L, y[i].codes);
    }
}

void quantize_row_q5_K_weighted(const float *x, void *vy, int64_t n_per_row, const float *quant_weights) {
    TESK_ASSERT(quant_weights);
    block_q5_K *y = (block_q5_K *)vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        quantize_q45_K_weighted<31>(x, quant_weights + QK_K * i, y[i].sub_scales, &y[i].scale,
                                    &y[i].min_scale, L);
        pack_q5_K_codes(L, &y[i]);
    }
}

// Null weights fall back to x^2 inside the signed search.
void quantize_row_q6_K_weighted(const float *x, void *vy, int64_t n_per_row, const float *quant_weights) {
    block_q6_K *y = (block_q6_K *)vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    float scales[16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        // Without weights every call matches the reference path's, so the output matches it block
        // for block.
        const float *qw = quant_weights ? quant_weights + QK_K * i : nullptr;
        float max_abs = 0, max_scale = 0;
        for (int j = 0; j < 16; j++) {
            scales[j] = search_scale_signed(16, 32, x + 16 * j, L + 16 * j, qw ? qw + 16 * j : nullptr);
            const float a = fabsf(scales[j]);
            if (a > max_abs) {
                max_abs = a;
                max_scale = scales[j];
            }
        }
        if (max_abs < 1e-15f) {
            memset(&y[i], 0, sizeof(block_q6_K));
            continue;
        }
        store_q6_K_scales(scales, max_scale, x, L, &y[i]);
    }
}

// ---- chunk quantizers -------------------------------------------------------------

extern "C" {

size_t tesk_quantize_q2_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    // The q2_K row quantizer takes an int count, so n is narrowed here.
    auto weighted = [](const float *x, void *y, int64_t n, const float *w) {
        quantize_row_q2_K_weighted(x, y, (int)n, w);
    };
    return quantize_chunk(TESK_TYPE_Q2_K, tesk_quantize_row_q2_K_ref, weighted, src, dst, nrows, n_per_row,
                          imatrix);
}

size_t tesk_quantize_q3_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    return quantize_chunk(TESK_TYPE_Q3_K, tesk_quantize_row_q3_K_ref, quantize_row_q3_K_weighted, src, dst,
                          nrows, n_per_row, imatrix);
}

size_t tesk_quantize_q4_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    return quantize_chunk(TESK_TYPE_Q4_K, tesk_quantize_row_q4_K_ref, quantize_row_q4_K_weighted, src, dst,
                          nrows, n_per_row, imatrix);
}

size_t tesk_quantize_q5_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    return quantize_chunk(TESK_TYPE_Q5_K, tesk_quantize_row_q5_K_ref, quantize_row_q5_K_weighted, src, dst,
                          nrows, n_per_row, imatrix);
}

size_t tesk_quantize_q6_K(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    return quantize_chunk(TESK_TYPE_Q6_K, tesk_quantize_row_q6_K_ref, quantize_row_q6_K_weighted, src, dst,
                          nrows, n_per_row, imatrix);
}

}  // extern "C"
