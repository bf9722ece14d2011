// Block formats with a scale per block: q4_0..q8_1, q1_0/q2_0, mxfp4/nvfp4,
// tq1_0/tq2_0 and iq4_nl/iq4_xs. Golden bytes of small worked cases, layout
// probes, round-trip error bounds, the chunk quantizers and the traits slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tesk-quants.h"

// Byte sizes of every block type; the tests below read fields at fixed byte offsets, so a layout
// change fails here at compile time instead of showing up as mismatched golden bytes.
static_assert(sizeof(block_q4_0) == 18, "q4_0");
static_assert(sizeof(block_q4_1) == 20, "q4_1");
static_assert(sizeof(block_q5_0) == 22, "q5_0");
static_assert(sizeof(block_q5_1) == 24, "q5_1");
static_assert(sizeof(block_q8_0) == 34, "q8_0");
static_assert(sizeof(block_q8_1) == 36, "q8_1");
static_assert(sizeof(block_q1_0) == 18, "q1_0");
static_assert(sizeof(block_q2_0) == 18, "q2_0");
static_assert(sizeof(block_mxfp4) == 17, "mxfp4");
static_assert(sizeof(block_nvfp4) == 36, "nvfp4");
static_assert(sizeof(block_tq1_0) == 54, "tq1_0");
static_assert(sizeof(block_tq2_0) == 66, "tq2_0");
static_assert(sizeof(block_iq4_nl) == 18, "iq4_nl");
static_assert(sizeof(block_iq4_xs) == 136, "iq4_xs");
// Field offsets the raw-byte checks rely on: q5_1 has its 32-bit high-bit word at 4 and codes at
// 8, q8_1 codes start at 4, both ternary types keep their fp16 scale after the codes, and iq4_xs
// has low scale nibbles at 4 and codes at 8.
static_assert(offsetof(block_q5_1, qh) == 4 && offsetof(block_q5_1, qs) == 8, "q5_1 fields");
static_assert(offsetof(block_q8_1, qs) == 4, "q8_1 fields");
static_assert(offsetof(block_tq1_0, d) == 52 && offsetof(block_tq2_0, d) == 64, "ternary scales last");
static_assert(offsetof(block_iq4_xs, scales_l) == 4 && offsetof(block_iq4_xs, qs) == 8, "iq4_xs fields");

namespace {

using Bytes = std::vector<uint8_t>;

// Read once per process from TESK_TEST_SEED as a decimal number, else a fixed default; the
// function-local static gives every test in a run the same seed, which the random tests print in
// their traces so a failure can be replayed.
uint32_t test_seed() {
    static const uint32_t seed = [] {
        const char *env = getenv("TESK_TEST_SEED");
        return env ? (uint32_t)strtoul(env, nullptr, 10) : 20240601u;
    }();
    return seed;
}

// Dereferences the traits pointer without a check, so every type passed in must have a traits
// entry.
const tesk_type_traits &traits(tesk_type t) {
    return *tesk_get_type_traits(t);
}

// Sizes the output with tesk_row_size and runs the reference converter over the whole vector;
// callers pass whole blocks, so every byte is written.
Bytes quantize(tesk_type t, const std::vector<float> &x) {
    Bytes out(tesk_row_size(t, (int64_t)x.size()));
    traits(t).from_float_ref(x.data(), out.data(), (int64_t)x.size());
    return out;
}

std::vector<float> dequantize(tesk_type t, const Bytes &b) {
    // Counts whole blocks from the byte length: 36 bytes of q4_0 are 36 / 18 = 2 blocks, so 64
    // values.
    const int64_t n = (int64_t)(b.size() / tesk_type_size(t)) * tesk_blck_size(t);
    std::vector<float> y(n);
    // Calls to_float directly, so callers must not pass q8_1, whose slot is expected to be null.
    traits(t).to_float(b.data(), y.data(), n);
    return y;
}

// Joins byte pieces so a golden block can be written as a short header plus repeated fills.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes rep(uint8_t v, size_t n) {
    return Bytes(n, v);
}

// Renders bytes as hex text so a failed EXPECT_EQ prints both blocks byte by byte; buf holds two
// digits, a space and the terminator.
std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        snprintf(buf, sizeof buf, "%02x ", v);
        s += buf;
    }
    return s;
}

// The types of this file with their reference converters.
const tesk_type kTypes[] = {TESK_TYPE_Q4_0,   TESK_TYPE_Q4_1,  TESK_TYPE_Q5_0,  TESK_TYPE_Q5_1,
                            TESK_TYPE_Q8_0,   TESK_TYPE_Q8_1,  TESK_TYPE_Q1_0,  TESK_TYPE_Q2_0,
                            TESK_TYPE_MXFP4,  TESK_TYPE_NVFP4, TESK_TYPE_TQ1_0, TESK_TYPE_TQ2_0,
                            TESK_TYPE_IQ4_NL, TESK_TYPE_IQ4_XS};

// Every type listed needs a reference converter to its blocks, and every one except q8_1 a
// converter back to float.
TEST(QuantTraits, SlotsOfTheseTypesAreFilled) {
    for (tesk_type t : kTypes) {
        SCOPED_TRACE(tesk_type_name(t));
        EXPECT_NE(traits(t).from_float_ref, nullptr);
        if (t == TESK_TYPE_Q8_1) {
            EXPECT_EQ(traits(t).to_float, nullptr);  // an activation format only
        } else {
            EXPECT_NE(traits(t).to_float, nullptr);
        }
    }
}

// ---- golden bytes -----------------------------------------------------------------

