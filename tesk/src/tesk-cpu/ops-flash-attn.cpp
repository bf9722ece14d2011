// Flash attention (FLASH_ATTN_EXT): the entry with its choice of path, the
// one-row routine with its streaming soft-max, and the split-key path that
// spreads one query's keys over the threads (all heads in one pass over the
// keys) with the merge of its records.
#include <math.h>

#include "ops-attn.h"
#include "simd-mappings.h"
#include "type-traits.h"
#include "vec.h"

namespace {

// The precision codes the node may carry; both compute in 32-bit floats.
constexpr int32_t kPrecDefault = 0;
constexpr int32_t kPrecF32 = 10;

// Keys from which one query row is split over the threads by key ranges.
constexpr int64_t kSplitKeyMin = 512;
// Query positions from which the chunks go to the tiled routine.
constexpr int64_t kTiledMinQueries = 64;
// Keys per soft-max step of the blocked row form.
constexpr int kKeyBlock = 64;
// Heads whose split-key records one thread forms in the same pass over the keys.
constexpr int64_t kMaxHeadsTogether = 32;

// The split-key records in the work buffer: after every thread's scratch,
// on the next cache line.
inline float *split_records(const tesk_compute_params *params, int nth, int64_t scratch) {
    const uintptr_t p = (uintptr_t)((float *)params->wdata + (size_t)nth * (size_t)scratch);
    return (float *)((p + 63) & ~(uintptr_t)63);
}

// ---- accumulator rows -------------------------------------------------------------------

inline void scale_f32(float *y, int64_t n, float f) {
    const tesk_f32x vf = tesk_f32x_set1(f);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR)
        tesk_f32x_store(y + i, tesk_f32x_mul(tesk_f32x_load(y + i), vf));
    for (; i < n; i++) y[i] *= f;
}

// y += x * w
inline void mad_f32(float *y, const float *x, int64_t n, float w) {
    const tesk_f32x vw = tesk_f32x_set1(w);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        tesk_f32x_store(y + i, tesk_f32x_fma(tesk_f32x_load(x + i), vw, tesk_f32x_load(y + i)));
    }
    for (; i < n; i++) y[i] += x[i] * w;
}

// ---- the blocked row form: scores of a block of keys, then their weighted values ----

inline tesk_f32x load_key(const char *row, int64_t d, bool f16) {
    if (f16) return tesk_f16x_load((const tesk_fp16_t *)row + d);
    return tesk_f32x_load((const float *)row + d);
}

inline float key_value(const char *row, int64_t d, bool f16) {
    return f16 ? TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)row)[d]) : ((const float *)row)[d];
}

inline float finish_score(float dot, float scale, float softcap, float bias) {
    float x = dot * scale;
    if (softcap != 0.0f) x = softcap * (float)tanh((double)x);
    return x + bias;
}

// sc[c] = score of the F32 query against key c, plus the bias sc[c] held,
// for the n keys listed in idx. Four keys share every load of the query.
void row_scores(const float *q, int64_t dk, const char *k0, size_t nbk1, bool f16, const int *idx, int n,
                float scale, float softcap, float *sc) {
    constexpr int E = TESK_F32_EPR;
    const int64_t dv = dk & ~(int64_t)(E - 1);
    int t = 0;
    for (; t + 4 <= n; t += 4) {
        const char *r0 = k0 + idx[t] * nbk1, *r1 = k0 + idx[t + 1] * nbk1;
        const char *r2 = k0 + idx[t + 2] * nbk1, *r3 = k0 + idx[t + 3] * nbk1;
        tesk_f32x a0 = tesk_f32x_zero(), a1 = tesk_f32x_zero(), a2 = tesk_f32x_zero(), a3 = tesk_f32x_zero();
        for (int64_t d = 0; d < dv; d += E) {
            const tesk_f32x qv = tesk_f32x_load(q + d);
            a0 = tesk_f32x_fma(qv, load_key(r0, d, f16), a0);
            a1 = tesk_f32x_fma(qv, load_key(r1, d, f16), a1);
            a2 = tesk_f32x_fma(qv, load_key(r2, d, f16), a2);
            a3 = tesk_f32x_fma(qv, load_key(r3, d, f16), a3);
        }
        float s0 = tesk_f32x_hadd_pairs(a0), s1 = tesk_f32x_hadd_pairs(a1);
        float s2 = tesk_f32x_hadd_pairs(a2), s3 = tesk_f32x_hadd_pairs(a3);
        for (int64_t d = dv; d < dk; d++) {
            s0 += q[d] * key_value(r0, d, f16);
            s1 += q[d] * key_value(r1, d, f16);
            s2 += q[d] * key_value(r2, d, f16);
            s3 += q[d] * key_value(r3, d, f16);
        }
        sc[idx[t]] = finish_score(s0, scale, softcap, sc[idx[t]]);
        sc[idx[t + 1]] = finish_score(s1, scale, softcap, sc[idx[t + 1]]);
        sc[idx[t + 2]] = finish_score(s2, scale, softcap, sc[idx[t + 2]]);
        sc[idx[t + 3]] = finish_score(s3, scale, softcap, sc[idx[t + 3]]);
    }
    for (; t < n; t++) {
        const char *r = k0 + idx[t] * nbk1;
        tesk_f32x a = tesk_f32x_zero();
        for (int64_t d = 0; d < dv; d += E) a = tesk_f32x_fma(tesk_f32x_load(q + d), load_key(r, d, f16), a);
        float s = tesk_f32x_hadd_pairs(a);
        for (int64_t d = dv; d < dk; d++) s += q[d] * key_value(r, d, f16);
        sc[idx[t]] = finish_score(s, scale, softcap, sc[idx[t]]);
    }
}

