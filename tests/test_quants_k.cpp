// Super-block formats q2_K .. q6_K and q8_K: block layouts probed bit by bit,
// the worked decoding cases, reference and weighted quantizers (round-trip
// error, ordering by bit width, zero and denormal blocks) and the q8_K
// vector form against its portable twin.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <type_traits>
#include <vector>

#include "tesk-quants-k.h"
#include "tesk.h"

namespace {

// ---- record layout ------------------------------------------------------------

static_assert(sizeof(block_q2_K) == 84, "q2_K");
// Bytes per 256-value super-block for each format.
static_assert(sizeof(block_q3_K) == 110, "q3_K");
static_assert(sizeof(block_q4_K) == 144, "q4_K");
static_assert(sizeof(block_q5_K) == 176, "q5_K");
static_assert(sizeof(block_q6_K) == 210, "q6_K");
static_assert(sizeof(block_q8_K) == 292, "q8_K");

// Field offsets are pinned so that the byte-level tests below can address the fields directly.
static_assert(offsetof(block_q2_K, sub_scales) == 0 && offsetof(block_q2_K, codes) == 16 &&
                  offsetof(block_q2_K, scale) == 80 && offsetof(block_q2_K, min_scale) == 82,
              "q2_K offsets");
static_assert(offsetof(block_q3_K, high_bits) == 0 && offsetof(block_q3_K, low_bits) == 32 &&
                  offsetof(block_q3_K, sub_scales) == 96 && offsetof(block_q3_K, scale) == 108,
              "q3_K offsets");
static_assert(offsetof(block_q4_K, scale) == 0 && offsetof(block_q4_K, min_scale) == 2 &&
                  offsetof(block_q4_K, sub_scales) == 4 && offsetof(block_q4_K, codes) == 16,
              "q4_K offsets");
static_assert(offsetof(block_q5_K, scale) == 0 && offsetof(block_q5_K, min_scale) == 2 &&
                  offsetof(block_q5_K, sub_scales) == 4 && offsetof(block_q5_K, high_bits) == 16 &&
                  offsetof(block_q5_K, low_bits) == 48,
              "q5_K offsets");
static_assert(offsetof(block_q6_K, low_bits) == 0 && offsetof(block_q6_K, high_bits) == 128 &&
                  offsetof(block_q6_K, sub_scales) == 192 && offsetof(block_q6_K, scale) == 208,
              "q6_K offsets");
static_assert(offsetof(block_q8_K, scale) == 0 && offsetof(block_q8_K, codes) == 4 &&
                  offsetof(block_q8_K, group_sums) == 260,
              "q8_K offsets");

// The five super-block types that have both a quantizer and a decoder.
constexpr int kTypes[] = {TESK_TYPE_Q2_K, TESK_TYPE_Q3_K, TESK_TYPE_Q4_K, TESK_TYPE_Q5_K, TESK_TYPE_Q6_K};

tesk_fp16_t h(float f) {
    return tesk_fp32_to_fp16(f);
}

template <typename Block>
std::vector<float> decode(const Block &b) {
    // The traits entry is picked by block type. block_q8_K matches none of the branches, so it
    // must not be passed here.
    std::vector<float> y(QK_K);
    const tesk_type_traits *tr = nullptr;
    if (std::is_same<Block, block_q2_K>::value) tr = tesk_get_type_traits(TESK_TYPE_Q2_K);
    if (std::is_same<Block, block_q3_K>::value) tr = tesk_get_type_traits(TESK_TYPE_Q3_K);
    if (std::is_same<Block, block_q4_K>::value) tr = tesk_get_type_traits(TESK_TYPE_Q4_K);
    if (std::is_same<Block, block_q5_K>::value) tr = tesk_get_type_traits(TESK_TYPE_Q5_K);
    if (std::is_same<Block, block_q6_K>::value) tr = tesk_get_type_traits(TESK_TYPE_Q6_K);
    tr->to_float(&b, y.data(), QK_K);
    return y;
}

// Expect y to equal want, an index-to-value map that is zero outside [lo, hi).
void expect_only(const std::vector<float> &y, int lo, int hi, float inside, const char *what, int probe) {
    // Asserts that only values in [lo, hi) equal `inside` and that every other value is exactly
    // zero.
    for (int v = 0; v < QK_K; v++) {
        const float want = (v >= lo && v < hi) ? inside : 0.0f;
        ASSERT_EQ(y[v], want) << what << " probe " << probe << " value " << v;
    }
}

// The packings written out from the format description, independently of
// the library's own packers.
void set_q3_scale_codes(uint8_t *s, const int *code) {
    // The 16 six-bit codes are packed into 12 bytes. The low nibble of code j goes to byte j for j
    // < 8 and to the high half of byte j - 8 for j >= 8. The top two bits go to byte 8 + j % 4 at
    // bit 2 * (j / 4). For example, code 5 = 33 puts 1 in byte 5 and 2 in bits 2..3 of byte 9.
    memset(s, 0, 12);
    for (int j = 0; j < 16; j++) {
        if (j < 8)
            s[j] |= (uint8_t)(code[j] & 15);
        else
            s[j - 8] |= (uint8_t)((code[j] & 15) << 4);
        s[8 + j % 4] |= (uint8_t)(((code[j] >> 4) & 3) << (2 * (j / 4)));
    }
}

void set_q4_scale_codes(uint8_t *s, const int *sc, const int *m) {
    // Sub-blocks 0..3 keep their whole 6-bit scale in bytes 0..3 and their minimum in bytes 4..7.
    // Sub-blocks 4..7 put their low nibbles in bytes 8..11 (scale low, minimum high) and their top
    // two bits in bits 6..7 of bytes 0..7. Codes must stay below 64, or they spill into the top
    // bits.
    memset(s, 0, 12);
    for (int i = 0; i < 4; i++) {
        s[i] = (uint8_t)(sc[i] | ((sc[i + 4] >> 4) << 6));
        s[i + 4] = (uint8_t)(m[i] | ((m[i + 4] >> 4) << 6));
        s[i + 8] = (uint8_t)((sc[i + 4] & 15) | ((m[i + 4] & 15) << 4));
    }
}

// Value v of a q2_K code array / q3_K low-bit array.
void set_2bit(uint8_t *codes, int v, int q) {
    // Each 32-byte half holds 128 values, with bit pair (v % 128) / 32 of byte v % 32. For
    // example, v = 200 goes to byte 32 + 8 = 40, shift 4. Bits are OR-ed in, so the array must
    // start cleared.
    codes[32 * (v / 128) + v % 32] |= (uint8_t)(q << (2 * ((v % 128) / 32)));
}
// Value v of a q4_K code array / q5_K low-bit array.
void set_4bit(uint8_t *codes, int v, int q) {
    // Each 32 bytes hold 64 values: the first 32 in the low nibbles, the next 32 in the high
    // nibbles. For example, v = 100 goes to the high nibble of byte 36.
    codes[32 * (v / 64) + v % 32] |= (uint8_t)(q << (4 * ((v / 32) % 2)));
}
// High bit of value v (q3_K, q5_K).
void set_high(uint8_t *bits, int v) {
    // For example, v = 100 sets bit 3 of byte 4.
    bits[v % 32] |= (uint8_t)(1 << (v / 32));
}
// Six-bit code of value v of q6_K.
void set_6bit(block_q6_K &b, int v, int code) {
    // The low nibble goes to low_bits[64 * hh + l + 32 * (k % 2)], in the low half when k < 2 and
    // the high half otherwise; the high pair goes to bits 2k of high_bits[32 * hh + l]. For
    // example, v = 200 uses the high nibble of byte 72 and bits 4..5 of byte 40. Old bits are
    // replaced, so a value can be rewritten.
    const int hh = v / 128, k = (v % 128) / 32, l = v % 32;
    uint8_t &lo = b.low_bits[64 * hh + l + 32 * (k % 2)];
    lo = (uint8_t)((lo & (k < 2 ? 0xF0 : 0x0F)) | ((code & 15) << (k < 2 ? 0 : 4)));
    uint8_t &hi = b.high_bits[32 * hh + l];
    hi = (uint8_t)((hi & ~(3 << (2 * k))) | (((code >> 4) & 3) << (2 * k)));
}

// ---- bit placement ------------------------------------------------------------

TEST(KQuantLayout, Q2KCodeOfEveryValue) {
    for (int v = 0; v < QK_K; v++) {
        block_q2_K b = {};
        b.scale = h(1.0f);
        // Scale code 1 with minimum 0 and d = 1 makes each value decode to its own code.
        memset(b.sub_scales, 1, sizeof(b.sub_scales));
        set_2bit(b.codes, v, 3);
        expect_only(decode(b), v, v + 1, 3.0f, "q2_K code", v);
    }
}

TEST(KQuantLayout, Q2KScaleAndMinimumOfEverySubBlock) {
    for (int j = 0; j < 16; j++) {
        block_q2_K b = {};
        b.scale = h(0.5f);
        b.min_scale = h(0.25f);
        memset(b.codes, 0x55, sizeof(b.codes));  // every code 1
        // Scale 0.5 * 11 * code 1 gives 5.5.
        b.sub_scales[j] = 0x0B;                  // scale code 11, minimum 0
        expect_only(decode(b), 16 * j, 16 * j + 16, 5.5f, "q2_K scale", j);
        memset(b.codes, 0, sizeof(b.codes));
        b.sub_scales[j] = 0xD0;  // minimum 13: a zero code decodes to -min
        // The minimum is subtracted: -(0.25 * 13) = -3.25.
        expect_only(decode(b), 16 * j, 16 * j + 16, -3.25f, "q2_K min", j);
    }
}

TEST(KQuantLayout, Q3KLowAndHighBitsOfEveryValue) {
    int codes[16];
    // A code minus 32 gives the signed scale, so 33 gives 1.
    for (int &c : codes) c = 33;  // signed scale 1
    for (int v = 0; v < QK_K; v++) {
        block_q3_K b = {};
        b.scale = h(1.0f);
        set_q3_scale_codes(b.sub_scales, codes);
        memset(b.high_bits, 0xFF, sizeof(b.high_bits));  // high bit set: q = low part
        set_2bit(b.low_bits, v, 2);
        expect_only(decode(b), v, v + 1, 2.0f, "q3_K low", v);
        memset(b.low_bits, 0, sizeof(b.low_bits));
        b.high_bits[v % 32] &= (uint8_t) ~(1 << (v / 32));  // high bit clear, low 0: q = -4
        expect_only(decode(b), v, v + 1, -4.0f, "q3_K high", v);
    }
}

TEST(KQuantLayout, Q3KEveryBitOfEverySixBitScale) {
    for (int j = 0; j < 16; j++) {
        for (int bit = 0; bit < 6; bit++) {
            int codes[16];
            for (int &c : codes) c = 32;  // signed scale 0
            // One bit of the code is flipped from 32. Bit 5 gives 0, a scale of -32 and 0.5 * -32
            // = -16; bit 0 gives 33 and 0.5.
            codes[j] = 32 ^ (1 << bit);
            block_q3_K b = {};
            b.scale = h(0.5f);
            set_q3_scale_codes(b.sub_scales, codes);
            memset(b.high_bits, 0xFF, sizeof(b.high_bits));
            memset(b.low_bits, 0x55, sizeof(b.low_bits));  // q = 1 everywhere
            expect_only(decode(b), 16 * j, 16 * j + 16, 0.5f * (float)(codes[j] - 32), "q3_K scale",
                        6 * j + bit);
        }
    }
}

TEST(KQuantLayout, Q4KCodeOfEveryValue) {
    int sc[8] = {1, 1, 1, 1, 1, 1, 1, 1}, m[8] = {};
    for (int v = 0; v < QK_K; v++) {
        block_q4_K b = {};
        b.scale = h(1.0f);
        set_q4_scale_codes(b.sub_scales, sc, m);
        set_4bit(b.codes, v, 9);
        expect_only(decode(b), v, v + 1, 9.0f, "q4_K code", v);
    }
}

TEST(KQuantLayout, Q4KAndQ5KEveryBitOfEveryScaleAndMinimum) {
    for (int j = 0; j < 8; j++) {
        for (int bit = 0; bit < 6; bit++) {
            int sc[8] = {}, m[8] = {};
            sc[j] = 1 << bit;
            block_q4_K b4 = {};
            b4.scale = h(0.25f);
            b4.min_scale = h(0.5f);
            set_q4_scale_codes(b4.sub_scales, sc, m);
            memset(b4.codes, 0x11, sizeof(b4.codes));  // every code 1
            // Bit 5 of sub-block j gives a scale of 32 and 0.25 * 32 = 8.
            expect_only(decode(b4), 32 * j, 32 * j + 32, 0.25f * (float)sc[j], "q4_K scale", 6 * j + bit);

            block_q5_K b5 = {};
            b5.scale = b4.scale;
            b5.min_scale = b4.min_scale;
            memcpy(b5.sub_scales, b4.sub_scales, 12);
            memset(b5.low_bits, 0x11, sizeof(b5.low_bits));
            // q5_K shares q4_K's scale packing. Its high bits are clear, so each code is just the
            // low nibble.
            expect_only(decode(b5), 32 * j, 32 * j + 32, 0.25f * (float)sc[j], "q5_K scale", 6 * j + bit);

            // With the scale zeroed, the values decode to -min_scale * m.
            sc[j] = 0;
            m[j] = 1 << bit;
            set_q4_scale_codes(b4.sub_scales, sc, m);
            memcpy(b5.sub_scales, b4.sub_scales, 12);
            expect_only(decode(b4), 32 * j, 32 * j + 32, -0.5f * (float)m[j], "q4_K min", 6 * j + bit);
            expect_only(decode(b5), 32 * j, 32 * j + 32, -0.5f * (float)m[j], "q5_K min", 6 * j + bit);
        }
    }
}

TEST(KQuantLayout, Q5KLowAndHighBitsOfEveryValue) {
    int sc[8] = {1, 1, 1, 1, 1, 1, 1, 1}, m[8] = {};
    for (int v = 0; v < QK_K; v++) {
        block_q5_K b = {};
        b.scale = h(1.0f);
        set_q4_scale_codes(b.sub_scales, sc, m);
        set_4bit(b.low_bits, v, 5);
        expect_only(decode(b), v, v + 1, 5.0f, "q5_K low", v);
        memset(b.low_bits, 0, sizeof(b.low_bits));
        set_high(b.high_bits, v);
        // A high bit adds 16 to the 4-bit code.
        expect_only(decode(b), v, v + 1, 16.0f, "q5_K high", v);
    }
}

TEST(KQuantLayout, Q6KLowAndHighPartsOfEveryValue) {
    for (int v = 0; v < QK_K; v++) {
        block_q6_K b = {};
        b.scale = h(1.0f);
        memset(b.sub_scales, 1, sizeof(b.sub_scales));
        for (int u = 0; u < QK_K; u++) set_6bit(b, u, 32);  // every value 0
        // A q6_K code minus 32 gives the value, so 39, 0 and 63 give 7, -32 and 31.
        set_6bit(b, v, 32 + 7);                             // low nibble only
        expect_only(decode(b), v, v + 1, 7.0f, "q6_K low", v);
        set_6bit(b, v, 32 - 32);  // high pair 0 instead of 2
        expect_only(decode(b), v, v + 1, -32.0f, "q6_K high", v);
        set_6bit(b, v, 63);
        expect_only(decode(b), v, v + 1, 31.0f, "q6_K max", v);
    }
}

TEST(KQuantLayout, Q6KSignedScaleOfEverySubBlock) {
    for (int j = 0; j < 16; j++) {
        block_q6_K b = {};
        b.scale = h(0.5f);
        for (int u = 0; u < QK_K; u++) set_6bit(b, u, 33);  // q = 1
        b.sub_scales[j] = (int8_t)0x80;                     // -128
        // 0.5 * -128 * 1 = -64.
        expect_only(decode(b), 16 * j, 16 * j + 16, -64.0f, "q6_K scale", j);
    }
}

// ---- worked decoding cases ----------------------------------------------------

TEST(KQuantDecode, Q4KTopBitsComeFromTheFirstEightBytes) {
    block_q4_K b = {};
    b.scale = h(1.0f);
    b.min_scale = h(1.0f);
    // bytes 8-11 zero; bits 6-7 of bytes 0-7 give the top bits of sub-blocks 4-7
    const uint8_t top[4] = {0x40, 0x80, 0xC0, 0x40};
    for (int i = 0; i < 4; i++) {
        b.sub_scales[i] = top[i];
        b.sub_scales[i + 4] = top[(i + 1) % 4];
    }
    memset(b.codes, 0x11, sizeof(b.codes));
    const std::vector<float> y = decode(b);
    for (int i = 0; i < 4; i++) {
        const float sc = 16.0f * (top[i] >> 6), m = 16.0f * (top[(i + 1) % 4] >> 6);
        EXPECT_EQ(y[32 * (4 + i)], sc - m) << "sub-block " << 4 + i;
        // The low six bits of bytes 0..7 are zero, so sub-blocks 0..3 decode to 0 whatever the top
        // bits are.
        EXPECT_EQ(y[32 * i], 0.0f) << "sub-block " << i << " keeps only bits 0-5";
    }
}

TEST(KQuantDecode, Q3KScaleCodesThirtyTwoAndZero) {
    int codes[16];
    for (int &c : codes) c = 32;
    // Code 32 is a scale of 0, and code 0 is -32. Sub-block 3 therefore decodes to 0.125 * -32 * 3
    // = -12.
    codes[3] = 0;
    block_q3_K b = {};
    b.scale = h(0.125f);
    set_q3_scale_codes(b.sub_scales, codes);
    memset(b.high_bits, 0xFF, sizeof(b.high_bits));
    memset(b.low_bits, 0xFF, sizeof(b.low_bits));  // q = 3
    const std::vector<float> y = decode(b);
    for (int v = 0; v < QK_K; v++) EXPECT_EQ(y[v], v / 16 == 3 ? -32 * 0.125f * 3 : 0.0f) << v;
}

TEST(KQuantDecode, NonFiniteFactorsPropagate) {
    block_q4_K b = {};
    b.scale = 0x7C00;  // +inf
    int sc[8] = {1, 1, 1, 1, 1, 1, 1, 1}, m[8] = {};
    set_q4_scale_codes(b.sub_scales, sc, m);
    memset(b.codes, 0x11, sizeof(b.codes));
    for (float v : decode(b)) EXPECT_TRUE(std::isinf(v));
    block_q6_K b6 = {};
    // Every code in this zeroed block decodes as 0 - 32 and every scale as 0; the NaN block scale
    // still makes every value NaN.
    b6.scale = 0x7E00;  // NaN
    for (float v : decode(b6)) EXPECT_TRUE(std::isnan(v));
}

TEST(KQuantDecode, OnlyWholeBlocksAreWritten) {
    for (int t : kTypes) {
        const tesk_type_traits *tr = tesk_get_type_traits((tesk_type)t);
        // Two blocks of the largest format (210 bytes) fit in this buffer.
        const std::vector<uint8_t> raw(2 * 210, 0);
        std::vector<float> y(512, 42.0f);
        // 300 values decode one block and leave values 256..511 alone; 255 values decode nothing.
        tr->to_float(raw.data(), y.data(), 300);
        for (int v = 0; v < 512; v++)
            ASSERT_EQ(y[v], v < 256 ? 0.0f : 42.0f) << tesk_type_name((tesk_type)t) << v;
        std::fill(y.begin(), y.end(), 42.0f);
        tr->to_float(raw.data(), y.data(), 255);
        for (float v : y) ASSERT_EQ(v, 42.0f) << tesk_type_name((tesk_type)t);
    }
}

TEST(KQuantDecode, TraitsRowsPointToTheConverters) {
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q2_K)->to_float, &tesk_dequantize_row_q2_K);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q2_K)->from_float_ref, &tesk_quantize_row_q2_K_ref);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q3_K)->to_float, &tesk_dequantize_row_q3_K);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q3_K)->from_float_ref, &tesk_quantize_row_q3_K_ref);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q4_K)->to_float, &tesk_dequantize_row_q4_K);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q4_K)->from_float_ref, &tesk_quantize_row_q4_K_ref);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q5_K)->to_float, &tesk_dequantize_row_q5_K);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q5_K)->from_float_ref, &tesk_quantize_row_q5_K_ref);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q6_K)->to_float, &tesk_dequantize_row_q6_K);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q6_K)->from_float_ref, &tesk_quantize_row_q6_K_ref);
    // q8_K has no row converters in its traits, which is why the chunk entry point cannot quantize
    // it.
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q8_K)->to_float, nullptr);
    EXPECT_EQ(tesk_get_type_traits(TESK_TYPE_Q8_K)->from_float_ref, nullptr);
}

