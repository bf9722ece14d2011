// The matrix-multiplication driver: MUL_MAT and MUL_MAT_ID. The activations
// are converted once into the partner type of the weights' dot product, then
// the result is cut into chunks that the threads take from a shared counter.
// A product of a few activation rows skips both: each thread converts them
// into its own slice and takes a fixed share of the weight rows.
// Plain float weights go through the register-blocked kernel, or with many
// activation rows through weight panels packed once per product; every other
// weight type, and every product under use_ref, through the per-type dot
// product in 16 x 16 tiles.
#include <algorithm>
#include <atomic>
#include <new>

#include "compute.h"
#include "mul-mat-float.h"
#include "ops-conv-pool-sort.h"
#include "quants-dot.h"
#include "tiled/tiled.h"
#include "type-traits.h"

namespace {

constexpr int64_t kTile = 16;            // side of the tiles of the dot-product path
constexpr int kMaxBlockCols = 64;        // activation rows handed to the blocked kernel at once
constexpr int64_t kFloatChunkRows = 64;  // weight rows per chunk of the float path, at most
constexpr int64_t kFloatChunkCols = 48;  // activation rows per chunk of the float path, at most
// Products of at most this many activation rows run without a barrier: every
// thread converts them all (cheaper than the threads meeting, as a decoder
// step's products are many and short) and the weight rows are split in fixed
// shares of whole 16-row groups.
constexpr int64_t kOwnRowsMax = 4;
constexpr int64_t kOwnRowsGroup = 16;
// Products of at least this many activation rows pack the float weights once
// into panels for the outer-product kernel (the packing is then a small part).
constexpr int64_t kPanelMinRows = 128;

size_t pad64(size_t n) {
    return (n + 63) & ~(size_t)63;
}

char *align_up(char *p, size_t alignment) {
    return (char *)(((uintptr_t)p + alignment - 1) & ~(uintptr_t)(alignment - 1));
}

bool is_float_weight(tesk_type type) {
    return type == TESK_TYPE_F32 || type == TESK_TYPE_F16 || type == TESK_TYPE_BF16;
}

int64_t activation_rows(const tesk_tensor *src1) {
    return src1->ne[1] * src1->ne[2] * src1->ne[3];
}

bool own_rows(const tesk_tensor *src1) {
    return activation_rows(src1) <= kOwnRowsMax;
}

// Decided by the shapes alone, so every thread count sums alike. Float
// weights against float activations keep needing no work buffer (callers
// such as the convolutions read their operands in place then).
bool uses_panels(const tesk_tensor *src0, const tesk_tensor *src1) {
    return src0->type != TESK_TYPE_F32 && activation_rows(src1) >= kPanelMinRows && src0->ne[2] == 1 &&
           src0->ne[3] == 1;
}

// Thread ith's fixed share [*r0, *r1) of nr weight rows, in whole groups.
void own_share(int64_t nr, int ith, int nth, int64_t *r0, int64_t *r1) {
    const int64_t groups = (nr + kOwnRowsGroup - 1) / kOwnRowsGroup;
    *r0 = std::min(nr, groups * ith / nth * kOwnRowsGroup);
    *r1 = std::min(nr, groups * (ith + 1) / nth * kOwnRowsGroup);
}

// Thread ith's slice of the work buffer when each thread holds its own copy
// of the converted activations (slice bytes rounded to whole cache lines).
char *own_slice(const tesk_compute_params *params, size_t bytes) {
    const size_t slice = pad64(bytes);
    TESK_ASSERT(params->wsize >= slice * (size_t)params->nth);
    return (char *)params->wdata + slice * (size_t)params->ith;
}

// The float path reads float rows: in place only when the activations are
// floats and the weights want floats.
bool float_path_converts(const tesk_tensor *src1, tesk_type vec_dot_type) {
    return !(src1->type == TESK_TYPE_F32 && vec_dot_type == TESK_TYPE_F32);
}

// The weights' row of the type traits; a type without a dot product stops here.
const tesk_type_traits_cpu *weight_traits(const tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_type_traits_cpu *traits = tesk_get_type_traits_cpu(src0->type);
    if (traits->vec_dot == nullptr) {
        TESK_ABORT("%s: no CPU dot product for weights of type %s", tesk_op_name(dst->op),
                   tesk_type_name(src0->type));
    }
    return traits;
}

// The checks of an activation type against the weights' partner type.
void check_activation_type(const tesk_tensor *src1, tesk_type vec_dot_type) {
    if (src1->type == vec_dot_type) return;
    const bool widen = src1->type != TESK_TYPE_F32;
    TESK_ASSERT(!widen || vec_dot_type == TESK_TYPE_F32);
    TESK_ASSERT(!widen || src1->type == TESK_TYPE_F16 || src1->type == TESK_TYPE_BF16);
}

// Values [i0, i1) of one activation row into vec_dot_type at dst.
void convert_row_part(const tesk_tensor *src1, tesk_type vec_dot_type, const char *src, char *dst,
                      int64_t n) {
    if (n <= 0) return;
    switch (src1->type) {
        case TESK_TYPE_F16:
            tesk_cpu_fp16_to_fp32((const tesk_fp16_t *)src, (float *)dst, n);
            return;
        case TESK_TYPE_BF16:
            tesk_cpu_bf16_to_fp32((const tesk_bf16_t *)src, (float *)dst, n);
            return;
        default: {
            tesk_from_float_t from_float = tesk_get_type_traits_cpu(vec_dot_type)->from_float;
            if (from_float == nullptr) {
                TESK_ABORT("%s: no CPU converter into %s", "matrix product", tesk_type_name(vec_dot_type));
            }
            from_float((const float *)src, dst, n);
            return;
        }
    }
}

// Every thread converts its stretch of every activation row (whole blocks of
// vec_dot_type) into the work buffer, row (i11, i12, i13) at index
// i11 + i12 * ne11 + i13 * ne11 * ne12.
// With ith = 0 and nth = 1 one thread converts every row whole.
void convert_activations(int ith, int nth, const tesk_tensor *src1, tesk_type vec_dot_type, char *wdata) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t bs = tesk_blck_size(vec_dot_type);
    const size_t row_size = tesk_row_size(vec_dot_type, ne10);
    const size_t dst_elem = tesk_type_size(vec_dot_type);
    const size_t src_elem = tesk_type_size(src1->type);
    const int64_t start = (ith * ne10 / bs) / nth;
    const int64_t end = ((ith + 1) * ne10 / bs) / nth;
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const char *src = (const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                  i13 * src1->nb[3] + start * bs * src_elem;
                char *dst = wdata + (i11 + i12 * ne11 + i13 * ne11 * ne12) * row_size + start * dst_elem;
                convert_row_part(src1, vec_dot_type, src, dst, (end - start) * bs);
            }
        }
    }
}

