// FLASH_ATTN_BACK on the CPU engine: the q, k and v gradients of plain
// attention against a double-precision gradient written here (itself checked
// by finite differences), causal and full masks, keys before the queries,
// shared key heads, a strided q, tiny widths, every thread count 1..8, and
// the dispatcher's refusal of a bad mask flag. The public constructor always
// stops, so the node is assembled by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using kt::get_f;

struct Case {
    const char *name;
    int D, N, P, H, Hk, B;
    bool masked;
    bool permuted_q;
};

struct Problem {
    tesk_tensor *q, *k, *v, *d;  // v stored transposed: (M, D, Hk, B)
    int D, N, M, H, Hk, B;
    bool masked;
};

// Rounds a byte count up to the next multiple of 16 by adding 15 and clearing the low four bits,
// e.g. 20 -> 32, 32 -> 32, 0 -> 0.
size_t round16(size_t n) {
    return (n + 15) & ~(size_t)15;
}

// Element offsets of the three gradients in the flat result, and its size.
struct Layout {
    size_t k_off, v_off, total;
};

// The sizes are in bytes of F32 (four per element). Each block start is rounded to 16 bytes and
// then converted back to floats. Example for tiny_causal (D=4, N=3, P=0, H=1, B=1): size_q = 48,
// k_off = 12, v_off = 24, total = 36. The k and v blocks are sized with H heads, while the
// reference indexes them by key head kh < Hk.
Layout layout_of(const Problem &p) {
    const size_t size_q = (size_t)p.D * p.N * p.H * p.B * 4;
    const size_t size_kv = (size_t)p.D * p.M * p.H * p.B * 4;
    Layout l;
    l.k_off = round16(size_q) / 4;
    l.v_off = (round16(size_q) + round16(size_kv)) / 4;
    l.total = l.v_off + size_kv / 4;
    return l;
}

// Builds the node by hand: a flat F32 result of total floats, the op code, the mask flag in
// op_params[0], and the sources in the order q, k, v, d. Nothing is computed until the graph runs.
tesk_tensor *back_node(tesk_context *ctx, const Problem &p, int32_t flag) {
    tesk_tensor *dst = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, (int64_t)layout_of(p).total);
    dst->op = TESK_OP_FLASH_ATTN_BACK;
    dst->op_params[0] = flag;
    dst->src[0] = p.q;
    dst->src[1] = p.k;
    dst->src[2] = p.v;
    dst->src[3] = p.d;
    return dst;
}

Problem make_problem(tesk_context *ctx, const Case &c, std::mt19937 &rng) {
    Problem p{};
    // M = N + P: the P extra keys sit before the N query positions.
    p.D = c.D, p.N = c.N, p.M = c.N + c.P, p.H = c.H, p.Hk = c.Hk, p.B = c.B, p.masked = c.masked;
    // The permuted branch stores q as (D, H, N, B) and swaps dims 1 and 2. The result has the same
    // logical shape (D, N, H, B) as the plain branch, but consecutive queries are D*H floats
    // apart.
    if (c.permuted_q) {
        tesk_tensor *qs = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.D, c.H, c.N, c.B);
        p.q = tesk_permute(ctx, qs, 0, 2, 1, 3);
    } else {
        p.q = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.D, c.N, c.H, c.B);
    }
    p.k = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.D, p.M, c.Hk, c.B);
    p.v = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, p.M, c.D, c.Hk, c.B);
    p.d = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.D, c.N, c.H, c.B);
    // All four tensors, including d (the upstream gradient of the output), are filled uniformly in
    // [-1, 1].
    for (tesk_tensor *t : {p.q, p.k, p.v, p.d}) kt::fill_uniform(t, rng, -1.0f, 1.0f);
    return p;
}

