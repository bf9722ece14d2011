// Process-wide services: logging and its callback, the fatal-error reporter,
// status texts, heap allocation, the global lock, version texts, guids and
// the thread-pool parameter record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "tesk.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Keeps the user_data pointer as well, so tests can check that the callback receives the pointer
// registered alongside it.
struct LogLine {
    tesk_log_level level;
    std::string text;
    void *user_data;
};

// Casts user_data back to the vector; it must only be registered with a std::vector<LogLine>
// pointer.
void record_log(tesk_log_level level, const char *text, void *user_data) {
    static_cast<std::vector<LogLine> *>(user_data)->push_back({level, text, user_data});
}

// Routes library log lines into a vector for one test, then restores the default.
class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override { tesk_log_set(record_log, &lines_); }
    // A null callback restores the default, so log lines stop reaching lines_ after the test.
    void TearDown() override { tesk_log_set(nullptr, nullptr); }
    std::vector<LogLine> lines_;
};

using Logging = LogCapture;

TEST_F(Logging, MessagesOfAnyLengthArriveWhole) {
    // 127 characters fit the stack buffer with the terminator, 128 do not.
    for (size_t len : {0, 1, 126, 127, 128, 129, 255, 5000}) {
        lines_.clear();
        const std::string body(len, 'x');
        // The body goes through "%s" so its characters are never read as a format.
        tesk_log_internal(TESK_LOG_LEVEL_WARN, "%s", body.c_str());
        ASSERT_EQ(lines_.size(), 1u) << len;
        EXPECT_EQ(lines_[0].text, body) << len;
        EXPECT_EQ(lines_[0].level, TESK_LOG_LEVEL_WARN);
        // The user data handed to tesk_log_set comes back unchanged on each call.
        EXPECT_EQ(lines_[0].user_data, &lines_);
    }
    lines_.clear();
    // A line past the buffer size is formatted again as a whole; its trailing newline is passed
    // through.
    tesk_log_internal(TESK_LOG_LEVEL_ERROR, "%s: loaded %d of %s\n", "loader", 128,
                      std::string(200, 'y').c_str());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text, "loader: loaded 128 of " + std::string(200, 'y') + "\n");

    lines_.clear();
    tesk_log_info("%s=%d\n", "info", 2);
    // The debug macro reaches the callback in this build, at its own level.
    TESK_LOG_DEBUG("debug\n");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].level, TESK_LOG_LEVEL_INFO);
    EXPECT_EQ(lines_[0].text, "info=2\n");
    EXPECT_EQ(lines_[1].level, TESK_LOG_LEVEL_DEBUG);
}

TEST_F(Logging, C99Conversions) {
    // Windows' older runtime knows neither %zu nor %lld; the library must not use it.
    tesk_log_internal(TESK_LOG_LEVEL_INFO, "%zu|%lld|%" PRId64 "|%6.2f|%s", (size_t)5000000000u, -5LL,
                      INT64_MIN, 3.14159, "end");
    ASSERT_EQ(lines_.size(), 1u);
    // "%6.2f" pads 3.14 to width 6, hence the two leading spaces.
    EXPECT_EQ(lines_[0].text, "5000000000|-5|-9223372036854775808|  3.14|end");
}

TEST_F(Logging, NullFormatLogsNothing) {
    // A null format produces no line at all.
    tesk_log_internal(TESK_LOG_LEVEL_ERROR, nullptr);
    EXPECT_TRUE(lines_.empty());
}

TEST(LoggingDefault, NullCallbackRestoresDefaultAndKeepsUserData) {
    int marker = 0;
    // Sets a callback with null user data, then a null callback with &marker: the default callback
    // comes back, but the new user data is kept.
    tesk_log_set(record_log, nullptr);
    tesk_log_set(nullptr, &marker);
    tesk_log_callback cb = nullptr;
    void *ud = nullptr;
    tesk_log_get(&cb, &ud);
    EXPECT_EQ(cb, &tesk_log_callback_default);
    EXPECT_EQ(ud, &marker);

    ::testing::internal::CaptureStderr();
    tesk_log_internal(TESK_LOG_LEVEL_INFO, "to standard error %d\n", 42);
    // The default callback writes the text exactly as formatted to standard error, with no prefix.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to standard error 42\n");
    tesk_log_set(nullptr, nullptr);
}

