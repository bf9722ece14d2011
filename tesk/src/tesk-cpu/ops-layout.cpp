// CPU reductions (SUM, SUM_ROWS, MEAN, ARGMAX, CUMSUM, COUNT_EQUAL) and the
// kernels that lay values out without arithmetic on them (REPEAT,
// REPEAT_BACK, CONCAT, FILL, TRI).
#include "ops-layout.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// Half-open range [r0, r1) of flattened row indices that one thread handles.
struct row_range {
    int64_t r0, r1;
};

// Splits nr rows into chunks of ceil(nr / nth) rows. With nr = 10 and nth = 4, dr = 3 and the
// threads get 0..3, 3..6, 6..9 and 9..10. With nr = 2 and nth = 4, dr = 1, so thread 3 gets r0 =
// min(3, 2) = 2 and r1 = 2, an empty range. The clamps give threads past the end no rows.
inline row_range split_rows(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t r0 = std::min(dr * ith, nr);
    return {r0, std::min(r0 + dr, nr)};
}

// Byte address of element (i0, i1, i2, i3), found through the byte strides nb, so it works on
// views with gaps or permuted strides. i0 is scaled by nb[0], so it counts whatever unit nb[0]
// spans.
inline const char *elem_ptr(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Writable twin of the read-only overload above, with the same address arithmetic.
inline char *elem_ptr(tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Row sum of n values sb bytes apart, in double precision one value at a time.
double row_sum_f64(const char *p, size_t sb, int64_t n) {
    // The running total stays in double. Callers round it to float only once, after the whole row
    // is summed.
    double sum = 0.0;
    for (int64_t j = 0; j < n; j++) sum += (double)*(const float *)(p + j * sb);
    return sum;
}

// ---- SUM --------------------------------------------------------------------------------

void sum_f32(tesk_tensor *dst) {
    // Adds every row of src0 into one double total and writes a single float to the first element
    // of dst. An empty tensor gives 0.
    const tesk_tensor *src0 = dst->src[0];
    double sum = 0.0;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
                sum += row_sum_f64(elem_ptr(src0, 0, i01, i02, i03), src0->nb[0], src0->ne[0]);
            }
        }
    }
    *(float *)dst->data = (float)sum;
}

// The 16-bit floats sum in single precision, row by row.
template <typename T, float (*widen)(T), T (*narrow)(float)>
void sum_16(tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    // Unlike sum_f32, both the per-row total and the grand total are floats. Only the final value
    // is narrowed back to T.
    float sum = 0.0f;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
                const char *p = elem_ptr(src0, 0, i01, i02, i03);
                float row = 0.0f;
                for (int64_t j = 0; j < src0->ne[0]; j++) row += widen(*(const T *)(p + j * src0->nb[0]));
                sum += row;
            }
        }
    }
    *(T *)dst->data = narrow(sum);
}

// These converters are passed as template arguments to sum_16, so each 16-bit type gets its own
// instantiation with the conversions inlined.
float widen_f16(tesk_fp16_t v) {
    return TESK_CPU_FP16_TO_FP32(v);
}
tesk_fp16_t narrow_f16(float v) {
    return tesk_cpu_compute_fp32_to_fp16(v);
}
float widen_bf16(tesk_bf16_t v) {
    return tesk_cpu_compute_bf16_to_fp32(v);
}
tesk_bf16_t narrow_bf16(float v) {
    return tesk_cpu_compute_fp32_to_bf16(v);
}

// ---- CONCAT -------------------------------------------------------------------------------

