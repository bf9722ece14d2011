// Speed of the layout kernels on the shapes of the speech graphs: F32 to F16
// copies into the key and value caches, the contiguous copy of a permuted
// attention tensor, row lookups in an F16 embedding table and layer
// normalisation, each as a one-node graph on 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernel_fixture.h"
#include "ops-layout.h"

namespace {

// A context holding one graph and its pool; the graph is computed per iteration.
struct Bench {
    kt::Ctx ctx{512};
    tesk_cgraph *gf = nullptr;
    tesk_threadpool *pool = nullptr;
    std::mt19937 rng{1};

    ~Bench() { tesk_threadpool_free(pool); }

    void run(benchmark::State &state, tesk_tensor *out, size_t bytes_moved) {
        gf = kt::graph_of(ctx, out);
        const int nth = (int)state.range(0);
        tesk_threadpool_params p = tesk_threadpool_params_default(nth);
        pool = tesk_threadpool_new(&p);
        for (auto _ : state) compute_graph(gf, nth, pool);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes_moved);
    }
};

// Keys of 1500 encoder positions (width 384) into an F16 cache.
void BM_CpyF32ToF16Cache(benchmark::State &state) {
    Bench b;
    const int64_t n_state = 384, n_tok = 1500;
    tesk_tensor *cache = tesk_new_tensor_1d(b.ctx, TESK_TYPE_F16, n_state * n_tok * 2);
    tesk_tensor *k = tesk_new_tensor_2d(b.ctx, TESK_TYPE_F32, n_state, n_tok);
    kt::fill_uniform(k, b.rng);
    tesk_tensor *view = tesk_view_1d(b.ctx, cache, n_state * n_tok, n_state * n_tok * sizeof(tesk_fp16_t));
    b.run(state, tesk_cpy(b.ctx, k, view), (size_t)n_state * n_tok * 6);
}

// Values of 4 decoder tokens written transposed into a 448-slot F16 cache.
void BM_CpyTransposedValues(benchmark::State &state) {
    Bench b;
    const int64_t n_state = 384, n_ctx = 448, n_tok = 4;
    tesk_tensor *cache = tesk_new_tensor_1d(b.ctx, TESK_TYPE_F16, n_state * n_ctx);
    tesk_tensor *v = tesk_new_tensor_2d(b.ctx, TESK_TYPE_F32, n_state, n_tok);
    kt::fill_uniform(v, b.rng);
    tesk_tensor *view =
        tesk_view_2d(b.ctx, cache, n_tok, n_state, n_ctx * sizeof(tesk_fp16_t), 10 * sizeof(tesk_fp16_t));
    b.run(state, tesk_cpy(b.ctx, tesk_transpose(b.ctx, v), view), (size_t)n_state * n_tok * 6);
}

// Attention output [64, 1500, 6] permuted back to [64, 6, 1500] and made contiguous.
void BM_ContPermuted(benchmark::State &state) {
    Bench b;
    tesk_tensor *x = tesk_new_tensor_3d(b.ctx, TESK_TYPE_F32, 64, 1500, 6);
    kt::fill_uniform(x, b.rng);
    tesk_tensor *p = tesk_permute(b.ctx, x, 0, 2, 1, 3);
    b.run(state, tesk_cont(b.ctx, p), (size_t)64 * 1500 * 6 * 8);
}

// A permuted F32 tensor made contiguous in F16 (the cross-attention keys).
void BM_CpyPermutedToF16(benchmark::State &state) {
    Bench b;
    tesk_tensor *x = tesk_new_tensor_3d(b.ctx, TESK_TYPE_F32, 64, 1500, 6);
    kt::fill_uniform(x, b.rng);
    tesk_tensor *p = tesk_permute(b.ctx, x, 0, 2, 1, 3);
    tesk_tensor *dst = tesk_new_tensor_3d(b.ctx, TESK_TYPE_F16, 64, 6, 1500);
    b.run(state, tesk_cpy(b.ctx, p, dst), (size_t)64 * 1500 * 6 * 6);
}

// 32 token embeddings from an F16 table of 51865 rows.
void BM_GetRowsF16(benchmark::State &state) {
    Bench b;
    tesk_tensor *table = tesk_new_tensor_2d(b.ctx, TESK_TYPE_F16, 384, 51865);
    tesk_tensor *idx = tesk_new_tensor_1d(b.ctx, TESK_TYPE_I32, 32);
    for (int i = 0; i < 32; i++) ((int32_t *)idx->data)[i] = i * 1601;
    b.run(state, tesk_get_rows(b.ctx, table, idx), (size_t)384 * 32 * 6);
}

// Layer normalisation of 1500 rows of 384.
void BM_Norm(benchmark::State &state) {
    Bench b;
    tesk_tensor *x = tesk_new_tensor_2d(b.ctx, TESK_TYPE_F32, 384, 1500);
    kt::fill_uniform(x, b.rng);
    b.run(state, tesk_norm(b.ctx, x, 1e-5f), (size_t)384 * 1500 * 8);
}

}  // namespace

BENCHMARK(BM_CpyF32ToF16Cache)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_CpyTransposedValues)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_ContPermuted)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_CpyPermutedToF16)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_GetRowsF16)->Arg(1)->UseRealTime();
BENCHMARK(BM_Norm)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

BENCHMARK_MAIN();
