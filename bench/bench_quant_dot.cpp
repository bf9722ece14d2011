// Speed of matrix products with quantized weights: MUL_MAT through the CPU
// engine at the decoder's shapes (1 and 5 activation rows) and the encoder's
// (1500 rows), against F16 weights, on one thread and on all, with the weights
// cache-resident ("hot") or streamed from memory as in a real decoder step
// ("cold"); and the row kernels alone beside their portable twins.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "quants-dot.h"
#include "tesk-cpu.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "type-traits.h"

namespace {

const tesk_type kWeightTypes[] = {TESK_TYPE_F16,  TESK_TYPE_Q8_0, TESK_TYPE_Q5_0, TESK_TYPE_Q4_0,
                                  TESK_TYPE_Q4_K, TESK_TYPE_Q5_K, TESK_TYPE_Q6_K};

std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float &f : v) f = dist(rng);
    return v;
}

int all_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : (int)n;
}

// On a shared machine the fastest of several repetitions (run with
// --benchmark_repetitions) is the figure least disturbed by other work.
void add_min_statistic(benchmark::internal::Benchmark *b) {
    b->ComputeStatistics("min",
                         [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

// A cold run cycles through this many bytes of weight copies, more than the
// caches hold, so every product reads its weights from memory.
constexpr size_t kColdBytes = (size_t)256 << 20;

// Arguments: weight type index, K, M, N, threads (0 = all), cold.
void BM_mul_mat(benchmark::State &state) {
    tesk_cpu_init();
    const tesk_type wtype = kWeightTypes[state.range(0)];
    const int64_t K = state.range(1), M = state.range(2), N = state.range(3);
    const int n_threads = state.range(4) == 0 ? all_threads() : (int)state.range(4);
    const bool cold = state.range(5) != 0;

    const size_t wbytes = tesk_row_size(wtype, K) * M;
    tesk_init_params params = {wbytes + K * N * 4 + M * N * 4 + (1 << 20), nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *w = tesk_new_tensor_2d(ctx, wtype, K, M);
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, K, N);
    const std::vector<float> wf = gaussian(K * M, 1);
    tesk_get_type_traits(wtype)->from_float_ref(wf.data(), w->data, K * M);
    const size_t n_copies = cold ? (kColdBytes + wbytes - 1) / wbytes : 1;
    std::vector<uint8_t> copies(cold ? n_copies * wbytes : 0);
    for (size_t c = 0; c < copies.size() / wbytes; c++) memcpy(copies.data() + c * wbytes, w->data, wbytes);
    const std::vector<float> xf = gaussian(K * N, 2);
    memcpy(x->data, xf.data(), xf.size() * sizeof(float));
    tesk_tensor *d = tesk_mul_mat(ctx, w, x);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, d);

    tesk_threadpool_params pool_params = tesk_threadpool_params_default(n_threads);
    tesk_threadpool *pool = tesk_threadpool_new(&pool_params);
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();

    size_t copy = 0;
    for (auto _ : state) {
        if (cold) {
            w->data = copies.data() + copy * wbytes;
            copy = (copy + 1) % n_copies;
        }
        tesk_graph_compute(graph, &plan);
        benchmark::DoNotOptimize(d->data);
    }
    state.SetLabel(std::string(tesk_type_name(wtype)) + " threads=" + std::to_string(n_threads) +
                   (cold ? " cold" : " hot"));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * K * M * N * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weight_GB/s"] =
        benchmark::Counter((double)wbytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);

    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
}

void mul_mat_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "K", "M", "N", "threads", "cold"});
    for (int64_t n : {1, 5, 1500}) {
        for (auto km : {std::pair<int64_t, int64_t>{384, 1536}, {1024, 4096}}) {
            for (int64_t threads : {1, 0}) {
                // Streaming the weights matters only where they are read once per few products.
                for (int64_t cold : {0, 1}) {
                    if (cold && n == 1500) continue;
                    for (int64_t t = 0; t < (int64_t)(sizeof(kWeightTypes) / sizeof(kWeightTypes[0])); t++) {
                        b->Args({t, km.first, km.second, n, threads, cold});
                    }
                }
            }
        }
    }
    b->UseRealTime();
    add_min_statistic(b);
}

BENCHMARK(BM_mul_mat)->Apply(mul_mat_args);

// ---- the row kernels alone --------------------------------------------------------------

struct Kernel {
    const char *name;
    tesk_type wtype;
    tesk_vec_dot_t build;
    tesk_vec_dot_t generic;
};

