// Speed of the element-wise kernels the speech graphs run most: the F32 rows
// of ADD and MUL, the table GELU row and the OUT_PROD / SCALE rows, each beside
// its scalar twin; and whole ADD, MUL, SCALE and GELU nodes of an encoder-sized
// tensor computed by the engine on 1, 4 and 8 threads.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "binary-ops.h"
#include "cpu_compute.h"
#include "ops-elementwise.h"
#include "tesk-cpu-impl.h"
#include "tesk-cpu.h"
#include "unary-ops.h"

namespace {

std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &f : v) f = dist(rng);
    return v;
}

void set_rates(benchmark::State &state, int64_t elements, int64_t bytes) {
    state.counters["elements/s"] =
        benchmark::Counter((double)elements, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/s"] =
        benchmark::Counter((double)bytes, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- rows -------------------------------------------------------------------------------------

template <void (*Row)(tesk_binary_kind, int64_t, float *, const float *, const float *)>
void BM_add_row(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> x = random_floats(n, 1), y = random_floats(n, 2);
    std::vector<float> z(n);
    for (auto _ : state) {
        Row(TESK_BINARY_ADD, n, z.data(), x.data(), y.data());
        benchmark::DoNotOptimize(z.data());
    }
    set_rates(state, n, 12 * n);
}
BENCHMARK(BM_add_row<tesk_vec_binary_f32>)->Arg(1536)->Arg(1 << 16);
BENCHMARK(BM_add_row<tesk_vec_binary_f32_generic>)->Arg(1536)->Arg(1 << 16);

template <void (*Row)(int64_t, float *, const float *)>
void BM_gelu_row(benchmark::State &state) {
    tesk_cpu_init();
    const int64_t n = state.range(0);
    const std::vector<float> x = random_floats(n, 3);
    std::vector<float> y(n);
    for (auto _ : state) {
        Row(n, y.data(), x.data());
        benchmark::DoNotOptimize(y.data());
    }
    set_rates(state, n, 8 * n);
}
BENCHMARK(BM_gelu_row<tesk_vec_gelu_f32>)->Arg(1536)->Arg(1 << 16);
BENCHMARK(BM_gelu_row<tesk_vec_gelu_f32_generic>)->Arg(1536)->Arg(1 << 16);

template <void (*Row)(int64_t, int64_t, int64_t, float *, const void *, const void *)>
void BM_mad_rows(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> x = random_floats(32 * n, 4), v = random_floats(32, 5);
    std::vector<float> y(n);
    for (auto _ : state) {
        Row(n, n * 4, 4, y.data(), x.data(), v.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["FLOP/s"] = benchmark::Counter(64.0 * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_mad_rows<tesk_vec_mad_rows_f32>)->Arg(384)->Arg(4096);
BENCHMARK(BM_mad_rows<tesk_vec_mad_rows_f32_generic>)->Arg(384)->Arg(4096);

template <void (*Row)(int64_t, float *, const float *, float, float)>
void BM_scale_bias_row(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> x = random_floats(n, 6);
    std::vector<float> y(n);
    for (auto _ : state) {
        Row(n, y.data(), x.data(), 0.125f, 0.5f);
        benchmark::DoNotOptimize(y.data());
    }
    set_rates(state, n, 8 * n);
}
BENCHMARK(BM_scale_bias_row<tesk_vec_scale_bias_f32>)->Arg(1 << 16);
BENCHMARK(BM_scale_bias_row<tesk_vec_scale_bias_f32_generic>)->Arg(1 << 16);

// ---- whole nodes of an encoder-sized activation [1536, 1500] ------------------------------------

enum NodeKind { kAddBias, kMulRow, kScale, kGelu };

void BM_node(benchmark::State &state) {
    const NodeKind kind = (NodeKind)state.range(0);
    const int n_threads = (int)state.range(1);
    const int64_t ne0 = 1536, ne1 = 1500;
    tesk_init_params params = {(size_t)(3 * ne0 * ne1 * 4 + (16 << 20)), nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, ne0, ne1);
    tesk_tensor *row = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, ne0);
    const std::vector<float> xv = random_floats(ne0 * ne1, 7), rv = random_floats(ne0, 8);
    memcpy(x->data, xv.data(), xv.size() * 4);
    memcpy(row->data, rv.data(), rv.size() * 4);
    tesk_tensor *node = kind == kAddBias  ? tesk_add(ctx, x, row)
                        : kind == kMulRow ? tesk_mul(ctx, x, row)
                        : kind == kScale  ? tesk_scale(ctx, x, 0.125f)
                                          : tesk_gelu(ctx, x);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, node);
    tesk_threadpool *pool = new_quiet_pool(n_threads);
    for (auto _ : state) compute_graph(graph, n_threads, pool);
    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
    set_rates(state, ne0 * ne1, 8 * ne0 * ne1);
}
BENCHMARK(BM_node)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{kAddBias, kMulRow, kScale, kGelu}, {1, 4, 8}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
