// Kernels of ADD (plain types go to the broadcasting binary routine, quantized
// ones through a float row), ADD_ID, ADD1, ACC, SET, GLU, OUT_PROD, SCALE,
// LEAKY_RELU and SILU_BACK, and the F32 rows of OUT_PROD and SCALE.
#include "ops-elementwise.h"

#include <string.h>

#include "binary-ops.h"
#include "elementwise.h"
#include "type-traits.h"
#include "unary-ops.h"
#include "vec.h"

namespace {

// Quantized types that have a row dequantizer: every quantized type except
// the activation-only q8_1 and q8_K.
bool is_addable_quantized(tesk_type type) {
    return tesk_is_quantized(type) && type != TESK_TYPE_Q8_1 && type != TESK_TYPE_Q8_K;
}

// The float row of thread ith in the work buffer: n floats at ith * (n + 16),
// the 16 spare floats keeping threads on separate cache lines.
float *thread_row(const tesk_compute_params *params, int64_t n) {
    // need is the byte just past this thread's slice, so the check covers only the row for ith,
    // and the caller must size wsize for the largest ith. Example: n = 64 and ith = 2 give a start
    // of 2 * 80 = 160 floats and need = (160 + 64) * 4 = 896 bytes.
    const size_t need = ((size_t)params->ith * (size_t)(n + 16) + (size_t)n) * sizeof(float);
    TESK_ASSERT(params->wdata != NULL && params->wsize >= need);
    return (float *)params->wdata + (size_t)params->ith * (size_t)(n + 16);
}

// The converter of a type's CPU row, which the quantized paths store through.
tesk_from_float_t cpu_from_float(tesk_type type) {
    // The converter comes from the CPU trait table, unlike to_float, which the callers take from
    // the generic traits. A type without one aborts here rather than being called through a null
    // pointer.
    tesk_from_float_t from_float = tesk_get_type_traits_cpu(type)->from_float;
    if (from_float == NULL) TESK_ABORT("fatal error");
    return from_float;
}

// ---- ADD of a quantized src0 ----------------------------------------------------------------

void add_quantized(const tesk_compute_params *params, tesk_tensor *dst) {
    // Each src0 row is dequantized into the thread's float row, the matching F32 row of src1 is
    // added in place, and the sum is stored into dst through dst's own CPU converter. dst may
    // differ in type from src0 as long as that converter exists.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type type = src0->type;
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    // One shape for all three lets a single (i1, i2, i3) address src0, src1 and dst alike.
    TESK_ASSERT(tesk_are_same_shape(src0, src1) && tesk_are_same_shape(src0, dst));
    // Elements of a src0 row must be packed, because to_float reads ne00 values from one run
    // starting at x.
    TESK_ASSERT(nb00 == tesk_type_size(type));
    TESK_ASSERT(nb10 == sizeof(float));
    // The strides must grow with the dimension.
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);
    TESK_ASSERT(tesk_is_quantized(src0->type));
    TESK_ASSERT(src1->type == TESK_TYPE_F32);

    const tesk_to_float_t to_float = tesk_get_type_traits(type)->to_float;
    const tesk_from_float_t from_float = cpu_from_float(dst->type);
    float *row = thread_row(params, ne00);

    // Each thread gets its own range of rows and writes only its own float row and its own dst
    // rows, so no barrier is needed between threads.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne01, ne02, &i1, &i2, &i3);
        const char *x = (const char *)src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03;
        const float *y = (const float *)((const char *)src1->data + i1 * nb11 + i2 * nb12 + i3 * nb13);
        char *z = (char *)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3;
        // A row is read in full before its dst bytes are written, so a dst that shares src0's
        // storage still sees each source row before it is overwritten.
        to_float(x, row, ne00);
        tesk_vec_binary_f32(TESK_BINARY_ADD, ne00, row, row, y);
        from_float(row, z, ne00);
    }
}

// ---- ADD1 ------------------------------------------------------------------------------------

// dst = src0 + v for a plain src0 of element type T (F32, F16 or BF16).
template <class T>
void add1_plain(const tesk_compute_params *params, tesk_tensor *dst, float v) {
    using elem_t = typename T::storage;
    // Shared by the F32 path and add1_16 once the scalar is a float. For F16 and BF16 each element
    // is loaded to float, v is added, and the sum is rounded back once on store.
    const tesk_tensor *src0 = dst->src[0];
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);

    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
        elem_t *z = (elem_t *)((char *)dst->data + i3 * nb3 + i2 * nb2 + i1 * nb1);
        const elem_t *x = (const elem_t *)((const char *)src0->data + i3 * nb03 + i2 * nb02 + i1 * nb01);
        // F32 rows go to the vector scalar routine. The 16-bit types take the per-element loop.
        if constexpr (T::type == TESK_TYPE_F32) {
            tesk_vec_binary_scalar_f32(TESK_BINARY_ADD, ne0, z, x, v);
        } else {
            for (int64_t i = 0; i < ne0; i++) z[i] = T::store(T::load(x[i]) + v);
        }
    }
}

