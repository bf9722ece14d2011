// Dot products of quantized weight rows with quantized activation rows: each
// kernel (build form and portable form) against a sum computed here from the
// dequantized weights and the activation blocks, on raw bit patterns with unit
// scales (exact integer results) and on quantized random data; and MUL_MAT
// with quantized weights through the engine, on 1 to 8 threads.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "quants-dot.h"
#include "tesk-cpu.h"
#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "type-traits.h"

namespace {

#if defined(__AVX2__)
constexpr bool kAvx2Build = true;
#else
constexpr bool kAvx2Build = false;
#endif

const tesk_fp16_t kHalfOne = 0x3C00;

struct DotCase {
    const char *name;
    tesk_type wtype;                    // weight type
    tesk_type atype;                    // activation type: q8_0, q8_1 or q8_K
    tesk_vec_dot_t build;               // the form the build's table holds
    tesk_vec_dot_t generic;             // the portable form
    bool build_runs_generic;            // the build form is the portable one (compat build, most types)
    double term_bound;                  // largest |partial term| per value and unit activation, unit scales
    void (*unit_scales)(uint8_t *blk);  // sets every scale of one weight block to 1
};

void set_half(uint8_t *p, tesk_fp16_t h) {
    memcpy(p, &h, 2);
}

void unit_d_first(uint8_t *b) {  // fp16 d at offset 0
    set_half(b, kHalfOne);
}
void unit_d_m_first(uint8_t *b) {  // fp16 d and m (or dmin) at offsets 0 and 2
    set_half(b, kHalfOne);
    set_half(b + 2, kHalfOne);
}
void unit_mxfp4(uint8_t *b) {
    b[0] = 128;  // 2^(128 - 128)
}
void unit_nvfp4(uint8_t *b) {
    memset(b, 64, 4);  // E4M3 2.0, halved
}
void unit_q2_K(uint8_t *b) {
    set_half(b + offsetof(block_q2_K, d), kHalfOne);
    set_half(b + offsetof(block_q2_K, dmin), kHalfOne);
}
void unit_q3_K(uint8_t *b) {
    set_half(b + offsetof(block_q3_K, d), kHalfOne);
}
void unit_q6_K(uint8_t *b) {
    set_half(b + offsetof(block_q6_K, d), kHalfOne);
}
void unit_tq1_0(uint8_t *b) {
    set_half(b + offsetof(block_tq1_0, d), kHalfOne);
}
void unit_tq2_0(uint8_t *b) {
    set_half(b + offsetof(block_tq2_0, d), kHalfOne);
}

void unit_iq1_m(uint8_t *b) {  // the fp16 1.0 (0x3C00) spread over the top nibbles of four words
    const int nibble[4] = {0x0, 0x0, 0xC, 0x3};
    for (int k = 0; k < 4; k++) b[48 + 2 * k + 1] = (uint8_t)((b[48 + 2 * k + 1] & 0x0F) | (nibble[k] << 4));
}

const bool kGen = !kAvx2Build;  // compat slots other than q4_0 and q1_0 run the portable form

const DotCase kCases[] = {
    {"q4_0", TESK_TYPE_Q4_0, TESK_TYPE_Q8_0, tesk_vec_dot_q4_0_q8_0, tesk_vec_dot_q4_0_q8_0_generic, false, 8,
     unit_d_first},
    {"q4_1", TESK_TYPE_Q4_1, TESK_TYPE_Q8_1, tesk_vec_dot_q4_1_q8_1, tesk_vec_dot_q4_1_q8_1_generic, kGen, 16,
     unit_d_m_first},
    {"q5_0", TESK_TYPE_Q5_0, TESK_TYPE_Q8_0, tesk_vec_dot_q5_0_q8_0, tesk_vec_dot_q5_0_q8_0_generic, kGen, 16,
     unit_d_first},
    {"q5_1", TESK_TYPE_Q5_1, TESK_TYPE_Q8_1, tesk_vec_dot_q5_1_q8_1, tesk_vec_dot_q5_1_q8_1_generic, kGen, 32,
     unit_d_m_first},
    {"q8_0", TESK_TYPE_Q8_0, TESK_TYPE_Q8_0, tesk_vec_dot_q8_0_q8_0, tesk_vec_dot_q8_0_q8_0_generic, kGen,
     128, unit_d_first},
    {"q1_0", TESK_TYPE_Q1_0, TESK_TYPE_Q8_0, tesk_vec_dot_q1_0_q8_0, tesk_vec_dot_q1_0_q8_0_generic, false, 1,
     unit_d_first},
    {"q2_0", TESK_TYPE_Q2_0, TESK_TYPE_Q8_0, tesk_vec_dot_q2_0_q8_0_generic, tesk_vec_dot_q2_0_q8_0_generic,
     true, 2, unit_d_first},
    {"mxfp4", TESK_TYPE_MXFP4, TESK_TYPE_Q8_0, tesk_vec_dot_mxfp4_q8_0, tesk_vec_dot_mxfp4_q8_0_generic, kGen,
     12, unit_mxfp4},
    {"nvfp4", TESK_TYPE_NVFP4, TESK_TYPE_Q8_0, tesk_vec_dot_nvfp4_q8_0, tesk_vec_dot_nvfp4_q8_0_generic, kGen,
     12, unit_nvfp4},
    {"q2_K", TESK_TYPE_Q2_K, TESK_TYPE_Q8_K, tesk_vec_dot_q2_K_q8_K, tesk_vec_dot_q2_K_q8_K_generic, kGen, 60,
     unit_q2_K},
    {"q3_K", TESK_TYPE_Q3_K, TESK_TYPE_Q8_K, tesk_vec_dot_q3_K_q8_K, tesk_vec_dot_q3_K_q8_K_generic, kGen,
     224, unit_q3_K},
    {"q4_K", TESK_TYPE_Q4_K, TESK_TYPE_Q8_K, tesk_vec_dot_q4_K_q8_K, tesk_vec_dot_q4_K_q8_K_generic, kGen,
     1008, unit_d_m_first},
    {"q5_K", TESK_TYPE_Q5_K, TESK_TYPE_Q8_K, tesk_vec_dot_q5_K_q8_K, tesk_vec_dot_q5_K_q8_K_generic, kGen,
     2016, unit_d_m_first},
    {"q6_K", TESK_TYPE_Q6_K, TESK_TYPE_Q8_K, tesk_vec_dot_q6_K_q8_K, tesk_vec_dot_q6_K_q8_K_generic, kGen,
     12160, unit_q6_K},
    {"tq1_0", TESK_TYPE_TQ1_0, TESK_TYPE_Q8_K, tesk_vec_dot_tq1_0_q8_K, tesk_vec_dot_tq1_0_q8_K_generic, kGen,
     3, unit_tq1_0},
    {"tq2_0", TESK_TYPE_TQ2_0, TESK_TYPE_Q8_K, tesk_vec_dot_tq2_0_q8_K, tesk_vec_dot_tq2_0_q8_K_generic, kGen,
     4, unit_tq2_0},
    {"iq4_nl", TESK_TYPE_IQ4_NL, TESK_TYPE_Q8_0, tesk_vec_dot_iq4_nl_q8_0, tesk_vec_dot_iq4_nl_q8_0_generic,
     kGen, 127, unit_d_first},
    {"iq4_xs", TESK_TYPE_IQ4_XS, TESK_TYPE_Q8_K, tesk_vec_dot_iq4_xs_q8_K, tesk_vec_dot_iq4_xs_q8_K_generic,
     kGen, 4064, unit_d_first},
    {"iq2_xxs", TESK_TYPE_IQ2_XXS, TESK_TYPE_Q8_K, tesk_vec_dot_iq2_xxs_q8_K,
     tesk_vec_dot_iq2_xxs_q8_K_generic, kGen, 167, unit_d_first},
    {"iq2_xs", TESK_TYPE_IQ2_XS, TESK_TYPE_Q8_K, tesk_vec_dot_iq2_xs_q8_K, tesk_vec_dot_iq2_xs_q8_K_generic,
     kGen, 167, unit_d_first},
    {"iq2_s", TESK_TYPE_IQ2_S, TESK_TYPE_Q8_K, tesk_vec_dot_iq2_s_q8_K, tesk_vec_dot_iq2_s_q8_K_generic, kGen,
     167, unit_d_first},
    {"iq3_xxs", TESK_TYPE_IQ3_XXS, TESK_TYPE_Q8_K, tesk_vec_dot_iq3_xxs_q8_K,
     tesk_vec_dot_iq3_xxs_q8_K_generic, kGen, 481, unit_d_first},
    {"iq3_s", TESK_TYPE_IQ3_S, TESK_TYPE_Q8_K, tesk_vec_dot_iq3_s_q8_K, tesk_vec_dot_iq3_s_q8_K_generic, kGen,
     465, unit_d_first},
    {"iq1_s", TESK_TYPE_IQ1_S, TESK_TYPE_Q8_K, tesk_vec_dot_iq1_s_q8_K, tesk_vec_dot_iq1_s_q8_K_generic, kGen,
     17, unit_d_first},
    {"iq1_m", TESK_TYPE_IQ1_M, TESK_TYPE_Q8_K, tesk_vec_dot_iq1_m_q8_K, tesk_vec_dot_iq1_m_q8_K_generic, kGen,
     17, unit_iq1_m},
};

// Weight rows for a case from the type's quantizer (iq2_xxs, iq2_xs and
// iq1_s need importance weights: unit ones).
void make_weights(const DotCase &c, std::vector<float> &wf, void *out, int64_t nrows, int64_t n_per_row) {
    tesk_quantize_init(c.wtype);
    const tesk_type_traits *tr = tesk_get_type_traits(c.wtype);
    if (tr->from_float_ref) {
        tr->from_float_ref(wf.data(), out, nrows * n_per_row);
    } else {
        const std::vector<float> ones(n_per_row, 1.0f);
        tesk_quantize_chunk(c.wtype, wf.data(), out, 0, nrows, n_per_row, ones.data());
    }
}

void PrintTo(const DotCase &c, std::ostream *os) {
    *os << c.name;
}

// ---- activation rows ------------------------------------------------------------------

// An activation row as the kernels read it, plus its values as doubles.
struct Activations {
    std::vector<uint8_t> blocks;
    std::vector<double> values;  // d x q, value by value
    std::vector<double>
        sum_errors;  // q8_1 only: s - d x sum(q) per block, which the kernels use in place of the sum
};

int act_block(tesk_type atype) {
    return atype == TESK_TYPE_Q8_K ? QK_K : QK8_0;
}

void describe_activations(tesk_type atype, Activations &a, int64_t n) {
    a.values.assign(n, 0.0);
    a.sum_errors.clear();
    for (int64_t b = 0; b < n / act_block(atype); b++) {
        if (atype == TESK_TYPE_Q8_K) {
            const block_q8_K &blk = ((const block_q8_K *)a.blocks.data())[b];
            for (int i = 0; i < QK_K; i++) a.values[b * QK_K + i] = (double)blk.d * blk.qs[i];
        } else if (atype == TESK_TYPE_Q8_1) {
            const block_q8_1 &blk = ((const block_q8_1 *)a.blocks.data())[b];
            const double d = tesk_fp16_to_fp32(blk.d);
            int sum = 0;
            for (int i = 0; i < QK8_1; i++) {
                a.values[b * QK8_1 + i] = d * blk.qs[i];
                sum += blk.qs[i];
            }
            a.sum_errors.push_back((double)tesk_fp16_to_fp32(blk.s) - d * sum);
        } else {
            const block_q8_0 &blk = ((const block_q8_0 *)a.blocks.data())[b];
            const double d = tesk_fp16_to_fp32(blk.d);
            for (int i = 0; i < QK8_0; i++) a.values[b * QK8_0 + i] = d * blk.qs[i];
        }
    }
}

// Quants drawn by the callback, every scale 1 (q8_1: s is the fp16 of the sum).
Activations unit_activations(tesk_type atype, int64_t n, const std::function<int(int64_t)> &quant) {
    Activations a;
    const int ab = act_block(atype);
    const int64_t nb = n / ab;
    if (atype == TESK_TYPE_Q8_K) {
        a.blocks.resize(nb * sizeof(block_q8_K));
        block_q8_K *y = (block_q8_K *)a.blocks.data();
        for (int64_t b = 0; b < nb; b++) {
            y[b].d = 1.0f;
            for (int i = 0; i < QK_K; i++) y[b].qs[i] = (int8_t)quant(b * QK_K + i);
            for (int g = 0; g < QK_K / 16; g++) {
                int sum = 0;
                for (int i = 0; i < 16; i++) sum += y[b].qs[16 * g + i];
                y[b].bsums[g] = (int16_t)sum;
            }
        }
    } else if (atype == TESK_TYPE_Q8_1) {
        a.blocks.resize(nb * sizeof(block_q8_1));
        block_q8_1 *y = (block_q8_1 *)a.blocks.data();
        for (int64_t b = 0; b < nb; b++) {
            y[b].d = kHalfOne;
            int sum = 0;
            for (int i = 0; i < QK8_1; i++) sum += y[b].qs[i] = (int8_t)quant(b * QK8_1 + i);
            y[b].s = tesk_fp32_to_fp16((float)sum);
        }
    } else {
        a.blocks.resize(nb * sizeof(block_q8_0));
        block_q8_0 *y = (block_q8_0 *)a.blocks.data();
        for (int64_t b = 0; b < nb; b++) {
            y[b].d = kHalfOne;
            for (int i = 0; i < QK8_0; i++) y[b].qs[i] = (int8_t)quant(b * QK8_0 + i);
        }
    }
    describe_activations(atype, a, n);
    return a;
}

Activations quantized_activations(tesk_type atype, const std::vector<float> &x) {
    Activations a;
    const int64_t n = (int64_t)x.size();
    if (atype == TESK_TYPE_Q8_K) {
        a.blocks.resize(n / QK_K * sizeof(block_q8_K));
        tesk_quantize_row_q8_K_ref(x.data(), a.blocks.data(), n);
    } else if (atype == TESK_TYPE_Q8_1) {
        a.blocks.resize(n / QK8_1 * sizeof(block_q8_1));
        tesk_quantize_row_q8_1_ref(x.data(), a.blocks.data(), n);
    } else {
        a.blocks.resize(n / QK8_0 * sizeof(block_q8_0));
        tesk_quantize_row_q8_0_ref(x.data(), a.blocks.data(), n);
    }
    describe_activations(atype, a, n);
    return a;
}

// ---- reference ------------------------------------------------------------------------

// The fp16 offset m of block b of a q4_1 / q5_1 row (it meets the activation's stored sum).
double block_offset(tesk_type wtype, const uint8_t *w, int64_t b) {
    if (wtype == TESK_TYPE_Q4_1) return tesk_fp16_to_fp32(((const block_q4_1 *)w)[b].m);
    if (wtype == TESK_TYPE_Q5_1) return tesk_fp16_to_fp32(((const block_q5_1 *)w)[b].m);
    return 0.0;
}

struct Reference {
    double value;
    double magnitude;  // sum of |w_i| |y_i|: the scale of rounding errors
};

// The dot product of the first n_used values of a weight row with the activations.
Reference reference_dot(const DotCase &c, const std::vector<uint8_t> &w, const Activations &a,
                        int64_t n_used) {
    std::vector<float> wf(n_used > 0 ? n_used : 1);
    if (n_used > 0) tesk_get_type_traits(c.wtype)->to_float(w.data(), wf.data(), n_used);
    Reference r = {0.0, 0.0};
    for (int64_t i = 0; i < n_used; i++) {
        r.value += (double)wf[i] * a.values[i];
        r.magnitude += std::fabs((double)wf[i] * a.values[i]);
    }
    for (int64_t b = 0; b < n_used / QK8_1 && !a.sum_errors.empty(); b++) {
        const double m = block_offset(c.wtype, w.data(), b);
        r.value += m * a.sum_errors[b];
        r.magnitude += std::fabs(m * a.sum_errors[b]);
    }
    return r;
}

float run(tesk_vec_dot_t f, int64_t n, const std::vector<uint8_t> &w, const Activations &a) {
    float s = -12345.0f;
    f((int)n, &s, 0, w.data(), 0, a.blocks.data(), 0, 1);
    return s;
}

// Row lengths: below one block, one block, a partial trailing block, several
// blocks, and the long rows of the speech model.
std::vector<int64_t> row_lengths(int bs) {
    std::vector<int64_t> n = {bs - 1, bs, 3 * bs + bs / 2, 7 * bs};
    for (int64_t big : {1536, 4096}) {
        if (big % bs == 0) n.push_back(big);
    }
    return n;
}

class QuantDot : public ::testing::TestWithParam<DotCase> {
  protected:
    static void SetUpTestSuite() { tesk_cpu_init(); }
};

// ---- raw bit patterns with unit scales: integer results ------------------------------

// Every weight byte from a pattern (scales then set to 1), activations at the
// extremes or random: the sums are integers, exact whenever no partial sum can
// reach 2^24, so every form must give the reference to the bit.
TEST_P(QuantDot, UnitScalesGiveTheIntegerSum) {
    const DotCase &c = GetParam();
    const int bs = (int)tesk_blck_size(c.wtype);
    const size_t bytes = tesk_type_size(c.wtype);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255), quant(-127, 127);