// acc[j] += sum over c < n of p[c] * v[c][j], the accumulators held in
// registers across the keys, CV vectors of columns at a time.
template <int CV>
inline void row_accumulate_cols(const float *p, int n, const char *v0, size_t nbv1, bool f16, float *acc) {
    tesk_f32x a[CV];
    for (int u = 0; u < CV; u++) a[u] = tesk_f32x_load(acc + u * TESK_F32_EPR);
    for (int c = 0; c < n; c++) {
        if (p[c] == 0.0f) continue;  // masked, or too small to count
        const tesk_f32x w = tesk_f32x_set1(p[c]);
        const char *row = v0 + c * nbv1;
        for (int u = 0; u < CV; u++) a[u] = tesk_f32x_fma(w, load_key(row, u * TESK_F32_EPR, f16), a[u]);
    }
    for (int u = 0; u < CV; u++) tesk_f32x_store(acc + u * TESK_F32_EPR, a[u]);
}

void row_accumulate(const float *p, int n, const char *v0, size_t nbv1, bool f16, int64_t dv, float *acc) {
    constexpr int E = TESK_F32_EPR;
    int64_t j = 0;
    for (; j + 8 * E <= dv; j += 8 * E) {
        row_accumulate_cols<8>(p, n, v0 + j * (f16 ? 2 : 4), nbv1, f16, acc + j);
    }
    for (; j + E <= dv; j += E) row_accumulate_cols<1>(p, n, v0 + j * (f16 ? 2 : 4), nbv1, f16, acc + j);
    for (; j < dv; j++) {
        float sum = acc[j];
        for (int c = 0; c < n; c++) {
            if (p[c] != 0.0f) sum += p[c] * key_value(v0 + c * nbv1, j, f16);
        }
        acc[j] = sum;
    }
}

// The largest value of a row; NaN values are passed over.
inline float max_row(const float *x, int64_t n) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; i++) m = x[i] > m ? x[i] : m;
    return m;
}

// The half accumulator: every element formed in F32 and rounded back to F16.
inline void scale_f16(tesk_fp16_t *y, int64_t n, float f) {
    const tesk_f32x vf = tesk_f32x_set1(f);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR)
        tesk_f16x_store(y + i, tesk_f32x_mul(tesk_f16x_load(y + i), vf));
    for (; i < n; i++) y[i] = TESK_CPU_FP32_TO_FP16(TESK_CPU_FP16_TO_FP32(y[i]) * f);
}

inline void mad_f16(tesk_fp16_t *y, const tesk_fp16_t *x, int64_t n, float w) {
    const tesk_f32x vw = tesk_f32x_set1(w);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        tesk_f16x_store(y + i, tesk_f32x_fma(tesk_f16x_load(x + i), vw, tesk_f16x_load(y + i)));
    }
    for (; i < n; i++)
        y[i] = TESK_CPU_FP32_TO_FP16(TESK_CPU_FP16_TO_FP32(y[i]) + TESK_CPU_FP16_TO_FP32(x[i]) * w);
}

