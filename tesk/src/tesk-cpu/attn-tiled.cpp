// The tiled routine of flash attention: groups of up to six 64-row query
// tiles of one head against the keys in tiles of 64 positions with a
// streaming soft-max, so that long self-attention (the encoder's) runs as
// register-blocked products.
#include <math.h>

#include <type_traits>

#include "ops-attn.h"
#include "simd-mappings.h"
#include "vec.h"

namespace {

constexpr int kTile = 64;
// Register block of both products: 6 rows by two vectors of columns, twelve
// accumulators, which leaves room for the two column loads and the broadcast.
constexpr int kRowBlock = 6;
constexpr int kColVecs = 2;
constexpr int kColBlock = kColVecs * TESK_F32_EPR;
static_assert(kTile % kColBlock == 0, "a tile holds whole column blocks");

// Calls f(std::integral_constant<int, rows>) for a row block of 1 to
// kRowBlock rows, so that each block height gets its own register blocking.
template <class F>
inline void with_rows(int rows, F f) {
    static_assert(kRowBlock == 6, "with_rows covers blocks of up to six rows");
    switch (rows) {
        case 6:
            f(std::integral_constant<int, 6>());
            break;
        case 5:
            f(std::integral_constant<int, 5>());
            break;
        case 4:
            f(std::integral_constant<int, 4>());
            break;
        case 3:
            f(std::integral_constant<int, 3>());
            break;
        case 2:
            f(std::integral_constant<int, 2>());
            break;
        case 1:
            f(std::integral_constant<int, 1>());
            break;
        default:
            break;
    }
}

inline float madd(float a, float b, float c) {
#if TESK_SIMD_HAS_FMA
    return fmaf(a, b, c);
#else
    return c + tesk_cpu_mul_unfused(a, b);
#endif
}

// The left operand of both products is broadcast one value at a time.
// Without a broadcast load a row block's values are spread over whole vectors
// once, so that the product loops, which broadcast each value eight times or
// more, only load.
constexpr bool kSpread = !TESK_SIMD_HAS_BROADCAST_LOAD;
// Longest row spread (a stack buffer of 6 x 256 vectors); longer rows broadcast.
constexpr int64_t kMaxSpread = 256;

// Value d of row r of the block, in every lane: from a (rows lda apart), or
// when spread from a + (d * RB + r) vectors.
template <int RB, bool Spread>
inline tesk_f32x row_value(const float *a, int64_t lda, int r, int64_t d) {
    if (Spread) return tesk_f32x_load(a + (d * RB + r) * TESK_F32_EPR);
    return tesk_f32x_set1(a[r * lda + d]);
}

// Spreads rows a[r * lda + d], r < rows, d < len, so that value d of row r
// fills the vector at out + (d * rows + r) vectors.
inline void spread_rows(const float *a, int64_t lda, int rows, int64_t len, float *out) {
    int64_t d = 0;
#if defined(TESK_SIMD_HAS_SPREAD4)
    // Four values of a row at a time, each shuffled to every lane.
    for (; d + 4 <= len; d += 4) {
        for (int r = 0; r < rows; r++)
            tesk_f32x_spread4_store(a + r * lda + d, out + (d * rows + r) * TESK_F32_EPR,
                                    rows * TESK_F32_EPR);
    }
#endif
    for (; d < len; d++) {
        for (int r = 0; r < rows; r++)
            tesk_f32x_store(out + (d * rows + r) * TESK_F32_EPR, tesk_f32x_set1(a[r * lda + d]));
    }
}

// ---- scores: s = q * kt -------------------------------------------------------------

template <int RB, bool Spread>
inline void scores_block(const float *q, int64_t dk, const float *kt, float *s, int c0) {
    tesk_f32x acc[RB][kColVecs];
    for (int r = 0; r < RB; r++) {
        for (int v = 0; v < kColVecs; v++) acc[r][v] = tesk_f32x_zero();
    }
    for (int64_t d = 0; d < dk; d++) {
        const float *krow = kt + d * kTile + c0;
        tesk_f32x b[kColVecs];
        for (int v = 0; v < kColVecs; v++) b[v] = tesk_f32x_load(krow + v * TESK_F32_EPR);
        for (int r = 0; r < RB; r++) {
            const tesk_f32x a = row_value<RB, Spread>(q, dk, r, d);
            for (int v = 0; v < kColVecs; v++) acc[r][v] = tesk_f32x_fma(a, b[v], acc[r][v]);
        }
    }
    for (int r = 0; r < RB; r++) {
        for (int v = 0; v < kColVecs; v++) tesk_f32x_store(s + r * kTile + c0 + v * TESK_F32_EPR, acc[r][v]);
    }
}

template <int RB>
inline void scores_rows(const float *q, int64_t dk, const float *kt, float *s, int cols) {
    if (kSpread && dk <= kMaxSpread) {
        alignas(64) float spread[RB * kMaxSpread * TESK_F32_EPR];
        spread_rows(q, dk, RB, dk, spread);
        for (int c0 = 0; c0 < cols; c0 += kColBlock) scores_block<RB, true>(spread, dk, kt, s, c0);
        return;
    }
    for (int c0 = 0; c0 < cols; c0 += kColBlock) scores_block<RB, false>(q, dk, kt, s, c0);
}

// The same from a row block spread once beforehand (the query tiles, which
// meet every key tile).
template <int RB>
inline void scores_spread_rows(const float *spread, int64_t dk, const float *kt, float *s, int cols) {
    for (int c0 = 0; c0 < cols; c0 += kColBlock) scores_block<RB, true>(spread, dk, kt, s, c0);
}

void scores_spread(const float *spread, int64_t dk, const float *kt, float *s, int rows, int cols) {
    with_rows(rows, [&](auto rb) { scores_spread_rows<decltype(rb)::value>(spread, dk, kt, s, cols); });
}

// Whether a query tile is kept spread, and its floats per query row.
inline bool queries_spread(int64_t dk) {
    return kSpread && dk <= kMaxSpread;
}
inline int64_t query_row_floats(int64_t dk) {
    return queries_spread(dk) ? dk * TESK_F32_EPR : dk;
}

// ---- accumulation: acc += p * v -------------------------------------------------------

template <int RB, int CV, bool Spread>
inline void accumulate_block(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc, int cols,
                             int64_t j0) {
    tesk_f32x sum[RB][CV];
    for (int r = 0; r < RB; r++) {
        for (int u = 0; u < CV; u++) sum[r][u] = tesk_f32x_zero();
    }
    for (int c = 0; c < cols; c++) {
        const float *vrow = v + c * ldv + j0;
        tesk_f32x b[CV];
        for (int u = 0; u < CV; u++) b[u] = tesk_f32x_load(vrow + u * TESK_F32_EPR);
        for (int r = 0; r < RB; r++) {
            const tesk_f32x a = row_value<RB, Spread>(p, kTile, r, c);
            for (int u = 0; u < CV; u++) sum[r][u] = tesk_f32x_fma(a, b[u], sum[r][u]);
        }
    }
    for (int r = 0; r < RB; r++) {
        float *arow = acc + r * dv + j0;
        for (int u = 0; u < CV; u++) {
            float *a = arow + u * TESK_F32_EPR;
            tesk_f32x_store(a, tesk_f32x_add(tesk_f32x_load(a), sum[r][u]));
        }
    }
}

template <int RB, bool Spread>
inline void accumulate_vectors(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc, int cols,
                               int64_t &j) {
    for (; j + kColBlock <= dv; j += kColBlock)
        accumulate_block<RB, kColVecs, Spread>(p, v, ldv, dv, acc, cols, j);
    for (; j + TESK_F32_EPR <= dv; j += TESK_F32_EPR)
        accumulate_block<RB, 1, Spread>(p, v, ldv, dv, acc, cols, j);
}

template <int RB>
inline void accumulate_rows(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc, int cols) {
    int64_t j = 0;
    if (kSpread && dv >= kColBlock) {
        alignas(64) float spread[RB * kTile * TESK_F32_EPR];
        spread_rows(p, kTile, RB, cols, spread);
        accumulate_vectors<RB, true>(spread, v, ldv, dv, acc, cols, j);
    } else {
        accumulate_vectors<RB, false>(p, v, ldv, dv, acc, cols, j);
    }
    for (; j < dv; j++) {
        for (int r = 0; r < RB; r++) {
            float sum = 0.0f;
            for (int c = 0; c < cols; c++) sum = madd(p[r * kTile + c], v[c * ldv + j], sum);
            acc[r * dv + j] += sum;
        }
    }
}

// ---- key tile: widened and transposed ----------------------------------------------------

inline tesk_f32x load_key_part(const char *row, int64_t d, bool f16) {
    if (f16) return tesk_f16x_load((const tesk_fp16_t *)row + d);
    return tesk_f32x_load((const float *)row + d);
}

// Transposes a square block of TESK_F32_EPR vectors in place.
inline void transpose_block(tesk_f32x *r) {
#if defined(__AVX2__)
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
#else
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
#endif
}

// Element d of key c goes to kt[d * 64 + c]; F16 keys are widened exactly.
void fill_key_tile(float *kt, const char *k0, size_t nbk1, int n, int64_t dk, bool f16) {
    constexpr int E = TESK_F32_EPR;
    int c = 0;
    for (; c + E <= n; c += E) {
        int64_t d = 0;
        for (; d + E <= dk; d += E) {
            tesk_f32x r[E];
            for (int u = 0; u < E; u++) r[u] = load_key_part(k0 + (c + u) * nbk1, d, f16);
            transpose_block(r);
            for (int u = 0; u < E; u++) tesk_f32x_store(kt + (d + u) * kTile + c, r[u]);
        }
        for (; d < dk; d++) {
            for (int u = 0; u < E; u++) {
                const char *row = k0 + (c + u) * nbk1;
                kt[d * kTile + c + u] =
                    f16 ? TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)row)[d]) : ((const float *)row)[d];
            }
        }
    }
    for (; c < n; c++) {
        const char *row = k0 + c * nbk1;
        for (int64_t d = 0; d < dk; d++) {
            kt[d * kTile + c] =
                f16 ? TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)row)[d]) : ((const float *)row)[d];
        }
    }
}

