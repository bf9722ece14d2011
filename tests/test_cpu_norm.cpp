// The CPU normalisation kernels: NORM, RMS_NORM and its fusion with the
// following MUL, RMS_NORM_BACK, GROUP_NORM and L2_NORM against references in
// double precision, over dense and strided rows, odd lengths and 1 to 8
// threads (whose results must be identical), plus their documented values
// and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_compute.h"
#include "kernel_fixture.h"
#include "ops-norm-rope.h"
#include "vec.h"

using ::testing::HasSubstr;

namespace {

// The input as laid out by the case: dense, or transposed so that values of a
// row lie a row of the base apart.
tesk_tensor *make_input(tesk_context *ctx, const int64_t ne[4], bool transposed, std::mt19937 &rng) {
    // For the transposed layout the base has ne[0] and ne[1] swapped and the view is transposed
    // back, so the view has shape ne while consecutive values of a row are ne[1] floats apart;
    // e.g. ne {7,3,2,1} gives a 3x7 base whose row values in the view are 3 floats apart.
    tesk_tensor *base = transposed ? tesk_new_tensor_4d(ctx, TESK_TYPE_F32, ne[1], ne[0], ne[2], ne[3])
                                   : tesk_new_tensor_4d(ctx, TESK_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    // The range [-3, 5) gives rows an expected mean of 1, so NORM's centring changes the result
    // measurably and cannot pass by matching RMS.
    kt::fill_uniform(base, rng, -3.0f, 5.0f);
    return transposed ? tesk_transpose(ctx, base) : base;
}

// Reads through kt::get_f at logical indices, so it serves dense and transposed views alike,
// widening each value to double for the references.
std::vector<double> row_of(const tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<double> r(t->ne[0]);
    for (int64_t j = 0; j < t->ne[0]; j++) r[j] = kt::get_f(t, j, i1, i2, i3);
    return r;
}

// Computes the graph for 1..8 threads; every run must give the bits of the
// single-threaded one. Returns those.
std::vector<uint8_t> compute_all_threads(tesk_cgraph *gf, tesk_tensor *out) {
    // Each run with more than one thread is compared with the single-threaded bytes kept here.
    std::vector<uint8_t> first;
    for (int nth = 1; nth <= 8; nth++) {
        // The output is refilled with a fixed byte pattern before every run, so a run that leaves
        // values unwritten cannot inherit the previous run's results.
        kt::fill_bytes(out, 0xA5);
        EXPECT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        std::vector<uint8_t> got = kt::bytes_of(out);
        if (nth == 1) {
            first = got;
        } else {
            // The bytes are compared rather than the values, so even one-ulp differences or
            // differing NaN bits between thread counts fail.
            EXPECT_TRUE(got == first) << nth << " threads differ from one";
        }
    }
    return first;
}

// The shapes cover a single value, short rows, odd lengths (7, 17, 33), long rows (130, 384), a
// row length of 1 with many rows, and rows spread over all three outer dimensions.
const int64_t kShapes[][4] = {{1, 1, 1, 1},  {4, 1, 1, 1}, {7, 3, 2, 1},    {384, 5, 1, 1},
                              {33, 4, 3, 2}, {1, 9, 1, 1}, {130, 11, 1, 1}, {17, 2, 2, 3}};

enum NormKind { NORM, RMS, L2 };

// mean stays 0 for RMS and L2, so ss becomes the plain sum of squares; only NORM centres the row.
double reference_scale(NormKind kind, const std::vector<double> &x, double eps, double *mean_out) {
    const double n = (double)x.size();
    double mean = 0.0;
    if (kind == NORM) {
        for (double v : x) mean += v;
        mean /= n;
    }
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    *mean_out = mean;
    // For L2, eps bounds the norm from below instead of being added, e.g. {3,4} gives ss 25 and
    // scale 1/5; an all-zero row with eps 1e-6 gives scale 1e6 and outputs of exactly 0.
    if (kind == L2) return 1.0 / std::max(sqrt(ss), eps);
    // NORM and RMS add eps to the mean square, e.g. RMS of {3,4} gives 1/sqrt(12.5 + eps).
    return 1.0 / sqrt(ss / n + eps);
}

TEST(CpuNorm, RowNormalisationsMatchTheReference) {
    std::mt19937 rng(1);
    for (NormKind kind : {NORM, RMS, L2}) {
        for (const auto &ne : kShapes) {
            for (bool transposed : {false, true}) {
                if (transposed && kind == RMS) continue;  // RMS_NORM takes dense rows only
                kt::Ctx ctx;
                tesk_tensor *x = make_input(ctx, ne, transposed, rng);
                const float eps = 1e-5f;
                tesk_tensor *out = kind == NORM  ? tesk_norm(ctx, x, eps)
                                   : kind == RMS ? tesk_rms_norm(ctx, x, eps)
                                                 : tesk_l2_norm(ctx, x, eps);
                // The graph is run with 1 to 8 threads, leaving the single-threaded result in out
                // for the checks below.
                compute_all_threads(kt::graph_of(ctx, out), out);
                for (int64_t i3 = 0; i3 < ne[3]; i3++) {
                    for (int64_t i2 = 0; i2 < ne[2]; i2++) {
                        for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                            const std::vector<double> r = row_of(x, i1, i2, i3);
                            double mean;
                            const double scale = reference_scale(kind, r, eps, &mean);
                            for (int64_t j = 0; j < ne[0]; j++) {
                                const double want = (r[j] - mean) * scale;
                                // The tolerance is relative for large values and about 2e-5
                                // absolute near zero, because of the 1 + |want| term.
                                ASSERT_NEAR(kt::get_f(out, j, i1, i2, i3), want, 2e-5 * (1.0 + fabs(want)))
                                    << "kind " << kind << " ne0 " << ne[0]
                                    << (transposed ? " transposed" : "");
                            }
                        }
                    }
                }
            }
        }
    }
}

// Dense rows follow the summation order of the rules exactly: row sums in
// double precision value by value, the rest in single precision.
TEST(CpuNorm, DenseRowsHaveTheBitsOfTheSequentialRule) {
    std::mt19937 rng(6);
    const int64_t ne[4] = {384, 13, 2, 1};
    kt::Ctx ctx;
    tesk_tensor *x = make_input(ctx, ne, false, rng);
    const float eps = 1e-5f;
    tesk_tensor *norm = tesk_norm(ctx, x, eps);
    tesk_tensor *rms = tesk_rms_norm(ctx, x, eps);
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, norm);
    tesk_build_forward_expand(gf, rms);
    // The thread counts are 1, 4 and 7, and the bit checks below must hold after each run.
    for (int nth = 1; nth <= 8; nth += 3) {
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        std::vector<float> y(ne[0]);
        for (int64_t r = 0; r < tesk_nrows(x); r++) {
            // Indexing by r * ne[0] relies on x being dense, as it is built untransposed.
            const float *xr = (const float *)x->data + r * ne[0];
            double sum = 0.0, sum2 = 0.0;
            for (int64_t j = 0; j < ne[0]; j++) {
                sum += (double)xr[j];
                // Each square is formed in float and only then widened, so the double sum sees the
                // same rounded products as a single-precision kernel would.
                const float sq = xr[j] * xr[j];
                sum2 += (double)sq;
            }
            // The mean comes from the double sum rounded to float and divided in float, not from a
            // double division.
            const float mean = (float)sum / (float)ne[0];
            const float scale =
                1.0f / sqrtf((float)tesk_vec_center_variance_f32(ne[0], y.data(), xr, mean) + eps);
            // The RMS scale divides the sum of squares by n in double and rounds only afterwards.
            const float rscale = 1.0f / sqrtf((float)(sum2 / (double)ne[0]) + eps);
            for (int64_t j = 0; j < ne[0]; j++) {
                ASSERT_EQ(kt::f32_bits(((float *)norm->data)[r * ne[0] + j]), kt::f32_bits(y[j] * scale));
                ASSERT_EQ(kt::f32_bits(((float *)rms->data)[r * ne[0] + j]), kt::f32_bits(xr[j] * rscale));
            }
        }
    }
}