using Allocation = LogCapture;

TEST_F(Allocation, ZeroBytesWarnAndGiveNull) {
    // Each zero-byte request returns null and logs one warning; calloc warns whether the count or
    // the element size is zero.
    EXPECT_EQ(tesk_malloc(0), nullptr);
    EXPECT_EQ(tesk_calloc(0, 8), nullptr);
    EXPECT_EQ(tesk_calloc(8, 0), nullptr);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].level, TESK_LOG_LEVEL_WARN);
    EXPECT_EQ(lines_[0].text, "Behavior may be unexpected when allocating 0 bytes for tesk_malloc!\n");
    EXPECT_EQ(lines_[1].text, "Behavior may be unexpected when allocating 0 bytes for tesk_calloc!\n");
    EXPECT_EQ(lines_[2].text, lines_[1].text);

    char *p = (char *)tesk_malloc(100);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 100);
    // Memory from tesk_malloc and tesk_calloc is released with plain free here.
    free(p);
    unsigned char *z = (unsigned char *)tesk_calloc(33, 3);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 99; i++) ASSERT_EQ(z[i], 0);
    free(z);
    // Successful allocations log nothing, so the count stays at the three warnings.
    EXPECT_EQ(lines_.size(), 3u);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer reports the huge requests itself, so the expected message would never
// appear.
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the address sanitizer stops impossible allocations itself"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(AllocationDeathTest, ExhaustionIsFatal) {
    SKIP_UNDER_ASAN();
    // SIZE_MAX / 2 bytes cannot be allocated; the failure ends the process with a message naming
    // the function and ": fatal error".
    EXPECT_DEATH(tesk_malloc(SIZE_MAX / 2),
                 AllOf(HasSubstr("tesk_malloc: failed to allocate"), HasSubstr(": fatal error")));
    EXPECT_DEATH(tesk_calloc(SIZE_MAX / 4, 16),  // the product overflows: calloc must refuse
                 AllOf(HasSubstr("tesk_calloc: failed to allocate"), HasSubstr(": fatal error")));
}

// Counts calls within the dying child process; the "callback 2" check below shows the callback
// runs once.
int g_abort_calls = 0;
void counting_abort_callback(const char *message) {
    fprintf(stderr, "callback %d: [%s]\n", ++g_abort_calls, message);
}

TEST(AbortDeathTest, AssertionWithoutCallbackPrintsLocation) {
    // The assertion reports the line of its own use, which is the next line, inside EXPECT_DEATH.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(TESK_ASSERT(1 + 1 == 3), HasSubstr("test_services.cpp:" + std::to_string(line) +
                                                    ": TESK_ASSERT(1 + 1 == 3) failed\n"));
    EXPECT_DEATH(TESK_ABORT("fatal error"), HasSubstr(": fatal error\n"));
}

TEST(AbortDeathTest, CallbackCalledOnceThenProcessEnds) {
    // Four lines down is the TESK_ASSERT inside the braces.
    const int line = __LINE__ + 4;
    EXPECT_DEATH(
        {
            tesk_set_abort_callback(counting_abort_callback);
            TESK_ASSERT(sizeof(int) == 1);
        },
        AllOf(HasSubstr("callback 1: ["),
              HasSubstr("test_services.cpp:" + std::to_string(line) +
                        ": TESK_ASSERT(sizeof(int) == 1) failed]"),
              Not(HasSubstr("callback 2"))));
}

TEST(AbortDeathTest, LongMessageIsCut) {
    const std::string body(5000, 'z');
    // At least 1900 characters of the 5000 survive, but the message is cut before the full body.
    EXPECT_DEATH(TESK_ABORT("%s", body.c_str()),
                 AllOf(HasSubstr(std::string(1900, 'z')), Not(HasSubstr(body))));
}

TEST(Abort, SetCallbackReturnsPrevious) {
    // The callback set inside the death tests lived only in their child processes, so here the
    // previous callback starts out null.
    EXPECT_EQ(tesk_set_abort_callback(counting_abort_callback), nullptr);
    EXPECT_EQ(tesk_set_abort_callback(nullptr), &counting_abort_callback);
    EXPECT_EQ(tesk_set_abort_callback(nullptr), nullptr);
}

