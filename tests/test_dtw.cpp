// Alignment by dynamic time warping: the path and the placement of token
// times along it, the median filter custom operation, and the whole
// alignment of a window on a small generated model.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "speech_model_writer.h"
#include "tesk-cpu.h"
#include "tiny_vocab.h"
#include "vadavur-driver.h"
#include "vadavur-tables.h"

using tesk_test::make_tiny_context;

// The cost matrix is audio-major: cell (token row i, audio position a) sits at x[a * N + i]. The
// path is a list of (token row, audio position) pairs that runs from (0, 0) to (N - 1, M - 1).
TEST(Dtw, PathIsMonotonicAndFollowsCheapCells) {
    // 3 token rows over 100 audio positions: row 0 is cheap early, row 1 in
    // the middle, row 2 late.
    const int N = 3, M = 100;
    // Every cell costs 1 except one zero-cost cell per audio position, so the cheapest path
    // follows the zeros.
    std::vector<float> x((size_t)N * M, 1.0f);
    for (int a = 0; a < M; ++a) {
        // Audio 0..29 is cheap in row 0, 30..59 in row 1 and 60..99 in row 2. The path should
        // therefore enter row 1 at audio 30 and row 2 at audio 60.
        const int cheap = a < 30 ? 0 : a < 60 ? 1 : 2;
        x[(size_t)a * N + cheap] = 0.0f;
    }
    const auto path = vadavur_dtw_path(x.data(), N, M);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), std::make_pair(0, 0));
    EXPECT_EQ(path.back(), std::make_pair(N - 1, M - 1));
    // Each step may move at most one token row and never goes back in either coordinate.
    for (size_t k = 1; k < path.size(); ++k) {
        EXPECT_GE(path[k].first, path[k - 1].first);
        EXPECT_GE(path[k].second, path[k - 1].second);
        EXPECT_LE(path[k].first - path[k - 1].first, 1);
    }
    // These record the first audio position at which the path reaches rows 1 and 2.
    int first1 = -1, first2 = -1;
    for (const auto &p : path) {
        if (p.first == 1 && first1 < 0) first1 = p.second;
        if (p.first == 2 && first2 < 0) first2 = p.second;
    }
    EXPECT_EQ(first1, 30);
    EXPECT_EQ(first2, 60);

    // Two text tokens get the times of the first path rows with indexes 1 and 2.
    auto ctx = make_tiny_context();
    // A default-constructed state holding one segment is enough for the placement step; no model
    // run is needed.
    vadavur_state state;
    vadavur_segment seg;
    vadavur_token_data t;
    t.id = 118;  // timestamp: skipped
    seg.tokens.push_back(t);
    t.id = 2;
    seg.tokens.push_back(t);
    t.id = 3;
    seg.tokens.push_back(t);
    state.result_segments.push_back(seg);
    // Segments [0, 1) are placed with a seek of 1000. Each audio position covers two frames, so
    // row 1 entered at audio 30 gives 1000 + 60 = 1060, and row 2 at audio 60 gives 1120.
    vadavur_dtw_place_times(state, ctx->vocab, 0, 1, 1000, path);
    // The timestamp token takes no row of the path and keeps t_dtw at -1.
    EXPECT_EQ(state.result_segments[0].tokens[0].t_dtw, -1);
    EXPECT_EQ(state.result_segments[0].tokens[1].t_dtw, 1000 + 2 * 30);
    EXPECT_EQ(state.result_segments[0].tokens[2].t_dtw, 1000 + 2 * 60);
}

