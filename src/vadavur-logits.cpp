// Logits rules: turn one decoder's raw logits into the distribution it
// samples from (temperature, suppressed tokens, the timestamp rules, the
// grammar penalty), and the compiled token-suppression pattern.
#include <cmath>
#include <regex>

#include "vadavur-driver.h"
#include "vadavur-log.h"
#include "vadavur-tables.h"

// The list is cleared first, so a null pattern gives an empty list and true. Only ids whose whole
// text matches (regex_match, not search) are kept, and only the id that id_of returns for a text,
// so duplicate texts add one id. A bad pattern logs, leaves the list empty and returns false.
bool vadavur_suppress_list_build(const vadavur_context &ctx, const vadavur_full_params &params,
                                 vadavur_suppress_list &list) {
    list.ids.clear();
    if (params.suppress_regex == nullptr) {
        return true;
    }
    try {
        const std::regex re(params.suppress_regex);
        // Each distinct text once, with the id it looks up to.
        const vadavur_token_texts &texts = ctx.vocab.texts;
        for (int32_t id = 0; id < texts.size(); id++) {
            const std::string_view text = texts.text(id);
            if (texts.id_of(text) == id && std::regex_match(text.begin(), text.end(), re)) {
                list.ids.push_back(id);
            }
        }
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid suppress_regex '%s': %s\n", __func__,
                         params.suppress_regex, e.what());
        list.ids.clear();
        return false;
    }
    return true;
}

// Text without a token (id below 0) or beyond the row is ignored.
static void suppress_text(const vadavur_vocab &vocab, std::vector<float> &logits, const std::string &text) {
    const int32_t id = vocab.texts.id_of(text);
    if (id >= 0 && (size_t)id < logits.size()) {
        logits[id] = -INFINITY;
    }
}

