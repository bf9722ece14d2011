// Windows side of the platform layer: performance counter, one-time
// initialisation, slim reader/writer locks and condition variables, threads
// with priority, affinity and power-throttling control, module loading, the
// global memory status, the registry's processor name and wide-path files.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <atomic>
#include <new>
#include <vector>

#include "platform.h"
#include "tesk-impl.h"

namespace tesk::platform {

// ---- clock ---------------------------------------------------------------

int64_t perf_counter() {
    // Raw ticks. Their unit comes from perf_frequency.
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (int64_t)t.QuadPart;
}

// Ticks per second. For example, 10000000 means each tick is 100 ns.
int64_t perf_frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (int64_t)f.QuadPart;
}

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    // If the times cannot be read, the result is 0.0.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    // Both in units of 100 ns.
    const auto ticks = [](const FILETIME &t) {
        // Joins the two 32-bit halves. For example, 30000000 ticks times 1e-7 gives 3.0 seconds.
        return ((uint64_t)t.dwHighDateTime << 32) | (uint64_t)t.dwLowDateTime;
    };
    return (double)(ticks(kernel) + ticks(user)) * 1e-7;
}

// ---- run-once ------------------------------------------------------------

static_assert(sizeof(INIT_ONCE) <= sizeof(once_flag::state), "once_flag too small");

namespace {
// The function pointer arrives in the void* parameter, copied by memcpy rather than cast between
// function and data pointers. Returning TRUE marks the initialisation as done.
BOOL CALLBACK run_once_callback(PINIT_ONCE, PVOID parameter, PVOID *) {
    void (*fn)();
    memcpy(&fn, &parameter, sizeof(fn));
    fn();
    return TRUE;
}
}  // namespace

void run_once(once_flag &flag, void (*fn)()) {
    // A zeroed INIT_ONCE is the static initial state.
    void *parameter;
    memcpy(&parameter, &fn, sizeof(parameter));
    // fn runs at most once per flag, and concurrent callers block until that run has finished.
    InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(flag.state), run_once_callback, parameter, nullptr);
}

// ---- locks and condition variables ---------------------------------------

static_assert(sizeof(SRWLOCK) <= 64, "rw_lock storage too small");
static_assert(sizeof(CONDITION_VARIABLE) <= 64, "cond_var storage too small");

static SRWLOCK *as_srw(unsigned char *storage) {
    return reinterpret_cast<SRWLOCK *>(storage);
}
static CONDITION_VARIABLE *as_cv(unsigned char *storage) {
    return reinterpret_cast<CONDITION_VARIABLE *>(storage);
}

rw_lock::rw_lock() {
    // The lock is placement-constructed in the object's own storage and then initialised.
    InitializeSRWLock(new (storage_) SRWLOCK);
}
rw_lock::~rw_lock() {}  // a slim lock holds no resources
// Always returns 0, to match the POSIX side's error-number result.
int rw_lock::lock_exclusive() {
    AcquireSRWLockExclusive(as_srw(storage_));
    return 0;
}
void rw_lock::unlock_exclusive() {
    ReleaseSRWLockExclusive(as_srw(storage_));
}
void rw_lock::lock_shared() {
    AcquireSRWLockShared(as_srw(storage_));
}
void rw_lock::unlock_shared() {
    ReleaseSRWLockShared(as_srw(storage_));
}

cond_var::cond_var() {
    InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
}
cond_var::~cond_var() {}
// The mode flag must match how the caller holds the lock: shared or exclusive (0). INFINITE means
// no timeout, and the result is not checked.
void cond_var::wait(rw_lock &lock, bool shared) {
    SleepConditionVariableSRW(as_cv(storage_), as_srw(lock.storage_), INFINITE,
                              shared ? CONDITION_VARIABLE_LOCKMODE_SHARED : 0);
}
void cond_var::wake_one() {
    WakeConditionVariable(as_cv(storage_));
}
void cond_var::wake_all() {
    WakeAllConditionVariable(as_cv(storage_));
}

// ---- threads -------------------------------------------------------------

