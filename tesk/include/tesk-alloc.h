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

#ifdef __cplusplus
}
#endif
