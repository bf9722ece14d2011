// SSM_CONV, SSM_SCAN, WIN_PART and WIN_UNPART on the CPU engine against plain
// references written here: odd sizes, strided sources, grouped heads, both
// decay forms, kept states (and the slots that must stay untouched), window
// padding and the round trip, on every thread count from 1 to 8.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_fixture.h"

namespace {

using kt::get_f;
using kt::set_f;

// Reads the buffer as one contiguous run of floats, so it is only applied to tensors allocated
// here with no view: the state store and the scan output.
const float *flat(const tesk_tensor *t) {
    return (const float *)t->data;
}

// ---- short causal convolution ------------------------------------------------------------------

struct ConvCase {
    // Each sequence in x holds d_conv - 1 earlier samples followed by n_t new ones per channel;
    // d_inner counts channels and n_s counts sequences.
    int d_conv, n_t, d_inner, n_s;
    bool strided;  // weights with padded rows, x with padded planes
};

class SsmConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(SsmConv, MatchesWindowedDotProducts) {
    const ConvCase c = GetParam();
    kt::Ctx ctx;
    // The seed comes from the shape, so each case draws the same data on every run; the case {4,
    // 7, 13, 3} seeds 407.
    std::mt19937 rng(c.d_conv * 100 + c.n_t);
    // Output token t reads samples t through t + d_conv - 1, so one sequence needs d_conv - 1 +
    // n_t samples; d_conv 4 and n_t 7 give 10.
    const int len = c.d_conv - 1 + c.n_t;
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, len, c.d_inner, c.n_s);
    tesk_tensor *w = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, c.d_conv, c.d_inner);
    // The padded buffers are filled with 0xFF bytes, which read as NaN, so any read outside the
    // view would break ASSERT_NEAR.
    if (c.strided) {
        tesk_tensor *bx = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, len, c.d_inner + 2, c.n_s);
        tesk_tensor *bw = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, c.d_conv + 5, c.d_inner);
        kt::fill_bytes(bx, 0xFF);
        kt::fill_bytes(bw, 0xFF);
        // Two spare rows per plane keep planes apart, and the offset of one row stride skips the
        // first row of the buffer.
        x = tesk_view_3d(ctx, bx, len, c.d_inner, c.n_s, bx->nb[1], bx->nb[2], bx->nb[1]);
        // Weight rows are d_conv + 5 floats wide, and the view begins 8 bytes, two floats, into
        // the buffer.
        w = tesk_view_2d(ctx, bw, c.d_conv, c.d_inner, bw->nb[1], 8);
    }
    kt::fill_uniform(x, rng);
    kt::fill_uniform(w, rng);
    tesk_tensor *out = tesk_ssm_conv(ctx, x, w);
    // The output is laid out channel first: ne0 is d_inner and ne1 is n_t, the reverse of x.
    ASSERT_EQ(out->ne[0], c.d_inner);
    ASSERT_EQ(out->ne[1], c.n_t);

    tesk_cgraph *gf = kt::graph_of(ctx, out);
    std::vector<uint8_t> first;
    for (int nth = 1; nth <= 8; nth++) {
        // Refilling before every run means a value left from the previous thread count cannot pass
        // the check.
        kt::fill_bytes(out, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        for (int q = 0; q < c.n_s; q++)
            for (int t = 0; t < c.n_t; t++)
                for (int ch = 0; ch < c.d_inner; ch++) {
                    double s = 0;
                    // The reference sums the window against the channel's weights in double,
                    // reading through get_f so the strides of the views are honoured.
                    for (int i = 0; i < c.d_conv; i++) s += (double)get_f(x, t + i, ch, q) * get_f(w, i, ch);
                    ASSERT_NEAR(get_f(out, ch, t, q), s, 1e-5 * (1 + std::fabs(s))) << nth;
                }
        // The first run's bytes are kept, and every later thread count must reproduce them bit for
        // bit, so how the work is split must not change the result.
        if (nth == 1) first = kt::bytes_of(out);
        ASSERT_EQ(first, kt::bytes_of(out)) << nth << " threads";
    }
}

