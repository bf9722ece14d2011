// Gradient of plain attention softmax(q k^T / sqrt(D)) v with respect to q, k
// and v (FLASH_ATTN_BACK): the soft-max is recomputed one query row at a time
// instead of being stored, and the three gradients share one flat result.
#include <math.h>
#include <string.h>

#include "ops-sequence.h"
#include "vec.h"

namespace {

inline size_t round_up_16(size_t n) {
    return (n + 15) & ~(size_t)15;
}

inline float dot_f32(int64_t n, const float *x, const float *y) {
    float s = 0.0f;
    tesk_vec_dot_f32((int)n, &s, 0, x, 0, y, 0, 1);
    return s;
}

// y[j] += v * x[j] for j < n.
inline void mad_row(int64_t n, float *y, const float *x, float v) {
    for (int64_t j = 0; j < n; j++) y[j] += x[j] * v;
}

}  // namespace

// Threads split the (key head, batch) pairs, and each pair also covers every query head h with h %
// n_head_k == kh. Each grad_q row depends on (b, h), and each grad_k or grad_v row on (b, kh), so
// no two threads ever add into the same gradient element.
void tesk_compute_forward_flash_attn_back(const tesk_compute_params *params, bool masked, tesk_tensor *dst) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const tesk_tensor *d = dst->src[3];
    if (q->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int64_t D = q->ne[0], N = q->ne[1], n_head = q->ne[2], batch = q->ne[3];
    const int64_t M = k->ne[1], n_head_k = k->ne[2];
    // P counts the keys before the first query position. With M = 10 and N = 4, P = 6, so under
    // the mask query row 0 sees keys 0..6.
    const int64_t P = M - N;
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const tesk_type result_type = dst->type;
    TESK_ASSERT(P >= 0);
    TESK_ASSERT(nbq0 == sizeof(float));
    TESK_ASSERT(nbk0 == sizeof(float));
    TESK_ASSERT(nbv0 == sizeof(float));
    TESK_ASSERT(nek0 == D);
    TESK_ASSERT(nev1 == D);
    TESK_ASSERT(ned0 == D);
    TESK_ASSERT(ned1 == N);
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);
    TESK_ASSERT(tesk_blck_size(result_type) == 1);
    // Operands are read and gradients written only where they exist.
    TESK_ASSERT(k->type == TESK_TYPE_F32 && v->type == TESK_TYPE_F32 && d->type == TESK_TYPE_F32);
    TESK_ASSERT(d->nb[0] == sizeof(float));
    TESK_ASSERT(n_head_k > 0 && n_head % n_head_k == 0);
    TESK_ASSERT(v->ne[0] == M && v->ne[2] == n_head_k && v->ne[3] == batch);
    TESK_ASSERT(k->ne[3] == batch && d->ne[2] == n_head && d->ne[3] == batch);
    TESK_ASSERT(tesk_is_contiguous(dst));

    // The three gradients, each dense, at 16-byte aligned offsets.
    const size_t size_q = (size_t)(D * N * n_head * batch) * sizeof(float);
    const size_t size_kv = (size_t)(D * M * n_head * batch) * sizeof(float);
    const size_t offs_k = round_up_16(size_q);
    const size_t offs_v = offs_k + round_up_16(size_kv);
    const size_t dst_bytes = (size_t)tesk_nelements(dst) * sizeof(float);
    TESK_ASSERT(offs_v + size_kv <= dst_bytes);
    float *grad_q = (float *)dst->data;
    float *grad_k = (float *)((char *)dst->data + offs_k);
    float *grad_v = (float *)((char *)dst->data + offs_v);

    const int64_t Mup = (M + 3) & ~(int64_t)3;
    const int64_t W = D > Mup ? D : Mup;
    const int ith = params->ith, nth = params->nth;
    // Each thread owns two rows of W + 16 floats in the work buffer: S for the scores, then SM for
    // the probabilities.
    TESK_ASSERT(params->wsize >= (size_t)(ith + 1) * 2 * (size_t)(W + 16) * sizeof(float));
    float *S = (float *)params->wdata + (size_t)ith * 2 * (size_t)(W + 16);
    float *SM = S + (W + 16);

    // The gradients are only ever added into, so dst must be zeroed before any thread starts. The
    // barrier means every thread must reach this call, even one with no pairs.
    if (ith == 0) memset(dst->data, 0, dst_bytes);
    tesk_barrier(params->threadpool);

    const float scale = 1.0f / sqrtf((float)D);
    const int64_t pairs = n_head_k * batch;
    // With pairs = 5 and nth = 2, run = 3, so thread 0 takes pairs [0, 3) and thread 1 takes [3,
    // 5). A thread whose pair0 is at or past pairs gets an empty range.
    const int64_t run = (pairs + nth - 1) / nth;
    const int64_t pair0 = run * ith;
    const int64_t pair1 = pair0 + run < pairs ? pair0 + run : pairs;

    auto row = [](const tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
        return (const float *)((const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    };

    for (int64_t pr = pair0; pr < pair1; pr++) {
        const int64_t kh = pr % n_head_k;
        const int64_t b = pr / n_head_k;
        for (int64_t rep = 0; rep < n_head / n_head_k; rep++) {
            const int64_t h = kh + rep * n_head_k;
            for (int64_t i = 0; i < N; i++) {
                const float *qrow = row(q, i, h, b);
                for (int64_t j = M; j < Mup; j++) S[j] = -INFINITY;
                // Under the mask, query row i sees only keys 0..P + i. Keys from L to M are set to
                // -INFINITY below, so they get no weight.
                const int64_t L = masked ? P + i + 1 : M;

                for (int64_t j = 0; j < L; j++) S[j] = dot_f32(D, row(k, j, kh, b), qrow);
                for (int64_t j = 0; j < L; j++) S[j] *= scale;
                for (int64_t j = L; j < M; j++) S[j] = -INFINITY;

                float mx = -INFINITY;
                for (int64_t j = 0; j < L; j++) mx = S[j] > mx ? S[j] : mx;
                const double sum = tesk_vec_soft_max_f32(Mup, SM, S, mx);
                const float inv = (float)(1.0 / sum);
                for (int64_t j = 0; j < L; j++) SM[j] *= inv;

                // S becomes the gradient of the scores.
                for (int64_t j = 0; j < L; j++) S[j] = 0.0f;
                for (int64_t c = 0; c < D; c++) {
                    const float dc = *(const float *)((const char *)row(d, i, h, b) + c * sizeof(float));
                    // v is stored with one row of M floats per value column c. Adding d[c] times
                    // that row builds dP[j], the dot product of d's row with value j.
                    mad_row(L, S, row(v, c, kh, b), dc);
                }
                const float g = dot_f32(L, SM, S);
                for (int64_t j = 0; j < M; j++) S[j] -= g;
                for (int64_t j = 0; j < L; j++) S[j] *= SM[j];
                for (int64_t j = 0; j < L; j++) S[j] *= scale;

                float *gq = grad_q + ((b * n_head + h) * N + i) * D;
                for (int64_t j = 0; j < L; j++) mad_row(D, gq, row(k, j, kh, b), S[j]);
                for (int64_t j = 0; j < L; j++) {
                    float *gk = grad_k + ((b * n_head + kh) * M + j) * D;
                    mad_row(D, gk, qrow, S[j]);
                }
                const float *drow = row(d, i, h, b);
                for (int64_t c = 0; c < D; c++) {
                    // grad_v follows v's layout, one row of M entries per column c, and gets P[j]
                    // * d[c] added for each visible key j.
                    float *gv = grad_v + ((b * n_head + kh) * D + c) * M;
                    mad_row(L, gv, SM, drow[c]);
                }
            }
        }
    }
}
