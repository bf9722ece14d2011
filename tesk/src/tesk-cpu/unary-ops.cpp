// Kernels of the UNARY kinds and of SQR, SQRT, LOG, SIN and COS. Most kinds are
// instances of one typed row loop over a scalar function; GELU, GELU_QUICK,
// SILU and GELU_ERF have loops of their own (half tables, the SiLU row).
#include "unary-ops.h"

#include <stdio.h>

#include <vector>

#include "elementwise.h"
#include "vec.h"
#include "x86/gelu-table-rows.h"

namespace {

// ---- scalar functions --------------------------------------------------------------------
// Functions marked double in their description take the widened float to
// double, evaluate there and round back once.

inline float exp_dbl(float v) {
    return tesk_cpu_expf(v);
}

struct f_abs {
    float operator()(float x) const { return fabsf(x); }
};
struct f_sgn {
    // A NaN fails both tests and gives 0, and -0.0 gives +0.0, so only strictly positive or
    // negative inputs give 1 or -1.
    float operator()(float x) const { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
};
struct f_neg {
    float operator()(float x) const { return -x; }
};
struct f_step {
    // Zero and NaN both give 0, because only x > 0 reaches the 1.
    float operator()(float x) const { return x > 0.0f ? 1.0f : 0.0f; }
};
struct f_tanh {
    // tanh is evaluated in double and rounded to float once.
    float operator()(float x) const { return (float)tanh((double)x); }
};
struct f_elu {
    // NaN and zero take the expm1f branch, so ELU(0) is expm1f(0) = 0 and a NaN stays NaN.
    float operator()(float x) const { return x > 0.0f ? x : expm1f(x); }
};
struct f_relu {
    // NaN and -0.0 both fail x > 0 and give +0.0.
    float operator()(float x) const { return x > 0.0f ? x : 0.0f; }
};
struct f_sigmoid {
    // With x = 0 this is 1 / (1 + 1) = 0.5; exp_dbl(-x) grows as x falls, which drives the result
    // toward 0.
    float operator()(float x) const { return 1.0f / (exp_dbl(-x) + 1.0f); }
};
struct f_hardswish {
    // The clamped factor is 0 at or below -3 and 1 at or above 3: x = -3 gives 0, x = 1 gives 1 *
    // 4/6 ≈ 0.667, and x = 3 gives 3.
    float operator()(float x) const { return x * fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
};
struct f_hardsigmoid {
    // The factor is (x + 3) / 6 clamped to [0, 1]: -3 gives 0, 0 gives 0.5, and 3 gives 1.
    float operator()(float x) const { return fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
};
struct f_exp {
    float operator()(float x) const { return exp_dbl(x); }
};
// e^x - 1 with e^x rounded first: 1e-8 gives 0, unlike the expm1 of ELU.
struct f_expm1 {
    float operator()(float x) const { return exp_dbl(x) - 1.0f; }
};
struct f_softplus {
    // Above 20 the input is returned as is; below that, e^x + 1 is summed in float before the
    // double log, so x = -30 gives 1 + 9.4e-14 = 1 in float and a result of 0.
    float operator()(float x) const { return x > 20.0f ? x : (float)log((double)(exp_dbl(x) + 1.0f)); }
};
struct f_floor {
    float operator()(float x) const { return floorf(x); }
};
struct f_ceil {
    float operator()(float x) const { return ceilf(x); }
};
struct f_round {
    // roundf rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    float operator()(float x) const { return roundf(x); }
};
struct f_trunc {
    float operator()(float x) const { return truncf(x); }
};
struct f_sqr {
    float operator()(float x) const { return x * x; }
};
struct f_sqrt {
    // A negative input gives NaN, as sqrtf does.
    float operator()(float x) const { return sqrtf(x); }
};
struct f_log {
    // Zero gives -infinity and a negative input gives NaN, as the double log does.
    float operator()(float x) const { return (float)log((double)x); }
};
struct f_sin {
    float operator()(float x) const { return (float)sin((double)x); }
};
struct f_cos {
    float operator()(float x) const { return (float)cos((double)x); }
};

// xIELU with the node's four parameters; both branches are multiply-adds whose
// rounding follows the build.
struct f_xielu {
    // The fields are filled from op params 1 to 4, in this order.
    float alpha_n, alpha_p, beta, eps;
    float operator()(float x) const {
        // As in gelu_formula, madd(a, b, c) is a * b + c, so the positive branch is alpha_p·x² +
        // beta·x.
        if (x > 0.0f) return tesk_cpu_madd(x, alpha_p * x, beta * x);
        // fminf(eps, x) caps the exponent at eps; with eps ≥ 0, x = 0 gives (0 - 0) * alpha_n + 0
        // = 0.
        return tesk_cpu_madd(expm1f(fminf(eps, x)) - x, alpha_n, beta * x);
    }
};

// ---- the typed row loop -------------------------------------------------------------------

// Functor instances let rows lie apart but need dimensions 2 and 3 packed
// relative to the row stride; plain instances only need packed rows.
template <bool functor, class D, class S, class Fn>
void unary_rows(const tesk_compute_params *params, tesk_tensor *dst, const Fn &fn) {
    using dst_t = typename D::storage;
    using src0_t = typename S::storage;
    const tesk_tensor *src0 = dst->src[0];
    // The macro's locals as used below: ne0 and nb0..nb3 come from dst, and ne01, ne02 and
    // nb00..nb03 come from src0.
    TESK_EW_LOCALS(int64_t, ne, dst->ne);
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);

