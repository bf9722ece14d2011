// Public interface of the tensor allocators: the linear allocator that
// places tensors one after another inside an existing backend buffer.
#pragma once

#include "tesk-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands out consecutive aligned slices of one buffer; never frees. A value
// owned by the caller.
struct tesk_tallocr {
    tesk_backend_buffer_t buffer;  // not owned
    void *base;                    // the buffer's base when the allocator was made
    size_t alignment;              // a power of two
    size_t offset;                 // next free byte, from base
};

struct tesk_tallocr tesk_tallocr_new(tesk_backend_buffer_t buffer);
// Stops the process when the tensor does not fit in what is left.
enum tesk_status tesk_tallocr_alloc(struct tesk_tallocr *talloc, struct tesk_tensor *tensor);

// ---- graph allocator ---------------------------------------------------------
// Places the intermediate tensors of compute graphs in backend buffers it
// owns, letting tensors whose lives do not overlap share bytes. A graph is
// first reserved (planned; buffers grow to fit) and then allocated (the plan
// replayed onto the graph's tensors).

typedef struct tesk_gallocr *tesk_gallocr_t;

tesk_gallocr_t tesk_gallocr_new(tesk_backend_buffer_type_t buft);
// One buffer id per entry; ids with the same buffer type share memory.
tesk_gallocr_t tesk_gallocr_new_n(tesk_backend_buffer_type_t *bufts, int n_bufs);
void tesk_gallocr_free(tesk_gallocr_t galloc);

// Plans the graph and grows the buffers to fit; false when a buffer cannot be
// allocated. Null id arrays put every tensor in buffer id 0.
bool tesk_gallocr_reserve(tesk_gallocr_t galloc, struct tesk_cgraph *graph);
bool tesk_gallocr_reserve_n(tesk_gallocr_t galloc, struct tesk_cgraph *graph, const int *node_buffer_ids,
                            const int *leaf_buffer_ids);
// Plans without allocating and writes the bytes each buffer id would need.
void tesk_gallocr_reserve_n_size(tesk_gallocr_t galloc, struct tesk_cgraph *graph, const int *node_buffer_ids,
                                 const int *leaf_buffer_ids, size_t *sizes);

// Places the graph's tensors; re-plans automatically when the graph no longer
// matches the plan and the allocator has a single buffer id. False when the
// graph cannot be placed.
bool tesk_gallocr_alloc_graph(tesk_gallocr_t galloc, struct tesk_cgraph *graph);

// Bytes held for a buffer id; 0 for an id sharing an earlier id's memory.
size_t tesk_gallocr_get_buffer_size(tesk_gallocr_t galloc, int buffer_id);

// All tensors of a no_alloc context placed in one new buffer (or a
// multi-buffer); null when the context has no tensors needing memory or the
// allocation fails.
tesk_backend_buffer_t tesk_backend_alloc_ctx_tensors_from_buft(struct tesk_context *ctx,
                                                               tesk_backend_buffer_type_t buft);
size_t tesk_backend_alloc_ctx_tensors_from_buft_size(struct tesk_context *ctx,
                                                     tesk_backend_buffer_type_t buft);
tesk_backend_buffer_t tesk_backend_alloc_ctx_tensors(struct tesk_context *ctx, tesk_backend_t backend);

#ifdef __cplusplus
}
#endif
