// Whole-tensor quantization: the chunk entry point's checks, its placement of
// chunks inside the tensor, its dispatch to every type with a quantizer, and
// chunks quantized on several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tesk-quants.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The seed is read once: the static lambda runs on the first call, so every later call in the same
// run returns the same value. TESK_TEST_SEED is parsed as a base-10 number, and 777 is used when
// the variable is unset.
uint32_t test_seed() {
    static const uint32_t seed = [] {
        const char *env = getenv("TESK_TEST_SEED");
        return env ? (uint32_t)strtoul(env, nullptr, 10) : 777u;
    }();
    return seed;
}

// A fresh generator is built from the shared seed on every call, so two calls with the same n
// return identical vectors.
std::vector<float> gaussian(size_t n) {
    std::mt19937 rng(test_seed());
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float &f : v) f = g(rng);
    return v;
}

TEST(QuantizeChunk, OnlyThreeTypesRequireImportanceWeights) {
    // Every type code from 0 to TESK_TYPE_COUNT - 1 is checked, so any fourth type that starts
    // requiring importance weights fails here.
    for (int t = 0; t < TESK_TYPE_COUNT; t++) {
        const bool want = t == TESK_TYPE_IQ2_XXS || t == TESK_TYPE_IQ2_XS || t == TESK_TYPE_IQ1_S;
        EXPECT_EQ(tesk_quantize_requires_imatrix((tesk_type)t), want) << t;
    }
}

// Every type with a quantizer, through the entry point: the reported size,
// and a round trip good enough to show the right format was used.
TEST(QuantizeChunk, DispatchesEveryQuantizableType) {
    const int64_t nrows = 2, n_per_row = 512;
    const std::vector<float> x = gaussian(nrows * n_per_row);
    // Uniform importance weights, one per column of a row.
    const std::vector<float> w(n_per_row, 1.0f);
    int covered = 0;
    for (int ti = 0; ti < TESK_TYPE_COUNT; ti++) {
        const tesk_type t = (tesk_type)ti;
        const tesk_type_traits *tr = tesk_get_type_traits(t);
        const bool plain_float = t == TESK_TYPE_F32 || t == TESK_TYPE_F16 || t == TESK_TYPE_BF16;
        // Types without a quantized codec are skipped, but the three plain float types are kept
        // even though they are not quantized.
        if (!plain_float && (!tr->is_quantized || !tr->to_float || !tr->from_float_ref)) continue;
        SCOPED_TRACE(tesk_type_name(t));
        // Each type is run twice, once with no importance matrix and once with the uniform
        // weights.
        for (const float *imatrix : {(const float *)nullptr, w.data()}) {
            const size_t row = tesk_row_size(t, n_per_row);
            Bytes q(nrows * row);
            // The return value is the number of bytes written, which must be exactly nrows times
            // the row size.
            ASSERT_EQ(tesk_quantize_chunk(t, x.data(), q.data(), 0, nrows, n_per_row, imatrix), nrows * row);
            std::vector<float> y(x.size());
            // F32 output is the input stored unchanged, so it is compared bit for bit instead of
            // being decoded.
            if (t == TESK_TYPE_F32) {
                memcpy(y.data(), q.data(), q.size());
                EXPECT_EQ(memcmp(y.data(), x.data(), q.size()), 0);
            } else {
                tr->to_float(q.data(), y.data(), (int64_t)y.size());
            }
            // The squared error and the squared signal are summed in double, and their ratio gives
            // the relative RMS error tested below.
            double e2 = 0, x2 = 0;
            for (size_t i = 0; i < x.size(); i++) {
                e2 += ((double)x[i] - y[i]) * ((double)x[i] - y[i]);
                x2 += (double)x[i] * x[i];
            }
            EXPECT_LT(std::sqrt(e2 / x2), 0.9);  // the ternary types are the coarsest
        }
        covered++;
    }
    EXPECT_GE(covered,
              3 + 5 + 5 + 2 + 2 + 2 + 2);  // plain floats, legacy, K-quants, iq4, ternary, fp4, small
}

// For Q4_0 a row of 32 values takes 18 bytes. The chunk starts at value 64, which is row 64 / 32 =
// 2, so its two rows occupy bytes 2 * 18 = 36 up to 72, and the call returns 36.
TEST(QuantizeChunk, ChunkLandsAtItsRowInTheTensor) {
    const std::vector<float> x = gaussian(6 * 32);
    Bytes whole(6 * 18), out(6 * 18, 0xEE);
    // The reference quantizer encodes all six rows in one call, giving the bytes each row should
    // hold.
    tesk_quantize_row_q4_0_ref(x.data(), whole.data(), 6 * 32);
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_Q4_0, x.data(), out.data(), 64, 2, 32, nullptr), 36u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), Bytes(36, 0xEE));  // rows 0, 1 untouched
    EXPECT_EQ(Bytes(out.begin() + 36, out.begin() + 72), Bytes(whole.begin() + 36, whole.begin() + 72));
    EXPECT_EQ(Bytes(out.begin() + 72, out.end()), Bytes(36, 0xEE));

    // Plain floats are placed by value offset.
    std::vector<float> f(6 * 32, -1.0f);
    // For F32 the start is a value offset: two rows of 32 floats land at f[64..127], and the call
    // returns 64 * 4 = 256 bytes.
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_F32, x.data(), f.data(), 64, 2, 32, nullptr), 256u);
    EXPECT_EQ(f[63], -1.0f);
    EXPECT_EQ(f[64], x[64]);
    EXPECT_EQ(f[127], x[127]);
    EXPECT_EQ(f[128], -1.0f);
    std::vector<uint16_t> h(6 * 32, 0xEEEE);
    // One BF16 row starting at value 32 fills h[32..63] and reports 32 * 2 = 64 bytes.
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_BF16, x.data(), h.data(), 32, 1, 32, nullptr), 64u);
    EXPECT_EQ(h[31], 0xEEEE);
    EXPECT_EQ(h[32], tesk_fp32_to_bf16(x[32]));
    // F16 writes to the same slots h[32..63], replacing the BF16 values.
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_F16, x.data(), h.data(), 32, 1, 32, nullptr), 64u);
    EXPECT_EQ(h[40], tesk_fp32_to_fp16(x[40]));
}

