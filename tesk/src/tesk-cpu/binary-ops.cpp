// ADD, SUB, MUL and DIV with broadcasting: one routine written over the
// scalar operation, a typed row loop chosen once per call, and vector rows for
// the all-F32 case that the speech graphs use (bias rows, residual sums).
#include "binary-ops.h"

#include "elementwise.h"

namespace {

// Each op gives a scalar form f, used for loop tails, mixed types and the generic rows, and a
// vector form v, used only on F32 rows. Both do one IEEE operation per element.
struct op_add {
    static float f(float a, float b) { return a + b; }
    static tesk_f32x v(tesk_f32x a, tesk_f32x b) { return tesk_f32x_add(a, b); }
};
struct op_sub {
    static float f(float a, float b) { return a - b; }
    static tesk_f32x v(tesk_f32x a, tesk_f32x b) { return tesk_f32x_sub(a, b); }
};
struct op_mul {
    static float f(float a, float b) { return a * b; }
    static tesk_f32x v(tesk_f32x a, tesk_f32x b) { return tesk_f32x_mul(a, b); }
};
struct op_div {
    static float f(float a, float b) { return a / b; }
    static tesk_f32x v(tesk_f32x a, tesk_f32x b) { return tesk_f32x_div(a, b); }
};

// ---- F32 rows ------------------------------------------------------------------------

template <class Op>
void row_f32(int64_t n, float *z, const float *x, const float *y) {
    // epr is the number of floats per vector. With epr = 8 and n = 45, the unrolled loop covers
    // 0..31, the single-vector loop 32..39 and the scalar loop 40..44.
    constexpr int64_t epr = TESK_F32_EPR;
    int64_t i = 0;
    // Four vectors per step keep the loads of one step independent of the
    // stores of the previous one; z may alias x, and each lane is loaded
    // before its own store.
    for (; i + 4 * epr <= n; i += 4 * epr) {
        const tesk_f32x a0 = Op::v(tesk_f32x_load(x + i), tesk_f32x_load(y + i));
        const tesk_f32x a1 = Op::v(tesk_f32x_load(x + i + epr), tesk_f32x_load(y + i + epr));
        const tesk_f32x a2 = Op::v(tesk_f32x_load(x + i + 2 * epr), tesk_f32x_load(y + i + 2 * epr));
        const tesk_f32x a3 = Op::v(tesk_f32x_load(x + i + 3 * epr), tesk_f32x_load(y + i + 3 * epr));
        tesk_f32x_store(z + i, a0);
        tesk_f32x_store(z + i + epr, a1);
        tesk_f32x_store(z + i + 2 * epr, a2);
        tesk_f32x_store(z + i + 3 * epr, a3);
    }
    for (; i + epr <= n; i += epr)
        tesk_f32x_store(z + i, Op::v(tesk_f32x_load(x + i), tesk_f32x_load(y + i)));
    for (; i < n; i++) z[i] = Op::f(x[i], y[i]);
}

template <class Op>
void row_scalar_f32(int64_t n, float *z, const float *x, float y) {
    constexpr int64_t epr = TESK_F32_EPR;
    // The scalar is broadcast into every lane once per call rather than once per step.
    const tesk_f32x vy = tesk_f32x_set1(y);
    int64_t i = 0;
    for (; i + 4 * epr <= n; i += 4 * epr) {
        const tesk_f32x a0 = Op::v(tesk_f32x_load(x + i), vy);
        const tesk_f32x a1 = Op::v(tesk_f32x_load(x + i + epr), vy);
        const tesk_f32x a2 = Op::v(tesk_f32x_load(x + i + 2 * epr), vy);
        const tesk_f32x a3 = Op::v(tesk_f32x_load(x + i + 3 * epr), vy);
        tesk_f32x_store(z + i, a0);
        tesk_f32x_store(z + i + epr, a1);
        tesk_f32x_store(z + i + 2 * epr, a2);
        tesk_f32x_store(z + i + 3 * epr, a3);
    }
    for (; i + epr <= n; i += epr) tesk_f32x_store(z + i, Op::v(tesk_f32x_load(x + i), vy));
    for (; i < n; i++) z[i] = Op::f(x[i], y);
}

template <class Op>
void row_f32_generic(int64_t n, float *z, const float *x, const float *y) {
    // Plain loops without vector loads, giving the same per-element results as the vector rows
    // above.
    for (int64_t i = 0; i < n; i++) z[i] = Op::f(x[i], y[i]);
}

template <class Op>
void row_scalar_f32_generic(int64_t n, float *z, const float *x, float y) {
    for (int64_t i = 0; i < n; i++) z[i] = Op::f(x[i], y);
}

// ---- one call -----------------------------------------------------------------------------

template <class Op, class D, class S0, class S1>
void binary_rows(const tesk_compute_params *params, tesk_tensor *dst) {
    using dst_t = typename D::storage;
    using src0_t = typename S0::storage;
    using src1_t = typename S1::storage;
    // Fixed at compile time. Only the all-F32 instantiation compiles the vector calls; every other
    // type triple converts per element.
    constexpr bool all_f32 =
        D::type == TESK_TYPE_F32 && S0::type == TESK_TYPE_F32 && S1::type == TESK_TYPE_F32;

    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);
    TESK_EW_LOCALS(int64_t, ne1, src1->ne);
    TESK_EW_LOCALS(size_t, nb1, src1->nb);

