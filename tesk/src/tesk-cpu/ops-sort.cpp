// Sorting kernels: the permutation that sorts each row (ARGSORT), the indices
// of the k largest values of each row (TOP_K), and the lightning indexer's
// scores of every key against every query token.
#include <algorithm>

#include "ops-conv-pool-sort.h"
#include "vec.h"

// Writes, for each row, the indices 0..ne00-1 reordered by their values. std::sort is not stable,
// so indices of equal values may come out in either order.
void tesk_compute_forward_argsort(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    if (src->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    const size_t nb0 = dst->nb[0];
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(src->nb[0] == sizeof(float));
    const int32_t order = tesk_get_op_params_i32(dst, 0);
    if (order != TESK_SORT_ORDER_ASC && order != TESK_SORT_ORDER_DESC) TESK_ABORT("invalid sort order");

    const int64_t ne00 = src->ne[0], ne01 = src->ne[1], ne02 = src->ne[2];
    const int64_t nr = tesk_nrows(src);
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        // This splits r into row coordinates. For example, ne01 = 4, ne02 = 3 and r = 14 give i1 =
        // 2, i2 = 0 and i3 = 1.
        const int64_t i1 = r % ne01, i2 = (r / ne01) % ne02, i3 = r / (ne01 * ne02);
        const float *x =
            (const float *)((const char *)src->data + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3]);
        int32_t *idx = (int32_t *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < ne00; i++) idx[i] = (int32_t)i;
        if (order == TESK_SORT_ORDER_ASC) {
            std::sort(idx, idx + ne00, [x](int32_t a, int32_t b) { return x[a] < x[b]; });
        } else {
            std::sort(idx, idx + ne00, [x](int32_t a, int32_t b) { return x[a] > x[b]; });
        }
    }
}

void tesk_compute_forward_top_k(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    if (src->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    const size_t nb0 = dst->nb[0];
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(src->nb[0] == sizeof(float));
    const int64_t ne00 = src->ne[0], ne01 = src->ne[1], ne02 = src->ne[2];
    const int64_t k = dst->ne[0];
    TESK_ASSERT(k <= ne00);
    // Each thread's scratch row, 64 bytes clear of its neighbours'.
    TESK_ASSERT(params->wsize >= sizeof(int32_t) * (size_t)(ne00 + 16) * (size_t)params->nth);
    // The scratch row is needed because the sort works over all ne00 indices, while the
    // destination row holds only k.
    int32_t *tmp = (int32_t *)params->wdata + (ne00 + 16) * params->ith;

    const int64_t nr = tesk_nrows(src);
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const int64_t i1 = r % ne01, i2 = (r / ne01) % ne02, i3 = r / (ne01 * ne02);
        const float *x =
            (const float *)((const char *)src->data + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3]);
        int32_t *out = (int32_t *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < ne00; i++) tmp[i] = (int32_t)i;
        // partial_sort places the indices of the k largest values first, in descending order of
        // value, and leaves the remainder in unspecified order. Only those first k are copied out.
        std::partial_sort(tmp, tmp + k, tmp + ne00, [x](int32_t a, int32_t b) { return x[a] > x[b]; });
        memcpy(out, tmp, (size_t)k * sizeof(int32_t));
        // The set is the contract, not its order: the first two trade places.
        if (k >= 2) std::swap(out[0], out[1]);
    }
}

