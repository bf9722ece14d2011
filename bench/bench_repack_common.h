// Shared by the re-laid weight benchmarks: MUL_MAT by a weight in plain CPU
// memory and by the same weight re-laid, timed in turn within each iteration,
// and a base-size speech model loaded re-laid, plain and in F16.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_graph_runner.h"
#include "speech_model_writer.h"
#include "tesk-alloc.h"
#include "tesk-backend.h"
#include "tesk-cpu.h"
#include "tesk.h"
#include "vadavur-state.h"

tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void);

namespace tesk_bench {

// Thread counts of every case: one, the count of the earlier figures, all.
constexpr int kThreadCounts[] = {1, 4, 8};

inline void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

using clock = std::chrono::steady_clock;

inline double seconds_since(clock::time_point t0) {
    return std::chrono::duration<double>(clock::now() - t0).count();
}

// Times of the compared variants summed over the iterations; the counters
// give each as milliseconds per iteration and the re-laid speed as a
// multiple of the others' (time of the other / time re-laid).
struct PairTimes {
    double relaid = 0.0, plain = 0.0, f16 = 0.0;
    bool has_f16 = false;

    void report(benchmark::State &state) const {
        const double it = (double)state.iterations();
        if (it == 0 || relaid <= 0.0) return;
        state.counters["relaid_ms"] = 1e3 * relaid / it;
        state.counters["plain_ms"] = 1e3 * plain / it;
        state.counters["x_plain"] = plain / relaid;
        if (has_f16) {
            state.counters["f16_ms"] = 1e3 * f16 / it;
            state.counters["x_f16"] = f16 / relaid;
        }
    }
};

// Two graphs of one node each (the plain and the re-laid product) on one
// thread pool and one work buffer; each iteration computes both, the order
// alternating so that neither always finds the caches the other left.
class PairRunner {
  public:
    PairRunner(size_t bytes, int n_threads) : n_threads_(n_threads) {
        tesk_cpu_init();
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
        tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
        pool_ = tesk_threadpool_new(&tp);
    }
    ~PairRunner() {
        tesk_threadpool_free(pool_);
        tesk_context_free(ctx);
    }

    void set_outputs(tesk_tensor *plain, tesk_tensor *relaid) {
        tesk_tensor *outs[2] = {plain, relaid};
        size_t work = 0;
        for (int i = 0; i < 2; i++) {
            graph_[i] = tesk_new_graph(ctx);
            tesk_build_forward_expand(graph_[i], outs[i]);
            plan_[i] = tesk_graph_plan(graph_[i], n_threads_, pool_);
            work = std::max(work, plan_[i].work_size);
        }
        work_.resize(work);
        for (int i = 0; i < 2; i++) {
            plan_[i].work_data = work_.empty() ? nullptr : work_.data();
            tesk_graph_compute(graph_[i], &plan_[i]);  // first touch, outside the timing
        }
    }

    // Reports the re-laid time as the benchmark's time.
    void run(benchmark::State &state) {
        PairTimes t;
        int turn = 0;
        for (auto _ : state) {
            double dt[2];
            for (int k = 0; k < 2; k++) {
                const int i = (turn + k) % 2;
                const clock::time_point t0 = clock::now();
                if (tesk_graph_compute(graph_[i], &plan_[i]) != TESK_STATUS_SUCCESS)
                    state.SkipWithError("compute failed");
                dt[i] = seconds_since(t0);
            }
            turn ^= 1;
            t.plain += dt[0];
            t.relaid += dt[1];
            state.SetIterationTime(dt[1]);
        }
        t.report(state);
    }

    tesk_context *ctx = nullptr;

  private:
    int n_threads_;
    tesk_threadpool *pool_ = nullptr;
    tesk_cgraph *graph_[2] = {nullptr, nullptr};
    tesk_cplan plan_[2] = {};
    std::vector<uint8_t> work_;
};

// MUL_MAT of a k x rows weight of `type` by n random activation rows, plain
// (whatever the CPU backend picks for the type) against re-laid.
inline void mul_mat_pair(benchmark::State &state, tesk_type type, int64_t k, int64_t rows, int64_t n,
                         int threads) {
    tesk_log_set(quiet_log, nullptr);
    state.SetLabel(tesk_type_name(type));
    const size_t wbytes = tesk_row_size(type, k) * (size_t)rows;
    PairRunner r((size_t)(k * n * 4 + 2 * rows * n * 4) + wbytes + (64u << 20), threads);
    std::mt19937 rng(1);
    std::vector<float> wf((size_t)(k * rows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : wf) v = dist(rng);
    std::vector<uint8_t> q(wbytes);
    tesk_quantize_chunk(type, wf.data(), q.data(), 0, rows, k, nullptr);

    tesk_init_params p = {tesk_tensor_overhead() * 2, nullptr, true};
    tesk_context *wctx = tesk_context_create(p);
    tesk_tensor *wr = tesk_new_tensor_2d(wctx, type, k, rows);
    tesk_backend_buffer_t wbuf =
        tesk_backend_alloc_ctx_tensors_from_buft(wctx, tesk_backend_cpu_repack_buffer_type());
    if (wr->extra == nullptr) {
        state.SkipWithError("no re-laid layout in this build");
    } else {
        tesk_backend_tensor_set(wr, q.data(), 0, q.size());
        tesk_tensor *wp = tesk_new_tensor_2d(r.ctx, type, k, rows);
        memcpy(wp->data, q.data(), q.size());
        tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, k, n);
        fill(x, rng);
        r.set_outputs(tesk_mul_mat(r.ctx, wp, x), tesk_mul_mat(r.ctx, wr, x));
        r.run(state);
        state.SetItemsProcessed(state.iterations() * k * rows * n);
    }
    tesk_backend_buffer_free(wbuf);
    tesk_context_free(wctx);
}

// ---- a whole speech model ---------------------------------------------------------------

// The CPU device's null-terminated list of extra buffer types, which the
// speech engine reads when it places weights.
inline tesk_backend_buffer_type_t *extra_list() {
    tesk_backend_dev_t cpu = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    using fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
    auto get = (fn)tesk_backend_reg_get_proc_address(tesk_backend_dev_backend_reg(cpu),
                                                     "tesk_backend_dev_get_extra_bufts");
    return get != nullptr ? get(cpu) : nullptr;
}

// A base-size model (width 512, 8 heads, 6 + 6 layers, random weights) of
// file type ftype; with re-laying off the extra buffer types are hidden from
// the weight placement while it loads.
struct SpeechModel {
    vadavur_context *ctx = nullptr;

