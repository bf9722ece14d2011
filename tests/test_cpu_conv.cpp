// Direct convolution kernels on the CPU engine against plain sums written
// here: transposed convolutions in one and two dimensions, 2-D and 3-D
// convolutions (strides, padding, dilation, several batches of patches), the
// depthwise 2-D convolution in both layouts; F32 and F16 kernels, thread
// counts 1..8, and the refusals of unsupported layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attn_tensors.h"
#include "ops-conv-pool-sort.h"
#include "tesk-backend.h"

using namespace attn_test;

namespace {

// The value a half-float kernel's product sees of an F32 input.
float as_kernel_type(float v, tesk_type t) {
    // For F16 the input is rounded to the nearest half and widened back, so the double reference
    // multiplies the same rounded inputs the kernel does and only summation error is left for the
    // tolerance; for F32 the value passes through unchanged.
    return t == TESK_TYPE_F16 ? tesk_fp16_to_fp32(tesk_fp32_to_fp16(v)) : v;
}

// An element passes when |got - want| <= tol * (1 + |want|), a bound that is absolute near zero
// and relative for large values: with tol 1e-4 and want 10 it allows 1.1e-3. A size mismatch ends
// only this helper, through ASSERT_EQ, and the test goes on.
void expect_near(const tesk_tensor *out, const std::vector<float> &want, float tol, const std::string &what) {
    const std::vector<float> got = snapshot(out);
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // The comparison is negated, so a NaN in got counts as a failure. The counter is advanced
        // only on mismatches, and reports stop after five so one broken output does not flood the
        // log.
        if (!(std::fabs(got[i] - want[i]) <= tol * (1.0f + std::fabs(want[i]))) && failures++ < 5) {
            ADD_FAILURE() << what << " element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

// Computes on nt threads for every nt in 1..8; every count must give the
// same bits, and the reference within tol.
void check_all_threads(tesk_context *ctx, tesk_tensor *out, const std::vector<float> &want, float tol,
                       const std::string &what) {
    // The graph is built once and recomputed for each thread count, so any difference between
    // counts comes from how the work is split and not from the graph.
    tesk_cgraph *g = graph_of(ctx, out);
    std::vector<float> first;
    for (int nt = 1; nt <= 8; nt++) {
        // Each run starts from a poisoned output, so the values checked are the ones this run
        // wrote and not values left by the previous thread count.
        poison(out);
        ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS) << what;
        expect_near(out, want, tol, what + " threads=" + std::to_string(nt));
        // The one-thread result is the bit pattern every later count must reproduce; on the first
        // pass the comparison is against itself and always holds.
        if (nt == 1) first = snapshot(out);
        EXPECT_TRUE(same_bits(first, snapshot(out))) << what << " threads=" << nt;
    }
}

// Plans the graph for n_threads, then replaces the planned work buffer with one of exactly
// work_size bytes. This lets a test hand the kernel less scratch than the plan asks for. The
// vector lives until tesk_graph_compute returns, which is as long as the plan points into it.
tesk_status compute_with_work(tesk_cgraph *graph, int n_threads, size_t work_size) {
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, nullptr);
    plan.work_size = work_size;
    std::vector<uint8_t> work(work_size);
    plan.work_data = work.data();
    return tesk_graph_compute(graph, &plan);
}

}  // namespace

// ---- transposed convolutions ---------------------------------------------------------------

