// Resampling of an F32 tensor to the extents of its UPSCALE node: nearest
// neighbour in all four dimensions, or bilinear (plain or antialiased) and
// bicubic interpolation in the first two with nearest neighbour in the others.
#include "ops-conv-pool-sort.h"

namespace {

// a + b * c: fused in the AVX2 build, two roundings in the compat build.
inline float madd(float a, float b, float c) {
#if defined(__FMA__)
    return fmaf(b, c, a);
#else
    return a + tesk_cpu_mul_unfused(b, c);
#endif
}

inline float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

inline int64_t clampi(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Keys cubic kernel with a = -0.75 for distances 0 ≤ t ≤ 1, i.e. (a+2)t³ − (a+3)t² + 1. It gives 1
// at t=0 and 0 at t=1.
inline float cubic_near(float t) {
    return (1.25f * t - 2.25f) * t * t + 1.0f;
}

// Same kernel for distances 1 ≤ t ≤ 2, i.e. a t³ − 5a t² + 8a t − 4a. It gives 0 at both t=1 and
// t=2, meeting cubic_near at t=1.
inline float cubic_far(float t) {
    return ((-0.75f * t + 3.75f) * t - 6.0f) * t + 3.0f;
}

}  // namespace

void tesk_compute_forward_upscale_f32(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(src0->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Threads split the work over dimension 2, so a thread with ith ≥ ne2 has no planes and
    // returns. An empty output also returns at once.
    if (ne0 < 1 || ne1 < 1 || ne2 < 1 || ne3 < 1 || params->ith >= ne2) return;

    const int32_t mode_flags = tesk_get_op_params_i32(dst, 0);
    // The low byte selects the mode; the higher bits carry the align-corners and antialias flags
    // tested below.
    const int32_t mode = mode_flags & 0xFF;
    // Each scale factor is output extent over input extent. Dimensions 2 and 3 always truncate
    // i/sf, i.e. nearest neighbour.
    float sf0 = (float)ne0 / (float)ne00, sf1 = (float)ne1 / (float)ne01;
    const float sf2 = (float)ne2 / (float)ne02, sf3 = (float)ne3 / (float)ne03;
    float po = 0.5f;
    // Align-corners maps the first and last samples onto each other. With ne0=8 and ne00=4, sf0
    // becomes 7/3 and po becomes 0, so i0=7 lands exactly on x=3. Only dimensions 0 and 1 change,
    // and a side of extent 1 keeps the plain ratio.
    if (mode_flags & TESK_SCALE_FLAG_ALIGN_CORNERS) {
        po = 0.0f;
        if (ne0 > 1 && ne00 > 1) sf0 = (float)(ne0 - 1) / (float)(ne00 - 1);
        if (ne1 > 1 && ne01 > 1) sf1 = (float)(ne1 - 1) / (float)(ne01 - 1);
    }
    if (mode != TESK_SCALE_MODE_NEAREST && mode != TESK_SCALE_MODE_BILINEAR &&
        mode != TESK_SCALE_MODE_BICUBIC) {
        TESK_ABORT("unsupported upscale mode");
    }
    const bool antialias = (mode_flags & TESK_SCALE_FLAG_ANTIALIAS) != 0;

    auto src_at = [&](int64_t x, int64_t y, int64_t i02, int64_t i03) {
        return *(const float *)((const char *)src0->data + x * src0->nb[0] + y * src0->nb[1] +
                                i02 * src0->nb[2] + i03 * src0->nb[3]);
    };

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        const int64_t i03 = (int64_t)((float)i3 / sf3);
        // Planes i2 are strided by the thread count, so each output plane is written by exactly
        // one thread.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = (int64_t)((float)i2 / sf2);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float *out =
                    (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    float value = 0.0f;
                    if (mode == TESK_SCALE_MODE_NEAREST) {
                        // Nearest mode truncates i/sf with no half-pixel offset; for example
                        // ne0=8, ne00=4 and i0=5 read i00=2.
                        const int64_t i01 = (int64_t)((float)i1 / sf1), i00 = (int64_t)((float)i0 / sf0);
                        value = src_at(i00, i01, i02, i03);
                    } else if (mode == TESK_SCALE_MODE_BILINEAR && antialias) {
                        // Antialiased bilinear uses a triangle filter. Its radius is 1/sf when
                        // shrinking (sf < 1) and 1 otherwise, so every source sample under a
                        // shrunk pixel contributes.
                        const float support_y = 1.0f / sf1 > 1.0f ? 1.0f / sf1 : 1.0f;
                        const float support_x = 1.0f / sf0 > 1.0f ? 1.0f / sf0 : 1.0f;
                        const float cy = ((float)i1 + po) / sf1, cx = ((float)i0 + po) / sf0;
                        // Window bounds are truncated after adding po, then clamped to [0,
                        // extent). Samples whose triangle weight comes out zero are skipped.
                        int64_t y_lo = (int64_t)(cy - support_y + po), y_hi = (int64_t)(cy + support_y + po);
                        int64_t x_lo = (int64_t)(cx - support_x + po), x_hi = (int64_t)(cx + support_x + po);
                        y_lo = y_lo > 0 ? y_lo : 0, x_lo = x_lo > 0 ? x_lo : 0;
                        y_hi = y_hi < ne01 ? y_hi : ne01, x_hi = x_hi < ne00 ? x_hi : ne00;
                        float sum = 0.0f, total = 0.0f;
                        for (int64_t sy = y_lo; sy < y_hi; sy++) {
                            const float wy0 = 1.0f - fabsf((1.0f / support_y) * ((float)sy - cy + po));
                            const float wy = wy0 > 0.0f ? wy0 : 0.0f;
                            for (int64_t sx = x_lo; sx < x_hi; sx++) {
                                const float wx0 = 1.0f - fabsf((1.0f / support_x) * ((float)sx - cx + po));
                                const float wx = wx0 > 0.0f ? wx0 : 0.0f;
                                const float w = wx * wy;
                                if (!(w > 0.0f)) continue;
                                sum = madd(sum, w, src_at(sx, sy, i02, i03));
                                total += w;
                            }
                        }
                        // The weighted sum is divided by the total weight; the total stays 0 only
                        // if no sample fell inside the window.
                        value = total > 0.0f ? sum / total : 0.0f;
                    } else if (mode == TESK_SCALE_MODE_BILINEAR) {
                        // Half-pixel mapping. Example: ne0=8, ne00=4, po=0.5 and i0=3 give x =
                        // 3.5/2 − 0.5 = 1.25, so x0=1, x1=2, dx=0.25. Indices past an edge clamp,
                        // which repeats the border sample.
                        const float y = ((float)i1 + po) / sf1 - po;
                        const int64_t yf = (int64_t)floorf(y);
                        const int64_t y0 = clampi(yf, 0, ne01 - 1), y1 = clampi(yf + 1, 0, ne01 - 1);
                        const float dy = clampf(y - (float)y0, 0.0f, 1.0f);
                        const float x = ((float)i0 + po) / sf0 - po;
                        const int64_t xf = (int64_t)floorf(x);
                        const int64_t x0 = clampi(xf, 0, ne00 - 1), x1 = clampi(xf + 1, 0, ne00 - 1);
                        const float dx = clampf(x - (float)x0, 0.0f, 1.0f);
                        const float a = src_at(x0, y0, i02, i03), b = src_at(x1, y0, i02, i03);
                        const float c = src_at(x0, y1, i02, i03), d = src_at(x1, y1, i02, i03);
                        // The four corner terms are accumulated in this fixed order, the first
                        // product unfused and the rest through madd, so the result bits follow
                        // this sequence.
                        float v = tesk_cpu_mul_unfused(a * (1.0f - dx), 1.0f - dy);
                        v = madd(v, b * dx, 1.0f - dy);
                        v = madd(v, c * (1.0f - dx), dy);
                        value = madd(v, d * dx, dy);
                    } else {
                        // Bicubic uses the same half-pixel mapping. The 4x4 neighbourhood
                        // x0−1..x0+2 is clamped to the border, and the taps at distances 1+d, d,
                        // 1−d and 2−d take the far or near kernel piece.
                        const float y = ((float)i1 + po) / sf1 - po, x = ((float)i0 + po) / sf0 - po;
                        const float yfl = floorf(y), xfl = floorf(x);
                        const int64_t y0 = (int64_t)yfl, x0 = (int64_t)xfl;
                        const float dy = y - yfl, dx = x - xfl;
                        auto p = [&](int64_t m, int64_t n) {
                            return src_at(clampi(x0 + m, 0, ne00 - 1), clampi(y0 + n, 0, ne01 - 1), i02, i03);
                        };
                        auto row = [&](int64_t n) {
                            float r = tesk_cpu_mul_unfused(p(-1, n), cubic_far(dx + 1.0f));
                            r = madd(r, p(0, n), cubic_near(dx));
                            r = madd(r, p(1, n), cubic_near(1.0f - dx));
                            return madd(r, p(2, n), cubic_far(2.0f - dx));
                        };
                        float v = tesk_cpu_mul_unfused(row(-1), cubic_far(dy + 1.0f));
                        v = madd(v, row(0), cubic_near(dy));
                        v = madd(v, row(1), cubic_near(1.0f - dy));
                        value = madd(v, row(2), cubic_far(2.0f - dy));
                    }
                    *(float *)((char *)out + i0 * dst->nb[0]) = value;
                }
            }
        }
    }
}
