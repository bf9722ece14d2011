// Fuzz target for the server's request loop: the bytes are standard input,
// parsed line by line and answered through the reply writer. Every line before
// "QUIT" gets exactly one reply line, each reply is one JSON object in valid
// UTF-8, and a line over the length bound is refused. The transcription is
// stood in for by a reply that echoes the request's fields, so the writer sees
// arbitrary bytes.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "json.h"
#include "server.h"
#include "transcribe.h"
#include "vadavur.h"

namespace {

// ---- a strict checker for the replies: UTF-8, then JSON ----

bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = (unsigned char)s[i];
        size_t need;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + need >= s.size()) return false;
        for (size_t k = 1; k <= need; k++) {
            const unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += need + 1;
    }
    return true;
}

struct json_checker {
    const std::string &s;
    size_t i = 0;

    bool string() {
        if (i >= s.size() || s[i] != '"') return false;
        i++;
        while (i < s.size()) {
            const unsigned char c = (unsigned char)s[i];
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                const char e = s[i];
                if (e == 'u') {
                    for (int k = 1; k <= 4; k++) {
                        if (i + k >= s.size() || !isxdigit((unsigned char)s[i + k])) return false;
                    }
                    i += 4;
                } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
                    return false;
                }
            }
            i++;
        }
        return false;
    }

    bool number() {
        const size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || !isdigit((unsigned char)s[i])) return false;
        if (s[i] == '0' && i + 1 < s.size() && isdigit((unsigned char)s[i + 1])) return false;
        while (i < s.size() && isdigit((unsigned char)s[i])) i++;
        return i > start;
    }

    bool word(const char *w) {
        const size_t n = strlen(w);
        if (s.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }

    bool value() {
        if (i >= s.size()) return false;
        if (s[i] == '"') return string();
        if (s[i] == 't') return word("true");
        if (s[i] == 'f') return word("false");
        return number();
    }

    // The replies are flat objects: string keys, scalar values, no spaces.
    bool object() {
        if (!word("{")) return false;
        if (word("}")) return true;
        for (;;) {
            if (!string() || !word(":") || !value()) return false;
            if (word("}")) return true;
            if (!word(",")) return false;
        }
    }
};

bool valid_reply(const std::string &line) {
    if (!valid_utf8(line)) return false;
    json_checker j{line};
    return j.object() && j.i == line.size();
}

// The bound on a request line, small here so that inputs of a few hundred
// bytes reach both sides of it.
constexpr size_t kMaxLine = 128;

// The replies the loop owes for this input: one per line, the last one
// counting without its line feed, up to a "QUIT" line; true where the line is
// longer than the bound, whose reply must be "bad_request".
std::vector<bool> replies_owed(const uint8_t *data, size_t size) {
    std::vector<bool> owed;
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n') end++;
        std::string line((const char *)data + start, end - start);
        const bool too_long = line.size() > kMaxLine;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "QUIT") break;
        owed.push_back(too_long);
        start = end + 1;
    }
    return owed;
}

std::string echo_reply(const cli_request &r) {
    // Both reply shapes, carrying every field the parser produced.
    if (r.beam % 2 != 0) return cli_error_reply(r.path + r.prompt);
    return cli_transcription_reply(r.path + "\t" + r.prompt, r.language, r.beam, r.threads);
}

// The language check asks the engine, which logs every unknown code; the
// fuzzer's output has no use for those lines.
void quiet(enum tesk_log_level, const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vadavur_set_log_callback(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *in = fmemopen((void *)data, size, "rb");
    if (size == 0) in = fopen("/dev/null", "rb");
    char *out_buf = nullptr;
    size_t out_size = 0;
    FILE *out = open_memstream(&out_buf, &out_size);
    if (in == nullptr || out == nullptr) abort();
    const int answered = cli_serve(in, out, 3, cli_engine_knows_language, echo_reply, kMaxLine);
    fclose(in);
    fclose(out);
    const std::string text(out_buf, out_size);
    free(out_buf);

    const std::vector<bool> owed = replies_owed(data, size);
    if ((size_t)answered != owed.size()) abort();
    const std::string refused = cli_error_reply("bad_request");
    size_t lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) abort();  // every reply ends with a line feed
        const std::string reply = text.substr(start, end - start);
        if (!valid_reply(reply)) abort();
        if (lines < owed.size() && owed[lines] && reply != refused) abort();
        lines++;
        start = end + 1;
    }
    if (lines != (size_t)answered) abort();
    return 0;
}
