// CPU copies between element types (DUP, CPY, CONT) and the row kernels that
// gather, scatter and accumulate whole rows by index (GET_ROWS, SET_ROWS,
// GET_ROWS_BACK).
#include <string.h>

#include <algorithm>

#include "ops-layout.h"
#include "type-traits.h"

namespace {

// ---- shared helpers ---------------------------------------------------------------------

// Rows [r0, r1) of nr for thread ith of nth, in blocks; 64-bit throughout.
struct row_range {
    int64_t r0, r1;
};

// Gives each thread ceil(nr / nth) consecutive rows, clamped at nr, so late threads may get an
// empty range. Example: nr = 10, nth = 4 gives dr = 3 and ranges [0,3), [3,6), [6,9), [9,10). With
// nr = 2 and nth = 4, thread 2 gets r0 = r1 = 2 and does nothing. nth must be positive.
inline row_range split_rows(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t r0 = std::min(dr * ith, nr);
    return {r0, std::min(r0 + dr, nr)};
}

// Walks a tensor's rows in flat order from row ir, without a division per row.
struct row_walker {
    // ne1 and ne2 are the walked tensor's extents in dimensions 1 and 2; i1, i2, i3 are the
    // indices of the current row.
    int64_t ne1, ne2;
    int64_t i1, i2, i3;

    // Splits the flat row number once, here, so that later rows only need next(). Example: ne1 =
    // 3, ne2 = 2, ir = 7 gives i3 = 1, r = 1, i2 = 0, i1 = 1 (1 + 0*3 + 1*6 = 7). ne1 * ne2 must
    // not be zero.
    row_walker(const tesk_tensor *t, int64_t ir) : ne1(t->ne[1]), ne2(t->ne[2]) {
        i3 = ir / (ne1 * ne2);
        const int64_t r = ir - i3 * ne1 * ne2;
        i2 = r / ne1;
        i1 = r - i2 * ne1;
    }

    // Steps to the following row with carries from i1 to i2 to i3; i3 has no bound, so the caller
    // must stop after its own row count.
    void next() {
        if (++i1 < ne1) return;
        i1 = 0;
        if (++i2 < ne2) return;
        i2 = 0;
        ++i3;
    }
};

// Position of the next destination element (or block) in flat order. Copies
// walk the source in runs that stay inside one source row and one
// destination row, so that a run is one dense or strided row move.
struct dst_cursor {
    // ne[0] is passed in separately and may count blocks rather than elements; ne[1..3] come from
    // the destination tensor.
    int64_t ne[4];
    int64_t i[4] = {0, 0, 0, 0};

    dst_cursor(int64_t ne0, const int64_t *ne_dst) : ne{ne0, ne_dst[1], ne_dst[2], ne_dst[3]} {}

    // Splits a flat position into mixed-radix indices. Example: ne = {4, 3, 2, 2}, flat = 13 gives
    // i0 = 1, then 3 gives i1 = 0, then 1 gives i2 = 1, i3 = 0 (1 + 1*12 = 13). ne[0..2] must be
    // nonzero because they are divisors.
    void seek(int64_t flat) {
        i[0] = flat % ne[0];
        flat /= ne[0];
        i[1] = flat % ne[1];
        flat /= ne[1];
        i[2] = flat % ne[2];
        flat /= ne[2];
        i[3] = ne[3] > 0 ? flat % ne[3] : 0;
    }

    // Advances by n <= ne[0] - i[0].
    void advance(int64_t n) {
        // A run that ends exactly at the row end wraps i[0] to 0 and carries into the higher
        // indices. After the last element, i[3] also wraps to 0.
        i[0] += n;
        if (i[0] < ne[0]) return;
        i[0] = 0;
        if (++i[1] < ne[1]) return;
        i[1] = 0;
        if (++i[2] < ne[2]) return;
        i[2] = 0;
        if (++i[3] < ne[3]) return;
        i[3] = 0;
    }

    // Used to cap each run so that it never crosses a destination row end, where the next row may
    // lie at an unrelated stride.
    int64_t left_in_row() const { return ne[0] - i[0]; }

