// State-space layer kernels (the short causal convolution SSM_CONV and the
// selective scan SSM_SCAN, which can keep the last K states) and the window
// kernels that cut a feature map into padded square windows and rejoin it.
#include <math.h>
#include <string.h>

#include "ops-sequence.h"

using namespace tesk_seq_ops;

// ---- short causal convolution -----------------------------------------------------------------

void tesk_compute_forward_ssm_conv(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // x: d_conv - 1 + n_t, d_inner, n_s
    const tesk_tensor *src1 = dst->src[1];  // weights: d_conv, d_inner
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int64_t nc = src1->ne[0];  // d_conv
    const int64_t nr = src0->ne[1];  // d_inner
    const int64_t n_t = dst->ne[1];
    const int64_t n_s = dst->ne[2];
    TESK_ASSERT(dst->ne[0] == nr);
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(src1->nb[0] == sizeof(float));
    // clang-format off
    TESK_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    // clang-format on
    // Every window and filter read below lies inside its source.
    TESK_ASSERT(src1->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);
    TESK_ASSERT(src1->ne[1] == nr);
    TESK_ASSERT(src0->ne[0] == nc - 1 + n_t);
    TESK_ASSERT(src0->ne[2] == n_s);

    int64_t c0, c1;
    thread_run(nr, params->ith, params->nth, &c0, &c1);
    for (int64_t q = 0; q < n_s; q++) {
        for (int64_t t = 0; t < n_t; t++) {
            for (int64_t c = c0; c < c1; c++) {
                const float *x = f32_at(src0, t, c, q);
                const float *w = f32_at(src1, 0, c);
                float sum = 0.0f;
                for (int64_t i = 0; i < nc; i++) sum += x[i] * w[i];
                *f32_at(dst, c, t, q) = sum;
            }
        }
    }
}

// ---- selective scan ------------------------------------------------------------------------------

void tesk_compute_forward_ssm_scan(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // s: d_state, dim, n_head, rows
    const tesk_tensor *src1 = dst->src[1];  // x: dim, n_head, n_t, n_s
    const tesk_tensor *src2 = dst->src[2];  // dt: n_head, n_t, n_s
    const tesk_tensor *src3 = dst->src[3];  // A: d_state or 1, n_head
    const tesk_tensor *src4 = dst->src[4];  // B: d_state, n_group, n_t, n_s
    const tesk_tensor *src5 = dst->src[5];  // C: d_state, n_group, n_t, n_s
    const tesk_tensor *src6 = dst->src[6];  // ids: n_s
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int32_t K = tesk_get_op_params_i32(dst, 0);
    const int64_t nc = src0->ne[0];  // d_state
    const int64_t nr = src1->ne[0];  // dim
    const int64_t nh = src1->ne[1];  // n_head
    const int64_t nt = src1->ne[2];  // tokens per sequence
    const int64_t ns = src1->ne[3];  // sequences
    const int64_t ng = src4->ne[1];  // groups
    TESK_ASSERT(K >= 1);
    // clang-format off
    TESK_ASSERT(tesk_nelements(src1) + K*nc*nr*nh*ns == tesk_nelements(dst));
    // clang-format on
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(src1->nb[0] == sizeof(float));
    TESK_ASSERT(src2->nb[0] == sizeof(float));
    TESK_ASSERT(src3->nb[0] == sizeof(float));
    TESK_ASSERT(src4->nb[0] == sizeof(float));
    TESK_ASSERT(src5->nb[0] == sizeof(float));
    TESK_ASSERT(src6->nb[0] == sizeof(int32_t));
    TESK_ASSERT(ng > 0);
    TESK_ASSERT(nh % ng == 0);
    TESK_ASSERT(src3->ne[0] == 1 || K == 1);
    // Shapes the loops below index by; a mismatch would read outside a source.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && tesk_is_contiguous(dst));
    TESK_ASSERT(src0->ne[1] == nr && src0->ne[2] == nh);
    TESK_ASSERT(src2->ne[0] == nh && src2->ne[1] == nt && src2->ne[2] == ns);
    TESK_ASSERT((src3->ne[0] == 1 || src3->ne[0] == nc) && src3->ne[1] == nh);
    TESK_ASSERT(src4->ne[0] == nc && src4->ne[2] == nt && src4->ne[3] == ns);
    TESK_ASSERT(tesk_are_same_shape(src4, src5));
    TESK_ASSERT(src6->type == TESK_TYPE_I32 && src6->ne[0] >= ns);

    const bool decay_per_head = src3->ne[0] == 1;
    const int64_t heads_per_group = nh / ng;
    const int64_t state_floats = nc * nr * nh;  // one slot
    float *y = (float *)dst->data;
    float *slots = y + tesk_nelements(src1);

    int64_t h0, h1;
    thread_run(nh, params->ith, params->nth, &h0, &h1);
    if (h0 >= h1) return;

    for (int64_t q = 0; q < ns; q++) {
        const int32_t row = *(const int32_t *)((const char *)src6->data + q * src6->nb[0]);
        // A sequence must name a stored state.
        TESK_ASSERT(row >= 0 && row < src0->ne[3]);
        float *state = slots + q * state_floats;
        for (int64_t t = 0; t < nt; t++) {
            for (int64_t h = h0; h < h1; h++) {
                const float dtv = *f32_at(src2, h, t, q);
                const float delta = dtv > 20.0f ? dtv : log1pf(expf(dtv));
                const int64_t g = h / heads_per_group;
                const float *B = f32_at(src4, 0, g, t, q);
                const float *C = f32_at(src5, 0, g, t, q);
                const float a_head = decay_per_head ? expf(delta * *f32_at(src3, 0, h)) : 0.0f;
                for (int64_t e = 0; e < nr; e++) {
                    const float *prev = t == 0 ? f32_at(src0, 0, e, h, row) : state + (h * nr + e) * nc;
                    float *cur = state + (h * nr + e) * nc;
                    const float xdt = *f32_at(src1, e, h, t, q) * delta;
                    float sum = 0.0f;
                    for (int64_t i = 0; i < nc; i++) {
                        const float a = decay_per_head ? a_head : expf(delta * *f32_at(src3, i, h));
                        const float s = prev[i] * a + B[i] * xdt;
                        cur[i] = s;
                        sum += s * C[i];
                    }
                    y[((q * nt + t) * nh + h) * nr + e] = sum;
                }
            }
            // The state as it is j tokens before the end goes to slot j.
            const int64_t j = nt - 1 - t;
            if (K > 1 && j >= 1 && j < K) {
                float *keep = slots + (j * ns + q) * state_floats;
                memcpy(keep + h0 * nr * nc, state + h0 * nr * nc,
                       (size_t)((h1 - h0) * nr * nc) * sizeof(float));
            }
        }
    }
}