TEST(QuantGolden, ZeroBlockOfEveryType) {
    // A type paired with the exact bytes one all-zero block must quantize to.
    struct Case {
        tesk_type type;
        Bytes bytes;
    };
    // Scales are fp16 stored low byte first, so q4_0, q5_0 and iq4_xs open with 0x8000, negative
    // zero; the fill bytes are the codes each quantizer picks for a zero input.
    const Case cases[] = {
        {TESK_TYPE_Q4_0, cat({{0x00, 0x80}, rep(0x88, 16)})},  // scale 0 x -1/8 = -0
        {TESK_TYPE_Q4_1, rep(0x00, 20)},
        {TESK_TYPE_Q5_0, cat({{0x00, 0x80}, rep(0xFF, 4), rep(0x00, 16)})},  // every code 16
        {TESK_TYPE_Q5_1, rep(0x00, 24)},
        {TESK_TYPE_Q8_0, rep(0x00, 34)},
        {TESK_TYPE_Q8_1, rep(0x00, 36)},
        {TESK_TYPE_Q1_0, cat({{0x00, 0x00}, rep(0xFF, 16)})},  // zero counts as non-negative
        {TESK_TYPE_Q2_0, cat({{0x00, 0x00}, rep(0x55, 16)})},
        {TESK_TYPE_MXFP4, rep(0x00, 17)},
        {TESK_TYPE_NVFP4, rep(0x00, 36)},
        {TESK_TYPE_TQ1_0, cat({rep(0x80, 48), rep(0x7F, 4), {0x00, 0x00}})},
        {TESK_TYPE_TQ2_0, cat({rep(0x55, 64), {0x00, 0x00}})},
        {TESK_TYPE_IQ4_NL, cat({{0x00, 0x00}, rep(0x88, 16)})},
        {TESK_TYPE_IQ4_XS, cat({{0x00, 0x80, 0xAA, 0xAA}, rep(0x00, 4), rep(0x88, 128)})},
    };
    // Each case quantizes one block of zeros and compares bytes; the decode check uses EXPECT_EQ,
    // where -0.0f equals 0.0f, so negative-zero scales pass it.
    for (const Case &c : cases) {
        SCOPED_TRACE(tesk_type_name(c.type));
        const std::vector<float> zeros(tesk_blck_size(c.type), 0.0f);
        const Bytes got = quantize(c.type, zeros);
        EXPECT_EQ(hex(got), hex(c.bytes));
        // q8_1 has no converter back, so its bytes are its only check.
        if (c.type != TESK_TYPE_Q8_1) {
            for (float v : dequantize(c.type, got)) EXPECT_EQ(v, 0.0f);
        }
    }
    // The importance-weighted path of iq4_nl codes a zero block the same way.
    const std::vector<float> zeros(32, 0.0f), w(32, 1.0f);
    // One row of 32 values is one 18-byte iq4_nl block, and the chunk quantizer must report that
    // size.
    Bytes got(18);
    EXPECT_EQ(tesk_quantize_iq4_nl(zeros.data(), got.data(), 1, 32, w.data()), 18u);
    EXPECT_EQ(hex(got), hex(cat({{0x00, 0x00}, rep(0x88, 16)})));
}

// A block holding one subnormal value: its reciprocal scale overflows, and it
// must code as a zero block instead of NaN codes.
TEST(QuantGolden, SubnormalBlockCodesAsZero) {
    // Compares against each type's own zero-block bytes, so no table is needed; 1e-40f is below
    // FLT_MIN, a subnormal float.
    for (tesk_type t : kTypes) {
        SCOPED_TRACE(tesk_type_name(t));
        std::vector<float> x(tesk_blck_size(t), 0.0f);
        const Bytes zero = quantize(t, x);
        x[0] = 1e-40f;
        const Bytes got = quantize(t, x);
        EXPECT_EQ(hex(got), hex(zero));
    }
}

// Trace: each code is x / d + 8 with d = 0.25, so -2 gives 0, 1 gives 12 and the zeros 8; value i
// sits in the low nibble of code byte i and value i + 16 in its high nibble, hence 0x80 and 0x8C.
TEST(QuantGolden, Q4_0WorkedExample) {
    std::vector<float> x(32, 0.0f);
    x[0] = -2.0f;
    x[1] = 1.0f;
    // max = -2, scale 0.25 (0x3400); codes 0, 12, then 8.
    EXPECT_EQ(hex(quantize(TESK_TYPE_Q4_0, x)), hex(cat({{0x00, 0x34, 0x80, 0x8C}, rep(0x88, 14)})));
    // Both values lie on the grid, so decoding (code - 8) x 0.25 returns them exactly: (0 - 8) x
    // 0.25 = -2 and (12 - 8) x 0.25 = 1.
    const std::vector<float> y = dequantize(TESK_TYPE_Q4_0, quantize(TESK_TYPE_Q4_0, x));
    EXPECT_EQ(y[0], -2.0f);
    EXPECT_EQ(y[1], 1.0f);
}

TEST(QuantGolden, ExtremesOfTheLinearTypes) {
    // Expected q4_1 bytes: scale 0, offset fp16 0x4200, which is 3.0, and every code 0.
    std::vector<float> c(32, 3.0f);
    // Equal values: q4_1 keeps them in the offset; q4_0 maps them to code 0.
    EXPECT_EQ(hex(quantize(TESK_TYPE_Q4_1, c)), hex(cat({{0x00, 0x00, 0x00, 0x42}, rep(0x00, 16)})));
    // q4_0 divides the signed peak by -8: d = 3 / -8 = -0.375, and 3 / -0.375 + 8 = 0, so every
    // code is 0 and decodes to (0 - 8) x -0.375 = 3.
    const Bytes q40 = quantize(TESK_TYPE_Q4_0, c);
    EXPECT_EQ(tesk_fp16_to_fp32((tesk_fp16_t)(q40[0] | q40[1] << 8)), -0.375f);
    EXPECT_EQ(hex(Bytes(q40.begin() + 2, q40.end())), hex(rep(0x00, 16)));

    // Equal magnitudes of opposite sign: the first decides; the other clamps.
    std::vector<float> x(32, 0.0f);
    // q4_0 trace: the first peak 4 fixes d = 4 / -8 = -0.5, so value 5 gets -8 + 8 = 0 and value
    // 20 gets 8 + 8 = 16, clamped to 15; q5_0 uses -16 and 31 instead: d = -0.25, codes 0 and 32
    // clamped to 31.
    x[5] = 4.0f;
    x[20] = -4.0f;
    {
        const Bytes b = quantize(TESK_TYPE_Q4_0, x);
        EXPECT_EQ(b[2 + 5] & 15, 0);
        EXPECT_EQ(b[2 + 4] >> 4, 15);  // value 20 sits in the high nibble of byte 4
        const Bytes b5 = quantize(TESK_TYPE_Q5_0, x);
        // Builds the 32-bit high-bit word low byte first; bit p is the fifth bit of value p, and
        // the cast before the 24-bit shift keeps the top byte out of signed int arithmetic.
        const uint32_t qh = b5[2] | b5[3] << 8 | b5[4] << 16 | (uint32_t)b5[5] << 24;
        EXPECT_EQ((b5[6 + 5] & 15) | ((qh >> 5) & 1) << 4, 0u);
        EXPECT_EQ((b5[6 + 4] >> 4) | ((qh >> 20) & 1) << 4, 31u);
    }
    // q5_1: the largest value gets code 31 with its fifth bit set.
    {
        // Values rise from -1.0 at index 0 to 2.1 at index 31, so the minimum must code 0 and the
        // maximum 31; index 31 sits in the high nibble of code byte 15 with its fifth bit in qh
        // bit 31.
        std::vector<float> r(32);
        for (int i = 0; i < 32; i++) r[i] = (float)i * 0.1f - 1.0f;
        const Bytes b = quantize(TESK_TYPE_Q5_1, r);
        const uint32_t qh = b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24;
        EXPECT_EQ((b[8 + 15] >> 4) | ((qh >> 31) & 1) << 4, 31u);
        EXPECT_EQ((b[8] & 15) | (qh & 1) << 4, 0u);
    }
    // q8_0 / q8_1: the largest magnitude gets +-127; q8_1 carries scale x code sum.
    {
        // amax 127 gives d = 1, so codes are the values rounded; q8_1 then stores d as fp16 1.0
        // (0x3C00) and d x code sum = (-127 + 64) x 1 = -63.
        std::vector<float> r(32, 0.0f);
        r[7] = -127.0f;
        r[9] = 63.5f;
        const Bytes b0 = quantize(TESK_TYPE_Q8_0, r), b1 = quantize(TESK_TYPE_Q8_1, r);
        EXPECT_EQ((int8_t)b0[2 + 7], -127);
        EXPECT_EQ((int8_t)b0[2 + 9], 64);  // 63.5 rounds away from zero
        EXPECT_EQ((int8_t)b1[4 + 7], -127);
        EXPECT_EQ(b1[0] | b1[1] << 8, 0x3C00);
        EXPECT_EQ(b1[2] | b1[3] << 8, tesk_fp32_to_fp16(-63.0f));
    }
}

