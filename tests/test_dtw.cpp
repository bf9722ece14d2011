// Dynamic-time-warping path and the placement of token times along it.
#include <gtest/gtest.h>

#include "tiny_vocab.h"
#include "vadavur-driver.h"

using tesk_test::make_tiny_context;

TEST(Dtw, PathIsMonotonicAndFollowsCheapCells) {
    // 3 token rows over 100 audio positions: row 0 is cheap early, row 1 in
    // the middle, row 2 late.
    const int N = 3, M = 100;
    std::vector<float> x((size_t)N * M, 1.0f);
    for (int a = 0; a < M; ++a) {
        const int cheap = a < 30 ? 0 : a < 60 ? 1 : 2;
        x[(size_t)a * N + cheap] = 0.0f;
    }
    const auto path = vadavur_dtw_path(x.data(), N, M);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), std::make_pair(0, 0));
    EXPECT_EQ(path.back(), std::make_pair(N - 1, M - 1));
    for (size_t k = 1; k < path.size(); ++k) {
        EXPECT_GE(path[k].first, path[k - 1].first);
        EXPECT_GE(path[k].second, path[k - 1].second);
        EXPECT_LE(path[k].first - path[k - 1].first, 1);
    }
    int first1 = -1, first2 = -1;
    for (const auto &p : path) {
        if (p.first == 1 && first1 < 0) first1 = p.second;
        if (p.first == 2 && first2 < 0) first2 = p.second;
    }
    EXPECT_EQ(first1, 30);
    EXPECT_EQ(first2, 60);

    // Two text tokens get the times of the first path rows with indexes 1 and 2.
    auto ctx = make_tiny_context();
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
    vadavur_dtw_place_times(state, ctx->vocab, 0, 1, 1000, path);
    EXPECT_EQ(state.result_segments[0].tokens[0].t_dtw, -1);
    EXPECT_EQ(state.result_segments[0].tokens[1].t_dtw, 1000 + 2 * 30);
    EXPECT_EQ(state.result_segments[0].tokens[2].t_dtw, 1000 + 2 * 60);
}

TEST(Dtw, TiesTakeTheAudioStep) {
    // One token row: every step is along the audio, and no token gets a time.
    const std::vector<float> x(5, 0.0f);
    const auto path = vadavur_dtw_path(x.data(), 1, 5);
    ASSERT_EQ(path.size(), 5u);
    for (const auto &p : path) EXPECT_EQ(p.first, 0);

    // Equal costs everywhere: c0 = c1 can never win strictly, so from
    // (1,1) on the step is along the audio.
    const std::vector<float> flat(2 * 3, 0.0f);
    const auto p2 = vadavur_dtw_path(flat.data(), 2, 3);
    const std::vector<std::pair<int32_t, int32_t>> want = {{0, 0}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(p2, want);
}
