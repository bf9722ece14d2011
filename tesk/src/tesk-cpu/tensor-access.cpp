// Reading and writing single elements of host-memory tensors, and filling a
// whole tensor with one value, converting between the caller's 32-bit integer
// or float and the element types I8, I16, I32, F16, BF16 and F32.
#include <stdint.h>
#include <string.h>

#include "tesk-cpu-impl.h"

namespace {

// Float to integer as the processor's truncating conversion does it: NaNs
// and values out of range give the integer with only the sign bit set.
int32_t truncate_to_i32(float v) {
    // The condition is written negated so that NaN also fails it, because every comparison with
    // NaN is false. The upper bound is exclusive because 2147483648 does not fit in int32_t, while
    // -2147483648 does. For example, 3e9f gives INT32_MIN, and -2.7f gives -2.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return (int32_t)v;
}

// Every type switch in this file ends here on an unlisted type, so none of the converters returns
// without a value.
[[noreturn]] void unsupported_type() {
    TESK_ABORT("fatal error");
}

// Forms the byte address from the per-dimension byte strides in nb, with each product widened to
// 64 bits so a large index times a large stride cannot overflow int. Example: nb = {4, 40, 400,
// 4000} and (2, 1, 0, 0) gives data + 8 + 40 = data + 48. The indices are not checked against ne.
void *element_at(const tesk_tensor *t, int i0, int i1, int i2, int i3) {
    return (char *)t->data + (int64_t)i0 * t->nb[0] + (int64_t)i1 * t->nb[1] + (int64_t)i2 * t->nb[2] +
           (int64_t)i3 * t->nb[3];
}

template <typename T>
T load(const void *p) {
    // The value is read and written through memcpy, so p needs no particular alignment.
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void store(void *p, T v) {
    memcpy(p, &v, sizeof(T));
}

// Integer types are widened with their sign kept. Floating types go through float and
// truncate_to_i32, so 2.9 reads as 2, -2.9 as -2, and NaN as INT32_MIN.
int32_t read_i32(tesk_type type, const void *p) {
    switch (type) {
        case TESK_TYPE_I8:
            return load<int8_t>(p);
        case TESK_TYPE_I16:
            return load<int16_t>(p);
        case TESK_TYPE_I32:
            return load<int32_t>(p);
        case TESK_TYPE_F16:
            return truncate_to_i32(tesk_fp16_to_fp32(load<tesk_fp16_t>(p)));
        case TESK_TYPE_BF16:
            return truncate_to_i32(TESK_CPU_BF16_TO_FP32(load<tesk_bf16_t>(p)));
        case TESK_TYPE_F32:
            return truncate_to_i32(load<float>(p));
        default:
            unsupported_type();
    }
}

// An I32 element above 2^24 can lose low bits as float: 16777217 reads back as 16777216.
float read_f32(tesk_type type, const void *p) {
    switch (type) {
        case TESK_TYPE_I8:
            return load<int8_t>(p);
        case TESK_TYPE_I16:
            return load<int16_t>(p);
        case TESK_TYPE_I32:
            return (float)load<int32_t>(p);
        case TESK_TYPE_F16:
            return tesk_fp16_to_fp32(load<tesk_fp16_t>(p));
        case TESK_TYPE_BF16:
            return TESK_CPU_BF16_TO_FP32(load<tesk_bf16_t>(p));
        case TESK_TYPE_F32:
            return load<float>(p);
        default:
            unsupported_type();
    }
}

// The casts to int8_t and int16_t keep the low 8 or 16 bits, so 300 stored as I8 reads back as 44.
// Half and bfloat16 go through float and then the rounding converters of tesk-cpu-impl.h, so 70000
// stored as F16 becomes infinity.
void write_i32(tesk_type type, void *p, int32_t v) {
    switch (type) {
        case TESK_TYPE_I8:
            return store<int8_t>(p, (int8_t)v);
        case TESK_TYPE_I16:
            return store<int16_t>(p, (int16_t)v);
        case TESK_TYPE_I32:
            return store<int32_t>(p, v);
        case TESK_TYPE_F16:
            return store<tesk_fp16_t>(p, TESK_CPU_FP32_TO_FP16((float)v));
        case TESK_TYPE_BF16:
            return store<tesk_bf16_t>(p, TESK_CPU_FP32_TO_BF16((float)v));
        case TESK_TYPE_F32:
            return store<float>(p, (float)v);
        default:
            unsupported_type();
    }
}

// Integer targets are truncated to int32 first and then narrowed. So 3.7 stored in I8 gives 3, and
// 200.0 gives -56 after narrowing.
void write_f32(tesk_type type, void *p, float v) {
    switch (type) {
        case TESK_TYPE_I8:
            return store<int8_t>(p, (int8_t)truncate_to_i32(v));
        case TESK_TYPE_I16:
            return store<int16_t>(p, (int16_t)truncate_to_i32(v));
        case TESK_TYPE_I32:
            return store<int32_t>(p, truncate_to_i32(v));
        case TESK_TYPE_F16:
            return store<tesk_fp16_t>(p, TESK_CPU_FP32_TO_FP16(v));
        case TESK_TYPE_BF16:
            return store<tesk_bf16_t>(p, TESK_CPU_FP32_TO_BF16(v));
        case TESK_TYPE_F32:
            return store<float>(p, v);
        default:
            unsupported_type();
    }
}

// The element size of an accepted type, and the assertion of a packed row.
void check_packed(const tesk_tensor *t) {
    // A packed row means nb[0] equals the element size. Only then is i * nb[0] the byte offset of
    // flat element i.
    switch (t->type) {
        case TESK_TYPE_I8:
            TESK_ASSERT(t->nb[0] == sizeof(int8_t));
            break;
        case TESK_TYPE_I16:
            TESK_ASSERT(t->nb[0] == sizeof(int16_t));
            break;
        case TESK_TYPE_I32:
            TESK_ASSERT(t->nb[0] == sizeof(int32_t));
            break;
        case TESK_TYPE_F16:
            TESK_ASSERT(t->nb[0] == sizeof(tesk_fp16_t));
            break;
        case TESK_TYPE_BF16:
            TESK_ASSERT(t->nb[0] == sizeof(tesk_bf16_t));
            break;
        case TESK_TYPE_F32:
            TESK_ASSERT(t->nb[0] == sizeof(float));
            break;
        default:
            unsupported_type();
    }
}

size_t accepted_size(tesk_type type) {
    // Accepts the same six types as the converters. The f32 flat accessors use this size as the
    // element stride instead of nb[0].
    switch (type) {
        case TESK_TYPE_I8:
        case TESK_TYPE_I16:
        case TESK_TYPE_I32:
        case TESK_TYPE_F16:
        case TESK_TYPE_BF16:
        case TESK_TYPE_F32:
            return tesk_type_size(type);
        default:
            unsupported_type();
    }
}

// Writes the already converted element at value into every element, row by row.
void fill(tesk_tensor *t, const void *value) {
    // A row r starts at data + r * nb[1], and its ne[0] elements are written back to back at the
    // element size.
    const size_t size = accepted_size(t->type);
    const int n = (int)tesk_nrows(t);
    const int64_t nc = t->ne[0];
    for (int r = 0; r < n; r++) {
        char *row = (char *)t->data + (size_t)r * t->nb[1];
        // A one-byte type is filled with a single memset of the converted byte across the whole
        // row.
        if (size == 1) {
            memset(row, *(const uint8_t *)value, (size_t)nc);
            continue;
        }
        // Wider types copy their converted bytes once per element.
        for (int64_t i = 0; i < nc; i++) memcpy(row + i * size, value, size);
    }
}

// Turns the flat index into four coordinates, narrowed to int for the _nd accessors.
void coords_of(const tesk_tensor *t, int i, int c[4]) {
    int64_t i0, i1, i2, i3;
    tesk_index_to_coords(t, i, &i0, &i1, &i2, &i3);
    c[0] = (int)i0, c[1] = (int)i1, c[2] = (int)i2, c[3] = (int)i3;
}

}  // namespace

extern "C" {

tesk_tensor *tesk_new_i32(tesk_context *ctx, int32_t value) {
    // The new tensor is written at once, so the context must allocate data.
    TESK_ASSERT(!tesk_get_no_alloc(ctx));
    return tesk_set_i32(tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 1), value);
}

tesk_tensor *tesk_new_f32(tesk_context *ctx, float value) {
    TESK_ASSERT(!tesk_get_no_alloc(ctx));
    return tesk_set_f32(tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1), value);
}

