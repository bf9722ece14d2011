// The kernels of the matrix products over F32, F16 and BF16 weights: tiles
// of 4 weight rows by 3 activation rows with the weights widened on load, and
// for many activation rows tiles of 6 activation rows by a packed weight
// panel. Written over the vector vocabulary, so the compat build runs the
// same code on 4 lanes.
#include "mul-mat-float.h"

#include <algorithm>
#include <cstring>

#include "simd-mappings.h"

namespace {

// Weight loaders: a vector of TESK_F32_EPR values, or one value, as floats.
struct weight_f32 {
    typedef float elem;
    static constexpr bool widen_once = false;
    static tesk_f32x vec(const float *p) { return tesk_f32x_load(p); }
    static float one(const float *p) { return *p; }
};
struct weight_f16 {
    typedef tesk_fp16_t elem;
    // Without a vector instruction for it, widening costs more than a load.
    static constexpr bool widen_once = !TESK_SIMD_HAS_F16_CONVERT;
    static tesk_f32x vec(const tesk_fp16_t *p) { return tesk_f16x_load(p); }
    static float one(const tesk_fp16_t *p) { return TESK_CPU_FP16_TO_FP32(*p); }
};
struct weight_bf16 {
    typedef tesk_bf16_t elem;
    static constexpr bool widen_once = false;
    static tesk_f32x vec(const tesk_bf16_t *p) { return tesk_bf16x_load(p); }
    static float one(const tesk_bf16_t *p) { return TESK_CPU_BF16_TO_FP32(*p); }
};

constexpr int kTileRows = 4;
constexpr int kTileCols = 3;

// Bytes ahead of the position being read that a matrix-vector tile asks
// for: such products read every weight once, and without the hint a single
// thread gets only about half the memory's streaming speed. 8 KiB is a group
// of 8 rows of 512 halves; further ahead, rows of a matrix that sits in the
// cache would be pushed out of the first level before their turn.
constexpr ptrdiff_t kPrefetchBytes = 8192;

// R weight rows by C activation rows (R a multiple of 4 or below 4, C <= 3).
// With ahead != 0, each cache line of the weight rows at that many bytes
// past the current position is asked for (a hint; nothing is read there).
template <class W, int R, int C>
inline void tile(int n, const typename W::elem *const *x, const float *const *y, float *const *d,
                 ptrdiff_t ahead = 0) {
    constexpr int kLineElems = 64 / (int)sizeof(typename W::elem);
    constexpr int R4 = (R + 3) / 4 * 4;
    const int nv = n & ~(TESK_F32_EPR - 1);
    float s[C][R4];
    if (nv > 0) {
        tesk_f32x acc[R][C];
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) acc[r][c] = tesk_f32x_zero();
        }
        auto step = [&](int i) {
            tesk_f32x yv[C];
            for (int c = 0; c < C; c++) yv[c] = tesk_f32x_load(y[c] + i);
            for (int r = 0; r < R; r++) {
                const tesk_f32x xv = W::vec(x[r] + i);
                for (int c = 0; c < C; c++) acc[r][c] = tesk_f32x_fma(xv, yv[c], acc[r][c]);
            }
        };
        int i = 0;
        if (ahead != 0) {
            // A cache line of each row per round, and one hint per line.
            for (; i + kLineElems <= nv; i += kLineElems) {
                for (int r = 0; r < R; r++) tesk_prefetch((const char *)(x[r] + i) + ahead);
                for (int u = 0; u < kLineElems; u += TESK_F32_EPR) step(i + u);
            }
        }
        for (; i < nv; i += TESK_F32_EPR) step(i);
        // Lane sums straight from the registers.
        const tesk_f32x zero = tesk_f32x_zero();
        for (int c = 0; c < C; c++) {
            for (int r0 = 0; r0 < R; r0 += 4) {
                tesk_f32x_hadd4_store(&s[c][r0], acc[r0][c], r0 + 1 < R ? acc[(r0 + 1) % R][c] : zero,
                                      r0 + 2 < R ? acc[(r0 + 2) % R][c] : zero,
                                      r0 + 3 < R ? acc[(r0 + 3) % R][c] : zero);
            }
        }
    } else {
        for (int c = 0; c < C; c++) {
            for (int r = 0; r < R4; r++) s[c][r] = 0.0f;
        }
    }
    // The values past the last whole vector, one by one.
    if (nv < n) {
        for (int c = 0; c < C; c++) {
            for (int r = 0; r < R; r++) {
                for (int i = nv; i < n; i++) s[c][r] += tesk_cpu_mul_unfused(W::one(x[r] + i), y[c][i]);
            }
        }
    }
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) d[c][r] = s[c][r];
    }
}

