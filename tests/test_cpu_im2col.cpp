// Image-to-column kernels on the CPU engine against plain references written
// here: IM2COL in one and two dimensions (strides, padding, dilation,
// several channels and batches, strided inputs, F32 and F16 results),
// IM2COL_BACK, IM2COL_3D, COL2IM_1D in F32, F16 and BF16, over every thread
// count; a whole 1-D convolution (IM2COL + MUL_MAT) against the direct sum;
// and the refusals of unsupported types.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "attn_tensors.h"
#include "ops-attn.h"

using namespace attn_test;

namespace {

// One image-to-column case. s0, p0 and d0 act along the width, s1, p1 and d1 along the height. The
// 1-D cases set IH = KH = 1, and src and dst are the input and result element types.
struct Im2colCase {
    const char *name;
    bool is_2D;
    int N, IC, IH, IW, KH, KW;
    int s0, s1, p0, p1, d0, d1;
    tesk_type src, dst;
    bool strided;  // input channels and rows spaced apart in a larger tensor
};

// In "1d window wider than staging", d0 = 5000 with KW = 2 spans 5001 input positions, leaving
// (5003 - 5000 - 1)/1 + 1 = 3 outputs.
const Im2colCase kIm2colCases[] = {
    {"1d pad 1", false, 1, 1, 1, 5, 1, 3, 1, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F32, false},
    {"1d dilation 2", false, 1, 1, 1, 7, 1, 3, 1, 1, 0, 0, 2, 1, TESK_TYPE_F32, TESK_TYPE_F32, false},
    {"1d channels stride 2 f16", false, 2, 8, 1, 50, 1, 3, 2, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F16,
     true},
    {"1d f16 to f16", false, 3, 5, 1, 31, 1, 4, 3, 1, 2, 0, 2, 1, TESK_TYPE_F16, TESK_TYPE_F16, false},
    {"2d mixed", true, 2, 3, 6, 7, 3, 2, 2, 1, 1, 0, 1, 2, TESK_TYPE_F32, TESK_TYPE_F32, true},
    {"2d f16 padding", true, 1, 4, 9, 5, 2, 3, 1, 2, 2, 1, 1, 1, TESK_TYPE_F32, TESK_TYPE_F16, false},
    {"1d stem", false, 1, 80, 1, 300, 1, 3, 1, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F16, false},
    // Wide rows (fewer per pass) and stride 2, as the stem's second layer.
    {"1d stem second layer", false, 1, 512, 1, 203, 1, 3, 2, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F16,
     true},
    {"1d three wide f32", false, 2, 40, 1, 97, 1, 3, 2, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F32, false},
    {"1d window wider than staging", false, 1, 2, 1, 5003, 1, 2, 1, 1, 0, 0, 5000, 1, TESK_TYPE_F32,
     TESK_TYPE_F16, false},
};

int64_t out_size(int64_t in, int64_t k, int s, int p, int d) {
    // Output length with integer division, e.g. IW = 5, K = 3, p = 1, s = 1, d = 1 gives (5 + 2 -
    // 2 - 1)/1 + 1 = 5; IW = 7, K = 3, d = 2, p = 0 gives 3.
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// The input value im2col reads for one output element, or 0 outside the input.
float source_value(const tesk_tensor *in, const Im2colCase &tc, int64_t n, int64_t ic, int64_t ih,
                   int64_t iw) {
    // Positions in the padding read as 0. The 1-D input is (IW, IC, N), so the channel is on dim 1
    // there.
    if (ih < 0 || ih >= tc.IH || iw < 0 || iw >= tc.IW) return 0.0f;
    return tc.is_2D ? get(in, iw, ih, ic, n) : get(in, iw, ic, n, 0);
}

}  // namespace

TEST(CpuIm2col, MatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(31);
    for (const Im2colCase &tc : kIm2colCases) {
        Context c(32u << 20);
        tesk_tensor *in;
        if (tc.is_2D) {
            in = tesk_new_tensor_4d(c.ctx, tc.src, tc.IW + (tc.strided ? 3 : 0), tc.IH, tc.IC, tc.N);
        } else {
            in = tesk_new_tensor_3d(c.ctx, tc.src, tc.IW + (tc.strided ? 3 : 0), tc.IC, tc.N);
        }
        fill_uniform(in, rng);
        if (tc.strided) {
            in = tc.is_2D
                     ? tesk_view_4d(c.ctx, in, tc.IW, tc.IH, tc.IC, tc.N, in->nb[1], in->nb[2], in->nb[3], 0)
                     : tesk_view_3d(c.ctx, in, tc.IW, tc.IC, tc.N, in->nb[1], in->nb[2], 0);
        }
        // The kernel is created but never filled; the reference below uses only KW, KH and IC from
        // the case.
        tesk_tensor *kernel = tc.is_2D ? tesk_new_tensor_4d(c.ctx, TESK_TYPE_F16, tc.KW, tc.KH, tc.IC, 2)
                                       : tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, tc.KW, tc.IC, 2);
        tesk_tensor *out =
            tesk_im2col(c.ctx, kernel, in, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1, tc.is_2D, tc.dst);
        // The result is (CKK, OW, OH, N) for 2-D and (CKK, OW, N) for 1-D.
        const int64_t OW = out_size(tc.IW, tc.KW, tc.s0, tc.p0, tc.d0);
        const int64_t OH = tc.is_2D ? out_size(tc.IH, tc.KH, tc.s1, tc.p1, tc.d1) : 1;
        const int64_t CKK = (int64_t)tc.IC * tc.KH * tc.KW;
        ASSERT_EQ(out->ne[0], CKK) << tc.name;
        ASSERT_EQ(out->ne[1], OW) << tc.name;
        tesk_cgraph *graph = graph_of(c.ctx, out);
        for (int nt = 1; nt <= 8; nt++) {
            poison(out);
            ASSERT_EQ(compute(graph, nt), TESK_STATUS_SUCCESS);
            int failures = 0;
            for (int64_t n = 0; n < tc.N; n++)
                for (int64_t oh = 0; oh < OH; oh++)
                    for (int64_t ow = 0; ow < OW; ow++)
                        for (int64_t ic = 0; ic < tc.IC; ic++)
                            for (int64_t kh = 0; kh < tc.KH; kh++)
                                for (int64_t kw = 0; kw < tc.KW; kw++) {
                                    // Input coordinates of one tap: stride times output index,
                                    // plus dilation times tap index, minus padding. In "1d pad 1",
                                    // ow = 0 and kw = 0 give iw = -1, which reads 0.
                                    const int64_t ih = oh * tc.s1 + kh * tc.d1 - tc.p1;
                                    const int64_t iw = ow * tc.s0 + kw * tc.d0 - tc.p0;
                                    const float v = source_value(in, tc, n, ic, tc.is_2D ? ih : 0, iw);
                                    // F16 results are compared exactly against the value rounded
                                    // through half.
                                    const float want =
                                        tc.dst == TESK_TYPE_F16 ? tesk_fp16_to_fp32(tesk_fp32_to_fp16(v)) : v;
                                    // Columns run channel-major, then kernel row, then kernel
                                    // column.
                                    const int64_t col = (ic * tc.KH + kh) * tc.KW + kw;
                                    const float got =
                                        tc.is_2D ? get(out, col, ow, oh, n) : get(out, col, ow, n);
                                    // !(got == want) also catches NaN left by poison. Only the
                                    // first five mismatches per thread count are reported.
                                    if (!(got == want) && failures++ < 5) {
                                        ADD_FAILURE() << tc.name << " threads=" << nt << " n=" << n
                                                      << " oh=" << oh << " ow=" << ow << " col=" << col
                                                      << ": " << got << " vs " << want;
                                    }
                                }
        }
    }
}