    // src1 must tile src0 evenly in every dimension, and dst must match src0 in shape. So dst rows
    // can be indexed with src0's coordinates.
    TESK_ASSERT(tesk_can_repeat(src1, src0) && tesk_are_same_shape(src0, dst));
    // Both dst and src0 must be packed along dimension 0, so rows can be indexed as plain arrays.
    // src1 needs no such check: its stride is handled by the non-dense branch.
    TESK_ASSERT(nb0 == sizeof(dst_t));
    TESK_ASSERT(nb00 == sizeof(src0_t));

    // An empty src1 repeats only over an empty src0: nothing to write, and
    // no zero extent may reach the index arithmetic below.
    if (tesk_nelements(src1) == 0 || tesk_nelements(dst) == 0) return;

    // Each thread takes its own contiguous block of src0 rows, and dst shares that row count, so
    // no two threads write the same row.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    const bool src1_dense = tesk_is_contiguous_rows(src1);
    // The number of times a src1 row repeats along dimension 0. For example, ne00 = 512 and ne10 =
    // 128 give 4 copies side by side.
    const int64_t nr0 = ne10 > 0 ? ne00 / ne10 : 0;

    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i01, i02, i03;
        // Splits the flat row index into the coordinates of dimensions 1 to 3.
        tesk_row_coords(ir, ne01, ne02, &i01, &i02, &i03);
        // The modulo maps each src0 coordinate onto src1. With ne11 = 1, i11 is always 0, so one
        // bias row serves every row of src0.
        const int64_t i13 = i03 % ne13;
        const int64_t i12 = i02 % ne12;
        const int64_t i11 = i01 % ne11;

        // Byte strides are applied on char pointers before the cast, so views with padded strides
        // are addressed correctly.
        dst_t *dst_row = (dst_t *)((char *)dst->data + i03 * nb3 + i02 * nb2 + i01 * nb1);
        const src0_t *src0_row =
            (const src0_t *)((const char *)src0->data + i03 * nb03 + i02 * nb02 + i01 * nb01);
        const char *src1_row = (const char *)src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11;

        // Here src1's rows are packed, so its elements can be read through a typed pointer.
        // Otherwise every element goes through its byte stride.
        if (src1_dense) {
            const src1_t *y = (const src1_t *)src1_row;
            if constexpr (all_f32) {
                // A one-element src1 row becomes a scalar applied across the whole dst row.
                if (ne10 == 1) {
                    row_scalar_f32<Op>(ne00, dst_row, src0_row, y[0]);
                } else {
                    // Each pass combines one ne10-long slice of the row with the same src1 row.
                    // This covers the row exactly, because ne00 is a multiple of ne10.
                    for (int64_t r = 0; r < nr0; r++) {
                        row_f32<Op>(ne10, dst_row + r * ne10, src0_row + r * ne10, y);
                    }
                }
            } else {
                // Mixed or half-precision types are widened by load, combined as floats, and
                // narrowed by store, one element at a time.
                for (int64_t r = 0; r < nr0; r++) {
                    for (int64_t k = 0; k < ne10; k++) {
                        const int64_t i = r * ne10 + k;
                        dst_row[i] = D::store(Op::f(S0::load(src0_row[i]), S1::load(y[k])));
                    }
                }
            }
        } else {
            // ne0 equals ne00 by the shape assertion. i % ne10 walks src1's row repeatedly,
            // stepping by its byte stride nb10.
            for (int64_t i = 0; i < ne0; i++) {
                const src1_t b = *(const src1_t *)(src1_row + (i % ne10) * nb10);
                dst_row[i] = D::store(Op::f(S0::load(src0_row[i]), S1::load(b)));
            }
        }
    }
}

