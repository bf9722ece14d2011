// x86 forms of the lattice i-quant dot products (iq2_xxs, iq2_xs, iq2_s,
// iq3_xxs, iq3_s, iq1_s, iq1_m) against q8_K. The AVX2 build gathers grid rows
// four to a register, moves the weight signs onto the activation bytes and
// applies the scales in 16-bit lanes; the compat build runs the portable forms.
#include <math.h>
#include <string.h>

#include "quants-dot.h"
#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <array>

namespace {

// Entry i: the sign pattern i with its parity bit, as 8 bytes of -1 (bit set) or +1.
constexpr std::array<uint64_t, 128> make_sign_bytes() {
    std::array<uint64_t, 128> rows = {};
    for (int i = 0; i < 128; i++) {
        int bits = 0;
        for (int b = 0; b < 7; b++) bits += (i >> b) & 1;
        const int pattern = i | ((bits & 1) << 7);
        uint64_t row = 0;
        for (int j = 0; j < 8; j++) row |= (uint64_t)(((pattern >> j) & 1) ? 0xFF : 0x01) << (8 * j);
        rows[i] = row;
    }
    return rows;
}

constexpr std::array<uint64_t, 128> kSignBytes = make_sign_bytes();

inline float f16(tesk_fp16_t h) {
    return TESK_CPU_FP16_TO_FP32(h);
}

inline uint32_t read_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline __m256i load256(const void *p) {
    return _mm256_loadu_si256((const __m256i *)p);
}

// The 32 bits of w as 32 bytes of -1 (bit set) or +1: byte 8 g + j is bit j of byte g.
inline __m256i signs_from_bits(uint32_t w) {
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32((int)w),
        _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
    // Byte j of each group of 8 gets every bit but bit j set; all ones remain only when bit j was set.
    const __m256i probed = _mm256_or_si256(spread, _mm256_set1_epi64x(0x7FBFDFEFF7FBFDFE));
    return _mm256_or_si256(_mm256_cmpeq_epi8(probed, _mm256_set1_epi64x(-1)), _mm256_set1_epi8(1));
}

// Four sign patterns of `ksigns`, 7 bits apart from bit 0 of w.
inline __m256i signs_from_patterns(uint32_t w) {
    return _mm256_set_epi64x((int64_t)kSignBytes[(w >> 21) & 127], (int64_t)kSignBytes[(w >> 14) & 127],
                             (int64_t)kSignBytes[(w >> 7) & 127], (int64_t)kSignBytes[w & 127]);
}

inline __m256i rows4(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return _mm256_set_epi64x((int64_t)d, (int64_t)c, (int64_t)b, (int64_t)a);
}

// Unsigned magnitudes times activations carrying the signs, pairs summed in
// 16-bit lanes, then each lane times its scale into 32-bit lanes.
inline __m256i scaled_piece(__m256i mag, __m256i q8, __m256i signs, __m256i scale16) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(mag, _mm256_sign_epi8(q8, signs)), scale16);
}

// One scale for values 0-15 of a piece (low 128 bits) and one for values 16-31.
inline __m256i half_scales(int lo, int hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short)hi), _mm_set1_epi16((short)lo));
}

// u_j = a_j + a_(j+4), then (u_0 + u_2) + (u_1 + u_3).
inline float hsum_f32_8(__m256 v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    t = _mm_add_ss(t, _mm_movehdup_ps(t));
    return _mm_cvtss_f32(t);
}

inline __m256 add_block(__m256 acc, __m256i sumi, float d) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
}

// The dot product of the block types whose 32-value pieces need no more than
// their own bytes: piece(block, q8, sb) gives the scaled 32-bit lane sums of
// piece sb against its 32 activation bytes; the blocks' integer sums go to
// float once per block.
template <typename Block, typename Piece>
inline float lattice_dot(int n, const void *vx, const void *vy, Piece piece) {
    const Block *x = (const Block *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK_K; i++) {
        __m256i sumi = _mm256_setzero_si256();
        for (int sb = 0; sb < QK_K / 32; sb++)
            sumi = _mm256_add_epi32(sumi, piece(x[i], load256(y[i].qs + 32 * sb), sb));
        acc = add_block(acc, sumi, f16(x[i].d) * y[i].d);
    }
    return hsum_f32_8(acc);
}

}  // namespace

const uint64_t *const ksigns_bytes = kSignBytes.data();

