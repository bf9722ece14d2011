// CPU normalisations (NORM, RMS_NORM, RMS_NORM_BACK, GROUP_NORM, L2_NORM and
// the fused RMS_NORM + MUL) and rotary position embedding (ROPE, ROPE_BACK)
// of F32 and F16 rows.
#include "ops-norm-rope.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "simd-mappings.h"
#include "vec.h"

namespace {

// Byte address of row (i1, i2, i3): each index times that dimension's stride in nb, added to data.
// Dimension 0 is left to the caller, which steps through it with nb[0].
inline const char *row_ptr(const tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Writable twin of the row address above, with the same stride sum.
inline char *row_ptr(tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// a * b + c: one rounding where the build fuses multiply-adds, two otherwise.
inline float madd(float a, float b, float c) {
#if TESK_SIMD_HAS_FMA
    return fmaf(a, b, c);
#else
    return tesk_cpu_mul_unfused(a, b) + c;
#endif
}

// y[k] = x[k] * s over n dense floats (y may equal x).
void scale_row(int64_t n, float *y, const float *x, float s) {
    // Runs whole vectors of TESK_F32_EPR lanes, then a scalar tail for the last n % TESK_F32_EPR
    // values. Each element is handled alone, so in-place use (y == x) is fine.
    const tesk_f32x vs = tesk_f32x_set1(s);
    int64_t k = 0;
    for (; k + TESK_F32_EPR <= n; k += TESK_F32_EPR)
        tesk_f32x_store(y + k, tesk_f32x_mul(tesk_f32x_load(x + k), vs));
    for (; k < n; k++) y[k] = x[k] * s;
}

// y[k] = (x[k] * s) * w[k]: each product rounded, as two separate passes would.
void scale_mul_row(int64_t n, float *y, const float *x, float s, const float *w) {
    const tesk_f32x vs = tesk_f32x_set1(s);
    int64_t k = 0;
    // Keeping the two multiplies apart gives the same bits as RMS_NORM followed by a separate MUL.
    // A single fused multiply-add would not.
    for (; k + TESK_F32_EPR <= n; k += TESK_F32_EPR) {
        tesk_f32x_store(y + k,
                        tesk_f32x_mul(tesk_f32x_mul(tesk_f32x_load(x + k), vs), tesk_f32x_load(w + k)));
    }
    for (; k < n; k++) y[k] = (x[k] * s) * w[k];
}

// Sums of up to four dense rows of n floats (their squares when SQUARES, each
// rounded to float), every row added in double precision one value at a
// time. The rows' chains run side by side, which hides the latency of the
// double additions without changing any row's order.
template <bool SQUARES>
void row_sums_f64(const float *const *rows, int count, int64_t n, double *out) {
    // With fewer than four rows, the unused chains re-read row 0 so every load stays valid. Their
    // sums are thrown away by the copy below, which writes only count outputs.
    const float *x0 = rows[0];
    const float *x1 = count > 1 ? rows[1] : x0;
    const float *x2 = count > 2 ? rows[2] : x0;
    const float *x3 = count > 3 ? rows[3] : x0;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int64_t k = 0; k < n; k++) {
        if (SQUARES) {
            // The square is formed and rounded in float, and only then widened. The double covers
            // only the running sum.
            s0 += (double)(x0[k] * x0[k]);
            s1 += (double)(x1[k] * x1[k]);
            s2 += (double)(x2[k] * x2[k]);
            s3 += (double)(x3[k] * x3[k]);
        } else {
            s0 += (double)x0[k];
            s1 += (double)x1[k];
            s2 += (double)x2[k];
            s3 += (double)x3[k];
        }
    }
    const double s[4] = {s0, s1, s2, s3};
    // Only out[0 .. count-1] is written. The caller sizes out to at least count.
    for (int r = 0; r < count; r++) out[r] = s[r];
}

// Calls f(rows, count, i02, i03) for this thread's rows i01 = ith, ith + nth,
// ... of every plane, in groups of up to four.
template <typename F>
void for_row_groups(const tesk_tensor *t, int ith, int nth, F f) {
    for (int64_t i03 = 0; i03 < t->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < t->ne[2]; i02++) {
            int64_t rows[4];
            int count = 0;
            // Rows are dealt out to threads in turn, so threads never share a row. For example,
            // with nth = 2, ith = 1 and ne[1] = 10, the groups are {1, 3, 5, 7} and then {9}. A
            // group never spans two planes.
            for (int64_t i01 = ith; i01 < t->ne[1]; i01 += nth) {
                rows[count++] = i01;
                if (count == 4) {
                    f(rows, count, i02, i03);
                    count = 0;
                }
            }
            // Passes on the partial group left at the end of a plane before moving to the next
            // i02.
            if (count > 0) f(rows, count, i02, i03);
        }
    }
}

// Reads op_params slot i as the bits of a float. memcpy copies the bits without a value
// conversion.
float op_param_f32(const tesk_tensor *t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

// ---- one row of each normalisation ----------------------------------------------------------

// Rows of a strided input or output: single precision throughout.
void norm_row_strided(const tesk_tensor *src0, tesk_tensor *dst, int64_t i01, int64_t i02, int64_t i03,
                      float eps) {
    const int64_t ne00 = src0->ne[0];
    const char *x = row_ptr(src0, i01, i02, i03);
    char *y = row_ptr(dst, i01, i02, i03);
    const size_t sb = src0->nb[0], db = dst->nb[0];

    // First pass takes the mean. The second stores the centred values in y and sums their squares,
    // and the third scales y in place. dst therefore holds x - mean between passes.
    float sum = 0.0f;
    for (int64_t k = 0; k < ne00; k++) sum += *(const float *)(x + k * sb);
    const float mean = sum / (float)ne00;
    float sum2 = 0.0f;
    for (int64_t k = 0; k < ne00; k++) {
        const float v = *(const float *)(x + k * sb) - mean;
        *(float *)(y + k * db) = v;
        sum2 = madd(v, v, sum2);
    }
    // Inverse of the standard deviation, using the biased variance (divided by ne00, not ne00 -
    // 1). eps keeps a constant row from dividing by zero.
    const float scale = 1.0f / sqrtf(sum2 / (float)ne00 + eps);
    for (int64_t k = 0; k < ne00; k++) *(float *)(y + k * db) *= scale;
}

// 1 / sqrt(mean square + eps) from a row's sum of squares.
inline float rms_scale(double sum_squares, int64_t n, float eps) {
    // The mean is taken in double and then narrowed. For example, sum_squares = 12, n = 3 and eps
    // = 0 give a mean of 4 and a scale of 0.5.
    const float mean = (float)(sum_squares / (double)n);
    return 1.0f / sqrtf(mean + eps);
}

// ---- rotary embedding: angle caches -----------------------------------------------------------

struct rope_ramp {
    // Pair indices from the correction dimensions. Pairs below low get the full extrapolation mix
    // and pairs above high get none, with a linear blend in between.
    float low, high;
};

// Angle and magnitude of one pair with the context-extension ramp, then its
// cache entries.
inline void rope_yarn(float theta_extrap, float freq_scale, rope_ramp ramp, int64_t k, float ext_factor,
                      float mscale, float *cache, float sin_sign) {
    // With ext_factor == 0 the angle is purely interpolated (freq_scale times the original) and
    // the magnitude is left unchanged.
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        // The max with 0.001 keeps the divisor positive when low and high coincide or are
        // reversed.
        const float y = ((float)k - ramp.low) / std::max(0.001f, ramp.high - ramp.low);
        // Clamping y to [0, 1] and flipping it makes ramp_mix fall from ext_factor at k <= low to
        // 0 at k >= high.
        const float ramp_mix = (1.0f - std::min(1.0f, std::max(0.0f, y))) * ext_factor;
        theta = theta_interp * (1.0f - ramp_mix) + theta_extrap * ramp_mix;
        // Magnitude boost for scaled frequencies. For example, freq_scale = 0.25 gives 1 + 0.1 *
        // ln 4, about 1.139.
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    cache[0] = (float)cos((double)theta) * mscale;
    // sin_sign = -1 stores the sine of -theta, because cosine is even and sine is odd. Rotating
    // with that cache undoes the forward rotation.
    cache[1] = (float)sin((double)theta) * mscale * sin_sign;
}

// Fills ceil(ne0 / 2) cos/sin pairs for one position. Pair k uses theta_base * theta_scale^k,
// divided by its frequency factor. The caller passes the position as theta_base.
void rope_cache_init(float theta_base, float freq_scale, const float *freq_factors, int64_t n_ff,
                     rope_ramp ramp, int64_t ne0, float ext_factor, float mscale, float *cache,
                     float sin_sign, float theta_scale) {
    float theta = theta_base;
    for (int64_t k = 0; 2 * k < ne0; k++) {
        // Pairs at or past n_ff, or every pair when there are no factors, use factor 1 and keep
        // their plain angle.
        const float ff = (freq_factors != nullptr && k < n_ff) ? freq_factors[k] : 1.0f;
        rope_yarn(theta / ff, freq_scale, ramp, k, ext_factor, mscale, cache + 2 * k, sin_sign);
        theta *= theta_scale;
    }
}

// ---- rotary embedding: rows -------------------------------------------------------------------

inline void rotate(float x0, float x1, float c, float s, float *y0, float *y1) {
    *y0 = madd(x0, c, -(x1 * s));
    *y1 = madd(x0, s, x1 * c);
}

// Pairs (k * stride_pair, k * stride_pair + offset) of F32 rows, k < n_pairs.
void rotate_f32(int64_t n_pairs, int64_t stride_pair, int64_t offset, const float *cache, const float *x,
                float *y) {
    // Pair k reads cache entries 2k (cosine) and 2k + 1 (sine). The pair's two elements sit k *
    // stride_pair and k * stride_pair + offset into the row.
    for (int64_t k = 0; k < n_pairs; k++) {
        const int64_t a = k * stride_pair;
        rotate(x[a], x[a + offset], cache[2 * k], cache[2 * k + 1], &y[a], &y[a + offset]);
    }
}

// Same rotation for half-precision rows. The math runs in float and each result is rounded back to
// half once.
void rotate_f16(int64_t n_pairs, int64_t stride_pair, int64_t offset, const float *cache,
                const tesk_fp16_t *x, tesk_fp16_t *y) {
    for (int64_t k = 0; k < n_pairs; k++) {
        const int64_t a = k * stride_pair;
        float y0, y1;
        // Both inputs are read before either output is stored, so src and dst may be the same row.
        rotate(TESK_CPU_FP16_TO_FP32(x[a]), TESK_CPU_FP16_TO_FP32(x[a + offset]), cache[2 * k],
               cache[2 * k + 1], &y0, &y1);
        y[a] = tesk_cpu_compute_fp32_to_fp16(y0);
        y[a + offset] = tesk_cpu_compute_fp32_to_fp16(y1);
    }
}

// Overloads let rope_impl pick the F32 or F16 path from T at compile time.
inline void rotate_rows(int64_t n_pairs, int64_t stride_pair, int64_t offset, const float *cache,
                        const float *x, float *y) {
    rotate_f32(n_pairs, stride_pair, offset, cache, x, y);
}

inline void rotate_rows(int64_t n_pairs, int64_t stride_pair, int64_t offset, const float *cache,
                        const tesk_fp16_t *x, tesk_fp16_t *y) {
    rotate_f16(n_pairs, stride_pair, offset, cache, x, y);
}

// Shared body of ROPE and ROPE_BACK for element type T. It checks the parameters, splits rows
// evenly between threads, and builds each thread's angle cache once per i2. It then rotates the
// pair layout that the mode selects.
template <typename T>
void rope_impl(const tesk_compute_params *params, tesk_tensor *dst, bool forward) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_tensor *src2 = dst->src[2];

    TESK_ASSERT(src0->type == TESK_TYPE_F32 || src0->type == TESK_TYPE_F16);
    TESK_ASSERT(src1->type == TESK_TYPE_I32);

    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    TESK_ASSERT(nb0 == nb00);
    // Both rows must be dense in dimension 0. The pair offsets are computed as element indices
    // into plain T arrays.
    TESK_ASSERT(nb0 == sizeof(T));

    // Slots 0 and 3 are not read here. Slots 5 to 10 hold float bits and slots 11 to 14 hold the
    // four section sizes.
    const int32_t n_dims = dst->op_params[1];
    const int32_t mode = dst->op_params[2];
    const int32_t n_ctx_orig = dst->op_params[4];
    const float freq_base = op_param_f32(dst, 5);
    const float freq_scale = op_param_f32(dst, 6);
    const float ext_factor = op_param_f32(dst, 7);
    const float attn_factor = op_param_f32(dst, 8);
    const float beta_fast = op_param_f32(dst, 9);
    const float beta_slow = op_param_f32(dst, 10);
    int sections[4];
    memcpy(sections, &dst->op_params[11], sizeof(sections));
    const int32_t n_offs = dst->op_params[15];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    TESK_ASSERT(n_dims <= ne0);
    TESK_ASSERT(n_dims % 2 == 0);
    TESK_ASSERT(n_offs >= 0);
    TESK_ASSERT(n_offs % 2 == 0);
    TESK_ASSERT(n_offs + n_dims <= ne0);

    // Vision mode rotates the whole row as pairs (k, k + n_dims). That is why it needs n_dims to
    // be exactly half of ne0 and no offset.
    const bool is_multi = (mode & TESK_ROPE_TYPE_MULTI) != 0;
    const bool is_vision = mode == TESK_ROPE_TYPE_VISION;
    if (is_multi) {
        TESK_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
        if (is_vision) {
            // The condition's text is reported as written: keep it unformatted.
            // clang-format off
            TESK_ASSERT(n_dims == ne0/2);
            // clang-format on
            TESK_ASSERT(n_offs == 0);
        }
    }
    // Optional per-pair divisors of the angle. They must cover at least the n_dims / 2 rotated
    // pairs.
    int64_t n_ff = 0;
    const float *freq_factors = nullptr;
    if (src2 != nullptr) {
        TESK_ASSERT(src2->type == TESK_TYPE_F32);
        TESK_ASSERT(src2->ne[0] >= n_dims / 2);
        freq_factors = (const float *)src2->data;
        n_ff = src2->ne[0];
    }
    switch (mode) {
        case TESK_ROPE_TYPE_NORMAL:
        case TESK_ROPE_TYPE_SPLIT:
        case TESK_ROPE_TYPE_MULTI:
        case TESK_ROPE_TYPE_VISION:
        case TESK_ROPE_TYPE_MULTI_INTERLEAVED:
            break;
        default:
            TESK_ABORT("rope type not supported");
    }
    // One position per index of dimension 2, four streams of them when multi.
    TESK_ASSERT(tesk_nelements(src1) >= ne2 * (is_multi ? 4 : 1));

    // Ratio between successive pair angles. For example, freq_base = 10000 and n_dims = 128 give
    // pair k an angle of pos * 10000^(-k/64).
    const float theta_scale = powf(freq_base, -2.0f / (float)n_dims);
    float corr[2];
    tesk_rope_correction_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow, corr);
    const rope_ramp ramp = {corr[0], corr[1]};
    // ROPE_BACK uses the same cache with negated sines, which makes it the exact inverse rotation
    // of ROPE.
    const float sin_sign = forward ? 1.0f : -1.0f;

