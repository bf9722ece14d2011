// The linear-attention recurrences (RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7,
// GATED_DELTA_NET) and the relative-position kernels (GET_REL_POS,
// ADD_REL_POS) on the CPU engine against double-precision references written
// here: several sequences per batch, more threads than heads, shared q/k
// heads, strided views, kept states, on every thread count from 1 to 8.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "tesk-backend.h"

namespace {

using kt::get_f;
using kt::set_f;

// Reference marker for elements the kernel must leave untouched; check_flat compares such elements
// by bits against the 0xFF fill instead of numerically, so a real reference value must never equal
// it.
constexpr double kUnwritten = 1e300;  // reference marker: element keeps its 0xFF bytes

// Runs out on 1..8 threads; every count gives the bits of one thread, and the
// flat F32 result matches ref within tol relative to max(1, |ref|).
void check_flat(tesk_context *ctx, tesk_tensor *out, const std::vector<double> &ref, double tol) {
    // The graph is built once and reused, so every thread count runs the same nodes on the same
    // input buffers.
    tesk_cgraph *gf = kt::graph_of(ctx, out);
    ASSERT_EQ((int64_t)ref.size(), tesk_nelements(out));
    std::vector<uint8_t> first;
    const float *o = (const float *)out->data;
    for (int nth = 1; nth <= 8; nth++) {
        // Refilling with 0xFF before every run means a value left over from the previous thread
        // count cannot pass the check, and unwritten elements keep the all-ones pattern.
        kt::fill_bytes(out, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        for (size_t i = 0; i < ref.size(); i++) {
            if (ref[i] == kUnwritten) {
                ASSERT_EQ(kt::f32_bits(o[i]), 0xFFFFFFFFu) << "element " << i << " was written";
            } else {
                // Relative error with a floor of 1: for ref 0.001 and output 0.0011 the error is
                // 1e-4/1, and for ref 200 and output 200.01 it is 0.01/200 = 5e-5; both pass at
                // tol 1e-4.
                ASSERT_LE(std::fabs(o[i] - ref[i]) / std::max(1.0, std::fabs(ref[i])), tol)
                    << "element " << i << ": " << o[i] << " vs " << ref[i] << ", " << nth << " threads";
            }
        }
        // The one-thread bytes are the baseline, and every later count must match them exactly, so
        // splitting work across threads may not change rounding.
        if (nth == 1) first = kt::bytes_of(out);
        ASSERT_EQ(first, kt::bytes_of(out)) << nth << " threads";
    }
}

// Reads the buffer as packed floats; it is used only on the contiguous F32 tensors the tests
// create.
const float *fl(const tesk_tensor *t) {
    return (const float *)t->data;
}

// ---- RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7 -----------------------------------------------------

struct RecCase {
    // T is the total token count, split evenly over n_seqs sequences; every instantiated case
    // divides T exactly.
    int S, H, T, n_seqs;
};

class Recurrences : public ::testing::TestWithParam<RecCase> {};

// The state of sequence s, head h, as the flat reference array of S*S values.
struct States {
    int S, H;
    std::vector<double> v;
    // Index (((s*H+h)*S+i)*S+j) matches the state tensor laid out as S*S*H values per sequence
    // row, so v can be copied flat and appended flat.
    double &at(int s, int h, int i, int j) { return v[(((size_t)s * H + h) * S + i) * S + j]; }
};

// Must run after the state tensor is filled, because it copies the current values into doubles.
States initial_states(const tesk_tensor *state, int S, int H, int n_seqs) {
    States st{S, H, std::vector<double>((size_t)S * S * H * n_seqs)};
    for (size_t i = 0; i < st.v.size(); i++) st.v[i] = fl(state)[i];
    return st;
}

TEST_P(Recurrences, Wkv6) {
    const RecCase c = GetParam();
    const int S = c.S, H = c.H, T = c.T, C = S * H;
    kt::Ctx ctx;
    std::mt19937 rng(S * 13 + T);
    tesk_tensor *k = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *v = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *r = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *tf = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, S, H);
    tesk_tensor *td = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *state = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, S * S * H, c.n_seqs);
    for (tesk_tensor *t : {k, v, r, tf, state}) kt::fill_uniform(t, rng, -1.0f, 1.0f);
    // Decays are drawn from [0.2, 1], so the state shrinks or holds across tokens instead of
    // growing.
    kt::fill_uniform(td, rng, 0.2f, 1.0f);
    tesk_tensor *out = tesk_rwkv_wkv6(ctx, k, v, r, tf, td, state);

