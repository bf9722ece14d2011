// SOLVE_TRI and the three hyper-connection kernels (DSV4_HC_COMB, _PRE,
// _POST) on the CPU engine against plain double-precision references, over
// odd sizes, one-token inputs, strided views and every thread count 1..8
// (each count must give the same bits as one thread).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "kernel_fixture.h"

namespace {

using kt::get_f;
using kt::set_f;

// Reads every element through get_f with ne[0] varying fastest, so a strided view yields only its
// logical elements in the same order the references below are built.
std::vector<float> values_of(const tesk_tensor *t) {
    std::vector<float> out;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) out.push_back(get_f(t, i0, i1, i2, i3));
    return out;
}

// Computes out on 1..8 threads: every count gives the bits of one thread,
// and one thread matches the reference within tol (relative to max(1, |ref|)).
void check_all_threads(tesk_context *ctx, tesk_tensor *out, const std::vector<double> &ref, double tol) {
    // One graph is built and reused for every thread count, so the runs differ only in the number
    // of threads.
    tesk_cgraph *gf = kt::graph_of(ctx, out);
    std::vector<float> first;
    for (int nth = 1; nth <= 8; nth++) {
        // Overwriting the output before each run means an element the kernel skips cannot keep the
        // value written by the previous run.
        kt::fill_bytes(out, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        std::vector<float> got = values_of(out);
        // Only the one-thread result is compared with the reference; every later count must match
        // it byte for byte through memcmp, so any thread-dependent rounding fails.
        if (nth == 1) {
            first = got;
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < ref.size(); i++) {
                // The error is absolute below magnitude 1 and relative above it: ref 0.001 against
                // got 0.00105 gives 5e-5, and ref 200 against got 200.01 also gives 5e-5.
                const double err = std::fabs((double)got[i] - ref[i]) / std::max(1.0, std::fabs(ref[i]));
                ASSERT_LE(err, tol) << "element " << i << ": " << got[i] << " vs " << ref[i];
            }
        } else {
            ASSERT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << nth << " threads";
        }
    }
}

// ---- triangular solve ------------------------------------------------------------------------

struct TriCase {
    // n is the side of each square A and the row count of B, k is the number of right-hand
    // columns, and ne2 and ne3 are batch extents shared by A and B.
    int n, k, ne2, ne3;
};

class SolveTri : public ::testing::TestWithParam<TriCase> {};

TEST_P(SolveTri, MatchesForwardSubstitution) {
    const TriCase c = GetParam();
    kt::Ctx ctx;
    // The seed depends on the shape, so each case is repeatable but draws different data.
    std::mt19937 rng(c.n * 131 + c.k);
    // Element (m, j) is column m of row j, since ne[0] varies fastest.
    tesk_tensor *A = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.n, c.n, c.ne2, c.ne3);
    tesk_tensor *B = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.k, c.n, c.ne2, c.ne3);
    kt::fill_uniform(B, rng);
    // Diagonal magnitudes lie in [1, 2] with a random sign, so no division in the substitution is
    // by a value near zero.
    std::uniform_real_distribution<float> off(-0.5f, 0.5f), diag(1.0f, 2.0f);
    for (int64_t i3 = 0; i3 < c.ne3; i3++)
        for (int64_t i2 = 0; i2 < c.ne2; i2++)
            for (int64_t j = 0; j < c.n; j++)
                for (int64_t m = 0; m < c.n; m++) {
                    // The upper triangle is garbage the solve must not read.
                    const float v = m < j ? off(rng) : m == j ? (rng() % 2 ? diag(rng) : -diag(rng)) : 1e30f;
                    set_f(A, v, m, j, i2, i3);
                }
    // The reference below solves A X = B by forward substitution with the stored diagonal, so
    // these flags must select that form.
    tesk_tensor *X = tesk_solve_tri(ctx, A, B, true, true, false);

    // Batches are appended in i3-outer, i2-inner order, matching how values_of walks X.
    std::vector<double> ref;
    for (int64_t i3 = 0; i3 < c.ne3; i3++)
        for (int64_t i2 = 0; i2 < c.ne2; i2++) {
            // x holds one batch as n rows of k values, at index j * k + col, which is X's layout
            // with ne[0] = k.
            std::vector<double> x((size_t)(c.n * c.k));
            for (int64_t col = 0; col < c.k; col++)
                for (int64_t j = 0; j < c.n; j++) {
                    double s = get_f(B, col, j, i2, i3);
                    // Only m < j is read, so the 1e30 upper triangle never enters the reference
                    // either.
                    for (int64_t m = 0; m < j; m++) s -= get_f(A, m, j, i2, i3) * x[m * c.k + col];
                    x[j * c.k + col] = s / get_f(A, j, j, i2, i3);
                }
            ref.insert(ref.end(), x.begin(), x.end());
        }
    check_all_threads(ctx, X, ref, 1e-4);
}