    // Each thread needs ne0 + 16 floats of workspace. Thread ith's cache starts at ith * (ne0 +
    // 16), so caches of different threads never overlap.
    TESK_ASSERT(params->wdata != NULL &&
                params->wsize >= sizeof(float) * (size_t)(ne0 + 16) * (size_t)params->nth);
    float *cache = (float *)params->wdata + (size_t)(ne0 + 16) * (size_t)params->ith;
    const int32_t *pos = (const int32_t *)src1->data;

    const int64_t nr = tesk_nrows(dst);
    // Contiguous blocks of ceil(nr / nth) rows. For example, nr = 10 and nth = 4 give dr = 3, and
    // thread 3 gets only row 9. Threads whose start is past nr get an empty range.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = std::min(dr * params->ith, nr);
    const int64_t ir1 = std::min(ir0 + dr, nr);

    int64_t cached_i2 = -1;
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // Splits the flat row index into (i1, i2, i3). For example, with ne1 = 4 and ne2 = 3, ir =
        // 17 gives i3 = 1, i2 = 1 and i1 = 1.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;

        // The angles depend only on the positions at i2. A thread's consecutive rows share i2 for
        // up to ne1 rows, so the cache is rebuilt only when i2 changes.
        if (i2 != cached_i2) {
            if (is_multi) {
                // Multi modes read four position streams, one per section, stored ne2 apart in
                // src1.
                tesk_rope_multi_cache_init(
                    (float)pos[i2], (float)pos[i2 + ne2], (float)pos[i2 + 2 * ne2], (float)pos[i2 + 3 * ne2],
                    sections, mode == TESK_ROPE_TYPE_MULTI_INTERLEAVED, is_vision, freq_scale, freq_factors,
                    n_ff, corr, ne0, ext_factor, attn_factor, cache, sin_sign, theta_scale);
            } else {
                rope_cache_init((float)pos[i2], freq_scale, freq_factors, n_ff, ramp, ne0, ext_factor,
                                attn_factor, cache, sin_sign, theta_scale);
            }
            cached_i2 = i2;
        }