// The cases cover one token, a single channel, d_conv 1 with no earlier samples, and the strided
// layout.
INSTANTIATE_TEST_SUITE_P(Shapes, SsmConv,
                         ::testing::Values(ConvCase{4, 1, 8, 1, false}, ConvCase{4, 7, 13, 3, false},
                                           ConvCase{3, 5, 1, 2, false}, ConvCase{4, 6, 11, 2, true},
                                           ConvCase{1, 3, 5, 1, false}));

// ---- selective scan ---------------------------------------------------------------------------------

struct ScanCase {
    const char *name;
    // n_rows is the number of stored states the sequences can start from; heads in one of n_group
    // groups share B and C.
    int d_state, dim, n_head, n_group, n_t, n_s, n_rows;
    // When set, A holds one decay per state element of each head; otherwise it holds one per head.
    bool per_state_decay;
    // K is how many per-token states are written after y: the last K tokens of each sequence, the
    // newest first.
    int K;
    bool edge_dt;  // dt values 25 and 0 among the random ones
};

class SsmScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SsmScan, MatchesRecurrence) {
    const ScanCase c = GetParam();
    kt::Ctx ctx;
    std::mt19937 rng(c.d_state * 31 + c.n_t * 7 + c.K);
    // The store holds n_rows states, each d_state by dim by n_head.
    tesk_tensor *s = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.d_state, c.dim, c.n_head, c.n_rows);
    tesk_tensor *x = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.dim, c.n_head, c.n_t, c.n_s);
    tesk_tensor *dt = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, c.n_head, c.n_t, c.n_s);
    tesk_tensor *A = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, c.per_state_decay ? c.d_state : 1, c.n_head);
    tesk_tensor *B = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.d_state, c.n_group, c.n_t, c.n_s);
    tesk_tensor *C = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, c.d_state, c.n_group, c.n_t, c.n_s);
    tesk_tensor *ids = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, c.n_s);
    kt::fill_uniform(s, rng);
    kt::fill_uniform(x, rng);
    // A is kept negative, so every factor exp(delta * A) stays below 1.
    kt::fill_uniform(dt, rng, -3.0f, 3.0f);
    kt::fill_uniform(A, rng, -1.5f, -0.05f);
    kt::fill_uniform(B, rng);
    kt::fill_uniform(C, rng);
    if (c.edge_dt) {
        // The pattern 25, 0, 21 overrides all random values: 25 and 21 fall above the cutoff of 20
        // in the reference, and 0 gives a delta of log 2.
        for (int64_t i = 0; i < tesk_nelements(dt); i++)
            ((float *)dt->data)[i] = i % 3 == 0 ? 25.0f : i % 3 == 1 ? 0.0f : 21.0f;
    }
    // Sequences start from stored states in reverse row order.
    for (int q = 0; q < c.n_s; q++) ((int32_t *)ids->data)[q] = c.n_rows - 1 - q;
    // The output holds y first, in the layout of x, and then K state slots, each holding one state
    // per sequence.
    tesk_tensor *out = tesk_ssm_scan(ctx, s, x, dt, A, B, C, ids, c.K);

    // Reference: y, and for each token the state after it, per sequence.
    const int64_t slot = (int64_t)c.d_state * c.dim * c.n_head;
    const int64_t ny = tesk_nelements(x);
    std::vector<double> y((size_t)ny);
    // after[q * n_t + t] holds the state of sequence q once token t has been applied.
    std::vector<std::vector<double>> after((size_t)(c.n_s * c.n_t), std::vector<double>((size_t)slot));
    // Heads map to groups by integer division: 6 heads in 3 groups give hpg 2, so heads 4 and 5
    // read group 2.
    const int hpg = c.n_head / c.n_group;
    for (int q = 0; q < c.n_s; q++) {
        std::vector<double> st((size_t)slot);
        // The start state is row n_rows - 1 - q, the same row the ids tensor names.
        for (int64_t i = 0; i < slot; i++) st[i] = flat(s)[(c.n_rows - 1 - q) * slot + i];
        for (int t = 0; t < c.n_t; t++) {
            for (int h = 0; h < c.n_head; h++) {
                const double z = get_f(dt, h, t, q);
                // Softplus of dt, taken as z itself above 20.
                const double delta = z > 20 ? z : std::log1p(std::exp(z));
                const int g = h / hpg;
                for (int e = 0; e < c.dim; e++) {
                    double sum = 0;
                    for (int i = 0; i < c.d_state; i++) {
                        const double a = std::exp(delta * get_f(A, c.per_state_decay ? i : 0, h));
                        double &v = st[((size_t)h * c.dim + e) * c.d_state + i];
                        // The recurrence: the old value decays by a and gains B times x scaled by
                        // delta; y then sums the new state against C.
                        v = v * a + get_f(B, i, g, t, q) * (get_f(x, e, h, t, q) * delta);
                        sum += v * get_f(C, i, g, t, q);
                    }
                    // y uses the layout of x: dim fastest, then head, token and sequence.
                    y[(((size_t)q * c.n_t + t) * c.n_head + h) * c.dim + e] = sum;
                }
            }
            after[(size_t)(q * c.n_t + t)] = st;
        }
    }

    tesk_cgraph *gf = kt::graph_of(ctx, out);
    std::vector<uint8_t> first;
    // The output buffer stays the same across runs, so the pointer is taken once.
    const float *o = flat(out);
    for (int nth = 1; nth <= 8; nth++) {
        kt::fill_bytes(out, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        for (int64_t i = 0; i < ny; i++) ASSERT_NEAR(o[i], y[i], 2e-4 * (1 + std::fabs(y[i]))) << "y " << i;
        for (int j = 0; j < c.K; j++)
            for (int q = 0; q < c.n_s; q++) {
                // Kept slot j follows y, with one state per sequence in each slot.
                const float *got = o + ny + (j * c.n_s + q) * slot;
                // Slot 0 holds the state after the last token; slot j holds the state j tokens
                // earlier.
                const int t = c.n_t - 1 - j;
                for (int64_t i = 0; i < slot; i++) {
                    // With keep_three_one_token, n_t is 1 and K is 3, so slots 1 and 2 must keep
                    // the 0xFF fill.
                    if (t < 0) {
                        // Fewer tokens than kept states: the slot is not written.
                        ASSERT_EQ(kt::f32_bits(got[i]), 0xFFFFFFFFu) << "slot " << j;
                    } else {
                        const double r = after[(size_t)(q * c.n_t + t)][(size_t)i];
                        ASSERT_NEAR(got[i], r, 2e-4 * (1 + std::fabs(r))) << "slot " << j << " seq " << q;
                    }
                }
            }
        if (nth == 1) first = kt::bytes_of(out);
        ASSERT_EQ(first, kt::bytes_of(out)) << nth << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SsmScan,
    ::testing::Values(ScanCase{"head_decay", 16, 3, 4, 2, 5, 2, 3, false, 1, false},
                      ScanCase{"state_decay", 7, 5, 3, 1, 4, 3, 3, true, 1, false},
                      ScanCase{"one_token", 5, 1, 1, 1, 1, 1, 1, false, 1, false},
                      ScanCase{"keep_three", 8, 4, 6, 3, 5, 2, 4, false, 3, false},
                      ScanCase{"keep_three_one_token", 8, 4, 6, 3, 1, 2, 2, false, 3, false},
                      ScanCase{"edge_dt", 4, 3, 9, 3, 3, 1, 1, false, 2, true}),
    [](const ::testing::TestParamInfo<ScanCase> &i) { return std::string(i.param.name); });

// The store has 2 rows, and id 2 names a third one, so the run must stop on the row check.
TEST(SsmScanDeath, StateRowOutsideTheStoreIsRefused) {
    // The threadsafe style re-runs the test in a fresh process, which is needed because the graph
    // runs on worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kt::Ctx ctx;
    tesk_tensor *s = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 4, 2, 2, 2);
    tesk_tensor *x = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 2, 2, 1, 1);
    tesk_tensor *dt = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 2, 1, 1);
    tesk_tensor *A = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 1, 2);
    tesk_tensor *B = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 4, 1, 1, 1);
    tesk_tensor *C = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 4, 1, 1, 1);
    tesk_tensor *ids = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 1);
    // With zeroed inputs, only the row check can fail.
    for (tesk_tensor *t : {s, x, dt, A, B, C}) kt::fill_bytes(t, 0);
    ((int32_t *)ids->data)[0] = 2;
    tesk_tensor *out = tesk_ssm_scan(ctx, s, x, dt, A, B, C, ids, 1);
    EXPECT_DEATH(kt::run(kt::graph_of(ctx, out), 2), "row >= 0 && row < src0->ne\\[3\\]");
}