    // Byte offset of the current position. i[0] has to be in the unit that nb[0] strides over,
    // which is blocks when the cursor counts blocks.
    size_t offset(const size_t *nb) const {
        return (size_t)i[0] * nb[0] + (size_t)i[1] * nb[1] + (size_t)i[2] * nb[2] + (size_t)i[3] * nb[3];
    }
};

// Byte address of element 0 of row (i1, i2, i3), at the tensor's own strides.
inline const char *row_ptr(const tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline char *row_ptr(tesk_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Scratch row of n floats of thread ith: (n + 16) floats apart, so that the
// threads' rows never share a cache line.
inline float *work_row(const tesk_compute_params *params, int64_t n) {
    // The workspace must hold nth such rows. Example: n = 100, nth = 4 needs 116 * 4 floats, which
    // is 1856 bytes.
    TESK_ASSERT(params->wdata != NULL &&
                params->wsize >= sizeof(float) * (size_t)(n + 16) * (size_t)params->nth);
    return (float *)params->wdata + (size_t)(n + 16) * (size_t)params->ith;
}

// ---- element conversions, by source and destination type -----------------------------

template <tesk_type T>
struct elem;
// Maps each plain type to its storage type and to a pair of conversions through float. Every
// element conversion in convert_run takes that float route.
template <>
struct elem<TESK_TYPE_F32> {
    typedef float type;
    static float to_f32(float v) { return v; }
    static float from_f32(float v) { return v; }
};
template <>
struct elem<TESK_TYPE_F16> {
    typedef tesk_fp16_t type;
    static float to_f32(tesk_fp16_t v) { return TESK_CPU_FP16_TO_FP32(v); }
    static tesk_fp16_t from_f32(float v) { return tesk_cpu_compute_fp32_to_fp16(v); }
};
template <>
struct elem<TESK_TYPE_BF16> {
    typedef tesk_bf16_t type;
    static float to_f32(tesk_bf16_t v) { return tesk_cpu_compute_bf16_to_fp32(v); }
    static tesk_bf16_t from_f32(float v) { return tesk_cpu_compute_fp32_to_bf16(v); }
};
template <>
struct elem<TESK_TYPE_I32> {
    typedef int32_t type;
    // Exact only up to 2^24 in magnitude; larger integers round to the nearest float.
    static float to_f32(int32_t v) { return (float)v; }
    static int32_t from_f32(float v) {
        // Truncation toward zero; values past the range (and NaN) give the
        // integer indefinite, as the processor's conversion does.
        return (v >= -2147483648.0f && v < 2147483648.0f) ? (int32_t)v : INT32_MIN;
    }
};

// n values from a row at byte stride sb into a row at byte stride db.
template <tesk_type S, tesk_type D>
void convert_run(const char *src, size_t sb, char *dst, size_t db, int64_t n) {
    typedef typename elem<S>::type st;
    typedef typename elem<D>::type dt;
    // Dense path, taken when both strides equal the element size. Five pairs have dedicated row
    // converters; every other pair goes element by element through float.
    if (sb == sizeof(st) && db == sizeof(dt)) {
        const st *x = (const st *)src;
        dt *y = (dt *)dst;
        // S and D are template arguments, so this chain is settled at compile time. The casts let
        // every branch compile in each instantiation, including branches that are never taken.
        if (S == TESK_TYPE_F32 && D == TESK_TYPE_F16) {
            tesk_cpu_copy_row_f32_f16((const float *)x, (tesk_fp16_t *)y, n);
        } else if (S == TESK_TYPE_F32 && D == TESK_TYPE_BF16) {
            tesk_cpu_fp32_to_bf16((const float *)x, y, n);
        } else if (S == TESK_TYPE_F32 && D == TESK_TYPE_I32) {
            tesk_cpu_fp32_to_i32((const float *)x, y, n);
        } else if (S == TESK_TYPE_F16 && D == TESK_TYPE_F32) {
            tesk_cpu_fp16_to_fp32((const tesk_fp16_t *)x, (float *)y, n);
        } else if (S == TESK_TYPE_BF16 && D == TESK_TYPE_F32) {
            tesk_cpu_bf16_to_fp32((const tesk_bf16_t *)x, (float *)y, n);
        } else {
            // Covers the pairs with no row converter, such as I32 to F32 and the F16/BF16 pairs.
            for (int64_t k = 0; k < n; k++) y[k] = elem<D>::from_f32(elem<S>::to_f32(x[k]));
        }
        return;
    }
    // Strided path: element k lies at byte k * sb in the source and k * db in the destination.
    for (int64_t k = 0; k < n; k++) {
        const st v = *(const st *)(src + k * sb);
        *(dt *)(dst + k * db) = elem<D>::from_f32(elem<S>::to_f32(v));
    }
}

// n elements of ts bytes from stride sb to stride db.
void copy_run(const char *src, size_t sb, char *dst, size_t db, int64_t n, size_t ts) {
    // Both sides dense, so the whole run is a single memcpy of n * ts bytes.
    if (sb == ts && db == ts) {
        memcpy(dst, src, (size_t)n * ts);
        return;
    }
    // ts is the byte size of one element or block. The common widths are moved as single integer
    // loads and stores.
    switch (ts) {
        case 1:
            for (int64_t k = 0; k < n; k++) dst[k * db] = src[k * sb];
            break;
        case 2:
            for (int64_t k = 0; k < n; k++) *(uint16_t *)(dst + k * db) = *(const uint16_t *)(src + k * sb);
            break;
        case 4:
            for (int64_t k = 0; k < n; k++) *(uint32_t *)(dst + k * db) = *(const uint32_t *)(src + k * sb);
            break;
        case 8:
            for (int64_t k = 0; k < n; k++) *(uint64_t *)(dst + k * db) = *(const uint64_t *)(src + k * sb);
            break;
        default:
            // Other sizes, such as quantized blocks, are copied one memcpy per block.
            for (int64_t k = 0; k < n; k++) memcpy(dst + k * db, src + k * sb, ts);
    }
}

// ---- the copy routines --------------------------------------------------------------------

// Both tensors contiguous and of one type: one move per thread.
void dup_dense(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));
    TESK_ASSERT(tesk_is_contiguous(dst) && tesk_is_contiguous(src0));
    TESK_ASSERT(src0->type == dst->type);

    // With both tensors contiguous, block k sits at byte k * ts on both sides. Example for F32: 10
    // elements and nth = 4 give dr = 3, so thread 3 copies the block range [9,10), which is 4
    // bytes at byte 36.
    const size_t ts = tesk_type_size(src0->type);
    const int64_t nk = tesk_nelements(src0) / tesk_blck_size(src0->type);
    const row_range r = split_rows(nk, params->ith, params->nth);
    // A thread with an empty range must not touch memory.
    if (r.r0 < r.r1) {
        memcpy((char *)dst->data + r.r0 * ts, (const char *)src0->data + r.r0 * ts,
               (size_t)(r.r1 - r.r0) * ts);
    }
}

// One type on both sides: blocks are moved as raw bytes in flat order.
void dup_same_type(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));
    TESK_ASSERT(src0->type == dst->type);

    if (tesk_is_contiguous(dst) && tesk_is_contiguous(src0)) {
        dup_dense(params, dst);
        return;
    }

    const size_t ts = tesk_type_size(src0->type);
    const int64_t bs = tesk_blck_size(src0->type);
    // nk00 and nk0 are blocks per source row and per destination row. The rows may differ in
    // length, since only the total count has to match.
    const int64_t nk00 = src0->ne[0] / bs;
    const int64_t nk0 = dst->ne[0] / bs;
    // Nothing to copy. Returning also keeps seek from dividing by a zero nk0.
    if (nk00 == 0 || nk0 == 0) return;

    const int64_t nr = src0->ne[1] * src0->ne[2] * src0->ne[3];
    const row_range r = split_rows(nr, params->ith, params->nth);
    if (r.r0 >= r.r1) return;

    dst_cursor cur(nk0, dst->ne);
    // Source and destination share one flat block order, so this thread's first source block maps
    // to flat position r0 * nk00 in the destination, and the threads write disjoint ranges.
    // Example: nk00 = 6, nk0 = 4, r0 = 2 gives flat 12, which is destination row 3, column 0.
    cur.seek(r.r0 * nk00);
    row_walker rw(src0, r.r0);
    for (int64_t ir = r.r0; ir < r.r1; ir++, rw.next()) {
        const char *src_row = row_ptr(src0, rw.i1, rw.i2, rw.i3);
        // Each source row is cut into runs that end at the source row end or the destination row
        // end, whichever comes first. Example: 6 blocks per source row, 4 per destination row,
        // cursor at column 2: runs of 2, then 4.
        for (int64_t k = 0; k < nk00;) {
            const int64_t run = std::min(nk00 - k, cur.left_in_row());
            copy_run(src_row + k * src0->nb[0], src0->nb[0], (char *)dst->data + cur.offset(dst->nb),
                     dst->nb[0], run, ts);
            k += run;
            cur.advance(run);
        }
    }
}