        const T *x = (const T *)row_ptr(src0, i1, i2, i3);
        T *y = (T *)row_ptr(dst, i1, i2, i3);
        switch (mode) {
            case TESK_ROPE_TYPE_NORMAL:
                // Adjacent pairs (2k, 2k + 1) after the offset. For example, n_offs = 2 and n_dims
                // = 4 rotate (2, 3) and (4, 5).
                rotate_rows(n_dims / 2, 2, 1, cache, x + n_offs, y + n_offs);
                break;
            case TESK_ROPE_TYPE_SPLIT:
            case TESK_ROPE_TYPE_MULTI:
            case TESK_ROPE_TYPE_MULTI_INTERLEAVED:
                // Halves paired instead. For example, n_dims = 8 rotates (0, 4), (1, 5), (2, 6)
                // and (3, 7) after the offset.
                rotate_rows(n_dims / 2, 1, n_dims / 2, cache, x + n_offs, y + n_offs);
                break;
            case TESK_ROPE_TYPE_VISION:
                // Starts at element 0. Pairs (k, k + n_dims) with k < n_dims cover all ne0 = 2 *
                // n_dims elements.
                rotate_rows(n_dims, 1, n_dims, cache, x, y);
                break;
        }
        if (!is_vision) {
            // The dimensions outside the rotated block pass unchanged.
            if (n_offs > 0 && x != y) memcpy(y, x, (size_t)n_offs * sizeof(T));
            // Elements after the rotated block. When x == y, they and the leading n_offs elements
            // are already in place, so no copy is made.
            const int64_t tail = ne0 - (n_offs + n_dims);
            if (tail > 0 && x != y)
                memcpy(y + n_offs + n_dims, x + n_offs + n_dims, (size_t)tail * sizeof(T));
        }
    }
}

}  // namespace