template <class Op>
void binary_op(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type t0 = src0->type;
    const tesk_type t1 = src1->type;
    const tesk_type td = dst->type;

    // The template order is dst, src0, src1. A 16-bit src0 may take an F32 src1 and write either
    // its own type or F32. Any other triple aborts.
    if (t0 == TESK_TYPE_F32 && t1 == TESK_TYPE_F32 && td == TESK_TYPE_F32) {
        binary_rows<Op, tesk_ew_f32, tesk_ew_f32, tesk_ew_f32>(params, dst);
    } else if (t0 == TESK_TYPE_F16 && t1 == TESK_TYPE_F16 && td == TESK_TYPE_F16) {
        binary_rows<Op, tesk_ew_f16, tesk_ew_f16, tesk_ew_f16>(params, dst);
    } else if (t0 == TESK_TYPE_F16 && t1 == TESK_TYPE_F32 && td == TESK_TYPE_F16) {
        binary_rows<Op, tesk_ew_f16, tesk_ew_f16, tesk_ew_f32>(params, dst);
    } else if (t0 == TESK_TYPE_F16 && t1 == TESK_TYPE_F32 && td == TESK_TYPE_F32) {
        binary_rows<Op, tesk_ew_f32, tesk_ew_f16, tesk_ew_f32>(params, dst);
    } else if (t0 == TESK_TYPE_BF16 && t1 == TESK_TYPE_BF16 && td == TESK_TYPE_BF16) {
        binary_rows<Op, tesk_ew_bf16, tesk_ew_bf16, tesk_ew_bf16>(params, dst);
    } else if (t0 == TESK_TYPE_BF16 && t1 == TESK_TYPE_F32 && td == TESK_TYPE_BF16) {
        binary_rows<Op, tesk_ew_bf16, tesk_ew_bf16, tesk_ew_f32>(params, dst);
    } else if (t0 == TESK_TYPE_BF16 && t1 == TESK_TYPE_F32 && td == TESK_TYPE_F32) {
        binary_rows<Op, tesk_ew_f32, tesk_ew_bf16, tesk_ew_f32>(params, dst);
    } else {
        TESK_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op", tesk_type_name(td),
                   tesk_type_name(t0), tesk_type_name(t1));
    }
}

// Turns the run-time kind into a compile-time op, so each row kernel is instantiated once per op.
// Row supplies a static run matching Arg's form (array or scalar).
template <template <class> class Row, class Arg>
void with_kind(tesk_binary_kind op, int64_t n, float *z, const float *x, Arg y) {
    switch (op) {
        case TESK_BINARY_ADD:
            return Row<op_add>::run(n, z, x, y);
        case TESK_BINARY_SUB:
            return Row<op_sub>::run(n, z, x, y);
        case TESK_BINARY_MUL:
            return Row<op_mul>::run(n, z, x, y);
        case TESK_BINARY_DIV:
            return Row<op_div>::run(n, z, x, y);
    }
    // Reached only when op holds a value other than the four listed kinds.
    TESK_ABORT("fatal error");
}

// These adapters give the row functions a class template form, which with_kind needs as its
// template template argument.
template <class Op>
struct vec_row {
    static void run(int64_t n, float *z, const float *x, const float *y) { row_f32<Op>(n, z, x, y); }
};
template <class Op>
struct vec_row_generic {
    static void run(int64_t n, float *z, const float *x, const float *y) { row_f32_generic<Op>(n, z, x, y); }
};
template <class Op>
struct scalar_row {
    static void run(int64_t n, float *z, const float *x, float y) { row_scalar_f32<Op>(n, z, x, y); }
};
template <class Op>
struct scalar_row_generic {
    static void run(int64_t n, float *z, const float *x, float y) { row_scalar_f32_generic<Op>(n, z, x, y); }
};

}  // namespace

// Also used for quantized-free ADD; the same broadcasting and type rules apply to all four
// entries.
void tesk_compute_forward_add_non_quantized(const tesk_compute_params *params, tesk_tensor *dst) {
    binary_op<op_add>(params, dst);
}

void tesk_compute_forward_sub(const tesk_compute_params *params, tesk_tensor *dst) {
    binary_op<op_sub>(params, dst);
}

void tesk_compute_forward_mul(const tesk_compute_params *params, tesk_tensor *dst) {
    binary_op<op_mul>(params, dst);
}

void tesk_compute_forward_div(const tesk_compute_params *params, tesk_tensor *dst) {
    binary_op<op_div>(params, dst);
}

// Selects the unrolled vector rows. The _generic entries below run the plain loops over the same
// operations.
void tesk_vec_binary_f32(tesk_binary_kind op, int64_t n, float *z, const float *x, const float *y) {
    with_kind<vec_row>(op, n, z, x, y);
}

void tesk_vec_binary_f32_generic(tesk_binary_kind op, int64_t n, float *z, const float *x, const float *y) {
    with_kind<vec_row_generic>(op, n, z, x, y);
}

void tesk_vec_binary_scalar_f32(tesk_binary_kind op, int64_t n, float *z, const float *x, float y) {
    with_kind<scalar_row>(op, n, z, x, y);
}

void tesk_vec_binary_scalar_f32_generic(tesk_binary_kind op, int64_t n, float *z, const float *x, float y) {
    with_kind<scalar_row_generic>(op, n, z, x, y);
}
