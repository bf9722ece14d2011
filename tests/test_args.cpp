// Front-end parsing: command-line options and modes, request lines of the
// server loop, atoi-style numbers, thread counts, the line reader, and the
// built program's --version and usage replies.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "tesk.h"
#include "wav_writer.h"

namespace {

// Prepends a program name as argv[0], so the vector mirrors a real argv and cli_parse_args starts
// reading at index 1; {"--model", "m.bin"} becomes argc 3.
cli_options parse(std::vector<const char *> args) {
    args.insert(args.begin(), "tesk-vadavur");
    return cli_parse_args((int)args.size(), args.data());
}

// One row of the option table. The expected fields for options the arguments never set carry the
// defaults the rows show: language "auto", an empty prompt, threads 0 and beam 1.
struct ArgsCase {
    const char *name;
    std::vector<const char *> args;
    cli_mode mode;
    std::string model, file, language, prompt;
    int32_t threads, beam;
};

// Trailing options leave their value empty: "--beam 4 --beam" ends with beam 0 and a trailing
// --model leaves model empty. An option always takes the next argument as its value, even one that
// looks like an option. Only exact names count, the last occurrence wins, and threads are capped
// only from above.
TEST(Args, Table) {
    // clang-format off
    const ArgsCase cases[] = {
        {"none", {}, cli_mode::usage_error, "", "", "auto", "", 0, 1},
        {"server", {"--model", "m.bin"}, cli_mode::server, "m.bin", "", "auto", "", 0, 1},
        {"one-shot with everything",
         {"--model", "m.bin", "--file", "a.wav", "--language", "de", "--prompt", "hi there", "--threads", "6",
          "--beam", "5"},
         cli_mode::one_shot, "m.bin", "a.wav", "de", "hi there", 6, 5},
        {"--model last without value", {"--model", "m.bin", "--model"},
         cli_mode::usage_error, "", "", "auto", "", 0, 1},
        {"--model takes an option as its value", {"--model", "--probe"},
         cli_mode::server, "--probe", "", "auto", "", 0, 1},
        {"--probe with a model", {"--probe", "--model", "m.bin"},
         cli_mode::probe, "m.bin", "", "auto", "", 0, 1},
        {"--version after other arguments", {"--model", "m.bin", "--probe", "--version", "--file", "x"},
         cli_mode::version, "m.bin", "", "auto", "", 0, 1},
        {"--version before --probe", {"--version", "--probe"},
         cli_mode::version, "", "", "auto", "", 0, 1},
        {"--model consumes --version", {"--model", "--version"},
         cli_mode::server, "--version", "", "auto", "", 0, 1},
        {"unrecognised and joined forms ignored", {"-m", "--model=x", "--MODEL", "x", "--models", "--model", "m"},
         cli_mode::server, "m", "", "auto", "", 0, 1},
        {"last occurrence wins", {"--model", "a", "--model", "b", "--threads", "2", "--threads", "3"},
         cli_mode::server, "b", "", "auto", "", 3, 1},
        {"empty --model value", {"--model", "", "--file", "a.wav"},
         cli_mode::usage_error, "", "a.wav", "auto", "", 0, 1},
        {"--beam last", {"--model", "m", "--beam", "4", "--beam"},
         cli_mode::server, "m", "", "auto", "", 0, 0},
        {"--threads last", {"--model", "m", "--threads"},
         cli_mode::server, "m", "", "auto", "", 0, 1},
        {"numbers read like atoi", {"--model", "m", "--threads", "4x", "--beam", " -3"},
         cli_mode::server, "m", "", "auto", "", 4, -3},
        {"negative threads kept (automatic)", {"--model", "m", "--threads", "-3"},
         cli_mode::server, "m", "", "auto", "", -3, 1},
        {"threads clamped", {"--model", "m", "--threads", "100000"},
         cli_mode::server, "m", "", "auto", "", TESK_MAX_N_THREADS, 1},
        {"threads beyond int32 clamped", {"--model", "m", "--threads", "99999999999999"},
         cli_mode::server, "m", "", "auto", "", TESK_MAX_N_THREADS, 1},
        {"a number option takes the next argument, whatever it is", {"--model", "m", "--threads", "--beam", "3"},
         cli_mode::server, "m", "", "auto", "", 0, 1},
    };
    // clang-format on
    for (const ArgsCase &c : cases) {
        // Attaches the row's name to every failure in this iteration, so a failing row can be told
        // apart in the loop's output.
        SCOPED_TRACE(c.name);
        const cli_options o = parse(c.args);
        // The mode comes from a separate step over the parsed options, so an empty model still
        // gives usage_error even when --file was read.
        EXPECT_EQ(cli_choose_mode(o), c.mode);
        if (c.mode == cli_mode::version) continue;  // nothing past --version matters
        EXPECT_EQ(o.model, c.model);
        EXPECT_EQ(o.file, c.file);
        EXPECT_EQ(o.language, c.language);
        EXPECT_EQ(o.prompt, c.prompt);
        // Negative and zero thread counts survive parsing unchanged; resolving them to an
        // automatic count happens later, in cli_resolve_threads.
        EXPECT_EQ(o.threads, c.threads);
        EXPECT_EQ(o.beam, c.beam);
    }
}

// Parsing stops at --version, so the later "--model b" is never read and the model stays "a".
TEST(Args, VersionStopsTheWalk) {
    const cli_options o = parse({"--model", "a", "--version", "--model", "b"});
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.model, "a");
}