// The shapes cover a 1x1 system, more right-hand columns than rows (2 by 9), batches in both outer
// dimensions and a 33-row system.
INSTANTIATE_TEST_SUITE_P(Shapes, SolveTri,
                         ::testing::Values(TriCase{1, 1, 1, 1}, TriCase{7, 1, 1, 1}, TriCase{7, 3, 2, 3},
                                           TriCase{13, 5, 3, 1}, TriCase{2, 9, 1, 2}, TriCase{33, 2, 1, 1}));

TEST(SolveTri, IdentityReturnsBAndColumnsSolveIndependently) {
    kt::Ctx ctx;
    std::mt19937 rng(5);
    const int n = 6;
    tesk_tensor *I = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, n);
    for (int j = 0; j < n; j++)
        for (int m = 0; m < n; m++) set_f(I, m == j ? 1.0f : 0.0f, m, j);
    tesk_tensor *L = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, n);
    // L is filled fully, upper triangle included, with values from 0.5 to 1.5, so its diagonal
    // stays away from zero.
    kt::fill_uniform(L, rng, 0.5f, 1.5f);
    tesk_tensor *B = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 3, n);
    kt::fill_uniform(B, rng);
    tesk_tensor *id = tesk_solve_tri(ctx, I, B, true, true, false);
    tesk_tensor *all = tesk_solve_tri(ctx, L, B, true, true, false);
    tesk_tensor *cols[3];
    for (int c = 0; c < 3; c++) {
        // Each b is an n-by-1 copy of column c of B, solved on its own.
        tesk_tensor *b = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 1, n);
        for (int j = 0; j < n; j++) set_f(b, get_f(B, c, j), 0, j);
        cols[c] = tesk_solve_tri(ctx, L, b, true, true, false);
    }
    // All five solves share one graph run on three threads.
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, id);
    tesk_build_forward_expand(gf, all);
    for (tesk_tensor *t : cols) tesk_build_forward_expand(gf, t);
    ASSERT_EQ(kt::run(gf, 3), TESK_STATUS_SUCCESS);
    for (int j = 0; j < n; j++)
        for (int c = 0; c < 3; c++) {
            // Exact equality holds because with a unit diagonal and zeros below it each step
            // subtracts zero products and divides by one.
            EXPECT_EQ(get_f(id, c, j), get_f(B, c, j));
            // Bitwise equality requires each column's arithmetic not to depend on how many columns
            // share the call.
            EXPECT_EQ(get_f(all, c, j), get_f(cols[c], 0, j));
        }
}

// ---- hyper-connection mixing matrix --------------------------------------------------------------

