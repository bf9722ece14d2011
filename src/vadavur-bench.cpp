// Machine benchmarks of the engine: matrix-multiplication throughput of the
// CPU backend per weight type and memory-copy bandwidth with one and several
// threads, each returned as report text or printed to standard error.
#include "vadavur-bench.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <thread>

#include "vadavur-log.h"
#include "vadavur-state.h"
#include "vadavur.h"

namespace {

// Square matrix sides measured by the public report, from 64 to 4096.
const size_t kMulMatSizes[] = {64, 128, 256, 512, 1024, 2048, 4096};
// Each of the two copy blocks is 1,024,000,000 bytes.
const size_t kMemcpyBlock = 1024000000;
const int kCopies = 20;
// Upper bound on timed runs of one size and type when min_total_s is never reached.
const int kMaxRuns = 128;

void append_format(std::string &out, const char *format, ...) TESK_ATTRIBUTE_FORMAT(2, 3);

// Each call appends at most 255 characters; vsnprintf truncates longer lines.
void append_format(std::string &out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    out += line;
}

// One measured weight type of one size.
struct mul_mat_result {
    double gflops = 0.0;
    int runs = 0;
};

// Builds an n×n weight of the given type times an n×n F32 matrix in the caller's pool, fills both
// with a repeating byte pattern, runs once untimed and then times repeated runs. GFLOPS is 2n³ ×
// runs / seconds / 1e9. For example, n 1024 with 10 runs in 0.5 s gives about 42.9.
mul_mat_result measure_mul_mat(uint8_t *pool, size_t pool_size, size_t n, tesk_type type, int n_threads,
                               double min_total_s) {
    // The pool is reused from its start on each call; the context is freed before returning, so no
    // two measurements share it at once.
    tesk_init_params ip = {pool_size, pool, false};
    tesk_context *ctx = tesk_context_create(ip);
    tesk_tensor *a = tesk_new_tensor_2d(ctx, type, (int64_t)n, (int64_t)n);
    tesk_tensor *b = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, (int64_t)n, (int64_t)n);
    for (tesk_tensor *t : {a, b}) {
        uint8_t *data = (uint8_t *)t->data;
        const size_t size = tesk_nbytes(t);
        for (size_t k = 0; k < size; ++k) data[k] = (uint8_t)(k % 64);
    }
    tesk_tensor *c = tesk_mul_mat(ctx, a, b);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, c);

    vadavur_cpu_graph_compute(graph, n_threads);  // warm-up, not timed

    double total = 0.0;
    int runs = 0;
    for (int i = 0; i < kMaxRuns; ++i) {
        const int64_t t0 = tesk_time_us();
        vadavur_cpu_graph_compute(graph, n_threads);
        const int64_t t1 = tesk_time_us();
        total += (double)(t1 - t0) * 1e-6;
        runs++;
        // Both conditions must hold: at least three runs and more than min_total_s of timed work.
        if (total > min_total_s && runs >= 3) break;
    }
    tesk_context_free(ctx);

    mul_mat_result r;
    r.runs = runs;
    // A total of zero seconds reports 0 rather than divide by zero.
    r.gflops = total > 0.0 ? 2.0 * (double)n * (double)n * (double)n * (double)runs / total * 1e-9 : 0.0;
    return r;
}

// Source and destination of the copy test; the source holds index mod 256.
struct copy_blocks {
    std::unique_ptr<uint8_t[]> src;
    std::unique_ptr<uint8_t[]> dst;

    // Copying once into dst touches every destination page before any timing. On failure either
    // block may still be allocated; the caller releases them.
    bool make(size_t size) {
        src.reset(new (std::nothrow) uint8_t[size]);
        dst.reset(new (std::nothrow) uint8_t[size]);
        if (!src || !dst) return false;
        for (size_t i = 0; i < size; ++i) src[i] = (uint8_t)(i % 256);
        memcpy(dst.get(), src.get(), size);
        return true;
    }
    double sum(size_t size) const {
        double s = 0.0;
        // The sum reads every destination byte as signed, and the report prints it, so the copies'
        // results are used.
        for (size_t i = 0; i < size; ++i) s += (double)(int8_t)dst[i];
        return s;
    }
    void release() {
        src.reset();
        dst.reset();
    }
};

// One byte of the source changes after each copy, outside the timing, so
// that no copy can be skipped as a repeat of the last one.
void touch(uint8_t *src, size_t len) {
    const int value = rand() % 256;
    const int pos = rand();
    // rand() is reduced modulo len, and a zero length writes nothing.
    if (len > 0) src[(size_t)pos % len] = (uint8_t)value;
}

// Twenty timed whole-block copies; returns the total seconds.
double timed_copies(copy_blocks &blocks, size_t size) {
    double total = 0.0;
    for (int i = 0; i < kCopies; ++i) {
        const int64_t t0 = tesk_time_us();
        memcpy(blocks.dst.get(), blocks.src.get(), size);
        const int64_t t1 = tesk_time_us();
        total += (double)(t1 - t0) * 1e-6;
        touch(blocks.src.get(), size);
    }
    return total;
}

double bandwidth(size_t size, double seconds) {
    // For example, 20 copies of 1,024,000,000 bytes in 2.0 s give 10.24 GB/s.
    return (double)kCopies * (double)size / (seconds * 1e9);
}

}  // namespace

