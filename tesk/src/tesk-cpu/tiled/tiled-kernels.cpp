// Integer tile kernels of the tiled path: 16 weight rows by 16 activation
// columns over one super-block in 8-bit products and exact 32-bit sums, with
// the offset-bias correction that the signed-weight variants subtract.
#include <immintrin.h>

#include "tiled/tiled-impl.h"

namespace {

// Picks how a stored weight byte and an activation byte become a signed product, since the 8-bit
// multiply-add used here takes one unsigned and one signed operand; the form also fixes which
// correction finish_row_half applies.
enum class weight_form {
    offset,  // signed weight stored with an offset; activations sign-flipped
    min,     // unsigned code with a separate min term; activations signed
    sign,    // signed weight moved onto the activation signs
};

// Adds (S - B) F C, F S C or (F S - Fmin M) C for eight columns of one row.
template <weight_form FORM, int G>
inline void finish_row_half(const __m256i *colacc, __m256i minacc, int32_t bias, float f, float fmin,
                            const float *factors, float *out) {
    // Each colacc[j] holds eight partial int32 sums of column j; two rounds of pairwise adds
    // leave, in each 128-bit lane, one partial sum per column (columns 0 to 3 in h0123, 4 to 7 in
    // h4567).
    const __m256i h01 = _mm256_hadd_epi32(colacc[0], colacc[1]);
    const __m256i h23 = _mm256_hadd_epi32(colacc[2], colacc[3]);
    const __m256i h45 = _mm256_hadd_epi32(colacc[4], colacc[5]);
    const __m256i h67 = _mm256_hadd_epi32(colacc[6], colacc[7]);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
    const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
    // Selector 0x20 gathers the low lanes of both vectors and 0x31 the high lanes, so the sum
    // holds column j's full total in element j, in column order.
    __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                                 _mm256_permute2x128_si256(h0123, h4567, 0x31));
    // The bias is one value per row and super-block, so the same amount comes off all eight
    // columns.
    if (FORM == weight_form::offset) s = _mm256_sub_epi32(s, _mm256_set1_epi32(bias));
    __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(f));
    if (FORM == weight_form::min) v = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(minacc), _mm256_set1_ps(fmin), v);
    // Adds into out rather than storing, so super-blocks handled by successive calls accumulate in
    // the same float row.
    _mm256_storeu_ps(out, _mm256_fmadd_ps(v, _mm256_loadu_ps(factors), _mm256_loadu_ps(out)));
}