std::vector<double> comb_reference(const tesk_tensor *mixes, const tesk_tensor *scale,
                                   const tesk_tensor *base, double eps, int n_iter) {
    // For each token, entries 8..23 of mixes, times scale[2] plus base, form a 4x4 logit matrix;
    // the reference never reads entries 0..7 or scale[0] and scale[1].
    std::vector<double> out;
    for (int64_t t = 0; t < mixes->ne[1]; t++) {
        double M[4][4];
        for (int r = 0; r < 4; r++) {
            // Subtracting the row maximum before exp keeps large logits from overflowing without
            // changing the softmax.
            double z[4], mx = -INFINITY, sum = 0;
            for (int c = 0; c < 4; c++) {
                z[c] = (double)get_f(scale, 2) * get_f(mixes, 8 + 4 * r + c, t) + get_f(base, 8 + 4 * r + c);
                mx = std::max(mx, z[c]);
            }
            for (int c = 0; c < 4; c++) sum += std::exp(z[c] - mx);
            for (int c = 0; c < 4; c++) M[r][c] = std::exp(z[c] - mx) / sum + eps;
        }
        auto cols = [&] {
            for (int c = 0; c < 4; c++) {
                double s = 0;
                for (int r = 0; r < 4; r++) s += M[r][c];
                // Dividing by eps + s leaves each column summing to s / (eps + s), slightly under
                // 1 when eps is positive.
                for (int r = 0; r < 4; r++) M[r][c] /= eps + s;
            }
        };
        // The first round normalises columns only; rows are renormalised from the second round on,
        // each time followed by columns again.
        cols();
        for (int it = 1; it < n_iter; it++) {
            for (int r = 0; r < 4; r++) {
                double s = 0;
                for (int c = 0; c < 4; c++) s += M[r][c];
                for (int c = 0; c < 4; c++) M[r][c] /= eps + s;
            }
            cols();
        }
        // dst(c, r, t) = M[r][c]: element c varies fastest.
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) out.push_back(M[r][c]);
    }
    return out;
}

struct CombCase {
    // Number of tokens, the ne[1] of mixes.
    int n_tokens;
    float eps;
    // Number of normalisation rounds; one means row softmax followed by a single column pass.
    int n_iter;
};

class HcComb : public ::testing::TestWithParam<CombCase> {};

TEST_P(HcComb, MatchesReference) {
    const CombCase c = GetParam();
    kt::Ctx ctx;
    std::mt19937 rng(c.n_tokens + c.n_iter);
    // Each token carries 24 values, of which the reference uses the last 16.
    tesk_tensor *mixes = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 24, c.n_tokens);
    tesk_tensor *scale = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
    tesk_tensor *base = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 24);
    kt::fill_uniform(mixes, rng, -3.0f, 3.0f);
    kt::fill_uniform(scale, rng, 0.5f, 2.0f);
    kt::fill_uniform(base, rng, -1.0f, 1.0f);
    tesk_tensor *out = tesk_dsv4_hc_comb(ctx, mixes, scale, base, c.eps, c.n_iter);
    // The reference reads the same filled inputs the graph reads, so both see identical float
    // values.
    check_all_threads(ctx, out, comb_reference(mixes, scale, base, c.eps, c.n_iter), 1e-5);
}

// The cases include a single token, eps of zero, and twenty rounds.
INSTANTIATE_TEST_SUITE_P(Shapes, HcComb,
                         ::testing::Values(CombCase{1, 1e-6f, 1}, CombCase{11, 1e-6f, 1},
                                           CombCase{9, 0.01f, 3}, CombCase{17, 0.0f, 20}));