TEST(CpuConv, ConvTranspose1dMatchesReference) {
    // Fields follow their use in the reference: K is the number of taps along w's first axis, Cout
    // and Cin are output and input channels, L is the input length and s0 is the stride between
    // the starting points of successive samples.
    struct Case {
        tesk_type type;
        int K, Cout, Cin, L, s0;
    };
    // Covers a single channel each way, many input channels with F16 weights, one-tap kernels, and
    // a one-sample input whose only output is the kernel itself scaled by a stride of 4.
    const Case cases[] = {{TESK_TYPE_F32, 3, 1, 1, 2, 2},
                          {TESK_TYPE_F32, 5, 7, 3, 11, 1},
                          {TESK_TYPE_F16, 4, 9, 17, 6, 3},
                          {TESK_TYPE_F16, 1, 2, 40, 13, 2},
                          {TESK_TYPE_F32, 2, 13, 33, 1, 4}};
    std::mt19937 rng(41);
    for (const Case &tc : cases) {
        Context c(16 << 20);
        tesk_tensor *w = tesk_new_tensor_3d(c.ctx, tc.type, tc.K, tc.Cout, tc.Cin);
        tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.L, tc.Cin);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_conv_transpose_1d(c.ctx, w, x, tc.s0, 0, 1);
        // The output length is read from y instead of being computed here; with padding 0 and
        // dilation 1 the example test shows it to be (L - 1) * s0 + K, for example (2 - 1) * 2 + 3
        // = 5.
        std::vector<double> acc((size_t)(y->ne[0] * y->ne[1]), 0.0);
        // A scatter form: each input sample l adds its K weighted taps at positions l * s0 .. l *
        // s0 + K - 1 of every output channel, summing in double over all input channels.
        for (int co = 0; co < tc.Cout; co++)
            for (int l = 0; l < tc.L; l++)
                for (int k = 0; k < tc.K; k++)
                    for (int ci = 0; ci < tc.Cin; ci++)
                        acc[(size_t)(co * y->ne[0] + l * tc.s0 + k)] +=
                            (double)get(w, k, co, ci) * as_kernel_type(get(x, l, ci), tc.type);
        // The double sums are narrowed to float once, just before the comparison.
        check_all_threads(c.ctx, y, std::vector<float>(acc.begin(), acc.end()), 1e-4f,
                          "conv_transpose_1d " + std::string(tesk_type_name(tc.type)));
    }
}

// All three weights are 1, x = [1, 2] and the stride is 2. Sample 0 writes 1 at positions 0..2 and
// sample 1 writes 2 at positions 2..4, so position 2 gets 1 + 2 = 3 and the output is [1, 1, 3, 2,
// 2].
TEST(CpuConv, ConvTranspose1dExample) {
    Context c(1 << 20);
    tesk_tensor *w = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 3, 1, 1);
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 2, 1);
    for (int i = 0; i < 3; i++) set(w, i, 0, 0, 0, 1.0f);
    set(x, 0, 0, 0, 0, 1.0f);
    set(x, 1, 0, 0, 0, 2.0f);
    // The arguments are stride 2, padding 0 and dilation 1, the same as in the reference test.
    tesk_tensor *y = tesk_conv_transpose_1d(c.ctx, w, x, 2, 0, 1);
    ASSERT_EQ(compute(graph_of(c.ctx, y), 2), TESK_STATUS_SUCCESS);
    EXPECT_EQ(snapshot(y), (std::vector<float>{1, 1, 3, 2, 2}));
}

// Unlike the forward 2-D convolution, the weights here put output channels on the third axis and
// input channels on the fourth.
TEST(CpuConv, ConvTranspose2dMatchesReference) {
    struct Case {
        tesk_type type;
        int KW, KH, Cout, Cin, W, H, N, s;
    };
    const Case cases[] = {{TESK_TYPE_F32, 3, 2, 5, 4, 4, 3, 2, 2},
                          {TESK_TYPE_F16, 2, 3, 3, 9, 5, 2, 1, 1},
                          {TESK_TYPE_F32, 1, 1, 11, 3, 3, 3, 1, 3}};
    std::mt19937 rng(43);
    for (const Case &tc : cases) {
        Context c(16 << 20);
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, tc.type, tc.KW, tc.KH, tc.Cout, tc.Cin);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.W, tc.H, tc.Cin, tc.N);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        // Only a stride is passed, the same in both directions; the reference has no padding or
        // dilation.
        tesk_tensor *y = tesk_conv_transpose_2d(c.ctx, w, x, tc.s);
        const int64_t OW = y->ne[0], OH = y->ne[1];
        std::vector<double> acc((size_t)tesk_nelements(y), 0.0);
        // The flat index ((n * Cout + co) * OH + h * s + kh) * OW + ww * s + kw assumes y is dense
        // with extents OW, OH, Cout, N, so a tap at input (ww, h) lands at output column ww * s +
        // kw and row h * s + kh.
        for (int n = 0; n < tc.N; n++)
            for (int co = 0; co < tc.Cout; co++)
                for (int h = 0; h < tc.H; h++)
                    for (int ww = 0; ww < tc.W; ww++)
                        for (int kh = 0; kh < tc.KH; kh++)
                            for (int kw = 0; kw < tc.KW; kw++)
                                for (int ci = 0; ci < tc.Cin; ci++)
                                    acc[(size_t)(((n * tc.Cout + co) * OH + h * tc.s + kh) * OW + ww * tc.s +
                                                 kw)] += (double)get(w, kw, kh, co, ci) *
                                                         as_kernel_type(get(x, ww, h, ci, n), tc.type);
        check_all_threads(c.ctx, y, std::vector<float>(acc.begin(), acc.end()), 1e-4f,
                          "conv_transpose_2d " + std::string(tesk_type_name(tc.type)));
    }
}