TEST(QuantGolden, RowCountLeavesTheTrailingPartialBlockAlone) {
    // 40 values make one whole block plus 8 left over; only the first 18 bytes may be written, so
    // the 0xEE guard in the second block must survive.
    std::vector<float> x(40, 1.0f);
    Bytes out(2 * 18, 0xEE);
    tesk_quantize_row_q4_0_ref(x.data(), out.data(), 40);
    EXPECT_EQ(hex(Bytes(out.begin() + 18, out.end())), hex(rep(0xEE, 18)));
    // Decoding 40 values likewise fills only y[0..31]: 1.0 coded with d = -0.125 decodes back to
    // 1.0, while y[32] keeps its 7.0.
    std::vector<float> y(64, 7.0f);
    tesk_dequantize_row_q4_0(out.data(), y.data(), 40);
    EXPECT_EQ(y[31], 1.0f);
    EXPECT_EQ(y[32], 7.0f);
}

TEST(QuantGolden, Q1_0) {
    // A q1_0 block holds 128 values; all -1 gives scale fp16 1.0 and every sign bit clear.
    EXPECT_EQ(hex(quantize(TESK_TYPE_Q1_0, std::vector<float>(128, -1.0f))),
              hex(cat({{0x00, 0x3C}, rep(0, 16)})));
    std::vector<float> alt(128);
    // Alternating 3 and -1: the scale is the mean magnitude (3 + 1) / 2 = 2, and bit i, low bit
    // first, is set for the non-negative values at even positions, giving 0x55.
    for (int i = 0; i < 128; i++) alt[i] = i % 2 ? -1.0f : 3.0f;
    const Bytes b = quantize(TESK_TYPE_Q1_0, alt);
    EXPECT_EQ(hex(b), hex(cat({{0x00, 0x40}, rep(0x55, 16)})));  // mean magnitude 2
    const std::vector<float> y = dequantize(TESK_TYPE_Q1_0, b);
    EXPECT_EQ(y[0], 2.0f);
    EXPECT_EQ(y[1], -2.0f);
    // A zero scale still flips the sign of clear bits: -0.0.
    const Bytes zero = cat({{0x00, 0x00}, rep(0x00, 16)});
    EXPECT_TRUE(std::signbit(dequantize(TESK_TYPE_Q1_0, zero)[3]));
}

TEST(QuantGolden, Q2_0) {
    // The scale is the peak 1.0; codes are round(x / d) + 1 with halves away from zero, so 1 and
    // 0.5 give 2, -1 and -0.5 give 0, 0.25 and the zeros give 1; four codes per byte from the low
    // bits: 2 | 0 << 2 | 2 << 4 | 0 << 6 = 0x22.
    std::vector<float> x(64, 0.0f);
    const float v[5] = {1.0f, -1.0f, 0.5f, -0.5f, 0.25f};
    for (int i = 0; i < 5; i++) x[i] = v[i];
    const Bytes b = quantize(TESK_TYPE_Q2_0, x);
    // codes 2, 0, 2, 0 | 1, 1, 1, 1 ...
    EXPECT_EQ(hex(b), hex(cat({{0x00, 0x3C, 0x22, 0x55}, rep(0x55, 14)})));
    // Codes decode as (code - 1) x d, so with d = 2 code 3 gives 4 and code 1 gives 0.
    Bytes three = cat({{0x00, 0x40}, rep(0x55, 16)});  // scale 2
    three[2] = 0x57;                                   // value 0 has code 3
    const std::vector<float> y = dequantize(TESK_TYPE_Q2_0, three);
    EXPECT_EQ(y[0], 4.0f);
    EXPECT_EQ(y[1], 0.0f);
}