// ---- the float path -----------------------------------------------------------------

// n activation values as floats carrying the values of vec_dot_type: an F32
// row is rounded through the partner type, a 16-bit row widened exactly.
void activations_to_float(const tesk_tensor *src1, tesk_type vec_dot_type, const char *src, float *dst,
                          int64_t n) {
    if (src1->type == TESK_TYPE_F16) {
        tesk_cpu_fp16_to_fp32((const tesk_fp16_t *)src, dst, n);
        return;
    }
    if (src1->type == TESK_TYPE_BF16) {
        tesk_cpu_bf16_to_fp32((const tesk_bf16_t *)src, dst, n);
        return;
    }
    const float *x = (const float *)src;
    if (vec_dot_type == TESK_TYPE_F32) {
        memcpy(dst, x, (size_t)n * sizeof(float));
        return;
    }
    uint16_t tmp[256];
    for (int64_t i = 0; i < n; i += 256) {
        const int64_t m = std::min<int64_t>(256, n - i);
        if (vec_dot_type == TESK_TYPE_F16) {
            tesk_cpu_fp32_to_fp16(x + i, tmp, m);
            tesk_cpu_fp16_to_fp32(tmp, dst + i, m);
        } else {
            tesk_cpu_fp32_to_bf16(x + i, tmp, m);
            tesk_cpu_bf16_to_fp32(tmp, dst + i, m);
        }
    }
}