// Plain type S into plain type D, value by value in flat order.
template <tesk_type S, tesk_type D>
void dup_convert(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));
    TESK_ASSERT(!tesk_is_quantized(src0->type) && !tesk_is_quantized(dst->type));

    const int64_t ne00 = src0->ne[0];
    const int64_t nr = src0->ne[1] * src0->ne[2] * src0->ne[3];
    const row_range r = split_rows(nr, params->ith, params->nth);
    if (r.r0 >= r.r1 || ne00 == 0) return;

    // Plain types have a block size of 1, so here the cursor counts elements.
    dst_cursor cur(dst->ne[0], dst->ne);
    cur.seek(r.r0 * ne00);
    row_walker rw(src0, r.r0);
    for (int64_t ir = r.r0; ir < r.r1; ir++, rw.next()) {
        const char *src_row = row_ptr(src0, rw.i1, rw.i2, rw.i3);
        for (int64_t k = 0; k < ne00;) {
            // Same run splitting as in dup_same_type, but converting each value instead of moving
            // bytes.
            const int64_t run = std::min(ne00 - k, cur.left_in_row());
            convert_run<S, D>(src_row + k * src0->nb[0], src0->nb[0], (char *)dst->data + cur.offset(dst->nb),
                              dst->nb[0], run);
            k += run;
            cur.advance(run);
        }
    }
}

