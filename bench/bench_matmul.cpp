// Speed of MUL_MAT on the CPU engine with F32 and F16 weights at the encoder
// shapes (N = 1500 activation rows), the decoder shapes (N = 1 and 5) and a
// few between, on one thread and on all; OpenBLAS sgemm on the same shapes
// beside them when it is available; the base-size speech encoder's products
// as fractions of the machine's FMA limit; and the engine's cost per node on
// a graph of tiny nodes.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

#include "machine_limits.h"
#include "tesk-cpu.h"
#include "tesk.h"

#if defined(TESK_BENCH_HAVE_OPENBLAS)
extern "C" {
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float *a,
                 int lda, const float *b, int ldb, float beta, float *c, int ldc);
void openblas_set_num_threads(int n);
}
#endif

namespace {

// All threads: TESK_BENCH_THREADS when set (to match taskset), else every hardware thread.
int all_threads() {
    return tesk_bench::bench_threads();
}

void fill_random(tesk_tensor *t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = tesk_nelements(t);
    if (t->type == TESK_TYPE_F16) {
        for (int64_t i = 0; i < n; i++) ((tesk_fp16_t *)t->data)[i] = tesk_fp32_to_fp16(dist(rng));
    } else {
        for (int64_t i = 0; i < n; i++) ((float *)t->data)[i] = dist(rng);
    }
}

// One MUL_MAT node, its plan and work buffer, on a pool that lives for the
// whole benchmark (the workers spin between iterations, as between nodes).
struct MatmulGraph {
    MatmulGraph(tesk_type wtype, int k, int m, int n, int n_threads) {
        const size_t bytes =
            tesk_row_size(wtype, (int64_t)k * m) + (size_t)4 * k * n + (size_t)4 * m * n + (4 << 20);
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
        tesk_tensor *a = tesk_new_tensor_2d(ctx, wtype, k, m);
        tesk_tensor *b = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, k, n);
        fill_random(a, 1);
        fill_random(b, 2);
        graph = tesk_new_graph(ctx);
        tesk_build_forward_expand(graph, tesk_mul_mat(ctx, a, b));
        tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
        pool = tesk_threadpool_new(&tp);
        plan = tesk_graph_plan(graph, n_threads, pool);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~MatmulGraph() {
        tesk_threadpool_free(pool);
        tesk_context_free(ctx);
    }
    void compute() { tesk_graph_compute(graph, &plan); }

