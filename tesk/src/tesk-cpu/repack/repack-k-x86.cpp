// AVX2 forms of the re-laid q4_K and q2_K kernels (8-row super-blocks woven in
// 8-byte pieces) and of the four-row q8_K activation quantizer; the build
// without AVX2 binds these names to the portable forms.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "../tesk-cpu-impl.h"
#include "repack-k.h"

#if defined(__AVX2__)
#include <immintrin.h>

// ---- four-row q8_K activation quantizer -------------------------------------------------

// iscale is 127 / amax with the sign that sends the largest magnitude to -127
// (a positive peak wins over a negative one of the same size).
void tesk_quantize_mat_q8_K_4x8(const float *x, void *vy, int64_t k) {
    block_q8_Kx4 *y = (block_q8_Kx4 *)vy;
    const int64_t nb = k / QK_K;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i top = _mm256_set1_epi32(127), bottom = _mm256_set1_epi32(-127);
    for (int64_t b = 0; b < nb; b++) {
        for (int m = 0; m < 4; m++) {
            const float *src = x + m * k + b * QK_K;
            __m256 vmax = _mm256_setzero_ps();
            for (int j = 0; j < QK_K; j += 8) {
                vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(src + j), abs_mask), vmax);
            }
            __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(vmax, 1), _mm256_castps256_ps128(vmax));
            m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
            m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
            const float amax = _mm_cvtss_f32(m4);
            int positive = 0;
            const __m256 vamax = _mm256_set1_ps(amax);
            for (int j = 0; j < QK_K && !positive; j += 8) {
                positive = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(src + j), vamax, _CMP_EQ_OQ));
            }
            float iscale = amax > 0.0f ? 127.0f / amax : 0.0f;
            if (positive) iscale = -iscale;
            const bool zero = amax == 0.0f || !isfinite(iscale);
            y[b].d[m] = zero ? 0.0f : 1.0f / iscale;
            const __m256 vis = _mm256_set1_ps(zero ? 0.0f : iscale);
            for (int j = 0; j < QK_K; j += 32) {
                __m256i q[4];
                for (int r = 0; r < 4; r++) {
                    const __m256 v = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(src + j + 8 * r), vis),
                                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                    q[r] = _mm256_max_epi32(_mm256_min_epi32(_mm256_cvtps_epi32(v), top), bottom);
                }
                const __m256i bytes = _mm256_permutevar8x32_epi32(
                    _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3])),
                    order);
                int8_t tmp[32];
                _mm256_storeu_si256((__m256i *)tmp, bytes);
                for (int c = 0; c < 4; c++) memcpy(&y[b].qs[32 * (j / 8 + c) + 8 * m], tmp + 8 * c, 8);
                // Sums of values j .. j + 15 and j + 16 .. j + 31.
                __m256i h = _mm256_hadd_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
                h = _mm256_hadd_epi32(h, h);
                const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
                for (int g2 = 0; g2 < 2; g2++) {
                    const int g = j / 16 + g2;
                    y[b].bsums[(g / 4) * 16 + m * 4 + g % 4] =
                        (int16_t)(g2 == 0 ? _mm_extract_epi32(s, 0) : _mm_extract_epi32(s, 1));
                }
            }
        }
    }
}

