// Soft-max and its neighbours on the CPU engine against plain references
// written here: SOFT_MAX with scale, F16 and F32 masks (padded rows, planes
// repeated over heads and batches), ALiBi slopes, sinks and fully masked
// rows over every thread count; SOFT_MAX_BACK; DIAG; the diagonal masks,
// copied and in place; CLAMP on F32 and F16 including strided views; and the
// refusals of malformed nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "attn_tensors.h"
#include "ops-attn.h"

using namespace attn_test;

namespace {

// One soft-max case: the score shape, the mask type, how many extra mask rows follow the ne01 used
// ones, and how many mask planes there are; the reference repeats mask planes over heads and
// batches by modulo.
struct SoftMaxCase {
    const char *name;
    int ne00, ne01, ne02, ne03;
    tesk_type mask;  // TESK_TYPE_COUNT: no mask
    int mask_pad_rows, mask_ne2, mask_ne3;
    // A max_bias of zero or less makes alibi_slope return 1, so the mask is added unscaled.
    float scale, max_bias;
    bool sinks;
};

const SoftMaxCase kSoftMaxCases[] = {
    {"one element", 1, 1, 1, 1, TESK_TYPE_COUNT, 0, 1, 1, 1.0f, 0.0f, false},
    {"odd rows f16 mask", 7, 5, 3, 2, TESK_TYPE_F16, 4, 1, 1, 0.5f, 0.0f, false},
    {"alibi 12 heads f32 mask sinks", 33, 17, 12, 1, TESK_TYPE_F32, 0, 12, 1, 1.0f, 8.0f, true},
    {"long rows", 1500, 3, 6, 1, TESK_TYPE_F16, 2, 1, 1, 0.125f, 0.0f, false},
    {"planes repeat", 64, 9, 4, 2, TESK_TYPE_F16, 0, 2, 2, 0.7f, 4.0f, true},
    {"no mask sinks", 9, 11, 3, 1, TESK_TYPE_COUNT, 0, 1, 1, 2.0f, 0.0f, true},
    {"wide vector tail", 17, 13, 1, 1, TESK_TYPE_F32, 1, 1, 1, 1.0f, 0.0f, false},
};

// Rows whose mask is -inf everywhere: every fifth row of each mask plane.
constexpr int kMaskedRowEvery = 5;

// Computes the ALiBi slope for head h. For example, n_head = 12 gives p = 8, and max_bias = 8
// gives m0 = 0.5 and m1 = 2^-0.5. Head 0 then gets 0.5 and head 7 gets 0.5^8, while head 8 gets m1
// and head 11 gets m1^7.
double alibi_slope(float max_bias, int n_head, int h) {
    // The negated test also sends a NaN bias to slope 1.
    if (!(max_bias > 0.0f)) return 1.0;
    // p is the largest power of two not above n_head.
    const int p = 1 << (int)std::floor(std::log2((double)n_head));
    const double m0 = std::pow(2.0, -(double)max_bias / p);
    const double m1 = std::pow(2.0, -((double)max_bias / 2.0) / p);
    // Heads past p take odd powers of m1 (1, 3, 5, ...), so they never repeat the slopes of the
    // first p heads.
    return h < p ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - p) + 1);
}

}  // namespace

