// Pooling, padding, shifts, ranges, timestep embeddings and resampling on the
// CPU engine against plain references written here, over thread counts 1..8,
// odd sizes, F32 and F16 inputs and strided views; plus the small worked
// examples and the refusals of unsupported input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attn_tensors.h"
#include "ops-conv-pool-sort.h"

using namespace attn_test;

namespace {

// Expects every element of out to equal want (index order) bit for bit.
void expect_equal(const tesk_tensor *out, const std::vector<float> &want, const std::string &what) {
    const std::vector<float> got = snapshot(out);
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // Two NaNs count as a match, so NaN outputs pass only where the reference also has NaN.
        // Because && short-circuits, the counter rises only on mismatches, so at most five are
        // reported; one report is enough to fail the test.
        if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) && failures++ < 5) {
            ADD_FAILURE() << what << " element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

// Passes element i when |got - want| <= tol * (1 + |want|). The bound is close to absolute near
// zero and close to relative for large values: with tol 1e-6 and want 1000, the slack is about
// 1e-3. A NaN on either side always fails, because the comparison is false.
void expect_near(const tesk_tensor *out, const std::vector<float> &want, float tol, const std::string &what) {
    const std::vector<float> got = snapshot(out);
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (!(std::fabs(got[i] - want[i]) <= tol * (1.0f + std::fabs(want[i]))) && failures++ < 5) {
            ADD_FAILURE() << what << " element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

// Writes v in the order for_each_index visits t. The upscale example shows that dimension 0 varies
// fastest: {1,2,4,8,16,32} in a 3x2 tensor puts 8 at (0,1). v must hold at least as many values as
// t has elements, since nothing checks its size.
void fill_values(tesk_tensor *t, const std::vector<float> &v) {
    size_t i = 0;
    for_each_index(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set(t, a, b, c, d, v[i++]); });
}

// Labels a failure message with the op name and thread count, so a mismatch shows which run
// produced it.
std::string tag(const char *name, int nt) {
    return std::string(name) + " threads=" + std::to_string(nt);
}

}  // namespace

// ---- reflection padding ---------------------------------------------------------------------

TEST(CpuPoolPad, PadReflect1dMatchesReference) {
    struct Case {
        int width, rows, planes, p0, p1;
    };
    // Each pad is at most width - 1, for example 6 on width 7 and 32 on width 33. One reflection
    // in the reference is therefore enough. Width 1 with no padding and a 513-wide row are also
    // covered.
    const Case cases[] = {{4, 1, 1, 2, 1}, {7, 3, 2, 6, 6},    {1, 5, 1, 0, 0},      {33, 9, 3, 32, 1},
                          {2, 2, 1, 1, 1}, {16, 11, 1, 0, 15}, {513, 4, 1, 200, 300}};
    std::mt19937 rng(5);
    for (const Case &tc : cases) {
        Context c(8 << 20);
        tesk_tensor *x = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, tc.width, tc.rows, tc.planes);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_pad_reflect_1d(c.ctx, x, tc.p0, tc.p1);
        // The output width is the input width plus both pads, for example 4 + 2 + 1 = 7.
        ASSERT_EQ(y->ne[0], tc.width + tc.p0 + tc.p1);
        std::vector<float> want;
        for (int64_t i2 = 0; i2 < tc.planes; i2++)
            for (int64_t i1 = 0; i1 < tc.rows; i1++)
                for (int64_t i0 = 0; i0 < y->ne[0]; i0++) {
                    // Maps output column i0 to input column j, reflecting about the edge elements
                    // without repeating them. With width 4 and p0 2: i0 0 gives j -2, then 2; i0 6
                    // gives j 4, then 2*3 - 4 = 2.
                    int64_t j = i0 - tc.p0;
                    if (j < 0) j = -j;
                    if (j >= tc.width) j = 2 * (tc.width - 1) - j;
                    want.push_back(get(x, j, i1, i2));
                }
        tesk_cgraph *g = graph_of(c.ctx, y);
        // The same graph runs at 1 to 8 threads, with poison(y) called before each run, and every
        // run must equal the reference exactly.
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_equal(y, want, tag("reflect", nt) + " w=" + std::to_string(tc.width));
        }
    }
}

TEST(CpuPoolPad, PadReflect1dExample) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
    fill_values(x, {1, 2, 3, 4});
    tesk_tensor *y = tesk_pad_reflect_1d(c.ctx, x, 2, 1);
    ASSERT_EQ(compute(graph_of(c.ctx, y), 3), TESK_STATUS_SUCCESS);
    // Traced through the reference: the left pad reads columns 2 and 1 (values 3 and 2), and the
    // right pad reads column 2 (value 3).
    expect_equal(y, {3, 2, 1, 2, 3, 4, 3}, "reflect example");
}

// ---- zero and circular padding ------------------------------------------------------------------