TEST(QuantGolden, Ternary) {
    // The peak 2 sets d = 2 (fp16 0x4000); digits are round(x / d) + 1 with halves away from zero,
    // so 2 and 1 give 2, zeros 1, and -1 and -2 give 0.
    std::vector<float> x(256, 0.0f);
    x[0] = 2.0f;
    x[1] = 1.0f;   // halfway: away from zero, digit 2
    x[2] = -1.0f;  // digit 0
    x[3] = -2.0f;
    // tq2_0 packs values i, i + 32, i + 64, i + 96 into byte i as 2-bit pairs from the low end:
    // digits 2,1,1,1 make 2 + 4 + 16 + 64 = 0x56 and digits 0,1,1,1 make 0x54.
    const Bytes t2 = quantize(TESK_TYPE_TQ2_0, x);
    EXPECT_EQ(t2[0], 0x56);  // value 0 (digit 2) and values 32, 64, 96 (digit 1)
    EXPECT_EQ(t2[1], 0x56);
    EXPECT_EQ(t2[2], 0x54);
    EXPECT_EQ(t2[3], 0x54);
    EXPECT_EQ(t2[64] | t2[65] << 8, 0x4000);
    // tq1_0 reads a byte's five digits as a base-3 number, first digit most significant, 2 x 81 +
    // 27 + 9 + 3 + 1 = 202 here, and stores ceil(t x 256 / 243).
    const Bytes t1 = quantize(TESK_TYPE_TQ1_0, x);
    // Byte 0 holds values 0, 32, 64, 96, 128 = digits 2,1,1,1,1: t = 202.
    EXPECT_EQ(t1[0], (202 * 256 + 242) / 243);
    EXPECT_EQ(t1[2], (40 * 256 + 242) / 243);  // digits 0,1,1,1,1

    // Bytes 255 and 0 decode to all-2 and all-0 digits.
    Bytes b = cat({rep(0x80, 48), rep(0x7F, 4), {0x00, 0x3C}});
    b[0] = 0xFF;
    b[1] = 0x00;
    const std::vector<float> y = dequantize(TESK_TYPE_TQ1_0, b);
    for (int n = 0; n < 5; n++) {
        EXPECT_EQ(y[32 * n], 1.0f);
        EXPECT_EQ(y[1 + 32 * n], -1.0f);
        EXPECT_EQ(y[2 + 32 * n], 0.0f);
    }
    // Pair value 3 decodes as (3 - 1) x d, here 2 with scale 1.0.
    Bytes b2 = cat({rep(0x55, 64), {0x00, 0x3C}});
    b2[0] = 0x57;
    EXPECT_EQ(dequantize(TESK_TYPE_TQ2_0, b2)[0], 2.0f);  // bit pair 3: +2d
}

TEST(QuantGolden, Mxfp4) {
    // The scale byte is a power-of-two exponent biased by 127: 125 gives 2^-2 = 0.25 and a half
    // step h = 0.125; magnitude levels in units of h are 0, 1, 2, 3, 4, 6, 8, 12, with code bit 3
    // as the sign.
    std::vector<float> x(32, 0.0f);
    x[0] = 1.0f;  // p = 0: exponent 125, half scale 1/8
    const float h = 0.125f;
    // Halfway values take the level nearer zero.
    const float probes[5] = {0.5f * h, -0.5f * h, 1.5f * h, -1.5f * h, 5.0f * h};
    // Trace: 0.5h and -0.5h lie halfway between levels 0 and 1 and both take code 0, 1.5h lies
    // halfway between 1 and 2 and takes 1, its negative 8 + 1 = 9, and 5h lies halfway between 4
    // and 6 and takes code 4.
    const int want[5] = {0, 0, 1, 9, 4};
    for (int i = 0; i < 5; i++) x[1 + i] = probes[i];
    const Bytes b = quantize(TESK_TYPE_MXFP4, x);
    EXPECT_EQ(b[0], 125);
    EXPECT_EQ(b[1] & 15, 6);  // the value 1 takes level 8 h
    for (int i = 0; i < 5; i++) EXPECT_EQ(b[2 + i] & 15, want[i]) << "probe " << i;

    std::vector<float> big(32, 0.0f);
    // The exponent of 100 is 6, and the expected byte 127 + 6 - 2 gives scale 2^4 and h = 8, so
    // the top level is 12h = 96 and -100 saturates to sign plus top level, code 15.
    big[3] = -100.0f;  // beyond +-12 h
    big[4] = 90.0f;
    EXPECT_EQ(quantize(TESK_TYPE_MXFP4, big)[0], 127 + 6 - 2);
    EXPECT_EQ(quantize(TESK_TYPE_MXFP4, big)[1 + 3] & 15, 15);

    std::vector<float> tiny(32, 0.0f);
    // Both tiny peaks must clamp to exponent byte 0, the smallest scale.
    tiny[0] = std::ldexp(1.0f, -125);
    EXPECT_EQ(quantize(TESK_TYPE_MXFP4, tiny)[0], 0);
    tiny[0] = std::ldexp(1.0f, -126);  // below the smallest exponent: no wrapped, invalid 255
    EXPECT_EQ(quantize(TESK_TYPE_MXFP4, tiny)[0], 0);

    // Byte 255 decodes as 2^(255 - 127) = 2^128, so h = 2^127 and code 1, one h, gives exactly
    // 2^127.
    Bytes e255 = cat({{255}, rep(0x01, 16)});
    EXPECT_EQ(dequantize(TESK_TYPE_MXFP4, e255)[0], std::ldexp(1.0f, 127));
}

// nvfp4 holds 64 values in four 16-value sub-blocks: four scale bytes first, then eight code bytes
// per sub-block; each case puts a peak of -6t in sub-block 1 and expects its scale byte.
TEST(QuantGolden, Nvfp4ScaleBytes) {
    struct Case {
        float t;  // scale target amax / 6
        uint8_t byte;
    };
    const Case cases[] = {
        {1.0f, 0x38},  {0.5f, 0x30},  {250.0f, 126},   {1.2f * 0x1.0p-6f, 10},        {0.99f * 0x1.0p-6f, 7},
        {244.0f, 119}, {248.0f, 126}, {0x1.0p-10f, 1}, {5.0f / 6.0f * 0x1.0p-10f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        std::vector<float> x(64, 0.0f);
        // Value 21 is position 5 of sub-block 1, so only scale byte 1 depends on it; sub-blocks 0
        // and 3 are all zero and must get scale byte 0 and zero codes.
        x[16 + 5] = -6.0f * c.t;  // sub-block 1
        x[40] = 1.0f;             // sub-block 2 is unrelated
        const Bytes b = quantize(TESK_TYPE_NVFP4, x);
        EXPECT_EQ(b[1], c.byte);
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[3], 0);
        EXPECT_EQ(hex(Bytes(b.begin() + 4, b.begin() + 12)), hex(rep(0, 8)));  // zero sub-block 0
    }
    std::vector<float> x(64, 0.0f);
    // Sub-block 0 holds 1500 and an infinity, and its scale byte must be 126, the same byte the
    // targets 248 and 250 give, while sub-block 1 keeps its own scale.
    x[0] = 1500.0f;
    x[1] = INFINITY;  // only in sub-block 0
    x[17] = 6.0f;     // t = 1: half scale 0.5, the value 6 takes code 7
    const Bytes b = quantize(TESK_TYPE_NVFP4, x);
    EXPECT_EQ(b[0], 126);
    EXPECT_EQ(b[1], 0x38);
    // Value 17 is position 1 of sub-block 1: code byte 4 + 8 + 1, low nibble; decoding must return
    // 6.0 exactly.
    EXPECT_EQ(b[4 + 8 + 1] & 15, 7);
    EXPECT_EQ(dequantize(TESK_TYPE_NVFP4, b)[17], 6.0f);

    // Scale bytes 0x7F, 0xFF, 0x80 and 0x38 with every code 1, half a scale step; y[48] = 0.5
    // shows 0x38 decodes to scale 1.0.
    Bytes probe = cat({{0x7F, 0xFF, 0x80, 0x38}, rep(0x11, 32)});
    const std::vector<float> y = dequantize(TESK_TYPE_NVFP4, probe);
    EXPECT_EQ(y[0], 0.0f);     // 127 means zero
    EXPECT_EQ(y[16], 240.0f);  // 0xFF: 480, bit 7 ignored
    EXPECT_EQ(y[32], 0.0f);    // 0x80 is zero
    EXPECT_EQ(y[48], 0.5f);
}

