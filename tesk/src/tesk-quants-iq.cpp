// Converters of the lattice i-quants: the dequantizers of all seven types and
// the importance-weighted quantizers of the 2-bit types (iq2_xxs, iq2_xs,
// iq2_s), which fit each group of 8 values to a point of the type's grid.
#include "tesk-quants-iq.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Copying through memcpy reads a 32-bit word from any byte offset without an unaligned or
// type-punned access.
inline uint32_t read_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Exposes the 8 bytes of a 64-bit grid row in memory order. Byte j becomes the magnitude of value
// j in put_group.
inline const uint8_t *grid_bytes(const uint64_t &row) {
    return (const uint8_t *)&row;
}

// Eight values from one grid row, scale db, negated where the sign byte has a bit set.
inline void put_group(float *y, const uint8_t *row, float db, uint8_t signs) {
    // Bit j of signs applies to value j. For example, signs 0x05 negates y[0] and y[2].
    for (int j = 0; j < 8; j++) y[j] = db * row[j] * (signs & (1u << j) ? -1.0f : 1.0f);
}

}  // namespace

extern "C" {

// Per QK_K block there is one fp16 d, then QK_K/32 records of 8 bytes. Bytes 0..3 are indices into
// iq2_grid_256. Bytes 4..7 form a word whose top 4 bits give the scale code and whose four 7-bit
// fields pick sign patterns. A k that is not a multiple of QK_K leaves its tail unwritten.
void tesk_dequantize_row_iq2_xxs(const void *vx, float *y, int64_t k) {
    const block_iq2_xxs *x = (const block_iq2_xxs *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        const uint8_t *rec = (const uint8_t *)x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ib++, rec += 8) {
            const uint32_t w = read_u32(rec + 4);
            // The scale is (code + 0.5)·d/4. For example, code 15 gives 3.875·d and code 0 gives
            // 0.125·d.
            const float db = ((float)(w >> 28) + 0.5f) * d * 0.25f;
            // Group l uses bits 7l..7l+6 of w, so the four groups fill bits 0..27 and leave bits
            // 28..31 for the scale.
            for (int l = 0; l < 4; l++, y += 8)
                put_group(y, grid_bytes(iq2_grid_256[rec[l]]), db, iq2_sign_patterns[(w >> (7 * l)) & 127]);
        }
    }
}

// Each 16-bit code holds a 9-bit index into iq2_grid_512 in its low bits and a 7-bit sign-pattern
// index above. The scale nibbles are packed two per byte, with one nibble covering 16 values.
void tesk_dequantize_row_iq2_xs(const void *vx, float *y, int64_t k) {
    const block_iq2_xs *x = (const block_iq2_xs *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        for (int g = 0; g < QK_K / 8; g++, y += 8) {
            // Groups 0-1 take the low nibble of scales[0], groups 2-3 the high nibble, and so on.
            // For example, g = 6 reads scales[1] >> 4.
            const int code = (x[i].scales[g / 4] >> (4 * ((g / 2) % 2))) & 15;
            const float db = ((float)code + 0.5f) * d * 0.25f;
            const uint16_t q = x[i].qs[g];
            put_group(y, grid_bytes(iq2_grid_512[q & 511]), db, iq2_sign_patterns[q >> 9]);
        }
    }
}

// The index is 10 bits: 8 bits from qs[g] and 2 bits from qh[g/4] at bit 2·(g%4). The signs are
// whole bytes at qs[32+g], not pattern indices, so any count of negatives can be stored.
void tesk_dequantize_row_iq2_s(const void *vx, float *y, int64_t k) {
    const block_iq2_s *x = (const block_iq2_s *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        for (int g = 0; g < QK_K / 8; g++, y += 8) {
            const int code = (x[i].scales[g / 4] >> (4 * ((g / 2) % 2))) & 15;
            const float db = ((float)code + 0.5f) * d * 0.25f;
            const int index = x[i].qs[g] | (((x[i].qh[g / 4] >> (2 * (g % 4))) & 3) << 8);
            put_group(y, grid_bytes(iq2_grid_1024[index]), db, x[i].qs[32 + g]);
        }
    }
}

// qs holds 64 index bytes, two per group of 8, followed at offset 64 by one 32-bit word per 32
// values. That word has the four 7-bit sign fields and a scale nibble on top. The scale uses d/2
// rather than the d/4 of the 2-bit types.
void tesk_dequantize_row_iq3_xxs(const void *vx, float *y, int64_t k) {
    const block_iq3_xxs *x = (const block_iq3_xxs *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        for (int b = 0; b < QK_K / 32; b++) {
            const uint32_t w = read_u32(x[i].qs + 64 + 4 * b);
            const float db = ((float)(w >> 28) + 0.5f) * d * 0.5f;
            for (int g = 0; g < 4; g++, y += 8) {
                const uint8_t s = iq2_sign_patterns[(w >> (7 * g)) & 127];
                // Each iq3 grid entry gives 4 magnitudes, and two entries side by side make one
                // group of 8.
                const uint32_t lo = iq3_grid_256[x[i].qs[8 * b + 2 * g]];
                const uint32_t hi = iq3_grid_256[x[i].qs[8 * b + 2 * g + 1]];
                uint8_t row[8];
                memcpy(row, &lo, 4);
                memcpy(row + 4, &hi, 4);
                put_group(y, row, db, s);
            }
        }
    }
}

// The 9-bit index takes its ninth bit from qh[b]. The sub-scales are odd multiples of d: for
// example, ls = 7 gives 15·d. The signs are stored as whole bytes.
void tesk_dequantize_row_iq3_s(const void *vx, float *y, int64_t k) {
    const block_iq3_s *x = (const block_iq3_s *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        for (int b = 0; b < QK_K / 32; b++) {
            const int ls = (x[i].scales[b / 2] >> (4 * (b % 2))) & 15;
            const float db = (float)(2 * ls + 1) * d;
            for (int g = 0; g < 4; g++, y += 8) {
                const int i0 = x[i].qs[8 * b + 2 * g] | (((x[i].qh[b] >> (2 * g)) & 1) << 8);
                const int i1 = x[i].qs[8 * b + 2 * g + 1] | (((x[i].qh[b] >> (2 * g + 1)) & 1) << 8);
                uint8_t row[8];
                memcpy(row, &iq3_grid_512[i0], 4);
                memcpy(row + 4, &iq3_grid_512[i1], 4);
                put_group(y, row, db, x[i].signs[4 * b + g]);
            }
        }
    }
}

// In each 16-bit qh word, bits 0..11 hold three high index bits per group, bits 12..14 a 3-bit
// scale and bit 15 the sign of the ±1/8 delta. Grid bytes are signed, and each output is (grid
// value + delta)·dl.
void tesk_dequantize_row_iq1_s(const void *vx, float *y, int64_t k) {
    const block_iq1_s *x = (const block_iq1_s *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = tesk_fp16_to_fp32(x[i].d);
        for (int b = 0; b < QK_K / 32; b++) {
            const uint16_t word = x[i].qh[b];
            const float dl = (float)(2 * ((word >> 12) & 7) + 1) * d;
            const float delta = (word & 0x8000) ? -0.125f : 0.125f;
            for (int g = 0; g < 4; g++, y += 8) {
                // Group g takes bits 3g..3g+2: for example, g = 2 uses bits 6..8 as index bits
                // 8..10.
                const int index = x[i].qs[4 * b + g] | (((word >> (3 * g)) & 7) << 8);
                const int8_t *row = (const int8_t *)&iq1_grid_2048[index];
                for (int j = 0; j < 8; j++) y[j] = ((float)row[j] + delta) * dl;
            }
        }
    }
}

