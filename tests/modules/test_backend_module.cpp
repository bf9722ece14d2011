// A tiny backend library for the loader tests: one registry with one device
// that computes nothing. Compile definitions shape each build: its name, its
// score, a missing or failing init export, an older interface version.
#include "tesk-backend-impl.h"

#if defined(_WIN32)
#define MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifndef TEST_MODULE_API_VERSION
#define TEST_MODULE_API_VERSION TESK_BACKEND_API_VERSION
#endif

namespace {

const char *reg_name(tesk_backend_reg_t) {
    return TEST_MODULE_NAME;
}

const char *dev_name(tesk_backend_dev_t) {
    return TEST_MODULE_NAME "-dev";
}

const char *dev_description(tesk_backend_dev_t) {
    return "loader test device";
}

void dev_memory(tesk_backend_dev_t, size_t *free, size_t *total) {
    *free = 0;
    *total = 0;
}

tesk_backend_device_type dev_type(tesk_backend_dev_t) {
    return TESK_BACKEND_DEVICE_TYPE_ACCEL;
}

size_t reg_device_count(tesk_backend_reg_t);
tesk_backend_dev_t reg_device(tesk_backend_reg_t, size_t index);

tesk_backend_reg test_reg = {
    TEST_MODULE_API_VERSION,
    {reg_name, reg_device_count, reg_device, nullptr},
    nullptr,
};

tesk_backend_device test_device = {
    {dev_name, dev_description, dev_memory, dev_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    &test_reg,
    nullptr,
};

size_t reg_device_count(tesk_backend_reg_t) {
    return 1;
}

tesk_backend_dev_t reg_device(tesk_backend_reg_t, size_t index) {
    return index == 0 ? &test_device : nullptr;
}

}  // namespace

#ifndef TEST_MODULE_NO_INIT
MODULE_EXPORT tesk_backend_reg_t tesk_backend_init(void) {
#ifdef TEST_MODULE_INIT_FAILS
    return nullptr;
#else
    return &test_reg;
#endif
}
#endif

#ifdef TEST_MODULE_SCORE
MODULE_EXPORT int32_t tesk_backend_score(void) {
    return TEST_MODULE_SCORE;
}
#endif