// The larger of two values, a NaN operand being ignored.
inline float max_ignoring_nan(float a, float b) {
    if (isnan(a)) return b;
    if (isnan(b)) return a;
    return a > b ? a : b;
}

// The keys and values of one query's head: row c of each at base + c * nb.
struct key_rows {
    const char *k;
    const char *v;
    size_t nbk1, nbv1;
    bool k_f16, v_f16;
};

// One streaming soft-max step over the n scores of a key block: the running
// maximum M and sum S move on, the accumulator is rescaled when the maximum
// grows, and sc becomes the block's weights. False (nothing changed) when
// no key of the block counts.
inline bool soft_max_step(float *sc, int n, int64_t DV, float *M, float *S, float *acc) {
    const float block_max = max_row(sc, n);
    if (block_max == -INFINITY) return false;
    const float m_new = max_ignoring_nan(*M, block_max);
    if (m_new > *M && *M != -INFINITY) {
        const float ms = tesk_cpu_expf(*M - m_new);
        scale_f32(acc, DV, ms);
        *S *= ms;
    }
    *M = m_new;
    *S = (float)((double)*S + tesk_vec_soft_max_f32(n, sc, sc, *M));
    return true;
}

// Keys [kb, kb + n) (n <= kKeyBlock) for one query row in the blocked form:
// the block's scores, one soft-max step with the vector exponential, then
// the weighted values into the F32 accumulator. M and S carry the row's
// running maximum and sum.
void blocked_keys(const float *qrow, int64_t DK, int64_t DV, const key_rows &kr, const tesk_fp16_t *mrow,
                  float slope, float scale, float softcap, int64_t kb, int n, float *M, float *S,
                  float *acc) {
    float sc[kKeyBlock];
    int idx[kKeyBlock];
    // Keys the mask rules out cost nothing; the others are scored together.
    int live = 0;
    for (int c = 0; c < n; c++) {
        const float bias = mrow ? slope * TESK_CPU_FP16_TO_FP32(mrow[kb + c]) : 0.0f;
        sc[c] = bias;
        if (bias != -INFINITY) idx[live++] = c;
    }
    if (live == 0) return;
    row_scores(qrow, DK, kr.k + kb * kr.nbk1, kr.nbk1, kr.k_f16, idx, live, scale, softcap, sc);

    if (!soft_max_step(sc, n, DV, M, S, acc)) return;
    row_accumulate(sc, n, kr.v + kb * kr.nbv1, kr.nbv1, kr.v_f16, DV, acc);
}

// A sink logit s joins the soft-max of a row as one more key with no value.
void add_sink(float s, int64_t DV, float *M, float *S, float *acc) {
    if (s > *M) {
        const float f = tesk_cpu_expf(*M - s);
        scale_f32(acc, DV, f);
        *S = *S * f + 1.0f;
        // The sum is now taken relative to the sink: a partial record
        // must say so, or the merge would weigh it wrongly.
        *M = s;
    } else {
        *S = *S + tesk_cpu_expf(s - *M);
    }
}

}  // namespace

// ---- the node's checks and parameters ----------------------------------------------------

void tesk_fattn_check_node(const tesk_tensor *dst) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const tesk_tensor *mask = dst->src[3];
    const tesk_tensor *sinks = dst->src[4];

    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N = q->ne[1];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t neq0 = q->ne[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    TESK_ASSERT(ne0 == DV);
    TESK_ASSERT(ne2 == N);
    TESK_ASSERT(nbq0 == tesk_type_size(q->type));
    TESK_ASSERT(nbk0 == tesk_type_size(k->type));
    TESK_ASSERT(nbv0 == tesk_type_size(v->type));
    TESK_ASSERT(neq0 == DK);
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);

    // Sharing of key and value heads and batches by integer ratios, and a
    // mask that covers every (query, key) pair: anything else would be read
    // past the end of its tensor.
    const int64_t n_kv = k->ne[1];
    const int64_t nev1 = v->ne[1];
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek2 = k->ne[2], nek3 = k->ne[3], nev2 = v->ne[2], nev3 = v->ne[3];
    TESK_ASSERT(q->type == TESK_TYPE_F32);
    TESK_ASSERT(nev1 == n_kv);
    TESK_ASSERT(nek2 > 0 && neq2 % nek2 == 0);
    TESK_ASSERT(nev2 > 0 && neq2 % nev2 == 0);
    TESK_ASSERT(nek3 > 0 && neq3 % nek3 == 0);
    TESK_ASSERT(nev3 > 0 && neq3 % nev3 == 0);
    if (mask) {
        const int64_t nem0 = mask->ne[0], nem1 = mask->ne[1];
        TESK_ASSERT(mask->type == TESK_TYPE_F16);
        TESK_ASSERT(nem0 >= n_kv);
        TESK_ASSERT(nem1 >= N);
        TESK_ASSERT(mask->ne[2] > 0 && mask->ne[3] > 0);
    }
    if (sinks) {
        TESK_ASSERT(sinks->type == TESK_TYPE_F32);
        TESK_ASSERT(sinks->ne[0] >= neq2);
    }
}

