// Portable dot products of the quantized weight types against q8_0, q8_1 and
// q8_K activations. They fix the arithmetic: exact 32-bit integer sums per
// block, then single-precision scaling with every product rounded on its own,
// so they give the same bits in both builds.
#include "quants-dot.h"

#include "tesk-quants-k.h"
#include "tesk-quants.h"

namespace {

// Products that feed an addition go through here, or the AVX2 build would
// fuse them and the two builds would disagree.
inline float mulr(float a, float b) {
    return tesk_cpu_mul_unfused(a, b);
}

inline float f16(tesk_fp16_t h) {
    return TESK_CPU_FP16_TO_FP32(h);
}

inline uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Value i of a 32-value nibble block: low nibbles first, then high nibbles.
inline int nibble(const uint8_t *qs, int i) {
    // Example: i=5 reads the low nibble of qs[5], and i=20 reads the high nibble of qs[4].
    return i < 16 ? (qs[i] & 0x0F) : (qs[i - 16] >> 4);
}

// The 5-bit code of value i of a q5 block (0..31).
inline int nibble5(const uint8_t *qs, uint32_t qh, int i) {
    // Bit i of qh becomes bit 4 of the code, so codes span 0..31.
    return nibble(qs, i) | (int)(((qh >> i) & 1u) << 4);
}

// Base-3 digit of a tq1_0 byte taken to the given power of three.
inline int trit(uint8_t byte, int power) {
    // Multiplying by the power wraps modulo 256 and moves the wanted digit to the top. Then 3·t
    // shifted right by 8 reads it as 0..2. Example: byte 200 and power 1 give t=200, and 600 >> 8
    // = 2.
    const uint8_t t = (uint8_t)(byte * power);
    return (3 * t) >> 8;
}

// Powers that trit uses to select digits 0 through 4 of a byte.
const int kPow3[5] = {1, 3, 9, 27, 81};

// Code of value v of a 256-value block of 2-bit codes (q2_K, q3_K low bits, tq2_0).
inline int code2(const uint8_t *qs, int v) {
    // Each 128-value half uses 32 bytes. Within a half, v%32 picks the byte and (v%128)/32 picks
    // the 2-bit field. Examples: v=100 reads qs[4] bits 6-7, and v=130 reads qs[34] bits 0-1.
    return (qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
}

}  // namespace

// ---- 32-value blocks against q8_0 / q8_1 --------------------------------------------------

void tesk_vec_dot_q4_0_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q4_0 *x = (const block_q4_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    // nb truncates, so any tail shorter than a block is ignored; callers pass multiples of the
    // block size.
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        int32_t sumi = 0;
        // Codes 0..15 are centred to −8..7; 32 such products against int8 activations stay well
        // within int32.
        for (int i = 0; i < QK8_0; i++) sumi += (nibble(x[ib].qs, i) - 8) * y[ib].qs[i];
        // The integer sum times d_x rounds normally. The product with d_y goes through mulr, so it
        // is not fused into the addition.
        sumf += mulr((float)sumi * f16(x[ib].d), f16(y[ib].d));
    }
    *s = sumf;
}

void tesk_vec_dot_q4_1_q8_1_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q4_1 *x = (const block_q4_1 *)vx;
    const block_q8_1 *y = (const block_q8_1 *)vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        int32_t sumi = 0;
        for (int i = 0; i < QK8_1; i++) sumi += nibble(x[ib].qs, i) * y[ib].qs[i];
        // q4_1 codes stay unsigned 0..15. The block minimum m enters through y's s field, so each
        // block adds d_x·d_y·Σq·y + m·s, each product rounded alone.
        const float scaled = mulr((float)sumi, f16(x[ib].d) * f16(y[ib].d));
        const float offset = mulr(f16(x[ib].m), f16(y[ib].s));
        sumf += scaled + offset;
    }
    *s = sumf;
}

