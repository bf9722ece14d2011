// Row helpers of the CPU kernels, written once over the vector vocabulary of
// simd-mappings.h, and their portable scalar twins. Every sum here is formed
// in a fixed order: results are reproducible per build, not just close.
#include "vec.h"

#include "simd-mappings.h"

namespace {

// The leftovers of the F32 dot product, one at a time in index order. The
// AVX2 build fuses the multiply-add of the last (n - i) mod 4 of them.
inline float dot_f32_tail(float sum, const float *x, const float *y, int i, int n) {
#if TESK_SIMD_HAS_FMA
    // Worked case for an FMA build: with i = 64 and n = 70, fused = 6 % 4 = 2, so indices 64 to 67
    // are added as rounded products and only 68 and 69 go through fmaf.
    const int fused = (n - i) % 4;
    for (; i < n - fused; i++) sum += tesk_cpu_mul_unfused(x[i], y[i]);
    for (; i < n; i++) sum = fmaf(x[i], y[i], sum);
#else
    for (; i < n; i++) sum += tesk_cpu_mul_unfused(x[i], y[i]);
#endif
    return sum;
}

// Scalar SiLU for the leftovers of both the vector rows and the generic twins, so every row ends
// with the same formula and the same tesk_cpu_expf.
inline float silu_scalar(float x) {
    return x / (tesk_cpu_expf(-x) + 1.0f);
}

// ---- scalar emulation of the compat build's 4-lane arithmetic ----

constexpr int kLanes = 4;
// The generic dot products index o = i + k * kLanes + l, so kAccs accumulators of four lanes span
// exactly one TESK_F32_STEP block.
constexpr int kAccs = TESK_F32_STEP / kLanes;

// One fixed pairing, used for every four-lane sum in the generic twins.
inline float hadd_pairs4(const float *v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// Eight 4-lane accumulators folded ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)), then the lanes.
inline float reduce_accs4(float acc[kAccs][kLanes]) {
    // Folds in place by halves, so kAccs must be a power of two. With kAccs = 8: offset 4 adds
    // a4..a7 into a0..a3, offset 2 adds the new a2, a3 into a0, a1, and offset 1 adds a1 into a0,
    // which gives the bracketing above.
    for (int offset = kAccs / 2; offset > 0; offset /= 2) {
        for (int k = 0; k < offset; k++) {
            for (int l = 0; l < kLanes; l++) acc[k][l] += acc[k + offset][l];
        }
    }
    return hadd_pairs4(acc[0]);
}

}  // namespace

// ---- dot products ------------------------------------------------------------------

void tesk_vec_dot_f32(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy, size_t by,
                      int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const float *x = (const float *)vx;
    const float *y = (const float *)vy;
    // The mask rounds n down to a multiple of the step, which must be a power of two for this to
    // work; with a step of 32, n = 70 gives np = 64 and six leftovers.
    const int np = n & ~(TESK_F32_STEP - 1);
    float sum = 0.0f;
    if (np > 0) {
        // Each accumulator is one vector wide, and o = i + k * TESK_F32_EPR places them side by
        // side, so the loop assumes TESK_F32_ARR * TESK_F32_EPR equals TESK_F32_STEP.
        tesk_f32x acc[TESK_F32_ARR];
        for (int k = 0; k < TESK_F32_ARR; k++) acc[k] = tesk_f32x_zero();
        for (int i = 0; i < np; i += TESK_F32_STEP) {
            for (int k = 0; k < TESK_F32_ARR; k++) {
                const int o = i + k * TESK_F32_EPR;
                acc[k] = tesk_f32x_fma(tesk_f32x_load(x + o), tesk_f32x_load(y + o), acc[k]);
            }
        }
        // The accumulators are reduced first and the lanes added in pairs after that, the same
        // order that reduce_accs4 and hadd_pairs4 follow in the generic twin.
        sum = tesk_f32x_hadd_pairs(tesk_f32x_reduce(acc));
    }
    *s = dot_f32_tail(sum, x, y, np, n);
}

void tesk_vec_dot_f16(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy, size_t by,
                      int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const tesk_fp16_t *x = (const tesk_fp16_t *)vx;
    const tesk_fp16_t *y = (const tesk_fp16_t *)vy;
    const int np = n & ~(TESK_F32_STEP - 1);
    // The block part is summed in float vectors and only its total is widened; the leftovers then
    // add into a double.
    double sum = 0.0;
    if (np > 0) {
        tesk_f32x acc[TESK_F32_ARR];
        for (int k = 0; k < TESK_F32_ARR; k++) acc[k] = tesk_f32x_zero();
        for (int i = 0; i < np; i += TESK_F32_STEP) {
            for (int k = 0; k < TESK_F32_ARR; k++) {
                const int o = i + k * TESK_F32_EPR;
                acc[k] = tesk_f32x_fma(tesk_f16x_load(x + o), tesk_f16x_load(y + o), acc[k]);
            }
        }
        sum = (double)tesk_f32x_hadd_pairs(tesk_f32x_reduce(acc));
    }
    // Each leftover product is rounded to float before it is widened, as in the generic twin's
    // tail.
    for (int i = np; i < n; i++) sum += (double)(TESK_CPU_FP16_TO_FP32(x[i]) * TESK_CPU_FP16_TO_FP32(y[i]));
    *s = (float)sum;
}

void tesk_vec_dot_bf16(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy, size_t by,
                       int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const tesk_bf16_t *x = (const tesk_bf16_t *)vx;
    const tesk_bf16_t *y = (const tesk_bf16_t *)vy;
    double sum = 0.0;
    // i is shared by the optional vector loop and the scalar loop. Without TESK_BF16_VEC_DOT, all
    // n values take the scalar loop, which is then the generic twin's loop.
    int i = 0;
#if TESK_BF16_VEC_DOT
    const int np = n & ~(TESK_F32_STEP - 1);
    if (np > 0) {
        tesk_f32x acc[TESK_F32_ARR];
        for (int k = 0; k < TESK_F32_ARR; k++) acc[k] = tesk_f32x_zero();
        for (; i < np; i += TESK_F32_STEP) {
            for (int k = 0; k < TESK_F32_ARR; k++) {
                const int o = i + k * TESK_F32_EPR;
                acc[k] = tesk_f32x_fma(tesk_bf16x_load(x + o), tesk_bf16x_load(y + o), acc[k]);
            }
        }
        sum = (double)tesk_f32x_hadd_row(tesk_f32x_reduce(acc));
    }
#endif
    for (; i < n; i++) sum += (double)(TESK_CPU_BF16_TO_FP32(x[i]) * TESK_CPU_BF16_TO_FP32(y[i]));
    *s = (float)sum;
}

// ---- activation rows -------------------------------------------------------------------

void tesk_vec_silu_f32(int64_t n, float *y, const float *x) {
    // Whole vectors go first and fewer than TESK_F32_EPR leftovers go through silu_scalar. Each
    // index is read before it is written, so y may equal x.
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR)
        tesk_f32x_store(y + i, tesk_v_silu(tesk_f32x_load(x + i)));
    for (; i < n; i++) y[i] = silu_scalar(x[i]);
}