tesk_fattn_params::tesk_fattn_params(const tesk_tensor *dst) {
    scale = tesk_get_op_params_f32(dst, 0);
    max_bias = tesk_get_op_params_f32(dst, 1);
    softcap = tesk_get_op_params_f32(dst, 2);
    if (softcap != 0.0f) scale /= softcap;
    const int64_t n_head = dst->src[0]->ne[2];
    n_head_log2 = 1u << (uint32_t)floor(log2((double)(uint32_t)n_head));
    m0 = (float)pow(2.0, (double)(-max_bias / n_head_log2));
    m1 = (float)pow(2.0, (double)(-(max_bias / 2.0f) / n_head_log2));
}

float tesk_fattn_params::slope(int64_t h) const {
    if (!(max_bias > 0.0f)) return 1.0f;
    if ((uint32_t)h < n_head_log2) return (float)pow((double)m0, (double)(h + 1));
    return (float)pow((double)m1, (double)(2 * (h - n_head_log2) + 1));
}

// ---- one query row at a time ----------------------------------------------------------------

void tesk_compute_forward_flash_attn_ext_rows(const tesk_compute_params *params, tesk_tensor *dst,
                                              int64_t ir0, int64_t ir1, int64_t ik0, int64_t ik1,
                                              float *partials, int64_t stride) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const tesk_tensor *mask = dst->src[3];
    const tesk_tensor *sinks = dst->src[4];

    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N = q->ne[1];
    const int64_t H = q->ne[2];

    // The key's dot kernel and the type the query is converted to for it.
    const tesk_type_traits_cpu *k_traits = tesk_get_type_traits_cpu(k->type);
    const tesk_vec_dot_t kq_vec_dot = k_traits->vec_dot;
    TESK_ASSERT(kq_vec_dot != NULL && "fattn: unsupported K-type");
    const tesk_from_float_t q_to_vec_dot = tesk_get_type_traits_cpu(k_traits->vec_dot_type)->from_float;
    TESK_ASSERT(q_to_vec_dot != NULL && "fattn: unsupported K-type");
    const bool v_f16 = v->type == TESK_TYPE_F16;
    tesk_to_float_t v_to_float = nullptr;
    if (v->type != TESK_TYPE_F32 && !v_f16) {
        v_to_float = tesk_get_type_traits(v->type)->to_float;
        TESK_ASSERT(v_to_float != NULL && "fattn: unsupported V-type");
    }
    TESK_ASSERT(DK % tesk_blck_size(k->type) == 0);
    // The query converted into the partner type must fit the DK floats of qbuf.
    TESK_ASSERT(tesk_row_size(k_traits->vec_dot_type, DK) <= (size_t)DK * sizeof(float));

    const int64_t scratch = tesk_fattn_row_scratch_floats(DK, DV);
    TESK_ASSERT(params->wsize >= (size_t)(params->ith + 1) * (size_t)scratch * sizeof(float));
    float *acc32 = (float *)params->wdata + (size_t)params->ith * (size_t)scratch;
    float *vbuf = acc32 + DV;
    tesk_fp16_t *acc16 = (tesk_fp16_t *)vbuf;
    void *qbuf = vbuf + DV;

    const tesk_fattn_params fp(dst);
    const float scale = fp.scale, logit_softcap = fp.softcap;

    const int64_t rk2 = H / k->ne[2], rk3 = q->ne[3] / k->ne[3];
    const int64_t rv2 = H / v->ne[2], rv3 = q->ne[3] / v->ne[3];

    // Plain keys and values outside the reference mode take the keys a block
    // at a time: the block's scores first, then one soft-max step with the
    // vector exponential and an F32 accumulator. The key-by-key form below
    // stays the reference.
    const bool blocked = !params->use_ref && (k->type == TESK_TYPE_F32 || k->type == TESK_TYPE_F16) &&
                         (v->type == TESK_TYPE_F32 || v_f16);
    const bool acc_f16 = v_f16 && !blocked;

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t b = ir / (H * N);
        const int64_t h = (ir - b * H * N) / N;
        const int64_t i = ir - b * H * N - h * N;
        const float slope = fp.slope(h);

        float M = -INFINITY;
        float S = 0.0f;
        if (acc_f16) {
            memset(acc16, 0, sizeof(tesk_fp16_t) * (size_t)DV);
        } else {
            memset(acc32, 0, sizeof(float) * (size_t)DV);
        }

        const float *qrow =
            (const float *)((const char *)q->data + i * q->nb[1] + h * q->nb[2] + b * q->nb[3]);
        if (!blocked) q_to_vec_dot(qrow, qbuf, DK);  // the blocked form reads the F32 query itself

        const char *kbase = (const char *)k->data + (h / rk2) * k->nb[2] + (b / rk3) * k->nb[3];
        const char *vbase = (const char *)v->data + (h / rv2) * v->nb[2] + (b / rv3) * v->nb[3];
        const tesk_fp16_t *mrow = nullptr;
        if (mask) {
            mrow = (const tesk_fp16_t *)((const char *)mask->data + i * mask->nb[1] +
                                         (h % mask->ne[2]) * mask->nb[2] + (b % mask->ne[3]) * mask->nb[3]);
        }

        if (blocked) {
            const key_rows kr = {kbase, vbase, k->nb[1], v->nb[1], k->type == TESK_TYPE_F16, v_f16};
            for (int64_t kb = ik0; kb < ik1; kb += kKeyBlock) {
                const int n = (int)(ik1 - kb < kKeyBlock ? ik1 - kb : kKeyBlock);
                blocked_keys(qrow, DK, DV, kr, mrow, slope, scale, logit_softcap, kb, n, &M, &S, acc32);
            }
        }

        for (int64_t ic = blocked ? ik1 : ik0; ic < ik1; ic++) {
            const float bias = mrow ? slope * TESK_CPU_FP16_TO_FP32(mrow[ic]) : 0.0f;
            if (bias == -INFINITY) continue;

            float s;
            kq_vec_dot((int)DK, &s, 0, kbase + ic * k->nb[1], 0, qbuf, 0, 1);
            s = s * scale;
            if (logit_softcap != 0.0f) s = logit_softcap * (float)tanh((double)s);
            s += bias;

            float f = 1.0f;
            float w;
            if (s > M) {
                f = tesk_cpu_expf(M - s);
                M = s;
                w = 1.0f;
                if (v_f16) {
                    scale_f16(acc16, DV, f);
                } else {
                    scale_f32(acc32, DV, f);
                }
            } else {
                w = tesk_cpu_expf(s - M);
            }

            const char *vrow = vbase + ic * v->nb[1];
            if (v_f16) {
                mad_f16(acc16, (const tesk_fp16_t *)vrow, DV, w);
            } else if (v_to_float) {
                v_to_float(vrow, vbuf, DV);
                mad_f32(acc32, vbuf, DV, w);
            } else {
                mad_f32(acc32, (const float *)vrow, DV, w);
            }
            S = S * f + w;
        }

        if (acc_f16) {
            for (int64_t j = 0; j < DV; j++) acc32[j] = TESK_CPU_FP16_TO_FP32(acc16[j]);
        }

        if (sinks && (partials == nullptr || ik0 == 0))
            add_sink(((const float *)sinks->data)[h], DV, &M, &S, acc32);

        if (partials == nullptr) {
            const float s_inv = S == 0.0f ? 0.0f : 1.0f / S;
            float *out = (float *)((char *)dst->data + h * dst->nb[1] + i * dst->nb[2] + b * dst->nb[3]);
            for (int64_t j = 0; j < DV; j++) out[j] = acc32[j] * s_inv;
        } else {
            float *rec = partials + ir * stride;
            rec[0] = M;
            rec[1] = S;
            memcpy(rec + 2, acc32, sizeof(float) * (size_t)DV);
        }
    }
}

