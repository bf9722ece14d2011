// Decoder sampling primitives: picking or drawing tokens with their
// timestamp fields, the discrete draw, log-soft-max, sequence scoring and
// comparison, and sharing cache cells between decoder sequences.
#include <cmath>
#include <limits>
#include <map>

#include "vadavur-driver.h"

// c_text may give null for an id, which is turned into an empty string.
std::string_view vadavur_token_text_of(const vadavur_vocab &vocab, int32_t id) {
    return vocab.texts.text(id);
}

const char *vadavur_token_c_text_of(const vadavur_vocab &vocab, int32_t id) {
    const char *text = vocab.texts.c_text(id);
    return text ? text : "";
}

namespace {

struct timestamp_fields {
    int32_t ts_id;
    float ts_p;
    float ts_psum;
};

// Timestamp tokens are the ids from token_beg to the end of the vocabulary. Their probabilities
// are summed, skipping -inf. ts_p is the largest one over that sum and ts_psum is the sum itself.
// For example, .2, .05 and .05 give ts_p ≈ .667 and ts_psum .3. If all of them are zero, the id
// stays at token_beg.
timestamp_fields timestamp_probability(const vadavur_context &ctx, const vadavur_decoder &decoder) {
    const auto &vocab = ctx.vocab;
    const int n_vocab = vocab.n_vocab;
    if (vocab.token_beg >= n_vocab) {
        return {vocab.token_beg, 0.0f, 0.0f};
    }
    double sum = 0.0;
    double max = 0.0;
    int32_t max_id = vocab.token_beg;
    for (int i = vocab.token_beg; i < n_vocab; ++i) {
        const float p = decoder.probs[i];
        if (p == -INFINITY) {
            continue;
        }
        sum += p;
        if (p > max) {
            max = p;
            max_id = i;
        }
    }
    return {max_id, (float)(max / (sum + 1e-10)), (float)sum};
}

// The running sums of weights / total into c (n entries), the last set to 1.
template <typename Weight>
void cumulative_weights(const Weight *weights, int n, std::vector<double> &c) {
    // Requires n >= 1 because c[n - 1] is written; callers first check n > 1. The last entry is
    // forced to 1 so rounding cannot leave a draw above every sum. For example, weights 1 and 3
    // give .25 and 1.0.
    c.resize((size_t)n);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        total += (double)weights[i];
    }
    double acc = 0.0;
    for (int i = 0; i < n; ++i) {
        acc += (double)weights[i] / total;
        c[i] = acc;
    }
    c[n - 1] = 1.0;
}

// One draw against running sums made by cumulative_weights.
int32_t draw_from_cumulative(const std::vector<double> &c, int n, std::mt19937 &generator) {
    // Two 32-bit outputs form one 64-bit value scaled into [0, 1). Rounding to double can reach
    // 1.0, which is then pulled just below it.
    const uint64_t a = generator();
    const uint64_t b = generator();
    double u = ((double)a + (double)b * 4294967296.0) * (1.0 / 18446744073709551616.0);
    if (u >= 1.0) {
        u = 0.9999999999999999;
    }
    int lo = 0;
    int hi = n - 1;
    // Finds the first index whose running sum reaches u. With sums .25 and 1.0, u = .1 picks 0 and
    // u = .3 picks 1.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (c[mid] >= u) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// A draw from the decoder's probabilities, as vadavur_discrete_draw on them
// widened to double; the running sums stay in the decoder for the next step.
int32_t draw(vadavur_decoder &decoder, int n_vocab) {
    // With one entry or fewer, id 0 is returned without using the generator or touching the sums.
    if (n_vocab <= 1) {
        return 0;
    }
    cumulative_weights(decoder.probs.data(), n_vocab, decoder.draw_sums);
    return draw_from_cumulative(decoder.draw_sums, n_vocab, decoder.rng);
}

}  // namespace

int32_t vadavur_discrete_draw(const double *weights, int n, std::mt19937 &generator) {
    if (n <= 1) {
        return 0;
    }
    std::vector<double> c;
    cumulative_weights(weights, n, c);
    return draw_from_cumulative(c, n, generator);
}

// The timestamp fields are always filled from the timestamp range. In best mode the
// strictly-greater scan from 0 keeps the lowest id on a tie; otherwise the token is drawn from the
// probabilities.
vadavur_token_data vadavur_pick_token(const vadavur_context &ctx, vadavur_decoder &decoder, bool best) {
    const auto &vocab = ctx.vocab;
    const int n_vocab = vocab.n_vocab;
    const timestamp_fields ts = timestamp_probability(ctx, decoder);

    vadavur_token_data result;
    result.id = 0;
    result.ts_id = ts.ts_id;
    result.ts_p = ts.ts_p;
    result.ts_psum = ts.ts_psum;

    if (best) {
        float max = 0.0f;
        for (int i = 0; i < n_vocab; ++i) {
            if (decoder.probs[i] > max) {
                max = decoder.probs[i];
                result.id = i;
                result.p = decoder.probs[i];
                result.logp = decoder.logprobs[i];
            }
        }
    } else {
        result.id = draw(decoder, n_vocab);
        result.p = decoder.probs[result.id];
        result.logp = decoder.logprobs[result.id];
    }

    // A picked timestamp token becomes its own timestamp, taking its id and probability; ts_psum
    // stays as the range sum.
    if (result.id >= vocab.token_beg) {
        result.ts_id = result.id;
        result.ts_p = result.p;
    }
    return result;
}