// The scalar of ADD1 for a 16-bit src0: its own type or F32, nothing else.
template <class T>
void add1_16(const tesk_compute_params *params, tesk_tensor *dst) {
    // Resolves the scalar to a float first. A scalar of the row's own 16-bit type is widened
    // through T::load, an F32 scalar is read as it is, and any other type aborts. The asserts in
    // each branch also pin src0 and dst to T's type.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    constexpr bool half = T::type == TESK_TYPE_F16;

    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(tesk_is_scalar(src1));
    float v;
    if (src1->type == T::type) {
        if constexpr (half) {
            TESK_ASSERT(src0->type == TESK_TYPE_F16);
            TESK_ASSERT(src1->type == TESK_TYPE_F16);
            TESK_ASSERT(dst->type == TESK_TYPE_F16);
        } else {
            TESK_ASSERT(src0->type == TESK_TYPE_BF16);
            TESK_ASSERT(src1->type == TESK_TYPE_BF16);
            TESK_ASSERT(dst->type == TESK_TYPE_BF16);
        }
        // Only the first element is read; the tesk_is_scalar check above makes that all of src1.
        v = T::load(*(const typename T::storage *)src1->data);
    } else if (src1->type == TESK_TYPE_F32) {
        if constexpr (half) {
            TESK_ASSERT(src0->type == TESK_TYPE_F16);
            TESK_ASSERT(src1->type == TESK_TYPE_F32);
            TESK_ASSERT(dst->type == TESK_TYPE_F16);
        } else {
            TESK_ASSERT(src0->type == TESK_TYPE_BF16);
            TESK_ASSERT(src1->type == TESK_TYPE_F32);
            TESK_ASSERT(dst->type == TESK_TYPE_BF16);
        }
        v = *(const float *)src1->data;
    } else {
        TESK_ABORT("fatal error");
    }
    // Both element strides must equal the element size, because add1_plain indexes z[i] and x[i]
    // as packed arrays.
    if constexpr (half) {
        TESK_ASSERT(nb0 == sizeof(tesk_fp16_t));
        TESK_ASSERT(nb00 == sizeof(tesk_fp16_t));
    } else {
        TESK_ASSERT(nb0 == sizeof(tesk_bf16_t));
        TESK_ASSERT(nb00 == sizeof(tesk_bf16_t));
    }
    add1_plain<T>(params, dst, v);
}

// Makes the same round trip through floats as add_quantized, but adds one float to every element.
// dst must share src0's quantized type, so the converters of that one type serve both directions.
void add1_quantized(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type type = src0->type;
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);

    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(tesk_is_scalar(src1));
    TESK_ASSERT(nb00 == tesk_type_size(type));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);
    TESK_ASSERT(tesk_is_quantized(src0->type));
    TESK_ASSERT(dst->type == src0->type);
    TESK_ASSERT(src1->type == TESK_TYPE_F32);

    const float v = *(const float *)src1->data;
    const tesk_to_float_t to_float = tesk_get_type_traits(type)->to_float;
    const tesk_from_float_t from_float = cpu_from_float(type);
    float *row = thread_row(params, ne0);

    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
        to_float((const char *)src0->data + i3 * nb03 + i2 * nb02 + i1 * nb01, row, ne0);
        tesk_vec_binary_scalar_f32(TESK_BINARY_ADD, ne0, row, row, v);
        from_float(row, (char *)dst->data + i3 * nb3 + i2 * nb2 + i1 * nb1, ne0);
    }
}

// ---- ACC and SET ---------------------------------------------------------------------------

// The window of ACC and SET: strides and offset from op_params, each a signed
// 32-bit word widened to 64 bits.
struct window {
    // nb1..nb3 are byte strides into dst and src0 for dimensions 1 to 3 of the window, and offset
    // is the byte position of its first element. Dimension 0 always steps by src0's element size.
    int64_t nb1, nb2, nb3, offset;
    // When set, no copy is made and dst is taken to hold src0's values already.
    bool inplace;
};

// Reads op_params words 0 to 4, in the order nb1, nb2, nb3, offset, inplace.
window read_window(const tesk_tensor *dst) {
    window w;
    w.nb1 = tesk_get_op_params_i32(dst, 0);
    w.nb2 = tesk_get_op_params_i32(dst, 1);
    w.nb3 = tesk_get_op_params_i32(dst, 2);
    w.offset = tesk_get_op_params_i32(dst, 3);
    w.inplace = tesk_get_op_params_i32(dst, 4) != 0;
    // Negative words would place rows before the data, where the bound checks
    // below (which look at the last element only) cannot see them.
    TESK_ASSERT(w.offset >= 0 && w.nb1 >= 0 && w.nb2 >= 0 && w.nb3 >= 0);
    return w;
}

// Unless in place, thread 0 copies src0 into dst and every thread waits for it.
void copy_src0_for_window(const tesk_compute_params *params, tesk_tensor *dst, const window &w) {
    if (w.inplace) return;
    if (params->ith == 0) memcpy(dst->data, dst->src[0]->data, tesk_nbytes(dst));
    // Every thread reaches this barrier, so none starts writing window rows before thread 0's
    // whole-tensor copy is done. Without it, a late copy could overwrite rows that another thread
    // had already written.
    tesk_barrier(params->threadpool);
}

// Byte just past the last element of the window: every element lies below it.
size_t window_end(const tesk_tensor *src1, const window &w, size_t nb0) {
    // Example: offset 8, nb0 4, ne = {3, 2, 1, 1}, nb1 40. Then last = 8 + 2 * 4 + 1 * 40 = 56 and
    // the end is 60. A dimension of size zero adds nothing.
    size_t last = (size_t)w.offset;
    const int64_t strides[4] = {(int64_t)nb0, w.nb1, w.nb2, w.nb3};
    for (int k = 0; k < 4; k++) {
        if (src1->ne[k] > 0) last += (size_t)(src1->ne[k] - 1) * (size_t)strides[k];
    }
    return last + nb0;
}

