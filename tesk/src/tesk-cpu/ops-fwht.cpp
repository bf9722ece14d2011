// The Walsh-Hadamard mode of MUL_MAT: each row of src[1] times the normalised
// Sylvester-Hadamard matrix, in n log2(n) additions in place in the result
// row; src[0] is not read.
#include "ops-conv-pool-sort.h"
#include "simd-mappings.h"

void tesk_fwht_row_f32_generic(float *y, int64_t n) {
    for (int64_t h = 1; h < n; h *= 2) {
        for (int64_t i = 0; i < n; i += 2 * h) {
            for (int64_t j = i; j < i + h; j++) {
                const float a = y[j], b = y[j + h];
                y[j] = a + b;
                y[j + h] = a - b;
            }
        }
    }
}

void tesk_fwht_row_f32(float *y, int64_t n) {
    int64_t h = 1;
    // The first stages pair elements closer than one vector: scalar.
    for (; h < n && h < TESK_F32_EPR; h *= 2) {
        for (int64_t i = 0; i < n; i += 2 * h) {
            for (int64_t j = i; j < i + h; j++) {
                const float a = y[j], b = y[j + h];
                y[j] = a + b;
                y[j + h] = a - b;
            }
        }
    }
    // Then whole vectors: the same sums and differences, lane by lane.
    for (; h < n; h *= 2) {
        for (int64_t i = 0; i < n; i += 2 * h) {
            for (int64_t j = i; j < i + h; j += TESK_F32_EPR) {
                const tesk_f32x a = tesk_f32x_load(y + j), b = tesk_f32x_load(y + j + h);
                tesk_f32x_store(y + j, tesk_f32x_add(a, b));
                tesk_f32x_store(y + j + h, tesk_f32x_sub(a, b));
            }
        }
    }
}

void tesk_compute_forward_fwht(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src1 = dst->src[1];
    if (src1->type != TESK_TYPE_F32 && src1->type != TESK_TYPE_F16) {
        TESK_ABORT("fatal error - fwht supports F32 and F16 input");
    }
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    const int64_t n = src1->ne[0];
    TESK_ASSERT((n & (n - 1)) == 0);
    TESK_ASSERT(n > 0);
    // Each result row holds the n values of its transform.
    TESK_ASSERT(dst->ne[0] == n);
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    TESK_ASSERT(src1->nb[0] == tesk_type_size(src1->type));
    TESK_ASSERT(dst->ne[1] == src1->ne[1] && dst->ne[2] == src1->ne[2] && dst->ne[3] == src1->ne[3]);

    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr = ne11 * ne12 * src1->ne[3];
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t r0 = dr * params->ith;
    const int64_t r1 = r0 + dr < nr ? r0 + dr : nr;
    const float scale = 1.0f / sqrtf((float)n);
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i13 = r / (ne11 * ne12), i12 = (r % (ne11 * ne12)) / ne11, i11 = r % ne11;
        const char *x = (const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
        float *y = (float *)((char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);
        if (src1->type == TESK_TYPE_F16) {
            for (int64_t j = 0; j < n; j++) y[j] = scale * TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)x)[j]);
        } else {
            for (int64_t j = 0; j < n; j++) y[j] = scale * ((const float *)x)[j];
        }
        tesk_fwht_row_f32(y, n);
    }
}
