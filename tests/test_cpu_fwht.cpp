// The Walsh-Hadamard mode of MUL_MAT on the CPU engine: small worked
// transforms, agreement with the ordinary product by the normalised Hadamard
// matrix (the reference path), F32 and F16 vectors, strided rows, thread
// counts 1..8, the vector butterflies against their scalar twin, and the
// refusal of a length that is not a power of two.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attn_tensors.h"
#include "ops-conv-pool-sort.h"

using namespace attn_test;

namespace {

// Entry (i, j) of the Sylvester Hadamard matrix is (-1)^popcount(i & j), scaled by 1/sqrt(n). The
// matrix is then symmetric and orthonormal, hence its own inverse. For n = 2 it is [[1, 1], [1,
// -1]] / sqrt(2).
float hadamard(int64_t i, int64_t j, int64_t n) {
    return (__builtin_popcountll((unsigned long long)(i & j)) % 2 ? -1.0f : 1.0f) / std::sqrt((float)n);
}

// MUL_MAT of the normalised Hadamard matrix of order n with x, marked for the transform.
tesk_tensor *transform_node(tesk_context *ctx, tesk_tensor *x) {
    const int64_t n = x->ne[0];
    tesk_tensor *h = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, n);
    for (int64_t i = 0; i < n; i++)
        for (int64_t j = 0; j < n; j++) set(h, j, i, 0, 0, hadamard(i, j, n));
    tesk_tensor *y = tesk_mul_mat(ctx, h, x);
    // Mode 1 marks the product for the transform. The filled matrix h keeps the node meaningful as
    // an ordinary product as well.
    tesk_mul_mat_set_mode(y, 1);
    return y;
}

}  // namespace

TEST(CpuFwht, SmallTransforms) {
    struct Case {
        std::vector<float> x, y;
    };
    // Expected values: a single element is unchanged; [1, 0] gives the first column of H2, [r, r];
    // [0, 1] gives [r, -r]; four ones give 4/sqrt(4) = 2 in slot 0 and cancel elsewhere.
    const float r = 1.0f / std::sqrt(2.0f);
    const Case cases[] = {
        {{3.5f}, {3.5f}}, {{1, 0}, {r, r}}, {{0, 1}, {r, -r}}, {{1, 1, 1, 1}, {2, 0, 0, 0}}};
    for (const Case &tc : cases) {
        Context c(1 << 20);
        tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, (int64_t)tc.x.size());
        for (size_t i = 0; i < tc.x.size(); i++) set(x, (int64_t)i, 0, 0, 0, tc.x[i]);
        tesk_tensor *y = transform_node(c.ctx, x);
        ASSERT_EQ(compute(graph_of(c.ctx, y), 2), TESK_STATUS_SUCCESS);
        const std::vector<float> got = snapshot(y);
        ASSERT_EQ(got.size(), tc.y.size());
        // Within 1e-7 of the exact values.
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], tc.y[i], 1e-7f) << "n=" << tc.x.size();
    }
}

TEST(CpuFwht, AgreesWithTheProductAndInvertsItself) {
    struct Case {
        tesk_type type;
        int64_t n, rows, planes;
        bool strided;
    };
    const Case cases[] = {{TESK_TYPE_F32, 8, 3, 1, false},    {TESK_TYPE_F32, 64, 7, 2, true},
                          {TESK_TYPE_F16, 32, 5, 1, false},   {TESK_TYPE_F16, 128, 2, 3, true},
                          {TESK_TYPE_F32, 1024, 9, 1, false}, {TESK_TYPE_F32, 2, 1, 1, false}};
    std::mt19937 rng(83);
    for (const Case &tc : cases) {
        Context c(64 << 20);
        // Strided cases allocate two extra rows per plane. The view keeps the parent's row and
        // plane strides and starts at 2*nb[1], so it skips the first two rows of the first plane.
        tesk_tensor *x = tesk_new_tensor_3d(c.ctx, tc.type, tc.n, tc.rows + (tc.strided ? 2 : 0), tc.planes);
        fill_uniform(x, rng);
        if (tc.strided)
            x = tesk_view_3d(c.ctx, x, tc.n, tc.rows, tc.planes, x->nb[1], x->nb[2], 2 * x->nb[1]);
        tesk_tensor *y = transform_node(c.ctx, x);
        // Transforming y again must give back x, since H times H is the identity.
        tesk_tensor *back = transform_node(c.ctx, y);
        tesk_cgraph *g = graph_of(c.ctx, back);
        // The third argument selects the reference path. Its y, the plain product with the matrix,
        // becomes the expected value for the transform runs.
        ASSERT_EQ(compute(g, 4, true), TESK_STATUS_SUCCESS);
        const std::vector<float> product = snapshot(y);
        std::vector<float> first;
        const std::string what = std::string(tesk_type_name(tc.type)) + " n=" + std::to_string(tc.n);
        for (int nt = 1; nt <= 8; nt++) {
            // Both outputs are poisoned so values left from the previous run cannot pass.
            poison(y);
            poison(back);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            const std::vector<float> got = snapshot(y);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_NEAR(got[i], product[i], 1e-5f * (1.0f + std::fabs(product[i])))
                    << what << " threads=" << nt;
            if (nt == 1) first = got;
            // Results must be bit-identical across thread counts, not just close.
            EXPECT_TRUE(same_bits(first, got)) << what << " threads=" << nt;
            const std::vector<float> twice = snapshot(back), input = snapshot(x);
            // The double transform must return the input within 1e-5.
            for (size_t i = 0; i < twice.size(); i++) ASSERT_NEAR(twice[i], input[i], 1e-5f) << what;
        }
    }
}

TEST(CpuFwht, VectorButterfliesMatchScalarTwin) {
    std::mt19937 rng(89);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // Lengths 1, 2, 4, ... 4096. Bit equality means the vector path has to perform the same float
    // operations in the same order as the scalar one.
    for (int64_t n = 1; n <= 4096; n *= 2) {
        std::vector<float> a((size_t)n), b;
        for (float &v : a) v = d(rng);
        b = a;
        tesk_fwht_row_f32(a.data(), n);
        tesk_fwht_row_f32_generic(b.data(), n);
        EXPECT_TRUE(same_bits(a, b)) << "n=" << n;
    }
}

TEST(CpuFwhtDeathTest, LengthNotAPowerOfTwoStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    // Length 6 is not a power of two. Both operands are zeroed so only the length check can stop
    // the run; the regex matches that check's text.
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 6);
    memset(x->data, 0, tesk_nbytes(x));
    tesk_tensor *h = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 6, 6);
    memset(h->data, 0, tesk_nbytes(h));
    tesk_tensor *y = tesk_mul_mat(c.ctx, h, x);
    tesk_mul_mat_set_mode(y, 1);
    EXPECT_DEATH(compute(graph_of(c.ctx, y), 1), "\\(n & \\(n - 1\\)\\) == 0");
}