    SpeechModel(int ftype, bool relaid) {
        const tesk_test::SpeechModelOptions opts = tesk_test::base_size_options(ftype);
        std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        tesk_backend_buffer_type_t *list = extra_list();
        tesk_backend_buffer_type_t saved = list != nullptr ? list[0] : nullptr;
        if (!relaid && list != nullptr) list[0] = nullptr;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        if (list != nullptr) list[0] = saved;
        if (!ctx) return;
        std::vector<float> mel((size_t)80 * 3000);
        std::mt19937 rng(1);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (float &x : mel) x = nd(rng);
        vadavur_set_mel(ctx, mel.data(), 3000, 80);
    }
    ~SpeechModel() { vadavur_context_destroy(ctx); }
    SpeechModel(const SpeechModel &) = delete;
    SpeechModel &operator=(const SpeechModel &) = delete;
};

// Models stay loaded for the whole run, one per (file type, re-laid).
inline SpeechModel &speech_model(int ftype, bool relaid) {
    static std::map<std::pair<int, bool>, std::unique_ptr<SpeechModel>> models;
    auto &m = models[{ftype, relaid}];
    if (!m) {
        vadavur_set_log_callback(quiet_log, nullptr);
        m.reset(new SpeechModel(ftype, relaid));
    }
    return *m;
}

constexpr int kFtypeF16 = 1;

// One encoder window (decoder = false) or one decoder step of the model of
// file type ftype re-laid, plain and in F16, timed in turn in each iteration.
inline void speech_pairs(benchmark::State &state, int ftype, bool decoder, int threads) {
    SpeechModel *m[3] = {&speech_model(ftype, true), &speech_model(ftype, false),
                         &speech_model(kFtypeF16, false)};
    for (SpeechModel *x : m) {
        if (!x->ctx) {
            state.SkipWithError("a model could not be set up");
            return;
        }
    }
    const int32_t token = 1000;
    for (SpeechModel *x : m) {
        // The decoder attends to an encoded window and a four-token prompt;
        // each timed step then replaces the token at position 4.
        const int32_t prompt[4] = {vadavur_sot_token(x->ctx), vadavur_lang_token(x->ctx, 0),
                                   vadavur_transcribe_token(x->ctx), vadavur_not_token(x->ctx)};
        if (vadavur_encode(x->ctx, 0, threads) != 0 ||
            (decoder && (vadavur_decode(x->ctx, prompt, 4, 0, threads) != 0 ||
                         vadavur_decode(x->ctx, &token, 1, 4, threads) != 0))) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    PairTimes t;
    t.has_f16 = true;
    int turn = 0;
    for (auto _ : state) {
        double dt[3];
        for (int k = 0; k < 3; k++) {
            const int i = (turn + k) % 3;
            const clock::time_point t0 = clock::now();
            const int rc = decoder ? vadavur_decode(m[i]->ctx, &token, 1, 4, threads)
                                   : vadavur_encode(m[i]->ctx, 0, threads);
            dt[i] = seconds_since(t0);
            if (rc != 0) {
                state.SkipWithError("compute failed");
                return;
            }
        }
        turn = (turn + 1) % 3;
        t.relaid += dt[0];
        t.plain += dt[1];
        t.f16 += dt[2];
        state.SetIterationTime(dt[0]);
    }
    t.report(state);
}

// Registers `name`: one encoder window (decoder_step 0) and one decoder step
// (1) of the model of file type ftype on each thread count.
inline bool register_speech(const char *name, int ftype) {
    benchmark::RegisterBenchmark(name,
                                 [ftype](benchmark::State &state) {
                                     speech_pairs(state, ftype, state.range(0) != 0, (int)state.range(1));
                                 })
        ->ArgNames({"decoder_step", "threads"})
        ->ArgsProduct({{0, 1}, {std::begin(kThreadCounts), std::end(kThreadCounts)}})
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    return true;
}

}  // namespace tesk_bench