TEST(Dtw, TiesTakeTheAudioStep) {
    // One token row: every step is along the audio, and no token gets a time.
    const std::vector<float> x(5, 0.0f);
    // With a single row there is no token step to take, so all five points stay in row 0 and
    // advance along the audio.
    const auto path = vadavur_dtw_path(x.data(), 1, 5);
    ASSERT_EQ(path.size(), 5u);
    for (const auto &p : path) EXPECT_EQ(p.first, 0);

    // Equal costs everywhere: c0 = c1 can never win strictly, so from
    // (1,1) on the step is along the audio.
    const std::vector<float> flat(2 * 3, 0.0f);
    // The 2 x 3 all-zero case yields four points: one step down to row 1 at audio 0, then two
    // audio steps.
    const auto p2 = vadavur_dtw_path(flat.data(), 2, 3);
    const std::vector<std::pair<int32_t, int32_t>> want = {{0, 0}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(p2, want);
}

// ---- median filter ----------------------------------------------------------------------

namespace {

// Owns a scratch tesk context of 4 MiB by default (4u << 20 = 4194304 bytes) and frees it in the
// destructor. Tensors made in it have writable data, because the tests fill them through ->data
// directly.
struct ScratchCtx {
    tesk_context *ctx;
    explicit ScratchCtx(size_t bytes = 4u << 20) {
        tesk_init_params p = {bytes, nullptr, false};
        ctx = tesk_context_create(p);
    }
    ~ScratchCtx() { tesk_context_free(ctx); }
};

// Plans the graph for n_threads and allocates the work buffer the plan asks for, passing null when
// it needs none. The vector stays alive until the compute call returns.
tesk_status compute_on(tesk_cgraph *gf, int n_threads) {
    tesk_cplan plan = tesk_graph_plan(gf, n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    return tesk_graph_compute(gf, &plan);
}

// Median of width 7 along dimension 2, reflecting at the ends, in plain code.
float ref_median(const std::vector<float> &row, int64_t k) {
    // Mirrors indexes at both ends without repeating the edge element. For example, with n = 9 and
    // k = 0, offset -3 reads index 3; with k = 8, offset +3 reads index 2 * 8 - 11 = 5.
    const int64_t n = (int64_t)row.size();
    std::vector<float> w;
    for (int64_t off = -3; off <= 3; ++off) {
        int64_t idx = k + off;
        if (idx < 0) idx = -idx;
        if (idx >= n) idx = 2 * (n - 1) - idx;
        w.push_back(row[(size_t)idx]);
    }
    // After sorting the seven values, element 3 is the median.
    std::sort(w.begin(), w.end());
    return w[3];
}

}  // namespace

TEST(DtwMedianFilter, HandMadeRowReflectsAtBothEnds) {
    ScratchCtx c;
    // Check at k = 0: the window reads indexes 3,2,1,0,1,2,3, which hold 2,8,1,9,1,8,2. Sorted
    // they are 1,1,2,2,8,8,9, so the median is 2. At k = 8 the values 3,6,4,5,4,6,3 give 4.
    const float row[9] = {9, 1, 8, 2, 7, 3, 6, 4, 5};
    // Worked out by hand: windows at the ends mirror around the edge element.
    const float want[9] = {2, 7, 3, 6, 4, 5, 4, 5, 4};
    // Shape (1, 1, 9) puts the whole row along dimension 2, which is the axis the filter walks.
    tesk_tensor *a = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 1, 1, 9);
    memcpy(a->data, row, sizeof(row));
    // Only the address of width is handed to the operation, so the variable must stay in scope
    // until the graph has been computed.
    int width = 7;
    tesk_tensor *out = tesk_map_custom1(c.ctx, a, vadavur_median_filter, 1, &width);
    tesk_cgraph *gf = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(gf, out);
    // A wider node alongside: the filter then runs with every thread calling it.
    tesk_build_forward_expand(gf, tesk_add(c.ctx, a, a));
    ASSERT_EQ(compute_on(gf, 4), TESK_STATUS_SUCCESS);
    // Exact equality holds because a median only selects one of the input values and does no
    // arithmetic.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(((float *)out->data)[k], want[k]) << k;
}

// Each thread count gets a fresh context and fresh random data from the same generator.
TEST(DtwMedianFilter, PermutedInputMatchesReferenceForEveryThreadCount) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n_threads = 1; n_threads <= 8; ++n_threads) {
        ScratchCtx c;
        // Stored [audio, tokens, heads]; filtered as [heads, tokens, audio].
        const int64_t H = 3, T = 5, A = 11;
        // Base has ne = (A, T, H) = (11, 5, 3). Element (k, t, h) sits at (h * T + t) * A + k,
        // which is the index the reference rows read back.
        tesk_tensor *base = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, A, T, H);
        for (int64_t i = 0; i < A * T * H; ++i) ((float *)base->data)[i] = u(rng);
        // Permuting with (2, 1, 0, 3) swaps axes 0 and 2, giving ne = (H, T, A) over base's
        // unchanged data. The filter therefore has to follow strides along the audio axis.
        tesk_tensor *a = tesk_permute(c.ctx, base, 2, 1, 0, 3);
        ASSERT_EQ(a->ne[0], H);
        ASSERT_EQ(a->ne[2], A);
        int width = 7;
        tesk_tensor *out = tesk_map_custom1(c.ctx, a, vadavur_median_filter, 1, &width);
        tesk_cgraph *gf = tesk_new_graph(c.ctx);
        tesk_build_forward_expand(gf, out);
        // As in the hand-made test, a second node is placed beside the filter in the same graph.
        tesk_build_forward_expand(gf, tesk_scale(c.ctx, base, 2.0f));
        ASSERT_EQ(compute_on(gf, n_threads), TESK_STATUS_SUCCESS);
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t t = 0; t < T; ++t) {
                std::vector<float> row;
                for (int64_t k = 0; k < A; ++k) row.push_back(((float *)base->data)[(h * T + t) * A + k]);
                for (int64_t k = 0; k < A; ++k) {
                    // Reading through out->nb makes the comparison independent of how the output
                    // is laid out.
                    const float got =
                        *(float *)((char *)out->data + h * out->nb[0] + t * out->nb[1] + k * out->nb[2]);
                    // ASSERT stops at the first mismatch so that one bad layout does not produce
                    // hundreds of failures.
                    ASSERT_EQ(got, ref_median(row, k)) << h << " " << t << " " << k;
                }
            }
        }
    }
}