// The fp16 block scale is not stored in one piece. Its four nibbles sit in the top 4 bits of the
// four 16-bit scale words, and the low 12 bits of each word hold four 3-bit sub-scales of 16
// values each.
void tesk_dequantize_row_iq1_m(const void *vx, float *y, int64_t k) {
    const block_iq1_m *x = (const block_iq1_m *)vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        uint16_t sc[4];
        memcpy(sc, x[i].scales, 8);
        // sc[0] bits 12..15 become bits 0..3 of h, sc[1] gives bits 4..7, sc[2] bits 8..11 and
        // sc[3] bits 12..15.
        const tesk_fp16_t h = (tesk_fp16_t)((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) |
                                            ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
        const float d = tesk_fp16_to_fp32(h);
        for (int t = 0; t < QK_K / 16; t++) {
            const int ls = (sc[t / 4] >> (3 * (t % 4))) & 7;
            const float dl = (float)(2 * ls + 1) * d;
            for (int g = 0; g < 2; g++, y += 8) {
                // qh[t] holds one nibble per group of 8. Bits 0..2 are the high index bits and bit
                // 3 makes the delta negative.
                const int hb = x[i].qh[t] >> (4 * g);
                const float delta = (hb & 8) ? -0.125f : 0.125f;
                const int index = x[i].qs[2 * t + g] | ((hb & 7) << 8);
                const int8_t *row = (const int8_t *)&iq1_grid_2048[index];
                for (int j = 0; j < 8; j++) y[j] = ((float)row[j] + delta) * dl;
            }
        }
    }
}

}  // extern "C"

// ---- 2-bit quantizers ----------------------------------------------------------

