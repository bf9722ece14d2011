// Word split and greedy longest-match tokenization of prompt texts.
#include "vadavur-tokenizer.h"

#include <algorithm>

#include "vadavur-log.h"

namespace {

bool is_alpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_other(unsigned char c) {
    return !is_alpha(c) && !is_digit(c) && !is_space(c);
}

// Length of the word that starts at p (p < text size); never 0, because
// every byte is a letter, a digit, white space or "other".
size_t word_length_at(const std::string &s, size_t p) {
    const size_t n = s.size();
    const auto at = [&](size_t i) { return (unsigned char)s[i]; };

    // 's 't 're 've 'm 'll 'd, tried in this order.
    if (at(p) == '\'') {
        static const char *const kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
        for (const char *suffix : kSuffixes) {
            const size_t len = std::char_traits<char>::length(suffix);
            if (s.compare(p + 1, len, suffix) == 0) return 1 + len;
        }
    }

    // An optional leading blank, then a run of letters, of digits or of
    // other bytes, in that order of preference.
    const size_t q = p + (at(p) == ' ' ? 1 : 0);
    if (q < n) {
        for (bool (*cls)(unsigned char) : {is_alpha, is_digit, is_other}) {
            if (cls(at(q))) {
                size_t e = q + 1;
                while (e < n && cls(at(e))) e++;
                return e - p;
            }
        }
    }

    // White space: a run that ends the text is taken whole; otherwise its
    // last blank is left to the word that follows it.
    size_t e = p;
    while (e < n && is_space(at(e))) e++;
    const size_t run = e - p;
    if (e == n || run < 2) return run;
    return run - 1;
}

}  // namespace

std::vector<std::string> vadavur_tokenize_split_words(const std::string &text) {
    std::vector<std::string> words;
    size_t p = 0;
    while (p < text.size()) {
        const size_t len = word_length_at(text, p);
        words.emplace_back(text, p, len);
        p += len;
    }
    return words;
}

std::vector<int32_t> vadavur_tokenize_text(const vadavur_vocab &vocab, const std::string &text) {
    // No key is longer than this, so longer substrings need not be tried:
    // keeps long words linear instead of quadratic in lookups.
    size_t max_key = 0;
    for (const auto &kv : vocab.text_to_id) max_key = std::max(max_key, kv.first.size());

    std::vector<int32_t> ids;
    for (const std::string &word : vadavur_tokenize_split_words(text)) {
        const size_t n = word.size();
        size_t start = 0;
        while (start < n) {
            bool found = false;
            for (size_t end = std::min(n, start + max_key); end > start; end--) {
                const auto it = vocab.text_to_id.find(word.substr(start, end - start));
                if (it != vocab.text_to_id.end()) {
                    ids.push_back(it->second);
                    start = end;
                    found = true;
                    break;
                }
            }
            if (!found) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "unknown token\n");
                start++;
            }
        }
    }
    return ids;
}

int vadavur_tokenize_with_vocab(const vadavur_vocab &vocab, const char *text, int32_t *tokens,
                                int n_max_tokens) {
    if (text == nullptr) return 0;
    const std::vector<int32_t> ids = vadavur_tokenize_text(vocab, text);
    const int count = (int)ids.size();
    const int capacity = tokens ? n_max_tokens : 0;
    if (count > capacity) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: too many resulting tokens: %d (max %d)\n",
                         "vadavur_tokenize", count, n_max_tokens);
        return -count;
    }
    std::copy(ids.begin(), ids.end(), tokens);
    return count;
}
