// One transcription request: read the WAV file, run the engine on the
// context's default state, join the segment texts into the reply.
#include "transcribe.h"

#include <stdio.h>

#include <chrono>
#include <limits>
#include <new>
#include <vector>

#include "args.h"
#include "json.h"
#include "vadavur-mel.h"
#include "wav.h"

namespace {

// The spectrogram's frames over real audio number
// (n - FRAME_SIZE / 2) / FRAME_STEP + 1, truncated toward zero: below this
// many samples there is none, and the engine has nothing to look at (language
// detection then fails outright).
constexpr int32_t kFewestSamples = VADAVUR_FRAME_SIZE / 2 - VADAVUR_FRAME_STEP + 1;

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    return (int64_t)(ns / 1000000);
}

std::string transcribe(vadavur_context *ctx, const std::string &path, const std::string &language,
                       int32_t beam, int32_t threads, const std::string &prompt) {
    std::vector<float> samples;
    std::string error;
    if (!load_wav_mono16k(path, samples, error)) return cli_error_reply(error);
    // The engine counts samples in a signed 32-bit integer.
    if (samples.size() > (size_t)std::numeric_limits<int32_t>::max())
        return cli_error_reply(CLI_WAV_UNSUPPORTED);

    const auto start = std::chrono::steady_clock::now();
    const int32_t n_samples = (int32_t)samples.size();
    // With no samples the engine would decode whatever audio the state still
    // holds from the previous request, and with a few it has no spectrogram
    // frame: there is nothing to hear, so say so.
    if (n_samples < kFewestSamples) return cli_transcription_reply("", "", elapsed_ms(start), n_samples / 16);

    vadavur_full_params params =
        vadavur_full_params_defaults(beam < 2 ? VADAVUR_SAMPLING_GREEDY : VADAVUR_SAMPLING_BEAM_SEARCH);
    if (beam >= 2) params.beam_search.beam_size = beam;
    params.translate = false;
    params.no_context = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.n_threads = cli_resolve_threads(threads);
    params.language = language.empty() ? "auto" : language.c_str();
    params.detect_language = false;
    if (!prompt.empty()) params.initial_prompt = prompt.c_str();

    if (vadavur_full(ctx, params, samples.data(), n_samples) != 0) return cli_error_reply("vadavur_failed");

    std::string text;
    const int n_segments = vadavur_result_n_segments(ctx);
    for (int i = 0; i < n_segments; i++) {
        const char *segment = vadavur_result_segment_text(ctx, i);
        if (segment != nullptr) text += segment;
    }
    std::string detected;
    const int lang_id = vadavur_result_lang_id(ctx);
    if (lang_id >= 0) {
        const char *code = vadavur_lang_str(lang_id);
        if (code != nullptr) detected = code;
    }
    return cli_transcription_reply(text, detected, elapsed_ms(start), n_samples / 16);
}

}  // namespace

std::string cli_transcribe(vadavur_context *ctx, const std::string &path, const std::string &language,
                           int32_t beam, int32_t threads, const std::string &prompt) {
    // The engine turns its own failures into a return code; what is left is
    // memory running out here, beside it. The recording's buffers are gone
    // by the time the reply is made.
    try {
        return transcribe(ctx, path, language, beam, threads, prompt);
    } catch (const std::bad_alloc &) {
        fputs("cli_transcribe: out of memory\n", stderr);
        return cli_error_reply("vadavur_failed");
    }
}

bool cli_engine_knows_language(const char *language) {
    return vadavur_lang_id(language) >= 0;
}