// ---- merge of the split-key records ---------------------------------------------------------

void tesk_compute_forward_flash_attn_ext_merge(const tesk_compute_params *params, tesk_tensor *dst, int nth,
                                               int64_t keys_per_chunk) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t H = q->ne[2];
    const int64_t n_kv = k->ne[1];

    const int64_t scratch = tesk_fattn_row_scratch_floats(DK, DV);
    const int64_t rec_floats = tesk_fattn_record_floats(DV);
    float *acc = (float *)params->wdata + (size_t)params->ith * (size_t)scratch;
    const float *records = split_records(params, nth, scratch);

    for (int64_t h = params->ith; h < H; h += params->nth) {
        memset(acc, 0, sizeof(float) * (size_t)DV);
        float M = -INFINITY;
        float S = 0.0f;
        for (int c = 0; c < nth; c++) {
            if ((int64_t)c * keys_per_chunk >= n_kv) continue;
            const float *rec =
                records + (size_t)h * (size_t)nth * (size_t)rec_floats + (size_t)c * (size_t)rec_floats;
            const float m_c = rec[0];
            const float s_c = rec[1];
            if (s_c == 0.0f) continue;
            const float m_new = max_ignoring_nan(m_c, M);
            const float x = tesk_cpu_expf(M - m_new);
            const float y = tesk_cpu_expf(m_c - m_new);
            const tesk_f32x vx = tesk_f32x_set1(x);
            const tesk_f32x vy = tesk_f32x_set1(y);
            int64_t j = 0;
            for (; j + TESK_F32_EPR <= DV; j += TESK_F32_EPR) {
                const tesk_f32x a = tesk_f32x_mul(tesk_f32x_load(acc + j), vx);
                tesk_f32x_store(acc + j, tesk_f32x_fma(tesk_f32x_load(rec + 2 + j), vy, a));
            }
            for (; j < DV; j++) acc[j] = acc[j] * x + rec[2 + j] * y;
            S = S * x + s_c * y;
            M = m_new;
        }
        if (S != 0.0f) scale_f32(acc, DV, 1.0f / S);
        float *out = (float *)((char *)dst->data + h * dst->nb[1]);
        memcpy(out, acc, sizeof(float) * (size_t)DV);
    }
}