// F32, F16 or BF16 rows into a type with a CPU row converter (the block
// types, and I32 from the 16-bit floats), one source row at a time.
template <tesk_type S>
void dup_to_quant(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));
    TESK_ASSERT(!tesk_is_quantized(src0->type));

    typedef typename elem<S>::type st;
    // The destination type's CPU row converter from floats; it is null when the type has none.
    const tesk_from_float_t from_float = tesk_get_type_traits_cpu(dst->type)->from_float;
    if (!tesk_is_contiguous(dst) || src0->nb[0] != sizeof(st) || from_float == nullptr) {
        TESK_ABORT("not implemented");
    }
    const int64_t ne00 = src0->ne[0];
    // A row that ends inside a block would leave the block's tail unwritten.
    TESK_ASSERT(ne00 % tesk_blck_size(dst->type) == 0);

    // rs is the byte size of one destination row of ne00 elements. Because the destination is
    // contiguous, source row ir lands at byte ir * rs, whatever dst->ne[0] is. Example: F16 into
    // I32 with ne00 = 64 gives rs = 256, so row 3 starts at byte 768.
    const size_t rs = tesk_row_size(dst->type, ne00);
    const int64_t nr = src0->ne[1] * src0->ne[2] * src0->ne[3];
    const row_range r = split_rows(nr, params->ith, params->nth);
    if (r.r0 >= r.r1) return;

    // F32 rows go straight to the converter. F16 and BF16 rows are first widened into this
    // thread's scratch row, which requires workspace for nth rows of ne00 floats.
    float *wrow = S == TESK_TYPE_F32 ? nullptr : work_row(params, ne00);
    row_walker rw(src0, r.r0);
    for (int64_t ir = r.r0; ir < r.r1; ir++, rw.next()) {
        const char *src_row = row_ptr(src0, rw.i1, rw.i2, rw.i3);
        char *out = (char *)dst->data + (size_t)ir * rs;
        if (S == TESK_TYPE_F32) {
            from_float((const float *)src_row, out, ne00);
        } else {
            convert_run<S, TESK_TYPE_F32>(src_row, sizeof(st), (char *)wrow, sizeof(float), ne00);
            from_float(wrow, out, ne00);
        }
    }
}