namespace {

inline __m256i bcast4(const int8_t *p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

inline __m256i bcast8(const int8_t *p) {
    int64_t v;
    memcpy(&v, p, 8);
    return _mm256_set1_epi64x(v);
}

// Shuffle that spreads bytes i0..i3 of a 16-byte (broadcast) vector over the
// 16-bit lanes of four 8-byte rows: [i0 x4, i1 x4 | i2 x4, i3 x4].
inline __m256i spread_mask(int i0, int i1, int i2, int i3) {
    int8_t m[32];
    const int idx[4] = {i0, i1, i2, i3};
    for (int r = 0; r < 4; r++) {
        for (int l = 0; l < 4; l++) {
            m[8 * r + 2 * l] = (int8_t)idx[r];
            m[8 * r + 2 * l + 1] = -1;
        }
    }
    return _mm256_loadu_si256((const __m256i *)m);
}

// Row sums of 8-byte rows (32-bit lanes [r0, r0, r1, r1 | r2, r2, r3, r3] for
// rows 0-3 and the same for rows 4-7) into the 8 rows in order.
inline __m256i rows_in_order(__m256i s03, __m256i s47) {
    return _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(s03, s47),
                                       _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// ---- q4_K ---------------------------------------------------------------------------

// Scales and mins of one 12-byte group as 8 bytes each, rows in order.
inline void unpack_group(const uint8_t *g, __m128i &sc, __m128i &mn) {
    uint32_t u[3];
    memcpy(u, g, 12);
    const uint32_t sc03 = u[0] & 0x3F3F3F3Fu;
    const uint32_t sc47 = ((u[0] >> 2) & 0x30303030u) | (u[2] & 0x0F0F0F0Fu);
    const uint32_t mn03 = u[1] & 0x3F3F3F3Fu;
    const uint32_t mn47 = ((u[1] >> 2) & 0x30303030u) | ((u[2] >> 4) & 0x0F0F0F0Fu);
    sc = _mm_cvtsi64_si128((int64_t)((uint64_t)sc03 | ((uint64_t)sc47 << 32)));
    mn = _mm_cvtsi64_si128((int64_t)((uint64_t)mn03 | ((uint64_t)mn47 << 32)));
}

struct q4_K_scales {
    __m256i sc03[8], sc47[8];  // 16-bit scales spread over the rows' lanes
    __m256i mins[4];           // pairs (m_j(2h), m_j(2h + 1)) in 16-bit lanes, rows in order
    q4_K_scales(const block_q4_Kx8 &w, __m256i mask03, __m256i mask47) {
        __m128i mn[8];
        for (int sb = 0; sb < 8; sb++) {
            __m128i sc;
            unpack_group(w.scales + 12 * sb, sc, mn[sb]);
            const __m256i b = _mm256_broadcastsi128_si256(sc);
            sc03[sb] = _mm256_shuffle_epi8(b, mask03);
            sc47[sb] = _mm256_shuffle_epi8(b, mask47);
        }
        set_mins(mn);
    }
    // The matrix-matrix form: one scale vector per sub-block, its 16-bit lanes
    // holding rows 0, 0, 1, 1, 4, 4, 5, 5 | 2, 2, 3, 3, 6, 6, 7, 7 (the order
    // the re-dealt codes leave the products in).
    q4_K_scales(const block_q4_Kx8 &w, __m256i mask_pairs) {
        __m128i mn[8];
        for (int sb = 0; sb < 8; sb++) {
            __m128i sc;
            unpack_group(w.scales + 12 * sb, sc, mn[sb]);
            sc03[sb] = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(sc), mask_pairs);
        }
        set_mins(mn);
    }
    void set_mins(const __m128i *mn) {
        for (int h = 0; h < 4; h++)
            mins[h] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mn[2 * h], mn[2 * h + 1]));
    }
};

// Code sums of sub-block 2h (low nibbles) or 2h + 1 (high) of 8 rows against
// one activation row whose 8 values per chunk row c sit at act(c).
template <bool HIGH, typename ACT>
inline void q4_K_subblock(const uint8_t *qs, int h, ACT act, __m256i &s03, __m256i &s47) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    s03 = _mm256_setzero_si256();
    s47 = _mm256_setzero_si256();
    for (int c = 0; c < 4; c++) {
        __m256i v03 = _mm256_loadu_si256((const __m256i *)(qs + 256 * h + 64 * c));
        __m256i v47 = _mm256_loadu_si256((const __m256i *)(qs + 256 * h + 64 * c + 32));
        if (HIGH) {
            v03 = _mm256_srli_epi16(v03, 4);
            v47 = _mm256_srli_epi16(v47, 4);
        }
        const __m256i a = act(c);
        s03 = _mm256_add_epi16(s03, _mm256_maddubs_epi16(_mm256_and_si256(v03, low), a));
        s47 = _mm256_add_epi16(s47, _mm256_maddubs_epi16(_mm256_and_si256(v47, low), a));
    }
}

