// Token alignment by dynamic time warping: the cost matrix made from the
// alignment heads' cross-attention (normalised, median-filtered, averaged
// over heads), the cheapest monotonic path through it, and the placement of
// token times along that path.
#include <algorithm>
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

std::vector<std::pair<int32_t, int32_t>> vadavur_dtw_backtrace(const tesk_tensor *x) {
    TESK_ASSERT(tesk_n_dims(x) == 2);
    TESK_ASSERT(x->type == TESK_TYPE_F32);
    const int64_t N = x->ne[0];
    const int64_t M = x->ne[1];
    // The path search reads a packed matrix; x may be a view with wider rows.
    std::vector<float> packed((size_t)(N * M));
    for (int64_t j = 0; j < M; ++j) {
        for (int64_t i = 0; i < N; ++i) {
            packed[(size_t)(j * N + i)] =
                *(const float *)((const char *)x->data + j * x->nb[1] + i * x->nb[0]);
        }
    }
    return vadavur_dtw_path(packed.data(), (int)N, (int)M);
}

void vadavur_median_filter(tesk_tensor *dst, const tesk_tensor *a, int ith, int nth, void *userdata) {
    (void)nth;
    if (ith != 0) {
        return;
    }
    const int filter_width = *(const int *)userdata;
    TESK_ASSERT(filter_width < a->ne[2]);
    TESK_ASSERT(filter_width % 2);
    TESK_ASSERT(tesk_n_dims(a) == 3);
    TESK_ASSERT(a->type == TESK_TYPE_F32);

    const int64_t n = a->ne[2];
    const int half = filter_width / 2;
    std::vector<float> window(filter_width);
    for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
            const char *src = (const char *)a->data + i0 * a->nb[0] + i1 * a->nb[1];
            char *out = (char *)dst->data + i0 * dst->nb[0] + i1 * dst->nb[1];
            for (int64_t k = 0; k < n; ++k) {
                for (int off = -half; off <= half; ++off) {
                    int64_t idx = k + off;
                    // Reflect at both ends, the edge itself not repeated.
                    if (idx < 0) {
                        idx = -idx;
                    } else if (idx >= n) {
                        idx = 2 * (n - 1) - idx;
                    }
                    window[off + half] = *(const float *)(src + idx * a->nb[2]);
                }
                std::sort(window.begin(), window.end());
                *(float *)(out + k * dst->nb[2]) = window[half];
            }
        }
    }
}

