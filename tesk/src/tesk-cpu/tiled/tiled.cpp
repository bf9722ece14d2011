// The tiled matrix-multiplication path of the AVX2 build: its switches and
// gate, the MUL_MAT entry and worker, the per-expert MUL_MAT_ID worker, and
// the activation tile, sign flip and accumulator stores they share.
#include "tiled/tiled.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "tiled/tiled-impl.h"
#include "type-traits.h"

// ---- switches ----------------------------------------------------------------------

long tiled_env_int(const char *value) {
    // Runs MUL_MAT and MUL_MAT_ID for 13 weight types through a tiled path, with environment
    // switches and a gate that can decline. mul_mat first converts F32 activations in parallel
    // into wdata, waits at a barrier, then splits the output into chunks that threads take from a
    // shared counter. For each slab of up to 256 weight rows, mul_mat_worker clears a per-thread
    // accumulator and calls multiply_block. multiply_block unpacks weights, applies the offset
    // bias, packs and sign-flips activations and runs the kernel; tiled_store then transposes the
    // result into dst. Each type's unpackers, bias routine, kernel and block size come from one
    // table stamped out of TILED_TYPES.
    if (value == nullptr) return 0;
    const char *p = value;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long v = 0;
    // Worked: a run of eleven 9s reaches 999999999 after nine digits, which is over the cap, so
    // the remaining digits are ignored.
    for (; *p >= '0' && *p <= '9'; p++) {
        // Saturate rather than overflow on absurdly long digit runs.
        v = v > 100000000L ? v : v * 10 + (*p - '0');
    }
    return negative ? -v : v;
}

bool tiled_enabled_from(const char *value) {
    // Unset means on; any value that parses to 0, including text with no digits, turns the path
    // off.
    return value == nullptr || tiled_env_int(value) != 0;
}

bool tiled_force_from(const char *value) {
    // Only a value that parses to exactly 1 forces the path, so "01" and " +1" force it and "2"
    // does not.
    return value != nullptr && tiled_env_int(value) == 1;
}

bool tiled_mm_enabled() {
    static std::once_flag once;
    static bool enabled = true;
    // Read once under call_once; later changes to the environment are not seen.
    std::call_once(once, [] { enabled = tiled_enabled_from(std::getenv("TESK_CPU_TILED_MM")); });
    return enabled;
}

bool tiled_mm_force() {
    static std::once_flag once;
    static bool force = false;
    std::call_once(once, [] { force = tiled_force_from(std::getenv("TESK_CPU_TILED_MM_FORCE")); });
    return force;
}

// ---- activation tile, flip and stores ----------------------------------------------

void tiled_pack_small(const uint8_t *const *rows, int n_rows, uint8_t *tile, int k0, int k_blocks) {
    TESK_ASSERT(n_rows <= TILED_TILE_ROWS);
    if (k_blocks <= 0) return;
    // Column c's block k lands at byte (c·k_blocks + k)·256 of the tile, its 16 bsums at sums rows
    // k·16 + t with column stride S, and its d at factor k·16 + c.
    int32_t *sums = (int32_t *)(tile + kTiledActSumsOffset);
    float *factors = (float *)(tile + kTiledActFactorsOffset);
    const size_t S = tiled_act_sum_stride(k_blocks);
    // Columns are padded to a multiple of 16 with zero bytes, sums and factors, so the kernel can
    // read whole 16-column groups. Five columns pad to 16; zero or negative counts pad to none.
    const int padded = std::max(0, (n_rows + 15) / 16 * 16);
    for (int k = 0; k < k_blocks; k++) {
        for (int c = 0; c < n_rows; c++) {
            const block_q8_K *b = (const block_q8_K *)rows[c] + k0 + k;
            memcpy(tile + ((size_t)c * k_blocks + k) * 256, b->qs, 256);
            for (int t = 0; t < 16; t++) sums[((size_t)k * 16 + t) * S + c] = b->bsums[t];
            factors[(size_t)k * 16 + c] = b->d;
        }
        for (int c = std::max(n_rows, 0); c < padded; c++) {
            memset(tile + ((size_t)c * k_blocks + k) * 256, 0, 256);
            for (int t = 0; t < 16; t++) sums[((size_t)k * 16 + t) * S + c] = 0;
            factors[(size_t)k * 16 + c] = 0.0f;
        }
    }
}