// Values of es bytes, each tensor read at its own strides; planes i2 taken
// round-robin by the threads.
void concat_elements(const tesk_compute_params *params, tesk_tensor *dst, int32_t dim, size_t es) {
    // Each dst row is filled value by value: first from src0, then from src1 shifted back by the
    // offset o. Only the plane loop i2 is shared among the threads.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_ASSERT(dim >= 0 && dim < 4);
    int64_t o[4] = {0, 0, 0, 0};
    // o is where src1 starts inside dst along dim. For dim = 1 and src0->ne[1] = 3, dst row i1 = 5
    // reads src1 row 2; the other offsets stay 0.
    o[dim] = src0->ne[dim];

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                // The row's values come from src0 while i0 < ne00 (when the
                // row itself lies inside src0), and from src1 after that.
                const bool in0 = i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                // Example for dim = 0 with ne00 = 4 and dst->ne[0] = 7: n0 = 4, so columns 0..3
                // come from src0 and columns 4..6 come from src1 columns 0..2. For a row past src0
                // along dims 1 to 3, n0 = 0 and the whole row comes from src1.
                const int64_t n0 = in0 ? std::min(src0->ne[0], dst->ne[0]) : 0;
                char *out = elem_ptr(dst, 0, i1, i2, i3);
                if (n0 > 0) {
                    const char *in = elem_ptr(src0, 0, i1, i2, i3);
                    for (int64_t i0 = 0; i0 < n0; i0++)
                        memcpy(out + i0 * dst->nb[0], in + i0 * src0->nb[0], es);
                }
                if (n0 < dst->ne[0]) {
                    // The src1 pointer is taken at column n0 - o[0], which is 0 in both cases
                    // traced above. Values after it are stepped by src1->nb[0], not dst's stride.
                    const char *in = elem_ptr(src1, n0 - o[0], i1 - o[1], i2 - o[2], i3 - o[3]);
                    for (int64_t i0 = n0; i0 < dst->ne[0]; i0++) {
                        memcpy(out + i0 * dst->nb[0], in + (i0 - n0) * src1->nb[0], es);
                    }
                }
            }
        }
    }
}

// Whole rows of any type (block types included), copied as bytes.
void concat_rows(const tesk_compute_params *params, tesk_tensor *dst, int32_t dim) {
    // Copies each source row as one block of tesk_row_size bytes. src0 rows land at their own
    // indices, and src1 rows land shifted by o. The rows must be dense for a single memcpy to
    // cover them.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    TESK_ASSERT(dim >= 0 && dim < 4);
    TESK_ASSERT(tesk_is_contiguous_rows(src0));
    TESK_ASSERT(tesk_is_contiguous_rows(src1));
    int64_t o[4] = {0, 0, 0, 0};
    o[dim] = src0->ne[dim];
    if (dim == 0) {
        TESK_ASSERT(src0->ne[0] % tesk_blck_size(src0->type) == 0);
        TESK_ASSERT(src1->ne[0] % tesk_blck_size(src1->type) == 0);
        // elem_ptr scales off[0] by dst->nb[0], so the dim-0 offset is stated in blocks. With
        // block size 32 and src0->ne[0] = 64, o[0] = 2.
        o[0] = src0->ne[0] / tesk_blck_size(src0->type);
    }

    const tesk_tensor *srcs[2] = {src0, src1};
    for (int s = 0; s < 2; s++) {
        const tesk_tensor *src = srcs[s];
        // A null offset marks src0, whose rows are written at unchanged indices.
        const int64_t *off = s == 0 ? nullptr : o;
        // Bytes in one whole source row, which for block types counts whole blocks.
        const size_t rs = tesk_row_size(src->type, src->ne[0]);
        for (int64_t i3 = 0; i3 < src->ne[3]; i3++) {
            // Planes of each source are dealt round-robin to the threads: with nth = 2, thread 1
            // copies planes 1, 3, 5 and so on.
            for (int64_t i2 = params->ith; i2 < src->ne[2]; i2 += params->nth) {
                for (int64_t i1 = 0; i1 < src->ne[1]; i1++) {
                    char *out = off ? elem_ptr(dst, off[0], i1 + off[1], i2 + off[2], i3 + off[3])
                                    : elem_ptr(dst, 0, i1, i2, i3);
                    memcpy(out, elem_ptr(src, 0, i1, i2, i3), rs);
                }
            }
        }
    }
}