namespace {

enum class iq2_kind { xxs, xs, s };

// slot selects the entry of iq2_grid_slots with this kind's grid, map and neighbour lists.
// block_bytes is the encoded size of one QK_K block.
struct iq2_params {
    iq2_kind kind;
    int slot;
    int block_bytes;
};

const char *const kMissingGrid = "kgrid_q2xs && \"forgot to call tesk_quantize_init()?\"";
const char *const kMissingMap = "kmap_q2xs && \"forgot to call tesk_quantize_init()?\"";
const char *const kMissingNeighbours = "kneighbors_q2xs && \"forgot to call tesk_quantize_init()?\"";

// Levels 0..2 of one group of 8 at inverse scale id; off-grid points are
// replaced by the best listed neighbour at `scale`. Returns whether the rounded
// point was on the grid.
bool fit_group(const iq2_grid_tables &t, const float *a, const float *sw, float id, float scale, int8_t *L) {
    int u = 0;
    for (int i = 0; i < 8; i++) {
        // Levels are chosen so that the value is about (2l+1)/id, and clamped to 0..2. For
        // example, id·a = 4.2 gives round(1.6) = 2. u packs 2 bits per value into a 16-bit map
        // key.
        int l = nearest_int(0.5f * (id * a[i] - 1.0f));
        l = l < 0 ? 0 : l > 2 ? 2 : l;
        L[i] = (int8_t)l;
        u |= l << (2 * i);
    }
    // A negative map entry marks a point off the grid; -m-1 is the offset of that point's
    // neighbour list. L is overwritten with the chosen neighbour's levels.
    const int m = t.kmap_q2xs[u];
    if (m >= 0) return true;
    search_grid_neighbours(t.kneighbors_q2xs + (-m - 1), t.kgrid_q2xs, a, sw, scale, L);
    return false;
}

// This routine serves iq2_xxs, iq2_xs and iq2_s. For each 16- or 32-value sub-block it fixes
// signs, searches a least-squares scale over a fan of trial inverse scales, snaps off-grid groups
// to neighbours, and writes the codes. All sub-scales are then quantized to 4 bits against one
// fp16 block scale.
void quantize_row_iq2(const iq2_params &p, const float *x, void *vy, int64_t n, const float *qw) {
    const iq2_grid_tables &t = iq2_grid_slots[p.slot];
    const bool xxs = p.kind == iq2_kind::xxs;
    const bool s_kind = p.kind == iq2_kind::s;
    if (xxs) {
        TESK_QUANT_ASSERT(qw != NULL, "quant_weights && \"missing quantization weights\"");
        TESK_QUANT_ASSERT(t.kgrid_q2xs != NULL, kMissingGrid);
        TESK_QUANT_ASSERT(t.kmap_q2xs != NULL, kMissingMap);
    } else {
        // iq2_s may run without weights; the weights then fall back to a function of the values
        // alone.
        if (!s_kind) TESK_QUANT_ASSERT(qw != NULL, "quant_weights && \"missing quantization weights\"");
        TESK_QUANT_ASSERT(t.kmap_q2xs != NULL, kMissingMap);
        TESK_QUANT_ASSERT(t.kgrid_q2xs != NULL, kMissingGrid);
    }
    TESK_QUANT_ASSERT(t.kneighbors_q2xs != NULL, kMissingNeighbours);
    // A row shorter than one block writes nothing. Whole blocks are processed, and any remainder
    // is ignored.
    if (n < QK_K) return;

    // xxs has 8 scales of 32 values per block. xs and s have 16 scales of 16 values, which is 2
    // groups of 8 each.
    const int bs = xxs ? 32 : 16;  // values per scale
    const int nsub = QK_K / bs;
    const int ngroups = bs / 8;
    const float threshold = s_kind ? 1e-8f : 1e-15f;

    for (int64_t ibl = 0; ibl < n / QK_K; ibl++) {
        const float *xbl = x + QK_K * ibl;
        uint8_t *blk = (uint8_t *)vy + p.block_bytes * ibl;
        memset(blk, 0, (size_t)p.block_bytes);
        uint8_t codes[64] = {0};  // working copy of xxs / xs codes
        float scales[QK_K / 16] = {0};
        float max_scale = 0.0f;

        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += xbl[i] * xbl[i];
        // sigma2 is the block's mean square, doubled for iq2_s. It enters the weights so that
        // small values still carry some weight.
        const float sigma2 = s_kind ? 2.0f * sumx2 / QK_K : sumx2 / QK_K;

        for (int ib = 0; ib < nsub; ib++) {
            const float *xb = xbl + bs * ib;
            float w[32], sw[32], a[32];
            uint8_t sign_bytes[4];
            for (int i = 0; i < bs; i++) {
                // With an imatrix the weight is qw·sqrt(sigma2 + x²); without one it is
                // 0.25·sigma2 + x².
                w[i] = qw ? qw[QK_K * ibl + bs * ib + i] * sqrtf(sigma2 + xb[i] * xb[i])
                          : 0.25f * sigma2 + xb[i] * xb[i];
                sw[i] = sqrtf(w[i]);
            }
            // Signs; the pattern types must have an even count of negatives,
            // so the value that costs least moves to the other side.
            for (int k = 0; k < ngroups; k++) {
                uint8_t sb = 0;
                int nneg = 0;
                for (int i = 0; i < 8; i++) {
                    const float v = xb[8 * k + i];
                    a[8 * k + i] = v >= 0 ? v : -v;
                    if (v < 0) {
                        sb |= (uint8_t)(1u << i);
                        nneg++;
                    }
                }
                // iq2_s stores all 8 sign bits, so only xxs and xs need the even count. The
                // flipped value is the one with the smallest w·x².
                if (!s_kind && (nneg & 1)) {
                    int imin = 0;
                    float emin = w[8 * k] * xb[8 * k] * xb[8 * k];
                    for (int i = 1; i < 8; i++) {
                        const float e = w[8 * k + i] * xb[8 * k + i] * xb[8 * k + i];
                        if (e < emin) {
                            emin = e;
                            imin = i;
                        }
                    }
                    // The flipped value is fitted as a negative magnitude, so its level clamps to
                    // 0 and the error of the flip is counted in the scale fit.
                    a[8 * k + imin] = -a[8 * k + imin];
                    sb ^= (uint8_t)(1u << imin);
                }
                sign_bytes[k] = sb;
            }
            float M = a[0];
            for (int i = 1; i < bs; i++) M = a[i] > M ? a[i] : M;
            // A near-zero sub-block gets scale 0. Its codes stay zero from the memset, and the
            // loop skips to the next sub-block.
            if (M < threshold) {
                scales[ib] = 0.0f;
                continue;
            }
            float s0 = M / 5.0f;
            if (xxs) {
                uint8_t Ltmp[32];
                // For xxs, search_scale_positive supplies the starting scale. A zero, negative or
                // NaN result fails 3·s0 > 0 and zeroes the sub-block.
                s0 = search_scale_positive(32, 4, a, Ltmp, w);
                if (!(3.0f * s0 > 0.0f)) {
                    scales[ib] = 0.0f;
                    continue;
                }
            }
            int8_t L[32] = {0}, Lc[32];
            bool on_grid[4] = {true, true, true, true}, on_grid_c[4];
            float best = 0.0f, scale = s0;
            const int kmax = xxs ? 6 : 9;
            // This tries inverse scales (5 + 0.1·kk) over M, or over 3·s0 for xxs: 13 trials for
            // xxs and 19 for xs and s. Each trial keeps the level set with the largest sqx²/sqq,
            // the error drop of its least-squares scale, tested without a division.
            for (int kk = -kmax; kk <= kmax; kk++) {
                const float id = xxs ? (5.0f + 0.1f * kk) / (3.0f * s0) : (5.0f + 0.1f * kk) / M;
                const float this_scale = 1.0f / id;
                for (int k = 0; k < ngroups; k++)
                    on_grid_c[k] = fit_group(t, a + 8 * k, sw + 8 * k, id, this_scale, Lc + 8 * k);
                float sqx = 0.0f, sqq = 0.0f;
                for (int i = 0; i < bs; i++) {
                    // The odd magnitudes 1, 3, 5 match the dequantizers' grid rows scaled by db.
                    const float q = 2.0f * Lc[i] + 1.0f;
                    sqx += (w[i] * a[i]) * q;
                    sqq += (w[i] * q) * q;
                }
                if (sqq > 0 && sqx * sqx > best * sqq) {
                    scale = sqx / sqq;
                    best = scale * sqx;
                    memcpy(L, Lc, (size_t)bs);
                    // Only xs and s remember which groups were on the grid; xxs refits every group
                    // later.
                    if (!xxs) memcpy(on_grid, on_grid_c, sizeof(on_grid));
                }
            }
            // A second fit runs at the chosen scale. For xs and s it runs only when some group was
            // snapped to a neighbour, and then only for those groups.
            bool refit = scale > 0.0f;
            if (refit && !xxs) {
                refit = false;
                for (int k = 0; k < ngroups; k++) refit = refit || !on_grid[k];
            }
            if (refit) {
                const float id = 1.0f / scale;
                for (int k = 0; k < ngroups; k++) {
                    if (!xxs && on_grid[k]) continue;
                    fit_group(t, a + 8 * k, sw + 8 * k, id, scale, L + 8 * k);
                }
                float sqx = 0.0f, sqq = 0.0f;
                for (int i = 0; i < bs; i++) {
                    const float q = 2.0f * L[i] + 1.0f;
                    sqx += (w[i] * a[i]) * q;
                    sqq += (w[i] * q) * q;
                }
                if (sqq > 0) scale = sqx / sqq;
            }
            // A negative scale is made positive by inverting every sign byte, which leaves each
            // value's sign in the decoded output unchanged.
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < ngroups; k++) sign_bytes[k] = (uint8_t)~sign_bytes[k];
            }
            for (int k = 0; k < ngroups; k++) {
                int u = 0;
                for (int i = 0; i < 8; i++) u |= L[8 * k + i] << (2 * i);
                const int m = t.kmap_q2xs[u];
                if (m < 0) {
                    // A consistency check: every kept level set is a grid point.
                    fprintf(stderr, "Oops: found point %u not on grid:", (unsigned)u);
                    for (int i = 0; i < 8; i++) fprintf(stderr, " %d", L[8 * k + i]);
                    fprintf(stderr, "\n");
                    tesk_abort(__FILE__, __LINE__, "fatal error");
                }
                // Only the low 7 sign bits are stored for xxs and xs. Their dequantizers expand
                // them through iq2_sign_patterns.
                const int pattern = sign_bytes[k] & 127;
                if (xxs) {
                    // For xxs, byte 8·ib+k receives the grid index, and the sign pattern is ORed
                    // into the word at 8·ib+4 at bit 7k.
                    codes[8 * ib + k] = (uint8_t)m;
                    uint32_t word = read_u32(codes + 8 * ib + 4);
                    word |= (uint32_t)pattern << (7 * k);
                    memcpy(codes + 8 * ib + 4, &word, 4);
                } else if (!s_kind) {
                    // For xs, the 16-bit code is m | pattern << 9: for example, m = 300 and
                    // pattern = 5 give 2860.
                    const int g = ngroups * ib + k;
                    const uint16_t v = (uint16_t)(m | (pattern << 9));
                    memcpy(codes + 2 * g, &v, 2);
                } else {
                    // iq2_s writes straight into the block: the low 8 index bits in qs[g], 2 bits
                    // into qh and the full sign byte at qs[32+g].
                    block_iq2_s *y = (block_iq2_s *)blk;
                    const int g = ngroups * ib + k;
                    y->qs[g] = (uint8_t)(m & 255);
                    y->qh[g / 4] |= (uint8_t)((m >> 8) << (2 * (g % 4)));
                    y->qs[32 + g] = sign_bytes[k];
                }
            }
            TESK_QUANT_ASSERT(scale >= 0, "scale >= 0");
            scales[ib] = scale;
            max_scale = scale > max_scale ? scale : max_scale;
        }

