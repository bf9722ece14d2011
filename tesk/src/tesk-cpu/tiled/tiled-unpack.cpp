// Weight unpacking of the tiled path: expands K-quant and i-quant super-blocks
// into the weight tile, one byte per value with the type's offset, integer
// sub-block scales (and mins) and float row factors.
#include <immintrin.h>
#include <string.h>

#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "tiled/tiled-impl.h"

// Decodes one 256-value super-block of a K-quant or i-quant weight type into one unit of the
// weight tile. A unit holds 256 bytes (one per value), integer sub-block scales, mins for the
// three types that have them, and the float factors d and dmin. The decode_ routines share SIMD
// helpers that pull bit planes apart and store signed grid values around 128. unpack_small and
// unpack_big walk rows and super-blocks in two orders and place every unit through unit_at and the
// tile accessors. The closing macro stamps both exported unpackers of each type from its decoder,
// group count and block size. decode_iq4_xs looks its nibbles up in the 16-byte table.
const uint8_t kvalues_iq4nl_biased[16] = {1,   24,  45,  63,  79,  93,  106, 118,
                                          129, 141, 153, 166, 181, 197, 217, 241};

namespace {

// Needs a CPU with F16C; _cvtsh_ss widens the half-precision bits to a float.
inline float half_to_float(tesk_fp16_t h) {
    return _cvtsh_ss(h);
}

// Where one decoded super-block goes.
struct unit_out {
    // unit_at sets this to byte 256 u of the value area, so units lie back to back.
    uint8_t *values;  // 256 bytes
    int32_t *scales;  // G entries
    // Written only by decode_q2_K, decode_q4_K and decode_q5_K; the other decoders leave these
    // entries and dmin untouched.
    int32_t *mins;    // G entries (min types only)
    // One float per unit; several i-quant decoders fold a constant 0.125 or 0.25 into it.
    float *d;
    float *dmin;
};

// 2-bit codes of q2_K and q3_K: byte 32 (g / 4) + j, bits 2 (g % 4).
inline void two_bit_codes(const uint8_t *qs, uint8_t *values) {
    // The shifts act on 16-bit lanes, so bits of the neighbouring byte slide down, and the mask of
    // 3 keeps only the wanted pair. Output group 4 half + sh takes bits 2 sh of bytes 32 half to
    // 32 half + 31. For example, group 5 is half 1, sh 1, which is bits 2-3 of qs[32..63].
    const __m256i mask = _mm256_set1_epi8(3);
    for (int half = 0; half < 2; half++) {
        const __m256i q = _mm256_loadu_si256((const __m256i *)(qs + 32 * half));
        for (int sh = 0; sh < 4; sh++) {
            const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2 * sh), mask);
            _mm256_storeu_si256((__m256i *)(values + 32 * (4 * half + sh)), c);
        }
    }
}

// The high bit of value 32 g + j is bit g of byte j, moved to bit `to`.
inline void add_high_bits(const uint8_t *qh, uint8_t *values, int to) {
    // ORs in place, so the low bits must already be stored. q3_K puts this bit at 2 (codes 0..7)
    // and q5_K at 4 (codes 0..31). Worked: bit 6 of qh[3] lands in value 32·6 + 3 = 195.
    const __m256i h = _mm256_loadu_si256((const __m256i *)qh);
    const __m256i one = _mm256_set1_epi8(1);
    for (int g = 0; g < 8; g++) {
        // As in two_bit_codes, the 16-bit shift drags bits across bytes and the mask of 1 drops
        // them.
        __m256i bit = _mm256_and_si256(_mm256_srli_epi16(h, g), one);
        bit = _mm256_slli_epi16(bit, to);  // no carry across bytes: bit <= 1 << 4
        __m256i v = _mm256_loadu_si256((const __m256i *)(values + 32 * g));
        _mm256_storeu_si256((__m256i *)(values + 32 * g), _mm256_or_si256(v, bit));
    }
}

