// A q4_0 speech model whose weight matrices are re-laid into CPU_REPACK
// groups (AVX2 build) decodes the same tokens, with the same logits, as the
// model with every weight in plain CPU memory; the compat build places no
// weight there.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "speech_model_writer.h"
#include "tesk-backend.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

using tesk_test::SpeechModelOptions;

namespace {

struct Engine {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;

    explicit Engine(const std::vector<uint8_t> &file) : bytes(file) {
        vadavur_context_params p = vadavur_context_params_defaults();
        p.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), p);
    }
    ~Engine() { vadavur_context_destroy(ctx); }

    // Logits of the last prompt token, then of each greedy step after it.
    std::vector<std::vector<float>> greedy_logits(const std::vector<float> &mel, int n_len, int steps,
                                                  std::vector<int32_t> *tokens) {
        std::vector<std::vector<float>> out;
        std::vector<int32_t> prompt = {50257, 300, 1000, 42};
        if (vadavur_set_mel(ctx, mel.data(), n_len, 80) != 0 || vadavur_encode(ctx, 0, 4) != 0) return out;
        if (vadavur_decode(ctx, prompt.data(), (int)prompt.size(), 0, 4) != 0) return out;
        const int n_vocab = vadavur_vocab_size(ctx);
        int pos = (int)prompt.size();
        for (int step = 0;; step++) {
            const vadavur_state &st = *ctx->state;
            const int n_tokens = st.batch.n_tokens;
            out.emplace_back(st.logits.begin() + (size_t)(n_tokens - 1) * n_vocab,
                             st.logits.begin() + (size_t)n_tokens * n_vocab);
            if (step == steps) break;
            const std::vector<float> &l = out.back();
            const int32_t next = (int32_t)(std::max_element(l.begin(), l.end()) - l.begin());
            tokens->push_back(next);
            if (vadavur_decode(ctx, &next, 1, pos++, 4) != 0) return {};
        }
        return out;
    }

    int weights_in(const char *buft_name) const {
        int n = 0;
        for (const auto &kv : ctx->model.tensors) {
            const tesk_tensor *t = kv.second;
            if (t->buffer != nullptr &&
                strcmp(tesk_backend_buft_name(tesk_backend_buffer_get_type(t->buffer)), buft_name) == 0)
                n++;
        }
        return n;
    }
};

// The CPU device's null-terminated list of extra buffer types, as the speech
// engine reads it when it places weights.
tesk_backend_buffer_type_t *extra_list() {
    tesk_backend_dev_t cpu = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    using fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
    auto get = (fn)tesk_backend_reg_get_proc_address(tesk_backend_dev_backend_reg(cpu),
                                                     "tesk_backend_dev_get_extra_bufts");
    return get != nullptr ? get(cpu) : nullptr;
}

// The largest difference relative to the largest magnitude.
double rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double diff = 0.0, mag = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        diff = std::max(diff, std::fabs((double)a[i] - b[i]));
        mag = std::max(mag, std::fabs((double)a[i]));
    }
    return diff / (mag > 0 ? mag : 1.0);
}

TEST(SpeechRepack, Q4_0ModelDecodesTheSameTokensWithAndWithoutRepacking) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);

    SpeechModelOptions opts;
    opts.n_audio_state = opts.n_text_state = 64;
    opts.ftype = 2;  // q4_0
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    std::vector<float> mel((size_t)80 * 128);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (float &x : mel) x = nd(rng);

    Engine repacked(file);
    ASSERT_NE(repacked.ctx, nullptr);

    // Hide the extra types from the weight placement for the second load.
    tesk_backend_buffer_type_t saved = list[0];
    list[0] = nullptr;
    Engine plain(file);
    list[0] = saved;
    ASSERT_NE(plain.ctx, nullptr);

#if defined(__AVX2__)
    EXPECT_GT(repacked.weights_in("CPU_REPACK"), 0);
#else
    EXPECT_EQ(repacked.weights_in("CPU_REPACK"), 0);
#endif
    EXPECT_EQ(plain.weights_in("CPU_REPACK"), 0);

    std::vector<int32_t> tokens_plain, tokens_repacked;
    const auto a = plain.greedy_logits(mel, 128, 4, &tokens_plain);
    const auto b = repacked.greedy_logits(mel, 128, 4, &tokens_repacked);
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(tokens_repacked, tokens_plain);
    for (size_t step = 0; step < a.size(); step++) {
        ASSERT_EQ(a[step].size(), b[step].size());
        for (float v : b[step]) ASSERT_TRUE(std::isfinite(v));
        // The integer block sums are the same; the float sums differ in
        // order, and now and then that moves an activation across an 8-bit
        // rounding edge. This random-weight model magnifies such a step: a
        // change of one part in a million in its input moves its logits by
        // about 1e-2 as well, so that is the bound here.
        EXPECT_LT(rel_error(a[step], b[step]), 2e-2) << "step " << step;
    }
}

}  // namespace