// ---- normalisations ---------------------------------------------------------------------------

void tesk_compute_forward_norm(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    const float eps = op_param_f32(dst, 0);
    TESK_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0];
    // The dense path needs unit element strides in both tensors. Otherwise each row takes the
    // single-precision strided routine.
    const bool dense = src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    for_row_groups(src0, params->ith, params->nth,
                   [&](const int64_t *rows, int count, int64_t i02, int64_t i03) {
                       if (!dense) {
                           for (int r = 0; r < count; r++)
                               norm_row_strided(src0, dst, rows[r], i02, i03, eps);
                           return;
                       }
                       const float *x[4] = {nullptr, nullptr, nullptr, nullptr};
                       double sums[4];
                       // Up to four rows are summed together in double, and each row's mean is
                       // then divided in float.
                       for (int r = 0; r < count; r++) x[r] = (const float *)row_ptr(src0, rows[r], i02, i03);
                       row_sums_f64<false>(x, count, ne00, sums);
                       for (int r = 0; r < count; r++) {
                           float *y = (float *)row_ptr(dst, rows[r], i02, i03);
                           const float mean = (float)sums[r] / (float)ne00;
                           // The returned value is used as the variance, and y is then scaled in
                           // place by the inverse standard deviation.
                           const double variance = tesk_vec_center_variance_f32(ne00, y, x[r], mean);
                           scale_row(ne00, y, y, 1.0f / sqrtf((float)variance + eps));
                       }
                   });
}