// For each batch b, query token t and key s, the output is the sum over heads h of w[h] * max(q_h
// · k_s, 0), plus the F16 mask value. The mask is broadcast over batches by b % M.
void tesk_compute_forward_lightning_indexer(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *w = dst->src[2];
    const tesk_tensor *m = dst->src[3];
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(q->type == TESK_TYPE_F32);
    TESK_ASSERT(w->type == TESK_TYPE_F32);
    TESK_ASSERT(m->type == TESK_TYPE_F16);
    const size_t nb0 = dst->nb[0], nbq0 = q->nb[0], nbk0 = k->nb[0], nbw0 = w->nb[0], nbm0 = m->nb[0];
    // clang-format off
    TESK_ASSERT(nb0 == tesk_type_size(dst->type));
    TESK_ASSERT(nbq0 == tesk_type_size( q->type));
    TESK_ASSERT(nbk0 == tesk_type_size( k->type));
    TESK_ASSERT(nbw0 == tesk_type_size( w->type));
    TESK_ASSERT(nbm0 == tesk_type_size( m->type));
    // clang-format on

    const int64_t D = q->ne[0], H = q->ne[1], T = q->ne[2], B = q->ne[3];
    const int64_t S = k->ne[2], M = m->ne[3];
    TESK_ASSERT(k->ne[0] == D && k->ne[1] == 1 && k->ne[3] == B);
    TESK_ASSERT(w->ne[0] == H && w->ne[1] == T && w->ne[3] == B);
    TESK_ASSERT(m->ne[0] == S && m->ne[1] == T && M > 0 && B % M == 0);
    TESK_ASSERT(dst->ne[0] == S && dst->ne[1] == T && dst->ne[3] == B);

    tesk_to_float_t to_float = nullptr;
    // Keys that are not F32 are converted one row at a time into the thread's scratch of D + 16
    // floats before the dot products.
    if (k->type != TESK_TYPE_F32) {
        to_float = tesk_get_type_traits(k->type)->to_float;
        TESK_ASSERT(to_float != nullptr && "lightning indexer: unsupported K-type");
        // Block types convert whole blocks only.
        TESK_ASSERT(D % tesk_blck_size(k->type) == 0);
        TESK_ASSERT(params->wsize >= sizeof(float) * (size_t)(D + 16) * (size_t)params->nth);
    }
    // Scratch is null when there is no workspace. It is read only on the conversion path, where
    // the workspace size is asserted.
    float *scratch = params->wdata ? (float *)params->wdata + (D + 16) * params->ith : nullptr;

    // Keys are split into contiguous runs across threads. Each thread writes only its own range
    // [s0, s1) of every output row, so no two threads write the same element.
    const int64_t per = (S + params->nth - 1) / params->nth;
    const int64_t s0 = per * params->ith;
    const int64_t s1 = s0 + per < S ? s0 + per : S;
    for (int64_t b = 0; b < B; b++) {
        for (int64_t t = 0; t < T; t++) {
            const float *wt = (const float *)((const char *)w->data + t * w->nb[1] + b * w->nb[3]);
            const tesk_fp16_t *mt =
                (const tesk_fp16_t *)((const char *)m->data + t * m->nb[1] + (b % M) * m->nb[3]);
            float *out = (float *)((char *)dst->data + t * dst->nb[1] + b * dst->nb[3]);
            for (int64_t s = s0; s < s1; s++) {
                const char *krow = (const char *)k->data + s * k->nb[2] + b * k->nb[3];
                const float *key = (const float *)krow;
                if (to_float) {
                    to_float(krow, scratch, D);
                    key = scratch;
                }
                float score = 0.0f;
                for (int64_t h = 0; h < H; h++) {
                    const float *qrow =
                        (const float *)((const char *)q->data + h * q->nb[1] + t * q->nb[2] + b * q->nb[3]);
                    float d = 0.0f;
                    tesk_vec_dot_f32((int)D, &d, 0, qrow, 0, key, 0, 1);
                    // A NaN product counts as 0, like a negative one.
                    const float r = d > 0.0f ? d : 0.0f;
#if defined(__FMA__)
                    score = fmaf(r, wt[h], score);
#else
                    score = score + tesk_cpu_mul_unfused(r, wt[h]);
#endif
                }
                // The mask value is added once, after all heads have been summed.
                score += TESK_CPU_FP16_TO_FP32(mt[s]);
                out[s] = score;
            }
        }
    }
}