// Values outside -2..1 map to the "unknown" text.
TEST(Status, Texts) {
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {-2, "TESK status: error (failed to allocate memory)"},
        {-1, "TESK status: error (operation failed)"},
        {0, "TESK status: success"},
        {1, "TESK status: warning (operation aborted)"},
        {2, "TESK status: unknown"},
        {-3, "TESK status: unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(tesk_status_to_string((tesk_status)c.status), c.text) << c.status;
}

// Four threads each make 10000 increments of an unguarded long; exactly 40000 shows that no update
// was lost under the lock.
TEST(GlobalLock, SerialisesThreads) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; k++) {
                tesk_global_lock();
                counter++;
                tesk_global_unlock();
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Time, InitFromManyThreadsAndClockUnits) {
    std::vector<std::thread> threads;
    // tesk_time_init is called from 8 threads at once; the clocks must still work afterwards.
    for (int i = 0; i < 8; i++) threads.emplace_back([] { tesk_time_init(); });
    for (auto &t : threads) t.join();
    const int64_t us0 = tesk_time_us();
    const int64_t us1 = tesk_time_us();
    EXPECT_GE(us0, 0);
    EXPECT_GE(us1, us0);
    // tesk_time_ms is read before the later microsecond read, and the + 1 allows for rounding.
    EXPECT_LE(tesk_time_ms(), tesk_time_us() / 1000 + 1);
    EXPECT_GT(tesk_cycles_per_ms(), 0);
    EXPECT_GE(tesk_cycles(), 0);
}

TEST(Identity, VersionTexts) {
    EXPECT_STREQ(tesk_version(), "0.26.0");
    EXPECT_STREQ(tesk_commit(), "unknown");
}

TEST(Identity, GuidMatchesBytewise) {
    tesk_guid a = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                   0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};
    tesk_guid b;
    // b starts as a byte copy of a, then one byte at a time is flipped and restored.
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(tesk_guid_matches(&a, &b));
    for (int byte : {0, 7, 8, 15}) {  // both halves of the 16 bytes count
        b[byte] ^= 1;
        EXPECT_FALSE(tesk_guid_matches(&a, &b)) << byte;
        b[byte] ^= 1;
    }
}

TEST(ThreadpoolParams, DefaultsAndMatching) {
    // The defaults are normal priority, a poll of 50, no strict CPU, not paused and an empty CPU
    // mask.
    tesk_threadpool_params p = tesk_threadpool_params_default(6);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_EQ(p.prio, TESK_SCHED_PRIO_NORMAL);
    EXPECT_EQ(p.poll, 50u);
    EXPECT_FALSE(p.strict_cpu);
    EXPECT_FALSE(p.paused);
    for (bool b : p.cpumask) ASSERT_FALSE(b);

    tesk_threadpool_params q;
    // Filling with 0xff first means init has to set every compared field for the match to hold.
    memset(&q, 0xff, sizeof(q));
    tesk_threadpool_params_init(&q, 6);
    EXPECT_TRUE(tesk_threadpool_params_match(&p, &q));

    q.paused = true;  // not compared
    EXPECT_TRUE(tesk_threadpool_params_match(&p, &q));

    // Builds a fresh default, applies one change and expects the match to fail, so each compared
    // field is tested on its own.
    const auto differs = [&](void (*change)(tesk_threadpool_params &)) {
        tesk_threadpool_params r = tesk_threadpool_params_default(6);
        change(r);
        return !tesk_threadpool_params_match(&p, &r);
    };
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.n_threads = 5; }));
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.prio = TESK_SCHED_PRIO_HIGH; }));
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.poll = 0; }));
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.strict_cpu = true; }));
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.cpumask[0] = true; }));
    // Changing the last mask entry shows that the whole mask is compared, not just its start.
    EXPECT_TRUE(differs([](tesk_threadpool_params &r) { r.cpumask[TESK_MAX_N_THREADS - 1] = true; }));
}

}  // namespace