// 4-bit codes of q4_K and q5_K: byte 32 (g / 2) + j, nibble g % 2.
inline void four_bit_codes(const uint8_t *qs, uint8_t *values) {
    // Pass p reads qs[32 p..32 p + 31]. Its low nibbles become values 64 p..64 p + 31 and its high
    // nibbles the next 32, so p = 1 fills values 64..127.
    const __m256i mask = _mm256_set1_epi8(15);
    for (int p = 0; p < 4; p++) {
        const __m256i q = _mm256_loadu_si256((const __m256i *)(qs + 32 * p));
        _mm256_storeu_si256((__m256i *)(values + 64 * p), _mm256_and_si256(q, mask));
        _mm256_storeu_si256((__m256i *)(values + 64 * p + 32),
                            _mm256_and_si256(_mm256_srli_epi16(q, 4), mask));
    }
}

// Sixteen groups of 16 values with codes 0..3. Each scales byte holds a 4-bit scale in its low
// nibble and a 4-bit min in its high nibble.
void decode_q2_K(const uint8_t *blk, const unit_out &o) {
    const block_q2_K *b = (const block_q2_K *)blk;
    *o.d = half_to_float(b->d);
    *o.dmin = half_to_float(b->dmin);
    two_bit_codes(b->qs, o.values);
    for (int s = 0; s < 16; s++) {
        o.scales[s] = b->scales[s] & 15;
        o.mins[s] = b->scales[s] >> 4;
    }
}

// hmask adds bit 2, giving codes 0..7; the table in tiled.cpp gives this type an offset of 4 for
// offset_bias to remove. No mins or dmin are written.
void decode_q3_K(const uint8_t *blk, const unit_out &o) {
    const block_q3_K *b = (const block_q3_K *)blk;
    *o.d = half_to_float(b->d);
    two_bit_codes(b->qs, o.values);
    add_high_bits(b->hmask, o.values, 2);
    // The codes from q3_K_scale_code are shifted down by 32 into signed scales.
    for (int s = 0; s < 16; s++) o.scales[s] = q3_K_scale_code(b->scales, s) - 32;
}

// Eight groups of 32 values with codes 0..15; q4_K_scale_min unpacks the scale and min of group s.
void decode_q4_K(const uint8_t *blk, const unit_out &o) {
    const block_q4_K *b = (const block_q4_K *)blk;
    *o.d = half_to_float(b->d);
    *o.dmin = half_to_float(b->dmin);
    four_bit_codes(b->qs, o.values);
    for (int s = 0; s < 8; s++) {
        uint8_t sc, m;
        q4_K_scale_min(b->scales, s, &sc, &m);
        o.scales[s] = sc;
        o.mins[s] = m;
    }
}

// Same scales and mins as q4_K; qh adds bit 4, giving codes 0..31.
void decode_q5_K(const uint8_t *blk, const unit_out &o) {
    const block_q5_K *b = (const block_q5_K *)blk;
    *o.d = half_to_float(b->d);
    *o.dmin = half_to_float(b->dmin);
    four_bit_codes(b->qs, o.values);
    add_high_bits(b->qh, o.values, 4);
    for (int s = 0; s < 8; s++) {
        uint8_t sc, m;
        q4_K_scale_min(b->scales, s, &sc, &m);
        o.scales[s] = sc;
        o.mins[s] = m;
    }
}

// Eight groups of 32 values. The low 4 bits come from a nibble of ql and the high 2 bits from a
// bit pair of qh, giving codes 0..63 for the table's offset of 32. For g = 5 this is the low
// nibbles of ql bytes 96..127 (shift 4·((5/2)%2) = 0) and bits 2-3 of qh bytes 32..63.
void decode_q6_K(const uint8_t *blk, const unit_out &o) {
    const block_q6_K *b = (const block_q6_K *)blk;
    *o.d = half_to_float(b->d);
    const __m256i m4 = _mm256_set1_epi8(15), m2 = _mm256_set1_epi8(3);
    for (int g = 0; g < 8; g++) {
        const __m256i l = _mm256_loadu_si256((const __m256i *)(b->ql + 64 * (g / 4) + 32 * (g % 2)));
        const __m256i h = _mm256_loadu_si256((const __m256i *)(b->qh + 32 * (g / 4)));
        const __m256i lo = _mm256_and_si256(_mm256_srli_epi16(l, 4 * ((g / 2) % 2)), m4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(h, 2 * (g % 4)), m2);
        _mm256_storeu_si256((__m256i *)(o.values + 32 * g), _mm256_or_si256(lo, _mm256_slli_epi16(hi, 4)));
    }
    // Sixteen scales, one per 16 values, copied as stored.
    for (int s = 0; s < 16; s++) o.scales[s] = b->scales[s];
}

