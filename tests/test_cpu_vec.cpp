// The CPU set-up tables, the plain row converters, the feature probes and the
// vector row helpers, each against plain scalar references written here. The
// emulators below replay the lane and accumulator order of each build, so the
// vector forms are checked bit for bit, not just within a tolerance.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "simd-mappings.h"
#include "tesk-cpu-impl.h"
#include "tesk-cpu.h"
#include "vec.h"

namespace {

#if defined(__AVX2__)
constexpr bool kAvx2Build = true;
#else
constexpr bool kAvx2Build = false;
#endif

// Sizes around the multiples of 8, 16, 32, 64 and 256, plus 0, so every kernel meets empty rows,
// full vector steps and leftovers of every length.
const int kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1000, 1500, 4096};

// memcpy reads the float's bits without breaking aliasing rules; from_bits below goes the other
// way.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// ---- emulation of the vector arithmetic of a build --------------------------------

struct Form {
    int lanes;   // 8 in the AVX2 build, 4 in the compat build
    bool fused;  // multiply-adds with one rounding
};
// The AVX2 build runs 8 fused lanes and any other build 4 unfused lanes; the generic forms follow
// kCompatForm in every build.
constexpr Form kBuildForm = kAvx2Build ? Form{8, true} : Form{4, false};
constexpr Form kCompatForm = {4, false};

// A product rounded to float before anything else touches it.
float mul_rounded(float a, float b) {
    // The volatile store forces the product to round to float, so the compiler cannot fuse it with
    // a later add.
    volatile float p = a * b;
    return p;
}

float madd(float a, float b, float c, bool fused) {
    return fused ? std::fma(a, b, c) : mul_rounded(a, b) + c;
}

// The closing lane sum of the dot products: fold halves, then (l0 + l1) + (l2 + l3).
float lane_sum_pairs(const float *v, int lanes) {
    float w[4] = {v[0], v[1], v[2], v[3]};
    if (lanes == 8) {
        for (int l = 0; l < 4; l++) w[l] = v[l] + v[l + 4];
    }
    return (w[0] + w[1]) + (w[2] + w[3]);
}

// The per-group sum of the row routines: AVX2 (l0 + l2) + (l1 + l3) after folding, compat pairwise.
float lane_sum_row(const float *v, int lanes) {
    if (lanes == 4) return (v[0] + v[1]) + (v[2] + v[3]);
    float w[4];
    for (int l = 0; l < 4; l++) w[l] = v[l] + v[l + 4];
    return (w[0] + w[2]) + (w[1] + w[3]);
}

// 32 values per step in 32 / lanes accumulators, folded as a tree.
float emu_vector_part(const float *x, const float *y, int np, Form f, bool row_order) {
    const int accs = 32 / f.lanes;
    // 8 by 8 covers the largest case: 8 accumulators, or 8 lanes.
    float acc[8][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < accs; k++) {
            for (int l = 0; l < f.lanes; l++) {
                const int o = i + k * f.lanes + l;
                acc[k][l] = madd(x[o], y[o], acc[k][l], f.fused);
            }
        }
    }
    for (int offset = accs / 2; offset > 0; offset /= 2) {
        for (int k = 0; k < offset; k++) {
            for (int l = 0; l < f.lanes; l++) acc[k][l] += acc[k + offset][l];
        }
    }
    return row_order ? lane_sum_row(acc[0], f.lanes) : lane_sum_pairs(acc[0], f.lanes);
}

float emu_dot_f32(const float *x, const float *y, int n, Form f) {
    // n rounded down to a multiple of 32: n = 37 gives np = 32 with 5 leftovers.
    const int np = n & ~31;
    float s = emu_vector_part(x, y, np, f, false);
    // In the fused build the last (n - np) % 4 leftovers are fused into the sum and the rest are
    // added as rounded products: for n = 37, elements 32 to 35 are added and 36 is fused. The
    // compat form adds every leftover.
    const int fused = f.fused ? (n - np) % 4 : 0;
    int i = np;
    for (; i < n - fused; i++) s += mul_rounded(x[i], y[i]);
    for (; i < n; i++) s = std::fma(x[i], y[i], s);
    return s;
}

// x and y hold the widened halves.
float emu_dot_f16(const float *x, const float *y, int n, Form f) {
    const int np = n & ~31;
    // The vector part sums in float; the leftover products, each rounded to float, join in double,
    // and the total narrows once.
    double s = (double)emu_vector_part(x, y, np, f, false);
    for (int i = np; i < n; i++) s += (double)mul_rounded(x[i], y[i]);
    return (float)s;
}

// x and y hold the widened bfloat16 values; only the AVX2 build has a vector part.
float emu_dot_bf16(const float *x, const float *y, int n, Form f) {
    // The compat form has no vector part for bfloat16, so every product goes into the double sum;
    // the AVX2 form uses the row lane order.
    const int np = f.lanes == 8 ? (n & ~31) : 0;
    double s = np > 0 ? (double)emu_vector_part(x, y, np, f, true) : 0.0;
    for (int i = np; i < n; i++) s += (double)mul_rounded(x[i], y[i]);
    return (float)s;
}