// ---- TRI ------------------------------------------------------------------------------------

bool tri_upper_diag(int32_t j, int32_t i) {
    // Mask predicates: j is the column and i is the row within a plane. The value is kept when the
    // predicate is true.
    return j >= i;
}
bool tri_upper(int32_t j, int32_t i) {
    return j > i;
}
bool tri_lower_diag(int32_t j, int32_t i) {
    return j <= i;
}
bool tri_lower(int32_t j, int32_t i) {
    return j < i;
}

}  // namespace

// ---- reductions -------------------------------------------------------------------------------

void tesk_compute_forward_sum(const tesk_compute_params *params, tesk_tensor *dst) {
    // Only thread 0 reduces; the other threads return at once. Each type picks its own
    // accumulation precision.
    const tesk_tensor *src0 = dst->src[0];
    switch (src0->type) {
        case TESK_TYPE_F32:
            if (params->ith == 0) sum_f32(dst);
            return;
        case TESK_TYPE_F16:
            if (params->ith == 0) sum_16<tesk_fp16_t, widen_f16, narrow_f16>(dst);
            return;
        case TESK_TYPE_BF16:
            if (params->ith == 0) sum_16<tesk_bf16_t, widen_bf16, narrow_bf16>(dst);
            return;
        default:
            // Types other than F32, F16 and BF16 stop the program.
            TESK_ABORT("fatal error");
    }
}

// Sums each F32 row of src0 into the single column of dst, one output per row.
void tesk_compute_forward_sum_rows(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    // The work is single-threaded; every other thread returns after the type check.
    if (params->ith != 0) return;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    // dst keeps src0's row shape but has exactly one value per row.
    TESK_ASSERT(ne0 == 1);
    TESK_ASSERT(ne1 == ne01);
    TESK_ASSERT(ne2 == ne02);
    TESK_ASSERT(ne3 == ne03);

    for (int64_t i3 = 0; i3 < ne03; i3++) {
        for (int64_t i2 = 0; i2 < ne02; i2++) {
            for (int64_t i1 = 0; i1 < ne01; i1++) {
                const double sum = row_sum_f64(elem_ptr(src0, 0, i1, i2, i3), sizeof(float), ne00);
                *(float *)elem_ptr(dst, 0, i1, i2, i3) = (float)sum;
            }
        }
    }
}

// Each row's mean is its sum, taken in double and cast to float, then divided by ne00 in float.
// Row 1, 2, 3, 4 gives 10 / 4 = 2.5. A row with ne00 = 0 gives 0 / 0, which is NaN.
void tesk_compute_forward_mean(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (params->ith != 0) return;
    // dst may be larger than src0 in dims 1 to 3. Only the positions matching src0 rows are
    // written.
    TESK_ASSERT(dst->ne[1] >= src0->ne[1] && dst->ne[2] >= src0->ne[2] && dst->ne[3] >= src0->ne[3]);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const double sum = row_sum_f64(elem_ptr(src0, 0, i1, i2, i3), src0->nb[0], ne00);
                *(float *)elem_ptr(dst, 0, i1, i2, i3) = (float)sum / (float)ne00;
            }
        }
    }
}

// Finds the largest value of each row of the first plane of src0 (i2 = i3 = 0). Each index is
// stored as an I32 at dst position i, stepped by dst->nb[0].
void tesk_compute_forward_argmax(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (params->ith != 0) return;
    TESK_ASSERT(dst->type == TESK_TYPE_I32 && dst->ne[0] >= src0->ne[1]);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i = 0; i < src0->ne[1]; i++) {
        const char *row = elem_ptr(src0, 0, i, 0, 0);
        float max = -INFINITY;
        int32_t idx = 0;
        for (int64_t j = 0; j < ne00; j++) {
            const float v = *(const float *)(row + j * src0->nb[0]);
            // The last of equal largest values wins; after a NaN the next value
            // becomes the running maximum.
            if (!(max > v)) max = v;
            // Trace of [NaN, 2, 1]: NaN becomes max, but NaN == NaN fails, so idx stays 0. Next,
            // !(NaN > 2) holds, so max = 2 and idx = 1. Last, 2 > 1, so nothing changes; the
            // result is 1. For [3, 3] the result is 1. A row of -INFINITY gives its last index,
            // and an empty row gives 0.
            if (max == v) idx = (int32_t)j;
        }
        *(int32_t *)((char *)dst->data + i * dst->nb[0]) = idx;
    }
}

