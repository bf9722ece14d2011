// Process-wide backend registry: the registered backend families with the
// library each came from, and the flat list of all their devices; lookups by
// index, name and device type, and backend creation on a chosen device.
#include <vector>

#include "tesk-backend-impl.h"
#include "tesk-cpu.h"

namespace {

struct tesk_backend_reg_entry {
    tesk_backend_reg_t reg;
    void *handle;  // dynamic library the registry came from; null when compiled in
};

struct tesk_backend_registry {
    std::vector<tesk_backend_reg_entry> backends;  // registration order, each at most once
    std::vector<tesk_backend_dev_t> devices;       // registration order, each at most once

    tesk_backend_registry() {
        // Families compiled into the program register here.
        register_backend(tesk_backend_cpu_reg(), nullptr);
    }

    ~tesk_backend_registry() {
        // Libraries stay mapped until the process ends: code of theirs may
        // still run from other exit-time clean-ups.
        for (tesk_backend_reg_entry &entry : backends) entry.handle = nullptr;
    }

    void register_backend(tesk_backend_reg_t reg, void *handle) {
        if (reg == nullptr) return;
        for (const tesk_backend_reg_entry &entry : backends) {
            if (entry.reg == reg) return;
        }
        backends.push_back({reg, handle});
        const size_t n = tesk_backend_reg_dev_count(reg);
        for (size_t i = 0; i < n; i++) register_device(tesk_backend_reg_dev_get(reg, i));
    }

    void register_device(tesk_backend_dev_t device) {
        for (tesk_backend_dev_t d : devices) {
            if (d == device) return;
        }
        devices.push_back(device);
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

void tesk_backend_register(tesk_backend_reg_t reg) {
    get_reg().register_backend(reg, nullptr);
}

void tesk_backend_device_register(tesk_backend_dev_t device) {
    get_reg().register_device(device);
}

size_t tesk_backend_reg_count(void) {
    return get_reg().backends.size();
}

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

tesk_backend_dev_t tesk_backend_dev_by_name(const char *name) {
    for (tesk_backend_dev_t device : get_reg().devices) {
        if (equal_ignoring_case(tesk_backend_dev_name(device), name)) return device;
    }
    return nullptr;
}

tesk_backend_dev_t tesk_backend_dev_by_type(enum tesk_backend_device_type type) {
    for (tesk_backend_dev_t device : get_reg().devices) {
        if (tesk_backend_dev_type(device) == type) return device;
    }
    return nullptr;
}

tesk_backend_t tesk_backend_init_by_name(const char *name, const char *params) {
    tesk_backend_dev_t device = tesk_backend_dev_by_name(name);
    return device ? tesk_backend_dev_init(device, params) : nullptr;
}

tesk_backend_t tesk_backend_init_by_type(enum tesk_backend_device_type type, const char *params) {
    tesk_backend_dev_t device = tesk_backend_dev_by_type(type);
    return device ? tesk_backend_dev_init(device, params) : nullptr;
}

tesk_backend_t tesk_backend_init_best(void) {
    tesk_backend_dev_t device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_GPU);
    if (device == nullptr) device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_IGPU);
    if (device == nullptr) device = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    return device ? tesk_backend_dev_init(device, nullptr) : nullptr;
}

}  // extern "C"
