// The operating-system services the library needs, behind one small C++
// interface: clock, run-once, locks and condition variables, threads with
// priority and affinity, module loading, memory and processor figures, files.
// Only platform-posix.cpp and platform-win32.cpp include system headers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::platform {

// ---- clock ---------------------------------------------------------------

// A monotonic high-resolution counter and its ticks per second (always > 0).
int64_t perf_counter();
int64_t perf_frequency();

// Processor time used so far by all threads of the process, in seconds.
double process_cpu_seconds();

// ---- run-once ------------------------------------------------------------

// Zero-initialised (static or value-initialised) storage is a fresh flag.
struct once_flag {
    alignas(8) unsigned char state[8] = {};
};

// Runs fn exactly once per flag, whatever the number of racing callers;
// every caller returns only after fn has completed.
void run_once(once_flag &flag, void (*fn)());

// ---- locks and condition variables ---------------------------------------

// A non-recursive lock with an exclusive and a shared mode. Where the system
// has no shared mode that works with condition variables, shared is exclusive.
class rw_lock {
  public:
    rw_lock();
    ~rw_lock();
    rw_lock(const rw_lock &) = delete;
    rw_lock &operator=(const rw_lock &) = delete;

    int lock_exclusive();  // 0, or the system error code when the lock failed
    void unlock_exclusive();
    void lock_shared();
    void unlock_shared();

  private:
    friend class cond_var;
    alignas(16) unsigned char storage_[64];
};

class cond_var {
  public:
    cond_var();
    ~cond_var();
    cond_var(const cond_var &) = delete;
    cond_var &operator=(const cond_var &) = delete;

    // Atomically releases the lock held in the given mode, sleeps until woken
    // (spurious wake-ups happen), and takes the lock again in that mode.
    void wait(rw_lock &lock, bool shared);
    void wake_one();
    void wake_all();

  private:
    alignas(16) unsigned char storage_[64];
};

// ---- threads -------------------------------------------------------------

typedef int (*thread_fn)(void *arg);

struct thread_handle {
    uintptr_t value = 0;
    bool valid = false;
};

// Starts a thread with the default stack size running fn(arg). Returns 0, or
// the system error code (the handle stays invalid).
int thread_start(thread_handle *thread, thread_fn fn, void *arg);

// Waits without time-out for the thread to end and releases its handle.
// Returns 0 when it ended, else a system error code; stores fn's result.
int thread_join(thread_handle *thread, int *exit_code);

// Priorities of tesk_sched_priority: -1 low, 0 normal, 1 medium, 2 high,
// 3 realtime; other values count as normal. Acts on the calling thread.
// Every priority but low first lifts power throttling of the thread; normal
// changes nothing further. Failures are reported, never fatal.
void thread_apply_priority(int prio);

// Restricts the calling thread to the processors whose mask entry is set
// (n entries). Processors the system cannot address are reported once.
void thread_apply_affinity(const bool *mask, size_t n);

// Asks the system not to slow the calling thread down to save power.
// Returns 0, or the system error code. A no-op where there is no such control.
int thread_disable_power_throttling();

// ---- modules -------------------------------------------------------------

// Loads a dynamic library; null when it cannot be loaded (no error dialog).
void *module_open(const std::filesystem::path &path);
// Address of an exported symbol, or null.
void *module_symbol(void *module, const char *name);
void module_close(void *module);
// Text of the last loading error, where the system keeps one; else empty.
std::string module_error();

// Full path of the running executable; empty when it cannot be found.
std::filesystem::path executable_path();

// ---- memory and processor ------------------------------------------------

// Total and available physical memory in bytes; false when unknown.
bool memory_status(uint64_t *total, uint64_t *available);

// The processor's marketing name; empty when the system does not say.
std::string processor_name();

void *aligned_malloc(size_t size, size_t alignment);  // null on failure
void aligned_free(void *ptr);

// ---- files and streams ---------------------------------------------------

// Strict UTF-8 to the system's wide characters (UTF-16 on Windows, UTF-32
// elsewhere). False on invalid UTF-8 (bad sequence, overlong form, surrogate).
bool utf8_to_wide(const char *utf8, std::wstring *out);

// The system's wide characters (UTF-16 on Windows, UTF-32 elsewhere) in
// UTF-8. Never fails: what has no UTF-8 form (an unpaired surrogate, a value
// past U+10FFFF) becomes U+FFFD, as the system's own conversion makes it.
std::string wide_to_utf8(const wchar_t *wide);

// Opens a file named by a UTF-8 path with a UTF-8 mode. Null on failure, with
// errno set; invalid UTF-8 in either gives EINVAL.
FILE *fopen_utf8(const char *path, const char *mode);

// The same open, but invalid UTF-8 in the path is replaced (U+FFFD on
// Windows), not refused; where file names are bytes the path is used as
// given. Null when the path converts to nothing or the open fails.
FILE *fopen_utf8_lossy(const char *path, const char *mode);

// Stops line-end translation on a standard stream (nothing to do on POSIX).
void set_binary_mode(FILE *stream);

// ---- child processes -----------------------------------------------------

// A program run with its standard input and output on pipes of the caller,
// so a test can hold a conversation with it; its standard error goes to a file.
struct child_process {
    FILE *to_child = nullptr;    // the child's standard input (binary)
    FILE *from_child = nullptr;  // the child's standard output (binary)
    int64_t id = 0;              // the system's process id
    uintptr_t handle = 0;        // the process handle, where the system has one
    bool running = false;
};

// Starts args[0] (a path, UTF-8) with args as its argument list. The caller
// must not be killed by writing to a child that has gone (on POSIX the
// broken-pipe signal is ignored from then on). Returns 0 or a system error code.
int process_start(child_process *child, const std::vector<std::string> &args, const std::string &stderr_path);

// Closes the child's input if still open, waits for the child to end and
// closes its output. The exit code, or -1 when it died of a signal.
int process_wait(child_process *child);

// Ends the child at once (its pipes then report end of file); process_wait
// must still be called.
void process_kill(child_process *child);

}  // namespace tesk::platform