// The rows of the two small examples, element by element.
TEST(CpuIm2col, SmallExamples) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 7, 1, 1);
    // x holds 1..7, and x5 views its first five elements.
    for (int i = 0; i < 7; i++) ((float *)x->data)[i] = (float)(i + 1);
    tesk_tensor *k3 = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 3, 1, 1);
    tesk_tensor *x5 = tesk_view_3d(c.ctx, x, 5, 1, 1, x->nb[1], x->nb[2], 0);
    // K = 3 with padding 1 on [1..5] gives 5 rows of 3. Row 0 is [0, 1, 2]; row 4, at offset 12,
    // is [4, 5, 0].
    tesk_tensor *padded = tesk_im2col(c.ctx, k3, x5, 1, 0, 1, 0, 1, 0, false, TESK_TYPE_F32);
    // Dilation 2 on seven elements gives (7 - 4 - 1) + 1 = 3 rows. Row 0 takes x[0], x[2] and
    // x[4], i.e. 1, 3, 5.
    tesk_tensor *dilated = tesk_im2col(c.ctx, k3, x, 1, 0, 0, 0, 2, 0, false, TESK_TYPE_F32);
    ASSERT_EQ(compute(graph_of(c.ctx, padded), 2), TESK_STATUS_SUCCESS);
    ASSERT_EQ(compute(graph_of(c.ctx, dilated), 2), TESK_STATUS_SUCCESS);
    const float *p = (const float *)padded->data;
    EXPECT_EQ(padded->ne[1], 5);
    EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(std::vector<float>(p + 12, p + 15), (std::vector<float>{4, 5, 0}));
    const float *d = (const float *)dilated->data;
    EXPECT_EQ(dilated->ne[1], 3);
    EXPECT_EQ(std::vector<float>(d, d + 3), (std::vector<float>{1, 3, 5}));
}

