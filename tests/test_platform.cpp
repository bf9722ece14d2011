// Platform layer: clock, run-once, locks and condition variables, threads,
// modules, memory and processor figures, UTF-8 conversion and file opening
// (non-ASCII paths included), binary-mode streams, child processes.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "speech_model_writer.h"
#include "tesk-services.h"
#include "tesk.h"

namespace fs = std::filesystem;
namespace plat = tesk::platform;

namespace {

// A scratch directory of this test program, removed at the end of each test.
class ScratchDir : public ::testing::Test {
  protected:
    // Each test and build variant gets its own directory, named after TESK_TEST_VARIANT and the
    // test name. remove_all runs first so that files left by an earlier run that never reached
    // TearDown cannot affect this one.
    void SetUp() override {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("tesk-platform-") + TESK_TEST_VARIANT + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload is used so that a failed removal is ignored instead of throwing
        // during teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The UTF-8 text of a path inside the scratch directory.
    std::string utf8_path(const std::string &name_utf8) const {
        // u8path reads the name as UTF-8 whatever the native encoding is. u8string returns the
        // whole path as UTF-8, which is the form tesk_fopen takes.
        return (dir_ / fs::u8path(name_utf8)).u8string();
    }
    fs::path dir_;
};

// Reads in 256-byte chunks until fread returns 0 at end of file or on error. append with an
// explicit count keeps embedded NUL bytes, so binary payloads compare exactly.
std::string read_all(FILE *f) {
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    return out;
}

TEST(PlatformClock, MonotonicAndAdvancing) {
    const int64_t freq = plat::perf_frequency();
    // freq must be positive because it is the divisor when ticks are turned into milliseconds
    // below.
    ASSERT_GT(freq, 0);
    int64_t prev = plat::perf_counter();
    for (int i = 0; i < 100000; i++) {
        const int64_t now = plat::perf_counter();
        ASSERT_GE(now, prev);
        prev = now;
    }
    const int64_t start = plat::perf_counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Elapsed ticks become milliseconds. For example, at 10,000,000 ticks per second, 300,000
    // ticks give 300,000 * 1000 / 10,000,000 = 30 ms. The threshold of 20 leaves room for coarse
    // clocks.
    const int64_t ms = (plat::perf_counter() - start) * 1000 / freq;
    EXPECT_GE(ms, 20);  // a sleep never ends early; the upper side is left to the scheduler

    // tesk_time_init is called before the first tesk_time_us reading. The 20000 µs threshold below
    // is the same 20 ms slack used above.
    tesk_time_init();
    const int64_t t0 = tesk_time_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(tesk_time_us() - t0, 20000);
    EXPECT_GE(tesk_time_ms(), 0);
}

TEST(PlatformClock, TickConversionDoesNotOverflow) {
    struct Case {
        int64_t ticks, freq, per_second;
    } cases[] = {
        {0, 1000000000, 1000000},
        {999999999, 1000000000, 1000},
        {1500000000, 1000000000, 1000},
        {(int64_t)30 * 86400 * 1000000000, 1000000000, 1000000},  // 30 days in nanoseconds
        {(int64_t)200 * 86400 * 10000000, 10000000, 1000000},     // 200 days at 10 MHz
        {INT64_MAX, 1000000000, 1000000},
        {INT64_MAX, 3579545, 1000},  // an odd frequency
        {-1234567, 10000000, 1000000},
    };
    for (const Case &c : cases) {
        // The reference is computed in 128 bits so that ticks * per_second cannot overflow. For 30
        // days in nanoseconds, 2.592e15 * 1e6 is far beyond INT64_MAX, yet the function must
        // return the same truncated quotient. For -1234567 ticks at 10 MHz, the exact value is
        // -123456.7, and both sides give -123456.
        const __int128 want = (__int128)c.ticks * c.per_second / c.freq;
        EXPECT_EQ((__int128)tesk_ticks_to_units(c.ticks, c.freq, c.per_second), want)
            << c.ticks << " " << c.freq;
    }
}

// This is a plain int, written only by the once body and read only after every thread has been
// joined.
int g_once_runs = 0;
std::atomic<bool> g_once_done{false};
void once_body() {
    g_once_runs++;
    // The sleep keeps the body running while the other threads reach run_once, so they have to
    // wait on it rather than find it already finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others pile up
    g_once_done = true;
}

TEST(PlatformOnce, RunsOnceAcrossThreads) {
    static plat::once_flag flag;
    std::atomic<int> ready{0};
    std::atomic<int> saw_unfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            // All eight threads spin until each of them has started, so they call run_once at
            // about the same moment.
            ready++;
            while (ready.load() < 8) std::this_thread::yield();
            plat::run_once(flag, once_body);
            // A thread that returns from run_once before the body has set g_once_done is counted
            // here.
            if (!g_once_done) saw_unfinished++;
        });
    }
    for (auto &t : threads) t.join();
    // A call made after every thread is joined must not run the body a second time either.
    plat::run_once(flag, once_body);
    EXPECT_EQ(g_once_runs, 1);
    EXPECT_EQ(saw_unfinished.load(), 0);  // nobody returns before the body ends
}

