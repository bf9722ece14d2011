// Speed of q4_K weights re-laid into CPU_REPACK tiles against the same weights
// in plain CPU memory: MUL_MAT of a 1024 x 4096 matrix and of the 512 x 51864
// output matrix at N = 1 and 1500 on 1 and 4 threads, and a base-size speech
// model (encoder window, decoder step) with repacking on and off, 1 and 4 threads.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_graph_runner.h"
#include "speech_model_writer.h"
#include "tesk-alloc.h"
#include "tesk-backend.h"
#include "tesk-cpu.h"
#include "tesk.h"
#include "vadavur-state.h"

tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void);

namespace {

void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

struct Shape {
    int64_t k, rows;
};
const Shape kShapes[] = {{1024, 4096}, {512, 51864}};

// The plain side of N >= 8 runs whatever the CPU backend picks for q4_K today
// (the tiled path in this build); N = 1 runs the row dot products.
void BM_MulMatQ4_K(benchmark::State &state) {
    const bool repacked = state.range(0) != 0;
    const Shape sh = kShapes[state.range(1)];
    const int64_t n = state.range(2);
    const int threads = (int)state.range(3);
    tesk_log_set(quiet_log, nullptr);
    tesk_bench::Runner r((size_t)(sh.k * n * 4 + sh.rows * n * 4) + (64u << 20), threads);
    std::mt19937 rng(1);

    std::vector<float> wf((size_t)(sh.k * sh.rows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : wf) v = dist(rng);
    std::vector<uint8_t> q(tesk_row_size(TESK_TYPE_Q4_K, sh.k) * (size_t)sh.rows);
    tesk_quantize_chunk(TESK_TYPE_Q4_K, wf.data(), q.data(), 0, sh.rows, sh.k, nullptr);

    tesk_init_params p = {tesk_tensor_overhead() * 2, nullptr, true};
    tesk_context *wctx = tesk_context_create(p);
    tesk_tensor *w = tesk_new_tensor_2d(wctx, TESK_TYPE_Q4_K, sh.k, sh.rows);
    tesk_backend_buffer_t wbuf = tesk_backend_alloc_ctx_tensors_from_buft(
        wctx, repacked ? tesk_backend_cpu_repack_buffer_type() : tesk_backend_cpu_buffer_type());
    if (repacked && w->extra == nullptr) {
        state.SkipWithError("no re-laid layout in this build");
    } else {
        tesk_backend_tensor_set(w, q.data(), 0, q.size());
        tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, sh.k, n);
        tesk_bench::fill(x, rng);
        r.set_output(tesk_mul_mat(r.ctx, w, x));
        r.run(state);
        state.SetItemsProcessed(state.iterations() * sh.k * sh.rows * n);
    }
    tesk_backend_buffer_free(wbuf);
    tesk_context_free(wctx);
}

BENCHMARK(BM_MulMatQ4_K)
    ->ArgNames({"repacked", "shape", "N", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 1500}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- whole model -------------------------------------------------------------------------

tesk_backend_buffer_type_t *extra_list() {
    tesk_backend_dev_t cpu = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    using fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
    auto get = (fn)tesk_backend_reg_get_proc_address(tesk_backend_dev_backend_reg(cpu),
                                                     "tesk_backend_dev_get_extra_bufts");
    return get != nullptr ? get(cpu) : nullptr;
}

// A base-size q4_K model (width 512, 8 heads, 6 + 6 layers); with repacking
// off the extra buffer types are hidden from the weight placement.
struct Model {
    vadavur_context *ctx = nullptr;
    explicit Model(bool repacked) {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_ctx = 1500;
        opts.n_text_ctx = 448;
        opts.n_audio_state = opts.n_text_state = 512;
        opts.n_audio_head = opts.n_text_head = 8;
        opts.n_audio_layer = opts.n_text_layer = 6;
        opts.ftype = 12;  // q4_K
        std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        tesk_backend_buffer_type_t *list = extra_list();
        tesk_backend_buffer_type_t saved = list != nullptr ? list[0] : nullptr;
        if (!repacked && list != nullptr) list[0] = nullptr;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        if (list != nullptr) list[0] = saved;
        if (!ctx) return;
        std::vector<float> mel((size_t)80 * 3000);
        std::mt19937 rng(1);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (float &x : mel) x = nd(rng);
        vadavur_set_mel(ctx, mel.data(), 3000, 80);
    }
    ~Model() { vadavur_context_destroy(ctx); }
};

Model &model(bool repacked) {
    static std::map<bool, std::unique_ptr<Model>> models;
    auto &m = models[repacked];
    if (!m) {
        vadavur_set_log_callback(quiet_log, nullptr);
        m.reset(new Model(repacked));
    }
    return *m;
}

void BM_SpeechQ4_KEncoderWindow(benchmark::State &state) {
    Model &m = model(state.range(0) != 0);
    const int threads = (int)state.range(1);
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up");
        return;
    }
    for (auto _ : state) {
        if (vadavur_encode(m.ctx, 0, threads) != 0) state.SkipWithError("encoder failed");
    }
}

void BM_SpeechQ4_KDecoderStep(benchmark::State &state) {
    Model &m = model(state.range(0) != 0);
    const int threads = (int)state.range(1);
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up");
        return;
    }
    const int32_t prompt[4] = {50257, 300, 1000, 42};
    if (vadavur_encode(m.ctx, 0, threads) != 0 || vadavur_decode(m.ctx, prompt, 4, 0, threads) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int32_t token = 500;
    for (auto _ : state) {
        if (vadavur_decode(m.ctx, &token, 1, 4, threads) != 0) state.SkipWithError("decoder failed");
    }
}

BENCHMARK(BM_SpeechQ4_KEncoderWindow)
    ->ArgNames({"repacked", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SpeechQ4_KDecoderStep)
    ->ArgNames({"repacked", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