// Weight rows [r, r + R) times every activation row of the block: three at a
// time, the last one or two together.
template <class W, int R>
inline void row_group(int n, const typename W::elem *const *x, int nc, const float *const *y, float *const *d,
                      int64_t r, ptrdiff_t ahead = 0) {
    float *dd[kTileCols];
    int c = 0;
    for (; c + kTileCols <= nc; c += kTileCols) {
        for (int k = 0; k < kTileCols; k++) dd[k] = d[c + k] + r;
        tile<W, R, kTileCols>(n, x, y + c, dd);
    }
    for (int k = 0; k < nc - c; k++) dd[k] = d[c + k] + r;
    if (nc - c == 2) tile<W, R, 2>(n, x, y + c, dd, ahead);
    if (nc - c == 1) tile<W, R, 1>(n, x, y + c, dd, ahead);
}

// Weight rows in groups of G (the group's rows stay in the first-level cache
// while every activation row of the block passes by), then the rest.
template <class W, int G>
void block_rows(int n, const char *base, size_t bx, int64_t nr, int nc, const float *const *y,
                float *const *d, int64_t r = 0, ptrdiff_t ahead = 0) {
    typedef typename W::elem elem;
    const elem *x[G];
    for (; r + G <= nr; r += G) {
        for (int k = 0; k < G; k++) x[k] = (const elem *)(base + (r + k) * bx);
        row_group<W, G>(n, x, nc, y, d, r, ahead);
    }
    for (; r + 4 <= nr; r += 4) {
        for (int k = 0; k < 4; k++) x[k] = (const elem *)(base + (r + k) * bx);
        row_group<W, 4>(n, x, nc, y, d, r);
    }
    for (int64_t k = 0; k < nr - r; k++) x[k] = (const elem *)(base + (r + k) * bx);
    switch (nr - r) {
        case 3:
            row_group<W, 3>(n, x, nc, y, d, r);
            break;
        case 2:
            row_group<W, 2>(n, x, nc, y, d, r);
            break;
        case 1:
            row_group<W, 1>(n, x, nc, y, d, r);
            break;
        default:
            break;
    }
}

// Longest weight row widened into the stack panel (32 KiB of floats).
constexpr int kPanelMax = 2048;

// Half weights against many activation rows: each group of 4 weight rows
// is widened once into a float panel, which every tile of the group then
// reads, rather than widening it again for every 3 activation rows. The
// widening is exact, so the sums are those of the direct path.
template <class W>
void block_rows_widened(int n, const char *base, size_t bx, int64_t nr, int nc, const float *const *y,
                        float *const *d) {
    float panel[kTileRows][kPanelMax];
    const float *xf[kTileRows];
    int64_t r = 0;
    for (; r + kTileRows <= nr; r += kTileRows) {
        for (int k = 0; k < kTileRows; k++) {
            const typename W::elem *row = (const typename W::elem *)(base + (r + k) * bx);
            int i = 0;
            for (; i + TESK_F32_EPR <= n; i += TESK_F32_EPR) tesk_f32x_store(panel[k] + i, W::vec(row + i));
            for (; i < n; i++) panel[k][i] = W::one(row + i);
            xf[k] = panel[k];
        }
        row_group<weight_f32, kTileRows>(n, xf, nc, y, d, r);
    }
    if (r < nr) block_rows<W, kTileRows>(n, base, bx, nr, nc, y, d, r);
}