// ---- 2-D and 3-D convolutions ------------------------------------------------------------------

namespace {

// Extents and per-axis stride (s), padding (p) and dilation (d); index 0 is the width axis and
// index 1 the height axis.
struct Conv2dCase {
    tesk_type type;
    int KW, KH, Cin, Cout, W, H, N;
    int s0, s1, p0, p1, d0, d1;
};

// A gather form: for every output element y visits, it sums kernel-weighted inputs over all input
// channels. The result is compared element by element with snapshot(y), so for_each_index must
// visit elements in the order snapshot stores them.
std::vector<float> conv_2d_ref(const tesk_tensor *w, const tesk_tensor *x, const tesk_tensor *y,
                               const Conv2dCase &tc) {
    std::vector<float> want;
    for_each_index(y, [&](int64_t ox, int64_t oy, int64_t oc, int64_t n) {
        double acc = 0.0;
        for (int ic = 0; ic < tc.Cin; ic++)
            for (int ky = 0; ky < tc.KH; ky++)
                for (int kx = 0; kx < tc.KW; kx++) {
                    // Tap kx of output ox reads input column ox * s0 + kx * d0 - p0. For example,
                    // with ox = 0, kx = 0 and p0 = 1 the column is -1.
                    const int64_t sx = ox * tc.s0 + kx * tc.d0 - tc.p0, sy = oy * tc.s1 + ky * tc.d1 - tc.p1;
                    // Taps that fall outside the input add nothing, which is what zero padding
                    // amounts to.
                    if (sx < 0 || sx >= tc.W || sy < 0 || sy >= tc.H) continue;
                    acc += (double)get(w, kx, ky, ic, oc) * as_kernel_type(get(x, sx, sy, ic, n), tc.type);
                }
        want.push_back((float)acc);
    });
    return want;
}

}  // namespace

TEST(CpuConv, Conv2dMatchesReference) {
    // Covers 3x3 with padding 1 in both types, a 1x1 pointwise kernel, asymmetric stride, padding
    // and dilation, a 5x1 kernel with stride 3 over three batches, and a 1x1 input with a padded
    // 3x3 kernel where only the centre tap (kx = ky = 1) lands inside.
    const Conv2dCase cases[] = {
        {TESK_TYPE_F32, 3, 3, 4, 5, 9, 7, 2, 1, 1, 1, 1, 1, 1},
        {TESK_TYPE_F16, 3, 3, 4, 5, 9, 7, 2, 1, 1, 1, 1, 1, 1},
        {TESK_TYPE_F32, 1, 1, 6, 3, 5, 4, 1, 1, 1, 0, 0, 1, 1},
        {TESK_TYPE_F32, 2, 3, 3, 2, 11, 8, 1, 2, 1, 0, 2, 2, 1},
        {TESK_TYPE_F16, 5, 1, 7, 9, 13, 3, 3, 3, 1, 2, 0, 1, 1},
        {TESK_TYPE_F32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    std::mt19937 rng(47);
    for (const Conv2dCase &tc : cases) {
        Context c(16 << 20);
        // The forward weights put input channels on the third axis and output channels on the
        // fourth, the reverse of the transposed case.
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, tc.type, tc.KW, tc.KH, tc.Cin, tc.Cout);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.W, tc.H, tc.Cin, tc.N);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_conv_2d_direct(c.ctx, w, x, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1);
        check_all_threads(c.ctx, y, conv_2d_ref(w, x, y, tc), 1e-4f,
                          "conv_2d " + std::string(tesk_type_name(tc.type)) + " k=" + std::to_string(tc.KW) +
                              "x" + std::to_string(tc.KH));
    }
}