// ---- windows ---------------------------------------------------------------------------------------

struct WinCase {
    // ne0 is the number of values per pixel, width and height give the map size, and w is the
    // window edge.
    int ne0, width, height, w;
};

class Windows : public ::testing::TestWithParam<WinCase> {};

TEST_P(Windows, PartPadsWithZerosAndUnpartRestores) {
    const WinCase c = GetParam();
    kt::Ctx ctx;
    std::mt19937 rng(c.width * 10 + c.height);
    tesk_tensor *map = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, c.ne0, c.width, c.height);
    kt::fill_uniform(map, rng);
    // A NaN with a payload must come through bit for bit.
    ((uint32_t *)map->data)[0] = 0x7FA00001u;
    tesk_tensor *parts = tesk_win_part(ctx, map, c.w);
    tesk_tensor *back = tesk_win_unpart(ctx, parts, c.width, c.height, c.w);
    // The window counts round up: a 7 by 5 map with w 3 gives 3 by 2, that is 6 windows.
    const int npx = (c.width + c.w - 1) / c.w, npy = (c.height + c.w - 1) / c.w;
    ASSERT_EQ(parts->ne[3], npx * npy);

    // The graph ends at the unpart node, so each run also computes the windows.
    tesk_cgraph *gf = kt::graph_of(ctx, back);
    for (int nth = 1; nth <= 8; nth++) {
        // Filling both outputs with 0xFF means that padding must really be written as zeros and
        // that no byte may be left untouched.
        kt::fill_bytes(parts, 0xFF);
        kt::fill_bytes(back, 0xFF);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        for (int py = 0; py < npy; py++)
            for (int px = 0; px < npx; px++)
                for (int i2 = 0; i2 < c.w; i2++)
                    for (int i1 = 0; i1 < c.w; i1++)
                        for (int i0 = 0; i0 < c.ne0; i0++) {
                            // Window px, py covers map pixels from px * w and py * w, and windows
                            // are numbered row by row as py * npx + px.
                            const int sx = px * c.w + i1, sy = py * c.w + i2;
                            // Positions past the map's edge must hold +0.0, whose bits are 0.
                            const uint32_t want = sx < c.width && sy < c.height
                                                      ? kt::f32_bits(*(float *)kt::elem_addr(map, i0, sx, sy))
                                                      : 0u;
                            ASSERT_EQ(kt::f32_bits(*(float *)kt::elem_addr(parts, i0, i1, i2, py * npx + px)),
                                      want);
                        }
        // Unpart drops the padding and must give back the map byte for byte, the NaN payload
        // included.
        ASSERT_EQ(kt::bytes_of(map), kt::bytes_of(back)) << nth << " threads";
    }
}

// The cases include padded edges, a 1 by 1 map in a 2 by 2 window (three padded pixels), and w 1,
// where every pixel is its own window.
INSTANTIATE_TEST_SUITE_P(Shapes, Windows,
                         ::testing::Values(WinCase{2, 5, 5, 4}, WinCase{3, 7, 5, 3}, WinCase{1, 8, 4, 4},
                                           WinCase{5, 1, 1, 2}, WinCase{4, 9, 2, 1}));

}  // namespace