void tesk_vec_dot_q5_0_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q5_0 *x = (const block_q5_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        // qh is copied byte-wise because the byte array may not be 4-byte aligned.
        const uint32_t qh = read_u32(x[ib].qh);
        int32_t sumi = 0;
        // Codes 0..31 are centred to −16..15.
        for (int i = 0; i < QK8_0; i++) sumi += (nibble5(x[ib].qs, qh, i) - 16) * y[ib].qs[i];
        sumf += mulr(f16(x[ib].d) * f16(y[ib].d), (float)sumi);
    }
    *s = sumf;
}

void tesk_vec_dot_q5_1_q8_1_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q5_1 *x = (const block_q5_1 *)vx;
    const block_q8_1 *y = (const block_q8_1 *)vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        const uint32_t qh = read_u32(x[ib].qh);
        int32_t sumi = 0;
        for (int i = 0; i < QK8_1; i++) sumi += nibble5(x[ib].qs, qh, i) * y[ib].qs[i];
        const float scaled = mulr((float)sumi, f16(x[ib].d) * f16(y[ib].d));
        const float offset = mulr(f16(x[ib].m), f16(y[ib].s));
        sumf += scaled + offset;
    }
    *s = sumf;
}

void tesk_vec_dot_q8_0_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q8_0 *x = (const block_q8_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        int32_t sumi = 0;
        for (int i = 0; i < QK8_0; i++) sumi += x[ib].qs[i] * y[ib].qs[i];
        sumf += mulr(f16(x[ib].d) * f16(y[ib].d), (float)sumi);
    }
    *s = sumf;
}

// ---- 64- and 128-value blocks spanning several q8_0 blocks -------------------------------

void tesk_vec_dot_q1_0_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q1_0 *x = (const block_q1_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    // Each q1_0 block spans QK1_0/QK8_0 q8_0 blocks with separate scales. Partial sums are
    // therefore scaled per q8_0 block, and the q1_0 scale is applied last.
    const int nb = n / QK1_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        float t = 0.0f;
        for (int k = 0; k < QK1_0 / QK8_0; k++) {
            const block_q8_0 *yb = &y[ib * (QK1_0 / QK8_0) + k];
            int32_t sumi = 0;
            for (int i = 0; i < QK8_0; i++) {
                const int v = QK8_0 * k + i;
                // A set bit (bit v%8 of byte v/8) adds the activation, and a clear bit subtracts
                // it.
                sumi += ((x[ib].qs[v / 8] >> (v % 8)) & 1) ? yb->qs[i] : -yb->qs[i];
            }
            t += mulr((float)sumi, f16(yb->d));
        }
        sumf += mulr(f16(x[ib].d), t);
    }
    *s = sumf;
}

void tesk_vec_dot_q2_0_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q2_0 *x = (const block_q2_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK2_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        float t = 0.0f;
        for (int k = 0; k < QK2_0 / QK8_0; k++) {
            const block_q8_0 *yb = &y[ib * (QK2_0 / QK8_0) + k];
            int32_t sumi = 0;
            for (int i = 0; i < QK8_0; i++) {
                const int v = QK8_0 * k + i;
                // Four 2-bit codes per byte, value v%4 at bits 2·(v%4); subtracting 1 maps each
                // code to −1..2.
                sumi += (((x[ib].qs[v / 4] >> (2 * (v % 4))) & 3) - 1) * yb->qs[i];
            }
            t += mulr((float)sumi, f16(yb->d));
        }
        sumf += mulr(t, f16(x[ib].d));
    }
    *s = sumf;
}

void tesk_vec_dot_mxfp4_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_mxfp4 *x = (const block_mxfp4 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK_MXFP4;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        int32_t sumi = 0;
        for (int i = 0; i < QK_MXFP4; i++) sumi += kvalues_mxfp4[nibble(x[ib].qs, i)] * y[ib].qs[i];
        // Integer magnitudes from kvalues_mxfp4 are scaled by the block's shared e8m0 exponent
        // through the halving conversion.
        sumf += mulr(tesk_e8m0_to_fp32_half(x[ib].e) * f16(y[ib].d), (float)sumi);
    }
    *s = sumf;
}