    struct Pattern {
        const char *name;
        std::function<uint8_t(int64_t)> weight;
        std::function<int(int64_t)> act;
    };
    const Pattern patterns[] = {
        {"random", [&](int64_t) { return (uint8_t)byte(rng); }, [&](int64_t) { return quant(rng); }},
        {"zeros/+127", [](int64_t) { return (uint8_t)0x00; }, [](int64_t) { return 127; }},
        {"ones/-127", [](int64_t) { return (uint8_t)0xFF; }, [](int64_t) { return -127; }},
        {"ones/+127", [](int64_t) { return (uint8_t)0xFF; }, [](int64_t) { return 127; }},
        {"0xAA/alternating", [](int64_t) { return (uint8_t)0xAA; },
         [](int64_t i) { return i % 2 ? 127 : -127; }},
        {"0x55/random", [](int64_t) { return (uint8_t)0x55; }, [&](int64_t) { return quant(rng); }},
    };
    for (const Pattern &p : patterns) {
        for (int64_t n : row_lengths(bs)) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << p.name << " n=" << n);
            const int64_t nb = n / bs + 1;  // one block more than the kernel may read
            std::vector<uint8_t> w(nb * bytes);
            for (size_t i = 0; i < w.size(); i++) w[i] = p.weight((int64_t)i);
            for (int64_t b = 0; b < nb; b++) c.unit_scales(w.data() + b * bytes);
            const int64_t n_alloc = ((nb * bs + QK_K - 1) / QK_K) * QK_K;
            const Activations a = unit_activations(c.atype, n_alloc, p.act);