// Plain attention in double: O = softmax(q k^T / sqrt(D)) V with V[j][c] =
// v(j, c); returns the loss sum(d * O) and, when grads is given, its gradients
// in the flat layout of the kernel.
double attention(const Problem &p, const std::vector<double> &q, std::vector<double> *grads) {
    // Scores are scaled by 1/sqrt(D), e.g. 0.5 for D = 4.
    const double scale = 1.0 / std::sqrt((double)p.D);
    const Layout l = layout_of(p);
    // The gradients are zeroed because every write below is a +=. Queries sum into shared key
    // rows, and heads that share a key head sum into one block.
    if (grads) grads->assign(l.total, 0.0);
    double loss = 0;
    for (int b = 0; b < p.B; b++)
        for (int h = 0; h < p.H; h++) {
            // Query heads map onto key heads by remainder: with H = 4 and Hk = 2, heads 0 and 2
            // read key head 0.
            const int kh = h % p.Hk;
            for (int i = 0; i < p.N; i++) {
                // Under the causal mask, query i sees keys 0 .. M - N + i. With N = 9 and P = 4 (M
                // = 13), query 0 sees 5 keys and query 8 sees all 13.
                const int L = p.masked ? p.M - p.N + i + 1 : p.M;
                std::vector<double> s(L), P(L), dP(L);
                // Subtracting the row maximum keeps exp from overflowing; the factor cancels in
                // the ratio, so P is unchanged.
                double mx = -INFINITY, sum = 0;
                for (int j = 0; j < L; j++) {
                    double dot = 0;
                    for (int c = 0; c < p.D; c++)
                        dot += q[(((size_t)b * p.H + h) * p.N + i) * p.D + c] * get_f(p.k, c, j, kh, b);
                    s[j] = dot * scale;
                    mx = std::max(mx, s[j]);
                }
                for (int j = 0; j < L; j++) sum += std::exp(s[j] - mx);
                for (int j = 0; j < L; j++) P[j] = std::exp(s[j] - mx) / sum;
                // dP[j] = sum_c d_c V[j][c] is dLoss/dP_j. g = sum_j P_j dP_j is the term that the
                // softmax backward subtracts from every entry. The loss accumulates d times O one
                // product at a time.
                double g = 0;
                for (int j = 0; j < L; j++) {
                    dP[j] = 0;
                    for (int c = 0; c < p.D; c++) {
                        const double dc = get_f(p.d, c, i, h, b);
                        loss += dc * P[j] * get_f(p.v, j, c, kh, b);
                        dP[j] += dc * get_f(p.v, j, c, kh, b);
                    }
                    g += P[j] * dP[j];
                }
                // Loss-only calls, as in the finite-difference test, stop after the forward sum.
                if (!grads) continue;
                for (int j = 0; j < L; j++) {
                    // Softmax backward: dLoss/ds_j = P_j (dP_j - g), times scale because s_j = dot
                    // * scale.
                    const double ds = P[j] * (dP[j] - g) * scale;
                    // dq gathers ds times k_j, dk_j gathers ds times q_i, and dv[j][c] gathers P_j
                    // d_c. They are laid out as q in (D, N, H, B), k in (D, M, head, B), and v
                    // transposed in (M, D, head, B), like the v tensor.
                    for (int c = 0; c < p.D; c++) {
                        (*grads)[(((size_t)b * p.H + h) * p.N + i) * p.D + c] += ds * get_f(p.k, c, j, kh, b);
                        (*grads)[l.k_off + (((size_t)b * p.H + kh) * p.M + j) * p.D + c] +=
                            ds * q[(((size_t)b * p.H + h) * p.N + i) * p.D + c];
                        (*grads)[l.v_off + (((size_t)b * p.H + kh) * p.D + c) * p.M + j] +=
                            P[j] * get_f(p.d, c, i, h, b);
                    }
                }
            }
        }
    return loss;
}

// Flattens q with c fastest, then i, h and b, the order attention() indexes. Reading through get_f
// gives the logical order even for the permuted view.
std::vector<double> q_values(const Problem &p) {
    std::vector<double> q;
    for (int b = 0; b < p.B; b++)
        for (int h = 0; h < p.H; h++)
            for (int i = 0; i < p.N; i++)
                for (int c = 0; c < p.D; c++) q.push_back(get_f(p.q, c, i, h, b));
    return q;
}

class FlashAttnBack : public ::testing::TestWithParam<Case> {};

