// The transcription driver: language detection, the window walk with its
// temperature fall-back, the token step with its worker threads and beam
// re-assignment, and the full-transcription entry.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "vadavur-crew.h"
#include "vadavur-driver.h"
#include "vadavur-log.h"
#include "vadavur-tables.h"
#include "vadavur-tokenizer.h"
#include "vadavur-vad.h"

// One window in spectrogram columns. A seek of offset_ms / 10 makes a column 10 ms, so the window
// is 30 s. A decoder's window_advance starts at this value until it emits a timestamp.
#define VADAVUR_WINDOW_FRAMES 3000

namespace {

// A snapshot of a decoder with one candidate token appended. decoder_index names the decoder whose
// cache sequence the candidate extends; it is used when caches are reassigned and to break ties in
// the sort.
struct beam_candidate {
    int32_t decoder_index = 0;
    int32_t window_advance = 0;
    bool has_timestamp = false;
    vadavur_sequence sequence;
    vadavur_grammar_state grammar;
};

// Runs work(j) for every active decoder j < n_cur on the caller plus
// min(n_threads, n_cur) - 1 threads of the crew.
template <typename Work>
void for_each_active_decoder(decoder_crew &crew, vadavur_state &state, int n_cur, int n_threads, Work work) {
    // The shared counter hands out each index once, so across all threads every active decoder is
    // worked on exactly once per call.
    std::atomic<int> counter(0);
    auto worker = [&]() {
        while (true) {
            const int j = counter.fetch_add(1);
            if (j >= n_cur) {
                return;
            }
            const auto &d = state.decoders[j];
            if (d.completed || d.failed) {
                continue;
            }
            work(j);
        }
    };
    // With one thread or one decoder the worker runs inline and the crew is not used.
    const int w = std::min(n_threads, n_cur);
    if (w <= 1) {
        worker();
        return;
    }
    crew.run(w - 1, worker);
}

// Returns a moving mean of |x| over up to 65 samples centred on each index. The divisor is 65 even
// at the ends, so near the edges the values are lower: index 0 sums 33 samples and divides by 65.
std::vector<float> signal_energy(const float *x, int n) {
    const int hw = 32;
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int j = std::max(0, i - hw); j <= std::min(n - 1, i + hw); ++j) {
            // Each addition is made in double and rounded back to float.
            sum = (float)((double)sum + std::fabs((double)x[j]));
        }
        out[i] = sum / (2 * hw + 1);
    }
    return out;
}

// A null pointer, an empty string or "auto" all select detection.
bool is_auto_language(const char *language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

}  // namespace

// Encodes the window starting at the given offset, decodes only the start-of-transcript token, and
// applies soft-max over the language tokens of the table. The function returns the most likely
// language id, or -1, -2, -6 or -7 on failure. lang_probs is written only at the table's ids.
int32_t vadavur_lang_auto_detect_internal(vadavur_context &ctx, vadavur_state &state, int offset_ms,
                                          int n_threads, float *lang_probs,
                                          vadavur_abort_callback abort_callback, void *abort_callback_data) {
    static const char *fn = "vadavur_lang_auto_detect_internal";
    // Converts milliseconds to 10 ms columns, so 1234 ms becomes column 123.
    const int seek = offset_ms / 10;
    if (seek < 0) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: offset %dms is before the start of the audio\n", fn,
                         offset_ms);
        return -1;
    }
    if (seek >= state.mel.n_len_org) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: offset %dms is past the end of the audio (%dms)\n", fn,
                         offset_ms, state.mel.n_len_org * 10);
        return -2;
    }
    if (!vadavur_run_encoder(ctx, state, seek, n_threads, abort_callback, abort_callback_data)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to encode\n", fn);
        return -6;
    }
    // With a single-token prompt, the logits read below are those of row 0.
    const int32_t prompt[1] = {ctx.vocab.token_sot};
    vadavur_batch_fill(state.batch, prompt, 1, 0);
    // Dropping the cache from position 0 keeps an earlier decode from being attended to.
    vadavur_kv_cache_drop_from(state.kv_self, 0);
    if (!vadavur_run_decoder(ctx, state, state.batch, n_threads, false, abort_callback,
                             abort_callback_data)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to decode\n", fn);
        return -7;
    }

    auto &pairs = state.decoders[0].logit_pairs;
    pairs.clear();
    for (const auto &kv : vadavur_lang_table) {
        const int32_t id = kv.second.first;
        // Language tokens follow the start-of-transcript token directly, so language id 0 is
        // token_sot + 1.
        const int32_t token = ctx.vocab.token_sot + 1 + id;
        pairs.emplace_back((double)state.logits[token], id);
    }
    // After a descending sort the front holds the largest logit. Subtracting it before exp keeps
    // every term at most 1, so the sum cannot overflow.
    std::sort(pairs.begin(), pairs.end(),
              [](const std::pair<double, int32_t> &a, const std::pair<double, int32_t> &b) {
                  return a.first > b.first;
              });
    const double m = pairs.front().first;
    double sum = 0.0;
    for (auto &p : pairs) {
        p.first = std::exp(p.first - m);
        sum += p.first;
    }
    for (auto &p : pairs) {
        p.first /= sum;
    }
    if (lang_probs) {
        for (const auto &p : pairs) {
            lang_probs[p.second] = (float)p.first;
        }
    }
    // Normalising keeps the order, so the front is still the most likely language.
    return pairs.front().second;
}

