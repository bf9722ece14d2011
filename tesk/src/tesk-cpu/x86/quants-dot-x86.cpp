// x86 forms of the quantized dot products. The AVX2 build multiplies unsigned
// weight bytes with signed activation bytes in 256-bit lanes, keeps the
// integer sums exact and scales once per block; the compat build has SSE
// forms of q4_0 and q1_0 and hands the other slots to the portable forms.
#include <string.h>

#include "quants-dot.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace {

// Every half-precision scale below goes through this one conversion macro.
inline float f16(tesk_fp16_t h) {
    return TESK_CPU_FP16_TO_FP32(h);
}

// memcpy reads the four bytes at any alignment without breaking type aliasing; the bytes are taken
// in host order, little-endian on x86.
inline uint32_t read_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

#if defined(__AVX2__)

namespace {

// 16 bytes of nibbles to 32 bytes in value order: low nibbles, then high nibbles.
inline __m256i bytes_from_nibbles_32(const uint8_t *qs) {
    // Loads exactly 16 bytes: a 32-value block's nibbles. Value j and value j + 16 of the block
    // share byte j.
    const __m128i packed = _mm_loadu_si128((const __m128i *)qs);
    // The 16-bit shift drags the neighbouring byte's low bits into each byte's top nibble; the
    // 0x0F mask below clears them. Example: qs[0] = 0x3A gives byte 0 = 0x0A and byte 16 = 0x03.
    const __m256i bytes = _mm256_set_m128i(_mm_srli_epi16(packed, 4), packed);
    return _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F));
}

// The 32 bits of a little-endian word spread to 32 bytes: 0xFF where the bit is set.
inline __m256i bytes_from_bits_32(const void *p) {
    // The shuffle copies byte g of the word into bytes 8g to 8g + 7. Example: if only bit 9 is
    // set, group 1 holds 0x02 everywhere. Only its byte j = 1, ORed with 0xFD, becomes 0xFF, so
    // only output byte 9 is set.
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32((int)read_u32(p)),
        _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
    // Byte j of each group of 8 gets every bit but bit j set; all ones remain only when bit j was set.
    const __m256i probed = _mm256_or_si256(spread, _mm256_set1_epi64x(0x7FBFDFEFF7FBFDFE));
    // Each byte is 0xFF or 0x00. q5_0 uses the mask inverted, q5_1 ANDs it with 0x10, and q1_0
    // XORs it with all ones.
    return _mm256_cmpeq_epi8(probed, _mm256_set1_epi64x(-1));
}

// Block fields carry no alignment guarantee, so every 256-bit load here is unaligned.
inline __m256i load256(const void *p) {
    return _mm256_loadu_si256((const __m256i *)p);
}

// Unsigned bytes times signed bytes, four adjacent products per 32-bit lane.
inline __m256i mul_sum_us8_i32(__m256i ax, __m256i sy) {
    // maddubs adds two products per 16-bit lane with signed saturation. With ax at most 128 and sy
    // in -128..127, a pair lies in -32768..32512, so no sum saturates. The madd against ones then
    // adds neighbouring pairs into 32 bits.
    return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sy), _mm256_set1_epi16(1));
}

// Each 32-bit lane holds at most four products of about 2^14, far below 2^24, so the float
// conversion is exact.
inline __m256 mul_sum_us8_f32(__m256i ax, __m256i sy) {
    return _mm256_cvtepi32_ps(mul_sum_us8_i32(ax, sy));
}

// Signed bytes times signed bytes: the weight's magnitude meets the activation
// carrying the weight's sign (0 where the weight is 0).
inline __m256 mul_sum_i8_f32(__m256i x, __m256i y) {
    // A weight of -128 still works: sign_epi8(-128, -128) leaves the byte 0x80, which maddubs
    // reads as the unsigned magnitude 128.
    return mul_sum_us8_f32(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
}

// u_j = a_j + a_(j+4), then (u_0 + u_2) + (u_1 + u_3).
inline float hsum_f32_8(__m256 v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    t = _mm_add_ss(t, _mm_movehdup_ps(t));
    return _mm_cvtss_f32(t);
}

// (c_0 + c_2) + (c_1 + c_3).
inline float hsum_f32_4(__m128 v) {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_movehdup_ps(v));
    return _mm_cvtss_f32(v);
}