// ---- mask tile ------------------------------------------------------------------------------

// m[r][c] = slope * mask[r][c] for r < rows, c < n; true when some value is
// not -inf, that is when the key tile matters to any of the rows.
bool fill_mask_tile(float *m, const char *mask0, size_t nbm1, int rows, int n, float slope) {
    const tesk_f32x vslope = tesk_f32x_set1(slope);
    bool any = false;
    for (int r = 0; r < rows; r++) {
        const tesk_fp16_t *src = (const tesk_fp16_t *)(mask0 + r * nbm1);
        float *dst = m + r * kTile;
        int c = 0;
        for (; c + TESK_F32_EPR <= n; c += TESK_F32_EPR) {
            tesk_f32x_store(dst + c, tesk_f32x_mul(vslope, tesk_f16x_load(src + c)));
        }
        for (; c < n; c++) dst[c] = slope * TESK_CPU_FP16_TO_FP32(src[c]);
        if (!any) {
            for (c = 0; c < n; c++) any |= dst[c] != -INFINITY;
        }
    }
    return any;
}

// ---- per-row helpers ------------------------------------------------------------------------

inline void scale_row(float *x, int64_t n, float v) {
    const tesk_f32x vv = tesk_f32x_set1(v);
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR)
        tesk_f32x_store(x + i, tesk_f32x_mul(tesk_f32x_load(x + i), vv));
    for (; i < n; i++) x[i] *= v;
}