// Shuffle that puts byte idx[j] of a 16-byte (broadcast) vector into 16-bit lane j.
inline __m256i lane_mask(const int (&idx)[16]) {
    int8_t m[32];
    for (int j = 0; j < 16; j++) {
        m[2 * j] = (int8_t)idx[j];
        m[2 * j + 1] = -1;
    }
    return _mm256_loadu_si256((const __m256i *)m);
}

struct masks {
    __m256i q4_03, q4_47, q4_pairs;
    masks()
        : q4_03(spread_mask(0, 1, 2, 3)),
          q4_47(spread_mask(4, 5, 6, 7)),
          q4_pairs(lane_mask({0, 0, 1, 1, 4, 4, 5, 5, 2, 2, 3, 3, 6, 6, 7, 7})) {}
};

void gemv_q4_K_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK_K;
    const masks mk;
    for (int y = 0; y < nr; y++) {
        const block_q8_K *a = (const block_q8_K *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const block_q4_Kx8 *w = (const block_q4_Kx8 *)vx + (size_t)x * nb;
            __m256 acc = _mm256_setzero_ps(), accmin = _mm256_setzero_ps();
            for (int l = 0; l < nb; l++) {
                const q4_K_scales sc(w[l], mk.q4_03, mk.q4_47);
                __m256i i03 = _mm256_setzero_si256(), i47 = _mm256_setzero_si256(),
                        im = _mm256_setzero_si256();
                for (int h = 0; h < 4; h++) {
                    const int8_t *aq = a[l].qs + 64 * h;
                    __m256i s03, s47;
                    q4_K_subblock<false>(
                        w[l].qs, h, [aq](int c) { return bcast8(aq + 8 * c); }, s03, s47);
                    i03 = _mm256_add_epi32(i03, _mm256_madd_epi16(s03, sc.sc03[2 * h]));
                    i47 = _mm256_add_epi32(i47, _mm256_madd_epi16(s47, sc.sc47[2 * h]));
                    q4_K_subblock<true>(
                        w[l].qs, h, [aq](int c) { return bcast8(aq + 32 + 8 * c); }, s03, s47);
                    i03 = _mm256_add_epi32(i03, _mm256_madd_epi16(s03, sc.sc03[2 * h + 1]));
                    i47 = _mm256_add_epi32(i47, _mm256_madd_epi16(s47, sc.sc47[2 * h + 1]));
                    const int16_t *bs16 = a[l].bsums + 4 * h;
                    const int32_t s0 = bs16[0] + bs16[1], s1 = bs16[2] + bs16[3];
                    const __m256i pair =
                        _mm256_set1_epi32((int32_t)(((uint32_t)(uint16_t)s1 << 16) | (uint16_t)s0));
                    im = _mm256_add_epi32(im, _mm256_madd_epi16(sc.mins[h], pair));
                }
                const __m256 da = _mm256_set1_ps(a[l].d);
                const __m256 d = _mm256_mul_ps(da, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].d)));
                const __m256 dm =
                    _mm256_mul_ps(da, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].dmin)));
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(rows_in_order(i03, i47)), d, acc);
                accmin = _mm256_fmadd_ps(_mm256_cvtepi32_ps(im), dm, accmin);
            }
            _mm256_storeu_ps(s + (size_t)y * bs + 8 * x, _mm256_sub_ps(acc, accmin));
        }
    }
}