// Makes k independent draws with replacement, so ids can repeat; k <= 0 gives an empty list.
std::vector<vadavur_token_data> vadavur_draw_candidates(const vadavur_context &ctx, vadavur_decoder &decoder,
                                                        int k) {
    const auto &vocab = ctx.vocab;
    const int n_vocab = vocab.n_vocab;
    const timestamp_fields ts = timestamp_probability(ctx, decoder);

    std::vector<vadavur_token_data> result;
    result.reserve(k > 0 ? k : 0);
    for (int i = 0; i < k; ++i) {
        vadavur_token_data t;
        // The running sums depend on the probabilities alone: made for the
        // first draw, read by the others.
        t.id = n_vocab <= 1 ? 0
               : i == 0     ? draw(decoder, n_vocab)
                            : draw_from_cumulative(decoder.draw_sums, n_vocab, decoder.rng);
        t.ts_id = ts.ts_id;
        t.p = decoder.probs[t.id];
        t.logp = decoder.logprobs[t.id];
        t.ts_p = ts.ts_p;
        t.ts_psum = ts.ts_psum;
        if (t.id >= vocab.token_beg) {
            t.ts_id = t.id;
            t.ts_p = t.p;
        }
        result.push_back(t);
    }
    return result;
}

// Subtracts the maximum before exp so large logits do not overflow. Entries below -FLT_MAX, that
// is -inf, are left out of the sum and come out as -inf. For example, 0, 0 and -inf give -0.693,
// -0.693 and -inf.
void vadavur_log_softmax(const float *values, int n, float *out) {
    if (n < 1) {
        return;
    }
    float m = values[0];
    for (int i = 1; i < n; ++i) {
        if (values[i] > m) {
            m = values[i];
        }
    }
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (values[i] >= -std::numeric_limits<float>::max()) {
            s += expf(values[i] - m);
        }
    }
    const float lse = m + logf(s);
    for (int i = 0; i < n; ++i) {
        out[i] = values[i] >= -std::numeric_limits<float>::max() ? values[i] - lse : -INFINITY;
    }
}

// Only the first n_result tokens count. With none, the score fields are left as they were.
void vadavur_score_sequence(const vadavur_full_params &params, vadavur_sequence &sequence) {
    const int n = sequence.n_result;
    if (n <= 0) {
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += sequence.tokens[i].logp;
    }
    sequence.logprob_sum = sum;
    sequence.logprob_avg = sum / n;

    if (params.length_penalty > 0) {
        // A positive penalty divides the sum by ((n + 5) / 6)^penalty: with n = 7 and a penalty of
        // 1, the sum is halved. Otherwise the score is the mean log-probability.
        sequence.score = sum / std::pow((n + 5.0) / 6.0, (double)params.length_penalty);
    } else {
        sequence.score = sequence.logprob_avg;
    }

    // Entropy of the ids among the last 32 tokens, so repetition scores low. For example, one id
    // 32 times gives 0, and two ids 16 times each give ln 2 ≈ 0.693.
    const int first = n > 32 ? n - 32 : 0;
    std::map<int32_t, int> counts;
    for (int i = first; i < n; ++i) {
        counts[sequence.tokens[i].id]++;
    }
    const double c = n - first;
    double entropy = 0.0;
    for (const auto &kv : counts) {
        const double p = kv.second / c;
        entropy -= p * std::log(p);
    }
    sequence.entropy = entropy;
}

// Only ids are compared, over the whole token vectors rather than n_result; the walk runs from the
// end.
bool vadavur_same_tokens(const vadavur_sequence &a, const vadavur_sequence &b) {
    if (a.tokens.size() != b.tokens.size()) {
        return false;
    }
    for (size_t i = a.tokens.size(); i-- > 0;) {
        if (a.tokens[i].id != b.tokens[i].id) {
            return false;
        }
    }
    return true;
}

// Every cell that holds src at a position from 0 up to INT32_MAX also gains dst, and src stays on
// it. head is set back to 0.
void vadavur_kv_cache_copy_seq(vadavur_kv_cache &cache, int32_t src, int32_t dst) {
    cache.head = 0;
    for (auto &cell : cache.cells) {
        if (cell.seq_id.count(src) && cell.pos >= 0 && cell.pos < INT32_MAX) {
            cell.seq_id.insert(dst);
        }
    }
}