// ---- q8_K -----------------------------------------------------------------------

block_q8_K q8k_of(const std::vector<float> &x) {
    block_q8_K b;
    // Filling with 0xAB shows any byte the quantizer leaves unwritten.
    memset(&b, 0xAB, sizeof(b));
    tesk_quantize_row_q8_K_ref(x.data(), &b, (int64_t)x.size());
    return b;
}

TEST(Q8K, WorkedCases) {
    {  // a single non-zero value
        std::vector<float> x(QK_K, 0.0f);
        x[37] = 5.0f;
        const block_q8_K b = q8k_of(x);
        // The inverse scale is -127 / amax, taken with the sign of the largest value. 5 gives a
        // code of -127, and 37 falls in group 2 (values 32..47).
        EXPECT_EQ(b.scale, 1.0f / (-127.0f / 5.0f));
        for (int v = 0; v < QK_K; v++) EXPECT_EQ(b.codes[v], v == 37 ? -127 : 0);
        for (int g = 0; g < 16; g++) EXPECT_EQ(b.group_sums[g], g == 2 ? -127 : 0);
    }
    {  // equal magnitudes: the earlier one sets the sign
        // amax is 3 at index 3, so the inverse scale is -127 / 3. x[200] = -3 maps to 127, and 1
        // maps to -42.33, which rounds to -42.
        std::vector<float> x(QK_K, 1.0f);
        x[3] = 3.0f;
        x[200] = -3.0f;
        const block_q8_K b = q8k_of(x);
        EXPECT_LT(b.scale, 0.0f);
        EXPECT_EQ(b.codes[3], -127);
        EXPECT_EQ(b.codes[200], 127);
        EXPECT_EQ(b.codes[0], -42);  // -127/3 = -42.33
    }
    {  // a block of zeros: scale, codes and sums all zero
        const block_q8_K b = q8k_of(std::vector<float>(QK_K, 0.0f));
        EXPECT_EQ(b.scale, 0.0f);
        for (int v = 0; v < QK_K; v++) ASSERT_EQ(b.codes[v], 0);
        for (int g = 0; g < 16; g++) ASSERT_EQ(b.group_sums[g], 0);
    }
    {  // ties round to even: iscale -1 puts every value on a half
        std::vector<float> x(QK_K);
        for (int v = 0; v < QK_K; v++) x[v] = (float)(v % 20) - 9.5f;
        // The peak -127 gives an inverse scale of -127 / -127 = 1. Every other value, a whole
        // number minus 9.5, then sits exactly on a half.
        x[0] = -127.0f;
        const block_q8_K b = q8k_of(x);
        for (int v = 1; v < QK_K; v++) {
            const double want = std::nearbyint((double)x[v]);  // default mode: halves to even
            ASSERT_EQ(b.codes[v], (int)want) << v;
        }
    }
}