        // When every sub-block has scale 0, the block is cleared again, so d is stored as zero.
        if (max_scale == 0.0f) {
            memset(blk, 0, (size_t)p.block_bytes);
            continue;
        }
        // Sub-scales map to 4-bit codes with scale ≈ (2·code+1)·D. The largest scale gives
        // id·scale = 31, which maps to code 15.
        const float D = max_scale / 31.0f;
        // iq2_s stores D times a fixed factor; the other two kinds store D unchanged.
        const tesk_fp16_t h = tesk_fp32_to_fp16(s_kind ? 0.9875f * D : D);
        memcpy(blk, &h, 2);
        const float id = 1.0f / D;
        for (int ib = 0; ib < nsub; ib++) {
            int code = nearest_int(0.5f * (id * scales[ib] - 1.0f));
            code = code < 0 ? 0 : code > 15 ? 15 : code;
            if (xxs) {
                uint32_t word = read_u32(codes + 8 * ib + 4);
                word |= (uint32_t)code << 28;
                memcpy(codes + 8 * ib + 4, &word, 4);
            } else {
                // The sub-scale nibbles start at byte 66 for xs and 74 for s, two per byte, with
                // even ib in the low nibble.
                uint8_t *sub_scales = blk + (s_kind ? 74 : 66);
                sub_scales[ib / 2] |= (uint8_t)(code << (4 * (ib % 2)));
            }
        }
        // xxs and xs build their codes in the staging array and copy the 64 bytes after the 2-byte
        // d. iq2_s has already written its codes in place.
        if (!s_kind) memcpy(blk + 2, codes, 64);
    }
}

// Slots 0, 1 and 3 belong to these kinds; the 1-bit types use slot 2. The third field is the size
// of one block in bytes.
const iq2_params kIq2Xxs = {iq2_kind::xxs, 0, 66};
const iq2_params kIq2Xs = {iq2_kind::xs, 1, 74};
const iq2_params kIq2S = {iq2_kind::s, 3, 82};

// Rows are packed back to back. For example, n_per_row = 4096 with iq2_xxs gives 16 blocks, so
// 1056 bytes per row, and the return value is nrows times that.
size_t quantize_chunk_iq2(const iq2_params &p, const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                          const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    const int64_t row_bytes = n_per_row / QK_K * p.block_bytes;
    for (int64_t r = 0; r < nrows; r++)
        quantize_row_iq2(p, src + r * n_per_row, (uint8_t *)dst + r * row_bytes, n_per_row, imatrix);
    return (size_t)(nrows * row_bytes);
}

}  // namespace

void quantize_row_iq2_xxs_weighted(const float *x, void *y, int64_t n, const float *quant_weights) {
    quantize_row_iq2(kIq2Xxs, x, y, n, quant_weights);
}
void quantize_row_iq2_xs_weighted(const float *x, void *y, int64_t n, const float *quant_weights) {
    quantize_row_iq2(kIq2Xs, x, y, n, quant_weights);
}
void quantize_row_iq2_s_weighted(const float *x, void *y, int64_t n, const float *quant_weights) {
    quantize_row_iq2(kIq2S, x, y, n, quant_weights);
}

extern "C" {

size_t tesk_quantize_iq2_xxs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                             const float *imatrix) {
    return quantize_chunk_iq2(kIq2Xxs, src, dst, nrows, n_per_row, imatrix);
}
size_t tesk_quantize_iq2_xs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                            const float *imatrix) {
    return quantize_chunk_iq2(kIq2Xs, src, dst, nrows, n_per_row, imatrix);
}
size_t tesk_quantize_iq2_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix) {
    return quantize_chunk_iq2(kIq2S, src, dst, nrows, n_per_row, imatrix);
}

// This unweighted reference path exists only for iq2_s, the one kind in this file whose quantizer
// accepts a null weight array.
void tesk_quantize_row_iq2_s_ref(const float *x, void *y, int64_t k) {
    TESK_QUANT_ASSERT(k % QK_K == 0, "n_per_row%QK_K == 0");
    quantize_row_iq2_s_weighted(x, y, k, NULL);
}

}  // extern "C"

// ---- 3-bit quantizers ----------------------------------------------------------

int search_iq3_grid_neighbours(const uint16_t *list, const int8_t *grid, const float *xval, const float *rw,
                               float scale, int8_t *levels_out) {
    // list[0] is the neighbour count and list[1..n] are grid indices, each naming 4 signed bytes.
    // The chosen neighbour is the one with the least rw-weighted squared error at scale.
    const int n = list[0];
    TESK_QUANT_ASSERT(n > 0, "num_neighbors > 0");
    float best = 3.4028235e38f;
    int chosen = -1;
    for (int k = 1; k <= n; k++) {
        const int8_t *row = grid + 4 * list[k];
        float d2 = 0.0f;
        for (int i = 0; i < 4; i++) {
            const float diff = (float)row[i] * scale - xval[i];
            d2 += (rw[i] * diff) * diff;
        }
        if (d2 < best) {
            best = d2;
            chosen = list[k];
        }
    }
    TESK_QUANT_ASSERT(chosen >= 0, "grid_index >= 0");
    // A grid byte g maps back to level (g-1)/2, which is the inverse of the 2l+1 used when
    // fitting.
    for (int i = 0; i < 4; i++) levels_out[i] = (int8_t)((grid[4 * chosen + i] - 1) / 2);
    return chosen;
}