TEST(CpuPoolPad, PadMatchesReference) {
    struct Case {
        int64_t ne[4];
        int lp[4], rp[4];
        bool circular, transposed;
    };
    // lp and rp hold the left and right pad for dimensions 0 to 3. Transposed cases feed a strided
    // view, and circular cases wrap instead of filling with zeros.
    const Case cases[] = {
        {{2, 1, 1, 1}, {1, 0, 0, 0}, {2, 0, 0, 0}, false, false},
        {{2, 1, 1, 1}, {1, 0, 0, 0}, {2, 0, 0, 0}, true, false},
        {{5, 3, 2, 2}, {1, 2, 0, 1}, {3, 0, 1, 1}, false, false},
        {{5, 3, 2, 2}, {1, 2, 1, 1}, {3, 1, 1, 0}, true, false},
        {{7, 4, 3, 1}, {0, 1, 2, 0}, {2, 3, 0, 0}, false, true},
        {{7, 4, 3, 1}, {3, 4, 1, 0}, {2, 3, 2, 1}, true, true},
        // Left pads wider than the input wrap around more than once.
        {{3, 2, 1, 1}, {7, 5, 0, 0}, {1, 0, 0, 0}, true, false},
    };
    std::mt19937 rng(11);
    int id = 0;
    for (const Case &tc : cases) {
        Context c(8 << 20);
        tesk_tensor *x;
        // The base is allocated with dimensions 0 and 1 swapped, so the transposed view has the
        // shape tc.ne but is not contiguous.
        if (tc.transposed) {
            tesk_tensor *base =
                tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.ne[1], tc.ne[0], tc.ne[2], tc.ne[3]);
            fill_uniform(base, rng);
            x = tesk_transpose(c.ctx, base);
        } else {
            x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.ne[0], tc.ne[1], tc.ne[2], tc.ne[3]);
            fill_uniform(x, rng);
        }
        tesk_tensor *y = tc.circular ? tesk_pad_ext_circular(c.ctx, x, tc.lp[0], tc.rp[0], tc.lp[1], tc.rp[1],
                                                             tc.lp[2], tc.rp[2], tc.lp[3], tc.rp[3])
                                     : tesk_pad_ext(c.ctx, x, tc.lp[0], tc.rp[0], tc.lp[1], tc.rp[1],
                                                    tc.lp[2], tc.rp[2], tc.lp[3], tc.rp[3]);
        std::vector<float> want;
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const int64_t i[4] = {i0, i1, i2, i3};
            int64_t s[4];
            bool inside = true;
            for (int k = 0; k < 4; k++) {
                s[k] = i[k] - tc.lp[k];
                if (tc.circular) {
                    // Taking the remainder twice keeps negative offsets in range, because % in C++
                    // can return a negative value. With ne 3 and lp 7, i 0 gives s -7, then -7 % 3
                    // = -1, then (-1 + 3) % 3 = 2. This is why pads wider than the input still
                    // wrap.
                    s[k] = ((s[k] % tc.ne[k]) + tc.ne[k]) % tc.ne[k];
                } else if (s[k] < 0 || s[k] >= tc.ne[k]) {
                    inside = false;
                }
            }
            // Zero padding yields 0 when any dimension falls outside the input. Circular padding
            // never sets inside to false.
            want.push_back(inside ? get(x, s[0], s[1], s[2], s[3]) : 0.0f);
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_equal(y, want, tag("pad case", nt) + " #" + std::to_string(id));
        }
        id++;
    }
}

TEST(CpuPoolPad, PadExamples) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 2);
    fill_values(x, {5, 6});
    tesk_tensor *zero = tesk_pad_ext(c.ctx, x, 1, 2, 0, 0, 0, 0, 0, 0);
    tesk_tensor *circ = tesk_pad_ext_circular(c.ctx, x, 1, 2, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(compute(graph_of(c.ctx, zero), 2), TESK_STATUS_SUCCESS);
    ASSERT_EQ(compute(graph_of(c.ctx, circ), 2), TESK_STATUS_SUCCESS);
    expect_equal(zero, {0, 5, 6, 0, 0}, "zero pad");
    // For circular padding, output i reads input (i - 1) mod 2. Position 0 reads index 1 (value
    // 6), and position 3 reads index 0 (value 5).
    expect_equal(circ, {6, 5, 6, 5, 6}, "circular pad");
}

// ---- cyclic shifts -------------------------------------------------------------------------