// cli_next_arg moves *i onto the value and returns it. With i = 1 it returns argv[2] "7" and sets
// i to 2. A second call finds i + 1 == argc, returns "" and leaves i at 2.
TEST(Args, NextArg) {
    const char *argv[] = {"prog", "--threads", "7"};
    int i = 1;
    EXPECT_EQ(cli_next_arg(3, argv, &i), "7");
    EXPECT_EQ(i, 2);
    EXPECT_EQ(cli_next_arg(3, argv, &i), "");
    EXPECT_EQ(i, 2);
}

// cli_atoi skips leading whitespace, takes one optional sign, then reads decimal digits up to the
// first non-digit. It saturates at the int32 limits instead of wrapping. "0x10" stops at 'x' and
// gives 0, "007" gives 7 with no octal reading, and "- 5" gives 0 because no digit directly
// follows the sign.
TEST(Args, AtoiTable) {
    // clang-format off
    const struct {
        const char *in;
        int32_t out;
    } cases[] = {
        {"", 0}, {"abc", 0}, {"12", 12}, {"  \t\n12", 12}, {"+5", 5}, {"-5", -5}, {"4x", 4}, {"1 2", 1},
        {"- 5", 0}, {"--5", 0}, {"0x10", 0}, {"007", 7},
        {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN}, {"99999999999999999999", INT32_MAX},
    };
    // clang-format on
    for (const auto &c : cases) EXPECT_EQ(cli_atoi(c.in), c.out) << '"' << c.in << '"';
}

// The rows fit this rule: an unknown count (0) gives 4, counts up to 3 are kept, and from 4 upward
// the count is halved by integer division and capped at 16. So 5 gives 2, 33 gives 16, and 34
// gives 17, capped to 16.
TEST(Args, ThreadCounts) {
    const struct {
        unsigned hw;
        int32_t threads;
    } cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {5, 2}, {8, 4}, {33, 16}, {34, 16}, {256, 16}};
    for (const auto &c : cases) EXPECT_EQ(cli_thread_count_for(c.hw), c.threads) << c.hw;
    // A positive request is kept. Zero or a negative request is replaced by cli_auto_thread_count,
    // which depends on the machine; that is why its value is only compared and checked to be at
    // least 1.
    EXPECT_EQ(cli_resolve_threads(7), 7);
    EXPECT_EQ(cli_resolve_threads(0), cli_auto_thread_count());
    EXPECT_EQ(cli_resolve_threads(-3), cli_auto_thread_count());
    EXPECT_GE(cli_auto_thread_count(), 1);
}

// ---- request lines -----------------------------------------------------------

bool knows_en_de(const char *language) {
    // Language predicate for the request tests: only "en" and "de" pass, so "xx" can exercise
    // rejection.
    return strcmp(language, "en") == 0 || strcmp(language, "de") == 0;
}

// One request row. Path, language, prompt, beam and threads are compared only when the expected
// kind is transcribe.
struct RequestCase {
    const char *name;
    std::string line;
    cli_request_kind kind;
    std::string path, language, prompt;
    int32_t beam, threads;
};