// Each group reads 16 bytes of qs. Low nibbles become values 32 g..32 g + 15 and high nibbles the
// next 16, each mapped through the 16-byte table. The 6-bit scale is a nibble of scales_l plus two
// bits of scales_h, minus 32, so it spans -32..31. For g = 3 it comes from the high nibble of
// scales_l[1] and bits 6-7 of scales_h.
void decode_iq4_xs(const uint8_t *blk, const unit_out &o) {
    const block_iq4_xs *b = (const block_iq4_xs *)blk;
    *o.d = half_to_float(b->d);
    const __m128i table = _mm_loadu_si128((const __m128i *)kvalues_iq4nl_biased);
    const __m128i m4 = _mm_set1_epi8(15);
    for (int g = 0; g < 8; g++) {
        const __m128i q = _mm_loadu_si128((const __m128i *)(b->qs + 16 * g));
        // Masking to 0..15 keeps the shuffle index's top bit clear, so pshufb never zeroes a byte.
        const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(q, m4));
        const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), m4));
        _mm_storeu_si128((__m128i *)(o.values + 32 * g), lo);
        _mm_storeu_si128((__m128i *)(o.values + 32 * g + 16), hi);
        const int low = (b->scales_l[g / 2] >> (4 * (g % 2))) & 15;
        const int high = (b->scales_h >> (2 * g)) & 3;
        o.scales[g] = (low | (high << 4)) - 32;
    }
}

// ---- lattice i-quants: 128 plus the signed grid value ----

