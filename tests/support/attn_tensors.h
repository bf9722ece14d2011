// Test helpers of the attention and convolution kernel tests: a tensor
// context that frees itself, element access by index in any plain type,
// random fills, and a graph computed on a chosen number of threads.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "tesk-cpu.h"
#include "tesk.h"

namespace attn_test {

struct Context {
    explicit Context(size_t bytes) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
    }
    ~Context() { tesk_context_free(ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    tesk_context *ctx;
};

inline char *element(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline float get(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            return tesk_fp16_to_fp32(*(const tesk_fp16_t *)p);
        case TESK_TYPE_BF16:
            return tesk_bf16_to_fp32(*(const tesk_bf16_t *)p);
        case TESK_TYPE_F32:
            return *(const float *)p;
        default:
            ADD_FAILURE() << "no element access for " << tesk_type_name(t->type);
            return 0.0f;
    }
}

inline void set(tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float v) {
    char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            *(tesk_fp16_t *)p = tesk_fp32_to_fp16(v);
            break;
        case TESK_TYPE_BF16:
            *(tesk_bf16_t *)p = tesk_fp32_to_bf16(v);
            break;
        case TESK_TYPE_F32:
            *(float *)p = v;
            break;
        default:
            ADD_FAILURE() << "no element access for " << tesk_type_name(t->type);
    }
}

template <typename F>
inline void for_each_index(const tesk_tensor *t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) f(i0, i1, i2, i3);
}

inline void fill_uniform(tesk_tensor *t, std::mt19937 &rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    for_each_index(
        t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, i0, i1, i2, i3, dist(rng)); });
}

// Every byte of the tensor's data set to a pattern that reads as NaN in F32
// and F16, so that elements a kernel forgets to write stand out.
inline void poison(tesk_tensor *t) {
    memset(t->data, 0xFF, tesk_nbytes(t));
}

// The elements in index order, as floats.
inline std::vector<float> snapshot(const tesk_tensor *t) {
    std::vector<float> v;
    for_each_index(
        t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { v.push_back(get(t, i0, i1, i2, i3)); });
    return v;
}

inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline tesk_cgraph *graph_of(tesk_context *ctx, tesk_tensor *out) {
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, out);
    return graph;
}

// Plans and computes a graph on n_threads threads with a work buffer of
// exactly the planned size.
inline tesk_status compute(tesk_cgraph *graph, int n_threads, bool use_ref = false) {
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    plan.use_ref = use_ref;
    return tesk_graph_compute(graph, &plan);
}

}  // namespace attn_test