// Masks are applied with -inf in a fixed order. The user callback sees only the masks applied
// before it and cannot lift the later ones. The timestamp-versus-text choice is made on
// log-probabilities computed after every mask.
void vadavur_filter_logits(vadavur_context &ctx, vadavur_state &state, vadavur_decoder &decoder,
                           const vadavur_full_params &params, float temperature,
                           const vadavur_suppress_list *suppress) {
    const auto &vocab = ctx.vocab;
    const int n_logits = (int)vocab.texts.size();
    VADAVUR_ASSERT(n_logits == ctx.vocab.n_vocab);

    auto &tokens_cur = decoder.sequence.tokens;
    const bool is_initial = tokens_cur.empty();

    auto &logits = decoder.logits;
    auto &logprobs = decoder.logprobs;
    auto &probs = decoder.probs;

    // Copies this decoder's row from the batched logits; for example, batch_row 2 with 100 logits
    // takes entries 200 to 299.
    logits.assign(state.logits.begin() + (size_t)decoder.batch_row * n_logits,
                  state.logits.begin() + (size_t)(decoder.batch_row + 1) * n_logits);
    // A temperature of 0 or below leaves the logits unscaled.
    if (temperature > 0.0f) {
        for (auto &l : logits) {
            l /= temperature;
        }
    }
    probs.resize(n_logits);
    logprobs.resize(n_logits);

    // A blank or empty first token is never useful.
    if (params.suppress_blank && is_initial) {
        logits[vocab.token_eot] = -INFINITY;
        suppress_text(vocab, logits, " ");
    }

    logits[vocab.token_not] = -INFINITY;

    if (params.no_timestamps) {
        // Ids from token_beg upward are timestamps, so all of them go.
        for (int i = vocab.token_beg; i < n_logits; ++i) {
            logits[i] = -INFINITY;
        }
    } else if (!params.single_segment && params.max_tokens > 0 &&
               (int)tokens_cur.size() >= params.max_tokens) {
        // Long enough: only end-of-text, special and timestamp tokens remain.
        for (int i = 0; i < vocab.token_eot; ++i) {
            logits[i] = -INFINITY;
        }
    }

    logits[vocab.token_sot] = -INFINITY;
    logits[vocab.token_nosp] = -INFINITY;
    if (!params.tdrz_enable) {
        logits[vocab.token_solm] = -INFINITY;
    }
    logits[vocab.token_translate] = -INFINITY;
    logits[vocab.token_transcribe] = -INFINITY;
    logits[vocab.token_prev] = -INFINITY;
    // Masks the token at sot + 1 + i for every language id i from 0 to the largest; ids outside
    // the row are skipped.
    for (int i = 0; i <= vadavur_lang_max_id(); ++i) {
        const int id = vocab.token_sot + 1 + i;
        if (id >= 0 && id < n_logits) {
            logits[id] = -INFINITY;
        }
    }

    if (params.logits_filter_callback) {
        params.logits_filter_callback(&ctx, &state, tokens_cur.data(), (int)tokens_cur.size(), logits.data(),
                                      params.logits_filter_callback_user_data);
    }

    if (suppress != nullptr) {
        for (const int32_t id : suppress->ids) {
            if (id >= 0 && id < n_logits) {
                logits[id] = -INFINITY;
            }
        }
    }

    if (params.suppress_nst) {
        for (const auto &t : vadavur_non_speech_tokens) {
            suppress_text(vocab, logits, t);
            suppress_text(vocab, logits, " " + t);
        }
        suppress_text(vocab, logits, " -");
        suppress_text(vocab, logits, " '");
    }

    // Timestamps come in pairs around text.
    if (!tokens_cur.empty()) {
        const bool last_was_timestamp = tokens_cur.back().id >= vocab.token_beg;
        // With fewer than two tokens the previous token counts as a timestamp, so a lone first
        // timestamp is treated like a closed pair.
        const bool penultimate_was_timestamp =
            tokens_cur.size() < 2 || tokens_cur[tokens_cur.size() - 2].id >= vocab.token_beg;
        if (last_was_timestamp) {
            // A closed pair: the next token may not be another timestamp.
            if (penultimate_was_timestamp) {
                for (int i = vocab.token_beg; i < n_logits; ++i) {
                    logits[i] = -INFINITY;
                }
            } else {
                // A timestamp right after text: the next token must be end-of-text or higher, not
                // text.
                for (int i = 0; i < vocab.token_eot; ++i) {
                    logits[i] = -INFINITY;
                }
            }
        }
    }

    if (is_initial && params.max_initial_ts > 0.0f) {
        // Seconds per timestamp step: 30 s over n_audio_ctx positions. Example: 1500 gives 0.02 s,
        // so max_initial_ts 1.0 gives tid0 50 and allows timestamps up to token_beg + 50.
        const float precision = 30.0f / float(ctx.model.hparams.n_audio_ctx);
        const int tid0 = (int)roundf(params.max_initial_ts / precision);
        for (int i = vocab.token_beg + tid0 + 1; i < n_logits; ++i) {
            logits[i] = -INFINITY;
        }
    }

    // Timestamps never go back within a window.
    if (decoder.has_timestamp && decoder.window_advance > 1) {
        // Example: window_advance 10 gives tid0 5 and masks token_beg through token_beg + 4.
        const int tid0 = decoder.window_advance / 2;
        for (int i = vocab.token_beg; i < vocab.token_beg + tid0 && i < n_logits; ++i) {
            logits[i] = -INFINITY;
        }
    }

    vadavur_log_softmax(logits.data(), n_logits, logprobs.data());

    // Sample a timestamp when all timestamps together beat every text token.
    {
        // Log-sum-exp over the timestamps, shifted by their maximum. When every timestamp is
        // masked, sum_ts stays 0 and logprob_ts is -inf, so text is kept.
        float max_ts = -INFINITY;
        for (int i = vocab.token_beg; i < n_logits; ++i) {
            max_ts = std::max(max_ts, logprobs[i]);
        }
        float sum_ts = 0.0f;
        for (int i = vocab.token_beg; i < n_logits; ++i) {
            if (logprobs[i] != -INFINITY) {
                sum_ts += expf(logprobs[i] - max_ts);
            }
        }
        const float logprob_ts = sum_ts > 0.0f ? logf(sum_ts) + max_ts : -INFINITY;

        float max_text = -INFINITY;
        for (int i = 0; i < vocab.token_beg && i < n_logits; ++i) {
            max_text = std::max(max_text, logprobs[i]);
        }

        if (logprob_ts > max_text) {
            for (int i = 0; i < vocab.token_beg && i < n_logits; ++i) {
                logits[i] = -INFINITY;
                logprobs[i] = -INFINITY;
            }
        } else if (params.n_grammar_rules > 0) {
            vadavur_grammar_penalize(ctx, params, logits.data(), decoder.grammar);
            vadavur_log_softmax(logits.data(), n_logits, logprobs.data());
        }
    }

    for (int i = 0; i < n_logits; ++i) {
        // Masked tokens get exactly 0 whatever their logprob holds.
        probs[i] = logits[i] == -INFINITY ? 0.0f : expf(logprobs[i]);
    }
}