void tiled_pack_big(const uint8_t *const *rows, int n_rows, uint8_t *tile, int k) {
    // Packs super-block k alone for all columns; an empty column list leaves the tile untouched.
    if (n_rows <= 0) return;
    tiled_pack_small(rows, n_rows, tile, k, 1);
}

void tiled_flip_signs(uint8_t *tile, int c0, int k_blocks, uint8_t enabled) {
    // XOR with 0x80 turns each byte x into x + 128 modulo 256, the unsigned biased form of a
    // signed int8. It always covers 16 whole columns starting at c0, padding included.
    if (!enabled || k_blocks <= 0) return;
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    uint8_t *p = tile + (size_t)c0 * k_blocks * 256;
    const size_t n = (size_t)16 * k_blocks * 256;
    for (size_t i = 0; i < n; i += 32) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(p + i));
        _mm256_storeu_si256((__m256i *)(p + i), _mm256_xor_si256(v, flip));
    }
}

// Transposed copies of the accumulator, 16 rows by 8 columns at a time so
// that every destination column is written as runs of 16 floats.
void tiled_store(const float *acc, int n_rows, int n_cols, float *dst, uint64_t stride) {
    // acc holds one 256-float row per weight row, indexed by activation column; dst column c
    // starts at c·stride floats. Worked: 20 rows by 10 columns store one 16×8 block through buf,
    // then columns 8-9 of rows 0-15 one at a time, then rows 16-19 element by element.
    int r = 0;
    for (; r + 16 <= n_rows; r += 16) {
        int c = 0;
        for (; c + 8 <= n_cols; c += 8) {
            float buf[8][16];
            for (int i = 0; i < 16; i++) {
                for (int j = 0; j < 8; j++) buf[j][i] = acc[(size_t)(r + i) * 256 + c + j];
            }
            for (int j = 0; j < 8; j++) memcpy(dst + (c + j) * stride + r, buf[j], sizeof(buf[j]));
        }
        for (; c < n_cols; c++) {
            for (int i = 0; i < 16; i++) dst[c * stride + r + i] = acc[(size_t)(r + i) * 256 + c];
        }
    }
    for (; r < n_rows; r++) {
        for (int c = 0; c < n_cols; c++) dst[c * stride + r] = acc[(size_t)r * 256 + c];
    }
}

void tiled_store_mapped(const float *acc, uint32_t n_rows, int n_cols, float *const *dst) {
    // Same walk as tiled_store, but each column c has its own destination pointer dst[c].
    uint32_t r = 0;
    for (; r + 16 <= n_rows; r += 16) {
        int c = 0;
        for (; c + 8 <= n_cols; c += 8) {
            float buf[8][16];
            for (int i = 0; i < 16; i++) {
                for (int j = 0; j < 8; j++) buf[j][i] = acc[(size_t)(r + i) * 256 + c + j];
            }
            for (int j = 0; j < 8; j++) memcpy(dst[c + j] + r, buf[j], sizeof(buf[j]));
        }
        for (; c < n_cols; c++) {
            for (int i = 0; i < 16; i++) dst[c][r + i] = acc[(size_t)(r + i) * 256 + c];
        }
    }
    for (; r < n_rows; r++) {
        for (int c = 0; c < n_cols; c++) dst[c][r] = acc[(size_t)r * 256 + c];
    }
}

// ---- per-type table ----------------------------------------------------------------