// Float rows of the activations in the work buffer, row ir1 at ir1 * ne10
// floats. With enough rows each thread takes whole rows; otherwise each
// takes its stretch of every row.
// With ith = 0 and nth = 1 one thread converts every row.
void convert_activations_float(int ith, int nth, const tesk_tensor *src1, tesk_type vec_dot_type,
                               float *wdata) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr = ne11 * ne12 * src1->ne[3];
    const size_t elem = tesk_type_size(src1->type);
    const bool by_rows = nr >= nth;
    const int64_t r0 = by_rows ? ith * nr / nth : 0;
    const int64_t r1 = by_rows ? (ith + 1) * nr / nth : nr;
    const int64_t c0 = by_rows ? 0 : ith * ne10 / nth;
    const int64_t c1 = by_rows ? ne10 : (ith + 1) * ne10 / nth;
    for (int64_t ir = r0; ir < r1; ir++) {
        const int64_t i13 = ir / (ne12 * ne11);
        const int64_t i12 = (ir - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = ir - i13 * ne12 * ne11 - i12 * ne11;
        const char *src =
            (const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3] + c0 * elem;
        activations_to_float(src1, vec_dot_type, src, wdata + ir * ne10 + c0, c1 - c0);
    }
}

// Chunk sides of the float path: large blocks of both operands, cut smaller
// only until there are about four chunks per thread.
void float_chunk_sides(int64_t nr0, int64_t nr1, int nth, int64_t *side0, int64_t *side1) {
    int64_t s0 = kFloatChunkRows;
    int64_t s1 = nr1 <= 16 ? nr1 : kFloatChunkCols;
    auto chunks = [&]() { return ((nr0 + s0 - 1) / s0) * ((nr1 + s1 - 1) / s1); };
    while (chunks() < 4 * nth && s0 > 8) s0 /= 2;
    while (chunks() < 4 * nth && s1 >= 24) s1 /= 2;
    *side0 = s0;
    *side1 = s1;
}

struct float_operands {
    const tesk_tensor *src0;
    const tesk_tensor *src1;
    tesk_tensor *dst;
    const char *act;    // converted rows, or null when src1 is read in place
    bool act_flat;      // activation row ir1 at ir1 * ne10 floats from act
    const void *panel;  // the packed weights, or null
    int64_t r2, r3;     // broadcast factors of dims 2 and 3
};

// Weight rows [a0, b0) times activation rows [a1, b1) (flattened over dims 1-3).
void float_chunk(const float_operands &op, int64_t a0, int64_t b0, int64_t a1, int64_t b1) {
    const tesk_tensor *src0 = op.src0;
    const tesk_tensor *src1 = op.src1;
    const tesk_tensor *dst = op.dst;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const float *y[kMaxBlockCols];
    float *d[kMaxBlockCols];
    for (int64_t ir1 = a1; ir1 < b1;) {
        const int64_t i13 = ir1 / (ne12 * ne11);
        const int64_t i12 = (ir1 - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = ir1 - i13 * ne12 * ne11 - i12 * ne11;
        // Columns that share one weight matrix.
        const int nc = (int)std::min<int64_t>({b1 - ir1, ne11 - i11, kMaxBlockCols});
        for (int c = 0; c < nc; c++) {
            y[c] = op.act_flat ? (const float *)op.act + (ir1 + c) * ne10
                               : (const float *)((const char *)src1->data + (i11 + c) * src1->nb[1] +
                                                 i12 * src1->nb[2] + i13 * src1->nb[3]);
            d[c] =
                (float *)((char *)dst->data + (i11 + c) * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]) +
                a0;
        }
        const char *x = (const char *)src0->data + (i12 / op.r2) * src0->nb[2] + (i13 / op.r3) * src0->nb[3] +
                        a0 * src0->nb[1];
        if (op.panel != nullptr) {
            tesk_mm_panel_block(src0->type, (int)src0->ne[0], op.panel, a0, b0 - a0, nc, y, d);
        } else {
            tesk_mm_float_block(src0->type, (int)src0->ne[0], x, src0->nb[1], b0 - a0, nc, y, d);
        }
        ir1 += nc;
    }
}