TEST(DtwMedianFilterDeathTest, RefusesRowsNotLongerThanTheWindow) {
    // The threadsafe style makes gtest re-run the test binary for each death check instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchCtx c;
    // ne[2] is 7, equal to the width, so the strict check filter_width < ne[2] fails.
    tesk_tensor *a = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, 2, 2, 7);
    memset(a->data, 0, tesk_nbytes(a));
    int width = 7;
    tesk_cgraph *gf = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(gf, tesk_map_custom1(c.ctx, a, vadavur_median_filter, 1, &width));
    EXPECT_DEATH(compute_on(gf, 1), "filter_width < a->ne\\[2\\]");
    int even = 4;
    tesk_cgraph *gf2 = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(gf2, tesk_map_custom1(c.ctx, a, vadavur_median_filter, 1, &even));
    // Width 4 passes the length check (4 < 7) and fails only on the odd-width rule, so each death
    // check isolates one precondition.
    EXPECT_DEATH(compute_on(gf2, 1), "filter_width % 2");
}

// The view's cell (i, j) is full[j * 5 + 2 + i]. Packed holds the same cells densely in the
// audio-major layout, so the backtrace on the view must give the same path as the plain path
// function.
TEST(Dtw, BacktraceReadsAStridedView) {
    // 2 token rows inside rows of 5 over 40 audio positions.
    ScratchCtx c;
    const int N = 2, M = 40, stride = 5, offset = 2;
    // The full tensor has ne = (5, 40): rows of 5 values, one row per audio position.
    tesk_tensor *full = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, stride, M);
    std::vector<float> packed((size_t)N * M);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int j = 0; j < M; ++j) {
        for (int i = 0; i < stride; ++i) ((float *)full->data)[j * stride + i] = u(rng);
        for (int i = 0; i < N; ++i)
            packed[(size_t)j * N + i] = ((float *)full->data)[j * stride + offset + i];
    }
    tesk_tensor *x = tesk_view_2d(c.ctx, full, N, M, full->nb[1], offset * sizeof(float));
    EXPECT_EQ(vadavur_dtw_backtrace(x), vadavur_dtw_path(packed.data(), N, M));
}