// RMS norm: y = x / sqrt(mean(x^2) + eps) per row, with no centring. Sums of squares are in
// double, four rows at a time.
void tesk_compute_forward_rms_norm(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = op_param_f32(dst, 0);
    TESK_ASSERT(eps >= 0.0f);
    // The output rows are written as dense floats.
    TESK_ASSERT(dst->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    for_row_groups(src0, params->ith, params->nth,
                   [&](const int64_t *rows, int count, int64_t i02, int64_t i03) {
                       const float *x[4] = {nullptr, nullptr, nullptr, nullptr};
                       double sums[4];
                       for (int r = 0; r < count; r++) x[r] = (const float *)row_ptr(src0, rows[r], i02, i03);
                       row_sums_f64<true>(x, count, ne00, sums);
                       for (int r = 0; r < count; r++) {
                           scale_row(ne00, (float *)row_ptr(dst, rows[r], i02, i03), x[r],
                                     rms_scale(sums[r], ne00, eps));
                       }
                   });
}

// dst_mul must take dst_rms_norm as one of its two sources, and the other source is the weight.
// dst_rms_norm itself is never written. Only its input and eps are read.
void tesk_compute_forward_rms_norm_mul(const tesk_compute_params *params, tesk_tensor *dst_rms_norm,
                                       tesk_tensor *dst_mul) {
    TESK_ASSERT(dst_mul != nullptr);
    TESK_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
    const tesk_tensor *src0 = dst_rms_norm->src[0];
    // Works whichever operand of the MUL the norm is.
    const tesk_tensor *w = dst_mul->src[0] == dst_rms_norm ? dst_mul->src[1] : dst_mul->src[0];
    tesk_tensor *dst = dst_mul;
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = op_param_f32(dst_rms_norm, 0);
    TESK_ASSERT(eps >= 0.0f);
    TESK_ASSERT(w->type == TESK_TYPE_F32 && w->nb[0] == sizeof(float) && w->ne[0] == src0->ne[0]);
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && dst->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = w->ne[1], ne12 = w->ne[2], ne13 = w->ne[3];
    for_row_groups(
        src0, params->ith, params->nth, [&](const int64_t *rows, int count, int64_t i02, int64_t i03) {
            const float *x[4] = {nullptr, nullptr, nullptr, nullptr};
            double sums[4];
            for (int r = 0; r < count; r++) x[r] = (const float *)row_ptr(src0, rows[r], i02, i03);
            row_sums_f64<true>(x, count, ne00, sums);
            for (int r = 0; r < count; r++) {
                // The weight broadcasts by taking each index modulo the weight's size. For
                // example, a weight with ne11 = 1 applies the same row to every row of src0.
                const float *wr = (const float *)row_ptr(w, rows[r] % ne11, i02 % ne12, i03 % ne13);
                float *y = (float *)row_ptr(dst, rows[r], i02, i03);
                scale_mul_row(ne00, y, x[r], rms_scale(sums[r], ne00, eps), wr);
            }
        });
}

// Gradient of RMS norm: from dz and the forward input x, it computes dx per row. Rows are dealt to
// threads in turn, as in the forward kernels.
void tesk_compute_forward_rms_norm_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // dz
    const tesk_tensor *src1 = dst->src[1];  // x
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst) && tesk_are_same_shape(src0, src1));
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(src1->nb[0] == sizeof(float));
    TESK_ASSERT(src1->type == TESK_TYPE_F32 && dst->nb[0] == sizeof(float));
    const float eps = op_param_f32(dst, 0);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float *dz = (const float *)row_ptr(src0, i01, i02, i03);
                const float *x = (const float *)row_ptr(src1, i01, i02, i03);
                float *dx = (float *)row_ptr(dst, i01, i02, i03);
                // Both dot products run in double in one pass. Each product is rounded in float
                // first.
                double sum_xx = 0.0, sum_xdz = 0.0;
                for (int64_t k = 0; k < ne00; k++) {
                    sum_xx += (double)(x[k] * x[k]);
                    sum_xdz += (double)(x[k] * dz[k]);
                }
                const float mean_eps = (float)sum_xx / (float)ne00 + eps;
                const float rrms = 1.0f / sqrtf(mean_eps);
                // Equals ne00 * mean_eps. That makes g = -mean(x * dz) / mean_eps.
                const float sum_eps = (float)ne00 * eps + (float)sum_xx;
                const float g = -(float)sum_xdz / sum_eps;
                // dx = (dz + g * x) * rrms. The first term is dz's direct path, and the g term is
                // its path through the shared scale.
                for (int64_t k = 0; k < ne00; k++) dx[k] = madd(g, x[k], dz[k]) * rrms;
            }
        }
    }
}