void tesk_vec_dot_nvfp4_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_nvfp4 *x = (const block_nvfp4 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK_NVFP4;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        for (int k = 0; k < QK_NVFP4 / QK_NVFP4_SUB; k++) {
            // The indexing takes 16 values per sub-block, so each 32-value q8_0 block covers two
            // sub-blocks: k/2 picks the block and k%2 picks its half. Within a sub-block, the 8
            // low nibbles pair with activations 0..7 and the high nibbles with 8..15.
            const block_q8_0 *yb = &y[2 * ib + k / 2];
            const uint8_t *q = x[ib].qs + 8 * k;
            const int8_t *yq = yb->qs + 16 * (k % 2);
            int32_t sumi = 0;
            for (int j = 0; j < 8; j++) {
                sumi += kvalues_mxfp4[q[j] & 0x0F] * yq[j];
                sumi += kvalues_mxfp4[q[j] >> 4] * yq[j + 8];
            }
            // The sub-block scale is an unsigned e4m3 value, halved. Each sub-block adds its own
            // rounded product to sumf.
            const float scale = 0.5f * tesk_ue4m3_to_fp32(x[ib].sc[k]);
            sumf += mulr(scale * f16(yb->d), (float)sumi);
        }
    }
    *s = sumf;
}

// ---- super-blocks against q8_K -----------------------------------------------------------

void tesk_vec_dot_q2_K_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q2_K *x = (const block_q2_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int32_t isum = 0;
        int32_t summs = 0;
        // Sixteen groups of 16 values. The low nibble of scales[g] weights the group's code sum.
        // The high nibble weights the precomputed activation sum bsums[g], forming the minimum
        // term that is subtracted at the end.
        for (int g = 0; g < QK_K / 16; g++) {
            int32_t sumg = 0;
            for (int v = 16 * g; v < 16 * g + 16; v++) sumg += code2(x[i].qs, v) * y[i].qs[v];
            isum += (x[i].scales[g] & 0x0F) * sumg;
            summs += (x[i].scales[g] >> 4) * y[i].bsums[g];
        }
        const float dall = f16(x[i].d) * y[i].d;
        const float dmin = f16(x[i].dmin) * y[i].d;
        // The scale and minimum terms are rounded separately before the subtraction.
        sumf += mulr(dall, (float)isum) - mulr(dmin, (float)summs);
    }
    *s = sumf;
}

// q3_K and q6_K: per super-block eight integer lanes (value v goes to lane
// v % 8), each group's sum scaled by its signed scale.
void tesk_vec_dot_q3_K_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q3_K *x = (const block_q3_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    // One float accumulator per lane across all super-blocks. Lanes are added in order 0..7 only
    // at the end, which fixes the summation order.
    float t[8] = {};
    for (int i = 0; i < nb; i++) {
        int32_t a[8] = {};
        for (int g = 0; g < QK_K / 16; g++) {
            // Scale codes are centred to −32..31.
            const int scale = q3_K_scale_code(x[i].scales, g) - 32;
            int32_t lane[8] = {};
            for (int v = 16 * g; v < 16 * g + 16; v++) {
                // The high bit is bit v/32 of hmask[v%32]. A clear bit subtracts 4 from the 2-bit
                // code, so codes span −4..3.
                const int high = (x[i].hmask[v % 32] >> (v / 32)) & 1;
                const int q = code2(x[i].qs, v) - (high ? 0 : 4);
                lane[v % 8] += q * y[i].qs[v];
            }
            for (int l = 0; l < 8; l++) a[l] += scale * lane[l];
        }
        const float d = f16(x[i].d) * y[i].d;
        for (int l = 0; l < 8; l++) t[l] += mulr(d, (float)a[l]);
    }
    float sumf = 0.0f;
    for (int l = 0; l < 8; l++) sumf += t[l];
    *s = sumf;
}

