// Test doubles for the backend framework: a host-memory buffer type whose
// alignment, size limits, allocation failures and tensor initialisation a
// test controls and counts, and a tiny backend that computes ADD and MUL of
// contiguous f32 tensors.
#pragma once

#include <stddef.h>

#include <string>

#include "tesk-backend-impl.h"

namespace tesk_test {

// A buffer type over ordinary host memory. Every knob may change between
// calls; the counters only grow.
struct TestBufferType {
    tesk_backend_buffer_type buft = {};
    std::string name;
    size_t alignment = 32;
    size_t max_size = SIZE_MAX;
    bool is_host = true;
    bool fail_alloc = false;                        // alloc_buffer returns null
    tesk_status init_status = TESK_STATUS_SUCCESS;  // what init_tensor answers
    size_t mul_mat_extra = 0;                       // extra allocation bytes of MUL_MAT nodes

    int n_allocs = 0;  // buffers handed out (sizes above 0)
    int n_frees = 0;
    int n_resets = 0;
    int n_inits = 0;
    size_t last_alloc_size = 0;

    explicit TestBufferType(const char *name = "TEST", tesk_backend_dev_t device = nullptr);
    TestBufferType(const TestBufferType &) = delete;
    TestBufferType &operator=(const TestBufferType &) = delete;

    tesk_backend_buffer_type_t get() { return &buft; }
};

// A backend on its own device whose default buffer type is `buffer_type`.
// ADD and MUL of contiguous f32 tensors are computed (MUL adds `mul_bias` to
// every product, so two backends can be made to disagree); view operations
// and NONE are skipped; any other operation makes the computation fail.
struct TestBackend {
    tesk_backend_device device = {};
    tesk_backend backend = {};
    TestBufferType buffer_type;
    float mul_bias = 0.0f;
    int n_computed = 0;  // nodes computed, view operations included

    explicit TestBackend(const char *name);
    TestBackend(const TestBackend &) = delete;
    TestBackend &operator=(const TestBackend &) = delete;

    tesk_backend_t get() { return &backend; }
};

}  // namespace tesk_test