// Normalises over each group of channels (dimension 2) together, separately for every i03. Threads
// take whole groups in turn, so no channel is written by two threads.
void tesk_compute_forward_group_norm(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(dst->nb[0] == sizeof(float));

    const int32_t n_groups = dst->op_params[0];
    const float eps = op_param_f32(dst, 1);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int32_t n_channels = (int32_t)src0->ne[2];
    TESK_ASSERT(n_groups > 0);
    // Ceiling division. For example, 10 channels in 4 groups gives 3 channels per group: [0,3),
    // [3,6), [6,9) and [9,10).
    const int32_t per_group = (n_channels + n_groups - 1) / n_groups;

    for (int32_t g = params->ith; g < n_groups; g += params->nth) {
        const int32_t c0 = g * per_group;
        const int32_t c1 = std::min(c0 + per_group, n_channels);
        // Trailing groups can be empty. For example, 10 channels in 6 groups gives 2 per group, so
        // group 5 would start at 10 and is skipped.
        if (c0 >= c1) continue;
        // Element count of the group within one i03: every value of every row of its channels.
        const double n = (double)ne00 * (double)ne01 * (double)(c1 - c0);
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            double sum = 0.0;
            for (int32_t c = c0; c < c1; c++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float *x = (const float *)row_ptr(src0, i01, c, i03);
                    double row = 0.0;
                    for (int64_t k = 0; k < ne00; k++) row += (double)x[k];
                    sum += row;
                }
            }
            // Same three passes as the layer norm, over the whole group. Each row's sum is built
            // in double before being added to the group total.
            const float mean = (float)(sum / n);
            double sum2 = 0.0;
            for (int32_t c = c0; c < c1; c++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float *x = (const float *)row_ptr(src0, i01, c, i03);
                    float *y = (float *)row_ptr(dst, i01, c, i03);
                    double row = 0.0;
                    for (int64_t k = 0; k < ne00; k++) {
                        const float v = x[k] - mean;
                        y[k] = v;
                        row += (double)(v * v);
                    }
                    sum2 += row;
                }
            }
            const float scale = 1.0f / sqrtf((float)(sum2 / n) + eps);
            for (int32_t c = c0; c < c1; c++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    float *y = (float *)row_ptr(dst, i01, c, i03);
                    scale_row(ne00, y, y, scale);
                }
            }
        }
    }
}