TEST(CpuPoolPad, RollMatchesReference) {
    struct Case {
        int64_t ne[4];
        int shift[4];
    };
    // The cases include negative shifts, -8 on width 9 (the same as +1), shift 12 on length 13,
    // and a dimension of size 1.
    const Case cases[] = {
        {{4, 1, 1, 1}, {1, 0, 0, 0}},  {{4, 1, 1, 1}, {-1, 0, 0, 0}},  {{7, 5, 3, 2}, {3, -4, 2, -1}},
        {{9, 2, 1, 3}, {-8, 1, 0, 2}}, {{1, 13, 1, 1}, {0, 12, 0, 0}}, {{33, 3, 4, 1}, {0, 0, -3, 0}},
    };
    std::mt19937 rng(17);
    for (const Case &tc : cases) {
        Context c(8 << 20);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.ne[0], tc.ne[1], tc.ne[2], tc.ne[3]);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_roll(c.ctx, x, tc.shift[0], tc.shift[1], tc.shift[2], tc.shift[3]);
        std::vector<float> want;
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const int64_t i[4] = {i0, i1, i2, i3};
            int64_t s[4];
            // Output i takes input (i - shift) mod n, so a positive shift moves values toward
            // higher indices. The double remainder keeps the index non-negative.
            for (int k = 0; k < 4; k++) s[k] = ((i[k] - tc.shift[k]) % tc.ne[k] + tc.ne[k]) % tc.ne[k];
            want.push_back(get(x, s[0], s[1], s[2], s[3]));
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_equal(y, want, tag("roll", nt));
        }
    }
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
    fill_values(x, {1, 2, 3, 4});
    tesk_tensor *right = tesk_roll(c.ctx, x, 1, 0, 0, 0);
    tesk_tensor *left = tesk_roll(c.ctx, x, -1, 0, 0, 0);
    ASSERT_EQ(compute(graph_of(c.ctx, right), 1), TESK_STATUS_SUCCESS);
    ASSERT_EQ(compute(graph_of(c.ctx, left), 1), TESK_STATUS_SUCCESS);
    // Traced: with shift 1, output 0 reads input 3 (value 4); with shift -1, output 0 reads input
    // 1 (value 2).
    expect_equal(right, {4, 1, 2, 3}, "roll right");
    expect_equal(left, {2, 3, 4, 1}, "roll left");
}

// ---- ranges and timestep embeddings ----------------------------------------------------------

TEST(CpuPoolPad, ArangeMatchesReference) {
    struct Case {
        float start, stop, step;
        int64_t count;
    };
    // count is the number of steps from start before reaching stop, rounded up. For example, 1 /
    // 0.3 = 3.33 gives 4, 5.5 / 0.5 gives 11, 0.5 / 2 gives 1, and 1000 / 0.37 = 2702.7 gives
    // 2703.
    const Case cases[] = {{0.0f, 1.0f, 0.3f, 4},
                          {0.0f, 10.0f, 1.0f, 10},
                          {-3.5f, 2.0f, 0.5f, 11},
                          {1.0f, 1.5f, 2.0f, 1},
                          {0.0f, 1000.0f, 0.37f, 2703}};
    for (const Case &tc : cases) {
        Context c(1 << 20);
        tesk_tensor *y = tesk_arange(c.ctx, tc.start, tc.stop, tc.step);
        ASSERT_EQ(y->ne[0], tc.count);
        std::vector<float> want;
        // The reference multiplies the step by the index rather than summing it, so no error
        // builds up over the 2703 elements.
        for (int64_t i = 0; i < tc.count; i++) want.push_back(tc.start + (float)i * tc.step);
        tesk_cgraph *g = graph_of(c.ctx, y);
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_near(y, want, 1e-6f, tag("arange", nt));
        }
    }
}

TEST(CpuPoolPad, TimestepEmbeddingMatchesReference) {
    // The odd dims 5, 1 and 129 leave the last element of each row unfilled by the sine and cosine
    // halves. Dim 1 has no frequencies at all, so its row is all zeros.
    const int dims[] = {5, 8, 1, 2, 129};
    for (int dim : dims) {
        Context c(4 << 20);
        tesk_tensor *t = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 3);
        fill_values(t, {0.0f, 1.0f, 997.5f});
        tesk_tensor *y = tesk_timestep_embedding(c.ctx, t, dim, 10000);
        // The first half of a row holds cosines and the second half holds sines. For dim 5, half
        // is 2, so cos lands in columns 0 and 1, sin in columns 2 and 3, and column 4 stays 0.
        const int half = dim / 2;
        std::vector<float> want;
        for (int64_t i = 0; i < 3; i++) {
            const float ts = get(t, i);
            std::vector<float> row(dim, 0.0f);
            for (int j = 0; j < half; j++) {
                // The frequency is 10000^(-j / half): 1 at j 0, falling toward 1/10000 as j nears
                // half. The value 10000 matches the period passed to tesk_timestep_embedding.
                const double freq = std::exp(-std::log(10000.0) * j / half);
                row[j] = (float)std::cos(freq * ts);
                row[j + half] = (float)std::sin(freq * ts);
            }
            want.insert(want.end(), row.begin(), row.end());
        }
        tesk_cgraph *g = graph_of(c.ctx, y);
        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            // Single-precision arguments near 1000 lose about 1e-4 of phase.
            expect_near(y, want, 2e-3f, tag("timestep", nt));
            // The result of the single-thread run is kept, and every thread count must then match
            // it bit for bit as well as fall within the tolerance.
            if (nt == 1) first = snapshot(y);
            EXPECT_TRUE(same_bits(first, snapshot(y))) << "dim=" << dim << " threads=" << nt;
        }
        // Timestep 1 is row 1. With j 0 and frequency 1, column 0 is cos(1) and column half = 2 is
        // sin(1), compared exactly. The odd trailing column 4 must be 0.
        if (dim == 5) {
            EXPECT_EQ(get(y, 0, 1), std::cos(1.0f));
            EXPECT_EQ(get(y, 2, 1), std::sin(1.0f));
            EXPECT_EQ(get(y, 4, 1), 0.0f);
        }
    }
}

