// Row kernels around attention scores: soft-max with scale, mask, ALiBi
// slopes and sinks, its gradient, the diagonal matrix and masks, clamp, and
// the type dispatch of rotary embedding.
#include <math.h>

#include "ops-attn.h"
#include "simd-mappings.h"
#include "vec.h"

namespace {

// Computes y = x * v over n floats, in whole vectors of TESK_F32_EPR lanes and then one element at
// a time for the remainder. y may equal x, because each vector is loaded before it is stored back
// to the same lanes.
inline void scale_copy(float *y, const float *x, int64_t n, float v) {
    const tesk_f32x vv = tesk_f32x_set1(v);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR)
        tesk_f32x_store(y + i, tesk_f32x_mul(tesk_f32x_load(x + i), vv));
    for (; i < n; i++) y[i] = x[i] * v;
}

// Scales in place by giving scale_copy the same pointer as both source and destination.
inline void scale_in_place(float *y, int64_t n, float v) {
    scale_copy(y, y, n, v);
}

// y += slope * mask, the mask row in F16 or F32.
inline void add_mask(float *y, const void *mask, bool f16, int64_t n, float slope) {
    const tesk_f32x vs = tesk_f32x_set1(slope);
    int64_t i = 0;
    // The F16 path widens each block of TESK_F32_EPR mask values to F32 with tesk_f16x_load before
    // the multiply. Its tail converts one value at a time.
    if (f16) {
        const tesk_fp16_t *m = (const tesk_fp16_t *)mask;
        for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
            tesk_f32x_store(y + i,
                            tesk_f32x_add(tesk_f32x_load(y + i), tesk_f32x_mul(vs, tesk_f16x_load(m + i))));
        }
        for (; i < n; i++) y[i] += slope * TESK_CPU_FP16_TO_FP32(m[i]);
    } else {
        const float *m = (const float *)mask;
        for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
            tesk_f32x_store(y + i,
                            tesk_f32x_add(tesk_f32x_load(y + i), tesk_f32x_mul(vs, tesk_f32x_load(m + i))));
        }
        for (; i < n; i++) y[i] += slope * m[i];
    }
}

// The largest value of a row; NaN values are passed over (lane by lane the
// vector maximum keeps its second operand when the first is NaN).
inline float max_row(const float *x, int64_t n) {
    // Starts from -INFINITY, so a row whose values are all -INFINITY (fully masked) returns
    // -INFINITY, which soft-max tests for.
    float m = -INFINITY;
    int64_t i = 0;
    // The vector pass runs only when the row holds at least one full vector. Its lanes are then
    // reduced through a stack array.
    if (n >= TESK_F32_EPR) {
        tesk_f32x vm = tesk_f32x_set1(-INFINITY);
        for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) vm = tesk_f32x_max(tesk_f32x_load(x + i), vm);
        float lanes[TESK_F32_EPR];
        tesk_f32x_store(lanes, vm);
        for (int l = 0; l < TESK_F32_EPR; l++) m = lanes[l] > m ? lanes[l] : m;
    }
    for (; i < n; i++) m = x[i] > m ? x[i] : m;
    return m;
}

}  // namespace

// ---- soft-max -------------------------------------------------------------------------------