// q4_K and q5_K share the lane layout; code(x, v) gives the unsigned code.
namespace {

template <typename Block, typename Code>
float dot_q45_K(const Block *x, const block_q8_K *y, int nb, Code code) {
    // Same lane scheme as q3_K. r collects the minimum terms and starts the final sum before lanes
    // 0..7 are added.
    float t[8] = {};
    float r = 0.0f;
    for (int i = 0; i < nb; i++) {
        int32_t a[8] = {};
        int32_t mins = 0;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            uint8_t sc, m;
            // Each 32-value sub-block has a scale sc and a minimum m. The minimum multiplies the
            // sub-block's two 16-value activation sums.
            q4_K_scale_min(x[i].scales, sb, &sc, &m);
            int32_t lane[8] = {};
            for (int v = 32 * sb; v < 32 * sb + 32; v++) lane[v % 8] += code(x[i], v) * y[i].qs[v];
            for (int l = 0; l < 8; l++) a[l] += sc * lane[l];
            mins += m * (y[i].bsums[2 * sb] + y[i].bsums[2 * sb + 1]);
        }
        const float d = f16(x[i].d) * y[i].d;
        for (int l = 0; l < 8; l++) t[l] += mulr(d, (float)a[l]);
        // The minimum term is subtracted once per super-block, with its own rounding.
        r -= mulr(f16(x[i].dmin) * y[i].d, (float)mins);
    }
    float sumf = r;
    for (int l = 0; l < 8; l++) sumf += t[l];
    return sumf;
}

// Nibble of value v of a 256-value q4_K / q5_K block: 64-value groups, low nibbles first.
inline int nibble_k(const uint8_t *qs, int v) {
    // Each 64 values share 32 bytes: the first 32 values use the low nibbles and the next 32 the
    // high. Example: v=100 gives w=36, so the high nibble of qs[36].
    const int w = v % 64;
    const uint8_t b = qs[32 * (v / 64) + w % 32];
    return w < 32 ? (b & 0x0F) : (b >> 4);
}

}  // namespace

void tesk_vec_dot_q4_K_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    *s = dot_q45_K((const block_q4_K *)vx, (const block_q8_K *)vy, n / QK_K,
                   [](const block_q4_K &b, int v) { return nibble_k(b.qs, v); });
}

void tesk_vec_dot_q5_K_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    *s = dot_q45_K((const block_q5_K *)vx, (const block_q8_K *)vy, n / QK_K, [](const block_q5_K &b, int v) {
        // The fifth bit comes from bit v/32 of qh[v%32], giving codes 0..31.
        return nibble_k(b.qs, v) | (((b.qh[v % 32] >> (v / 32)) & 1) << 4);
    });
}

