// What this machine can do at most, measured in the same run as the figures
// that are compared with it: floating-point throughput at the build's vector
// width (fused multiply-add, or multiply plus add where there is none) and
// the bandwidth of a large streaming copy, on one thread and on many.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <immintrin.h>

namespace tesk_bench {

// Threads the benchmarks use: TESK_BENCH_THREADS when set (to match the
// processors given with taskset), else every hardware thread.
inline int bench_threads() {
    if (const char *s = getenv("TESK_BENCH_THREADS")) {
        const int n = atoi(s);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 4;
}

// Runs fn(thread index) on n threads that start together; returns the
// seconds from the common start until the last one ends.
template <class Fn>
double timed_on_threads(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 1; i < n; i++) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            fn(i);
        });
    }
    while (ready.load() != n - 1) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    fn(0);
    for (auto &t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// FLOPs of one call of the probe loop on one thread.
#if defined(__FMA__)
constexpr int kProbeLanes = 8;
constexpr const char *kProbeKind = "256-bit FMA";
#else
constexpr int kProbeLanes = 4;
constexpr const char *kProbeKind = "128-bit multiply plus add";
#endif
constexpr int kProbeChains = 12;
constexpr int64_t kProbeRounds = 1 << 22;

// Independent dependency chains, enough to cover the latency of the unit;
// x -> x * 0.5 + 1 stays near 2, so no denormal or overflow slows it.
inline float probe_loop(int64_t rounds) {
#if defined(__FMA__)
    __m256 acc[kProbeChains];
    for (int c = 0; c < kProbeChains; c++) acc[c] = _mm256_set1_ps((float)c);
    const __m256 b = _mm256_set1_ps(0.5f), d = _mm256_set1_ps(1.0f);
    for (int64_t r = 0; r < rounds; r++) {
        for (int c = 0; c < kProbeChains; c++) acc[c] = _mm256_fmadd_ps(acc[c], b, d);
        __asm__ volatile("" : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]), "+x"(acc[4]),
                         "+x"(acc[5]), "+x"(acc[6]), "+x"(acc[7]), "+x"(acc[8]), "+x"(acc[9]),
                         "+x"(acc[10]), "+x"(acc[11]));
    }
    __m256 s = acc[0];
    for (int c = 1; c < kProbeChains; c++) s = _mm256_add_ps(s, acc[c]);
    return _mm256_cvtss_f32(s);
#else
    __m128 acc[kProbeChains];
    for (int c = 0; c < kProbeChains; c++) acc[c] = _mm_set1_ps((float)c);
    const __m128 b = _mm_set1_ps(0.5f), d = _mm_set1_ps(1.0f);
    for (int64_t r = 0; r < rounds; r++) {
        for (int c = 0; c < kProbeChains; c++) acc[c] = _mm_add_ps(_mm_mul_ps(acc[c], b), d);
        __asm__ volatile("" : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]), "+x"(acc[4]),
                         "+x"(acc[5]), "+x"(acc[6]), "+x"(acc[7]), "+x"(acc[8]), "+x"(acc[9]),
                         "+x"(acc[10]), "+x"(acc[11]));
    }
    __m128 s = acc[0];
    for (int c = 1; c < kProbeChains; c++) s = _mm_add_ps(s, acc[c]);
    return _mm_cvtss_f32(s);
#endif
}

// Best of a few runs: GFLOP/s of the probe loop on n threads together.
inline double probe_gflops(int n_threads, int repeats = 3) {
    static std::atomic<float> sink{0.0f};
    double best = 0.0;
    for (int rep = 0; rep < repeats; rep++) {
        const double s = timed_on_threads(n_threads, [&](int) { sink.store(probe_loop(kProbeRounds)); });
        const double flops = 2.0 * kProbeLanes * kProbeChains * (double)kProbeRounds * n_threads;
        best = std::max(best, flops / s / 1e9);
    }
    return best;
}

// Best of a few runs: GB/s (bytes read plus bytes written) of a copy of a
// buffer far larger than the caches, split in equal slices over n threads.
inline double probe_copy_gbs(int n_threads, size_t bytes = (size_t)256 << 20, int repeats = 3) {
    static std::vector<uint8_t> src, dst;  // both touched before the timing, kept for later calls
    if (src.size() < bytes) {
        src.assign(bytes, 1);
        dst.assign(bytes, 0);
    }
    const size_t slice = bytes / (size_t)n_threads / 64 * 64;
    double best = 0.0;
    for (int rep = 0; rep < repeats; rep++) {
        const double s = timed_on_threads(
            n_threads, [&](int i) { memcpy(dst.data() + (size_t)i * slice, src.data() + (size_t)i * slice, slice); });
        best = std::max(best, 2.0 * (double)slice * n_threads / s / 1e9);
    }
    return best;
}

struct MachineLimits {
    int n_threads = 1;
    double gflops_1 = 0.0;    // probe loop, one thread
    double gflops_all = 0.0;  // probe loop, n_threads
    double copy_gbs = 0.0;    // streaming copy on n_threads, read plus write
};

// Measured once per process and printed to standard error.
inline const MachineLimits &machine_limits() {
    static const MachineLimits limits = [] {
        MachineLimits m;
        m.n_threads = bench_threads();
        m.gflops_1 = probe_gflops(1);
        m.gflops_all = probe_gflops(m.n_threads);
        m.copy_gbs = probe_copy_gbs(m.n_threads);
        fprintf(stderr, "machine limits: %s %.1f GFLOP/s on 1 thread, %.1f GFLOP/s on %d threads; copy %.1f GB/s\n",
                kProbeKind, m.gflops_1, m.gflops_all, m.n_threads, m.copy_gbs);
        return m;
    }();
    return limits;
}

}  // namespace tesk_bench