// Tiles of 4 x 3 keep twelve sums going; with only one or two activation rows
// (matrix-vector products) groups of 8 weight rows do.
template <class W>
void block(int n, const void *x, size_t bx, int64_t nr, int nc, const float *const *y, float *const *d) {
    if (nc < kTileCols) {
        // Each weight is used once or twice: the rows stream from memory.
        block_rows<W, 2 * kTileRows>(n, (const char *)x, bx, nr, nc, y, d, 0, kPrefetchBytes);
    } else if (W::widen_once && n <= kPanelMax) {
        block_rows_widened<W>(n, (const char *)x, bx, nr, nc, y, d);
    } else {
        block_rows<W, kTileRows>(n, (const char *)x, bx, nr, nc, y, d);
    }
}

// ---- weight panels ----

constexpr int kPanelRows = 2 * TESK_F32_EPR;
constexpr int kPanelCols = 6;  // activation rows of one tile: 12 sums, 2 panel vectors, 1 broadcast

// Half weights are kept as halves only where one instruction widens them.
bool panel_keeps_halves(tesk_type wtype) {
    return wtype == TESK_TYPE_F16 && TESK_SIMD_HAS_F16_CONVERT;
}

size_t panel_elem_size(tesk_type wtype) {
    return panel_keeps_halves(wtype) ? sizeof(tesk_fp16_t) : sizeof(float);
}

// Panel readers: one vector of TESK_F32_EPR panel rows at one k.
struct panel_f32 {
    typedef float elem;
    static tesk_f32x vec(const float *p) { return tesk_f32x_load(p); }
};
struct panel_f16 {
    typedef tesk_fp16_t elem;
    static tesk_f32x vec(const tesk_fp16_t *p) { return tesk_f16x_load(p); }
};

// Panel p (kPanelRows rows of n values) times C activation rows; sums of
// activation row c at out[c * kPanelRows + j].
template <class P, int C>
inline void panel_tile(int n, const typename P::elem *p, const float *const *y, float *out) {
    tesk_f32x acc[C][2];
    for (int c = 0; c < C; c++) acc[c][0] = acc[c][1] = tesk_f32x_zero();
    const float *yc[C];
    for (int c = 0; c < C; c++) yc[c] = y[c];
#pragma GCC unroll 4
    for (int k = 0; k < n; k++, p += kPanelRows) {
        const tesk_f32x w0 = P::vec(p);
        const tesk_f32x w1 = P::vec(p + TESK_F32_EPR);
        for (int c = 0; c < C; c++) {
            const tesk_f32x b = tesk_f32x_set1(yc[c][k]);
            acc[c][0] = tesk_f32x_fma(w0, b, acc[c][0]);
            acc[c][1] = tesk_f32x_fma(w1, b, acc[c][1]);
        }
    }
    for (int c = 0; c < C; c++) {
        tesk_f32x_store(out + c * kPanelRows, acc[c][0]);
        tesk_f32x_store(out + c * kPanelRows + TESK_F32_EPR, acc[c][1]);
    }
}

// Without a broadcast load a tile's activation values are spread once into a
// buffer, which every panel of the block then only loads.
constexpr bool kSpread = !TESK_SIMD_HAS_BROADCAST_LOAD;
// Values of a row spread at a time (C x 128 vectors: 12 KiB for 6 rows), and
// panels that share one spread.
constexpr int kSpreadValues = 128;
constexpr int kSpreadPanels = 8;

