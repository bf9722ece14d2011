// Portable dot products of the lattice i-quants (iq2_xxs, iq2_xs, iq2_s,
// iq3_xxs, iq3_s, iq1_s, iq1_m) against q8_K activations: exact integer sums
// per super-block, then one single-precision scaling with every product
// rounded on its own, so both builds give the same bits. The five types with
// sign bytes share one loop; the two iq1 types share their group sums.
#include <string.h>

#include "quants-dot.h"
#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"

namespace {

inline float mulr(float a, float b) {
    return tesk_cpu_mul_unfused(a, b);
}

inline uint32_t read_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Sum over one group of 8 of magnitude x sign x activation.
inline int32_t group_sum(const uint8_t *mag, uint8_t signs, const int8_t *q8) {
    int32_t s = 0;
    for (int j = 0; j < 8; j++) s += (signs & (1u << j)) ? -mag[j] * q8[j] : mag[j] * q8[j];
    return s;
}

// What the shared loop needs of group g (0..31) of a super-block.
struct lattice_group {
    uint8_t mag[8];  // grid magnitudes of its 8 values
    uint8_t signs;   // bit j negates value j
    int ls;          // odd scale of its sub-block or half
};

// The sign-and-grid loop of the five types with unsigned grids and sign
// bytes: per super-block the exact sum over its 32 groups of ls x magnitude x
// sign x activation, then one rounded scaling by d_x x d_y.
template <class Block, class Decode>
inline float grid_sign_dot(int n, const void *vx, const void *vy, Decode decode) {
    const Block *x = (const Block *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int g = 0; g < QK_K / 8; g++, q8 += 8) {
            const lattice_group grp = decode(x[i], g);
            bsum += grp.ls * group_sum(grp.mag, grp.signs, q8);
        }
        sumf += mulr((float)bsum, TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d);
    }
    return sumf;
}

// Two 4-byte grid rows as the 8 magnitudes of a group.
inline void two_rows(uint8_t *mag, uint32_t lo, uint32_t hi) {
    memcpy(mag, &lo, 4);
    memcpy(mag + 4, &hi, 4);
}

// Scale of group g in the types with one 4-bit code per 16 values.
inline int half_scale(const uint8_t *scales, int g) {
    return 2 * ((scales[g / 4] >> (g % 4 < 2 ? 0 : 4)) & 15) + 1;
}

// Sum over one iq1 group of grid value x activation, and of the activations.
inline void iq1_group_sums(uint64_t row, const int8_t *q8, int32_t &grid_sum, int32_t &ysum) {
    int8_t e[8];
    memcpy(e, &row, 8);
    for (int j = 0; j < 8; j++) {
        grid_sum += e[j] * q8[j];
        ysum += q8[j];
    }
}

}  // namespace

void tesk_vec_dot_iq2_xxs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy,
                                       size_t, int) {
    *s = 0.125f * grid_sign_dot<block_iq2_xxs>(n, vx, vy, [](const block_iq2_xxs &b, int g) {
             // Per 32 values: 4 grid index bytes, then the sign/scale word.
             const uint8_t *rec = (const uint8_t *)b.qs + 8 * (g / 4);
             const uint32_t w = read_u32(rec + 4);
             lattice_group grp;
             memcpy(grp.mag, &iq2xxs_grid[rec[g % 4]], 8);
             grp.signs = ksigns[(w >> (7 * (g % 4))) & 127];
             grp.ls = 2 * (int)(w >> 28) + 1;
             return grp;
         });
}

void tesk_vec_dot_iq2_xs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                      int) {
    *s = 0.125f * grid_sign_dot<block_iq2_xs>(n, vx, vy, [](const block_iq2_xs &b, int g) {
             const uint16_t q = b.qs[g];
             lattice_group grp;
             memcpy(grp.mag, &iq2xs_grid[q & 511], 8);
             grp.signs = ksigns[q >> 9];
             grp.ls = half_scale(b.scales, g);
             return grp;
         });
}