// Narrowing to F16 rounds to nearest even; overflow gives infinity and NaN
// keeps its sign, in vector groups and in the scalar tail alike.
TEST(CpuIm2col, HalfResultNarrowsLikeTheConversion) {
    Context c(1 << 20);
    const int n = 21;
    tesk_tensor *x = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, n, 1, 1);
    float *xv = (float *)x->data;
    for (int i = 0; i < n; i++) xv[i] = 0.37f * (float)(i - 7);
    // 65520 lies halfway between the largest finite half, 65504, and 65536; ties-to-even sends it
    // to infinity.
    xv[0] = 65520.0f;
    xv[1] = NAN;
    xv[2] = -NAN;
    // 1 + 2^-11 lies halfway between 1 and the next half, 1 + 2^-10; the even neighbour is 1.0, so
    // 0x3C00.
    xv[3] = 1.0f + 0x1p-11f;  // halfway between two halves: rounds to the even one
    xv[17] = -NAN;
    // -1e-9 is far below the smallest half subnormal, so it narrows to a signed zero.
    xv[19] = -1e-9f;
    tesk_tensor *k1 = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, 1, 1, 1);
    // A width-1 kernel with stride 1 and no padding copies each input element once, so out[i] is
    // xv[i] narrowed to F16.
    tesk_tensor *out = tesk_im2col(c.ctx, k1, x, 1, 0, 0, 0, 1, 0, false, TESK_TYPE_F16);
    ASSERT_EQ(compute(graph_of(c.ctx, out), 1), TESK_STATUS_SUCCESS);
    const tesk_fp16_t *h = (const tesk_fp16_t *)out->data;
    EXPECT_EQ(h[0], 0x7C00);
    EXPECT_EQ(h[1], 0x7E00);
    EXPECT_EQ(h[2], 0xFE00);
    EXPECT_EQ(h[3], 0x3C00);
    EXPECT_EQ(h[17], 0xFE00);
    // Every element, not only the special ones, must equal the library's own scalar conversion.
    for (int i = 0; i < n; i++) EXPECT_EQ(h[i], tesk_fp32_to_fp16(xv[i])) << i;
}