void vadavur_dtw_token_timestamps(vadavur_context *ctx, vadavur_state *state, const char *language,
                                  int i_segment, int n_segments, int seek, int n_frames, int n_threads) {
    const int n_audio_ctx =
        state->exp_n_audio_ctx >= 1 ? state->exp_n_audio_ctx : ctx->model.hparams.n_audio_ctx;
    // With a reduced audio context the encoder saw only the first
    // 2 x n_audio_ctx columns of the window: align over those.
    n_frames = std::min(n_frames, n_audio_ctx * 2);
    VADAVUR_ASSERT(n_frames <= n_audio_ctx * 2);
    VADAVUR_ASSERT(ctx->params.dtw_aheads_preset != VADAVUR_AHEADS_NONE);

    // The width of the median filter over audio positions.
    int filter_width = 7;
    // The filter needs more audio positions than its width; a window this
    // short (a tail of the recording) keeps its tokens without times.
    if (n_frames / 2 <= filter_width) {
        vadavur_log_emit(TESK_LOG_LEVEL_INFO,
                         "%s: window of %d frames is too short to align; no token times\n",
                         "vadavur_dtw_token_timestamps", n_frames);
        return;
    }

    tesk_init_params params = {ctx->params.dtw_mem_size, nullptr, false};
    tesk_context *gctx = tesk_context_create(params);
    VADAVUR_ASSERT(gctx != nullptr);

    const vadavur_vocab &vocab = ctx->vocab;

    // The window's text as the decoder saw it: start of transcript, the
    // language, no timestamps, the text tokens, end of text.
    std::vector<int32_t> tokens;
    tokens.push_back(vocab.token_sot);
    if (vocab.n_vocab > 51864) {
        // The driver always passes a known language; an unknown one keeps the
        // state's id rather than naming a token outside the language range.
        const int lang_id = language ? vadavur_lang_id(language) : -1;
        if (lang_id >= 0) {
            state->lang_id = lang_id;
        }
        tokens.push_back(vocab.token_sot + 1 + state->lang_id);
    }
    const int sot_sequence_length = (int)tokens.size();
    tokens.push_back(vocab.token_not);
    for (int i = i_segment; i < i_segment + n_segments; ++i) {
        for (const vadavur_token_data &t : state->result_segments[i].tokens) {
            if (t.id < vocab.token_eot) {
                tokens.push_back(t.id);
            }
        }
    }
    tokens.push_back(vocab.token_eot);
    // The batch holds n_text_ctx tokens; more would be written past its end.
    VADAVUR_ASSERT((int)tokens.size() <= ctx->model.hparams.n_text_ctx);

    vadavur_kv_cache_clear(state->kv_self);
    vadavur_batch_fill(state->batch, tokens.data(), (int)tokens.size(), 0);
    vadavur_kv_cache_drop_from(state->kv_self, 0);
    if (!vadavur_run_decoder(*ctx, *state, state->batch, n_threads, true, nullptr, nullptr)) {
        vadavur_log_emit(TESK_LOG_LEVEL_INFO, "DECODER FAILED\n");
        VADAVUR_ASSERT(0);
    }

    const int n_audio_tokens = n_frames / 2;
    VADAVUR_ASSERT(state->aheads_cross_QKs != nullptr);
    VADAVUR_ASSERT(n_audio_tokens <= state->aheads_cross_QKs->ne[1]);
    VADAVUR_ASSERT(state->aheads_cross_QKs->type == TESK_TYPE_F32);
    VADAVUR_ASSERT(tesk_is_contiguous(state->aheads_cross_QKs));

    const tesk_tensor *qks = state->aheads_cross_QKs;
    const int64_t n_tokens = qks->ne[0];
    const int64_t n_audio = qks->ne[1];
    const int64_t n_heads = qks->ne[2];
    state->aheads_cross_QKs_data.resize((size_t)tesk_nelements(qks));
    tesk_backend_tensor_get(qks, state->aheads_cross_QKs_data.data(), 0, tesk_nbytes(qks));

    // One row of token weights per (audio position, head), cut to the window.
    tesk_tensor *w = tesk_new_tensor_3d(gctx, TESK_TYPE_F32, n_tokens, n_audio_tokens, n_heads);
    float *w_data = (float *)w->data;
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t a = 0; a < n_audio_tokens; ++a) {
            std::copy_n(state->aheads_cross_QKs_data.data() + (size_t)((h * n_audio + a) * n_tokens),
                        (size_t)n_tokens, w_data + (size_t)((h * n_audio_tokens + a) * n_tokens));
        }
    }

    // Normalise over tokens, filter along the audio, average the heads; the
    // negation makes strong attention cheap for the path search.
    w = tesk_norm(gctx, w, 1e-9f);
    w = tesk_permute(gctx, tesk_permute(gctx, w, 2, 1, 0, 3), 0, 2, 1, 3);
    w = tesk_map_custom1(gctx, w, vadavur_median_filter, 1, &filter_width);
    w = tesk_mean(gctx, w);
    w = tesk_scale(gctx, w, -1.0f);
    w = tesk_reshape_2d(gctx, w, w->ne[1], w->ne[2]);
    // Only the text rows take part: not the start sequence, not end of text.
    w = tesk_view_2d(gctx, w, w->ne[0] - sot_sequence_length - 1, w->ne[1], w->nb[1],
                     (size_t)sot_sequence_length * w->nb[0]);

    tesk_cgraph *gf = tesk_new_graph(gctx);
    tesk_build_forward_expand(gf, w);
    tesk_backend_t backend = tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_CPU, nullptr);
    VADAVUR_ASSERT(backend != nullptr);
    const tesk_status status = tesk_backend_graph_compute(backend, gf);
    tesk_backend_free(backend);
    VADAVUR_ASSERT(status == TESK_STATUS_SUCCESS);

    const std::vector<std::pair<int32_t, int32_t>> path = vadavur_dtw_backtrace(w);
    vadavur_dtw_place_times(*state, vocab, i_segment, n_segments, seek, path);

    tesk_context_free(gctx);
}