// A work buffer that holds only a few patches gives the same result batch by batch.
TEST(CpuConv, Conv2dSmallWorkBufferMatchesOneBatch) {
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        // With padding 1 this input gives a 10 x 7 output per image, so 140 patches over the two
        // images.
        const Conv2dCase tc = {type, 3, 2, 3, 4, 10, 6, 2, 1, 1, 1, 1, 1, 1};
        std::mt19937 rng(53);
        Context c(16 << 20);
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, tc.type, tc.KW, tc.KH, tc.Cin, tc.Cout);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.W, tc.H, tc.Cin, tc.N);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_conv_2d_direct(c.ctx, w, x, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1);
        tesk_cgraph *g = graph_of(c.ctx, y);
        // The run with the planned work buffer is the baseline; it is also checked against the
        // reference.
        ASSERT_EQ(compute(g, 3), TESK_STATUS_SUCCESS);
        const std::vector<float> whole = snapshot(y);
        expect_near(y, conv_2d_ref(w, x, y, tc), 1e-4f, "one batch");
        // Bytes one patch needs: its Cin * KH * KW inputs in the kernel's type plus Cout F32
        // outputs. For F32 that is 18 * 4 + 4 * 4 = 88 bytes; for F16 it is 18 * 2 + 16 = 52
        // bytes.
        const size_t per_patch = (size_t)(tc.Cin * tc.KH * tc.KW) * tesk_type_size(type) + tc.Cout * 4;
        // 17 patches (16 per batch), 5 patches and a single patch per batch.
        for (size_t patches : {17, 5, 1}) {
            for (int nt : {1, 2, 5}) {
                poison(y);
                // The buffer holds whole patches plus eight more bytes; for F32 with 5 patches
                // that is 5 * 88 + 8 = 448 bytes.
                ASSERT_EQ(compute_with_work(g, nt, patches * per_patch + 8), TESK_STATUS_SUCCESS);
                // The result must equal the one-batch run bit for bit, so splitting the work into
                // batches must not change how any sum is formed.
                EXPECT_TRUE(same_bits(whole, snapshot(y)))
                    << tesk_type_name(type) << " patches=" << patches << " threads=" << nt;
            }
        }
    }
}