// Replays the vector exponential step by step with the chosen fusing: z rounds a scaled x, n
// recovers that integer, b is x reduced by n in two parts, and a polynomial j in b is scaled by k,
// built by shifting z's bits into the float exponent field.
float emu_expf(float x, bool fused) {
    const float r = from_bits(0x4B400000u);
    const float z = madd(x, from_bits(0x3FB8AA3Bu), r, fused);
    const float n = z - r;
    const float b = madd(-n, from_bits(0x35BFBE8Eu), madd(-n, from_bits(0x3F317200u), x, fused), fused);
    const uint32_t e = bits(z) << 23;
    const float k = from_bits(e + 0x3F800000u);
    const float u = mul_rounded(b, b);
    const float j = madd(madd(madd(from_bits(0x3C072010u), b, from_bits(0x3D2B9F17u), fused), u,
                              madd(from_bits(0x3E2AAF33u), b, from_bits(0x3EFFFEDBu), fused), fused),
                         u, mul_rounded(from_bits(0x3F7FFFF6u), b), fused);
    // The negated test also sends a NaN n down this plain path.
    if (!(std::fabs(n) > 126.0f)) return madd(j, k, k, fused);
    // Out of range the scale is split in two by the sign of n, so that neither factor overflows or
    // underflows by itself.
    const uint32_t g = n <= 0.0f ? 0x82000000u : 0u;
    const float s1 = from_bits(g + 0x7F000000u);
    const float s2 = from_bits(e - g);
    // Far out of range the squared factor alone settles the result.
    if (std::fabs(n) > 192.0f) return s1 * s1;
    return madd(s2, j, s2, fused) * s1;
}

// The exponential of the single-value leftovers: double exp narrowed once to float.
float scalar_expf(float v) {
    return (float)std::exp((double)v);
}

// Full groups of lanes use the emulated vector exponential with 1 + e; leftovers use the scalar
// exponential with e + 1. A null g gives SiLU; otherwise each result is multiplied by g, as in
// SwiGLU.
void emu_silu(int n, float *y, const float *x, const float *g, Form f) {
    int i = 0;
    for (; i + f.lanes <= n; i += f.lanes) {
        for (int l = 0; l < f.lanes; l++) {
            const float q = x[i + l] / (1.0f + emu_expf(0.0f - x[i + l], f.fused));
            y[i + l] = g ? q * g[i + l] : q;
        }
    }
    for (; i < n; i++) {
        const float q = x[i] / (scalar_expf(-x[i]) + 1.0f);
        y[i] = g ? q * g[i] : q;
    }
}

// Stores y = x - mean; each full group's rounded squares are summed in float with the row lane
// order before joining a double sum, leftovers join directly. Returns sum / n, so n = 0 gives NaN.
double emu_variance(int n, float *y, const float *x, float mean, Form f) {
    double sum = 0.0;
    int i = 0;
    for (; i + f.lanes <= n; i += f.lanes) {
        float sq[8];
        for (int l = 0; l < f.lanes; l++) {
            y[i + l] = x[i + l] - mean;
            sq[l] = mul_rounded(y[i + l], y[i + l]);
        }
        sum += (double)lane_sum_row(sq, f.lanes);
    }
    for (; i < n; i++) {
        y[i] = x[i] - mean;
        sum += (double)mul_rounded(y[i], y[i]);
    }
    return sum / (double)n;
}

// Stores each exponential in y and returns their sum, not normalised: full groups sum in float in
// the row lane order, then join the double; n = 0 returns 0.
double emu_soft_max(int n, float *y, const float *x, float max, Form f) {
    double sum = 0.0;
    int i = 0;
    for (; i + f.lanes <= n; i += f.lanes) {
        for (int l = 0; l < f.lanes; l++) y[i + l] = emu_expf(x[i + l] - max, f.fused);
        sum += (double)lane_sum_row(y + i, f.lanes);
    }
    for (; i < n; i++) {
        y[i] = scalar_expf(x[i] - max);
        sum += (double)y[i];
    }
    return sum;
}

// ---- data --------------------------------------------------------------------------

std::vector<float> random_floats(int n, float lo, float hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v((size_t)n);
    for (float &f : v) f = dist(rng);
    return v;
}