    States st = initial_states(state, S, H, c.n_seqs);
    std::vector<double> ref((size_t)C * T, 0.0);
    // Token t belongs to sequence t / per; for T = 4 and n_seqs = 2, per = 2, so tokens 0 and 1
    // use state 0 and tokens 2 and 3 use state 1.
    const int per = T / c.n_seqs;
    for (int t = 0; t < T; t++) {
        const int s = t / per;
        for (int h = 0; h < H; h++)
            for (int i = 0; i < S; i++)
                for (int j = 0; j < S; j++) {
                    // Offset of head h at token t in the flat (S, H, T) layout; index i runs over
                    // keys and index j over values.
                    const int o = t * C + h * S;
                    const double kv = (double)fl(v)[o + j] * fl(k)[o + i];
                    double &z = st.at(s, h, i, j);
                    ref[(size_t)o + j] += fl(r)[o + i] * (kv * fl(tf)[h * S + i] + z);
                    z = z * fl(td)[o + i] + kv;
                }
    }
    // The expected output is all token outputs followed by the final state of every sequence, in
    // the same order as the flat tensor.
    ref.insert(ref.end(), st.v.begin(), st.v.end());
    check_flat(ctx, out, ref, 1e-4);
}

TEST_P(Recurrences, GatedLinearAttention) {
    const RecCase c = GetParam();
    const int S = c.S, H = c.H, T = c.T, C = S * H;
    const float scale = 0.37f;
    kt::Ctx ctx;
    std::mt19937 rng(S * 17 + T);
    tesk_tensor *k = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *v = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *q = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *g = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *state = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, S * S * H, c.n_seqs);
    for (tesk_tensor *t : {k, v, q, state}) kt::fill_uniform(t, rng, -1.0f, 1.0f);
    kt::fill_uniform(g, rng, 0.2f, 1.0f);
    tesk_tensor *out = tesk_gated_linear_attn(ctx, k, v, q, g, state, scale);

    States st = initial_states(state, S, H, c.n_seqs);
    std::vector<double> ref((size_t)C * T, 0.0);
    const int per = T / c.n_seqs;
    for (int t = 0; t < T; t++) {
        const int s = t / per;
        for (int h = 0; h < H; h++)
            for (int i = 0; i < S; i++)
                for (int j = 0; j < S; j++) {
                    const int o = t * C + h * S;
                    double &z = st.at(s, h, i, j);
                    z = z * fl(g)[o + i] + (double)fl(v)[o + j] * fl(k)[o + i];
                    ref[(size_t)o + j] += z * (fl(q)[o + i] * (double)scale);
                }
    }
    ref.insert(ref.end(), st.v.begin(), st.v.end());
    check_flat(ctx, out, ref, 1e-4);
}