// Input channels and batches share the input's fourth axis, and input and output channels share
// the weights' fourth axis.
TEST(CpuConv, Conv3dMatchesReference) {
    struct Case {
        tesk_type type;
        int KW, KH, KD, Cin, Cout, W, H, D, N;
        int s0, s1, s2, p0, p1, p2, d0, d1, d2;
    };
    const Case cases[] = {{TESK_TYPE_F32, 3, 2, 2, 2, 3, 6, 5, 4, 2, 1, 1, 1, 1, 0, 1, 1, 1, 1},
                          {TESK_TYPE_F16, 2, 2, 3, 3, 2, 7, 4, 6, 1, 2, 1, 2, 0, 1, 1, 1, 2, 1}};
    std::mt19937 rng(59);
    for (const Case &tc : cases) {
        Context c(16 << 20);
        // The weights' fourth axis holds Cin * Cout planes; plane oc * Cin + ic holds the kernel
        // from input channel ic to output channel oc.
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, tc.type, tc.KW, tc.KH, tc.KD, tc.Cin * tc.Cout);
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.W, tc.H, tc.D, tc.Cin * tc.N);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        // Cin, N and Cout are passed separately because each fourth axis holds only their product,
        // which cannot be split without them.
        tesk_tensor *y = tesk_conv_3d_direct(c.ctx, w, x, tc.s0, tc.s1, tc.s2, tc.p0, tc.p1, tc.p2, tc.d0,
                                             tc.d1, tc.d2, tc.Cin, tc.N, tc.Cout);
        std::vector<float> want;
        for_each_index(y, [&](int64_t ox, int64_t oy, int64_t oz, int64_t noc) {
            // Fourth-axis index noc of y is n * Cout + oc. For example, with Cout = 3, noc = 4
            // gives n = 1 and oc = 1.
            const int64_t n = noc / tc.Cout, oc = noc % tc.Cout;
            double acc = 0.0;
            for (int ic = 0; ic < tc.Cin; ic++)
                for (int kz = 0; kz < tc.KD; kz++)
                    for (int ky = 0; ky < tc.KH; ky++)
                        for (int kx = 0; kx < tc.KW; kx++) {
                            const int64_t sx = ox * tc.s0 + kx * tc.d0 - tc.p0;
                            const int64_t sy = oy * tc.s1 + ky * tc.d1 - tc.p1;
                            const int64_t sz = oz * tc.s2 + kz * tc.d2 - tc.p2;
                            if (sx < 0 || sx >= tc.W || sy < 0 || sy >= tc.H || sz < 0 || sz >= tc.D)
                                continue;
                            acc += (double)get(w, kx, ky, kz, oc * tc.Cin + ic) *
                                   as_kernel_type(get(x, sx, sy, sz, n * tc.Cin + ic), tc.type);
                        }
            want.push_back((float)acc);
        });
        check_all_threads(c.ctx, y, want, 1e-4f, "conv_3d " + std::string(tesk_type_name(tc.type)));
    }
}

// ---- depthwise 2-D convolution -----------------------------------------------------------------

namespace {

// One kernel plane per channel C; the other fields mean what they mean in Conv2dCase.
struct DwCase {
    tesk_type type;
    int KW, KH, C, W, H, N;
    int s0, s1, p0, p1, d0, d1;
};

// No sum over channels here: output channel ch uses only weight plane ch and input channel ch.
// Unlike the other references, the input enters as stored, whatever the weight type.
std::vector<float> dw_ref(const tesk_tensor *w, const tesk_tensor *x, const tesk_tensor *y,
                          const DwCase &tc) {
    std::vector<float> want;
    for_each_index(y, [&](int64_t ox, int64_t oy, int64_t ch, int64_t n) {
        double acc = 0.0;
        for (int ky = 0; ky < tc.KH; ky++)
            for (int kx = 0; kx < tc.KW; kx++) {
                const int64_t sx = ox * tc.s0 + kx * tc.d0 - tc.p0, sy = oy * tc.s1 + ky * tc.d1 - tc.p1;
                if (sx < 0 || sx >= tc.W || sy < 0 || sy >= tc.H) continue;
                acc += (double)get(w, kx, ky, 0, ch) * get(x, sx, sy, ch, n);
            }
        want.push_back((float)acc);
    });
    return want;
}

}  // namespace