    if constexpr (functor) {
        TESK_ASSERT(tesk_is_contiguous_1(src0) && tesk_is_contiguous_1(dst) &&
                    tesk_are_same_shape(src0, dst));
    } else {
        TESK_ASSERT(tesk_is_contiguous_rows(src0) && tesk_is_contiguous_rows(dst) &&
                    tesk_are_same_shape(src0, dst));
    }
    // The inner loop indexes x[k] and y[k] as packed arrays, so each element stride must equal the
    // storage size of its type.
    TESK_ASSERT(nb0 == sizeof(dst_t));
    TESK_ASSERT(nb00 == sizeof(src0_t));

    // An empty row length returns at once in every thread, because each thread reads the same ne0.
    if (ne0 < 1) return;
    // Each thread walks only the rows [ir0, ir1) given for its index ith out of nth.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i01, i02, i03;
        // The same coordinates are used with both dst's and src0's strides, which the same-shape
        // assert makes valid.
        tesk_row_coords(ir, ne01, ne02, &i01, &i02, &i03);
        dst_t *y = (dst_t *)((char *)dst->data + i03 * nb3 + i02 * nb2 + i01 * nb1);
        const src0_t *x = (const src0_t *)((const char *)src0->data + i03 * nb03 + i02 * nb02 + i01 * nb01);
        // Each element is widened by S::load, computed in float and narrowed by D::store, so a
        // half or bfloat16 result is rounded only at the store.
        for (int64_t k = 0; k < ne0; k++) y[k] = D::store(fn(S::load(x[k])));
    }
}

template <bool functor, class Fn>
void unary_op(const tesk_compute_params *params, tesk_tensor *dst, const Fn &fn) {
    const tesk_type t0 = dst->src[0]->type;
    const tesk_type td = dst->type;
    // Only five type pairs are handled: same-type rows for f32, f16 and bf16, and f16 or bf16 into
    // f32. Any other pairing, f32 into f16 included, aborts.
    if (t0 == TESK_TYPE_F32 && td == TESK_TYPE_F32) {
        unary_rows<functor, tesk_ew_f32, tesk_ew_f32>(params, dst, fn);
    } else if (t0 == TESK_TYPE_F16 && td == TESK_TYPE_F16) {
        unary_rows<functor, tesk_ew_f16, tesk_ew_f16>(params, dst, fn);
    } else if (t0 == TESK_TYPE_BF16 && td == TESK_TYPE_BF16) {
        unary_rows<functor, tesk_ew_bf16, tesk_ew_bf16>(params, dst, fn);
    } else if (t0 == TESK_TYPE_BF16 && td == TESK_TYPE_F32) {
        unary_rows<functor, tesk_ew_f32, tesk_ew_bf16>(params, dst, fn);
    } else if (t0 == TESK_TYPE_F16 && td == TESK_TYPE_F32) {
        unary_rows<functor, tesk_ew_f32, tesk_ew_f16>(params, dst, fn);
    } else {
        // The message names which loop was asked for, so a functor kind can be told apart from a
        // plain one.
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n",
                functor ? "unary_op_functor" : "unary_op", tesk_type_name(td), tesk_type_name(t0));
        TESK_ABORT("fatal error");
    }
}

// ---- the kernels with loops of their own (GELU, GELU_QUICK, SILU, GELU_ERF) ----

// Rows of src0 and dst of one type, walked element by element. These kinds
// write dst in src0's type, so a dst of another type or shape, or rows that
// are not packed, would be written past its end: refuse them.
template <class Fn>
void own_rows(const tesk_compute_params *params, tesk_tensor *dst, const Fn &fn) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(dst->type == src0->type);
    TESK_ASSERT(tesk_is_contiguous_rows(src0) && tesk_is_contiguous_rows(dst) &&
                tesk_are_same_shape(src0, dst));
    TESK_EW_LOCALS(size_t, nb, dst->nb);
    TESK_EW_LOCALS(int64_t, ne0, src0->ne);
    TESK_EW_LOCALS(size_t, nb0, src0->nb);

