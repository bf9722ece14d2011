// What the re-laid speech model tests share: an engine loaded from a model
// file with or without the CPU's extra buffer types, greedy logits, an
// integer-made spectrogram, the comparison of two runs' logits, and a check
// of every re-laid product against the plain path on the same activations.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "tesk-backend.h"
#include "tesk.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

namespace repack_test {

// The CPU device's null-terminated list of extra buffer types, as the speech
// engine reads it when it places weights.
inline tesk_backend_buffer_type_t *extra_list() {
    tesk_backend_dev_t cpu = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) return nullptr;
    using fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
    auto get = (fn)tesk_backend_reg_get_proc_address(tesk_backend_dev_backend_reg(cpu),
                                                     "tesk_backend_dev_get_extra_bufts");
    return get != nullptr ? get(cpu) : nullptr;
}

struct Engine {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;

    // plain: every weight in plain CPU memory (the extra types are hidden
    // from the weight placement while the model loads).
    Engine(const std::vector<uint8_t> &file, bool plain) : bytes(file) {
        tesk_backend_buffer_type_t *list = plain ? extra_list() : nullptr;
        tesk_backend_buffer_type_t saved = list != nullptr ? list[0] : nullptr;
        if (list != nullptr) list[0] = nullptr;
        vadavur_context_params p = vadavur_context_params_defaults();
        p.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), p);
        if (list != nullptr) list[0] = saved;
    }
    ~Engine() { vadavur_context_destroy(ctx); }

    // Logits of the last prompt token, then of each greedy step after it
    // (empty if a call fails).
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

// The largest difference relative to the largest magnitude.
inline double max_rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double diff = 0.0, mag = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        diff = std::max(diff, std::fabs((double)a[i] - b[i]));
        mag = std::max(mag, std::fabs((double)a[i]));
    }
    return diff / (mag > 0 ? mag : 1.0);
}

// The norm of the difference relative to the norm of a.
inline double rms_rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)a[i] * a[i];
    }
    return std::sqrt(num / (den > 0 ? den : 1.0));
}

// An 80-band spectrogram of n frames made from integers (multiples of 1/64
// in [-2, 2)), so every build feeds the same bytes whatever the test
// program's own flags: a float draw rounds differently at -O1.
inline std::vector<float> integer_spectrogram(uint32_t seed, int n_frames) {
    std::vector<float> mel((size_t)80 * n_frames);
    uint32_t h = seed;
    for (float &x : mel) {
        h = h * 1664525u + 1013904223u;
        x = (float)((int)(h >> 24) - 128) / 64.0f;
    }
    return mel;
}

// The plain and the re-laid run picked the same tokens, and every step's
// logits are finite and within bound of the plain ones by the given measure.
inline void expect_same_decoding(const std::vector<std::vector<float>> &a,
                                 const std::vector<std::vector<float>> &b,
                                 const std::vector<int32_t> &tokens_a, const std::vector<int32_t> &tokens_b,
                                 double (*measure)(const std::vector<float> &, const std::vector<float> &),
                                 double bound) {
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(tokens_b, tokens_a);
    for (size_t step = 0; step < a.size(); step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        ASSERT_EQ(a[step].size(), b[step].size());
        for (float v : b[step]) ASSERT_TRUE(std::isfinite(v));
        EXPECT_LT(measure(a[step], b[step]), bound);
    }
}

// Checks each re-laid product of a run as the scheduler shows it: the same
// activations times the same weight from the plain engine, computed by the
// plain path, must give the same outputs up to float rounding.
struct ProductCheck {
    const Engine *plain = nullptr;
    tesk_type weight_type = TESK_TYPE_COUNT;
    int products = 0;
    int64_t fewest_rows = INT64_MAX, most_rows = 0;
    double worst = 0.0;

    // Asks to see every product whose weight sits in the re-laid buffer type
    // of the scheduler's engine: encode, cross and decode.
    void watch(vadavur_state &st) {
        for (vadavur_sched *s : {&st.sched_encode, &st.sched_cross, &st.sched_decode})
            tesk_backend_sched_set_eval_callback(s->sched, ProductCheck::callback, this);
    }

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
        EXPECT_EQ(w->type, weight_type);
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
        const double e = rms_rel_error(va, vb);
        EXPECT_LT(e, 1e-5);
        tesk_context_free(ctx);

        worst = std::max(worst, e);
        products++;
        fewest_rows = std::min(fewest_rows, x->ne[1]);
        most_rows = std::max(most_rows, x->ne[1]);
    }
};

// Runs the model on two random spectrograms, an encoder window and a decoder
// step of five tokens (one group of four activation rows and one row) then
// one token, with every re-laid product checked as it is computed. The
// products are checked one by one, not through the logits, which a single
// rounding step anywhere upstream (an activation crossing an 8-bit rounding
// point, a key crossing a half-float one) can move by 1e-2.
inline void check_every_product(const std::vector<uint8_t> &file, tesk_type weight_type) {
    Engine repacked(file, false), plain(file, true);
    ASSERT_NE(repacked.ctx, nullptr);
    ASSERT_NE(plain.ctx, nullptr);
    ProductCheck pc;
    pc.plain = &plain;
    pc.weight_type = weight_type;
    pc.watch(*repacked.ctx->state);
    for (uint32_t seed : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
        std::vector<float> mel((size_t)80 * 128);
        for (float &x : mel) x = dist(rng);
        ASSERT_EQ(vadavur_set_mel(repacked.ctx, mel.data(), 128, 80), 0);
        ASSERT_EQ(vadavur_encode(repacked.ctx, 0, 3), 0);
        std::vector<int32_t> tokens = {50257, 300, 1000, 42, 7};
        ASSERT_EQ(vadavur_decode(repacked.ctx, tokens.data(), 5, 0, 4), 0);
        ASSERT_EQ(vadavur_decode(repacked.ctx, tokens.data() + 4, 1, 5, 4), 0);
    }
    // The encoder's and the decoder's products, matrix-matrix and matrix-vector.
    EXPECT_GE(pc.products, 2 * 8);
    EXPECT_EQ(pc.fewest_rows, 1);
    EXPECT_GE(pc.most_rows, 64);
    printf("%d re-laid products checked, largest relative difference %.3g\n", pc.products, pc.worst);
}

}  // namespace repack_test
