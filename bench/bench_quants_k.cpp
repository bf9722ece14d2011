// Throughput of the super-block converters: reference and weighted
// quantizers and decoders of q2_K .. q6_K, and the q8_K activation quantizer
// (vector form and portable twin). Bytes processed count the float side.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tesk-quants-k.h"
#include "tesk.h"

namespace {

// 64 super-blocks of QK_K values each.
constexpr int64_t kRow = 64 * QK_K;

// Built once on first use and shared by all four benchmarks; seed 1 keeps the row the same between
// runs.
const std::vector<float> &input_row() {
    static const std::vector<float> x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> v(kRow);
        for (float &f : v) f = nd(rng);
        return v;
    }();
    return x;
}

void BM_quantize_ref(benchmark::State &state) {
    // The argument is a tesk_type value itself, as k_types registers it, not an index.
    const tesk_type t = (tesk_type)state.range(0);
    const std::vector<float> &x = input_row();
    std::vector<uint8_t> q(tesk_row_size(t, kRow));
    const tesk_from_float_t fn = tesk_get_type_traits(t)->from_float_ref;
    for (auto _ : state) {
        fn(x.data(), q.data(), kRow);
        benchmark::DoNotOptimize(q.data());
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
    state.SetLabel(tesk_type_name(t));
}

void BM_quantize_weighted(benchmark::State &state) {
    const tesk_type t = (tesk_type)state.range(0);
    const std::vector<float> &x = input_row();
    // Importance weights all 1, so the weighted path runs without favouring any value.
    const std::vector<float> imatrix(kRow, 1.0f);
    std::vector<uint8_t> q(tesk_row_size(t, kRow));
    // Each weighted quantizer is called with 1 and kRow, one row of kRow values, and returns a
    // size.
    size_t (*chunk)(const float *, void *, int64_t, int64_t, const float *) = nullptr;
    switch (t) {
        case TESK_TYPE_Q2_K:
            chunk = tesk_quantize_q2_K;
            break;
        case TESK_TYPE_Q3_K:
            chunk = tesk_quantize_q3_K;
            break;
        case TESK_TYPE_Q4_K:
            chunk = tesk_quantize_q4_K;
            break;
        case TESK_TYPE_Q5_K:
            chunk = tesk_quantize_q5_K;
            break;
        // Only the five k_types reach this switch; every type other than q2_K to q5_K takes the
        // q6_K quantizer.
        default:
            chunk = tesk_quantize_q6_K;
            break;
    }
    for (auto _ : state) {
        // Passing the returned size to DoNotOptimize keeps the call from being removed.
        benchmark::DoNotOptimize(chunk(x.data(), q.data(), 1, kRow, imatrix.data()));
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
    state.SetLabel(tesk_type_name(t));
}

void BM_dequantize(benchmark::State &state) {
    const tesk_type t = (tesk_type)state.range(0);
    const std::vector<float> &x = input_row();
    std::vector<uint8_t> q(tesk_row_size(t, kRow));
    // Blocks made once, outside the timing, with the reference quantizer, so the decoder reads
    // valid data.
    tesk_get_type_traits(t)->from_float_ref(x.data(), q.data(), kRow);
    std::vector<float> y(kRow);
    const tesk_to_float_t fn = tesk_get_type_traits(t)->to_float;
    for (auto _ : state) {
        fn(q.data(), y.data(), kRow);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
    state.SetLabel(tesk_type_name(t));
}

void BM_quantize_q8_K(benchmark::State &state) {
    const std::vector<float> &x = input_row();
    // kRow / QK_K = 64 blocks, one per super-block of the row.
    std::vector<block_q8_K> q(kRow / QK_K);
    const bool generic = state.range(0) != 0;
    for (auto _ : state) {
        if (generic) {
            // Argument 1 times the portable twin; argument 0 times tesk_quantize_row_q8_K_ref,
            // labelled vector.
            quantize_row_q8_K_generic(x.data(), q.data(), kRow);
        } else {
            tesk_quantize_row_q8_K_ref(x.data(), q.data(), kRow);
        }
        benchmark::DoNotOptimize(q.data());
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t)sizeof(float));
    state.SetLabel(generic ? "generic" : "vector");
}

void k_types(benchmark::internal::Benchmark *b) {
    // The five super-block types, passed by their enum values.
    for (int t : {TESK_TYPE_Q2_K, TESK_TYPE_Q3_K, TESK_TYPE_Q4_K, TESK_TYPE_Q5_K, TESK_TYPE_Q6_K}) b->Arg(t);
}

}  // namespace

BENCHMARK(BM_quantize_ref)->Apply(k_types);
BENCHMARK(BM_quantize_weighted)->Apply(k_types);
BENCHMARK(BM_dequantize)->Apply(k_types);
// 0 for the vector form, 1 for the portable one.
BENCHMARK(BM_quantize_q8_K)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