void tesk_vec_swiglu_f32(int64_t n, float *y, const float *x, const float *g) {
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        const tesk_f32x xi = tesk_f32x_load(x + i);
        const tesk_f32x gi = tesk_f32x_load(g + i);
        tesk_f32x_store(y + i, tesk_f32x_mul(tesk_v_silu(xi), gi));
    }
    for (; i < n; i++) y[i] = silu_scalar(x[i]) * g[i];
}

// ---- normalisation rows -------------------------------------------------------------------

double tesk_vec_center_variance_f32(int64_t n, float *y, const float *x, float mean) {
    double sum = 0.0;
    int64_t i = 0;
    // Each vector's squared differences are summed across lanes in float, and only that partial
    // sum is widened to double.
    const tesk_f32x m = tesk_f32x_set1(mean);
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        const tesk_f32x d = tesk_f32x_sub(tesk_f32x_load(x + i), m);
        tesk_f32x_store(y + i, d);
        sum += (double)tesk_f32x_hadd_row(tesk_f32x_mul(d, d));
    }
    for (; i < n; i++) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double)(d * d);
    }
    // When n = 0 no loop runs, so this returns 0.0 / 0.0, a NaN.
    return sum / (double)n;
}

double tesk_vec_soft_max_f32(int64_t n, float *y, const float *x, float max) {
    double sum = 0.0;
    int64_t i = 0;
    // The sum is returned unnormalised. When max is the row maximum, every exponent x[i] - max is
    // at most 0.
    const tesk_f32x m = tesk_f32x_set1(max);
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        const tesk_f32x v = tesk_v_expf(tesk_f32x_sub(tesk_f32x_load(x + i), m));
        tesk_f32x_store(y + i, v);
        sum += (double)tesk_f32x_hadd_row(v);
    }
    for (; i < n; i++) {
        const float v = tesk_cpu_expf(x[i] - max);
        y[i] = v;
        sum += (double)v;
    }
    return sum;
}

