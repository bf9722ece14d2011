// Speed of the element-wise kernels the speech graphs run most: the F32 rows
// of ADD and MUL, the table GELU row and the OUT_PROD / SCALE rows, each beside
// its scalar twin; and whole ADD, MUL, SCALE and GELU nodes of an encoder-sized
// tensor, the norm, the key copy to F16, the stem's transpose and its
// columns, computed by the engine on 1, 4 and 8 threads.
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

// Uniform values in [lo, hi), by default [-4, 4); the seed makes each vector identical across
// runs.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &f : v) f = dist(rng);
    return v;
}

// kIsIterationInvariantRate multiplies the per-iteration count by the iteration count and divides
// by elapsed time, so both counters come out per second.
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
    // 12 bytes per element: two 4-byte inputs read and one 4-byte output written.
    set_rates(state, n, 12 * n);
}
BENCHMARK(BM_add_row<tesk_vec_binary_f32>)->Arg(1536)->Arg(1 << 16);
// The generic twin runs at the same two sizes so the pair can be compared directly.
BENCHMARK(BM_add_row<tesk_vec_binary_f32_generic>)->Arg(1536)->Arg(1 << 16);

template <void (*Row)(int64_t, float *, const float *)>
void BM_gelu_row(benchmark::State &state) {
    // Called before the timed loop so it falls outside the measured region.
    tesk_cpu_init();
    const int64_t n = state.range(0);
    const std::vector<float> x = random_floats(n, 3);
    std::vector<float> y(n);
    for (auto _ : state) {
        Row(n, y.data(), x.data());
        benchmark::DoNotOptimize(y.data());
    }
    // 8 bytes per element: one float read, one written.
    set_rates(state, n, 8 * n);
}
BENCHMARK(BM_gelu_row<tesk_vec_gelu_f32>)->Arg(1536)->Arg(1 << 16);
BENCHMARK(BM_gelu_row<tesk_vec_gelu_f32_generic>)->Arg(1536)->Arg(1 << 16);

template <void (*Row)(int64_t, int64_t, int64_t, float *, const void *, const void *)>
void BM_mad_rows(benchmark::State &state) {
    const int64_t n = state.range(0);
    // x holds 32 rows of n floats and v holds 32 scalars.
    const std::vector<float> x = random_floats(32 * n, 4), v = random_floats(32, 5);
    std::vector<float> y(n);
    for (auto _ : state) {
        Row(n, n * 4, 4, y.data(), x.data(), v.data());
        benchmark::DoNotOptimize(y.data());
    }
    // Counts 64 operations per output element, a multiply and an add for each of the 32 rows.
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

enum NodeKind { kAddBias, kMulRow, kScale, kGelu, kNorm, kCpyF16, kContTranspose, kIm2col };

// The node of each kind over the encoder's shapes: element-wise nodes on the
// MLP activation, the norm on the residual [512, 1500], the key copy into the
// F16 cache, the stem's transpose and its second convolution's columns.
tesk_tensor *make_node(tesk_context *ctx, NodeKind kind, int64_t *moved) {
    // The MLP activation is 1536 × 1500 = 2,304,000 floats; width is the residual stream's row
    // length.
    const int64_t ne0 = 1536, ne1 = 1500, width = 512;
    auto filled = [&](int64_t a, int64_t b, uint32_t seed) {
        tesk_tensor *t = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, a, b);
        const std::vector<float> v = random_floats(a * b, seed);
        // Copies 4 bytes per float into the tensor's own storage inside the context.
        memcpy(t->data, v.data(), v.size() * 4);
        return t;
    };
    switch (kind) {
        case kAddBias:
        case kMulRow:
        case kScale:
        case kGelu: {
            tesk_tensor *x = filled(ne0, ne1, 7);
            // A single row of ne0 values, broadcast across all ne1 rows of x.
            tesk_tensor *row = filled(ne0, 1, 8);
            *moved = 8 * ne0 * ne1;
            return kind == kAddBias  ? tesk_add(ctx, x, row)
                   : kind == kMulRow ? tesk_mul(ctx, x, row)
                   : kind == kScale  ? tesk_scale(ctx, x, 0.125f)
                                     : tesk_gelu(ctx, x);
        }
        case kNorm:
            *moved = 8 * width * ne1;
            return tesk_norm(ctx, filled(width, ne1, 9), 1e-5f);
        case kCpyF16: {
            tesk_tensor *k = tesk_new_tensor_1d(ctx, TESK_TYPE_F16, width * ne1);
            *moved = 6 * width * ne1;
            return tesk_cpy(ctx, filled(width, ne1, 10), k);
        }
        case kContTranspose:
            *moved = 8 * width * ne1;
            // The input is [1500, 512] and its transpose is made contiguous as [512, 1500].
            return tesk_cont(ctx, tesk_transpose(ctx, filled(ne1, width, 11)));
        case kIm2col: {
            // [3000 frames, 512 channels] F32 into [3 * 512, 1500] F16 columns (stride 2).
            tesk_tensor *kernel = tesk_new_tensor_3d(ctx, TESK_TYPE_F16, 3, width, width);
            *moved = 4 * 2 * ne1 * width + 2 * ne1 * 3 * width;
            return tesk_im2col(ctx, kernel, filled(2 * ne1, width, 12), 2, 0, 1, 0, 1, 0, false,
                               TESK_TYPE_F16);
        }
    }
    // Reached only for a kind outside the enum.
    return nullptr;
}

void BM_node(benchmark::State &state) {
    const NodeKind kind = (NodeKind)state.range(0);
    const int n_threads = (int)state.range(1);
    // A 64 MiB context holds every input, the node and the graph.
    tesk_init_params params = {(size_t)(64 << 20), nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    int64_t moved = 0;
    tesk_tensor *node = make_node(ctx, kind, &moved);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, node);
    tesk_threadpool *pool = new_quiet_pool(n_threads);
    // Elements are counted on the node's output, so for IM2COL they are the columns written, not
    // the input read.
    const int64_t elements = tesk_nelements(node);
    // The graph is built once; every iteration recomputes the same node on the same pool.
    for (auto _ : state) compute_graph(graph, n_threads, pool);
    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
    // Rates are set after the context is freed, from counts taken before.
    set_rates(state, elements, moved);
}
// 8 node kinds × 3 thread counts give 24 runs.
BENCHMARK(BM_node)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{kAddBias, kMulRow, kScale, kGelu, kNorm, kCpyF16, kContTranspose, kIm2col}, {1, 4, 8}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