// Every case is run in the plain layout and in a channel-innermost layout, and the two results
// must match the reference and each other.
TEST(CpuConv, DepthwiseBothLayoutsMatchReferenceAndEachOther) {
    const DwCase cases[] = {
        {TESK_TYPE_F32, 3, 3, 12, 9, 7, 2, 1, 1, 1, 1, 1, 1},
        {TESK_TYPE_F16, 3, 3, 12, 9, 7, 2, 1, 1, 1, 1, 1, 1},
        {TESK_TYPE_F32, 5, 2, 3, 11, 6, 1, 2, 1, 2, 0, 1, 2},
        {TESK_TYPE_F32, 2, 2, 17, 6, 5, 3, 1, 2, 0, 1, 2, 1},
        {TESK_TYPE_F16, 1, 4, 8, 4, 9, 1, 1, 1, 0, 2, 1, 1},
        // Rows wide enough for runs of outputs with every tap inside.
        {TESK_TYPE_F32, 3, 3, 5, 37, 6, 1, 1, 1, 1, 1, 1, 1},
        {TESK_TYPE_F16, 5, 2, 4, 40, 4, 2, 1, 1, 0, 1, 2, 1},
    };
    std::mt19937 rng(61);
    for (const DwCase &tc : cases) {
        Context c(16 << 20);
        // Plain layout: planes of width x height.
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, tc.type, tc.KW, tc.KH, 1, tc.C);
        // In the plain layout each channel of x is its own W x H plane.
        tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.W, tc.H, tc.C, tc.N);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        tesk_tensor *y = tesk_conv_2d_dw_direct(c.ctx, w, x, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1);
        // Channel-innermost copies of the same values, viewed in the same order.
        tesk_tensor *xc_base = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.C, tc.W, tc.H, tc.N);
        // Axis 0 of xc_base (C) moves to position 2, W to 0 and H to 1, so xc has x's logical
        // extents W, H, C, N while channels stay adjacent in memory.
        tesk_tensor *xc = tesk_permute(c.ctx, xc_base, 2, 0, 1, 3);
        tesk_tensor *wc_base = tesk_new_tensor_4d(c.ctx, tc.type, tc.C, 1, tc.KW, tc.KH);
        // Likewise wc_base's C axis lands at position 3 and KW and KH at 0 and 1, giving w's
        // extents KW, KH, 1, C.
        tesk_tensor *wc = tesk_permute(c.ctx, wc_base, 3, 2, 0, 1);
        // Copying element by element through the views fills the channel-innermost bases with
        // exactly the values of x and w.
        for_each_index(
            x, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(xc, a, b, d, e, get(x, a, b, d, e)); });
        for_each_index(
            w, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(wc, a, b, d, e, get(w, a, b, d, e)); });
        // Precondition for the second run: the permuted input must be recognised as
        // channel-innermost, or the kernel would take another path or stop.
        ASSERT_TRUE(tesk_is_contiguous_channels(xc));
        tesk_tensor *yc = tesk_conv_2d_dw_direct(c.ctx, wc, xc, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1);
        // One reference serves both outputs because the two convolutions see the same logical
        // tensors.
        const std::vector<float> want = dw_ref(w, x, y, tc);
        const std::string what = "dw " + std::string(tesk_type_name(tc.type)) + " C=" + std::to_string(tc.C);
        check_all_threads(c.ctx, y, want, 1e-5f, what + " plain");
        check_all_threads(c.ctx, yc, want, 1e-5f, what + " channels innermost");
        // Same sum order and the same multiply-adds in both layouts.
        EXPECT_TRUE(same_bits(snapshot(y), snapshot(yc))) << what;
    }
}

// ---- what the CPU device accepts ---------------------------------------------------------