// One 16 x 16 block: rows row0.., columns col0.. of super-block k of tiles
// holding k_blocks super-blocks per row and column.
template <weight_form FORM, int G, int ADD>
inline void kernel_block(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, int k,
                         float *acc, int stride) {
    const uint8_t *values = wt + kTiledValuesOffset;
    const float *d = (const float *)(wt + kTiledDOffset);
    const float *dmin = (const float *)(wt + kTiledDminOffset);
    const int32_t *scales = (const int32_t *)(wt + kTiledScalesOffset);
    const int32_t *mins = (const int32_t *)(wt + kTiledMinsOffset);
    const int32_t *sums = (const int32_t *)(at + kTiledActSumsOffset);
    const float *factors = (const float *)(at + kTiledActFactorsOffset);
    // 256 when the tile holds one super-block, otherwise 16, as in the activation sum layout.
    const size_t sum_stride = tiled_act_sum_stride(k_blocks);
    // Adding ADD modulo 256 shifts each stored byte: 0x80 equals subtracting 128, 0xE0 subtracting
    // 32, 0xFC subtracting 4.
    const __m256i add = _mm256_set1_epi8((char)ADD);

    for (int i = 0; i < 16; i++) {
        const int r = row0 + i;
        // Weight units run row-major over super-blocks, each with 256 value bytes and G scales.
        const int unit = r * k_blocks + k;
        const uint8_t *wrow = values + (size_t)unit * 256;
        const int32_t *sc = scales + (size_t)unit * G;
        const int32_t *mn = mins + (size_t)unit * G;
        __m256i scale16[8];
        for (int t = 0; t < 8; t++) {
            // With 16 sub-blocks a 32-byte group spans two of them: the low lane's 16 bytes take
            // scale 2t and the high lane's take 2t+1, since maddubs keeps the lanes apart. Scales
            // are narrowed to 16 bits for the madd.
            if (G == 16) {
                scale16[t] = _mm256_set_m128i(_mm_set1_epi16((int16_t)sc[2 * t + 1]),
                                              _mm_set1_epi16((int16_t)sc[2 * t]));
            } else {
                scale16[t] = _mm256_set1_epi16((int16_t)sc[t]);
            }
        }
        // Two halves of eight columns, so one row's eight column accumulators fit in colacc.
        for (int h = 0; h < 16; h += 8) {
            const int c0 = col0 + h;
            __m256i colacc[8];
            for (int j = 0; j < 8; j++) colacc[j] = _mm256_setzero_si256();
            // Only the min form fills minacc; the other forms pass zero, which finish_row_half
            // ignores.
            __m256i minacc = _mm256_setzero_si256();
            for (int t = 0; t < 8; t++) {
                __m256i w = _mm256_loadu_si256((const __m256i *)(wrow + 32 * t));
                __m256i wabs;
                // Makes the weight signed so it can be maddubs' signed operand, with the
                // sign-flipped activations as the unsigned one; the extra term this adds is the
                // bias taken off in finish_row_half.
                if (FORM == weight_form::offset) w = _mm256_add_epi8(w, add);
                if (FORM == weight_form::sign) {
                    w = _mm256_add_epi8(w, add);
                    // wabs is |w| per byte; for -128 it stays 0x80, which the unsigned operand
                    // reads as 128, so that product is still right.
                    wabs = _mm256_sign_epi8(w, w);
                }
                for (int j = 0; j < 8; j++) {
                    const __m256i a = _mm256_loadu_si256(
                        (const __m256i *)(at + ((size_t)(c0 + j) * k_blocks + k) * 256 + 32 * t));
                    __m256i p;
                    if (FORM == weight_form::offset) {
                        p = _mm256_maddubs_epi16(a, w);
                    } else if (FORM == weight_form::min) {
                        // Here the weight code is the unsigned operand and the activation stays
                        // signed, so no bias is needed.
                        p = _mm256_maddubs_epi16(w, a);
                    } else {
                        // Negating activations where the weight is negative (zeroing them where it
                        // is zero) makes each |w| times that activation equal w times a.
                        p = _mm256_maddubs_epi16(wabs, _mm256_sign_epi8(a, w));
                    }
                    // madd multiplies each 16-bit pair sum by its sub-block scale and adds
                    // neighbouring pairs into 32 bits.
                    colacc[j] = _mm256_add_epi32(colacc[j], _mm256_madd_epi16(p, scale16[t]));
                }
                // The min term needs the sums of both 16-value halves of group t, for eight
                // columns at once: t0 at half 2t, t1 one stride on at half 2t+1.
                if (FORM == weight_form::min) {
                    const int32_t *tsum = sums + ((size_t)k * 16 + 2 * t) * sum_stride + c0;
                    const __m256i t0 = _mm256_loadu_si256((const __m256i *)tsum);
                    const __m256i t1 = _mm256_loadu_si256((const __m256i *)(tsum + sum_stride));
                    if (G == 16) {
                        minacc =
                            _mm256_add_epi32(minacc, _mm256_mullo_epi32(t0, _mm256_set1_epi32(mn[2 * t])));
                        minacc = _mm256_add_epi32(minacc,
                                                  _mm256_mullo_epi32(t1, _mm256_set1_epi32(mn[2 * t + 1])));
                    } else {
                        // With 32-value sub-blocks both halves share min t, so their sums are
                        // added before the multiply.
                        minacc = _mm256_add_epi32(
                            minacc, _mm256_mullo_epi32(_mm256_add_epi32(t0, t1), _mm256_set1_epi32(mn[t])));
                    }
                }
            }
            // dmin is read only for the min form; the other forms pass 0.
            const int fi = k * 16 + r;
            finish_row_half<FORM, G>(colacc, minacc, mn[0], d[fi], FORM == weight_form::min ? dmin[fi] : 0.0f,
                                     factors + (size_t)k * 16 + c0, acc + (size_t)r * stride + c0);
        }
    }
}