namespace {
struct thread_start_args {
    thread_fn fn;
    void *arg;
};

// Copies the record and then frees it. fn's int result becomes the thread's exit code, which
// thread_join reads back.
DWORD WINAPI thread_trampoline(LPVOID p) {
    thread_start_args args = *static_cast<thread_start_args *>(p);
    delete static_cast<thread_start_args *>(p);
    return (DWORD)args.fn(args.arg);
}

// Not every header set declares the power-throttling control; its layout is fixed.
struct power_throttling_state {
    // version must be kPowerThrottlingVersion. control_mask picks the policies this call sets, and
    // state_mask gives their values.
    ULONG version;
    ULONG control_mask;
    ULONG state_mask;
};
const int kThreadPowerThrottling = 3;  // THREAD_INFORMATION_CLASS value
const ULONG kPowerThrottlingVersion = 1;
const ULONG kPowerThrottlingExecutionSpeed = 0x1;

typedef BOOL(WINAPI *set_thread_information_fn)(HANDLE, int, LPVOID, DWORD);

// Looked up at run time so that the program still starts on systems without it.
set_thread_information_fn set_thread_information() {
    // The local static is initialised once in a thread-safe way. It is null when kernel32 lacks
    // the function.
    static const set_thread_information_fn fn = []() -> set_thread_information_fn {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return nullptr;
        FARPROC proc = GetProcAddress(kernel, "SetThreadInformation");
        // Casts through void(*)(void) to turn the FARPROC into the typed pointer.
        return reinterpret_cast<set_thread_information_fn>(reinterpret_cast<void (*)(void)>(proc));
    }();
    return fn;
}
}  // namespace

int thread_start(thread_handle *thread, thread_fn fn, void *arg) {
    thread->valid = false;
    thread_start_args *args = new (std::nothrow) thread_start_args{fn, arg};
    // Errors on this side are Win32 codes, not errno values.
    if (args == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    HANDLE h = CreateThread(nullptr, 0, thread_trampoline, args, 0, nullptr);
    if (h == nullptr) {
        const int err = (int)GetLastError();
        delete args;
        return err;
    }
    // The handle stays open until thread_join closes it.
    thread->value = (uintptr_t)h;
    thread->valid = true;
    return 0;
}

int thread_join(thread_handle *thread, int *exit_code) {
    if (!thread->valid) return ERROR_INVALID_HANDLE;
    HANDLE h = (HANDLE)thread->value;
    const DWORD rc = WaitForSingleObject(h, INFINITE);
    // WAIT_FAILED maps to GetLastError, and any other result is returned as is. The handle stays
    // valid, so the join can be retried.
    if (rc != WAIT_OBJECT_0) return rc == WAIT_FAILED ? (int)GetLastError() : (int)rc;
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    thread->valid = false;
    if (exit_code) *exit_code = (int)code;
    return 0;
}

int thread_disable_power_throttling() {
    set_thread_information_fn fn = set_thread_information();
    if (fn == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
    // Execution speed is named in control_mask with state 0, which turns that throttling off for
    // this thread.
    power_throttling_state state = {kPowerThrottlingVersion, kPowerThrottlingExecutionSpeed, 0};
    if (!fn(GetCurrentThread(), kThreadPowerThrottling, &state, sizeof(state))) return (int)GetLastError();
    return 0;
}

void thread_apply_priority(int prio) {
    int win_prio;
    switch (prio) {
        case -1:
            win_prio = THREAD_PRIORITY_BELOW_NORMAL;
            break;
        case 1:
            win_prio = THREAD_PRIORITY_ABOVE_NORMAL;
            break;
        case 2:
            win_prio = THREAD_PRIORITY_HIGHEST;
            break;
        case 3:
            win_prio = THREAD_PRIORITY_TIME_CRITICAL;
            break;
        default:
            win_prio = THREAD_PRIORITY_NORMAL;
            break;
    }
    // Every level except -1 tries to disable throttling first, including normal. If that fails,
    // the function returns without setting any priority.
    if (prio != -1) {
        const int err = thread_disable_power_throttling();
        if (err != 0) {
            TESK_LOG_DEBUG("failed to disable thread power throttling %d : (%d)\n", prio, err);
            return;
        }
    }
    // Normal needs no SetThreadPriority call.
    if (win_prio == THREAD_PRIORITY_NORMAL) return;
    if (!SetThreadPriority(GetCurrentThread(), win_prio)) {
        fprintf(stderr, "warn: failed to set thread priority %d : (%d)\n", prio, (int)GetLastError());
    }
}

void thread_apply_affinity(const bool *mask, size_t n) {
    // Packs the mask into 64 bits. For example, {true, false, true} gives 0b101 = 5. Indexes from
    // 64 up are dropped, with one warning per process set through the atomic exchange.
    uint64_t bits = 0;
    bool beyond = false;
    for (size_t k = 0; k < n; k++) {
        if (!mask[k]) continue;
        if (k < 64) {
            bits |= (uint64_t)1 << k;
        } else {
            beyond = true;
        }
    }
    static std::atomic<bool> warned{false};
    if (beyond && !warned.exchange(true)) {
        fprintf(stderr, "warn: setting thread-affinity for > 64 CPUs isn't supported on windows!\n");
    }
    (void)SetThreadAffinityMask(GetCurrentThread(), (DWORD_PTR)bits);
}

// ---- modules -------------------------------------------------------------

namespace {
// Keeps the system from showing an error dialog for a library that cannot load.
struct quiet_errors {
    UINT old_mode;
    // Adds SEM_FAILCRITICALERRORS and restores the old mode on destruction. The mode is
    // process-wide, so other threads see it meanwhile.
    quiet_errors() : old_mode(GetErrorMode()) { SetErrorMode(old_mode | SEM_FAILCRITICALERRORS); }
    ~quiet_errors() { SetErrorMode(old_mode); }
};
}  // namespace

void *module_open(const std::filesystem::path &path) {
    quiet_errors quiet;
    // filesystem::path is wide on this platform, so LoadLibraryW takes it directly.
    return (void *)LoadLibraryW(path.c_str());
}

void *module_symbol(void *module, const char *name) {
    if (module == nullptr) return nullptr;
    quiet_errors quiet;
    FARPROC proc = GetProcAddress((HMODULE)module, name);
    return reinterpret_cast<void *>(proc);
}

void module_close(void *module) {
    if (module) FreeLibrary((HMODULE)module);
}

// Always empty; failure details are not recorded here.
std::string module_error() {
    return std::string();
}

std::filesystem::path executable_path() {
    // Starts at MAX_PATH and doubles whenever the name fills the buffer, which signals truncation:
    // 260, 520 and so on.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD len = GetModuleFileNameW(nullptr, buffer.data(), (DWORD)buffer.size());
        if (len == 0) return {};
        if (len < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), len));
        if (buffer.size() >= 32768) return {};  // the longest path the system allows
        buffer.resize(buffer.size() * 2);
    }
}

