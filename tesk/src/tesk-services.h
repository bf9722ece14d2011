// Internals of the process-wide services that tests reach directly.
#pragma once

#include <stdint.h>

// ticks * per_second / frequency without overflowing for any tick count that
// the clock can reach: whole seconds and the remainder are scaled separately.
int64_t tesk_ticks_to_units(int64_t ticks, int64_t frequency, int64_t per_second);
