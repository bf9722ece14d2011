// The extension points of the CPU backend's extra buffer types: buffer types
// whose tensors are laid out in a way of their own and are therefore computed
// (and sized) by their own code, and the two walks the compute engine makes
// over them before it falls back to the ordinary kernels.
#pragma once

#include <vector>

#include "compute.h"
#include "tesk-backend.h"

struct tesk_backend_device;

namespace tesk::cpu {

// Per-tensor compute hooks of one layout; one object may serve many tensors.
class tensor_traits {
  public:
    virtual ~tensor_traits();
    // True after storing in size the work bytes node op needs with n_threads.
    virtual bool work_size(int n_threads, const struct tesk_tensor *op, size_t &size) = 0;
    // True after computing this thread's share of op; false declines.
    virtual bool compute_forward(struct tesk_compute_params *params, struct tesk_tensor *op) = 0;
};

// Held as the context of its buffer-type record.
class extra_buffer_type {
  public:
    virtual ~extra_buffer_type();
    virtual bool supports_op(struct tesk_backend_device *dev, const struct tesk_tensor *op) = 0;
    // The traits responsible for op, or null when this buffer type has no part in it.
    virtual tensor_traits *get_tensor_traits(const struct tesk_tensor *op) = 0;
};

// The walks over a list of buffer types: entries without an object are
// skipped, and the first type whose traits accept wins.
bool extra_compute_forward(const std::vector<tesk_backend_buffer_type_t> &types,
                           struct tesk_compute_params *params, struct tesk_tensor *op);
bool extra_work_size(const std::vector<tesk_backend_buffer_type_t> &types, int n_threads,
                     const struct tesk_tensor *op, size_t *size);

}  // namespace tesk::cpu

// The CPU device's extra buffer types, each with its tesk::cpu::extra_buffer_type
// object as context; built once, empty while no such type is in the build.
const std::vector<tesk_backend_buffer_type_t> &tesk_backend_cpu_get_extra_buffer_types();

// The walks over the CPU device's list.
bool tesk_cpu_extra_compute_forward(struct tesk_compute_params *params, struct tesk_tensor *op);
bool tesk_cpu_extra_work_size(int n_threads, const struct tesk_tensor *op, size_t *size);