// dst becomes src0 with src1 added inside the window. After the copy, each window row of dst is
// rewritten as the src0 bytes at the same position plus one src1 row, so the sum is formed from
// src0 rather than from dst.
void acc_f32(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    // Contiguity and one shape let a byte offset built from the window strides name the same
    // element in src0 and in dst.
    TESK_ASSERT(tesk_is_contiguous(dst) && tesk_is_contiguous(src0));

    const window w = read_window(dst);
    copy_src0_for_window(params, dst, w);

    // The window's strides, named as in the bound checks (nb00.. as well as nb0..).
    const size_t nb0 = tesk_element_size(src0);
    const size_t nb1 = (size_t)w.nb1, nb2 = (size_t)w.nb2, nb3 = (size_t)w.nb3, offset = (size_t)w.offset;
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;
    // clang-format off
    TESK_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < tesk_nbytes(dst));
    // The same sum under src0's names bounds the reads of src0, as the line above bounds the
    // writes to dst.
    TESK_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < tesk_nbytes(src0));
    // clang-format on
    // The checks above look at where the last element starts; it must also end inside.
    TESK_ASSERT(window_end(src1, w, nb0) <= tesk_nbytes(dst) &&
                window_end(src1, w, nb0) <= tesk_nbytes(src0));
    // src1 rows are added as packed floats, so their element stride must be 4 bytes.
    TESK_ASSERT(nb10 == sizeof(float));
    TESK_ASSERT(src1->type == TESK_TYPE_F32);

    // Work is split over src1's rows, which are the rows of the window. Rows of dst outside the
    // window keep the values copied from src0.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src1), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne11, ne12, &i1, &i2, &i3);
        // One byte position serves dst and src0; src1 is addressed through its own strides.
        const size_t at = offset + i3 * nb3 + i2 * nb2 + i1 * nb1;
        tesk_vec_binary_f32(TESK_BINARY_ADD, ne10, (float *)((char *)dst->data + at),
                            (const float *)((const char *)src0->data + at),
                            (const float *)((const char *)src1->data + i3 * nb13 + i2 * nb12 + i1 * nb11));
    }
}

// Like acc_f32, except that each window row of src1 is copied over the copy of src0 byte for byte.
// That serves F32 and I32 alike.
void set_4byte(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(tesk_is_contiguous(dst) && tesk_is_contiguous(src0));

    const window w = read_window(dst);
    copy_src0_for_window(params, dst, w);

    const size_t nb0 = tesk_element_size(src0);
    const size_t nb1 = (size_t)w.nb1, nb2 = (size_t)w.nb2, nb3 = (size_t)w.nb3, offset = (size_t)w.offset;
    // im0..im3 are the last index of each window dimension, or zero for an empty one, so the first
    // check bounds where the last element starts.
    const size_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const size_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const size_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const size_t im3 = ne13 == 0 ? 0 : ne13 - 1;
    TESK_ASSERT(offset + im0 * nb0 + im1 * nb1 + im2 * nb2 + im3 * nb3 < tesk_nbytes(dst));
    // Only dst is bounded here; src0 is read solely by the whole-tensor copy.
    TESK_ASSERT(window_end(src1, w, nb0) <= tesk_nbytes(dst));
    // Both accepted types are 4 bytes wide, so either branch requires packed src1 rows, which the
    // one memcpy of ne10 * nb0 bytes per row relies on.
    if (src0->type == TESK_TYPE_F32) {
        TESK_ASSERT(nb10 == sizeof(float));
    } else {
        TESK_ASSERT(nb10 == sizeof(int32_t));
    }
    // The values move bit for bit, so src1 must hold elements of src0's kind.
    TESK_ASSERT(src1->type == src0->type);

    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src1), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne11, ne12, &i1, &i2, &i3);
        memcpy((char *)dst->data + offset + i3 * nb3 + i2 * nb2 + i1 * nb1,
               (const char *)src1->data + i3 * nb13 + i2 * nb12 + i1 * nb11, (size_t)ne10 * nb0);
    }
}

}  // namespace

// ---- entries: additions -------------------------------------------------------------------------

void tesk_compute_forward_add(const tesk_compute_params *params, tesk_tensor *dst) {
    // Dispatches on src0's type. F32, F16 and BF16 go to the broadcasting routine, quantized types
    // with a row dequantizer go to add_quantized, and every other type aborts.
    const tesk_type type = dst->src[0]->type;
    if (type == TESK_TYPE_F32 || type == TESK_TYPE_F16 || type == TESK_TYPE_BF16) {
        tesk_compute_forward_add_non_quantized(params, dst);
    } else if (is_addable_quantized(type)) {
        add_quantized(params, dst);
    } else {
        TESK_ABORT("fatal error");
    }
}

// Each src0 row (i1, i2, i3) gets one src1 row added, chosen by the I32 at src2[i1, i2]; i3 plays
// no part in the choice. Example: if src2 at (3, 0) holds 5, dst row (3, 0, i3) is src0 row (3, 0,
// i3) plus src1 row 5.
void tesk_compute_forward_add_id(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_tensor *src2 = dst->src[2];
    // Checked before anything else, so the message names the type that was refused.
    if (src0->type != TESK_TYPE_F32) {
        TESK_ABORT("unsupported type for tesk_compute_forward_add_id: %s", tesk_type_name(src0->type));
    }
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);
    TESK_EW_LOCALS(size_t, nb2, src2->nb);

    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(src2->type == TESK_TYPE_I32);
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(src1->nb[0] == sizeof(float));
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb10 == sizeof(float));
    // The shapes the constructor promises: rows of src0 and dst alike, src1
    // rows as long, one index per dst row. A node edited afterwards would read
    // past the ends of src0, src1 or the index table.
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(ne10 == ne0);
    TESK_ASSERT(src2->ne[0] >= ne1 && src2->ne[1] >= ne2);

    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
        // The index is read through src2's strides nb20 and nb21, so the table need not be packed.
        const int64_t i11 = *(const int32_t *)((const char *)src2->data + i1 * nb20 + i2 * nb21);
        // Every id is checked against src1's row count before use, so a negative or too large id
        // aborts instead of reading outside src1.
        TESK_ASSERT(i11 >= 0 && i11 < ne11);
        tesk_vec_binary_f32(TESK_BINARY_ADD, ne0,
                            (float *)((char *)dst->data + i3 * nb3 + i2 * nb2 + i1 * nb1),
                            (const float *)((const char *)src0->data + i3 * nb03 + i2 * nb02 + i1 * nb01),
                            (const float *)((const char *)src1->data + i11 * nb11));
    }
}