inline void add_row(float *x, const float *y, int64_t n) {
    int64_t i = 0;
    for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) {
        tesk_f32x_store(x + i, tesk_f32x_add(tesk_f32x_load(x + i), tesk_f32x_load(y + i)));
    }
    for (; i < n; i++) x[i] += y[i];
}

// The largest value of a row; NaN values are passed over (lane by lane the
// vector maximum keeps its second operand when the first is NaN).
inline float max_row(const float *x, int64_t n) {
    float m = -INFINITY;
    int64_t i = 0;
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

// The larger of two values, a NaN operand being ignored.
inline float max_ignoring_nan(float a, float b) {
    if (isnan(a)) return b;
    if (isnan(b)) return a;
    return a > b ? a : b;
}

// One score row of a full key tile, held in registers between its two
// passes: x = scale * s (+ mask), the row's maximum, then e^(x - max) with
// the sum of the row kept in a vector. Saves the separate scale, mask, max
// and soft-max passes over memory, and the per-vector horizontal sums.
constexpr int kRowVecs = kTile / TESK_F32_EPR;

struct ScoreRow {
    tesk_f32x x[kRowVecs];

    // Loads the row scaled and masked; returns its largest value (NaN ignored).
    // The maximum is folded as a tree, lanes too, so that its chain of
    // dependent steps is short: the exponentials of the row wait for it.
    float load(const float *row, const float *mrow, float scale) {
        const tesk_f32x vscale = tesk_f32x_set1(scale);
        const tesk_f32x ninf = tesk_f32x_set1(-INFINITY);
        tesk_f32x vm[kRowVecs];
        for (int u = 0; u < kRowVecs; u++) {
            x[u] = tesk_f32x_mul(tesk_f32x_load(row + u * TESK_F32_EPR), vscale);
            if (mrow) x[u] = tesk_f32x_add(x[u], tesk_f32x_load(mrow + u * TESK_F32_EPR));
            // A NaN lane becomes -inf here (the maximum keeps its second
            // operand when the first is NaN), so the tree below sees none.
            vm[u] = tesk_f32x_max(x[u], ninf);
        }
        for (int w = kRowVecs / 2; w > 0; w /= 2) {
            for (int u = 0; u < w; u++) vm[u] = tesk_f32x_max(vm[u], vm[u + w]);
        }
        float lanes[TESK_F32_EPR];
        tesk_f32x_store(lanes, vm[0]);
        for (int w = TESK_F32_EPR / 2; w > 0; w /= 2) {
            for (int l = 0; l < w; l++) lanes[l] = lanes[l] > lanes[l + w] ? lanes[l] : lanes[l + w];
        }
        return lanes[0];
    }

    // Writes e^(x - max) to row and returns the row's sum.
    float exp_store(float *row, float max) const {
        const tesk_f32x vmax = tesk_f32x_set1(max);
        tesk_f32x sum = tesk_f32x_zero();
        for (int u = 0; u < kRowVecs; u++) {
            const tesk_f32x e = tesk_v_expf(tesk_f32x_sub(x[u], vmax));
            tesk_f32x_store(row + u * TESK_F32_EPR, e);
            sum = tesk_f32x_add(sum, e);
        }
        return tesk_f32x_hadd_row(sum);
    }
};

// One score row against one key tile, the streaming soft-max step: the row
// becomes its probabilities (zeros when every score is -inf), the running
// maximum m and sum s move on, and the row's sums are rescaled when m grows.
// A full tile without soft-cap keeps the row in registers.
void soft_max_row(float *row, const float *mrow, int n, float scale, float softcap, float &m, float &s,
                  float *acc, int64_t dv) {
    const bool in_registers = n == kTile && softcap == 0.0f;
    ScoreRow sr;
    float tile_max;
    if (in_registers) {
        tile_max = sr.load(row, mrow, scale);
    } else {
        scale_row(row, n, scale);
        if (softcap != 0.0f) {
            for (int c = 0; c < n; c++) row[c] = softcap * (float)tanh((double)row[c]);
        }
        if (mrow) add_row(row, mrow, n);
        tile_max = max_row(row, n);
    }
    if (tile_max == -INFINITY) {
        memset(row, 0, sizeof(float) * (size_t)n);  // the row takes nothing from these keys
        return;
    }
    const float m_new = max_ignoring_nan(m, tile_max);
    if (m_new > m && m != -INFINITY) {  // before its first keys the row holds nothing
        const float ms = tesk_cpu_expf(m - m_new);
        scale_row(acc, dv, ms);
        s *= ms;
    }
    m = m_new;
    const double sum =
        in_registers ? (double)sr.exp_store(row, m_new) : tesk_vec_soft_max_f32(n, row, row, m_new);
    s = (float)((double)s + sum);
}

}  // namespace