// ---- pooling ------------------------------------------------------------------------------

namespace {

// This is the reference for output i of a 1D pool. The window starts at i*s0 - p0 and is k0 wide,
// and taps outside the input are skipped.
float pool_1d_ref(const tesk_tensor *x, tesk_op_pool kind, int k0, int s0, int p0, int64_t i, int64_t i1,
                  int64_t i2) {
    float v = kind == TESK_OP_POOL_MAX ? -FLT_MAX : 0.0f;
    int n = 0;
    for (int m = 0; m < k0; m++) {
        const int64_t j = i * s0 - p0 + m;
        // Skipped taps add nothing to the sum and do not count toward n. A window made only of
        // padding therefore leaves max at -FLT_MAX and avg at 0.
        if (j < 0 || j >= x->ne[0]) continue;
        const float s = get(x, j, i1, i2);
        v = kind == TESK_OP_POOL_MAX ? std::max(v, s) : v + s;
        n++;
    }
    // The 1D average divides by the number of in-range taps, not by k0. The 2D reference below
    // divides by k0*k1.
    if (kind == TESK_OP_POOL_AVG) v = n ? v / n : 0.0f;
    return v;
}

// This is the 2D reference. Padding taps are skipped for the maximum but still count in the
// average's divisor k0*k1.
float pool_2d_ref(const tesk_tensor *x, tesk_op_pool kind, int k0, int k1, int s0, int s1, int p0, int p1,
                  int64_t ox, int64_t oy, int64_t i2, int64_t i3) {
    float v = kind == TESK_OP_POOL_MAX ? -FLT_MAX : 0.0f;
    for (int ky = 0; ky < k1; ky++)
        for (int kx = 0; kx < k0; kx++) {
            const int64_t x0 = ox * s0 - p0 + kx, y0 = oy * s1 - p1 + ky;
            if (x0 < 0 || x0 >= x->ne[0] || y0 < 0 || y0 >= x->ne[1]) continue;
            const float s = get(x, x0, y0, i2, i3);
            v = kind == TESK_OP_POOL_MAX ? std::max(v, s) : v + s;
        }
    // For a 1x1 input holding 9 with a 3x3 window and pad 1, the result is 9 / 9 = 1, which the
    // pool example checks.
    return kind == TESK_OP_POOL_AVG ? v / (float)(k0 * k1) : v;
}

}  // namespace

TEST(CpuPoolPad, Pool1dMatchesReference) {
    struct Case {
        tesk_op_pool kind;
        tesk_type type;
        int width, k0, s0, p0;
    };
    // The F16 cases read their input through get, so the reference sees the same stored
    // half-precision values. The width-1 and full-width-window cases each produce a single output
    // per row.
    const Case cases[] = {
        {TESK_OP_POOL_MAX, TESK_TYPE_F32, 9, 3, 2, 1},  {TESK_OP_POOL_AVG, TESK_TYPE_F32, 9, 3, 2, 1},
        {TESK_OP_POOL_MAX, TESK_TYPE_F16, 17, 4, 3, 2}, {TESK_OP_POOL_AVG, TESK_TYPE_F16, 17, 4, 3, 2},
        {TESK_OP_POOL_AVG, TESK_TYPE_F32, 1, 1, 1, 0},  {TESK_OP_POOL_MAX, TESK_TYPE_F32, 5, 5, 1, 0}};
    std::mt19937 rng(23);
    for (const Case &tc : cases) {
        Context c(4 << 20);
        tesk_tensor *x = tesk_new_tensor_3d(c.ctx, tc.type, tc.width, 3, 2);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_pool_1d(c.ctx, x, tc.kind, tc.k0, tc.s0, tc.p0);
        std::vector<float> want;
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            want.push_back(pool_1d_ref(x, tc.kind, tc.k0, tc.s0, tc.p0, i0, i1, i2));
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        // The pooling tests cover 1 to 4 threads.
        for (int nt = 1; nt <= 4; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_near(y, want, 1e-6f, tag("pool_1d", nt));
        }
    }
}