// src0's type picks the path. F16 and BF16 go through add1_16, which also takes an F32 scalar. F32
// takes only an F32 scalar. Quantized types go through floats.
void tesk_compute_forward_add1(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    switch (src0->type) {
        case TESK_TYPE_F32: {
            TESK_EW_LOCALS(size_t, nb, dst->nb);
            TESK_EW_LOCALS(size_t, nb0, src0->nb);
            TESK_ASSERT(tesk_are_same_shape(src0, dst));
            TESK_ASSERT(tesk_is_scalar(src1));
            TESK_ASSERT(nb0 == sizeof(float));
            TESK_ASSERT(nb00 == sizeof(float));
            // The scalar is one 32-bit float; a scalar of another type is refused.
            if (src1->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
            add1_plain<tesk_ew_f32>(params, dst, *(const float *)src1->data);
            break;
        }
        case TESK_TYPE_F16:
            add1_16<tesk_ew_f16>(params, dst);
            break;
        case TESK_TYPE_BF16:
            add1_16<tesk_ew_bf16>(params, dst);
            break;
        default:
            // A quantized type without a row dequantizer, or any other type, stops here.
            if (!is_addable_quantized(src0->type)) TESK_ABORT("fatal error");
            add1_quantized(params, dst);
            break;
    }
}

void tesk_compute_forward_acc(const tesk_compute_params *params, tesk_tensor *dst) {
    // ACC runs only for F32; acc_f32 also adds src1 as packed floats.
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    acc_f32(params, dst);
}

void tesk_compute_forward_set(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_type type = dst->src[0]->type;
    // SET takes the two 4-byte element types and moves their bytes unchanged.
    if (type != TESK_TYPE_F32 && type != TESK_TYPE_I32) TESK_ABORT("fatal error");
    set_4byte(params, dst);
}

// ---- GLU ---------------------------------------------------------------------------------------

namespace {

// min(x, limit) yields limit only when limit < x, so a NaN x passes through.
inline float clamp_above(float x, float limit) {
    return limit < x ? limit : x;
}

// Clamps g into [-limit, limit]. A NaN g fails both tests and passes through. With limit 7, g = -9
// becomes -7 and g = 3 stays 3.
inline float clamp_both(float g, float limit) {
    if (g < -limit) g = -limit;
    if (limit < g) g = limit;
    return g;
}

// Used only by the BF16 row of geglu_quick.
inline float sigmoid_of(float v) {
    return 1.0f / (1.0f + tesk_cpu_expf(-v));
}

// GELU by the tanh formula for bfloat16 gates; the inner multiply-add fused per build.
inline float geglu_formula(float x, float g) {
    // inner is 1 + 0.044715 * x * x, formed by one multiply-add. The tanh is taken in double and
    // narrowed to float.
    const float inner = tesk_cpu_madd(0.044715f * x, x, 1.0f);
    const float t = (float)tanh((double)(0.7978846f * x * inner));
    return 0.5f * x * (1.0f + t) * g;
}

inline float geglu_erf_formula(float x, float g) {
    return 0.5f * x * (1.0f + erff(x * 0.70710677f)) * g;
}

// The F16 value h indexes the table directly, and the F16 entry found is widened through
// tesk_table_f32_f16. The result therefore carries F16 precision even for F32 callers.
inline float half_table_value(const tesk_fp16_t *table, tesk_fp16_t h) {
    return tesk_table_f32_f16[table[h]];
}

// Filled from op_params float words 2 and 3. Only swiglu_oai reads alpha; swiglu_oai and
// swiglu_clamp read limit.
struct glu_params {
    float alpha;
    float limit;
};

// The gated kinds. Each row function takes the x and g rows of one output row
// in the element type T and writes nc results.
template <class T>
struct glu_rows {
    using elem_t = typename T::storage;

    // Applies a two-argument float function per element: x and g are loaded to float, and the
    // result is stored back in T, rounding once.
    template <class Fn>
    static void each(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const Fn &fn) {
        for (int64_t k = 0; k < nc; k++) y[k] = T::store(fn(T::load(x[k]), T::load(g[k])));
    }

    static void reglu(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &) {
        // A NaN x fails the comparison and yields 0.
        each(nc, y, x, g, [](float a, float b) { return a > 0.0f ? a * b : 0.0f; });
    }

    // F32 input is rounded to F16 and looked up in the table, except at or beyond ±10, where the
    // result is 0 or x * g directly; e.g. x = 12, g = 0.5 gives 6 without the table. F16 input
    // indexes the table with its own bits, and BF16 uses the tanh formula.
    static void geglu(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &) {
        if constexpr (T::type == TESK_TYPE_F32) {
            each(nc, y, x, g, [](float a, float b) {
                if (a <= -10.0f) return 0.0f;
                if (a >= 10.0f) return a * b;
                return half_table_value(tesk_table_gelu_f16, TESK_CPU_FP32_TO_FP16(a)) * b;
            });
        } else if constexpr (T::type == TESK_TYPE_F16) {
            for (int64_t k = 0; k < nc; k++) {
                y[k] = T::store(half_table_value(tesk_table_gelu_f16, x[k]) * T::load(g[k]));
            }
        } else {
            each(nc, y, x, g, geglu_formula);
        }
    }

    // F32 rows use the vector routine. The 16-bit types compute x / (1 + e^-x) * g per element.
    static void swiglu(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &) {
        if constexpr (T::type == TESK_TYPE_F32) {
            tesk_vec_swiglu_f32(nc, y, x, g);
        } else {
            each(nc, y, x, g, [](float a, float b) { return a / (1.0f + tesk_cpu_expf(-a)) * b; });
        }
    }

    // x is capped from above only, g is clamped on both sides, and the gate is shifted by one,
    // giving xc * sigmoid(alpha * xc) * (gc + 1). With limit 7, x = 9, g = -8: xc = 7, gc = -7,
    // and the gate factor is -6.
    static void swiglu_oai(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &p) {
        each(nc, y, x, g, [&p](float a, float b) {
            const float xc = clamp_above(a, p.limit);
            const float gc = clamp_both(b, p.limit);
            return xc / (1.0f + tesk_cpu_expf(-p.alpha * xc)) * (gc + 1.0f);
        });
    }

    static void geglu_erf(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &) {
        each(nc, y, x, g, geglu_erf_formula);
    }

    // F32 and F16 read the quick table as geglu reads its table, but with no ±10 cut-off. BF16
    // computes x * sigmoid(1.702 x) directly.
    static void geglu_quick(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &) {
        if constexpr (T::type == TESK_TYPE_F32) {
            each(nc, y, x, g, [](float a, float b) {
                return half_table_value(tesk_table_gelu_quick_f16, TESK_CPU_FP32_TO_FP16(a)) * b;
            });
        } else if constexpr (T::type == TESK_TYPE_F16) {
            for (int64_t k = 0; k < nc; k++) {
                y[k] = T::store(half_table_value(tesk_table_gelu_quick_f16, x[k]) * T::load(g[k]));
            }
        } else {
            each(nc, y, x, g, [](float a, float b) { return a * sigmoid_of(1.702f * a) * b; });
        }
    }

    // Same as swiglu_oai but with a plain sigmoid of xc and no +1 on the gate.
    static void swiglu_clamp(int64_t nc, elem_t *y, const elem_t *x, const elem_t *g, const glu_params &p) {
        each(nc, y, x, g, [&p](float a, float b) {
            const float xc = clamp_above(a, p.limit);
            const float gc = clamp_both(b, p.limit);
            return xc / (1.0f + tesk_cpu_expf(-xc)) * gc;
        });
    }
};

// Pointer type of one glu_rows member for element type T, so the dispatcher can pass the chosen
// kind as a value.
template <class T>
using glu_row_fn = void (*)(int64_t, typename T::storage *, const typename T::storage *,
                            const typename T::storage *, const glu_params &);

// With src1, x and g are whole rows of src0 and src1. Without it, each src0 row is cut into
// halves: a row of 10 gives nc = 5, x = elements 0..4 and g = 5..9, or the reverse when op_params
// word 1 is set.
template <class T>
void glu_typed(const tesk_compute_params *params, tesk_tensor *dst, glu_row_fn<T> row) {
    using elem_t = typename T::storage;
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];

    TESK_ASSERT(tesk_is_contiguous_1(src0));
    TESK_ASSERT(tesk_is_contiguous_1(dst));
    if (src1 != NULL) {
        TESK_ASSERT(tesk_is_contiguous_1(src1));
        TESK_ASSERT(src0->type == src1->type);
        // Rows of the gate are read as long as rows of x, for as many rows.
        TESK_ASSERT(tesk_are_same_shape(src0, src1));
    }
    // Results are written in src0's element type.
    TESK_ASSERT(dst->type == src0->type);

    // Without src1, an odd row length drops its last element: ne0 = 9 gives nc = 4, so element 8
    // is never read.
    const int64_t nc = src1 != NULL ? src0->ne[0] : src0->ne[0] / 2;
    const int64_t nr = tesk_nrows(src0);
    TESK_ASSERT(dst->ne[0] == nc);
    // Rows are addressed as i1 * nb[1] for every i1 below nr, so the higher dimensions of each
    // tensor must continue as one run of rows at that stride.
    TESK_ASSERT(tesk_nrows(dst) == nr);

    // Word 1 swaps which half is x; it has no effect when src1 is given.
    const bool swapped = tesk_get_op_params_i32(dst, 1) != 0;
    const glu_params p = {tesk_get_op_params_f32(dst, 2), tesk_get_op_params_f32(dst, 3)};

    const tesk_row_range rows = tesk_rows_of_thread(nr, params->ith, params->nth);
    for (int64_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        const elem_t *row0 = (const elem_t *)((const char *)src0->data + i1 * src0->nb[1]);
        const elem_t *x;
        const elem_t *g;
        if (src1 != NULL) {
            x = row0;
            g = (const elem_t *)((const char *)src1->data + i1 * src1->nb[1]);
        } else {
            x = swapped ? row0 + nc : row0;
            g = swapped ? row0 : row0 + nc;
        }
        row(nc, (elem_t *)((char *)dst->data + i1 * dst->nb[1]), x, g, p);
    }
}

}  // namespace