// R activation rows (32, 16, or one group of 4) against one weight group.
// The codes of a sub-block are decoded once into registers, re-dealt so that
// each vector holds four codes of all eight weight rows (rows 0, 1, 4, 5 |
// 2, 3, 6, 7), and meet every activation row in turn: eight products summed
// in 16 bits (at most 8 x 2 x 15 x 128, clear of overflow), one multiply by
// the scales, one running sum per row, which waits in memory. One float step
// per row and super-block, as in the matrix-vector kernel, so a row gets the
// same result from either kernel. I lanes hold the columns in the order
// 0, 1, 4, 5, 2, 3, 6, 7.
template <int R>
void gemm_q4_K_pass(int nb, float *s, size_t bs, const block_q4_Kx8 *w, const block_q8_Kx4 *a,
                    const masks &mk) {
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256 acc[R], accmin[R];
    for (int r = 0; r < R; r++) acc[r] = accmin[r] = _mm256_setzero_ps();
    for (int l = 0; l < nb; l++) {
        const q4_K_scales sc(w[l], mk.q4_pairs);
        __m256i I[R], M[R];
        // Min terms of all eight sub-blocks: pairs (S_2h, S_2h+1) of rows
        // 0, 1, 0, 1 | 2, 3, 2, 3 in 32-bit lanes.
        for (int g = 0; g < R / 4; g++) {
            __m256i pairs[4];
            for (int h = 0; h < 4; h++) {
                const __m256i b = _mm256_loadu_si256((const __m256i *)(a[(size_t)g * nb + l].bsums + 16 * h));
                pairs[h] = _mm256_hadd_epi16(b, b);
            }
            for (int m = 0; m < 4; m++) {
                const __m256i lane = _mm256_set1_epi32(m < 2 ? m : m + 2);
                __m256i sum = _mm256_madd_epi16(sc.mins[0], _mm256_permutevar8x32_epi32(pairs[0], lane));
                for (int h = 1; h < 4; h++) {
                    sum = _mm256_add_epi32(
                        sum, _mm256_madd_epi16(sc.mins[h], _mm256_permutevar8x32_epi32(pairs[h], lane)));
                }
                M[4 * g + m] = sum;
            }
        }
        // Sub-block 2h + sb: wq[2c] holds codes 0-3 of chunk row c, wq[2c + 1] codes 4-7.
        auto subblock = [&](int h, int sb, auto first) {
            __m256i wq[8];
            for (int c = 0; c < 4; c++) {
                __m256i v03 = _mm256_loadu_si256((const __m256i *)(w[l].qs + 256 * h + 64 * c));
                __m256i v47 = _mm256_loadu_si256((const __m256i *)(w[l].qs + 256 * h + 64 * c + 32));
                if (sb == 1) {
                    v03 = _mm256_srli_epi16(v03, 4);
                    v47 = _mm256_srli_epi16(v47, 4);
                }
                const __m256i x = _mm256_shuffle_epi32(_mm256_and_si256(v03, low), 0xD8);
                const __m256i y = _mm256_shuffle_epi32(_mm256_and_si256(v47, low), 0xD8);
                wq[2 * c] = _mm256_unpacklo_epi64(x, y);
                wq[2 * c + 1] = _mm256_unpackhi_epi64(x, y);
            }
            const __m256i scp = sc.sc03[2 * h + sb];
            for (int g = 0; g < R / 4; g++) {
                // Row m's values 8c' .. 8c' + 7 sit at qs[32c' + 8m]; here c' = 8h + 4sb + c.
                const int8_t *aq = a[(size_t)g * nb + l].qs + 32 * (8 * h + 4 * sb);
#pragma GCC unroll 4
                for (int m = 0; m < 4; m++) {
                    __m256i p[8];
                    for (int q = 0; q < 8; q++) {
                        p[q] = _mm256_maddubs_epi16(wq[q], bcast4(aq + 32 * (q / 2) + 8 * m + 4 * (q % 2)));
                    }
                    const __m256i sum = _mm256_add_epi16(
                        _mm256_add_epi16(_mm256_add_epi16(p[0], p[1]), _mm256_add_epi16(p[2], p[3])),
                        _mm256_add_epi16(_mm256_add_epi16(p[4], p[5]), _mm256_add_epi16(p[6], p[7])));
                    const int r = 4 * g + m;
                    const __m256i t = _mm256_madd_epi16(sum, scp);
                    I[r] = decltype(first)::value ? t : _mm256_add_epi32(I[r], t);
                }
            }
        };
        subblock(0, 0, std::true_type());
        subblock(0, 1, std::false_type());
        for (int h = 1; h < 4; h++) {
            subblock(h, 0, std::false_type());
            subblock(h, 1, std::false_type());
        }
        const __m256 d =
            _mm256_permutevar8x32_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].d)), order);
        const __m256 dmin = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].dmin));
        for (int r = 0; r < R; r++) {
            const __m256 da = _mm256_set1_ps(a[(size_t)(r / 4) * nb + l].d[r % 4]);
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I[r]), _mm256_mul_ps(da, d), acc[r]);
            accmin[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M[r]), _mm256_mul_ps(da, dmin), accmin[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        _mm256_storeu_ps(s + (size_t)r * bs,
                         _mm256_sub_ps(_mm256_permutevar8x32_ps(acc[r], order), accmin[r]));
    }
}

