// Weight unpacking of the tiled path: expands K-quant and iq4_xs super-blocks
// into the weight tile, one byte per value with the type's offset, integer
// sub-block scales (and mins) and float row factors.
#include <immintrin.h>
#include <string.h>

#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "tiled/tiled-impl.h"

const uint8_t kvalues_iq4nl_biased[16] = {1,   24,  45,  63,  79,  93,  106, 118,
                                          129, 141, 153, 166, 181, 197, 217, 241};

namespace {

inline float half_to_float(tesk_fp16_t h) {
    return _cvtsh_ss(h);
}

// Where one decoded super-block goes.
struct unit_out {
    uint8_t *values;  // 256 bytes
    int32_t *scales;  // G entries
    int32_t *mins;    // G entries (min types only)
    float *d;
    float *dmin;
};

// 2-bit codes of q2_K and q3_K: byte 32 (g / 4) + j, bits 2 (g % 4).
inline void two_bit_codes(const uint8_t *qs, uint8_t *values) {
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
    const __m256i h = _mm256_loadu_si256((const __m256i *)qh);
    const __m256i one = _mm256_set1_epi8(1);
    for (int g = 0; g < 8; g++) {
        __m256i bit = _mm256_and_si256(_mm256_srli_epi16(h, g), one);
        bit = _mm256_slli_epi16(bit, to);  // no carry across bytes: bit <= 1 << 4
        __m256i v = _mm256_loadu_si256((const __m256i *)(values + 32 * g));
        _mm256_storeu_si256((__m256i *)(values + 32 * g), _mm256_or_si256(v, bit));
    }
}

// 4-bit codes of q4_K and q5_K: byte 32 (g / 2) + j, nibble g % 2.
inline void four_bit_codes(const uint8_t *qs, uint8_t *values) {
    const __m256i mask = _mm256_set1_epi8(15);
    for (int p = 0; p < 4; p++) {
        const __m256i q = _mm256_loadu_si256((const __m256i *)(qs + 32 * p));
        _mm256_storeu_si256((__m256i *)(values + 64 * p), _mm256_and_si256(q, mask));
        _mm256_storeu_si256((__m256i *)(values + 64 * p + 32),
                            _mm256_and_si256(_mm256_srli_epi16(q, 4), mask));
    }
}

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

void decode_q3_K(const uint8_t *blk, const unit_out &o) {
    const block_q3_K *b = (const block_q3_K *)blk;
    *o.d = half_to_float(b->d);
    two_bit_codes(b->qs, o.values);
    add_high_bits(b->hmask, o.values, 2);
    for (int s = 0; s < 16; s++) o.scales[s] = q3_K_scale_code(b->scales, s) - 32;
}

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
    for (int s = 0; s < 16; s++) o.scales[s] = b->scales[s];
}

void decode_iq4_xs(const uint8_t *blk, const unit_out &o) {
    const block_iq4_xs *b = (const block_iq4_xs *)blk;
    *o.d = half_to_float(b->d);
    const __m128i table = _mm_loadu_si128((const __m128i *)kvalues_iq4nl_biased);
    const __m128i m4 = _mm_set1_epi8(15);
    for (int g = 0; g < 8; g++) {
        const __m128i q = _mm_loadu_si128((const __m128i *)(b->qs + 16 * g));
        const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(q, m4));
        const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), m4));
        _mm_storeu_si128((__m128i *)(o.values + 32 * g), lo);
        _mm_storeu_si128((__m128i *)(o.values + 32 * g + 16), hi);
        const int low = (b->scales_l[g / 2] >> (4 * (g % 2))) & 15;
        const int high = (b->scales_h >> (2 * g)) & 3;
        o.scales[g] = (low | (high << 4)) - 32;
    }
}

typedef void (*decode_t)(const uint8_t *blk, const unit_out &o);

// Unit `unit` of the tile, with its row factors at entry `fi`.
inline unit_out unit_at(uint8_t *tile, int unit, int groups, int fi) {
    return {tiled_values(tile) + (size_t)unit * 256, tiled_scales(tile) + (size_t)unit * groups,
            tiled_mins(tile) + (size_t)unit * groups, tiled_d(tile) + fi, tiled_dmin(tile) + fi};
}

template <decode_t decode, int G, size_t BYTES>
void unpack_small(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile, int k_blocks) {
    for (int k = 0; k < k_blocks; k++) {
        for (int r = 0; r < n_rows; r++) {
            decode(blocks + ((size_t)r * row_stride + k) * BYTES,
                   unit_at(tile, r * k_blocks + k, G, k * 16 + r));
        }
    }
}

template <decode_t decode, int G, size_t BYTES>
void unpack_big(const uint8_t *blocks, uint64_t row_stride, int n_rows, uint8_t *tile) {
    TESK_ASSERT(n_rows <= TILED_TILE_ROWS);
    for (int r = 0; r < n_rows; r++) decode(blocks + (size_t)r * row_stride * BYTES, unit_at(tile, r, G, r));
}

}  // namespace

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
TILED_DEFINE_UNPACK(iq4_xs, 8)