// Dispatches on the GLU kind and src0's type. Every listed kind takes F32, and F16 and BF16 are
// taken only where the flags allow: SWIGLU_OAI is F32 only and SWIGLU_CLAMP is F32 or F16. Every
// other pairing, and any unlisted kind, reaches the abort.
void tesk_compute_forward_glu(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_glu_op kind = tesk_get_glu_op(dst);
    const tesk_type type = dst->src[0]->type;
    const bool f32 = type == TESK_TYPE_F32;
    const bool f16 = type == TESK_TYPE_F16;
    const bool bf16 = type == TESK_TYPE_BF16;

// A matching type returns from the function; break leaves the switch and falls through to the
// abort.
#define TESK_GLU_CASE(KIND, name, f16_ok, bf16_ok)                                                        \
    case TESK_GLU_OP_##KIND:                                                                              \
        if (f32) return glu_typed<tesk_ew_f32>(params, dst, glu_rows<tesk_ew_f32>::name);                 \
        if (f16 && (f16_ok)) return glu_typed<tesk_ew_f16>(params, dst, glu_rows<tesk_ew_f16>::name);     \
        if (bf16 && (bf16_ok)) return glu_typed<tesk_ew_bf16>(params, dst, glu_rows<tesk_ew_bf16>::name); \
        break;

    switch (kind) {
        TESK_GLU_CASE(REGLU, reglu, true, true)
        TESK_GLU_CASE(GEGLU, geglu, true, true)
        TESK_GLU_CASE(SWIGLU, swiglu, true, true)
        TESK_GLU_CASE(SWIGLU_OAI, swiglu_oai, false, false)
        TESK_GLU_CASE(GEGLU_ERF, geglu_erf, true, true)
        TESK_GLU_CASE(GEGLU_QUICK, geglu_quick, true, true)
        TESK_GLU_CASE(SWIGLU_CLAMP, swiglu_clamp, true, false)
        default:
            break;
    }
#undef TESK_GLU_CASE
    TESK_ABORT("fatal error");
}