void mul_mat_float(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type vec_dot_type = tesk_get_type_traits_cpu(src0->type)->vec_dot_type;
    check_activation_type(src1, vec_dot_type);

    float_operands op = {src0,
                         src1,
                         dst,
                         nullptr,
                         tesk_is_contiguous(src1),
                         nullptr,
                         src1->ne[2] / src0->ne[2],
                         src1->ne[3] / src0->ne[3]};
    const int64_t nr0 = dst->ne[0];
    const int64_t nr1 = activation_rows(src1);
    const bool own = own_rows(src1);
    const bool converts = float_path_converts(src1, vec_dot_type);
    if (converts) {
        float *act = own ? (float *)own_slice(params, (size_t)tesk_nelements(src1) * sizeof(float))
                         : (float *)params->wdata;
        convert_activations_float(own ? 0 : params->ith, own ? 1 : params->nth, src1, vec_dot_type, act);
        op.act = (const char *)act;
        op.act_flat = true;
    } else if (op.act_flat) {
        op.act = (const char *)src1->data;
    }

    if (own) {
        int64_t r0, r1;
        own_share(nr0, params->ith, params->nth, &r0, &r1);
        if (r0 < r1) float_chunk(op, r0, r1, 0, nr1);
        return;
    }

    if (uses_panels(src0, src1)) {
        const size_t at = converts ? pad64((size_t)tesk_nelements(src1) * sizeof(float)) : 0;
        TESK_ASSERT(params->wsize >= at + tesk_mm_panel_bytes(src0->type, src0->ne[0], nr0));
        char *panel = (char *)params->wdata + at;
        tesk_mm_panel_pack(src0->type, (int)src0->ne[0], src0->data, src0->nb[1], nr0, params->ith,
                           params->nth, panel);
        op.panel = panel;
    }

    if (params->ith == 0) tesk_threadpool_chunk_set(params->threadpool, params->nth);
    tesk_barrier(params->threadpool);

    int64_t side0, side1;
    float_chunk_sides(nr0, nr1, params->nth, &side0, &side1);
    const int64_t nchunk0 = (nr0 + side0 - 1) / side0;
    const int64_t nchunk1 = (nr1 + side1 - 1) / side1;
    const int64_t nchunk = nchunk0 * nchunk1;

    for (int64_t chunk = params->ith; chunk < nchunk;) {
        const int64_t c0 = chunk % nchunk0, c1 = chunk / nchunk0;
        float_chunk(op, side0 * c0, std::min(side0 * c0 + side0, nr0), side1 * c1,
                    std::min(side1 * c1 + side1, nr1));
        if (params->nth >= nchunk) break;
        chunk = tesk_threadpool_chunk_add(params->threadpool, 1);
    }
}

// ---- the dot-product path -------------------------------------------------------------

struct vec_dot_operands {
    const tesk_tensor *src0;
    const tesk_tensor *src1;
    tesk_tensor *dst;
    tesk_vec_dot_t vec_dot;
    const char *act;  // src1's data, or the converted rows
    bool act_packed;  // row (i11, i12, i13) at (i11 + i12 ne11 + i13 ne12 ne11) * row_size
    size_t row_size;  // bytes of one activation row in vec_dot_type
    int64_t r2, r3;
    tesk_vec_dot_rows_t dot_rows;  // several weight rows at once, or nullptr
};

void vec_dot_chunk(const vec_dot_operands &op, int64_t nrows, int64_t ir0_start, int64_t ir0_end,
                   int64_t ir1_start, int64_t ir1_end) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) return;
    const tesk_tensor *src0 = op.src0;
    const tesk_tensor *src1 = op.src1;
    const tesk_tensor *dst = op.dst;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t ne1 = dst->ne[1];
    const size_t src1_col_stride = op.act_packed ? op.row_size : src1->nb[1];

    float tmp[32];
    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kTile) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += kTile) {
            for (int64_t ir1 = iir1; ir1 < iir1 + kTile && ir1 < ir1_end; ir1 += nrows) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                const char *src0_row =
                    (const char *)src0->data + (i12 / op.r2) * src0->nb[2] + (i13 / op.r3) * src0->nb[3];
                const char *src1_col =
                    op.act_packed ? op.act + (i11 + i12 * ne11 + i13 * ne12 * ne11) * op.row_size
                                  : op.act + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                float *dst_col =
                    (float *)((char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);
                int64_t ir0 = iir0;
                const int64_t ir0_stop = std::min(iir0 + kTile, ir0_end);
                if (nrows == 1 && op.dot_rows != nullptr) {
                    for (; ir0 + TESK_VEC_DOT_ROWS <= ir0_stop; ir0 += TESK_VEC_DOT_ROWS) {
                        op.dot_rows((int)ne00, &tmp[ir0 - iir0], src0_row + ir0 * src0->nb[1], src0->nb[1],
                                    src1_col);
                    }
                }
                for (; ir0 < ir0_stop; ir0 += nrows) {
                    op.vec_dot((int)ne00, &tmp[ir0 - iir0], nrows > 1 ? 16 : 0, src0_row + ir0 * src0->nb[1],
                               nrows > 1 ? src0->nb[1] : 0, src1_col, nrows > 1 ? src1_col_stride : 0,
                               (int)nrows);
                }
                const int64_t count = std::min(iir0 + kTile, ir0_end) - iir0;
                for (int64_t cn = 0; cn < nrows; cn++) {
                    memcpy((char *)dst_col + cn * dst->nb[1] + iir0 * sizeof(float), tmp + cn * 16,
                           (size_t)count * sizeof(float));
                }
            }
        }
    }
}