// Divides each row by its Euclidean length. Rows are dealt to threads in turn, and any stride is
// handled.
void tesk_compute_forward_l2_norm(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    const float eps = op_param_f32(dst, 0);
    TESK_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0];
    const size_t sb = src0->nb[0], db = dst->nb[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const char *x = row_ptr(src0, i01, i02, i03);
                char *y = row_ptr(dst, i01, i02, i03);
                double sum = 0.0;
                for (int64_t k = 0; k < ne00; k++) {
                    const float v = *(const float *)(x + k * sb);
                    sum += (double)(v * v);
                }
                // eps is a floor on the norm rather than an addend. A row of zeros with eps > 0
                // stays zero, since 0 * (1 / eps) = 0.
                const float scale = 1.0f / fmaxf(sqrtf((float)sum), eps);
                // Uses the vector helper only when both rows are dense, and otherwise walks both
                // with their own byte strides.
                if (sb == sizeof(float) && db == sizeof(float)) {
                    scale_row(ne00, (float *)y, (const float *)x, scale);
                } else {
                    for (int64_t k = 0; k < ne00; k++)
                        *(float *)(y + k * db) = *(const float *)(x + k * sb) * scale;
                }
            }
        }
    }
}

// ---- rotary position embedding ---------------------------------------------------------------

