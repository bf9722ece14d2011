// How much of a decoder step (base size, random F16 weights) is the threads
// meeting rather than working: the step as a fraction of the time to stream
// its bytes, the barriers it passes, and a chain of that many near-empty nodes
// on the same pool as a fraction of the step; and the step while other busy
// threads hold the processors.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bench_graph_runner.h"
#include "machine_limits.h"
#include "speech_model_writer.h"
#include "threadpool.h"
#include "vadavur-state.h"

namespace {

void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

// Bytes a step reads: the decoder's weights (layers and output matrix) and
// the cross-attention cache of one window.
struct BaseModel {
    vadavur_context *ctx = nullptr;
    double step_bytes = 0.0;

    BaseModel() {
        const tesk_test::SpeechModelOptions opts = tesk_test::base_size_options(1);
        std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
        vadavur_set_log_callback(quiet_log, nullptr);
        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        if (!ctx) return;
        std::vector<float> mel((size_t)80 * 3000);
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (float &x : mel) x = n(rng);
        vadavur_set_mel(ctx, mel.data(), 3000, 80);

        const double w = 512, vocab = 51864, layers = 6, audio = 1500;
        // Per layer: self q, k, v, out (4 w^2), cross q, out (2 w^2), MLP (8 w^2), all F16;
        // the cross cache: keys and values, F16.
        step_bytes = 2.0 * (layers * 14 * w * w + vocab * w + layers * 2 * audio * w);
    }
    ~BaseModel() { vadavur_context_destroy(ctx); }
};

BaseModel &base_model() {
    static BaseModel m;
    return m;
}

const int32_t kStepToken = 1000;

int barriers_passed(const vadavur_context *ctx) {
    const tesk_threadpool *pool = ctx->state->cpu_pool;
    return pool ? pool->n_barrier_passed.load() : 0;
}

// A chain of n near-empty nodes (adds of 512 floats): n - 1 node barriers
// and one closing barrier, nearly no work.
double chain_seconds(int n_nodes, int n_threads, int rounds) {
    tesk_init_params params = {(size_t)n_nodes * 4096 + (1 << 20), nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 512);
    std::mt19937 rng(2);
    tesk_bench::fill(x, rng);
    tesk_tensor *y = x;
    for (int i = 0; i < n_nodes; i++) y = tesk_add(ctx, y, x);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, y);
    tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
    tesk_threadpool *pool = tesk_threadpool_new(&tp);
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        tesk_graph_compute(graph, &plan);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    tesk_threadpool_free(pool);
    tesk_context_free(ctx);
    return best;
}

// The base model with its window encoded and a four-token prompt decoded, so
// that single steps can follow; null (the benchmark skipped) on failure.
BaseModel *ready_for_steps(benchmark::State &state, int nt) {
    BaseModel &m = base_model();
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up");
        return nullptr;
    }
    const int32_t tokens[4] = {vadavur_sot_token(m.ctx), vadavur_lang_token(m.ctx, 0),
                               vadavur_transcribe_token(m.ctx), vadavur_not_token(m.ctx)};
    if (vadavur_encode(m.ctx, 0, nt) != 0 || vadavur_decode(m.ctx, tokens, 4, 0, nt) != 0) {
        state.SkipWithError("encoder or decoder failed");
        return nullptr;
    }
    return &m;
}

// Threads from TESK_BENCH_THREADS (else all processors); the stream time at
// the same thread count.
void BM_DecoderStepSync(benchmark::State &state) {
    const int nt = tesk_bench::bench_threads();
    BaseModel *ready = ready_for_steps(state, nt);
    if (!ready) return;
    BaseModel &m = *ready;
    const int b0 = barriers_passed(m.ctx);
    vadavur_decode(m.ctx, &kStepToken, 1, 4, nt);
    const int barriers = barriers_passed(m.ctx) - b0;

    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (vadavur_decode(m.ctx, &kStepToken, 1, 4, nt) != 0) {
            state.SkipWithError("decoder failed");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double stream_s = m.step_bytes / (tesk_bench::machine_limits().copy_gbs * 1e9);
    state.counters["threads"] = nt;
    state.counters["barriers"] = barriers;
    state.counters["over_stream"] = best / stream_s;
    // The fastest step, for ratios between runs of the same moment (the copy
    // probe itself moves with the load).
    state.counters["best_ms"] = best * 1e3;
    if (barriers > 1) state.counters["chain_of_step"] = chain_seconds(barriers, nt, 50) / best;
}

// Busy threads that spin until the object is destroyed: another program
// taking processors from the step's threads.
class BusyThreads {
  public:
    explicit BusyThreads(int n) {
        for (int i = 0; i < n; i++) {
            threads_.emplace_back([this]() {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~BusyThreads() {
        stop_.store(true);
        for (std::thread &t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Decoder steps on all threads while as many busy threads as the range says
// run beside them: the mean step (a preempted thread hurts every step it
// happens in, so the mean tells more than the best) over the mean of the same
// steps just before without them. With no busy threads the ratio shows the
// noise of the moment. The CPU column is the calling thread's processor time,
// which tells how much of it the waits at the barriers take.
void BM_DecoderStepUnderLoad(benchmark::State &state) {
    const int nt = tesk_bench::bench_threads();
    BaseModel *ready = ready_for_steps(state, nt);
    if (!ready) return;
    BaseModel &m = *ready;
    auto steps = [&](int n) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) vadavur_decode(m.ctx, &kStepToken, 1, 4, nt);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    };
    const double quiet = steps(50);
    double loaded = 0.0;
    int rounds = 0;
    {
        BusyThreads busy((int)state.range(0));
        for (auto _ : state) {
            const double s = steps(5);
            state.SetIterationTime(s * 5);
            loaded += s;
            rounds++;
        }
    }
    state.counters["busy_threads"] = (double)state.range(0);
    state.counters["step_ms"] = loaded / rounds * 1e3;
    state.counters["over_quiet"] = loaded / rounds / quiet;
}

}  // namespace

BENCHMARK(BM_DecoderStepSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStepUnderLoad)
    ->Arg(0)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

BENCHMARK_MAIN();