// Values [k0, k0 + nk) of C activation rows, each over a whole vector: value
// k of row c at s[(k * C + c) * TESK_F32_EPR]. Four values of a row at a
// time: one load and four shuffles cost less than a load and a broadcast each.
template <int C>
inline void spread_values(const float *const *y, int k0, int nk, float *s) {
    constexpr ptrdiff_t kStride = C * TESK_F32_EPR;  // from value k to k + 1
    int k = 0;
#if defined(TESK_SIMD_HAS_SPREAD4)
    for (; k + 4 <= nk; k += 4) {
        for (int c = 0; c < C; c++)
            tesk_f32x_spread4_store(y[c] + k0 + k, s + k * kStride + c * TESK_F32_EPR, kStride);
    }
#endif
    for (; k < nk; k++) {
        for (int c = 0; c < C; c++)
            tesk_f32x_store(s + k * kStride + c * TESK_F32_EPR, tesk_f32x_set1(y[c][k0 + k]));
    }
}

// As panel_tile over nk values, the activations spread (spread_values); the
// sums start from out unless first, and go back to it.
template <class P, int C>
inline void panel_tile_spread(int nk, const typename P::elem *p, const float *s, float *out, bool first) {
    tesk_f32x acc[C][2];
    for (int c = 0; c < C; c++) {
        acc[c][0] = first ? tesk_f32x_zero() : tesk_f32x_load(out + c * kPanelRows);
        acc[c][1] = first ? tesk_f32x_zero() : tesk_f32x_load(out + c * kPanelRows + TESK_F32_EPR);
    }
#pragma GCC unroll 4
    for (int k = 0; k < nk; k++, p += kPanelRows, s += C * TESK_F32_EPR) {
        const tesk_f32x w0 = P::vec(p);
        const tesk_f32x w1 = P::vec(p + TESK_F32_EPR);
        for (int c = 0; c < C; c++) {
            const tesk_f32x b = tesk_f32x_load(s + c * TESK_F32_EPR);
            acc[c][0] = tesk_f32x_fma(w0, b, acc[c][0]);
            acc[c][1] = tesk_f32x_fma(w1, b, acc[c][1]);
        }
    }
    for (int c = 0; c < C; c++) {
        tesk_f32x_store(out + c * kPanelRows, acc[c][0]);
        tesk_f32x_store(out + c * kPanelRows + TESK_F32_EPR, acc[c][1]);
    }
}

// Rows [a, b) of the sums of panel g (first row base) for m activation rows
// into d, whose rows start at weight row r0.
inline void panel_sums_out(const float *out, int m, int64_t base, int a, int b, int64_t r0, float *const *d) {
    for (int k = 0; k < m; k++) {
        memcpy(d[k] + (base + a - r0), out + k * kPanelRows + a, (size_t)(b - a) * sizeof(float));
    }
}

template <class P, int C>
void panel_rows_spread(int n, const typename P::elem *panel, int64_t r0, int64_t r1, const float *const *y,
                       float *const *d) {
    alignas(64) float spread[kSpreadValues * C * TESK_F32_EPR];
    alignas(64) float out[kSpreadPanels][C * kPanelRows];
    for (int64_t g0 = r0 / kPanelRows; g0 * kPanelRows < r1; g0 += kSpreadPanels) {
        const int ng = (int)std::min<int64_t>(kSpreadPanels, (r1 + kPanelRows - 1) / kPanelRows - g0);
        // At least one stretch, so that empty rows sum to zero.
        int k0 = 0;
        do {
            const int nk = std::min(kSpreadValues, n - k0);
            spread_values<C>(y, k0, nk, spread);
            for (int g = 0; g < ng; g++) {
                const typename P::elem *p = panel + ((g0 + g) * (int64_t)n + k0) * kPanelRows;
                panel_tile_spread<P, C>(nk, p, spread, out[g], k0 == 0);
            }
            k0 += kSpreadValues;
        } while (k0 < n);
        for (int g = 0; g < ng; g++) {
            const int64_t base = (g0 + g) * kPanelRows;
            const int a = (int)(std::max(r0, base) - base);
            const int b = (int)(std::min(r1, base + kPanelRows) - base);
            panel_sums_out(out[g], C, base, a, b, r0, d);
        }
    }
}