// n values (whole blocks of qk) from blocks sb bytes apart into dense floats.
void dequant_run(tesk_to_float_t to_float, const char *src, size_t sb, size_t ts, int64_t qk, float *out,
                 int64_t n) {
    // Contiguous blocks are dequantized in one call of n values; n must be a whole number of
    // blocks.
    if (sb == ts) {
        to_float(src, out, n);
        return;
    }
    // Strided blocks are dequantized one block at a time. Example: n = 64, qk = 32 gives two
    // calls, reading at src and src + sb.
    for (int64_t b = 0; b < n / qk; b++) to_float(src + b * sb, out + b * qk, qk);
}

// A block-quantized source into F32, through the source type's dequantizer.
void dup_from_quant(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src0));

    // The dequantizer comes from the generic type traits, not the CPU traits used for from_float.
    const tesk_to_float_t to_float = tesk_get_type_traits(src0->type)->to_float;
    if (to_float == nullptr) {
        TESK_ABORT("%s: unsupported type %s", "tesk_compute_forward_dup", tesk_type_name(src0->type));
    }
    // A CPY node has the extents and strides of the tensor it writes into
    // (its src[1]), so its own geometry serves, also for a node without one.
    const int64_t qk = tesk_blck_size(src0->type);
    const int64_t ne10 = dst->ne[0];
    const size_t nb10 = dst->nb[0];
    // Output values are written as dense floats along dimension 0.
    TESK_ASSERT(nb10 == tesk_type_size(dst->type));
    // Either every destination row holds whole blocks, or the destination is contiguous and row
    // ends do not matter.
    TESK_ASSERT((ne10 % qk) == 0 || tesk_is_contiguous(dst));
    const bool dst_contiguous = tesk_is_contiguous(dst);

    const int64_t ne00 = src0->ne[0];
    const size_t ts = tesk_type_size(src0->type);
    const int64_t nr = src0->ne[1] * src0->ne[2] * src0->ne[3];
    const row_range r = split_rows(nr, params->ith, params->nth);
    if (r.r0 >= r.r1 || ne00 == 0) return;

    dst_cursor cur(dst->ne[0], dst->ne);
    cur.seek(r.r0 * ne00);
    row_walker rw(src0, r.r0);
    for (int64_t ir = r.r0; ir < r.r1; ir++, rw.next()) {
        const char *src_row = row_ptr(src0, rw.i1, rw.i2, rw.i3);
        if (dst_contiguous) {
            // The flat destination has no row ends to respect.
            dequant_run(to_float, src_row, src0->nb[0], ts, qk, (float *)dst->data + ir * ne00, ne00);
            continue;
        }
        // Destination rows hold whole blocks here, so every run is whole blocks.
        for (int64_t k = 0; k < ne00;) {
            const int64_t run = std::min(ne00 - k, cur.left_in_row());
            // nb[0] strides over blocks, so element k is in block k / qk; k stays a multiple of
            // qk. Example: qk = 32, k = 64 reads block 2.
            dequant_run(to_float, src_row + (k / qk) * src0->nb[0], src0->nb[0], ts, qk,
                        (float *)((char *)dst->data + cur.offset(dst->nb)), run);
            k += run;
            cur.advance(run);
        }
    }
}

}  // namespace

// ---- what the kernels accept ----------------------------------------------------------------

bool tesk_cpu_can_convert(tesk_type type) {
    // Accepts the four plain types and any quantized type that has a dequantizer.
    switch (type) {
        case TESK_TYPE_F32:
        case TESK_TYPE_F16:
        case TESK_TYPE_BF16:
        case TESK_TYPE_I32:
            return true;
        default:
            // The range is checked first, so the quantization and trait lookups are made only for
            // a valid type.
            return type >= 0 && type < TESK_TYPE_COUNT && tesk_is_quantized(type) &&
                   tesk_get_type_traits(type)->to_float != nullptr;
    }
}