// ---- the two products and their plain twins ----------------------------------------------

void tesk_fattn_tile_scores(const float *q, int64_t dk, const float *kt, float *s, int rows, int cols) {
    for (int r = 0; r < rows; r += kRowBlock) {
        with_rows(rows - r < kRowBlock ? rows - r : kRowBlock, [&](auto rb) {
            scores_rows<decltype(rb)::value>(q + r * dk, dk, kt, s + r * kTile, cols);
        });
    }
}

void tesk_fattn_tile_accumulate(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc, int rows,
                                int cols) {
    for (int r = 0; r < rows; r += kRowBlock) {
        with_rows(rows - r < kRowBlock ? rows - r : kRowBlock, [&](auto rb) {
            accumulate_rows<decltype(rb)::value>(p + r * kTile, v, ldv, dv, acc + r * dv, cols);
        });
    }
}

void tesk_fattn_tile_scores_generic(const float *q, int64_t dk, const float *kt, float *s, int rows,
                                    int cols) {
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            float sum = 0.0f;
            for (int64_t d = 0; d < dk; d++) sum += tesk_cpu_mul_unfused(q[r * dk + d], kt[d * kTile + c]);
            s[r * kTile + c] = sum;
        }
    }
}

void tesk_fattn_tile_accumulate_generic(const float *p, const float *v, int64_t ldv, int64_t dv, float *acc,
                                        int rows, int cols) {
    for (int r = 0; r < rows; r++) {
        for (int64_t j = 0; j < dv; j++) {
            float sum = 0.0f;
            for (int c = 0; c < cols; c++) sum += tesk_cpu_mul_unfused(p[r * kTile + c], v[c * ldv + j]);
            acc[r * dv + j] += sum;
        }
    }
}