template <class P>
void panel_block_spread(int n, const void *panel, int64_t r0, int64_t nr, int nc, const float *const *y,
                        float *const *d) {
    typedef typename P::elem elem;
    typedef void (*rows_fn)(int, const elem *, int64_t, int64_t, const float *const *, float *const *);
    static constexpr rows_fn kRows[kPanelCols + 1] = {nullptr,
                                                      panel_rows_spread<P, 1>,
                                                      panel_rows_spread<P, 2>,
                                                      panel_rows_spread<P, 3>,
                                                      panel_rows_spread<P, 4>,
                                                      panel_rows_spread<P, 5>,
                                                      panel_rows_spread<P, 6>};
    for (int c = 0; c < nc; c += kPanelCols) {
        const int m = std::min(kPanelCols, nc - c);
        kRows[m](n, (const elem *)panel, r0, r0 + nr, y + c, d + c);
    }
}

template <class P>
void panel_block(int n, const void *panel, int64_t r0, int64_t nr, int nc, const float *const *y,
                 float *const *d) {
    if (kSpread) {
        panel_block_spread<P>(n, panel, r0, nr, nc, y, d);
        return;
    }
    typedef typename P::elem elem;
    typedef void (*tile_fn)(int, const elem *, const float *const *, float *);
    // The tile for m activation rows at kTiles[m].
    static constexpr tile_fn kTiles[kPanelCols + 1] = {nullptr,          panel_tile<P, 1>, panel_tile<P, 2>,
                                                       panel_tile<P, 3>, panel_tile<P, 4>, panel_tile<P, 5>,
                                                       panel_tile<P, 6>};
    float out[kPanelCols * kPanelRows];
    const int64_t r1 = r0 + nr;
    for (int64_t g = r0 / kPanelRows; g * kPanelRows < r1; g++) {
        const elem *p = (const elem *)panel + g * (int64_t)n * kPanelRows;
        // Rows [a, b) of this panel belong to the block.
        const int64_t base = g * kPanelRows;
        const int a = (int)(std::max(r0, base) - base);
        const int b = (int)(std::min(r1, base + kPanelRows) - base);
        for (int c = 0; c < nc; c += kPanelCols) {
            const int m = std::min(kPanelCols, nc - c);
            kTiles[m](n, p, y + c, out);
            panel_sums_out(out, m, base, a, b, r0, d + c);
        }
    }
}

// Panel g of nr weight rows: row j of the panel at element j of each k.
template <class W, class E>
void pack_panel(int n, const char *x, size_t bx, int64_t nr, int64_t g, E *dst) {
    for (int j = 0; j < kPanelRows; j++) {
        const int64_t r = g * kPanelRows + j;
        if (r >= nr) {
            for (int k = 0; k < n; k++) dst[(int64_t)k * kPanelRows + j] = E();
            continue;
        }
        const typename W::elem *row = (const typename W::elem *)(x + r * bx);
        for (int k = 0; k < n; k++) dst[(int64_t)k * kPanelRows + j] = (E)W::one(row + k);
    }
}

// Halves kept as they are.
struct weight_f16_raw {
    typedef tesk_fp16_t elem;
    static tesk_fp16_t one(const tesk_fp16_t *p) { return *p; }
};

#if TESK_SIMD_HAS_F16_CONVERT
// A whole panel of halves, 8 x 8 blocks at a time (the packing would
// otherwise cost a good part of a product of a few hundred rows).
void pack_panel_halves(int n, const char *x, size_t bx, int64_t nr, int64_t g, tesk_fp16_t *dst) {
    if ((g + 1) * kPanelRows > nr || bx % sizeof(tesk_fp16_t) != 0) {
        pack_panel<weight_f16_raw>(n, x, bx, nr, g, dst);
        return;
    }
    const uint16_t *rows = (const uint16_t *)(x + g * kPanelRows * bx);
    const size_t stride = bx / sizeof(tesk_fp16_t);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        for (int h = 0; h < kPanelRows; h += 8)
            tesk_u16_transpose8x8(rows + h * stride + k, stride, (uint16_t *)dst + k * kPanelRows + h,
                                  kPanelRows);
    }
    for (; k < n; k++) {
        for (int j = 0; j < kPanelRows; j++) dst[(int64_t)k * kPanelRows + j] = rows[j * stride + k];
    }
}
#endif

