// The start-up processor check's message: each build names the right way
// out, and the compat build never sends the user to itself.
#include <gtest/gtest.h>

#include <string>

#include "cpu_check.h"

namespace {

TEST(CliCpuCheck, MessageFitsTheBuild) {
    struct Case {
        const char *missing;
        bool main_build;
        const char *text;
    };
    const Case cases[] = {
        {"AVX2", true, "tesk-vadavur: this processor lacks AVX2; use tesk-vadavur-compat\n"},
        {"BMI2", true, "tesk-vadavur: this processor lacks BMI2; use tesk-vadavur-compat\n"},
        {"SSE4.1", true,
         "tesk-vadavur: this processor lacks SSE4.1; this program needs a processor with SSE4.1\n"},
        {"SSE4.1", false,
         "tesk-vadavur-compat: this processor lacks SSE4.1; this program needs a processor with SSE4.1\n"},
        {"SSSE3", false,
         "tesk-vadavur-compat: this processor lacks SSSE3; this program needs a processor with SSE4.1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.missing) + (c.main_build ? " main" : " compat"));
        EXPECT_EQ(cli_unsupported_cpu_message(c.missing, c.main_build), c.text);
    }
}

TEST(CliCpuCheck, BuildKnowsWhichItIs) {
    EXPECT_EQ(cli_is_main_build(), std::string(TESK_TEST_VARIANT) == "avx2");
    // Whatever the feature, the compat build's message never names the compat build as the cure.
    for (const char *missing : {"AVX", "AVX2", "FMA", "SSE3", "SSE4.1"}) {
        EXPECT_EQ(cli_unsupported_cpu_message(missing, false).find("use tesk-vadavur-compat"),
                  std::string::npos);
    }
}

}  // namespace