// 128 x sum over slots of scale x (sum of the slot's bytes - n x offset),
// stored as the first min entry of every unit.
template <int G>
void offset_bias(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled) {
    // When disabled or empty, mins are left untouched.
    if (!enabled || k_blocks <= 0 || n_rows <= 0) return;
    // Values per slot: 16 when G is 16, 32 when G is 8.
    constexpr int n = 256 / G;
    const uint8_t *values = tiled_values(tile);
    const int32_t *scales = tiled_scales(tile);
    int32_t *mins = tiled_mins(tile);
    const __m256i zero = _mm256_setzero_si256();
    for (int k = 0; k < k_blocks; k++) {
        for (int r = 0; r < n_rows; r++) {
            const int unit = r * k_blocks + k;
            const uint8_t *v = values + (size_t)unit * 256;
            const int32_t *sc = scales + (size_t)unit * G;
            // Unsigned sums wrap instead of overflowing, and the final cast keeps the same low 32
            // bits as a signed sum, matching the wrapping int32 adds of the kernel.
            uint32_t total = 0;
            for (int g = 0; g < 8; g++) {
                // Byte sums of each 8-byte quarter of a 32-byte group.
                const __m256i q = _mm256_sad_epu8(_mm256_loadu_si256((const __m256i *)(v + 32 * g)), zero);
                const int64_t q0 = _mm256_extract_epi64(q, 0), q1 = _mm256_extract_epi64(q, 1);
                const int64_t q2 = _mm256_extract_epi64(q, 2), q3 = _mm256_extract_epi64(q, 3);
                if (G == 16) {
                    // Slot 2g covers bytes 0 to 15 of group g and slot 2g+1 bytes 16 to 31.
                    // Example: sixteen bytes of 130 with offset 128 give 2080 - 2048 = 32, the sum
                    // of the slot's signed weights.
                    total += (uint32_t)sc[2 * g] * (uint32_t)(q0 + q1 - n * offset);
                    total += (uint32_t)sc[2 * g + 1] * (uint32_t)(q2 + q3 - n * offset);
                } else {
                    total += (uint32_t)sc[g] * (uint32_t)(q0 + q1 + q2 + q3 - n * offset);
                }
            }
            // Times 128: once the sign bit is flipped, each activation read as unsigned is 128
            // above its signed value, so each weight adds 128 times itself to the dot product.
            mins[(size_t)unit * G] = (int32_t)(total << 7);
        }
    }
}

}  // namespace

// G of 16: sixteen sub-blocks of 16 values per unit.
void tiled_offset_bias_sub16(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled) {
    offset_bias<16>(tile, n_rows, k_blocks, offset, enabled);
}

// G of 8: eight sub-blocks of 32 values per unit.
void tiled_offset_bias_sub32(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled) {
    offset_bias<8>(tile, n_rows, k_blocks, offset, enabled);
}

// Each variant gets three entries: a strided one for tiles of several super-blocks, a single one
// fixing k_blocks at 1 and k at 0, and a plain one choosing between them at run time.
#define TILED_DEFINE_KERNEL(V, FORM, G, ADD)                                                                \
    void tiled_kernel_##V##_strided(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, \
                                    int k, float *acc, int stride) {                                        \
        kernel_block<weight_form::FORM, G, ADD>(wt, at, row0, col0, k_blocks, k, acc, stride);              \
    }                                                                                                       \
    void tiled_kernel_##V##_single(const uint8_t *wt, const uint8_t *at, int row0, int col0, float *acc,    \
                                   int stride) {                                                            \
        kernel_block<weight_form::FORM, G, ADD>(wt, at, row0, col0, 1, 0, acc, stride);                     \
    }                                                                                                       \
    void tiled_kernel_##V(const uint8_t *wt, const uint8_t *at, int row0, int col0, int k_blocks, int k,    \
                          float *acc, int stride) {                                                         \
        if (k_blocks == 1) {                                                                                \
            tiled_kernel_##V##_single(wt, at, row0, col0, acc, stride);                                     \
        } else {                                                                                            \
            tiled_kernel_##V##_strided(wt, at, row0, col0, k_blocks, k, acc, stride);                       \
        }                                                                                                   \
    }

// Arguments after the name: the weight form, G, and the byte added to each weight before the
// products; the min forms add nothing.
TILED_DEFINE_KERNEL(sub16_off128, offset, 16, 0x80)
TILED_DEFINE_KERNEL(sub16_off32, offset, 16, 0xE0)
TILED_DEFINE_KERNEL(sub16_off4, offset, 16, 0xFC)
TILED_DEFINE_KERNEL(sub16_min, min, 16, 0)
TILED_DEFINE_KERNEL(sub32_sign, sign, 8, 0x80)
TILED_DEFINE_KERNEL(sub32_off128, offset, 8, 0x80)
TILED_DEFINE_KERNEL(sub32_min, min, 8, 0)