TEST(QuantGolden, Iq4NlHalfwayValuesTakeTheUpperLevel) {
    // Reference mode: the peak 127 maps to level -127 with inverse scale -1,
    // so -7 lands halfway between levels 1 and 13 and takes 13.
    std::vector<float> x(32, 0.0f);
    // Value 0 takes code 0 in the low nibble of byte 2 and value 16 code 8; value 1 takes code 9,
    // which decodes to level 13 as the 0x99 fill in Iq4XsSubBlockScales shows.
    x[0] = 127.0f;
    x[1] = -7.0f;
    const Bytes b = quantize(TESK_TYPE_IQ4_NL, x);
    EXPECT_EQ(b[2], 0x80);
    EXPECT_EQ(b[3], 0x89);
    EXPECT_EQ(hex(Bytes(b.begin() + 4, b.end())), hex(rep(0x88, 14)));
    // The scale is negative because the positive peak maps to the negative end level.
    EXPECT_LT(tesk_fp16_to_fp32((tesk_fp16_t)(b[0] | b[1] << 8)), 0.0f);
}

// ---- layout probes ------------------------------------------------------------------
// A block whose codes all decode to one baseline, then one code changed:
// exactly the value at that position must change.

void set_nibble(uint8_t *qs, int byte, bool high, int v) {
    // Replaces the low or high nibble of qs[byte] and keeps the other; v must fit in four bits.
    qs[byte] = high ? (uint8_t)((qs[byte] & 0x0F) | v << 4) : (uint8_t)((qs[byte] & 0xF0) | v);
}
// Writes a 16-bit value low byte first, the order every fp16 field here uses.
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// tq1_0 packing from a digit array, by the documented byte mapping.
void pack_tq1(const int *c, uint8_t *blk) {
    // Maps a base-3 number t in 0..242 to ceil(t x 256 / 243); every digit in c must be 0, 1 or 2.
    auto enc = [](int t) { return (uint8_t)((t * 256 + 242) / 243); };
    // Bytes 0..31 pack five digits each at stride 32, covering values 0..159: byte m holds m, m +
    // 32, ..., m + 128.
    for (int m = 0; m < 32; m++) {
        int t = 0;
        for (int n = 0; n < 5; n++) t = t * 3 + c[m + 32 * n];
        blk[m] = enc(t);
    }
    // Bytes 32..47 pack values 160..239, five digits each at stride 16.
    for (int m = 0; m < 16; m++) {
        int t = 0;
        for (int n = 0; n < 5; n++) t = t * 3 + c[160 + m + 16 * n];
        blk[32 + m] = enc(t);
    }
    // Bytes 48..51 pack the last 16 values, four digits at stride 4; multiplying by 3 makes them
    // the top four of five digits, like the other bytes.
    for (int m = 0; m < 4; m++) {
        int t = 0;
        for (int n = 0; n < 4; n++) t = t * 3 + c[240 + m + 4 * n];
        blk[48 + m] = enc(t * 3);
    }
    // Scale 1.0 after the 52 code bytes, matching the offset check on d.
    put16(blk + 52, 0x3C00);
}

// baseline writes a whole block whose values all decode to one number; change then edits only the
// code of value p.
struct Probe {
    const char *name;
    tesk_type type;
    std::function<void(uint8_t *)> baseline;
    std::function<void(uint8_t *, int)> change;  // one code at value position p
};

