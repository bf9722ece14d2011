// Internal interface of the transcription driver: decoder sampling
// primitives, the logits rules, grammar steps that need the vocabulary,
// and segment wrapping.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vadavur-grammar.h"
#include "vadavur-model.h"
#include "vadavur-state.h"
#include "vadavur.h"

// Text of a token id, or an empty text when the vocabulary has none; never
// changes the vocabulary. The second form ends in a zero byte, for readers
// that stop there.
std::string_view vadavur_token_text_of(const vadavur_vocab &vocab, int32_t id);
const char *vadavur_token_c_text_of(const vadavur_vocab &vocab, int32_t id);

// ---- sampling primitives ----

// One token from the decoder's probs: the most probable (lowest id on ties)
// when best, else a draw from its generator.
vadavur_token_data vadavur_pick_token(const vadavur_context &ctx, vadavur_decoder &decoder, bool best);
// k independent draws, with replacement, for beam search.
std::vector<vadavur_token_data> vadavur_draw_candidates(const vadavur_context &ctx, vadavur_decoder &decoder,
                                                        int k);
int32_t vadavur_discrete_draw(const double *weights, int n, std::mt19937 &generator);
void vadavur_log_softmax(const float *values, int n, float *out);
void vadavur_score_sequence(const vadavur_full_params &params, vadavur_sequence &sequence);
bool vadavur_same_tokens(const vadavur_sequence &a, const vadavur_sequence &b);
void vadavur_kv_cache_copy_seq(vadavur_kv_cache &cache, int32_t src, int32_t dst);

// ---- grammar steps of a decoder ----

vadavur_grammar_state vadavur_grammar_start(const vadavur_full_params &params);
void vadavur_grammar_take_token(const vadavur_context &ctx, vadavur_grammar_state &grammar, int32_t id);
// Lowers by grammar_penalty the logit of every text token all stacks reject.
void vadavur_grammar_penalize(const vadavur_context &ctx, const vadavur_full_params &params, float *logits,
                              const vadavur_grammar_state &grammar);

// ---- logits rules ----

// Compiled form of the suppression pattern, shared by the decoder threads.
struct vadavur_suppress_list {
    std::vector<int32_t> ids;  // tokens whose whole text matches the pattern
};
// Fills list from params.suppress_regex; false (after an error line) when
// the pattern does not compile.
bool vadavur_suppress_list_build(const vadavur_context &ctx, const vadavur_full_params &params,
                                 vadavur_suppress_list &list);

// Turns the decoder's row of the state's logits into logits, logprobs and
// probs to sample from. suppress holds the ids matching suppress_regex
// (null when there is no pattern).
void vadavur_filter_logits(vadavur_context &ctx, vadavur_state &state, vadavur_decoder &decoder,
                           const vadavur_full_params &params, float temperature,
                           const vadavur_suppress_list *suppress);

// ---- segments ----

// Appends the segments of one window (tokens of the accepted decoder, window
// start seek and its advance, in frames) to the state's results.
void vadavur_make_segments(vadavur_context &ctx, vadavur_state &state, const vadavur_full_params &params,
                           const std::vector<vadavur_token_data> &tokens, int seek, int advance);

// Splits the last result segment into pieces of at most max_len characters;
// returns the number of pieces.
int vadavur_wrap_last_segment(const vadavur_context &ctx, vadavur_state &state, int max_len,
                              bool split_on_word);

// ---- token-level timestamps and timestamp text ----

// Weighted length of a text: spaces count little, punctuation and digits
// much; broken UTF-8 bytes count 1 each.
float vadavur_voice_length(std::string_view text);
// Gives every token of result segment i_segment its t0 and t1 (10-ms units)
// from the recorded timestamp probabilities and the state's energy.
void vadavur_exp_compute_token_level_timestamps(vadavur_context &ctx, vadavur_state &state, int i_segment,
                                                float thold_pt, float thold_ptsum);
// "hh:mm:ss.mmm" of a time in centiseconds.
std::string vadavur_format_timestamp(int64_t t);

// ---- times of the voice-activity pre-pass ----

int64_t vadavur_vad_map_time(int64_t t, const std::vector<vad_time_mapping> &mapping);
int64_t vadavur_vad_map_time_by_segments(int64_t t, const std::vector<vad_segment_info> &segments);

// ---- language detection ----

// Id of the most probable language of the window at offset_ms, or a
// negative code; fills lang_probs (one entry per language id) when given.
int32_t vadavur_lang_auto_detect_internal(vadavur_context &ctx, vadavur_state &state, int offset_ms,
                                          int n_threads, float *lang_probs,
                                          vadavur_abort_callback abort_callback, void *abort_callback_data);

// ---- alignment by dynamic time warping ----

// Cheapest monotonic path through x (n_audio rows of n_tokens costs) as
// (token index, audio index) pairs from the start of the audio on.
std::vector<std::pair<int32_t, int32_t>> vadavur_dtw_path(const float *x, int n_tokens, int n_audio);
// Gives the text tokens of segments i_segment .. + n_segments - 1 the time
// at which the path first reaches them (one audio index = 2 time units).
void vadavur_dtw_place_times(vadavur_state &state, const vadavur_vocab &vocab, int i_segment, int n_segments,
                             int seek, const std::vector<std::pair<int32_t, int32_t>> &path);
// Packs a 2-D F32 tensor (tokens x audio positions, any strides) and runs
// the path search on it.
std::vector<std::pair<int32_t, int32_t>> vadavur_dtw_backtrace(const tesk_tensor *x);
// Custom operation with one task: median over a window of *(int *)userdata
// (odd, below the extent) along the third dimension of a 3-D F32 tensor,
// reflecting at the ends. Only thread 0 works.
void vadavur_median_filter(tesk_tensor *dst, const tesk_tensor *a, int ith, int nth, void *userdata);
// Decodes the window's text once more, keeps the alignment heads' attention
// and gives the text tokens of segments i_segment .. + n_segments - 1 their
// t_dtw; the window starts at column seek and covers n_frames columns.
// Broken invariants abort.
void vadavur_dtw_token_timestamps(vadavur_context *ctx, vadavur_state *state, const char *language,
                                  int i_segment, int n_segments, int seek, int n_frames, int n_threads);