void mul_mat_vec_dot(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type_traits_cpu *traits = weight_traits(dst);
    const tesk_type vec_dot_type = traits->vec_dot_type;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    vec_dot_operands op = {src0,
                           src1,
                           dst,
                           traits->vec_dot,
                           (const char *)src1->data,
                           tesk_is_contiguous(src1),
                           tesk_row_size(vec_dot_type, ne10),
                           ne12 / src0->ne[2],
                           ne13 / src0->ne[3],
                           tesk_vec_dot_rows_of(traits->vec_dot)};
    const int64_t nr0 = dst->ne[0];
    const int64_t nr1 = ne11 * ne12 * ne13;
    const bool own = own_rows(src1);
    if (src1->type != vec_dot_type) {
        check_activation_type(src1, vec_dot_type);
        char *act = own ? own_slice(params, tesk_row_size(vec_dot_type, tesk_nelements(src1)))
                        : (char *)params->wdata;
        convert_activations(own ? 0 : params->ith, own ? 1 : params->nth, src1, vec_dot_type, act);
        op.act = act;
        op.act_packed = true;
    }

    if (own) {
        int64_t r0, r1;
        own_share(nr0, params->ith, params->nth, &r0, &r1);
        // Rows per call as for a chunk (a share of whole groups is even).
        const int64_t nrows =
            (nr0 % 2 != 0) || (ne11 % 2 != 0) || ((r1 - r0) % 2 != 0) || (nr1 % 2 != 0) ? 1 : traits->nrows;
        vec_dot_chunk(op, nrows, r0, r1, 0, nr1);
        return;
    }

    if (params->ith == 0) tesk_threadpool_chunk_set(params->threadpool, params->nth);
    tesk_barrier(params->threadpool);

    const int64_t side = (nr0 == 1 || nr1 == 1) ? 64 : kTile;
    int64_t nchunk0 = (nr0 + side - 1) / side;
    int64_t nchunk1 = (nr1 + side - 1) / side;
    if (nchunk0 * nchunk1 < 4 * params->nth) {
        nchunk0 = nr0 > nr1 ? params->nth : 1;
        nchunk1 = nr0 > nr1 ? 1 : params->nth;
    }
    const int64_t dr0 = (nr0 + nchunk0 - 1) / nchunk0;
    const int64_t dr1 = (nr1 + nchunk1 - 1) / nchunk1;
    const int64_t nchunk = nchunk0 * nchunk1;

    for (int64_t chunk = params->ith; chunk < nchunk;) {
        const int64_t ith0 = chunk % nchunk0, ith1 = chunk / nchunk0;
        const int64_t ir0_start = dr0 * ith0, ir0_end = std::min(ir0_start + dr0, nr0);
        const int64_t ir1_start = dr1 * ith1, ir1_end = std::min(ir1_start + dr1, nr1);
        int64_t nrows = traits->nrows;
        if ((nr0 % 2 != 0) || (ne11 % 2 != 0) || ((ir0_end - ir0_start) % 2 != 0) ||
            ((ir1_end - ir1_start) % 2 != 0)) {
            nrows = 1;
        }
        vec_dot_chunk(op, nrows, ir0_start, ir0_end, ir1_start, ir1_end);
        if (params->nth >= nchunk) break;
        chunk = tesk_threadpool_chunk_add(params->threadpool, 1);
    }
}

}  // namespace

// ---- MUL_MAT ----------------------------------------------------------------------------

void tesk_compute_forward_mul_mat(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];

    if (tesk_get_op_params_i32(dst, 1) == 1 && !params->use_ref) {
        tesk_compute_forward_fwht(params, dst);
        return;
    }
    if (tesk_cpu_tiled_mul_mat(params, dst)) return;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TESK_ASSERT(ne0 == ne01);
    TESK_ASSERT(ne1 == ne11);
    TESK_ASSERT(ne2 == ne12);
    TESK_ASSERT(ne3 == ne13);
    TESK_ASSERT(nb00 == tesk_type_size(src0->type));
    TESK_ASSERT(nb10 == tesk_type_size(src1->type));
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);
    // Rows of unequal length would be read past their end.
    TESK_ASSERT(ne00 == ne10);

    if (is_float_weight(src0->type) && !params->use_ref) {
        mul_mat_float(params, dst);
    } else {
        mul_mat_vec_dot(params, dst);
    }
}