std::vector<Probe> probes() {
    // fp16 1.0, the scale of most baselines, so codes decode to small whole numbers.
    const uint16_t one = 0x3C00;
    return {
        {"q4_0 nibble", TESK_TYPE_Q4_0,
         [=](uint8_t *b) {
             // Codes 8 decode to (8 - 8) x 1 = 0; changing one to 9 gives 1.
             put16(b, one);
             memset(b + 2, 0x88, 16);
         },
         [](uint8_t *b, int p) { set_nibble(b + 2, p % 16, p >= 16, 9); }},
        {"q4_1 nibble", TESK_TYPE_Q4_1,
         [=](uint8_t *b) {
             // Scale 1, offset 0 and all codes 0 decode to 0; nibble 1 gives 1.
             put16(b, one);
             put16(b + 2, 0);
             memset(b + 4, 0, 16);
         },
         [](uint8_t *b, int p) { set_nibble(b + 4, p % 16, p >= 16, 1); }},
        {"q5_0 nibble", TESK_TYPE_Q5_0,
         [=](uint8_t *b) {
             // Every high bit set and low nibbles 0 make code 16, which decodes to 0; low nibble 1
             // gives 17, value 1.
             put16(b, one);
             memset(b + 2, 0xFF, 4);
             memset(b + 6, 0, 16);
         },
         [](uint8_t *b, int p) { set_nibble(b + 6, p % 16, p >= 16, 1); }},
        {"q5_0 fifth bit", TESK_TYPE_Q5_0,
         [=](uint8_t *b) {
             // Same baseline; clearing the fifth bit of value p turns code 16 into 0, which
             // decodes to -16.
             put16(b, one);
             memset(b + 2, 0xFF, 4);
             memset(b + 6, 0, 16);
         },
         [](uint8_t *b, int p) { b[2 + p / 8] &= (uint8_t) ~(1u << (p % 8)); }},
        {"q5_1 nibble", TESK_TYPE_Q5_1,
         [=](uint8_t *b) {
             // All codes 0 with offset 0 decode to 0; setting nibble 1 or the fifth bit gives 1 or
             // 16.
             memset(b, 0, 24);
             put16(b, one);
         },
         [](uint8_t *b, int p) { set_nibble(b + 8, p % 16, p >= 16, 1); }},
        {"q5_1 fifth bit", TESK_TYPE_Q5_1,
         [=](uint8_t *b) {
             memset(b, 0, 24);
             put16(b, one);
         },
         [](uint8_t *b, int p) { b[4 + p / 8] |= (uint8_t)(1u << (p % 8)); }},
        {"q8_0", TESK_TYPE_Q8_0,
         [=](uint8_t *b) {
             // All codes 0; code 5 decodes to 5.
             memset(b, 0, 34);
             put16(b, one);
         },
         [](uint8_t *b, int p) { b[2 + p] = 5; }},
        {"q1_0", TESK_TYPE_Q1_0,
         [=](uint8_t *b) {
             // Clear bits decode to -1 with scale 1; setting bit p gives +1.
             memset(b, 0, 18);
             put16(b, one);
         },
         [](uint8_t *b, int p) { b[2 + p / 8] |= (uint8_t)(1u << (p % 8)); }},
        {"q2_0", TESK_TYPE_Q2_0,
         [=](uint8_t *b) {
             // Codes 1 decode to 0; XOR with 3 turns code 1 into 2, value 1.
             put16(b, one);
             memset(b + 2, 0x55, 16);
         },
         [](uint8_t *b, int p) { b[2 + p / 4] ^= (uint8_t)(3u << (2 * (p % 4))); }},  // 1 -> 2
        {"mxfp4", TESK_TYPE_MXFP4,
         [](uint8_t *b) {
             // Exponent byte 128 and zero codes decode to zeros; code 1 gives one half step.
             b[0] = 128;
             memset(b + 1, 0, 16);
         },
         [](uint8_t *b, int p) { set_nibble(b + 1, p % 16, p >= 16, 1); }},
        {"nvfp4", TESK_TYPE_NVFP4,
         [](uint8_t *b) {
             // All four sub-block scales 0x38 (1.0) and zero codes; value p lives in byte 8(p /
             // 16) + p % 8, in the high nibble when p % 16 >= 8.
             memset(b, 0x38, 4);
             memset(b + 4, 0, 32);
         },
         [](uint8_t *b, int p) { set_nibble(b + 4, 8 * (p / 16) + p % 8, p % 16 >= 8, 1); }},
        {"tq1_0", TESK_TYPE_TQ1_0,
         [](uint8_t *b) {
             // Digits 1 decode to 0; the change repacks every byte from a digit array that differs
             // only at p.
             std::vector<int> c(256, 1);
             pack_tq1(c.data(), b);
         },
         [](uint8_t *b, int p) {
             std::vector<int> c(256, 1);
             c[p] = 2;
             pack_tq1(c.data(), b);
         }},
        {"tq2_0", TESK_TYPE_TQ2_0,
         [=](uint8_t *b) {
             // Pairs 1 decode to 0; value p is pair (p % 128) / 32 of byte 32(p / 128) + p % 32,
             // and XOR 3 makes it 2.
             memset(b, 0x55, 64);
             put16(b + 64, one);
         },
         [](uint8_t *b, int p) { b[32 * (p / 128) + p % 32] ^= (uint8_t)(3u << (2 * ((p % 128) / 32))); }},
        {"iq4_nl", TESK_TYPE_IQ4_NL,
         [=](uint8_t *b) {
             // Code 8 everywhere decodes to one shared value; code 9 changes it.
             put16(b, one);
             memset(b + 2, 0x88, 16);
         },
         [](uint8_t *b, int p) { set_nibble(b + 2, p % 16, p >= 16, 9); }},
        {"iq4_xs nibble", TESK_TYPE_IQ4_XS,
         [=](uint8_t *b) {
             // High scale bits 2 (0xAAAA) and low nibbles 1 give every sub-block scale code 1 + 2
             // x 16 = 33, a step of 1; value p lives in byte 8 + 16(p / 32) + p % 16, in the high
             // nibble when p % 32 >= 16.
             put16(b, one);
             put16(b + 2, 0xAAAA);
             memset(b + 4, 0x11, 4);
             memset(b + 8, 0x88, 128);
         },
         [](uint8_t *b, int p) { set_nibble(b + 8 + 16 * (p / 32), p % 16, p % 32 >= 16, 9); }},
    };
}

// Decodes the baseline once, then for every position edits a fresh copy; the changed value must
// differ and every other value stay equal, and ASSERT_EQ ends the whole test at the first stray
// one.
TEST(QuantLayout, OneCodeChangesOneValue) {
    for (const Probe &probe : probes()) {
        SCOPED_TRACE(probe.name);
        const tesk_type t = probe.type;
        const int64_t n = tesk_blck_size(t);
        Bytes base(tesk_type_size(t));
        probe.baseline(base.data());
        const std::vector<float> y0 = dequantize(t, base);
        for (int p = 0; p < n; p++) {
            Bytes blk = base;
            probe.change(blk.data(), p);
            const std::vector<float> y = dequantize(t, blk);
            for (int i = 0; i < n; i++) {
                if (i == p) {
                    EXPECT_NE(y[i], y0[i]) << "position " << p;
                } else {
                    ASSERT_EQ(y[i], y0[i]) << "position " << p << " moved value " << i;
                }
            }
        }
    }
}

// A sub-block scale code has six bits, a low nibble at byte 4 + b / 2 (high nibble for odd b) and
// two bits at pair b of the word at offset 2, and gives a step of code - 32; codes 33, 16 and 63
// make sub-block b read 13, -208 or 403.
TEST(QuantLayout, Iq4XsSubBlockScales) {
    // All scale codes 32 (a zero step); one sub-block's code changed.
    for (int b = 0; b < 8; b++) {
        for (int code6 : {33, 16, 63}) {
            SCOPED_TRACE(testing::Message() << "sub-block " << b << " code " << code6);
            Bytes blk(136);
            put16(blk.data(), 0x3C00);
            uint16_t high = 0xAAAA;
            // Clears pair b and writes the top two bits of the code; other pairs stay 2.
            high = (uint16_t)((high & ~(3u << (2 * b))) | (unsigned)(code6 >> 4) << (2 * b));
            put16(blk.data() + 2, high);
            // Writes the low nibble; the byte's other nibble stays zero, which with pair 2 gives
            // that neighbouring sub-block code 32, a zero step.
            blk[4 + b / 2] = (uint8_t)((code6 & 15) << (4 * (b % 2)));
            memset(blk.data() + 8, 0x99, 128);  // level 13 everywhere
            const std::vector<float> y = dequantize(TESK_TYPE_IQ4_XS, blk);
            for (int i = 0; i < 256; i++)
                ASSERT_EQ(y[i], i / 32 == b ? 13.0f * (float)(code6 - 32) : 0.0f) << i;
        }
    }
}