    // The rows are split among threads as in unary_rows; fn gets whole rows and never a part of
    // one.
    const tesk_row_range rows = tesk_rows_of_thread(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ir++) {
        int64_t i1, i2, i3;
        tesk_row_coords(ir, ne01, ne02, &i1, &i2, &i3);
        // fn receives src0's row length and the two row starts; the shape assert makes that length
        // dst's as well.
        fn(ne00, (char *)dst->data + i3 * nb3 + i2 * nb2 + i1 * nb1,
           (const char *)src0->data + i3 * nb03 + i2 * nb02 + i1 * nb01);
    }
}

// Per element: widen, compute, narrow.
template <class T, class Fn>
void own_rows_each(const tesk_compute_params *params, tesk_tensor *dst, const Fn &fn) {
    using elem_t = typename T::storage;
    // fn is captured by reference, which holds because own_rows calls the lambda before this
    // function returns.
    own_rows(params, dst, [&fn](int64_t n, char *d, const char *s) {
        elem_t *y = (elem_t *)d;
        const elem_t *x = (const elem_t *)s;
        for (int64_t k = 0; k < n; k++) y[k] = T::store(fn(T::load(x[k])));
    });
}

// A half input reads its result from a half table without any arithmetic.
void own_rows_f16_table(const tesk_compute_params *params, tesk_tensor *dst, const tesk_fp16_t *table) {
    own_rows(params, dst, [table](int64_t n, char *d, const char *s) {
        tesk_fp16_t *y = (tesk_fp16_t *)d;
        const tesk_fp16_t *x = (const tesk_fp16_t *)s;
        // Each half input's raw 16-bit pattern indexes the table directly, so the table must cover
        // all 65536 patterns.
        for (int64_t k = 0; k < n; k++) y[k] = table[x[k]];
    });
}

// GELU by the tanh formula, as the table was filled, for bfloat16 values.
float gelu_formula(float x) {
    // a = 1 + 0.044715·x², computed with one multiply-add.
    const float a = tesk_cpu_madd(0.044715f * x, x, 1.0f);
    // The tanh is taken in double and rounded once, as in f_tanh.
    const float t = (float)tanh((double)(a * (0.7978846f * x)));
    // x = 0 gives (0 + 1) * 0 = 0.
    return (t + 1.0f) * (0.5f * x);
}

float gelu_quick_formula(float x) {
    // This is x times the sigmoid of 1.702·x, with the exponential taken through exp_dbl as in
    // f_sigmoid.
    return (1.0f / (exp_dbl(-1.702f * x) + 1.0f)) * x;
}

float silu_formula(float x) {
    // This is x times the sigmoid of x, so x = 0 gives 0 / 2 = 0.
    return x / (exp_dbl(-x) + 1.0f);
}

float gelu_erf_formula(float x) {
    // erff is evaluated in float; x = 0 gives 0 * 1 = 0.
    return (0.5f * x) * (erff(x * 0.70710677f) + 1.0f);
}

}  // namespace

// ---- table lookups and rows --------------------------------------------------------------

float tesk_gelu_f32_lookup(float x) {
    // Outside (-10, 10) the tables are bypassed: the result is 0 below and x itself above.
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    // x is first rounded to half, so an f32 input gets only half precision from the two lookups.
    return tesk_table_f32_f16[tesk_table_gelu_f16[TESK_CPU_FP32_TO_FP16(x)]];
}

float tesk_gelu_quick_f32_lookup(float x) {
    // Unlike tesk_gelu_f32_lookup there is no clamp, so every input goes through the half
    // conversion and the table.
    return tesk_table_f32_f16[tesk_table_gelu_quick_f16[TESK_CPU_FP32_TO_FP16(x)]];
}