tesk_tensor *tesk_set_i32(tesk_tensor *tensor, int32_t value) {
    // Four bytes hold the largest of the six element sizes. The value is converted once and then
    // replicated. For example, 7 on an F16 tensor puts the half of 7.0 into every element.
    unsigned char converted[4];
    write_i32(tensor->type, converted, value);
    fill(tensor, converted);
    return tensor;
}

tesk_tensor *tesk_set_f32(tesk_tensor *tensor, float value) {
    unsigned char converted[4];
    write_f32(tensor->type, converted, value);
    fill(tensor, converted);
    return tensor;
}

int32_t tesk_get_i32_1d(const tesk_tensor *tensor, int i) {
    // A non-contiguous tensor goes through its coordinates and strides. A contiguous one is
    // addressed as a flat array after check_packed.
    if (!tesk_is_contiguous(tensor)) {
        int c[4];
        coords_of(tensor, i, c);
        return tesk_get_i32_nd(tensor, c[0], c[1], c[2], c[3]);
    }
    check_packed(tensor);
    return read_i32(tensor->type, (const char *)tensor->data + (int64_t)i * tensor->nb[0]);
}

void tesk_set_i32_1d(const tesk_tensor *tensor, int i, int32_t value) {
    if (!tesk_is_contiguous(tensor)) {
        int c[4];
        coords_of(tensor, i, c);
        tesk_set_i32_nd(tensor, c[0], c[1], c[2], c[3], value);
        return;
    }
    check_packed(tensor);
    write_i32(tensor->type, (char *)tensor->data + (int64_t)i * tensor->nb[0], value);
}

