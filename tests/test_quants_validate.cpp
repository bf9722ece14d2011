// Row-data validation: sizes, refused type codes, and for every type the
// scale fields that are checked (a non-finite value there fails with the
// block index) and those that are not (codes may hold any bits).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tesk-quants.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the validation and returns its verdict and what it wrote to stderr.
bool validate(tesk_type type, const Bytes &data, std::string *err) {
    testing::internal::CaptureStderr();
    const bool ok = tesk_validate_row_data(type, data.data(), data.size());
    *err = testing::internal::GetCapturedStderr();
    return ok;
}

void put16(Bytes &b, size_t off, uint16_t v) {
    b[off] = (uint8_t)v;
    b[off + 1] = (uint8_t)(v >> 8);
}

TEST(ValidateRowData, EmptyBuffersPassForEveryAcceptedType) {
    std::string err;
    for (int t = 0; t < TESK_TYPE_COUNT; t++) {
        const bool accepted = tesk_type_size((tesk_type)t) != 0 && t != TESK_TYPE_Q8_1;
        EXPECT_EQ(validate((tesk_type)t, Bytes(), &err), accepted) << t;
        EXPECT_EQ(err.empty(), accepted) << t << ": " << err;
    }
}

TEST(ValidateRowData, RefusedCodesAndSizes) {
    std::string err;
    EXPECT_FALSE(validate(TESK_TYPE_COUNT, Bytes(4), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid type 43\n");
    EXPECT_FALSE(validate(TESK_TYPE_Q8_1, Bytes(36), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid type 9\n");
    // Negative codes and retired slots are refused without a table lookup.
    EXPECT_FALSE(validate((tesk_type)-1, Bytes(4), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid type -1\n");
    EXPECT_FALSE(validate((tesk_type)4, Bytes(4), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid type 4\n");
    EXPECT_FALSE(validate((tesk_type)37, Bytes(), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid type 37\n");

    EXPECT_FALSE(validate(TESK_TYPE_Q4_0, Bytes(19), &err));
    EXPECT_EQ(err, "tesk_validate_row_data: invalid size 19 for type q4_0 (type size = 18)\n");
}

// The checked half (or float) fields per type, as byte offsets in a block.
struct Fields {
    tesk_type type;
    std::vector<int> half_offsets;
};
const Fields kHalfFields[] = {
    {TESK_TYPE_F16, {0}},     {TESK_TYPE_Q4_0, {0}},    {TESK_TYPE_Q4_1, {0, 2}},   {TESK_TYPE_Q5_0, {0}},
    {TESK_TYPE_Q5_1, {0, 2}}, {TESK_TYPE_Q8_0, {0}},    {TESK_TYPE_Q2_K, {80, 82}}, {TESK_TYPE_Q3_K, {108}},
    {TESK_TYPE_Q4_K, {0, 2}}, {TESK_TYPE_Q5_K, {0, 2}}, {TESK_TYPE_Q6_K, {208}},    {TESK_TYPE_IQ2_XXS, {0}},
    {TESK_TYPE_IQ2_XS, {0}},  {TESK_TYPE_IQ3_XXS, {0}}, {TESK_TYPE_IQ1_S, {0}},     {TESK_TYPE_IQ4_NL, {0}},
    {TESK_TYPE_IQ3_S, {0}},   {TESK_TYPE_IQ2_S, {0}},   {TESK_TYPE_IQ4_XS, {0}},    {TESK_TYPE_TQ1_0, {52}},
    {TESK_TYPE_TQ2_0, {64}},  {TESK_TYPE_Q1_0, {0}},    {TESK_TYPE_Q2_0, {0}},
};

TEST(ValidateRowData, EveryScaleFieldIsCheckedAndNothingElse) {
    std::string err;
    for (const Fields &f : kHalfFields) {
        SCOPED_TRACE(tesk_type_name(f.type));
        const size_t bs = tesk_type_size(f.type);
        Bytes data(3 * bs, 0x00);
        // Every byte outside the scale fields set to the pattern of a half NaN.
        for (size_t b = 0; b < 3; b++) {
            for (size_t i = 0; i < bs; i += 2) {
                if (bs == 2) break;
                bool scale = false;
                for (int off : f.half_offsets) scale |= (int)i == off;
                if (!scale) put16(data, b * bs + i, 0x7E00);
            }
        }
        EXPECT_TRUE(validate(f.type, data, &err)) << err;
        for (size_t k = 0; k < f.half_offsets.size(); k++) {
            Bytes bad = data;
            put16(bad, bs + f.half_offsets[k], 0x7C00);
            EXPECT_FALSE(validate(f.type, bad, &err));
            EXPECT_EQ(err, "tesk_validate_row_data: found inf value at block 1\n");
            put16(bad, bs + f.half_offsets[k], 0xFC01);
            EXPECT_FALSE(validate(f.type, bad, &err));
            EXPECT_EQ(err, "tesk_validate_row_data: found nan value at block 1\n");
        }
        if (f.half_offsets.size() == 2) {  // the first field is checked first
            Bytes bad = data;
            put16(bad, bs + f.half_offsets[0], 0x7C00);
            put16(bad, bs + f.half_offsets[1], 0x7E00);
            EXPECT_FALSE(validate(f.type, bad, &err));
            EXPECT_EQ(err, "tesk_validate_row_data: found inf value at block 1\n");
        }
    }
}

TEST(ValidateRowData, PlainFloats) {
    std::string err;
    std::vector<float> f = {1.0f, -2.0f, NAN, INFINITY};
    Bytes b(16);
    memcpy(b.data(), f.data(), 16);
    EXPECT_FALSE(validate(TESK_TYPE_F32, b, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found nan value at block 2\n");

    std::vector<double> d = {1e300, -4.0, INFINITY};
    Bytes bd(24);
    memcpy(bd.data(), d.data(), 24);
    EXPECT_TRUE(validate(TESK_TYPE_F64, Bytes(bd.begin(), bd.begin() + 16), &err));
    EXPECT_FALSE(validate(TESK_TYPE_F64, bd, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found inf value at block 2\n");

    // bf16: counts over the whole buffer; NaNs are reported before infinities.
    Bytes bf(10, 0);
    put16(bf, 0, 0x7FC0);
    put16(bf, 2, 0xFF80);  // -inf
    put16(bf, 6, 0xFF81);  // NaN with the sign set
    EXPECT_FALSE(validate(TESK_TYPE_BF16, bf, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found 2 NaNs in row of 5 BF16 values\n");
    put16(bf, 0, 0x3F80);
    put16(bf, 6, 0x3F80);
    EXPECT_FALSE(validate(TESK_TYPE_BF16, bf, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found 1 infinities in row of 5 BF16 values\n");

    for (tesk_type t : {TESK_TYPE_I8, TESK_TYPE_I16, TESK_TYPE_I32, TESK_TYPE_I64}) {
        EXPECT_TRUE(validate(t, Bytes(16, 0xFF), &err)) << tesk_type_name(t);
    }
}

TEST(ValidateRowData, FormatsWithOwnScaleEncodings) {
    std::string err;
    // q8_K: a 32-bit float scale.
    Bytes k(2 * 292, 0xFF);
    const float one = 1.0f, inf = INFINITY;
    memcpy(k.data(), &one, 4);
    memcpy(k.data() + 292, &one, 4);
    EXPECT_TRUE(validate(TESK_TYPE_Q8_K, k, &err));
    memcpy(k.data() + 292, &inf, 4);
    EXPECT_FALSE(validate(TESK_TYPE_Q8_K, k, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found inf value at block 1\n");

    // iq1_m: the half is assembled from the top nibbles of four words.
    Bytes m(2 * 56, 0x0F);  // low nibbles set everywhere: not part of the scale
    EXPECT_TRUE(validate(TESK_TYPE_IQ1_M, m, &err)) << err;
    const uint16_t h = 0x7C01;  // NaN, one nibble per word: 1, 0, C, 7
    for (int w = 0; w < 4; w++) {
        const uint16_t word = (uint16_t)(0x0FFF | ((h >> (4 * w)) & 15) << 12);
        put16(m, 56 + 48 + 2 * w, word);
    }
    EXPECT_FALSE(validate(TESK_TYPE_IQ1_M, m, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found nan value at block 1\n");

    // mxfp4: the exponent byte 255 is invalid; 254 is the largest valid one.
    Bytes mx(3 * 17, 0xFF);
    mx[0] = 254;
    mx[17] = 255;
    mx[34] = 0;
    EXPECT_FALSE(validate(TESK_TYPE_MXFP4, mx, &err));
    EXPECT_EQ(err, "tesk_validate_row_data: found invalid e value 255 at block 1\n");
    mx[17] = 254;
    EXPECT_TRUE(validate(TESK_TYPE_MXFP4, mx, &err));

    // nvfp4 has no field that could fail.
    EXPECT_TRUE(validate(TESK_TYPE_NVFP4, Bytes(72, 0xFF), &err));
}

TEST(ValidateRowData, QuantizedRowsPass) {
    std::string err;
    std::vector<float> x(512);
    for (size_t i = 0; i < x.size(); i++) x[i] = std::sin((float)i) * 3.0f;
    for (int t = 0; t < TESK_TYPE_COUNT; t++) {
        const tesk_type_traits *tr = tesk_get_type_traits((tesk_type)t);
        if (!tr->from_float_ref || t == TESK_TYPE_Q8_1) continue;
        Bytes q(tesk_row_size((tesk_type)t, (int64_t)x.size()));
        tesk_quantize_init((tesk_type)t);  // the lattice types search their grid's tables
        tr->from_float_ref(x.data(), q.data(), (int64_t)x.size());
        EXPECT_TRUE(validate((tesk_type)t, q, &err)) << tesk_type_name((tesk_type)t) << ": " << err;
    }
}

}  // namespace