namespace {

// A half table's results widened to float: the vector rows then look each
// value up with one gather rather than two. Made on first use (the half
// tables are filled when the CPU engine starts), only in builds with those rows.
std::vector<float> widen_table(const tesk_fp16_t *table) {
    // There is one entry for each of the 65536 half bit patterns.
    std::vector<float> t((size_t)1 << 16);
    for (size_t h = 0; h < t.size(); h++) t[h] = tesk_table_f32_f16[table[h]];
    return t;
}

const float *gelu_widened() {
    // Without the vector rows no table is built, and null is handed to the row routine.
    if (!kTeskSimdGeluRows) return nullptr;
    // A function-local static is built once, on the first call, under C++'s thread-safe
    // initialization; that call must come after the half tables are filled.
    static const std::vector<float> t = widen_table(tesk_table_gelu_f16);
    return t.data();
}

const float *gelu_quick_widened() {
    if (!kTeskSimdGeluRows) return nullptr;
    static const std::vector<float> t = widen_table(tesk_table_gelu_quick_f16);
    return t.data();
}

}  // namespace

void tesk_vec_gelu_f32(int64_t n, float *y, const float *x) {
    // The vector routine returns the index it stopped at, and the scalar lookup finishes the row
    // from there.
    for (int64_t i = tesk_simd_gelu_f32_row(x, y, n, gelu_widened()); i < n; i++)
        y[i] = tesk_gelu_f32_lookup(x[i]);
}

void tesk_vec_gelu_f32_generic(int64_t n, float *y, const float *x) {
    // Every element goes through the clamped lookup, with no vector part.
    for (int64_t i = 0; i < n; i++) y[i] = tesk_gelu_f32_lookup(x[i]);
}

void tesk_vec_gelu_quick_f32(int64_t n, float *y, const float *x) {
    // This works as in tesk_vec_gelu_f32, with the unclamped quick lookup for the tail.
    for (int64_t i = tesk_simd_gelu_quick_f32_row(x, y, n, gelu_quick_widened()); i < n; i++)
        y[i] = tesk_gelu_quick_f32_lookup(x[i]);
}

void tesk_vec_gelu_quick_f32_generic(int64_t n, float *y, const float *x) {
    for (int64_t i = 0; i < n; i++) y[i] = tesk_gelu_quick_f32_lookup(x[i]);
}

// ---- instances of the typed row loop ------------------------------------------------------

#define TESK_UNARY_INSTANCE(name)                                                           \
    void tesk_compute_forward_##name(const tesk_compute_params *params, tesk_tensor *dst) { \
        unary_op<false>(params, dst, f_##name{});                                           \
    }

// Each instance defines tesk_compute_forward_<name>, which runs the plain row loop with a
// default-built f_<name>.
TESK_UNARY_INSTANCE(abs)
TESK_UNARY_INSTANCE(sgn)
TESK_UNARY_INSTANCE(neg)
TESK_UNARY_INSTANCE(step)
TESK_UNARY_INSTANCE(tanh)
TESK_UNARY_INSTANCE(elu)
TESK_UNARY_INSTANCE(relu)
TESK_UNARY_INSTANCE(sigmoid)
TESK_UNARY_INSTANCE(hardswish)
TESK_UNARY_INSTANCE(hardsigmoid)
TESK_UNARY_INSTANCE(exp)
TESK_UNARY_INSTANCE(expm1)
TESK_UNARY_INSTANCE(softplus)
TESK_UNARY_INSTANCE(floor)
TESK_UNARY_INSTANCE(ceil)
TESK_UNARY_INSTANCE(round)
TESK_UNARY_INSTANCE(trunc)
TESK_UNARY_INSTANCE(sqr)
TESK_UNARY_INSTANCE(sqrt)
TESK_UNARY_INSTANCE(log)
TESK_UNARY_INSTANCE(sin)
TESK_UNARY_INSTANCE(cos)

#undef TESK_UNARY_INSTANCE

void tesk_compute_forward_xielu(const tesk_compute_params *params, tesk_tensor *dst) {
    // Op params 1 to 4 fill alpha_n, alpha_p, beta and eps in declaration order; param 0 is not
    // read here.
    const f_xielu fn = {tesk_get_op_params_f32(dst, 1), tesk_get_op_params_f32(dst, 2),
                        tesk_get_op_params_f32(dst, 3), tesk_get_op_params_f32(dst, 4)};
    // The functor form lets rows lie apart, as the parameterised xIELU needs.
    unary_op<true>(params, dst, fn);
}

// ---- the dispatch's own kernels -----------------------------------------------------------