TEST_P(FlashAttnBack, MatchesPlainAttentionGradient) {
    const Case c = GetParam();
    kt::Ctx ctx;
    // The seed is derived from the shape, so each case gets different but repeatable data.
    std::mt19937 rng(c.D * 41 + c.N * 3 + c.P);
    const Problem p = make_problem(ctx, c, rng);
    // Flag 1 for causal and 0 for full, the only two values the dispatcher accepts.
    tesk_tensor *out = back_node(ctx, p, c.masked ? 1 : 0);
    std::vector<double> ref;
    // The reference takes the same float inputs widened to double, so it differs from the kernel
    // only by the kernel's own arithmetic.
    attention(p, q_values(p), &ref);

    tesk_cgraph *gf = kt::graph_of(ctx, out);
    const float *o = (const float *)out->data;
    std::vector<uint8_t> first;
    for (int nth = 1; nth <= 8; nth++) {
        // All-ones bytes read as NaN in F32, so any element the kernel leaves unwritten fails
        // ASSERT_NEAR.
        kt::fill_bytes(out, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        for (size_t i = 0; i < ref.size(); i++)
            ASSERT_NEAR(o[i], ref[i], 1e-5 + 1e-4 * std::fabs(ref[i])) << "element " << i << ", " << nth;
        // The one-thread bytes are the baseline. Every later thread count must match them bit for
        // bit, so the result must not depend on how the work is split.
        if (nth == 1) first = kt::bytes_of(out);
        ASSERT_EQ(first, kt::bytes_of(out)) << nth << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttnBack,
                         ::testing::Values(Case{"tiny_causal", 4, 3, 0, 1, 1, 1, true, false},
                                           Case{"causal", 5, 7, 0, 2, 2, 1, true, false},
                                           Case{"full_with_past", 8, 5, 3, 4, 2, 2, false, false},
                                           Case{"causal_with_past_shared_heads", 16, 9, 4, 2, 1, 1, true,
                                                false},
                                           Case{"one_query", 3, 1, 6, 3, 3, 2, false, false},
                                           Case{"strided_q", 7, 6, 2, 4, 2, 1, true, true},
                                           Case{"wide", 40, 3, 1, 1, 1, 1, false, false}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The reference gradients agree with central differences of the loss.
TEST(FlashAttnBack, ReferenceGradientMatchesFiniteDifferences) {
    kt::Ctx ctx;
    std::mt19937 rng(8);
    // Two query heads share one key head here, so the k and v gradients sum over both heads, which
    // is the case the += accumulation has to get right.
    const Problem p = make_problem(ctx, Case{"fd", 4, 3, 2, 2, 1, 1, true, false}, rng);
    const std::vector<double> q = q_values(p);
    std::vector<double> grads;
    attention(p, q, &grads);
    // Central differences in double with h = 1e-6 on q, which attention() takes as doubles.
    const double h = 1e-6;
    for (size_t i = 0; i < q.size(); i++) {
        std::vector<double> qp = q, qm = q;
        qp[i] += h;
        qm[i] -= h;
        const double fd = (attention(p, qp, nullptr) - attention(p, qm, nullptr)) / (2 * h);
        EXPECT_NEAR(grads[i], fd, 1e-6) << "q " << i;
    }
    // k and v are read from their F32 tensors: steps as the floats hold them.
    const Layout l = layout_of(p);
    // k and v are read through get_f from float storage. The perturbation is written into the
    // float, and the divisor is the step the float actually took after rounding, not the nominal
    // 2e-3.
    auto central = [&](tesk_tensor *t, int64_t i) {
        float *x = (float *)t->data + i;
        const float x0 = *x;
        *x = x0 + 1e-3f;
        const double up = attention(p, q, nullptr), step_up = (double)*x - x0;
        *x = x0 - 1e-3f;
        const double down = attention(p, q, nullptr), step_down = x0 - (double)*x;
        *x = x0;
        return (up - down) / (step_up + step_down);
    };
    // With B = 1 and Hk = 1, the first M*D entries of each block are the whole key head 0. k is
    // indexed j*D + c for its (D, M) storage, and v is indexed c*M + j for its transposed storage.
    for (int64_t j = 0; j < p.M; j++)
        for (int c = 0; c < p.D; c++) {
            EXPECT_NEAR(grads[l.k_off + (size_t)j * p.D + c], central(p.k, j * p.D + c), 1e-5) << "k";
            EXPECT_NEAR(grads[l.v_off + (size_t)c * p.M + j], central(p.v, c * p.M + j), 1e-5) << "v";
        }
}

TEST(FlashAttnBackDeath, MaskFlagOtherThanZeroOrOneIsRefused) {
    // The threadsafe style re-executes the test binary for the death check instead of forking the
    // running, multi-threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kt::Ctx ctx;
    std::mt19937 rng(1);
    const Problem p = make_problem(ctx, Case{"bad", 4, 2, 0, 1, 1, 1, true, false}, rng);
    // Flag 2 is outside {0, 1}. The regex matches the check text printed when the engine stops.
    tesk_tensor *out = back_node(ctx, p, 2);
    EXPECT_DEATH(kt::run(kt::graph_of(ctx, out), 1), "t == 0 \\|\\| t == 1");
}

}  // namespace