// ---- the whole alignment on a generated model ---------------------------------------------

namespace {

// Builds a generated model with the given vocabulary size and DTW timestamps turned on. Heads is a
// member because cp.dtw_aheads.heads points into it, which keeps the list alive for as long as the
// context.
struct AlignModel {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;
    std::vector<vadavur_ahead> heads;

    AlignModel(int32_t n_vocab, int32_t preset) {
        tesk_test::SpeechModelOptions opts;
        opts.n_vocab = n_vocab;
        opts.ftype = 0;
        bytes = tesk_test::speech_model_file(opts);
        vadavur_context_params cp = vadavur_context_params_defaults();
        cp.use_gpu = false;
        cp.flash_attn = false;
        cp.dtw_token_timestamps = true;
        cp.dtw_aheads_preset = preset;
        if (preset == VADAVUR_AHEADS_CUSTOM) {
            // The pairs are (text layer, head): heads 0 and 3 of layer 1 and head 2 of layer 0.
            // That makes three heads, the depth checked later on aheads_cross_QKs.
            heads = {{1, 0}, {0, 2}, {1, 3}};
            cp.dtw_aheads.n_heads = heads.size();
            cp.dtw_aheads.heads = heads.data();
        } else if (preset == VADAVUR_AHEADS_N_TOP_MOST) {
            cp.dtw_n_top = 2;
        }
        cp.dtw_mem_size = 16u << 20;
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), cp);
    }
    ~AlignModel() { vadavur_context_destroy(ctx); }
};

// Two segments of text tokens framed by timestamp tokens.
void put_segments(vadavur_state &state, const vadavur_vocab &vocab) {
    state.result_segments.clear();
    const std::vector<std::vector<int32_t>> ids = {
        {vocab.token_beg, 101, 2020, 303, vocab.token_beg + 20},
        {vocab.token_beg + 20, 4404, 55, 606, 7070, vocab.token_beg + 50},
    };
    for (const auto &seg_ids : ids) {
        vadavur_segment seg;
        for (int32_t id : seg_ids) {
            vadavur_token_data t;
            t.id = id;
            seg.tokens.push_back(t);
        }
        state.result_segments.push_back(seg);
    }
}

// Flattens t_dtw over all segments in order, so results can be compared as one vector.
std::vector<int64_t> t_dtw_of(const vadavur_state &state) {
    std::vector<int64_t> out;
    for (const auto &seg : state.result_segments)
        for (const auto &t : seg.tokens) out.push_back(t.t_dtw);
    return out;
}