// ---- round trips ----------------------------------------------------------------------

struct Bound {
    // Error limits per type for the round-trip test.
    tesk_type type;
    double
        rel_rms;  // rms error / rms value on Gaussian rows (the 2- and 3-level types round most values to 0)
    double rel_max;  // largest error / largest block magnitude; 0 = not checked
};
const Bound kBounds[] = {
    {TESK_TYPE_Q4_0, 0.12, 0.13},  {TESK_TYPE_Q4_1, 0.10, 0.075},  {TESK_TYPE_Q5_0, 0.06, 0.066},
    {TESK_TYPE_Q5_1, 0.05, 0.037}, {TESK_TYPE_Q8_0, 0.008, 0.005}, {TESK_TYPE_Q8_1, 0.008, 0.005},
    {TESK_TYPE_Q1_0, 0.65, 0.0},   {TESK_TYPE_Q2_0, 0.85, 0.51},   {TESK_TYPE_MXFP4, 0.20, 0.0},
    {TESK_TYPE_NVFP4, 0.15, 0.0},  {TESK_TYPE_TQ1_0, 0.95, 0.51},  {TESK_TYPE_TQ2_0, 0.95, 0.51},
    {TESK_TYPE_IQ4_NL, 0.12, 0.0}, {TESK_TYPE_IQ4_XS, 0.12, 0.0},
};

// q8_1 has no converter back; decode it here and check its code sum.
std::vector<float> decode_q8_1(const Bytes &b) {
    std::vector<float> y;
    for (size_t off = 0; off < b.size(); off += 36) {
        const float d = tesk_fp16_to_fp32((tesk_fp16_t)(b[off] | b[off + 1] << 8));
        int sum = 0;
        for (int j = 0; j < 32; j++) {
            y.push_back((float)(int8_t)b[off + 4 + j] * d);
            sum += (int8_t)b[off + 4 + j];
        }
        const float s = tesk_fp16_to_fp32((tesk_fp16_t)(b[off + 2] | b[off + 3] << 8));
        // s is stored as fp16, whose relative rounding error is at most 2^-11, under 1e-3; the
        // 1e-6 term covers code sums of zero.
        EXPECT_NEAR(s, (float)sum * d, fabsf((float)sum * d) * 1e-3f + 1e-6f);
    }
    return y;
}

// Gaussian rows at eight amplitudes; each row must meet its type's rms bound over all 1024 values
// and, where set, the per-block max bound.
TEST(QuantRoundTrip, RandomRowsStayWithinTheBitWidthBound) {
    std::mt19937 rng(test_seed());
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (const Bound &bound : kBounds) {
        const tesk_type t = bound.type;
        for (int trial = 0; trial < 8; trial++) {
            SCOPED_TRACE(testing::Message()
                         << tesk_type_name(t) << " trial " << trial << " seed " << test_seed());
            // Trial 0 gives 2^-4 and trial 7 gives 2^10.
            const float amp = std::ldexp(1.0f, 2 * trial - 4);  // 2^-4 .. 2^10: scales stay normal halves
            std::vector<float> x(1024);
            for (float &v : x) v = gauss(rng) * amp;
            const Bytes q = quantize(t, x);
            // q8_1 goes through decode_q8_1, which also checks its stored sum.
            const std::vector<float> y = t == TESK_TYPE_Q8_1 ? decode_q8_1(q) : dequantize(t, q);
            double e2 = 0, x2 = 0;
            for (size_t i = 0; i < x.size(); i++) {
                // A NaN or infinity would make the ratios below meaningless, so it stops the test.
                ASSERT_TRUE(std::isfinite(y[i])) << i;
                e2 += ((double)x[i] - y[i]) * ((double)x[i] - y[i]);
                x2 += (double)x[i] * x[i];
            }
            EXPECT_LE(std::sqrt(e2 / x2), bound.rel_rms);
            if (bound.rel_max > 0) {
                // 1024 is a multiple of every block size checked, so the blocks tile the row.
                const int64_t B = tesk_blck_size(t);
                for (size_t b0 = 0; b0 < x.size(); b0 += B) {
                    float amax = 0, emax = 0;
                    for (int64_t j = 0; j < B; j++) {
                        amax = std::max(amax, fabsf(x[b0 + j]));
                        emax = std::max(emax, fabsf(x[b0 + j] - y[b0 + j]));
                    }
                    ASSERT_LE(emax, bound.rel_max * amax) << "block at " << b0;
                }
            }
        }
    }
}

// ---- chunk quantizers -------------------------------------------------------------------

using ChunkFn = size_t (*)(const float *, void *, int64_t, int64_t, const float *);
// uses_weights false means weights must leave the output bytes unchanged.
struct Chunk {
    tesk_type type;
    ChunkFn fn;
    bool uses_weights;
};
const Chunk kChunks[] = {
    {TESK_TYPE_Q4_0, tesk_quantize_q4_0, true},     {TESK_TYPE_Q4_1, tesk_quantize_q4_1, true},
    {TESK_TYPE_Q5_0, tesk_quantize_q5_0, true},     {TESK_TYPE_Q5_1, tesk_quantize_q5_1, true},
    {TESK_TYPE_Q8_0, tesk_quantize_q8_0, false},    {TESK_TYPE_Q1_0, tesk_quantize_q1_0, false},
    {TESK_TYPE_Q2_0, tesk_quantize_q2_0, false},    {TESK_TYPE_MXFP4, tesk_quantize_mxfp4, false},
    {TESK_TYPE_NVFP4, tesk_quantize_nvfp4, false},  {TESK_TYPE_TQ1_0, tesk_quantize_tq1_0, false},
    {TESK_TYPE_TQ2_0, tesk_quantize_tq2_0, false},  {TESK_TYPE_IQ4_NL, tesk_quantize_iq4_nl, true},
    {TESK_TYPE_IQ4_XS, tesk_quantize_iq4_xs, true},
};

// Draws from the caller's engine, so the order of calls decides the data.
std::vector<float> gaussian(size_t n, std::mt19937 &rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float &f : v) f = g(rng);
    return v;
}