void tesk_vec_dot_q6_K_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                    int) {
    const block_q6_K *x = (const block_q6_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    float t[8] = {};
    for (int i = 0; i < nb; i++) {
        int32_t a[8] = {};
        for (int g = 0; g < QK_K / 16; g++) {
            int32_t lane[8] = {};
            for (int v = 16 * g; v < 16 * g + 16; v++) {
                // v splits into half h (128 values), quarter k and position l. Byte ql[64h +
                // 32(k%2) + l] gives the low 4 bits (low nibble when k<2), and bits 2k..2k+1 of
                // qh[32h + l] give the top 2. Example: v=200 gives h=1, k=2, l=8, reading the high
                // nibble of ql[72] and bits 4-5 of qh[40].
                const int h = v / 128, k = (v % 128) / 32, l = v % 32;
                const uint8_t lb = x[i].ql[64 * h + 32 * (k % 2) + l];
                const int low = k < 2 ? (lb & 0x0F) : (lb >> 4);
                const int high = (x[i].qh[32 * h + l] >> (2 * k)) & 3;
                // Six-bit codes are centred to −32..31.
                lane[v % 8] += ((low | (high << 4)) - 32) * y[i].qs[v];
            }
            for (int l = 0; l < 8; l++) a[l] += x[i].scales[g] * lane[l];
        }
        const float d = f16(x[i].d) * y[i].d;
        for (int l = 0; l < 8; l++) t[l] += mulr(d, (float)a[l]);
    }
    float sumf = 0.0f;
    for (int l = 0; l < 8; l++) sumf += t[l];
    *s = sumf;
}

void tesk_vec_dot_tq1_0_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_tq1_0 *x = (const block_tq1_0 *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int32_t sumi = 0;
        for (int v = 0; v < QK_K; v++) {
            int digit;
            // Values 0..159 take five digits from each of qs[0..31], with v/32 choosing the power.
            // Values 160..239 take five digits from qs[32..47]. Values 240..255 take four digits
            // from qh[0..3]. Each digit 0..2 is then centred to −1..1.
            if (v < 160) {
                digit = trit(x[i].qs[v % 32], kPow3[v / 32]);
            } else if (v < 240) {
                digit = trit(x[i].qs[32 + (v - 160) % 16], kPow3[(v - 160) / 16]);
            } else {
                digit = trit(x[i].qh[(v - 240) % 4], kPow3[(v - 240) / 4]);
            }
            sumi += (digit - 1) * y[i].qs[v];
        }
        sumf += mulr((float)sumi, f16(x[i].d) * y[i].d);
    }
    *s = sumf;
}

void tesk_vec_dot_tq2_0_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                     int) {
    const block_tq2_0 *x = (const block_tq2_0 *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int32_t sumi = 0;
        // Same 2-bit layout as q2_K, centred to −1..2.
        for (int v = 0; v < QK_K; v++) sumi += (code2(x[i].qs, v) - 1) * y[i].qs[v];
        sumf += mulr(f16(x[i].d) * y[i].d, (float)sumi);
    }
    *s = sumf;
}

// ---- non-linear 4-bit types -------------------------------------------------------------

void tesk_vec_dot_iq4_nl_q8_0_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                      int) {
    const block_iq4_nl *x = (const block_iq4_nl *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK4_NL;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        int32_t sumi = 0;
        // Each nibble indexes the non-linear table kvalues_iq4nl instead of being used as a value.
        for (int i = 0; i < QK4_NL; i++) sumi += kvalues_iq4nl[nibble(x[ib].qs, i)] * y[ib].qs[i];
        sumf += mulr((float)sumi, f16(x[ib].d) * f16(y[ib].d));
    }
    *s = sumf;
}

void tesk_vec_dot_iq4_xs_q8_K_generic(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t,
                                      int) {
    const block_iq4_xs *x = (const block_iq4_xs *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float d = f16(x[i].d) * y[i].d;
        for (int sb = 0; sb < QK_K / 32; sb++) {
            // The 6-bit sub-block scale takes its low 4 bits from nibble sb%2 of scales_l[sb/2]
            // and its top 2 bits from bits 2sb..2sb+1 of scales_h. It is centred by subtracting
            // 32.
            const int low = (x[i].scales_l[sb / 2] >> (4 * (sb % 2))) & 0x0F;
            const int ls = low | (((x[i].scales_h >> (2 * sb)) & 3) << 4);
            int32_t sumi = 0;
            for (int j = 0; j < 32; j++)
                sumi += kvalues_iq4nl[nibble(x[i].qs + 16 * sb, j)] * y[i].qs[32 * sb + j];
            // Each of the eight sub-blocks adds its own rounded product to sumf.
            sumf += mulr((float)sumi, (float)(ls - 32) * d);
        }
    }
    *s = sumf;
}
