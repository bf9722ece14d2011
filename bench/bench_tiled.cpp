// Speed of MUL_MAT over K-quant and lattice i-quant weights of 1024 rows by
// 4096 values: the tiled integer path against the per-row dot-product path
// (reference kernels requested, which the tiled gate declines). q4_K and q6_K
// at N = 5 (decoder-like, tiled under the force switch only) and N = 1500
// (encoder-like) on one thread and on eight; the lattice types at N = 1500 on
// four threads.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tesk-cpu.h"
#include "tesk.h"

namespace {

// Builds one context holding the quantized weights (K = 4096 values per row, M = 1024 rows), the
// F32 activations and the result, then times a single MUL_MAT graph. Every benchmark in this file
// goes through here, so the tiled and dot figures differ only in the path the plan asks for.
void run_mul_mat(benchmark::State &state, tesk_type type, bool tiled, int64_t N, int n_threads) {
    const int64_t K = 4096, M = 1024;
    tesk_cpu_init();
    // The (K + M) * N floats cover x (K * N) and the F32 result (M * N); the extra 1 MiB leaves
    // room for the rest the context holds. For N = 1500 that is (4096 + 1024) * 1500 * 4 =
    // 30,720,000 bytes besides the weight rows.
    const size_t bytes = tesk_row_size(type, K) * M + (size_t)(K + M) * N * sizeof(float) + (1 << 20);
    tesk_init_params params = {bytes, nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *w = tesk_new_tensor_2d(ctx, type, K, M);
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, K, N);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> src((size_t)(K * M));
    for (float &v : src) v = dist(rng);
    // Types that demand an importance matrix get one of K ones, which weights every column alike;
    // for the others the vector is empty and a null pointer is passed.
    const std::vector<float> ones(tesk_quantize_requires_imatrix(type) ? K : 0, 1.0f);
    tesk_quantize_init(type);
    // All M rows are quantized in one call, starting at row 0, straight into the tensor's data.
    tesk_quantize_chunk(type, src.data(), w->data, 0, M, K, ones.empty() ? nullptr : ones.data());
    for (int64_t i = 0; i < K * N; i++) ((float *)x->data)[i] = dist(rng);

    tesk_tensor *out = tesk_mul_mat(ctx, w, x);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, out);
    tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
    tesk_threadpool *pool = tesk_threadpool_new(&tp);
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    // A plan that needs no work buffer gets a null pointer rather than the data of an empty
    // vector.
    plan.work_data = work.empty() ? nullptr : work.data();
    // Asking for the reference kernels is what sends the untiled runs down the per-row dot-product
    // path.
    plan.use_ref = !tiled;
    // One untimed run first, so the timed loop only sees a graph that has already been computed
    // once.
    tesk_graph_compute(graph, &plan);
    for (auto _ : state) {
        if (tesk_graph_compute(graph, &plan) != TESK_STATUS_SUCCESS) state.SkipWithError("compute failed");
    }
    // Each compute is 2 * K * M * N operations (a multiply and an add per weight and column). For
    // N = 1500 that is 2 * 4096 * 1024 * 1500, about 12.58e9, and kIsRate divides the total by the
    // elapsed time.
    state.counters["GOPS"] =
        benchmark::Counter(2.0 * K * M * N * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
}

// Four runs per benchmark, N = 5 and 1500 crossed with 1 and 8 threads. Real time is reported
// because the work is spread over several threads.
void args(benchmark::internal::Benchmark *b) {
    for (int64_t n : {5, 1500}) {
        for (int64_t t : {1, 8}) b->Args({n, t});
    }
    b->ArgNames({"N", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_TiledQ4K(benchmark::State &s) {
    run_mul_mat(s, TESK_TYPE_Q4_K, true, s.range(0), (int)s.range(1));
}
void BM_DotQ4K(benchmark::State &s) {
    run_mul_mat(s, TESK_TYPE_Q4_K, false, s.range(0), (int)s.range(1));
}
void BM_TiledQ6K(benchmark::State &s) {
    run_mul_mat(s, TESK_TYPE_Q6_K, true, s.range(0), (int)s.range(1));
}
void BM_DotQ6K(benchmark::State &s) {
    run_mul_mat(s, TESK_TYPE_Q6_K, false, s.range(0), (int)s.range(1));
}

// Arguments: lattice type index, 1 for the tiled path.
const tesk_type kLatticeTypes[] = {TESK_TYPE_IQ2_XXS, TESK_TYPE_IQ2_XS, TESK_TYPE_IQ2_S, TESK_TYPE_IQ3_XXS,
                                   TESK_TYPE_IQ3_S,   TESK_TYPE_IQ1_S,  TESK_TYPE_IQ1_M};

// Every lattice run uses the encoder-like N = 1500 on four threads; only the type and the path
// change.
void BM_Lattice(benchmark::State &state) {
    const tesk_type type = kLatticeTypes[state.range(0)];
    state.SetLabel(std::string(tesk_type_name(type)) + (state.range(1) ? " tiled" : " dot"));
    run_mul_mat(state, type, state.range(1) != 0, 1500, 4);
}

// Two entries per type, tiled first and then dot, so the seven types give fourteen runs.
void lattice_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "tiled"});
    for (int64_t t = 0; t < (int64_t)(sizeof(kLatticeTypes) / sizeof(kLatticeTypes[0])); t++) {
        b->Args({t, 1});
        b->Args({t, 0});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TiledQ4K)->Apply(args);
BENCHMARK(BM_DotQ4K)->Apply(args);
BENCHMARK(BM_TiledQ6K)->Apply(args);
BENCHMARK(BM_DotQ6K)->Apply(args);
BENCHMARK(BM_Lattice)->Apply(lattice_args);

}  // namespace

BENCHMARK_MAIN();