namespace {

// Levels 0..7 of one group of 4 at inverse scale id, off-grid points replaced
// by the best listed neighbour at `scale`. Returns whether the point was on the grid.
bool fit_group3(const iq3_grid_tables &t, const float *xval, const float *rw, float id, float scale,
                int8_t *L) {
    int u = 0;
    for (int i = 0; i < 4; i++) {
        // Each of the 4 levels takes 3 bits, giving a 12-bit map key. For example, id·x = 9.4
        // gives round(4.2) = 4.
        int l = nearest_int(((xval[i] * id) - 1.0f) * 0.5f);
        l = l < 0 ? 0 : l > 7 ? 7 : l;
        L[i] = (int8_t)l;
        u |= l << (3 * i);
    }
    const int m = t.kmap_q3xs[u];
    if (m >= 0) return true;
    search_iq3_grid_neighbours(t.kneighbors_q3xs + (-m - 1), t.kgrid_q3xs, xval, rw, scale, L);
    return false;
}

// Maps a final level set to its grid index. The search and refit above only keep level sets that
// are on the grid or were replaced by a listed neighbour.
int group3_index(const iq3_grid_tables &t, const int8_t *L) {
    int u = 0;
    for (int i = 0; i < 4; i++) u |= L[i] << (3 * i);
    const int m = t.kmap_q3xs[u];
    if (m < 0) {
        // A consistency check: every kept level set is a grid point.
        fprintf(stderr, "Oops: found point %u not on grid:", (unsigned)u);
        for (int i = 0; i < 4; i++) fprintf(stderr, " %d", L[i]);
        fprintf(stderr, "\n");
        tesk_abort(__FILE__, __LINE__, "fatal error");
    }
    return m;
}

void check_iq3_tables(const iq3_grid_tables &t) {
    TESK_QUANT_ASSERT(t.kgrid_q3xs != NULL, "kgrid_q3xs && \"forgot to call tesk_quantize_init()?\"");
    TESK_QUANT_ASSERT(t.kmap_q3xs != NULL, "kmap_q3xs && \"forgot to call tesk_quantize_init()?\"");
    TESK_QUANT_ASSERT(t.kneighbors_q3xs != NULL,
                      "kneighbors_q3xs && \"forgot to call tesk_quantize_init()?\"");
}

// One row of iq3_xxs (xxs = true) or iq3_s; the tables are checked by the callers.
void quantize_row_iq3(bool xxs, const float *x, void *vy, int64_t n, const float *qw) {
    // Slot 0 holds the 256-point grid used by xxs and slot 1 the 512-point grid used by s. One
    // encoded block takes 98 or 110 bytes.
    const iq3_grid_tables &t = iq3_grid_slots[xxs ? 0 : 1];
    const int block_bytes = xxs ? 98 : 110;
    for (int64_t ibl = 0; ibl < n / QK_K; ibl++) {
        const float *xbl = x + QK_K * ibl;
        uint8_t *blk = (uint8_t *)vy + block_bytes * ibl;
        memset(blk, 0, (size_t)block_bytes);
        block_iq3_s *ys = (block_iq3_s *)blk;
        // For xxs, staging holds 64 index bytes followed by 8 sign-and-scale words. Together they
        // are copied behind d once the scales are known.
        uint8_t staging[96] = {0};
        float scales[8] = {0};
        float max_scale = 0.0f;
        float sigma2 = 0.0f;
        // sigma2 is used only with weights. Without them each weight is simply x².
        if (qw) {
            float sumx2 = 0.0f;
            for (int i = 0; i < QK_K; i++) sumx2 += xbl[i] * xbl[i];
            sigma2 = 2.0f * sumx2 / QK_K;
        }
        for (int b = 0; b < QK_K / 32; b++) {
            const float *xb = xbl + 32 * b;
            float w[32], rw[32], xval[32];
            uint8_t sgn[4];
            for (int i = 0; i < 32; i++) {
                w[i] = qw ? qw[QK_K * ibl + 32 * b + i] * sqrtf(xb[i] * xb[i] + sigma2) : xb[i] * xb[i];
                rw[i] = sqrtf(w[i]);
            }
            for (int g = 0; g < 4; g++) {
                uint8_t s = 0;
                int nneg = 0;
                for (int i = 0; i < 8; i++) {
                    const float v = xb[8 * g + i];
                    xval[8 * g + i] = fabsf(v);
                    // Written as !(v >= 0), the test counts NaN inputs as negative as well.
                    if (!(v >= 0)) {
                        s |= (uint8_t)(1u << i);
                        nneg++;
                    }
                }
                if (xxs && (nneg & 1)) {
                    int imin = 0;
                    float emin = w[8 * g] * xb[8 * g] * xb[8 * g];
                    for (int i = 1; i < 8; i++) {
                        const float e = w[8 * g + i] * xb[8 * g + i] * xb[8 * g + i];
                        if (e < emin) {
                            emin = e;
                            imin = i;
                        }
                    }
                    xval[8 * g + imin] = -xval[8 * g + imin];
                    s ^= (uint8_t)(1u << imin);
                }
                sgn[g] = xxs ? (uint8_t)(s & 127) : s;
            }
            float max = xval[0];
            for (int i = 1; i < 32; i++) max = xval[i] > max ? xval[i] : max;
            // xxs treats a maximum below 1e-8 as zero, while iq3_s requires an exact zero.
            if (xxs ? max < 1e-8f : max == 0.0f) {
                scales[b] = 0.0f;
                continue;
            }
            int8_t L[32] = {0}, Laux[32];
            bool flag[8], flag_c[8];
            // Starting flags: all true for xxs and all false for s. If no trial is accepted, iq3_s
            // still goes through the refit.
            for (bool &f : flag) f = xxs;
            float scale = max / 15.0f, best = 0.0f;
            // The inverse scales are (15 + 0.2·is)/max: 31 trials for xxs and 19 for s.
            const int ismax = xxs ? 15 : 9;
            for (int is = -ismax; is <= ismax; is++) {
                const float id = (is * 0.2f + 15.0f) / max;
                const float this_scale = 1.0f / id;
                for (int k = 0; k < 8; k++)
                    flag_c[k] = fit_group3(t, xval + 4 * k, rw + 4 * k, id, this_scale, Laux + 4 * k);
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 32; i++) {
                    const float q = 2.0f * Laux[i] + 1.0f;
                    sumqx += (xval[i] * w[i]) * q;
                    sumq2 += (w[i] * q) * q;
                }
                if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    memcpy(L, Laux, 32);
                    memcpy(flag, flag_c, sizeof(flag));
                }
            }
            bool some_off = false;
            for (bool f : flag) some_off = some_off || !f;
            if (some_off && scale > 0) {
                const float id = 1.0f / scale;
                for (int k = 0; k < 8; k++) {
                    // xxs refits only the groups that were snapped, while iq3_s refits all eight
                    // at the chosen scale.
                    if (xxs && flag[k]) continue;
                    fit_group3(t, xval + 4 * k, rw + 4 * k, id, scale, L + 4 * k);
                }
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 32; i++) {
                    const float q = 2.0f * L[i] + 1.0f;
                    sumqx += (xval[i] * w[i]) * q;
                    sumq2 += (w[i] * q) * q;
                }
                if (sumq2 > 0) scale = sumqx / sumq2;
            }
            if (scale < 0) {
                scale = -scale;
                // Inverting the signs keeps xxs fields at 7 bits; iq3_s flips all eight.
                for (uint8_t &s : sgn) s = xxs ? (uint8_t)(~s & 127) : (uint8_t)~s;
            }
            for (int k = 0; k < 8; k++) {
                const int m = group3_index(t, L + 4 * k);
                if (xxs) {
                    staging[8 * b + k] = (uint8_t)m;
                } else {
                    ys->qs[8 * b + k] = (uint8_t)(m & 255);
                    // Bit k of qh[b] is the ninth index bit of group k.
                    ys->qh[b] |= (uint8_t)((m >> 8) << k);
                }
            }
            if (xxs) {
                // The four 7-bit sign fields fill bits 0..27; the scale nibble is ORed into bits
                // 28..31 after the block pass.
                const uint32_t word =
                    sgn[0] | (uint32_t)sgn[1] << 7 | (uint32_t)sgn[2] << 14 | (uint32_t)sgn[3] << 21;
                memcpy(staging + 64 + 4 * b, &word, 4);
            } else {
                memcpy(ys->signs + 4 * b, sgn, 4);
            }
            TESK_QUANT_ASSERT(scale >= 0, "scale >= 0");
            scales[b] = scale;
            max_scale = scale > max_scale ? scale : max_scale;
        }
        if (max_scale == 0.0f) {
            memset(blk, 0, (size_t)block_bytes);
            continue;
        }
        const float D = max_scale / 31.0f;
        // The stored d is D times a fixed factor that differs per kind.
        const tesk_fp16_t h = tesk_fp32_to_fp16(D * (xxs ? 1.0125f : 1.033f));
        memcpy(blk, &h, 2);
        const float id = 1.0f / D;
        for (int b = 0; b < 8; b++) {
            // This uses the same 4-bit mapping as the 2-bit types: scale ≈ (2l+1)·D, with the
            // largest scale giving l = 15.
            int l = nearest_int(0.5f * (id * scales[b] - 1.0f));
            l = l < 0 ? 0 : l > 15 ? 15 : l;
            if (xxs) {
                uint32_t word = read_u32(staging + 64 + 4 * b);
                word |= (uint32_t)l << 28;
                memcpy(staging + 64 + 4 * b, &word, 4);
            } else {
                ys->scales[b / 2] |= (uint8_t)(l << (4 * (b % 2)));
            }
        }
        if (xxs) memcpy(blk + 2, staging, 96);
    }
}

}  // namespace