// Adds the high 64 bits onto the low ones, then swaps neighbouring 32-bit lanes, giving (v0 + v2)
// + (v1 + v3) in lane 0. The additions wrap on overflow.
inline int32_t hsum_i32_4(__m128i v) {
    const __m128i hi64 = _mm_unpackhi_epi64(v, v);
    const __m128i sum64 = _mm_add_epi32(hi64, v);
    const __m128i hi32 = _mm_shuffle_epi32(sum64, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_cvtsi128_si32(_mm_add_epi32(sum64, hi32));
}

// Scale of 16-value groups 2p (16-bit lanes 0-7) and 2p + 1 (lanes 8-15) of a
// piece, from sixteen 16-bit group scales.
inline __m256i piece_scales_16(__m256i scales16, int p) {
    // Broadcasting 32-bit lane p puts the 16-bit scales 2p and 2p + 1 in every lane. The shuffle
    // then repeats bytes 0-1 (scale 2p) across the low half and bytes 2-3 (scale 2p + 1) across
    // the high half. The maddubs lanes 0-7 of a piece cover its bytes 0-15. Example: p = 3 pairs
    // values 0-15 with scale 6 and values 16-31 with scale 7.
    const __m256i pair = _mm256_permutevar8x32_epi32(scales16, _mm256_set1_epi32(p));
    return _mm256_shuffle_epi8(pair, _mm256_set_epi32(0x03020302, 0x03020302, 0x03020302, 0x03020302,
                                                      0x01000100, 0x01000100, 0x01000100, 0x01000100));
}

// Scale s (of eight 16-bit scales repeated in both halves) in every 16-bit lane.
inline __m256i piece_scale_32(__m256i scales8x2, int s) {
    // shuffle_epi8 picks bytes only inside each 128-bit half, so the eight scales must sit in both
    // halves. Example: s = 5 builds the control 0x0B0A in every lane, which picks 16-bit scale 5.
    return _mm256_shuffle_epi8(scales8x2, _mm256_set1_epi16((short)(((2 * s + 1) << 8) | (2 * s))));
}

// The eight 6-bit scales (low 8 bytes) and minimums (high 8 bytes) of a q4_K / q5_K block.
inline __m128i q4_K_scales_mins(const uint8_t *packed) {
    // Takes 12 packed bytes. Byte k of the result is scale k and byte 8 + k is minimum k.
    uint32_t u[3];
    memcpy(u, packed, 12);
    const uint32_t sc_lo = u[0] & 0x3F3F3F3Fu;
    const uint32_t m_lo = u[1] & 0x3F3F3F3Fu;
    // Scales 4-7 take their low four bits from bytes 8-11 and their top two from bits 6-7 of bytes
    // 0-3; minimums 4-7 do the same with the high nibbles and bytes 4-7. Example: byte 0 = 0xC5
    // and byte 8 = 0x3A give scale 0 = 5 and scale 4 = 0x0A | 0x30 = 58.
    const uint32_t sc_hi = (u[2] & 0x0F0F0F0Fu) | (((u[0] >> 6) & 0x03030303u) << 4);
    const uint32_t m_hi = ((u[2] >> 4) & 0x0F0F0F0Fu) | (((u[1] >> 6) & 0x03030303u) << 4);
    return _mm_set_epi32((int)m_hi, (int)m_lo, (int)sc_hi, (int)sc_lo);
}

// The sixteen 6-bit scale codes of a q3_K block, in group order.
inline __m128i q3_K_scale_codes(const uint8_t *packed) {
    // Codes 0-7 take the low nibbles of bytes 0-7 and codes 8-15 the high nibbles. Bytes 8-11 add
    // the top two bits, in the 2-bit field (g / 4) of byte 8 + g % 4. Each code lies in 0..63.
    uint32_t u[3];
    memcpy(u, packed, 12);
    const uint32_t w0 = (u[0] & 0x0F0F0F0Fu) | ((u[2] & 0x03030303u) << 4);
    const uint32_t w1 = (u[1] & 0x0F0F0F0Fu) | (((u[2] >> 2) & 0x03030303u) << 4);
    const uint32_t w2 = ((u[0] >> 4) & 0x0F0F0F0Fu) | (((u[2] >> 4) & 0x03030303u) << 4);
    const uint32_t w3 = ((u[1] >> 4) & 0x0F0F0F0Fu) | (((u[2] >> 6) & 0x03030303u) << 4);
    return _mm_set_epi32((int)w3, (int)w2, (int)w1, (int)w0);
}

// Products times three modulo 256, without a byte multiply.
inline __m256i times3_256(__m256i v) {
    // The byte adds wrap, so the result is 3v mod 256. Example: 0x60 (96) gives 288 - 256 = 32.
    return _mm256_add_epi8(v, _mm256_add_epi8(v, v));
}
inline __m128i times3_128(__m128i v) {
    return _mm_add_epi8(v, _mm_add_epi8(v, v));
}

// Base-3 digit (3 t) >> 8 of every byte t, without a multiply.
inline __m256i trits(__m256i t) {
    // tm = max(t - 1, 0). The two rounding averages give b ≈ 3 tm / 4, and b >> 6 is then (3 t) >>
    // 8. Example: t = 86 gives tm = 85, a = 43, b = 64, digit 1, the same as 258 >> 8. The 16-bit
    // shift pulls neighbour bits only into bits the mask 3 removes.
    const __m256i tm = _mm256_subs_epu8(t, _mm256_set1_epi8(1));
    const __m256i a = _mm256_avg_epu8(tm, _mm256_setzero_si256());
    const __m256i b = _mm256_avg_epu8(tm, a);
    return _mm256_and_si256(_mm256_srli_epi16(b, 6), _mm256_set1_epi8(3));
}

// Sum of the two 16-value groups 2L and 2L + 1 of the q8_K group sums, per 32-bit lane L.
inline __m256i bsums_pairs(const block_q8_K &y) {
    // bsums holds sixteen 16-bit group sums, and the madd against ones adds neighbouring pairs
    // into 32 bits. These lanes need not line up with any piece's lanes: callers subtract them
    // from sumi, and only the total of all eight lanes reaches the result.
    return _mm256_madd_epi16(load256(y.bsums), _mm256_set1_epi16(1));
}

}  // namespace

// ---- 32-value blocks against q8_0 / q8_1 --------------------------------------------------

void tesk_vec_dot_q4_0_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    // Shared pattern of the 32-value kernels: an exact integer dot per block, converted to float
    // once, then scaled by the product of both halves' scales with a fused multiply-add.
    const block_q4_0 *x = (const block_q4_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    // n is taken in whole blocks; a tail shorter than QK8_0 is not read.
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        const __m256 d = _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d));
        // Nibble codes 0..15 become signed values -8..7. Example: code 3 becomes -5. Because of
        // this they go through the signed path.
        const __m256i qx = _mm256_sub_epi8(bytes_from_nibbles_32(x[ib].qs), _mm256_set1_epi8(8));
        const __m256 q = mul_sum_i8_f32(qx, load256(y[ib].qs));
        acc = _mm256_fmadd_ps(q, d, acc);
    }
    *s = hsum_f32_8(acc);
}

