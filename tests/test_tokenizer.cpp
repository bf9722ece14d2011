// Tokenizer: the word split (checked case by case and against the regular
// expression it stands for), greedy longest match, unknown bytes, the
// buffer-size protocol and long input; the vocabulary's table of token texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "vadavur-log.h"
#include "vadavur-tokenizer.h"

namespace {

using Words = std::vector<std::string>;

// Collects each log line, in order, while the object lives: construction installs the callback
// with this object as user data and destruction clears it, so a capture must not outlive its
// scope. The level is dropped, so tests compare text only.
struct LogCapture {
    std::vector<std::string> lines;

    static void callback(tesk_log_level level, const char *text, void *user_data) {
        (void)level;
        static_cast<LogCapture *>(user_data)->lines.emplace_back(text);
    }
    LogCapture() { vadavur_set_log_callback(callback, this); }
    ~LogCapture() { vadavur_set_log_callback(nullptr, nullptr); }
};

// Ids are the positions in texts, so the tests below name tokens by index; n_vocab is the count of
// texts appended.
vadavur_vocab make_vocab(const std::vector<std::string> &texts) {
    vadavur_vocab v;
    for (size_t i = 0; i < texts.size(); i++) {
        v.texts.append(texts[i]);
    }
    v.n_vocab = (int32_t)texts.size();
    return v;
}

// The split as the regular expression gives it, searched match by match.
Words regex_split(const std::string &text) {
    // Static, so the pattern is compiled once. Alternatives are tried in order at each position:
    // the lower-case contractions come first, and the lookahead branch takes a blank run except
    // its last character when a non-blank follows, which is how "  a" becomes " " and " a".
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    Words words;
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, re)) {
        if (m.length(0) > 0) words.push_back(m.str(0));
        // Searching resumes right after the match; every alternative consumes at least one
        // character, so rest shrinks on each pass.
        rest = m.suffix();
    }
    return words;
}

TEST(Tokenizer, SplitCases) {
    struct Case {
        const char *text;
        Words words;
    };
    // Contractions are case sensitive: in "'red 'LL 'll" only "'re" is one, so "'LL" splits into "
    // '" and "LL". As the last case shows, bytes above 0x7F count as neither letters nor digits,
    // so the accented bytes after "caf" form a word of their own.
    const Case cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's", {"it", "'s"}},
        {"  a", {" ", " a"}},
        {"123abc", {"123", "abc"}},
        {"", {}},
        {"'red 'LL 'll", {"'re", "d", " '", "LL", " '", "ll"}},
        {"a  ", {"a", "  "}},
        {"a \n b", {"a", " \n", " b"}},
        {"\tx", {"\t", "x"}},
        {"x!? 42.5", {"x", "!?", " 42", ".", "5"}},
        {"caf\xC3\xA9 \xE2\x99\xAA!", {"caf", "\xC3\xA9", " \xE2\x99\xAA!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vadavur_tokenize_split_words(c.text), c.words);
        EXPECT_EQ(regex_split(c.text), c.words);
    }
}

TEST(Tokenizer, SplitAgreesWithRegexOnRandomText) {
    // The alphabet mixes the contraction letters, apostrophes, several kinds of blank, punctuation
    // and non-ASCII bytes, including a lone continuation byte, so short random strings reach every
    // branch. The fixed seed is printed with any failure so it can be replayed.
    const std::string alphabet = std::string("aZs tdrevlm09 ''\t\n\r.!-") + "\xC3\xA9\x80";
    const uint32_t seed = 1234;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> len(0, 14);
    for (int iter = 0; iter < 5000; iter++) {
        std::string text;
        for (int n = len(rng); n > 0; n--) text += alphabet[pick(rng)];
        ASSERT_EQ(vadavur_tokenize_split_words(text), regex_split(text))
            << "seed " << seed << " text [" << text << "]";
    }
}

TEST(Tokenizer, GreedyLongestMatch) {
    const vadavur_vocab v =
        make_vocab({"Hello", " world", " w", "orld", "a", "ab", "abc", "b", "c", "'s", "it"});
    // Within each word the longest text that prefixes the rest wins: " world" (1) beats " w" (2),
    // and "abcb" gives "abc" (6) then "b" (7). "it's" is split into words first, giving "it" (10)
    // and "'s" (9).
    EXPECT_EQ(vadavur_tokenize_text(v, "Hello world"), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(vadavur_tokenize_text(v, "abcb"), (std::vector<int32_t>{6, 7}));
    EXPECT_EQ(vadavur_tokenize_text(v, "it's"), (std::vector<int32_t>{10, 9}));
    EXPECT_EQ(vadavur_tokenize_text(v, ""), (std::vector<int32_t>{}));
}

TEST(Tokenizer, UnknownBytesAreSkippedOneByOne) {
    const vadavur_vocab v = make_vocab({"a", "b"});
    LogCapture log;
    // Neither x nor y prefixes any text, so each byte is dropped alone and logs one line: two
    // bytes, two lines.
    EXPECT_EQ(vadavur_tokenize_text(v, "axyb"), (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "unknown token\n");
}

TEST(Tokenizer, BufferSizeProtocol) {
    const vadavur_vocab v = make_vocab({"Hello", " world"});
    int32_t buf[4] = {-7, -7, -7, -7};
    {
        LogCapture log;
        // Too small a buffer returns the negated number of tokens needed, -2 here as the log
        // line's 2 shows, and writes nothing, so buf[0] keeps its marker.
        EXPECT_EQ(vadavur_tokenize_with_vocab(v, "Hello world", buf, 1), -2);
        EXPECT_EQ(buf[0], -7);
        EXPECT_EQ(vadavur_tokenize_with_vocab(v, "Hello world", nullptr, 0), -2);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0], "vadavur_tokenize: too many resulting tokens: 2 (max 1)\n");
        EXPECT_EQ(log.lines[1], "vadavur_tokenize: too many resulting tokens: 2 (max 0)\n");
    }
    // With room enough the count is returned and only that many entries are written; buf[2] keeps
    // its marker.
    EXPECT_EQ(vadavur_tokenize_with_vocab(v, "Hello world", buf, 2), 2);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[2], -7);
    EXPECT_EQ(vadavur_tokenize_with_vocab(v, "", nullptr, 0), 0);
    // Empty text and a null text both give zero tokens.
    EXPECT_EQ(vadavur_tokenize_with_vocab(v, nullptr, buf, 4), 0);
    // A missing buffer holds nothing, whatever size is claimed.
    LogCapture log;
    // "Hello" is one token, so -1 is again the negated count needed; the capture swallows the
    // error line.
    EXPECT_EQ(vadavur_tokenize_with_vocab(v, "Hello", nullptr, 4), -1);
}

