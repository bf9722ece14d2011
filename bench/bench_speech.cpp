// Speed of the speech model on random F16 weights of three sizes: one
// encoder window (stem, encoder, cross projection) and one decoder step of
// a single token after a four-token prompt, on all hardware threads.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "speech_model_writer.h"
#include "vadavur-state.h"

namespace {

struct SizeClass {
    const char *name;
    int32_t width;
    int32_t layers;
    int32_t heads;
};

const SizeClass kSizes[] = {
    {"tiny", 384, 4, 6},
    {"base", 512, 6, 8},
    {"small", 768, 12, 12},
};

void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

// One loaded model with its state, made on first use and kept for the run.
struct LoadedModel {
    std::vector<uint8_t> file;
    vadavur_context *ctx = nullptr;

    explicit LoadedModel(const SizeClass &size) {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_ctx = 1500;
        opts.n_text_ctx = 448;
        opts.n_audio_state = opts.n_text_state = size.width;
        opts.n_audio_head = opts.n_text_head = size.heads;
        opts.n_audio_layer = opts.n_text_layer = size.layers;
        opts.ftype = 1;
        file = tesk_test::speech_model_file(opts);

        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        file.clear();
        file.shrink_to_fit();
        if (!ctx) return;

        std::vector<float> mel((size_t)80 * 3000);
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (float &x : mel) x = n(rng);
        vadavur_set_mel(ctx, mel.data(), 3000, 80);
    }
    ~LoadedModel() { vadavur_context_destroy(ctx); }
};

LoadedModel &model(int index) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto &m = models[index];
    if (!m) {
        vadavur_set_log_callback(quiet_log, nullptr);
        m.reset(new LoadedModel(kSizes[index]));
    }
    return *m;
}

int n_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 4;
}

void BM_EncoderWindow(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    state.SetLabel(kSizes[state.range(0)].name);
    for (auto _ : state) {
        if (vadavur_encode(m.ctx, 0, n_threads()) != 0) {
            state.SkipWithError("encoder failed");
            return;
        }
    }
}

void BM_DecoderStep(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    state.SetLabel(kSizes[state.range(0)].name);
    if (vadavur_encode(m.ctx, 0, n_threads()) != 0) {
        state.SkipWithError("encoder failed");
        return;
    }
    const int32_t prompt[4] = {vadavur_sot_token(m.ctx), vadavur_lang_token(m.ctx, 0),
                               vadavur_transcribe_token(m.ctx), vadavur_not_token(m.ctx)};
    if (vadavur_decode(m.ctx, prompt, 4, 0, n_threads()) != 0) {
        state.SkipWithError("decoder failed");
        return;
    }
    const int32_t token = 1000;
    for (auto _ : state) {
        // Each step replaces the previous one at position 4.
        if (vadavur_decode(m.ctx, &token, 1, 4, n_threads()) != 0) {
            state.SkipWithError("decoder failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_EncoderWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
