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

#include <time.h>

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

// Independent dependency chains, enough to cover the latency of the unit,
// held in named registers; x -> x * 0.5 + 1 stays near 2, so no denormal or
// overflow slows it. The empty asm keeps the compiler from folding rounds
// and keeps the two constants in registers (not memory operands).
#if defined(__FMA__)
typedef __m256 probe_vec;
#define PROBE_SET1 _mm256_set1_ps
#define PROBE_STEP(a) a = _mm256_fmadd_ps(a, b, d)
#define PROBE_ADD _mm256_add_ps
#define PROBE_FIRST _mm256_cvtss_f32
#else
typedef __m128 probe_vec;
#define PROBE_SET1 _mm_set1_ps
#define PROBE_STEP(a) a = _mm_add_ps(_mm_mul_ps(a, b), d)
#define PROBE_ADD _mm_add_ps
#define PROBE_FIRST _mm_cvtss_f32
#endif

inline float probe_loop(int64_t rounds) {
    probe_vec a0 = PROBE_SET1(0.0f), a1 = PROBE_SET1(1.0f), a2 = PROBE_SET1(2.0f), a3 = PROBE_SET1(3.0f);
    probe_vec a4 = PROBE_SET1(4.0f), a5 = PROBE_SET1(5.0f), a6 = PROBE_SET1(6.0f), a7 = PROBE_SET1(7.0f);
    probe_vec a8 = PROBE_SET1(8.0f), a9 = PROBE_SET1(9.0f), a10 = PROBE_SET1(10.0f), a11 = PROBE_SET1(11.0f);
    probe_vec b = PROBE_SET1(0.5f), d = PROBE_SET1(1.0f);
    for (int64_t r = 0; r < rounds; r++) {
        PROBE_STEP(a0), PROBE_STEP(a1), PROBE_STEP(a2), PROBE_STEP(a3), PROBE_STEP(a4), PROBE_STEP(a5);
        PROBE_STEP(a6), PROBE_STEP(a7), PROBE_STEP(a8), PROBE_STEP(a9), PROBE_STEP(a10), PROBE_STEP(a11);
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7),
                         "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11), "+x"(b), "+x"(d));
    }
    const probe_vec s = PROBE_ADD(PROBE_ADD(PROBE_ADD(a0, a1), PROBE_ADD(a2, a3)),
                                  PROBE_ADD(PROBE_ADD(PROBE_ADD(a4, a5), PROBE_ADD(a6, a7)),
                                            PROBE_ADD(PROBE_ADD(a8, a9), PROBE_ADD(a10, a11))));
    return PROBE_FIRST(s);
}

// Processor time of the calling thread, in seconds: on a machine shared with
// other work it counts only the time the thread really ran.
inline double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

inline double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// GFLOP/s of the probe loop on n threads together, each thread's rate taken
// over its own processor time and the rates added: what n cores give when
// each has one thread to itself. Best of a few runs.
inline double probe_gflops(int n_threads, int repeats = 7) {
    static std::atomic<float> sink{0.0f};
    double best = 0.0;
    for (int rep = 0; rep < repeats; rep++) {
        std::vector<double> cpu((size_t)n_threads);
        timed_on_threads(n_threads, [&](int i) {
            const double t0 = thread_cpu_seconds();
            sink.store(probe_loop(kProbeRounds));
            cpu[(size_t)i] = thread_cpu_seconds() - t0;
        });
        const double flops = 2.0 * kProbeLanes * kProbeChains * (double)kProbeRounds;
        double rate = 0.0;
        for (double c : cpu) rate += flops / c / 1e9;
        best = std::max(best, rate);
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