void tesk_compute_forward_soft_max(const tesk_compute_params *params, tesk_tensor *dst) {
    // src0 holds the scores. The optional src1 is a mask, broadcast over heads and batches by
    // modulo. The optional src2 gives one sink logit per head.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_tensor *src2 = dst->src[2];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const float scale = tesk_get_op_params_f32(dst, 0);
    const float max_bias = tesk_get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // The node's constructor enforces these; they are checked again because a
    // short mask or sink vector would otherwise be read past its end.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && tesk_are_same_shape(src0, dst));
    TESK_ASSERT(src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    int64_t ne12 = 1, ne13 = 1;
    size_t nb11 = 1, nb12 = 1, nb13 = 1;
    bool mask_f16 = false;
    if (src1) {
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
        TESK_ASSERT(src1->type == TESK_TYPE_F16 || src1->type == TESK_TYPE_F32);
        TESK_ASSERT(src1->nb[0] == tesk_type_size(src1->type));
        TESK_ASSERT(ne10 >= ne00);
        TESK_ASSERT(ne11 >= ne01);
        ne12 = src1->ne[2];
        ne13 = src1->ne[3];
        TESK_ASSERT(ne12 > 0 && ne13 > 0);
        nb11 = src1->nb[1];
        nb12 = src1->nb[2];
        nb13 = src1->nb[3];
        mask_f16 = src1->type == TESK_TYPE_F16;
    }
    const float *sinks = nullptr;
    if (src2) {
        TESK_ASSERT(src2->type == TESK_TYPE_F32 && src2->ne[0] >= ne02);
        sinks = (const float *)src2->data;
    }

    // These are ALiBi slopes: n_head_log2 is the largest power of two not above n_head. For
    // example, n_head = 12 gives 8, m0 = 2^(-max_bias/8) and m1 = 2^(-max_bias/16).
    const uint32_t n_head = (uint32_t)ne02;
    const uint32_t n_head_log2 = 1u << (uint32_t)floor(log2((double)n_head));
    const float m0 = (float)pow(2.0, (double)(-max_bias / n_head_log2));
    const float m1 = (float)pow(2.0, (double)(-(max_bias * 0.5f) / n_head_log2));

    const int ith = params->ith;
    const int nth = params->nth;
    if (ith >= ne01) return;  // no row for this thread, so no scratch either
    // Each thread owns a scratch row of ne00 + 16 floats. The last thread's 16 padding floats are
    // not required, hence the subtraction. For example, ith = 1 and ne00 = 100 need 2*116*4 - 64 =
    // 864 bytes.
    TESK_ASSERT(params->wsize >=
                (size_t)(ith + 1) * (size_t)(ne00 + 16) * sizeof(float) - 16 * sizeof(float));
    float *wp = (float *)params->wdata + (size_t)ith * (size_t)(ne00 + 16);

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const uint32_t h = (uint32_t)i02;
            float slope = 1.0f;
            if (max_bias > 0.0f) {
                // Heads below n_head_log2 take powers of m0, and the rest take odd powers of m1.
                // With 12 heads, head 9 takes m1^(2*(9-8)+1) = m1^3. When max_bias is 0 every
                // slope stays 1.
                slope = h < n_head_log2 ? (float)pow((double)m0, (double)(h + 1))
                                        : (float)pow((double)m1, (double)(2 * (h - n_head_log2) + 1));
            }
            // Rows are interleaved across threads: thread ith takes rows ith, ith + nth, and so
            // on, reusing its own scratch row for each.
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float *sp =
                    (const float *)((const char *)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                float *dp = (float *)((char *)dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);

                // The scaled and masked scores go to scratch, so src0 is never written and dst
                // receives the row only through the soft-max call.
                scale_copy(wp, sp, ne00, scale);
                if (src1) {
                    const char *mp =
                        (const char *)src1->data + i01 * nb11 + (i02 % ne12) * nb12 + (i03 % ne13) * nb13;
                    add_mask(wp, mp, mask_f16, ne00, slope);
                }

                float max = max_row(wp, ne00);
                // The sink logit joins the maximum so that its own exponential, taken against max,
                // stays at most 1.
                if (sinks) max = sinks[i02] > max ? sinks[i02] : max;
                if (max == -INFINITY) {
                    // Every score masked and no sink: the row attends to nothing.
                    memset(dp, 0, sizeof(float) * (size_t)ne00);
                    continue;
                }

                // The sum returned here is what the row is divided by. The sink adds its
                // exponential to this denominator only, so with a sink the row sums to less than
                // 1.
                double sum = tesk_vec_soft_max_f32(ne00, dp, wp, max);
                if (sinks) sum += expf(sinks[i02] - max);
                scale_in_place(dp, ne00, (float)(1.0 / sum));
            }
        }
    }
}

// Computes dx = scale * y * (dy - dot(y, dy)) row by row: the soft-max Jacobian applied to dy,
// with scale applied as in the forward pass.
void tesk_compute_forward_soft_max_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // dy
    const tesk_tensor *src1 = dst->src[1];  // y
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    TESK_ASSERT(tesk_is_contiguous(src0));
    TESK_ASSERT(tesk_is_contiguous(src1));
    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(tesk_are_same_shape(src0, dst));
    TESK_ASSERT(tesk_are_same_shape(src1, dst));
    const float scale = tesk_get_op_params_f32(dst, 0);
    const float max_bias = tesk_get_op_params_f32(dst, 1);
    // Only max_bias = 0 is accepted, so no ALiBi slope enters the gradient.
    TESK_ASSERT(max_bias == 0.0f);
    TESK_ASSERT(src1->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);

    const int64_t nc = src0->ne[0];
    const int64_t nr = tesk_nrows(src0);
    // Rows are split into contiguous blocks of ceil(nr / nth). With nr = 5 and nth = 4, dr = 2 and
    // thread 3 starts at row 6 with ir1 = 5, so it does nothing.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float *dy = (const float *)((const char *)src0->data + i1 * src0->nb[1]);
        const float *y = (const float *)((const char *)src1->data + i1 * src1->nb[1]);
        float *dx = (float *)((char *)dst->data + i1 * dst->nb[1]);
        float dot = 0.0f;
        tesk_vec_dot_f32((int)nc, &dot, 0, y, 0, dy, 0, 1);
        for (int64_t i = 0; i < nc; i++) dx[i] = ((dy[i] - dot) * scale) * y[i];
    }
}

// ---- diagonal matrix, clamp -------------------------------------------------------------

void tesk_compute_forward_diag(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    // A single thread builds the whole matrix.
    if (params->ith != 0) return;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    // Each source plane is a single row of n values, and each destination plane is n by n.
    TESK_ASSERT(ne00 == ne0);
    TESK_ASSERT(ne00 == ne1);
    TESK_ASSERT(ne01 == 1);
    TESK_ASSERT(ne02 == ne2);
    TESK_ASSERT(ne03 == ne3);
    TESK_ASSERT(nb00 == sizeof(float));
    TESK_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const float *s = (const float *)((const char *)src0->data + i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float *d = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                // Each destination row is zeroed and then given the source value at its diagonal
                // position.
                memset(d, 0, sizeof(float) * (size_t)ne0);
                d[i1] = s[i1];
            }
        }
    }
}