TEST(HcComb, OneRoundNormalisesColumnsAndEqualLogitsGiveAQuarter) {
    kt::Ctx ctx;
    std::mt19937 rng(2);
    tesk_tensor *mixes = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 24, 5);
    tesk_tensor *scale = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
    tesk_tensor *base = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 24);
    kt::fill_uniform(mixes, rng, -3.0f, 3.0f);
    kt::fill_uniform(scale, rng);
    kt::fill_uniform(base, rng);
    // With one round and eps 1e-7, each column sum S becomes S / (1e-7 + S), within 1e-4 of one.
    tesk_tensor *cols = tesk_dsv4_hc_comb(ctx, mixes, scale, base, 1e-7f, 1);
    tesk_tensor *flat_mixes = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 24, 2);
    tesk_tensor *zero = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 24);
    for (int i = 0; i < 24; i++) {
        // Every logit in a token is equal (scale[2] times 0.7 plus zero base), so each row softmax
        // gives 0.25 everywhere, columns already sum to 1, and with eps 0 further rounds leave
        // 0.25; token 1 uses -4 to show the common value does not matter.
        set_f(flat_mixes, 0.7f, i, 0);
        set_f(flat_mixes, -4.0f, i, 1);
        set_f(zero, 0.0f, i);
    }
    tesk_tensor *flat = tesk_dsv4_hc_comb(ctx, flat_mixes, scale, zero, 0.0f, 4);
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, cols);
    tesk_build_forward_expand(gf, flat);
    ASSERT_EQ(kt::run(gf, 2), TESK_STATUS_SUCCESS);
    for (int t = 0; t < 5; t++)
        for (int c = 0; c < 4; c++) {
            double s = 0;
            // get_f(cols, c, r, t) is column c of row r for token t, so this sums one column.
            for (int r = 0; r < 4; r++) s += get_f(cols, c, r, t);
            EXPECT_NEAR(s, 1.0, 1e-4);  // S / (eps + S) for column sum S
        }
    for (int t = 0; t < 2; t++)
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(get_f(flat, c, r, t), 0.25f);
}

// ---- folding and spreading the streams -----------------------------------------------------------

struct PrePostCase {
    // Embedding width E and token count T.
    int n_embd, n_tokens;
    // Only x and y are made strided; the other inputs are always contiguous.
    bool strided;  // x as a view with padded rows
};

class HcPrePost : public ::testing::TestWithParam<PrePostCase> {};

// A tensor of the given extents, as a view of a larger one when strided.
tesk_tensor *maybe_strided(tesk_context *ctx, bool strided, int64_t ne0, int64_t ne1, int64_t ne2) {
    // Without striding, a plain contiguous tensor is returned.
    if (!strided) return tesk_new_tensor_3d(ctx, TESK_TYPE_F32, ne0, ne1, ne2);
    // Each row gets three spare floats and each plane one spare row; the view starts one float in,
    // so each row of E still fits inside a padded row.
    tesk_tensor *big = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, ne0 + 3, ne1 + 1, ne2);
    // The padding keeps this byte pattern, so a kernel that reads past the view pulls it into its
    // result.
    kt::fill_bytes(big, 0xFF);
    return tesk_view_3d(ctx, big, ne0, ne1, ne2, big->nb[1], big->nb[2], 4);
}