TEST(CpuIm2col, GradientIsTheAdjoint) {
    std::mt19937 rng(4);
    const Im2colCase cases[] = {
        {"1d", false, 2, 3, 1, 11, 1, 3, 2, 1, 1, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F32, false},
        {"1d ones", false, 1, 1, 1, 6, 1, 3, 1, 1, 0, 0, 1, 1, TESK_TYPE_F32, TESK_TYPE_F32, false},
        {"2d", true, 2, 2, 7, 6, 3, 2, 2, 1, 1, 1, 1, 2, TESK_TYPE_F32, TESK_TYPE_F32, false},
    };
    for (const Im2colCase &tc : cases) {
        Context c(8u << 20);
        const int64_t OW = out_size(tc.IW, tc.KW, tc.s0, tc.p0, tc.d0);
        const int64_t OH = tc.is_2D ? out_size(tc.IH, tc.KH, tc.s1, tc.p1, tc.d1) : 1;
        const int64_t CKK = (int64_t)tc.IC * tc.KH * tc.KW;
        // The gradient has the im2col result's shape.
        tesk_tensor *grad = tc.is_2D ? tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, CKK, OW, OH, tc.N)
                                     : tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, CKK, OW, tc.N);
        if (std::string(tc.name) == "1d ones") {
            for_each_index(
                grad, [&](int64_t a, int64_t b, int64_t cc, int64_t d) { set(grad, a, b, cc, d, 1.0f); });
        } else {
            fill_uniform(grad, rng);
        }
        tesk_tensor *kernel = tc.is_2D ? tesk_new_tensor_4d(c.ctx, TESK_TYPE_F16, tc.KW, tc.KH, tc.IC, 1)
                                       : tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, tc.KW, tc.IC, 1);
        // Shape of the input to rebuild: (IW, IH, IC, N) for 2-D and (IW, IC, N, 1) for 1-D.
        const int64_t ne[4] = {tc.IW, tc.is_2D ? tc.IH : tc.IC, tc.is_2D ? tc.IC : tc.N, tc.is_2D ? tc.N : 1};
        tesk_tensor *out =
            tesk_im2col_back(c.ctx, grad, kernel, ne, tc.s0, tc.s1, tc.p0, tc.p1, tc.d0, tc.d1, tc.is_2D);

        // Scatter every gradient element back to the input position it was read from.
        std::vector<double> want((size_t)tc.N * tc.IC * tc.IH * tc.IW, 0.0);
        for (int64_t n = 0; n < tc.N; n++)
            for (int64_t oh = 0; oh < OH; oh++)
                for (int64_t ow = 0; ow < OW; ow++)
                    for (int64_t ic = 0; ic < tc.IC; ic++)
                        for (int64_t kh = 0; kh < tc.KH; kh++)
                            for (int64_t kw = 0; kw < tc.KW; kw++) {
                                const int64_t ih = tc.is_2D ? oh * tc.s1 + kh * tc.d1 - tc.p1 : 0;
                                const int64_t iw = ow * tc.s0 + kw * tc.d0 - tc.p0;
                                // Each im2col read from (ih, iw) sends its gradient back to that
                                // position. Reads that fell in the padding have no input to return
                                // to and are skipped.
                                if (ih < 0 || ih >= tc.IH || iw < 0 || iw >= tc.IW) continue;
                                const int64_t col = (ic * tc.KH + kh) * tc.KW + kw;
                                const float g = tc.is_2D ? get(grad, col, ow, oh, n) : get(grad, col, ow, n);
                                want[((n * tc.IC + ic) * tc.IH + ih) * tc.IW + iw] += g;
                            }
        for (int nt : {1, 2, 5, 8}) {
            poison(out);
            ASSERT_EQ(compute(graph_of(c.ctx, out), nt), TESK_STATUS_SUCCESS);
            for (int64_t n = 0; n < tc.N; n++)
                for (int64_t ic = 0; ic < tc.IC; ic++)
                    for (int64_t ih = 0; ih < tc.IH; ih++)
                        for (int64_t iw = 0; iw < tc.IW; iw++) {
                            const float got = tc.is_2D ? get(out, iw, ih, ic, n) : get(out, iw, ic, n);
                            ASSERT_NEAR(got, want[((n * tc.IC + ic) * tc.IH + ih) * tc.IW + iw], 1e-5)
                                << tc.name << " threads=" << nt;
                        }
        }
        if (std::string(tc.name) == "1d ones") {
            // With stride 1 and no padding each position counts the windows covering it.
            const float *g = (const float *)out->data;
            // The windows start at 0..3, since (6 - 2 - 1) + 1 = 4. Position 0 lies in one window,
            // positions 2 and 3 in three, and position 5 in one.
            EXPECT_EQ(std::vector<float>(g, g + 6), (std::vector<float>{1, 2, 3, 3, 2, 1}));
        }
    }
}

