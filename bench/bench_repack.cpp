// Speed of MUL_MAT by weights re-laid into CPU_REPACK groups against the same
// weights in plain CPU memory (q4_0, iq4_nl, mxfp4; decoder-step and
// encoder-window shapes; 1 and 4 threads), and of a base-size speech model
// in q4_0 with re-laying on and off, beside the same model in F16.
#include <benchmark/benchmark.h>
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

// The machine is shared while these run: "all threads" is four.
constexpr int kAllThreads = 4;

struct Shape {
    int64_t k, rows, n;
};
// A 1024 x 4096 matrix at one activation row (decoder step) and at 1500
// (encoder window), and the 512 x 51864 vocabulary projection at one row.
const Shape kShapes[] = {{1024, 4096, 1}, {512, 51864, 1}, {1024, 4096, 1500}};
const tesk_type kTypes[] = {TESK_TYPE_Q4_0, TESK_TYPE_IQ4_NL, TESK_TYPE_MXFP4};

void BM_MulMat(benchmark::State &state) {
    const tesk_type type = kTypes[state.range(0)];
    const Shape sh = kShapes[state.range(1)];
    const int threads = (int)state.range(2);
    const bool repacked = state.range(3) != 0;
    state.SetLabel(std::string(tesk_type_name(type)) + (repacked ? " repacked" : " plain"));
    tesk_bench::Runner r(
        (size_t)(sh.k * sh.n * 4 + sh.rows * sh.n * 4) + tesk_row_size(type, sh.k) * sh.rows + (64u << 20),
        threads);
    std::mt19937 rng(1);

    std::vector<float> wf((size_t)(sh.k * sh.rows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : wf) v = dist(rng);
    std::vector<uint8_t> q(tesk_row_size(type, sh.k) * sh.rows);
    tesk_quantize_chunk(type, wf.data(), q.data(), 0, sh.rows, sh.k, nullptr);

    tesk_context *wctx = nullptr;
    tesk_backend_buffer_t wbuf = nullptr;
    tesk_tensor *w;
    if (repacked) {
        tesk_init_params p = {tesk_tensor_overhead() * 2, nullptr, true};
        wctx = tesk_context_create(p);
        w = tesk_new_tensor_2d(wctx, type, sh.k, sh.rows);
        wbuf = tesk_backend_alloc_ctx_tensors_from_buft(wctx, tesk_backend_cpu_repack_buffer_type());
        if (w->extra == nullptr) {
            state.SkipWithError("no re-laid layout in this build");
            tesk_backend_buffer_free(wbuf);
            tesk_context_free(wctx);
            return;
        }
        tesk_backend_tensor_set(w, q.data(), 0, q.size());
    } else {
        w = tesk_new_tensor_2d(r.ctx, type, sh.k, sh.rows);
        memcpy(w->data, q.data(), q.size());
    }
    tesk_tensor *x = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F32, sh.k, sh.n);
    tesk_bench::fill(x, rng);
    r.set_output(tesk_mul_mat(r.ctx, w, x));
    r.run(state);
    state.SetItemsProcessed(state.iterations() * sh.k * sh.rows * sh.n);
    if (wbuf) tesk_backend_buffer_free(wbuf);
    if (wctx) tesk_context_free(wctx);
}

void mul_mat_args(benchmark::internal::Benchmark *b) {
    for (int t = 0; t < 3; t++)
        for (int s = 0; s < 3; s++)
            for (int threads : {1, kAllThreads})
                for (int repacked : {0, 1}) b->Args({t, s, threads, repacked});
}

BENCHMARK(BM_MulMat)
    ->ArgNames({"type", "shape", "threads", "repacked"})
    ->Apply(mul_mat_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- a whole speech model -----------------------------------------------------------------

void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

// The CPU device's null-terminated list of extra buffer types, which the
// speech engine reads when it places weights.
tesk_backend_buffer_type_t *extra_list() {
    tesk_backend_dev_t cpu = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    using fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
    auto get = (fn)tesk_backend_reg_get_proc_address(tesk_backend_dev_backend_reg(cpu),
                                                     "tesk_backend_dev_get_extra_bufts");
    return get != nullptr ? get(cpu) : nullptr;
}

// Variants: 0 q4_0 re-laid, 1 q4_0 in plain CPU buffers, 2 F16.
const char *const kModelLabels[] = {"q4_0 repacked", "q4_0 plain", "f16"};

struct LoadedModel {
    vadavur_context *ctx = nullptr;

    explicit LoadedModel(int variant) {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_ctx = 1500;
        opts.n_text_ctx = 448;
        opts.n_audio_state = opts.n_text_state = 512;
        opts.n_audio_head = opts.n_text_head = 8;
        opts.n_audio_layer = opts.n_text_layer = 6;
        opts.ftype = variant == 2 ? 1 : 2;
        std::vector<uint8_t> file = tesk_test::speech_model_file(opts);

        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        // Off: hide the re-laid type from the weight placement for this load.
        tesk_backend_buffer_type_t *list = extra_list();
        tesk_backend_buffer_type_t saved = list ? list[0] : nullptr;
        if (variant == 1 && list) list[0] = nullptr;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        if (list) list[0] = saved;
        if (!ctx) return;

        std::vector<float> mel((size_t)80 * 3000);
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (float &x : mel) x = n(rng);
        vadavur_set_mel(ctx, mel.data(), 3000, 80);
    }
    ~LoadedModel() { vadavur_context_destroy(ctx); }
};

LoadedModel &model(int variant) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto &m = models[variant];
    if (!m) {
        vadavur_set_log_callback(quiet_log, nullptr);
        m.reset(new LoadedModel(variant));
    }
    return *m;
}

void BM_SpeechEncoderWindow(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up");
        return;
    }
    state.SetLabel(kModelLabels[state.range(0)]);
    for (auto _ : state) {
        if (vadavur_encode(m.ctx, 0, kAllThreads) != 0) {
            state.SkipWithError("encoder failed");
            return;
        }
    }
}

void BM_SpeechDecoderStep(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up");
        return;
    }
    state.SetLabel(kModelLabels[state.range(0)]);
    if (vadavur_encode(m.ctx, 0, kAllThreads) != 0) {
        state.SkipWithError("encoder failed");
        return;
    }
    const int32_t prompt[4] = {vadavur_sot_token(m.ctx), vadavur_lang_token(m.ctx, 0),
                               vadavur_transcribe_token(m.ctx), vadavur_not_token(m.ctx)};
    if (vadavur_decode(m.ctx, prompt, 4, 0, kAllThreads) != 0) {
        state.SkipWithError("decoder failed");
        return;
    }
    const int32_t token = 1000;
    for (auto _ : state) {
        // Each step replaces the previous one at position 4.
        if (vadavur_decode(m.ctx, &token, 1, 4, kAllThreads) != 0) {
            state.SkipWithError("decoder failed");
            return;
        }
    }
}

BENCHMARK(BM_SpeechEncoderWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpeechDecoderStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