// ---- diagonal masks ----------------------------------------------------------------------

void tesk_compute_forward_diag_mask_f32(const tesk_compute_params *params, tesk_tensor *dst, float value) {
    const tesk_tensor *src0 = dst->src[0];
    const int n_past = tesk_get_op_params_i32(dst, 0);
    TESK_ASSERT(n_past >= 0);

    // When the operation is not in place, thread 0 copies the whole source first. Every thread
    // then waits at the barrier so that masking never races the copy. All threads see the same
    // pointers, so all of them reach the barrier.
    if (dst->data != src0->data) {
        if (params->ith == 0) {
            TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));
            TESK_ASSERT(tesk_is_contiguous(dst) && tesk_is_contiguous(src0));
            memcpy(dst->data, src0->data, tesk_nbytes(dst));
        }
        tesk_barrier(params->threadpool);
    }
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    TESK_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    // nz counts the planes. A source with no rows gives zero planes instead of a division by zero.
    const int64_t nz = nr > 0 ? tesk_nrows(src0) / nr : 0;
    // Planes are walked through the destination's third stride, the fourth
    // dimension folded into the third.
    TESK_ASSERT(nz <= 1 || dst->ne[3] == 1 || dst->nb[3] == dst->nb[2] * (size_t)dst->ne[2]);
    for (int64_t k = 0; k < nz; k++) {
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            float *row = (float *)((char *)dst->data + k * dst->nb[2] + j * dst->nb[1]);
            // Column i is overwritten when i > n_past + j. For example, n_past = 2 leaves columns
            // 0 to 2 of row 0 untouched and masks the rest of that row.
            for (int64_t i = n_past + j + 1; i < nc; i++) row[i] = value;
        }
    }
}

void tesk_compute_forward_diag_mask_inf(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    tesk_compute_forward_diag_mask_f32(params, dst, -INFINITY);
}

void tesk_compute_forward_diag_mask_zero(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    tesk_compute_forward_diag_mask_f32(params, dst, 0.0f);
}

namespace {

// larger(smaller(x, max), min), in that order.
inline float clamp_value(float x, float lo, float hi) {
    // Both comparisons are false for NaN, so a NaN x becomes hi when hi > lo. When lo > hi, every
    // x becomes lo.
    const float t = x < hi ? x : hi;
    return t > lo ? t : lo;
}

}  // namespace

void tesk_compute_forward_clamp(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const float lo = tesk_get_op_params_f32(dst, 0);
    const float hi = tesk_get_op_params_f32(dst, 1);
    const int64_t n = src0->ne[0];
    const int64_t ne1 = src0->ne[1], ne2 = src0->ne[2];
    const int64_t nr = tesk_nrows(src0);
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    TESK_ASSERT(dst->type == src0->type && tesk_are_same_shape(src0, dst));

    // Rows are addressed through all three outer strides, so that a view
    // whose planes are not packed is read where its rows lie.
    auto row_of = [&](const tesk_tensor *t, int64_t r) {
        // This splits a flat row index into its three coordinates. For example, ne1 = 3, ne2 = 4
        // and r = 17 give i3 = 1, i2 = 1 and i1 = 2, since 17 = 12 + 3 + 2.
        const int64_t i3 = r / (ne2 * ne1);
        const int64_t i2 = (r - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = r - i3 * ne2 * ne1 - i2 * ne1;
        return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    };

    switch (src0->type) {
        case TESK_TYPE_F32: {
            TESK_ASSERT(nb0 == sizeof(float));
            TESK_ASSERT(nb00 == sizeof(float));
            // Rows are interleaved across threads, each row clamped independently.
            for (int64_t r = params->ith; r < nr; r += params->nth) {
                const float *s = (const float *)row_of(src0, r);
                float *d = (float *)row_of(dst, r);
                for (int64_t i = 0; i < n; i++) d[i] = clamp_value(s[i], lo, hi);
            }
            break;
        }
        case TESK_TYPE_F16: {
            TESK_ASSERT(nb0 == sizeof(tesk_fp16_t));
            TESK_ASSERT(nb00 == sizeof(tesk_fp16_t));
            for (int64_t r = params->ith; r < nr; r += params->nth) {
                const tesk_fp16_t *s = (const tesk_fp16_t *)row_of(src0, r);
                tesk_fp16_t *d = (tesk_fp16_t *)row_of(dst, r);
                for (int64_t i = 0; i < n; i++) {
                    // F16 values are clamped in F32 and rounded back to F16.
                    d[i] = TESK_CPU_FP32_TO_FP16(clamp_value(TESK_CPU_FP16_TO_FP32(s[i]), lo, hi));
                }
            }
            break;
        }
        default:
            TESK_ABORT("fatal error");
    }
}