// Each thread takes a slice of the flattened rows and writes the running prefix sum of every row
// in its slice.
void tesk_compute_forward_cumsum(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    TESK_ASSERT(src0->nb[0] == sizeof(float));
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    TESK_ASSERT(ne0 == ne00);
    TESK_ASSERT(ne1 == ne01);
    TESK_ASSERT(ne2 == ne02);
    TESK_ASSERT(ne3 == ne03);

    const row_range r = split_rows(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ir++) {
        // Decodes the flattened row index. With ne01 = 3 and ne02 = 2, ir = 7 gives i03 = 7 / 6 =
        // 1, i02 = (7 - 6) / 3 = 0 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        // Plain indexing x[j] and y[j] is valid only because nb[0] equals sizeof(float) for both
        // tensors, as asserted above.
        const float *x = (const float *)elem_ptr(src0, 0, i01, i02, i03);
        float *y = (float *)elem_ptr(dst, 0, i01, i02, i03);
        // An empty row is skipped because x[0] would read past it.
        if (ne00 == 0) continue;
        // The prefix sum stays in float, left to right. Row 1, 2, 3 gives 1, 3, 6.
        float acc = x[0];
        y[0] = acc;
        for (int64_t j = 1; j < ne00; j++) {
            acc = acc + x[j];
            y[j] = acc;
        }
    }
}

// Each thread counts equal I32 pairs in its row slice. Threads 1 to nth-1 post their counts to
// wdata, and after the barrier thread 0 adds them to its own count and writes the I64 total.
void tesk_compute_forward_count_equal(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    if (src0->type != TESK_TYPE_I32) TESK_ABORT("fatal error");
    TESK_ASSERT(src1->type == TESK_TYPE_I32);
    TESK_ASSERT(tesk_are_same_shape(src0, src1));
    TESK_ASSERT(tesk_is_scalar(dst));
    TESK_ASSERT(dst->type == TESK_TYPE_I64);
    // With several threads, wdata needs one int64 slot per thread. Slot 0 is never written,
    // because thread 0 keeps its count in a local variable.
    TESK_ASSERT(params->nth == 1 ||
                (params->wdata != NULL && params->wsize >= sizeof(int64_t) * params->nth));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const row_range r = split_rows(tesk_nrows(src0), params->ith, params->nth);
    int64_t count = 0;
    for (int64_t ir = r.r0; ir < r.r1; ir++) {
        const int64_t i03 = ir / (ne01 * ne02);
        const int64_t i02 = (ir - i03 * ne01 * ne02) / ne01;
        const int64_t i01 = ir - i03 * ne01 * ne02 - i02 * ne01;
        const char *a = elem_ptr(src0, 0, i01, i02, i03);
        const char *b = elem_ptr(src1, 0, i01, i02, i03);
        for (int64_t j = 0; j < ne00; j++) {
            // The comparison yields 0 or 1, which is added straight to count.
            count += *(const int32_t *)(a + j * src0->nb[0]) == *(const int32_t *)(b + j * src1->nb[0]);
        }
    }

    int64_t *partial = (int64_t *)params->wdata;
    if (params->ith != 0) partial[params->ith] = count;
    // Every thread, even one with an empty range, must reach the barrier. The barrier ensures all
    // partial counts are stored before thread 0 reads them.
    tesk_barrier(params->threadpool);
    if (params->ith != 0) return;
    for (int t = 1; t < params->nth; t++) count += partial[t];
    *(int64_t *)dst->data = count;
}