TEST(PlatformLocks, ExclusiveLockSerialises) {
    plat::rw_lock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; k++) {
                // counter is not atomic, so 4 × 20000 = 80000 is reached only if the increments
                // never overlap.
                ASSERT_EQ(lock.lock_exclusive(), 0);
                counter++;
                lock.unlock_exclusive();
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(PlatformLocks, SharedWaitersWakeOnBroadcast) {
    plat::rw_lock lock;
    plat::cond_var cond;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        // Even-numbered threads hold the lock shared and odd ones exclusive. The same flag is
        // passed to wait, telling cond_var which mode to release and take back.
        threads.emplace_back([&, shared = (i % 2 == 0)] {
            if (shared) {
                lock.lock_shared();
            } else {
                lock.lock_exclusive();
            }
            while (!go) cond.wait(lock, shared);
            if (shared) {
                lock.unlock_shared();
            } else {
                lock.unlock_exclusive();
            }
            woken++;
        });
    }
    // The sleep gives every thread time to block in wait. A count of zero shows that none of them
    // got past it early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0);
    lock.lock_exclusive();
    // go is set while holding the exclusive lock, so no waiter can read it between its check and
    // its call to wait and then miss the broadcast.
    go = true;
    cond.wake_all();
    lock.unlock_exclusive();
    for (auto &t : threads) t.join();
    EXPECT_EQ(woken.load(), 4);
}

int thread_body(void *arg) {
    int *value = static_cast<int *>(arg);
    // Priorities and affinity only touch this thread; none of them may fail hard.
    for (int prio : {-1, 0, 1, 2, 3, 7}) plat::thread_apply_priority(prio);
    // The thread is first pinned to processor 0 only, then widened to every reported processor,
    // capped at TESK_MAX_N_THREADS. If hardware_concurrency returns 0, the mask keeps only
    // processor 0.
    bool mask[TESK_MAX_N_THREADS] = {};
    mask[0] = true;
    plat::thread_apply_affinity(mask, TESK_MAX_N_THREADS);
    const unsigned n = std::thread::hardware_concurrency();
    for (unsigned k = 0; k < n && k < TESK_MAX_N_THREADS; k++) mask[k] = true;
    plat::thread_apply_affinity(mask, TESK_MAX_N_THREADS);
    // The return value becomes the exit code that thread_join reports.
    return *value * 2;
}

TEST(PlatformThreads, StartJoinAndExitCode) {
    int values[3] = {5, 20, 21};
    plat::thread_handle threads[3];
    for (int i = 0; i < 3; i++) ASSERT_EQ(plat::thread_start(&threads[i], thread_body, &values[i]), 0);
    for (int i = 0; i < 3; i++) {
        int code = -1;
        // The expected codes are 10, 40 and 42. A successful join also clears valid, which is why
        // a second join on threads[0] must fail.
        ASSERT_EQ(plat::thread_join(&threads[i], &code), 0);
        EXPECT_EQ(code, values[i] * 2);
        EXPECT_FALSE(threads[i].valid);
    }
    int code = -1;
    EXPECT_NE(plat::thread_join(&threads[0], &code), 0);  // already joined
}