// The rows fix the line layout: TRANSCRIBE, then tab-separated path, language, beam, threads and
// prompt, with later fields ignored. Commands are exact and case-sensitive, and QUIT must stand
// alone. Only one trailing carriage return is dropped. A missing beam is 1, and beam is read like
// atoi with no range check. Threads of zero or less take the fallback, and values above
// TESK_MAX_N_THREADS are clamped. A language the predicate rejects makes the request bad_request.
TEST(Requests, Table) {
    // Every request whose threads field reads as zero or less takes this value.
    const int32_t fallback = 6;  // the --threads value
    const auto T = cli_request_kind::transcribe, Q = cli_request_kind::quit,
               B = cli_request_kind::bad_request;
    // clang-format off
    const RequestCase cases[] = {
        {"path only", "TRANSCRIBE\ta.wav", T, "a.wav", "auto", "", 1, fallback},
        {"every field", "TRANSCRIBE\ta b.wav\tde\t5\t3\tsome prompt", T, "a b.wav", "de", "some prompt", 5, 3},
        {"extra fields ignored", "TRANSCRIBE\ta.wav\ten\t1\t2\tp\tmore\tstuff", T, "a.wav", "en", "p", 1, 2},
        {"crlf", "TRANSCRIBE\ta.wav\ten\r", T, "a.wav", "en", "", 1, fallback},
        {"only one cr dropped", "TRANSCRIBE\ta.wav\r\r", T, "a.wav\r", "auto", "", 1, fallback},
        {"empty fields", "TRANSCRIBE\ta.wav\t\t0\t0\t", T, "a.wav", "auto", "", 0, fallback},
        {"empty path", "TRANSCRIBE\t", T, "", "auto", "", 1, fallback},
        {"bad beam reads as 0", "TRANSCRIBE\ta.wav\ten\tbig", T, "a.wav", "en", "", 0, fallback},
        {"beam above 8 passed on", "TRANSCRIBE\ta.wav\ten\t9", T, "a.wav", "en", "", 9, fallback},
        {"beam stops at the first non-digit", "TRANSCRIBE\ta.wav\ten\t1e99", T, "a.wav", "en", "", 1, fallback},
        {"huge beam saturates", "TRANSCRIBE\ta.wav\ten\t99999999999", T, "a.wav", "en", "", INT32_MAX, fallback},
        {"negative threads fall back", "TRANSCRIBE\ta.wav\ten\t1\t-4", T, "a.wav", "en", "", 1, fallback},
        {"thread clamp", "TRANSCRIBE\ta.wav\ten\t1\t100000", T, "a.wav", "en", "", 1, TESK_MAX_N_THREADS},
        {"quit", "QUIT", Q, "", "auto", "", 1, 0},
        {"quit crlf", "QUIT\r", Q, "", "auto", "", 1, 0},
        {"lowercase quit", "quit", B, "", "auto", "", 1, 0},
        {"quit with a field", "QUIT\tnow", B, "", "auto", "", 1, 0},
        {"quit with a space", "QUIT ", B, "", "auto", "", 1, 0},
        {"lone TRANSCRIBE", "TRANSCRIBE", B, "", "auto", "", 1, 0},
        {"lone TRANSCRIBE crlf", "TRANSCRIBE\r", B, "", "auto", "", 1, 0},
        {"lowercase command", "transcribe\ta.wav", B, "", "auto", "", 1, 0},
        {"command with a space", "TRANSCRIBE a.wav", B, "", "auto", "", 1, 0},
        {"empty line", "", B, "", "auto", "", 1, 0},
        {"cr only", "\r", B, "", "auto", "", 1, 0},
        {"unknown language", "TRANSCRIBE\ta.wav\txx", B, "", "auto", "", 1, 0},
        {"auto language always known", "TRANSCRIBE\ta.wav\tauto", T, "a.wav", "auto", "", 1, fallback},
    };
    // clang-format on
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Passing knows_en_de is what turns the "xx" row into bad_request.
        const cli_request r = cli_parse_request(c.line, fallback, knows_en_de);
        EXPECT_EQ(r.kind, c.kind);
        // Only transcribe requests carry fields, so the other kinds are judged on kind alone.
        if (r.kind != cli_request_kind::transcribe) continue;
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.language, c.language);
        EXPECT_EQ(r.prompt, c.prompt);
        EXPECT_EQ(r.beam, c.beam);
        EXPECT_EQ(r.threads, c.threads);
    }
}

TEST(Requests, FallbackThreadsAndLanguageHook) {
    // Without a usable --threads value the request keeps "automatic".
    EXPECT_EQ(cli_parse_request("TRANSCRIBE\ta.wav", 0, nullptr).threads, 0);
    // The fallback itself is not resolved: a request with threads 0 gets the fallback -2
    // unchanged.
    EXPECT_EQ(cli_parse_request("TRANSCRIBE\ta.wav\t\t\t0", -2, nullptr).threads, -2);
    // No predicate accepts every language.
    const cli_request r = cli_parse_request("TRANSCRIBE\ta.wav\txx", 0, nullptr);
    // With a null predicate any language is accepted, so "xx" is passed through as given.
    EXPECT_EQ(r.kind, cli_request_kind::transcribe);
    EXPECT_EQ(r.language, "xx");
    // "auto" and the empty string count as known even though knows_en_de rejects both, so they are
    // accepted before the predicate is asked.
    EXPECT_TRUE(cli_language_known("auto", knows_en_de));
    EXPECT_TRUE(cli_language_known("", knows_en_de));  // empty means "auto"
    EXPECT_TRUE(cli_language_known("de", knows_en_de));
    EXPECT_FALSE(cli_language_known("fr", knows_en_de));
    // The "auto" match is case-sensitive: "Auto" goes to the predicate, which rejects it.
    EXPECT_FALSE(cli_language_known("Auto", knows_en_de));
}

