// Portable dot products of the lattice i-quants (iq2_xxs, iq2_xs, iq2_s,
// iq3_xxs, iq3_s, iq1_s, iq1_m) against q8_K activations: exact integer sums
// per super-block, then one single-precision scaling with every product
// rounded on its own, so both builds give the same bits.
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

}  // namespace

void tesk_vec_dot_iq2_xxs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy,
                                       size_t, int) {
    const block_iq2_xxs *x = (const block_iq2_xxs *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        const uint8_t *rec = (const uint8_t *)x[i].qs;
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int sb = 0; sb < QK_K / 32; sb++, rec += 8) {
            const uint32_t w1 = read_u32(rec + 4);
            const int ls = 2 * (int)(w1 >> 28) + 1;
            int32_t sumi = 0;
            for (int l = 0; l < 4; l++, q8 += 8)
                sumi += group_sum((const uint8_t *)&iq2xxs_grid[rec[l]], ksigns[(w1 >> (7 * l)) & 127], q8);
            bsum += ls * sumi;
        }
        sumf += mulr((float)bsum, d);
    }
    *s = 0.125f * sumf;
}

void tesk_vec_dot_iq2_xs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                      int) {
    const block_iq2_xs *x = (const block_iq2_xs *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            for (int l = 0; l < 4; l++, q8 += 8) {
                const int ls = 2 * ((x[i].scales[sb] >> (l < 2 ? 0 : 4)) & 15) + 1;
                const uint16_t q = x[i].qs[4 * sb + l];
                bsum += ls * group_sum((const uint8_t *)&iq2xs_grid[q & 511], ksigns[q >> 9], q8);
            }
        }
        sumf += mulr((float)bsum, d);
    }
    *s = 0.125f * sumf;
}

void tesk_vec_dot_iq2_s_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_iq2_s *x = (const block_iq2_s *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            for (int l = 0; l < 4; l++, q8 += 8) {
                const int ls = 2 * ((x[i].scales[sb] >> (l < 2 ? 0 : 4)) & 15) + 1;
                const int index = x[i].qs[4 * sb + l] | (((x[i].qh[sb] >> (2 * l)) & 3) << 8);
                bsum += ls * group_sum((const uint8_t *)&iq2s_grid[index], x[i].qs[32 + 4 * sb + l], q8);
            }
        }
        sumf += mulr((float)bsum, d);
    }
    *s = 0.125f * sumf;
}

void tesk_vec_dot_iq3_xxs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy,
                                       size_t, int) {
    const block_iq3_xxs *x = (const block_iq3_xxs *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            const uint32_t w = read_u32(x[i].qs + 64 + 4 * sb);
            const int ls = 2 * (int)(w >> 28) + 1;
            int32_t sumi = 0;
            for (int l = 0; l < 4; l++, q8 += 8) {
                uint8_t mag[8];
                memcpy(mag, &iq3xxs_grid[x[i].qs[8 * sb + 2 * l]], 4);
                memcpy(mag + 4, &iq3xxs_grid[x[i].qs[8 * sb + 2 * l + 1]], 4);
                sumi += group_sum(mag, ksigns[(w >> (7 * l)) & 127], q8);
            }
            bsum += ls * sumi;
        }
        sumf += mulr((float)bsum, d);
    }
    *s = 0.25f * sumf;
}

void tesk_vec_dot_iq3_s_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_iq3_s *x = (const block_iq3_s *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        const float d = TESK_CPU_FP16_TO_FP32(x[i].d) * y[i].d;
        const int8_t *q8 = y[i].qs;
        int32_t bsum = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            const int ls = 2 * ((x[i].scales[sb / 2] >> (4 * (sb % 2))) & 15) + 1;
            int32_t sumi = 0;
            for (int l = 0; l < 4; l++, q8 += 8) {
                const int i0 = x[i].qs[8 * sb + 2 * l] | (((x[i].qh[sb] >> (2 * l)) & 1) << 8);
                const int i1 = x[i].qs[8 * sb + 2 * l + 1] | (((x[i].qh[sb] >> (2 * l + 1)) & 1) << 8);
                uint8_t mag[8];
                memcpy(mag, &iq3s_grid[i0], 4);
                memcpy(mag + 4, &iq3s_grid[i1], 4);
                sumi += group_sum(mag, x[i].signs[4 * sb + l], q8);
            }
            bsum += ls * sumi;
        }
        sumf += mulr((float)bsum, d);
    }
    *s = sumf;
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
            int32_t lsum = 0;
            for (int l = 0; l < 4; l++, q8 += 8) {
                const int8_t *row =
                    (const int8_t *)&iq1s_grid[x[i].qs[4 * sb + l] | (((qh >> (3 * l)) & 7) << 8)];
                for (int j = 0; j < 8; j++) lsum += row[j] * q8[j];
            }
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
                    const int8_t *row = (const int8_t *)&iq1s_grid[x[i].qs[4 * sb + l] | ((hb & 7) << 8)];
                    int32_t ysum = 0;
                    for (int j = 0; j < 8; j++) {
                        grid_sum += row[j] * q8[j];
                        ysum += q8[j];
                    }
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
