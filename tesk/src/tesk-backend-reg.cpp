// Process-wide backend registry: the registered backend families with the
// library each came from, and the flat list of all their devices; lookups by
// index, name and device type, backend creation on a chosen device, and the
// loading and unloading of backend families from dynamic libraries.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "tesk-backend-impl.h"
#include "tesk-cpu.h"

namespace {

namespace fs = std::filesystem;

// Backend libraries: "tesk-" + name (+ "-" + variant) + this extension.
#if defined(_WIN32)
const char *const module_extension = ".dll";
#else
// Every platform other than Windows, macOS included, takes this branch, so all of them look for
// ".so" files.
const char *const module_extension = ".so";
#endif

// Exports a backend library provides: its registry, and optionally a score
// (0: cannot run on this machine; higher is better).
typedef tesk_backend_reg_t (*backend_init_t)(void);
typedef int32_t (*backend_score_t)(void);

void *tesk_backend_dl_open(const fs::path &path) {
    return tesk::platform::module_open(path);
}

void *tesk_backend_dl_symbol(void *handle, const char *name) {
    return tesk::platform::module_symbol(handle, name);
}

void tesk_backend_dl_close(void *handle) {
    tesk::platform::module_close(handle);
}

std::string tesk_backend_dl_error() {
    return tesk::platform::module_error();
}

// UTF-8 text of a path for the log; empty when it cannot be converted.
std::string tesk_backend_path_to_utf8(const fs::path &path) {
    // u8string can throw on conversion or allocation. Catching everything means building a log
    // message never throws, at the cost of an empty name in the text.
    try {
        const auto u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        return std::string();
    }
}

// A path named in UTF-8; false when the text is not valid UTF-8.
bool path_from_utf8(const char *utf8, fs::path *out) {
    // The wide string serves only as a validity check and is thrown away; u8path below is what
    // builds the path.
    std::wstring checked;
    if (!tesk::platform::utf8_to_wide(utf8, &checked)) return false;
    try {
        *out = fs::u8path(utf8);
    } catch (...) {
        return false;
    }
    return true;
}

// Libraries are always opened by a full path, so that the system's own
// library search (which may include the working directory) never picks one.
fs::path full_path(const fs::path &path) {
    // The error_code overload keeps failures from throwing. An empty result makes load_backend
    // skip the open and report a load failure.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? fs::path() : abs;
}

// One registered family. The handle is what unload_backend closes, so compiled-in families, which
// have a null handle, are never unmapped.
struct tesk_backend_reg_entry {
    tesk_backend_reg_t reg;
    void *handle;  // dynamic library the registry came from; null when compiled in
};

struct tesk_backend_registry {
    std::vector<tesk_backend_reg_entry> backends;  // registration order, each at most once
    std::vector<tesk_backend_dev_t> devices;       // registration order, each at most once

    // The CPU family is registered before anything can be loaded, so its devices come first in
    // devices. That also makes it the answer of tesk_backend_dev_by_type for CPU whenever it has
    // such a device.
    tesk_backend_registry() {
        // Families compiled into the program register here.
        register_backend(tesk_backend_cpu_reg(), nullptr);
    }

    ~tesk_backend_registry() {
        // Libraries stay mapped until the process ends: code of theirs may
        // still run from other exit-time clean-ups.
        for (tesk_backend_reg_entry &entry : backends) entry.handle = nullptr;
    }

    // Families are told apart by pointer identity, and a null registry is ignored. Devices are
    // enumerated only once, at this point. A device the family adds later is listed only if it is
    // passed to tesk_backend_device_register.
    void register_backend(tesk_backend_reg_t reg, void *handle) {
        if (reg == nullptr) return;
        for (const tesk_backend_reg_entry &entry : backends) {
            if (entry.reg == reg) return;
        }
        backends.push_back({reg, handle});
        const size_t n = tesk_backend_reg_dev_count(reg);
        for (size_t i = 0; i < n; i++) register_device(tesk_backend_reg_dev_get(reg, i));
    }

    // A linear scan keeps the list free of duplicates. A device listed by its family and also
    // registered directly appears only once.
    void register_device(tesk_backend_dev_t device) {
        for (tesk_backend_dev_t d : devices) {
            if (d == device) return;
        }
        devices.push_back(device);
    }

