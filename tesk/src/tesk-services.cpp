// Process-wide services of the tensor library: heap allocation that stops on
// exhaustion, the process-wide lock, the clock, UTF-8 file opening, version
// texts, graph identities, guids and the thread-pool parameter record.
#include "tesk-services.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <system_error>

#include "platform.h"
#include "tesk-impl.h"

namespace {

// The lock is a function-local static, so it is built on the first call and every caller after
// that shares the same instance.
tesk::platform::rw_lock &global_mutex() {
    // Destroyed at exit like any static object.
    static tesk::platform::rw_lock mutex;
    return mutex;
}

// Create the lock during static initialisation, before main and any thread.
[[maybe_unused]] const bool g_global_mutex_created = (global_mutex(), true);

// g_time_once guards time_setup. g_timer_freq and g_timer_start stay 0 until time_setup runs, and
// every elapsed time is measured from g_timer_start.
tesk::platform::once_flag g_time_once;
int64_t g_timer_freq = 0;
int64_t g_timer_start = 0;

void time_setup() {
    g_timer_freq = tesk::platform::perf_frequency();
    g_timer_start = tesk::platform::perf_counter();
}

int64_t elapsed_ticks() {
    // Set up on demand too: a call before tesk_time_init must not divide by zero.
    tesk_time_init();
    return tesk::platform::perf_counter() - g_timer_start;
}

std::atomic<uint64_t> g_graph_id{1};

}  // namespace

// Worked example: ticks 25, frequency 10 and per_second 1000 give seconds 2 and rest 5, so 2*1000
// + 5*1000/10 = 2500. frequency must be nonzero.
int64_t tesk_ticks_to_units(int64_t ticks, int64_t frequency, int64_t per_second) {
    const int64_t seconds = ticks / frequency;
    const int64_t rest = ticks % frequency;
    return seconds * per_second + rest * per_second / frequency;
}

extern "C" {

// Returns null only for size 0, after a warning. A failed allocation logs its size in MB (3145728
// bytes shows as 3.00) and aborts, so callers asking for a nonzero size need no null check.
void *tesk_malloc(size_t size) {
    if (size == 0) {
        TESK_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tesk_malloc!\n");
        return nullptr;
    }
    void *result = malloc(size);
    if (result == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__, size / (1024.0 * 1024.0));
        TESK_ABORT("fatal error");
    }
    return result;
}

void *tesk_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        TESK_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tesk_calloc!\n");
        return nullptr;
    }
    void *result = calloc(num, size);
    // The logged size is formed in double, so the message cannot wrap even when num * size
    // overflows size_t.
    if (result == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__,
                       (double)num * (double)size / (1024.0 * 1024.0));
        TESK_ABORT("fatal error");
    }
    return result;
}

void *tesk_aligned_malloc(size_t size) {
    // Blocks are 64-byte aligned and are released with tesk_aligned_free, not free.
    return tesk::platform::aligned_malloc(size, 64);
}

// size is accepted but not used, and a null pointer is ignored.
void tesk_aligned_free(void *ptr, size_t size) {
    (void)size;
    if (ptr != nullptr) tesk::platform::aligned_free(ptr);
}

void tesk_global_lock(void) {
    // A nonzero error code from the lock is thrown as std::system_error. Each successful call must
    // be paired with tesk_global_unlock.
    const int err = global_mutex().lock_exclusive();
    if (err != 0) throw std::system_error(err, std::system_category());
}

void tesk_global_unlock(void) {
    global_mutex().unlock_exclusive();
}

void tesk_time_init(void) {
    // Repeated calls go through g_time_once, so the start point stays the one captured by the
    // first run of time_setup.
    tesk::platform::run_once(g_time_once, time_setup);
}

int64_t tesk_time_ms(void) {
    // Milliseconds since the first setup: 2.5 seconds' worth of ticks gives 2500 at any frequency.
    return tesk_ticks_to_units(elapsed_ticks(), g_timer_freq, 1000);
}

int64_t tesk_time_us(void) {
    return tesk_ticks_to_units(elapsed_ticks(), g_timer_freq, 1000000);
}

int64_t tesk_cycles(void) {
    // clock() measures the process's processor time, not wall time, and returns (clock_t)-1 when
    // that time is unavailable.
    return (int64_t)clock();
}

// clock() counts milliseconds on Windows, microseconds on POSIX systems.
int64_t tesk_cycles_per_ms(void) {
    // Integer division: a CLOCKS_PER_SEC of 1000 gives 1, and one of 1000000 gives 1000.
    return CLOCKS_PER_SEC / 1000;
}

wchar_t *tesk_utf8_to_wide(const char *str) {
    std::wstring wide;
    // Null input or a failed conversion returns null with errno set to EINVAL.
    if (str == nullptr || !tesk::platform::utf8_to_wide(str, &wide)) {
        errno = EINVAL;
        return nullptr;
    }
    // The buffer comes from tesk_malloc, which uses malloc, so the caller releases it with free.
    // An empty string still asks for one wchar_t for the terminator, so the zero-size case is
    // never reached.
    wchar_t *result = (wchar_t *)tesk_malloc((wide.size() + 1) * sizeof(wchar_t));
    // The copy includes the terminating wide null.
    memcpy(result, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return result;
}

FILE *tesk_fopen(const char *fname, const char *mode) {
    if (fname == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Both names are UTF-8. Null for either argument returns null with errno set to EINVAL.
    return tesk::platform::fopen_utf8(fname, mode);
}

uint64_t tesk_next_graph_id(void) {
    // fetch_add returns the previous value, so the first call yields 1 and each later call, from
    // any thread, yields one more.
    return g_graph_id.fetch_add(1);
}

bool tesk_guid_matches(tesk_guid_t guid_a, tesk_guid_t guid_b) {
    uint64_t a[2], b[2];
    // memcpy reads the guid bytes without any alignment requirement before the two 64-bit
    // comparisons.
    memcpy(a, guid_a, sizeof(a));
    memcpy(b, guid_b, sizeof(b));
    return a[0] == b[0] && a[1] == b[1];
}

const char *tesk_version(void) {
    return "0.26.0";
}

const char *tesk_commit(void) {
    return "unknown";
}

// Every field that tesk_threadpool_params_match compares is set here, so two records initialised
// with the same thread count match.
void tesk_threadpool_params_init(tesk_threadpool_params *p, int n_threads) {
    memset(p->cpumask, 0, sizeof(p->cpumask));
    p->n_threads = n_threads;
    p->prio = TESK_SCHED_PRIO_NORMAL;
    p->poll = 50;
    p->strict_cpu = false;
    p->paused = false;
}

tesk_threadpool_params tesk_threadpool_params_default(int n_threads) {
    tesk_threadpool_params p;
    tesk_threadpool_params_init(&p, n_threads);
    return p;
}

// paused is not compared, so records that differ only in paused count as a match.
bool tesk_threadpool_params_match(const tesk_threadpool_params *p0, const tesk_threadpool_params *p1) {
    if (p0->n_threads != p1->n_threads) return false;
    if (p0->prio != p1->prio) return false;
    if (p0->poll != p1->poll) return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, sizeof(p0->cpumask)) == 0;
}

}  // extern "C"
