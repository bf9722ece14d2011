// The CPU type-traits table (which rows have a converter, a dot product and
// which partner type) and the activation quantizers: the q8_0 and q8_1 vector
// forms against their plain twins bit for bit, their rounding and scale
// rules, and the forwarding of q8_K and the K-quant rows to the references.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "tesk-cpu.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "type-traits.h"
#include "vec.h"

namespace {

// Draws n floats uniformly from [-scale, scale) with a fixed-seed Mersenne Twister, so each run of
// a test quantizes the same values.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float &f : v) f = dist(rng);
    return v;
}

}  // namespace

TEST(CpuTypeTraits, PlainTypesMultiplyInTheirOwnType) {
    // Each plain float format names itself as its dot partner, so activations are converted into
    // the weight's own type before the dot product runs.
    const tesk_type_traits_cpu *f32 = tesk_get_type_traits_cpu(TESK_TYPE_F32);
    EXPECT_EQ(f32->vec_dot, &tesk_vec_dot_f32);
    EXPECT_EQ(f32->vec_dot_type, TESK_TYPE_F32);
    EXPECT_EQ(f32->from_float, &tesk_cpu_fp32_to_fp32);
    // nrows is 1 for a row that has a dot kernel, meaning one row per vec_dot call.
    EXPECT_EQ(f32->nrows, 1);
    const tesk_type_traits_cpu *f16 = tesk_get_type_traits_cpu(TESK_TYPE_F16);
    EXPECT_EQ(f16->vec_dot, &tesk_vec_dot_f16);
    EXPECT_EQ(f16->vec_dot_type, TESK_TYPE_F16);
    EXPECT_EQ(f16->from_float, &tesk_cpu_fp32_to_fp16);
    const tesk_type_traits_cpu *bf16 = tesk_get_type_traits_cpu(TESK_TYPE_BF16);
    EXPECT_EQ(bf16->vec_dot, &tesk_vec_dot_bf16);
    EXPECT_EQ(bf16->vec_dot_type, TESK_TYPE_BF16);
    // I32 gets a converter from float but no dot kernel, so it can be written on the CPU but not
    // multiplied.
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_I32)->from_float, &tesk_cpu_fp32_to_i32);
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_I32)->vec_dot, nullptr);
}

TEST(CpuTypeTraits, RowsWithoutKernelHaveNoRowsPerCall) {
    for (int t = 0; t < TESK_TYPE_COUNT; t++) {
        const tesk_type_traits_cpu *row = tesk_get_type_traits_cpu((tesk_type)t);
        // Across every type index up to TESK_TYPE_COUNT, nrows follows vec_dot: 1 where a dot
        // kernel exists and 0 where it is null.
        EXPECT_EQ(row->nrows, row->vec_dot ? 1 : 0) << t;
    }
    struct Partner {
        tesk_type type, partner;
    };
    // Each weight type with the activation type its dot kernel expects: the _0 forms, IQ4_NL,
    // MXFP4 and Q2_0 meet q8_0; the _1 forms meet q8_1; the K-quants and the listed i- and
    // t-quants meet q8_K; q8_K and I8 pair with F32.
    const Partner partners[] = {
        {TESK_TYPE_Q4_0, TESK_TYPE_Q8_0},  {TESK_TYPE_Q4_1, TESK_TYPE_Q8_1},
        {TESK_TYPE_Q5_0, TESK_TYPE_Q8_0},  {TESK_TYPE_Q5_1, TESK_TYPE_Q8_1},
        {TESK_TYPE_Q8_0, TESK_TYPE_Q8_0},  {TESK_TYPE_Q8_1, TESK_TYPE_Q8_1},
        {TESK_TYPE_Q2_K, TESK_TYPE_Q8_K},  {TESK_TYPE_Q6_K, TESK_TYPE_Q8_K},
        {TESK_TYPE_Q8_K, TESK_TYPE_F32},   {TESK_TYPE_IQ4_NL, TESK_TYPE_Q8_0},
        {TESK_TYPE_IQ1_M, TESK_TYPE_Q8_K}, {TESK_TYPE_TQ2_0, TESK_TYPE_Q8_K},
        {TESK_TYPE_MXFP4, TESK_TYPE_Q8_0}, {TESK_TYPE_Q2_0, TESK_TYPE_Q8_0},
        {TESK_TYPE_I8, TESK_TYPE_F32},
    };
    for (const Partner &p : partners)
        EXPECT_EQ(tesk_get_type_traits_cpu(p.type)->vec_dot_type, p.partner) << p.type;
    // The i-quants that the CPU cannot produce.
    for (tesk_type t : {TESK_TYPE_IQ2_XXS, TESK_TYPE_IQ2_XS, TESK_TYPE_IQ3_XXS, TESK_TYPE_IQ1_S,
                        TESK_TYPE_IQ3_S, TESK_TYPE_IQ2_S, TESK_TYPE_IQ1_M}) {
        // IQ1_M is in both lists: it has a q8_K dot partner, so the CPU can multiply it, yet it
        // has no converter into it.
        EXPECT_EQ(tesk_get_type_traits_cpu(t)->from_float, nullptr) << t;
    }
}