// ---- plain twin ----

constexpr int kLanes = 4;

float weight_value(tesk_type wtype, const char *row, int i) {
    switch (wtype) {
        case TESK_TYPE_F16:
            return TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)row)[i]);
        case TESK_TYPE_BF16:
            return TESK_CPU_BF16_TO_FP32(((const tesk_bf16_t *)row)[i]);
        default:
            return ((const float *)row)[i];
    }
}

}  // namespace

void tesk_mm_float_block(tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int nc,
                         const float *const *y, float *const *d) {
    switch (wtype) {
        case TESK_TYPE_F32:
            block<weight_f32>(n, x, bx, nr, nc, y, d);
            break;
        case TESK_TYPE_F16:
            block<weight_f16>(n, x, bx, nr, nc, y, d);
            break;
        case TESK_TYPE_BF16:
            block<weight_bf16>(n, x, bx, nr, nc, y, d);
            break;
        default:
            TESK_ABORT("%s: weights of type %s are not plain floats", __func__, tesk_type_name(wtype));
    }
}

void tesk_mm_float_block_generic(tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int nc,
                                 const float *const *y, float *const *d) {
    const int nv = n & ~(kLanes - 1);
    for (int64_t r = 0; r < nr; r++) {
        const char *row = (const char *)x + r * bx;
        for (int c = 0; c < nc; c++) {
            float acc[kLanes] = {};
            for (int i = 0; i < nv; i += kLanes) {
                for (int l = 0; l < kLanes; l++)
                    acc[l] += tesk_cpu_mul_unfused(weight_value(wtype, row, i + l), y[c][i + l]);
            }
            float v = (acc[0] + acc[1]) + (acc[2] + acc[3]);
            for (int i = nv; i < n; i++) v += tesk_cpu_mul_unfused(weight_value(wtype, row, i), y[c][i]);
            d[c][r] = v;
        }
    }
}

int tesk_mm_panel_rows() {
    return kPanelRows;
}

size_t tesk_mm_panel_bytes(tesk_type wtype, int64_t n, int64_t nr) {
    const int64_t groups = (nr + kPanelRows - 1) / kPanelRows;
    return (size_t)(groups * kPanelRows * n) * panel_elem_size(wtype);
}

void tesk_mm_panel_pack(tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int ith, int nth,
                        void *panel) {
    const int64_t groups = (nr + kPanelRows - 1) / kPanelRows;
    const int64_t g0 = groups * ith / nth, g1 = groups * (ith + 1) / nth;
    const char *base = (const char *)x;
    for (int64_t g = g0; g < g1; g++) {
        const int64_t at = g * kPanelRows * (int64_t)n;
        switch (wtype) {
            case TESK_TYPE_F32:
                pack_panel<weight_f32>(n, base, bx, nr, g, (float *)panel + at);
                break;
            case TESK_TYPE_F16:
                if (panel_keeps_halves(wtype)) {
#if TESK_SIMD_HAS_F16_CONVERT
                    pack_panel_halves(n, base, bx, nr, g, (tesk_fp16_t *)panel + at);
#endif
                } else {
                    pack_panel<weight_f16>(n, base, bx, nr, g, (float *)panel + at);
                }
                break;
            case TESK_TYPE_BF16:
                pack_panel<weight_bf16>(n, base, bx, nr, g, (float *)panel + at);
                break;
            default:
                TESK_ABORT("%s: weights of type %s are not plain floats", __func__, tesk_type_name(wtype));
        }
    }
}

void tesk_mm_panel_block(tesk_type wtype, int n, const void *panel, int64_t r0, int64_t nr, int nc,
                         const float *const *y, float *const *d) {
    if (panel_keeps_halves(wtype)) {
        panel_block<panel_f16>(n, panel, r0, nr, nc, y, d);
    } else {
        panel_block<panel_f32>(n, panel, r0, nr, nc, y, d);
    }
}