// Weight groups in blocks of about 128 KB and activation groups in blocks of
// about 256 KB, so that both stay in the second-level cache while they meet;
// within a block, thirty-two rows at a time, then sixteen, then the remaining
// groups of four: the wider the pass, the more rows each decoded sub-block meets.
void gemm_q4_K_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK_K;
    const masks mk;
    const int groups = nr / 4;
    const int ncg = nc / 8;
    const int xblock = std::max(1, (int)((128 * 1024) / ((size_t)nb * sizeof(block_q4_Kx8) + 1)));
    const int yblock = std::max(8, (int)((256 * 1024) / ((size_t)nb * sizeof(block_q8_Kx4))) / 8 * 8);
    const block_q4_Kx8 *w = (const block_q4_Kx8 *)vx;
    const block_q8_Kx4 *a = (const block_q8_Kx4 *)vy;
    for (int y0 = 0; y0 < groups; y0 += yblock) {
        const int y1 = std::min(groups, y0 + yblock);
        for (int x0 = 0; x0 < ncg; x0 += xblock) {
            const int x1 = std::min(ncg, x0 + xblock);
            int y = y0;
            for (; y + 8 <= y1; y += 8) {
                for (int x = x0; x < x1; x++) {
                    gemm_q4_K_pass<32>(nb, s + (size_t)(4 * y) * bs + 8 * x, bs, w + (size_t)x * nb,
                                       a + (size_t)y * nb, mk);
                }
            }
            for (; y + 4 <= y1; y += 4) {
                for (int x = x0; x < x1; x++) {
                    gemm_q4_K_pass<16>(nb, s + (size_t)(4 * y) * bs + 8 * x, bs, w + (size_t)x * nb,
                                       a + (size_t)y * nb, mk);
                }
            }
            for (; y < y1; y++) {
                for (int x = x0; x < x1; x++) {
                    gemm_q4_K_pass<4>(nb, s + (size_t)(4 * y) * bs + 8 * x, bs, w + (size_t)x * nb,
                                      a + (size_t)y * nb, mk);
                }
            }
        }
    }
}

// ---- q2_K ---------------------------------------------------------------------------

struct q2_K_masks {
    __m256i even03, even47, odd03, odd47;
    q2_K_masks()
        : even03(spread_mask(0, 2, 4, 6)),
          even47(spread_mask(8, 10, 12, 14)),
          odd03(spread_mask(1, 3, 5, 7)),
          odd47(spread_mask(9, 11, 13, 15)) {}
};