namespace {

// Runs one whole transcription. It takes speech from VAD if enabled, computes the spectrogram,
// sets the language, then walks the audio window by window, retrying each window at rising
// temperatures. After each window it turns the best decoder's tokens into segments and advances by
// that decoder's window_advance.
int full_with_state(vadavur_context *ctx_ptr, vadavur_state *state_ptr, vadavur_full_params params,
                    const float *samples, int n_samples) {
    static const char *fn = "vadavur_full_with_state";
    vadavur_context &ctx = *ctx_ptr;
    vadavur_state &state = *state_ptr;
    const auto &vocab = ctx.vocab;
    const auto &hparams = ctx.model.hparams;

    state.result_segments.clear();

    // With voice-activity detection on, the rest runs on the speech alone.
    std::vector<float> vad_samples;
    if (params.vad) {
        if (!vadavur_vad(ctx_ptr, state_ptr, params, samples, n_samples, vad_samples)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to compute VAD\n", fn);
            return -1;
        }
        // VAD that finds no speech is a success with no segments.
        if (vad_samples.empty()) {
            state.result_segments.clear();
            return 0;
        }
        samples = vad_samples.data();
        n_samples = (int)vad_samples.size();
    }

    // With no samples the spectrogram is not recomputed, and state.mel keeps what it held before.
    if (n_samples > 0) {
        vadavur_compute_log_mel(&state.mel_time_us, samples, n_samples, ctx.model.filters.n_mel,
                                params.n_threads, ctx.model.filters, state.mel);
    }

    // Checked before any work so that a bad pattern is an error, not an
    // exception on a decoder thread.
    vadavur_suppress_list suppress;
    // Failure returns -10 before any encoding is done.
    if (!vadavur_suppress_list_build(ctx, params, suppress)) {
        return -10;
    }

    std::string language_code;
    // The detection encodes the window at column 0; the first window of the
    // transcription reuses it when it is that same window.
    bool detected_window_kept = false;
    int32_t detected_window_ctx = 0;
    if (is_auto_language(params.language) || params.detect_language) {
        // The buffer is sized so it can be indexed directly by language id.
        std::vector<float> probs(vadavur_lang_max_id() + 1, 0.0f);
        if (params.encoder_begin_callback &&
            !params.encoder_begin_callback(&ctx, &state, params.encoder_begin_callback_user_data)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: encoder_begin_callback returned false - aborting\n",
                             fn);
            return -3;
        }
        const int32_t id =
            vadavur_lang_auto_detect_internal(ctx, state, 0, params.n_threads, probs.data(),
                                              params.abort_callback, params.abort_callback_user_data);
        if (id < 0) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to auto-detect language\n", fn);
            return -3;
        }
        state.lang_id = id;
        // The detection encoded the window at column 0 with the audio context in effect before
        // this call's audio_ctx is applied further down. That context is recorded here so the
        // first window is reused only if the context is still the same.
        detected_window_kept = true;
        detected_window_ctx = state.exp_n_audio_ctx;
        language_code = vadavur_lang_str(id);
        // params is a local copy; its language now points into language_code, which lives until
        // the function returns.
        params.language = language_code.c_str();
        vadavur_log_emit(TESK_LOG_LEVEL_INFO, "%s: auto-detected language: %s (p = %f)\n", fn,
                         params.language, (double)probs[vadavur_lang_id(params.language)]);
        // With detect_language set, the call ends after detection and produces no segments.
        if (params.detect_language) {
            return 0;
        }
    }

    // The language reported for this run is always this run's, also when the
    // input turns out too short to decode.
    if (vocab.n_vocab > 51864) {
        // Only vocabularies larger than 51864 tokens have language tokens, and the prompt uses the
        // id set here; other vocabularies use 0.
        const int lang_id = vadavur_lang_id(params.language);
        if (lang_id < 0) {
            // An unknown code would otherwise build a prompt from id -1.
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language '%s'\n", fn, params.language);
            return -11;
        }
        state.lang_id = lang_id;
    } else {
        state.lang_id = 0;
    }

    // Timestamp tracking restarts for each call. The energy is computed over the samples actually
    // transcribed, which are the VAD output when VAD is on.
    if (params.token_timestamps) {
        state.token_ts_t_beg = 0;
        state.token_ts_t_last = 0;
        state.token_ts_tid_last = 0;
        if (n_samples > 0) {
            state.energy = signal_energy(samples, n_samples);
        }
    }

    // Offsets and durations are converted to 10 ms columns, and a duration of 0 runs to the end of
    // the audio. With offset 1000 ms and duration 5000 ms the range is columns 100 to 600.
    const int seek_start = params.offset_ms / 10;
    const int seek_end = params.duration_ms == 0 ? state.mel.n_len_org : seek_start + params.duration_ms / 10;
    // Ranges shorter than 10 columns (100 ms) return 0 with no segments.
    if (seek_start + 9 >= seek_end) {
        vadavur_log_emit(
            TESK_LOG_LEVEL_WARN,
            "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n", fn,
            (seek_end - seek_start) * 10);
        return 0;
    }

    std::vector<float> temperatures;
    if (params.temperature_inc > 0.0f) {
        // Starting at 0 with steps of 0.2, this yields 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The 1e-6
        // slack keeps 1.0 in the list despite float rounding.
        for (float t = params.temperature; t < 1.0f + 1e-6f; t += params.temperature_inc) {
            temperatures.push_back(t);
        }
    }
    if (temperatures.empty()) {
        // Also a starting temperature above 1: one attempt at that value.
        temperatures.push_back(params.temperature);
    }

    // n_decoders is the largest n_cur any temperature can use below, and decoder slots up to it
    // are prepared.
    int n_decoders = 1;
    switch (params.strategy) {
        case VADAVUR_SAMPLING_GREEDY:
            n_decoders = params.greedy.best_of;
            break;
        case VADAVUR_SAMPLING_BEAM_SEARCH:
            n_decoders = std::max(params.greedy.best_of, params.beam_search.beam_size);
            break;
        default:
            n_decoders = 1;
            break;
    }
    n_decoders = std::max(1, n_decoders);
    if (n_decoders > VADAVUR_DECODER_SLOTS) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: too many decoders requested (%d), max = %d\n", fn,
                         n_decoders, VADAVUR_DECODER_SLOTS);
        return -4;
    }

    // Each decoder j is seeded with j, so repeated runs sample the same tokens.
    state.decoders[0].rng.seed(0);
    for (int j = 0; j < n_decoders; ++j) {
        auto &d = state.decoders[j];
        d.sequence.tokens.reserve(state.decoders[0].sequence.tokens.capacity());
        d.probs.resize(vocab.n_vocab);
        d.logits.resize(vocab.n_vocab);
        d.logprobs.resize(vocab.n_vocab);
        d.logit_pairs.reserve(hparams.n_vocab);
        d.draw_sums.reserve(vocab.n_vocab);
        d.rng.seed(j);
    }

    if (params.no_context) {
        state.prompt_carry.clear();
        state.prompt_past.clear();
    }

    // Past-text context is capped at half the text context; 448 allows at most 224 tokens.
    const int n_max_text_ctx = std::min(params.n_max_text_ctx, hparams.n_text_ctx / 2);

    std::vector<int32_t> prompt_tokens_buf;
    if (params.prompt_tokens == nullptr && params.initial_prompt != nullptr) {
        prompt_tokens_buf.resize(1024);
        // A negative result is minus the size needed, so the buffer is resized and the text
        // tokenized again. A result still negative leaves no tokens.
        int n = vadavur_tokenize_with_vocab(vocab, params.initial_prompt, prompt_tokens_buf.data(),
                                            (int)prompt_tokens_buf.size());
        if (n < 0) {
            prompt_tokens_buf.resize(-n);
            n = vadavur_tokenize_with_vocab(vocab, params.initial_prompt, prompt_tokens_buf.data(),
                                            (int)prompt_tokens_buf.size());
        }
        prompt_tokens_buf.resize(std::max(0, n));
        params.prompt_tokens = prompt_tokens_buf.data();
        params.prompt_n_tokens = (int)prompt_tokens_buf.size();
    }
    if (params.prompt_tokens != nullptr && params.prompt_n_tokens >= 1) {
        // A carried prompt is stored once, while prompt_carry is empty, keeping only its last keep
        // tokens. With n_max_text_ctx 224, keep is 223, so a 300-token prompt keeps its last 223.
        if (params.carry_initial_prompt) {
            if (state.prompt_carry.empty()) {
                const int keep = std::max(1, n_max_text_ctx - 1);
                if (params.prompt_n_tokens > keep) {
                    vadavur_log_emit(
                        TESK_LOG_LEVEL_WARN,
                        "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n", fn,
                        params.prompt_n_tokens, keep);
                }
                const int n = std::min(params.prompt_n_tokens, keep);
                state.prompt_carry.assign(params.prompt_tokens + params.prompt_n_tokens - n,
                                          params.prompt_tokens + params.prompt_n_tokens);
            }
        } else {
            // Without carrying, the prompt is put in front of any past text already held.
            state.prompt_past.insert(state.prompt_past.begin(), params.prompt_tokens,
                                     params.prompt_tokens + params.prompt_n_tokens);
        }
    }

    if (params.audio_ctx > hparams.n_audio_ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n",
                         fn, params.audio_ctx, hparams.n_audio_ctx);
        return -5;
    }
    // A value of 0 means the full audio context, since vadavur_n_audio_ctx overrides only on
    // positive values.
    state.exp_n_audio_ctx = params.audio_ctx;

    // The fixed part of each prompt is built here: start of transcript, then language and task on
    // multilingual vocabularies, then optionally the no-timestamps token.
    std::vector<int32_t> prompt_init = {vocab.token_sot};
    prompt_init.reserve(4);
    if (vocab.n_vocab > 51864) {
        prompt_init.push_back(vocab.token_sot + 1 + state.lang_id);
        prompt_init.push_back(params.translate ? vocab.token_translate : vocab.token_transcribe);
    }
    // Two text layers with a vocabulary other than 51866 make the run use no timestamps whatever
    // the caller asked.
    if (hparams.n_text_layer == 2 && hparams.n_vocab != 51866) {
        if (!params.no_timestamps) {
            vadavur_log_emit(TESK_LOG_LEVEL_WARN,
                             "%s: using first release distilled models - forcing no_timestamps\n", fn);
            params.no_timestamps = true;
        }
        prompt_init.push_back(vocab.token_not);
    } else if (params.no_timestamps) {
        prompt_init.push_back(vocab.token_not);
    }

    std::vector<int32_t> prompt;
    prompt.reserve(hparams.n_text_ctx);
    // Each decoder writes only its own list, so worker threads never push to a shared vector.
    std::vector<std::vector<beam_candidate>> bc_per_dec(n_decoders);
    std::vector<beam_candidate> beam_candidates;

    const bool beam = params.strategy == VADAVUR_SAMPLING_BEAM_SEARCH;
    decoder_crew crew;
    int seek = seek_start;

    while (true) {
        if (params.progress_callback) {
            // The product is taken in 64 bits so that large column counts do not overflow. Seek
            // 1500 in the range 0 to 6000 reports 25.
            const int progress = (int)((int64_t)100 * (seek - seek_start) / (seek_end - seek_start));
            params.progress_callback(&ctx, &state, progress, params.progress_callback_user_data);
        }
        // The walk stops once fewer than 11 columns remain.
        if (seek + 10 >= seek_end) {
            break;
        }
        if (params.encoder_begin_callback &&
            !params.encoder_begin_callback(&ctx, &state, params.encoder_begin_callback_user_data)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: encoder_begin_callback returned false - aborting\n",
                             fn);
            break;
        }
        // Only the first window can be the detection's; the audio and the
        // state are the same, so is the encoder context.
        const bool reuse = detected_window_kept && seek == 0 && state.exp_n_audio_ctx == detected_window_ctx;
        // Clearing the flag makes every later window encode anew.
        detected_window_kept = false;
        // On reuse only the abort callback runs; otherwise the window is encoded. Either failure
        // returns -6.
        if (reuse ? (params.abort_callback && params.abort_callback(params.abort_callback_user_data))
                  : !vadavur_run_encoder(ctx, state, seek, params.n_threads, params.abort_callback,
                                         params.abort_callback_user_data)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to encode\n", fn);
            return -6;
        }
        // Within 500 columns (5 s) of the end, past windows are not carried into the prompt,
        // except on the first window.
        if (seek > seek_start && seek + 500 >= seek_end) {
            state.prompt_past.clear();
            state.prompt_carry.clear();
        }

        int best_decoder_id = 0;
        // Each temperature resets the decoders, rebuilds the prompt and decodes the window. The
        // loop stops at the first acceptable result, and the last temperature is accepted without
        // checks.
        for (size_t it = 0; it < temperatures.size(); ++it) {
            const float t_cur = temperatures[it];
            int n_cur = 1;
            switch (params.strategy) {
                case VADAVUR_SAMPLING_GREEDY:
                    // At temperature 0 greedy uses one decoder and beam search uses beam_size;
                    // above 0 both use best_of sampled decoders.
                    n_cur = t_cur > 0.0f ? std::max(1, params.greedy.best_of) : 1;
                    break;
                case VADAVUR_SAMPLING_BEAM_SEARCH:
                    n_cur = t_cur > 0.0f ? std::max(1, params.greedy.best_of)
                                         : std::max(1, params.beam_search.beam_size);
                    break;
                default:
                    n_cur = 1;
                    break;
            }
            n_cur = std::min(n_cur, n_decoders);

            for (int j = 0; j < n_cur; ++j) {
                auto &d = state.decoders[j];
                d.sequence.tokens.clear();
                d.sequence.n_result = 0;
                d.sequence.logprob_sum_all = 0.0;
                d.sequence.logprob_sum = -INFINITY;
                d.sequence.logprob_avg = -INFINITY;
                d.sequence.entropy = 0.0;
                d.sequence.score = -INFINITY;
                d.window_advance = VADAVUR_WINDOW_FRAMES;
                d.failed = false;
                d.completed = false;
                d.has_timestamp = false;
                d.grammar =
                    params.grammar_rules != nullptr ? vadavur_grammar_start(params) : vadavur_grammar_state();
            }

            prompt.clear();
            // Past text is used only below temperature 0.5. The layout is the previous-text token,
            // then the carried prompt, then the tail of prompt_past, then prompt_init.
            if (params.n_max_text_ctx > 0 && t_cur < 0.5f) {
                if (params.carry_initial_prompt && !state.prompt_carry.empty()) {
                    prompt.push_back(vocab.token_prev);
                    prompt.insert(prompt.end(), state.prompt_carry.begin(), state.prompt_carry.end());
                    // With n_max_text_ctx 224 and a carried prompt of 100 tokens, room is 123, so
                    // the last 123 past tokens follow it.
                    const int room = std::max(0, n_max_text_ctx - (int)state.prompt_carry.size() - 1);
                    const int n_take = std::min((int)state.prompt_past.size(), room);
                    prompt.insert(prompt.end(), state.prompt_past.end() - n_take, state.prompt_past.end());
                } else if (!state.prompt_past.empty()) {
                    prompt.push_back(vocab.token_prev);
                    // One place is left for the previous-text token.
                    const int n_take = std::min((int)state.prompt_past.size(), n_max_text_ctx - 1);
                    prompt.insert(prompt.end(), state.prompt_past.end() - n_take, state.prompt_past.end());
                }
            }
            prompt.insert(prompt.end(), prompt_init.begin(), prompt_init.end());

            // The self cache is rebuilt only when more decoders are needed than it was made for.
            // Its size is the text context rounded up to 256, times 1 for one decoder or n_cur + 2
            // otherwise; 448 with 5 decoders gives 512 * 7 = 3584.
            if (state.kv_self_n_decoders < n_cur) {
                if (state.kv_self.buffer) {
                    tesk_backend_buffer_free(state.kv_self.buffer);
                    state.kv_self.buffer = nullptr;
                }
                const int n_ctx = ((hparams.n_text_ctx + 255) / 256 * 256) * (n_cur <= 1 ? 1 : n_cur + 2);
                if (!vadavur_kv_cache_init(state.kv_self, state.backends[0], ctx.cache_type,
                                           hparams.n_text_state, hparams.n_text_layer, n_ctx)) {
                    vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                     "%s: vadavur_kv_cache_init() failed for self-attention cache\n", fn);
                    return -7;
                }
                state.kv_self_n_decoders = n_cur;
            }
            vadavur_kv_cache_clear(state.kv_self);

            vadavur_batch_fill(state.batch, prompt.data(), (int)prompt.size(), 0);
            if (!vadavur_run_decoder(ctx, state, state.batch, params.n_threads, false, params.abort_callback,
                                     params.abort_callback_user_data)) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to decode\n", fn);
                return -8;
            }

            {
                const int n_logits = (int)vocab.texts.size();
                // Logits are stored n_vocab per batch row, and the prompt's last row predicts the
                // first generated token.
                const float *row = state.logits.data() + (size_t)(prompt.size() - 1) * vocab.n_vocab;
                std::vector<float> lp(n_logits);
                vadavur_log_softmax(row, n_logits, lp.data());
                // The no-speech probability is exp of the log-soft-max at the no-speech token,
                // over texts.size() logits; a logit of -inf counts as probability 0.
                const float p =
                    row[vocab.token_nosp] == -INFINITY ? 0.0f : (float)std::exp((double)lp[vocab.token_nosp]);
                state.no_speech_prob = p;
            }

            {
                const int64_t t_start = tesk_time_us();
                // Only decoder 0 filters the prompt's logits. The others receive a copy of its
                // cache sequence and of its distributions, so all decoders start from the same
                // prompt without decoding it again.
                state.decoders[0].batch_row = (int)prompt.size() - 1;
                vadavur_filter_logits(ctx, state, state.decoders[0], params, t_cur, &suppress);
                for (int j = 1; j < n_cur; ++j) {
                    vadavur_kv_cache_copy_seq(state.kv_self, 0, j);
                    state.decoders[j].probs = state.decoders[0].probs;
                    state.decoders[j].logits = state.decoders[0].logits;
                    state.decoders[j].logprobs = state.decoders[0].logprobs;
                }
                state.sample_time_us += tesk_time_us() - t_start;
            }

            // For a text context of 448 this allows 220 steps.
            const int n_steps = hparams.n_text_ctx / 2 - 4;
            for (int i = 0; i < n_steps; ++i) {
                const int64_t t_start = tesk_time_us();
                if (beam) {
                    for (auto &l : bc_per_dec) {
                        l.clear();
                    }
                }

                for_each_active_decoder(crew, state, n_cur, params.n_threads, [&](int j) {
                    auto &d = state.decoders[j];
                    if (params.strategy == VADAVUR_SAMPLING_GREEDY) {
                        // The last argument is true only at (near) zero temperature.
                        const auto tok = vadavur_pick_token(ctx, d, t_cur < 1e-6f);
                        d.sequence.tokens.push_back(tok);
                        d.sequence.logprob_sum_all += tok.logp;
                    } else if (beam) {
                        for (const auto &tok :
                             vadavur_draw_candidates(ctx, d, params.beam_search.beam_size)) {
                            beam_candidate c;
                            c.decoder_index = j;
                            c.window_advance = d.window_advance;
                            c.has_timestamp = d.has_timestamp;
                            c.sequence = d.sequence;
                            c.grammar = d.grammar;
                            c.sequence.tokens.push_back(tok);
                            c.sequence.logprob_sum_all += tok.logp;
                            bc_per_dec[j].push_back(std::move(c));
                        }
                    }
                });

                // Lists are merged in decoder order. n_sample counts decoders that produced
                // candidates, which happens only in beam search.
                beam_candidates.clear();
                for (auto &l : bc_per_dec) {
                    if (!l.empty()) {
                        state.n_sample++;
                    }
                    beam_candidates.insert(beam_candidates.end(), l.begin(), l.end());
                }

                if (beam) {
                    // Candidates are ranked by summed log probability, with ties going to the
                    // lower decoder index so the order is deterministic.
                    std::sort(beam_candidates.begin(), beam_candidates.end(),
                              [](const beam_candidate &a, const beam_candidate &b) {
                                  if (a.sequence.logprob_sum_all != b.sequence.logprob_sum_all) {
                                      return a.sequence.logprob_sum_all > b.sequence.logprob_sum_all;
                                  }
                                  return a.decoder_index < b.decoder_index;
                              });
                    // Each active decoder takes the next candidate in rank order, wrapping to the
                    // start when the candidates run out. After the first step, candidates with the
                    // same tokens as the one just taken are skipped: for ranks A, A' (same tokens
                    // as A) and B, decoder 0 takes A and decoder 1 takes B.
                    size_t c = 0;
                    for (int j = 0; j < n_cur; ++j) {
                        auto &d = state.decoders[j];
                        if (d.completed || d.failed || beam_candidates.empty()) {
                            continue;
                        }
                        if (c >= beam_candidates.size()) {
                            c = 0;
                        }
                        const auto &cur = beam_candidates[c++];
                        if (i > 0) {
                            while (c < beam_candidates.size() &&
                                   vadavur_same_tokens(beam_candidates[c].sequence, cur.sequence)) {
                                c++;
                            }
                        }
                        d.window_advance = cur.window_advance;
                        d.has_timestamp = cur.has_timestamp;
                        d.sequence = cur.sequence;
                        d.grammar = cur.grammar;
                        // The source's cache is copied into a spare sequence id rather than
                        // straight into j, because a later decoder in this loop may still need
                        // decoder j's old sequence as its source.
                        vadavur_kv_cache_copy_seq(state.kv_self, cur.decoder_index,
                                                  VADAVUR_DECODER_SLOTS + j);
                    }
                    for (int j = 0; j < n_cur; ++j) {
                        auto &d = state.decoders[j];
                        if (d.completed || d.failed) {
                            continue;
                        }
                        // Only once every decoder has its copy are the spare sequences moved back
                        // to their own ids and the spares dropped.
                        vadavur_kv_cache_drop_seq(state.kv_self, j);
                        vadavur_kv_cache_copy_seq(state.kv_self, VADAVUR_DECODER_SLOTS + j, j);
                        vadavur_kv_cache_drop_seq(state.kv_self, VADAVUR_DECODER_SLOTS + j);
                    }
                }

                for (int j = 0; j < n_cur; ++j) {
                    auto &d = state.decoders[j];
                    if (d.completed || d.failed || d.sequence.tokens.empty()) {
                        continue;
                    }
                    auto &seq = d.sequence;
                    const auto &tok = seq.tokens.back();
                    // Tokens above token_beg are timestamps, each step worth 2 columns: token_beg
                    // + 150 means an advance of 300 columns, 3 s.
                    if (tok.id > vocab.token_beg) {
                        const int advance = 2 * (tok.id - vocab.token_beg);
                        // A timestamp earlier than the last one fails the decoder, unless it
                        // directly follows the previous result end.
                        if (d.has_timestamp && d.window_advance > advance && seq.n_result < i) {
                            d.failed = true;  // timestamps never go back
                            continue;
                        }
                        d.window_advance = advance;
                        seq.n_result = i + 1;
                        d.has_timestamp = true;
                    }
                    if (!d.grammar.rules.empty() && !d.grammar.stacks.empty()) {
                        vadavur_grammar_take_token(ctx, d.grammar, tok.id);
                    }
                    // The range is done when this decoder's advance reaches within 10 columns of
                    // seek_end.
                    const bool range_done = seek + d.window_advance + 10 >= seek_end;
                    if (tok.id == vocab.token_eot || (params.max_tokens > 0 && i >= params.max_tokens) ||
                        (d.has_timestamp && range_done)) {
                        // A decoder that ends with no timestamped text keeps everything only if
                        // timestamps are off or the range is done; otherwise it fails.
                        if (seq.n_result == 0) {
                            if (params.no_timestamps) {
                                seq.n_result = i + 1;
                                d.window_advance = VADAVUR_WINDOW_FRAMES;
                                d.completed = true;
                            } else if (range_done) {
                                seq.n_result = i + 1;
                                if (params.single_segment) {
                                    d.window_advance = VADAVUR_WINDOW_FRAMES;
                                }
                                d.completed = true;
                            } else {
                                d.failed = true;
                            }
                        } else {
                            if (params.single_segment || params.no_timestamps) {
                                seq.n_result = i + 1;
                                d.window_advance = VADAVUR_WINDOW_FRAMES;
                            }
                            d.completed = true;
                        }
                        continue;
                    }
                    // With no weights loaded, each decoder completes after its first token and
                    // advances a full window.
                    if (ctx.model.n_tensors_loaded == 0) {
                        d.window_advance = VADAVUR_WINDOW_FRAMES;
                        d.completed = true;
                        continue;
                    }
                    // This is the last step (n_steps - 1). A decoder fails there if it has no
                    // result yet or has advanced less than half a window.
                    if (i == hparams.n_text_ctx / 2 - 5 && (seq.n_result == 0 || d.window_advance < 1500)) {
                        d.failed = true;
                    }
                }

                bool all_done = true;
                for (int j = 0; j < n_cur; ++j) {
                    if (!state.decoders[j].completed && !state.decoders[j].failed) {
                        all_done = false;
                    }
                }
                if (all_done) {
                    break;
                }
                state.sample_time_us += tesk_time_us() - t_start;

                // The batch is rebuilt with one row per active decoder, all at the same position
                // and each in its own sequence. batch_row tells the logit filter which row to
                // read.
                auto &batch = state.batch;
                batch.n_tokens = 0;
                const int n_past = (int)prompt.size() + i;
                for (int j = 0; j < n_cur; ++j) {
                    auto &d = state.decoders[j];
                    if (d.completed || d.failed) {
                        continue;
                    }
                    d.batch_row = batch.n_tokens;
                    batch.token[batch.n_tokens] = d.sequence.tokens.back().id;
                    batch.pos[batch.n_tokens] = n_past;
                    batch.n_seq_id[batch.n_tokens] = 1;
                    batch.seq_id[batch.n_tokens][0] = j;
                    batch.logits[batch.n_tokens] = 1;
                    batch.n_tokens++;
                }
                if (!vadavur_run_decoder(ctx, state, batch, params.n_threads, false, params.abort_callback,
                                         params.abort_callback_user_data)) {
                    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to decode\n", fn);
                    return -9;
                }

                const int64_t t_logits = tesk_time_us();
                for_each_active_decoder(crew, state, n_cur, params.n_threads, [&](int j) {
                    vadavur_filter_logits(ctx, state, state.decoders[j], params, t_cur, &suppress);
                });
                state.sample_time_us += tesk_time_us() - t_logits;
            }

            // Each surviving decoder is trimmed to n_result tokens and scored, and the best score
            // wins. Sequences over 32 tokens whose entropy is below the threshold are failed as
            // repetitive and counted in n_fallback_h.
            double best_score = -INFINITY;
            best_decoder_id = 0;
            for (int j = 0; j < n_cur; ++j) {
                auto &d = state.decoders[j];
                if (d.failed) {
                    continue;
                }
                d.sequence.tokens.resize(d.sequence.n_result);
                if (d.sequence.n_result > 0) {
                    vadavur_score_sequence(params, d.sequence);
                }
                if (d.sequence.n_result > 32 && d.sequence.entropy < params.entropy_thold) {
                    d.failed = true;
                    state.n_fallback_h++;
                    continue;
                }
                if (d.sequence.score > best_score) {
                    best_score = d.sequence.score;
                    best_decoder_id = j;
                }
            }

            // The last temperature is kept whatever its result. If every decoder failed, decoder
            // 0's tokens are used.
            if (it + 1 == temperatures.size()) {
                break;
            }
            const auto &bd = state.decoders[best_decoder_id];
            // A retry is triggered when the best decoder failed, or when its average log
            // probability is low while the window is not judged silent.
            if (bd.failed || (bd.sequence.logprob_avg < params.logprob_thold &&
                              state.no_speech_prob < params.no_speech_thold)) {
                state.n_fallback_p++;
                continue;
            }
            break;
        }

        const auto &best = state.decoders[best_decoder_id];
        const auto &best_tokens = best.sequence.tokens;
        const size_t n_before = state.result_segments.size();
        // A window with high no-speech probability and low log probability gives no segments, and
        // its tokens are not added to the past text.
        const bool is_no_speech =
            state.no_speech_prob > params.no_speech_thold && best.sequence.logprob_avg < params.logprob_thold;

        // Without carrying, the past is rebuilt from the part of this prompt between the
        // previous-text token and prompt_init, and the best tokens are then appended to it.
        state.prompt_past.clear();
        if (!params.carry_initial_prompt && !prompt.empty() && prompt.front() == vocab.token_prev) {
            state.prompt_past.assign(prompt.begin() + 1, prompt.end() - prompt_init.size());
        }
        if (!is_no_speech) {
            for (int k = 0; k < best.sequence.n_result && k < (int)best_tokens.size(); ++k) {
                state.prompt_past.push_back(best_tokens[k].id);
            }
            if (!best_tokens.empty() && ctx.model.n_tensors_loaded > 0) {
                vadavur_make_segments(ctx, state, params, best_tokens, seek, best.window_advance);
            }
        }

        const size_t n_new = state.result_segments.size() - n_before;
        // DTW times are computed only for the segments this window added, and only then does this
        // code call new_segment_callback for them.
        if (ctx.params.dtw_token_timestamps && n_new != 0) {
            // Alignment covers at most the rest of the range, one window, and the best decoder's
            // advance.
            const int n_frames = std::min({seek_end - seek, VADAVUR_WINDOW_FRAMES, best.window_advance});
            vadavur_dtw_token_timestamps(&ctx, &state, params.language, (int)n_before, (int)n_new, seek,
                                         n_frames, params.n_threads);
            // The segments are reported only now that their tokens have times.
            if (params.new_segment_callback) {
                for (size_t k = n_before; k < state.result_segments.size(); ++k) {
                    params.new_segment_callback(&ctx, &state, (int)k, params.new_segment_callback_user_data);
                }
            }
        }

        // When the last token is a timestamp directly after text, the window advances by the rest
        // of the range, at most one window, instead of by that timestamp. This applies unless
        // max_tokens cut the sequence short without single_segment.
        int advance = best.window_advance;
        const size_t n_tok = best_tokens.size();
        if (n_tok > 1 && best_tokens[n_tok - 1].id > vocab.token_beg &&
            best_tokens[n_tok - 2].id < vocab.token_beg &&
            (params.max_tokens <= 0 || params.single_segment || params.max_tokens >= (int)n_tok)) {
            advance = std::min(seek_end - seek, VADAVUR_WINDOW_FRAMES);
        }
        seek += advance;
    }
    return 0;
}

}  // namespace