// ---- windows --------------------------------------------------------------------------------------

void tesk_compute_forward_win_part(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (params->ith != 0) return;

    const int32_t npx = tesk_get_op_params_i32(dst, 0);
    const int32_t npy = tesk_get_op_params_i32(dst, 1);
    const int32_t w = tesk_get_op_params_i32(dst, 2);
    const int64_t ne0 = src0->ne[0], width = src0->ne[1], height = src0->ne[2];
    // The destination holds exactly the windows written below.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && dst->ne[0] == ne0);
    TESK_ASSERT(dst->ne[1] == w && dst->ne[2] == w && dst->ne[3] == (int64_t)npx * npy);

    for (int64_t py = 0; py < npy; py++) {
        for (int64_t px = 0; px < npx; px++) {
            const int64_t win = py * npx + px;
            for (int64_t i2 = 0; i2 < w; i2++) {
                for (int64_t i1 = 0; i1 < w; i1++) {
                    const int64_t sx = px * w + i1, sy = py * w + i2;
                    const bool inside = sx < width && sy < height;
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        uint32_t v = 0;
                        if (inside) memcpy(&v, f32_at(src0, i0, sx, sy), 4);
                        memcpy(f32_at(dst, i0, i1, i2, win), &v, 4);
                    }
                }
            }
        }
    }
}

void tesk_compute_forward_win_unpart(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (params->ith != 0) return;

    const int64_t w = tesk_get_op_params_i32(dst, 0);
    const int64_t ne0 = dst->ne[0], width = dst->ne[1], height = dst->ne[2];
    TESK_ASSERT(w > 0);
    const int64_t npx = (width + (w - width % w) % w) / w;
    const int64_t npy = (height + (w - height % w) % w) / w;
    // Every window read below exists in the source.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && src0->ne[0] == ne0);
    TESK_ASSERT(src0->ne[1] >= w && src0->ne[2] >= w && src0->ne[3] >= npx * npy);

    for (int64_t i2 = 0; i2 < height; i2++) {
        for (int64_t i1 = 0; i1 < width; i1++) {
            const int64_t win = (i2 / w) * npx + i1 / w;
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                memcpy(f32_at(dst, i0, i1, i2), f32_at(src0, i0, i1 % w, i2 % w, win), 4);
            }
        }
    }
}
