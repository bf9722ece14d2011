// Element-type table and the half / bfloat16 conversions.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>

#include "tesk.h"

namespace {

// Copies the four bytes of u into a float, which builds exact bit patterns such as NaNs with
// chosen payloads.
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// One expected row per element type: name, elements per block, bytes per block, and whether it
// counts as quantized.
struct TypeRow {
    int type;
    const char *name;
    int64_t blck;
    size_t size;
    bool quantized;
};

// Rows are indexed by type value; retired slots expect a block and size of zero and are not
// quantized.
const TypeRow kTypeRows[] = {
    {0, "f32", 1, 4, false},       {1, "f16", 1, 2, false},       {2, "q4_0", 32, 18, true},
    {3, "q4_1", 32, 20, true},     {4, "DEPRECATED", 0, 0, false}, {5, "DEPRECATED", 0, 0, false},
    {6, "q5_0", 32, 22, true},     {7, "q5_1", 32, 24, true},     {8, "q8_0", 32, 34, true},
    {9, "q8_1", 32, 36, true},     {10, "q2_K", 256, 84, true},   {11, "q3_K", 256, 110, true},
    {12, "q4_K", 256, 144, true},  {13, "q5_K", 256, 176, true},  {14, "q6_K", 256, 210, true},
    {15, "q8_K", 256, 292, true},  {16, "iq2_xxs", 256, 66, true}, {17, "iq2_xs", 256, 74, true},
    {18, "iq3_xxs", 256, 98, true}, {19, "iq1_s", 256, 50, true}, {20, "iq4_nl", 32, 18, true},
    {21, "iq3_s", 256, 110, true}, {22, "iq2_s", 256, 82, true},  {23, "iq4_xs", 256, 136, true},
    {24, "i8", 1, 1, false},       {25, "i16", 1, 2, false},      {26, "i32", 1, 4, false},
    {27, "i64", 1, 8, false},      {28, "f64", 1, 8, false},      {29, "iq1_m", 256, 56, true},
    {30, "bf16", 1, 2, false},
    {31, "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {32, "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {33, "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {34, "tq1_0", 256, 54, true},  {35, "tq2_0", 256, 66, true},
    {36, "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {37, "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {38, "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {39, "mxfp4", 32, 17, true},   {40, "nvfp4", 64, 36, true},   {41, "q1_0", 128, 18, true},
    {42, "q2_0", 64, 18, true},
};
// Stops the build when the type count changes without a matching row.
static_assert(sizeof(kTypeRows) / sizeof(kTypeRows[0]) == TESK_TYPE_COUNT, "one row per type");

TEST(TypeTraits, TableMatchesEveryRow) {
    for (const TypeRow &row : kTypeRows) {
        const tesk_type t = (tesk_type)row.type;
        SCOPED_TRACE(row.type);
        EXPECT_STREQ(tesk_type_name(t), row.name);
        EXPECT_EQ(tesk_blck_size(t), row.blck);
        EXPECT_EQ(tesk_type_size(t), row.size);
        EXPECT_EQ(tesk_is_quantized(t), row.quantized);
        EXPECT_EQ(tesk_get_type_traits(t)->blck_size_interleave, 0);
    }
}

TEST(TypeTraits, RowSizes) {
    // Q4_0 has 4096/32 = 128 blocks of 18 bytes, 2304, and 18/32 = 0.5625 bytes per element. For
    // Q4_K, 144 * 300 / 256 truncates to 168, so a row that is not a whole number of blocks is not
    // rounded up to one.
    EXPECT_EQ(tesk_row_size(TESK_TYPE_Q4_0, 4096), 2304u);
    EXPECT_DOUBLE_EQ(tesk_type_sizef(TESK_TYPE_Q4_0), 0.5625);
    EXPECT_EQ(tesk_row_size(TESK_TYPE_Q4_K, 300), 168u);
    EXPECT_EQ(tesk_row_size(TESK_TYPE_F16, 7), 14u);
}

TEST(TypeTraitsDeathTest, DeadSlotHasNoRowSize) {
    // Slot 4 has block size zero; asking for its row size must end the process with an assertion.
    EXPECT_DEATH(tesk_row_size((tesk_type)4, 32), "TESK_ASSERT");
}

TEST(TypeTraits, FtypeMapping) {
    EXPECT_EQ(tesk_ftype_to_type(23), TESK_TYPE_IQ1_M);
    EXPECT_EQ(tesk_ftype_to_type(7), TESK_TYPE_Q8_0);
    EXPECT_EQ(tesk_ftype_to_type(8), TESK_TYPE_Q5_0);
    EXPECT_EQ(tesk_ftype_to_type(0), TESK_TYPE_F32);
    EXPECT_EQ(tesk_ftype_to_type(28), TESK_TYPE_Q2_0);
}

TEST(TypeTraitsDeathTest, UnknownFtypeIsFatal) {
    // Ftypes 4 and -1 map to no type, and the lookup asserts instead of returning the count as a
    // type.
    EXPECT_DEATH(tesk_ftype_to_type(4), "TESK_ASSERT\\(wtype != TESK_TYPE_COUNT\\) failed");
    EXPECT_DEATH(tesk_ftype_to_type(-1), "wtype != TESK_TYPE_COUNT");
}

// Reference half -> float by plain arithmetic, independent of the bit tricks.
double half_value(uint16_t h) {
    // Exponent 0 gives mant * 2^-24; normals give (1024 + mant) * 2^(exp - 25), so 0x3C00,
    // exponent 15 and mantissa 0, is 1024 * 2^-10 = 1; exponent 31 is infinity or NaN.
    const int sign = h >> 15, exp = (h >> 10) & 31, mant = h & 1023;
    double v;
    if (exp == 0) v = std::ldexp((double)mant, -24);
    else if (exp == 31) v = mant ? NAN : INFINITY;
    else v = std::ldexp(1024.0 + mant, exp - 25);
    return sign ? -v : v;
}

TEST(Half, ExhaustiveRoundTrip) {
    // Each of the 65536 half patterns must convert to the exact reference value and sign, -0
    // included, and back to the same bits; NaNs need only stay NaN and come back as one pattern,
    // sign aside.
    for (uint32_t h = 0; h < 65536; h++) {
        const float f = tesk_fp16_to_fp32((tesk_fp16_t)h);
        const double ref = half_value((uint16_t)h);
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_EQ(tesk_fp32_to_fp16(f) & 0x7FFF, 0x7E00) << h;
            continue;
        }
        ASSERT_EQ((double)f, ref) << h;
        ASSERT_EQ(std::signbit(f), (h >> 15) != 0) << h;
        ASSERT_EQ(tesk_fp32_to_fp16(f), h) << h;
    }
}

TEST(Half, RoundingCases) {
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {
        {65520.0f, 0x7C00},                    // rounds up to infinity
        {65519.0f, 0x7BFF},                    // largest finite half
        {std::ldexp(1.0f, -25), 0x0000},       // tie to even
        {3.0f * std::ldexp(1.0f, -26), 0x0001},
        {-0.0f, 0x8000},
        {from_bits(0xFFC00001u), 0xFE00},      // negative NaN keeps its sign
        {1.0f, 0x3C00},
        {INFINITY, 0x7C00},
    };
    // 65520 lies halfway between the largest half, 65504, and 65536, and rounds up to infinity;
    // 2^-25 is half the smallest subnormal and ties to the even zero, while 3 * 2^-26, three
    // quarters of it, rounds up to 0x0001.
    for (const Case &c : cases) EXPECT_EQ(tesk_fp32_to_fp16(c.in), c.out) << c.in;
    EXPECT_EQ(tesk_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(tesk_fp16_to_fp32(0x7C00)));
    EXPECT_TRUE(std::signbit(tesk_fp16_to_fp32(0x8000)));
}

TEST(BFloat16, Rounding) {
    // The bfloat16 step at 1 is 2^-7: 1 + 2^-8 is a tie and stays at the even 1.0, while 1 + 3 *
    // 2^-8 ties between 1 + 2^-7 and 1 + 2^-6 and goes to the even 1.015625.
    EXPECT_EQ(tesk_fp32_to_bf16(1.00390625f), tesk_fp32_to_bf16(1.0f));
    EXPECT_EQ(tesk_bf16_to_fp32(tesk_fp32_to_bf16(1.01171875f)), 1.015625f);
    // Keeping only this NaN's high 16 bits would leave the infinity pattern, so the result must be
    // a NaN instead.
    EXPECT_EQ(tesk_fp32_to_bf16(from_bits(0x7F800001u)), 0x7FC0);
    EXPECT_EQ(tesk_bf16_to_fp32(0x3F80), 1.0f);
    float in[19];
    uint16_t out[19], ref[19];
    for (int i = 0; i < 19; i++) {
        in[i] = (float)i * 1.37f - 9.0f;
        ref[i] = tesk_fp32_to_bf16(in[i]);
    }
    // The row form must give exactly the bits of the scalar form for all 19 values.
    tesk_fp32_to_bf16_row(in, out, 19);
    EXPECT_EQ(memcmp(out, ref, sizeof(out)), 0);
}

}  // namespace