// ---- the routine ---------------------------------------------------------------------------

int64_t tesk_fattn_tiled_region_floats(int64_t dk, int64_t dv) {
    // key and value tiles, score and mask tiles, the group's query and sum
    // tiles, a cache line
    return kTile * (dk + dv) + 2 * kTile * kTile +
           TESK_FATTN_TILED_GROUP * kTile * (query_row_floats(dk) + dv) + 16;
}

void tesk_compute_forward_flash_attn_ext_tiled(const tesk_compute_params *params, tesk_tensor *dst,
                                               int64_t ir0, int64_t ir1) {
    const tesk_tensor *q = dst->src[0];
    const tesk_tensor *k = dst->src[1];
    const tesk_tensor *v = dst->src[2];
    const tesk_tensor *mask = dst->src[3];
    const tesk_tensor *sinks = dst->src[4];

    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N = q->ne[1];
    const int64_t H = q->ne[2];
    const int64_t KV = k->ne[1];
    tesk_fattn_check_node(dst);
    // What the callers guarantee, checked so that a stray node cannot read past its sources.
    TESK_ASSERT(k->type == v->type);
    TESK_ASSERT(k->type == TESK_TYPE_F32 || k->type == TESK_TYPE_F16);

    const int64_t region = tesk_fattn_tiled_region_floats(DK, DV);
    TESK_ASSERT(params->wsize >= (size_t)(params->ith + 1) * (size_t)region * sizeof(float));

    const tesk_fattn_params fp(dst);
    const float scale = fp.scale, logit_softcap = fp.softcap;

    const int64_t rk2 = H / k->ne[2], rk3 = q->ne[3] / k->ne[3];
    const int64_t rv2 = H / v->ne[2], rv3 = q->ne[3] / v->ne[3];
    const bool kv_f16 = k->type == TESK_TYPE_F16;

    // A group of query tiles of one head shares each key and value tile, so
    // that a key tile is widened and transposed once for the whole group.
    constexpr int G = TESK_FATTN_TILED_GROUP;
    float *base = (float *)params->wdata + (size_t)params->ith * (size_t)region;
    float *kt = base;                // DK x 64
    float *vt = kt + DK * kTile;     // 64 x DV
    float *st = vt + kTile * DV;     // 64 x 64 scores, then probabilities
    float *mt = st + kTile * kTile;  // 64 x 64 slope * mask
    float *tiles = mt + kTile * kTile;
    // Per query tile: its 64 query rows (spread, or DK floats each), 64 x DV sums.
    const bool spread_q = queries_spread(DK);
    const int64_t q_floats = query_row_floats(DK);
    const int64_t tile_floats = kTile * (q_floats + DV);
    auto queries_of = [&](int t) { return tiles + t * tile_floats; };
    auto sums_of = [&](int64_t r) {
        return tiles + (r / kTile) * tile_floats + kTile * q_floats + (r % kTile) * DV;
    };

    float M[G * kTile];
    float S[G * kTile];

    for (int64_t ir = ir0; ir < ir1;) {
        const int64_t b = ir / (H * N);
        const int64_t h = (ir - b * H * N) / N;
        const int64_t i = ir - b * H * N - h * N;
        int64_t group_rows = N - i;
        if (ir1 - ir < group_rows) group_rows = ir1 - ir;
        if ((int64_t)G * kTile < group_rows) group_rows = (int64_t)G * kTile;
        TESK_ASSERT(group_rows > 0);
        const int n_tiles = (int)((group_rows + kTile - 1) / kTile);
        auto rows_of = [&](int t) {
            return (int)(group_rows - t * kTile < kTile ? group_rows - t * kTile : kTile);
        };

        const float slope = fp.slope(h);

        for (int r = 0; r < group_rows; r++) {
            M[r] = -INFINITY;
            S[r] = 0.0f;
        }
        for (int t = 0; t < n_tiles; t++) {
            float *qt = queries_of(t);
            float *acc = sums_of(t * kTile);
            const int tile_rows = rows_of(t);
            memset(acc, 0, sizeof(float) * (size_t)tile_rows * (size_t)DV);
            // Spread rows go through the score tile, free until the first key tile.
            float *rows_to = spread_q ? st : qt;
            for (int r0 = 0; r0 < tile_rows; r0 += kRowBlock) {
                const int rb = tile_rows - r0 < kRowBlock ? tile_rows - r0 : kRowBlock;
                for (int r = 0; r < rb; r++) {
                    const int64_t pos = i + t * kTile + r0 + r;
                    const char *qrow = (const char *)q->data + b * q->nb[3] + h * q->nb[2] + pos * q->nb[1];
                    memcpy(rows_to + (spread_q ? r : r0 + r) * DK, qrow, sizeof(float) * (size_t)DK);
                }
                if (spread_q) spread_rows(st, DK, rb, DK, qt + r0 * q_floats);
            }
        }

        const char *kbase = (const char *)k->data + (b / rk3) * k->nb[3] + (h / rk2) * k->nb[2];
        const char *vbase = (const char *)v->data + (b / rv3) * v->nb[3] + (h / rv2) * v->nb[2];
        const char *mbase = nullptr;
        if (mask) {
            mbase = (const char *)mask->data + (b % mask->ne[3]) * mask->nb[3] +
                    (h % mask->ne[2]) * mask->nb[2] + i * mask->nb[1];
        }

        for (int64_t c0 = 0; c0 < KV; c0 += kTile) {
            const int n = (int)(KV - c0 < kTile ? KV - c0 : kTile);
            // Keys and values are read only when some tile of the group needs them.
            bool have_keys = false, have_values = false;
            const float *vsrc = nullptr;
            int64_t ldv = DV;

            for (int t = 0; t < n_tiles; t++) {
                const float *qt = queries_of(t);
                float *acc = sums_of(t * kTile);
                float *Mt = M + t * kTile;
                float *St = S + t * kTile;
                const int tile_rows = rows_of(t);

                if (mask && !fill_mask_tile(mt, mbase + (t * kTile) * mask->nb[1] + c0 * sizeof(tesk_fp16_t),
                                            mask->nb[1], tile_rows, n, slope)) {
                    continue;  // every row of this tile ignores these keys
                }

                if (!have_keys) {
                    fill_key_tile(kt, kbase + c0 * k->nb[1], k->nb[1], n, DK, kv_f16);
                    have_keys = true;
                }
                if (!have_values) {
                    if (kv_f16) {
                        for (int c = 0; c < n; c++) {
                            tesk_cpu_fp16_to_fp32((const tesk_fp16_t *)(vbase + (c0 + c) * v->nb[1]),
                                                  vt + c * DV, DV);
                        }
                        vsrc = vt;
                        ldv = DV;
                    } else {
                        // F32 values are read where they lie.
                        vsrc = (const float *)(vbase + c0 * v->nb[1]);
                        ldv = (int64_t)(v->nb[1] / sizeof(float));
                    }
                    have_values = true;
                }
                // Row blocks of the products' height go from scores through the
                // soft-max to their sums while their rows are still in cache.
                for (int r0 = 0; r0 < tile_rows; r0 += kRowBlock) {
                    const int rb = tile_rows - r0 < kRowBlock ? tile_rows - r0 : kRowBlock;
                    if (spread_q) {
                        scores_spread(qt + r0 * q_floats, DK, kt, st + r0 * kTile, rb, n);
                    } else {
                        tesk_fattn_tile_scores(qt + r0 * DK, DK, kt, st + r0 * kTile, rb, n);
                    }
                    for (int r = r0; r < r0 + rb; r++) {
                        soft_max_row(st + r * kTile, mask ? mt + r * kTile : nullptr, n, scale, logit_softcap,
                                     Mt[r], St[r], acc + r * DV, DV);
                    }
                    tesk_fattn_tile_accumulate(st + r0 * kTile, vsrc, ldv, DV, acc + r0 * DV, rb, n);
                }
            }
        }

        if (sinks) {
            const float s = ((const float *)sinks->data)[h];
            for (int r = 0; r < group_rows; r++) {
                float *acc = sums_of(r);
                if (s > M[r]) {
                    const float ms = tesk_cpu_expf(M[r] - s);
                    scale_row(acc, DV, ms);
                    S[r] = ms * S[r] + 1.0f;
                } else {
                    S[r] = S[r] + tesk_cpu_expf(s - M[r]);
                }
            }
        }

        for (int r = 0; r < group_rows; r++) {
            const float s_inv = S[r] == 0.0f ? 0.0f : 1.0f / S[r];
            float *out =
                (float *)((char *)dst->data + h * dst->nb[1] + (i + r) * dst->nb[2] + b * dst->nb[3]);
            const float *a = sums_of(r);
            for (int64_t j = 0; j < DV; j++) out[j] = a[j] * s_inv;
        }
        ir += group_rows;
    }
}