// Each case is computed with 1 to 8 threads on one graph; only the single-thread run is checked
// against the double-precision reference below, and every later run must match it bit for bit.
TEST(CpuSoftMax, MatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const SoftMaxCase &tc : kSoftMaxCases) {
        // Each case gets its own 32 MiB context, so tensors from one case never share memory with
        // the next.
        Context c(32u << 20);
        tesk_tensor *a = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.ne00, tc.ne01, tc.ne02, tc.ne03);
        fill_uniform(a, rng, -4.0f, 4.0f);
        tesk_tensor *mask = nullptr;
        if (tc.mask != TESK_TYPE_COUNT) {
            // The mask has mask_pad_rows more rows than the scores, so the kernel must step by the
            // mask's own row stride and use only its first ne01 rows.
            mask = tesk_new_tensor_4d(c.ctx, tc.mask, tc.ne00, tc.ne01 + tc.mask_pad_rows, tc.mask_ne2,
                                      tc.mask_ne3);
            for_each_index(mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float r = u(rng);
                // About a quarter of the entries are -inf, a quarter lie in (-1.5, -0.75] (r in
                // [0.25, 0.5) scaled by -3), and the rest are 0.
                float m = r < 0.25f ? -INFINITY : (r < 0.5f ? -3.0f * r : 0.0f);
                // Rows 2, 7, 12, ... of every mask plane are fully masked. With ne01 = 5, only row
                // 2 of the scores is hit, because row 7 falls in the padding.
                if (i1 % kMaskedRowEvery == 2) m = -INFINITY;
                set(mask, i0, i1, i2, i3, m);
            });
        }
        // The node is built before the sinks are attached; tesk_soft_max_add_sinks attaches them
        // to this already-built node.
        tesk_tensor *out = tesk_soft_max_ext(c.ctx, a, mask, tc.scale, tc.max_bias);
        // The sink vector is sized per head even when unused; the reference reads it only when
        // tc.sinks is set.
        std::vector<float> sinks(tc.ne02);
        if (tc.sinks) {
            tesk_tensor *s = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, tc.ne02);
            // Odd heads get sink 5 and even heads get -1. Each value is written both to the tensor
            // and to the reference copy.
            for (int h = 0; h < tc.ne02; h++) ((float *)s->data)[h] = sinks[h] = (h % 2) ? 5.0f : -1.0f;
            tesk_soft_max_add_sinks(out, s);
        }
        // The graph is built once and recomputed for every thread count.
        tesk_cgraph *graph = graph_of(c.ctx, out);

        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            // Poisoning the output before each run keeps a stale result from an earlier run from
            // passing.
            poison(out);
            ASSERT_EQ(compute(graph, nt), TESK_STATUS_SUCCESS) << tc.name;
            const std::vector<float> got = snapshot(out);
            if (nt > 1) {
                EXPECT_TRUE(same_bits(first, got))
                    << tc.name << ": threads=" << nt << " differs from one thread";
                continue;
            }
            first = got;
            int failures = 0;
            for (int i3 = 0; i3 < tc.ne03; i3++)
                for (int i2 = 0; i2 < tc.ne02; i2++)
                    for (int i1 = 0; i1 < tc.ne01; i1++) {
                        // The slope depends only on the head index i2, with n_head taken as ne02.
                        const double slope = alibi_slope(tc.max_bias, tc.ne02, i2);
                        std::vector<double> w(tc.ne00);
                        double mx = -INFINITY;
                        for (int i0 = 0; i0 < tc.ne00; i0++) {
                            w[i0] = (double)tc.scale * get(a, i0, i1, i2, i3);
                            // The reference adds scale times the score to the slope times the mask
                            // value, reading mask planes i2 % mask_ne2 and i3 % mask_ne3.
                            if (mask) w[i0] += slope * get(mask, i0, i1, i2 % tc.mask_ne2, i3 % tc.mask_ne3);
                            mx = std::max(mx, w[i0]);
                        }
                        // The sink joins the row maximum and the denominator but never gets an
                        // output of its own.
                        if (tc.sinks) mx = std::max(mx, (double)sinks[i2]);
                        // With sink 5 on a fully masked row, mx = 5 and sum = exp(0) = 1, so every
                        // output is 0. Without a sink, mx stays -inf.
                        double sum = tc.sinks ? std::exp(sinks[i2] - mx) : 0.0;
                        for (int i0 = 0; i0 < tc.ne00; i0++)
                            sum += w[i0] == -INFINITY ? 0.0 : std::exp(w[i0] - mx);
                        for (int i0 = 0; i0 < tc.ne00; i0++) {
                            // A row masked everywhere without a sink attends to nothing: zeros.
                            const double want =
                                (mx == -INFINITY || w[i0] == -INFINITY) ? 0.0 : std::exp(w[i0] - mx) / sum;
                            const double gotv = get(out, i0, i1, i2, i3);
                            // The tolerance is 2e-6 absolute plus 2e-6 relative. The negated
                            // comparison makes a NaN output fail, and only the first five
                            // mismatches of a case are reported.
                            if (!(std::fabs(gotv - want) <= 2e-6 + 2e-6 * want) && failures++ < 5) {
                                ADD_FAILURE() << tc.name << ": (" << i0 << "," << i1 << "," << i2 << "," << i3
                                              << ") = " << gotv << ", expected " << want;
                            }
                        }
                    }
        }
    }
}

