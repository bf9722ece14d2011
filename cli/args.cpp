// Option parsing, request-line parsing and thread-count rules of the front
// end. Everything here is free of engine calls so main stays a thin driver.
#include "args.h"

#include <string.h>

#include <thread>
#include <vector>

#include "tesk.h"

namespace {

int32_t clamp_threads(int32_t threads) {
    return threads > TESK_MAX_N_THREADS ? TESK_MAX_N_THREADS : threads;
}

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

// A value option takes the next argument whatever it is, even one that looks
// like an option; with none left the value becomes empty.
std::string cli_next_arg(int argc, const char *const *argv, int *index) {
    if (*index + 1 < argc) return argv[++*index];
    return std::string();
}

int32_t cli_atoi(const std::string &text) {
    size_t i = 0;
    // The white space atoi skips: space, \t, \n, \v, \f, \r.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -(int64_t)INT32_MIN : (int64_t)INT32_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;  // saturate; keeps value small enough never to overflow
    }
    return (int32_t)(negative ? -value : value);
}

cli_options cli_parse_args(int argc, const char *const *argv) {
    cli_options o;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--model") == 0) {
            o.model = cli_next_arg(argc, argv, &i);
        } else if (strcmp(a, "--file") == 0) {
            o.file = cli_next_arg(argc, argv, &i);
        } else if (strcmp(a, "--language") == 0) {
            o.language = cli_next_arg(argc, argv, &i);
        } else if (strcmp(a, "--prompt") == 0) {
            o.prompt = cli_next_arg(argc, argv, &i);
        } else if (strcmp(a, "--threads") == 0) {
            o.threads = clamp_threads(cli_atoi(cli_next_arg(argc, argv, &i)));
        } else if (strcmp(a, "--beam") == 0) {
            o.beam = cli_atoi(cli_next_arg(argc, argv, &i));
        } else if (strcmp(a, "--probe") == 0) {
            o.probe = true;
        } else if (strcmp(a, "--version") == 0) {
            o.version = true;
            break;
        }
    }
    return o;
}

cli_mode cli_choose_mode(const cli_options &options) {
    if (options.version) return cli_mode::version;
    if (options.probe) return cli_mode::probe;
    if (options.model.empty()) return cli_mode::usage_error;
    return options.file.empty() ? cli_mode::server : cli_mode::one_shot;
}

int32_t cli_thread_count_for(unsigned hardware_threads) {
    if (hardware_threads == 0) return 4;
    if (hardware_threads < 4) return (int32_t)hardware_threads;
    if (hardware_threads < 34) return (int32_t)(hardware_threads / 2);
    return 16;
}

int32_t cli_auto_thread_count() {
    return cli_thread_count_for(std::thread::hardware_concurrency());
}

int32_t cli_resolve_threads(int32_t threads) {
    return threads >= 1 ? threads : cli_auto_thread_count();
}

bool cli_language_known(const std::string &language, cli_language_predicate known) {
    if (language.empty() || language == "auto" || known == nullptr) return true;
    return known(language.c_str());
}

cli_request cli_parse_request(const std::string &raw, int32_t default_threads,
                              cli_language_predicate known_language) {
    cli_request r;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "QUIT") {
        r.kind = cli_request_kind::quit;
        return r;
    }
    const std::vector<std::string> f = split_tabs(line);
    if (f.size() < 2 || f[0] != "TRANSCRIBE") return r;

    r.path = f[1];
    if (f.size() > 2 && !f[2].empty()) r.language = f[2];
    if (!cli_language_known(r.language, known_language)) return cli_request();
    if (f.size() > 3) r.beam = cli_atoi(f[3]);
    const int32_t threads = f.size() > 4 ? cli_atoi(f[4]) : 0;
    r.threads = threads >= 1 ? clamp_threads(threads) : clamp_threads(default_threads);
    if (f.size() > 5) r.prompt = f[5];
    r.kind = cli_request_kind::transcribe;
    return r;
}

namespace {

// Reads and drops the rest of a line, its line feed included, a piece at a
// time: a line of gigabytes costs a pass over its bytes, not a call per byte.
// A piece is zeroed before the read, so a line feed found in it was read,
// even when the line holds NUL bytes.
void drop_rest_of_line(FILE *in) {
    char piece[16384];
    for (;;) {
        memset(piece, 0, sizeof piece);
        if (fgets(piece, (int)sizeof piece, in) == nullptr) return;
        if (memchr(piece, '\n', sizeof piece - 1) != nullptr) return;
    }
}

}  // namespace

cli_line_read cli_read_line(FILE *in, std::string &line, size_t max_bytes) {
    line.clear();
    int c;
    bool got_any = false;
    while ((c = getc(in)) != EOF) {
        got_any = true;
        if (c == '\n') return cli_line_read::line;
        if (line.size() == max_bytes) {
            line.clear();
            line.shrink_to_fit();
            drop_rest_of_line(in);
            return cli_line_read::too_long;
        }
        line += (char)c;
    }
    return got_any ? cli_line_read::line : cli_line_read::end;
}