TEST(Q8K, CountsWholeBlocksAndDecodes) {
    // 511 values make one whole block; the remaining 255 are ignored and b[1] keeps its fill.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::vector<float> x(511);
    for (float &v : x) v = nd(rng);
    std::vector<block_q8_K> b(2);
    memset(b.data(), 0xCD, sizeof(block_q8_K) * 2);
    tesk_quantize_row_q8_K_ref(x.data(), b.data(), 511);
    std::vector<uint8_t> untouched(sizeof(block_q8_K), 0xCD);
    EXPECT_EQ(memcmp(&b[1], untouched.data(), sizeof(block_q8_K)), 0);
    std::vector<float> y(QK_K);
    tesk_dequantize_row_q8_K(b.data(), y.data(), QK_K);
    float amax = 0;
    for (int v = 0; v < QK_K; v++) amax = std::max(amax, std::fabs(x[v]));
    for (int v = 0; v < QK_K; v++) {
        // The error may be at most half a step of amax / 127, with slight slack.
        ASSERT_NEAR(y[v], x[v], amax / 127 * 0.5001f) << v;
        // Decoding is exactly scale times code.
        ASSERT_EQ(y[v], b[0].scale * b[0].codes[v]);
    }
    // Each group sum covers 16 consecutive codes.
    for (int g = 0; g < 16; g++) {
        int s = 0;
        for (int l = 0; l < 16; l++) s += b[0].codes[16 * g + l];
        EXPECT_EQ(b[0].group_sums[g], s);
    }
}