void tesk_vec_dot_iq2_s_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    *s = 0.125f * grid_sign_dot<block_iq2_s>(n, vx, vy, [](const block_iq2_s &b, int g) {
             const int index = b.qs[g] | (((b.qh[g / 4] >> (2 * (g % 4))) & 3) << 8);
             lattice_group grp;
             memcpy(grp.mag, &iq2s_grid[index], 8);
             grp.signs = b.qs[32 + g];
             grp.ls = half_scale(b.scales, g);
             return grp;
         });
}

void tesk_vec_dot_iq3_xxs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy,
                                       size_t, int) {
    *s = 0.25f * grid_sign_dot<block_iq3_xxs>(n, vx, vy, [](const block_iq3_xxs &b, int g) {
             const uint32_t w = read_u32(b.qs + 64 + 4 * (g / 4));
             lattice_group grp;
             two_rows(grp.mag, iq3xxs_grid[b.qs[2 * g]], iq3xxs_grid[b.qs[2 * g + 1]]);
             grp.signs = ksigns[(w >> (7 * (g % 4))) & 127];
             grp.ls = 2 * (int)(w >> 28) + 1;
             return grp;
         });
}

void tesk_vec_dot_iq3_s_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    *s = grid_sign_dot<block_iq3_s>(n, vx, vy, [](const block_iq3_s &b, int g) {
        const int qh = b.qh[g / 4] >> (2 * (g % 4));
        lattice_group grp;
        two_rows(grp.mag, iq3s_grid[b.qs[2 * g] | ((qh & 1) << 8)],
                 iq3s_grid[b.qs[2 * g + 1] | ((qh & 2) << 7)]);
        grp.signs = b.signs[g];
        grp.ls = 2 * ((b.scales[g / 8] >> (4 * ((g / 4) % 2))) & 15) + 1;
        return grp;
    });
}

void tesk_vec_dot_iq1_s_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_iq1_s *x = (const block_iq1_s *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const int8_t *q8 = y[i].qs;
        int32_t sumi = 0, sumi1 = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            const uint16_t qh = x[i].qh[sb];
            const int ls = 2 * ((qh >> 12) & 7) + 1;
            int32_t lsum = 0, ysum = 0;  // the activation sums come from bsums below
            for (int l = 0; l < 4; l++, q8 += 8)
                iq1_group_sums(iq1s_grid[x[i].qs[4 * sb + l] | (((qh >> (3 * l)) & 7) << 8)], q8, lsum, ysum);
            sumi += ls * lsum;
            const int delta = (qh & 0x8000) ? -1 : 1;
            sumi1 += ls * delta * (y[i].bsums[2 * sb] + y[i].bsums[2 * sb + 1]);
        }
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        sumf += mulr((float)sumi + mulr(0.125f, (float)sumi1), d);
    }
    *s = sumf;
}

void tesk_vec_dot_iq1_m_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_iq1_m *x = (const block_iq1_m *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        uint16_t sc[4];
        memcpy(sc, x[i].scales, 8);
        const tesk_fp16_t h = (tesk_fp16_t)((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) |
                                            ((sc[3] >> 12) << 12));
        const int8_t *q8 = y[i].qs;
        int32_t sumi1 = 0, sumi2 = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            for (int half = 0; half < 2; half++) {
                const int ls = 2 * ((sc[sb / 2] >> (6 * (sb % 2) + 3 * half)) & 7) + 1;
                int32_t grid_sum = 0, delta_sum = 0;
                for (int k = 0; k < 2; k++, q8 += 8) {
                    const int l = 2 * half + k;
                    const int hb = x[i].qh[2 * sb + l / 2] >> (4 * (l % 2));
                    int32_t ysum = 0;
                    iq1_group_sums(iq1s_grid[x[i].qs[4 * sb + l] | ((hb & 7) << 8)], q8, grid_sum, ysum);
                    delta_sum += (hb & 8) ? -ysum : ysum;
                }
                sumi1 += ls * grid_sum;
                sumi2 += ls * delta_sum;
            }
        }
        const float d = y[i].d * TESK_CPU_FP16_TO_FP32(h);
        sumf += mulr((float)sumi1 + mulr(0.125f, (float)sumi2), d);
    }
    *s = sumf;
}