// The token times worked out in plain code from the kept attention: each
// (audio position, head) row normalised over the tokens, the median of 7
// along the audio, the mean over heads negated, the text rows only.
std::vector<int64_t> reference_times(const vadavur_context &ctx, const vadavur_state &state, int sot_len,
                                     int n_audio_tokens, int seek) {
    const tesk_tensor *qks = state.aheads_cross_QKs;
    // The kept attention has ne = (T, n_audio, H); row (h, a) starts at (h * n_audio + a) * T.
    const int64_t T = qks->ne[0], n_audio = qks->ne[1], H = qks->ne[2];
    const std::vector<float> &src = state.aheads_cross_QKs_data;
    // norm[h][t][a]
    std::vector<std::vector<std::vector<float>>> norm(H, std::vector<std::vector<float>>(T));
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t a = 0; a < n_audio_tokens; ++a) {
            const float *row = src.data() + (h * n_audio + a) * T;
            // Each row is turned into a z-score over the T tokens, using population variance plus
            // 1e-9. Only the first n_audio_tokens audio positions are used.
            double mean = 0.0, var = 0.0;
            for (int64_t t = 0; t < T; ++t) mean += row[t];
            mean /= (double)T;
            for (int64_t t = 0; t < T; ++t) var += (row[t] - mean) * (row[t] - mean);
            var /= (double)T;
            for (int64_t t = 0; t < T; ++t)
                norm[h][t].push_back((float)((row[t] - mean) / std::sqrt(var + 1e-9)));
        }
    }
    // Rows sot_len .. T - 2 are kept: this drops the prefix and the final row.
    const int N = (int)T - sot_len - 1;
    std::vector<float> cost((size_t)N * n_audio_tokens);
    for (int i = 0; i < N; ++i) {
        for (int a = 0; a < n_audio_tokens; ++a) {
            double sum = 0.0;
            // Filtering each head along the audio, averaging the heads and then negating turns
            // strong attention into low cost. The cost is laid out audio-major, as in the path
            // test.
            for (int64_t h = 0; h < H; ++h) sum += ref_median(norm[h][sot_len + i], a);
            cost[(size_t)a * N + i] = (float)(-sum / (double)H);
        }
    }
    // Works on a copy with every t_dtw reset, so the times placed come only from this reference
    // path.
    vadavur_state copy;
    copy.result_segments = state.result_segments;
    for (auto &seg : copy.result_segments)
        for (auto &t : seg.tokens) t.t_dtw = -1;
    vadavur_dtw_place_times(copy, ctx.vocab, 0, (int)copy.result_segments.size(), seek,
                            vadavur_dtw_path(cost.data(), N, n_audio_tokens));
    return t_dtw_of(copy);
}
}  // namespace

TEST(DtwAlignment, TokenTimesAreMonotoneInsideTheWindowAndDeterministic) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    struct Case {
        int32_t n_vocab;
        int32_t preset;
        int seek;
        int n_frames;
    };
    const Case cases[] = {
        {51864, VADAVUR_AHEADS_CUSTOM, 0, 128},
        {51865, VADAVUR_AHEADS_N_TOP_MOST, 300, 100},  // multilingual: language token in the prefix
        {51864, VADAVUR_AHEADS_CUSTOM, 40, 3000},      // longer than the encoder saw: cut to 128
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // 600 random frames of 80 mel bins, shared by every case; set_mel takes the frame count first.
    std::vector<float> mel((size_t)80 * 600);
    for (float &v : mel) v = nd(rng);

    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << "vocab " << tc.n_vocab << " preset " << tc.preset);
        AlignModel m(tc.n_vocab, tc.preset);
        ASSERT_NE(m.ctx, nullptr);
        vadavur_state &state = *m.ctx->state;
        ASSERT_EQ(vadavur_set_mel(m.ctx, mel.data(), 600, 80), 0);
        ASSERT_EQ(vadavur_encode(m.ctx, tc.seek, 2), 0);

        std::vector<int64_t> first;
        for (int n_threads = 1; n_threads <= 8; ++n_threads) {
            put_segments(state, m.ctx->vocab);
            // The arguments are language "de", segments [0, 2), seek, window length in frames and
            // thread count.
            vadavur_dtw_token_timestamps(m.ctx, &state, "de", 0, 2, tc.seek, tc.n_frames, n_threads);
            const std::vector<int64_t> t = t_dtw_of(state);
            if (n_threads == 1) {
                first = t;
                // At most 128 frames are aligned. For example, seek 40 with 3000 frames gives end
                // = 168.
                const int64_t end = tc.seek + std::min(tc.n_frames, 128);
                int64_t prev = tc.seek;
                for (const auto &seg : state.result_segments) {
                    for (const auto &tok : seg.tokens) {
                        // Every id at or above token_eot, timestamps included, must stay untimed.
                        if (tok.id >= m.ctx->vocab.token_eot) {
                            EXPECT_EQ(tok.t_dtw, -1) << "special token " << tok.id;
                            continue;
                        }
                        EXPECT_GE(tok.t_dtw, prev) << "token " << tok.id;
                        EXPECT_LT(tok.t_dtw, end) << "token " << tok.id;
                        // Times fall on seek plus an even offset because one audio position spans
                        // two frames.
                        EXPECT_EQ((tok.t_dtw - tc.seek) % 2, 0);
                        prev = tok.t_dtw;
                    }
                }
                if (tc.n_vocab > 51864) {
                    EXPECT_EQ(state.lang_id, vadavur_lang_id("de"));
                }
                // Multilingual vocabularies add a language token to the prefix. The audio
                // positions are min(n_frames, 128) / 2: 64 for the first case, 50 for the second.
                const int sot_len = tc.n_vocab > 51864 ? 2 : 1;
                EXPECT_EQ(t,
                          reference_times(*m.ctx, state, sot_len, std::min(tc.n_frames, 128) / 2, tc.seek));
                // The heads' attention of every token over the audio is kept.
                ASSERT_NE(state.aheads_cross_QKs, nullptr);
                EXPECT_EQ(state.aheads_cross_QKs_data.size(), (size_t)tesk_nelements(state.aheads_cross_QKs));
                // Three custom heads, or eight under top-most selection with dtw_n_top = 2.
                EXPECT_EQ(state.aheads_cross_QKs->ne[2], tc.preset == VADAVUR_AHEADS_CUSTOM ? 3 : 8);
            } else {
                EXPECT_EQ(t, first) << "threads " << n_threads;
            }
        }
        // Running again on the same state gives the same times.
        put_segments(state, m.ctx->vocab);
        vadavur_dtw_token_timestamps(m.ctx, &state, "de", 0, 2, tc.seek, tc.n_frames, 3);
        EXPECT_EQ(t_dtw_of(state), first);
    }
}