// Without sinks each row must sum to 1. With a sink, the row must sum to 1 minus the sink's share
// of the denominator.
TEST(CpuSoftMax, RowsSumToOneWithoutSinksAndLessWithThem) {
    std::mt19937 rng(8);
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 50, 4, 2);
    fill_uniform(a, rng, -3.0f, 3.0f);
    tesk_tensor *plain = tesk_soft_max(c.ctx, a);
    // With no mask, scale 1 and bias 0, this node matches plain soft-max until the sinks are
    // attached.
    tesk_tensor *sunk = tesk_soft_max_ext(c.ctx, a, nullptr, 1.0f, 0.0f);
    tesk_tensor *s = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 2);
    ((float *)s->data)[0] = 1.0f;
    ((float *)s->data)[1] = 10.0f;
    tesk_soft_max_add_sinks(sunk, s);
    // The two graphs are computed separately, each with 3 threads.
    ASSERT_EQ(compute(graph_of(c.ctx, plain), 3), TESK_STATUS_SUCCESS);
    ASSERT_EQ(compute(graph_of(c.ctx, sunk), 3), TESK_STATUS_SUCCESS);
    for (int h = 0; h < 2; h++) {
        for (int r = 0; r < 4; r++) {
            double total = 0.0, total_sunk = 0.0, mx = -INFINITY, sum = 0.0;
            for (int i = 0; i < 50; i++) mx = std::max(mx, (double)get(a, i, r, h));
            // For head 1 the sink is 10 and the scores lie in [-3, 3], so the sink dominates and
            // total_sunk lands close to 0.
            mx = std::max(mx, (double)((float *)s->data)[h]);
            for (int i = 0; i < 50; i++) sum += std::exp(get(a, i, r, h) - mx);
            sum += std::exp(((float *)s->data)[h] - mx);
            for (int i = 0; i < 50; i++) {
                total += get(plain, i, r, h);
                total_sunk += get(sunk, i, r, h);
            }
            EXPECT_NEAR(total, 1.0, 1e-5);
            EXPECT_NEAR(total_sunk, 1.0 - std::exp(((float *)s->data)[h] - mx) / sum, 1e-5);
        }
    }
}

// The reference gradient is dx = scale * (dy - dot(y, dy)) * y for each row. The rows are 1, 7, 40
// and 129 wide, and each is computed with 1, 2, 7 and 8 threads.
TEST(CpuSoftMax, GradientMatchesReference) {
    std::mt19937 rng(9);
    for (int nc : {1, 7, 40, 129}) {
        Context c(4 << 20);
        tesk_tensor *dy = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, nc, 5, 3);
        tesk_tensor *y = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, nc, 5, 3);
        fill_uniform(dy, rng);
        // The formula does not need y to be normalised, so uniform values in [0, 1] are enough.
        fill_uniform(y, rng, 0.0f, 1.0f);
        tesk_tensor *dx = tesk_soft_max_ext_back(c.ctx, dy, y, 0.75f, 0.0f);
        tesk_cgraph *graph = graph_of(c.ctx, dx);
        for (int nt : {1, 2, 7, 8}) {
            poison(dx);
            ASSERT_EQ(compute(graph, nt), TESK_STATUS_SUCCESS);
            // The loop walks all 15 rows: r % 5 is the row and r / 5 is the plane.
            for (int r = 0; r < 15; r++) {
                double dot = 0.0;
                for (int i = 0; i < nc; i++)
                    dot += (double)get(y, i, r % 5, r / 5) * get(dy, i, r % 5, r / 5);
                for (int i = 0; i < nc; i++) {
                    const double want = 0.75 * (get(dy, i, r % 5, r / 5) - dot) * get(y, i, r % 5, r / 5);
                    ASSERT_NEAR(get(dx, i, r % 5, r / 5), want, 1e-5) << "nc=" << nc << " threads=" << nt;
                }
            }
        }
    }
}