// The weight is d times the code plus the minimum m. The minimum needs no per-value work: m times
// y's s is added once per block into the scalar o, which joins the vector sum only at the end.
void tesk_vec_dot_q4_1_q8_1(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q4_1 *x = (const block_q4_1 *)vx;
    const block_q8_1 *y = (const block_q8_1 *)vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float o = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        o = fmaf(f16(x[ib].m), f16(y[ib].s), o);
        const __m256 d = _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d));
        // Codes 0..15 stay unsigned, so they enter maddubs directly without the sign trick.
        const __m256 q = mul_sum_us8_f32(bytes_from_nibbles_32(x[ib].qs), load256(y[ib].qs));
        acc = _mm256_fmadd_ps(q, d, acc);
    }
    *s = hsum_f32_8(acc) + o;
}

void tesk_vec_dot_q5_0_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q5_0 *x = (const block_q5_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        const __m256 d = _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d));
        // 0xF0 ORed into a nibble whose fifth bit is clear makes it the value (code - 16) as a signed byte.
        const __m256i high = _mm256_andnot_si256(bytes_from_bits_32(x[ib].qh), _mm256_set1_epi8((char)0xF0));
        // With the fifth bit set the value is the nibble itself (16 + n - 16), so high is zero
        // there. Example: nibble 3 with the bit clear becomes 0xF3 = -13.
        const __m256i qx = _mm256_or_si256(bytes_from_nibbles_32(x[ib].qs), high);
        acc = _mm256_fmadd_ps(mul_sum_i8_f32(qx, load256(y[ib].qs)), d, acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_q5_1_q8_1(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q5_1 *x = (const block_q5_1 *)vx;
    const block_q8_1 *y = (const block_q8_1 *)vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float o = 0.0f;
    for (int ib = 0; ib < nb; ib++) {
        o = fmaf(f16(x[ib].m), f16(y[ib].s), o);
        const __m256 d = _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d));
        // The fifth bit becomes 0x10, giving unsigned codes 0..31 with no offset, as in q4_1.
        const __m256i high = _mm256_and_si256(bytes_from_bits_32(x[ib].qh), _mm256_set1_epi8(0x10));
        const __m256i qx = _mm256_or_si256(bytes_from_nibbles_32(x[ib].qs), high);
        acc = _mm256_fmadd_ps(mul_sum_us8_f32(qx, load256(y[ib].qs)), d, acc);
    }
    *s = hsum_f32_8(acc) + o;
}

// Both operands are signed, so the weight's sign moves onto the activation before maddubs.
void tesk_vec_dot_q8_0_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q8_0 *x = (const block_q8_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        const __m256 d = _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d));
        acc = _mm256_fmadd_ps(mul_sum_i8_f32(load256(x[ib].qs), load256(y[ib].qs)), d, acc);
    }
    *s = hsum_f32_8(acc);
}

// ---- 64- and 128-value blocks spanning several q8_0 blocks -------------------------------

void tesk_vec_dot_q1_0_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q1_0 *x = (const block_q1_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    // One q1_0 block spans QK1_0 / QK8_0 q8_0 blocks, and each of those carries its own activation
    // scale.
    const int nb = n / QK1_0;
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        const block_q8_0 *yb = &y[ib * (QK1_0 / QK8_0)];
        __m256 t = _mm256_setzero_ps();
        for (int k = 0; k < QK1_0 / QK8_0; k++) {
            // A clear bit is -1: negate those activation bytes ((q ^ m) - m with m = -1).
            const __m256i clear =
                _mm256_xor_si256(bytes_from_bits_32(x[ib].qs + 4 * k), _mm256_set1_epi8(-1));
            const __m256i qy = load256(yb[k].qs);
            // Where clear is all ones, (q ^ -1) + 1 = -q; where it is zero, q is unchanged.
            // Example: q = 5 becomes -5 for a clear bit.
            const __m256i sy = _mm256_sub_epi8(_mm256_xor_si256(qy, clear), clear);
            // Multiplying by ones turns the dot product into a plain sum of the signed
            // activations, four per 32-bit lane.
            const __m256 lanes = mul_sum_us8_f32(ones, sy);
            const __m256 dy = _mm256_set1_ps(f16(yb[k].d));
            // The first sub-block starts t with a product. Later ones are folded in with a fused
            // multiply-add, each weighted by its own activation scale.
            t = k == 0 ? _mm256_mul_ps(dy, lanes) : _mm256_fmadd_ps(lanes, dy, t);
        }
        // The weight block's single scale is applied once, after all its sub-blocks.
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(f16(x[ib].d)), acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_mxfp4_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_mxfp4 *x = (const block_mxfp4 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK_MXFP4;
    // The 16-entry value table is copied into both halves because shuffle_epi8 looks up within
    // each 128-bit half. The 4-bit codes index it directly.
    const __m256i values = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)kvalues_mxfp4));
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int ib = 0;
    // Two blocks per step feed two separate accumulators, which are added only at 533. An odd last
    // block is left for the scalar loop below.
    for (; ib + 1 < nb; ib += 2) {
        const __m256i qx0 = _mm256_shuffle_epi8(values, bytes_from_nibbles_32(x[ib].qs));
        const __m256i qx1 = _mm256_shuffle_epi8(values, bytes_from_nibbles_32(x[ib + 1].qs));
        const __m256 p0 = mul_sum_i8_f32(qx0, load256(y[ib].qs));
        const __m256 p1 = mul_sum_i8_f32(qx1, load256(y[ib + 1].qs));
        // The block's exponent byte e indexes the float table directly; the activation's
        // half-precision scale multiplies it.
        const float d0 = tesk_table_f32_e8m0_half[x[ib].e] * f16(y[ib].d);
        const float d1 = tesk_table_f32_e8m0_half[x[ib + 1].e] * f16(y[ib + 1].d);
        acc0 = _mm256_fmadd_ps(p0, _mm256_set1_ps(d0), acc0);
        acc1 = _mm256_fmadd_ps(p1, _mm256_set1_ps(d1), acc1);
    }
    float sumf = hsum_f32_8(_mm256_add_ps(acc0, acc1));
    if (ib < nb) {
        int32_t sumi = 0;
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            // The low nibble of byte j pairs with activation j and the high nibble with activation
            // j + 16, the same order bytes_from_nibbles_32 produces.
            sumi += kvalues_mxfp4[x[ib].qs[j] & 0x0F] * y[ib].qs[j];
            sumi += kvalues_mxfp4[x[ib].qs[j] >> 4] * y[ib].qs[j + QK_MXFP4 / 2];
        }
        sumf = fmaf((float)sumi, tesk_table_f32_e8m0_half[x[ib].e] * f16(y[ib].d), sumf);
    }
    *s = sumf;
}