TEST_P(Recurrences, Wkv7) {
    const RecCase c = GetParam();
    const int S = c.S, H = c.H, T = c.T, C = S * H;
    kt::Ctx ctx;
    std::mt19937 rng(S * 19 + T);
    tesk_tensor *src[6];
    for (auto &t : src) t = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, S, H, T);
    tesk_tensor *r = src[0], *w = src[1], *k = src[2], *v = src[3], *a = src[4], *b = src[5];
    tesk_tensor *state = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, S * S * H, c.n_seqs);
    for (tesk_tensor *t : {r, k, v, state}) kt::fill_uniform(t, rng, -1.0f, 1.0f);
    // a and b stay small and w stays in [0.3, 1] so the state remains bounded over six tokens.
    for (tesk_tensor *t : {a, b}) kt::fill_uniform(t, rng, -0.3f, 0.3f);
    kt::fill_uniform(w, rng, 0.3f, 1.0f);
    tesk_tensor *out = tesk_rwkv_wkv7(ctx, r, w, k, v, a, b, state);

    States st = initial_states(state, S, H, c.n_seqs);
    std::vector<double> ref((size_t)C * T, 0.0);
    const int per = T / c.n_seqs;
    for (int t = 0; t < T; t++) {
        const int s = t / per;
        for (int h = 0; h < H; h++) {
            const int o = t * C + h * S;
            for (int i = 0; i < S; i++) {
                double sa = 0, y = 0;
                // The roles are transposed relative to WKV6: i is the value row and j the key
                // column. sa = sum over j of a_j * z_ij must use the old row, so it is finished in
                // its own loop before any element of row i changes.
                for (int j = 0; j < S; j++) sa += fl(a)[o + j] * st.at(s, h, i, j);
                for (int j = 0; j < S; j++) {
                    double &z = st.at(s, h, i, j);
                    z = z * fl(w)[o + j] + (double)fl(v)[o + i] * fl(k)[o + j] + sa * fl(b)[o + j];
                    y += z * fl(r)[o + j];
                }
                // Assigned rather than accumulated, since y already sums the whole row.
                ref[(size_t)o + i] = y;
            }
        }
    }
    ref.insert(ref.end(), st.v.begin(), st.v.end());
    check_flat(ctx, out, ref, 1e-4);
}

// T = 4 in two sequences: tokens 0 and 2 read the state source, 1 and 3 the
// state their predecessor wrote. Three heads leave threads with nothing to do.
INSTANTIATE_TEST_SUITE_P(Shapes, Recurrences,
                         ::testing::Values(RecCase{5, 3, 4, 2}, RecCase{1, 1, 1, 1}, RecCase{32, 2, 3, 1},
                                           RecCase{7, 9, 6, 3}, RecCase{64, 1, 2, 2}));

// ---- gated delta rule --------------------------------------------------------------------------------

struct GdnCase {
    const char *name;
    // Head h reads q head h % Hq and k head h % Hk, and sequence s reads q sequence s / (n_seqs /
    // q_seqs).
    int S, H, Hq, Hk, T, n_seqs, q_seqs;
    bool gate_per_elem;
    // K is the number of trailing per-token states written after the outputs.
    int K;
    bool permuted_q;  // q as a permuted view of (S, T, Hq, seqs) storage
    // Zeroed gates give exp(0) = 1, so the state is not decayed at all.
    bool zero_gate;
};

class GatedDeltaNet : public ::testing::TestWithParam<GdnCase> {};

