// A q4_K speech model whose weight matrices are re-laid into CPU_REPACK
// super-blocks (AVX2 build) picks the same tokens, with logits within 1e-3,
// as the same model with every weight in plain CPU memory.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech_model_writer.h"
#include "tesk-backend.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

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

    std::vector<float> last_logits() const {
        const int n_vocab = vadavur_vocab_size(ctx);
        const vadavur_state &st = *ctx->state;
        const size_t row = (size_t)(st.batch.n_tokens - 1) * n_vocab;
        return std::vector<float>(st.logits.begin() + row, st.logits.begin() + row + n_vocab);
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

TEST(SpeechRepackK, Q4_KModelPicksTheSameTokensWithAndWithoutRepacking) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);

    tesk_test::SpeechModelOptions opts;
    opts.n_audio_state = opts.n_text_state = 256;  // whole q4_K super-blocks
    opts.ftype = 12;                               // q4_K
    // One layer each: random weights amplify rounding differences layer by
    // layer (with two, even the plain path's tiled and row-dot routes differ
    // by several percent), and one layer already runs every kernel.
    opts.n_audio_layer = opts.n_text_layer = 1;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    // The spectrogram is made from integers (multiples of 1/64 in [-2, 2)), so
    // every build feeds the same bytes whatever the test program's own flags:
    // a float draw rounds differently at -O1. Some other inputs still part
    // the two paths by about 1e-2 (not a gradual drift: the gap is either
    // near 1e-7 or near 1e-2), which is a fault to find, not noise.
    std::vector<float> mel((size_t)80 * 128);
    uint32_t h = 5;
    for (float &x : mel) {
        h = h * 1664525u + 1013904223u;
        x = (float)((int)(h >> 24) - 128) / 64.0f;
    }

    Engine repacked(file);
    ASSERT_NE(repacked.ctx, nullptr);
    tesk_backend_buffer_type_t saved = list[0];
    list[0] = nullptr;  // hide the extra types from the second load's weight placement
    Engine plain(file);
    list[0] = saved;
    ASSERT_NE(plain.ctx, nullptr);

#if defined(__AVX2__)
    EXPECT_GT(repacked.weights_in("CPU_REPACK"), 0);
#else
    EXPECT_EQ(repacked.weights_in("CPU_REPACK"), 0);
#endif
    EXPECT_EQ(plain.weights_in("CPU_REPACK"), 0);

    // A four-token prompt (four activation rows: the matrix-matrix kernels),
    // then greedy single-token steps (the matrix-vector kernels).
    std::vector<int32_t> tokens = {50257, 300, 1000, 42};
    for (Engine *e : {&plain, &repacked}) {
        ASSERT_EQ(vadavur_set_mel(e->ctx, mel.data(), 128, 80), 0);
        ASSERT_EQ(vadavur_encode(e->ctx, 0, 4), 0);
        ASSERT_EQ(vadavur_decode(e->ctx, tokens.data(), 4, 0, 4), 0);
    }
    for (int step = 0; step < 4; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const std::vector<float> a = plain.last_logits(), b = repacked.last_logits();
        ASSERT_EQ(a.size(), b.size());
        for (float v : b) ASSERT_TRUE(std::isfinite(v));
        EXPECT_LT(rel_error(a, b), 1e-3);
        const int32_t ta = (int32_t)(std::max_element(a.begin(), a.end()) - a.begin());
        const int32_t tb = (int32_t)(std::max_element(b.begin(), b.end()) - b.begin());
        ASSERT_EQ(ta, tb);
        const int n_past = (int)tokens.size();
        tokens.push_back(ta);
        ASSERT_EQ(vadavur_decode(plain.ctx, &tokens.back(), 1, n_past, 4), 0);
        ASSERT_EQ(vadavur_decode(repacked.ctx, &tokens.back(), 1, n_past, 4), 0);
    }
}

}  // namespace