// Bitwise equality, so that NaNs and signed zeros count.
::testing::AssertionResult same_bits(const float *a, const float *b, int n) {
    for (int i = 0; i < n; i++) {
        if (bits(a[i]) != bits(b[i])) {
            return ::testing::AssertionFailure()
                   << "index " << i << ": " << a[i] << " (0x" << std::hex << bits(a[i]) << ") vs " << b[i]
                   << " (0x" << bits(b[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(float a, float b) {
    return same_bits(&a, &b, 1);
}

// Rows start one float past an aligned address, so no vector load is aligned.
template <typename T>
struct Row {
    std::vector<T> store;
    T *p;
    // Even for n = 0 the store holds one element, so p is a valid pointer one past its start.
    explicit Row(int n) : store((size_t)n + 1), p(store.data() + 1) {}
};

class CpuTest : public ::testing::Test {
  protected:
    // Runs tesk_cpu_init once before the fixture's tests; the tests declared with plain TEST do
    // not get it.
    static void SetUpTestSuite() { tesk_cpu_init(); }
};

// ---- set-up: must run first, before any other test has called tesk_cpu_init ----

TEST(CpuInit, ConcurrentFirstCallsFillTheTables) {
    std::vector<std::thread> threads;
    // Eight threads race to make the first call; joining them means every call has returned before
    // the tables are read.
    for (int t = 0; t < 8; t++) threads.emplace_back([] { tesk_cpu_init(); });
    for (std::thread &t : threads) t.join();
    // Every caller returns only once the set-up is complete.
    EXPECT_EQ(tesk_table_f32_f16[0x3C00], 1.0f);
    EXPECT_EQ(tesk_table_f32_f16[0xFBFF], -65504.0f);
    EXPECT_EQ(tesk_table_f32_e8m0_half[128], 1.0f);
    EXPECT_EQ(tesk_table_f32_ue4m3_half[126], 224.0f);
    EXPECT_EQ(tesk_table_gelu_f16[0x3C00], tesk_fp32_to_fp16(0.84130859375f));
}

// For each of the 65536 patterns the table must equal the core conversion bit for bit; for NaNs
// only NaN-ness and the sign are required, the half's bit 15 reappearing as the float's bit 31.
TEST_F(CpuTest, HalfTableMatchesTheCoreConversionForEveryPattern) {
    for (uint32_t h = 0; h < 65536; h++) {
        const float core = tesk_fp16_to_fp32((tesk_fp16_t)h);
        const float table = tesk_table_f32_f16[h];
        if (std::isnan(core)) {
            ASSERT_TRUE(std::isnan(table)) << h;
            ASSERT_EQ(bits(table) >> 31, h >> 15) << h;
        } else {
            ASSERT_EQ(bits(table), bits(core)) << h;
        }
    }
    EXPECT_EQ(bits(tesk_table_f32_f16[0x0000]), 0u);
    EXPECT_EQ(bits(tesk_table_f32_f16[0x8000]), 0x80000000u);
    // The smallest positive subnormal half, 2^-24.
    EXPECT_EQ(tesk_table_f32_f16[0x0001], std::ldexp(1.0f, -24));
    EXPECT_EQ(tesk_table_f32_f16[0x7BFF], 65504.0f);
    EXPECT_EQ(tesk_table_f32_f16[0x7C00], INFINITY);
    EXPECT_EQ(tesk_table_f32_f16[0xFC00], -INFINITY);
    EXPECT_TRUE(std::isnan(tesk_table_f32_f16[0x7E00]));
}

TEST_F(CpuTest, ScaleTables) {
    EXPECT_EQ(tesk_table_f32_e8m0_half[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(tesk_table_f32_e8m0_half[1], std::ldexp(1.0f, -127));
    EXPECT_EQ(tesk_table_f32_e8m0_half[127], 0.5f);
    EXPECT_EQ(tesk_table_f32_e8m0_half[128], 1.0f);
    EXPECT_EQ(tesk_table_f32_e8m0_half[255], std::ldexp(1.0f, 127));
    // Entry i equals 2^(i-128) for all 256 indices, so 128 maps to 1 and 127 to 0.5.
    for (int i = 0; i < 256; i++) EXPECT_EQ(tesk_table_f32_e8m0_half[i], std::ldexp(1.0f, i - 128)) << i;

    struct {
        int index;
        float value;
    } ue4m3[] = {{0, 0.0f},
                 {127, 0.0f},
                 {8, std::ldexp(1.0f, -7)},
                 {1, std::ldexp(1.0f, -10)},
                 {126, 224.0f},
                 {255, 240.0f},
                 {128, 0.0f},
                 {0x38, 0.5f},   // e = 7, m = 0: 1.0 halved
                 {0x3C, 0.75f},  // e = 7, m = 4: 1.5 halved
                 {7, 7.0f * std::ldexp(1.0f, -10)}};
    // Entries 127 and 128 both read 0, while 126 and 255 read 224 and 240.
    for (const auto &c : ue4m3) EXPECT_EQ(tesk_table_f32_ue4m3_half[c.index], c.value) << c.index;
    // Bit 7 carries nothing except through entry 127.
    for (int i = 0; i < 127; i++)
        EXPECT_EQ(tesk_table_f32_ue4m3_half[i], tesk_table_f32_ue4m3_half[i + 128]) << i;
}

// Double-precision tanh form of GELU, the truth the table entries are measured against.
double gelu_exact(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}
double gelu_quick_exact(double x) {
    return x / (1.0 + std::exp(-1.702 * x));
}

TEST_F(CpuTest, GeluTablesHoldHalfRoundedValues) {
    EXPECT_EQ(tesk_table_f32_f16[tesk_table_gelu_f16[tesk_fp32_to_fp16(1.0f)]], 0.84130859375f);
    EXPECT_EQ(tesk_table_gelu_f16[0x0000], 0x0000);
    EXPECT_EQ(tesk_table_f32_f16[tesk_table_gelu_f16[tesk_fp32_to_fp16(-1.0f)]],
              tesk_fp16_to_fp32(tesk_fp32_to_fp16((float)gelu_exact(-1.0))));
    EXPECT_EQ(tesk_table_gelu_f16[0x7C00], 0x7C00);  // GELU(+inf) = +inf
    // The mask drops the sign, so a NaN of either sign passes.
    EXPECT_EQ(tesk_table_gelu_f16[0x7E00] & 0x7FFF, 0x7E00);
    EXPECT_EQ(tesk_table_gelu_quick_f16[0x0000], 0x0000);
    // Every finite entry is within one half step of the true value, plus the float formula's own error
    // (t + 1 cancels for large negative x, leaving |x| times a float step of t).
    for (uint32_t h = 0; h < 65536; h++) {
        const float x = tesk_table_f32_f16[h];
        // Skips infinities, NaNs and values beyond ±10.
        if (!std::isfinite(x) || std::fabs(x) > 10.0f) continue;
        const double g = tesk_table_f32_f16[tesk_table_gelu_f16[h]];
        const double q = tesk_table_f32_f16[tesk_table_gelu_quick_f16[h]];
        const double gr = gelu_exact(x), qr = gelu_quick_exact(x);
        ASSERT_NEAR(g, gr, std::fabs(gr) * 1.0e-3 + std::fabs(x) * 1.0e-7 + 1.0e-7)
            << "gelu of half 0x" << std::hex << h;
        ASSERT_NEAR(q, qr, std::fabs(qr) * 1.0e-3 + 1.0e-7) << "quick gelu of half 0x" << std::hex << h;
    }
}

TEST_F(CpuTest, FusionSwitchReading) {
    struct {
        const char *value;
        bool disabled;
    } cases[] = {{"1", true}, {"01", true},   {" 1", true},  {"2", false},    {"0", false},
                 {"", false}, {"yes", false}, {"-1", false}, {nullptr, false}};
    // Only strings reading as 1 disable fusion, leading zero or space allowed; 2, 0, the empty
    // string, words, -1 and an unset variable do not.
    for (const auto &c : cases)
        EXPECT_EQ(tesk_cpu_fusion_disabled_by(c.value), c.disabled) << (c.value ? c.value : "(unset)");
    // The global flag must agree with the current environment variable read through the same
    // function.
    EXPECT_EQ(tesk_cpu_disable_fusion, tesk_cpu_fusion_disabled_by(getenv("TESK_CPU_DISABLE_FUSION")));
}

TEST(CpuProbes, AnswerWhatTheBuildTargets) {
    const int wide = kAvx2Build ? 1 : 0;
    // SSE3 and SSSE3 report 1 in either build; the AVX family, F16C, FMA and BMI2 follow the
    // build.
    EXPECT_EQ(tesk_cpu_has_sse3(), 1);
    EXPECT_EQ(tesk_cpu_has_ssse3(), 1);
    EXPECT_EQ(tesk_cpu_has_avx(), wide);
    EXPECT_EQ(tesk_cpu_has_avx2(), wide);
    EXPECT_EQ(tesk_cpu_has_f16c(), wide);
    EXPECT_EQ(tesk_cpu_has_fma(), wide);
    EXPECT_EQ(tesk_cpu_has_bmi2(), wide);
    int (*const absent[])(void) = {
        tesk_cpu_has_avx_vnni,    tesk_cpu_has_avx512,      tesk_cpu_has_avx512_vbmi,
        tesk_cpu_has_avx512_vnni, tesk_cpu_has_avx512_bf16, tesk_cpu_has_amx_int8,
        tesk_cpu_has_neon,        tesk_cpu_has_arm_fma,     tesk_cpu_has_fp16_va,
        tesk_cpu_has_matmul_int8, tesk_cpu_has_sve,         tesk_cpu_has_dotprod,
        tesk_cpu_get_sve_cnt,     tesk_cpu_has_sme,         tesk_cpu_has_sme2,
        tesk_cpu_has_riscv_v,     tesk_cpu_get_rvv_vlen,    tesk_cpu_has_vsx,
        tesk_cpu_has_vxe,         tesk_cpu_has_wasm_simd,   tesk_cpu_has_sgemm};
    // Every other probe reports 0, including the SVE count and the RVV length.
    for (auto probe : absent) EXPECT_EQ(probe(), 0);
}

// ---- row converters ----------------------------------------------------------------

TEST_F(CpuTest, HalfRowsRoundTripAtEverySize) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        // A different seed per size, spread over a range wider than the largest finite half.
        std::vector<float> src = random_floats(n, -70000.0f, 70000.0f, 11 + n);
        // Every fifth value is scaled by 2^-30, pushing it into the subnormal halves or down to
        // zero.
        for (int i = 0; i < n; i += 5) src[i] = std::ldexp(src[i], -30);  // subnormal and flushed halves too
        Row<tesk_fp16_t> half(n);
        Row<float> back(n);
        tesk_cpu_fp32_to_fp16(src.data(), half.p, n);
        tesk_cpu_fp16_to_fp32(half.p, back.p, n);
        for (int i = 0; i < n; i++) {
            // The row converter must give the scalar conversion's half for every element, and the
            // widening must give the scalar widening's bits.
            ASSERT_EQ(half.p[i], tesk_fp32_to_fp16(src[i])) << i;
            ASSERT_EQ(bits(back.p[i]), bits(tesk_fp16_to_fp32(half.p[i]))) << i;
        }
    }
}

TEST_F(CpuTest, HalfRowRoundingEdges) {
    const float cases[] = {65520.0f,
                           65519.0f,
                           std::ldexp(1.0f, -25),
                           1.0f + std::ldexp(1.0f, -11),
                           1.0f + 3.0f * std::ldexp(1.0f, -11),
                           -0.0f,
                           INFINITY,
                           -INFINITY,
                           3.0f * std::ldexp(1.0f, -26)};
    // 65520 overflows to infinity while 65519 stays at the largest finite half; 2^-25 is a tie
    // between 0 and 0x0001 and goes to even 0; 1 + 2^-11 ties to 0x3C00 and 1 + 3*2^-11 to 0x3C02;
    // 3*2^-26 is 0.75 of the smallest subnormal and rounds up to 0x0001.
    const tesk_fp16_t expect[] = {0x7C00, 0x7BFF, 0x0000, 0x3C00, 0x3C02, 0x8000, 0x7C00, 0xFC00, 0x0001};
    const int m = sizeof(cases) / sizeof(cases[0]);
    // Each case at every position of a 15-value row: through the 8-wide, 4-wide and single-value paths.
    for (int pos = 0; pos < 15; pos++) {
        for (int c = 0; c < m; c++) {
            float row[15] = {};
            tesk_fp16_t out[15];
            row[pos] = cases[c];
            tesk_cpu_fp32_to_fp16(row, out, 15);
            ASSERT_EQ(out[pos], expect[c]) << "case " << c << " at " << pos;
        }
        // NaN: the scalar path gives the canonical quiet NaN with its sign; the vector path any quiet NaN.
        float row[15] = {};
        tesk_fp16_t out[15];
        row[pos] = from_bits(0xFFC00001u);
        tesk_cpu_fp32_to_fp16(row, out, 15);
        // In a 15-value row the AVX2 build covers positions 0 to 11 with an 8-wide and a 4-wide
        // step, leaving 12 to 14 to the scalar path; without AVX2 every position must give exactly
        // 0xFE00.
        if (pos >= 12 || !kAvx2Build) {
            EXPECT_EQ(out[pos], 0xFE00) << pos;
        }
        // Any position must at least set the sign, every exponent bit and the quiet bit.
        EXPECT_EQ(out[pos] & 0xFE00, 0xFE00) << pos;
    }
}

// The row conversion gives the scalar conversion's bits for every half's
// value, the ties halfway to its neighbours (to even), the floats just
// either side of those, the range's edges and random bit patterns; NaNs
// stay NaNs of their sign (their payload is the build's).
TEST_F(CpuTest, HalfRowMatchesScalarConversionEverywhere) {
    std::vector<float> src;
    for (uint32_t h = 0; h < 0x7C00; h++) {
        const float v = tesk_cpu_lookup_fp16((tesk_fp16_t)h);
        // The midpoint is formed in double, where it is exact, so tie lands on the halfway point
        // and its two float neighbours fall on either side of it.
        const float tie = (float)(((double)v + (double)tesk_cpu_lookup_fp16((tesk_fp16_t)(h + 1))) / 2);
        for (float u : {v, tie, std::nextafter(tie, 0.0f), std::nextafter(tie, INFINITY)}) {
            src.push_back(u);
            src.push_back(-u);
        }
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> any;
    for (int k = 0; k < 50000; k++) src.push_back(from_bits(any(rng)));
    // The infinities, the largest float, the smallest subnormal float, and NaNs with payloads.
    for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x00000001u, 0x7FC00001u, 0xFF800001u})
        src.push_back(from_bits(b));
    const int64_t n = (int64_t)src.size();
    std::vector<tesk_fp16_t> got((size_t)n);
    tesk_cpu_fp32_to_fp16(src.data(), got.data(), n);
    for (int64_t i = 0; i < n; i++) {
        const tesk_fp16_t want = tesk_cpu_compute_fp32_to_fp16(src[(size_t)i]);
        if (std::isnan(src[(size_t)i])) {
            // For NaN only the sign, exponent and quiet bits must agree.
            ASSERT_EQ(got[(size_t)i] & 0xFE00, want & 0xFE00) << i;
        } else {
            ASSERT_EQ(got[(size_t)i], want) << std::hexfloat << src[(size_t)i];
        }
    }
}

TEST_F(CpuTest, BFloat16RowsAtEverySize) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        std::vector<float> src = random_floats(n, -3.0e38f, 3.0e38f, 23 + n);
        const uint32_t specials[] = {0x3F808000u, 0x3F818000u, 0x7FC00001u, 0x7F800001u, 0xFF800001u,
                                     0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x00000001u, 0x80000000u};
        // Every third element takes the next of the ten special patterns in turn.
        for (int i = 0; i < n; i += 3) src[i] = from_bits(specials[(i / 3) % 10]);
        Row<tesk_bf16_t> half(n);
        Row<float> back(n);
        tesk_cpu_fp32_to_bf16(src.data(), half.p, n);
        tesk_cpu_bf16_to_fp32(half.p, back.p, n);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(half.p[i], tesk_fp32_to_bf16(src[i])) << i;
            // Widening is exact: the float's bits are the 16 stored bits shifted up by 16.
            ASSERT_EQ(bits(back.p[i]), (uint32_t)half.p[i] << 16) << i;
        }
    }
    float edge[4] = {1.0f + std::ldexp(1.0f, -8), from_bits(0x7FC00001u), from_bits(0x7F800001u),
                     from_bits(0xFFFFFFFFu)};
    tesk_bf16_t out[4];
    tesk_cpu_fp32_to_bf16(edge, out, 4);
    // 1 + 2^-8 is half a bfloat16 step above 1, a tie that goes to even 0x3F80; the quiet NaN with
    // a payload and the signalling NaN both become 0x7FC0, and all-ones keeps its sign as 0xFFFF.
    EXPECT_EQ(out[0], 0x3F80);
    EXPECT_EQ(out[1], 0x7FC0);
    EXPECT_EQ(out[2], 0x7FC0);
    EXPECT_EQ(out[3], 0xFFFF);
}

TEST_F(CpuTest, IntegerAndCopyRows) {
    const float in[] = {2.9f, -2.9f, 3.0e9f, -3.0e9f, NAN, -2147483648.0f, 2147483520.0f, -0.5f, INFINITY};
    // Conversion truncates toward zero; out-of-range values, NaN and infinity give INT32_MIN,
    // while -2^31 and 2147483520 convert exactly and -0.5 gives 0.
    const int32_t expect[] = {2, -2, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 2147483520, 0, INT32_MIN};
    int32_t out[9];
    tesk_cpu_fp32_to_i32(in, out, 9);
    for (int i = 0; i < 9; i++) EXPECT_EQ(out[i], expect[i]) << i;

    std::vector<float> src = random_floats(257, -1.0f, 1.0f, 5), dst(257, 0.0f);
    tesk_cpu_fp32_to_fp32(src.data(), dst.data(), 257);
    EXPECT_TRUE(same_bits(src.data(), dst.data(), 257));
    // With n = 0 a null dst must be left alone.
    tesk_cpu_fp32_to_fp32(src.data(), nullptr, 0);
}

// ---- dot products ------------------------------------------------------------------

double dot_reference(const float *x, const float *y, int n, double *abs_sum) {
    // The exact sum in double, plus the sum of product magnitudes that scales the tolerance.
    double s = 0.0, a = 0.0;
    for (int i = 0; i < n; i++) {
        s += (double)x[i] * (double)y[i];
        a += std::fabs((double)x[i] * (double)y[i]);
    }
    *abs_sum = a;
    return s;
}

enum class DotType { F32, F16, BF16 };

struct DotCase {
    DotType type;
    const char *name;
    tesk_vec_dot_t simd;
    tesk_vec_dot_t generic;
    float (*emulate)(const float *, const float *, int, Form);
};

const DotCase kDotCases[] = {
    {DotType::F32, "f32", tesk_vec_dot_f32, tesk_vec_dot_f32_generic, emu_dot_f32},
    {DotType::F16, "f16", tesk_vec_dot_f16, tesk_vec_dot_f16_generic, emu_dot_f16},
    {DotType::BF16, "bf16", tesk_vec_dot_bf16, tesk_vec_dot_bf16_generic, emu_dot_bf16},
};

// Rows of one type with their exact float values beside them.
struct DotRows {
    Row<float> f32x, f32y;
    Row<uint16_t> hx, hy;
    // Values after the round trip through the storage type, so the references multiply exactly
    // what the kernel reads.
    std::vector<float> wx, wy;  // the values the kernel actually multiplies
    DotRows(DotType type, int n, uint32_t seed)
        : f32x(n), f32y(n), hx(n), hy(n), wx((size_t)n), wy((size_t)n) {
        std::vector<float> a = random_floats(n, -1.0f, 1.0f, seed),
                           b = random_floats(n, -1.0f, 1.0f, seed + 1000);
        for (int i = 0; i < n; i++) {
            switch (type) {
                case DotType::F32:
                    f32x.p[i] = wx[i] = a[i], f32y.p[i] = wy[i] = b[i];
                    break;
                case DotType::F16:
                    hx.p[i] = tesk_fp32_to_fp16(a[i]), hy.p[i] = tesk_fp32_to_fp16(b[i]);
                    wx[i] = tesk_fp16_to_fp32(hx.p[i]), wy[i] = tesk_fp16_to_fp32(hy.p[i]);
                    break;
                case DotType::BF16:
                    hx.p[i] = tesk_fp32_to_bf16(a[i]), hy.p[i] = tesk_fp32_to_bf16(b[i]);
                    wx[i] = tesk_bf16_to_fp32(hx.p[i]), wy[i] = tesk_bf16_to_fp32(hy.p[i]);
                    break;
            }
        }
    }
    const void *x(DotType t) const { return t == DotType::F32 ? (const void *)f32x.p : (const void *)hx.p; }
    const void *y(DotType t) const { return t == DotType::F32 ? (const void *)f32y.p : (const void *)hy.p; }
};

TEST_F(CpuTest, DotProductsAtEverySize) {
    for (const DotCase &c : kDotCases) {
        for (int n : kSizes) {
            SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
            DotRows rows(c.type, n, 100 + n);
            // NAN is the starting value, so an output the kernel never writes fails the
            // comparisons.
            float simd = NAN, generic = NAN;
            c.simd(n, &simd, 0, rows.x(c.type), 0, rows.y(c.type), 0, 1);
            c.generic(n, &generic, 0, rows.x(c.type), 0, rows.y(c.type), 0, 1);

            double abs_sum;
            const double ref = dot_reference(rows.wx.data(), rows.wy.data(), n, &abs_sum);
            // The tolerance follows the sum of magnitudes, not the result, since cancellation can
            // leave the result near zero.
            const double tol = 1.0e-6 * abs_sum + 1.0e-30;
            EXPECT_NEAR(simd, ref, tol);
            EXPECT_NEAR(generic, ref, tol);
            // The exact partial-sum order of this build, and of the portable arithmetic.
            EXPECT_TRUE(same_bits(simd, c.emulate(rows.wx.data(), rows.wy.data(), n, kBuildForm)));
            EXPECT_TRUE(same_bits(generic, c.emulate(rows.wx.data(), rows.wy.data(), n, kCompatForm)));
            // Without AVX2 both forms take the compat path and must agree bit for bit.
            if (!kAvx2Build) {
                EXPECT_TRUE(same_bits(simd, generic));
            }
            if (n == 0) {
                // An empty row gives positive zero.
                EXPECT_EQ(bits(simd), 0u);
            }
        }
    }
}

// A product too small to survive addition to 1 shows where the leftovers enter the sum.
TEST_F(CpuTest, DotLeftoverJoinsAfterTheVectorSum) {
    std::vector<float> x(33, 0.0f), y(33, 1.0f);
    x[0] = 1.0f;
    // For n = 33, elements 0 and 1 fall in the 32-wide vector part and element 32 is the leftover.
    x[1] = std::ldexp(1.0f, -24);
    x[32] = std::ldexp(1.0f, -24);
    float s;
    tesk_vec_dot_f32(33, &s, 0, x.data(), 0, y.data(), 0, 1);
    // Vector part: 1 + 2^-24 rounds to 1 in any order; the leftover 2^-24 again rounds away.
    EXPECT_EQ(s, 1.0f);
    // Half and bfloat16 totals are carried in double, so the small terms survive until the final rounding.
    std::vector<tesk_fp16_t> hx(33, 0), hy(33, 0x3C00);
    hx[0] = 0x3C00;
    hx[32] = 0x3C00;
    tesk_vec_dot_f16(33, &s, 0, hx.data(), 0, hy.data(), 0, 1);
    // The two ones at 0 and 32 give exactly 2 once the leftover joins the double total.
    EXPECT_EQ(s, 2.0f);
}

TEST_F(CpuTest, DotProductsOfLargeMagnitudes) {
    // Values near the half range: products overflow float in no order, and the sums stay finite.
    const int n = 1500;
    std::vector<tesk_fp16_t> hx(n), hy(n);
    for (int i = 0; i < n; i++)
        hx[i] = tesk_fp32_to_fp16((i % 2 ? -1.0f : 1.0f) * 60000.0f), hy[i] = tesk_fp32_to_fp16(60000.0f);
    float s;
    tesk_vec_dot_f16(n, &s, 0, hx.data(), 0, hy.data(), 0, 1);
    const double prod = (double)tesk_fp16_to_fp32(hx[0]) * tesk_fp16_to_fp32(hy[0]);
    // With n even, 750 positive and 750 negative products of equal size cancel to 0.
    EXPECT_EQ(s, 0.0f);
    // Flipping element 1499 makes it 751 positive against 749 negative, leaving two products.
    hx[n - 1] = hx[0];
    tesk_vec_dot_f16(n, &s, 0, hx.data(), 0, hy.data(), 0, 1);
    EXPECT_NEAR(s, 2.0 * prod, 2.0 * prod * 1e-6);
}

// ---- vector exponential -------------------------------------------------------------

std::vector<float> apply_v_expf(const std::vector<float> &x) {
    std::vector<float> y(x.size());
    size_t i = 0;
    // Full groups of TESK_F32_EPR values go straight through the vector exponential.
    for (; i + TESK_F32_EPR <= x.size(); i += TESK_F32_EPR)
        tesk_f32x_store(&y[i], tesk_v_expf(tesk_f32x_load(&x[i])));
    // Pad the last group with zeros so every input goes through the vector form.
    if (i < x.size()) {
        float in[TESK_F32_EPR] = {}, out[TESK_F32_EPR];
        for (size_t j = i; j < x.size(); j++) in[j - i] = x[j];
        tesk_f32x_store(out, tesk_v_expf(tesk_f32x_load(in)));
        for (size_t j = i; j < x.size(); j++) y[j] = out[j - i];
    }
    return y;
}

TEST_F(CpuTest, VectorExponentialEdges) {
    struct {
        float x;
        float lo, hi;  // expected range
    } cases[] = {{0.0f, 1.0f, 1.0f},
                 {88.7f, 3.2e38f, 3.4e38f},
                 {89.0f, INFINITY, INFINITY},
                 {-87.3f, 1.17e-38f, 1.22e-38f},
                 {-100.0f, 3.7e-44f, 3.9e-44f},
                 {-104.0f, 0.0f, 0.0f},
                 {-200.0f, 0.0f, 0.0f},
                 {1000.0f, INFINITY, INFINITY},
                 {-1000.0f, 0.0f, 0.0f},
                 {-INFINITY, 0.0f, 0.0f},  // masked soft-max entries
                 {INFINITY, INFINITY, INFINITY}};
    std::vector<float> in;
    for (const auto &c : cases) in.push_back(c.x);
    // Alone in a group (no wide-range lane) and mixed with lanes that need the wide-range repair.
    for (int layout = 0; layout < 2; layout++) {
        std::vector<float> x;
        for (float v : in) {
            x.push_back(v);
            // Layout 0 follows each case with TESK_F32_EPR - 1 fillers of 0.5, so its group holds
            // no other out-of-range lane; layout 1 packs the cases together.
            if (layout == 0) x.insert(x.end(), TESK_F32_EPR - 1, 0.5f);
        }
        const std::vector<float> y = apply_v_expf(x);
        // In layout 0 the cases sit every TESK_F32_EPR positions; c counts cases in both layouts.
        for (size_t i = 0, c = 0; i < x.size(); i += (layout == 0 ? TESK_F32_EPR : 1), c++) {
            SCOPED_TRACE(::testing::Message() << "x=" << x[i] << " layout " << layout);
            EXPECT_GE(y[i], cases[c].lo);
            EXPECT_LE(y[i], cases[c].hi);
            // The vector form must match the build's emulation and the generic form the unfused
            // emulation, bit for bit.
            EXPECT_TRUE(same_bits(y[i], emu_expf(x[i], kBuildForm.fused)));
            EXPECT_TRUE(same_bits(tesk_v_expf_generic(x[i]), emu_expf(x[i], false)));
        }
    }
}

TEST_F(CpuTest, VectorExponentialAccuracyAndExactOrder) {
    // 20000 values over a wide range that reaches both out-of-range paths, plus 4000 near zero.
    std::vector<float> x = random_floats(20000, -110.0f, 95.0f, 7);
    const std::vector<float> more = random_floats(4000, -2.0f, 2.0f, 8);
    x.insert(x.end(), more.begin(), more.end());
    const std::vector<float> y = apply_v_expf(x);
    for (size_t i = 0; i < x.size(); i++) {
        ASSERT_TRUE(same_bits(y[i], emu_expf(x[i], kBuildForm.fused))) << x[i];
        ASSERT_TRUE(same_bits(tesk_v_expf_generic(x[i]), emu_expf(x[i], false))) << x[i];
        const double ref = std::exp((double)x[i]);
        // The relative bound is checked only where the true value lies in the normal float range
        // and below the overflow edge.
        if (ref > 1.2e-38 && ref < 3.0e38) {
            ASSERT_NEAR(y[i], ref, ref * 4.0e-7) << x[i];
        }
    }
}

// ---- activation and normalisation rows -----------------------------------------------

std::vector<float> activation_inputs(int n, uint32_t seed) {
    std::vector<float> x = random_floats(n, -12.0f, 12.0f, seed);
    const float extremes[] = {-1000.0f, 1000.0f, -88.0f, 90.0f, -0.0f, 0.0f, -150.0f, 200.0f};
    // Every seventh element cycles through the extremes, including both zeros and values far past
    // the exponential's range.
    for (int i = 0; i < n; i += 7) x[i] = extremes[(i / 7) % 8];
    return x;
}

double silu_ref(double x) {
    return x / (1.0 + std::exp(-x));
}

TEST_F(CpuTest, SiluAndSwigluRows) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<float> xs = activation_inputs(n, 300 + n),
                                 gs = random_floats(n, -2.0f, 2.0f, 400 + n);
        Row<float> x(n), g(n), y(n), yg(n), e(n);
        std::copy(xs.begin(), xs.end(), x.p);
        std::copy(gs.begin(), gs.end(), g.p);

        tesk_vec_silu_f32(n, y.p, x.p);
        emu_silu(n, e.p, x.p, nullptr, kBuildForm);
        EXPECT_TRUE(same_bits(y.p, e.p, n));
        tesk_vec_silu_f32_generic(n, yg.p, x.p);
        emu_silu(n, e.p, x.p, nullptr, kCompatForm);
        EXPECT_TRUE(same_bits(yg.p, e.p, n));
        for (int i = 0; i < n; i++) {
            ASSERT_FALSE(std::isnan(y.p[i])) << x.p[i];
            ASSERT_NEAR(y.p[i], silu_ref(x.p[i]), std::fabs(silu_ref(x.p[i])) * 1.0e-6 + 1.0e-40) << x.p[i];
            // For x at or above 100 the result must be x exactly.
            if (x.p[i] >= 100.0f) {
                ASSERT_EQ(y.p[i], x.p[i]);
            }
            // Far-negative inputs give zero or a tiny negative value, never NaN.
            if (x.p[i] <= -150.0f) {
                ASSERT_TRUE(y.p[i] <= 0.0f && y.p[i] > -1.0e-30f) << y.p[i];
            }
        }

        tesk_vec_swiglu_f32(n, y.p, x.p, g.p);
        emu_silu(n, e.p, x.p, g.p, kBuildForm);
        EXPECT_TRUE(same_bits(y.p, e.p, n));
        tesk_vec_swiglu_f32_generic(n, yg.p, x.p, g.p);
        emu_silu(n, e.p, x.p, g.p, kCompatForm);
        EXPECT_TRUE(same_bits(yg.p, e.p, n));
        for (int i = 0; i < n; i++) {
            const double ref = silu_ref(x.p[i]) * g.p[i];
            ASSERT_NEAR(y.p[i], ref, std::fabs(ref) * 1.0e-6 + 1.0e-40) << x.p[i];
        }

        // In place: y = x.
        std::vector<float> expect(y.p, y.p + n);
        // e gets the out-of-place result, then x is overwritten by the in-place call and must
        // match it bit for bit.
        tesk_vec_silu_f32(n, e.p, x.p);
        expect.assign(e.p, e.p + n);
        tesk_vec_silu_f32(n, x.p, x.p);
        EXPECT_TRUE(same_bits(x.p, expect.data(), n));
    }
}

