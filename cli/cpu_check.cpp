// Wording of the start-up processor check for the two builds.
#include "cpu_check.h"

#include <string.h>

bool cli_is_main_build() {
#if defined(__AVX2__)
    return true;
#else
    return false;
#endif
}

std::string cli_unsupported_cpu_message(const char *missing, bool main_build) {
    const std::string feature = missing != nullptr ? missing : "a required feature";
    // Only the main build's own extras (AVX and the rest) make the compat
    // build a way out; a processor without the SSE family runs neither.
    const bool sse_family = missing != nullptr && strncmp(missing, "SSE", 3) == 0;
    if (main_build && !sse_family) {
        return "tesk-vadavur: this processor lacks " + feature + "; use tesk-vadavur-compat\n";
    }
    const std::string program = main_build ? "tesk-vadavur" : "tesk-vadavur-compat";
    return program + ": this processor lacks " + feature + "; this program needs a processor with SSE4.1\n";
}