void tesk_vec_dot_nvfp4_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_nvfp4 *x = (const block_nvfp4 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    // An nvfp4 block spans two q8_0 blocks, and each of its four sub-blocks of 16 values has its
    // own byte scale in sc.
    const int nb = n / QK_NVFP4;
    const __m256i values = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)kvalues_mxfp4));
    const __m128i m4 = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        for (int h = 0; h < 2; h++) {
            // Sub-blocks 2h and 2h + 1: eight low nibbles then eight high nibbles each.
            const __m128i packed = _mm_loadu_si128((const __m128i *)(x[ib].qs + 16 * h));
            const __m128i lo = _mm_and_si128(packed, m4);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), m4);
            // unpacklo puts sub-block 2h in the low 128 bits (low nibbles of bytes 0-7, then their
            // high nibbles), and unpackhi puts sub-block 2h + 1 in the high half.
            const __m256i codes = _mm256_set_m128i(_mm_unpackhi_epi64(lo, hi), _mm_unpacklo_epi64(lo, hi));
            const block_q8_0 &yb = y[2 * ib + h];
            const __m256 p = mul_sum_i8_f32(_mm256_shuffle_epi8(values, codes), load256(yb.qs));
            const float dy = f16(yb.d);
            // Float lanes 0-3 hold the products of bytes 0-15, so the low half gets sc[2h] and the
            // high half sc[2h + 1], each times the q8_0 scale.
            const __m256 scales =
                _mm256_set_m128(_mm_set1_ps(dy * tesk_table_f32_ue4m3_half[x[ib].sc[2 * h + 1]]),
                                _mm_set1_ps(dy * tesk_table_f32_ue4m3_half[x[ib].sc[2 * h]]));
            acc = _mm256_fmadd_ps(p, scales, acc);
        }
    }
    *s = hsum_f32_8(acc);
}

// ---- super-blocks against q8_K -----------------------------------------------------------

