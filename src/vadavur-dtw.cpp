// Token alignment by dynamic time warping: the cheapest monotonic path
// through a token x audio-position cost matrix, and the placement of token
// times along that path.
#include <limits>

#include "vadavur-driver.h"
#include "vadavur-log.h"

std::vector<std::pair<int32_t, int32_t>> vadavur_dtw_path(const float *x, int n_tokens, int n_audio) {
    const int N = n_tokens;
    const int M = n_audio;
    const size_t stride = (size_t)N + 1;
    std::vector<float> cost(stride * (M + 1), std::numeric_limits<float>::infinity());
    std::vector<int32_t> trace(stride * (M + 1), -1);
    auto at = [stride](int i, int j) { return (size_t)j * stride + i; };
    cost[at(0, 0)] = 0.0f;

    for (int j = 1; j <= M; ++j) {
        for (int i = 1; i <= N; ++i) {
            const float c0 = cost[at(i - 1, j - 1)];
            const float c1 = cost[at(i - 1, j)];
            const float c2 = cost[at(i, j - 1)];
            float c;
            int32_t t;
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;  // ties and NaNs go this way
                t = 2;
            }
            cost[at(i, j)] = x[(size_t)(j - 1) * N + (i - 1)] + c;
            trace[at(i, j)] = t;
        }
    }
    for (int j = 0; j <= M; ++j) {
        trace[at(0, j)] = 2;
    }
    for (int i = 0; i <= N; ++i) {
        trace[at(i, 0)] = 1;
    }

    std::vector<std::pair<int32_t, int32_t>> path;
    int i = N;
    int j = M;
    while (i > 0 || j > 0) {
        path.emplace_back(i - 1, j - 1);
        switch (trace[at(i, j)]) {
            case 0:
                --i;
                --j;
                break;
            case 1:
                --i;
                break;
            case 2:
                --j;
                break;
            default:
                VADAVUR_ASSERT(0);
        }
    }
    // The walk went from the end; the path runs from the start.
    std::vector<std::pair<int32_t, int32_t>> out(path.rbegin(), path.rend());
    return out;
}

void vadavur_dtw_place_times(vadavur_state &state, const vadavur_vocab &vocab, int i_segment, int n_segments,
                             int seek, const std::vector<std::pair<int32_t, int32_t>> &path) {
    int seg = i_segment;
    size_t tok = 0;
    auto next_text_token = [&]() -> vadavur_token_data * {
        while (seg < i_segment + n_segments) {
            auto &tokens = state.result_segments[seg].tokens;
            while (tok < tokens.size()) {
                auto &t = tokens[tok++];
                if (t.id < vocab.token_eot) {
                    return &t;
                }
            }
            ++seg;
            tok = 0;
        }
        return nullptr;
    };
    int32_t last = 0;
    for (const auto &step : path) {
        if (step.first != last) {
            last = step.first;
            vadavur_token_data *t = next_text_token();
            if (t == nullptr) {
                return;
            }
            t->t_dtw = seek + 2 * (int64_t)step.second;
        }
    }
}