void tesk_compute_forward_gelu(const tesk_compute_params *params, tesk_tensor *dst) {
    // Only src0's type is switched on; own_rows asserts that dst has the same type.
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            own_rows(params, dst, [](int64_t n, char *d, const char *s) {
                // f32 rows take the vector routine with a table-lookup tail.
                tesk_vec_gelu_f32(n, (float *)d, (const float *)s);
            });
            break;
        case TESK_TYPE_F16:
            // Half inputs need no arithmetic, only the table.
            own_rows_f16_table(params, dst, tesk_table_gelu_f16);
            break;
        case TESK_TYPE_BF16:
            // There is no bfloat16 table, so each value is computed by the formula.
            own_rows_each<tesk_ew_bf16>(params, dst, gelu_formula);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}

void tesk_compute_forward_gelu_quick(const tesk_compute_params *params, tesk_tensor *dst) {
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            own_rows(params, dst, [](int64_t n, char *d, const char *s) {
                tesk_vec_gelu_quick_f32(n, (float *)d, (const float *)s);
            });
            break;
        case TESK_TYPE_F16:
            // The half path uses the quick table, as plain GELU uses its own.
            own_rows_f16_table(params, dst, tesk_table_gelu_quick_f16);
            break;
        case TESK_TYPE_BF16:
            own_rows_each<tesk_ew_bf16>(params, dst, gelu_quick_formula);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}

void tesk_compute_forward_silu(const tesk_compute_params *params, tesk_tensor *dst) {
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            own_rows(params, dst, [](int64_t n, char *d, const char *s) {
                // f32 rows go to the SiLU row routine.
                tesk_vec_silu_f32(n, (float *)d, (const float *)s);
            });
            break;
        case TESK_TYPE_F16:
            // Unlike the two GELU kinds, SiLU has no half table, so half values are computed by
            // the formula.
            own_rows_each<tesk_ew_f16>(params, dst, silu_formula);
            break;
        case TESK_TYPE_BF16:
            own_rows_each<tesk_ew_bf16>(params, dst, silu_formula);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}

void tesk_compute_forward_gelu_erf(const tesk_compute_params *params, tesk_tensor *dst) {
    switch (dst->src[0]->type) {
        case TESK_TYPE_F32:
            // GELU_ERF has no table for any type, so all three types use the formula.
            own_rows_each<tesk_ew_f32>(params, dst, gelu_erf_formula);
            break;
        case TESK_TYPE_F16:
            own_rows_each<tesk_ew_f16>(params, dst, gelu_erf_formula);
            break;
        case TESK_TYPE_BF16:
            own_rows_each<tesk_ew_bf16>(params, dst, gelu_erf_formula);
            break;
        default:
            TESK_ABORT("fatal error");
    }
}

// ---- the dispatch ---------------------------------------------------------------------------

void tesk_compute_forward_unary(const tesk_compute_params *params, tesk_tensor *dst) {
    // The table is indexed by the unary kind, so its entries must follow the kind enum's order.
    static const tesk_compute_forward_t kernels[TESK_UNARY_OP_COUNT] = {
        tesk_compute_forward_abs,         tesk_compute_forward_sgn,      tesk_compute_forward_neg,
        tesk_compute_forward_step,        tesk_compute_forward_tanh,     tesk_compute_forward_elu,
        tesk_compute_forward_relu,        tesk_compute_forward_sigmoid,  tesk_compute_forward_gelu,
        tesk_compute_forward_gelu_quick,  tesk_compute_forward_silu,     tesk_compute_forward_hardswish,
        tesk_compute_forward_hardsigmoid, tesk_compute_forward_exp,      tesk_compute_forward_expm1,
        tesk_compute_forward_softplus,    tesk_compute_forward_gelu_erf, tesk_compute_forward_xielu,
        tesk_compute_forward_floor,       tesk_compute_forward_ceil,     tesk_compute_forward_round,
        tesk_compute_forward_trunc,
    };
    // This pins four positions (ABS at 0, GELU at 8, XIELU at 17, TRUNC at 21); the entries
    // between them must still keep enum order.
    static_assert(TESK_UNARY_OP_ABS == 0 && TESK_UNARY_OP_GELU == 8 && TESK_UNARY_OP_XIELU == 17 &&
                      TESK_UNARY_OP_TRUNC == 21,
                  "kernel table follows the unary kinds");
    const int kind = (int)tesk_get_unary_op(dst);
    // A kind outside the table aborts before the array is indexed.
    if (kind < 0 || kind >= TESK_UNARY_OP_COUNT) TESK_ABORT("fatal error");
    kernels[kind](params, dst);
}