            const int64_t n_used = n / bs * bs;
            const Reference ref = reference_dot(c, w, a, n_used);
            const double bound = (double)n_used * c.term_bound * 127.0;
            const double tol = bound < 16777216.0 ? 0.0 : bound * 0x1.0p-18;
            EXPECT_NEAR(run(c.generic, n, w, a), ref.value, tol);
            EXPECT_NEAR(run(c.build, n, w, a), ref.value, tol);
            if (n_used == 0) {
                EXPECT_EQ(run(c.generic, n, w, a), 0.0f);
                EXPECT_EQ(run(c.build, n, w, a), 0.0f);
            }
        }
    }
}

// ---- quantized random data ------------------------------------------------------------

// Weights and activations from the reference quantizers on Gaussian rows whose
// blocks vary in scale (some all zero): both forms stay within float rounding
// of the reference, and agree with each other.
TEST_P(QuantDot, QuantizedRowsMatchTheDequantizedProduct) {
    const DotCase &c = GetParam();
    const int bs = (int)tesk_blck_size(c.wtype);
    const size_t bytes = tesk_type_size(c.wtype);
    std::mt19937 rng(99);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_real_distribution<float> spread(-3.0f, 3.0f);

    for (int64_t n : row_lengths(bs)) {
        SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
        const int64_t nb = n / bs + 1;
        const int64_t n_alloc = ((nb * bs + QK_K - 1) / QK_K) * QK_K;
        std::vector<float> wf(nb * bs), xf(n_alloc);
        for (int64_t b = 0; b < nb; b++) {
            const float scale = (b % 5 == 3) ? 0.0f : std::exp2(spread(rng));
            for (int i = 0; i < bs; i++) wf[b * bs + i] = scale * gauss(rng);
        }
        for (int64_t i = 0; i < n_alloc; i++) xf[i] = std::exp2(spread(rng) / 3.0f) * gauss(rng);
        std::vector<uint8_t> w(nb * bytes);
        make_weights(c, wf, w.data(), 1, nb * bs);
        const Activations a = quantized_activations(c.atype, xf);

        const int64_t n_used = n / bs * bs;
        const Reference ref = reference_dot(c, w, a, n_used);
        const double tol = 1e-5 * ref.magnitude + 1e-30;
        const float g = run(c.generic, n, w, a);
        const float v = run(c.build, n, w, a);
        EXPECT_NEAR(g, ref.value, tol);
        EXPECT_NEAR(v, ref.value, tol);
        EXPECT_NEAR(v, g, tol);
        if (c.build_runs_generic) {
            EXPECT_EQ(v, g) << "the slot runs the portable form";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, QuantDot, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DotCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- scale decoding edges -------------------------------------------------------------

// Scales at the ends of their ranges, one block, unit activations scaled so
// that the products stay exact.
TEST(QuantDotScales, Mxfp4ExponentExtremes) {
    tesk_cpu_init();
    for (int e : {0, 1, 127, 128, 255}) {
        block_mxfp4 x;
        x.e = (uint8_t)e;
        for (int i = 0; i < 16; i++) x.qs[i] = (uint8_t)(i | ((15 - i) << 4));
        // d_y keeps E(e) x d_y inside the normal float range.
        const float dy = e >= 200 ? 0x1.0p-24f : e <= 1 ? 0x1.0p15f : 1.0f;
        block_q8_0 y;
        y.d = tesk_fp32_to_fp16(dy);
        int sumi = 0;
        for (int i = 0; i < 32; i++) {
            y.qs[i] = (int8_t)((i * 7) % 23 - 11);
            const int code = i < 16 ? (x.qs[i] & 15) : (x.qs[i - 16] >> 4);
            sumi += kvalues_mxfp4[code] * y.qs[i];
        }
        const float expected = (float)std::ldexp((double)sumi * dy, e - 128);
        ASSERT_NE(sumi, 0);
        if (e < 255) {  // at 255 the larger levels overflow a float
            float deq[32];
            tesk_dequantize_row_mxfp4(&x, deq, 32);
            double from_rows = 0.0;
            for (int i = 0; i < 32; i++) from_rows += (double)deq[i] * dy * y.qs[i];
            EXPECT_EQ((float)from_rows, expected) << "dequantized row, e=" << e;
        }
        for (tesk_vec_dot_t f : {tesk_vec_dot_mxfp4_q8_0, tesk_vec_dot_mxfp4_q8_0_generic}) {
            float s = 0.0f;
            f(32, &s, 0, &x, 0, &y, 0, 1);
            EXPECT_EQ(s, expected) << "e=" << e;
        }
    }
}

TEST(QuantDotScales, Nvfp4ScaleBytes) {
    tesk_cpu_init();
    // 0 and 127 mean zero, 255 ignores bit 7 (240 after halving), 8 is 2^-7 halved, 1 the smallest subnormal.
    const struct {
        uint8_t byte;
        double half_value;
    } kScales[] = {{0, 0.0}, {127, 0.0}, {255, 240.0}, {128, 0.0}, {8, 0x1.0p-7}, {1, 0x1.0p-10}, {64, 1.0}};
    for (const auto &sc : kScales) {
        block_nvfp4 x;
        for (int k = 0; k < 4; k++) x.sc[k] = k == 1 ? sc.byte : 64;
        for (int i = 0; i < 32; i++) x.qs[i] = (uint8_t)(i * 7 + 3);
        block_q8_0 y[2];
        for (int b = 0; b < 2; b++) {
            y[b].d = kHalfOne;
            for (int i = 0; i < 32; i++) y[b].qs[i] = (int8_t)((i * 13 + b * 5) % 61 - 30);
        }
        // Reference: each 16-value sub-block with its own scale.
        double expected = 0.0;
        for (int k = 0; k < 4; k++) {
            const double scale = k == 1 ? sc.half_value : 1.0;
            for (int j = 0; j < 16; j++) {
                const uint8_t b = x.qs[8 * k + j % 8];
                const int code = j < 8 ? (b & 15) : (b >> 4);
                expected += scale * kvalues_mxfp4[code] * y[k / 2].qs[16 * (k % 2) + j];
            }
        }
        for (tesk_vec_dot_t f : {tesk_vec_dot_nvfp4_q8_0, tesk_vec_dot_nvfp4_q8_0_generic}) {
            float s = 0.0f;
            f(64, &s, 0, &x, 0, y, 0, 1);
            EXPECT_EQ(s, (float)expected) << "scale byte " << (int)sc.byte;
        }
    }
}

// An activation super-block of zeros (d = 0) contributes exactly zero.
TEST(QuantDotScales, ZeroActivationSuperBlockContributesNothing) {
    tesk_cpu_init();
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> wf(2 * QK_K), xf(2 * QK_K, 0.0f);
    for (float &v : wf) v = gauss(rng);
    for (int i = QK_K; i < 2 * QK_K; i++) xf[i] = gauss(rng);
    std::vector<block_q8_K> y(2);
    tesk_quantize_row_q8_K_ref(xf.data(), y.data(), 2 * QK_K);
    ASSERT_EQ(y[0].d, 0.0f);
    for (const DotCase &c : kCases) {
        if (c.atype != TESK_TYPE_Q8_K) continue;
        std::vector<uint8_t> w(2 * tesk_type_size(c.wtype));
        std::vector<float> wc(wf);
        make_weights(c, wc, w.data(), 1, 2 * QK_K);
        for (tesk_vec_dot_t f : {c.build, c.generic}) {
            float both = 0.0f, second = 0.0f;
            f(2 * QK_K, &both, 0, w.data(), 0, y.data(), 0, 1);
            f(QK_K, &second, 0, w.data() + tesk_type_size(c.wtype), 0, &y[1], 0, 1);
            EXPECT_EQ(both, second) << c.name;
        }
    }
}

// ---- lattice i-quants: build forms against the portable forms -------------------------

bool is_lattice(tesk_type t) {
    return t == TESK_TYPE_IQ2_XXS || t == TESK_TYPE_IQ2_XS || t == TESK_TYPE_IQ2_S ||
           t == TESK_TYPE_IQ3_XXS || t == TESK_TYPE_IQ3_S || t == TESK_TYPE_IQ1_S || t == TESK_TYPE_IQ1_M;
}

// Sets the sign field of every group of one super-block to the next patterns
// of a running counter (7 stored bits for the ksigns types, a byte for iq2_s
// and iq3_s), so that a few super-blocks visit every pattern.
void cycle_signs(tesk_type t, uint8_t *b, int &next) {
    for (int sb = 0; sb < QK_K / 32; sb++) {
        if (t == TESK_TYPE_IQ2_XXS || t == TESK_TYPE_IQ3_XXS) {
            uint8_t *wp = t == TESK_TYPE_IQ2_XXS ? b + 2 + 8 * sb + 4 : b + 2 + 64 + 4 * sb;
            uint32_t w;
            memcpy(&w, wp, 4);
            w &= 0xF0000000u;
            for (int l = 0; l < 4; l++) w |= (uint32_t)(next++ & 127) << (7 * l);
            memcpy(wp, &w, 4);
        } else if (t == TESK_TYPE_IQ2_XS) {
            for (int l = 0; l < 4; l++) {
                uint16_t q;
                memcpy(&q, b + 2 + 2 * (4 * sb + l), 2);
                q = (uint16_t)((q & 511) | ((next++ & 127) << 9));
                memcpy(b + 2 + 2 * (4 * sb + l), &q, 2);
            }
        } else if (t == TESK_TYPE_IQ2_S || t == TESK_TYPE_IQ3_S) {
            const size_t at = t == TESK_TYPE_IQ2_S ? 2 + 32 : offsetof(block_iq3_s, signs);
            for (int l = 0; l < 4; l++) b[at + 4 * sb + l] = (uint8_t)(next++ & 255);
        }
    }
}

// Every scale field of one super-block at its top value (iq1_m keeps the
// top nibbles of its scale words, which hold the block's fp16 scale).
void max_scales(tesk_type t, uint8_t *b) {
    switch (t) {
        case TESK_TYPE_IQ2_XXS:
            for (int sb = 0; sb < 8; sb++) b[2 + 8 * sb + 7] |= 0xF0;
            break;
        case TESK_TYPE_IQ3_XXS:
            for (int sb = 0; sb < 8; sb++) b[2 + 64 + 4 * sb + 3] |= 0xF0;
            break;
        case TESK_TYPE_IQ2_XS:
            memset(b + offsetof(block_iq2_xs, scales), 0xFF, 8);
            break;
        case TESK_TYPE_IQ2_S:
            memset(b + offsetof(block_iq2_s, scales), 0xFF, 8);
            break;
        case TESK_TYPE_IQ3_S:
            memset(b + offsetof(block_iq3_s, scales), 0xFF, 4);
            break;
        case TESK_TYPE_IQ1_S:
            for (int sb = 0; sb < 8; sb++) b[offsetof(block_iq1_s, qh) + 2 * sb + 1] |= 0x70;
            break;
        case TESK_TYPE_IQ1_M:
            for (int k = 0; k < 4; k++) {
                b[48 + 2 * k] = 0xFF;
                b[48 + 2 * k + 1] |= 0x0F;
            }
            break;
        default:
            break;
    }
}

// The block scale 2^e as fp16 bits, written where the type keeps it.
void set_power_of_two_scale(tesk_type t, uint8_t *b, int e) {
    const uint16_t h = (uint16_t)((15 + e) << 10);
    if (t != TESK_TYPE_IQ1_M) {
        set_half(b, h);
        return;
    }
    for (int k = 0; k < 4; k++)
        b[48 + 2 * k + 1] = (uint8_t)((b[48 + 2 * k + 1] & 0x0F) | (((h >> (4 * k)) & 15) << 4));
}

// Random raw blocks with one power-of-two scale per row on both sides: every
// float step of both forms is exact while the integer sums stay below 2^24,
// which random activation signs ensure, so the forms must agree to the bit. Sign
// fields run through every pattern; scale fields are random or all at their
// top. Activations at a constant +/-127 drive the sums past 2^24, where only
// the float rounding may differ.
TEST(QuantDotLattice, BuildFormsEqualThePortableForms) {
    tesk_cpu_init();
    const uint32_t seed = 2024;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), quant(-127, 127), exponent(-4, 4);
    const int nsb = 16;  // 512 groups: every 7-bit pattern four times, every byte twice
    for (const DotCase &c : kCases) {
        if (!is_lattice(c.wtype)) continue;
        const size_t bytes = tesk_type_size(c.wtype);
        for (int variant = 0; variant < 4; variant++) {
            const bool top = variant % 2 == 1;
            const bool constant = variant >= 2;
            SCOPED_TRACE(::testing::Message()
                         << c.name << (top ? " top scales" : " random scales")
                         << (constant ? " constant activations" : "") << " seed " << seed);
            std::vector<uint8_t> w(nsb * bytes);
            for (uint8_t &v : w) v = (uint8_t)byte(rng);
            int next = 0;
            const int e_x = exponent(rng);
            for (int b = 0; b < nsb; b++) {
                uint8_t *blk = w.data() + b * bytes;
                cycle_signs(c.wtype, blk, next);
                if (top) max_scales(c.wtype, blk);
                set_power_of_two_scale(c.wtype, blk, e_x);
            }
            const int e_y = exponent(rng);
            Activations a = unit_activations(TESK_TYPE_Q8_K, nsb * QK_K, [&](int64_t i) {
                return constant ? (i / QK_K % 2 ? -127 : 127) : quant(rng);
            });
            for (int b = 0; b < nsb; b++) ((block_q8_K *)a.blocks.data())[b].d = std::ldexp(1.0f, e_y);
            for (int64_t n : {(int64_t)QK_K, (int64_t)3 * QK_K, (int64_t)nsb * QK_K}) {
                const float g = run(c.generic, n, w, a);
                const float v = run(c.build, n, w, a);
                if (constant) {
                    EXPECT_NEAR(v, g, std::fabs(g) * 0x1.0p-20) << "n=" << n;
                } else {
                    EXPECT_EQ(v, g) << "n=" << n;
                }
            }
        }
    }
}

#if defined(__AVX2__)
// The spread sign table: byte j of entry i is -1 exactly where bit j of ksigns[i] is set.
TEST(QuantDotLattice, SignBytesSpreadTheSignPatterns) {
    for (int i = 0; i < 128; i++) {
        int negatives = 0;
        for (int j = 0; j < 8; j++) {
            const int8_t b = (int8_t)(ksigns_bytes[i] >> (8 * j));
            EXPECT_EQ(b, ((ksigns[i] >> j) & 1) ? -1 : 1) << "entry " << i << " byte " << j;
            negatives += b < 0;
        }
        EXPECT_EQ(negatives % 2, 0) << "entry " << i;
    }
    EXPECT_EQ(ksigns_bytes[0], 0x0101010101010101u);  // no stored bits: all positive
}
#endif

// ---- the CPU type-traits rows ----------------------------------------------------------

// Each quantized weight type's row holds its build form (q2_0: the portable
// form in both builds), its activation type and one row per call; the
// activation types have no kernel, and the lattice i-quants no row converter.
TEST(QuantDotTraits, RowsHoldTheKernels) {
    for (const DotCase &c : kCases) {
        const tesk_type_traits_cpu *t = tesk_get_type_traits_cpu(c.wtype);
        EXPECT_EQ(t->vec_dot, c.build) << c.name;
        EXPECT_EQ(t->vec_dot_type, c.atype) << c.name;
        EXPECT_EQ(t->nrows, 1) << c.name;
        EXPECT_EQ(t->from_float == nullptr, is_lattice(c.wtype)) << c.name;
    }
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q2_0)->vec_dot, &tesk_vec_dot_q2_0_q8_0_generic);
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q8_K)->vec_dot, nullptr);
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q8_K)->nrows, 0);
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q8_1)->vec_dot, nullptr);
    for (tesk_type t : {TESK_TYPE_IQ2_XXS, TESK_TYPE_IQ2_XS, TESK_TYPE_IQ2_S, TESK_TYPE_IQ3_XXS,
                        TESK_TYPE_IQ3_S, TESK_TYPE_IQ1_S, TESK_TYPE_IQ1_M}) {
        EXPECT_EQ(tesk_get_type_traits_cpu(t)->from_float, nullptr) << tesk_type_name(t);
        EXPECT_EQ(tesk_get_type_traits_cpu(t)->vec_dot_type, TESK_TYPE_Q8_K) << tesk_type_name(t);
    }
}