TEST(Tokenizer, LongWordsAndLongBlankRuns) {
    const vadavur_vocab v = make_vocab({"a", "aa", " ", "  "});
    const std::string word(200001, 'a');
    // Greedy matching takes "aa" 100000 times and then a single "a", so 200001 bytes give 100001
    // ids, first 1 and last 0.
    const std::vector<int32_t> ids = vadavur_tokenize_text(v, word);
    ASSERT_EQ(ids.size(), 100001u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 0);

    // The blank run leaves its last space to join the word: 99999 spaces, then " a".
    const Words blanks = vadavur_tokenize_split_words(std::string(100000, ' ') + "a");
    ASSERT_EQ(blanks.size(), 2u);
    EXPECT_EQ(blanks[0].size(), 99999u);
    EXPECT_EQ(blanks[1], " a");
}

}  // namespace

// The table of token texts against a plain map: repeated texts look up to
// their last id, texts with zero bytes keep their length, unknown ids and
// texts give nothing; many texts grow the index several times.
TEST(TokenTexts, AgreeWithAPlainMap) {
    // An empty table answers with its not-found values: id -1 and a null C text.
    vadavur_token_texts texts;
    EXPECT_EQ(texts.size(), 0);
    EXPECT_EQ(texts.id_of("a"), -1);
    EXPECT_EQ(texts.c_text(0), nullptr);

    // Seeds texts the lookup must keep apart: "a" at ids 0 and 3, the empty text twice, a text
    // with an inner zero byte; then 5000 random texts of up to five letters from a to d.
    std::vector<std::string> by_id = {"a", "", std::string("x\0y", 3), "a", "[_TT_1]", "", "b"};
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; i++) {
        std::string t(rng() % 6, 'z');
        for (char &c : t) c = (char)('a' + rng() % 4);  // many repeats among short texts
        by_id.push_back(t);
    }
    std::map<std::string, int32_t> last_id;
    size_t longest = 0;
    for (size_t i = 0; i < by_id.size(); i++) {
        texts.append(by_id[i]);
        // Later ids overwrite earlier ones, so the map ends with the last id of each text, the one
        // id_of must return.
        last_id[by_id[i]] = (int32_t)i;
        longest = std::max(longest, by_id[i].size());
    }

    ASSERT_EQ(texts.size(), (int32_t)by_id.size());
    EXPECT_EQ(texts.max_length(), longest);
    for (size_t i = 0; i < by_id.size(); i++) {
        ASSERT_EQ(texts.text((int32_t)i), by_id[i]) << i;
        // The C text stops at the first zero byte, so it is compared with the prefix before it;
        // find gives npos for texts without one, and substr then keeps the whole text.
        ASSERT_EQ(std::string(texts.c_text((int32_t)i)), by_id[i].substr(0, by_id[i].find('\0'))) << i;
    }
    for (const auto &kv : last_id) ASSERT_EQ(texts.id_of(kv.first), kv.second) << kv.first;
    EXPECT_EQ(texts.id_of("x"), -1);
    // Neither text was appended: random texts use only a to d and are at most five long.
    EXPECT_EQ(texts.id_of("abcdefg"), -1);
    EXPECT_EQ(texts.text(-1), "");
    EXPECT_EQ(texts.text(texts.size()), "");
    EXPECT_EQ(texts.c_text(texts.size()), nullptr);

    // Room made ahead changes nothing that can be read.
    vadavur_token_texts reserved;
    // Reserves room for every id and 20000 bytes up front; the result must compare equal to the
    // table grown step by step and give the same ids.
    reserved.reserve(by_id.size(), 20000);
    for (const std::string &t : by_id) reserved.append(t);
    EXPECT_TRUE(reserved == texts);
    for (const auto &kv : last_id) ASSERT_EQ(reserved.id_of(kv.first), kv.second) << kv.first;
}