std::string vadavur_bench_mul_mat_report(int n_threads, const std::vector<size_t> &sizes,
                                         double min_total_s) {
    std::string out;
    if (n_threads < 1) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid thread count %d\n", "vadavur_bench_mul_mat_str",
                         n_threads);
        return out;
    }
    tesk_time_init();

    size_t n_max = 0;
    for (size_t n : sizes) n_max = n > n_max ? n : n_max;
    const size_t pool_size =
        3 * n_max * n_max * sizeof(float) + 3 * tesk_tensor_overhead() + tesk_graph_overhead();
    std::unique_ptr<uint8_t[]> pool(new (std::nothrow) uint8_t[pool_size]());
    if (!pool) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate %zu bytes\n",
                         "vadavur_bench_mul_mat_str", pool_size);
        return out;
    }

    // Order matters: r[0] to r[6] are printed in this order on the three lines below.
    static const tesk_type types[7] = {TESK_TYPE_Q4_0, TESK_TYPE_Q4_1, TESK_TYPE_Q5_0, TESK_TYPE_Q5_1,
                                       TESK_TYPE_Q8_0, TESK_TYPE_F16,  TESK_TYPE_F32};
    for (size_t n : sizes) {
        mul_mat_result r[7];
        for (int t = 0; t < 7; ++t) {
            r[t] = measure_mul_mat(pool.get(), pool_size, n, types[t], n_threads, min_total_s);
        }
        append_format(out, "%4zu x %4zu: Q4_0 %7.1f GFLOPS (%3d runs) | Q4_1 %7.1f GFLOPS (%3d runs)\n", n, n,
                      r[0].gflops, r[0].runs, r[1].gflops, r[1].runs);
        append_format(out,
                      "%4zu x %4zu: Q5_0 %7.1f GFLOPS (%3d runs) | Q5_1 %7.1f GFLOPS (%3d runs) | Q8_0 %7.1f "
                      "GFLOPS (%3d runs)\n",
                      n, n, r[2].gflops, r[2].runs, r[3].gflops, r[3].runs, r[4].gflops, r[4].runs);
        append_format(out, "%4zu x %4zu: F16  %7.1f GFLOPS (%3d runs) | F32  %7.1f GFLOPS (%3d runs)\n", n, n,
                      r[5].gflops, r[5].runs, r[6].gflops, r[6].runs);
    }
    return out;
}

std::string vadavur_bench_memcpy_report(int n_threads, size_t block_size) {
    static const char *fn = "vadavur_bench_memcpy_str";
    std::string out;
    if (n_threads < 1) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid thread count %d\n", fn, n_threads);
        return out;
    }
    tesk_time_init();

    const size_t size = block_size;
    double sum = 0.0;
    copy_blocks blocks;
    // A failed allocation releases whatever was made, logs, and leaves the report as far as it
    // got.
    auto make = [&]() {
        if (blocks.make(size)) return true;
        blocks.release();
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate two blocks of %zu bytes\n", fn, size);
        return false;
    };

    if (!make()) return out;
    // Each measurement runs on freshly made blocks; the first only warms up.
    append_format(out, "memcpy: %7.2f GB/s (heat-up)\n", bandwidth(size, timed_copies(blocks, size)));
    sum += blocks.sum(size);
    blocks.release();

    if (!make()) return out;
    append_format(out, "memcpy: %7.2f GB/s ( 1 thread)\n", bandwidth(size, timed_copies(blocks, size)));
    sum += blocks.sum(size);
    blocks.release();

    // For k threads, k - 1 workers and the calling thread each copy and touch a slice kCopies
    // times. Slice bounds are size × i / k; for size 10 and k 3 they are [0,3), [3,6) and [6,10),
    // the calling thread taking the last. The timing includes starting and joining the workers.
    for (int k = 1; k <= n_threads; ++k) {
        if (!make()) return out;
        uint8_t *src = blocks.src.get();
        uint8_t *dst = blocks.dst.get();
        auto copy_slice = [src, dst](size_t begin, size_t end) {
            for (int i = 0; i < kCopies; ++i) {
                memcpy(dst + begin, src + begin, end - begin);
                touch(src + begin, end - begin);
            }
        };
        const int64_t t0 = tesk_time_us();
        std::vector<std::thread> workers;
        for (int i = 0; i < k - 1; ++i) {
            workers.emplace_back(copy_slice, size * (size_t)i / (size_t)k,
                                 size * (size_t)(i + 1) / (size_t)k);
        }
        copy_slice(size * (size_t)(k - 1) / (size_t)k, size);
        for (auto &w : workers) w.join();
        const int64_t t1 = tesk_time_us();
        append_format(out, "memcpy: %7.2f GB/s (%2d thread)\n", bandwidth(size, (double)(t1 - t0) * 1e-6), k);
        sum += blocks.sum(size);
        blocks.release();
    }

    append_format(out, "sum:    %f\n", sum);
    return out;
}

// The static string is overwritten on each call, so the returned pointer is valid only until the
// next call of this function. Each size is measured for at least 1 second.
extern "C" const char *vadavur_bench_mul_mat_str(int n_threads) {
    static std::string report;
    report.clear();
    report = vadavur_bench_mul_mat_report(
        n_threads, std::vector<size_t>(std::begin(kMulMatSizes), std::end(kMulMatSizes)), 1.0);
    return report.c_str();
}

extern "C" int vadavur_bench_mul_mat(int n_threads) {
    fputs(vadavur_bench_mul_mat_str(n_threads), stderr);
    // A thread count below 1 prints an empty report and returns -1.
    return n_threads < 1 ? -1 : 0;
}

extern "C" const char *vadavur_bench_memcpy_str(int n_threads) {
    static std::string report;
    report.clear();
    report = vadavur_bench_memcpy_report(n_threads, kMemcpyBlock);
    return report.c_str();
}

extern "C" int vadavur_bench_memcpy(int n_threads) {
    fputs(vadavur_bench_memcpy_str(n_threads), stderr);
    return n_threads < 1 ? -1 : 0;
}