const Kernel kKernels[] = {
    {"q4_0", TESK_TYPE_Q4_0, tesk_vec_dot_q4_0_q8_0, tesk_vec_dot_q4_0_q8_0_generic},
    {"q4_1", TESK_TYPE_Q4_1, tesk_vec_dot_q4_1_q8_1, tesk_vec_dot_q4_1_q8_1_generic},
    {"q5_0", TESK_TYPE_Q5_0, tesk_vec_dot_q5_0_q8_0, tesk_vec_dot_q5_0_q8_0_generic},
    {"q5_1", TESK_TYPE_Q5_1, tesk_vec_dot_q5_1_q8_1, tesk_vec_dot_q5_1_q8_1_generic},
    {"q8_0", TESK_TYPE_Q8_0, tesk_vec_dot_q8_0_q8_0, tesk_vec_dot_q8_0_q8_0_generic},
    {"q1_0", TESK_TYPE_Q1_0, tesk_vec_dot_q1_0_q8_0, tesk_vec_dot_q1_0_q8_0_generic},
    {"mxfp4", TESK_TYPE_MXFP4, tesk_vec_dot_mxfp4_q8_0, tesk_vec_dot_mxfp4_q8_0_generic},
    {"nvfp4", TESK_TYPE_NVFP4, tesk_vec_dot_nvfp4_q8_0, tesk_vec_dot_nvfp4_q8_0_generic},
    {"q2_K", TESK_TYPE_Q2_K, tesk_vec_dot_q2_K_q8_K, tesk_vec_dot_q2_K_q8_K_generic},
    {"q3_K", TESK_TYPE_Q3_K, tesk_vec_dot_q3_K_q8_K, tesk_vec_dot_q3_K_q8_K_generic},
    {"q4_K", TESK_TYPE_Q4_K, tesk_vec_dot_q4_K_q8_K, tesk_vec_dot_q4_K_q8_K_generic},
    {"q5_K", TESK_TYPE_Q5_K, tesk_vec_dot_q5_K_q8_K, tesk_vec_dot_q5_K_q8_K_generic},
    {"q6_K", TESK_TYPE_Q6_K, tesk_vec_dot_q6_K_q8_K, tesk_vec_dot_q6_K_q8_K_generic},
    {"tq1_0", TESK_TYPE_TQ1_0, tesk_vec_dot_tq1_0_q8_K, tesk_vec_dot_tq1_0_q8_K_generic},
    {"tq2_0", TESK_TYPE_TQ2_0, tesk_vec_dot_tq2_0_q8_K, tesk_vec_dot_tq2_0_q8_K_generic},
    {"iq4_nl", TESK_TYPE_IQ4_NL, tesk_vec_dot_iq4_nl_q8_0, tesk_vec_dot_iq4_nl_q8_0_generic},
    {"iq4_xs", TESK_TYPE_IQ4_XS, tesk_vec_dot_iq4_xs_q8_K, tesk_vec_dot_iq4_xs_q8_K_generic},
    {"iq2_xxs", TESK_TYPE_IQ2_XXS, tesk_vec_dot_iq2_xxs_q8_K, tesk_vec_dot_iq2_xxs_q8_K_generic},
    {"iq2_xs", TESK_TYPE_IQ2_XS, tesk_vec_dot_iq2_xs_q8_K, tesk_vec_dot_iq2_xs_q8_K_generic},
    {"iq2_s", TESK_TYPE_IQ2_S, tesk_vec_dot_iq2_s_q8_K, tesk_vec_dot_iq2_s_q8_K_generic},
    {"iq3_xxs", TESK_TYPE_IQ3_XXS, tesk_vec_dot_iq3_xxs_q8_K, tesk_vec_dot_iq3_xxs_q8_K_generic},
    {"iq3_s", TESK_TYPE_IQ3_S, tesk_vec_dot_iq3_s_q8_K, tesk_vec_dot_iq3_s_q8_K_generic},
    {"iq1_s", TESK_TYPE_IQ1_S, tesk_vec_dot_iq1_s_q8_K, tesk_vec_dot_iq1_s_q8_K_generic},
    {"iq1_m", TESK_TYPE_IQ1_M, tesk_vec_dot_iq1_m_q8_K, tesk_vec_dot_iq1_m_q8_K_generic},
};

// Arguments: kernel index, 1 for the portable form. One row pair of 4096 values.
void BM_row_dot(benchmark::State &state) {
    tesk_cpu_init();
    const Kernel &k = kKernels[state.range(0)];
    const tesk_vec_dot_t f = state.range(1) ? k.generic : k.build;
    const int n = 4096;
    const tesk_type_traits_cpu *traits = tesk_get_type_traits_cpu(k.wtype);
    std::vector<uint8_t> x(tesk_row_size(k.wtype, n)), y(tesk_row_size(traits->vec_dot_type, n));
    // The lattice types search grids that need setting up, and some want importance weights.
    tesk_quantize_init(k.wtype);
    const std::vector<float> ones(n, 1.0f);
    tesk_quantize_chunk(k.wtype, gaussian(n, 3).data(), x.data(), 0, 1, n, ones.data());
    tesk_get_type_traits_cpu(traits->vec_dot_type)->from_float(gaussian(n, 4).data(), y.data(), n);
    float s = 0.0f;
    for (auto _ : state) {
        f(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    state.SetLabel(std::string(k.name) + (state.range(1) ? " generic" : ""));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void row_dot_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"kernel", "generic"});
    for (int64_t i = 0; i < (int64_t)(sizeof(kKernels) / sizeof(kKernels[0])); i++) {
        b->Args({i, 0});
        b->Args({i, 1});
    }
    add_min_statistic(b);
}

BENCHMARK(BM_row_dot)->Apply(row_dot_args);

}  // namespace

BENCHMARK_MAIN();