// Rows that stress the vector form: ties, shared peaks, NaN and infinity,
// denormal and huge ranges, one odd trailing part.
std::vector<float> q8k_stress_row() {
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<std::vector<float>> blocks;
    // The Gaussian blocks scale from normal through near-minimum normal (3e-38) to denormal
    // (1e-42).
    for (float scale : {1.0f, 1e-3f, 1e6f, 3e-38f, 1e-42f}) {
        std::vector<float> b(QK_K);
        for (float &v : b) v = nd(rng) * scale;
        blocks.push_back(b);
    }
    std::vector<float> ties(QK_K);
    for (int v = 0; v < QK_K; v++) ties[v] = (float)(v % 17) - 8.5f;
    // The equal peaks 127 and -127 make the inverse scale -1, putting each v % 17 - 8.5 on a half.
    ties[100] = 127.0f;
    ties[180] = -127.0f;
    blocks.push_back(ties);
    std::vector<float> nonfinite(QK_K, 0.5f);
    nonfinite[9] = NAN;
    nonfinite[30] = -2.0f;
    blocks.push_back(nonfinite);
    nonfinite[40] = -INFINITY;
    blocks.push_back(nonfinite);
    blocks.push_back(std::vector<float>(QK_K, 0.0f));
    std::vector<float> row;
    for (auto &b : blocks) row.insert(row.end(), b.begin(), b.end());
    // A single trailing value, not a whole block, which neither quantizer may write.
    row.push_back(1.0f);
    return row;
}