// Follows the branches of tesk_compute_forward_dup, so it accepts only pairs that the dispatch can
// route to a kernel.
bool tesk_cpu_can_copy(tesk_type src, tesk_type dst) {
    if (src < 0 || src >= TESK_TYPE_COUNT || dst < 0 || dst >= TESK_TYPE_COUNT) return false;
    // A same-type copy moves raw blocks, which needs a positive block size.
    if (src == dst) return tesk_blck_size(src) > 0;
    // to_row means the destination has a CPU row converter, which dup_to_quant needs.
    const bool to_row = tesk_get_type_traits_cpu(dst)->from_float != nullptr;
    switch (src) {
        case TESK_TYPE_F32:
            return dst == TESK_TYPE_F16 || dst == TESK_TYPE_BF16 || dst == TESK_TYPE_I32 || to_row;
        case TESK_TYPE_F16:
        case TESK_TYPE_BF16:
            return dst == TESK_TYPE_F32 || dst == TESK_TYPE_F16 || dst == TESK_TYPE_BF16 || to_row;
        case TESK_TYPE_I32:
            return dst == TESK_TYPE_F32;
        default:
            // Block-quantized sources can only be expanded to F32, through dup_from_quant.
            return dst == TESK_TYPE_F32 && tesk_is_quantized(src) && tesk_cpu_can_convert(src);
    }
}

bool tesk_cpu_can_get_rows(tesk_type table) {
    return tesk_cpu_can_convert(table);
}

// Mirrors the type checks that tesk_compute_forward_set_rows makes before it aborts.
bool tesk_cpu_can_set_rows(tesk_type src, tesk_type idx, tesk_type dst) {
    if (src != TESK_TYPE_F32 && src != TESK_TYPE_F16) return false;
    if (idx != TESK_TYPE_I32 && idx != TESK_TYPE_I64) return false;
    if (dst < 0 || dst >= TESK_TYPE_COUNT) return false;
    return (src == TESK_TYPE_F16 && dst == TESK_TYPE_F16) ||
           tesk_get_type_traits_cpu(dst)->from_float != nullptr;
}

// ---- DUP, CPY, CONT -------------------------------------------------------------------------

void tesk_compute_forward_dup(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    // A same-type copy never converts; blocks are moved as bytes.
    if (src0->type == dst->type) {
        dup_same_type(params, dst);
        return;
    }
    switch (src0->type) {
        case TESK_TYPE_F32:
            switch (dst->type) {
                case TESK_TYPE_F16:
                    dup_convert<TESK_TYPE_F32, TESK_TYPE_F16>(params, dst);
                    return;
                case TESK_TYPE_BF16:
                    dup_convert<TESK_TYPE_F32, TESK_TYPE_BF16>(params, dst);
                    return;
                case TESK_TYPE_I32:
                    dup_convert<TESK_TYPE_F32, TESK_TYPE_I32>(params, dst);
                    return;
                default:
                    // Any other destination goes to dup_to_quant, which aborts when the type has
                    // no row converter.
                    dup_to_quant<TESK_TYPE_F32>(params, dst);
                    return;
            }
        case TESK_TYPE_F16:
            switch (dst->type) {
                case TESK_TYPE_F32:
                    dup_convert<TESK_TYPE_F16, TESK_TYPE_F32>(params, dst);
                    return;
                case TESK_TYPE_BF16:
                    dup_convert<TESK_TYPE_F16, TESK_TYPE_BF16>(params, dst);
                    return;
                default:
                    dup_to_quant<TESK_TYPE_F16>(params, dst);
                    return;
            }
        case TESK_TYPE_BF16:
            switch (dst->type) {
                case TESK_TYPE_F32:
                    dup_convert<TESK_TYPE_BF16, TESK_TYPE_F32>(params, dst);
                    return;
                case TESK_TYPE_F16:
                    dup_convert<TESK_TYPE_BF16, TESK_TYPE_F16>(params, dst);
                    return;
                default:
                    dup_to_quant<TESK_TYPE_BF16>(params, dst);
                    return;
            }
        case TESK_TYPE_I32:
            if (dst->type == TESK_TYPE_F32) {
                dup_convert<TESK_TYPE_I32, TESK_TYPE_F32>(params, dst);
                return;
            }
            TESK_ABORT("not implemented");
        default:
            if (tesk_is_quantized(src0->type) && dst->type == TESK_TYPE_F32) {
                dup_from_quant(params, dst);
                return;
            }
            TESK_ABORT("fatal error");
    }
}

// CPY and CONT run the same kernel as DUP. Per the comment in dup_from_quant, a CPY node carries
// the destination's own extents and strides.
void tesk_compute_forward_cpy(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_compute_forward_dup(params, dst);
}

void tesk_compute_forward_cont(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_compute_forward_dup(params, dst);
}

