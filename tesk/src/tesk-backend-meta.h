// Internal records of the meta backend: the contexts of the meta device, its
// buffer type, its buffers and its backend, and the steps the device, buffer,
// split-state and graph files share.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tesk-backend-impl.h"

struct tesk_backend_meta_device_context {
    std::vector<tesk_backend_dev_t> simple_devs;
    tesk_backend_meta_split_state_cb get_split_state = nullptr;
    void *get_split_state_ud = nullptr;
    std::string name;
    std::string description;
};

struct tesk_backend_meta_buffer_type_context {
    std::vector<tesk_backend_buffer_type_t> simple_bufts;
    std::string name;
};

// Per-device tensor records. A set has room for `capacity` records per
// device; its contexts are made as the records come (ctxs[j] first, then
// ever larger ones in more[j]) so that a set sized for a million graph
// tensors costs only what it holds.
struct tesk_backend_meta_tensor_set {
    std::vector<tesk_context *> ctxs;
    std::map<const tesk_tensor *, std::vector<tesk_tensor *>> simple_tensors;
    std::vector<std::vector<tesk_context *>> more;
    size_t capacity = 0;
};

struct tesk_backend_meta_split_cache_entry {
    tesk_backend_split_state state;
    tesk_tensor tensor;  // the record as it was when the state was computed
};

struct tesk_backend_meta_buffer_context {
    tesk_backend_meta_tensor_set persistent;
    tesk_backend_meta_tensor_set transient[2];
    int32_t i_transient = 0;
    int32_t i_transient_next = 0;
    std::vector<tesk_backend_buffer_t> bufs;
    std::map<std::pair<const tesk_tensor *, bool>, tesk_backend_meta_split_cache_entry> split_state_cache;
    uint32_t debug = 0;
};

struct tesk_backend_meta_subgraph {
    tesk_cgraph *cgraph;
    int32_t i_start;
};

struct tesk_backend_meta_backend_config {
    tesk_backend_t backend = nullptr;
    std::vector<tesk_backend_meta_subgraph> subgraphs;
    std::vector<tesk_tensor *> nodes;
    std::vector<tesk_backend_buffer_t> exchange_bufs;
};

struct tesk_backend_meta_context {
    std::string name;
    std::vector<tesk_backend_meta_backend_config> backend_configs;
    tesk_context *ctx = nullptr;
    std::vector<tesk_cgraph *> reduction_graphs;
    std::vector<tesk_tensor *> reduction_tensors;
    uint64_t n_reduce_steps = 0;
    int32_t max_nodes = 0;
    uint64_t max_partial_size = 0;
    uint64_t max_subgraphs = 0;
    uint64_t n_subgraphs = 0;
    uint64_t graph_uid = 0;
    void *comm_ctx = nullptr;
    tesk_backend_meta_comm_allreduce_t comm_allreduce = nullptr;
};

// Base marker of every meta buffer, and the data marker of placed weights.
#define TESK_BACKEND_META_BASE ((void *)(uintptr_t)0x1000000000000000ull)
#define TESK_BACKEND_META_WEIGHT_DATA ((void *)(uintptr_t)0x2000000000000000ull)

// Split states.
tesk_backend_split_state tesk_backend_meta_split_state_of(tesk_backend_split_axis axis);
int64_t tesk_backend_meta_split_total(const tesk_backend_split_state &ss, size_t n_bufs, size_t j);
bool split_states_equal(const tesk_backend_split_state &a, const tesk_backend_split_state &b, size_t n_bufs);
static inline bool tesk_backend_meta_axis_is_cut(int axis) {
    return axis >= 0 && axis < TESK_MAX_DIMS;
}

// Buffer helpers used by the graph computation.
tesk_backend_meta_buffer_context *tesk_backend_meta_buffer_ctx(tesk_backend_buffer_t buffer);
void tesk_backend_meta_tensor_set_clear(tesk_backend_meta_tensor_set &set);

extern "C" {
void tesk_backend_meta_buffer_set_usage(tesk_backend_buffer_t buffer, enum tesk_backend_buffer_usage usage);
const char *tesk_backend_meta_get_name(tesk_backend_t backend);
enum tesk_status tesk_backend_meta_graph_compute(tesk_backend_t meta_backend, struct tesk_cgraph *cgraph);
void tesk_backend_meta_set_tensor_async(tesk_backend_t meta_backend, struct tesk_tensor *tensor,
                                        const void *data, size_t offset, size_t size);
void tesk_backend_meta_get_tensor_async(tesk_backend_t meta_backend, const struct tesk_tensor *tensor,
                                        void *data, size_t offset, size_t size);
tesk_backend_buffer_t tesk_backend_meta_buffer_type_alloc_buffer(tesk_backend_buffer_type_t meta_buft,
                                                                 size_t size);
tesk_backend_buffer_t tesk_backend_meta_buffer_type_alloc_buffer_n(tesk_backend_buffer_type_t meta_buft,
                                                                   struct tesk_tensor **tensors,
                                                                   int n_tensors);
int tesk_backend_meta_find_reduction_node(const struct tesk_cgraph *cgraph, int i);
}
