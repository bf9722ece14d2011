// Log capture shared by the model-loader fuzz targets: keeps the engine's log
// lines out of the fuzzer's output and tells whether a failure was reported.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "tesk.h"
#include "vadavur.h"

namespace fuzz_log {

struct capture {
    int errors = 0;           // error lines seen
    bool bad_prefix = false;  // an error line not naming the reporting function
};

inline capture &current() {
    static capture c;
    return c;
}

inline void record(enum tesk_log_level level, const char *text, void *) {
    if (level != TESK_LOG_LEVEL_ERROR) return;
    capture &c = current();
    c.errors++;
    // Every failure line starts with the reporting function's name.
    if (text == nullptr || (strncmp(text, "vadavur_", 8) != 0 && strncmp(text, "tesk_", 5) != 0))
        c.bad_prefix = true;
}

// Stops the run when a load failed without an error line, or an error line
// does not name the function that reported it.
inline void check(bool loaded) {
    const capture &c = current();
    if (!loaded && c.errors == 0) abort();
    if (c.bad_prefix) abort();
}

// Installs the capture once and clears what an earlier input left.
inline void reset() {
    static bool installed = false;
    if (!installed) {
        vadavur_set_log_callback(record, nullptr);
        installed = true;
    }
    current() = capture();
}

}  // namespace fuzz_log