void tesk_vec_dot_iq2_xxs_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    *s = 0.125f * lattice_dot<block_iq2_xxs>(n, vx, vy, [](const block_iq2_xxs &b, __m256i q8, int sb) {
             const uint8_t *rec = (const uint8_t *)b.qs + 8 * sb;
             const uint32_t w1 = read_u32(rec + 4);
             const __m256i mag =
                 rows4(iq2xxs_grid[rec[0]], iq2xxs_grid[rec[1]], iq2xxs_grid[rec[2]], iq2xxs_grid[rec[3]]);
             return scaled_piece(mag, q8, signs_from_patterns(w1),
                                 _mm256_set1_epi16((short)(2 * (w1 >> 28) + 1)));
         });
}

void tesk_vec_dot_iq2_xs_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    *s = 0.125f * lattice_dot<block_iq2_xs>(n, vx, vy, [](const block_iq2_xs &b, __m256i q8, int sb) {
             const uint16_t *q = b.qs + 4 * sb;
             const __m256i mag = rows4(iq2xs_grid[q[0] & 511], iq2xs_grid[q[1] & 511], iq2xs_grid[q[2] & 511],
                                       iq2xs_grid[q[3] & 511]);
             const __m256i signs = rows4(kSignBytes[q[0] >> 9], kSignBytes[q[1] >> 9], kSignBytes[q[2] >> 9],
                                         kSignBytes[q[3] >> 9]);
             const int sc = b.scales[sb];
             return scaled_piece(mag, q8, signs, half_scales(2 * (sc & 15) + 1, 2 * (sc >> 4) + 1));
         });
}

void tesk_vec_dot_iq2_s_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    *s = 0.125f * lattice_dot<block_iq2_s>(n, vx, vy, [](const block_iq2_s &b, __m256i q8, int sb) {
             const uint8_t *idx = b.qs + 4 * sb;
             const int qh = b.qh[sb];
             const __m256i mag =
                 rows4(iq2s_grid[idx[0] | ((qh << 8) & 0x300)], iq2s_grid[idx[1] | ((qh << 6) & 0x300)],
                       iq2s_grid[idx[2] | ((qh << 4) & 0x300)], iq2s_grid[idx[3] | ((qh << 2) & 0x300)]);
             const __m256i signs = signs_from_bits(read_u32(b.qs + 32 + 4 * sb));
             const int sc = b.scales[sb];
             return scaled_piece(mag, q8, signs, half_scales(2 * (sc & 15) + 1, 2 * (sc >> 4) + 1));
         });
}

void tesk_vec_dot_iq3_xxs_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    *s = 0.25f * lattice_dot<block_iq3_xxs>(n, vx, vy, [](const block_iq3_xxs &b, __m256i q8, int sb) {
             const uint8_t *idx = b.qs + 8 * sb;
             const uint32_t w = read_u32(b.qs + 64 + 4 * sb);
             const __m256i mag = _mm256_set_epi32((int)iq3xxs_grid[idx[7]], (int)iq3xxs_grid[idx[6]],
                                                  (int)iq3xxs_grid[idx[5]], (int)iq3xxs_grid[idx[4]],
                                                  (int)iq3xxs_grid[idx[3]], (int)iq3xxs_grid[idx[2]],
                                                  (int)iq3xxs_grid[idx[1]], (int)iq3xxs_grid[idx[0]]);
             return scaled_piece(mag, q8, signs_from_patterns(w),
                                 _mm256_set1_epi16((short)(2 * (w >> 28) + 1)));
         });
}

void tesk_vec_dot_iq3_s_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    *s = lattice_dot<block_iq3_s>(n, vx, vy, [](const block_iq3_s &b, __m256i q8, int sb) {
        const uint8_t *idx = b.qs + 8 * sb;
        // Bit j of qh selects rows 256-511 for entry j: shifted up to bit 8.
        const int qh = b.qh[sb];
        const __m256i mag = _mm256_set_epi32(
            (int)iq3s_grid[idx[7] | ((qh << 1) & 256)], (int)iq3s_grid[idx[6] | ((qh << 2) & 256)],
            (int)iq3s_grid[idx[5] | ((qh << 3) & 256)], (int)iq3s_grid[idx[4] | ((qh << 4) & 256)],
            (int)iq3s_grid[idx[3] | ((qh << 5) & 256)], (int)iq3s_grid[idx[2] | ((qh << 6) & 256)],
            (int)iq3s_grid[idx[1] | ((qh << 7) & 256)], (int)iq3s_grid[idx[0] | ((qh << 8) & 256)]);
        const __m256i signs = signs_from_bits(read_u32(b.signs + 4 * sb));
        const int ls = 2 * ((b.scales[sb / 2] >> (4 * (sb % 2))) & 15) + 1;
        return scaled_piece(mag, q8, signs, _mm256_set1_epi16((short)ls));
    });
}

