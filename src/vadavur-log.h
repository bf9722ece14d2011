// Logging of the speech engine: one process-wide sink (callback plus user
// data) shared with the tensor library, the message emitters, printf-style
// formatting into a std::string and the engine's fatal assertion.
#pragma once

#include <string>

#include "tesk.h"
#include "vadavur.h"

// Writes text to standard error and flushes it; drops debug-level lines.
extern "C" void vadavur_log_callback_default(enum tesk_log_level level, const char *text, void *user_data);

// The sink currently installed (the default one unless replaced).
void vadavur_log_get_sink(tesk_log_callback *log_callback, void **user_data);

// Formats one message and hands it to the sink; the text carries its own
// line end and, by convention, starts with the reporting function's name.
void vadavur_log_emit(enum tesk_log_level level, const char *format, ...) TESK_ATTRIBUTE_FORMAT(2, 3);
void vadavur_log_emit_info(const char *format, ...) TESK_ATTRIBUTE_FORMAT(1, 2);

// printf-style formatting into a new string of exactly the formatted length.
std::string vadavur_format(const char *format, ...) TESK_ATTRIBUTE_FORMAT(1, 2);

// Reports "VADAVUR_ASSERT: file:line: expr" on standard error and aborts.
TESK_NORETURN void vadavur_assert_fail(const char *file, int line, const char *expr);

#define VADAVUR_ASSERT(x)                                      \
    do {                                                       \
        if (!(x)) vadavur_assert_fail(__FILE__, __LINE__, #x); \
    } while (0)
