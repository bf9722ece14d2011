// The built program under strain: one server process on a tiny random model
// answers a thousand mixed good and bad requests, each with exactly one reply
// of the right shape, in time, without its resident memory creeping up
// between the early and the last requests; and a recording too long for the
// memory it may use fails its own request, not the program.
#include <gtest/gtest.h>
#include <stdio.h>
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "speech_model_writer.h"
#include "wav_writer.h"

namespace {

using tesk::platform::child_process;

// The program in server mode, read line by line on a thread of its own so
// that a hung program costs a time-out, not the whole test run.
class ServerConversation {
  public:
    ~ServerConversation() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &stderr_path) {
        if (tesk::platform::process_start(&child_, args, stderr_path) != 0) return false;
        reader_ = std::thread([this] { read_lines(); });
        return true;
    }

    bool send(const std::string &line) {
        if (child_.to_child == nullptr) return false;
        if (fwrite(line.data(), 1, line.size(), child_.to_child) != line.size()) return false;
        return fflush(child_.to_child) == 0;
    }

    // The next line without its line feed; false on a time-out or once the
    // program's output has ended.
    bool next_line(std::string *line, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !lines_.empty() || ended_; })) return false;
        if (lines_.empty()) return false;
        *line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

    // Ends the input and waits for the exit code; kills the program first
    // when it does not end within the time-out.
    int finish(std::chrono::seconds timeout) {
        if (!child_.running) return -1;
        fclose(child_.to_child);
        child_.to_child = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!ready_.wait_for(lock, timeout, [this] { return ended_; })) {
                lock.unlock();
                tesk::platform::process_kill(&child_);
            }
        }
        return wait_child();
    }

    int64_t id() const { return child_.id; }

  private:
    void read_lines() {
        std::string current;
        int c;
        while ((c = fgetc(child_.from_child)) != EOF) {
            if (c != '\n') {
                current.push_back((char)c);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(current));
            current.clear();
            ready_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current.empty()) lines_.push_back(current + "<no line feed>");
        ended_ = true;
        ready_.notify_all();
    }

    int wait_child() {
        // The reader owns the output stream until it has seen its end.
        if (reader_.joinable()) reader_.join();
        return tesk::platform::process_wait(&child_);
    }

    void stop() {
        if (child_.running) {
            tesk::platform::process_kill(&child_);
            wait_child();
        }
        if (reader_.joinable()) reader_.join();
    }

    child_process child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// A memory figure of a process in KiB from the Linux process table ("VmRSS:"
// resident, "VmPeak:" the most address space it has held); -1 where there is
// none (other systems, Wine).
int64_t status_kib(int64_t id, const std::string &field) {
#if defined(__linux__)
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0) return std::stoll(line.substr(field.size()));
    }
#else
    (void)id;
    (void)field;
#endif
    return -1;
}

int64_t resident_kib(int64_t id) {
    return status_kib(id, "VmRSS:");
}

testwav::Bytes pcm16_tone(uint32_t rate, uint16_t channels, size_t frames) {
    testwav::Bytes data;
    for (size_t i = 0; i < frames; i++) {
        const double v = 8000.0 * std::sin(2.0 * 3.14159265358979 * 330.0 * (double)i / rate);
        for (uint16_t ch = 0; ch < channels; ch++) testwav::put_s16(data, (int16_t)v);
    }
    return testwav::simple_wav(1, channels, rate, 16, data);
}

testwav::Bytes float_noise(uint32_t rate, size_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    testwav::Bytes data;
    for (size_t i = 0; i < frames; i++) testwav::put_f32(data, noise(rng));
    return testwav::simple_wav(3, 1, rate, 32, data);
}

// What one request must get back: an exact line, or a pattern when the
// text is the model's (random) output.
struct Request {
    std::string line;      // with its line end
    std::string expected;  // exact reply, or a pattern when it starts with '^'
};

const char *kOk =
    "^\\{\"ok\":true,\"text\":\"(?:[^\"\\\\\\x00-\\x1f]|\\\\[nrt\"\\\\]|\\\\u[0-9a-f]{4})*\","
    "\"language\":\"[a-z]*\",\"ms\":[0-9]+,\"audio_ms\":[0-9]+\\}$";

std::string error_reply(const char *code) {
    return std::string("{\"ok\":false,\"error\":\"") + code + "\"}";
}

