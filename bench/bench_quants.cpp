// Throughput of the reference quantizers and dequantizers, one row of 4096
// floats per iteration, per quantized type. Bytes/s count the float side.
// Types are registered from kBenchTypes: add a row to time another type.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tesk-quants.h"

namespace {

// Each listed type is registered as quantize/<name>, and as dequantize/<name> when its traits also
// have to_float.
const tesk_type kBenchTypes[] = {
    TESK_TYPE_Q4_0,  TESK_TYPE_Q4_1,  TESK_TYPE_Q5_0,   TESK_TYPE_Q5_1,   TESK_TYPE_Q8_0,
    TESK_TYPE_Q8_1,  TESK_TYPE_Q1_0,  TESK_TYPE_Q2_0,   TESK_TYPE_MXFP4,  TESK_TYPE_NVFP4,
    TESK_TYPE_TQ1_0, TESK_TYPE_TQ2_0, TESK_TYPE_IQ4_NL, TESK_TYPE_IQ4_XS,
};

constexpr int64_t kRow = 4096;

// Seed 42 every call, so every type quantizes the same Gaussian row.
std::vector<float> bench_row() {
    std::mt19937 rng(42);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(kRow);
    for (float &v : x) v = g(rng);
    return x;
}

void quantize_row(benchmark::State &state, tesk_type type) {
    const std::vector<float> x = bench_row();
    std::vector<uint8_t> q(tesk_row_size(type, kRow));
    const tesk_from_float_t fn = tesk_get_type_traits(type)->from_float_ref;
    for (auto _ : state) {
        // The reference quantizer is timed, one 4096-value row per iteration; ClobberMemory keeps
        // its stores from being dropped.
        fn(x.data(), q.data(), kRow);
        benchmark::DoNotOptimize(q.data());
        benchmark::ClobberMemory();
    }
    // Counts the float side: 4096 × 4 = 16384 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
}

void dequantize_row(benchmark::State &state, tesk_type type) {
    const std::vector<float> x = bench_row();
    std::vector<uint8_t> q(tesk_row_size(type, kRow));
    std::vector<float> y(kRow);
    const tesk_type_traits *tr = tesk_get_type_traits(type);
    // Quantized once, outside the timing, so the decoder reads valid blocks of this type.
    tr->from_float_ref(x.data(), q.data(), kRow);
    for (auto _ : state) {
        tr->to_float(q.data(), y.data(), kRow);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
}

// Runs during static initialization, before BENCHMARK_MAIN's main starts, so the registrations are
// in place when the benchmarks are listed.
const bool registered = [] {
    for (tesk_type t : kBenchTypes) {
        const tesk_type_traits *tr = tesk_get_type_traits(t);
        const std::string name = tesk_type_name(t);
        if (tr->from_float_ref) benchmark::RegisterBenchmark(("quantize/" + name).c_str(), quantize_row, t);
        // Dequantizing needs from_float_ref as well, because the input blocks are made with it.
        if (tr->from_float_ref && tr->to_float) {
            benchmark::RegisterBenchmark(("dequantize/" + name).c_str(), dequantize_row, t);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