// ---- MUL_MAT_ID ---------------------------------------------------------------------------

void tesk_compute_forward_mul_mat_id(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_tensor *ids = dst->src[2];
    const tesk_type type = src0->type;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TESK_ASSERT(nb00 == tesk_type_size(type));
    TESK_ASSERT(nb10 == tesk_type_size(src1->type));
    TESK_ASSERT(nb0 == sizeof(float));
    TESK_ASSERT(nb0 <= nb1);
    TESK_ASSERT(nb1 <= nb2);
    TESK_ASSERT(nb2 <= nb3);
    TESK_ASSERT(ne00 == ne10);
    TESK_ASSERT(ids->type == TESK_TYPE_I32);

    const tesk_type_traits_cpu *traits = weight_traits(dst);
    const tesk_type vec_dot_type = traits->vec_dot_type;
    const int n_as = (int)ne02;
    const int64_t n_ids = ids->ne[0];
    const int64_t n_map = ids->ne[0] * ids->ne[1];  // entries per expert list
    const size_t row_size = tesk_row_size(vec_dot_type, ne10);
    const bool convert = src1->type != vec_dot_type;

    // Work-buffer layout: converted activations, row counts, row mappings,
    // per-expert chunk counters on their own cache lines, tiled scratch.
    char *wdata_cur = (char *)params->wdata;
    char *wdata_act = wdata_cur;
    if (convert) wdata_cur += tesk_row_size(vec_dot_type, tesk_nelements(src1));
    wdata_cur = align_up(wdata_cur, sizeof(int64_t));
    int64_t *matrix_row_counts = (int64_t *)wdata_cur;
    wdata_cur += n_as * sizeof(int64_t);
    wdata_cur = align_up(wdata_cur, sizeof(int64_t));
    mmid_row_mapping *matrix_rows = (mmid_row_mapping *)wdata_cur;
    wdata_cur += n_as * n_map * sizeof(mmid_row_mapping);
    wdata_cur = align_up(wdata_cur, 64);
    char *chunk_counters = wdata_cur;
    wdata_cur += (size_t)n_as * 64;
    void *tiled_scratch = wdata_cur;
    wdata_cur += tesk_cpu_tiled_work_size(params->nth, dst);
    TESK_ASSERT(params->wsize >= (size_t)((char *)wdata_cur - (char *)params->wdata));

    if (convert) {
        TESK_ASSERT(src1->type == TESK_TYPE_F32);
        convert_activations(params->ith, params->nth, src1, vec_dot_type, wdata_act);
    }

    if (params->ith == 0) {
        // The indices are data: each is checked before it addresses a list.
        memset(matrix_row_counts, 0, n_as * sizeof(int64_t));
        bool valid = true;
        for (int64_t iid1 = 0; iid1 < ids->ne[1] && valid; iid1++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t expert =
                    *(const int32_t *)((const char *)ids->data + iid1 * ids->nb[1] + id * ids->nb[0]);
                if (expert < 0 || expert >= n_as) {
                    TESK_LOG_ERROR("%s: expert index %d of token %lld is outside [0, %d)\n", __func__, expert,
                                   (long long)iid1, n_as);
                    valid = false;
                    break;
                }
                matrix_rows[expert * n_map + matrix_row_counts[expert]] = {(int32_t)id, (int32_t)iid1};
                matrix_row_counts[expert]++;
            }
        }
        if (!valid) {
            memset(matrix_row_counts, 0, n_as * sizeof(int64_t));
            tesk_compute_report_failure(params);
        }
    }
    for (int e = params->ith; e < n_as; e += params->nth) {
        new (chunk_counters + (size_t)e * 64) std::atomic<int>(params->nth);
    }
    tesk_barrier(params->threadpool);

    const char *act = convert ? wdata_act : (const char *)src1->data;
    const bool act_packed = convert || tesk_is_contiguous(src1);
    float tmp[kTile];
    for (int e = 0; e < n_as; e++) {
        const int64_t cne1 = matrix_row_counts[e];
        if (cne1 == 0) continue;
        const mmid_row_mapping *rows = matrix_rows + e * n_map;
        if (tesk_cpu_tiled_mul_mat_id(params, dst, e, cne1, rows, tiled_scratch)) continue;

        const char *src0_cur = (const char *)src0->data + e * src0->nb[2];
        std::atomic<int> *counter = (std::atomic<int> *)(chunk_counters + (size_t)e * 64);
        const int64_t nr0 = ne01, nr1 = cne1;
        const int64_t side = (nr0 == 1 || nr1 == 1) ? 64 : kTile;
        int64_t nchunk0 = (nr0 + side - 1) / side;
        int64_t nchunk1 = (nr1 + side - 1) / side;
        if (nchunk0 * nchunk1 < 4 * params->nth) {
            nchunk0 = nr0 > nr1 ? params->nth : 1;
            nchunk1 = nr0 > nr1 ? 1 : params->nth;
        }
        const int64_t dr0 = (nr0 + nchunk0 - 1) / nchunk0;
        const int64_t dr1 = (nr1 + nchunk1 - 1) / nchunk1;
        const int64_t nchunk = nchunk0 * nchunk1;

        for (int64_t chunk = params->ith; chunk < nchunk;) {
            const int64_t ir0_start = dr0 * (chunk % nchunk0), ir0_end = std::min(ir0_start + dr0, nr0);
            const int64_t ir1_start = dr1 * (chunk / nchunk0), ir1_end = std::min(ir1_start + dr1, nr1);
            for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kTile) {
                for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += kTile) {
                    for (int64_t ir1 = iir1; ir1 < iir1 + kTile && ir1 < ir1_end; ir1++) {
                        const int64_t i1 = rows[ir1].i1;
                        const int64_t i11 = i1 % ne11;
                        const int64_t i12 = rows[ir1].i2;
                        const char *src1_col = act_packed ? act + (i11 + i12 * ne11) * row_size
                                                          : act + i11 * src1->nb[1] + i12 * src1->nb[2];
                        float *dst_col = (float *)((char *)dst->data + i1 * nb1 + i12 * nb2);
                        for (int64_t ir0 = iir0; ir0 < iir0 + kTile && ir0 < ir0_end; ir0++) {
                            traits->vec_dot((int)ne00, &tmp[ir0 - iir0], 0, src0_cur + ir0 * src0->nb[1], 0,
                                            src1_col, 0, 1);
                        }
                        memcpy(dst_col + iir0, tmp,
                               (size_t)(std::min(iir0 + kTile, ir0_end) - iir0) * sizeof(float));
                    }
                }
            }
            if (params->nth >= nchunk) break;
            chunk = counter->fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// ---- work-buffer needs ----------------------------------------------------------------------

