// JSON reply building for the front end. Replies carry no spaces or line
// breaks; members keep a fixed order; integers are plain decimals.
#include "json.h"

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one (stray continuation, bad lead, overlong form,
// surrogate, beyond U+10FFFF, or cut short). On 0, *bad_len is the length of
// the maximal invalid subpart, which is replaced by a single U+FFFD.
size_t utf8_sequence_length(const std::string &s, size_t i, size_t *bad_len) {
    const unsigned char lead = (unsigned char)s[i];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        *bad_len = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; k++) {
        if (i + k >= s.size()) {
            *bad_len = k;
            return 0;
        }
        const unsigned char c = (unsigned char)s[i + k];
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

void append_int(std::string &out, int64_t v) {
    out += std::to_string(v);
}

void append_string(std::string &out, const std::string &v) {
    out += '"';
    out += cli_json_escape(v);
    out += '"';
}

}  // namespace

std::string cli_json_escape(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 0x80) {
            size_t bad = 0;
            const size_t len = utf8_sequence_length(text, i, &bad);
            if (len > 0) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\xEF\xBF\xBD";
                i += bad;
            }
            continue;
        }
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += (char)c;
                }
        }
        i++;
    }
    return out;
}

std::string cli_version_reply() {
    return "{\"version\":\"" CLI_VERSION "\"}";
}

std::string cli_probe_reply(const std::string &system_info) {
    std::string out = "{\"ok\":true,\"system\":";
    append_string(out, system_info);
    out += '}';
    return out;
}

std::string cli_ready_reply(int64_t load_ms, int32_t threads, const std::string &system_info) {
    std::string out = "{\"ready\":true,\"load_ms\":";
    append_int(out, load_ms);
    out += ",\"threads\":";
    append_int(out, threads);
    out += ",\"system\":";
    append_string(out, system_info);
    out += '}';
    return out;
}

std::string cli_transcription_reply(const std::string &text, const std::string &language, int64_t ms,
                                    int64_t audio_ms) {
    std::string out = "{\"ok\":true,\"text\":";
    append_string(out, text);
    out += ",\"language\":";
    append_string(out, language);
    out += ",\"ms\":";
    append_int(out, ms);
    out += ",\"audio_ms\":";
    append_int(out, audio_ms);
    out += '}';
    return out;
}

std::string cli_error_reply(const std::string &error) {
    std::string out = "{\"ok\":false,\"error\":";
    append_string(out, error);
    out += '}';
    return out;
}

void cli_print_line(const std::string &line, FILE *out) {
    fwrite(line.data(), 1, line.size(), out);
    fputc('\n', out);
    fflush(out);
}

void cli_print_error(const std::string &error, FILE *out) {
    cli_print_line(cli_error_reply(error), out);
}
