// JSON replies: the escape table, UTF-8 repair of broken byte sequences, the
// member order and number forms of every reply, and the line writer.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "json.h"

namespace {

// The three bytes the escaper emits in place of broken input; the last table row shows that the
// sequence itself passes unchanged.
const std::string kFffd = "\xEF\xBF\xBD";

struct EscapeCase {
    const char *name;
    std::string in;
    std::string out;
};

TEST(JsonEscape, Table) {
    const EscapeCase cases[] = {
        {"plain text", "hello, world", "hello, world"},
        {"empty", "", ""},
        {"named escapes", "a\tb\nc\rd\"e\\f", "a\\tb\\nc\\rd\\\"e\\\\f"},
        {"other control bytes", std::string("\x01\x08\x0b\x0c\x1f", 5),
         "\\u0001\\u0008\\u000b\\u000c\\u001f"},
        {"nul byte", std::string("a\0b", 3), "a\\u0000b"},
        {"slash and del pass", "a/b\x7f", "a/b\x7f"},
        {"two-byte letter", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"four-byte", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"stray continuation", "a\x80z", "a" + kFffd + "z"},
        {"two stray continuations", "\xBF\x80", kFffd + kFffd},
        {"bytes never used", "\xFE\xFF\xF5", kFffd + kFffd + kFffd},
        {"two-byte cut at the end", "ab\xC3", "ab" + kFffd},
        {"three-byte cut at the end", "\xE2\x82", kFffd},
        {"four-byte cut before a letter", std::string("\xF0\x9F\x8E") + "x", kFffd + "x"},
        {"cut before an escape", "\xE2\x82\n", kFffd + "\\n"},
        {"lead then a lead", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
        {"overlong slash", "\xC0\xAF", kFffd + kFffd},
        {"overlong nul", "\xC1\x80", kFffd + kFffd},
        {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"overlong four-byte", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"replacement char itself passes", kFffd, kFffd},
    };
    // The trace names the failing row.
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli_json_escape(c.in), c.out);
    }
}

// A token boundary may split a character: the two halves, escaped apart,
// still give valid UTF-8 each, while escaping the joined text restores it.
TEST(JsonEscape, SplitCharacterAcrossPieces) {
    // The word is 6 bytes; head ends with the first byte of the two-byte letter and tail starts
    // with its second byte.
    const std::string word = "na\xC3\xAFve";
    const std::string head = word.substr(0, 3), tail = word.substr(3);
    EXPECT_EQ(cli_json_escape(head), "na" + kFffd);
    EXPECT_EQ(cli_json_escape(tail), kFffd + "ve");
    EXPECT_EQ(cli_json_escape(head + tail), word);
}

// Members come in fixed order with no whitespace; numbers are plain integers, negative values and
// values past 32 bits included (-7, 8000000000).
TEST(JsonReplies, MembersInOrderWithoutSpaces) {
    EXPECT_EQ(cli_version_reply(), "{\"version\":\"1.9.5\"}");
    EXPECT_EQ(cli_probe_reply("AVX = 1 | \"x\""), "{\"ok\":true,\"system\":\"AVX = 1 | \\\"x\\\"\"}");
    EXPECT_EQ(cli_ready_reply(1234, 8, "sys"),
              "{\"ready\":true,\"load_ms\":1234,\"threads\":8,\"system\":\"sys\"}");
    EXPECT_EQ(cli_transcription_reply(" Hello\tthere.", "en", 0, 50),
              "{\"ok\":true,\"text\":\" Hello\\tthere.\",\"language\":\"en\",\"ms\":0,\"audio_ms\":50}");
    EXPECT_EQ(cli_transcription_reply("", "", -7, 8000000000LL),
              "{\"ok\":true,\"text\":\"\",\"language\":\"\",\"ms\":-7,\"audio_ms\":8000000000}");
    EXPECT_EQ(cli_error_reply("audio_not_found"), "{\"ok\":false,\"error\":\"audio_not_found\"}");
    EXPECT_EQ(cli_error_reply("usage: tesk-vadavur --model <tesk model> [--file clip.wav]"),
              "{\"ok\":false,\"error\":\"usage: tesk-vadavur --model <tesk model> [--file clip.wav]\"}");
}

// Runs the writer on a temporary file, rewinds and reads every byte back; a failed tmpfile gives a
// marker string that fails the comparison instead of crashing.
std::string written_by(void (*write)(FILE *)) {
    FILE *f = tmpfile();
    if (f == nullptr) return "<no tmpfile>";
    write(f);
    rewind(f);
    std::string out;
    int c;
    while ((c = fgetc(f)) != EOF) out += (char)c;
    fclose(f);
    return out;
}

TEST(JsonReplies, PrintedLinesEndInOneLineFeed) {
    EXPECT_EQ(written_by([](FILE *f) { cli_print_line("{\"a\":1}", f); }), "{\"a\":1}\n");
    // The text is escaped inside the error reply (the inner newline becomes \n), and the line gets
    // exactly one trailing line feed.
    EXPECT_EQ(written_by([](FILE *f) { cli_print_error("bad\nrequest", f); }),
              "{\"ok\":false,\"error\":\"bad\\nrequest\"}\n");
}

}  // namespace