// Scales of sub-blocks 2p (even bytes) and 2p + 1 (odd bytes) spread over the
// rows' lanes, and the mins as 16-bit pairs (m_j(2p), m_j(2p + 1)).
struct q2_K_group {
    __m256i sc03[2], sc47[2], mins;
    q2_K_group(const uint8_t *g16, const q2_K_masks &mk) {
        const __m128i raw = _mm_loadu_si128((const __m128i *)g16);
        const __m128i low = _mm_set1_epi8(0x0F);
        const __m256i sc = _mm256_broadcastsi128_si256(_mm_and_si128(raw, low));
        sc03[0] = _mm256_shuffle_epi8(sc, mk.even03);
        sc47[0] = _mm256_shuffle_epi8(sc, mk.even47);
        sc03[1] = _mm256_shuffle_epi8(sc, mk.odd03);
        sc47[1] = _mm256_shuffle_epi8(sc, mk.odd47);
        mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(raw, 4), low));
    }
};

// Integer sums of group p = 4h + s of 8 rows (both of its sub-blocks, scaled)
// against one activation row whose 8 values per chunk row c sit at act(c).
template <typename ACT>
inline void q2_K_shift(const uint8_t *qs, int h, int sh, const q2_K_group &g, ACT act, __m256i &i03,
                       __m256i &i47) {
    const __m256i three = _mm256_set1_epi8(3);
    __m256i s03[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i s47[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int c = 0; c < 4; c++) {
        const __m256i v03 = _mm256_loadu_si256((const __m256i *)(qs + 256 * h + 64 * c));
        const __m256i v47 = _mm256_loadu_si256((const __m256i *)(qs + 256 * h + 64 * c + 32));
        const __m128i cnt = _mm_cvtsi32_si128(2 * sh);
        const __m256i a = act(c);
        s03[c / 2] = _mm256_add_epi16(
            s03[c / 2], _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srl_epi16(v03, cnt), three), a));
        s47[c / 2] = _mm256_add_epi16(
            s47[c / 2], _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srl_epi16(v47, cnt), three), a));
    }
    i03 = _mm256_add_epi32(
        i03, _mm256_add_epi32(_mm256_madd_epi16(s03[0], g.sc03[0]), _mm256_madd_epi16(s03[1], g.sc03[1])));
    i47 = _mm256_add_epi32(
        i47, _mm256_add_epi32(_mm256_madd_epi16(s47[0], g.sc47[0]), _mm256_madd_epi16(s47[1], g.sc47[1])));
}

inline __m256i pair_of(const int16_t *two) {
    int32_t v;
    memcpy(&v, two, 4);
    return _mm256_set1_epi32(v);
}

void gemv_q2_K_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK_K;
    const q2_K_masks mk;
    for (int y = 0; y < nr; y++) {
        const block_q8_K *a = (const block_q8_K *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const block_q2_Kx8 *w = (const block_q2_Kx8 *)vx + (size_t)x * nb;
            __m256 acc = _mm256_setzero_ps(), accmin = _mm256_setzero_ps();
            for (int l = 0; l < nb; l++) {
                __m256i i03 = _mm256_setzero_si256(), i47 = _mm256_setzero_si256(),
                        im = _mm256_setzero_si256();
                for (int h = 0; h < 2; h++) {
                    for (int sh = 0; sh < 4; sh++) {
                        const int p = 4 * h + sh;
                        const q2_K_group g(w[l].scales + 16 * p, mk);
                        const int8_t *aq = a[l].qs + 128 * h + 32 * sh;
                        q2_K_shift(
                            w[l].qs, h, sh, g, [aq](int c) { return bcast8(aq + 8 * c); }, i03, i47);
                        im = _mm256_add_epi32(im, _mm256_madd_epi16(g.mins, pair_of(a[l].bsums + 2 * p)));
                    }
                }
                const __m256 da = _mm256_set1_ps(a[l].d);
                const __m256 d = _mm256_mul_ps(da, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].d)));
                const __m256 dm =
                    _mm256_mul_ps(da, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].dmin)));
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(rows_in_order(i03, i47)), d, acc);
                accmin = _mm256_fmadd_ps(_mm256_cvtepi32_ps(im), dm, accmin);
            }
            _mm256_storeu_ps(s + (size_t)y * bs + 8 * x, _mm256_sub_ps(acc, accmin));
        }
    }
}

