// Log sink and string formatting of the speech engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vadavur-log.h"
#include "vadavur.h"

namespace {

struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;

    // Each message is stored as a level/text pair in arrival order; user_data is the LogCapture
    // registered in the constructor, so the sink must not outlive it.
    static void callback(tesk_log_level level, const char *text, void *user_data) {
        static_cast<LogCapture *>(user_data)->lines.emplace_back((int)level, text);
    }
    LogCapture() { vadavur_set_log_callback(callback, this); }
    // Clearing with null puts the default sink back (the second test checks this), so a later test
    // doesn't write into a destroyed capture.
    ~LogCapture() { vadavur_set_log_callback(nullptr, nullptr); }
};

TEST(SpeechLog, MessagesArriveWholeAroundTheStackBufferSize) {
    LogCapture log;
    // The lengths straddle 1024 and go well past it, so a message longer than any fixed buffer
    // must still arrive in full, not truncated.
    for (size_t len : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 5000u}) {
        const std::string text(len, 'x');
        vadavur_log_emit(TESK_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().first, TESK_LOG_LEVEL_WARN);
        EXPECT_EQ(log.lines.back().second, text) << len;
    }
    vadavur_log_emit_info("%s: loading %d\n", "f", 7);
    EXPECT_EQ(log.lines.back().first, TESK_LOG_LEVEL_INFO);
    EXPECT_EQ(log.lines.back().second, "f: loading 7\n");
}

TEST(SpeechLog, SinkIsHandedToTheTensorLibrary) {
    {
        LogCapture log;
        tesk_log_callback cb = nullptr;
        void *ud = nullptr;
        tesk_log_get(&cb, &ud);
        EXPECT_EQ(cb, &LogCapture::callback);
        EXPECT_EQ(ud, &log);
        // A message raised inside the tensor library reaches the same capture, giving exactly one
        // line.
        TESK_LOG_ERROR("%s: from the library\n", "x");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].second, "x: from the library\n");
    }
    // No callback restores the default sink on both sides.
    tesk_log_callback cb = nullptr;
    // ud starts non-null so the check below proves tesk_log_get really wrote null.
    void *ud = &cb;
    tesk_log_get(&cb, &ud);
    EXPECT_EQ(cb, &vadavur_log_callback_default);
    EXPECT_EQ(ud, nullptr);
}

TEST(SpeechLog, DefaultSinkDropsDebugAndWritesTheRestToStderr) {
    // Resets the sink so the default is in place whatever earlier tests left installed.
    vadavur_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vadavur_log_emit(TESK_LOG_LEVEL_DEBUG, "debug line\n");
    vadavur_log_emit(TESK_LOG_LEVEL_INFO, "info line\n");
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "error line\n");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "info line\nerror line\n");
    EXPECT_EQ(out, "");
}

TEST(SpeechLog, FormatGivesExactLength) {
    EXPECT_EQ(vadavur_format("%s", ""), "");
    EXPECT_EQ(vadavur_format("decoder.blocks.%d.attn.key.weight", 5), "decoder.blocks.5.attn.key.weight");
    const std::string big(100000, 'q');
    const std::string s = vadavur_format("<%s>%d", big.c_str(), 42);
    // 100000 'q' plus '<', '>', '4' and '2' gives 100004 characters.
    EXPECT_EQ(s.size(), big.size() + 4);
    EXPECT_EQ(s, "<" + big + ">42");
}

TEST(SpeechLogDeathTest, AssertionReportsLocationAndAborts) {
    // The pattern expects the macro name, this file's path with a line number, then the failed
    // expression text, with '+' escaped for the regex.
    EXPECT_DEATH(VADAVUR_ASSERT(1 + 1 == 3), "VADAVUR_ASSERT: .*test_speech_log\\.cpp:.*: 1 \\+ 1 == 3");
}

}  // namespace
