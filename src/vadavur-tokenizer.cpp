// Word split and greedy longest-match tokenization of prompt texts, and the
// vocabulary's table of token texts they are looked up in.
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

// FNV-1a: texts are short and the index only needs an even spread.
uint64_t text_hash(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

std::string_view vadavur_token_texts::text(int32_t id) const {
    if (id < 0 || id >= size()) return std::string_view();
    return std::string_view(chars_.data() + starts_[id], starts_[id + 1] - starts_[id] - 1);
}

const char *vadavur_token_texts::c_text(int32_t id) const {
    if (id < 0 || id >= size()) return nullptr;
    return chars_.c_str() + starts_[id];
}

int32_t vadavur_token_texts::id_of(std::string_view t) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = text_hash(t) & mask;; i = (i + 1) & mask) {
        const int32_t id = slots_[i];
        if (id < 0) return -1;
        if (text(id) == t) return id;
    }
}

void vadavur_token_texts::append(std::string_view t) {
    const int32_t id = size();
    chars_.append(t.data(), t.size());
    chars_.push_back('\0');
    starts_.push_back(chars_.size());
    max_length_ = std::max(max_length_, t.size());

    // At most half full, so probes stay short and always meet a free slot.
    if (2 * (n_distinct_ + 1) > slots_.size()) grow_index(slots_.empty() ? 64 : 2 * slots_.size());
    const size_t mask = slots_.size() - 1;
    for (size_t i = text_hash(t) & mask;; i = (i + 1) & mask) {
        int32_t &slot = slots_[i];
        if (slot < 0) {
            slot = id;
            n_distinct_++;
            return;
        }
        if (text(slot) == t) {
            slot = id;  // a repeated text looks up to its last id
            return;
        }
    }
}

void vadavur_token_texts::reserve(size_t n_more, size_t bytes_more) {
    chars_.reserve(chars_.size() + bytes_more + n_more);
    starts_.reserve(starts_.size() + n_more);
    const size_t n = n_distinct_ + n_more;
    size_t n_slots = slots_.empty() ? 64 : slots_.size();
    while (n_slots < 2 * n) n_slots *= 2;
    if (n_slots > slots_.size()) grow_index(n_slots);
}

void vadavur_token_texts::grow_index(size_t n_slots) {
    std::vector<int32_t> old;
    old.swap(slots_);
    slots_.assign(n_slots, -1);
    const size_t mask = slots_.size() - 1;
    for (int32_t id : old) {
        if (id < 0) continue;
        size_t i = text_hash(text(id)) & mask;
        while (slots_[i] >= 0) i = (i + 1) & mask;
        slots_[i] = id;
    }
}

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
    const size_t max_key = vocab.texts.max_length();

    std::vector<int32_t> ids;
    for (const std::string &word : vadavur_tokenize_split_words(text)) {
        const size_t n = word.size();
        size_t start = 0;
        while (start < n) {
            bool found = false;
            for (size_t end = std::min(n, start + max_key); end > start; end--) {
                const int32_t id = vocab.texts.id_of(std::string_view(word).substr(start, end - start));
                if (id >= 0) {
                    ids.push_back(id);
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