// ---- memory and processor ------------------------------------------------

bool memory_status(uint64_t *total, uint64_t *available) {
    MEMORYSTATUSEX status;
    // dwLength must be set before the call.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return false;
    *total = status.ullTotalPhys;
    *available = status.ullAvailPhys;
    return true;
}

std::string processor_name() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return {};
    }
    std::string name;
    DWORD size = 0;
    // The first query only measures the value in bytes. One extra wchar_t keeps a terminator even
    // if the stored value lacks one. For example, 40 bytes gives 21 characters.
    if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        size > 0) {
        std::wstring wide(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = size;
        if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(&wide[0]), &got) == ERROR_SUCCESS) {
            // Cuts at the first null, dropping the stored terminator and the spare character.
            wide.resize(wcsnlen(wide.c_str(), wide.size()));
            name = wide_to_utf8(wide.c_str());
        }
    }
    RegCloseKey(key);
    return name;
}

void *aligned_malloc(size_t size, size_t alignment) {
    // A size of 0 becomes 1, as on the POSIX side. alignment must be a power of two.
    return _aligned_malloc(size ? size : 1, alignment);
}

void aligned_free(void *ptr) {
    // Blocks from _aligned_malloc must go back through _aligned_free, not free.
    _aligned_free(ptr);
}

// ---- files and streams ---------------------------------------------------

bool utf8_to_wide(const char *utf8, std::wstring *out) {
    out->clear();
    // The first call measures (terminator included), the second converts.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail. An empty string gives n = 1 and an empty
    // result.
    if (n <= 0) return false;
    std::wstring wide((size_t)n, L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], n) != n) return false;
    // Drops the terminator that n counted.
    wide.resize((size_t)n - 1);
    *out = std::move(wide);
    return true;
}

