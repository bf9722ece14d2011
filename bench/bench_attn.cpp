// Speed of attention at the speech model's shapes, flash attention beside
// the plain graph (MUL_MAT + SOFT_MAX + MUL_MAT) on the same F16 keys and
// values: the encoder's self-attention (1500 x 1500, 64-dim heads), the
// decoder's self-attention (one token against up to 448 keys) and its
// cross-attention (one token against 1500 keys); and the convolution stem,
// IM2COL into F16 followed by the matrix product.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "tesk-cpu.h"
#include "tesk.h"
#include "bench_graph_runner.h"

namespace {

using tesk_bench::fill;
using tesk_bench::Runner;

constexpr int kHeadDim = 64;


// Arguments: heads, queries, keys, threads, flash (1) or plain (0), mask (1) or none (0).
void BM_attention(benchmark::State &state) {
    const int H = (int)state.range(0);
    const int N = (int)state.range(1);
    const int KV = (int)state.range(2);
    const int n_threads = (int)state.range(3);
    const bool flash = state.range(4) != 0;
    const bool masked = state.range(5) != 0;

    const size_t bytes = (size_t)H * KV * kHeadDim * 2 * 3 + (size_t)H * N * kHeadDim * 4 * 2 +
                         (flash ? 0 : (size_t)H * N * KV * 4 * 2) + (size_t)N * KV * 2 + (16u << 20);
    Runner r(bytes, n_threads);
    std::mt19937 rng(1);
    const float scale = 1.0f / std::sqrt((float)kHeadDim);
    tesk_tensor *q = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F32, kHeadDim, N, H);
    fill(q, rng);
    tesk_tensor *mask = nullptr;
    if (masked) {
        mask = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F16, KV, N);
        memset(mask->data, 0, tesk_nbytes(mask));
    }
    tesk_tensor *out;
    if (flash) {
        tesk_tensor *k = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F16, kHeadDim, KV, H);
        tesk_tensor *v = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F16, kHeadDim, KV, H);
        fill(k, rng);
        fill(v, rng);
        out = tesk_flash_attn_ext(r.ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    } else {
        tesk_tensor *k = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F16, kHeadDim, KV, H);
        tesk_tensor *vt =
            tesk_new_tensor_3d(r.ctx, TESK_TYPE_F16, KV, kHeadDim, H);  // values stored transposed
        fill(k, rng);
        fill(vt, rng);
        tesk_tensor *kq = tesk_mul_mat(r.ctx, k, q);
        tesk_tensor *p = tesk_soft_max_ext(r.ctx, kq, mask, scale, 0.0f);
        out = tesk_mul_mat(r.ctx, vt, p);
    }
    r.set_output(out);
    r.run(state);
    state.counters["GFLOP/s"] =
        benchmark::Counter(4.0 * H * N * KV * kHeadDim * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void attention_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"heads", "queries", "keys", "threads", "flash", "mask"});
    for (int threads : {1, 2, 4, 8}) {
        for (int heads : {6, 8, 20}) {
            for (int flash : {1, 0}) {
                b->Args({heads, 1500, 1500, threads, flash, 0});  // encoder self-attention
                // The decoder's shapes at the two ends of the thread range.
                if (heads == 8 || (threads != 1 && threads != 8)) continue;
                for (int keys : {1, 64, 224, 448})
                    b->Args({heads, 1, keys, threads, flash, 1});  // decoder self
                b->Args({heads, 1, 1500, threads, flash, 0});      // cross-attention
            }
        }
    }
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_attention)->Apply(attention_args);

// Arguments: input channels, output channels, stride, threads, product (1) or IM2COL alone (0).
void BM_conv_stem(benchmark::State &state) {
    const int IC = (int)state.range(0);
    const int OC = (int)state.range(1);
    const int s0 = (int)state.range(2);
    const int n_threads = (int)state.range(3);
    const bool product = state.range(4) != 0;
    const int L = 3000, K = 3;

    Runner r((size_t)L * IC * 4 + (size_t)K * IC * OC * 2 + (size_t)L * K * IC * 2 + (size_t)L * OC * 4 +
                 (16u << 20),
             n_threads);
    std::mt19937 rng(2);
    tesk_tensor *w = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F16, K, IC, OC);
    tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, L, IC);
    fill(w, rng);
    fill(x, rng);
    tesk_tensor *out = product ? tesk_conv_1d(r.ctx, w, x, s0, 1, 1)
                               : tesk_im2col(r.ctx, w, x, s0, 0, 1, 0, 1, 0, false, TESK_TYPE_F16);
    r.set_output(out);
    r.run(state);
    const int64_t OL = (L + 2 - (K - 1) - 1) / s0 + 1;
    if (product) {
        state.counters["GFLOP/s"] =
            benchmark::Counter(2.0 * OL * K * IC * OC * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    }
}

void conv_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"in", "out", "stride", "threads", "product"});
    for (int threads : {1, 8}) {
        for (int channels : {384, 1024}) {
            for (int product : {0, 1}) {
                b->Args({80, channels, 1, threads, product});        // first layer: mel bands in
                b->Args({channels, channels, 2, threads, product});  // second layer, stride 2
            }
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_conv_stem)->Apply(conv_args);

}  // namespace

BENCHMARK_MAIN();