    tesk_context *ctx;
    tesk_cgraph *graph;
    tesk_threadpool *pool;
    tesk_cplan plan;
    std::vector<uint8_t> work;
};

int threads_of(const benchmark::State &state) {
    return state.range(3) == 0 ? all_threads() : (int)state.range(3);
}

void set_rate(benchmark::State &state) {
    const double flops = 2.0 * (double)state.range(0) * (double)state.range(1) * (double)state.range(2);
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads_of(state);
}

void run_engine(benchmark::State &state, tesk_type wtype) {
    tesk_cpu_init();
    MatmulGraph g(wtype, (int)state.range(0), (int)state.range(1), (int)state.range(2), threads_of(state));
    for (auto _ : state) g.compute();
    set_rate(state);
}

void BM_MulMatF32(benchmark::State &state) {
    run_engine(state, TESK_TYPE_F32);
}

void BM_MulMatF16(benchmark::State &state) {
    run_engine(state, TESK_TYPE_F16);
}

#if defined(TESK_BENCH_HAVE_OPENBLAS)
// The same product as the engine's: C (N x M) = B (N x K) times A (M x K) transposed.
void BM_OpenblasSgemm(benchmark::State &state) {
    const int k = (int)state.range(0), m = (int)state.range(1), n = (int)state.range(2);
    std::vector<float> a((size_t)m * k), b((size_t)n * k), c((size_t)m * n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : a) v = dist(rng);
    for (float &v : b) v = dist(rng);
    openblas_set_num_threads(threads_of(state));
    const int row_major = 101, no_trans = 111, trans = 112;
    for (auto _ : state) {
        cblas_sgemm(row_major, no_trans, trans, n, m, k, 1.0f, b.data(), k, a.data(), k, 0.0f, c.data(), m);
        benchmark::DoNotOptimize(c.data());
    }
    set_rate(state);
}
#endif

// K x M x N, then the thread count (0: all).
void shapes(benchmark::internal::Benchmark *b) {
    const int64_t kms[][2] = {{384, 384}, {384, 1536}, {1536, 384}, {1024, 1024}};
    for (int64_t n : {1500, 1, 5}) {
        for (const auto &km : kms) {
            for (int64_t t : {1, 0}) b->Args({km[0], km[1], n, t});
        }
    }
    // Around the fewest activation rows for which the weights are packed.
    for (int64_t n : {64, 128, 256}) {
        for (int64_t t : {1, 0}) b->Args({512, 512, n, t});
    }
    b->ArgNames({"K", "M", "N", "T"})->UseRealTime();
}

// The base-size encoder's products (width 512, feed-forward 2048, a 30 s
// window's 1500 positions) over F16 weights, with their rate as a fraction
// of the FMA probe on as many threads: 1 and all from the shared probe, 4 as
// four times the one-thread figure.
void BM_EncoderProductF16(benchmark::State &state) {
    run_engine(state, TESK_TYPE_F16);
    const tesk_bench::MachineLimits &lim = tesk_bench::machine_limits();
    const int t = threads_of(state);
    const double limit = t == lim.n_threads ? lim.gflops_all : lim.gflops_1 * t;
    const double flops = 2.0 * (double)state.range(0) * (double)state.range(1) * (double)state.range(2);
    state.counters["of_fma_limit"] =
        benchmark::Counter(flops * 1e-9 / limit, benchmark::Counter::kIsIterationInvariantRate);
}

void encoder_shapes(benchmark::internal::Benchmark *b) {
    const int64_t kms[][2] = {{512, 512}, {512, 2048}, {2048, 512}};
    for (const auto &km : kms) {
        for (int64_t t : {1, 4, 0}) b->Args({km[0], km[1], 1500, t});
    }
    b->ArgNames({"K", "M", "N", "T"})->UseRealTime();
}

BENCHMARK(BM_EncoderProductF16)->Apply(encoder_shapes);
BENCHMARK(BM_MulMatF32)->Apply(shapes);
BENCHMARK(BM_MulMatF16)->Apply(shapes);
#if defined(TESK_BENCH_HAVE_OPENBLAS)
BENCHMARK(BM_OpenblasSgemm)->Apply(shapes);
#endif

// ---- cost per node ----------------------------------------------------------------

constexpr int kTinyNodes = 200;

// A chain of 200 products of 8 x 8 matrices: the time is the engine's own
// (node walk, barrier, chunk hand-out). Range 0: threads; range 1: 1 for a
// long-lived pool, 0 for a pool made by each computation.
void BM_GraphOverhead(benchmark::State &state) {
    tesk_cpu_init();
    const int n_threads = (int)state.range(0);
    const bool keep_pool = state.range(1) != 0;
    tesk_init_params params = {8 << 20, nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *w = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 8, 8);
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 8, 8);
    fill_random(w, 4);
    fill_random(x, 5);
    tesk_tensor *y = x;
    for (int i = 0; i < kTinyNodes; i++) y = tesk_mul_mat(ctx, w, y);
    tesk_cgraph *graph = tesk_new_graph_sized(ctx, 2 * kTinyNodes + 8, false);
    tesk_build_forward_expand(graph, y);

    tesk_threadpool *pool = nullptr;
    if (keep_pool) {
        tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
        pool = tesk_threadpool_new(&tp);
    }
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    for (auto _ : state) tesk_graph_compute(graph, &plan);
    state.counters["us/node"] =
        benchmark::Counter((double)kTinyNodes * 1e-6,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
}

BENCHMARK(BM_GraphOverhead)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->ArgNames({"T", "pool"})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
