// Speed of the transcription driver on a tiny generated model: a whole
// transcription of five seconds of audio (spectrogram, windows, fallback
// ladder, sampling, segments) with greedy sampling and beam search on one
// and several threads, and one language detection.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "speech_model_writer.h"
#include "vadavur.h"

namespace {

// Passed to vadavur_set_log_callback in the TinyModel constructor; only messages at ERROR level or
// above reach stderr, so warnings and info lines do not interleave with the benchmark table.
void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// Small enough that the driver's own work, not the weights, dominates; one
// text layer keeps timestamps on.
struct TinyModel {
    std::vector<uint8_t> file;
    // Stays null if initialisation fails; each benchmark checks it and skips with an error instead
    // of crashing.
    vadavur_context *ctx = nullptr;
    // Five seconds of 16 kHz audio, 80000 samples, built once and reused by every iteration.
    std::vector<float> pcm;

    TinyModel() {
        vadavur_set_log_callback(quiet_log, nullptr);
        // Audio and text sides both use width 64 and 4 heads with a 64-position context, keeping
        // the per-token tensor work small.
        tesk_test::SpeechModelOptions opts;
        opts.n_vocab = 51865;
        opts.n_audio_ctx = 64;
        opts.n_audio_state = 64;
        opts.n_audio_head = 4;
        opts.n_audio_layer = 2;
        opts.n_text_ctx = 64;
        opts.n_text_state = 64;
        opts.n_text_head = 4;
        opts.n_text_layer = 1;
        opts.ftype = 1;
        file = tesk_test::speech_model_file(opts);
        vadavur_context_params cp = vadavur_context_params_defaults();
        cp.use_gpu = false;
        // The context is built from the bytes held in file; pcm is still generated below even when
        // this returns null.
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), cp);

        pcm.resize(16000 * 5);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (size_t i = 0; i < pcm.size(); ++i) {
            // A 0.3-amplitude 440 Hz sine plus Gaussian noise of deviation 0.05; the fixed seed 3
            // gives every run the same samples.
            pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (float)i / 16000.0f) + noise(rng);
        }
    }
    ~TinyModel() { vadavur_context_destroy(ctx); }
};

TinyModel &model() {
    // Built on the first call and shared by both benchmarks, so the model is generated and loaded
    // once per process and destroyed at exit.
    static std::unique_ptr<TinyModel> m(new TinyModel);
    return *m;
}

// Arguments: strategy, thread count.
void BM_FullTranscription(benchmark::State &state) {
    TinyModel &m = model();
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    // range(0) carries the sampling strategy enum value itself, greedy or beam search.
    auto p = vadavur_full_params_defaults((int)state.range(0));
    p.n_threads = (int)state.range(1);
    p.print_progress = false;
    p.language = "en";
    for (auto _ : state) {
        if (vadavur_full(m.ctx, p, m.pcm.data(), (int)m.pcm.size()) != 0) {
            state.SkipWithError("transcription failed");
            return;
        }
    }
    state.SetLabel(state.range(0) == VADAVUR_SAMPLING_GREEDY ? "greedy" : "beam search");
    // Segment count left by the last timed transcription.
    state.counters["segments"] = vadavur_result_n_segments(m.ctx);
}

void BM_LanguageDetection(benchmark::State &state) {
    TinyModel &m = model();
    // The spectrogram is computed once, on one thread, before timing; each iteration then runs
    // detection alone.
    if (!m.ctx || vadavur_samples_to_mel(m.ctx, m.pcm.data(), (int)m.pcm.size(), 1) != 0) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    // One probability slot for each language id from 0 to the maximum id.
    std::vector<float> probs(vadavur_lang_max_id() + 1);
    for (auto _ : state) {
        if (vadavur_lang_auto_detect(m.ctx, 0, (int)state.range(0), probs.data()) < 0) {
            state.SkipWithError("detection failed");
            return;
        }
    }
}

}  // namespace

// The product gives 2 strategies × 4 thread counts = 8 runs.
BENCHMARK(BM_FullTranscription)
    ->ArgNames({"strategy", "threads"})
    ->ArgsProduct({{VADAVUR_SAMPLING_GREEDY, VADAVUR_SAMPLING_BEAM_SEARCH}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LanguageDetection)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