void tesk_vec_dot_q2_K_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q2_K *x = (const block_q2_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float d = y[i].d * f16(x[i].d);
        // dmin is negated so the fused multiply-add at 587 subtracts the minimum term.
        const float dmin = -(y[i].d * f16(x[i].dmin));
        const __m128i packed = _mm_loadu_si128((const __m128i *)x[i].scales);
        // Each of the 16 scale bytes serves one 16-value group: its low nibble is the scale and
        // its high nibble the minimum.
        const __m256i scales16 = _mm256_cvtepu8_epi16(_mm_and_si128(packed, m4));
        const __m256i mins16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), m4));
        // Minimum g times the sum of group g's activations, two groups per 32-bit lane. No weight
        // codes are needed for this term.
        const __m256i mins = _mm256_madd_epi16(mins16, load256(y[i].bsums));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mins), _mm256_set1_ps(dmin), acc);

        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i bits = load256(x[i].qs + 32 * h);
            for (int k = 0; k < 4; k++) {
                const int p = 4 * h + k;
                // Bit field k of each of the 32 bytes feeds piece 4h + k. Example: byte 0xE4 gives
                // codes 0, 1, 2, 3 for k = 0..3. The 16-bit shift pulls neighbour bits only into
                // bits the mask clears.
                const __m256i codes = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * k), m3);
                const __m256i p16 = _mm256_maddubs_epi16(codes, load256(y[i].qs + 32 * p));
                // Codes 0..3 cannot saturate maddubs. The first 16 values take group scale 2p and
                // the last 16 take 2p + 1.
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scales_16(scales16, p), p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_q3_K_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q3_K *x = (const block_q3_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m1 = _mm256_set1_epi8(1);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float d = f16(x[i].d) * y[i].d;
        // Subtracting 32 gives signed scales -32..31, and cvtepi8 keeps the sign when widening.
        const __m128i codes = _mm_sub_epi8(q3_K_scale_codes(x[i].scales), _mm_set1_epi8(32));
        const __m256i scales16 = _mm256_cvtepi8_epi16(codes);
        const __m256i hbits = load256(x[i].hmask);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i bits = load256(x[i].qs + 32 * h);
            for (int k = 0; k < 4; k++) {
                const int p = 4 * h + k;
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * k), m3);
                // 4 where the high bit is clear: that value is low - 4.
                const __m256i hset = _mm256_and_si256(_mm256_srli_epi16(hbits, p), m1);
                const __m256i hclear4 = _mm256_slli_epi16(_mm256_xor_si256(hset, m1), 2);
                const __m256i q8 = load256(y[i].qs + 32 * p);
                // maddubs needs its weight operand unsigned, so low - 4 cannot enter it directly.
                // The two products are taken separately and subtracted, each bounded by 4 x 128 x
                // 2.
                const __m256i p16 =
                    _mm256_sub_epi16(_mm256_maddubs_epi16(low, q8), _mm256_maddubs_epi16(hclear4, q8));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scales_16(scales16, p), p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_q4_K_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q4_K *x = (const block_q4_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    __m128 accm = _mm_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float d = y[i].d * f16(x[i].d);
        const float dmin = -(y[i].d * f16(x[i].dmin));
        // The widened 16-bit lanes 0-7 hold the scales and lanes 8-15 the minimums.
        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(q4_K_scales_mins(x[i].scales));

        // Minimums against the sums of each 32-value sub-block's activations.
        const __m256i bsums = load256(y[i].bsums);
        // hadd_epi16 adds neighbouring group sums, so 16-bit lane k becomes the sum over 32-value
        // sub-block k: groups 2k and 2k + 1.
        const __m128i sub_sums =
            _mm_hadd_epi16(_mm256_castsi256_si128(bsums), _mm256_extracti128_si256(bsums, 1));
        // Minimum k times sub-block k's sum, two sub-blocks per 32-bit lane. The result goes to
        // its own four-lane float accumulator, accm.
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), sub_sums);
        accm = _mm_fmadd_ps(_mm_cvtepi32_ps(prod), _mm_set1_ps(dmin), accm);

        // piece_scale_32 shuffles within 128-bit halves, so the eight scales are copied into both
        // halves.
        const __m256i scales = _mm256_broadcastsi128_si256(_mm256_castsi256_si128(mins_and_scales));
        __m256i sumi = _mm256_setzero_si256();
        for (int j = 0; j < QK_K / 64; j++) {
            // These 32 bytes hold 64 values: the low nibbles are values 64j to 64j + 31 and the
            // high nibbles are the next 32. Scales 2j and 2j + 1 match these two halves.
            const __m256i bits = load256(x[i].qs + 32 * j);
            const __m256i q4l = _mm256_and_si256(bits, m4);
            const __m256i q4h = _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4);
            const __m256i pl = _mm256_maddubs_epi16(q4l, load256(y[i].qs + 64 * j));
            const __m256i ph = _mm256_maddubs_epi16(q4h, load256(y[i].qs + 64 * j + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scale_32(scales, 2 * j), pl));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scale_32(scales, 2 * j + 1), ph));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc) + hsum_f32_4(accm);
}

void tesk_vec_dot_q5_K_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q5_K *x = (const block_q5_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m1 = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    float o = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float d = y[i].d * f16(x[i].d);
        const float dmin = -(y[i].d * f16(x[i].dmin));
        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(q4_K_scales_mins(x[i].scales));

        const __m256i bsums = load256(y[i].bsums);
        const __m128i sub_sums =
            _mm_hadd_epi16(_mm256_castsi256_si128(bsums), _mm256_extracti128_si256(bsums, 1));
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), sub_sums);
        // Unlike q4_K, the minimum term is summed to one integer per block and added in the scalar
        // o.
        o = fmaf((float)hsum_i32_4(prod), dmin, o);

        const __m256i scales = _mm256_broadcastsi128_si256(_mm256_castsi256_si128(mins_and_scales));
        const __m256i hbits = load256(x[i].qh);
        __m256i sumi = _mm256_setzero_si256();
        for (int j = 0; j < QK_K / 64; j++) {
            const __m256i bits = load256(x[i].qs + 32 * j);
            // Bit 2j of each qh byte is the fifth bit of the low-nibble value and bit 2j + 1 that
            // of the high-nibble value; both are moved to 0x10. Example: j = 1 reads bits 2 and 3.
            const __m256i hl = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * j), m1), 4);
            const __m256i hh =
                _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * j + 1), m1), 4);
            const __m256i q5l = _mm256_or_si256(_mm256_and_si256(bits, m4), hl);
            const __m256i q5h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(bits, 4), m4), hh);
            const __m256i pl = _mm256_maddubs_epi16(q5l, load256(y[i].qs + 64 * j));
            const __m256i ph = _mm256_maddubs_epi16(q5h, load256(y[i].qs + 64 * j + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scale_32(scales, 2 * j), pl));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scale_32(scales, 2 * j + 1), ph));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc) + o;
}