TEST(PlatformModules, LoadsSystemLibraryAndFailsCleanly) {
#if defined(_WIN32)
    const char *lib = "kernel32.dll";
    const char *sym = "GetTickCount";
#else
    const char *lib = "libc.so.6";
    const char *sym = "malloc";
#endif
    // The library and symbol names are chosen per platform. On failure, module_error supplies the
    // message shown.
    void *module = plat::module_open(lib);
    ASSERT_NE(module, nullptr) << plat::module_error();
    EXPECT_NE(plat::module_symbol(module, sym), nullptr);
    EXPECT_EQ(plat::module_symbol(module, "tesk_no_such_symbol_anywhere"), nullptr);
    plat::module_close(module);

    // A missing bare name and a path inside a missing directory must both give null. A null module
    // passed to module_symbol and module_close must not crash.
    EXPECT_EQ(plat::module_open("tesk-no-such-backend-library.dll"), nullptr);
    EXPECT_EQ(plat::module_open(fs::temp_directory_path() / "tesk-missing" / "lib.so"), nullptr);
    EXPECT_EQ(plat::module_symbol(nullptr, sym), nullptr);
    plat::module_close(nullptr);
}

TEST(PlatformSystem, ExecutableMemoryProcessor) {
    const fs::path exe = plat::executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::exists(exe)) << exe;
    // rfind with position 0 is a prefix test, so a suffix such as an extension is accepted.
    EXPECT_EQ(exe.filename().u8string().rfind("test_platform", 0), 0u) << exe;

    uint64_t total = 0, available = 0;
    ASSERT_TRUE(plat::memory_status(&total, &available));
    EXPECT_GT(total, 0u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);

    // The name may be empty on Windows but not elsewhere. It must contain no embedded NUL and no
    // trailing space.
    const std::string name = plat::processor_name();
#if !defined(_WIN32)
    EXPECT_FALSE(name.empty());
#endif
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_TRUE(name.empty() || name.back() != ' ');
}

TEST(PlatformMemory, AlignedBlocks) {
    // The sizes include 0 and values that are not multiples of 64. memset writes the whole
    // requested size to show the block is usable; for size 0 it writes nothing.
    for (size_t size : {0, 1, 63, 64, 65, 4097, 1 << 20}) {
        void *p = plat::aligned_malloc(size, 64);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ((uintptr_t)p % 64, 0u) << size;
        memset(p, 0xA5, size);
        plat::aligned_free(p);

        void *q = tesk_aligned_malloc(size);
        ASSERT_NE(q, nullptr) << size;
        EXPECT_EQ((uintptr_t)q % 64, 0u) << size;
        memset(q, 0x5A, size);
        tesk_aligned_free(q, size);
    }
    // tesk_aligned_free takes the size as well, and must accept null with size 0.
    tesk_aligned_free(nullptr, 0);
}

TEST(PlatformText, Utf8ToWide) {
    std::wstring w;
    // Empty input counts as success with empty output, not as a failure.
    ASSERT_TRUE(plat::utf8_to_wide("", &w));
    EXPECT_TRUE(w.empty());
    ASSERT_TRUE(plat::utf8_to_wide("abc", &w));
    EXPECT_EQ(w, L"abc");
    ASSERT_TRUE(
        plat::utf8_to_wide("\xce\xb1\xce\xb2\xce\xb3-\xe2\x82\xac", &w));  // Greek alpha beta gamma, euro
    EXPECT_EQ(w, L"\u03b1\u03b2\u03b3-\u20ac");
    // This code point lies above U+FFFF. Comparing against a wide literal holds whether wchar_t
    // stores it as one unit or as a surrogate pair.
    ASSERT_TRUE(plat::utf8_to_wide("\xf0\x9f\x98\x80", &w));  // outside the basic plane
    EXPECT_EQ(w, std::wstring(L"\U0001F600"));

    const char *invalid[] = {
        "\xff",              // never valid
        "a\x80",             // stray continuation byte
        "\xce",              // cut short
        "\xe2\x82",          // cut short
        "\xce\x41",          // continuation missing
        "\xc0\xaf",          // overlong '/'
        "\xed\xa0\x80",      // encoded surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
    };
    // The pointer is printed instead of the text, so a failure message never contains the invalid
    // bytes.
    for (const char *s : invalid) EXPECT_FALSE(plat::utf8_to_wide(s, &w)) << (const void *)s;

    wchar_t *copy = tesk_utf8_to_wide("\xce\xb1x");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::wstring(copy), L"\u03b1x");
    free(copy);
    // errno is cleared first, so EINVAL afterwards shows that the conversion set it.
    errno = 0;
    EXPECT_EQ(tesk_utf8_to_wide("\xff"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PlatformText, WideToUtf8) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::wstring wide;
        std::string utf8;
        bool round_trips;
    } cases[] = {
        {L"", "", true},
        {L"caf\u00e9.wav", "caf\xc3\xa9.wav", true},
        {L"\u65e5\u672c \u8a9e", "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e", true},
        {L"\U0001F600", "\xf0\x9f\x98\x80", true},  // a surrogate pair in UTF-16
        // Unpaired surrogates: each becomes U+FFFD, the rest of the text stays.
        {std::wstring{L'a', (wchar_t)0xD800, L'b'}, "a" + fffd + "b", false},
        {std::wstring{(wchar_t)0xDC00, L'x'}, fffd + "x", false},
        {std::wstring{L'x', (wchar_t)0xDBFF}, "x" + fffd, false},
        {std::wstring{(wchar_t)0xDC00, (wchar_t)0xD800}, fffd + fffd, false},  // the wrong order
    };
    for (const auto &c : cases) {
        const std::string utf8 = plat::wide_to_utf8(c.wide.c_str());
        EXPECT_EQ(utf8, c.utf8) << c.utf8;
        std::wstring back;
        // The output must be valid UTF-8 even when it holds replacements. Only cases without
        // unpaired surrogates round-trip, because U+FFFD does not convert back into the original
        // surrogate.
        ASSERT_TRUE(plat::utf8_to_wide(utf8.c_str(), &back)) << c.utf8;
        if (c.round_trips) {
            EXPECT_EQ(back, c.wide) << c.utf8;
        }
    }
}