TEST_P(GatedDeltaNet, MatchesDeltaRule) {
    const GdnCase c = GetParam();
    const int S = c.S, H = c.H, T = c.T, NS = c.n_seqs;
    kt::Ctx ctx;
    std::mt19937 rng(S * 23 + T * 5 + c.K);
    tesk_tensor *q = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S, c.Hq, T, c.q_seqs);
    if (c.permuted_q) {
        tesk_tensor *qs = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S, T, c.Hq, c.q_seqs);
        // permute(0, 2, 1, 3) turns (S, T, Hq, seqs) storage into an (S, Hq, T, seqs) view with
        // non-contiguous strides; get_f below reads it through the same logical indices.
        q = tesk_permute(ctx, qs, 0, 2, 1, 3);
    }
    tesk_tensor *k = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S, c.Hk, T, NS);
    tesk_tensor *v = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S, H, T, NS);
    tesk_tensor *g = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.gate_per_elem ? S : 1, H, T, NS);
    tesk_tensor *beta = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 1, H, T, NS);
    tesk_tensor *state = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S, S, H, NS);
    kt::fill_uniform(q, rng, -1.0f, 1.0f);
    kt::fill_uniform(k, rng, -0.5f, 0.5f);
    kt::fill_uniform(v, rng, -1.0f, 1.0f);
    // Gates in [-1, 0] give decay factors exp(g) in [e^-1, 1].
    kt::fill_uniform(g, rng, -1.0f, 0.0f);
    if (c.zero_gate) kt::fill_bytes(g, 0);
    kt::fill_uniform(beta, rng, 0.0f, 1.0f);
    kt::fill_uniform(state, rng, -1.0f, 1.0f);
    tesk_tensor *out = tesk_gated_delta_net(ctx, q, k, v, g, beta, state, c.K);

    const size_t S2 = (size_t)S * S, R = (size_t)H * NS;
    // Outputs (S, H, T, NS) come first, then K slots of H*NS states each. Slots that no token
    // fills stay kUnwritten: with T = 1 and K = 2, slot 1 is never written and must keep its 0xFF
    // bytes.
    std::vector<double> ref((size_t)S * H * T * NS + c.K * S2 * R, kUnwritten);
    for (int s = 0; s < NS; s++)
        for (int h = 0; h < H; h++) {
            const size_t p = (size_t)s * H + h;
            std::vector<double> Z(S2);
            // Element (j, i, h, s) of the state holds row i, column j.
            for (int i = 0; i < S; i++)
                for (int j = 0; j < S; j++) Z[i * S + j] = get_f(state, j, i, h, s);
            for (int t = 0; t < T; t++) {
                // With NS = 2 and q_seqs = 1, both sequences divide by 2 and read q sequence 0.
                const int qs = s / (NS / c.q_seqs);
                for (int i = 0; i < S; i++)
                    for (int j = 0; j < S; j++)
                        Z[i * S + j] *= std::exp((double)get_f(g, c.gate_per_elem ? j : 0, h, t, s));
                std::vector<double> delta(S);
                for (int i = 0; i < S; i++) {
                    double kz = 0;
                    for (int j = 0; j < S; j++) kz += Z[i * S + j] * get_f(k, j, h % c.Hk, t, s);
                    // delta_i = beta * (v_i - sum over j of Z_ij * k_j), the decayed state's error
                    // on this token's value, scaled by beta in [0, 1].
                    delta[i] = (get_f(v, i, h, t, s) - kz) * get_f(beta, 0, h, t, s);
                }
                for (int i = 0; i < S; i++) {
                    double y = 0;
                    for (int j = 0; j < S; j++) {
                        // Each row is corrected by delta_i * k_j, and the output reads the
                        // corrected row.
                        Z[i * S + j] += delta[i] * get_f(k, j, h % c.Hk, t, s);
                        y += Z[i * S + j] * get_f(q, j, h % c.Hq, t, qs);
                    }
                    // The output is divided by sqrt(S), so for S = 4 it is y / 2.
                    ref[(((size_t)s * T + t) * H + h) * S + i] = y / std::sqrt((double)S);
                }
                // rs counts tokens after t, so slot 0 holds the final state and slot rs holds the
                // state rs tokens earlier; with T = 3 and K = 2, t = 2 goes to slot 0, t = 1 to
                // slot 1, and t = 0 is not kept.
                const int rs = T - 1 - t;
                if (rs < c.K) {
                    // Z is stored with j varying fastest, which is the same (j, i, h, s) element
                    // order the state tensor uses.
                    double *slot = ref.data() + (size_t)S * H * T * NS + (rs * R + p) * S2;
                    for (size_t e = 0; e < S2; e++) slot[e] = Z[e];
                }
            }
        }
    // The tolerance is looser than the other recurrences because the exponentials and the division
    // feed every later token.
    check_flat(ctx, out, ref, 2e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GatedDeltaNet,
    ::testing::Values(GdnCase{"scalar_gate", 5, 4, 4, 4, 3, 2, 2, false, 1, false, false},
                      GdnCase{"element_gate", 7, 3, 3, 3, 4, 1, 1, true, 1, false, false},
                      GdnCase{"shared_qk_heads_and_seqs", 6, 4, 2, 1, 3, 2, 1, true, 1, false, false},
                      GdnCase{"keep_two", 5, 2, 2, 2, 3, 2, 2, false, 2, false, false},
                      GdnCase{"keep_two_one_token", 4, 3, 3, 3, 1, 1, 1, true, 2, false, false},
                      GdnCase{"permuted_q_keep_three", 8, 5, 5, 5, 4, 1, 1, false, 3, true, false},
                      GdnCase{"zero_scalar_gate", 3, 17, 17, 17, 2, 2, 2, false, 1, false, true},
                      GdnCase{"one_wide", 1, 2, 2, 2, 2, 1, 1, true, 2, false, false}),
    [](const ::testing::TestParamInfo<GdnCase> &i) { return std::string(i.param.name); });