std::string wide_to_utf8(const wchar_t *wide) {
    // Without WC_ERR_INVALID_CHARS the system writes U+FFFD for an unpaired
    // surrogate. The measured length includes the terminator.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // An empty input and a conversion failure both give an empty string.
    if (n <= 1) return {};
    std::string out((size_t)n, '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr) != n) return {};
    out.resize((size_t)n - 1);
    return out;
}

FILE *fopen_utf8(const char *path, const char *mode) {
    std::wstring wpath, wmode;
    // Invalid UTF-8 sets EINVAL, as on the POSIX side.
    if (!utf8_to_wide(path, &wpath) || !utf8_to_wide(mode, &wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    // _wfopen opens non-ASCII names independently of the active code page.
    return _wfopen(wpath.c_str(), wmode.c_str());
}

FILE *fopen_utf8_lossy(const char *path, const char *mode) {
    std::wstring wmode;
    // The mode is checked strictly, while the path below is converted lossily.
    if (path == nullptr || !utf8_to_wide(mode, &wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    // Without MB_ERR_INVALID_CHARS the system replaces bad sequences by
    // U+FFFD. The measured length includes the terminator.
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (n <= 1) {
        // n == 1 means an empty path, which gives ENOENT as on the POSIX side. n == 0 means the
        // conversion failed, which gives EINVAL.
        errno = n == 1 ? ENOENT : EINVAL;
        return nullptr;
    }
    std::wstring wpath((size_t)n, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, &wpath[0], n) != n) {
        errno = EINVAL;
        return nullptr;
    }
    wpath.resize((size_t)n - 1);
    return _wfopen(wpath.c_str(), wmode.c_str());
}

void set_binary_mode(FILE *stream) {
    // Flushes before switching, so buffered output is written under the old mode. Binary mode
    // turns off CRLF translation.
    fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

// ---- child processes -----------------------------------------------------

namespace {
// One argument quoted so that the child's command-line parser gives it back
// unchanged: backslashes count only before a double quote.
void append_quoted_argument(std::wstring &line, const std::wstring &arg) {
    line.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Doubles the pending backslashes and adds one more to escape the quote. For example, x\"
        // becomes "x\\\"".
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    // Trailing backslashes are doubled so that the closing quote is not escaped.
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}
}  // namespace

int process_start(child_process *child, const std::vector<std::string> &args,
                  const std::string &stderr_path) {
    *child = child_process();
    if (args.empty()) return ERROR_INVALID_PARAMETER;
    std::wstring line, wide, werr;
    // Every argument is quoted. Invalid UTF-8 fails before any handle is created.
    for (size_t i = 0; i < args.size(); i++) {
        if (!utf8_to_wide(args[i].c_str(), &wide)) return ERROR_INVALID_PARAMETER;
        if (i > 0) line.push_back(L' ');
        append_quoted_argument(line, wide);
    }
    // args[0] is converted again to serve as the application name. With an application name given,
    // CreateProcessW does not search PATH.
    if (!utf8_to_wide(args[0].c_str(), &wide) || !utf8_to_wide(stderr_path.c_str(), &werr)) {
        return ERROR_INVALID_PARAMETER;
    }

    SECURITY_ATTRIBUTES inherit = {};
    inherit.nLength = sizeof(inherit);
    // Handles are made inheritable so the child receives its pipe ends and the stderr file.
    inherit.bInheritHandle = TRUE;
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return (int)GetLastError();
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        const int err = (int)GetLastError();
        CloseHandle(in_read);
        CloseHandle(in_write);
        return err;
    }
    // Our ends stay with us: a child holding them would keep the pipes open.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    // If the file cannot be created, the child starts with a null stderr.
    HANDLE err_file = CreateFileW(werr.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = err_file != INVALID_HANDLE_VALUE ? err_file : nullptr;
    PROCESS_INFORMATION pi = {};
    // Passing TRUE hands every inheritable handle to the child. The command line goes in as a
    // writable buffer, because CreateProcessW may modify it.
    const BOOL ok =
        CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const int err = ok ? 0 : (int)GetLastError();
    // The parent drops the child's ends, so EOF reaches each side when the other closes.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (err_file != INVALID_HANDLE_VALUE) CloseHandle(err_file);
    if (!ok) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        return err;
    }
    // Only the process handle is kept; the thread handle is closed at once.
    CloseHandle(pi.hThread);
    // _open_osfhandle hands the pipe handle to a C runtime descriptor, so fclose in process_wait
    // closes it.
    const int in_fd = _open_osfhandle((intptr_t)in_write, _O_WRONLY | _O_BINARY);
    const int out_fd = _open_osfhandle((intptr_t)out_read, _O_RDONLY | _O_BINARY);
    child->to_child = in_fd >= 0 ? _fdopen(in_fd, "wb") : nullptr;
    child->from_child = out_fd >= 0 ? _fdopen(out_fd, "rb") : nullptr;
    child->id = (int64_t)pi.dwProcessId;
    // The process handle serves process_wait and process_kill, and process_wait closes it.
    child->handle = (uintptr_t)pi.hProcess;
    child->running = true;
    return 0;
}

int process_wait(child_process *child) {
    if (!child->running) return -1;
    // Closing the child's stdin first lets a child reading until EOF finish before the wait.
    if (child->to_child) fclose(child->to_child);
    child->to_child = nullptr;
    HANDLE process = (HANDLE)child->handle;
    // Blocks until the child exits; the result is not checked.
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const BOOL ok = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (child->from_child) fclose(child->from_child);
    child->from_child = nullptr;
    child->running = false;
    // A child ended by process_kill reports exit code 1.
    return ok ? (int)code : -1;
}

void process_kill(child_process *child) {
    // Exit code 1. process_wait is still needed to close the handle and the streams.
    if (child->running) TerminateProcess((HANDLE)child->handle, 1);
}

}  // namespace tesk::platform