using PlatformFiles = ScratchDir;

TEST_F(PlatformFiles, NonAsciiPathOpens) {
    // "δοκιμή-αβγ.bin": Greek letters, which no single-byte code page of the
    // Windows ANSI API holds together with every other alphabet.
    const std::string path =
        utf8_path("\xce\xb4\xce\xbf\xce\xba\xce\xb9\xce\xbc\xce\xae-\xce\xb1\xce\xb2\xce\xb3.bin");
    // The length of 21 is given explicitly so the embedded NUL does not end the string. The 0xFF
    // byte and the CR LF pair show that "wb" and "rb" pass bytes through untouched.
    const std::string payload("line one\nline two\0\xff\r\n", 21);

    FILE *out = tesk_fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << strerror(errno);
    ASSERT_EQ(fwrite(payload.data(), 1, payload.size(), out), payload.size());
    ASSERT_EQ(fclose(out), 0);

    // The file carries the name given, as the file system lists it.
    bool listed = false;
    for (const auto &entry : fs::directory_iterator(dir_)) {
        // File names are compared as UTF-8, the form in which the name was given.
        if (entry.path().filename().u8string() == fs::u8path(path).filename().u8string()) listed = true;
    }
    EXPECT_TRUE(listed);
    // A matching size shows that nothing was added to the bytes on the way out.
    EXPECT_EQ(fs::file_size(fs::u8path(path)), payload.size());

    FILE *in = tesk_fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr) << strerror(errno);
    EXPECT_EQ(read_all(in), payload);
    fclose(in);
}