TEST(CpuConv, DeviceAcceptsTheTypesTheKernelsCompute) {
    // Each check only builds a node and asks the CPU device whether it would run it; nothing is
    // computed.
    Context c(1 << 20);
    tesk_backend_dev_t dev = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(dev, nullptr);
    auto t4 = [&](tesk_type type, int64_t a, int64_t b, int64_t d, int64_t e) {
        return tesk_new_tensor_4d(c.ctx, type, a, b, d, e);
    };
    tesk_tensor *x = t4(TESK_TYPE_F32, 8, 6, 4, 1);
    tesk_tensor *xh = t4(TESK_TYPE_F16, 8, 6, 4, 1);
    // Padding is accepted on F32 input and refused on F16 input.
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_pad(c.ctx, x, 1, 0, 0, 0)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, tesk_pad(c.ctx, xh, 1, 0, 0, 0)));
    // Max pooling accepts F16 input, argsort accepts F32 input, and top_k refuses F16 input.
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_pool_1d(c.ctx, xh, TESK_OP_POOL_MAX, 2, 2, 0)));
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_argsort(c.ctx, x, TESK_SORT_ORDER_ASC)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, tesk_top_k(c.ctx, xh, 2)));
    tesk_tensor *w = t4(TESK_TYPE_F16, 3, 3, 1, 4);
    // The depthwise convolution is accepted with F16 weights and a plain F32 input, but not when
    // the input is transposed, which the death test below shows the kernel stops on.
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_conv_2d_dw_direct(c.ctx, w, x, 1, 1, 1, 1, 1, 1)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(
        dev, tesk_conv_2d_dw_direct(c.ctx, w, tesk_transpose(c.ctx, x), 1, 1, 1, 1, 1, 1)));
    // For forward 2-D and transposed 1-D convolutions, F16 and F32 kernels are accepted and BF16
    // kernels are refused, matching the kernel-type assertions in the death test.
    EXPECT_TRUE(tesk_backend_dev_supports_op(
        dev, tesk_conv_2d_direct(c.ctx, t4(TESK_TYPE_F16, 3, 3, 4, 2), x, 1, 1, 0, 0, 1, 1)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(
        dev, tesk_conv_2d_direct(c.ctx, t4(TESK_TYPE_BF16, 3, 3, 4, 2), x, 1, 1, 0, 0, 1, 1)));
    tesk_tensor *sig = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 5, 2);
    EXPECT_TRUE(tesk_backend_dev_supports_op(
        dev, tesk_conv_transpose_1d(c.ctx, tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 3, 2, 2), sig, 1, 0, 1)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(
        dev,
        tesk_conv_transpose_1d(c.ctx, tesk_new_tensor_3d(c.ctx, TESK_TYPE_BF16, 3, 2, 2), sig, 1, 0, 1)));
}

// ---- refusals ------------------------------------------------------------------------------

TEST(CpuConvDeathTest, UnsupportedLayoutsStop) {
    // The threadsafe style runs each death check in a freshly started copy of the test binary,
    // which gtest recommends when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(4 << 20);
    tesk_tensor *w = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 3, 3, 1, 4);
    tesk_tensor *x = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 6, 6, 4, 1);
    // The inputs are zeroed so the kernel reads defined data up to the point where it stops.
    memset(w->data, 0, tesk_nbytes(w));
    memset(x->data, 0, tesk_nbytes(x));
    // Rows of the input transposed: neither plain nor channel-innermost.
    tesk_tensor *xt = tesk_transpose(c.ctx, x);
    tesk_tensor *dw = tesk_conv_2d_dw_direct(c.ctx, w, xt, 1, 1, 1, 1, 1, 1);
    // The second argument of EXPECT_DEATH is a regular expression matched against the dying
    // process's error output.
    EXPECT_DEATH(compute(graph_of(c.ctx, dw), 2), "non-contiguous memory layout not supported");

    // A BF16 weight tensor for the transposed 1-D convolution; here only the generic "fatal error"
    // text is matched.
    tesk_tensor *wb = tesk_new_tensor_3d(c.ctx, TESK_TYPE_BF16, 3, 2, 2);
    tesk_tensor *xb = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 5, 2);
    memset(wb->data, 0, tesk_nbytes(wb));
    memset(xb->data, 0, tesk_nbytes(xb));
    tesk_tensor *ct = tesk_conv_transpose_1d(c.ctx, wb, xb, 1, 0, 1);
    EXPECT_DEATH(compute(graph_of(c.ctx, ct), 1), "fatal error");

    tesk_tensor *wk = tesk_new_tensor_4d(c.ctx, TESK_TYPE_BF16, 3, 3, 4, 2);
    memset(wk->data, 0, tesk_nbytes(wk));
    // The same BF16 refusal for the forward 2-D convolution, which stops on an assertion about the
    // kernel type.
    tesk_tensor *c2 = tesk_conv_2d_direct(c.ctx, wk, x, 1, 1, 0, 0, 1, 1);
    // The pipes are escaped because EXPECT_DEATH reads this text as a regular expression.
    EXPECT_DEATH(compute(graph_of(c.ctx, c2), 1),
                 "kernel_type == TESK_TYPE_F16 \\|\\| kernel_type == TESK_TYPE_F32");
}
