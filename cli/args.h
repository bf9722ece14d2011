// Command-line options and server request lines of the front end, parsed into
// plain records by pure functions; plus the thread-count rules and the line
// reader of the request loop.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#define CLI_EXIT_OK 0
#define CLI_EXIT_USAGE 2
#define CLI_USAGE_TEXT "usage: tesk-vadavur --model <tesk model> [--file clip.wav]"

struct cli_options {
    std::string model;
    std::string file;  // empty: server mode
    std::string language = "auto";
    std::string prompt;
    int32_t threads = 0;  // 0 or less: automatic; at most TESK_MAX_N_THREADS
    int32_t beam = 1;     // below 2: greedy
    bool probe = false;
    bool version = false;  // --version was met; arguments after it were not read
};

enum class cli_mode { version, probe, usage_error, one_shot, server };

// Reads the arguments after the program name (argv[0] is skipped).
cli_options cli_parse_args(int argc, const char *const *argv);
cli_mode cli_choose_mode(const cli_options &options);

// The value getter of the number options: the argument after *index when one
// follows (advancing *index), else the empty text with *index unchanged.
std::string cli_next_arg(int argc, const char *const *argv, int *index);

// Reads a decimal number the way atoi does (leading white space, optional
// sign, digits up to the first other byte; none gives 0), saturating at the
// limits of a signed 32-bit integer instead of overflowing.
int32_t cli_atoi(const std::string &text);

// Thread count chosen from the hardware thread count (0 when unknown).
int32_t cli_thread_count_for(unsigned hardware_threads);
int32_t cli_auto_thread_count();
// threads when 1 or more, else the automatic count.
int32_t cli_resolve_threads(int32_t threads);

// Answers whether the engine knows a language code; null accepts every code.
typedef bool (*cli_language_predicate)(const char *language);
// "auto" and the empty text (which means "auto") are always accepted; other
// codes are asked of the predicate.
bool cli_language_known(const std::string &language, cli_language_predicate known);

enum class cli_request_kind { quit, transcribe, bad_request };

struct cli_request {
    cli_request_kind kind = cli_request_kind::bad_request;
    std::string path;
    std::string language = "auto";
    std::string prompt;  // empty: no prompt
    int32_t beam = 1;
    int32_t threads = 0;  // the request's count, or the --threads fallback
};

// One request line without its line feed. default_threads is the --threads
// value, used when the request gives no thread count of 1 or more.
cli_request cli_parse_request(const std::string &line, int32_t default_threads,
                              cli_language_predicate known_language);

// The longest request line taken, in bytes before its line feed. Real
// requests are far shorter; the bound keeps a line that never ends from
// holding memory without limit.
#define CLI_MAX_REQUEST_LINE ((size_t)1 << 20)

enum class cli_line_read {
    end,       // the read yielded nothing: end of input or a read error before any byte
    line,      // line holds the line
    too_long,  // the line was longer than the bound: read to its end, its bytes dropped
};

// Reads one line up to a line feed (not kept). Past max_bytes the bytes are
// dropped as they are read, so memory stays within the bound.
cli_line_read cli_read_line(FILE *in, std::string &line, size_t max_bytes = CLI_MAX_REQUEST_LINE);