// The iq3_xxs path checks its tables and the row length on every row.
void quantize_row_iq3_xxs_weighted(const float *x, void *y, int64_t n, const float *quant_weights) {
    check_iq3_tables(iq3_grid_slots[0]);
    TESK_QUANT_ASSERT(n % QK_K == 0, "n%QK_K == 0");
    quantize_row_iq3(true, x, y, n, quant_weights);
}

// This path checks nothing itself; tesk_quantize_iq3_s checks the slot-1 tables before the first
// row.
void quantize_row_iq3_s_weighted(const float *x, void *y, int64_t n, const float *quant_weights) {
    quantize_row_iq3(false, x, y, n, quant_weights);
}

extern "C" {

size_t tesk_quantize_iq3_xxs(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                             const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    const int64_t row_bytes = n_per_row / QK_K * 98;
    for (int64_t r = 0; r < nrows; r++)
        quantize_row_iq3_xxs_weighted(src + r * n_per_row, (uint8_t *)dst + r * row_bytes, n_per_row,
                                      imatrix);
    return (size_t)(nrows * row_bytes);
}

size_t tesk_quantize_iq3_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    // The table check runs only when there is at least one row to write.
    if (nrows > 0) check_iq3_tables(iq3_grid_slots[1]);
    const int64_t row_bytes = n_per_row / QK_K * 110;
    for (int64_t r = 0; r < nrows; r++)
        quantize_row_iq3_s_weighted(src + r * n_per_row, (uint8_t *)dst + r * row_bytes, n_per_row, imatrix);
    return (size_t)(nrows * row_bytes);
}

void tesk_quantize_row_iq3_xxs_ref(const float *x, void *y, int64_t k) {
    quantize_row_iq3_xxs_weighted(x, y, k, NULL);
}

// The reference path calls the chunk quantizer for a single row, so it gets the length assert and
// the table check.
void tesk_quantize_row_iq3_s_ref(const float *x, void *y, int64_t k) {
    tesk_quantize_iq3_s(x, y, 1, k, NULL);
}

}  // extern "C"

// ---- 1-bit quantizers ----------------------------------------------------------
// Values are (grid value + delta) x scale with delta +1/8 (table P) or -1/8 (table M).

namespace {

// These are the values of levels 0, 1 and 2, that is -1, 0 and +1, shifted by a delta of +1/8 for
// P or -1/8 for M.
const float kIq1P[3] = {-1.0f + 0.125f, 0.125f, 1.0f + 0.125f};
const float kIq1M[3] = {-1.0f - 0.125f, -0.125f, 1.0f - 0.125f};

}  // namespace

int search_iq1_grid_neighbours(const uint16_t *list, const int8_t *grid, const float *x, const float *w,
                               float scale, const float *T, int8_t *levels_out) {
    const int n = list[0];
    TESK_QUANT_ASSERT(n > 0, "num_neighbors > 0");
    float best = 3.4028235e38f;
    int chosen = -1;
    // T is indexed by the level (g-1)/2 of each grid byte, so the error compares the decoded value
    // at scale with x.
    auto error = [&](int g) {
        float e = 0.0f;
        for (int l = 0; l < 8; l++) {
            const float diff = T[(grid[8 * g + l] - 1) / 2] * scale - x[l];
            e += (w[l] * diff) * diff;
        }
        return e;
    };
    for (int k = 1; k <= n; k++) {
        const float e = error(list[k]);
        if (e < best) {
            best = e;
            chosen = list[k];
        }
    }
    // The full scan over all 2048 grid points runs only if no listed neighbour had an error below
    // the starting maximum.
    for (int g = 0; chosen < 0 && g < 2048; g++) {
        const float e = error(g);
        if (e < best) {
            best = e;
            chosen = g;
        }
    }
    if (chosen < 0) {
        // Only non-finite input gets here; the diagnostics go to the error stream.
        fprintf(stderr, "Oops, did not find grid point\n");
        fprintf(stderr, "Have %d neighbours\n", n);
        for (int k = 1; k <= n; k++) {
            double sumqx = 0, sumq2 = 0;
            for (int l = 0; l < 8; l++) {
                const double q = T[(grid[8 * list[k] + l] - 1) / 2];
                sumqx += w[l] * q * x[l];
                sumq2 += w[l] * q * q;
            }
            fprintf(stderr, "    neighbour %d: sumqx = %g sumq2 = %g\n", k, sumqx, sumq2);
        }
    }
    TESK_QUANT_ASSERT(chosen >= 0, "grid_index >= 0");
    for (int l = 0; l < 8; l++) levels_out[l] = (int8_t)((grid[8 * chosen + l] - 1) / 2);
    return chosen;
}

