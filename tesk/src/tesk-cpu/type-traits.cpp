// The CPU type-traits table: per element type its row converter from floats,
// its dot-product kernel, the partner type of that kernel and the rows one
// call handles. Built at compile time and never written.
#include "type-traits.h"

#include "vec.h"

namespace {

struct traits_table {
    tesk_type_traits_cpu rows[TESK_TYPE_COUNT] = {};

    constexpr void set(tesk_type type, tesk_from_float_t from_float, tesk_vec_dot_t vec_dot, tesk_type vec_dot_type) {
        rows[type] = {from_float, vec_dot, vec_dot_type, vec_dot ? 1 : 0};
    }

    constexpr traits_table() {
        set(TESK_TYPE_F32, tesk_cpu_fp32_to_fp32, tesk_vec_dot_f32, TESK_TYPE_F32);
        set(TESK_TYPE_F16, tesk_cpu_fp32_to_fp16, tesk_vec_dot_f16, TESK_TYPE_F16);
        set(TESK_TYPE_BF16, tesk_cpu_fp32_to_bf16, tesk_vec_dot_bf16, TESK_TYPE_BF16);
        set(TESK_TYPE_I32, tesk_cpu_fp32_to_i32, nullptr, TESK_TYPE_F32);

        // Quantized weights: the partner types are fixed; the dot products
        // and the converters of the 32-value block formats are not in this
        // build yet, and a null slot is never called.
        set(TESK_TYPE_Q4_0, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q4_1, nullptr, nullptr, TESK_TYPE_Q8_1);
        set(TESK_TYPE_Q5_0, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q5_1, nullptr, nullptr, TESK_TYPE_Q8_1);
#if defined(__AVX2__)
        set(TESK_TYPE_Q8_0, tesk_cpu_quantize_row_q8_0, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q8_1, tesk_cpu_quantize_row_q8_1, nullptr, TESK_TYPE_Q8_1);
#else
        // The compat build converts through the reference quantizers of these formats.
        set(TESK_TYPE_Q8_0, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q8_1, nullptr, nullptr, TESK_TYPE_Q8_1);
#endif
        set(TESK_TYPE_Q2_K, tesk_cpu_quantize_row_q2_K, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q3_K, tesk_cpu_quantize_row_q3_K, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q4_K, tesk_cpu_quantize_row_q4_K, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q5_K, tesk_cpu_quantize_row_q5_K, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q6_K, tesk_cpu_quantize_row_q6_K, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_Q8_K, tesk_cpu_quantize_row_q8_K, nullptr, TESK_TYPE_F32);
        set(TESK_TYPE_IQ2_XXS, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ2_XS, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ3_XXS, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ1_S, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ4_NL, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_IQ3_S, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ2_S, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ4_XS, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_IQ1_M, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_TQ1_0, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_TQ2_0, nullptr, nullptr, TESK_TYPE_Q8_K);
        set(TESK_TYPE_MXFP4, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_NVFP4, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q1_0, nullptr, nullptr, TESK_TYPE_Q8_0);
        set(TESK_TYPE_Q2_0, nullptr, nullptr, TESK_TYPE_Q8_0);
    }
};

constexpr traits_table kTraits;

}  // namespace

const tesk_type_traits_cpu *tesk_get_type_traits_cpu(tesk_type type) {
    return &kTraits.rows[type];
}
