// The front end end to end: the request loop in-process with a stand-in
// transcriber, then the built program run as a child process with a tiny
// random model and generated WAV files, checking reply shapes and exit codes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server.h"
#include "speech_model_writer.h"
#include "wav_writer.h"

namespace {

// ---- the request loop, in-process ----

std::string read_all(FILE *f) {
    std::string s;
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back((char)c);
    return s;
}

struct LoopRun {
    std::string out;
    std::vector<cli_request> handled;
    int answered = 0;
};

bool only_english(const char *language) {
    return std::string(language) == "en";
}

LoopRun serve_text(const std::string &input, int32_t default_threads = 3) {
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    LoopRun run;
    run.answered = cli_serve(in, out, default_threads, only_english, [&run](const cli_request &r) {
        run.handled.push_back(r);
        return std::string("{\"ok\":true,\"n\":") + std::to_string(run.handled.size()) + "}";
    });
    run.out = read_all(out);
    fclose(in);
    fclose(out);
    return run;
}

TEST(CliServeLoop, EveryLineGetsOneReplyAndBadLinesDoNotStopTheLoop) {
    const LoopRun run = serve_text(
        "TRANSCRIBE\ta.wav\n"
        "\n"
        "HELLO\tb.wav\n"
        "TRANSCRIBE\n"
        "QUIT now\n"
        "transcribe\tc.wav\n"
        "TRANSCRIBE\td.wav\tkl\n"  // unknown language
        "TRANSCRIBE\te.wav\ten\t5\t7\tsay\textra\r\n"
        "QUIT\n"
        "TRANSCRIBE\tafter-quit.wav\n");
    const char *bad = "{\"ok\":false,\"error\":\"bad_request\"}\n";
    EXPECT_EQ(run.out, std::string("{\"ok\":true,\"n\":1}\n") + bad + bad + bad + bad + bad + bad +
                           "{\"ok\":true,\"n\":2}\n");
    EXPECT_EQ(run.answered, 8);
    ASSERT_EQ(run.handled.size(), 2u);
    EXPECT_EQ(run.handled[0].path, "a.wav");
    EXPECT_EQ(run.handled[0].language, "auto");
    EXPECT_EQ(run.handled[0].beam, 1);
    EXPECT_EQ(run.handled[0].threads, 3);  // the --threads fallback
    EXPECT_EQ(run.handled[0].prompt, "");
    EXPECT_EQ(run.handled[1].path, "e.wav");
    EXPECT_EQ(run.handled[1].language, "en");
    EXPECT_EQ(run.handled[1].beam, 5);
    EXPECT_EQ(run.handled[1].threads, 7);
    EXPECT_EQ(run.handled[1].prompt, "say");  // carriage return dropped from the line, not the field
}

TEST(CliServeLoop, AnOverlongLineIsRefusedOnceAndTheNextLineIsServed) {
    const std::string bad = "{\"ok\":false,\"error\":\"bad_request\"}\n";
    const std::string huge(2 << 20, 'x');  // no tab, no line feed for 2 MiB
    LoopRun run = serve_text(huge + "\nTRANSCRIBE\ta.wav\n");
    EXPECT_EQ(run.out, bad + "{\"ok\":true,\"n\":1}\n");
    EXPECT_EQ(run.answered, 2);
    ASSERT_EQ(run.handled.size(), 1u);
    EXPECT_EQ(run.handled[0].path, "a.wav");

    // A request at the bound is served; one byte more is not, even when the
    // rest of it would be a valid request. An over-long last line without
    // a line feed is refused too.
    const std::string at_bound = "TRANSCRIBE\t" + std::string(CLI_MAX_REQUEST_LINE - 11, 'p');
    run = serve_text(at_bound + "\n" + at_bound + "q\nQUIT\n");
    EXPECT_EQ(run.out, "{\"ok\":true,\"n\":1}\n" + bad);
    ASSERT_EQ(run.handled.size(), 1u);
    EXPECT_EQ(run.handled[0].path.size(), CLI_MAX_REQUEST_LINE - 11);
    EXPECT_EQ(serve_text("TRANSCRIBE\ta.wav\n" + huge).out, "{\"ok\":true,\"n\":1}\n" + bad);
}

TEST(CliServeLoop, EndOfInputWithoutQuitEndsTheLoopAndALastLineWithoutLineFeedCounts) {
    const LoopRun run = serve_text("TRANSCRIBE\tx.wav\t\t0\t0\nTRANSCRIBE\ty.wav\t\t\t99999");
    EXPECT_EQ(run.out, "{\"ok\":true,\"n\":1}\n{\"ok\":true,\"n\":2}\n");
    ASSERT_EQ(run.handled.size(), 2u);
    EXPECT_EQ(run.handled[0].language, "auto");  // empty language field
    EXPECT_EQ(run.handled[0].threads, 3);        // 0 threads: the fallback
    EXPECT_EQ(run.handled[1].threads, 512);      // clamped
    EXPECT_EQ(serve_text("").out, "");
    EXPECT_EQ(serve_text("QUIT").out, "");
}

// ---- the program as a child process ----

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}