TEST(CpuPoolPad, Pool2dMatchesReference) {
    struct Case {
        tesk_op_pool kind;
        tesk_type type;
        int w, h, k0, k1, s0, s1, p0, p1;
    };
    const Case cases[] = {
        {TESK_OP_POOL_MAX, TESK_TYPE_F32, 7, 5, 3, 2, 2, 1, 1, 0},
        {TESK_OP_POOL_AVG, TESK_TYPE_F32, 7, 5, 3, 2, 2, 1, 1, 1},
        {TESK_OP_POOL_MAX, TESK_TYPE_F16, 8, 9, 2, 2, 2, 2, 0, 0},
        {TESK_OP_POOL_AVG, TESK_TYPE_F16, 6, 3, 3, 3, 1, 1, 1, 1},
    };
    std::mt19937 rng(29);
    for (const Case &tc : cases) {
        Context c(4 << 20);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, tc.type, tc.w, tc.h, 3, 2);
        fill_uniform(x, rng);
        tesk_tensor *y =
            tesk_pool_2d(c.ctx, x, tc.kind, tc.k0, tc.k1, tc.s0, tc.s1, (float)tc.p0, (float)tc.p1);
        std::vector<float> want;
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            want.push_back(pool_2d_ref(x, tc.kind, tc.k0, tc.k1, tc.s0, tc.s1, tc.p0, tc.p1, i0, i1, i2, i3));
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        for (int nt = 1; nt <= 4; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_near(y, want, 1e-6f, tag("pool_2d", nt));
        }
    }
}

TEST(CpuPoolPad, PoolExamples) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 3);
    fill_values(x, {1, 2, 3});
    // x is {1,2,3} with k 3, stride 1 and pad 1. Output 0 covers taps -1..1, giving (1+2)/2 = 1.5.
    // Output 1 gives 6/3 = 2. Output 2 gives (2+3)/2 = 2.5.
    tesk_tensor *avg1 = tesk_pool_1d(c.ctx, x, TESK_OP_POOL_AVG, 3, 1, 1);
    // Every window lies in the padding: the maximum stays at its start.
    tesk_tensor *x1 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 1);
    fill_values(x1, {7});
    // Width 1 with pad 2 on each side, k 2 and stride 3 gives 2 outputs. Their windows cover taps
    // -2..-1 and 1..2, so neither window touches the input at index 0.
    tesk_tensor *max_out = tesk_pool_1d(c.ctx, x1, TESK_OP_POOL_MAX, 2, 3, 2);
    tesk_tensor *x9 = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 1, 1);
    fill_values(x9, {9});
    // Stride 1 and pad 1 on a 1x1 input give a 1x1 output whose 3x3 window holds one real value.
    tesk_tensor *avg2 = tesk_pool_2d(c.ctx, x9, TESK_OP_POOL_AVG, 3, 3, 1, 1, 1, 1);
    for (tesk_tensor *t : {avg1, max_out, avg2})
        ASSERT_EQ(compute(graph_of(c.ctx, t), 2), TESK_STATUS_SUCCESS);
    expect_equal(avg1, {1.5f, 2.0f, 2.5f}, "avg 1d");
    ASSERT_EQ(max_out->ne[0], 2);
    expect_equal(max_out, {-FLT_MAX, -FLT_MAX}, "max 1d out of range");
    expect_equal(avg2, {1.0f}, "avg 2d padding counted");
}

TEST(CpuPoolPad, Pool2dBackMatchesReference) {
    std::mt19937 rng(31);
    for (tesk_op_pool kind : {TESK_OP_POOL_MAX, TESK_OP_POOL_AVG}) {
        Context c(4 << 20);
        // The odd sizes, stride 2 across and pads of 1 make windows overlap and partly fall in
        // padding. Gradients from several outputs therefore add into the same input element.
        const int k0 = 3, k1 = 2, s0 = 2, s1 = 1, p0 = 1, p1 = 1;
        tesk_tensor *xf = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 7, 5, 2, 1);
        fill_uniform(xf, rng);
        // Ties: the first of equal maxima in window order takes the gradient.
        set(xf, 0, 0, 0, 0, 5.0f);
        set(xf, 1, 0, 0, 0, 5.0f);
        tesk_tensor *pooled = tesk_pool_2d(c.ctx, xf, kind, k0, k1, s0, s1, p0, p1);
        // The incoming gradient has the pooled output's spatial shape and the same 2 planes as the
        // input.
        tesk_tensor *grad = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, pooled->ne[0], pooled->ne[1], 2, 1);
        fill_uniform(grad, rng);
        tesk_tensor *back = tesk_pool_2d_back(c.ctx, grad, xf, kind, k0, k1, s0, s1, p0, p1);
        std::vector<float> want(tesk_nelements(xf), 0.0f);
        // This is the flat index into the 7x5x2 input, with x varying fastest, matching the order
        // that expect_near compares in.
        auto idx = [&](int64_t x, int64_t y, int64_t p) { return (size_t)(x + 7 * (y + 5 * p)); };
        for (int64_t p = 0; p < 2; p++)
            for (int64_t oy = 0; oy < grad->ne[1]; oy++)
                for (int64_t ox = 0; ox < grad->ne[0]; ox++) {
                    const float g = get(grad, ox, oy, p);
                    int64_t bx = -1, by = -1;
                    float best = -FLT_MAX;
                    // For avg, every in-range tap receives g / (k0*k1), the same divisor as the
                    // forward pass. For max, only the window's arg-max receives g.
                    for (int ky = 0; ky < k1; ky++)
                        for (int kx = 0; kx < k0; kx++) {
                            const int64_t x = ox * s0 - p0 + kx, y = oy * s1 - p1 + ky;
                            if (x < 0 || x >= 7 || y < 0 || y >= 5) continue;
                            if (kind == TESK_OP_POOL_AVG) {
                                want[idx(x, y, p)] += g / (k0 * k1);
                            } else if (get(xf, x, y, p) > best) {
                                best = get(xf, x, y, p);
                                bx = x, by = y;
                            }
                        }
                    // A max window made only of padding never sets bx, so it contributes no
                    // gradient.
                    if (bx >= 0) want[idx(bx, by, p)] += g;
                }
        tesk_cgraph *g = graph_of(c.ctx, back);
        for (int nt = 1; nt <= 3; nt++) {
            poison(back);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_near(back, want, 1e-6f, tag(kind == TESK_OP_POOL_MAX ? "back max" : "back avg", nt));
        }
    }
}

