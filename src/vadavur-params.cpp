// Transcription parameters: the defaults for greedy sampling and beam
// search, and their heap-allocated form.
#include <algorithm>
#include <cfloat>
#include <thread>

#include "vadavur.h"

// Starts from a zeroed struct and sets the common defaults. The strategy then sets either
// greedy.best_of or beam_search.beam_size to 5, and the other stays -1. An unknown strategy leaves
// both at -1.
struct vadavur_full_params vadavur_full_params_defaults(int strategy) {
    vadavur_full_params p = {};
    p.strategy = strategy;

    // 0 when the system cannot tell; callers then set their own count.
    p.n_threads = std::min(4, (int)std::thread::hardware_concurrency());
    p.n_max_text_ctx = 16384;
    p.no_context = true;
    p.print_progress = true;
    p.print_timestamps = true;
    p.thold_pt = 0.01f;
    p.thold_ptsum = 0.01f;
    p.language = "en";
    p.suppress_blank = true;
    p.temperature = 0.0f;
    p.max_initial_ts = 1.0f;
    p.length_penalty = -1.0f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.greedy.best_of = -1;
    p.beam_search.beam_size = -1;
    p.beam_search.patience = -1.0f;
    p.grammar_penalty = 100.0f;

    p.vad_params.threshold = 0.5f;
    p.vad_params.min_speech_duration_ms = 250;
    p.vad_params.min_silence_duration_ms = 100;
    // The largest float puts no practical limit on how long one speech stretch may run.
    p.vad_params.max_speech_duration_s = FLT_MAX;
    p.vad_params.speech_pad_ms = 30;
    p.vad_params.samples_overlap = 0.1f;

    switch (strategy) {
        case VADAVUR_SAMPLING_GREEDY:
            p.greedy.best_of = 5;
            break;
        case VADAVUR_SAMPLING_BEAM_SEARCH:
            p.beam_search.beam_size = 5;
            break;
        default:
            break;
    }
    return p;
}

// The defaults are placed on the heap; release them only through vadavur_full_params_free, which
// uses delete.
struct vadavur_full_params *vadavur_full_params_new(int strategy) {
    return new vadavur_full_params(vadavur_full_params_defaults(strategy));
}

void vadavur_full_params_free(struct vadavur_full_params *params) {
    delete params;
}