void tesk_rope_multi_cache_init(float theta_t, float theta_h, float theta_w, float theta_e,
                                const int sections[4], bool interleaved, bool restart, float freq_scale,
                                const float *freq_factors, int64_t n_ff, const float corr_dims[2],
                                int64_t ne0, float ext_factor, float mscale, float *cache, float sin_sign,
                                float theta_scale) {
    // Keeps four geometric angle chains, all advanced by theta_scale for every pair. Each pair
    // takes its angle from one chain, picked by its position within the section pattern.
    float t = theta_t, h = theta_h, w = theta_w, e = theta_e;
    // The pattern repeats every sect_dims pairs, since the sector is k modulo it. rope_impl
    // requires one of the first three sections to be positive, so it is not empty.
    const int sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
    TESK_ASSERT(sect_dims <= ne0);
    const int sec_w = sections[0] + sections[1];
    const int sec_e = sec_w + sections[2];
    const rope_ramp ramp = {corr_dims[0], corr_dims[1]};

    for (int64_t k = 0; 2 * k < ne0; k++) {
        const int sector = (int)(k % sect_dims);
        // Restart is used for vision mode. Each chain goes back to its base angle where its own
        // section begins in each repeat, so the section's angles start again from the position.
        if (restart) {
            if (sector == 0) {
                t = theta_t;
            } else if (sector == sections[0]) {
                h = theta_h;
            } else if (sector == sec_w) {
                w = theta_w;
            } else if (sector == sec_e) {
                e = theta_e;
            }
        }
        float theta;
        // Interleaved layout cycles t, h, w by sector % 3 while the sector is inside that chain's
        // share of 3 * its section size. Everything else takes e. For example, sections {2, 2, 2,
        // 0} give sector 4 the h chain.
        if (interleaved) {
            if (sector % 3 == 1 && sector < 3 * sections[1]) {
                theta = h;
            } else if (sector % 3 == 2 && sector < 3 * sections[2]) {
                theta = w;
            } else if (sector % 3 == 0 && sector < 3 * sections[0]) {
                theta = t;
            } else {
                theta = e;
            }
        } else if (sector < sections[0]) {
            theta = t;
        } else if (sector < sec_w) {
            theta = h;
        } else if (sector < sec_w + sections[2]) {
            theta = w;
        } else {
            theta = e;
        }
        const float ff = (freq_factors != nullptr && k < n_ff) ? freq_factors[k] : 1.0f;
        rope_yarn(theta / ff, freq_scale, ramp, k, ext_factor, mscale, cache + 2 * k, sin_sign);
        // Every chain advances on every pair, so a chain picked at pair k has theta *
        // theta_scale^k, or the power since its last restart.
        t *= theta_scale;
        h *= theta_scale;
        w *= theta_scale;
        e *= theta_scale;
    }
}

// n counts elements, so n / 2 pairs (k, k + offset) are rotated with unit stride.
void tesk_rope_rotate_pairs_f16(int64_t n, int64_t offset, const float *cache, const tesk_fp16_t *src,
                                tesk_fp16_t *dst) {
    rotate_f16(n / 2, 1, offset, cache, src, dst);
}

// Runs the shared body with F32 elements. forward selects ROPE or its inverse.
void tesk_compute_forward_rope_f32(const tesk_compute_params *params, tesk_tensor *dst, bool forward) {
    rope_impl<float>(params, dst, forward);
}

void tesk_compute_forward_rope_f16(const tesk_compute_params *params, tesk_tensor *dst, bool forward) {
    rope_impl<tesk_fp16_t>(params, dst, forward);
}

// Forward rotation. The source element type picks the F32 or F16 body, and any other type aborts.
void tesk_compute_forward_rope(const tesk_compute_params *params, tesk_tensor *dst) {
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            tesk_compute_forward_rope_f32(params, dst, true);
            break;
        case TESK_TYPE_F16:
            tesk_compute_forward_rope_f16(params, dst, true);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}

// Inverse rotation through the same bodies with forward = false, which negates the cached sines.
void tesk_compute_forward_rope_back(const tesk_compute_params *params, tesk_tensor *dst) {
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            tesk_compute_forward_rope_f32(params, dst, false);
            break;
        case TESK_TYPE_F16:
            tesk_compute_forward_rope_f16(params, dst, false);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}