// The several-rows kernel gives each row the one-row kernel's bits: random
// codes and scales (scales spread over 2^-12..2^12 so the accumulation rounds),
// rows of 1, 2, 15 and 16 blocks, weight rows apart by more than their length.
// Only q4_0 has one, and only in the AVX2 build.
TEST(QuantDotRows, SeveralRowsGiveTheOneRowBits) {
    tesk_cpu_init();
    for (const DotCase &c : kCases) {
        const tesk_vec_dot_rows_t rows = tesk_vec_dot_rows_of(c.build);
        if (!kAvx2Build || c.wtype != TESK_TYPE_Q4_0) {
            EXPECT_EQ(rows, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(rows, nullptr);
        std::mt19937 rng(77);
        std::uniform_int_distribution<int> byte(0, 255), quant(-128, 127), exponent(-12, 12);
        for (int nb : {1, 2, 15, 16}) {
            SCOPED_TRACE(::testing::Message() << "blocks " << nb);
            const size_t row_bytes = (size_t)nb * sizeof(block_q4_0) + 6;  // rows not back to back
            std::vector<uint8_t> w(row_bytes * TESK_VEC_DOT_ROWS);
            for (uint8_t &v : w) v = (uint8_t)byte(rng);
            for (int r = 0; r < TESK_VEC_DOT_ROWS; r++)
                for (int b = 0; b < nb; b++) {
                    block_q4_0 blk;
                    memcpy(&blk, w.data() + r * row_bytes + b * sizeof(block_q4_0), sizeof(blk));
                    blk.d = tesk_fp32_to_fp16(std::ldexp(1.0f + (float)byte(rng) / 256.0f, exponent(rng)));
                    memcpy(w.data() + r * row_bytes + b * sizeof(block_q4_0), &blk, sizeof(blk));
                }
            std::vector<block_q8_0> a(nb);
            for (block_q8_0 &blk : a) {
                blk.d = tesk_fp32_to_fp16(std::ldexp(1.0f + (float)byte(rng) / 256.0f, exponent(rng)));
                for (int8_t &q : blk.qs) q = (int8_t)quant(rng);
            }
            float got[TESK_VEC_DOT_ROWS];
            rows(nb * QK4_0, got, w.data(), row_bytes, a.data());
            for (int r = 0; r < TESK_VEC_DOT_ROWS; r++) {
                float want = 0.0f;
                c.build(nb * QK4_0, &want, 0, w.data() + r * row_bytes, 0, a.data(), 0, 1);
                EXPECT_EQ(memcmp(&got[r], &want, sizeof(float)), 0)
                    << "row " << r << ": " << got[r] << " " << want;
            }
        }
    }
}

// ---- MUL_MAT through the engine ---------------------------------------------------------

struct Context {
    explicit Context(size_t bytes) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
    }
    ~Context() { tesk_context_free(ctx); }
    tesk_context *ctx;
};

// Relative RMS error of each weight type on Gaussian rows (activation error
// included): the product of a K-value row pair stays within a few times
// bound x |w| |x| / sqrt(K) of the float product.
double type_error_bound(tesk_type t) {
    switch (t) {
        case TESK_TYPE_Q8_0:
            return 0.01;
        case TESK_TYPE_Q5_0:
        case TESK_TYPE_Q5_1:
        case TESK_TYPE_Q5_K:
        case TESK_TYPE_Q6_K:
            return 0.05;
        case TESK_TYPE_Q4_0:
        case TESK_TYPE_Q4_1:
        case TESK_TYPE_Q4_K:
        case TESK_TYPE_IQ4_NL:
        case TESK_TYPE_IQ4_XS:
        case TESK_TYPE_MXFP4:
        case TESK_TYPE_NVFP4:
            return 0.12;
        case TESK_TYPE_Q3_K:
            return 0.25;
        case TESK_TYPE_Q2_K:
            return 0.45;
        default:  // the one- and two-bit and ternary types
            return 0.8;
    }
}

struct MatShape {
    int64_t K, M, N;
    int64_t w_batch, x_batch;  // dimension 2: the weights are broadcast over x_batch / w_batch
    bool strided_x;            // activation rows further apart than their length
};

TEST_P(QuantDot, MulMatMatchesTheFloatProductOnEveryThreadCount) {
    const DotCase &c = GetParam();
    const int64_t bs = tesk_blck_size(c.wtype);
    const int64_t kb = bs > QK_K ? bs : QK_K;  // a row length every activation type can take
    const tesk_type_traits_cpu *wt = tesk_get_type_traits_cpu(c.wtype);
    ASSERT_EQ(wt->vec_dot_type, c.atype);
    ASSERT_NE(wt->vec_dot, nullptr);
    const tesk_type_traits_cpu *at = tesk_get_type_traits_cpu(c.atype);

    const MatShape shapes[] = {
        {kb, 3, 1, 1, 1, false},     {1536, 37, 5, 1, 1, false}, {4096, 11, 1, 1, 1, false},
        {2 * kb, 9, 3, 2, 4, false}, {kb, 20, 7, 1, 1, true},
    };
    std::vector<tesk_threadpool *> pools;
    for (int nt = 1; nt <= 8; nt++) pools.push_back(new_quiet_pool(nt));
    std::mt19937 rng(31);
    std::normal_distribution<float> gauss(0.0f, 1.0f);

    for (const MatShape &sh : shapes) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " K=" << sh.K << " M=" << sh.M << " N=" << sh.N << " batches " << sh.w_batch
                     << "/" << sh.x_batch << (sh.strided_x ? " strided" : ""));
        Context ctx(64 << 20);
        const int64_t w_rows = sh.M * sh.w_batch;
        std::vector<float> wf(sh.K * w_rows);
        for (float &v : wf) v = gauss(rng);
        tesk_tensor *w = tesk_new_tensor_3d(ctx.ctx, c.wtype, sh.K, sh.M, sh.w_batch);
        make_weights(c, wf, w->data, w_rows, sh.K);

        const int64_t pad = sh.strided_x ? 64 : 0;
        tesk_tensor *xbase = tesk_new_tensor_3d(ctx.ctx, TESK_TYPE_F32, sh.K + pad, sh.N, sh.x_batch);
        float *xdata = (float *)xbase->data;
        for (int64_t i = 0; i < tesk_nelements(xbase); i++) xdata[i] = gauss(rng);
        tesk_tensor *x =
            sh.strided_x ? tesk_view_3d(ctx.ctx, xbase, sh.K, sh.N, sh.x_batch, xbase->nb[1], xbase->nb[2], 0)
                         : xbase;
        tesk_tensor *d = tesk_mul_mat(ctx.ctx, w, x);
        tesk_cgraph *graph = tesk_new_graph(ctx.ctx);
        tesk_build_forward_expand(graph, d);

        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            std::fill((float *)d->data, (float *)d->data + tesk_nelements(d), NAN);
            ASSERT_EQ(compute_graph(graph, nt, pools[nt - 1]), TESK_STATUS_SUCCESS);
            std::vector<float> got((float *)d->data, (float *)d->data + tesk_nelements(d));
            if (nt == 1) {
                first = got;
                continue;
            }
            // Each element is one kernel call on the same rows, whatever the split.
            ASSERT_EQ(memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0) << "threads=" << nt;
        }

        const size_t wrow = tesk_row_size(c.wtype, sh.K);
        double worst = 0.0;
        for (int64_t b = 0; b < sh.x_batch; b++) {
            const int64_t wb = b / (sh.x_batch / sh.w_batch);
            for (int64_t j = 0; j < sh.N; j++) {
                const float *xr = xdata + (b * sh.N + j) * (sh.K + pad);
                std::vector<float> xcol(xr, xr + sh.K);
                Activations a;
                a.blocks.resize(tesk_row_size(c.atype, sh.K));
                at->from_float(xcol.data(), a.blocks.data(), sh.K);
                describe_activations(c.atype, a, sh.K);
                double xnorm = 0.0;
                for (float v : xcol) xnorm += (double)v * v;
                for (int64_t i = 0; i < sh.M; i++) {
                    const float out = first[(b * sh.N + j) * sh.M + i];
                    const uint8_t *wr = (const uint8_t *)w->data + (wb * sh.M + i) * wrow;
                    const Reference ref = reference_dot(c, std::vector<uint8_t>(wr, wr + wrow), a, sh.K);
                    ASSERT_NEAR(out, ref.value, 1e-5 * ref.magnitude + 1e-30)
                        << "row " << i << " column " << j;

                    const float *wfr = wf.data() + (wb * sh.M + i) * sh.K;
                    double exact = 0.0, wnorm = 0.0;
                    for (int64_t k = 0; k < sh.K; k++) {
                        exact += (double)wfr[k] * xcol[k];
                        wnorm += (double)wfr[k] * wfr[k];
                    }
                    const double scale = std::sqrt(wnorm * xnorm / (double)sh.K);
                    worst = std::max(worst, std::fabs(out - exact) / scale);
                }
            }
        }
        // Six standard deviations of the rounding of the weights.
        EXPECT_LE(worst, 6.0 * type_error_bound(c.wtype));
    }
    for (tesk_threadpool *p : pools) tesk_threadpool_free(p);
}

}  // namespace
