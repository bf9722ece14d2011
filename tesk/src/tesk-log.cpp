// Logging, the fatal-error reporter and the status texts.
#include <stdarg.h>
#include <stdlib.h>

#include "tesk-impl.h"

namespace {
// The sink that every formatted message reaches; tesk_log_set swaps a null callback for the stderr
// writer, so calls through it never see null.
tesk_log_callback g_log_callback = tesk_log_callback_default;
void *g_log_user_data = nullptr;
// While null, tesk_abort prints the message to stderr itself before aborting.
tesk_abort_callback g_abort_callback = nullptr;

// Formats into a 128-byte stack buffer first and only goes to the heap when the text does not fit.
// For example, a 300-character message makes vsnprintf return 300 after writing 127 characters, so
// calloc(301) is called and a second pass writes all 300.
void log_valist(tesk_log_level level, const char *format, va_list args) {
    if (format == nullptr) return;
    va_list copy;
    // The first vsnprintf consumes args, so the second pass needs its own copy made before that
    // first pass.
    va_copy(copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // A negative length is a formatting error: nothing is logged, and the copy is still released.
    if (len < 0) {
        va_end(copy);
        return;
    }
    // len leaves out the terminator, so a 128-character text does not fit and takes the heap path.
    if (len < (int)sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else {
        char *big = (char *)calloc((size_t)len + 1, 1);
        if (big != nullptr) {
            vsnprintf(big, (size_t)len + 1, format, copy);
            big[len] = 0;
            g_log_callback(level, big, g_log_user_data);
            free(big);
        } else {
            // Out of heap: hand over the cut text rather than nothing.
            g_log_callback(level, buffer, g_log_user_data);
        }
    }
    va_end(copy);
}
}  // namespace

extern "C" {

// Level and user data are ignored; the flush makes each message appear at once.
void tesk_log_callback_default(tesk_log_level level, const char *text, void *user_data) {
    (void)level;
    (void)user_data;
    fputs(text, stderr);
    fflush(stderr);
}

// Null restores the default writer; user_data is stored as given in both cases.
void tesk_log_set(tesk_log_callback log_callback, void *user_data) {
    g_log_callback = log_callback ? log_callback : tesk_log_callback_default;
    g_log_user_data = user_data;
}

// Either out pointer may be null to skip that value.
void tesk_log_get(tesk_log_callback *log_callback, void **user_data) {
    if (log_callback) *log_callback = g_log_callback;
    if (user_data) *user_data = g_log_user_data;
}

void tesk_log_internal(tesk_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_valist(level, format, args);
    va_end(args);
}

void tesk_log_info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_valist(TESK_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

// Returns the previous callback so a caller can put it back; passing null brings back the plain
// stderr print.
tesk_abort_callback tesk_set_abort_callback(tesk_abort_callback callback) {
    tesk_abort_callback previous = g_abort_callback;
    g_abort_callback = callback;
    return previous;
}

// The "file:line: " prefix and the message share one 2048-byte buffer, so longer text is cut.
// stdout is flushed first so that output written before the abort is not lost.
void tesk_abort(const char *file, int line, const char *format, ...) {
    fflush(stdout);
    char message[2048];
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    // snprintf returns the length it wanted, not what it wrote. A very long file name would put
    // message + offset past the end, so offset is clamped to 2047, which leaves room only for the
    // terminator.
    if (offset < 0) offset = 0;
    if (offset > (int)sizeof(message) - 1) offset = (int)sizeof(message) - 1;
    va_list args;
    va_start(args, format);
    vsnprintf(message + offset, sizeof(message) - (size_t)offset, format, args);
    va_end(args);
    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
    }
    // Reached even after the callback returns, so tesk_abort never returns to its caller.
    abort();
}

// Any value other than the four listed maps to the "unknown" text; every string is a literal and
// must not be freed.
const char *tesk_status_to_string(tesk_status status) {
    switch (status) {
        case TESK_STATUS_ALLOC_FAILED: return "TESK status: error (failed to allocate memory)";
        case TESK_STATUS_FAILED: return "TESK status: error (operation failed)";
        case TESK_STATUS_SUCCESS: return "TESK status: success";
        case TESK_STATUS_ABORTED: return "TESK status: warning (operation aborted)";
    }
    return "TESK status: unknown";
}

}  // extern "C"