// ---- one query against many keys, split by key ranges ---------------------------------------

namespace {

// The rows [c0, c1) of a key or value cache, the first bytes of each.
void prefetch_rows(const char *base, size_t nb1, int64_t c0, int64_t c1, size_t bytes) {
    for (int64_t c = c0; c < c1; c++) {
        for (size_t off = 0; off < bytes; off += 64) tesk_prefetch(base + c * nb1 + off);
    }
}

// The unmasked case of split_keys_all_heads with whole vectors of DK and
// DV: each key row and each value row is read once, front to back, with the
// scores and sums of every head formed from it, so the reads stream in
// address order. Every head's scores, soft-max steps and FMA chains are
// those of blocked_keys, only interleaved, so the records are the same.
// sc holds H x kKeyBlock scores.
void key_major_block(const float *const *qrows, int64_t H, int64_t DK, int64_t DV, const key_rows *kr,
                     float scale, float softcap, int64_t kb, int n, float *partials, int64_t stride,
                     float *sc) {
    constexpr int E = TESK_F32_EPR;
    for (int c = 0; c < n; c++) {
        for (int64_t h = 0; h < H; h++) {
            const char *row = kr[h].k + (kb + c) * kr[h].nbk1;
            tesk_f32x a = tesk_f32x_zero();
            for (int64_t d = 0; d < DK; d += E)
                a = tesk_f32x_fma(tesk_f32x_load(qrows[h] + d), load_key(row, d, kr[h].k_f16), a);
            sc[h * kKeyBlock + c] = finish_score(tesk_f32x_hadd_pairs(a), scale, softcap, 0.0f);
        }
    }
    for (int64_t h = 0; h < H; h++) {
        float *rec = partials + h * stride;
        float *p = sc + h * kKeyBlock;
        if (!soft_max_step(p, n, DV, &rec[0], &rec[1], rec + 2)) {
            // No key of the block counts for this head.
            for (int c = 0; c < n; c++) p[c] = 0.0f;
        }
    }
    for (int c = 0; c < n; c++) {
        for (int64_t h = 0; h < H; h++) {
            const float w = sc[h * kKeyBlock + c];
            if (w == 0.0f) continue;  // too small to count
            const tesk_f32x vw = tesk_f32x_set1(w);
            const char *row = kr[h].v + (kb + c) * kr[h].nbv1;
            float *acc = partials + h * stride + 2;
            for (int64_t j = 0; j < DV; j += E)
                tesk_f32x_store(acc + j,
                                tesk_f32x_fma(vw, load_key(row, j, kr[h].v_f16), tesk_f32x_load(acc + j)));
        }
    }
}

// One query position (N = 1, B = 1) against keys [ik0, ik1) for every head,
// in the blocked form: the key blocks outside, the heads inside, so a cache
// that keeps all heads of a position side by side is read once, in order,
// rather than once per head with gaps. Each head's record (M, S, DV sums)
// goes to partials + h * stride. Each head sees its keys in the same order
// and steps as in the row routine, so the records are the same. At most
// kMaxHeadsTogether heads.
void split_keys_all_heads(tesk_tensor *dst, int64_t ik0, int64_t ik1, float *partials, int64_t stride) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const tesk_tensor *mask = dst->src[3];
    const tesk_tensor *sinks = dst->src[4];
    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t H = q->ne[2];