namespace {

struct tiled_type_ops {
    tiled_unpack_t unpack_small;
    tiled_unpack_big_t unpack_big;
    // Called on the unpacked weight tile with the type's offset and flip flag.
    void (*offset_bias)(uint8_t *tile, int n_rows, int k_blocks, int offset, uint8_t enabled);
    int offset;
    uint8_t flip;  // sign-flip the activations and subtract the offset bias
    // Called as kernel(weights, activations, row0, col0, k_blocks, k, acc, 256), where 256 is
    // acc's row length in floats.
    tiled_kernel_t kernel;
    // Dividing src0->nb[1] by this gives the row stride in blocks.
    size_t block_bytes;
};

typedef void (*mul_mat_entry_t)(const tesk_compute_params *params, tesk_tensor *dst);
typedef void (*mul_mat_id_worker_t)(const tesk_compute_params *params, tesk_tensor *dst, int64_t expert,
                                    int64_t n, const mmid_row_mapping *mapping, void *scratch);

// The one list of the path's types: routine suffix, type, offset-bias routine
// (scale slots of 16 or 32 values), weight offset, sign flip, kernel. The
// per-type records and entry points below are all stamped from it.
#define TILED_TYPES(X)                               \
    X(q2_K, Q2_K, sub16, 0, 0, sub16_min)            \
    X(q3_K, Q3_K, sub16, 4, 1, sub16_off4)           \
    X(q4_K, Q4_K, sub32, 0, 0, sub32_min)            \
    X(q5_K, Q5_K, sub32, 0, 0, sub32_min)            \
    X(q6_K, Q6_K, sub16, 32, 1, sub16_off32)         \
    X(iq2_xxs, IQ2_XXS, sub32, 128, 1, sub32_off128) \
    X(iq2_xs, IQ2_XS, sub16, 128, 1, sub16_off128)   \
    X(iq2_s, IQ2_S, sub16, 128, 1, sub16_off128)     \
    X(iq3_xxs, IQ3_XXS, sub32, 128, 1, sub32_off128) \
    X(iq3_s, IQ3_S, sub32, 128, 1, sub32_off128)     \
    X(iq1_s, IQ1_S, sub32, 128, 1, sub32_off128)     \
    X(iq1_m, IQ1_M, sub16, 128, 1, sub16_off128)     \
    X(iq4_xs, IQ4_XS, sub32, 128, 0, sub32_sign)

// Enumerators follow TILED_TYPES order, so TILED_ROW_T indexes kTiledRows; the per-type instances
// look up their ops by it.
enum tiled_row_index {
#define TILED_ROW_INDEX(T, TYPE, SUB, OFFSET, FLIP, KERNEL) TILED_ROW_##T,
    TILED_TYPES(TILED_ROW_INDEX)
#undef TILED_ROW_INDEX
        TILED_ROW_COUNT
};
static_assert(TILED_ROW_COUNT == 13, "the tiled path takes 13 weight types");

#define TILED_DECLARE_INSTANCES(T, TYPE, SUB, OFFSET, FLIP, KERNEL)                                       \
    void tiled_mul_mat_##T(const tesk_compute_params *params, tesk_tensor *dst);                          \
    void tiled_mul_mat_id_worker_##T(const tesk_compute_params *params, tesk_tensor *dst, int64_t expert, \
                                     int64_t n, const mmid_row_mapping *mapping, void *scratch);
TILED_TYPES(TILED_DECLARE_INSTANCES)
#undef TILED_DECLARE_INSTANCES

struct tiled_type_row {
    tesk_type type;
    tiled_type_ops ops;
    mul_mat_entry_t mul_mat;
    mul_mat_id_worker_t mul_mat_id_worker;
};

