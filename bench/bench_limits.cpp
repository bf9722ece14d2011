// The machine's limits on their own: throughput of the probe loop (256-bit
// FMA, or 128-bit multiply plus add) on 1 and on all threads, and the
// bandwidth of a large streaming copy. Other harnesses print their figures
// as fractions of these, measured again in their own run.
#include <benchmark/benchmark.h>

#include "machine_limits.h"

namespace {

void BM_ProbeFlops(benchmark::State &state) {
    const int n = state.range(0) == 0 ? tesk_bench::bench_threads() : (int)state.range(0);
    double g = 0.0;
    for (auto _ : state) g = tesk_bench::probe_gflops(n, 1);
    state.SetLabel(tesk_bench::kProbeKind);
    state.counters["threads"] = n;
    state.counters["GFLOPs"] = g;
}

void BM_ProbeCopy(benchmark::State &state) {
    const int n = state.range(0) == 0 ? tesk_bench::bench_threads() : (int)state.range(0);
    double g = 0.0;
    for (auto _ : state) g = tesk_bench::probe_copy_gbs(n, (size_t)256 << 20, 1);
    state.counters["threads"] = n;
    state.counters["GBs"] = g;
}

}  // namespace

// Range 0 stands for all benchmark threads.
BENCHMARK(BM_ProbeFlops)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeCopy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