// One four-row group against one weight group; one float step per half super-block.
void gemm_q2_K_group(int nb, float *s, size_t bs, const block_q2_Kx8 *w, const block_q8_Kx4 *a,
                     const q2_K_masks &mk) {
    __m256 acc[4], accmin[4];
    for (int m = 0; m < 4; m++) acc[m] = accmin[m] = _mm256_setzero_ps();
    for (int l = 0; l < nb; l++) {
        const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].d));
        const __m256 dmin = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)w[l].dmin));
        for (int h = 0; h < 2; h++) {
            __m256i i03[4], i47[4], im[4];
            for (int m = 0; m < 4; m++) i03[m] = i47[m] = im[m] = _mm256_setzero_si256();
            for (int sh = 0; sh < 4; sh++) {
                const int p = 4 * h + sh;
                const q2_K_group g(w[l].scales + 16 * p, mk);
                for (int m = 0; m < 4; m++) {
                    // Row m's values 8c' .. 8c' + 7 sit at qs[32c' + 8m]; here c' = 16h + 4sh + c.
                    const int8_t *aq = a[l].qs + 32 * (16 * h + 4 * sh) + 8 * m;
                    q2_K_shift(
                        w[l].qs, h, sh, g, [aq](int c) { return bcast8(aq + 32 * c); }, i03[m], i47[m]);
                    im[m] = _mm256_add_epi32(
                        im[m], _mm256_madd_epi16(
                                   g.mins, pair_of(a[l].bsums + (2 * p / 4) * 16 + 4 * m + (2 * p) % 4)));
                }
            }
            for (int m = 0; m < 4; m++) {
                const __m256 da = _mm256_set1_ps(a[l].d[m]);
                acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(rows_in_order(i03[m], i47[m])),
                                         _mm256_mul_ps(da, d), acc[m]);
                accmin[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(im[m]), _mm256_mul_ps(da, dmin), accmin[m]);
            }
        }
    }
    for (int m = 0; m < 4; m++) _mm256_storeu_ps(s + (size_t)m * bs, _mm256_sub_ps(acc[m], accmin[m]));
}

void gemm_q2_K_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK_K;
    const q2_K_masks mk;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_Kx4 *a = (const block_q8_Kx4 *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / 8; x++) {
            gemm_q2_K_group(nb, s + (size_t)(4 * y) * bs + 8 * x, bs,
                            (const block_q2_Kx8 *)vx + (size_t)x * nb, a, mk);
        }
    }
}

}  // namespace

TESK_REPACK_KERNEL(tesk_gemv_q4_K_8x8_q8_K) {
    gemv_q4_K_8x8(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q4_K_8x8_q8_K) {
    gemm_q4_K_8x8(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_q2_K_8x8_q8_K) {
    gemv_q2_K_8x8(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q2_K_8x8_q8_K) {
    gemm_q2_K_8x8(n, s, bs, vx, vy, nr, nc);
}

#else

// Without AVX2 the processor-specific names are the portable forms.
void tesk_quantize_mat_q8_K_4x8(const float *x, void *vy, int64_t k) {
    tesk_quantize_mat_q8_K_4x8_generic(x, vy, k);
}
TESK_REPACK_KERNEL(tesk_gemv_q4_K_8x8_q8_K) {
    tesk_gemv_q4_K_8x8_q8_K_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q4_K_8x8_q8_K) {
    tesk_gemm_q4_K_8x8_q8_K_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_q2_K_8x8_q8_K) {
    tesk_gemv_q2_K_8x8_q8_K_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q2_K_8x8_q8_K) {
    tesk_gemm_q2_K_8x8_q8_K_generic(n, s, bs, vx, vy, nr, nc);
}

#endif
