// Stand-ins for the two questions the backend framework asks of meta
// buffers, used until the meta backend is built: no buffer is a meta buffer.
#include "tesk-backend-impl.h"

extern "C" {

bool tesk_backend_buffer_is_meta(tesk_backend_buffer_t buffer) {
    (void)buffer;
    return false;
}

void tesk_backend_meta_buffer_set_usage(tesk_backend_buffer_t buffer, tesk_backend_buffer_usage usage) {
    (void)usage;
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer));
}

}  // extern "C"