TEST(CpuPoolPad, Pool2dBackTieGoesToFirst) {
    Context c(1 << 20);
    tesk_tensor *xf = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 2, 2);
    // The values place 1 at (0,0), 3 at (1,0), 3 at (0,1) and 2 at (1,1). The single 2x2 window
    // sees two maxima of 3.
    fill_values(xf, {1, 3, 3, 2});
    tesk_tensor *grad = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 1, 1);
    fill_values(grad, {0.5f});
    tesk_tensor *back = tesk_pool_2d_back(c.ctx, grad, xf, TESK_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
    ASSERT_EQ(compute(graph_of(c.ctx, back), 2), TESK_STATUS_SUCCESS);
    // (1,0) comes first in row order and receives all 0.5. The equal value at (0,1) receives
    // nothing.
    expect_equal(back, {0, 0.5f, 0, 0}, "tie");
}

// ---- resampling ---------------------------------------------------------------------------

TEST(CpuPoolPad, UpscaleExamples) {
    Context c(4 << 20);
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 3, 2);
    // The rows are {1,2,4} and {8,16,32}.
    fill_values(x, {1, 2, 4, 8, 16, 32});
    tesk_tensor *nearest = tesk_upscale(c.ctx, x, 2, TESK_SCALE_MODE_NEAREST);
    // This scales 3 columns to 6 along dimension 0 only. The half-pixel offset gives fx = (i +
    // 0.5)/2 - 0.5, so column 0 maps to -0.25, which is clamped to 1, and column 1 maps to 0.25,
    // giving 1*0.75 + 2*0.25 = 1.25.
    tesk_tensor *bilinear = tesk_upscale_ext(c.ctx, x, 6, 2, 1, 1, TESK_SCALE_MODE_BILINEAR);
    tesk_tensor *corners =
        tesk_upscale_ext(c.ctx, x, 5, 2, 1, 1, TESK_SCALE_MODE_BILINEAR | TESK_SCALE_FLAG_ALIGN_CORNERS);
    // Resampling to the same size gives fx = i and dx = 0. The cubic weights at distances 1, 0, 1
    // and 2 are 0, 1, 0 and 0, so each sample returns its own pixel.
    tesk_tensor *bicubic = tesk_upscale_ext(c.ctx, x, 3, 2, 1, 1, TESK_SCALE_MODE_BICUBIC);
    for (tesk_tensor *t : {nearest, bilinear, corners, bicubic}) {
        for (int nt = 1; nt <= 3; nt++) ASSERT_EQ(compute(graph_of(c.ctx, t), nt), TESK_STATUS_SUCCESS);
    }
    // For nearest at factor 2, output (i, y) reads input (i/2, y/2) with integer division, so each
    // input pixel fills a 2x2 block.
    for (int64_t y = 0; y < 4; y++)
        for (int64_t i = 0; i < 6; i++) EXPECT_EQ(get(nearest, i, y), get(x, i / 2, y / 2));
    // Column 0 copies input column 0; column 1 mixes columns 0 and 1 at 0.25.
    EXPECT_FLOAT_EQ(get(bilinear, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(get(bilinear, 1, 0), 1.25f);
    // With align-corners and 5 columns from 3, the scale is (5-1)/(3-1) = 2 with no half-pixel
    // offset. Even outputs land on input columns, and output 1 falls halfway: (8+16)/2 = 12.
    EXPECT_FLOAT_EQ(get(corners, 0, 1), 8.0f);
    EXPECT_FLOAT_EQ(get(corners, 2, 1), 16.0f);
    EXPECT_FLOAT_EQ(get(corners, 4, 1), 32.0f);
    EXPECT_FLOAT_EQ(get(corners, 1, 1), 12.0f);
    // The same size: every sample lands on its own pixel.
    for (int64_t y = 0; y < 2; y++)
        for (int64_t i = 0; i < 3; i++) EXPECT_NEAR(get(bicubic, i, y), get(x, i, y), 1e-5f);
}

namespace {

// The resampled value of output (i0, i1, i2, i3), in double precision.
double upscale_ref(const tesk_tensor *x, const tesk_tensor *y, int32_t mode_flags, int64_t i0, int64_t i1,
                   int64_t i2, int64_t i3) {
    // The low 8 bits select the mode, and the flag bits lie above them. Dimensions 2 and 3 are
    // always resampled by nearest index via j2 and j3, whatever the mode.
    const int mode = mode_flags & 0xFF;
    const int64_t w = x->ne[0], h = x->ne[1];
    // Each scale factor is output size over input size, so a value below 1 means downscaling.
    double sf0 = (double)y->ne[0] / w, sf1 = (double)y->ne[1] / h;
    const double sf2 = (double)y->ne[2] / x->ne[2], sf3 = (double)y->ne[3] / x->ne[3];
    double po = 0.5;
    // Align-corners drops the half-pixel offset and maps the end pixels onto each other. A side of
    // size 1, in the input or the output, keeps the plain ratio, as in the case going from 1x4 to
    // 6x1.
    if (mode_flags & TESK_SCALE_FLAG_ALIGN_CORNERS) {
        po = 0.0;
        if (y->ne[0] > 1 && w > 1) sf0 = (double)(y->ne[0] - 1) / (w - 1);
        if (y->ne[1] > 1 && h > 1) sf1 = (double)(y->ne[1] - 1) / (h - 1);
    }
    const int64_t j2 = (int64_t)(i2 / sf2), j3 = (int64_t)(i3 / sf3);
    // px clamps the spatial coordinates to the edge, so every neighbour lookup outside the input
    // repeats the border pixel.
    auto px = [&](int64_t a, int64_t b) {
        a = std::min(std::max(a, (int64_t)0), w - 1);
        b = std::min(std::max(b, (int64_t)0), h - 1);
        return (double)get(x, a, b, j2, j3);
    };
    // The casts truncate, which equals floor here because the indices and scales are non-negative.
    // For example, going from 5 to 11 columns, output 10 reads input (int)(10 / 2.2) = 4.
    if (mode == TESK_SCALE_MODE_NEAREST) return px((int64_t)(i0 / sf0), (int64_t)(i1 / sf1));
    if (mode == TESK_SCALE_MODE_BILINEAR && (mode_flags & TESK_SCALE_FLAG_ANTIALIAS)) {
        // The antialias branch uses a triangle filter. When downscaling, its half-width grows to
        // 1/scale input pixels; it is 2 for the case going from 12 to 6. When upscaling, it stays
        // 1.
        const double sy = std::max(1.0, 1.0 / sf1), sx = std::max(1.0, 1.0 / sf0);
        const double cy = (i1 + po) / sf1, cx = (i0 + po) / sf0;
        double sum = 0.0, total = 0.0;
        // Rows b and columns a run over the truncated span [c - s + po, c + s + po), clipped to
        // the input. Taps whose weight comes out as 0 are skipped.
        for (int64_t b = std::max((int64_t)0, (int64_t)(cy - sy + po));
             b < std::min(h, (int64_t)(cy + sy + po)); b++)
            for (int64_t a = std::max((int64_t)0, (int64_t)(cx - sx + po));
                 a < std::min(w, (int64_t)(cx + sx + po)); a++) {
                const double wt = std::max(0.0, 1.0 - std::fabs((b - cy + po) / sy)) *
                                  std::max(0.0, 1.0 - std::fabs((a - cx + po) / sx));
                if (wt <= 0.0) continue;
                sum += wt * px(a, b);
                total += wt;
            }
        // Weights are normalised by their total, so clipping at the border does not darken the
        // result.
        return total > 0.0 ? sum / total : 0.0;
    }
    // fx and fy are the sample positions in input pixel coordinates. x0 and y0 are their floors
    // and may be -1 or lie past the edge.
    const double fy = (i1 + po) / sf1 - po, fx = (i0 + po) / sf0 - po;
    const int64_t y0 = (int64_t)std::floor(fy), x0 = (int64_t)std::floor(fx);
    if (mode == TESK_SCALE_MODE_BILINEAR) {
        // The base corner is clamped into the image, and dx and dy are clamped to [0,1]. Samples
        // before the first pixel therefore copy it rather than extrapolate, while the +1
        // neighbours are clamped by px.
        const int64_t cy0 = std::min(std::max(y0, (int64_t)0), h - 1),
                      cx0 = std::min(std::max(x0, (int64_t)0), w - 1);
        const double dy = std::min(std::max(fy - cy0, 0.0), 1.0), dx = std::min(std::max(fx - cx0, 0.0), 1.0);
        return px(cx0, cy0) * (1 - dx) * (1 - dy) + px(x0 + 1, cy0) * dx * (1 - dy) +
               px(cx0, y0 + 1) * (1 - dx) * dy + px(x0 + 1, y0 + 1) * dx * dy;
    }
    // These are the cubic convolution kernels with a = -0.75: near covers distances 0 to 1 and far
    // covers 1 to 2. near(0) is 1, while near(1), far(1) and far(2) are all 0.
    auto near = [](double t) { return (1.25 * t - 2.25) * t * t + 1.0; };
    auto far = [](double t) { return ((-0.75 * t + 3.75) * t - 6.0) * t + 3.0; };
    const double dy = fy - y0, dx = fx - x0;
    double v = 0.0;
    // The 4x4 neighbourhood spans rows y0-1..y0+2. Each row is filtered horizontally first, then
    // weighted by its vertical kernel, and edge taps are clamped by px.
    for (int n = -1; n <= 2; n++) {
        const double r = px(x0 - 1, y0 + n) * far(dx + 1) + px(x0, y0 + n) * near(dx) +
                         px(x0 + 1, y0 + n) * near(1 - dx) + px(x0 + 2, y0 + n) * far(2 - dx);
        const double wy = n == -1 ? far(dy + 1) : n == 0 ? near(dy) : n == 1 ? near(1 - dy) : far(2 - dy);
        v += r * wy;
    }
    return v;
}

}  // namespace

TEST(CpuPoolPad, UpscaleMatchesReference) {
    struct Case {
        int32_t mode;
        int64_t in[4], out[4];
    };
    // The cases cover nearest up and down, bilinear with and without align-corners or antialias, a
    // side of size 1, and bicubic. Dimensions 2 and 3 also change size in several cases.
    const int32_t ac = TESK_SCALE_FLAG_ALIGN_CORNERS, aa = TESK_SCALE_FLAG_ANTIALIAS;
    const Case cases[] = {
        {TESK_SCALE_MODE_NEAREST, {5, 3, 2, 2}, {11, 7, 4, 3}},
        {TESK_SCALE_MODE_NEAREST, {8, 6, 3, 1}, {4, 3, 2, 1}},
        {TESK_SCALE_MODE_BILINEAR, {5, 4, 2, 1}, {13, 9, 3, 2}},
        {TESK_SCALE_MODE_BILINEAR | ac, {3, 4, 1, 1}, {5, 7, 1, 1}},
        {TESK_SCALE_MODE_BILINEAR | ac, {1, 4, 1, 1}, {6, 1, 1, 1}},
        {TESK_SCALE_MODE_BILINEAR | aa, {12, 10, 2, 1}, {6, 5, 2, 1}},
        {TESK_SCALE_MODE_BILINEAR | aa, {7, 5, 1, 1}, {15, 4, 1, 1}},
        {TESK_SCALE_MODE_BICUBIC, {6, 5, 2, 1}, {13, 7, 2, 1}},
        {TESK_SCALE_MODE_BICUBIC | ac, {6, 5, 1, 1}, {11, 9, 1, 1}},
    };
    std::mt19937 rng(37);
    int id = 0;
    for (const Case &tc : cases) {
        Context c(8 << 20);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.in[0], tc.in[1], tc.in[2], tc.in[3]);
        fill_uniform(x, rng);
        // tesk_interpolate takes the output sizes directly. The mode word, with its flags, is
        // passed unchanged to both the engine and upscale_ref.
        tesk_tensor *y = tesk_interpolate(c.ctx, x, tc.out[0], tc.out[1], tc.out[2], tc.out[3], tc.mode);
        std::vector<float> want;
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            want.push_back((float)upscale_ref(x, y, tc.mode, i0, i1, i2, i3));
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            expect_near(y, want, 1e-5f, tag("upscale", nt) + " case " + std::to_string(id));
            if (nt == 1) first = snapshot(y);
            // Besides matching the double-precision reference within 1e-5, every thread count must
            // reproduce the single-thread result bit for bit.
            EXPECT_TRUE(same_bits(first, snapshot(y))) << "case " << id << " threads=" << nt;
        }
        id++;
    }
}