inline uint32_t read_u32(const void *p) {
    // memcpy reads the four bytes at any alignment without breaking aliasing rules; the byte order
    // is the host's, little-endian on x86.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// 32 magnitudes and the four sign bytes of their sub-groups (bit m of byte k
// negates value 8 k + m) stored as 128 + e or 128 - e.
inline void store_signed_group(__m256i mag, uint32_t sign_bytes, uint8_t *out) {
    // Broadcasts the sign word, then the shuffle copies sign byte k into every byte of 8 k..8 k +
    // 7. Bytes 2 and 3 are taken from the upper 128-bit lane, which holds the same word.
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32((int)sign_bytes),
        _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
    // Byte m of each 8-byte row tests bit m, so the cmpeq below yields 0xFF exactly where value 8
    // k + m is to be negated.
    const __m256i bit = _mm256_set1_epi64x(0x8040201008040201);
    const __m256i m = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    // (e ^ 0xFF) + 0x81 = 128 - e where negated; e + 0x80 elsewhere.
    const __m256i v =
        _mm256_add_epi8(_mm256_xor_si256(mag, m), _mm256_sub_epi8(_mm256_set1_epi8((char)0x80), m));
    _mm256_storeu_si256((__m256i *)out, v);
}

// a lands in bytes 0..7, so each 8-byte grid entry supplies one run of 8 values in order.
inline __m256i rows4(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return _mm256_set_epi64x((int64_t)d, (int64_t)c, (int64_t)b, (int64_t)a);
}

// Four 7-bit sign indices, 7 bits apart, as their four ksigns bytes.
inline uint32_t ksigns_word(uint32_t w) {
    // Fields at bits 0, 7, 14 and 21 become bytes 0..3, matching the sign-byte order of
    // store_signed_group. Bits 28..31 are left for the caller's scale.
    return (uint32_t)ksigns[w & 127] | ((uint32_t)ksigns[(w >> 7) & 127] << 8) |
           ((uint32_t)ksigns[(w >> 14) & 127] << 16) | ((uint32_t)ksigns[(w >> 21) & 127] << 24);
}

// Each 8-byte record holds four grid indices and a 32-bit word with four sign indices and a 4-bit
// scale at the top. Scales are odd, 2 s + 1 = 1..31, and d carries 0.125. For example, a top
// nibble of 5 gives scale 11.
void decode_iq2_xxs(const uint8_t *blk, const unit_out &o) {
    const block_iq2_xxs *b = (const block_iq2_xxs *)blk;
    *o.d = half_to_float(b->d) * 0.125f;
    const uint8_t *rec = (const uint8_t *)b->qs;
    for (int g = 0; g < 8; g++, rec += 8) {
        const uint32_t w = read_u32(rec + 4);
        store_signed_group(
            rows4(iq2xxs_grid[rec[0]], iq2xxs_grid[rec[1]], iq2xxs_grid[rec[2]], iq2xxs_grid[rec[3]]),
            ksigns_word(w), o.values + 32 * g);
        o.scales[g] = 2 * (int32_t)(w >> 28) + 1;
    }
}

// Each 16-bit entry holds a 9-bit grid index in bits 0..8 and a 7-bit sign index in bits 9..15. G
// is 16: the two nibbles of scales[g] give odd scales for the two 16-value halves of group g.
void decode_iq2_xs(const uint8_t *blk, const unit_out &o) {
    const block_iq2_xs *b = (const block_iq2_xs *)blk;
    *o.d = half_to_float(b->d) * 0.125f;
    for (int g = 0; g < 8; g++) {
        const uint16_t *q = b->qs + 4 * g;
        const uint32_t signs = (uint32_t)ksigns[q[0] >> 9] | ((uint32_t)ksigns[q[1] >> 9] << 8) |
                               ((uint32_t)ksigns[q[2] >> 9] << 16) | ((uint32_t)ksigns[q[3] >> 9] << 24);
        store_signed_group(rows4(iq2xs_grid[q[0] & 511], iq2xs_grid[q[1] & 511], iq2xs_grid[q[2] & 511],
                                 iq2xs_grid[q[3] & 511]),
                           signs, o.values + 32 * g);
        o.scales[2 * g] = 2 * (b->scales[g] & 15) + 1;
        o.scales[2 * g + 1] = 2 * (b->scales[g] >> 4) + 1;
    }
}

// Grid indices have 10 bits: 8 from qs, plus bits 2 i..2 i + 1 of qh[g] moved to bits 8-9 for
// entry i. Entry 1, for example, uses (qh << 6) & 0x300, which is qh bits 2-3. Sign bytes come
// straight from qs + 32 with no ksigns lookup.
void decode_iq2_s(const uint8_t *blk, const unit_out &o) {
    const block_iq2_s *b = (const block_iq2_s *)blk;
    *o.d = half_to_float(b->d) * 0.125f;
    for (int g = 0; g < 8; g++) {
        const uint8_t *idx = b->qs + 4 * g;
        const int qh = b->qh[g];
        store_signed_group(
            rows4(iq2s_grid[idx[0] | ((qh << 8) & 0x300)], iq2s_grid[idx[1] | ((qh << 6) & 0x300)],
                  iq2s_grid[idx[2] | ((qh << 4) & 0x300)], iq2s_grid[idx[3] | ((qh << 2) & 0x300)]),
            read_u32(b->qs + 32 + 4 * g), o.values + 32 * g);
        o.scales[2 * g] = 2 * (b->scales[g] & 15) + 1;
        o.scales[2 * g + 1] = 2 * (b->scales[g] >> 4) + 1;
    }
}

// Eight 8-bit indices into a grid of 4-byte entries cover 32 values. The word after the 64 index
// bytes holds the sign indices and, in bits 28..31, the scale. d carries 0.25 here.
void decode_iq3_xxs(const uint8_t *blk, const unit_out &o) {
    const block_iq3_xxs *b = (const block_iq3_xxs *)blk;
    *o.d = half_to_float(b->d) * 0.25f;
    for (int g = 0; g < 8; g++) {
        const uint8_t *idx = b->qs + 8 * g;
        const uint32_t w = read_u32(b->qs + 64 + 4 * g);
        const __m256i mag =
            _mm256_set_epi32((int)iq3xxs_grid[idx[7]], (int)iq3xxs_grid[idx[6]], (int)iq3xxs_grid[idx[5]],
                             (int)iq3xxs_grid[idx[4]], (int)iq3xxs_grid[idx[3]], (int)iq3xxs_grid[idx[2]],
                             (int)iq3xxs_grid[idx[1]], (int)iq3xxs_grid[idx[0]]);
        store_signed_group(mag, ksigns_word(w), o.values + 32 * g);
        o.scales[g] = 2 * (int32_t)(w >> 28) + 1;
    }
}

// Indices have 9 bits. Sign bytes come straight from signs, and the 4-bit scale is a nibble of
// scales[g / 2], made odd as 2 s + 1. d is used unscaled.
void decode_iq3_s(const uint8_t *blk, const unit_out &o) {
    const block_iq3_s *b = (const block_iq3_s *)blk;
    *o.d = half_to_float(b->d);
    for (int g = 0; g < 8; g++) {
        const uint8_t *idx = b->qs + 8 * g;
        // Bit i of the high byte selects rows 256-511 for entry i.
        const int qh = b->qh[g];
        const __m256i mag = _mm256_set_epi32(
            (int)iq3s_grid[idx[7] | ((qh << 1) & 256)], (int)iq3s_grid[idx[6] | ((qh << 2) & 256)],
            (int)iq3s_grid[idx[5] | ((qh << 3) & 256)], (int)iq3s_grid[idx[4] | ((qh << 4) & 256)],
            (int)iq3s_grid[idx[3] | ((qh << 5) & 256)], (int)iq3s_grid[idx[2] | ((qh << 6) & 256)],
            (int)iq3s_grid[idx[1] | ((qh << 7) & 256)], (int)iq3s_grid[idx[0] | ((qh << 8) & 256)]);
        store_signed_group(mag, read_u32(b->signs + 4 * g), o.values + 32 * g);
        o.scales[g] = 2 * ((b->scales[g / 2] >> (4 * (g % 2))) & 15) + 1;
    }
}

// iq1: grid values e of -1, 0, +1 and a shift of +/-1/8 stored as
// 128 + 8 e + delta (delta = +/-1), with d carrying the 1/8.
inline void store_iq1_group(__m256i e, __m256i base, uint8_t *out) {
    // _mm256_sign_epi8 turns e into 8·sign(e), that is -8, 0 or 8. With base 129, a value e = -1
    // stores 121.
    _mm256_storeu_si256((__m256i *)out, _mm256_add_epi8(_mm256_sign_epi8(_mm256_set1_epi8(8), e), base));
}

// The 16-bit qh[g] holds four 3-bit index extensions in bits 0..11, each moved to bits 8-10, then
// the scale in bits 12..14. Bit 15 picks one base for all 32 values: 127 when set, 129 otherwise.
void decode_iq1_s(const uint8_t *blk, const unit_out &o) {
    const block_iq1_s *b = (const block_iq1_s *)blk;
    *o.d = half_to_float(b->d) * 0.125f;
    for (int g = 0; g < 8; g++) {
        const uint8_t *idx = b->qs + 4 * g;
        const int h = b->qh[g];
        const __m256i e =
            rows4(iq1s_grid[idx[0] | ((h << 8) & 0x700)], iq1s_grid[idx[1] | ((h << 5) & 0x700)],
                  iq1s_grid[idx[2] | ((h << 2) & 0x700)], iq1s_grid[idx[3] | ((h >> 1) & 0x700)]);
        store_iq1_group(e, _mm256_set1_epi8((char)((h & 0x8000) ? 127 : 129)), o.values + 32 * g);
        o.scales[g] = 2 * ((h >> 12) & 7) + 1;
    }
}

// The half-precision d is rebuilt from the top 4 bits of the four 16-bit scale words. Each qh byte
// serves two 8-value entries: bits 0-2 and 4-6 extend their indices, and bits 3 and 7 pick their
// base (set gives 127). Each scale word's low 12 bits hold the 3-bit scales of two groups; for g =
// 3 they are bits 6-8 and 9-11 of sc[1].
void decode_iq1_m(const uint8_t *blk, const unit_out &o) {
    const block_iq1_m *b = (const block_iq1_m *)blk;
    uint16_t sc[4];
    memcpy(sc, b->scales, 8);
    const tesk_fp16_t h =
        (tesk_fp16_t)((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
    *o.d = half_to_float(h) * 0.125f;
    for (int g = 0; g < 8; g++) {
        const uint8_t *idx = b->qs + 4 * g;
        const int h0 = b->qh[2 * g], h1 = b->qh[2 * g + 1];
        const __m256i e =
            rows4(iq1s_grid[idx[0] | ((h0 << 8) & 0x700)], iq1s_grid[idx[1] | ((h0 << 4) & 0x700)],
                  iq1s_grid[idx[2] | ((h1 << 8) & 0x700)], iq1s_grid[idx[3] | ((h1 << 4) & 0x700)]);
        const __m256i base =
            _mm256_set_epi64x((h1 & 0x80) ? 0x7F7F7F7F7F7F7F7F : (int64_t)0x8181818181818181ull,
                              (h1 & 0x08) ? 0x7F7F7F7F7F7F7F7F : (int64_t)0x8181818181818181ull,
                              (h0 & 0x80) ? 0x7F7F7F7F7F7F7F7F : (int64_t)0x8181818181818181ull,
                              (h0 & 0x08) ? 0x7F7F7F7F7F7F7F7F : (int64_t)0x8181818181818181ull);
        store_iq1_group(e, base, o.values + 32 * g);
        const int w = sc[g / 2] >> (6 * (g % 2));
        o.scales[2 * g] = 2 * (w & 7) + 1;
        o.scales[2 * g + 1] = 2 * ((w >> 3) & 7) + 1;
    }
}

typedef void (*decode_t)(const uint8_t *blk, const unit_out &o);

// Unit `unit` of the tile, with its row factors at entry `fi`.
inline unit_out unit_at(uint8_t *tile, int unit, int groups, int fi) {
    // Unit u's values start at byte 256 u, and its scales and mins at entry u·G. The row factors
    // go to entry fi, which the caller chooses.
    return {tiled_values(tile) + (size_t)unit * 256, tiled_scales(tile) + (size_t)unit * groups,
            tiled_mins(tile) + (size_t)unit * groups, tiled_d(tile) + fi, tiled_dmin(tile) + fi};
}

template <decode_t decode, int G, size_t BYTES>
void unpack_small(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile, int k_blocks) {
    // Units are ordered row-major as r·k_blocks + k, and factors sit at k·16 + r, which leaves
    // room for 16 rows. Worked: k_blocks = 3, r = 2, k = 1 gives unit 7 and factor entry 18. The
    // source block is at (2·row_stride + 1)·BYTES, with row_stride counted in blocks.
    for (int k = 0; k < k_blocks; k++) {
        for (int r = 0; r < n_rows; r++) {
            decode(blocks + ((size_t)r * row_stride + k) * BYTES,
                   unit_at(tile, r * k_blocks + k, G, k * 16 + r));
        }
    }
}

template <decode_t decode, int G, size_t BYTES>
void unpack_big(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile) {
    // One super-block per row, placed at unit r and factor r; the caller offsets blocks to the
    // wanted super-block column.
    TESK_ASSERT(n_rows <= TILED_TILE_ROWS);
    for (int r = 0; r < n_rows; r++) decode(blocks + (size_t)r * row_stride * BYTES, unit_at(tile, r, G, r));
}

}  // namespace

// G here matches the offset-bias slot size the type has in tiled.cpp: 16-value slots for G 16 and
// 32-value slots for G 8.
#define TILED_DEFINE_UNPACK(T, G)                                                                      \
    void tiled_unpack_small_##T(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile, \
                                int k_blocks) {                                                        \
        unpack_small<decode_##T, G, sizeof(block_##T)>(blocks, row_stride, n_rows, tile, k_blocks);    \
    }                                                                                                  \
    void tiled_unpack_big_##T(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile) { \
        unpack_big<decode_##T, G, sizeof(block_##T)>(blocks, row_stride, n_rows, tile);                \
    }

TILED_DEFINE_UNPACK(q2_K, 16)
TILED_DEFINE_UNPACK(q3_K, 16)
TILED_DEFINE_UNPACK(q4_K, 8)
TILED_DEFINE_UNPACK(q5_K, 8)
TILED_DEFINE_UNPACK(q6_K, 16)
TILED_DEFINE_UNPACK(iq2_xxs, 8)
TILED_DEFINE_UNPACK(iq2_xs, 16)
TILED_DEFINE_UNPACK(iq2_s, 16)
TILED_DEFINE_UNPACK(iq3_xxs, 8)
TILED_DEFINE_UNPACK(iq3_s, 8)
TILED_DEFINE_UNPACK(iq1_s, 8)
TILED_DEFINE_UNPACK(iq1_m, 16)
TILED_DEFINE_UNPACK(iq4_xs, 8)