int32_t tesk_get_i32_nd(const tesk_tensor *tensor, int i0, int i1, int i2, int i3) {
    return read_i32(tensor->type, element_at(tensor, i0, i1, i2, i3));
}

void tesk_set_i32_nd(const tesk_tensor *tensor, int i0, int i1, int i2, int i3, int32_t value) {
    write_i32(tensor->type, element_at(tensor, i0, i1, i2, i3), value);
}

float tesk_get_f32_1d(const tesk_tensor *tensor, int i) {
    if (!tesk_is_contiguous(tensor)) {
        int c[4];
        coords_of(tensor, i, c);
        return tesk_get_f32_nd(tensor, c[0], c[1], c[2], c[3]);
    }
    // Unlike the i32 path, this one uses the type size as the stride and does not call
    // check_packed.
    return read_f32(tensor->type,
                    (const char *)tensor->data + (int64_t)i * (int64_t)accepted_size(tensor->type));
}

void tesk_set_f32_1d(const tesk_tensor *tensor, int i, float value) {
    if (!tesk_is_contiguous(tensor)) {
        int c[4];
        coords_of(tensor, i, c);
        tesk_set_f32_nd(tensor, c[0], c[1], c[2], c[3], value);
        return;
    }
    // Both the conversion and the address follow the same rules as tesk_get_f32_1d.
    write_f32(tensor->type, (char *)tensor->data + (int64_t)i * (int64_t)accepted_size(tensor->type), value);
}

float tesk_get_f32_nd(const tesk_tensor *tensor, int i0, int i1, int i2, int i3) {
    return read_f32(tensor->type, element_at(tensor, i0, i1, i2, i3));
}

void tesk_set_f32_nd(const tesk_tensor *tensor, int i0, int i1, int i2, int i3, float value) {
    write_f32(tensor->type, element_at(tensor, i0, i1, i2, i3), value);
}

}  // extern "C"