std::vector<float> run_row(const std::vector<float> &values, NormKind kind, float eps) {
    kt::Ctx ctx;
    tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, (int64_t)values.size());
    memcpy(x->data, values.data(), values.size() * sizeof(float));
    tesk_tensor *out = kind == NORM  ? tesk_norm(ctx, x, eps)
                       : kind == RMS ? tesk_rms_norm(ctx, x, eps)
                                     : tesk_l2_norm(ctx, x, eps);
    // A single thread is used, since these checks concern values, not thread agreement.
    EXPECT_EQ(kt::run(kt::graph_of(ctx, out), 1), TESK_STATUS_SUCCESS);
    const float *y = (const float *)out->data;
    return std::vector<float>(y, y + values.size());
}

TEST(CpuNorm, DocumentedValues) {
    // Mean 2.5 and variance 1.25 give scale 1/sqrt(1.25) ≈ 0.8944, so -1.5 maps to -1.342 and -0.5
    // to -0.447.
    const std::vector<float> n = run_row({1, 2, 3, 4}, NORM, 0.0f);
    EXPECT_NEAR(n[0], -1.342f, 1e-3f);
    EXPECT_NEAR(n[1], -0.447f, 1e-3f);
    EXPECT_NEAR(n[2], 0.447f, 1e-3f);
    EXPECT_NEAR(n[3], 1.342f, 1e-3f);
    // A constant row with eps 0 has zero variance, so the scale is 1/0 = inf and each output is 0
    // * inf = NaN.
    for (float v : run_row({2, 2, 2}, NORM, 0.0f)) EXPECT_TRUE(std::isnan(v));
    // With eps > 0 the scale is finite, so the centred zeros stay exactly 0.
    for (float v : run_row({2, 2, 2}, NORM, 1e-5f)) EXPECT_EQ(v, 0.0f);

    // Mean square (9 + 16) / 2 = 12.5 gives scale ≈ 0.28284, so 3 and 4 map to 0.8485 and 1.1314.
    const std::vector<float> r = run_row({3, 4}, RMS, 0.0f);
    EXPECT_NEAR(r[0], 0.8485f, 1e-4f);
    EXPECT_NEAR(r[1], 1.1314f, 1e-4f);

    for (float v : run_row({0, 0, 0}, L2, 1e-6f)) EXPECT_EQ(v, 0.0f);
    const std::vector<float> l = run_row({3, 4}, L2, 0.0f);
    EXPECT_FLOAT_EQ(l[0], 0.6f);
    EXPECT_FLOAT_EQ(l[1], 0.8f);
}

