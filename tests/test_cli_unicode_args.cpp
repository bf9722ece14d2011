// The built program given names and a prompt outside ASCII on its command
// line, started as a child (a wide command line on Windows): a model in a
// folder whose name holds accented and CJK letters and a space, and WAV files
// named likewise, answer in one-shot and in server mode exactly as their
// ASCII copies do; and a prompt outside ASCII reaches the engine as the UTF-8
// text of the argument, as the same text does in a request line.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform.h"
#include "speech_model_writer.h"
#include "wav_writer.h"

namespace {

namespace fs = std::filesystem;
namespace plat = tesk::platform;

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;  // the log lines
};

// Starts the program with these arguments, sends the input, and collects all
// it prints. The input is small enough to sit in the pipe whole.
ProgramRun run_program(const std::vector<std::string> &args, const std::string &input,
                       const std::string &stderr_path) {
    std::vector<std::string> argv = {TESK_TEST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::child_process child;
    ProgramRun run;
    if (plat::process_start(&child, argv, stderr_path) != 0) return run;
    fwrite(input.data(), 1, input.size(), child.to_child);
    fclose(child.to_child);
    child.to_child = nullptr;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), child.from_child)) > 0) run.out.append(buf, n);
    run.exit_code = plat::process_wait(&child);
    std::ifstream err(stderr_path, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

// The reply lines with the times blanked out, the only members that may
// differ between two runs on the same files.
std::vector<std::string> timeless_lines(const std::string &out) {
    static const std::regex times("\"(ms|load_ms)\":[0-9]+");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(std::regex_replace(out.substr(start, end - start), times, "\"$1\":_"));
        start = end + 1;
    }
    return lines;
}

const char *kOkReply =
    "^\\{\"ok\":true,\"text\":\".+\",\"language\":\"[a-z]*\",\"ms\":_,\"audio_ms\":500\\}$";

class CliUnicodeArgs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ASCII originals, then copies under the names the test is about,
        // made through wide paths (the narrow ones are the ANSI code page's).
        model_ = dir_.path() + "/tiny.bin";
        ASSERT_TRUE(
            tesk_test::write_bytes(model_, tesk_test::speech_model_file(tesk_test::SpeechModelOptions())));
        testwav::Bytes samples;
        for (int i = 0; i < 8000; i++) {
            testwav::put_s16(
                samples, (int16_t)std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000)));
        }
        clip_ = dir_.write("clip.wav", testwav::simple_wav(1, 1, 16000, 16, samples));

        const std::string folder = dir_.path() + "/dir \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";  // "dir é 日本"
        fs::create_directory(fs::u8path(folder));
        odd_model_ = folder + "/mod\xc3\xa8le.bin";                              // "modèle.bin"
        latin_clip_ = dir_.path() + "/caf\xc3\xa9.wav";                          // "café.wav"
        cjk_clip_ = dir_.path() + "/\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e.wav";  // "日本 語.wav"
        fs::copy_file(fs::u8path(model_), fs::u8path(odd_model_));
        fs::copy_file(fs::u8path(clip_), fs::u8path(latin_clip_));
        fs::copy_file(fs::u8path(clip_), fs::u8path(cjk_clip_));
    }

    ProgramRun run(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--threads", "2"});
        return run_program(all, input, dir_.path() + "/stderr.txt");
    }

    testwav::TempDir dir_;
    std::string model_, clip_, odd_model_, latin_clip_, cjk_clip_;
};

TEST_F(CliUnicodeArgs, OneShotNamesAnswerAsTheirAsciiCopies) {
    const ProgramRun ascii = run({"--model", model_, "--file", clip_});
    ASSERT_EQ(ascii.exit_code, 0);
    const std::vector<std::string> expected = timeless_lines(ascii.out);
    ASSERT_EQ(expected.size(), 1u) << ascii.out;
    ASSERT_TRUE(std::regex_match(expected[0], std::regex(kOkReply))) << ascii.out;

    const struct {
        const std::string &model, &file;
    } cases[] = {{model_, latin_clip_}, {model_, cjk_clip_}, {odd_model_, clip_}, {odd_model_, cjk_clip_}};
    for (const auto &c : cases) {
        const ProgramRun r = run({"--model", c.model, "--file", c.file});
        EXPECT_EQ(r.exit_code, 0) << c.model << " " << c.file;
        EXPECT_EQ(timeless_lines(r.out), expected) << c.model << " " << c.file;
    }
}

TEST_F(CliUnicodeArgs, ServerOnAModelInAnOddFolderAnswersAsOnItsAsciiCopy) {
    const std::string requests =
        "TRANSCRIBE\t" + clip_ + "\nTRANSCRIBE\t" + latin_clip_ + "\nTRANSCRIBE\t" + cjk_clip_ + "\nQUIT\n";
    const ProgramRun ascii = run({"--model", model_}, requests);
    ASSERT_EQ(ascii.exit_code, 0);
    const std::vector<std::string> expected = timeless_lines(ascii.out);
    ASSERT_EQ(expected.size(), 4u) << ascii.out;
    EXPECT_EQ(expected[0].rfind("{\"ready\":true,", 0), 0u) << ascii.out;
    for (size_t i = 1; i < 4; i++)
        EXPECT_TRUE(std::regex_match(expected[i], std::regex(kOkReply))) << expected[i];

    const ProgramRun odd = run({"--model", odd_model_}, requests);
    EXPECT_EQ(odd.exit_code, 0);
    EXPECT_EQ(timeless_lines(odd.out), expected);
}

TEST_F(CliUnicodeArgs, PromptArgumentReachesTheEngineAsUtf8) {
    // Long enough that the engine reports its token count: the random model
    // answers the same whatever the prompt, so the count is what shows which
    // bytes arrived. The tiny vocabulary has a token for each byte and none
    // for longer pieces of this text, so the code page's form of it
    // ("Jos\xe9 ??") would count far fewer.
    std::string prompt;
    for (int i = 0; i < 100; i++) prompt += "Jos\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac ";  // "José 日本 "
    const std::regex count_line("too many resulting tokens: [0-9]+");
    const auto token_count = [&](const std::string &log) {
        std::smatch m;
        return std::regex_search(log, m, count_line) ? m.str() : std::string("no token count");
    };

    const ProgramRun served = run({"--model", model_}, "TRANSCRIBE\t" + clip_ + "\t\t\t\t" + prompt + "\n");
    const std::vector<std::string> replies = timeless_lines(served.out);
    ASSERT_EQ(replies.size(), 2u) << served.out;
    ASSERT_TRUE(std::regex_match(replies[1], std::regex(kOkReply))) << served.out;
    ASSERT_NE(token_count(served.err), "no token count") << served.err;

    const ProgramRun one_shot = run({"--model", model_, "--file", clip_, "--prompt", prompt});
    EXPECT_EQ(one_shot.exit_code, 0);
    EXPECT_EQ(timeless_lines(one_shot.out), std::vector<std::string>{replies[1]});
    EXPECT_EQ(token_count(one_shot.err), token_count(served.err)) << one_shot.err;
}

}  // namespace
