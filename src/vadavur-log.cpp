// The speech engine's log sink and formatter. The sink is a pair of
// process-wide variables set before any work starts and only read after.
#include "vadavur-log.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

// Starting with the default writer means messages logged before any vadavur_set_log_callback call
// still reach standard error.
tesk_log_callback g_log_callback = vadavur_log_callback_default;
void *g_log_user_data = nullptr;

// Formats into a 1024-byte stack buffer first. vsnprintf returns the full length, so a longer
// message is formatted a second time from the va_copy into a heap buffer of exactly len + 1. The
// copy is needed because the first pass consumes args. A negative length (formatting error) drops
// the message.
void log_emit_valist(tesk_log_level level, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char buffer[1024];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) {
        va_end(copy);
        return;
    }
    // Example: a 1500-character message gives len 1500, fails this test, and is rewritten into a
    // 1501-byte vector.
    if (len < (int)sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else {
        std::vector<char> big((size_t)len + 1, 0);
        vsnprintf(big.data(), big.size(), format, copy);
        g_log_callback(level, big.data(), g_log_user_data);
    }
    va_end(copy);
}

}  // namespace

extern "C" void vadavur_log_callback_default(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level == TESK_LOG_LEVEL_DEBUG) return;
    fputs(text, stderr);
    fflush(stderr);
}

// A null callback restores the default. The same sink is handed to tesk_log_set so the tensor
// library's messages take the same path.
extern "C" void vadavur_set_log_callback(tesk_log_callback log_callback, void *user_data) {
    g_log_callback = log_callback ? log_callback : vadavur_log_callback_default;
    g_log_user_data = user_data;
    tesk_log_set(g_log_callback, g_log_user_data);
}

// Either out-pointer may be null and is then left unwritten.
void vadavur_log_get_sink(tesk_log_callback *log_callback, void **user_data) {
    if (log_callback) *log_callback = g_log_callback;
    if (user_data) *user_data = g_log_user_data;
}

void vadavur_log_emit(tesk_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_emit_valist(level, format, args);
    va_end(args);
}

void vadavur_log_emit_info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_emit_valist(TESK_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

// Two passes: a null-buffer vsnprintf measures the text, then a size + 1 buffer holds it plus the
// terminator. args2 is copied beforehand because the first pass consumes args1. The returned
// string takes size characters, so it excludes the terminator.
std::string vadavur_format(const char *format, ...) {
    va_list args1;
    va_start(args1, format);
    va_list args2;
    va_copy(args2, args1);
    const int size = vsnprintf(nullptr, 0, format, args1);
    va_end(args1);
    VADAVUR_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t)size + 1, 0);
    const int size2 = vsnprintf(buf.data(), (size_t)size + 1, format, args2);
    va_end(args2);
    VADAVUR_ASSERT(size2 == size);
    return std::string(buf.data(), (size_t)size);
}

// stdout is flushed first so earlier ordinary output appears before the assertion text, since
// abort is not required to flush open streams.
void vadavur_assert_fail(const char *file, int line, const char *expr) {
    fflush(stdout);
    fprintf(stderr, "VADAVUR_ASSERT: %s:%d: %s\n", file, line, expr);
    fflush(stderr);
    abort();
}
