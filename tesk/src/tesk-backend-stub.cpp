// Stand-ins for the three backend-framework services the tensor core calls on
// tensors held by backend buffers; no tensor of a plain context reaches them.
// Weak where the object format allows it, so the framework's definitions win.
#include "tesk-impl.h"

#if defined(__ELF__)
#define TESK_STUB_WEAK __attribute__((weak))
#else
#define TESK_STUB_WEAK
#endif

extern "C" {

TESK_STUB_WEAK void tesk_backend_tensor_set(tesk_tensor *tensor, const void *data, size_t offset,
                                            size_t size) {
    (void)tensor, (void)data, (void)offset, (void)size;
    TESK_ABORT("not implemented");
}

TESK_STUB_WEAK void tesk_backend_tensor_memset(tesk_tensor *tensor, uint8_t value, size_t offset,
                                               size_t size) {
    (void)tensor, (void)value, (void)offset, (void)size;
    TESK_ABORT("not implemented");
}

TESK_STUB_WEAK tesk_backend_buffer_usage tesk_backend_buffer_get_usage(tesk_backend_buffer *buffer) {
    (void)buffer;
    TESK_ABORT("not implemented");
}

}  // extern "C"