// RMS_NORM followed by MUL runs as one pass; its products are those of the
// RMS_NORM kernel's output times the weight, bit for bit, and the norm's own
// output is left unwritten.
TEST(CpuNorm, FusedRmsNormMulEqualsTheTwoKernels) {
    std::mt19937 rng(2);
    struct Case {
        int64_t ne[4];
        int64_t wne[4];
        // When set, the weight is the first operand of MUL and the norm the second.
        bool norm_second;
    };
    const Case cases[] = {
        {{384, 7, 1, 1}, {384, 1, 1, 1}, false},
        {{33, 6, 2, 1}, {33, 2, 1, 1}, false},
        {{17, 3, 4, 2}, {17, 3, 2, 1}, false},
        {{64, 5, 1, 1}, {64, 5, 1, 1}, true},
    };
    for (const Case &c : cases) {
        kt::Ctx ctx;
        tesk_tensor *x = make_input(ctx, c.ne, false, rng);
        tesk_tensor *w = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.wne[0], c.wne[1], c.wne[2], c.wne[3]);
        kt::fill_uniform(w, rng);

        // The norm alone, through its own kernel.
        tesk_tensor *alone = tesk_rms_norm(ctx, x, 1e-6f);
        // The standalone norm is computed first, in its own graph with 3 threads, and serves as
        // the bit reference for the fused products.
        ASSERT_EQ(kt::run(kt::graph_of(ctx, alone), 3), TESK_STATUS_SUCCESS);

        // A second RMS_NORM node is built so that the fused graph owns a distinct output buffer
        // that can be checked for writes.
        tesk_tensor *norm = tesk_rms_norm(ctx, x, 1e-6f);
        tesk_tensor *out = c.norm_second ? tesk_mul(ctx, w, norm) : tesk_mul(ctx, norm, w);
        tesk_cgraph *gf = kt::graph_of(ctx, out);
        // The norm's output is filled with the pattern before the fused runs and must hold the
        // same bytes afterwards.
        kt::fill_bytes(norm, 0xA5);
        const std::vector<uint8_t> sentinel = kt::bytes_of(norm);
        compute_all_threads(gf, out);
        EXPECT_TRUE(kt::bytes_of(norm) == sentinel) << "the fused pass wrote the norm's output";

        for (int64_t i3 = 0; i3 < c.ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < c.ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                    for (int64_t j = 0; j < c.ne[0]; j++) {
                        // The weight broadcasts by taking each index modulo its extent, e.g. for
                        // {17,3,4,2} with weight {17,3,2,1}, row i2 = 3 uses weight row 1 and
                        // every i3 uses 0.
                        const float wv = kt::get_f(w, j, i1 % c.wne[1], i2 % c.wne[2], i3 % c.wne[3]);
                        const float want = kt::get_f(alone, j, i1, i2, i3) * wv;
                        ASSERT_EQ(kt::f32_bits(kt::get_f(out, j, i1, i2, i3)), kt::f32_bits(want))
                            << "ne0 " << c.ne[0] << " row " << i1 << "," << i2 << "," << i3 << " value " << j;
                    }
                }
            }
        }
    }
}