namespace {

// Both 1-bit types take their grid, map and neighbour lists from iq2 slot 2.
void check_iq1_tables() {
    const iq2_grid_tables &t = iq2_grid_slots[2];
    TESK_QUANT_ASSERT(t.kgrid_q2xs != NULL, kMissingGrid);
    TESK_QUANT_ASSERT(t.kmap_q2xs != NULL, kMissingMap);
    TESK_QUANT_ASSERT(t.kneighbors_q2xs != NULL, kMissingNeighbours);
}

// Grid index of the 8 levels of one group, or the best listed neighbour.
int iq1_group_index(const float *x, const float *w, float scale, const float *T, int8_t *L, bool *on_grid) {
    const iq2_grid_tables &t = iq2_grid_slots[2];
    int u = 0;
    for (int j = 0; j < 8; j++) u |= L[j] << (2 * j);
    const int m = t.kmap_q2xs[u];
    // On a miss, the caller's shared flag is cleared so that one snapped group triggers a rescale
    // of the whole sub-block, and L receives the neighbour's levels.
    if (m >= 0) return m;
    *on_grid = false;
    return search_iq1_grid_neighbours(t.kneighbors_q2xs + (-m - 1), t.kgrid_q2xs, x, w, scale, T, L);
}

// Sorted (value, index) order of n values.
void sort_values(const float *x, int n, int *order) {
    for (int i = 0; i < n; i++) order[i] = i;
    std::sort(order, order + n, [x](int a, int b) { return x[a] < x[b]; });
}

// Each block has 8 sub-blocks of 32 values. The values are sorted, and every split of that order
// into levels 0, 1 and 2 is tried with both delta tables, scoring each in constant time from
// prefix sums. The 4 groups of 8 are then mapped to grid points.
void quantize_row_iq1_s_weighted(const float *x, void *vy, int64_t n, const float *qw) {
    block_iq1_s *y = (block_iq1_s *)vy;
    for (int64_t ibl = 0; ibl < n / QK_K; ibl++) {
        const float *xbl = x + QK_K * ibl;
        memset(&y[ibl], 0, sizeof(block_iq1_s));
        float scales[8] = {0};
        int choice[8];
        float max_scale = 0.0f;
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2.0f * sumx2 / QK_K;
        for (int b = 0; b < 8; b++) {
            const float *xb = xbl + 32 * b;
            float w[32];
            float max = 0.0f;
            for (int i = 0; i < 32; i++) {
                // qw is required here; tesk_quantize_iq1_s asserts it before the first row.
                w[i] = qw[QK_K * ibl + 32 * b + i] * sqrtf(xb[i] * xb[i] + sigma2);
                max = fabsf(xb[i]) > max ? fabsf(xb[i]) : max;
            }
            scales[b] = 0.0f;
            // The default choice of 1 keeps the delta bit clear for skipped sub-blocks.
            choice[b] = 1;
            if (max < 1e-12f) continue;
            int order[32];
            sort_values(xb, 32, order);
            // These are prefix sums over the sorted order: S of w·x and W of w. The sum over any
            // sorted range is the difference of two entries.
            float S[33] = {0}, W[33] = {0};
            for (int j = 0; j < 32; j++) {
                S[j + 1] = S[j] + xb[order[j]] * w[order[j]];
                W[j + 1] = W[j] + w[order[j]];
            }
            float best = -3.4028235e38f, scale = 0.0f;
            int b1 = -1, b2 = -1, ch = 0;
            // Sorted positions below i1 get level 0, positions in [i1, i2) level 1, and positions
            // from i2 on level 2. For example, i1 = 10 and i2 = 20 give 10, 10 and 12 values.
            for (int i1 = 0; i1 <= 32; i1++) {
                for (int i2 = i1; i2 <= 32; i2++) {
                    for (int c = 0; c < 2; c++) {
                        const float *T = c == 0 ? kIq1P : kIq1M;
                        const float sumqx =
                            ((S[i1] - S[0]) * T[0] + (S[i2] - S[i1]) * T[1]) + (S[32] - S[i2]) * T[2];
                        const float sumq2 = ((W[i1] - W[0]) * T[0] * T[0] + (W[i2] - W[i1]) * T[1] * T[1]) +
                                            (W[32] - W[i2]) * T[2] * T[2];
                        // The split kept is the one with the largest sumqx²/sumq2, tested without
                        // a division.
                        if (sumq2 > 0 && sumqx * sumqx > sumq2 * best) {
                            scale = sumqx / sumq2;
                            best = sumqx * scale;
                            b1 = i1;
                            b2 = i2;
                            // ch = 1 selects table P (delta +1/8) and -1 selects table M.
                            ch = c == 0 ? 1 : -1;
                        }
                    }
                }
            }
            // No split was accepted, for example because all weights are zero so sumq2 is never
            // positive.
            if (b1 < 0 || b2 < 0 || ch == 0) continue;
            int8_t L[32];
            for (int j = 0; j < 32; j++) L[order[j]] = (int8_t)(j < b1 ? 0 : j < b2 ? 1 : 2);
            // Since kIq1M[2-l] = -kIq1P[l], mirroring the levels and switching the table gives the
            // same values with a positive scale.
            if (scale < 0) {
                for (int8_t &l : L) l = (int8_t)(2 - l);
                scale = -scale;
                ch = -ch;
            }
            const float *T = ch == 1 ? kIq1P : kIq1M;
            bool all_on = true;
            int index[4];
            for (int k = 0; k < 4; k++)
                index[k] = iq1_group_index(xb + 8 * k, w + 8 * k, scale, T, L + 8 * k, &all_on);
            // The rescale runs only if some group was snapped. A new scale is kept only when both
            // sums are positive.
            if (!all_on) {
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 32; i++) {
                    const float q = T[L[i]];
                    sumqx += xb[i] * (w[i] * q);
                    sumq2 += q * (w[i] * q);
                }
                if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
            }
            uint16_t h = 0;
            for (int k = 0; k < 4; k++) {
                y[ibl].qs[4 * b + k] = (uint8_t)(index[k] & 255);
                // Three high index bits per group fill bits 0..11. The scale and delta bits go
                // into bits 12..15 after the block pass.
                h |= (uint16_t)((index[k] >> 8) << (3 * k));
            }
            y[ibl].qh[b] = h;
            TESK_QUANT_ASSERT(scale >= 0, "scale >= 0");
            scales[b] = scale;
            choice[b] = ch;
            max_scale = scale > max_scale ? scale : max_scale;
        }
        if (max_scale == 0.0f) {
            memset(&y[ibl], 0, sizeof(block_iq1_s));
            continue;
        }
        // Sub-scales use 3 bits with scale ≈ (2ls+1)·D, so the largest scale gives ls = 7. The
        // stored d carries a fixed factor.
        const float D = max_scale / 15.0f;
        y[ibl].d = tesk_fp32_to_fp16(D * 1.125f);
        const float id = 1.0f / D;
        for (int b = 0; b < 8; b++) {
            int ls = nearest_int(((scales[b] * id) - 1.0f) * 0.5f);
            ls = ls < 0 ? 0 : ls > 7 ? 7 : ls;
            // Bit 3 of ls lands in bit 15 of qh, which the dequantizer reads as a negative delta.
            if (choice[b] == -1) ls |= 8;
            y[ibl].qh[b] |= (uint16_t)(ls << 12);
        }
    }
}