TEST_F(PlatformFiles, OpenFailures) {
    errno = 0;
    // An invalid byte in the path gives EINVAL. An invalid mode string is refused the same way.
    EXPECT_EQ(tesk_fopen((utf8_path("bad") + "\xff.txt").c_str(), "wb"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tesk_fopen(utf8_path("ok.txt").c_str(), "w\xce"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The name is valid UTF-8 here, so the ENOENT comes from the open itself, not from the
    // conversion.
    EXPECT_EQ(tesk_fopen(utf8_path("missing-\xce\xb1.txt").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFiles, LossyOpenTakesInvalidUtf8) {
    const std::string payload = "payload";
    const std::string asked = utf8_path("bad") + "\xff.txt";
#if defined(_WIN32)
    // The invalid byte becomes U+FFFD, so this is the file that opens.
    const std::string stored = utf8_path("bad") + "\xef\xbf\xbd.txt";
    FILE *out = tesk_fopen(stored.c_str(), "wb");
#else
    // File names are bytes: the name is used as given.
    FILE *out = fopen(asked.c_str(), "wb");
#endif
    ASSERT_NE(out, nullptr) << strerror(errno);
    fputs(payload.c_str(), out);
    fclose(out);

    // The lossy open must find the stored file on both platforms.
    FILE *in = plat::fopen_utf8_lossy(asked.c_str(), "rb");
    ASSERT_NE(in, nullptr) << strerror(errno);
    EXPECT_EQ(read_all(in), payload);
    fclose(in);
    // The strict open refuses the same name.
    EXPECT_EQ(tesk_fopen(asked.c_str(), "rb"), nullptr);

    // A valid UTF-8 name must open through the lossy path too.
    const std::string greek = utf8_path("\xce\xb1\xce\xb2.txt");
    out = tesk_fopen(greek.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fclose(out);
    in = plat::fopen_utf8_lossy(greek.c_str(), "rb");
    EXPECT_NE(in, nullptr);
    if (in != nullptr) fclose(in);

    // An empty path is refused.
    EXPECT_EQ(plat::fopen_utf8_lossy("", "rb"), nullptr);
    errno = 0;
    // A missing name containing an invalid byte gives ENOENT, not EINVAL: the lossy open does not
    // reject names for their encoding.
    EXPECT_EQ(plat::fopen_utf8_lossy((utf8_path("missing") + "\xff.txt").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFiles, BinaryModeKeepsLineFeeds) {
    // A stream opened in text mode writes CR LF on Windows until switched.
    const std::string path = utf8_path("lines.txt");
    // The file is opened with "w" (text mode) and switched with set_binary_mode before anything is
    // written. Reading back with "rb" then shows each line feed as a single byte.
    FILE *out = tesk_fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    plat::set_binary_mode(out);
    fputs("{\"a\":1}\n{\"b\":2}\n", out);
    fclose(out);
    FILE *in = tesk_fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(read_all(in), "{\"a\":1}\n{\"b\":2}\n");
    fclose(in);
}

// ---- child processes ----

using PlatformProcess = ScratchDir;

TEST_F(PlatformProcess, ArgumentsArriveWholeAndOutputComesBack) {
    // The model path holds a space, quotes and a trailing backslash: split or
    // joined wrongly, it would swallow the "--probe" after it.
    plat::child_process child;
    const std::string err = utf8_path("stderr.txt");
    // The first list element is the program. Standard error goes to the file at err, and
    // from_child reads the child's standard output.
    ASSERT_EQ(plat::process_start(&child, {TESK_TEST_PROGRAM, "--model", "a \"b\" c\\", "--probe"}, err), 0);
    EXPECT_TRUE(child.running);
    EXPECT_GT(child.id, 0);
    ASSERT_NE(child.from_child, nullptr);
    // Output is read to end of file before waiting, so the child cannot block on a full pipe while
    // the parent waits for it to exit.
    const std::string out = read_all(child.from_child);
    // process_wait returns the exit code and clears running.
    EXPECT_EQ(plat::process_wait(&child), 0);
    EXPECT_FALSE(child.running);
    EXPECT_EQ(out.rfind("{\"ok\":true,\"system\":", 0), 0u) << out;
    // The stderr file is created even if the child writes nothing to it.
    EXPECT_TRUE(fs::exists(fs::u8path(err)));
}

TEST_F(PlatformProcess, ExitCodeAndKill) {
    plat::child_process child;
    // No model: the usage error, exit code 2.
    ASSERT_EQ(plat::process_start(&child, {TESK_TEST_PROGRAM}, utf8_path("e1.txt")), 0);
    EXPECT_EQ(plat::process_wait(&child), 2);

    // Server mode waits on its input until killed.
    const std::string model = utf8_path("tiny.bin");
    // The model file is built with the default SpeechModelOptions.
    ASSERT_TRUE(tesk_test::write_bytes(model, tesk_test::speech_model_file(tesk_test::SpeechModelOptions())));
    ASSERT_EQ(plat::process_start(&child, {TESK_TEST_PROGRAM, "--model", model}, utf8_path("e2.txt")), 0);
    char line[4096] = {};
    // fgets blocks until the first line arrives, so the ready line proves the server had started
    // before it is killed.
    ASSERT_NE(fgets(line, sizeof(line), child.from_child), nullptr);
    EXPECT_EQ(std::string(line).rfind("{\"ready\":true,", 0), 0u) << line;
    plat::process_kill(&child);
    // A killed child must not report a zero exit code.
    EXPECT_NE(plat::process_wait(&child), 0);

    // Starting a program that does not exist must return nonzero and leave running false.
    EXPECT_NE(plat::process_start(&child, {utf8_path("no-such-program")}, utf8_path("e3.txt")), 0);
    EXPECT_FALSE(child.running);
}

}  // namespace