// Every line of input as cli_read_line returns it with a bound of max_bytes;
// a line over the bound shows as "<too long>".
std::vector<std::string> read_lines(const std::string &input, size_t max_bytes) {
    // If no temporary file can be made, one marker line is returned, so the comparison fails
    // visibly instead of the test crashing.
    FILE *f = tmpfile();
    if (f == nullptr) return {"<no temporary file>"};
    fwrite(input.data(), 1, input.size(), f);
    // fwrite leaves the position at the end of the file; without the rewind the first read would
    // report end at once.
    rewind(f);
    std::vector<std::string> lines;
    std::string line;
    // The loop reads until the end status. A line over the bound is recorded as a marker because
    // only its status is checked.
    for (cli_line_read r; (r = cli_read_line(f, line, max_bytes)) != cli_line_read::end;)
        lines.push_back(r == cli_line_read::too_long ? "<too long>" : line);
    // Closing a tmpfile stream also removes the file.
    fclose(f);
    return lines;
}

// Only the line feed is stripped, and carriage returns stay for the request parser to drop. An
// empty line comes back as "", and a last line without a feed is still returned.
TEST(Requests, ReadLine) {
    EXPECT_EQ(read_lines("TRANSCRIBE\ta.wav\r\n\nQUIT\r\nlast without feed", CLI_MAX_REQUEST_LINE),
              (std::vector<std::string>{"TRANSCRIBE\ta.wav\r", "", "QUIT\r", "last without feed"}));
    // The bound counts every byte before the line feed, a carriage return and
    // NUL bytes included; the line after an over-long one is read whole.
    const std::string nul("a\0b", 3);
    // With a bound of 5: "12345" fits exactly and "123456" is over. "1234\r" is 5 bytes and fits,
    // while "1234\r\r" is 6 and is over. The 3 bytes "a\0b" come back with the NUL kept. The
    // unterminated "12345678" is over too.
    EXPECT_EQ(
        read_lines("12345\n123456\n1234\r\n1234\r\r\n" + nul + "\nQUIT\n12345678", 5),
        (std::vector<std::string>{"12345", "<too long>", "1234\r", "<too long>", nul, "QUIT", "<too long>"}));
    // A bound of 0 admits only empty lines, and any single byte makes a line too long.
    EXPECT_EQ(read_lines("\n\n", 0), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(read_lines("x", 0), (std::vector<std::string>{"<too long>"}));
}

// ---- the built program -----------------------------------------------------------

// Runs the program with its output sent to a file; returns the exit status
// as std::system reports it (0 only for a clean exit with code 0).
int run_program(const std::string &args, const std::string &out_path) {
    // The program path and the output path are both quoted so spaces in them survive the shell.
    // Only standard output goes to the file.
    std::string cmd = std::string("\"") + TESK_TEST_PROGRAM + "\" " + args + " > \"" + out_path + "\"";
#if defined(_WIN32)
    // cmd.exe strips the first and the last quote of the line: give it a pair of its own.
    cmd = "\"" + cmd + "\"";
#endif
    // The exact encoding of std::system's result is implementation-defined, so the tests compare
    // it only against 0.
    return std::system(cmd.c_str());
}

// Binary mode keeps "\n" untranslated, so the exact JSON line endings can be compared on every
// platform.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Program, VersionAndUsageReplies) {
    // A scratch directory for the output file the program writes.
    testwav::TempDir dir;
    const std::string out = dir.path() + "/out.txt";
    // --version exits with status 0 and prints one JSON line holding only the version.
    EXPECT_EQ(run_program("--version", out), 0);
    EXPECT_EQ(file_text(out), "{\"version\":\"1.9.5\"}\n");
    // --version wins even when it follows --probe and --model.
    EXPECT_EQ(run_program("--probe --model m.bin --version", out), 0);
    EXPECT_EQ(file_text(out), "{\"version\":\"1.9.5\"}\n");
    // With no arguments the usage error is written as JSON on standard output and the exit status
    // is nonzero.
    EXPECT_NE(run_program("", out), 0);
    EXPECT_EQ(file_text(out),
              "{\"ok\":false,\"error\":\"usage: tesk-vadavur --model <tesk model> [--file clip.wav]\"}\n");
    // A --model with no value parses to an empty model, so it gets the same usage reply.
    EXPECT_NE(run_program("--model", out), 0);
    EXPECT_EQ(file_text(out),
              "{\"ok\":false,\"error\":\"usage: tesk-vadavur --model <tesk model> [--file clip.wav]\"}\n");
}

}  // namespace