void tesk_vec_dot_q6_K_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q6_K *x = (const block_q6_K *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float d = f16(x[i].d) * y[i].d;
        // Sixteen signed byte scales, one per 16-value group, widened with their sign.
        const __m256i scales16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *)x[i].scales));
        // The codes enter unsigned (q + 32); their -32 comes back through the group sums.
        const __m256i offset = _mm256_slli_epi32(_mm256_madd_epi16(scales16, load256(y[i].bsums)), 5);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i ql0 = load256(x[i].ql + 64 * h);
            const __m256i ql1 = load256(x[i].ql + 64 * h + 32);
            const __m256i qh = load256(x[i].qh + 32 * h);
            // low[0] and low[1] are the low nibbles of the two 32-byte runs, and low[2] and low[3]
            // their high nibbles. In that order they feed pieces 4h to 4h + 3.
            const __m256i low[4] = {_mm256_and_si256(ql0, m4), _mm256_and_si256(ql1, m4),
                                    _mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                    _mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4)};
            for (int k = 0; k < 4; k++) {
                const int p = 4 * h + k;
                // Field k of the qh byte becomes bits 4-5, giving unsigned codes 0..63 once ORed
                // with the nibble.
                const __m256i high = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * k), m3), 4);
                const __m256i q = _mm256_or_si256(low[k], high);
                const __m256i p16 = _mm256_maddubs_epi16(q, load256(y[i].qs + 32 * p));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(piece_scales_16(scales16, p), p16));
            }
        }
        // As with bsums_pairs, the offset lanes need not match sumi's lanes; only the eight-lane
        // total matters.
        sumi = _mm256_sub_epi32(sumi, offset);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_tq1_0_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_tq1_0 *x = (const block_tq1_0 *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        // Values 0-159: bytes 0-31 times 1, 3, 9, 27, 81.
        __m256i pieces[8];
        pieces[0] = load256(x[i].qs);
        // pieces[p] holds each byte times 3^p mod 256. trits then takes (3 x that) >> 8, which is
        // digit p of the byte read as a base-3 fraction of 256.
        for (int p = 1; p < 5; p++) pieces[p] = times3_256(pieces[p - 1]);
        // Values 160-239: bytes 32-47 times 1 .. 81; values 240-255: the four qh bytes times 1, 3, 9, 27.
        __m128i b[5];
        b[0] = _mm_loadu_si128((const __m128i *)(x[i].qs + 32));
        for (int p = 1; p < 5; p++) b[p] = times3_128(b[p - 1]);
        // set1_epi32 repeats the four qh bytes, so the widened 16-bit lanes 0-3 and 4-7 each hold
        // qh[0..3].
        const __m128i qh16 = _mm_cvtepu8_epi16(_mm_set1_epi32((int)read_u32(x[i].qh)));
        // Lanes 0-3 are multiplied by 1 and lanes 4-7 by 3; qh_hi uses 9 and 27. No 16-bit product
        // can exceed 255 x 27.
        const __m128i qh_lo = _mm_mullo_epi16(qh16, _mm_set_epi16(3, 3, 3, 3, 1, 1, 1, 1));
        const __m128i qh_hi = _mm_mullo_epi16(qh16, _mm_set_epi16(27, 27, 27, 27, 9, 9, 9, 9));
        const __m128i byte_mask = _mm_set1_epi16(0xFF);
        // The mask keeps each product mod 256 in 0..255, so packus packs without saturating. The
        // 16 bytes are qh times 1, 3, 9 and 27 in that order.
        const __m128i tail =
            _mm_packus_epi16(_mm_and_si128(qh_lo, byte_mask), _mm_and_si128(qh_hi, byte_mask));
        // Pieces 5 and 6 pair the 16-byte multiples of bytes 32-47. Piece 7 is b[4] (values
        // 224-239) followed by the qh tail (values 240-255).
        pieces[5] = _mm256_set_m128i(b[1], b[0]);
        pieces[6] = _mm256_set_m128i(b[3], b[2]);
        pieces[7] = _mm256_set_m128i(tail, b[4]);

        __m256i sumi = _mm256_setzero_si256();
        for (int p = 0; p < 8; p++) {
            // Digits 0..2 are unsigned, so they go straight into maddubs. The ones madd widens
            // pair sums into 32 bits.
            const __m256i p16 = _mm256_maddubs_epi16(trits(pieces[p]), load256(y[i].qs + 32 * p));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, ones));
        }
        // The digits enter as 0..2; their -1 comes back through the group sums.
        sumi = _mm256_sub_epi32(sumi, bsums_pairs(y[i]));
        const float d = f16(x[i].d) * y[i].d;
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

void tesk_vec_dot_tq2_0_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_tq2_0 *x = (const block_tq2_0 *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i bits = load256(x[i].qs + 32 * h);
            for (int k = 0; k < 4; k++) {
                const __m256i codes = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * k), m3);
                // Same 2-bit layout as q2_K, with no group scales: piece 4h + k reads bit field k
                // of the 32 bytes.
                const __m256i p16 = _mm256_maddubs_epi16(codes, load256(y[i].qs + 32 * (4 * h + k)));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, ones));
            }
        }
        // The value is code - 1, and summing code x y minus the sum of y gives exactly the sum of
        // (code - 1) x y.
        sumi = _mm256_sub_epi32(sumi, bsums_pairs(y[i]));
        const float d = f16(x[i].d) * y[i].d;
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

// ---- non-linear 4-bit types -------------------------------------------------------------

void tesk_vec_dot_iq4_nl_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_iq4_nl *x = (const block_iq4_nl *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK4_NL;
    // Same scheme as mxfp4: the 16-entry table sits in both halves for shuffle_epi8, and two
    // blocks per step feed two accumulators.
    const __m256i values = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)kvalues_iq4nl));
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        const __m256i qx0 = _mm256_shuffle_epi8(values, bytes_from_nibbles_32(x[ib].qs));
        const __m256i qx1 = _mm256_shuffle_epi8(values, bytes_from_nibbles_32(x[ib + 1].qs));
        const __m256 p0 = mul_sum_i8_f32(qx0, load256(y[ib].qs));
        const __m256 p1 = mul_sum_i8_f32(qx1, load256(y[ib + 1].qs));
        acc0 = _mm256_fmadd_ps(p0, _mm256_set1_ps(f16(x[ib].d) * f16(y[ib].d)), acc0);
        acc1 = _mm256_fmadd_ps(p1, _mm256_set1_ps(f16(x[ib + 1].d) * f16(y[ib + 1].d)), acc1);
    }
    float sumf = hsum_f32_8(_mm256_add_ps(acc0, acc1));
    if (ib < nb) {
        int32_t sumi = 0;
        for (int j = 0; j < QK4_NL / 2; j++) {
            sumi += kvalues_iq4nl[x[ib].qs[j] & 0x0F] * y[ib].qs[j];
            sumi += kvalues_iq4nl[x[ib].qs[j] >> 4] * y[ib].qs[j + QK4_NL / 2];
        }
        // The odd last block is summed as integers and scaled once, with the same
        // nibble-to-activation pairing as the vector path.
        sumf = fmaf((float)sumi, f16(x[ib].d) * f16(y[ib].d), sumf);
    }
    *s = sumf;
}