// Each 3-element row of a 3×1×2×2 tensor becomes a 3×3 plane whose diagonal holds the vector and
// whose other entries are 0.
TEST(CpuSoftMax, DiagPlacesTheVectorOnTheDiagonal) {
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 3, 1, 2, 2);
    // The values 1..12 make every diagonal distinct and nonzero, so the zeros off the diagonal
    // can't be mistaken for input.
    for (int i = 0; i < 12; i++) ((float *)a->data)[i] = (float)(i + 1);
    tesk_tensor *d = tesk_diag(c.ctx, a);
    poison(d);
    ASSERT_EQ(compute(graph_of(c.ctx, d), 4), TESK_STATUS_SUCCESS);
    for_each_index(d, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float want = i0 == i1 ? get(a, i0, 0, i2, i3) : 0.0f;
        EXPECT_EQ(get(d, i0, i1, i2, i3), want) << i0 << "," << i1 << "," << i2 << "," << i3;
    });
}

TEST(CpuSoftMax, DiagonalMasksOverwriteAboveTheShiftedDiagonal) {
    std::mt19937 rng(15);
    for (bool inf : {true, false}) {
        for (bool inplace : {false, true}) {
            // An element is overwritten when i0 > n_past + i1. With n_past = 0 that is the strict
            // upper triangle, and n_past = 2 masks only column 3 of row 0. With n_past = 9,
            // nothing in a 4-wide row is masked.
            for (int n_past : {0, 2, 4, 9}) {
                Context c(1 << 20);
                tesk_tensor *a = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 4, 4, 3, 2);
                fill_uniform(a, rng);
                // The input is saved because the in-place variants overwrite a, which is restored
                // from this copy before every run.
                const std::vector<float> before = snapshot(a);
                tesk_tensor *out = inf ? (inplace ? tesk_diag_mask_inf_inplace(c.ctx, a, n_past)
                                                  : tesk_diag_mask_inf(c.ctx, a, n_past))
                                       : (inplace ? tesk_diag_mask_zero_inplace(c.ctx, a, n_past)
                                                  : tesk_diag_mask_zero(c.ctx, a, n_past));
                tesk_cgraph *graph = graph_of(c.ctx, out);
                std::vector<float> want = before;
                size_t k = 0;
                // k indexes want in for_each_index's visiting order, which must match the layout
                // snapshot returns.
                for_each_index(a, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                    if (i0 > n_past + i1) want[k] = inf ? -INFINITY : 0.0f;
                    k++;
                });
                for (int nt : {1, 2, 5, 8}) {  // more threads than rows as well
                    // In place, the input is restored so each thread count starts from unmasked
                    // data. Otherwise the separate output is poisoned instead.
                    if (inplace) {
                        memcpy(a->data, before.data(), before.size() * sizeof(float));
                    } else {
                        poison(out);
                    }
                    ASSERT_EQ(compute(graph, nt), TESK_STATUS_SUCCESS);
                    EXPECT_EQ(snapshot(out), want) << "inf=" << inf << " inplace=" << inplace
                                                   << " n_past=" << n_past << " threads=" << nt;
                }
            }
        }
    }
}

