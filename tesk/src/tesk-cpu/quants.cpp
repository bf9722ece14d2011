// The CPU row quantizers of the weight types, which hand their rows to the
// reference quantizers, and the portable forms of the q8_0 and q8_1
// activation quantizers that the AVX2 build runs in vector form.
#include <math.h>

#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "type-traits.h"

namespace {

// Nearest integer, ties to even, whatever the rounding mode; out-of-range
// values and NaN give the integer indefinite, as the processor's conversion does.
int32_t round_even_i32(float v) {
    // NaN fails every comparison, so the negated test also catches it. -2^31 is rejected as well,
    // but its result INT32_MIN is the same value.
    if (!(fabsf(v) < 2147483648.0f)) return INT32_MIN;
    float r = floorf(v);
    const float diff = v - r;
    // Only exact halves look at parity. 2.5 stays 2 (r even), 3.5 goes to 4 (r odd), and -2.5 has
    // r = -3, fmodf gives -1, so it becomes -2.
    if (diff > 0.5f || (diff == 0.5f && fmodf(r, 2.0f) != 0.0f)) r += 1.0f;
    return (int32_t)r;
}

// Clamps to [-128, 127]. This catches x*id landing a hair above 127 and the INT32_MIN that
// round_even_i32 gives for NaN.
int8_t saturate_i8(int32_t v) {
    return (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v);
}

// One block of 32: the quants and the unrounded scale d = amax / 127.
float quantize_block_q8(const float *x, int8_t *qs) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; j++) amax = fmaxf(amax, fabsf(x[j]));
    // With amax 2.54, d is 0.02 and id is 50, so a value of -1.0 becomes quant -50. An all-zero
    // block gives d = 0 and id = 0, so every quant is 0 and nothing divides by zero.
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    for (int j = 0; j < QK8_0; j++) qs[j] = saturate_i8(round_even_i32(x[j] * id));
    return d;
}

}  // namespace

// Each wrapper below hands the row straight to the reference quantizer for its type, with the same
// source, destination and length k.
void tesk_cpu_quantize_row_q1_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q1_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_q2_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q2_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_q4_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q4_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_q4_1(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q4_1_ref(x, y, k);
}
void tesk_cpu_quantize_row_q5_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q5_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_q5_1(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q5_1_ref(x, y, k);
}
void tesk_cpu_quantize_row_mxfp4(const float *x, void *y, int64_t k) {
    tesk_quantize_row_mxfp4_ref(x, y, k);
}
void tesk_cpu_quantize_row_nvfp4(const float *x, void *y, int64_t k) {
    tesk_quantize_row_nvfp4_ref(x, y, k);
}
void tesk_cpu_quantize_row_tq1_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_tq1_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_tq2_0(const float *x, void *y, int64_t k) {
    tesk_quantize_row_tq2_0_ref(x, y, k);
}
void tesk_cpu_quantize_row_iq4_nl(const float *x, void *y, int64_t k) {
    tesk_quantize_row_iq4_nl_ref(x, y, k);
}
void tesk_cpu_quantize_row_iq4_xs(const float *x, void *y, int64_t k) {
    // iq4_xs is quantized as one row of k values (row count 1) with a null last argument, not
    // through a per-row reference function.
    tesk_quantize_iq4_xs(x, y, 1, k, nullptr);
}

void tesk_cpu_quantize_row_q2_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q2_K_ref(x, y, k);
}
void tesk_cpu_quantize_row_q3_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q3_K_ref(x, y, k);
}
void tesk_cpu_quantize_row_q4_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q4_K_ref(x, y, k);
}
void tesk_cpu_quantize_row_q5_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q5_K_ref(x, y, k);
}
void tesk_cpu_quantize_row_q6_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q6_K_ref(x, y, k);
}

void tesk_cpu_quantize_row_q8_K(const float *x, void *y, int64_t k) {
    tesk_quantize_row_q8_K_ref(x, y, k);
}

void tesk_cpu_quantize_row_q8_0_generic(const float *x, void *vy, int64_t k) {
    block_q8_0 *y = (block_q8_0 *)vy;
    // Only whole blocks are written. With the block of 32, k = 100 fills 3 blocks and leaves the
    // last 4 values unread.
    for (int64_t i = 0; i < k / QK8_0; i++) {
        const float d = quantize_block_q8(x + i * QK8_0, y[i].qs);
        y[i].d = TESK_CPU_FP32_TO_FP16(d);
    }
}

void tesk_cpu_quantize_row_q8_1_generic(const float *x, void *vy, int64_t k) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < k / QK8_1; i++) {
        // Same quants and scale as q8_0. The block also stores s, the sum of its quants times d.
        // That sum is at most 32 * 127 = 4064 in magnitude, and it uses d before d is rounded to
        // fp16.
        const float d = quantize_block_q8(x + i * QK8_1, y[i].qs);
        int32_t sum = 0;
        for (int j = 0; j < QK8_1; j++) sum += y[i].qs[j];
        y[i].d = TESK_CPU_FP32_TO_FP16(d);
        y[i].s = TESK_CPU_FP32_TO_FP16((float)sum * d);
    }
}