// ---- refusals ------------------------------------------------------------------------------

TEST(CpuPoolPadDeathTest, UnsupportedInputStops) {
    // The threadsafe style runs each death statement in a child that re-executes the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
    // The input is zeroed so that it holds defined values before the refused computation is
    // attempted.
    memset(x->data, 0, tesk_nbytes(x));
    tesk_tensor *pool = tesk_pool_1d(c.ctx, x, TESK_OP_POOL_MAX, 2, 1, 0);
    // The first i32 op parameter of the pool node is overwritten with TESK_OP_POOL_COUNT, and the
    // CPU engine must stop with "fatal error" when computing it.
    tesk_set_op_params_i32(pool, 0, TESK_OP_POOL_COUNT);
    EXPECT_DEATH(compute(graph_of(c.ctx, pool), 1), "fatal error");

    tesk_tensor *xh = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 4);
    memset(xh->data, 0, tesk_nbytes(xh));
    // Padding and rolling an F16 input must each stop with "fatal error". The passing tests for
    // these ops use only F32 input.
    EXPECT_DEATH(compute(graph_of(c.ctx, tesk_pad(c.ctx, xh, 1, 0, 0, 0)), 1), "fatal error");
    EXPECT_DEATH(compute(graph_of(c.ctx, tesk_roll(c.ctx, xh, 1, 0, 0, 0)), 1), "fatal error");
}