// iq1: the grid values are -1, 0 or +1, so their magnitude meets the
// activation carrying their sign; the +/-1/8 shift goes through the group sums.
void tesk_vec_dot_iq1_s_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_iq1_s *x = (const block_iq1_s *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    __m256 acc = _mm256_setzero_ps();
    float o = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        __m256i sumi = _mm256_setzero_si256();
        int32_t sumi1 = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            const uint8_t *idx = x[i].qs + 4 * sb;
            const int qh = x[i].qh[sb];
            const __m256i g =
                rows4(iq1s_grid[idx[0] | ((qh << 8) & 0x700)], iq1s_grid[idx[1] | ((qh << 5) & 0x700)],
                      iq1s_grid[idx[2] | ((qh << 2) & 0x700)], iq1s_grid[idx[3] | ((qh >> 1) & 0x700)]);
            const int ls = 2 * ((qh >> 12) & 7) + 1;
            sumi = _mm256_add_epi32(sumi, scaled_piece(_mm256_sign_epi8(g, g), load256(y[i].qs + 32 * sb), g,
                                                       _mm256_set1_epi16((short)ls)));
            const int delta = (qh & 0x8000) ? -1 : 1;
            sumi1 += ls * delta * (y[i].bsums[2 * sb] + y[i].bsums[2 * sb + 1]);
        }
        const float d = f16(x[i].d) * y[i].d;
        acc = add_block(acc, sumi, d);
        o = fmaf((float)sumi1, d, o);
    }
    *s = hsum_f32_8(acc) + o * 0.125f;
}

void tesk_vec_dot_iq1_m_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_iq1_m *x = (const block_iq1_m *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    for (int i = 0; i < n / QK_K; i++) {
        uint16_t sc[4];
        memcpy(sc, x[i].scales, 8);
        const tesk_fp16_t h = (tesk_fp16_t)((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) |
                                            ((sc[3] >> 12) << 12));
        __m256i sumi1 = _mm256_setzero_si256();
        __m256i sumi2 = _mm256_setzero_si256();
        for (int sb = 0; sb < QK_K / 32; sb++) {
            const uint8_t *idx = x[i].qs + 4 * sb;
            const int h0 = x[i].qh[2 * sb], h1 = x[i].qh[2 * sb + 1];
            const __m256i g =
                rows4(iq1s_grid[idx[0] | ((h0 << 8) & 0x700)], iq1s_grid[idx[1] | ((h0 << 4) & 0x700)],
                      iq1s_grid[idx[2] | ((h1 << 8) & 0x700)], iq1s_grid[idx[3] | ((h1 << 4) & 0x700)]);
            // -1 bytes for the groups whose delta is negative (bit 3 of their nibble).
            const __m256i delta =
                _mm256_or_si256(_mm256_set_epi64x((h1 & 0x80) ? -1 : 0, (h1 & 0x08) ? -1 : 0,
                                                  (h0 & 0x80) ? -1 : 0, (h0 & 0x08) ? -1 : 0),
                                ones);
            const int word = sc[sb / 2] >> (6 * (sb % 2));
            const __m256i scale = half_scales(2 * (word & 7) + 1, 2 * ((word >> 3) & 7) + 1);
            const __m256i q8 = load256(y[i].qs + 32 * sb);
            sumi1 = _mm256_add_epi32(sumi1, scaled_piece(_mm256_sign_epi8(g, g), q8, g, scale));
            sumi2 = _mm256_add_epi32(sumi2, scaled_piece(ones, q8, delta, scale));
        }
        const float d = y[i].d * f16(h);
        acc1 = add_block(acc1, sumi1, d);
        acc2 = add_block(acc2, sumi2, d);
    }
    *s = fmaf(hsum_f32_8(acc2), 0.125f, hsum_f32_8(acc1));
}

#else  // compat build: the slots run the portable forms

#define TESK_FORWARD_TO_GENERIC(name)                                                                    \
    void name(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) { \
        name##_generic(n, s, bs, x, bx, y, by, nrc);                                                     \
    }

TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq2_xxs_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq2_xs_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq2_s_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq3_xxs_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq3_s_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq1_s_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq1_m_q8_K)

#undef TESK_FORWARD_TO_GENERIC

#endif