TEST_F(CpuTest, CenterVarianceRows) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<float> xs = random_floats(n, -3.0f, 5.0f, 500 + n);
        Row<float> x(n), y(n), e(n);
        std::copy(xs.begin(), xs.end(), x.p);
        double mean_d = 0.0;
        for (float v : xs) mean_d += v;
        // The mean is summed in double and narrowed; the guard keeps n = 0 from dividing by zero.
        const float mean = n ? (float)(mean_d / n) : 0.0f;

        const double var = tesk_vec_center_variance_f32(n, y.p, x.p, mean);
        const double emu = emu_variance(n, e.p, x.p, mean, kBuildForm);
        if (n == 0) {
            // An empty row divides 0 by 0 and gives NaN, as the emulation does.
            EXPECT_TRUE(std::isnan(var));
            continue;
        }
        EXPECT_EQ(var, emu);
        EXPECT_TRUE(same_bits(y.p, e.p, n));
        const double gen = tesk_vec_center_variance_f32_generic(n, y.p, x.p, mean);
        EXPECT_EQ(gen, emu_variance(n, e.p, x.p, mean, kCompatForm));
        double ref = 0.0;
        for (int i = 0; i < n; i++) {
            // Centring is a single float subtraction, so it must be exact.
            ASSERT_EQ(y.p[i], x.p[i] - mean);
            ref += ((double)x.p[i] - mean) * ((double)x.p[i] - mean);
        }
        ref /= n;
        EXPECT_NEAR(var, ref, ref * 1.0e-6);
        EXPECT_NEAR(gen, ref, ref * 1.0e-6);
    }
}