    // The steps run in order: open by full path, reject a score of 0, find and call the init
    // export, check the API version, then register. Each failure after the open closes the handle,
    // so no rejected library stays mapped.
    tesk_backend_reg_t load_backend(const fs::path &given_path, bool silent) {
        const char *fn = "load_backend";
        const fs::path path = full_path(given_path);
        // Messages show the path as given, while the open uses the absolute form.
        const std::string path_str = tesk_backend_path_to_utf8(given_path);  // as the caller wrote it

        void *handle = path.empty() ? nullptr : tesk_backend_dl_open(path);
        if (handle == nullptr) {
            if (!silent) {
                TESK_LOG_ERROR("%s: failed to load %s: %s\n", fn, path_str.c_str(),
                               tesk_backend_dl_error().c_str());
            }
            return nullptr;
        }

        auto score_fn =
            reinterpret_cast<backend_score_t>(tesk_backend_dl_symbol(handle, "tesk_backend_score"));
        // A library with no score export is accepted; only an explicit 0 rejects it.
        if (score_fn != nullptr && score_fn() == 0) {
            if (!silent)
                TESK_LOG_INFO("%s: backend %s is not supported on this system\n", fn, path_str.c_str());
            tesk_backend_dl_close(handle);
            return nullptr;
        }

        auto init_fn = reinterpret_cast<backend_init_t>(tesk_backend_dl_symbol(handle, "tesk_backend_init"));
        if (init_fn == nullptr) {
            if (!silent) TESK_LOG_ERROR("%s: failed to find tesk_backend_init in %s\n", fn, path_str.c_str());
            tesk_backend_dl_close(handle);
            return nullptr;
        }

        tesk_backend_reg_t reg = init_fn();
        if (reg == nullptr) {
            if (!silent) {
                TESK_LOG_ERROR("%s: failed to initialize backend from %s: tesk_backend_init returned NULL\n",
                               fn, path_str.c_str());
            }
            tesk_backend_dl_close(handle);
            return nullptr;
        }
        // The version is checked only after init has already run inside the library. A mismatch
        // still closes the handle.
        if (reg->api_version != TESK_BACKEND_API_VERSION) {
            if (!silent) {
                TESK_LOG_ERROR(
                    "%s: failed to initialize backend from %s: incompatible API version (backend: %d, "
                    "current: "
                    "%d)\n",
                    fn, path_str.c_str(), (int)reg->api_version, (int)TESK_BACKEND_API_VERSION);
            }
            tesk_backend_dl_close(handle);
            return nullptr;
        }

        TESK_LOG_INFO("%s: loaded %s backend from %s\n", fn, tesk_backend_reg_name(reg), path_str.c_str());

        // Two files can hand back the same registry. The check is made here rather than left to
        // register_backend, because register_backend would drop the new handle without closing it.
        for (const tesk_backend_reg_entry &entry : backends) {
            if (entry.reg == reg) {
                // Already registered: the earlier handle keeps the library loaded.
                tesk_backend_dl_close(handle);
                return reg;
            }
        }
        register_backend(reg, handle);
        return reg;
    }

