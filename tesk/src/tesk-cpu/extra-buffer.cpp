// The walks over the CPU device's extra buffer types that the graph plan and
// the node loop make before the ordinary work sizes and kernels.
#include "extra-buffer.h"

#include "tesk-backend-impl.h"

namespace tesk::cpu {

tensor_traits::~tensor_traits() = default;
extra_buffer_type::~extra_buffer_type() = default;

namespace {

// Null when the buffer-type record itself is null; otherwise its context, which the header says
// holds the type's extra_buffer_type object.
extra_buffer_type *object_of(tesk_backend_buffer_type_t buft) {
    return buft != nullptr ? (extra_buffer_type *)buft->context : nullptr;
}

}  // namespace

// Types are tried in list order, skipping those with no object or no traits for op; the first
// traits whose compute_forward returns true ends the walk. False means no type took op.
bool extra_compute_forward(const std::vector<tesk_backend_buffer_type_t> &types, tesk_compute_params *params,
                           tesk_tensor *op) {
    for (tesk_backend_buffer_type_t buft : types) {
        extra_buffer_type *type = object_of(buft);
        if (type == nullptr) continue;
        tensor_traits *traits = type->get_tensor_traits(op);
        if (traits != nullptr && traits->compute_forward(params, op)) return true;
    }
    return false;
}

// Same walk for sizing: *size is handed by reference to each traits in turn, and the first that
// returns true ends the walk.
bool extra_work_size(const std::vector<tesk_backend_buffer_type_t> &types, int n_threads,
                     const tesk_tensor *op, size_t *size) {
    for (tesk_backend_buffer_type_t buft : types) {
        extra_buffer_type *type = object_of(buft);
        if (type == nullptr) continue;
        tensor_traits *traits = type->get_tensor_traits(op);
        if (traits != nullptr && traits->work_size(n_threads, op, *size)) return true;
    }
    return false;
}

}  // namespace tesk::cpu

bool tesk_cpu_extra_compute_forward(tesk_compute_params *params, tesk_tensor *op) {
    const std::vector<tesk_backend_buffer_type_t> &types = tesk_backend_cpu_get_extra_buffer_types();
    // With no extra types in the build this returns false without walking, leaving op to the
    // ordinary kernels.
    return !types.empty() && tesk::cpu::extra_compute_forward(types, params, op);
}

bool tesk_cpu_extra_work_size(int n_threads, const tesk_tensor *op, size_t *size) {
    const std::vector<tesk_backend_buffer_type_t> &types = tesk_backend_cpu_get_extra_buffer_types();
    return !types.empty() && tesk::cpu::extra_work_size(types, n_threads, op, size);
}