const tiled_type_row kTiledRows[TILED_ROW_COUNT] = {
#define TILED_ROW(T, TYPE, SUB, OFFSET, FLIP, KERNEL)                                      \
    {TESK_TYPE_##TYPE,                                                                     \
     {tiled_unpack_small_##T, tiled_unpack_big_##T, tiled_offset_bias_##SUB, OFFSET, FLIP, \
      tiled_kernel_##KERNEL, sizeof(block_##T)},                                           \
     tiled_mul_mat_##T,                                                                    \
     tiled_mul_mat_id_worker_##T},
    TILED_TYPES(TILED_ROW)
#undef TILED_ROW
};

// Null for the types the path does not take.
const tiled_type_row *row_of(tesk_type type) {
    // Linear scan over the 13 rows; the first match wins.
    for (const tiled_type_row &row : kTiledRows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// The 13 K-quant and i-quant types of the path, as a bit set.
bool is_tiled_type(tesk_type type) {
    // A type passes when its value is in 0..29 and its bit in the mask is set;
    // tiled_type_supported also requires a table row.
    return (int)type >= 0 && (int)type < 30 && ((0x20EF7C00u >> (int)type) & 1);
}

uint8_t *align64(uint8_t *p) {
    // Rounds up to the next multiple of 64 and leaves aligned pointers unchanged: 0x1001 becomes
    // 0x1040.
    return (uint8_t *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

int small_k_blocks(int64_t ne00) {
    // Super-blocks per pack step, chosen so that steps divide ne00 exactly. 3 is tried before 2,
    // so 1536 gives 3, 1024 gives 2 and 1280 gives 1.
    return ne00 % 768 == 0 ? 3 : ne00 % 512 == 0 ? 2 : 1;
}

// Multiplies the weight rows [row_begin, row_end) (at most 256, from `wrows`,
// row stride `row_stride` blocks) by `len` q8_K columns into the cleared
// accumulator rows 0.. of the slice.
void multiply_block(const tiled_type_ops &ops, const uint8_t *wrows, uint64_t row_stride, int64_t ne00, int n,
                    const uint8_t *const *cols, int len, uint8_t *slice) {
    uint8_t *wt = slice;
    uint8_t *at = slice + kTiledActTileOffset;
    float *acc = (float *)(slice + kTiledAccOffset);
    const size_t row_bytes = row_stride * ops.block_bytes;
    // With at most 16 columns, the activations are packed and flipped once per step of kb
    // super-blocks. Weights then stream through in 16-row groups, each accumulating into acc rows
    // off onward over all kb kernel calls. With more columns, each super-block is unpacked once
    // for all n rows and reused by every 16-column group.
    if (len <= 16) {
        const int kb = small_k_blocks(ne00);
        for (int64_t p = 0; p < ne00; p += 256 * kb) {
            const int k0 = (int)(p / 256);
            tiled_pack_small(cols, len, at, k0, kb);
            tiled_flip_signs(at, 0, kb, ops.flip);
            for (int off = 0; off < n; off += 16) {
                const int g = std::min(16, n - off);
                ops.unpack_small(wrows + off * row_bytes + k0 * ops.block_bytes, row_stride, g, wt, kb);
                ops.offset_bias(wt, g, kb, ops.offset, ops.flip);
                // Each call adds into acc, so the caller must have cleared it.
                for (int k = 0; k < kb; k++) ops.kernel(wt, at, 0, 0, kb, k, acc + (size_t)off * 256, 256);
            }
        }
    } else {
        const int64_t nkb = ne00 / 256;
        for (int64_t kb = 0; kb < nkb; kb++) {
            // For each super-block: unpack all n weight rows, pack all len columns, then flip and
            // multiply one 16-column group at a time.
            ops.unpack_big(wrows + kb * ops.block_bytes, row_stride, n, wt);
            ops.offset_bias(wt, n, 1, ops.offset, ops.flip);
            tiled_pack_big(cols, len, at, (int)kb);
            // An inclusive bound of (len - 1) / 16 gives ceil(len / 16) groups: len = 17 runs j =
            // 0 and 1.
            for (int j = 0; j <= (len - 1) / 16; j++) {
                tiled_flip_signs(at, 16 * j, 1, ops.flip);
                for (int i = 0; i <= (n - 1) / 16; i++) ops.kernel(wt, at, 16 * i, 16 * j, 1, 0, acc, 256);
            }
        }
    }
}

// Where the q8_K activations lie and how far apart their rows are.
struct act_rows {
    const uint8_t *base;
    size_t row_bytes;
    bool in_place;
};

act_rows activation_rows(const tesk_compute_params *params, const tesk_tensor *src1) {
    // q8_K input is read where it lies, with its own row stride. Otherwise the rows are the
    // converted ones in wdata, packed back to back at tesk_row_size.
    if (src1->type == TESK_TYPE_Q8_K) return {(const uint8_t *)src1->data, src1->nb[1], true};
    return {(const uint8_t *)params->wdata, tesk_row_size(TESK_TYPE_Q8_K, src1->ne[0]), false};
}

void mul_mat_worker(const tiled_type_ops &ops, const tesk_compute_params *params, tesk_tensor *dst,
                    int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end, uint8_t *slice) {
    // ir0 ranges over weight rows (dst elements within a column); ir1 ranges over activation rows
    // flattened across ne11, ne12 and ne13.
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) return;
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0];
    TESK_ASSERT(ne00 % 256 == 0);
    const uint64_t row_stride = src0->nb[1] / ops.block_bytes;
    // Integer ratios broadcast src0 planes: src1 plane i12 uses src0 plane i12 / r2.
    const int64_t r2 = src1->ne[2] / src0->ne[2], r3 = src1->ne[3] / src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const act_rows act = activation_rows(params, src1);
    float *acc = (float *)(slice + kTiledAccOffset);

    const uint8_t *cols[TILED_TILE_ROWS];
    for (int64_t i1 = ir1_start; i1 < ir1_end;) {
        // A block stops at 256 columns, at the range end, or at the end of the current ne11 plane.
        // All its columns therefore share i12 and i13, one weight plane and one output base.
        // Worked: ne11 = 300, i1 = 250, ir1_end = 600 gives block_end 300 and len 50.
        const int64_t block_end = std::min({i1 + 256, ir1_end, ne11 * (i1 / ne11 + 1)});
        const int len = (int)(block_end - i1);
        const int64_t i13 = i1 / (ne11 * ne12);
        const int64_t i12 = (i1 - i13 * ne11 * ne12) / ne11;
        const int64_t i11 = i1 - i13 * ne11 * ne12 - i12 * ne11;
        const uint8_t *wplane =
            (const uint8_t *)src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
        char *out = (char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
        // Converted rows follow one another; q8_K activations read in place
        // keep their own plane strides.
        const uint8_t *first = act.in_place
                                   ? act.base + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3]
                                   : act.base + (size_t)i1 * act.row_bytes;
        for (int c = 0; c < len; c++) cols[c] = first + (size_t)c * act.row_bytes;

        for (int64_t R = ir0_start; R < ir0_end; R += 256) {
            const int n = (int)(std::min(ir0_end, R + 256) - R);
            // The kernels add into acc, so each 256-row slab starts from zeros.
            memset(acc, 0, kTiledAccFloats * sizeof(float));
            multiply_block(ops, wplane + R * src0->nb[1], row_stride, ne00, n, cols, len, slice);
            // The stride is passed in floats (nb1 / nb0), so column c of the slab lands at out +
            // c·nb[1].
            tiled_store(acc, n, len, (float *)(out + R * dst->nb[0]), dst->nb[1] / dst->nb[0]);
        }
        i1 = block_end;
    }
}

void mul_mat(const tiled_type_ops &ops, const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TESK_ASSERT(ne0 == ne01);
    TESK_ASSERT(ne1 == ne11);
    TESK_ASSERT(ne2 == ne12);
    TESK_ASSERT(ne3 == ne13);
    TESK_ASSERT(nb10 == tesk_type_size(src1->type));
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);

    const int ith = params->ith, nth = params->nth;
    const tesk_type vec_dot_type = tesk_get_type_traits_cpu(src0->type)->vec_dot_type;
    const tesk_from_float_t from_float = tesk_get_type_traits_cpu(vec_dot_type)->from_float;
    size_t converted = 0;
    // Each thread converts its share [b0, b1) of the super-blocks in every row, so all threads
    // touch all rows. For example, 10 blocks on 4 threads split as 0-2, 2-5, 5-7 and 7-10. Rows go
    // to wdata in flattened i1 order, which is where activation_rows reads them.
    if (src1->type != vec_dot_type) {
        TESK_ASSERT(src1->type == TESK_TYPE_F32);
        const size_t row_bytes = tesk_row_size(vec_dot_type, ne10);
        const size_t block_bytes = tesk_type_size(vec_dot_type);
        const uint64_t nblocks = (uint64_t)ne10 / 256;
        const uint64_t b0 = ((uint64_t)ith * nblocks) / (uint64_t)nth;
        const uint64_t b1 = ((uint64_t)(ith + 1) * nblocks) / (uint64_t)nth;
        uint8_t *wdata = (uint8_t *)params->wdata;
        for (int64_t i13 = 0; i13 < ne13; i13++) {
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                for (int64_t i11 = 0; i11 < ne11; i11++) {
                    const int64_t i1 = i11 + ne11 * (i12 + ne12 * i13);
                    const char *x = (const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                    i13 * src1->nb[3] + b0 * 256 * nb10;
                    from_float((const float *)x, wdata + i1 * row_bytes + b0 * block_bytes,
                               (int64_t)(b1 - b0) * 256);
                }
            }
        }
        converted = tesk_row_size(vec_dot_type, tesk_nelements(src1));
    }
    // The chunk counter is set before the barrier, so no thread pulls from it before it holds nth.
    // The barrier also makes every converted row visible before any worker reads it.
    if (ith == 0) tesk_threadpool_chunk_set(params->threadpool, nth);
    tesk_barrier(params->threadpool);

    const int64_t nr0 = ne0, nr1 = ne11 * ne12 * ne13;
    int64_t side = 256;
    int64_t nchunk0 = (nr0 + side - 1) / side, nchunk1 = (nr1 + side - 1) / side;
    // Halves the chunk side from 256 until there are at least 4 chunks per thread or the side
    // reaches 16. Worked: 4096 weight rows, 64 activation rows and 8 threads stop at side 128,
    // giving 32 chunks of 128 by 64.
    while (nchunk0 * nchunk1 < 4 * nth && side > 16) {
        side /= 2;
        nchunk0 = (nr0 + side - 1) / side;
        nchunk1 = (nr1 + side - 1) / side;
    }
    const int64_t dr0 = (nr0 + nchunk0 - 1) / nchunk0;
    const int64_t dr1 = (nr1 + nchunk1 - 1) / nchunk1;
    const int64_t nchunk = nchunk0 * nchunk1;

    // Scratch starts after the converted rows, rounded up to 64 bytes, and each thread's slice of
    // TILED_THREAD_SCRATCH_BYTES follows. The extra 64 bytes from tesk_cpu_tiled_work_size cover
    // align64.
    uint8_t *scratch = align64((uint8_t *)params->wdata + ((converted + 63) & ~(size_t)63));
    uint8_t *slice = scratch + (size_t)ith * TILED_THREAD_SCRATCH_BYTES;

    // Thread ith starts at chunk ith; later chunks come from the shared counter, which starts at
    // nth.
    for (int64_t chunk = ith; chunk < nchunk;) {
        const int64_t c0 = chunk % nchunk0, c1 = chunk / nchunk0;
        mul_mat_worker(ops, params, dst, dr0 * c0, std::min(nr0, dr0 * (c0 + 1)), dr1 * c1,
                       std::min(nr1, dr1 * (c1 + 1)), slice);
        // When there are no more chunks than threads, each thread does at most its own chunk and
        // leaves the counter alone.
        if (nth >= nchunk) break;
        chunk = tesk_threadpool_chunk_add(params->threadpool, 1);
    }
}

void mul_mat_id_worker(const tiled_type_ops &ops, const tesk_compute_params *params, tesk_tensor *dst,
                       int64_t expert, int64_t n, const mmid_row_mapping *mapping, void *scratch) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne11 = src1->ne[1];
    const uint8_t *weights = (const uint8_t *)src0->data + expert * src0->nb[2];
    const uint64_t row_stride = src0->nb[1] / ops.block_bytes;
    // The expert's output rows are split into 64-row blocks, and each thread takes blocks [b0, b1)
    // by integer division; a thread with none returns at once.
    const int64_t nblk = (ne01 + 63) / 64;
    const int64_t b0 = params->ith * nblk / params->nth, b1 = (params->ith + 1) * nblk / params->nth;
    if (b0 >= b1 || n <= 0) return;
    // Without whole super-blocks the small path would never advance.
    TESK_ASSERT(ne00 % 256 == 0);

    // In-place q8_K columns are addressed by row i1 % ne11 and plane i2; converted ones by the
    // flattened index i2·ne11 + i1 % ne11.
    const act_rows act = activation_rows(params, src1);
    uint8_t *slice = (uint8_t *)scratch + (size_t)params->ith * TILED_THREAD_SCRATCH_BYTES;
    float *acc = (float *)(slice + kTiledAccOffset);

    const uint8_t *cols[TILED_TILE_ROWS];
    float *outs[TILED_TILE_ROWS];
    // Mapped rows are taken up to 256 at a time, each becoming one activation column.
    for (int64_t D = 0; D < n; D += 256) {
        const int len = (int)std::min<int64_t>(256, n - D);
        for (int i = 0; i < len; i++) {
            const mmid_row_mapping &m = mapping[D + i];
            cols[i] = act.in_place ? act.base + (m.i1 % ne11) * src1->nb[1] + m.i2 * src1->nb[2]
                                   : act.base + act.row_bytes * (size_t)(m.i2 * ne11 + m.i1 % ne11);
        }
        for (int64_t m = b0; m < b1; m++) {
            const int64_t K = 64 * m;
            const int rows_m = (int)(std::min(ne01, K + 64) - K);
            // Only the first len floats of each of the rows_m rows are cleared, and those are the
            // only ones tiled_store_mapped reads.
            for (int r = 0; r < rows_m; r++) memset(acc + (size_t)r * 256, 0, (size_t)len * sizeof(float));
            for (int i = 0; i < len; i++) {
                const mmid_row_mapping &e = mapping[D + i];
                // Column i writes to dst plane e.i2, row e.i1, starting at element K.
                outs[i] =
                    (float *)((char *)dst->data + K * dst->nb[0] + e.i1 * dst->nb[1] + e.i2 * dst->nb[2]);
            }
            multiply_block(ops, weights + K * src0->nb[1], row_stride, ne00, rows_m, cols, len, slice);
            tiled_store_mapped(acc, (uint32_t)rows_m, len, outs);
        }
    }
}

// The per-type instances: one algorithm, each bound to its type's row of
// the table.
#define TILED_DEFINE_INSTANCES(T, TYPE, SUB, OFFSET, FLIP, KERNEL)                                         \
    void tiled_mul_mat_##T(const tesk_compute_params *params, tesk_tensor *dst) {                          \
        mul_mat(kTiledRows[TILED_ROW_##T].ops, params, dst);                                               \
    }                                                                                                      \
    [[maybe_unused]] void tiled_mul_mat_worker_##T(const tesk_compute_params *params, tesk_tensor *dst,    \
                                                   int64_t ir0_start, int64_t ir0_end, int64_t ir1_start,  \
                                                   int64_t ir1_end, uint8_t *slice) {                      \
        mul_mat_worker(kTiledRows[TILED_ROW_##T].ops, params, dst, ir0_start, ir0_end, ir1_start, ir1_end, \
                       slice);                                                                             \
    }                                                                                                      \
    void tiled_mul_mat_id_worker_##T(const tesk_compute_params *params, tesk_tensor *dst, int64_t expert,  \
                                     int64_t n, const mmid_row_mapping *mapping, void *scratch) {          \
        mul_mat_id_worker(kTiledRows[TILED_ROW_##T].ops, params, dst, expert, n, mapping, scratch);        \
    }
TILED_TYPES(TILED_DEFINE_INSTANCES)
#undef TILED_DEFINE_INSTANCES

// Steps 1 to 4 of both gates.
const tiled_type_row *gate(const tesk_compute_params *params, const tesk_tensor *src0) {
    if (params->use_ref) return nullptr;
    if (!tiled_mm_enabled()) return nullptr;
    if (src0->extra != nullptr) return nullptr;
    return is_tiled_type(src0->type) ? row_of(src0->type) : nullptr;
}

}  // namespace

bool tiled_type_supported(tesk_type type) {
    // Needs both the bit-mask test and a table row.
    return is_tiled_type(type) && row_of(type) != nullptr;
}

// ---- entry points ------------------------------------------------------------------

size_t tesk_cpu_tiled_work_size(int n_threads, const tesk_tensor *node) {
    // Zero means the path needs no scratch; otherwise one slice per thread plus 64 bytes for the
    // alignment done in mul_mat.
    if (!tiled_mm_enabled()) return 0;
    const tesk_tensor *src0 = node->src[0];
    if (src0 == nullptr || src0->extra != nullptr) return 0;
    if (!tiled_type_supported(src0->type)) return 0;
    return (size_t)n_threads * TILED_THREAD_SCRATCH_BYTES + 64;
}

bool tesk_cpu_tiled_mul_mat(const tesk_compute_params *params, tesk_tensor *dst) {
    const tiled_type_row *fn = gate(params, dst->src[0]);
    if (fn == nullptr) return false;
    // Returning false leaves the product to another path. With fewer than 8 activation columns
    // (src1 ne[1]), the path declines unless forced.
    if (dst->src[1]->ne[1] < 8 && !tiled_mm_force()) return false;
    fn->mul_mat(params, dst);
    return true;
}

bool tesk_cpu_tiled_mul_mat_id(const tesk_compute_params *params, tesk_tensor *dst, int expert,
                               int64_t n_rows, const mmid_row_mapping *rows, void *scratch) {
    const tiled_type_row *fn = gate(params, dst->src[0]);
    if (fn == nullptr) return false;
    if (n_rows < 8 && !tiled_mm_force()) return false;
    // With a row mapping, only the given expert's mapped rows are computed, using the caller's
    // scratch; without one, the whole product runs through mul_mat.
    if (rows != nullptr) {
        fn->mul_mat_id_worker(params, dst, expert, n_rows, rows, scratch);
    } else {
        fn->mul_mat(params, dst);
    }
    return true;
}
