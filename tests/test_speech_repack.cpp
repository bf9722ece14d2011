// A q4_0 speech model whose weight matrices are re-laid into CPU_REPACK
// tiles (AVX2 build) gives the logits of the same model with every weight in
// plain CPU memory; the compat build places no weight there.
#include <gtest/gtest.h>
#include <string.h>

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

    std::vector<float> logits_after(const std::vector<float> &mel, int n_len) {
        const int32_t tokens[4] = {50257, 300, 1000, 42};
        if (vadavur_set_mel(ctx, mel.data(), n_len, 80) != 0 || vadavur_encode(ctx, 0, 4) != 0) return {};
        if (vadavur_decode(ctx, tokens, 4, 0, 4) != 0) return {};
        const int n_vocab = vadavur_vocab_size(ctx);
        const vadavur_state &st = *ctx->state;
        const int n_tokens = st.batch.n_tokens;
        return std::vector<float>(st.logits.begin() + (size_t)(n_tokens - 1) * n_vocab,
                                  st.logits.begin() + (size_t)n_tokens * n_vocab);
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

double rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)a[i] * a[i];
    }
    return std::sqrt(num / (den > 0 ? den : 1.0));
}

TEST(SpeechRepack, Q4_0ModelGivesTheSameLogitsWithAndWithoutRepacking) {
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

    const std::vector<float> a = plain.logits_after(mel, 128);
    const std::vector<float> b = repacked.logits_after(mel, 128);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (float v : b) ASSERT_TRUE(std::isfinite(v));
    // Same integer sums per block; only the order of float additions differs.
    EXPECT_LT(rel_error(a, b), 1e-3);
}

}  // namespace
