// POSIX (Linux) side of the platform layer: clock_gettime, pthreads, dlopen,
// /proc for the memory figures, the processor name and the executable path.
// Priority and affinity are applied on a best-effort basis.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <new>

#include "platform.h"
#include "tesk-impl.h"

namespace tesk::platform {

// ---- clock ---------------------------------------------------------------

int64_t perf_counter() {
    // Reads CLOCK_MONOTONIC, so wall-clock changes do not move it, and folds it into a single
    // nanosecond count. For example, 2 s and 500 ns gives 2000000500.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + (int64_t)ts.tv_nsec;
}

// The counter above is already in nanoseconds, so the rate is fixed. Dividing a difference of two
// perf_counter values by this gives seconds.
int64_t perf_frequency() {
    return 1000000000;
}

// Gives CPU time used by every thread of the process, in seconds. For example, 1 s and 250000000
// ns gives 1.25.
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// ---- run-once ------------------------------------------------------------

static_assert(sizeof(pthread_once_t) <= sizeof(once_flag::state), "once_flag too small");
static_assert(PTHREAD_ONCE_INIT == 0, "a zeroed once_flag must be a fresh pthread_once_t");

// The flag's raw bytes are used as the pthread_once_t itself. fn runs at most once per flag, and a
// concurrent caller blocks until the first call of fn has returned.
void run_once(once_flag &flag, void (*fn)()) {
    pthread_once(reinterpret_cast<pthread_once_t *>(flag.state), fn);
}

// ---- locks and condition variables ---------------------------------------

// Waiting on a condition needs a plain mutex here, so both modes take it.
static_assert(sizeof(pthread_mutex_t) <= 64, "rw_lock storage too small");
static_assert(sizeof(pthread_cond_t) <= 64, "cond_var storage too small");

// Valid only after the constructor has placement-constructed the object in storage.
static pthread_mutex_t *as_mutex(unsigned char *storage) {
    return reinterpret_cast<pthread_mutex_t *>(storage);
}
static pthread_cond_t *as_cond(unsigned char *storage) {
    return reinterpret_cast<pthread_cond_t *>(storage);
}

rw_lock::rw_lock() {
    // The mutex lives inside the object's own storage, so no heap allocation is needed. Null
    // attributes give the default mutex type.
    pthread_mutex_t *m = new (storage_) pthread_mutex_t;
    pthread_mutex_init(m, nullptr);
}
rw_lock::~rw_lock() {
    pthread_mutex_destroy(as_mutex(storage_));
}
// Returns pthread_mutex_lock's error number, which is 0 on success. The other lock calls discard
// their result.
int rw_lock::lock_exclusive() {
    return pthread_mutex_lock(as_mutex(storage_));
}
void rw_lock::unlock_exclusive() {
    pthread_mutex_unlock(as_mutex(storage_));
}
void rw_lock::lock_shared() {
    pthread_mutex_lock(as_mutex(storage_));
}
void rw_lock::unlock_shared() {
    pthread_mutex_unlock(as_mutex(storage_));
}

cond_var::cond_var() {
    pthread_cond_t *c = new (storage_) pthread_cond_t;
    pthread_cond_init(c, nullptr);
}
cond_var::~cond_var() {
    pthread_cond_destroy(as_cond(storage_));
}
// pthread_cond_wait releases the lock's mutex and reacquires it before returning, so the caller
// must hold the lock. A wake-up can be spurious, so callers recheck their condition in a loop.
void cond_var::wait(rw_lock &lock, bool shared) {
    (void)shared;
    pthread_cond_wait(as_cond(storage_), as_mutex(lock.storage_));
}
void cond_var::wake_one() {
    pthread_cond_signal(as_cond(storage_));
}
void cond_var::wake_all() {
    pthread_cond_broadcast(as_cond(storage_));
}

// ---- threads -------------------------------------------------------------

namespace {
// pthread_create passes a single pointer, so the function and its argument travel together in this
// heap record.
struct thread_start_args {
    thread_fn fn;
    void *arg;
};

// Copies the record and then frees it, so the new thread alone owns it. fn's int result travels
// back in the void* return value, which thread_join narrows again.
void *thread_trampoline(void *p) {
    thread_start_args args = *static_cast<thread_start_args *>(p);
    delete static_cast<thread_start_args *>(p);
    return reinterpret_cast<void *>((intptr_t)args.fn(args.arg));
}
}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit a thread_handle");

int thread_start(thread_handle *thread, thread_fn fn, void *arg) {
    // Cleared first so that any failure leaves a handle which thread_join rejects with EINVAL.
    thread->valid = false;
    thread_start_args *args = new (std::nothrow) thread_start_args{fn, arg};
    // With nothrow, an allocation failure becomes an ENOMEM return instead of an exception.
    if (args == nullptr) return ENOMEM;
    pthread_t id;
    const int rc = pthread_create(&id, nullptr, thread_trampoline, args);
    if (rc != 0) {
        // pthread_create failed, so the trampoline never ran and never freed the record; it is
        // freed here instead.
        delete args;
        return rc;
    }
    thread->value = (uintptr_t)id;
    thread->valid = true;
    return 0;
}

int thread_join(thread_handle *thread, int *exit_code) {
    // A handle is joined only once. valid is cleared after a successful join, so a second call
    // returns EINVAL.
    if (!thread->valid) return EINVAL;
    void *result = nullptr;
    const int rc = pthread_join((pthread_t)thread->value, &result);
    if (rc != 0) return rc;
    thread->valid = false;
    // exit_code is optional. The value goes back through intptr_t, mirroring the cast in the
    // trampoline.
    if (exit_code) *exit_code = (int)(intptr_t)result;
    return 0;
}

// Nothing to disable on this side, so it reports success.
int thread_disable_power_throttling() {
    return 0;
}

void thread_apply_priority(int prio) {
    // Linux keeps a nice value per thread; a raise needs the right to do so.
    int nice_value;
    // Maps the level to a nice value, where lower means more CPU. For example, 2 gives -10. A
    // level of 0, or any value not listed, leaves the thread unchanged.
    switch (prio) {
        case -1:
            nice_value = 5;
            break;
        case 1:
            nice_value = -5;
            break;
        case 2:
            nice_value = -10;
            break;
        case 3:
            nice_value = -20;
            break;
        default:
            return;  // normal
    }
    // setpriority takes the kernel thread id, not pthread_self's value. On Linux, PRIO_PROCESS
    // with a thread id changes only that thread.
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    // A failure only warns, and the thread keeps its old priority.
    if (setpriority(PRIO_PROCESS, (id_t)tid, nice_value) != 0) {
        fprintf(stderr, "warn: failed to set thread priority %d : (%d)\n", prio, errno);
    }
}

// Builds the CPU set from the bool mask and ignores entries at or past CPU_SETSIZE. For example,
// {false, true, true} allows CPUs 1 and 2.
void thread_apply_affinity(const bool *mask, size_t n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t k = 0; k < n && k < CPU_SETSIZE; k++) {
        if (mask[k]) CPU_SET(k, &set);
    }
    // The result is ignored: a mask naming no present processor leaves the thread as it was.
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// ---- modules -------------------------------------------------------------

void *module_open(const std::filesystem::path &path) {
    // RTLD_NOW resolves every symbol here, so an unresolved one fails the open rather than a later
    // call. RTLD_LOCAL keeps this library's symbols from serving libraries loaded afterwards. On
    // failure the result is null, and module_error gives the reason.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// A null module yields null without calling dlsym.
void *module_symbol(void *module, const char *name) {
    if (module == nullptr) return nullptr;
    return dlsym(module, name);
}

void module_close(void *module) {
    if (module) dlclose(module);
}

// dlerror reports the latest error and clears it, so a second call in a row returns an empty
// string.
std::string module_error() {
    const char *text = dlerror();
    return text ? std::string(text) : std::string();
}

std::filesystem::path executable_path() {
    std::error_code ec;
    // /proc/self/exe links to the running binary. On any error the result is an empty path.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

// ---- memory and processor ------------------------------------------------

bool memory_status(uint64_t *total, uint64_t *available) {
    // total is physical pages times page size. For example, 4000000 pages of 4096 bytes gives
    // 16384000000.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return false;
    *total = (uint64_t)pages * (uint64_t)page_size;

    // "MemAvailable" counts reclaimable caches too, as the Windows figure does.
    uint64_t avail = 0;
    bool found = false;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    // Each line reads as a key token followed by a number. For example, "MemAvailable: 8000000 kB"
    // gives 8192000000 bytes.
    while (meminfo >> key) {
        uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") {
            avail = kib * 1024;
            found = true;
            break;
        }
        // Skips the rest of the line, including the "kB" unit, so the next read starts at the next
        // key.
        meminfo.ignore(4096, '\n');
    }
    // Without a MemAvailable line, free pages are used instead. That figure leaves out reclaimable
    // caches, so it reads lower.
    if (!found) {
        const long free_pages = sysconf(_SC_AVPHYS_PAGES);
        if (free_pages < 0) return false;
        avail = (uint64_t)free_pages * (uint64_t)page_size;
    }
    *available = avail;
    return true;
}

// Takes the first "model name" line and trims spaces and tabs on both sides, plus a trailing
// carriage return. For example, "model name\t: Foo CPU  " gives "Foo CPU". With no such line, the
// result is empty.
std::string processor_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        if (start == std::string::npos) return {};
        size_t end = line.find_last_not_of(" \t\r");
        return line.substr(start, end + 1 - start);
    }
    return {};
}