TEST(CpuTypeTraits, KQuantRowsForwardToTheReferences) {
    // Two super-blocks of QK_K values in [-3, 3), so each converter writes more than one block.
    const std::vector<float> x = random_floats(2 * QK_K, 21, 3.0f);
    struct Row {
        tesk_type type;
        void (*ref)(const float *, void *, int64_t);
    };
    const Row rows[] = {
        {TESK_TYPE_Q2_K, tesk_quantize_row_q2_K_ref}, {TESK_TYPE_Q3_K, tesk_quantize_row_q3_K_ref},
        {TESK_TYPE_Q4_K, tesk_quantize_row_q4_K_ref}, {TESK_TYPE_Q5_K, tesk_quantize_row_q5_K_ref},
        {TESK_TYPE_Q6_K, tesk_quantize_row_q6_K_ref}, {TESK_TYPE_Q8_K, tesk_quantize_row_q8_K_ref}};
    for (const Row &r : rows) {
        const size_t bytes = tesk_row_size(r.type, 2 * QK_K);
        // Both buffers start with the same 0xAA fill, so bytes that neither side writes compare
        // equal and only the written bytes can differ.
        std::vector<uint8_t> got(bytes, 0xAA), want(bytes, 0xAA);
        // The converter is reached through the traits table, so this checks both the table entry
        // and the function it points to.
        tesk_get_type_traits_cpu(r.type)->from_float(x.data(), got.data(), 2 * QK_K);
        r.ref(x.data(), want.data(), 2 * QK_K);
        EXPECT_EQ(got, want) << tesk_type_name(r.type);
    }
    // In q8_K the value of largest magnitude always becomes -127.
    std::vector<float> y(QK_K, 0.25f);
    // 2.0 is eight times every other value, so element 7 alone sets the block's scale.
    y[7] = 2.0f;
    block_q8_K b;
    tesk_cpu_quantize_row_q8_K(y.data(), &b, QK_K);
    EXPECT_EQ(b.qs[7], -127);
    // The scale is negative, so -127 times d gives back a positive value of about 2.0.
    EXPECT_LT(b.d, 0.0f);
}

// ---- q8_0 and q8_1 -----------------------------------------------------------------