TEST(DtwAlignment, WindowWithoutTextAndTooShortWindowGiveNoTimes) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    AlignModel m(51864, VADAVUR_AHEADS_CUSTOM);
    ASSERT_NE(m.ctx, nullptr);
    vadavur_state &state = *m.ctx->state;
    std::vector<float> mel((size_t)80 * 200, 0.25f);
    ASSERT_EQ(vadavur_set_mel(m.ctx, mel.data(), 200, 80), 0);
    ASSERT_EQ(vadavur_encode(m.ctx, 0, 2), 0);

    const auto only_timestamps = [&]() {
        // One segment holding only two timestamp tokens, so no text rows exist to align.
        state.result_segments.assign(1, vadavur_segment());
        for (int32_t id : {m.ctx->vocab.token_beg, m.ctx->vocab.token_beg + 9}) {
            vadavur_token_data t;
            t.id = id;
            state.result_segments[0].tokens.push_back(t);
        }
    };
    only_timestamps();
    vadavur_dtw_token_timestamps(m.ctx, &state, "en", 0, 1, 0, 128, 2);
    for (const auto &t : state.result_segments[0].tokens) EXPECT_EQ(t.t_dtw, -1);

    // 14 frames are 7 audio positions: no more than the filter's width.
    put_segments(state, m.ctx->vocab);
    // This matches the median filter's strict rule: a row of 7 is not longer than width 7.
    vadavur_dtw_token_timestamps(m.ctx, &state, "en", 0, 2, 0, 14, 2);
    for (int64_t t : t_dtw_of(state)) EXPECT_EQ(t, -1);
    // 16 frames are enough.
    vadavur_dtw_token_timestamps(m.ctx, &state, "en", 0, 2, 0, 16, 2);
    for (const auto &seg : state.result_segments)
        for (const auto &t : seg.tokens)
            if (t.id < m.ctx->vocab.token_eot) {
                EXPECT_GE(t.t_dtw, 0);
                EXPECT_LT(t.t_dtw, 16);
            }
}