TEST(CpuNorm, RmsNormBackMatchesTheGradient) {
    std::mt19937 rng(3);
    for (const auto &ne : kShapes) {
        kt::Ctx ctx;
        tesk_tensor *dz = make_input(ctx, ne, false, rng);
        tesk_tensor *x = make_input(ctx, ne, false, rng);
        // A larger eps than the forward tests keeps n * eps + sxx away from zero for the short
        // rows.
        const float eps = 1e-4f;
        tesk_tensor *out = tesk_rms_norm_back(ctx, dz, x, eps);
        compute_all_threads(kt::graph_of(ctx, out), out);
        for (int64_t i3 = 0; i3 < ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                    const std::vector<double> xr = row_of(x, i1, i2, i3), dr = row_of(dz, i1, i2, i3);
                    const double n = (double)ne[0];
                    double sxx = 0, sxd = 0;
                    for (int64_t j = 0; j < ne[0]; j++) {
                        sxx += xr[j] * xr[j];
                        sxd += xr[j] * dr[j];
                    }
                    // rrms is the forward RMS_NORM scale of the row.
                    const double rrms = 1.0 / sqrt(sxx / n + eps);
                    // g equals -(sxd / n) * rrms², written with n multiplied through so that one
                    // division suffices.
                    const double g = -sxd / (n * eps + sxx);
                    for (int64_t j = 0; j < ne[0]; j++) {
                        // Each gradient value is dz minus the part along x, scaled by rrms,
                        // checked against a looser 1e-4 relative tolerance.
                        const double want = (dr[j] + g * xr[j]) * rrms;
                        ASSERT_NEAR(kt::get_f(out, j, i1, i2, i3), want, 1e-4 * (1.0 + fabs(want)));
                    }
                }
            }
        }
    }
}