TEST(CpuIm2col, ThreeDimensionalFormMatchesReference) {
    std::mt19937 rng(12);
    for (tesk_type dst_type : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        Context c(8u << 20);
        const int N = 2, IC = 3, ID = 5, IH = 6, IW = 7, KD = 2, KH = 3, KW = 2;
        const int s0 = 2, s1 = 1, s2 = 1, p0 = 1, p1 = 1, p2 = 0, d0 = 1, d1 = 2, d2 = 2;
        // Batch and channel share dim 3 as n*IC + ic.
        tesk_tensor *in = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, IW, IH, ID, N * IC);
        fill_uniform(in, rng);
        tesk_tensor *kernel = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, KW, KH, KD, 4 * IC);
        tesk_tensor *out =
            tesk_im2col_3d(c.ctx, kernel, in, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, dst_type);
        // OW = (7 + 2 - 1 - 1)/2 + 1 = 4, OH = (6 + 2 - 4 - 1)/1 + 1 = 4, OD = (5 - 2 - 1)/1 + 1 =
        // 3.
        const int64_t OW = out_size(IW, KW, s0, p0, d0), OH = out_size(IH, KH, s1, p1, d1),
                      OD = out_size(ID, KD, s2, p2, d2);
        // The output folds depth with batch in dim 3 as n*OD + od.
        ASSERT_EQ(out->ne[3], N * OD);
        for (int nt : {1, 3, 8}) {
            poison(out);
            ASSERT_EQ(compute(graph_of(c.ctx, out), nt), TESK_STATUS_SUCCESS);
            for (int64_t n = 0; n < N; n++)
                for (int64_t od = 0; od < OD; od++)
                    for (int64_t oh = 0; oh < OH; oh++)
                        for (int64_t ow = 0; ow < OW; ow++)
                            for (int64_t ic = 0; ic < IC; ic++)
                                for (int64_t kd = 0; kd < KD; kd++)
                                    for (int64_t kh = 0; kh < KH; kh++)
                                        for (int64_t kw = 0; kw < KW; kw++) {
                                            const int64_t id = od * s2 + kd * d2 - p2,
                                                          ih = oh * s1 + kh * d1 - p1,
                                                          iw = ow * s0 + kw * d0 - p0;
                                            float v = 0.0f;
                                            if (id >= 0 && id < ID && ih >= 0 && ih < IH && iw >= 0 &&
                                                iw < IW) {
                                                v = get(in, iw, ih, id, n * IC + ic);
                                            }
                                            if (dst_type == TESK_TYPE_F16)
                                                v = tesk_fp16_to_fp32(tesk_fp32_to_fp16(v));
                                            // Columns run channel, then depth tap, row tap, column
                                            // tap.
                                            const int64_t col = ((ic * KD + kd) * KH + kh) * KW + kw;
                                            ASSERT_EQ(get(out, col, ow, oh, n * OD + od), v)
                                                << "threads=" << nt;
                                        }
        }
    }
}

TEST(CpuIm2col, ColumnsOverlapAddBackIntoSignals) {
    std::mt19937 rng(13);
    struct Col2imCase {
        // K taps per channel, OC channels, T frames, hop s0 and trimmed padding p0.
        int K, OC, T, s0, p0;
    };
    const Col2imCase cases[] = {
        {4, 1, 3, 2, 0}, {4, 1, 3, 2, 1}, {5, 3, 17, 2, 2}, {3, 2, 40, 3, 0}, {8, 4, 9, 4, 3}};
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (const Col2imCase &cc : cases) {
            Context c(4u << 20);
            // Each of the T columns holds K values for each of the OC channels.
            tesk_tensor *cols = tesk_new_tensor_2d(c.ctx, type, cc.K * cc.OC, cc.T);
            fill_uniform(cols, rng);
            tesk_tensor *out = tesk_col2im_1d(c.ctx, cols, cc.s0, cc.OC, cc.p0);
            // Full overlap length minus the padding at both ends, e.g. K = 4, T = 3, s0 = 2, p0 =
            // 1 gives 4 + 4 - 2 = 6.
            const int64_t L = cc.K + cc.s0 * (cc.T - 1) - 2 * cc.p0;
            ASSERT_EQ(out->ne[0], L);
            for (int nt : {1, 2, 3, 8}) {
                poison(out);
                ASSERT_EQ(compute(graph_of(c.ctx, out), nt), TESK_STATUS_SUCCESS);
                for (int64_t ch = 0; ch < cc.OC; ch++) {
                    for (int64_t j = 0; j < L; j++) {
                        // Output j is position j + p0 of the untrimmed signal. Frame t covers
                        // positions t*s0 .. t*s0 + K - 1, so its tap is q - t*s0 when that lies in
                        // [0, K).
                        const int64_t q = j + cc.p0;
                        float sum = 0.0f;  // in increasing frame order, as the kernel sums
                        for (int64_t t = 0; t < cc.T; t++) {
                            const int64_t off = q - t * cc.s0;
                            if (off >= 0 && off < cc.K) sum += get(cols, ch * cc.K + off, t);
                        }
                        // The comparison is exact. The kernel's result must therefore equal the
                        // float sum narrowed once to F16 or BF16.
                        float want = sum;
                        if (type == TESK_TYPE_F16) want = tesk_fp16_to_fp32(tesk_fp32_to_fp16(sum));
                        if (type == TESK_TYPE_BF16) want = tesk_bf16_to_fp32(tesk_fp32_to_bf16(sum));
                        ASSERT_EQ(get(out, j, ch), want)
                            << tesk_type_name(type) << " K=" << cc.K << " j=" << j;
                    }
                }
            }
        }
    }
}