// ---- rows of OUT_PROD and SCALE ---------------------------------------------------------------

void tesk_vec_mad_rows_f32(int64_t n, int64_t xs, int64_t vs, float *y, const void *x, const void *v) {
    // Computes y += sum over k of x_k * v_k for exactly 32 rows, each xs bytes past the last, with
    // each scale vs bytes past the last. Each block of TESK_F32_STEP outputs is loaded once, takes
    // all 32 rows, and is stored once, instead of passing over y once per row.
    constexpr int kRows = 32;
    constexpr int64_t epr = TESK_F32_EPR;
    constexpr int kRegs = TESK_F32_STEP / TESK_F32_EPR;
    const float *xk[kRows];
    tesk_f32x vk[kRows];
    float vf[kRows];
    for (int k = 0; k < kRows; k++) {
        xk[k] = (const float *)((const char *)x + k * xs);
        vf[k] = *(const float *)((const char *)v + k * vs);
        vk[k] = tesk_f32x_set1(vf[k]);
    }
    // np rounds n down to a multiple of the step; with a step of 32, n = 100 gives np = 96 and a
    // tail of 4.
    const int64_t np = n - n % TESK_F32_STEP;
    for (int64_t i = 0; i < np; i += TESK_F32_STEP) {
        // 32 values of y stay in registers while the 32 rows are added in order.
        tesk_f32x acc[kRegs];
        for (int r = 0; r < kRegs; r++) acc[r] = tesk_f32x_load(y + i + r * epr);
        for (int k = 0; k < kRows; k++) {
            for (int r = 0; r < kRegs; r++)
                acc[r] = tesk_f32x_fma(tesk_f32x_load(xk[k] + i + r * epr), vk[k], acc[r]);
        }
        for (int r = 0; r < kRegs; r++) tesk_f32x_store(y + i + r * epr, acc[r]);
    }
    // The tail runs rows outside and elements inside, so each y[i] still takes rows 0..31 in
    // order, as in the vector part.
    for (int k = 0; k < kRows; k++) {
        for (int64_t i = np; i < n; i++) y[i] = tesk_cpu_madd(xk[k][i], vf[k], y[i]);
    }
}

// Scalar form of the same sum, with the same per-element order of rows.
void tesk_vec_mad_rows_f32_generic(int64_t n, int64_t xs, int64_t vs, float *y, const void *x,
                                   const void *v) {
    for (int k = 0; k < 32; k++) {
        const float *xk = (const float *)((const char *)x + k * xs);
        const float vk = *(const float *)((const char *)v + k * vs);
        for (int64_t i = 0; i < n; i++) y[i] = tesk_cpu_madd(xk[i], vk, y[i]);
    }
}

// y += x * v in blocks of four vectors, then single vectors, then scalars. With 8 floats per
// vector and n = 75, the first loop stops at 64, the second at 72, and the scalar loop does
// 72..74.
void tesk_vec_mad1_f32(int64_t n, float *y, const float *x, float v) {
    constexpr int64_t epr = TESK_F32_EPR;
    const tesk_f32x vv = tesk_f32x_set1(v);
    int64_t i = 0;
    for (; i + 4 * epr <= n; i += 4 * epr) {
        for (int r = 0; r < 4; r++) {
            float *p = y + i + r * epr;
            tesk_f32x_store(p, tesk_f32x_fma(tesk_f32x_load(x + i + r * epr), vv, tesk_f32x_load(p)));
        }
    }
    for (; i + epr <= n; i += epr)
        tesk_f32x_store(y + i, tesk_f32x_fma(tesk_f32x_load(x + i), vv, tesk_f32x_load(y + i)));
    for (; i < n; i++) y[i] = tesk_cpu_madd(x[i], v, y[i]);
}

void tesk_vec_mad1_f32_generic(int64_t n, float *y, const float *x, float v) {
    for (int64_t i = 0; i < n; i++) y[i] = tesk_cpu_madd(x[i], v, y[i]);
}

// Scales in place through the vector scalar routine, with y as both input and output.
void tesk_vec_scale_f32(int64_t n, float *y, float s) {
    tesk_vec_binary_scalar_f32(TESK_BINARY_MUL, n, y, y, s);
}

void tesk_vec_scale_f32_generic(int64_t n, float *y, float s) {
    for (int64_t i = 0; i < n; i++) y[i] *= s;
}

// One fused multiply-add per element. y may be the same row as x, since each chunk is loaded
// before it is stored.
void tesk_vec_scale_bias_f32(int64_t n, float *y, const float *x, float s, float b) {
    constexpr int64_t epr = TESK_F32_EPR;
    const tesk_f32x vs = tesk_f32x_set1(s);
    const tesk_f32x vb = tesk_f32x_set1(b);
    int64_t i = 0;
    for (; i + epr <= n; i += epr) tesk_f32x_store(y + i, tesk_f32x_fma(tesk_f32x_load(x + i), vs, vb));
    for (; i < n; i++) y[i] = tesk_cpu_madd(x[i], s, b);
}

void tesk_vec_scale_bias_f32_generic(int64_t n, float *y, const float *x, float s, float b) {
    for (int64_t i = 0; i < n; i++) y[i] = tesk_cpu_madd(x[i], s, b);
}

// ---- OUT_PROD -----------------------------------------------------------------------------------