    const tesk_fattn_params fp(dst);
    const float scale = fp.scale, logit_softcap = fp.softcap;
    const int64_t rk2 = H / k->ne[2], rv2 = H / v->ne[2];
    const bool k_f16 = k->type == TESK_TYPE_F16, v_f16 = v->type == TESK_TYPE_F16;
    const size_t k_bytes = (size_t)DK * tesk_type_size(k->type);
    const size_t v_bytes = (size_t)DV * tesk_type_size(v->type);

    for (int64_t h = 0; h < H; h++) {
        float *rec = partials + h * stride;
        rec[0] = -INFINITY;
        rec[1] = 0.0f;
        memset(rec + 2, 0, sizeof(float) * (size_t)DV);
    }
    key_rows kr[kMaxHeadsTogether];
    const float *qrows[kMaxHeadsTogether];
    for (int64_t h = 0; h < H; h++) {
        kr[h] = {(const char *)k->data + (h / rk2) * k->nb[2],
                 (const char *)v->data + (h / rv2) * v->nb[2],
                 k->nb[1],
                 v->nb[1],
                 k_f16,
                 v_f16};
        qrows[h] = (const float *)((const char *)q->data + h * q->nb[2]);
    }
    const bool key_major = mask == nullptr && DK % TESK_F32_EPR == 0 && DV % TESK_F32_EPR == 0;
    float sc[kMaxHeadsTogether * kKeyBlock];
    for (int64_t kb = ik0; kb < ik1; kb += kKeyBlock) {
        const int n = (int)(ik1 - kb < kKeyBlock ? ik1 - kb : kKeyBlock);
        if (key_major) {
            key_major_block(qrows, H, DK, DV, kr, scale, logit_softcap, kb, n, partials, stride, sc);
            continue;
        }
        const int64_t next_end = kb + 2 * kKeyBlock < ik1 ? kb + 2 * kKeyBlock : ik1;
        for (int64_t h = 0; h < H; h++) {
            // This head's share of the next block, asked for while this one is computed.
            prefetch_rows(kr[h].k, kr[h].nbk1, kb + n, next_end, k_bytes);
            prefetch_rows(kr[h].v, kr[h].nbv1, kb + n, next_end, v_bytes);
            const tesk_fp16_t *mrow =
                mask ? (const tesk_fp16_t *)((const char *)mask->data + (h % mask->ne[2]) * mask->nb[2])
                     : nullptr;
            float *rec = partials + h * stride;
            blocked_keys(qrows[h], DK, DV, kr[h], mrow, fp.slope(h), scale, logit_softcap, kb, n, &rec[0],
                         &rec[1], rec + 2);
        }
    }
    if (sinks && ik0 == 0) {
        for (int64_t h = 0; h < H; h++) {
            float *rec = partials + h * stride;
            add_sink(((const float *)sinks->data)[h], DV, &rec[0], &rec[1], rec + 2);
        }
    }
}