// Runs the program with the arguments (each quoted for the shell) and the
// given standard input, capturing both output streams in files of dir.
ProgramRun run_program(const testwav::TempDir &dir, const std::vector<std::string> &args,
                       const std::string &input = "") {
    const std::string in = dir.write("stdin.txt", testwav::Bytes(input.begin(), input.end()));
    const std::string out = dir.path() + "/stdout.txt";
    const std::string err = dir.path() + "/stderr.txt";
    std::string command = quoted(TESK_TEST_PROGRAM);
    for (const std::string &a : args) command += " " + quoted(a);
    command += " < " + quoted(in) + " > " + quoted(out) + " 2> " + quoted(err);
#if defined(_WIN32)
    command = "\"" + command + "\"";  // the command processor strips one pair of outer quotes
#endif
    const int status = std::system(command.c_str());
    ProgramRun run;
#if defined(_WIN32)
    run.exit_code = status;
#else
    // A wait status: the exit code sits in the second byte when the child exited normally.
    run.exit_code = (status & 0x7f) == 0 ? (status >> 8) & 0xff : -1;
#endif
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

const char *kUsage =
    "{\"ok\":false,\"error\":\"usage: tesk-vadavur --model <tesk model> [--file clip.wav]\"}\n";

TEST(CliProgram, VersionProbeAndUsage) {
    testwav::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // exact, or a pattern when it starts with '^'
    };
    const Case cases[] = {
        {{"--version"}, 0, "{\"version\":\"1.9.5\"}\n"},
        {{"--version", "--model"}, 0, "{\"version\":\"1.9.5\"}\n"},
        {{}, 2, kUsage},
        {{"--file", "x.wav"}, 2, kUsage},
        {{"--model"}, 2, kUsage},
        {{"--model", "", "--threads", "4"}, 2, kUsage},
        {{"--model=foo.bin"}, 2, kUsage},
        {{"--model", dir.path() + "/missing.bin"}, 2, "{\"ok\":false,\"error\":\"model_load_failed\"}\n"},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const ProgramRun run = run_program(dir, c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        if (!c.out.empty() && c.out[0] == '^') {
            EXPECT_TRUE(std::regex_search(run.out, std::regex(c.out))) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
    }
}

TEST(CliProgram, ProbeAnswersWithoutOpeningTheModel) {
    testwav::TempDir dir;
    const ProgramRun run = run_program(dir, {"--probe", "--model", dir.path() + "/missing.bin"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("^\\{\"ok\":true,\"system\":\"[^\"\n]*\"\\}\n$")))
        << run.out;
}

TEST(CliProgram, BrokenModelFileFailsToLoad) {
    testwav::TempDir dir;
    const std::string model =
        dir.write("broken.bin", testwav::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd'});
    const ProgramRun run = run_program(dir, {"--model", model}, "QUIT\n");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "{\"ok\":false,\"error\":\"model_load_failed\"}\n");
    EXPECT_FALSE(run.err.empty());  // the reason goes to standard error
}

TEST(CliProgram, TinyModelLoadsThroughTheFileReader) {
    testwav::TempDir dir;
    const std::string model = dir.path() + "/tiny.bin";
    ASSERT_TRUE(tesk_test::write_bytes(model, tesk_test::speech_model_file(tesk_test::SpeechModelOptions())));
    const ProgramRun run = run_program(dir, {"--model", model, "--threads", "2"}, "QUIT\n");
    EXPECT_EQ(run.out.find("model_load_failed"), std::string::npos) << run.err;
}

// ---- transcription through the program ----

testwav::Bytes pcm16_tone(uint32_t rate, size_t n) {
    testwav::Bytes data;
    for (size_t i = 0; i < n; i++) {
        const int16_t v = (int16_t)(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * (double)i / rate));
        data.push_back((uint8_t)(v & 0xff));
        data.push_back((uint8_t)((v >> 8) & 0xff));
    }
    return testwav::simple_wav(1, 1, rate, 16, data);
}

// True once the program answers a one-shot request: a missing WAV file gets
// its error reply only when the transcription path is built in.
bool program_transcribes(const std::string &model) {
    testwav::TempDir dir;
    const ProgramRun run = run_program(dir, {"--model", model, "--file", dir.path() + "/missing.wav"});
    return run.out == "{\"ok\":false,\"error\":\"audio_not_found\"}\n";
}

class CliTranscription : public ::testing::Test {
  protected:
    void SetUp() override {
        tesk_test::SpeechModelOptions opts;
        model_ = dir_.path() + "/tiny.bin";
        ASSERT_TRUE(tesk_test::write_bytes(model_, tesk_test::speech_model_file(opts)));
        if (!program_transcribes(model_))
            GTEST_SKIP()
                << "the program cannot transcribe yet (needs vadavur_full from the transcription driver)";
        tone_ = dir_.write("tone.wav", pcm16_tone(16000, 16000));  // one second
        short_ = dir_.write("short.wav", pcm16_tone(16000, 800));  // 50 ms
        empty_ = dir_.write("empty.wav", testwav::simple_wav(1, 1, 16000, 16, {}));
        // 5 frames at 8 kHz: 10 samples, too few for one spectrogram frame.
        five_frames_ = dir_.write("five.wav", testwav::simple_wav(1, 1, 8000, 16, testwav::Bytes(10, 0)));
        not_wav_ = dir_.write("text.wav", testwav::Bytes{'h', 'e', 'l', 'l', 'o'});
        unsupported_ = dir_.write("adpcm.wav", testwav::simple_wav(2, 1, 16000, 4, testwav::Bytes(64, 0)));
    }

    testwav::TempDir dir_;
    std::string model_, tone_, short_, empty_, five_frames_, not_wav_, unsupported_;
};

const char *kOkReply =
    "^\\{\"ok\":true,\"text\":\"(?:[^\"\\\\\\x00-\\x1f]|\\\\.)*\",\"language\":\"[a-z]*\","
    "\"ms\":[0-9]+,\"audio_ms\":";
const char *kReady = "^\\{\"ready\":true,\"load_ms\":[0-9]+,\"threads\":2,\"system\":\"[^\"\n]*\"\\}$";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_F(CliTranscription, OneShotModeRepliesOnceAndExitsZeroEvenOnError) {
    ProgramRun run =
        run_program(dir_, {"--model", model_, "--file", tone_, "--threads", "2", "--language", "en"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(std::string(kOkReply) + "1000\\}\n$"))) << run.out;

    run = run_program(dir_, {"--model", model_, "--file", dir_.path() + "/missing.wav"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "{\"ok\":false,\"error\":\"audio_not_found\"}\n");

    run = run_program(dir_, {"--model", model_, "--file", tone_, "--language", "klingon"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "{\"ok\":false,\"error\":\"bad_request\"}\n");

    // An empty language means "auto", as in server mode.
    run = run_program(dir_, {"--model", model_, "--file", tone_, "--threads", "2", "--language", ""});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(std::string(kOkReply) + "1000\\}\n$"))) << run.out;
}

TEST_F(CliTranscription, ServerAnswersEveryRequestInOrderUntilQuit) {
    const std::string t = "\t";
    const std::string input = "TRANSCRIBE" + t + tone_ + t + "en\n" +            // 1 ok
                              "TRANSCRIBE" + t + empty_ + t + "en\n" +           // 2 ok, empty, audio_ms 0
                              "NONSENSE\n" +                                     // 3 bad_request
                              "TRANSCRIBE" + t + dir_.path() + "/none.wav\n" +   // 4 audio_not_found
                              "TRANSCRIBE" + t + not_wav_ + "\n" +               // 5 not_wav
                              "TRANSCRIBE" + t + unsupported_ + "\n" +           // 6 unsupported_wav
                              "TRANSCRIBE" + t + tone_ + t + "en" + t + "9\n" +  // 7 beam 9: vadavur_failed
                              "TRANSCRIBE" + t + tone_ + t + "xx\n" +            // 8 bad_request
                              "TRANSCRIBE" + t + short_ + t + "en" + t + "2\r\n" +  // 9 ok, nothing decoded
                              "TRANSCRIBE" + t + five_frames_ + "\n" +  // 10 ok, empty, as for no samples
                              // 11 audio_not_found: no file has a NUL in its name
                              "TRANSCRIBE" + t + tone_ + std::string("\0/../x.wav", 10) + t + "en\n" +
                              "QUIT\n" + "TRANSCRIBE" + t + tone_ + "\n";
    const ProgramRun run = run_program(dir_, {"--model", model_, "--threads", "2"}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(kReady))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(std::string(kOkReply) + "1000\\}$"))) << lines[1];
    // No samples, or too few for the engine (with the language left to it):
    // an empty success, never the previous request's text nor a failure.
    const std::regex empty_ok(
        "^\\{\"ok\":true,\"text\":\"\",\"language\":\"\",\"ms\":[0-9]+,"
        "\"audio_ms\":0\\}$");
    EXPECT_TRUE(std::regex_search(lines[2], empty_ok)) << lines[2];
    EXPECT_TRUE(std::regex_search(lines[10], empty_ok)) << lines[10];
    EXPECT_EQ(lines[3], "{\"ok\":false,\"error\":\"bad_request\"}");
    EXPECT_EQ(lines[4], "{\"ok\":false,\"error\":\"audio_not_found\"}");
    EXPECT_EQ(lines[5], "{\"ok\":false,\"error\":\"not_wav\"}");
    EXPECT_EQ(lines[6], "{\"ok\":false,\"error\":\"unsupported_wav\"}");
    EXPECT_EQ(lines[7], "{\"ok\":false,\"error\":\"vadavur_failed\"}");
    EXPECT_EQ(lines[8], "{\"ok\":false,\"error\":\"bad_request\"}");
    EXPECT_EQ(lines[11], "{\"ok\":false,\"error\":\"audio_not_found\"}");
    EXPECT_TRUE(std::regex_search(
        lines[9], std::regex("^\\{\"ok\":true,\"text\":\"\",\"language\":\"en\",\"ms\":[0-9]+,"
                             "\"audio_ms\":50\\}$")))
        << lines[9];
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

TEST_F(CliTranscription, ServerEndsCleanlyAtEndOfInputWithoutQuit) {
    const ProgramRun run =
        run_program(dir_, {"--model", model_, "--threads", "2"}, "TRANSCRIBE\t" + tone_ + "\ten\t1\t1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(kReady)));
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(std::string(kOkReply) + "1000\\}$"))) << lines[1];
}

}  // namespace