// Plain scalar only, with no vector path and no generic twin.
double tesk_vec_log_soft_max_f32(int64_t n, float *y, const float *x, float max) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        const float d = x[i] - max;
        y[i] = d;
        sum += (double)tesk_cpu_expf(d);
    }
    // The double sum is narrowed to float before logf, so the result has only float precision even
    // though it is returned as a double.
    return (double)logf((float)sum);
}

// ---- portable twins --------------------------------------------------------------------

void tesk_vec_dot_f32_generic(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy,
                              size_t by, int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const float *x = (const float *)vx;
    const float *y = (const float *)vy;
    const int np = n & ~(TESK_F32_STEP - 1);
    // The = {} zeroes every lane. Each product is rounded before it is added, which stands in for
    // a separate multiply and add per lane.
    float acc[kAccs][kLanes] = {};
    for (int i = 0; i < np; i += TESK_F32_STEP) {
        for (int k = 0; k < kAccs; k++) {
            for (int l = 0; l < kLanes; l++) {
                const int o = i + k * kLanes + l;
                acc[k][l] += tesk_cpu_mul_unfused(x[o], y[o]);
            }
        }
    }
    // The tail continues in float from the folded blocks, with no fused products, unlike the FMA
    // form of dot_f32_tail.
    float sum = reduce_accs4(acc);
    for (int i = np; i < n; i++) sum += tesk_cpu_mul_unfused(x[i], y[i]);
    *s = sum;
}

void tesk_vec_dot_f16_generic(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy,
                              size_t by, int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const tesk_fp16_t *x = (const tesk_fp16_t *)vx;
    const tesk_fp16_t *y = (const tesk_fp16_t *)vy;
    const int np = n & ~(TESK_F32_STEP - 1);
    float acc[kAccs][kLanes] = {};
    for (int i = 0; i < np; i += TESK_F32_STEP) {
        for (int k = 0; k < kAccs; k++) {
            for (int l = 0; l < kLanes; l++) {
                const int o = i + k * kLanes + l;
                acc[k][l] += tesk_cpu_mul_unfused(TESK_CPU_FP16_TO_FP32(x[o]), TESK_CPU_FP16_TO_FP32(y[o]));
            }
        }
    }
    // The block sum is folded in float and then widened; the leftovers add in double, as in
    // tesk_vec_dot_f16.
    double sum = (double)reduce_accs4(acc);
    for (int i = np; i < n; i++) sum += (double)(TESK_CPU_FP16_TO_FP32(x[i]) * TESK_CPU_FP16_TO_FP32(y[i]));
    *s = (float)sum;
}

void tesk_vec_dot_bf16_generic(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy,
                               size_t by, int nrc) {
    (void)bs, (void)bx, (void)by, (void)nrc;
    const tesk_bf16_t *x = (const tesk_bf16_t *)vx;
    const tesk_bf16_t *y = (const tesk_bf16_t *)vy;
    double sum = 0.0;
    // Every product is formed in float and then accumulated in double, in index order, with no
    // blocks.
    for (int i = 0; i < n; i++) sum += (double)(TESK_CPU_BF16_TO_FP32(x[i]) * TESK_CPU_BF16_TO_FP32(y[i]));
    *s = (float)sum;
}

