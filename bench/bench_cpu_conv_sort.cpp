// Speed of the direct convolution, padding, sorting and Walsh-Hadamard
// kernels: CONV_2D by patch batches and the matrix product, the depthwise
// convolution in both layouts, reflection padding of a 30-second signal,
// ARGSORT and TOP_K over vocabulary-sized rows, and the transform mode of
// MUL_MAT.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "tesk-cpu.h"
#include "tesk.h"
#include "bench_graph_runner.h"

namespace {

using tesk_bench::fill;
using tesk_bench::Runner;

// Arguments: kernel type (0 F32, 1 F16), channels in and out, side, threads.
void BM_conv_2d(benchmark::State &state) {
    const tesk_type type = state.range(0) ? TESK_TYPE_F16 : TESK_TYPE_F32;
    const int C = (int)state.range(1), side = (int)state.range(2);
    Runner r(256u << 20, (int)state.range(3));
    std::mt19937 rng(1);
    tesk_tensor *w = tesk_new_tensor_4d(r.ctx, type, 3, 3, C, C);
    tesk_tensor *x = tesk_new_tensor_4d(r.ctx, TESK_TYPE_F32, side, side, C, 1);
    fill(w, rng);
    fill(x, rng);
    r.set_output(tesk_conv_2d_direct(r.ctx, w, x, 1, 1, 1, 1, 1, 1));
    r.run(state);
    state.SetItemsProcessed(state.iterations() * 2 * 9 * (int64_t)C * C * side * side);
}

// Arguments: channels innermost (1) or planes (0), channels, side, threads.
void BM_conv_2d_dw(benchmark::State &state) {
    const bool cwhn = state.range(0) != 0;
    const int C = (int)state.range(1), side = (int)state.range(2);
    Runner r(256u << 20, (int)state.range(3));
    std::mt19937 rng(2);
    tesk_tensor *w, *x;
    if (cwhn) {
        w = tesk_permute(r.ctx, tesk_new_tensor_4d(r.ctx, TESK_TYPE_F32, C, 1, 3, 3), 3, 2, 0, 1);
        x = tesk_permute(r.ctx, tesk_new_tensor_4d(r.ctx, TESK_TYPE_F32, C, side, side, 1), 2, 0, 1, 3);
    } else {
        w = tesk_new_tensor_4d(r.ctx, TESK_TYPE_F32, 3, 3, 1, C);
        x = tesk_new_tensor_4d(r.ctx, TESK_TYPE_F32, side, side, C, 1);
    }
    fill(w->view_src ? w->view_src : w, rng);
    fill(x->view_src ? x->view_src : x, rng);
    r.set_output(tesk_conv_2d_dw_direct(r.ctx, w, x, 1, 1, 1, 1, 1, 1));
    r.run(state);
    state.SetItemsProcessed(state.iterations() * 2 * 9 * (int64_t)C * side * side);
}

// Arguments: threads. 30 s of 16 kHz audio padded by 256 on both sides.
void BM_pad_reflect_1d(benchmark::State &state) {
    Runner r(64u << 20, (int)state.range(0));
    std::mt19937 rng(3);
    tesk_tensor *x = tesk_new_tensor_1d(r.ctx, TESK_TYPE_F32, 480000);
    fill(x, rng);
    r.set_output(tesk_pad_reflect_1d(r.ctx, x, 256, 256));
    r.run(state);
    state.SetBytesProcessed(state.iterations() * 2 * 480000 * 4);
}

// Arguments: row length, rows, k (0: full ARGSORT), threads.
void BM_sort(benchmark::State &state) {
    const int64_t n = state.range(0), rows = state.range(1);
    const int k = (int)state.range(2);
    Runner r(256u << 20, (int)state.range(3));
    std::mt19937 rng(4);
    tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, n, rows);
    fill(x, rng);
    r.set_output(k > 0 ? tesk_top_k(r.ctx, x, k) : tesk_argsort(r.ctx, x, TESK_SORT_ORDER_DESC));
    r.run(state);
    state.SetItemsProcessed(state.iterations() * n * rows);
}

// Arguments: transform length, rows, threads.
void BM_fwht(benchmark::State &state) {
    const int64_t n = state.range(0), rows = state.range(1);
    Runner r(256u << 20, (int)state.range(2));
    std::mt19937 rng(5);
    tesk_tensor *h = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, n, n);
    tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, n, rows);
    fill(x, rng);
    tesk_tensor *y = tesk_mul_mat(r.ctx, h, x);
    tesk_mul_mat_set_mode(y, 1);
    r.set_output(y);
    r.run(state);
    state.SetItemsProcessed(state.iterations() * n * rows);
}

}  // namespace

BENCHMARK(BM_conv_2d)
    ->ArgNames({"f16", "channels", "side", "threads"})
    ->Args({0, 64, 56, 1})
    ->Args({0, 64, 56, 8})
    ->Args({1, 64, 56, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_conv_2d_dw)
    ->ArgNames({"cwhn", "channels", "side", "threads"})
    ->Args({0, 64, 112, 1})
    ->Args({1, 64, 112, 1})
    ->Args({1, 64, 112, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_pad_reflect_1d)->ArgNames({"threads"})->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_sort)
    ->ArgNames({"n", "rows", "k", "threads"})
    ->Args({51865, 1, 0, 1})
    ->Args({51865, 1, 40, 1})
    ->Args({51865, 8, 40, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_fwht)
    ->ArgNames({"n", "rows", "threads"})
    ->Args({4096, 64, 1})
    ->Args({4096, 64, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