// Each block has 16 sub-blocks of 16 values. Each half of 8 may use its own delta table, so the
// level search scores four table combinations at once. A final least-squares pass over the whole
// block then refits the block scale with the 3-bit sub-scales fixed.
void quantize_row_iq1_m_weighted(const float *x, void *vy, int64_t n, const float *qw) {
    block_iq1_m *y = (block_iq1_m *)vy;
    for (int64_t ibl = 0; ibl < n / QK_K; ibl++) {
        const float *xbl = x + QK_K * ibl;
        memset(&y[ibl], 0, sizeof(block_iq1_m));
        float scales[16] = {0};
        int comb[16] = {0};
        float max_scale = 0.0f;
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2.0f * sumx2 / QK_K;
        // Weights are computed on demand so the final pass can recompute them per sub-block. With
        // no qw they fall back to x².
        auto weights = [&](int t, float *w) {
            const float *xb = xbl + 16 * t;
            for (int i = 0; i < 16; i++)
                w[i] = qw ? qw[QK_K * ibl + 16 * t + i] * sqrtf(xb[i] * xb[i] + sigma2) : xb[i] * xb[i];
        };
        for (int t = 0; t < 16; t++) {
            const float *xb = xbl + 16 * t;
            float w[16];
            weights(t, w);
            float max = 0.0f;
            for (int i = 0; i < 16; i++) max = fabsf(xb[i]) > max ? fabsf(xb[i]) : max;
            if (max < 1e-7f) continue;
            int order[16];
            sort_values(xb, 16, order);
            // The prefix sums follow the common sorted order but count only values of half g
            // (indices 0..7 or 8..15). This lets each half be scored against its own table.
            float S[2][17] = {}, W[2][17] = {};
            for (int j = 0; j < 16; j++) {
                const int i = order[j], h = i <= 7 ? 0 : 1;
                for (int g = 0; g < 2; g++) {
                    S[g][j + 1] = S[g][j] + (g == h ? xb[i] * w[i] : 0.0f);
                    W[g][j + 1] = W[g][j] + (g == h ? w[i] : 0.0f);
                }
            }
            float AP[2], AM[2], BP[2], BM[2];
            for (int g = 0; g < 2; g++) {
                // For table P the levels are -0.875, 0.125 and 1.125, so sumqx = 1.125·S16 - S[i1]
                // - S[i2]. Table M gives 0.875·S16 - S[i1] - S[i2].
                AP[g] = 1.125f * S[g][16];
                AM[g] = S[g][16] * 0.875f;
                BP[g] = (1.125f * W[g][16]) * 1.125f;
                BM[g] = (W[g][16] * 0.875f) * 0.875f;
            }
            float best = -3.4028235e38f, scale = 0.0f;
            int b1 = -1, b2 = -1, bc = -1;
            for (int i1 = 0; i1 <= 16; i1++) {
                float QP[2], QM[2];
                for (int g = 0; g < 2; g++) {
                    // For P, sumq2 = 1.265625·W16 + 0.75·W[i1] - 1.25·W[i2]. For M it is
                    // 0.765625·W16 + 1.25·W[i1] - 0.75·W[i2]. These match QP, QM and the YP and YM
                    // terms.
                    QP[g] = 0.75f * W[g][i1] + BP[g];
                    QM[g] = 1.25f * W[g][i1] + BM[g];
                }
                for (int i2 = i1; i2 <= 16; i2++) {
                    float XP[2], XM[2], YP[2], YM[2];
                    for (int g = 0; g < 2; g++) {
                        const float U = S[g][i1] + S[g][i2];
                        XP[g] = AP[g] - U;
                        XM[g] = AM[g] - U;
                        YP[g] = -1.25f * W[g][i2] + QP[g];
                        YM[g] = -0.75f * W[g][i2] + QM[g];
                    }
                    const float cand[4][2] = {{YP[0] + YP[1], XP[0] + XP[1]},
                                              {YP[0] + YM[1], XP[0] + XM[1]},
                                              {YP[1] + YM[0], XP[1] + XM[0]},
                                              {YM[0] + YM[1], XM[0] + XM[1]}};
                    for (int c = 0; c < 4; c++) {
                        const float sumq2 = cand[c][0], sumqx = cand[c][1];
                        if (sumq2 > 0 && sumqx * sumqx > sumq2 * best) {
                            scale = sumqx / sumq2;
                            best = sumqx * scale;
                            b1 = i1;
                            b2 = i2;
                            bc = c;
                        }
                    }
                }
            }
            if (b1 < 0) continue;
            int8_t L[16];
            for (int j = 0; j < 16; j++) L[order[j]] = (int8_t)(j < b1 ? 0 : j < b2 ? 1 : 2);
            if (scale < 0) {
                for (int8_t &l : L) l = (int8_t)(2 - l);
                scale = -scale;
                // 3 - bc swaps P and M in both halves: 0 and 3 trade places, as do 1 and 2,
                // matching the mirrored levels.
                bc = 3 - bc;
            }
            const float *T[2] = {bc < 2 ? kIq1P : kIq1M, bc % 2 == 0 ? kIq1P : kIq1M};
            bool all_on = true;
            int index[2];
            for (int k = 0; k < 2; k++)
                index[k] = iq1_group_index(xb + 8 * k, w + 8 * k, scale, T[k], L + 8 * k, &all_on);
            if (!all_on) {
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 16; i++) {
                    const float q = T[i / 8][L[i]];
                    sumqx += xb[i] * (w[i] * q);
                    sumq2 += q * (w[i] * q);
                }
                if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
            }
            y[ibl].qs[2 * t] = (uint8_t)(index[0] & 255);
            y[ibl].qs[2 * t + 1] = (uint8_t)(index[1] & 255);
            // The low nibble of qh[t] holds group 0's high index bits and the high nibble group
            // 1's. The delta bits are ORed in later.
            y[ibl].qh[t] = (uint8_t)((index[0] >> 8) | ((index[1] >> 8) << 4));
            TESK_QUANT_ASSERT(scale >= 0, "scale >= 0");
            scales[t] = scale;
            comb[t] = bc;
            max_scale = scale > max_scale ? scale : max_scale;
        }
        if (max_scale == 0.0f) {
            memset(&y[ibl], 0, sizeof(block_iq1_m));
            continue;
        }
        float D = max_scale / 15.0f;
        const float id = 1.0f / D;
        uint16_t sc[4] = {0, 0, 0, 0};
        float sumqx_f = 0.0f, sumq2_f = 0.0f;
        // Bit 3 of a nibble marks a negative delta for that half. For example, comb 1 (P, M) sets
        // 0x80 and comb 2 sets 0x08.
        const uint8_t kDeltaBits[4] = {0x00, 0x80, 0x08, 0x88};
        for (int t = 0; t < 16; t++) {
            int ls = nearest_int(0.5f * (id * scales[t] - 1.0f));
            ls = ls < 0 ? 0 : ls > 7 ? 7 : ls;
            sc[t / 4] |= (uint16_t)(ls << (3 * (t % 4)));
            y[ibl].qh[t] |= kDeltaBits[comb[t]];
            float w[16];
            weights(t, w);
            const float *xb = xbl + 16 * t;
            for (int k = 0; k < 2; k++) {
                const float *T = k == 0 ? (comb[t] < 2 ? kIq1P : kIq1M) : (comb[t] % 2 == 0 ? kIq1P : kIq1M);
                // The &7 mask drops the delta bit just ORed into qh[t].
                const int index = y[ibl].qs[2 * t + k] | (((y[ibl].qh[t] >> (4 * k)) & 7) << 8);
                const int8_t *row = (const int8_t *)&iq1_grid_2048[index];
                for (int j = 0; j < 8; j++) {
                    // row[j] + 1 indexes T, so each value's level comes from the stored grid
                    // entry. Multiplying by 2·ls+1 fixes the sub-scale, leaving D as the only
                    // unknown.
                    const float q = T[row[j] + 1] * (float)(2 * ls + 1);
                    sumqx_f += xb[8 * k + j] * (w[8 * k + j] * q);
                    sumq2_f += q * (w[8 * k + j] * q);
                }
            }
        }
        // D is refined as the weighted least-squares block scale over all quantized values, given
        // the integer sub-scales.
        if (sumq2_f > 0) D = sumqx_f / sumq2_f;
        const tesk_fp16_t h = tesk_fp32_to_fp16(D * 1.1125f);
        // The four nibbles of the fp16 d are spread into the top bits of the scale words, the
        // inverse of the dequantizer's reassembly.
        for (int k = 0; k < 4; k++) sc[k] |= (uint16_t)(((h >> (4 * k)) & 15) << 12);
        memcpy(y[ibl].scales, sc, 8);
    }
}

}  // namespace

extern "C" {

// iq1_s requires an imatrix, and each block takes 50 bytes. Both checks run only when there is a
// row.
size_t tesk_quantize_iq1_s(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows > 0) {
        TESK_QUANT_ASSERT(imatrix != NULL, "quant_weights && \"missing quantization weights\"");
        check_iq1_tables();
    }
    const int64_t row_bytes = n_per_row / QK_K * 50;
    for (int64_t r = 0; r < nrows; r++)
        quantize_row_iq1_s_weighted(src + r * n_per_row, (uint8_t *)dst + r * row_bytes, n_per_row, imatrix);
    return (size_t)(nrows * row_bytes);
}

// iq1_m accepts a null imatrix, with weights falling back to x². Each block takes 56 bytes.
size_t tesk_quantize_iq1_m(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                           const float *imatrix) {
    TESK_QUANT_ASSERT(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows > 0) check_iq1_tables();
    const int64_t row_bytes = n_per_row / QK_K * 56;
    for (int64_t r = 0; r < nrows; r++)
        quantize_row_iq1_m_weighted(src + r * n_per_row, (uint8_t *)dst + r * row_bytes, n_per_row, imatrix);
    return (size_t)(nrows * row_bytes);
}

}  // extern "C"