    // A registry that is not in the list is ignored.
    void unload_backend(tesk_backend_reg_t reg) {
        size_t index = backends.size();
        for (size_t i = 0; i < backends.size(); i++) {
            if (backends[i].reg == reg) {
                index = i;
                break;
            }
        }
        if (index == backends.size()) return;

        // The devices are filtered before the library is closed, because the filter reads each
        // device's registry through tesk_backend_dev_backend_reg.
        std::vector<tesk_backend_dev_t> kept;
        for (tesk_backend_dev_t d : devices) {
            if (tesk_backend_dev_backend_reg(d) != reg) kept.push_back(d);
        }
        devices.swap(kept);

        void *handle = backends[index].handle;
        backends.erase(backends.begin() + (ptrdiff_t)index);
        if (handle != nullptr) tesk_backend_dl_close(handle);
    }
};

// Made on first use; function-local statics are safe against concurrent first calls.
tesk_backend_registry &get_reg() {
    static tesk_backend_registry reg;
    return reg;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Only ASCII letters fold, independent of locale. For example, "Cuda0" equals "CUDA0", but "cuda"
// differs from "cuda0": the loop stops at the end of "cuda", and the other string has not ended.
bool equal_ignoring_case(const char *a, const char *b) {
    while (*a != '\0' && *b != '\0') {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
        a++;
        b++;
    }
    return *a == '\0' && *b == '\0';
}

}  // namespace

extern "C" {

// The family is registered with no handle, so tesk_backend_unload removes it from the lists but
// never closes any library for it.
void tesk_backend_register(tesk_backend_reg_t reg) {
    get_reg().register_backend(reg, nullptr);
}

void tesk_backend_device_register(tesk_backend_dev_t device) {
    get_reg().register_device(device);
}

size_t tesk_backend_reg_count(void) {
    return get_reg().backends.size();
}

// The index must be below tesk_backend_reg_count(); the check is an assertion, not an error
// return.
tesk_backend_reg_t tesk_backend_reg_get(size_t index) {
    TESK_ASSERT(index < tesk_backend_reg_count());
    return get_reg().backends[index].reg;
}

tesk_backend_reg_t tesk_backend_reg_by_name(const char *name) {
    for (const tesk_backend_reg_entry &entry : get_reg().backends) {
        if (equal_ignoring_case(tesk_backend_reg_name(entry.reg), name)) return entry.reg;
    }
    return nullptr;
}

size_t tesk_backend_dev_count(void) {
    return get_reg().devices.size();
}

tesk_backend_dev_t tesk_backend_dev_get(size_t index) {
    TESK_ASSERT(index < tesk_backend_dev_count());
    return get_reg().devices[index];
}

// Matches device names, not family names, ignoring ASCII case, and returns the first in
// registration order.
tesk_backend_dev_t tesk_backend_dev_by_name(const char *name) {
    for (tesk_backend_dev_t device : get_reg().devices) {
        if (equal_ignoring_case(tesk_backend_dev_name(device), name)) return device;
    }
    return nullptr;
}

// Returns the first device of that type in registration order. Registration order therefore
// decides which device of a type wins.
tesk_backend_dev_t tesk_backend_dev_by_type(enum tesk_backend_device_type type) {
    for (tesk_backend_dev_t device : get_reg().devices) {
        if (tesk_backend_dev_type(device) == type) return device;
    }
    return nullptr;
}

// The name is a device name as matched by tesk_backend_dev_by_name. An unknown name gives null
// without creating a backend.
tesk_backend_t tesk_backend_init_by_name(const char *name, const char *params) {
    tesk_backend_dev_t device = tesk_backend_dev_by_name(name);
    return device ? tesk_backend_dev_init(device, params) : nullptr;
}

tesk_backend_t tesk_backend_init_by_type(enum tesk_backend_device_type type, const char *params) {
    tesk_backend_dev_t device = tesk_backend_dev_by_type(type);
    return device ? tesk_backend_dev_init(device, params) : nullptr;
}

// Preference goes GPU, then integrated GPU, then CPU, with null params. It returns null only when
// none of the three types is registered.
tesk_backend_t tesk_backend_init_best(void) {
    tesk_backend_dev_t device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_GPU);
    if (device == nullptr) device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_IGPU);
    if (device == nullptr) device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    return device ? tesk_backend_dev_init(device, nullptr) : nullptr;
}

// ---- backend libraries ---------------------------------------------------------

tesk_backend_reg_t tesk_backend_load(const char *path) {
    // A null path gets the same message as an invalid one.
    fs::path p;
    if (path == nullptr || !path_from_utf8(path, &p)) {
        TESK_LOG_ERROR("%s: the library path is not valid UTF-8\n", "tesk_backend_load");
        return nullptr;
    }
    return get_reg().load_backend(p, false);
}