void tesk_vec_dot_iq4_xs_q8_K(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_iq4_xs *x = (const block_iq4_xs *)vx;
    const block_q8_K *y = (const block_q8_K *)vy;
    const int nb = n / QK_K;
    const __m256i values = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)kvalues_iq4nl));
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        __m256i sumi = _mm256_setzero_si256();
        for (int sb = 0; sb < QK_K / 32; sb++) {
            // Sub-block sb takes the low four bits of its scale from nibble sb % 2 of scales_l[sb
            // / 2], and the top two from bits 2sb and 2sb + 1 of scales_h. Example: sb = 3 reads
            // the high nibble of scales_l[1] and bits 6-7.
            const int low = (x[i].scales_l[sb / 2] >> (4 * (sb % 2))) & 0x0F;
            const int ls = low | (((x[i].scales_h >> (2 * sb)) & 3) << 4);
            const __m256i qx = _mm256_shuffle_epi8(values, bytes_from_nibbles_32(x[i].qs + 16 * sb));
            const __m256i q8 = load256(y[i].qs + 32 * sb);
            // This is the sign trick of mul_sum_i8_f32, but it stops at 16-bit pair sums so the
            // per-sub-block scale can be applied in the madd.
            const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(qx, qx), _mm256_sign_epi8(q8, qx));
            // The 6-bit code minus 32 gives a signed scale in -32..31.
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, _mm256_set1_epi16((short)(ls - 32))));
        }
        const float d = f16(x[i].d) * y[i].d;
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_f32_8(acc);
}

// ---- several weight rows against one activation row ------------------------------------
// Each row runs exactly the one-row kernel's operations in the same order (so
// its result is the same bits); the rows share the activation loads and
// overlap their one-deep accumulation chains. (q4_K gained nothing from it:
// its one-row kernel is bound by its integer instructions, not by latency.)

namespace {

// R rows of q4_0 weights lie bx bytes apart, and all are multiplied against the one activation row
// vy.
template <int R>
void dot_rows_q4_0(int n, float *s, const void *vx, size_t bx, const void *vy) {
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    __m256 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) acc[r] = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ib++) {
        // The activation block and its scale are loaded once per block for all R rows.
        const __m256i qy = load256(y[ib].qs);
        const float dy = f16(y[ib].d);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            // Block ib of row r: the row base is offset by r x bx bytes, then indexed in whole
            // blocks.
            const block_q4_0 *x = (const block_q4_0 *)((const char *)vx + r * bx) + ib;
            // The scale is built as f16(x->d) times f16(y->d), the same product, in the same
            // order, as in the one-row kernel.
            const __m256 d = _mm256_set1_ps(f16(x->d) * dy);
            const __m256i qx = _mm256_sub_epi8(bytes_from_nibbles_32(x->qs), _mm256_set1_epi8(8));
            acc[r] = _mm256_fmadd_ps(mul_sum_i8_f32(qx, qy), d, acc[r]);
        }
    }
#pragma GCC unroll 8
    // Row r's result goes to s[r], so s needs room for R floats.
    for (int r = 0; r < R; r++) s[r] = hsum_f32_8(acc[r]);
}

}  // namespace

void tesk_vec_dot_q4_0_q8_0_rows(int n, float *s, const void *vx, size_t bx, const void *vy) {
    // R is fixed to TESK_VEC_DOT_ROWS, so each call fills that many entries of s.
    dot_rows_q4_0<TESK_VEC_DOT_ROWS>(n, s, vx, bx, vy);
}

// It matches the one-row function by address, so only tesk_vec_dot_q4_0_q8_0 maps to a multi-row
// form. For any other kernel it returns nullptr.
tesk_vec_dot_rows_t tesk_vec_dot_rows_of(tesk_vec_dot_t one_row) {
    if (one_row == tesk_vec_dot_q4_0_q8_0) return tesk_vec_dot_q4_0_q8_0_rows;
    return nullptr;
}

#else  // compat build

