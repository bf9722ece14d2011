// Parallel transcription: the recording cut into equal chunks, each
// transcribed on its own state and thread, then merged into the default
// state with times shifted onto the recording's time line.
#include <thread>
#include <vector>

#include "vadavur-driver.h"
#include "vadavur-log.h"

// Splits the audio after offset_ms into n_processors equal chunks, transcribes the first on the
// default state in the calling thread and each of the others on a new state in its own thread,
// then appends their segments to the default state, shifted onto the recording's time line. It
// returns 0, or the first nonzero result, with the default state's result taking precedence.
extern "C" int vadavur_full_parallel(vadavur_context *ctx, vadavur_full_params params, const float *samples,
                                     int n_samples, int n_processors) {
    static const char *fn = "vadavur_full_parallel";
    // Zero or a negative count is refused before any state is made.
    if (n_processors < 1) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: n_processors must be at least 1 (%d)\n", fn,
                         n_processors);
        return -1;
    }
    // One chunk means no split, so the default state handles everything in a plain full run.
    if (n_processors == 1) {
        return vadavur_full(ctx, params, samples, n_samples);
    }
    if (params.vad) {
        // The voice-activity pre-pass is not part of this build yet.
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: voice-activity detection is not available\n", fn);
        return -1;
    }

    // The offset is converted at 16 samples per ms, with the product widened first. For example,
    // 1500 ms gives 24000 samples.
    const int offset_samples = (int)((int64_t)params.offset_ms * 16);
    // Integer division leaves a remainder, and the last chunk takes it. For example, 160003
    // samples with no offset on 4 processors gives chunks of 40000, with the last one 40003.
    const int n_samples_per_processor = (n_samples - offset_samples) / n_processors;

    // Every worker state is made before any thread starts, so that a failure
    // leaves nothing running.
    std::vector<vadavur_state *> states;
    for (int i = 1; i < n_processors; ++i) {
        vadavur_state *s = vadavur_init_state(ctx);
        if (s == nullptr) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to create the state of chunk %d\n", fn, i);
            for (auto *made : states) {
                vadavur_state_destroy(made);
            }
            return -1;
        }
        states.push_back(s);
    }

    // Each thread writes only its own slot, i - 1, so the slots need no locking. A slot still
    // reads 0 if its thread never wrote.
    std::vector<int> worker_results(n_processors - 1, 0);
    std::vector<std::thread> workers;
    for (int i = 1; i < n_processors; ++i) {
        // Each worker gets its own copy of params. The offset is dropped because its samples
        // pointer already starts at the chunk. Printing and callbacks are removed here, and the
        // new-segment callback is raised later from this thread during the merge.
        vadavur_full_params p = params;
        p.offset_ms = 0;
        p.print_progress = false;
        p.print_realtime = false;
        p.new_segment_callback = nullptr;
        p.new_segment_callback_user_data = nullptr;
        p.progress_callback = nullptr;
        p.progress_callback_user_data = nullptr;
        const int start = offset_samples + i * n_samples_per_processor;
        const int n = i == n_processors - 1
                          ? n_samples - offset_samples - (n_processors - 1) * n_samples_per_processor
                          : n_samples_per_processor;
        // states and worker_results are captured by reference, so neither vector may be resized
        // until the joins below.
        workers.emplace_back([ctx, p, samples, start, n, &states, &worker_results, i]() {
            worker_results[i - 1] = vadavur_full_with_state(ctx, states[i - 1], p, samples + start, n);
        });
    }

    // Chunk 0 starts at the first sample and keeps the original offset_ms, so its length counts
    // the offset too. Progress output and callbacks stay enabled here; only realtime printing is
    // turned off.
    vadavur_full_params p0 = params;
    p0.print_realtime = false;
    int ret = vadavur_full_with_state(ctx, ctx->state, p0, samples, offset_samples + n_samples_per_processor);

    // Every thread must finish before its state is read or destroyed.
    for (auto &w : workers) {
        w.join();
    }

    vadavur_state &main_state = *ctx->state;
    for (int i = 1; i < n_processors; ++i) {
        vadavur_state *s = states[i - 1];
        // Times are in 10 ms units: offset_ms / 10, plus the chunk's start in samples / 160. For
        // example, with no offset and 480000 samples per chunk, chunk 1 shifts by 3000 units,
        // which is 30 s.
        const int64_t shift = params.offset_ms / 10 + ((int64_t)i * n_samples_per_processor) / 160;
        for (auto &seg : s->result_segments) {
            int64_t t0 = seg.t0 + shift;
            // A chunk's first segment may not start before the previous merged segment ends. Only
            // t0 is clamped; t1 keeps its shifted value.
            if (!main_state.result_segments.empty() && main_state.result_segments.back().t1 > t0) {
                t0 = main_state.result_segments.back().t1;
            }
            vadavur_segment merged;
            merged.t0 = t0;
            merged.t1 = seg.t1 + shift;
            merged.text = std::move(seg.text);
            merged.tokens = std::move(seg.tokens);
            merged.no_speech_prob = seg.no_speech_prob;
            merged.turn_next = seg.turn_next;
            main_state.result_segments.push_back(std::move(merged));
            // The callback fires once per merged segment, always reporting one new segment on the
            // default state.
            if (params.new_segment_callback) {
                params.new_segment_callback(ctx, ctx->state, 1, params.new_segment_callback_user_data);
            }
        }
        // Times and run counts of each chunk are added to the default state's totals.
        main_state.mel_time_us += s->mel_time_us;
        main_state.sample_time_us += s->sample_time_us;
        main_state.encode_time_us += s->encode_time_us;
        main_state.decode_time_us += s->decode_time_us;
        main_state.batchd_time_us += s->batchd_time_us;
        main_state.prompt_time_us += s->prompt_time_us;
        main_state.n_sample += s->n_sample;
        main_state.n_encode += s->n_encode;
        main_state.n_decode += s->n_decode;
        main_state.n_batchd += s->n_batchd;
        main_state.n_prompt += s->n_prompt;
        // The worker state is freed only after its text and tokens have been moved out.
        vadavur_state_destroy(s);
    }
    // Only these four times become a mean per chunk. Batch and prompt times, and all run counts,
    // stay as sums.
    main_state.mel_time_us /= n_processors;
    main_state.sample_time_us /= n_processors;
    main_state.encode_time_us /= n_processors;
    main_state.decode_time_us /= n_processors;

    vadavur_log_emit(TESK_LOG_LEVEL_WARN, "\n");
    vadavur_log_emit(TESK_LOG_LEVEL_WARN,
                     "%s: the audio has been split into %d chunks at the following times:\n", fn,
                     n_processors);
    for (int i = 1; i < n_processors; ++i) {
        // The same split times as the shift above, given here for the log only.
        const int64_t t = params.offset_ms / 10 + ((int64_t)i * n_samples_per_processor) / 160;
        vadavur_log_emit(TESK_LOG_LEVEL_WARN, "%s: split %d - %s\n", fn, i,
                         vadavur_format_timestamp(t).c_str());
    }
    vadavur_log_emit(TESK_LOG_LEVEL_WARN,
                     "%s: the transcription quality may be degraded near these boundaries\n", fn);

    // A failed chunk makes the whole transcription a failure.
    if (ret == 0) {
        // Worker results are checked only when chunk 0 succeeded, and the first failure in chunk
        // order wins.
        for (int r : worker_results) {
            if (r != 0) {
                ret = r;
                break;
            }
        }
    }
    return ret;
}