TEST(QuantChunk, WithoutWeightsMatchesTheRowConverterAndReportsItsSize) {
    std::mt19937 rng(test_seed());
    const int64_t nrows = 3, n_per_row = 512;
    const std::vector<float> x = gaussian(nrows * n_per_row, rng);
    std::vector<float> ones(n_per_row, 1.0f);
    for (const Chunk &c : kChunks) {
        SCOPED_TRACE(tesk_type_name(c.type));
        const size_t row = tesk_row_size(c.type, n_per_row);
        // Eight 0xEE guard bytes after the expected output catch any write past nrows x row.
        Bytes got(nrows * row + 8, 0xEE);
        EXPECT_EQ(c.fn(x.data(), got.data(), nrows, n_per_row, nullptr), nrows * row);
        EXPECT_EQ(hex(Bytes(got.end() - 8, got.end())), hex(rep(0xEE, 8)));
        got.resize(nrows * row);
        if (c.type != TESK_TYPE_IQ4_NL) {  // its chunk path always searches; its row converter does not
            EXPECT_EQ(hex(got), hex(quantize(c.type, x)));
        }
        // For types that ignore weights, all-ones weights must give the same bytes as null.
        if (!c.uses_weights) {
            Bytes weighted(nrows * row);
            c.fn(x.data(), weighted.data(), nrows, n_per_row, ones.data());
            EXPECT_EQ(hex(weighted), hex(got));
        }
        Bytes none(4, 0xEE);
        // Zero rows must write nothing and report 0.
        EXPECT_EQ(c.fn(x.data(), none.data(), 0, n_per_row, nullptr), 0u);
        EXPECT_EQ(hex(none), hex(rep(0xEE, 4)));
    }
}

// Block b of a row must take the weights of its own columns: swapping the two
// halves of a row together with the halves of the weights swaps the output blocks.
TEST(QuantChunk, WeightsFollowTheirColumns) {
    std::mt19937 rng(test_seed());
    std::uniform_real_distribution<float> wdist(0.0f, 4.0f);
    for (const Chunk &c : kChunks) {
        if (!c.uses_weights) continue;
        SCOPED_TRACE(tesk_type_name(c.type));
        // half is one block for the 32-value types and 256, one block, for iq4_xs, so each half of
        // the two-block row is hb bytes.
        const int64_t half = tesk_blck_size(c.type) == 32 ? 32 : 256, n = 2 * half;
        // Sixteenths: the row's sum of squares is exact in any order, so both
        // rows see the same mean square.
        std::uniform_int_distribution<int> q(-64, 64);
        std::vector<float> x(n);
        // Values are k / 16 for k in -64..64, so they span -4..4.
        for (float &v : x) v = (float)q(rng) / 16.0f;
        std::vector<float> w(n);
        for (float &v : w) v = wdist(rng);
        std::vector<float> xs(n), ws(n);
        for (int64_t i = 0; i < n; i++) {
            // Rotating by half swaps the two halves of both values and weights.
            xs[i] = x[(i + half) % n];
            ws[i] = w[(i + half) % n];
        }
        const size_t row = tesk_row_size(c.type, n), hb = row / 2;
        Bytes a(row), b(row);
        // The reported size must equal the row size before halves are compared.
        ASSERT_EQ(c.fn(x.data(), a.data(), 1, n, w.data()), row);
        c.fn(xs.data(), b.data(), 1, n, ws.data());
        EXPECT_EQ(hex(Bytes(a.begin(), a.begin() + hb)), hex(Bytes(b.begin() + hb, b.end())));
        EXPECT_EQ(hex(Bytes(a.begin() + hb, a.end())), hex(Bytes(b.begin(), b.begin() + hb)));
    }
}

// With importance weights the searches should lower the weighted error
// compared with the plain converter, over a whole matrix.
TEST(QuantChunk, WeightedSearchLowersTheWeightedError) {
    std::mt19937 rng(test_seed());
    std::uniform_real_distribution<float> wdist(0.0f, 1.0f);
    const int64_t nrows = 16, n_per_row = 512;
    const std::vector<float> x = gaussian(nrows * n_per_row, rng);
    std::vector<float> w(n_per_row);
    // A product of two uniforms times 10 makes most weights small and a few large; the same weight
    // applies to its column in every row.
    for (float &v : w) v = wdist(rng) * wdist(rng) * 10.0f;
    for (const Chunk &c : kChunks) {
        if (!c.uses_weights) continue;
        SCOPED_TRACE(testing::Message() << tesk_type_name(c.type) << " seed " << test_seed());
        const size_t row = tesk_row_size(c.type, n_per_row);
        Bytes plain(nrows * row), weighted(nrows * row);
        c.fn(x.data(), plain.data(), nrows, n_per_row, nullptr);
        c.fn(x.data(), weighted.data(), nrows, n_per_row, w.data());
        const std::vector<float> yp = dequantize(c.type, plain), yw = dequantize(c.type, weighted);
        double ep = 0, ew = 0;
        for (size_t i = 0; i < x.size(); i++) {
            // Rows are stored back to back, so i % n_per_row picks the column's weight.
            const double wi = w[i % n_per_row];
            ep += wi * (x[i] - yp[i]) * (x[i] - yp[i]);
            ew += wi * (x[i] - yw[i]) * (x[i] - yw[i]);
        }
        // Strict: the weighted run must have lower total weighted error than the plain one.
        EXPECT_LT(ew, ep);
    }
}

TEST(QuantChunkDeathTest, Iq4RowLengthsMustBeWholeBlocks) {
    std::vector<float> x(512, 1.0f);
    Bytes out(1024);
    // Each call must abort with the quoted assertion text: 33 and 48 are not multiples of 32, 288
    // is not a multiple of 256, and the iq4_xs row converter rejects 128 the same way.
    EXPECT_DEATH(tesk_quantize_row_iq4_nl_ref(x.data(), out.data(), 33), "k%QK4_NL == 0");
    EXPECT_DEATH(tesk_quantize_iq4_nl(x.data(), out.data(), 1, 48, nullptr), "n_per_row%QK4_NL == 0");
    EXPECT_DEATH(tesk_quantize_iq4_xs(x.data(), out.data(), 1, 288, nullptr), "n_per_row%QK_K == 0");
    EXPECT_DEATH(tesk_quantize_row_iq4_xs_ref(x.data(), out.data(), 128), "n_per_row%QK_K == 0");
}

}  // namespace