TEST(QuantizeChunk, EmptyChunkOfATypeWithoutQuantizerReturnsZero) {
    float x[1] = {0};
    uint8_t out[1] = {0};
    // Q8_1 and Q8_K fail the size check when given one row (see the death test below), but zero
    // rows pass because 0 == 0 * row_size.
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_Q8_1, x, out, 0, 0, 32, nullptr), 0u);
    EXPECT_EQ(tesk_quantize_chunk(TESK_TYPE_Q8_K, x, out, 0, 0, 256, nullptr), 0u);
}

TEST(QuantizeChunk, ChunksOnSeveralThreadsMatchOneCall) {
    // 64 rows of 256 values are split into 8 chunks of 8 rows, so each thread writes a disjoint
    // byte range of the shared output.
    const int64_t nrows = 64, n_per_row = 256;
    const std::vector<float> x = gaussian(nrows * n_per_row);
    std::vector<float> w(n_per_row);
    // The weights are non-uniform (0.5 plus i mod 7), so the weighted search paths are exercised
    // as well.
    for (int i = 0; i < n_per_row; i++) w[i] = 0.5f + (float)(i % 7);
    for (tesk_type t : {TESK_TYPE_Q4_0, TESK_TYPE_Q5_1, TESK_TYPE_Q4_K, TESK_TYPE_IQ4_XS}) {
        SCOPED_TRACE(tesk_type_name(t));
        const size_t row = tesk_row_size(t, n_per_row);
        Bytes one(nrows * row), many(nrows * row);
        // A single call over all rows gives the expected bytes.
        tesk_quantize_chunk(t, x.data(), one.data(), 0, nrows, n_per_row, w.data());
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; k++) {
            // The lambda captures k by value because the loop variable changes before the thread
            // runs; everything else is captured by reference.
            threads.emplace_back([&, k] {
                // Worked example: for k = 3, r0 = 3 * 64 / 8 = 24 and r1 = 32.
                const int64_t r0 = k * nrows / 8, r1 = (k + 1) * nrows / 8;
                // The start is given in values (r0 * n_per_row), which keeps it a multiple of the
                // row length as the entry point requires.
                tesk_quantize_chunk(t, x.data(), many.data(), r0 * n_per_row, r1 - r0, n_per_row, w.data());
            });
        }
        // Every thread must be joined before the two buffers can be compared.
        for (std::thread &th : threads) th.join();
        EXPECT_EQ(one, many);
    }
}

TEST(QuantizeChunk, InitAndFreeMayBeRepeated) {
    // Init is called for every type code, and called again for one of them; free is called twice
    // in a row. Neither repetition may fail.
    for (int t = 0; t < TESK_TYPE_COUNT; t++) tesk_quantize_init((tesk_type)t);
    tesk_quantize_init(TESK_TYPE_IQ2_XS);
    tesk_quantize_free();
    tesk_quantize_free();
    tesk_quantize_init(TESK_TYPE_Q4_0);
}

// EXPECT_DEATH runs each call in a child process and matches its error output against a regular
// expression, which is why brackets, dots and stars are escaped.
TEST(QuantizeChunkDeathTest, BrokenPreconditionsStop) {
    std::vector<float> x(1024, 1.0f), w(256, 1.0f);
    Bytes out(4096);
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_IQ2_XXS, x.data(), out.data(), 0, 1, 256, nullptr),
                 "imatrix != NULL");
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_IQ1_S, x.data(), out.data(), 0, 1, 256, nullptr),
                 "imatrix != NULL");
    // A start of 16 is not a multiple of the Q4_0 block size of 32.
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_Q4_0, x.data(), out.data(), 16, 1, 32, nullptr),
                 "start % type_traits\\[type\\]\\.blck_size == 0");
    // A start of 32 is a whole block, but not a whole row of 64 values.
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_Q4_0, x.data(), out.data(), 32, 1, 64, nullptr),
                 "start % n_per_row == 0");
    // These types have no quantizer, so the call writes nothing and fails the check that nrows *
    // row_size bytes were written.
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_Q8_1, x.data(), out.data(), 0, 1, 32, nullptr),
                 "result == nrows \\* row_size");
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_Q8_K, x.data(), out.data(), 0, 1, 256, nullptr),
                 "result == nrows \\* row_size");
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_I32, x.data(), out.data(), 0, 1, 32, nullptr),
                 "result == nrows \\* row_size");
    // Codes outside the table and retired slots are refused, never looked up.
    EXPECT_DEATH(tesk_quantize_chunk((tesk_type)4, x.data(), out.data(), 0, 1, 32, nullptr),
                 "retired or removed");
    // Codes below 0 or at TESK_TYPE_COUNT lie outside the type table and are refused before any
    // lookup.
    EXPECT_DEATH(tesk_quantize_chunk((tesk_type)-1, x.data(), out.data(), 0, 1, 32, nullptr),
                 "TESK_TYPE_COUNT");
    EXPECT_DEATH(tesk_quantize_chunk(TESK_TYPE_COUNT, x.data(), out.data(), 0, 1, 32, nullptr),
                 "TESK_TYPE_COUNT");
}

}  // namespace