// The tiled routine's share of the query rows: chunks of whole 64-row tiles
// within one head, so that no chunk boundary cuts a tile short, about eight
// chunks per thread so that the counter evens out threads that fall behind,
// and at most one group of tiles per chunk (a whole group on one thread). Chunks are numbered tile group
// first and head second, so that the short groups at the ends of the heads
// come last, when the other threads are finishing too.
void tiled_chunks(const tesk_compute_params *params, tesk_tensor *dst, int64_t N, int64_t planes) {
    const int nth = params->nth;
    const int64_t tiles = (N + 63) / 64;
    int64_t per_chunk = nth == 1 ? TESK_FATTN_TILED_GROUP : tiles * planes / (8 * (int64_t)nth);
    if (per_chunk > TESK_FATTN_TILED_GROUP) per_chunk = TESK_FATTN_TILED_GROUP;
    if (per_chunk < 1) per_chunk = 1;
    const int64_t groups = (tiles + per_chunk - 1) / per_chunk;
    const int64_t n_chunks = groups * planes;

    if (params->ith == 0) tesk_threadpool_chunk_set(params->threadpool, nth);
    tesk_barrier(params->threadpool);
    for (int64_t c = params->ith; c < n_chunks;) {
        const int64_t plane = c % planes;
        const int64_t first = (c / planes) * per_chunk * 64;
        const int64_t end = first + per_chunk * 64 < N ? first + per_chunk * 64 : N;
        tesk_compute_forward_flash_attn_ext_tiled(params, dst, plane * N + first, plane * N + end);
        c = tesk_threadpool_chunk_add(params->threadpool, 1);
    }
}

}  // namespace

// ---- the entry ---------------------------------------------------------------------------

void tesk_compute_forward_flash_attn_ext(const tesk_compute_params *params, tesk_tensor *dst) {
    const int32_t prec = tesk_get_op_params_i32(dst, 3);
    if (prec != kPrecDefault && prec != kPrecF32) TESK_ABORT("fatal error");
    tesk_fattn_check_node(dst);

    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N = q->ne[1];
    const int64_t H = q->ne[2];
    const int64_t B = q->ne[3];
    const int64_t n_kv = k->ne[1];
    const int ith = params->ith;
    const int nth = params->nth;

    const bool kv_plain = (k->type == TESK_TYPE_F32 || k->type == TESK_TYPE_F16) && v->type == k->type &&
                          q->type == TESK_TYPE_F32;

    if (!params->use_ref && N == 1 && B == 1 && kv_plain && n_kv >= kSplitKeyMin) {
        // One query against many keys: every thread takes a range of keys for all heads.
        const int64_t scratch = tesk_fattn_row_scratch_floats(DK, DV);
        const int64_t rec_floats = tesk_fattn_record_floats(DV);
        TESK_ASSERT(params->wsize >= tesk_fattn_split_work_bytes(DK, DV, H, nth));
        float *records = split_records(params, nth, scratch);
        const int64_t rec_stride = (int64_t)nth * rec_floats;
        float *mine = records + (size_t)ith * (size_t)rec_floats;

        const int64_t per = (n_kv + nth - 1) / nth;
        const int64_t k0 = (int64_t)ith * per;
        const int64_t k1 = k0 + per < n_kv ? k0 + per : n_kv;
        if (k0 < k1) {
            if (H <= kMaxHeadsTogether) {
                split_keys_all_heads(dst, k0, k1, mine, rec_stride);
            } else {
                tesk_compute_forward_flash_attn_ext_rows(params, dst, 0, H, k0, k1, mine, rec_stride);
            }
        } else {
            for (int64_t h = 0; h < H; h++) {
                mine[h * rec_stride + 0] = -INFINITY;
                mine[h * rec_stride + 1] = 0.0f;
            }
        }
        tesk_barrier(params->threadpool);
        tesk_compute_forward_flash_attn_ext_merge(params, dst, nth, per);
        return;
    }

    const bool tiled = !params->use_ref && kv_plain && N >= kTiledMinQueries;
    if (tiled) {
        tiled_chunks(params, dst, N, H * B);
        return;
    }

    // About four chunks per thread, never fewer chunks than threads.
    const int64_t R = N * H * B;
    int64_t n_chunks = nth;
    if (nth > 1) {
        const int64_t per = (R + 4 * (int64_t)nth - 1) / (4 * (int64_t)nth);
        const int64_t provisional = per > 0 ? (R + per - 1) / per : 0;
        if (provisional >= nth && !tesk_backend_cpu_is_numa()) n_chunks = provisional;
    }
    if (ith == 0) tesk_threadpool_chunk_set(params->threadpool, nth);
    tesk_barrier(params->threadpool);

    const int64_t dr = (R + n_chunks - 1) / n_chunks;
    for (int64_t c = ith; c < n_chunks;) {
        const int64_t r0 = c * dr;
        const int64_t r1 = r0 + dr < R ? r0 + dr : R;
        if (r0 < r1) tesk_compute_forward_flash_attn_ext_rows(params, dst, r0, r1, 0, n_kv, nullptr, 0);
        c = tesk_threadpool_chunk_add(params->threadpool, 1);
    }
}