TEST(CpuNorm, GroupNormUsesGroupsOfCeilChannels) {
    std::mt19937 rng(4);
    struct Case {
        int64_t ne[4];
        int groups;
    };
    // 10 channels in 4 groups: 3, 3, 3 and 1 channels.
    const Case cases[] = {{{5, 4, 10, 2}, 4}, {{7, 3, 6, 1}, 3}, {{16, 1, 5, 1}, 8}, {{3, 3, 1, 1}, 1}};
    for (const Case &c : cases) {
        kt::Ctx ctx;
        tesk_tensor *x = make_input(ctx, c.ne, false, rng);
        const float eps = 1e-6f;
        tesk_tensor *out = tesk_group_norm(ctx, x, c.groups, eps);
        compute_all_threads(kt::graph_of(ctx, out), out);
        // per is the ceiling of channels over groups; e.g. 5 channels in 8 groups give per 1, so
        // the reference forms only five one-channel groups.
        const int64_t per = (c.ne[2] + c.groups - 1) / c.groups;
        for (int64_t i3 = 0; i3 < c.ne[3]; i3++) {
            for (int64_t c0 = 0; c0 < c.ne[2]; c0 += per) {
                // The last group is cut at the channel count and may be smaller than per.
                const int64_t c1 = std::min(c0 + per, c.ne[2]);
                // The statistics pool every value of every channel in the group, all ne[0] * ne[1]
                // of each, separately for each i3.
                double sum = 0, n = 0;
                for (int64_t ch = c0; ch < c1; ch++) {
                    for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                        for (double v : row_of(x, i1, ch, i3)) sum += v, n++;
                    }
                }
                const double mean = sum / n;
                double ss = 0;
                for (int64_t ch = c0; ch < c1; ch++) {
                    for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                        for (double v : row_of(x, i1, ch, i3)) ss += (v - mean) * (v - mean);
                    }
                }
                const double scale = 1.0 / sqrt(ss / n + eps);
                for (int64_t ch = c0; ch < c1; ch++) {
                    for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                        for (int64_t j = 0; j < c.ne[0]; j++) {
                            const double want = (kt::get_f(x, j, i1, ch, i3) - mean) * scale;
                            ASSERT_NEAR(kt::get_f(out, j, i1, ch, i3), want, 2e-5 * (1.0 + fabs(want)))
                                << "channel " << ch << " of " << c.ne[2] << " in " << c.groups << " groups";
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuNormDeathTest, BadEpsAndLayoutsStop) {
    // which selects NORM (0), RMS_NORM (1) or L2_NORM (2) on an 8x3 input.
    auto run = [](int which, float eps, bool transposed) {
        kt::Ctx ctx;
        std::mt19937 rng(5);
        const int64_t ne[4] = {8, 3, 1, 1};
        tesk_tensor *x = make_input(ctx, ne, transposed, rng);
        tesk_tensor *out = which == 0   ? tesk_norm(ctx, x, eps)
                           : which == 1 ? tesk_rms_norm(ctx, x, eps)
                                        : tesk_l2_norm(ctx, x, eps);
        // compute_graph is called directly with one thread; its result is not checked, because the
        // process is expected to stop inside it.
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    for (int which = 0; which < 3; which++) {
        EXPECT_DEATH(run(which, -1e-5f, false), HasSubstr("TESK_ASSERT(eps >= 0.0f) failed"));
        // NaN also fails the eps >= 0 check, since every comparison with NaN is false.
        EXPECT_DEATH(run(which, NAN, false), HasSubstr("TESK_ASSERT(eps >= 0.0f) failed"));
    }
    // Only RMS_NORM is run transposed here, and it must stop on the requirement that its source
    // values be contiguous.
    EXPECT_DEATH(run(1, 1e-5f, true), HasSubstr("TESK_ASSERT(src0->nb[0] == sizeof(float)) failed"));

    auto run_fused = [](float eps) {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 8, 2);
        tesk_tensor *w = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 8);
        // The inputs are zeroed so that their contents are defined, while the negative eps alone
        // must stop the fused pass.
        memset(x->data, 0, tesk_nbytes(x));
        memset(w->data, 0, tesk_nbytes(w));
        compute_graph(kt::graph_of(ctx, tesk_mul(ctx, tesk_rms_norm(ctx, x, eps), w)), 1);
    };
    EXPECT_DEATH(run_fused(-1.0f), HasSubstr("TESK_ASSERT(eps >= 0.0f) failed"));

    auto run_f16 = [] {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F16, 8);
        compute_graph(kt::graph_of(ctx, tesk_norm(ctx, x, 0.0f)), 1);
    };
    // An F16 input to NORM must end the process with a message containing "fatal error".
    EXPECT_DEATH(run_f16(), HasSubstr("fatal error"));
}

}  // namespace