tesk_backend_reg_t tesk_backend_load_best(const char *name, const char *dir) {
    const char *fn = "tesk_backend_load_best";
    // The name becomes part of file names: it must not lead out of the folder.
    if (name == nullptr || name[0] == '\0' || strpbrk(name, "/\\:") != nullptr) {
        TESK_LOG_DEBUG("%s: invalid backend name\n", fn);
        return nullptr;
    }
    // For the name "cuda", the prefix is "tesk-cuda-" and the plain name is "tesk-cuda.so" (".dll"
    // on Windows). The plain file lacks the trailing dash, so it never matches the prefix in the
    // scored pass.
    const std::string prefix = std::string("tesk-") + name + "-";
    const std::string plain_name = std::string("tesk-") + name + module_extension;

    // Only the caller's directory, or the program's own: the working directory
    // is not searched, as whoever controls it could plant a library there.
    std::vector<fs::path> search_paths;
    // With dir given, only that folder is searched, made absolute. Otherwise only the executable's
    // folder is searched. If neither can be resolved, the list stays empty and the function
    // returns null.
    if (dir != nullptr) {
        fs::path p;
        if (!path_from_utf8(dir, &p)) {
            TESK_LOG_DEBUG("%s: search path is not valid UTF-8\n", fn);
            return nullptr;
        }
        p = full_path(p);
        if (!p.empty()) search_paths.push_back(p);
    } else {
        const fs::path exe = tesk::platform::executable_path();
        if (!exe.empty() && exe.has_parent_path()) search_paths.push_back(exe.parent_path());
    }

    // Starting at 0 means a candidate needs a score of at least 1 to be chosen. Libraries that
    // score 0, or have no score export, never win here.
    int best_score = 0;
    fs::path best_path;
    for (const fs::path &search_path : search_paths) {
        const std::string search_str = tesk_backend_path_to_utf8(search_path);
        std::error_code ec;
        const bool exists = fs::exists(search_path, ec);
        if (ec) {
            TESK_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", fn, search_str.c_str(),
                           ec.message().c_str());
            continue;
        }
        if (!exists) {
            TESK_LOG_DEBUG("%s: search path %s does not exist\n", fn, search_str.c_str());
            continue;
        }
        fs::directory_iterator it(search_path, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            TESK_LOG_DEBUG("%s: failed to enumerate %s: %s\n", fn, search_str.c_str(), ec.message().c_str());
            continue;
        }
        // An error while advancing ends the scan of this folder, but the candidates seen so far
        // keep their scores.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec) || type_ec) continue;
            const std::string file_name = tesk_backend_path_to_utf8(it->path().filename());
            const std::string extension = tesk_backend_path_to_utf8(it->path().extension());
            // Both tests must pass. For example, "tesk-cuda-v2.so" qualifies for "cuda", while
            // "tesk-cudax.so" and "tesk-cuda-v2.txt" do not.
            if (file_name.compare(0, prefix.size(), prefix) != 0 || extension != module_extension) continue;

            // Each candidate is opened just to read its score and is closed right away. The winner
            // is opened again by load_backend, which runs its score check a second time.
            void *handle = tesk_backend_dl_open(it->path());
            if (handle == nullptr) continue;
            auto score_fn =
                reinterpret_cast<backend_score_t>(tesk_backend_dl_symbol(handle, "tesk_backend_score"));
            if (score_fn != nullptr) {
                const int score = score_fn();
                // A tie keeps the earlier candidate, and directory iteration order is unspecified,
                // so which of two equally scored files wins is not fixed.
                if (score > best_score) {
                    best_score = score;
                    best_path = it->path();
                }
            }
            tesk_backend_dl_close(handle);
        }
    }

    // The load is silent, so if the winner then fails to initialise, only a null result reports
    // it.
    if (best_score > 0) return get_reg().load_backend(best_path, true);

    // No scored build: fall back to the plain build.
    for (const fs::path &search_path : search_paths) {
        // This fallback is reached only when no candidate scored above 0. The plain build is
        // loaded without any score requirement beyond the check inside load_backend.
        const fs::path path = search_path / fs::u8path(plain_name);
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        if (ec) {
            TESK_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", fn,
                           tesk_backend_path_to_utf8(path).c_str(), ec.message().c_str());
            continue;
        }
        if (exists) return get_reg().load_backend(path, true);
    }
    return nullptr;
}

void tesk_backend_load_all_from_path(const char *dir) {
    // Families load in this order, so their devices are listed in this order. That order decides
    // tesk_backend_dev_by_type and tesk_backend_init_best.
    static const char *const names[] = {"blas",   "zendnn",  "cann", "cuda",   "hip",  "metal", "rpc",
                                        "sycl",   "vulkan",  "virtgpu", "opencl", "hexagon", "musa", "cpu"};
    // Each attempt is silent and may return null; a missing family does not stop the rest.
    for (const char *name : names) tesk_backend_load_best(name, dir);

    // The variable names a single library file, not a folder. It is loaded last and non-silently,
    // so a bad value is logged.
    const char *backend_path = getenv("TESK_BACKEND_PATH");
    if (backend_path != nullptr) tesk_backend_load(backend_path);
}

void tesk_backend_load_all(void) {
    tesk_backend_load_all_from_path(nullptr);
}

// The registry is matched by pointer. A compiled-in family only leaves the lists.
void tesk_backend_unload(tesk_backend_reg_t reg) {
    get_reg().unload_backend(reg);
}

}  // extern "C"