// A 1-D convolution built the way the speech stem builds it: IM2COL into F16
// and one matrix product with the F16 kernel.
TEST(CpuIm2col, ConvolutionThroughProductMatchesDirectSum) {
    std::mt19937 rng(14);
    for (int s0 : {1, 2}) {
        Context c(32u << 20);
        const int IC = 20, OC = 12, L = 61, K = 3;
        tesk_tensor *w = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, K, IC, OC);
        tesk_tensor *x = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, L, IC, 1);
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        // Stride s0 with padding 1 and dilation 1, the values passed to out_size below.
        tesk_tensor *y = tesk_conv_1d(c.ctx, w, x, s0, 1, 1);
        // For s0 = 1, OL = 61; for s0 = 2, OL = (61 + 2 - 2 - 1)/2 + 1 = 31.
        const int64_t OL = out_size(L, K, s0, 1, 1);
        ASSERT_EQ(y->ne[0], OL);
        ASSERT_EQ(y->ne[1], OC);
        for (int nt : {1, 4, 8}) {
            ASSERT_EQ(compute(graph_of(c.ctx, y), nt), TESK_STATUS_SUCCESS);
            for (int64_t oc = 0; oc < OC; oc++) {
                for (int64_t ol = 0; ol < OL; ol++) {
                    double want = 0.0;
                    for (int64_t ic = 0; ic < IC; ic++) {
                        for (int64_t k = 0; k < K; k++) {
                            // The -1 is the padding of one.
                            const int64_t il = ol * s0 + k - 1;
                            if (il < 0 || il >= L) continue;
                            // The input is rounded to F16 by IM2COL before the product.
                            want += (double)get(w, k, ic, oc) *
                                    tesk_fp16_to_fp32(tesk_fp32_to_fp16(get(x, il, ic)));
                        }
                    }
                    // 1e-4 leaves room for the product accumulating 60 terms in lower precision
                    // than the double sum.
                    ASSERT_NEAR(get(y, ol, oc), want, 1e-4) << "s0=" << s0 << " threads=" << nt;
                }
            }
        }
    }
}

TEST(CpuIm2colDeathTest, UnsupportedTypesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 8, 2, 1);
    tesk_tensor *k = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, 3, 2, 1);
    memset(x->data, 0, tesk_nbytes(x));

    // BF16 is not an accepted im2col result type; the engine's fatal error message is expected.
    tesk_tensor *bf = tesk_im2col(c.ctx, k, x, 1, 0, 0, 0, 1, 0, false, TESK_TYPE_BF16);
    EXPECT_DEATH(compute(graph_of(c.ctx, bf), 1), "fatal error");

    tesk_tensor *xh = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F16, 8, 2, 1);
    memset(xh->data, 0, tesk_nbytes(xh));
    // An F16 input with an F32 result is refused by the check on the input type.
    tesk_tensor *f32_from_f16 = tesk_im2col(c.ctx, k, xh, 1, 0, 0, 0, 1, 0, false, TESK_TYPE_F32);
    EXPECT_DEATH(compute(graph_of(c.ctx, f32_from_f16), 1), "src1->type == TESK_TYPE_F32");

    tesk_tensor *cols = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 4, 3);
    memset(cols->data, 0, tesk_nbytes(cols));
    tesk_tensor *back = tesk_col2im_1d(c.ctx, cols, 2, 1, 0);
    // The types are changed after the node is built, so construction succeeds and only the compute
    // step sees I32.
    cols->type = TESK_TYPE_I32;
    back->type = TESK_TYPE_I32;
    EXPECT_DEATH(compute(graph_of(c.ctx, back), 1), "col2im_1d: unsupported type 26");
}