TEST(Q8K, VectorFormMatchesPortableTwin) {
    const std::vector<float> x = q8k_stress_row();
    // Nine whole blocks. The extra tenth element in each array must keep its 0x5A fill in both
    // arrays.
    const size_t nb = x.size() / QK_K;
    std::vector<block_q8_K> a(nb + 1), b(nb + 1);
    memset(a.data(), 0x5A, a.size() * sizeof(block_q8_K));
    memset(b.data(), 0x5A, b.size() * sizeof(block_q8_K));
    tesk_quantize_row_q8_K_ref(x.data(), a.data(), (int64_t)x.size());
    quantize_row_q8_K_generic(x.data(), b.data(), (int64_t)x.size());
    for (size_t i = 0; i <= nb; i++) {
        EXPECT_EQ(memcmp(&a[i], &b[i], sizeof(block_q8_K)), 0) << "block " << i << " (" TESK_TEST_VARIANT ")";
    }
}

TEST(Q8K, DenormalPeakGivesAZeroBlockNotNaN) {
    std::vector<float> x(QK_K, 0.0f);
    x[5] = 1e-40f;  // -127 / 1e-40 overflows
    x[6] = -5e-41f;
    for (auto fn : {&tesk_quantize_row_q8_K_ref, &quantize_row_q8_K_generic}) {
        block_q8_K b;
        memset(&b, 0x7F, sizeof(b));
        fn(x.data(), &b, QK_K);
        EXPECT_EQ(b.scale, 0.0f);
        for (int v = 0; v < QK_K; v++) ASSERT_EQ(b.codes[v], 0);
        for (int g = 0; g < 16; g++) ASSERT_EQ(b.group_sums[g], 0);
    }
}

// ---- reference quantizers -------------------------------------------------------

std::vector<float> random_row(int64_t n, unsigned seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, sigma);
    std::vector<float> x((size_t)n);
    for (float &v : x) v = nd(rng);
    return x;
}

// Encodes through the reference quantizer and decodes the result back.
std::vector<float> round_trip(int type, const std::vector<float> &x) {
    const tesk_type_traits *tr = tesk_get_type_traits((tesk_type)type);
    std::vector<uint8_t> q(tesk_row_size((tesk_type)type, (int64_t)x.size()));
    tr->from_float_ref(x.data(), q.data(), (int64_t)x.size());
    std::vector<float> y(x.size());
    tr->to_float(q.data(), y.data(), (int64_t)x.size());
    return y;
}

double rms_error(const std::vector<float> &x, const std::vector<float> &y, const float *w = nullptr) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        // The weights repeat every QK_K values.
        const double wi = w ? w[i % QK_K] : 1.0;
        e += wi * (double)(x[i] - y[i]) * (x[i] - y[i]);
        s += wi * (double)x[i] * x[i];
    }
    return std::sqrt(e / s);
}

struct Bound {
    int type;
    double max_rel_rms;
};
// Relative RMS error on Gaussian data, with about 10% headroom over what the
// formats reach (0.30, 0.15, 0.071, 0.036, 0.018).
const Bound kBounds[] = {{TESK_TYPE_Q2_K, 0.33},
                         {TESK_TYPE_Q3_K, 0.17},
                         {TESK_TYPE_Q4_K, 0.08},
                         {TESK_TYPE_Q5_K, 0.04},
                         {TESK_TYPE_Q6_K, 0.02}};

TEST(KQuantRef, RoundTripErrorBoundedAndOrderedByWidth) {
    // Three seeds at three scales; each format must stay below its bound and beat the narrower
    // one.
    for (unsigned seed : {1u, 2u, 3u}) {
        for (float sigma : {1.0f, 0.25f, 300.0f}) {
            const std::vector<float> x = random_row(16 * QK_K, seed, sigma);
            double prev = 1e9;
            for (const Bound &b : kBounds) {
                const std::vector<float> y = round_trip(b.type, x);
                const double e = rms_error(x, y);
                EXPECT_LT(e, b.max_rel_rms) << tesk_type_name((tesk_type)b.type) << " sigma " << sigma;
                EXPECT_LT(e, prev) << tesk_type_name((tesk_type)b.type) << " should beat the narrower type";
                prev = e;
            }
        }
    }
}