// ---- GET_ROWS ---------------------------------------------------------------------------------

void tesk_compute_forward_get_rows(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];

    // The row routine is chosen once per call rather than once per row.
    enum { ROW_DEQUANT, ROW_F16, ROW_BF16, ROW_WORDS } action;
    tesk_to_float_t to_float = nullptr;
    switch (src0->type) {
        case TESK_TYPE_F16:
            action = ROW_F16;
            break;
        case TESK_TYPE_BF16:
            action = ROW_BF16;
            break;
        case TESK_TYPE_F32:
        case TESK_TYPE_I32:
            action = ROW_WORDS;
            break;
        default:
            // Q8_K is refused here even though it is quantized.
            if (!tesk_is_quantized(src0->type) || src0->type == TESK_TYPE_Q8_K) TESK_ABORT("fatal error");
            to_float = tesk_get_type_traits(src0->type)->to_float;
            if (to_float == nullptr) {
                TESK_ABORT("%s: unsupported type %s", "tesk_compute_forward_get_rows",
                           tesk_type_name(src0->type));
            }
            action = ROW_DEQUANT;
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    // The index tensor's dimensions 1 and 2 pick the table's planes, without
    // broadcasting: a table with fewer planes would be read past its end.
    TESK_ASSERT(src1->type == TESK_TYPE_I32);
    TESK_ASSERT(src1->ne[1] <= src0->ne[2] && src1->ne[2] <= src0->ne[3]);
    // Output rows are dense floats with the same length as table rows.
    TESK_ASSERT(dst->nb[0] == sizeof(float) && dst->ne[0] == ne00);

    // One output row per index, so the work is split over index elements.
    const int64_t nr = tesk_nelements(src1);
    const row_range r = split_rows(nr, params->ith, params->nth);
    const size_t row_bytes = (size_t)ne00 * sizeof(float);

    for (int64_t i = r.r0; i < r.r1; i++) {
        // Splits the flat index number into (i10, i11, i12) over the index tensor's extents.
        // Example: ne10 = 5, ne11 = 3, i = 17 gives i12 = 1, i11 = 0, i10 = 2.
        const int64_t i12 = i / (ne10 * ne11);
        const int64_t i11 = (i - i12 * ne10 * ne11) / ne10;
        const int64_t i10 = i - i12 * ne10 * ne11 - i11 * ne10;
        const int64_t i01 = *(const int32_t *)((const char *)src1->data + i10 * src1->nb[0] +
                                               i11 * src1->nb[1] + i12 * src1->nb[2]);
        TESK_ASSERT(i01 >= 0 && i01 < ne01);

        // The index value picks the table row, and the index's own position (i11, i12) picks the
        // plane. The output row is addressed by (i10, i11, i12).
        const char *src_row = row_ptr(src0, i01, i11, i12);
        char *dst_row = row_ptr(dst, i10, i11, i12);
        switch (action) {
            case ROW_DEQUANT:
                to_float(src_row, (float *)dst_row, ne00);
                break;
            case ROW_F16:
                tesk_cpu_fp16_to_fp32((const tesk_fp16_t *)src_row, (float *)dst_row, ne00);
                break;
            case ROW_BF16:
                tesk_cpu_bf16_to_fp32((const tesk_bf16_t *)src_row, (float *)dst_row, ne00);
                break;
            case ROW_WORDS:
                // F32 and I32 are both 4 bytes, so rows are copied raw; this relies on dense rows.
                memcpy(dst_row, src_row, row_bytes);
                break;
        }
    }
}

// ---- SET_ROWS ---------------------------------------------------------------------------------