// ---- repetition -------------------------------------------------------------------------------

void tesk_compute_forward_repeat(const tesk_compute_params *params, tesk_tensor *dst) {
    // Tiles src0 across dst by copying whole source rows. Only the value width matters, so I32
    // shares the 4-byte path with F32, and I16 and BF16 share the 2-byte path with F16.
    const tesk_tensor *src0 = dst->src[0];
    size_t es;
    switch (src0->type) {
        case TESK_TYPE_F32:
        case TESK_TYPE_I32:
            es = sizeof(float);
            break;
        case TESK_TYPE_F16:
        case TESK_TYPE_I16:
        case TESK_TYPE_BF16:
            es = sizeof(tesk_fp16_t);
            break;
        default:
            TESK_ABORT("fatal error");
    }
    // The type switch comes before this check, so every thread aborts on an unsupported type. Only
    // thread 0 then copies.
    if (params->ith != 0) return;

    TESK_ASSERT(tesk_can_repeat(src0, dst));
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    if (es == sizeof(float)) {
        TESK_ASSERT(nb0 == sizeof(float));
        TESK_ASSERT(nb00 == sizeof(float));
    } else {
        TESK_ASSERT(nb0 == sizeof(tesk_fp16_t));
        TESK_ASSERT(nb00 == sizeof(tesk_fp16_t));
    }
    TESK_ASSERT(dst->type == src0->type);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Repeat counts per dim, by integer division. src0 shape (2, 3, 1, 1) into dst (4, 6, 1, 1)
    // gives nr0 = 2 and nr1 = 2.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02,
                  nr3 = dst->ne[3] / ne03;
    // One source row is ne00 packed values, which holds because nb00 was asserted equal to es.
    const size_t rs = (size_t)ne00 * es;
    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char *in = elem_ptr(src0, 0, k1, k2, k3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                // Source row k1 goes to dst row i1 * ne01 + k1, at column i0 *
                                // ne00. In the shapes traced above, k1 = 1 with i1 = 1 lands on
                                // dst row 4, at columns 0 and 2.
                                memcpy(
                                    elem_ptr(dst, i0 * ne00, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3),
                                    in, rs);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Inverse of repeat: adds every tile of src0 back onto the smaller dst. dst is cleared first
// because the tiles are accumulated with +=.
void tesk_compute_forward_repeat_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (params->ith != 0) return;

    TESK_ASSERT(tesk_can_repeat(dst, src0));
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb00 == sizeof(float));
    TESK_ASSERT(dst->type == TESK_TYPE_F32);

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t nr0 = src0->ne[0] / ne0, nr1 = src0->ne[1] / ne1, nr2 = src0->ne[2] / ne2,
                  nr3 = src0->ne[3] / ne3;

    // A contiguous dst is cleared with one memset. Otherwise each row is cleared at its own
    // strides, leaving the gaps between rows untouched.
    if (tesk_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t)(ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t k2 = 0; k2 < ne2; k2++) {
                for (int64_t k1 = 0; k1 < ne1; k1++) {
                    memset(elem_ptr(dst, 0, k1, k2, k3), 0, (size_t)ne0 * sizeof(float));
                }
            }
        }
    }

    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            // All nr0 * nr1 * nr2 * nr3 tiles add into the same out row. With
                            // src0->ne[0] = 4 and ne0 = 2, dst[0] = src[0] + src[2] and dst[1] =
                            // src[1] + src[3].
                            float *out = (float *)elem_ptr(dst, 0, k1, k2, k3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                const float *in = (const float *)elem_ptr(src0, i0 * ne0, i1 * ne1 + k1,
                                                                          i2 * ne2 + k2, i3 * ne3 + k3);
                                for (int64_t j = 0; j < ne0; j++) out[j] += in[j];
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---- CONCAT, FILL, TRI ---------------------------------------------------------------------

void tesk_compute_forward_concat(const tesk_compute_params *params, tesk_tensor *dst) {
    // The concatenation dim comes from op_params[0]. Element types are copied value by value
    // according to their byte width.
    const tesk_tensor *src0 = dst->src[0];
    const int32_t dim = dst->op_params[0];
    switch (src0->type) {
        case TESK_TYPE_F16:
        case TESK_TYPE_I16:
        case TESK_TYPE_BF16:
            TESK_ASSERT(tesk_type_size(src0->type) == sizeof(tesk_fp16_t));
            concat_elements(params, dst, dim, sizeof(tesk_fp16_t));
            break;
        case TESK_TYPE_F32:
        case TESK_TYPE_I32:
            TESK_ASSERT(tesk_type_size(src0->type) == sizeof(float));
            concat_elements(params, dst, dim, sizeof(float));
            break;
        case TESK_TYPE_I8:
            TESK_ASSERT(tesk_type_size(src0->type) == sizeof(int8_t));
            concat_elements(params, dst, dim, sizeof(int8_t));
            break;
        default:
            // All other types, including block types, go to the whole-row byte copy, which
            // requires dense rows.
            concat_rows(params, dst, dim);
    }
}

// Writes one constant into every value of dst, with rows split among the threads. The type is
// taken from src0 when it exists, otherwise from dst.
void tesk_compute_forward_fill(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_type type = src0 != nullptr ? src0->type : dst->type;
    if (type != TESK_TYPE_F32 && type != TESK_TYPE_F16) {
        TESK_ABORT("unsupported type for tesk_compute_forward_fill: %s", tesk_type_name(type));
    }
    TESK_ASSERT(dst->type == type);
    float c;
    // The constant is stored as raw float bits in the integer op_params, so it is copied out
    // bytewise rather than converted.
    memcpy(&c, &dst->op_params[0], sizeof(c));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const row_range r = split_rows(tesk_nrows(dst), params->ith, params->nth);
    // The half-precision form is converted once, outside the row loop.
    const tesk_fp16_t h = tesk_cpu_compute_fp32_to_fp16(c);
    for (int64_t ir = r.r0; ir < r.r1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        char *row = elem_ptr(dst, 0, i1, i2, i3);
        if (type == TESK_TYPE_F32) {
            // std::fill writes ne0 consecutive values, stepping by the type's size rather than by
            // nb[0].
            std::fill((float *)row, (float *)row + ne0, c);
        } else {
            std::fill((tesk_fp16_t *)row, (tesk_fp16_t *)row + ne0, h);
        }
    }
}

// Keeps or zeroes each value by comparing its column j with its row i01. With LOWER_DIAG in a 3 x
// 3 plane, row 1 keeps columns 0 and 1.
void tesk_compute_forward_tri(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(tesk_is_contiguous(src0));

    bool (*keep)(int32_t, int32_t);
    switch (dst->op_params[0]) {
        case TESK_TRI_TYPE_UPPER_DIAG:
            keep = tri_upper_diag;
            break;
        case TESK_TRI_TYPE_UPPER:
            keep = tri_upper;
            break;
        case TESK_TRI_TYPE_LOWER_DIAG:
            keep = tri_lower_diag;
            break;
        case TESK_TRI_TYPE_LOWER:
            keep = tri_lower;
            break;
        default:
            TESK_ABORT("invalid tri type");
    }
    // dst may be narrower than src0. Only the first dst->ne[0] columns of each row are written.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && dst->ne[0] <= src0->ne[0]);

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const row_range r = split_rows(tesk_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ir++) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const float *x = (const float *)elem_ptr(src0, 0, i01, i02, i03);
        float *y = (float *)elem_ptr(dst, 0, i01, i02, i03);
        // The mask depends only on i01, so every plane i02, i03 gets the same triangle.
        for (int64_t j = 0; j < dst->ne[0]; j++) y[j] = keep((int32_t)j, (int32_t)i01) ? x[j] : 0.0f;
    }
}