// Decoding factors of the sub-block holding value v, read from the block.
struct Levels {
    // A value decodes as dl * q - ml, with q running from qmin to qmax.
    float dl, ml;
    int qmin, qmax;
};
Levels levels_of(int type, const uint8_t *blk, int v) {
    switch (type) {
        case TESK_TYPE_Q2_K: {
            const block_q2_K *b = (const block_q2_K *)blk;
            const int s = b->sub_scales[v / 16];
            // The low nibble is the scale code and the high nibble is the minimum code.
            return {tesk_fp16_to_fp32(b->scale) * (s & 15), tesk_fp16_to_fp32(b->min_scale) * (s >> 4), 0, 3};
        }
        case TESK_TYPE_Q3_K: {
            const block_q3_K *b = (const block_q3_K *)blk;
            return {tesk_fp16_to_fp32(b->scale) * (float)(q3_K_scale_code(b->sub_scales, v / 16) - 32), 0.0f,
                    -4, 3};
        }
        case TESK_TYPE_Q4_K:
        case TESK_TYPE_Q5_K: {
            // q5_K starts with the same scale, min_scale and sub_scales offsets, as the
            // static_asserts above pin down.
            const block_q4_K *b = (const block_q4_K *)blk;  // same head in q5_K
            uint8_t sc, m;
            q4_K_scale_min(b->sub_scales, v / 32, &sc, &m);
            return {tesk_fp16_to_fp32(b->scale) * sc, tesk_fp16_to_fp32(b->min_scale) * m, 0,
                    type == TESK_TYPE_Q4_K ? 15 : 31};
        }
        default: {
            const block_q6_K *b = (const block_q6_K *)blk;
            return {tesk_fp16_to_fp32(b->scale) * (float)b->sub_scales[v / 16], 0.0f, -32, 31};
        }
    }
}

// Codes are chosen against the stored half-precision factors: inside the
// range of its sub-block every value decodes to the nearest level, outside it
// to the nearest end.
void expect_nearest_levels(int type, const std::vector<float> &x, const std::vector<uint8_t> &q,
                           const char *who) {
    const size_t bs = tesk_type_size((tesk_type)type);
    std::vector<float> y(x.size());
    tesk_get_type_traits((tesk_type)type)->to_float(q.data(), y.data(), (int64_t)x.size());
    for (size_t i = 0; i < x.size(); i++) {
        // bs is the block size in bytes; value i lies in block i / QK_K at position i % QK_K.
        const Levels L = levels_of(type, q.data() + bs * (i / QK_K), (int)(i % QK_K));
        if (L.dl == 0.0f) continue;  // such a sub-block keeps its search's codes
        // dl can be negative, so the two ends are ordered before use.
        const float a = L.dl * L.qmin - L.ml, b = L.dl * L.qmax - L.ml;
        const float lo = std::min(a, b), hi = std::max(a, b);
        const float tol = 1e-4f * std::fabs(L.dl) + 1e-6f * std::fabs(x[i]);
        // Inside the range the error is at most half a step; outside it, the error is the distance
        // to the nearer end.
        const float want_err = x[i] < lo ? lo - x[i] : x[i] > hi ? x[i] - hi : 0.5f * std::fabs(L.dl);
        ASSERT_LE(std::fabs(x[i] - y[i]), want_err + tol)
            << who << " " << tesk_type_name((tesk_type)type) << " " << i;
    }
}

TEST(KQuantRef, CodesAreNearestToTheStoredFactors) {
    for (unsigned seed : {9u, 19u}) {
        std::vector<float> x = random_row(4 * QK_K, seed);
        // Every 7th value is quadrupled so that some values fall outside their sub-block's range
        // and clamp.
        for (size_t i = 0; i < x.size(); i += 7) x[i] *= 4.0f;  // outliers that clamp
        for (int t : kTypes) {
            std::vector<uint8_t> q(tesk_row_size((tesk_type)t, (int64_t)x.size()));
            tesk_get_type_traits((tesk_type)t)->from_float_ref(x.data(), q.data(), (int64_t)x.size());
            expect_nearest_levels(t, x, q, "reference");
        }
    }
}

TEST(KQuantRef, ZeroBlocksAreZeroBytes) {
    const std::vector<float> x(2 * QK_K, 0.0f);
    for (int t : kTypes) {
        std::vector<uint8_t> q(tesk_row_size((tesk_type)t, 2 * QK_K), 0xEE);
        tesk_get_type_traits((tesk_type)t)->from_float_ref(x.data(), q.data(), 2 * QK_K);
        for (size_t i = 0; i < q.size(); i++)
            ASSERT_EQ(q[i], 0) << tesk_type_name((tesk_type)t) << " byte " << i;
    }
}

TEST(KQuantRef, DenormalValuesNeverDecodeToNaN) {
    // Scales of denormal size have infinite reciprocals; those groups are
    // stored as zero instead of NaN codes.
    std::vector<float> x = random_row(3 * QK_K, 5, 1e-39f);
    // Block 1 holds only 1e-44 denormals and zeros; block 2 has a 1.0 every 16 values with
    // denormals in between.
    for (int v = QK_K; v < 2 * QK_K; v++) x[v] = (v % 3 == 0) ? 1e-44f : 0.0f;
    for (int v = 2 * QK_K; v < 3 * QK_K; v++) x[v] = (v % 16 == 0) ? 1.0f : 3e-39f * (float)(v % 5);
    for (int t : kTypes) {
        const std::vector<float> y = round_trip(t, x);
        for (size_t i = 0; i < y.size(); i++) {
            ASSERT_TRUE(std::isfinite(y[i])) << tesk_type_name((tesk_type)t) << " value " << i;
            ASSERT_LE(std::fabs(y[i] - x[i]), 1.0f) << tesk_type_name((tesk_type)t) << " value " << i;
        }
    }
}