namespace {

// Bits of two bytes spread to 16 bytes: 0xFF where the bit is set.
inline __m128i bytes_from_bits_16(const uint8_t *p) {
    uint16_t w;
    memcpy(&w, p, 2);
    // The low 8 control bytes pick byte 0 of w and the high 8 pick byte 1. The probe then works as
    // in the 256-bit form.
    const __m128i spread = _mm_shuffle_epi8(_mm_set1_epi16((short)w), _mm_set_epi64x(0x0101010101010101, 0));
    const __m128i probed = _mm_or_si128(spread, _mm_set1_epi64x(0x7FBFDFEFF7FBFDFE));
    return _mm_cmpeq_epi8(probed, _mm_set1_epi64x(-1));
}

// Unsigned bytes times signed bytes, four adjacent products per 32-bit lane.
inline __m128i mul_sum_us8_i32(__m128i ax, __m128i sy) {
    // The same saturation bound holds as in the AVX2 form, since the magnitudes are at most 128.
    return _mm_madd_epi16(_mm_maddubs_epi16(ax, sy), _mm_set1_epi16(1));
}

inline __m128i mul_sum_i8_i32(__m128i x, __m128i y) {
    return mul_sum_us8_i32(_mm_sign_epi8(x, x), _mm_sign_epi8(y, x));
}

// (l0 + l1) + (l2 + l3).
inline float hsum_pairs(__m128 v) {
    // Two horizontal adds give (l0 + l1) + (l2 + l3) in lane 0.
    v = _mm_hadd_ps(v, v);
    v = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(v);
}

// Each accumulator is reduced first, then the four results are added in a fixed pairing.
inline float reduce4(const __m128 *acc) {
    const float s0 = hsum_pairs(acc[0]), s1 = hsum_pairs(acc[1]);
    const float s2 = hsum_pairs(acc[2]), s3 = hsum_pairs(acc[3]);
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

void tesk_vec_dot_q4_0_q8_0(int n, float *s, size_t bs, const void *vx, size_t bx, const void *vy, size_t by,
                            int nrc) {
    const block_q4_0 *x = (const block_q4_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK8_0;
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i m8 = _mm_set1_epi8(8);
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    int ib = 0;
    // Blocks are taken in pairs. acc[2b] gathers values 0-15 of block b and acc[2b + 1] values
    // 16-31, so four independent sums run in parallel.
    for (; ib + 1 < nb; ib += 2) {
        for (int b = 0; b < 2; b++) {
            const block_q4_0 &xb = x[ib + b];
            const block_q8_0 &yb = y[ib + b];
            const __m128 d = _mm_set1_ps(f16(xb.d) * f16(yb.d));
            const __m128i packed = _mm_loadu_si128((const __m128i *)xb.qs);
            // The low nibbles are values 0-15 and pair with yb.qs[0..15]; the high nibbles pair
            // with yb.qs[16..31].
            const __m128i lo = _mm_sub_epi8(_mm_and_si128(packed, m4), m8);
            const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(packed, 4), m4), m8);
            const __m128i plo = mul_sum_i8_i32(lo, _mm_loadu_si128((const __m128i *)yb.qs));
            const __m128i phi = mul_sum_i8_i32(hi, _mm_loadu_si128((const __m128i *)(yb.qs + 16)));
            // A separate multiply and add, since this build does not assume FMA.
            acc[2 * b] = _mm_add_ps(acc[2 * b], _mm_mul_ps(_mm_cvtepi32_ps(plo), d));
            acc[2 * b + 1] = _mm_add_ps(acc[2 * b + 1], _mm_mul_ps(_mm_cvtepi32_ps(phi), d));
        }
    }
    float sumf = reduce4(acc);
    if (ib < nb) {
        // The odd last block as the portable form adds it.
        float tail;
        // The odd last block is passed as a one-block call, with both pointers moved to it.
        tesk_vec_dot_q4_0_q8_0_generic(QK8_0, &tail, bs, x + ib, bx, y + ib, by, nrc);
        sumf += tail;
    }
    *s = sumf;
}

void tesk_vec_dot_q1_0_q8_0(int n, float *s, size_t, const void *vx, size_t, const void *vy, size_t, int) {
    const block_q1_0 *x = (const block_q1_0 *)vx;
    const block_q8_0 *y = (const block_q8_0 *)vy;
    const int nb = n / QK1_0;
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i all = _mm_set1_epi8(-1);
    // k indexes acc, so a q1_0 block may span at most four q8_0 sub-blocks.
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (int ib = 0; ib < nb; ib++) {
        const float dx = f16(x[ib].d);
        for (int k = 0; k < QK1_0 / QK8_0; k++) {
            const block_q8_0 &yb = y[ib * (QK1_0 / QK8_0) + k];
            __m128i h = _mm_setzero_si128();
            for (int half = 0; half < 2; half++) {
                // A clear bit is -1: negate those activation bytes.
                const __m128i clear = _mm_xor_si128(bytes_from_bits_16(x[ib].qs + 4 * k + 2 * half), all);
                const __m128i qy = _mm_loadu_si128((const __m128i *)(yb.qs + 16 * half));
                const __m128i sy = _mm_sub_epi8(_mm_xor_si128(qy, clear), clear);
                h = _mm_add_epi32(h, mul_sum_us8_i32(ones, sy));
            }
            // The activation scale of sub-block k times the weight block's scale, applied to its
            // exact integer sum.
            const __m128 d = _mm_set1_ps(f16(yb.d) * dx);
            acc[k] = _mm_add_ps(acc[k], _mm_mul_ps(d, _mm_cvtepi32_ps(h)));
        }
    }
    *s = reduce4(acc);
}

// The remaining slots of the compat build run the portable forms.
#define TESK_FORWARD_TO_GENERIC(name)                                                                    \
    void name(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) { \
        name##_generic(n, s, bs, x, bx, y, by, nrc);                                                     \
    }

// Each wrapper passes all eight arguments unchanged to the kernel of the same name with the
// _generic suffix.
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q4_1_q8_1)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q5_0_q8_0)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q5_1_q8_1)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q8_0_q8_0)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_mxfp4_q8_0)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_nvfp4_q8_0)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q2_K_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q3_K_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q4_K_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q5_K_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_q6_K_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_tq1_0_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_tq2_0_q8_K)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq4_nl_q8_0)
TESK_FORWARD_TO_GENERIC(tesk_vec_dot_iq4_xs_q8_K)

#undef TESK_FORWARD_TO_GENERIC

// The compat build multiplies one row at a time.
tesk_vec_dot_rows_t tesk_vec_dot_rows_of(tesk_vec_dot_t) {
    // No kernel has a multi-row form in this build, whatever is passed in.
    return nullptr;
}

#endif
