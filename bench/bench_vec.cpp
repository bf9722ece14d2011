// Speed of the CPU row helpers that sit under every F32, F16 and BF16 matrix
// product (the dot products, beside their portable twins) and of the half
// <-> float row converters.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tesk-cpu-impl.h"
#include "tesk-cpu.h"
#include "vec.h"

#if defined(TESK_BENCH_HAVE_OPENBLAS)
// Declared here with the standard CBLAS signature; the 1 strides passed below read both rows
// contiguously.
extern "C" float cblas_sdot(int n, const float *x, int incx, const float *y, int incy);
#endif

namespace {

// A fixed seed gives the same values on every run, and callers pass different seeds so that x and
// y differ.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &f : v) f = dist(rng);
    return v;
}

// One multiply and one add per element, so 2n FLOP per call, e.g. 8192 at n = 4096.
// kIsIterationInvariantRate multiplies that by the iteration count and divides by the time.
void set_flops(benchmark::State &state, int n) {
    state.counters["FLOP/s"] = benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate);
}

// The CPU backend is initialised before the first kernel call. Each call below asks for a single
// result, written into s, from the two contiguous rows.
void run_dot_f32(benchmark::State &state, tesk_vec_dot_t dot) {
    tesk_cpu_init();
    const int n = (int)state.range(0);
    const std::vector<float> x = random_floats(n, 1), y = random_floats(n, 2);
    float s = 0.0f;
    for (auto _ : state) {
        dot(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        // Keeps s live, so the call cannot be dropped as having no effect.
        benchmark::DoNotOptimize(s);
    }
    set_flops(state, n);
}

// The rows are narrowed to 16-bit patterns before timing, so the conversion cost stays out of the
// loop. The narrow function picks F16 or BF16, and both share uint16_t storage.
void run_dot_16(benchmark::State &state, tesk_vec_dot_t dot, uint16_t (*narrow)(float)) {
    tesk_cpu_init();
    const int n = (int)state.range(0);
    const std::vector<float> fx = random_floats(n, 1), fy = random_floats(n, 2);
    std::vector<uint16_t> x(n), y(n);
    for (int i = 0; i < n; i++) x[i] = narrow(fx[i]), y[i] = narrow(fy[i]);
    float s = 0.0f;
    for (auto _ : state) {
        dot(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    set_flops(state, n);
}

void BM_dot_f32(benchmark::State &state) {
    run_dot_f32(state, tesk_vec_dot_f32);
}
void BM_dot_f32_generic(benchmark::State &state) {
    run_dot_f32(state, tesk_vec_dot_f32_generic);
}
void BM_dot_f16(benchmark::State &state) {
    run_dot_16(state, tesk_vec_dot_f16, tesk_fp32_to_fp16);
}
void BM_dot_f16_generic(benchmark::State &state) {
    run_dot_16(state, tesk_vec_dot_f16_generic, tesk_fp32_to_fp16);
}
void BM_dot_bf16(benchmark::State &state) {
    run_dot_16(state, tesk_vec_dot_bf16, tesk_fp32_to_bf16);
}
void BM_dot_bf16_generic(benchmark::State &state) {
    run_dot_16(state, tesk_vec_dot_bf16_generic, tesk_fp32_to_bf16);
}

#if defined(TESK_BENCH_HAVE_OPENBLAS)
void BM_dot_f32_openblas(benchmark::State &state) {
    const int n = (int)state.range(0);
    const std::vector<float> x = random_floats(n, 1), y = random_floats(n, 2);
    for (auto _ : state) benchmark::DoNotOptimize(cblas_sdot(n, x.data(), 1, y.data(), 1));
    set_flops(state, n);
}
BENCHMARK(BM_dot_f32_openblas)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
#endif

// A row of weights times many activation rows, as a matrix product walks it:
// the weights (rows x n) exceed the caches, so this shows the streaming rate.
void BM_dot_f16_matrix(benchmark::State &state) {
    tesk_cpu_init();
    // With 4096 rows the weights take n * 4096 * 2 bytes: 3,145,728 at n = 384 and 12,582,912 at n
    // = 1536.
    const int n = (int)state.range(0), rows = 4096;
    const std::vector<float> f = random_floats((size_t)n * rows, 3), a = random_floats(n, 4);
    std::vector<tesk_fp16_t> w((size_t)n * rows), v(n);
    // Both operands are converted once, outside the timed loop.
    tesk_cpu_fp32_to_fp16(f.data(), w.data(), (int64_t)w.size());
    tesk_cpu_fp32_to_fp16(a.data(), v.data(), n);
    std::vector<float> out(rows);
    for (auto _ : state) {
        // Each row writes its own out[r]. The activation row v is reused for every row, so the
        // weights are the only data that stream.
        for (int r = 0; r < rows; r++) tesk_vec_dot_f16(n, &out[r], 0, &w[(size_t)r * n], 0, v.data(), 0, 1);
        // Makes the stores to out count as observable, so the loop of dot products cannot be
        // elided.
        benchmark::ClobberMemory();
    }
    // 2 * n * rows per iteration, e.g. 2 * 384 * 4096 = 3,145,728 FLOP.
    state.counters["FLOP/s"] =
        benchmark::Counter(2.0 * n * rows, benchmark::Counter::kIsIterationInvariantRate);
    // Only the F16 weights (2 bytes each) are counted; the activation row and the outputs are left
    // out.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.size() * 2);
}

void BM_fp16_to_fp32(benchmark::State &state) {
    tesk_cpu_init();
    const int64_t n = state.range(0);
    const std::vector<float> f = random_floats(n, 5);
    std::vector<tesk_fp16_t> h(n);
    // Building the input by narrowing floats keeps every half a finite value drawn from [-1, 1].
    tesk_cpu_fp32_to_fp16(f.data(), h.data(), n);
    std::vector<float> out(n);
    for (auto _ : state) {
        tesk_cpu_fp16_to_fp32(h.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    // 2 bytes read and 4 written per value: at n = 1 << 20 that is 6 MiB per iteration.
    state.SetBytesProcessed(state.iterations() * n * (2 + 4));
}

void BM_fp32_to_fp16(benchmark::State &state) {
    tesk_cpu_init();
    const int64_t n = state.range(0);
    const std::vector<float> f = random_floats(n, 6);
    std::vector<tesk_fp16_t> out(n);
    for (auto _ : state) {
        tesk_cpu_fp32_to_fp16(f.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * (4 + 2));
}

void BM_bf16_to_fp32(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> f = random_floats(n, 7);
    std::vector<tesk_bf16_t> h(n);
    tesk_cpu_fp32_to_bf16(f.data(), h.data(), n);
    std::vector<float> out(n);
    for (auto _ : state) {
        tesk_cpu_bf16_to_fp32(h.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    // Same accounting as the F16 reader: a 2-byte input and a 4-byte output per value.
    state.SetBytesProcessed(state.iterations() * n * (2 + 4));
}

void BM_fp32_to_bf16(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> f = random_floats(n, 8);
    std::vector<tesk_bf16_t> out(n);
    for (auto _ : state) {
        tesk_cpu_fp32_to_bf16(f.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * (4 + 2));
}

// The core's plain per-value converter, for comparison.
void BM_fp16_to_fp32_core(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::vector<float> f = random_floats(n, 5);
    std::vector<tesk_fp16_t> h(n);
    // Same seed as BM_fp16_to_fp32, so both converters read the same halves, and the core's
    // converter is used for the setup too.
    tesk_fp32_to_fp16_row(f.data(), h.data(), n);
    std::vector<float> out(n);
    for (auto _ : state) {
        tesk_fp16_to_fp32_row(h.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * (2 + 4));
}

}  // namespace

// Lengths 64 to 4096 are used for each dot-product variant, so the SIMD and portable versions line
// up size for size.
BENCHMARK(BM_dot_f32)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
BENCHMARK(BM_dot_f32_generic)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
BENCHMARK(BM_dot_f16)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
BENCHMARK(BM_dot_f16_generic)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
BENCHMARK(BM_dot_bf16)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
BENCHMARK(BM_dot_bf16_generic)->Arg(64)->Arg(384)->Arg(1536)->Arg(4096);
// Only the two widths whose weight matrix is built above; each run already spans 4096 rows.
BENCHMARK(BM_dot_f16_matrix)->Arg(384)->Arg(1536);
// 4096 values fit in cache, while 1 << 20 values (6 MiB moved) mostly do not.
BENCHMARK(BM_fp16_to_fp32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_fp32_to_fp16)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_bf16_to_fp32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_fp32_to_bf16)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_fp16_to_fp32_core)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