namespace {

// Thread ith's rows of dst, each zeroed first. Every dst row belongs to one
// thread, so each thread clears its own rows and no thread waits for another.
template <class Fn>
void out_prod_rows(const tesk_compute_params *params, tesk_tensor *dst, const Fn &fn) {
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    const int64_t ne01 = dst->src[0]->ne[1];
    const tesk_row_range rows = tesk_rows_of_thread(ne1 * ne2 * ne3, params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
        memset((char *)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3, 0, (size_t)ne0 * sizeof(float));
    }
    // With an empty summation index there is nothing to add, and the rows stay zero.
    if (ne01 <= 0) return;
    fn(rows);
}

// dst[i0, i1, i2, i3] = sum over i01 of src0[i0, i01, i2 / dps2, i3 / dps3] * src1[i1, i01, i2,
// i3]. src0 batches are broadcast: ne2 = 8 with ne02 = 2 gives dps2 = 4, so dst batches 0..3 read
// src0 batch 0 and batches 4..7 read batch 1.
void out_prod_f32(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(ne0 == ne00);
    TESK_ASSERT(ne1 == ne10);
    TESK_ASSERT(ne2 == ne12);
    TESK_ASSERT(ne3 == ne13);
    TESK_ASSERT(ne2 % ne02 == 0);
    TESK_ASSERT(ne3 % ne03 == 0);
    TESK_ASSERT(nb00 == sizeof(float));
    TESK_ASSERT(nb0 == sizeof(float));
    // Both sources are summed over the same index i01.
    TESK_ASSERT(ne11 == ne01);

    const int64_t dps2 = ne2 / ne02;
    const int64_t dps3 = ne3 / ne03;
    constexpr int64_t kRowBlock = 16;
    constexpr int64_t kSumBlock = 32;

    out_prod_rows(params, dst, [&](const tesk_row_range &rows) {
        // Rows are taken 16 at a time and the sum index 32 at a time, so one block of 32 src0 rows
        // is reused across up to 16 dst rows.
        for (int64_t bir = rows.ir0; bir < rows.ir1; bir += kRowBlock) {
            const int64_t bir1 = bir + kRowBlock < rows.ir1 ? bir + kRowBlock : rows.ir1;
            for (int64_t bi01 = 0; bi01 < ne01; bi01 += kSumBlock) {
                const int64_t bne01 = bi01 + kSumBlock < ne01 ? bi01 + kSumBlock : ne01;
                for (int64_t ir = bir; ir < bir1; ir++) {
                    int64_t i1, i2, i3;
                    tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
                    float *d = (float *)((char *)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                    const char *s0 = (const char *)src0->data + (i2 / dps2) * nb02 + (i3 / dps3) * nb03;
                    const char *s1 = (const char *)src1->data + i1 * nb10 + i2 * nb12 + i3 * nb13;
                    // Full blocks of 32 use the 32-row kernel. A last partial block, such as the
                    // final 8 when ne01 = 72, adds its rows one at a time.
                    if (bne01 - bi01 == kSumBlock) {
                        tesk_vec_mad_rows_f32(ne0, (int64_t)nb01, (int64_t)nb11, d, s0 + bi01 * nb01,
                                              s1 + bi01 * nb11);
                    } else {
                        for (int64_t i01 = bi01; i01 < bne01; i01++) {
                            tesk_vec_mad1_f32(ne0, d, (const float *)(s0 + i01 * nb01),
                                              *(const float *)(s1 + i01 * nb11));
                        }
                    }
                }
            }
        }
    });
}

// F16 and quantized src0: each src0 row is widened into the thread's float row.
void out_prod_converted(const tesk_compute_params *params, tesk_tensor *dst, bool half) {
    // Unlike out_prod_f32, src0 is not broadcast and must have dst's batch sizes. Each src0 row is
    // converted again for every dst row it feeds, ne01 conversions per dst row.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type type = src0->type;
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    if (half) {
        TESK_ASSERT(src1->type == TESK_TYPE_F32);
        TESK_ASSERT(dst->type == TESK_TYPE_F32);
    }
    TESK_ASSERT(ne02 == ne12);
    TESK_ASSERT(ne03 == ne13);
    TESK_ASSERT(ne2 == ne12);
    TESK_ASSERT(ne3 == ne13);
    if (half) {
        TESK_ASSERT(nb00 == sizeof(tesk_fp16_t));
    } else {
        TESK_ASSERT(nb00 == tesk_type_size(type));
    }
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(ne0 == ne00);
    TESK_ASSERT(ne1 == ne10);
    // src1 and dst are read and written as floats; both sources share i01.
    TESK_ASSERT(src1->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);
    TESK_ASSERT(ne11 == ne01);

    // F16 uses the dedicated row converter; quantized types use their trait's to_float.
    const tesk_to_float_t to_float = half ? tesk_fp16_to_fp32_row : tesk_get_type_traits(type)->to_float;
    float *row = thread_row(params, ne0);

    out_prod_rows(params, dst, [&](const tesk_row_range &rows) {
        for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
            int64_t i1, i2, i3;
            tesk_row_coords(ir, ne1, ne2, &i1, &i2, &i3);
            float *d = (float *)((char *)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                to_float((const char *)src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03, row, ne0);
                const float v = *(const float *)((const char *)src1->data + i1 * nb10 + i01 * nb11 +
                                                 i2 * nb12 + i3 * nb13);
                tesk_vec_mad1_f32(ne0, d, row, v);
            }
        }
    });
}

}  // namespace

// Picks the path by src0's type: F32 directly, F16 and quantized types with a row dequantizer
// through a float row, and anything else aborts.
void tesk_compute_forward_out_prod(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_type type = dst->src[0]->type;
    if (type == TESK_TYPE_F32) {
        out_prod_f32(params, dst);
    } else if (type == TESK_TYPE_F16) {
        out_prod_converted(params, dst, true);
    } else if (is_addable_quantized(type)) {
        out_prod_converted(params, dst, false);
    } else {
        TESK_ABORT("fatal error");
    }
}

// ---- SCALE ------------------------------------------------------------------------------------------