TEST_F(CpuTest, SoftMaxRows) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        // Wide spread: some lanes underflow to zero and go through the wide-range repair.
        const std::vector<float> xs = random_floats(n, -150.0f, 20.0f, 600 + n);
        Row<float> x(n), y(n), e(n);
        std::copy(xs.begin(), xs.end(), x.p);
        float max = -INFINITY;
        for (float v : xs) max = std::max(max, v);

        const double sum = tesk_vec_soft_max_f32(n, y.p, x.p, max);
        // The returned sum is the unnormalised total of the exponentials, compared exactly with
        // the emulation's.
        EXPECT_EQ(sum, emu_soft_max(n, e.p, x.p, max, kBuildForm));
        EXPECT_TRUE(same_bits(y.p, e.p, n));
        Row<float> yg(n);
        const double gen = tesk_vec_soft_max_f32_generic(n, yg.p, x.p, max);
        EXPECT_EQ(gen, emu_soft_max(n, e.p, x.p, max, kCompatForm));
        // Without AVX2 the vector and generic rows take the same path and must agree bit for bit.
        if (!kAvx2Build) {
            EXPECT_TRUE(same_bits(y.p, yg.p, n));
        }
        if (n == 0) {
            EXPECT_EQ(sum, 0.0);
            continue;
        }
        double ref = 0.0;
        for (int i = 0; i < n; i++) {
            const double r = std::exp((double)(x.p[i] - max));  // the difference is a float in the kernel too
            ref += r;
            ASSERT_GE(y.p[i], 0.0f);
            ASSERT_LE(y.p[i], 1.0f);
            // The maximum's own entry is exp(0) = 1 exactly, which is also why the sum is at least
            // 1.
            if (x.p[i] == max) {
                ASSERT_EQ(y.p[i], 1.0f);
            }
            // The relative bound is checked only for results above the smallest normal float.
            if (r > 1.2e-38) {
                ASSERT_NEAR(y.p[i], r, r * 1.0e-6);
            }
        }
        EXPECT_GE(sum, 1.0);
        EXPECT_NEAR(sum, ref, ref * 1.0e-6);
    }
}

TEST_F(CpuTest, LogSoftMaxRows) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<float> xs = random_floats(n, -30.0f, 30.0f, 700 + n);
        Row<float> y(n);
        float max = -INFINITY;
        for (float v : xs) max = std::max(max, v);
        // y receives x - max and the function returns the log of the summed exponentials of those
        // differences; an empty row sums to 0 and returns -inf.
        const double lse = tesk_vec_log_soft_max_f32(n, y.p, xs.data(), max);
        if (n == 0) {
            EXPECT_EQ(lse, -INFINITY);
            continue;
        }
        double ref = 0.0;
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(y.p[i], xs[i] - max);
            ref += std::exp((double)xs[i] - max);
        }
        // Returned in single precision, widened.
        EXPECT_EQ(lse, (double)(float)lse);
        // The bound scales with the logarithm once it passes 1.
        EXPECT_NEAR(lse, std::log(ref), 1.0e-6 * std::max(1.0, std::log(ref)));
    }
}

}  // namespace
