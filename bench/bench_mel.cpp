// Speed of the log-mel spectrogram: the 400-point FFT alone and the whole
// computation of 30 s of audio at several thread counts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vadavur-mel.h"

namespace {

// Fixed seed 42, so every run and every benchmark here sees the same samples, uniform in [-0.5,
// 0.5).
std::vector<float> random_signal(size_t n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float &v : x) v = dist(rng);
    return x;
}

void BM_Fft400(benchmark::State &state) {
    const std::vector<float> x = random_signal(400);
    std::vector<float> in(800), out(3200);
    for (auto _ : state) {
        // Copying the input back in each iteration makes every FFT start from the same 400
        // samples, even if vadavur_fft writes into in.
        std::copy(x.begin(), x.end(), in.begin());
        vadavur_fft(in.data(), 400, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // One FFT per iteration, so items per second reads as FFTs per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fft400);

// 80 mel bands over 201 bins, the count a 400-point real FFT gives (400 / 2 + 1), all weights set
// to one constant.
void BM_LogMel30s(benchmark::State &state) {
    vadavur_filters f;
    f.n_mel = 80;
    f.n_fft = 201;
    f.data.assign(80 * 201, 0.01f);
    // 30 s at 16000 samples per second: 480000 samples.
    const std::vector<float> x = random_signal(30 * 16000);
    vadavur_mel mel;
    for (auto _ : state) {
        vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), 80, (int)state.range(0), f, mel);
        benchmark::DoNotOptimize(mel.data.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)x.size());  // samples/s
}
// Argument is the thread count passed to vadavur_compute_log_mel; real time because the work is
// spread over threads.
BENCHMARK(BM_LogMel30s)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