// ---- relative positions ---------------------------------------------------------------------------------

class GetRelPos : public ::testing::TestWithParam<tesk_type> {};

TEST_P(GetRelPos, RowsRunBackwardsFromTheWindowEnd) {
    kt::Ctx ctx;
    std::mt19937 rng(4);
    // w = 1 gives a one-row table, so every output row is that row.
    for (int w : {1, 3, 6}) {
        // A table for window w has 2w - 1 rows of 5 values.
        tesk_tensor *table = tesk_new_tensor_2d(ctx, GetParam(), 5, 2 * w - 1);
        kt::fill_uniform(table, rng);
        tesk_tensor *out = tesk_get_rel_pos(ctx, table, w, w);
        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            kt::fill_bytes(out, 0xFF);
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            // Output (i0, i1, i2) is table row w - 1 - i1 + i2, which ranges from 0 to 2w - 2, so
            // the diagonal i1 == i2 reads the middle row. Raw 16-bit patterns are compared, so no
            // conversion is involved.
            for (int i2 = 0; i2 < w; i2++)
                for (int i1 = 0; i1 < w; i1++)
                    for (int i0 = 0; i0 < 5; i0++)
                        ASSERT_EQ(*(uint16_t *)kt::elem_addr(out, i0, i1, i2),
                                  *(uint16_t *)kt::elem_addr(table, i0, w - 1 - i1 + i2));
        }
        if (w == 3) {
            // Plane 0: row 0 is table row 2, row 2 is table row 0.
            EXPECT_EQ(*(uint16_t *)kt::elem_addr(out, 1, 0, 0), *(uint16_t *)kt::elem_addr(table, 1, 2));
            EXPECT_EQ(*(uint16_t *)kt::elem_addr(out, 1, 2, 0), *(uint16_t *)kt::elem_addr(table, 1, 0));
        }
    }
}

// Only 16-bit tables are tested; the device test below shows an F32 table is not supported.
INSTANTIATE_TEST_SUITE_P(Types, GetRelPos, ::testing::Values(TESK_TYPE_F16, TESK_TYPE_BF16));

struct RelCase {
    // ne10 is the window edge: each scores row holds ne10*ne10 values, and the scores have one
    // ne10-wide block per term element.
    int ne10, ne11, ne12, ne13;
    bool inplace;
};

class AddRelPos : public ::testing::TestWithParam<RelCase> {};

