// The CPU type-traits table: per element type its row converter from floats,
// its dot-product kernel, the partner type of that kernel and the rows one
// call handles. Built at compile time and never written.
#include "type-traits.h"

#include <cstddef>

#include "quants-dot.h"
#include "tesk-quants.h"
#include "vec.h"

namespace {

struct traits_table {
    tesk_type_traits_cpu rows[TESK_TYPE_COUNT] = {};

    // A type with a dot product: one row per call.
    constexpr void set(tesk_type type, tesk_from_float_t from_float, tesk_vec_dot_t vec_dot,
                       tesk_type vec_dot_type) {
        rows[type] = {from_float, vec_dot, vec_dot_type, 1};
    }
    // A type without one.
    constexpr void set(tesk_type type, tesk_from_float_t from_float, std::nullptr_t, tesk_type vec_dot_type) {
        rows[type] = {from_float, nullptr, vec_dot_type, 0};
    }

    constexpr traits_table() {
        set(TESK_TYPE_F32, tesk_cpu_fp32_to_fp32, tesk_vec_dot_f32, TESK_TYPE_F32);
        set(TESK_TYPE_F16, tesk_cpu_fp32_to_fp16, tesk_vec_dot_f16, TESK_TYPE_F16);
        set(TESK_TYPE_BF16, tesk_cpu_fp32_to_bf16, tesk_vec_dot_bf16, TESK_TYPE_BF16);
        set(TESK_TYPE_I32, tesk_cpu_fp32_to_i32, nullptr, TESK_TYPE_F32);

        // Quantized weights: the activations are converted to the partner
        // type, then the type's dot product runs row by row.
        set(TESK_TYPE_Q4_0, tesk_cpu_quantize_row_q4_0, tesk_vec_dot_q4_0_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q4_1, tesk_cpu_quantize_row_q4_1, tesk_vec_dot_q4_1_q8_1, TESK_TYPE_Q8_1);
        set(TESK_TYPE_Q5_0, tesk_cpu_quantize_row_q5_0, tesk_vec_dot_q5_0_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q5_1, tesk_cpu_quantize_row_q5_1, tesk_vec_dot_q5_1_q8_1, TESK_TYPE_Q8_1);
#if defined(__AVX2__)
        set(TESK_TYPE_Q8_0, tesk_cpu_quantize_row_q8_0, tesk_vec_dot_q8_0_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q8_1, tesk_cpu_quantize_row_q8_1, nullptr, TESK_TYPE_Q8_1);
#else
        // The compat build converts through the reference quantizers of these formats.
        set(TESK_TYPE_Q8_0, tesk_quantize_row_q8_0_ref, tesk_vec_dot_q8_0_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q8_1, tesk_quantize_row_q8_1_ref, nullptr, TESK_TYPE_Q8_1);
#endif
        set(TESK_TYPE_Q2_K, tesk_cpu_quantize_row_q2_K, tesk_vec_dot_q2_K_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q3_K, tesk_cpu_quantize_row_q3_K, tesk_vec_dot_q3_K_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q4_K, tesk_cpu_quantize_row_q4_K, tesk_vec_dot_q4_K_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q5_K, tesk_cpu_quantize_row_q5_K, tesk_vec_dot_q5_K_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q6_K, tesk_cpu_quantize_row_q6_K, tesk_vec_dot_q6_K_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q8_K, tesk_cpu_quantize_row_q8_K, nullptr, TESK_TYPE_F32);
        // The lattice i-quants: the CPU multiplies them but cannot produce them.
        set(TESK_TYPE_IQ2_XXS, nullptr, tesk_vec_dot_iq2_xxs_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ2_XS, nullptr, tesk_vec_dot_iq2_xs_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ3_XXS, nullptr, tesk_vec_dot_iq3_xxs_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ1_S, nullptr, tesk_vec_dot_iq1_s_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ4_NL, tesk_cpu_quantize_row_iq4_nl, tesk_vec_dot_iq4_nl_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_IQ3_S, nullptr, tesk_vec_dot_iq3_s_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ2_S, nullptr, tesk_vec_dot_iq2_s_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ4_XS, tesk_cpu_quantize_row_iq4_xs, tesk_vec_dot_iq4_xs_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ1_M, nullptr, tesk_vec_dot_iq1_m_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_TQ1_0, tesk_cpu_quantize_row_tq1_0, tesk_vec_dot_tq1_0_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_TQ2_0, tesk_cpu_quantize_row_tq2_0, tesk_vec_dot_tq2_0_q8_K, TESK_TYPE_Q8_K);
        set(TESK_TYPE_MXFP4, tesk_cpu_quantize_row_mxfp4, tesk_vec_dot_mxfp4_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_NVFP4, tesk_cpu_quantize_row_nvfp4, tesk_vec_dot_nvfp4_q8_0, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q1_0, tesk_cpu_quantize_row_q1_0, tesk_vec_dot_q1_0_q8_0, TESK_TYPE_Q8_0);
        // q2_0 runs its portable kernel in both builds.
        set(TESK_TYPE_Q2_0, tesk_cpu_quantize_row_q2_0, tesk_vec_dot_q2_0_q8_0_generic, TESK_TYPE_Q8_0);
    }
};

constexpr traits_table kTraits;

}  // namespace

const tesk_type_traits_cpu *tesk_get_type_traits_cpu(tesk_type type) {
    return &kTraits.rows[type];
}