TEST(KQuantRef, Q2KEqualNegativeSubBlockDecodesThroughItsMinimum) {
    std::vector<float> x = random_row(QK_K, 4);
    // Sub-block 2 covers values 32..47; all of them equal and negative must give scale code 0 and
    // codes 0.
    for (int l = 0; l < 16; l++) x[32 + l] = -0.75f;  // sub-block 2
    block_q2_K b;
    tesk_quantize_row_q2_K_ref(x.data(), &b, QK_K);
    EXPECT_EQ(b.sub_scales[2] & 15, 0);
    for (int l = 0; l < 16; l++) {
        const int v = 32 + l;
        // The same addressing as set_2bit.
        EXPECT_EQ((b.codes[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3, 0);
    }
    const std::vector<float> y = decode(b);
    // Off by at most half a step of the minimum codes.
    const float tol = tesk_fp16_to_fp32(b.min_scale) * 0.5f * 1.01f;
    for (int l = 0; l < 16; l++) EXPECT_NEAR(y[32 + l], -0.75f, tol);
}

TEST(KQuantRef, Q3KTinySubBlockDecodesToZeros) {
    std::vector<float> x = random_row(QK_K, 6);
    // Sub-block 5 covers values 80..95; its scale code 32 means 0.
    for (int l = 0; l < 16; l++) x[80 + l] = 1e-16f;
    block_q3_K b;
    tesk_quantize_row_q3_K_ref(x.data(), &b, QK_K);
    EXPECT_EQ(q3_K_scale_code(b.sub_scales, 5), 32);
    const std::vector<float> y = decode(b);
    for (int l = 0; l < 16; l++) EXPECT_EQ(y[80 + l], 0.0f);
}

TEST(KQuantRef, LargestSubBlockGetsTheMostNegativeScale) {
    for (float sign : {1.0f, -1.0f}) {
        std::vector<float> x = random_row(QK_K, 8, 0.1f);
        // Sub-block 7 (values 112..127) has the largest magnitude and gets the most negative
        // sub-scale; the sign of the block scale follows the sign of its values.
        for (int l = 0; l < 16; l++) x[112 + l] = sign * (2.0f + 0.1f * (float)l);  // sub-block 7 dominates
        block_q3_K b3;
        tesk_quantize_row_q3_K_ref(x.data(), &b3, QK_K);
        EXPECT_EQ(q3_K_scale_code(b3.sub_scales, 7), 0);
        EXPECT_EQ(tesk_fp16_to_fp32(b3.scale) > 0, sign > 0);
        block_q6_K b6;
        tesk_quantize_row_q6_K_ref(x.data(), &b6, QK_K);
        EXPECT_EQ(b6.sub_scales[7], -128);
        EXPECT_EQ(tesk_fp16_to_fp32(b6.scale) > 0, sign > 0);
    }
}

TEST(KQuantRef, Q6KOppositePeakScaleSaturatesAt127) {
    std::vector<float> x(QK_K, 0.0f);
    for (int l = 0; l < 16; l++) {
        x[l] = 1.0f;
        x[16 + l] = -1.0f;
    }
    block_q6_K b;
    tesk_quantize_row_q6_K_ref(x.data(), &b, QK_K);
    // The peak sub-block takes -128. The opposite sub-block would need +128, which an int8 cannot
    // hold, so it saturates at 127; hence the looser 0.02 tolerance on it.
    EXPECT_EQ(b.sub_scales[0], -128);
    EXPECT_EQ(b.sub_scales[1], 127);
    const std::vector<float> y = decode(b);
    for (int l = 0; l < 16; l++) {
        EXPECT_NEAR(y[l], 1.0f, 1e-3f);
        EXPECT_NEAR(y[16 + l], -1.0f, 0.02f);
    }
}

TEST(KQuantRef, ChunkWithoutWeightsEqualsRowCalls) {
    using Chunk = size_t (*)(const float *, void *, int64_t, int64_t, const float *);
    const Chunk chunks[] = {tesk_quantize_q2_K, tesk_quantize_q3_K, tesk_quantize_q4_K, tesk_quantize_q5_K,
                            tesk_quantize_q6_K};
    const int64_t n_per_row = 2 * QK_K;
    const std::vector<float> x = random_row(3 * n_per_row, 10);
    for (int i = 0; i < 5; i++) {
        const tesk_type t = (tesk_type)kTypes[i];
        const size_t rs = tesk_row_size(t, n_per_row);
        // The two buffers start with different fills, so any byte left unwritten makes them
        // differ.
        std::vector<uint8_t> a(3 * rs, 1), b(3 * rs, 2);
        // 3 rows of 2 blocks each.
        EXPECT_EQ(chunks[i](x.data(), a.data(), 3, n_per_row, nullptr), 3 * rs);
        for (int r = 0; r < 3; r++) {
            tesk_get_type_traits(t)->from_float_ref(x.data() + r * n_per_row, b.data() + r * rs, n_per_row);
        }
        EXPECT_EQ(a, b) << tesk_type_name(t);
    }
}

// ---- weighted quantizers --------------------------------------------------------

using Weighted = std::function<void(const float *, void *, int64_t, const float *)>;
struct WeightedCase {
    // The type whose decoder reads the output.
    int type;
    Weighted fn;
};
// The q2_K weighted quantizer takes an int length, so a lambda adapts it; the others fit the
// std::function type as they are.
const WeightedCase kWeighted[] = {
    {TESK_TYPE_Q2_K,
     [](const float *x, void *y, int64_t n, const float *w) { quantize_row_q2_K_weighted(x, y, (int)n, w); }},
    {TESK_TYPE_Q3_K, quantize_row_q3_K_weighted},
    {TESK_TYPE_Q4_K, quantize_row_q4_K_weighted},
    {TESK_TYPE_Q5_K, quantize_row_q5_K_weighted},
    {TESK_TYPE_Q6_K, quantize_row_q6_K_weighted},
};

std::vector<float> weighted_round_trip(const WeightedCase &c, const std::vector<float> &x, const float *w) {
    std::vector<uint8_t> q(tesk_row_size((tesk_type)c.type, (int64_t)x.size()));
    c.fn(x.data(), q.data(), (int64_t)x.size(), w);
    std::vector<float> y(x.size());
    tesk_get_type_traits((tesk_type)c.type)->to_float(q.data(), y.data(), (int64_t)x.size());
    return y;
}

TEST(KQuantWeighted, UniformImportanceComesCloseToTheReference) {
    const std::vector<float> x = random_row(8 * QK_K, 12);
    const std::vector<float> ones(8 * QK_K, 1.0f);
    double prev = 1e9;
    for (const WeightedCase &c : kWeighted) {
        const double ref = rms_error(x, round_trip(c.type, x));
        const double wtd = rms_error(x, weighted_round_trip(c, x, ones.data()));
        // The weighted result may be at most 3% worse than the reference and no more than 20%
        // better.
        EXPECT_LT(wtd, ref * 1.03) << tesk_type_name((tesk_type)c.type);
        EXPECT_GT(wtd, ref * 0.80) << tesk_type_name((tesk_type)c.type);
        EXPECT_LT(wtd, prev) << tesk_type_name((tesk_type)c.type);
        prev = wtd;
    }
}

TEST(KQuantWeighted, CodesAreNearestToTheStoredFactors) {
    std::vector<float> x = random_row(4 * QK_K, 21);
    for (size_t i = 0; i < x.size(); i += 5) x[i] *= 3.0f;
    std::vector<float> imp = random_row(4 * QK_K, 22);
    // Importance values are all positive, at least 0.01.
    for (float &w : imp) w = std::fabs(w) + 0.01f;
    for (const WeightedCase &c : kWeighted) {
        std::vector<uint8_t> q(tesk_row_size((tesk_type)c.type, (int64_t)x.size()));
        c.fn(x.data(), q.data(), (int64_t)x.size(), imp.data());
        expect_nearest_levels(c.type, x, q, "weighted");
    }
}

TEST(KQuantWeighted, ImportantColumnsAreKeptBetter) {
    const int64_t n = 4 * QK_K;
    const std::vector<float> x = random_row(n, 13);
    std::vector<float> imp(n);
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> ud(0.0f, 1.0f);
    // About 10% of columns weigh 50 and the rest 0.2. The error, measured with these weights, must
    // be lower than the reference's.
    for (float &w : imp) w = ud(rng) < 0.1f ? 50.0f : 0.2f;
    for (const WeightedCase &c : kWeighted) {
        double e_w = 0, e_r = 0;
        const std::vector<float> yw = weighted_round_trip(c, x, imp.data());
        const std::vector<float> yr = round_trip(c.type, x);
        for (int64_t i = 0; i < n; i++) {
            e_w += imp[i] * (double)(x[i] - yw[i]) * (x[i] - yw[i]);
            e_r += imp[i] * (double)(x[i] - yr[i]) * (x[i] - yr[i]);
        }
        EXPECT_LT(e_w, e_r) << tesk_type_name((tesk_type)c.type);
    }
}

TEST(KQuantWeighted, ZeroRowsAreZeroBytesAndShortRowsWriteNothing) {
    const std::vector<float> x(2 * QK_K, 0.0f), w(2 * QK_K, 1.0f);
    for (const WeightedCase &c : kWeighted) {
        std::vector<uint8_t> q(tesk_row_size((tesk_type)c.type, 2 * QK_K), 0xEE);
        // A zero row gives zero bytes; 255 values, less than one block, write nothing.
        c.fn(x.data(), q.data(), 2 * QK_K, w.data());
        for (size_t i = 0; i < q.size(); i++)
            ASSERT_EQ(q[i], 0) << tesk_type_name((tesk_type)c.type) << " " << i;
        std::fill(q.begin(), q.end(), 0xEE);
        c.fn(x.data(), q.data(), 255, w.data());
        for (size_t i = 0; i < q.size(); i++) ASSERT_EQ(q[i], 0xEE) << tesk_type_name((tesk_type)c.type);
    }
}

TEST(KQuantWeighted, DenormalValuesNeverDecodeToNaN) {
    std::vector<float> x = random_row(2 * QK_K, 15, 1e-39f);
    // Block 1 is mostly 1e-41 denormals, with 2.0 at every 7th value.
    for (int v = QK_K; v < 2 * QK_K; v++) x[v] = (v % 7 == 0) ? 2.0f : 1e-41f;
    const std::vector<float> w(2 * QK_K, 1.0f);
    for (const WeightedCase &c : kWeighted) {
        const std::vector<float> y = weighted_round_trip(c, x, w.data());
        for (size_t i = 0; i < y.size(); i++) {
            ASSERT_TRUE(std::isfinite(y[i])) << tesk_type_name((tesk_type)c.type) << " " << i;
            ASSERT_LE(std::fabs(y[i] - x[i]), 1.0f) << tesk_type_name((tesk_type)c.type) << " " << i;
        }
    }
}

TEST(KQuantWeighted, ChunkWithWeightsQuantizesRowByRow) {
    using Chunk = size_t (*)(const float *, void *, int64_t, int64_t, const float *);
    const Chunk chunks[] = {tesk_quantize_q2_K, tesk_quantize_q3_K, tesk_quantize_q4_K, tesk_quantize_q5_K,
                            tesk_quantize_q6_K};
    const int64_t n_per_row = QK_K;
    const std::vector<float> x = random_row(3 * n_per_row, 16);
    const std::vector<float> w = random_row(n_per_row, 17);
    std::vector<float> imp(n_per_row);
    // One block per row, with the absolute values as importance.
    for (int64_t i = 0; i < n_per_row; i++) imp[i] = std::fabs(w[i]);
    for (int i = 0; i < 5; i++) {
        const tesk_type t = (tesk_type)kTypes[i];
        const size_t rs = tesk_row_size(t, n_per_row);
        std::vector<uint8_t> a(3 * rs, 1), b(3 * rs, 2);
        EXPECT_EQ(chunks[i](x.data(), a.data(), 3, n_per_row, imp.data()), 3 * rs);
        for (int r = 0; r < 3; r++)
            kWeighted[i].fn(x.data() + r * n_per_row, b.data() + r * rs, n_per_row, imp.data());
        EXPECT_EQ(a, b) << tesk_type_name(t);
    }
}

TEST(KQuantWeightedDeathTest, Q2KWithoutWeightsStops) {
    const std::vector<float> x(QK_K, 1.0f);
    block_q2_K b;
    // The q2_K weighted quantizer requires weights.
    EXPECT_DEATH(quantize_row_q2_K_weighted(x.data(), &b, QK_K, nullptr), "quant_weights");
}

}  // namespace