// The driver aligns every window that made segments and reports the segments
// only afterwards, with their times set.
TEST(DtwAlignment, FullRunGivesEveryTextTokenATimeInsideTheAudio) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    AlignModel m(51864, VADAVUR_AHEADS_N_TOP_MOST);
    ASSERT_NE(m.ctx, nullptr);
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    std::vector<float> pcm(16000 * 3);
    for (float &v : pcm) v = nd(rng);

    struct Seen {
        const vadavur_vocab *vocab;
        int calls = 0;
        int untimed = 0;
    } seen{&m.ctx->vocab};
    vadavur_full_params p = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    p.n_threads = 2;
    // A zero increment leaves a single temperature rung, so each window is decoded once.
    p.temperature_inc = 0.0f;
    // A captureless lambda converts to the callback's function pointer. The Seen record travels
    // through the user data and counts text tokens still untimed when their segment is reported.
    p.new_segment_callback = [](vadavur_context *, vadavur_state *state, int i, void *ud) {
        Seen &s = *(Seen *)ud;
        s.calls++;
        for (const auto &t : state->result_segments[i].tokens)
            if (t.id < s.vocab->token_eot && t.t_dtw < 0) s.untimed++;
    };
    p.new_segment_callback_user_data = &seen;
    ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);

    const int n = vadavur_result_n_segments(m.ctx);
    // Each segment is reported exactly once.
    EXPECT_EQ(seen.calls, n);
    int n_text = 0;
    for (int i = 0; i < n; ++i) {
        for (const auto &t : m.ctx->state->result_segments[i].tokens) {
            if (t.id >= m.ctx->vocab.token_eot) continue;
            n_text++;
            EXPECT_GE(t.t_dtw, 0);
            // 48000 samples at 16 kHz are 3 s, which is 300 frames of 10 ms.
            EXPECT_LT(t.t_dtw, 300);
        }
    }
    // The seeded model writes text for this input; without it nothing was checked.
    EXPECT_GT(n_text, 0);
    EXPECT_EQ(seen.untimed, 0) << "a segment was reported before its tokens had times";
}

// ---- choice of alignment heads ---------------------------------------------------------------

TEST(DtwHeads, EachSelectionGivesTheHeadsOfItsLayer) {
    // Entries are (text layer, head). Layer 3 appears twice and layer 2 never.
    const vadavur_ahead custom[] = {{3, 1}, {0, 2}, {3, 0}, {1, 5}};
    vadavur_context_params cp = vadavur_context_params_defaults();
    cp.dtw_aheads.n_heads = 4;
    cp.dtw_aheads.heads = custom;
    cp.dtw_n_top = 2;
    using Heads = std::vector<uint32_t>;
    struct Case {
        int32_t preset;
        int il;
        Heads want;
    };
    const Case cases[] = {
        {VADAVUR_AHEADS_NONE, 3, {}},
        {VADAVUR_AHEADS_N_TOP_MOST, 1, {}},
        {VADAVUR_AHEADS_N_TOP_MOST, 2, {0, 1, 2}},
        {VADAVUR_AHEADS_N_TOP_MOST, 3, {0, 1, 2}},
        {VADAVUR_AHEADS_CUSTOM, 3, {1, 0}},  // layer 3 listed twice: both, in list order
        {VADAVUR_AHEADS_CUSTOM, 2, {}},
        {VADAVUR_AHEADS_CUSTOM, 1, {5}},
    };
    for (const Case &tc : cases) {
        cp.dtw_aheads_preset = tc.preset;
        // The arguments are 4 text layers of 3 heads. With dtw_n_top = 2, top-most selection takes
        // every head of layers 2 and 3 and none of layer 1, while the custom preset returns each
        // listed head of the layer in list order.
        EXPECT_EQ(vadavur_aheads_for_layer(cp, tc.il, 4, 3), tc.want)
            << "preset " << tc.preset << " layer " << tc.il;
    }
    // A model preset selects from its table entry the same way.
    for (const auto &entry : vadavur_aheads_presets) {
        cp.dtw_aheads_preset = entry.first;
        for (int il = 0; il < 32; ++il) {
            Heads want;
            for (size_t i = 0; i < entry.second.n_heads; ++i)
                if (entry.second.heads[i].n_text_layer == il)
                    want.push_back((uint32_t)entry.second.heads[i].n_head);
            EXPECT_EQ(vadavur_aheads_for_layer(cp, il, 32, 20), want)
                << "preset " << entry.first << " layer " << il;
        }
    }
}
