// Speed of MUL_MAT by a q4_0 weight of 4096 rows of 1024 values re-laid into
// CPU_REPACK tiles against the same weight in plain CPU memory, at N = 1, 5
// and 1500 activation rows, on four threads.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "bench_graph_runner.h"
#include "tesk-alloc.h"
#include "tesk-backend.h"
#include "tesk-cpu.h"
#include "tesk.h"

tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void);

namespace {

constexpr int64_t kK = 1024, kRows = 4096;
constexpr int kThreads = 4;

void BM_MulMatQ4_0(benchmark::State &state) {
    const bool repacked = state.range(0) != 0;
    const int64_t n = state.range(1);
    tesk_bench::Runner r((size_t)(kK * n * 4 + kRows * n * 4 + kK * kRows) + (64u << 20), kThreads);
    std::mt19937 rng(1);

    std::vector<float> wf((size_t)(kK * kRows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : wf) v = dist(rng);
    std::vector<uint8_t> q(tesk_row_size(TESK_TYPE_Q4_0, kK) * kRows);
    tesk_quantize_chunk(TESK_TYPE_Q4_0, wf.data(), q.data(), 0, kRows, kK, nullptr);

    tesk_context *wctx = nullptr;
    tesk_backend_buffer_t wbuf = nullptr;
    tesk_tensor *w;
    if (repacked) {
        tesk_init_params p = {tesk_tensor_overhead() * 2, nullptr, true};
        wctx = tesk_context_create(p);
        w = tesk_new_tensor_2d(wctx, TESK_TYPE_Q4_0, kK, kRows);
        wbuf = tesk_backend_alloc_ctx_tensors_from_buft(wctx, tesk_backend_cpu_repack_buffer_type());
        if (w->extra == nullptr) {
            state.SkipWithError("no re-laid layout in this build");
            tesk_backend_buffer_free(wbuf);
            tesk_context_free(wctx);
            return;
        }
        tesk_backend_tensor_set(w, q.data(), 0, q.size());
    } else {
        w = tesk_new_tensor_2d(r.ctx, TESK_TYPE_Q4_0, kK, kRows);
        memcpy(w->data, q.data(), q.size());
    }
    tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, kK, n);
    tesk_bench::fill(x, rng);
    r.set_output(tesk_mul_mat(r.ctx, w, x));
    r.run(state);
    state.SetItemsProcessed(state.iterations() * kK * kRows * n);
    if (wbuf) tesk_backend_buffer_free(wbuf);
    if (wctx) tesk_context_free(wctx);
}

BENCHMARK(BM_MulMatQ4_0)
    ->ArgNames({"repacked", "N"})
    ->ArgsProduct({{0, 1}, {1, 5, 1500}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