size_t tesk_mul_mat_work_size(const tesk_tensor *node, int n_tasks) {
    const tesk_tensor *src0 = node->src[0];
    const tesk_tensor *src1 = node->src[1];
    const tesk_type vec_dot_type = tesk_get_type_traits_cpu(src0->type)->vec_dot_type;
    size_t cur = 0;
    if (node->op == TESK_OP_MUL_MAT) {
        if (is_float_weight(src0->type)) {
            // The float path holds every activation as a float; the
            // dot-product path (use_ref) never needs more.
            if (float_path_converts(src1, vec_dot_type))
                cur = pad64((size_t)tesk_nelements(src1) * sizeof(float));
            if (uses_panels(src0, src1)) cur += tesk_mm_panel_bytes(src0->type, src0->ne[0], src0->ne[1]);
        } else if (src1->type != vec_dot_type) {
            cur = pad64(tesk_row_size(vec_dot_type, tesk_nelements(src1)));
        }
        // A few activation rows: one copy per thread.
        if (own_rows(src1)) cur *= (size_t)n_tasks;
    } else {
        const tesk_tensor *ids = node->src[2];
        const size_t n_as = (size_t)(int32_t)src0->ne[2];
        const size_t rows = (size_t)(ids->ne[0] * ids->ne[1]);
        size_t c = 0;
        if (src1->type != vec_dot_type)
            c = tesk_row_size(vec_dot_type, tesk_nelements(src1)) + sizeof(int64_t);
        cur = pad64(c + n_as * sizeof(int64_t) + sizeof(int64_t) + n_as * rows * sizeof(mmid_row_mapping) +
                    sizeof(int64_t) + 64 * n_as + 64);
    }
    return cur + tesk_cpu_tiled_work_size(n_tasks, node);
}