TEST(CliSoak, ThousandMixedRequestsGetOneReplyEachWithoutGrowth) {
    testwav::TempDir dir;
    const std::string model = dir.path() + "/tiny.bin";
    tesk_test::SpeechModelOptions opts;
    // A short text context keeps every decode, fallbacks included, to a few
    // milliseconds against a random model.
    opts.n_text_ctx = 8;
    ASSERT_TRUE(tesk_test::write_bytes(model, tesk_test::speech_model_file(opts)));

    const std::string tone = dir.write("tone.wav", pcm16_tone(16000, 1, 4000));      // 250 ms
    const std::string stereo = dir.write("stereo.wav", pcm16_tone(44100, 2, 8820));  // 200 ms
    const std::string noise = dir.write("noise.wav", float_noise(22050, 4410, 7));   // 200 ms
    const std::string silent = dir.write("silent.wav", testwav::simple_wav(1, 1, 16000, 16, {}));
    const std::string text = dir.write("text.wav", testwav::Bytes{'h', 'e', 'l', 'l', 'o'});
    const std::string empty = dir.write("empty.wav", testwav::Bytes());
    const testwav::Bytes good = pcm16_tone(16000, 1, 400);
    const std::string cut = dir.write("cut.wav", testwav::Bytes(good.begin(), good.begin() + 12));
    const std::string adpcm =
        dir.write("adpcm.wav", testwav::simple_wav(2, 1, 16000, 4, testwav::Bytes(64, 0)));
    const std::string missing = dir.path() + "/missing.wav";

    const std::string t = "\t";
    const std::string ok = kOk;
    const std::string bad = error_reply("bad_request");
    const std::vector<Request> kinds = {
        {"TRANSCRIBE" + t + tone + "\n", ok},
        {"TRANSCRIBE" + t + tone + t + "en" + t + "2\n", ok},            // beam search
        {"TRANSCRIBE" + t + stereo + t + "" + t + "0" + t + "0\n", ok},  // resampled, mixed down
        {"TRANSCRIBE" + t + noise + t + "en" + t + "1" + t + "2" + t + "w1 w2\n", ok},  // prompt
        {"TRANSCRIBE" + t + silent + t + "en\r\n", ok},
        {"TRANSCRIBE" + t + missing + "\n", error_reply("audio_not_found")},
        {"TRANSCRIBE" + t + "\n", error_reply("audio_not_found")},  // empty path
        {"TRANSCRIBE" + t + dir.path() + "\n", error_reply("audio_not_found")},
        {"TRANSCRIBE" + t + text + "\n", error_reply("not_wav")},
        {"TRANSCRIBE" + t + empty + "\n", error_reply("not_wav")},
        {"TRANSCRIBE" + t + cut + "\n", error_reply("unsupported_wav")},
        {"TRANSCRIBE" + t + adpcm + "\n", error_reply("unsupported_wav")},
        {"TRANSCRIBE" + t + tone + t + "en" + t + "9\n", error_reply("vadavur_failed")},  // beam too wide
        {"TRANSCRIBE" + t + tone + t + "klingon\n", bad},
        {"TRANSCRIBE" + t + tone + t + "xx" + t + "2\n", bad},
        {"\n", bad},
        {"\r\n", bad},
        {"TRANSCRIBE\n", bad},
        {"transcribe" + t + tone + "\n", bad},
        {"QUIT now\n", bad},
        {"quit\n", bad},
        {"NONSENSE" + t + "\x01\x02\xff\xfe\n", bad},
        {"TRANSCRIBE" + t + std::string(4000, 'p') + "\n", error_reply("audio_not_found")},
        {"TRANSCRIBE" + t + dir.path() + "/\xff\xfe.wav\n", error_reply("audio_not_found")},
        {"TRANSCRIBE" + t + tone + t + "auto" + t + "-5" + t + "-7\n", ok},
        {"TRANSCRIBE" + t + tone + t + "en" + t + "1x" + t + "3" + t + t + "extra\n", ok},
        {"TRANSCRIBE" + t + tone + t + "en" + t + "99999\n", error_reply("vadavur_failed")},
    };

    ServerConversation server;
    ASSERT_TRUE(
        server.start({TESK_TEST_PROGRAM, "--model", model, "--threads", "2"}, dir.path() + "/stderr.txt"));
    std::string line;
    ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(60))) << "no ready line";
    ASSERT_EQ(line.rfind("{\"ready\":true,", 0), 0u) << line;

    // The kinds in a shuffled but reproducible order, every kind met often.
    std::mt19937 rng(12345);
    const int n_requests = 1000;
    const int early = 100;
    int64_t rss_early = -1, rss_late = -1;
    int failures = 0;
    for (int i = 0; i < n_requests && failures < 5; i++) {
        const Request &r = kinds[rng() % kinds.size()];
        ASSERT_TRUE(server.send(r.line)) << "request " << i << ": the program stopped reading";
        ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(30)))
            << "request " << i << " got no reply in time: " << r.line;
        const bool shape_ok =
            r.expected[0] == '^' ? std::regex_search(line, std::regex(r.expected)) : line == r.expected;
        if (!shape_ok) {
            ADD_FAILURE() << "request " << i << ": " << r.line << "reply: " << line;
            failures++;
        }
        if (i + 1 == early) rss_early = resident_kib(server.id());
        if (i + 1 == n_requests) rss_late = resident_kib(server.id());
    }
    ASSERT_EQ(failures, 0);

    // Nothing more than one reply per request: "QUIT" ends the output.
    ASSERT_TRUE(server.send("QUIT\n"));
    EXPECT_FALSE(server.next_line(&line, std::chrono::seconds(30))) << "extra output: " << line;
    EXPECT_EQ(server.finish(std::chrono::seconds(30)), 0);

    if (rss_early < 0 || rss_late < 0) {
        // The replies were checked all the same; only the memory figure is missing.
        fputs("resident memory not checked: no process table to read it from\n", stderr);
        return;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back for a while, so resident
    // memory grows by design; its leak check at the program's exit (the exit
    // code above) stands in for this one.
    fputs("resident memory not checked: the address sanitizer keeps freed memory\n", stderr);
    return;
#endif
    // Caches and buffers are sized at load; what a request allocates must be
    // given back, so nine hundred more requests may only add noise.
    const int64_t bound_kib = 1024;
    EXPECT_LE(rss_late - rss_early, bound_kib)
        << "resident memory went from " << rss_early << " KiB to " << rss_late << " KiB";
}

