// A q4_K speech model whose weight matrices are re-laid into CPU_REPACK
// super-blocks (AVX2 build) picks the same tokens, with logits within 1e-3,
// as the same model with every weight in plain CPU memory; and on random
// spectrograms every re-laid product of a run equals the plain one on the
// same activations.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "speech_model_writer.h"
#include "tesk-backend.h"
#include "tesk.h"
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

const bool kAvx2 =
#if defined(__AVX2__)
    true;
#else
    false;
#endif

double rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)a[i] * a[i];
    }
    return std::sqrt(num / (den > 0 ? den : 1.0));
}

// One layer each: random weights amplify rounding differences layer by layer
// (with two, even the plain path's tiled and row-dot routes differ by several
// percent), and one layer already runs every kernel. Made once for both tests.
const std::vector<uint8_t> &q4_K_model() {
    static const std::vector<uint8_t> file = [] {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_state = opts.n_text_state = 256;  // whole q4_K super-blocks
        opts.ftype = 12;                               // q4_K
        opts.n_audio_layer = opts.n_text_layer = 1;
        return tesk_test::speech_model_file(opts);
    }();
    return file;
}

TEST(SpeechRepackK, Q4_KModelPicksTheSameTokensWithAndWithoutRepacking) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);

    const std::vector<uint8_t> &file = q4_K_model();
    // The spectrogram is made from integers (multiples of 1/64 in [-2, 2)), so
    // every build feeds the same bytes whatever the test program's own flags:
    // a float draw rounds differently at -O1. On about half of random inputs
    // the logits of the two runs differ by about 1e-2 although every product
    // agrees on equal activations (next test): a last-bit difference crosses
    // a rounding point of the half-float keys and values or of the 8-bit
    // activations, one step there grows through the rest of the graph, and
    // the plain path alone does the same when a few of its own values move by
    // one bit. This input crosses none.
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

    if (kAvx2) {
        EXPECT_GT(repacked.weights_in("CPU_REPACK"), 0);
    } else {
        EXPECT_EQ(repacked.weights_in("CPU_REPACK"), 0);
    }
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

// Checks each re-laid q4_K product of a run as the scheduler shows it: the
// same activations times the same weight from the plain engine, computed by
// the plain path, must give the same outputs up to float rounding.
struct ProductCheck {
    const Engine *plain = nullptr;
    int products = 0;
    int64_t fewest_rows = INT64_MAX, most_rows = 0;
    double worst = 0.0;

    static bool in_repack(const tesk_tensor *t) {
        return t->op == TESK_OP_MUL_MAT && t->src[0]->buffer != nullptr &&
               strcmp(tesk_backend_buft_name(tesk_backend_buffer_get_type(t->src[0]->buffer)),
                      "CPU_REPACK") == 0;
    }

    static bool callback(tesk_tensor *t, bool ask, void *user_data) {
        if (ask) return in_repack(t);
        ProductCheck *pc = (ProductCheck *)user_data;
        pc->check(t);
        return true;
    }

    void check(const tesk_tensor *t) {
        const tesk_tensor *w = t->src[0], *x = t->src[1];
        SCOPED_TRACE(w->name);
        EXPECT_EQ(w->type, TESK_TYPE_Q4_K);
        ASSERT_TRUE(x->type == TESK_TYPE_F32 && tesk_is_contiguous(x) && tesk_is_contiguous(t));
        const auto it = plain->ctx->model.tensors.find(w->name);
        ASSERT_NE(it, plain->ctx->model.tensors.end());
        const tesk_tensor *wp = it->second;
        ASSERT_EQ(tesk_nbytes(wp), tesk_nbytes(w));

        tesk_init_params p = {tesk_nbytes(wp) + 2 * tesk_nbytes(t) + tesk_nbytes(x) + tesk_graph_overhead() +
                                  4 * tesk_tensor_overhead() + 1024,
                              nullptr, false};
        tesk_context *ctx = tesk_context_create(p);
        tesk_tensor *wc = tesk_new_tensor_2d(ctx, wp->type, wp->ne[0], wp->ne[1]);
        memcpy(wc->data, wp->data, tesk_nbytes(wp));
        tesk_tensor *xc = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
        memcpy(xc->data, x->data, tesk_nbytes(x));
        tesk_tensor *ref = tesk_mul_mat(ctx, wc, xc);
        tesk_cgraph *g = tesk_new_graph(ctx);
        tesk_build_forward_expand(g, ref);
        ASSERT_EQ(compute_graph(g, 2), TESK_STATUS_SUCCESS);
        const int64_t n = tesk_nelements(t);
        ASSERT_EQ(tesk_nelements(ref), n);
        const float *a = (const float *)ref->data, *b = (const float *)t->data;
        const std::vector<float> va(a, a + n), vb(b, b + n);
        const double e = rel_error(va, vb);
        EXPECT_LT(e, 1e-5);
        tesk_context_free(ctx);

        worst = std::max(worst, e);
        products++;
        fewest_rows = std::min(fewest_rows, x->ne[1]);
        most_rows = std::max(most_rows, x->ne[1]);
    }
};

// Random spectrograms: the products are checked one by one, not through the
// logits, which a single rounding step anywhere upstream can move by 1e-2.
TEST(SpeechRepackK, EveryRepackedProductEqualsThePlainOneOnTheSameActivations) {
    if (!kAvx2) GTEST_SKIP() << "nothing is re-laid without AVX2";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    const std::vector<uint8_t> &file = q4_K_model();
    Engine repacked(file);
    ASSERT_NE(repacked.ctx, nullptr);
    tesk_backend_buffer_type_t saved = list[0];
    list[0] = nullptr;
    Engine plain(file);
    list[0] = saved;
    ASSERT_NE(plain.ctx, nullptr);

    ProductCheck pc;
    pc.plain = &plain;
    vadavur_state &st = *repacked.ctx->state;
    for (vadavur_sched *s : {&st.sched_encode, &st.sched_cross, &st.sched_decode})
        tesk_backend_sched_set_eval_callback(s->sched, ProductCheck::callback, &pc);

    // Seeds 2 and 3 once parted the two runs' logits by about 1e-2; any draw
    // will do here, the products need no particular input.
    for (uint32_t seed : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
        std::vector<float> mel((size_t)80 * 128);
        for (float &x : mel) x = dist(rng);
        ASSERT_EQ(vadavur_set_mel(repacked.ctx, mel.data(), 128, 80), 0);
        ASSERT_EQ(vadavur_encode(repacked.ctx, 0, 3), 0);
        std::vector<int32_t> tokens = {50257, 300, 1000, 42, 7};
        ASSERT_EQ(vadavur_decode(repacked.ctx, tokens.data(), 5, 0, 4), 0);  // one group of four and one row
        ASSERT_EQ(vadavur_decode(repacked.ctx, tokens.data() + 4, 1, 5, 4), 0);
    }
    // The encoder's and the decoder's products, matrix-matrix and matrix-vector.
    EXPECT_GE(pc.products, 2 * 8);
    EXPECT_EQ(pc.fewest_rows, 1);
    EXPECT_GE(pc.most_rows, 64);
    printf("%d re-laid products checked, largest relative difference %.3g\n", pc.products, pc.worst);
}

}  // namespace
