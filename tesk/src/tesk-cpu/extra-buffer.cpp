// The walks over the CPU device's extra buffer types that the graph plan and
// the node loop make before the ordinary work sizes and kernels.
#include "extra-buffer.h"

namespace tesk::cpu {

tensor_traits::~tensor_traits() = default;
extra_buffer_type::~extra_buffer_type() = default;

std::vector<extra_buffer_type *> &extra_buffer_types() {
    static std::vector<extra_buffer_type *> types;
    return types;
}

bool extra_compute_forward(const std::vector<extra_buffer_type *> &types, tesk_compute_params *params,
                           tesk_tensor *op) {
    for (extra_buffer_type *type : types) {
        if (type == nullptr) continue;
        tensor_traits *traits = type->get_tensor_traits(op);
        if (traits != nullptr && traits->compute_forward(params, op)) return true;
    }
    return false;
}

bool extra_work_size(const std::vector<extra_buffer_type *> &types, int n_threads, const tesk_tensor *op,
                     size_t *size) {
    for (extra_buffer_type *type : types) {
        if (type == nullptr) continue;
        tensor_traits *traits = type->get_tensor_traits(op);
        if (traits != nullptr && traits->work_size(n_threads, op, *size)) return true;
    }
    return false;
}

}  // namespace tesk::cpu

bool tesk_cpu_extra_compute_forward(tesk_compute_params *params, tesk_tensor *op) {
    const std::vector<tesk::cpu::extra_buffer_type *> &types = tesk::cpu::extra_buffer_types();
    return !types.empty() && tesk::cpu::extra_compute_forward(types, params, op);
}

bool tesk_cpu_extra_work_size(int n_threads, const tesk_tensor *op, size_t *size) {
    const std::vector<tesk::cpu::extra_buffer_type *> &types = tesk::cpu::extra_buffer_types();
    return !types.empty() && tesk::cpu::extra_work_size(types, n_threads, op, size);
}