TEST(CliSoak, MemoryRunningOutFailsOneRequestNotTheProgram) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs a per-process address-space limit (Linux)";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space far beyond any useful limit";
#else
    testwav::TempDir dir;
    const std::string model = dir.path() + "/tiny.bin";
    ASSERT_TRUE(tesk_test::write_bytes(model, tesk_test::speech_model_file(tesk_test::SpeechModelOptions())));
    const std::string clip = dir.write("clip.wav", pcm16_tone(16000, 1, 8000));
    // A recording of 2.3 hours, 8-bit at 1000 Hz: 8 MB on disk, 500 MiB of
    // samples once resampled to 16 kHz, as much again for the engine's padded
    // copy, plus half of it for the spectrogram.
    const int64_t long_frames = 8192000;
    const int64_t long_samples_kib = long_frames * 16 * 4 / 1024;
    const std::string recording =
        dir.write("long.wav", testwav::simple_wav(1, 1, 1000, 8, testwav::Bytes((size_t)long_frames, 128)));
    const std::string t = "\t";
    const std::string stderr_path = dir.path() + "/stderr.txt";

    ServerConversation server;
    ASSERT_TRUE(server.start({TESK_TEST_PROGRAM, "--model", model, "--threads", "2"}, stderr_path));
    std::string line;
    ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(60))) << "no ready line";
    ASSERT_TRUE(server.send("TRANSCRIBE" + t + clip + t + "en\n"));
    ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(60)));
    ASSERT_TRUE(std::regex_search(line, std::regex(kOk))) << line;

    // Room for the recording's samples and the reader's buffers (a tenth of
    // them), none for the engine's copy of the samples.
    const int64_t peak_kib = status_kib(server.id(), "VmPeak:");
    const int64_t rss_before = resident_kib(server.id());
    ASSERT_GT(peak_kib, 0);
    const rlim_t limit = (rlim_t)(peak_kib + long_samples_kib * 7 / 5) * 1024;
    const struct rlimit as_limit = {limit, limit};
    ASSERT_EQ(prlimit((pid_t)server.id(), RLIMIT_AS, &as_limit, nullptr), 0);

    ASSERT_TRUE(server.send("TRANSCRIBE" + t + recording + t + "en\n"));
    ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(120))) << "no reply to the long recording";
    EXPECT_EQ(line, error_reply("vadavur_failed"));
    ASSERT_TRUE(server.send("TRANSCRIBE" + t + clip + t + "en\n"));
    ASSERT_TRUE(server.next_line(&line, std::chrono::seconds(60))) << "no reply after the failure";
    EXPECT_TRUE(std::regex_search(line, std::regex(kOk))) << line;
    // The failed request's buffers were given back.
    EXPECT_LE(resident_kib(server.id()) - rss_before, 16 * 1024);
    ASSERT_TRUE(server.send("QUIT\n"));
    EXPECT_EQ(server.finish(std::chrono::seconds(30)), 0);
    std::ifstream log(stderr_path);
    const std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(log_text.find("out of memory"), std::string::npos) << log_text;

    // One-shot mode under the same limit from its start: the same reply,
    // and exit code 0.
    ServerConversation one_shot;
    ASSERT_TRUE(one_shot.start(
        {"/bin/sh", "-c", "ulimit -v " + std::to_string(limit / 1024) + " && exec \"$0\" \"$@\"",
         TESK_TEST_PROGRAM, "--model", model, "--file", recording, "--threads", "2", "--language", "en"},
        stderr_path));
    ASSERT_TRUE(one_shot.next_line(&line, std::chrono::seconds(120))) << "no one-shot reply";
    EXPECT_EQ(line, error_reply("vadavur_failed"));
    EXPECT_FALSE(one_shot.next_line(&line, std::chrono::seconds(30))) << "extra output: " << line;
    EXPECT_EQ(one_shot.finish(std::chrono::seconds(30)), 0);
#endif
}

}  // namespace