// CLAMP on a strided view: an upper bound of 1 and a lower bound of -1, computed with 1, 3 and 8
// threads for both F32 and F16.
TEST(CpuSoftMax, ClampHandlesBothTypesAndStridedViews) {
    std::mt19937 rng(10);
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        Context c(4 << 20);
        // A view of 3 planes of 5 rows of 7, planes and rows spaced apart.
        tesk_tensor *store = tesk_new_tensor_3d(c.ctx, type, 9, 6, 4);
        fill_uniform(store, rng, -3.0f, 3.0f);
        set(store, 3, 0, 0, 0, NAN);
        set(store, 1, 0, 0, 0, -5.0f);
        set(store, 2, 0, 0, 0, 7.0f);
        // The view starts one element into the store, so view index i0 reads store column i0 + 1.
        // It keeps the store's row and plane strides, covering 7 of 9 columns, 5 of 6 rows and 3
        // of 4 planes.
        tesk_tensor *view = tesk_view_3d(c.ctx, store, 7, 5, 3, store->nb[1], store->nb[2], store->nb[0]);
        tesk_tensor *out = tesk_clamp(c.ctx, view, -1.0f, 1.0f);
        tesk_cgraph *graph = graph_of(c.ctx, out);
        for (int nt : {1, 3, 8}) {
            poison(out);
            ASSERT_EQ(compute(graph, nt), TESK_STATUS_SUCCESS);
            for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float x = get(view, i0, i1, i2, i3);
                float want = x < 1.0f ? x : 1.0f;  // NaN compares false: it becomes the maximum
                // The lower bound is applied second, so a NaN that the upper bound already turned
                // into 1 stays 1.
                want = want > -1.0f ? want : -1.0f;
                EXPECT_EQ(get(out, i0, i1, i2, i3), want) << tesk_type_name(type) << " threads=" << nt;
            });
        }
        // These three store values sit at view columns 0, 1 and 2 because of the one-element
        // offset.
        EXPECT_EQ(get(out, 0, 0, 0, 0), -1.0f);  // the -5
        EXPECT_EQ(get(out, 1, 0, 0, 0), 1.0f);   // the 7
        EXPECT_EQ(get(out, 2, 0, 0, 0), 1.0f);   // the NaN
    }
    // The half just above one clamps to exactly one.
    Context c(1 << 20);
    tesk_tensor *h = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 2);
    ((tesk_fp16_t *)h->data)[0] = 0x3C01;  // 1.0009766
    ((tesk_fp16_t *)h->data)[1] = 0x7E00;  // NaN
    // The F16 result is compared as raw half bits, so it must match exactly.
    tesk_tensor *out = tesk_clamp(c.ctx, h, 0.0f, 1.0f);
    ASSERT_EQ(compute(graph_of(c.ctx, out), 1), TESK_STATUS_SUCCESS);
    EXPECT_EQ(((tesk_fp16_t *)out->data)[0], 0x3C00);
    EXPECT_EQ(((tesk_fp16_t *)out->data)[1], 0x3C00);
}

// An F16 soft-max input and a BF16 clamp input are both refused at compute time with a fatal
// error. The threadsafe style runs each death check in a re-executed child process.
TEST(CpuSoftMaxDeathTest, UnsupportedTypesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F16, 8, 2);
    memset(a->data, 0, tesk_nbytes(a));
    EXPECT_DEATH(compute(graph_of(c.ctx, tesk_soft_max(c.ctx, a)), 1), "fatal error");
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_BF16, 8, 2);
    memset(b->data, 0, tesk_nbytes(b));
    EXPECT_DEATH(compute(graph_of(c.ctx, tesk_clamp(c.ctx, b, 0.0f, 1.0f)), 1), "fatal error");
}

// A mask shorter than the scores, slipped past the constructor, is refused
// rather than read past its end.
TEST(CpuSoftMaxDeathTest, ShortMaskIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 4);
    tesk_tensor *mask = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F16, 8, 4);
    memset(a->data, 0, tesk_nbytes(a));
    memset(mask->data, 0, tesk_nbytes(mask));
    tesk_tensor *out = tesk_soft_max_ext(c.ctx, a, mask, 1.0f, 0.0f);
    // Shrinking the mask after the node is built leaves fewer mask rows than score rows. Compute
    // with 2 threads must then stop on the ne11 >= ne01 check.
    mask->ne[1] = 3;  // as a graph rewritten after construction might leave it
    EXPECT_DEATH(compute(graph_of(c.ctx, out), 2), "ne11 >= ne01");
}
