// Stand-ins for the three backend-framework services the tensor core calls on
// tensors held by backend buffers. Weak, so the framework's own definitions
// replace them; no tensor of a plain context ever reaches them.
#include "tesk-impl.h"

extern "C" {

__attribute__((weak)) void tesk_backend_tensor_set(tesk_tensor *tensor, const void *data, size_t offset,
                                                   size_t size) {
    (void)tensor, (void)data, (void)offset, (void)size;
    TESK_ABORT("not implemented");
}

__attribute__((weak)) void tesk_backend_tensor_memset(tesk_tensor *tensor, uint8_t value, size_t offset,
                                                      size_t size) {
    (void)tensor, (void)value, (void)offset, (void)size;
    TESK_ABORT("not implemented");
}

__attribute__((weak)) tesk_backend_buffer_usage tesk_backend_buffer_get_usage(tesk_backend_buffer *buffer) {
    (void)buffer;
    TESK_ABORT("not implemented");
}

}  // extern "C"