// Exceptions from the run become error logs and return -12. bad_alloc, system_error and other
// std::exception types are each reported with their own message.
extern "C" int vadavur_full_with_state(vadavur_context *ctx, vadavur_state *state, vadavur_full_params params,
                                       const float *samples, int n_samples) {
    static const char *fn = "vadavur_full_with_state";
    // A recording of many hours can need more memory than there is (its
    // spectrogram alone is half its size again). That fails this call, not
    // the program: every buffer of the call is released on the way out, and
    // the state's per-recording buffers are dropped so that the next call
    // starts afresh with the memory given back.
    try {
        return full_with_state(ctx, state, params, samples, n_samples);
    } catch (const std::bad_alloc &) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: out of memory\n", fn);
    } catch (const std::system_error &e) {
        // A worker thread that cannot start: no memory left for its stack.
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: out of memory or threads: %s\n", fn, e.what());
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: %s\n", fn, e.what());
    }
    // After an exception, the segments, the spectrogram and the energy buffer are released so the
    // state holds no per-recording data.
    state->result_segments.clear();
    state->mel = vadavur_mel();
    std::vector<float>().swap(state->energy);
    return -12;
}

extern "C" int vadavur_full(vadavur_context *ctx, vadavur_full_params params, const float *samples,
                            int n_samples) {
    // Runs on the context's own state.
    return vadavur_full_with_state(ctx, ctx->state, params, samples, n_samples);
}