TEST_P(AddRelPos, AddsBothTermsAlongTheirAxes) {
    const RelCase c = GetParam();
    kt::Ctx ctx;
    std::mt19937 rng(c.ne10 * 3 + c.ne13);
    // Scores (ne10 * ne10, ne11 * ne12, ne13); the terms (ne10, ne11, ne12, ne13).
    tesk_tensor *a = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, c.ne10 * c.ne10, c.ne11 * c.ne12, c.ne13);
    tesk_tensor *pw = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13);
    tesk_tensor *ph = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13);
    kt::fill_uniform(a, rng);
    kt::fill_uniform(pw, rng);
    kt::fill_uniform(ph, rng);
    // Snapshot of the scores, taken before any run: the in-place path restores a from it, and the
    // other path checks that a is left unchanged.
    const std::vector<float> a0(fl(a), fl(a) + tesk_nelements(a));

    std::vector<double> ref(a0.begin(), a0.end());
    const int n10 = c.ne10;
    for (int64_t p = 0; p < tesk_nelements(pw); p++) {
        const int64_t i10 = p % n10;
        // ph[p] goes to ne10 consecutive scores starting at p*ne10, and pw[p] goes to ne10 scores
        // spaced ne10 apart from wbase. For ne10 = 4 and p = 5: i10 = 1, base = 20, wbase = 17, so
        // ph covers 20..23 and pw covers 17, 21, 25, 29.
        const int64_t base = p * n10, wbase = base - (n10 - 1) * i10;
        for (int j = 0; j < n10; j++) {
            ref[(size_t)(base + j)] += fl(ph)[p];
            ref[(size_t)(wbase + (int64_t)j * n10)] += fl(pw)[p];
        }
    }

    // check_flat cannot be used here because its 0xFF fill would overwrite the input that the
    // in-place node also writes.
    if (c.inplace) {
        tesk_cgraph *gf = kt::graph_of(ctx, tesk_add_rel_pos_inplace(ctx, a, pw, ph));
        std::vector<uint8_t> first;
        for (int nth = 1; nth <= 8; nth++) {
            // The input is restored before each run, since the previous run overwrote it.
            memcpy(a->data, a0.data(), a0.size() * sizeof(float));
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            // An absolute tolerance is enough because all values come from the default fill range.
            for (size_t i = 0; i < ref.size(); i++) ASSERT_NEAR(fl(a)[i], ref[i], 1e-5) << i;
            if (nth == 1) first = kt::bytes_of(a);
            ASSERT_EQ(first, kt::bytes_of(a));
        }
    } else {
        check_flat(ctx, tesk_add_rel_pos(ctx, a, pw, ph), ref, 1e-5);
        // The source is left alone.
        EXPECT_EQ(0, memcmp(a->data, a0.data(), a0.size() * sizeof(float)));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AddRelPos,
                         ::testing::Values(RelCase{1, 1, 1, 1, false}, RelCase{1, 3, 2, 5, false},
                                           RelCase{4, 4, 2, 3, false}, RelCase{5, 3, 3, 9, true},
                                           RelCase{3, 2, 5, 2, true}));

// The CPU device takes these nodes with the element types the kernels compute.
TEST(SequenceOps, CpuDeviceAcceptsTheComputedTypesOnly) {
    kt::Ctx ctx;
    tesk_backend_dev_t dev = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    tesk_tensor *f16 = tesk_new_tensor_2d(ctx, TESK_TYPE_F16, 4, 5);
    tesk_tensor *f32 = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 5);
    // The relative-position table is accepted as F16 and rejected as F32.
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_get_rel_pos(ctx, f16, 3, 3)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, tesk_get_rel_pos(ctx, f32, 3, 3)));

    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 4, 2, 3);
    tesk_tensor *state = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4 * 4 * 2, 1);
    tesk_tensor *tf = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 2);
    // x is reused for every per-token input, and a single state row of 4*4*2 values covers one
    // sequence of two heads of size 4.
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_rwkv_wkv6(ctx, x, x, x, tf, x, state)));
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_rwkv_wkv7(ctx, x, x, x, x, x, x, state)));
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_gated_linear_attn(ctx, x, x, x, x, state, 1.0f)));

    tesk_tensor *tri = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 5, 5);
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_solve_tri(ctx, tri, f32, true, true, false)));
    tesk_tensor *win = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 2, 5, 5);
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, tesk_win_part(ctx, win, 4)));

    // The attention gradient: F32 queries and a mask flag of 0 or 1.
    tesk_tensor *fab = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 64);
    // The node is built by hand: only op, the query source and op_params[0] are set, so
    // supports_op sees nothing else.
    fab->op = TESK_OP_FLASH_ATTN_BACK;
    fab->src[0] = x;
    EXPECT_TRUE(tesk_backend_dev_supports_op(dev, fab));
    // A mask flag outside {0, 1} is rejected.
    fab->op_params[0] = 2;
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, fab));
    fab->op_params[0] = 1;
    // With the flag valid again, F16 queries alone cause the rejection.
    fab->src[0] = tesk_new_tensor_3d(ctx, TESK_TYPE_F16, 4, 2, 3);
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, fab));
}

}  // namespace