// posix_memalign needs alignment to be a power of two and a multiple of sizeof(void*). Otherwise
// it fails, and the result is null.
void *aligned_malloc(size_t size, size_t alignment) {
    void *ptr = nullptr;
    // posix_memalign may hand out null or a unique block for 0 bytes; make it unique.
    if (posix_memalign(&ptr, alignment, size ? size : 1) != 0) return nullptr;
    return ptr;
}

// Blocks from posix_memalign are released with plain free.
void aligned_free(void *ptr) {
    free(ptr);
}

// ---- files and streams ---------------------------------------------------

bool utf8_to_wide(const char *utf8, std::wstring *out) {
    // On invalid input this returns false, and out may hold the characters decoded so far. Lead
    // bytes 0xC0, 0xC1 and 0xF5 and above are rejected outright.
    out->clear();
    const unsigned char *s = reinterpret_cast<const unsigned char *>(utf8);
    while (*s) {
        const unsigned c = *s;
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;  // continuation byte, overlong lead or out of range
        }
        s++;
        for (int i = 0; i < extra; i++, s++) {
            if ((*s & 0xC0) != 0x80) return false;  // also stops at the terminator
            cp = (cp << 6) | (*s & 0x3F);
        }
        // Each sequence length has a lowest legal code point, which rejects overlong forms. For
        // example, E0 80 80 decodes to 0, which is below 0x800, so it fails. Surrogates and values
        // above 0x10FFFF fail too.
        static const uint32_t min_for_length[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Only with a 16-bit wchar_t is the code point split into a surrogate pair. For example,
        // U+1F600 becomes 0xF600, then D83D and DE00.
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back((wchar_t)(0xD800 + (cp >> 10)));
            out->push_back((wchar_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back((wchar_t)cp);
        }
    }
    return true;
}

// Each wchar_t is taken as a whole code point. Values above 0x10FFFF and surrogate values become
// U+FFFD.
std::string wide_to_utf8(const wchar_t *wide) {
    std::string out;
    for (; *wide; wide++) {
        uint32_t cp = (uint32_t)*wide;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            // Two-byte form. For example, U+00E9 gives C3 A9.
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

FILE *fopen_utf8(const char *path, const char *mode) {
    // File names are bytes here; checking them keeps the contract of the
    // Windows side, where invalid UTF-8 cannot be converted.
    std::wstring ignored;
    // Converts only to validate. The wide result is discarded, and fopen receives the original
    // bytes.
    if (!utf8_to_wide(path, &ignored) || !utf8_to_wide(mode, &ignored)) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, mode);
}

FILE *fopen_utf8_lossy(const char *path, const char *mode) {
    // A null or empty path fails with ENOENT before fopen is called. Any other bytes pass through
    // without UTF-8 checks.
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return fopen(path, mode);
}

// POSIX streams make no text/binary distinction, so there is nothing to change.
void set_binary_mode(FILE *stream) {
    (void)stream;
}

// ---- child processes -----------------------------------------------------

int process_start(child_process *child, const std::vector<std::string> &args,
                  const std::string &stderr_path) {
    *child = child_process();
    // child is reset first, so every failure leaves running false, and process_wait then returns
    // -1.
    if (args.empty()) return EINVAL;
    // A write to a child that has died must fail with EPIPE, not end us.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends from leaking into this or any other spawned program.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        return err;
    }
    // dup2 clears close-on-exec on the copies, so only the child's three
    // standard descriptors survive into the program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child's stderr goes to a file that is created or truncated, with mode 0644 before the
    // umask applies.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must be a path. The child inherits the current
    // environment.
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. Otherwise from_child would never see EOF after the child
    // exits, and the child would never see EOF on stdin.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (err != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return err;
    }
    // The streams take over the descriptors, and process_wait's fclose calls close them.
    child->to_child = fdopen(in_pipe[1], "wb");
    child->from_child = fdopen(out_pipe[0], "rb");
    child->id = (int64_t)pid;
    child->running = true;
    return 0;
}

int process_wait(child_process *child) {
    // -1 covers both a child that is not running and an abnormal exit.
    if (!child->running) return -1;
    // Closing the child's stdin first lets a child that reads until EOF finish. Waiting with it
    // still open could block both sides forever.
    if (child->to_child) fclose(child->to_child);
    child->to_child = nullptr;
    int status = 0;
    pid_t r;
    do {
        r = waitpid((pid_t)child->id, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (child->from_child) fclose(child->from_child);
    child->from_child = nullptr;
    child->running = false;
    // A child ended by a signal, such as process_kill's SIGKILL, gives -1. A normal exit gives its
    // status, 0 to 255.
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void process_kill(child_process *child) {
    // Only sends the signal. process_wait is still needed to reap the child and close its streams.
    if (child->running) kill((pid_t)child->id, SIGKILL);
}

}  // namespace tesk::platform