void tesk_compute_forward_scale(const tesk_compute_params *params, tesk_tensor *dst) {
    // dst = src0 * s + b per element, with s and b from op_params float words 0 and 1. F32 skips
    // the add when b is zero. BF16 always widens each element, applies one multiply-add, and
    // rounds back.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_type type = src0->type;
    if (type != TESK_TYPE_F32 && type != TESK_TYPE_BF16) TESK_ABORT("fatal error");

    TESK_ASSERT(tesk_is_contiguous(src0));
    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    // dst rows are written in src0's element type.
    TESK_ASSERT(dst->type == src0->type);

    const float s = tesk_get_op_params_f32(dst, 0);
    const float b = tesk_get_op_params_f32(dst, 1);
    const int64_t nc = src0->ne[0];
    const size_t nb01 = src0->nb[1];
    const size_t nb1 = dst->nb[1];
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);

    for (int64_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        if (type == TESK_TYPE_F32) {
            float *y = (float *)((char *)dst->data + i1 * nb1);
            if (b == 0.0f) {
                // Scale only. Out of place, one pass gives the products a copy
                // followed by an in-place scaling would.
                if (dst->data != src0->data) {
                    tesk_vec_binary_scalar_f32(TESK_BINARY_MUL, nc, y,
                                               (const float *)((const char *)src0->data + i1 * nb01), s);
                } else {
                    tesk_vec_scale_f32(nc, y, s);
                }
            } else {
                // Same shape, same type, both contiguous: one offset serves both rows.
                tesk_vec_scale_bias_f32(nc, y, (const float *)((const char *)src0->data + i1 * nb1), s, b);
            }
        } else {
            tesk_bf16_t *y = (tesk_bf16_t *)((char *)dst->data + i1 * nb1);
            const tesk_bf16_t *x = (const tesk_bf16_t *)((const char *)src0->data + i1 * nb01);
            for (int64_t i = 0; i < nc; i++)
                y[i] = TESK_CPU_FP32_TO_BF16(tesk_cpu_madd(TESK_CPU_BF16_TO_FP32(x[i]), s, b));
        }
    }
}

// ---- LEAKY_RELU and SILU_BACK ----------------------------------------------------------------------

namespace {

// Shapes and types the two kernels take for granted: dst (and x for
// SILU_BACK) like src0, elements packed within rows.
void check_like_src0(const tesk_tensor *dst, const tesk_tensor *other) {
    // With other NULL only dst is checked against src0.
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_are_same_shape(src0, dst) && dst->type == src0->type);
    TESK_ASSERT(tesk_is_contiguous_rows(src0) && tesk_is_contiguous_rows(dst));
    if (other != NULL) {
        TESK_ASSERT(tesk_are_same_shape(src0, other) && other->type == src0->type);
        TESK_ASSERT(tesk_is_contiguous_rows(other));
    }
}

// Computed as max(x, 0) + slope * min(x, 0). x = -2 with slope 0.1 gives 0 + 0.1 * -2 = -0.2.
inline float leaky(float x, float slope) {
    const float p = x > 0.0f ? x : 0.0f;
    const float q = x < 0.0f ? x : 0.0f;
    return p + slope * q;
}

// Returns dy * s * (1 + x * (1 - s)) with s = sigmoid(x), the derivative of x * sigmoid(x) scaled
// by the incoming gradient. At x = 0, s = 0.5 and the result is dy * 0.5.
inline float silu_grad(float dy, float x) {
    const float s = 1.0f / (1.0f + tesk_cpu_expf(-x));
    return (dy * s) * tesk_cpu_madd(x, 1.0f - s, 1.0f);
}

// Rows of dst in [ir0, ir1), with the matching rows of src0 and of src1 (when
// present). Rows are found by their full coordinates, so dimensions 2 and 3
// need not be packed relative to the row stride.
template <class T, class Fn>
void rows_each(tesk_tensor *dst, const tesk_row_range &rows, const Fn &fn) {
    using elem_t = typename T::storage;
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const int64_t nc = src0->ne[0];
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        elem_t *y = (elem_t *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const elem_t *a = (const elem_t *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                           i3 * src0->nb[3]);
        // Without src1 the second argument repeats the src0 element, which is how LEAKY_RELU
        // passes its one input through the two-argument fn.
        const elem_t *b = src1 == NULL ? a
                                       : (const elem_t *)((const char *)src1->data + i1 * src1->nb[1] +
                                                          i2 * src1->nb[2] + i3 * src1->nb[3]);
        // Both arguments are loaded to float and the result is stored in T, so F16 results round
        // once per element.
        for (int64_t k = 0; k < nc; k++) y[k] = T::store(fn(T::load(a[k]), T::load(b[k])));
    }
}

}  // namespace

void tesk_compute_forward_leaky_relu(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_type type = dst->src[0]->type;
    if (type != TESK_TYPE_F32 && type != TESK_TYPE_F16) TESK_ABORT("fatal error");
    // Only thread 0 does the work, over every row; the others return at once, so extra threads add
    // nothing to this op.
    if (params->ith != 0) return;
    check_like_src0(dst, NULL);

    const float slope = tesk_get_op_params_f32(dst, 0);
    const tesk_row_range all = {0, tesk_nrows(dst->src[0])};
    const auto fn = [slope](float x, float) { return leaky(x, slope); };
    if (type == TESK_TYPE_F32) {
        rows_each<tesk_ew_f32>(dst, all, fn);
    } else {
        rows_each<tesk_ew_f16>(dst, all, fn);
    }
}

void tesk_compute_forward_silu_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_type type = dst->src[0]->type;
    if (type != TESK_TYPE_F32 && type != TESK_TYPE_F16) TESK_ABORT("fatal error");
    TESK_ASSERT(dst->src[1] != NULL);
    check_like_src0(dst, dst->src[1]);

    // Rows are split by src1's count, which check_like_src0 has made equal to that of src0 and
    // dst.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(dst->src[1]), params->ith, params->nth);
    // src0 is the incoming gradient dy, src1 the forward input x.
    const auto fn = [](float dy, float x) { return silu_grad(dy, x); };
    if (type == TESK_TYPE_F32) {
        rows_each<tesk_ew_f32>(dst, rows, fn);
    } else {
        rows_each<tesk_ew_f16>(dst, rows, fn);
    }
}