float tesk_v_expf_generic(float x) {
    const float r = tesk_cpu_f32_from_bits(0x4B400000u);  // 1.5 * 2^23
    // Adding r rounds the scaled x to an integer held in z's low mantissa bits; subtracting r
    // again, on the next line, gives that integer n as a float.
    const float z = tesk_cpu_mul_unfused(x, tesk_cpu_f32_from_bits(0x3FB8AA3Bu)) + r;
    const float n = z - r;
    // The reduced argument b is x minus n times a constant given in two parts, each part
    // subtracted in turn after its own rounded product.
    const float b = (x - tesk_cpu_mul_unfused(n, tesk_cpu_f32_from_bits(0x3F317200u))) -
                    tesk_cpu_mul_unfused(n, tesk_cpu_f32_from_bits(0x35BFBE8Eu));
    // Shifting z's bits left by 23 moves n's low bits into the exponent field; k is built from
    // those bits.
    const uint32_t e = tesk_cpu_f32_bits(z) << 23;
    const float k = tesk_cpu_f32_from_bits(e + 0x3F800000u);
    // The polynomial in b is evaluated with u = b * b, so p1 and p2 are independent and p3 and j
    // combine them.
    const float u = tesk_cpu_mul_unfused(b, b);
    const float p1 =
        tesk_cpu_mul_unfused(tesk_cpu_f32_from_bits(0x3C072010u), b) + tesk_cpu_f32_from_bits(0x3D2B9F17u);
    const float p2 =
        tesk_cpu_mul_unfused(tesk_cpu_f32_from_bits(0x3E2AAF33u), b) + tesk_cpu_f32_from_bits(0x3EFFFEDBu);
    const float p3 = tesk_cpu_mul_unfused(p1, u) + p2;
    const float j =
        tesk_cpu_mul_unfused(p3, u) + tesk_cpu_mul_unfused(tesk_cpu_f32_from_bits(0x3F7FFFF6u), b);
    const float abs_n = fabsf(n);
    // NaN makes the comparison false, so a NaN x also takes this path.
    if (!(abs_n > 126.0f)) return tesk_cpu_mul_unfused(j, k) + k;
    // Beyond the range, the scale is split into s1 and s2, chosen by the sign of n, so the final
    // product is formed from two factors instead of k.
    const uint32_t g = n <= 0.0f ? 0x82000000u : 0u;
    const float s1 = tesk_cpu_f32_from_bits(g + 0x7F000000u);
    const float s2 = tesk_cpu_f32_from_bits(e - g);
    // For the largest |n| the polynomial is skipped and only s1 * s1 is returned.
    if (abs_n > 192.0f) return s1 * s1;
    return (tesk_cpu_mul_unfused(s2, j) + s2) * s1;
}

void tesk_vec_silu_f32_generic(int64_t n, float *y, const float *x) {
    int64_t i = 0;
    // Blocks of four use tesk_v_expf_generic, but the leftovers use silu_scalar and tesk_cpu_expf,
    // just as the vector form's tail does.
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; l++) y[i + l] = x[i + l] / (1.0f + tesk_v_expf_generic(0.0f - x[i + l]));
    }
    for (; i < n; i++) y[i] = silu_scalar(x[i]);
}

void tesk_vec_swiglu_f32_generic(int64_t n, float *y, const float *x, const float *g) {
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; l++) {
            y[i + l] = (x[i + l] / (1.0f + tesk_v_expf_generic(0.0f - x[i + l]))) * g[i + l];
        }
    }
    for (; i < n; i++) y[i] = silu_scalar(x[i]) * g[i];
}

double tesk_vec_center_variance_f32_generic(int64_t n, float *y, const float *x, float mean) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        // Each square is rounded before the pairwise sum of four, which is then widened to double.
        float sq[kLanes];
        for (int l = 0; l < kLanes; l++) {
            const float d = x[i + l] - mean;
            y[i + l] = d;
            sq[l] = tesk_cpu_mul_unfused(d, d);
        }
        sum += (double)hadd_pairs4(sq);
    }
    for (; i < n; i++) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double)(d * d);
    }
    // As in the vector form, n = 0 yields 0.0 / 0.0.
    return sum / (double)n;
}

double tesk_vec_soft_max_f32_generic(int64_t n, float *y, const float *x, float max) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        float v[kLanes];
        for (int l = 0; l < kLanes; l++) {
            // Blocks use the generic exp; the leftovers below use tesk_cpu_expf, matching the
            // vector form's tail.
            v[l] = tesk_v_expf_generic(x[i + l] - max);
            y[i + l] = v[l];
        }
        sum += (double)hadd_pairs4(v);
    }
    for (; i < n; i++) {
        const float v = tesk_cpu_expf(x[i] - max);
        y[i] = v;
        sum += (double)v;
    }
    return sum;
}