void tesk_compute_forward_set_rows(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];

    if (src0->type != TESK_TYPE_F32 && src0->type != TESK_TYPE_F16) {
        TESK_ABORT("src0->type = %d (%s) not supported", (int)src0->type, tesk_type_name(src0->type));
    }
    if (src1->type != TESK_TYPE_I64 && src1->type != TESK_TYPE_I32) {
        TESK_ABORT("src1->type = %d (%s) not supported", (int)src1->type, tesk_type_name(src1->type));
    }

    // F16 into F16 is a bitwise row copy and needs no converter.
    const bool raw_f16 = src0->type == TESK_TYPE_F16 && dst->type == TESK_TYPE_F16;
    const tesk_from_float_t from_float = tesk_get_type_traits_cpu(dst->type)->from_float;
    if (!raw_f16 && from_float == nullptr) {
        TESK_ABORT("%s: unsupported type %s", "tesk_compute_forward_set_rows", tesk_type_name(dst->type));
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    // Each index plane needs at least ne01 entries. ne11 and ne12 are used as divisors below, so
    // they must be positive.
    TESK_ASSERT(src1->ne[0] >= ne01 && ne11 > 0 && ne12 > 0);
    TESK_ASSERT(ne00 % tesk_blck_size(dst->type) == 0);
    TESK_ASSERT(dst->ne[2] >= ne02 && dst->ne[3] >= ne03);

    // Threads split the source rows within a plane, so each thread handles the same row range in
    // every plane.
    const row_range r = split_rows(ne01, params->ith, params->nth);
    if (r.r0 >= r.r1) return;
    // Scratch is needed only when F16 rows must be widened before conversion.
    float *wrow = (src0->type == TESK_TYPE_F16 && !raw_f16) ? work_row(params, ne00) : nullptr;
    const bool idx64 = src1->type == TESK_TYPE_I64;

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const char *idx_plane =
                (const char *)src1->data + (i02 % ne11) * src1->nb[1] + (i03 % ne12) * src1->nb[2];
            for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                const char *p = idx_plane + i01 * src1->nb[0];
                // 32-bit indices are widened to 64 bits before the range check.
                const int64_t i1 = idx64 ? *(const int64_t *)p : (int64_t) * (const int32_t *)p;
                TESK_ASSERT(i1 >= 0 && i1 < ne1);

                const char *src_row = row_ptr(src0, i01, i02, i03);
                // The index picks the destination row within the same plane (i02, i03).
                char *dst_row = row_ptr(dst, i1, i02, i03);
                if (src0->type == TESK_TYPE_F32) {
                    from_float((const float *)src_row, dst_row, ne00);
                } else if (raw_f16) {
                    memcpy(dst_row, src_row, tesk_row_size(TESK_TYPE_F16, ne00));
                } else {
                    tesk_fp16_to_fp32_row(src_row, wrow, ne00);
                    from_float(wrow, dst_row, ne00);
                }
            }
        }
    }
}

// ---- GET_ROWS_BACK ---------------------------------------------------------------------------

void tesk_compute_forward_get_rows_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    if (src0->type != TESK_TYPE_F32 && src0->type != TESK_TYPE_F16) TESK_ABORT("fatal error");
    // Only thread 0 works. Different indices may name the same output row, and the rows are summed
    // with +=, so the accumulation runs on one thread.
    if (params->ith != 0) return;

    TESK_ASSERT(tesk_is_contiguous(dst));
    // The output must start at zero because rows are only ever added into it.
    memset(dst->data, 0, tesk_nbytes(dst));

    const int64_t nc = src0->ne[0];
    const int64_t nr = tesk_nelements(src1);
    TESK_ASSERT(dst->ne[0] == nc);
    if (src0->type == TESK_TYPE_F32) {
        TESK_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        TESK_ASSERT(src0->nb[0] == sizeof(tesk_fp16_t));
    }
    // One gradient row per index; fewer rows would be read past the end.
    TESK_ASSERT(src1->type == TESK_TYPE_I32 && tesk_is_contiguous(src1));
    TESK_ASSERT(tesk_nrows(src0) >= nr);

    // Example: indices [2, 0, 2] sum gradient rows 0 and 2 into output row 2 and put row 1 into
    // output row 0; all other rows stay zero.
    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = ((const int32_t *)src1->data)[i];
        TESK_ASSERT(r >= 0 && r < dst->ne[1]);
        float *out = (float *)((char *)dst->data + r * dst->nb[1]);
        const char *in = (const char *)src0->data + i * src0->nb[1];
        if (src0->type == TESK_TYPE_F32) {
            const float *x = (const float *)in;
            for (int64_t j = 0; j < nc; j++) out[j] += x[j];
        } else {
            const tesk_fp16_t *x = (const tesk_fp16_t *)in;
            for (int64_t j = 0; j < nc; j++) out[j] += TESK_CPU_FP16_TO_FP32(x[j]);
        }
    }
}