TEST(CpuActivationQuantizers, PlainFormRules) {
    // A value whose scaled form is exactly 2.5 rounds to even.
    float x[QK8_0] = {};
    // With 127 as the largest magnitude the scale is 127 / 127 = 1, so each quant is its input
    // rounded: 2.5 goes to 2 and -3.5 to -4, both ties going to the even neighbour.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -3.5f;
    x[3] = -127.0f;
    block_q8_0 q;
    tesk_cpu_quantize_row_q8_0_generic(x, &q, QK8_0);
    EXPECT_EQ(q.qs[0], 127);
    EXPECT_EQ(q.qs[1], 2);
    EXPECT_EQ(q.qs[2], -4);
    EXPECT_EQ(q.qs[3], -127);
    // d is stored as a half, so it is compared with 1.0 after the same half round trip.
    EXPECT_EQ(tesk_fp16_to_fp32(q.d), tesk_fp16_to_fp32(tesk_fp32_to_fp16(1.0f)));

    // All zeros: no scale, no quants.
    float zeros[QK8_1] = {};
    block_q8_1 z;
    // The 0x55 fill makes any field left unwritten show up as non-zero.
    memset(&z, 0x55, sizeof(z));
    tesk_cpu_quantize_row_q8_1_generic(zeros, &z, QK8_1);
    EXPECT_EQ(z.d, 0);
    EXPECT_EQ(z.s, 0);
    for (int8_t v : z.qs) EXPECT_EQ(v, 0);

    // The sum uses the unrounded scale: 32 x 127 x (1 / 127) = 32.
    float ones[QK8_1];
    // Every value is 1, so d = 1 / 127 and each quant is 1 / d = 127.
    for (float &v : ones) v = 1.0f;
    block_q8_1 o;
    tesk_cpu_quantize_row_q8_1_generic(ones, &o, QK8_1);
    for (int8_t v : o.qs) EXPECT_EQ(v, 127);
    EXPECT_EQ(tesk_fp16_to_fp32(o.s), 32.0f);

    // A trailing partial block is not written.
    block_q8_0 two[2];
    // With QK8_0 + 5 values only block 0 is full; two[1] keeps its 0x33 fill, so its d still reads
    // 0x3333.
    memset(two, 0x33, sizeof(two));
    float row[QK8_0 + 5] = {};
    tesk_cpu_quantize_row_q8_0_generic(row, two, QK8_0 + 5);
    EXPECT_EQ(two[1].d, 0x3333);
}

#if defined(__AVX2__)
TEST(CpuActivationQuantizers, VectorFormsMatchPlainForms) {
    // Tiny, unit and large magnitudes, so the scale takes very different exponents.
    for (float scale : {1e-3f, 1.0f, 300.0f}) {
        const int n = 64 * QK8_0;
        std::vector<float> x = random_floats(n, 31, scale);
        x[5] = 0.0f;
        // An all-zero block checks that both forms write a zero scale and zero quants the same
        // way.
        for (int i = 32; i < 64; i++) x[i] = 0.0f;  // a block of zeros
        // A multiple of the scale like the tie case above; whether it lands exactly halfway
        // depends on its block's largest value.
        x[70] = 2.5f * scale;
        std::vector<block_q8_0> v0(n / QK8_0), p0(n / QK8_0);
        tesk_cpu_quantize_row_q8_0(x.data(), v0.data(), n);
        tesk_cpu_quantize_row_q8_0_generic(x.data(), p0.data(), n);
        // memcmp compares the whole blocks, so scale, sum and every quant must agree byte for
        // byte.
        EXPECT_EQ(memcmp(v0.data(), p0.data(), v0.size() * sizeof(block_q8_0)), 0) << scale;
        std::vector<block_q8_1> v1(n / QK8_1), p1(n / QK8_1);
        tesk_cpu_quantize_row_q8_1(x.data(), v1.data(), n);
        tesk_cpu_quantize_row_q8_1_generic(x.data(), p1.data(), n);
        EXPECT_EQ(memcmp(v1.data(), p1.data(), v1.size() * sizeof(block_q8_1)), 0) << scale;
    }
    // In this build the table hands out the vector forms, so the forms compared above are the ones
    // callers get through the table.
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q8_0)->from_float, &tesk_cpu_quantize_row_q8_0);
    EXPECT_EQ(tesk_get_type_traits_cpu(TESK_TYPE_Q8_1)->from_float, &tesk_cpu_quantize_row_q8_1);
}
#endif