TEST_P(HcPrePost, PreGatedPlainAndPostMatchReference) {
    const PrePostCase c = GetParam();
    const int E = c.n_embd, T = c.n_tokens;
    kt::Ctx ctx;
    std::mt19937 rng(E * 7 + T);
    tesk_tensor *x = maybe_strided(ctx, c.strided, E, 4, T);
    tesk_tensor *wg = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, E, 4, T);
    tesk_tensor *wp = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, T);
    kt::fill_uniform(x, rng);
    kt::fill_uniform(wg, rng, -4.0f, 4.0f);
    kt::fill_uniform(wp, rng);
    // Gated fold: out(e, t) = 0.75 times the sum over the four streams of x(e, j, t) *
    // sigmoid(wg(e, j, t)).
    tesk_tensor *gated = tesk_dsv4_hc_pre_gated(ctx, x, wg, 0.75f);
    // Plain fold: out(e, t) = sum over j of wp(j, t) * x(e, j, t), one weight per stream and
    // token.
    tesk_tensor *plain = tesk_dsv4_hc_pre(ctx, x, wp);

    tesk_tensor *y = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, E, T);
    if (c.strided) {
        tesk_tensor *big = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, E + 3, T);
        kt::fill_bytes(big, 0xFF);
        // When strided, y is replaced by a view two floats into each padded row.
        y = tesk_view_2d(ctx, big, E, T, big->nb[1], 8);
    }
    tesk_tensor *res = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, E, 4, T);
    tesk_tensor *post = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, T);
    tesk_tensor *comb = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 4, 4, T);
    kt::fill_uniform(y, rng);
    kt::fill_uniform(res, rng);
    kt::fill_uniform(post, rng);
    kt::fill_uniform(comb, rng);
    // Without comb each output stream cc is y * post(cc) + res stream cc; with comb the residual
    // part becomes sum over j of res(e, j, t) * comb(cc, j, t).
    tesk_tensor *spread = tesk_dsv4_hc_post(ctx, y, res, post, nullptr);
    tesk_tensor *mixed = tesk_dsv4_hc_post(ctx, y, res, post, comb);

    std::vector<double> r_gated, r_plain, r_spread, r_mixed;
    for (int t = 0; t < T; t++)
        for (int e = 0; e < E; e++) {
            double sg = 0, sp = 0;
            for (int j = 0; j < 4; j++) {
                sg += get_f(x, e, j, t) / (1.0 + std::exp(-(double)get_f(wg, e, j, t)));
                sp += (double)get_f(wp, j, t) * get_f(x, e, j, t);
            }
            r_gated.push_back(0.75 * sg);
            r_plain.push_back(sp);
        }
    // Outputs are E by 4 by T, so e varies fastest, then the stream cc, then the token.
    for (int t = 0; t < T; t++)
        for (int cc = 0; cc < 4; cc++)
            for (int e = 0; e < E; e++) {
                const double base = (double)get_f(y, e, t) * get_f(post, cc, t);
                double m = 0;
                for (int j = 0; j < 4; j++) m += (double)get_f(res, e, j, t) * get_f(comb, cc, j, t);
                r_spread.push_back(base + get_f(res, e, cc, t));
                r_mixed.push_back(base + m);
            }
    // Each call builds its own graph for one output and runs it on eight thread counts.
    check_all_threads(ctx, gated, r_gated, 1e-5);
    check_all_threads(ctx, plain, r_plain, 1e-5);
    check_all_threads(ctx, spread, r_spread, 1e-6);
    check_all_threads(ctx, mixed, r_mixed, 1e-5);
}

// The cases cover one element, odd widths, a wider embedding and the strided views.
INSTANTIATE_TEST_SUITE_P(Shapes, HcPrePost,
                         ::testing::Values(PrePostCase{1, 1, false}, PrePostCase{13, 3, false},
                                           PrePostCase{64, 7, false}, PrePostCase{9, 5, true}));

// A zero gate weight gives sigmoid(0) = 0.5, so the output is scale times half the stream sum:
// streams summing to 1.2 give 3 * 0.5 * 1.2 = 1.8.
TEST(HcPrePost, ZeroGateWeightsHalveTheStreamSum) {
    kt::Ctx ctx;
    std::mt19937 rng(9);
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 5, 4, 2);
    tesk_tensor *w = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 5, 4, 2);
    kt::fill_uniform(x, rng);
    // All-zero bytes are +0.0 floats, so every gate weight is exactly zero.
    kt::fill_bytes(w, 0);
    tesk_tensor *out = tesk_dsv4_hc_pre_gated(ctx, x, w, 3.0f);
    ASSERT_EQ(kt::run(kt::graph_of(ctx, out), 4), TESK_STATUS_SUCCESS);
    for (int t = 0; t < 2; t++)
        for (int e = 0; e < 5; e++) {
            float s = 0;
            for (int j = 0; j < 4; j++) s += get_f(x, e, j, t);
            EXPECT_NEAR(get_f(out, e, t), 3.0f * 0.5f * s, 1e-5f);
        }
}

TEST(HcPrePostDeath, StreamCountOtherThanFourIsRefused) {
    // The threadsafe style re-executes the test binary for the dying child rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kt::Ctx ctx;
    // Three streams pass the constructor, but the kernel reads four.
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 8, 3, 2);
    // Three weights per token match the three streams of x.
    tesk_tensor *w = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 3, 2);
    kt::fill_bytes(x, 0);
    kt::fill_bytes(w, 0);
    tesk_tensor *out = tesk_dsv4_hc_pre(ctx, x, w);
    // The brackets are escaped because the expected message is a regular expression matching the
    // failed check's text.
    EXPECT_DEATH(kt::run(kt::graph_of(ctx, out), 1), "x->ne\\[1\\] == hc");
}

}  // namespace
