// Two small backends for scheduler and registry tests: a CPU-type backend on
// host memory that computes ADD, MUL, MUL_MAT and MUL_MAT_ID of f32 tensors in
// plain scalar code, and a GPU-type backend on memory of its own that refuses
// some operations; plus a registry that lists test devices.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tesk-backend-impl.h"

namespace tesk_test {

// One device with its buffer type and one backend on it. Every knob may be
// changed between calls; the logs only grow until cleared.
class ScalarBackend {
  public:
    explicit ScalarBackend(const char *name, tesk_backend_device_type type = TESK_BACKEND_DEVICE_TYPE_CPU,
                           bool host_memory = true);
    virtual ~ScalarBackend() = default;
    ScalarBackend(const ScalarBackend &) = delete;
    ScalarBackend &operator=(const ScalarBackend &) = delete;

    tesk_backend_t get() { return &backend_; }
    tesk_backend_dev_t dev() { return &device_; }
    tesk_backend_buffer_type_t buft() { return &buft_; }

    // ---- knobs ----
    std::set<tesk_op> refused;                         // supports_op answers false for these
    std::vector<tesk_backend_buffer_type_t> readable;  // other memory it reads without a copy
    bool offload = false;                              // answer of offload_op
    std::string fail_node;                             // computing a node of this name fails ...
    tesk_status fail_status = TESK_STATUS_FAILED;      // ... with this status
    bool with_events = false;                          // the device makes events
    bool fail_alloc = false;                           // buffer allocation returns null
    // Called from graph_optimize with each split this backend runs.
    std::function<void(tesk_cgraph *, tesk_backend_sched_deps *)> optimize;

    // ---- what happened ----
    int n_graph_computes = 0;                           // graph_compute calls
    std::vector<std::string> computed;                  // names of computed nodes, views and NONE excluded
    std::vector<std::pair<size_t, size_t>> async_sets;  // (offset, size) of queued writes
    int n_synchronize = 0;
    int n_event_records = 0;
    int n_event_waits = 0;
    int n_event_syncs = 0;
    int n_inits = 0;  // backends handed out by the device's init
    void clear_logs();

  private:
    tesk_backend_buffer_type buft_ = {};
    tesk_backend_device device_ = {};
    tesk_backend backend_ = {};
    tesk_guid guid_ = {};
    std::string name_;
    tesk_backend_device_type type_;
    bool host_memory_;

    friend struct ScalarBackendAccess;
};

// The second kind: a "GPU" with memory of its own (not host memory, so data
// of the other backend must be copied in) that refuses the given operations.
class PickyBackend : public ScalarBackend {
  public:
    explicit PickyBackend(const char *name, std::set<tesk_op> refused_ops = {TESK_OP_MUL_MAT});
};

// A registry of test devices with named extension functions.
class TestRegistry {
  public:
    TestRegistry(const char *name, std::vector<tesk_backend_dev_t> devices);
    TestRegistry(const TestRegistry &) = delete;
    TestRegistry &operator=(const TestRegistry &) = delete;

    tesk_backend_reg_t get() { return &reg_; }

    std::map<std::string, void *> procs;  // name -> function

  private:
    tesk_backend_reg reg_ = {};
    std::string name_;
    std::vector<tesk_backend_dev_t> devices_;

    friend struct TestRegistryAccess;
};

}  // namespace tesk_test
