// The CPU_REPACK buffer type: buffers whose set_tensor re-lays weight rows
// into interleaved groups of 4 or 8 rows, the layout chooser, and the
// per-layout tensor traits that compute MUL_MAT and MUL_MAT_ID on every thread.
#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "../compute.h"
#include "../extra-buffer.h"
#include "../type-traits.h"
#include "repack-k.h"
#include "repack.h"
#include "tesk-backend-impl.h"
#include "tesk-cpu.h"

namespace tesk::cpu::repack {

// Adds the weaving step to the compute traits. set_tensor reaches it by casting the tensor's extra
// pointer back to this class, so every layout object stored there must derive from it.
class tensor_traits_base : public tesk::cpu::tensor_traits {
  public:
    virtual int repack(struct tesk_tensor *t, const void *data, size_t data_size) = 0;
};

// ---- per-layout bindings -----------------------------------------------------------------

template <typename BLOCK_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
int repack(struct tesk_tensor *t, const void *data, size_t data_size);
// These templates are declared only. Each layout supplies explicit specializations below, so a
// combination with no specialization fails at link time instead of running a wrong kernel.
template <typename BLOCK_TYPE, int64_t INTER_SIZE, int64_t NB_COLS, tesk_type PARAM_TYPE>
void gemv(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc);
template <typename BLOCK_TYPE, int64_t INTER_SIZE, int64_t NB_COLS, tesk_type PARAM_TYPE>
void gemm(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc);
template <int64_t INTER_SIZE, tesk_type PARAM_TYPE>
void quantize_mat(const float *x, void *vy, int64_t nrow, int64_t k);

// One line per layout: block, piece width, rows per group, the weaving call,
// and the gemv / gemm kernels. The K-quant layouts (q2_K, q4_K, q5_K, q6_K)
// bind their routines in the same way beside their own kernels.
#define TESK_REPACK_LAYOUT(BLOCK, INTER, COLS, WEAVE, GEMV, GEMM)                             \
    template <>                                                                               \
    int repack<BLOCK, INTER, COLS>(tesk_tensor * t, const void *data, size_t size) {          \
        return WEAVE;                                                                         \
    }                                                                                         \
    template <>                                                                               \
    void gemv<BLOCK, INTER, COLS, TESK_TYPE_Q8_0>(int n, float *s, size_t bs, const void *vx, \
                                                  const void *vy, int nr, int nc) {           \
        GEMV(n, s, bs, vx, vy, nr, nc);                                                       \
    }                                                                                         \
    template <>                                                                               \
    void gemm<BLOCK, INTER, COLS, TESK_TYPE_Q8_0>(int n, float *s, size_t bs, const void *vx, \
                                                  const void *vy, int nr, int nc) {           \
        GEMM(n, s, bs, vx, vy, nr, nc);                                                       \
    }

// clang-format off
TESK_REPACK_LAYOUT(block_q1_0,   4, 4, tesk_repack_q1_0_4_rows(t, 4, data, size),
                   tesk_gemv_q1_0_4x4_q8_0, tesk_gemm_q1_0_4x4_q8_0)
TESK_REPACK_LAYOUT(block_q1_0,   8, 4, tesk_repack_q1_0_4_rows(t, 8, data, size),
                   tesk_gemv_q1_0_4x8_q8_0, tesk_gemm_q1_0_4x8_q8_0)
TESK_REPACK_LAYOUT(block_q4_0,   4, 4, tesk_repack_q4_0_4_rows(t, 4, data, size),
                   tesk_gemv_q4_0_4x4_q8_0, tesk_gemm_q4_0_4x4_q8_0)
TESK_REPACK_LAYOUT(block_q4_0,   8, 4, tesk_repack_q4_0_4_rows(t, 8, data, size),
                   tesk_gemv_q4_0_4x8_q8_0, tesk_gemm_q4_0_4x8_q8_0)
TESK_REPACK_LAYOUT(block_q4_0,   8, 8, tesk_repack_q4_0_8_rows(t, data, size),
                   tesk_gemv_q4_0_8x8_q8_0, tesk_gemm_q4_0_8x8_q8_0)
TESK_REPACK_LAYOUT(block_q8_0,   4, 4, tesk_repack_q8_0_4_rows(t, 4, data, size),
                   tesk_gemv_q8_0_4x4_q8_0, tesk_gemm_q8_0_4x4_q8_0)
TESK_REPACK_LAYOUT(block_q8_0,   8, 4, tesk_repack_q8_0_4_rows(t, 8, data, size),
                   tesk_gemv_q8_0_4x8_q8_0, tesk_gemm_q8_0_4x8_q8_0)
TESK_REPACK_LAYOUT(block_mxfp4,  4, 4, tesk_repack_mxfp4_4_rows(t, data, size),
                   tesk_gemv_mxfp4_4x4_q8_0, tesk_gemm_mxfp4_4x4_q8_0)
TESK_REPACK_LAYOUT(block_mxfp4,  8, 8, tesk_repack_mxfp4_8_rows(t, data, size),
                   tesk_gemv_mxfp4_8x8_q8_0, tesk_gemm_mxfp4_8x8_q8_0)
TESK_REPACK_LAYOUT(block_iq4_nl, 4, 4, tesk_repack_iq4_nl_4_rows(t, data, size),
                   tesk_gemv_iq4_nl_4x4_q8_0, tesk_gemm_iq4_nl_4x4_q8_0)
TESK_REPACK_LAYOUT(block_iq4_nl, 8, 8, tesk_repack_iq4_nl_8_rows(t, data, size),
                   tesk_gemv_iq4_nl_8x8_q8_0, tesk_gemm_iq4_nl_8x8_q8_0)
// clang-format on
#undef TESK_REPACK_LAYOUT

// The activation interleaver depends only on the piece width and the activation type.
template <>
void quantize_mat<4, TESK_TYPE_Q8_0>(const float *x, void *vy, int64_t nrow, int64_t k) {
    (void)nrow;
    // nrow is unused. convert_activations always passes exactly four rows of k values, and the
    // interleaver writes them as one group.
    tesk_quantize_mat_q8_0_4x4(x, vy, k);
}
template <>
void quantize_mat<8, TESK_TYPE_Q8_0>(const float *x, void *vy, int64_t nrow, int64_t k) {
    (void)nrow;
    tesk_quantize_mat_q8_0_4x8(x, vy, k);
}

// K-quant layouts: 8 rows per group, pieces of 4 or 8 bytes, q8_K activations.
template <>
void quantize_mat<4, TESK_TYPE_Q8_K>(const float *x, void *vy, int64_t nrow, int64_t k) {
    (void)nrow;
    tesk_quantize_mat_q8_K_4x4(x, vy, k);
}
template <>
void quantize_mat<8, TESK_TYPE_Q8_K>(const float *x, void *vy, int64_t nrow, int64_t k) {
    (void)nrow;
    tesk_quantize_mat_q8_K_4x8(x, vy, k);
}
template <>
int repack<block_q2_K, 8, 8>(tesk_tensor *t, const void *data, size_t size) {
    // The q2_K weaving call takes no piece width, so it is bound by hand. Only its kernels come
    // from TESK_REPACK_K_KERNELS.
    return tesk_repack_q2_K_8_rows(t, data, size);
}

// For a K-quant type and piece width P, this binds the 8-row weaving call, which is given P, and
// then the matching 8xP gemv / gemm kernels.
#define TESK_REPACK_K_BIND(TYPE, P)                                                  \
    template <>                                                                      \
    int repack<block_##TYPE, P, 8>(tesk_tensor * t, const void *data, size_t size) { \
        return tesk_repack_##TYPE##_8_rows(t, P, data, size);                        \
    }                                                                                \
    TESK_REPACK_K_KERNELS(TYPE, P)

#define TESK_REPACK_K_KERNELS(TYPE, P)                                                        \
    template <>                                                                               \
    void gemv<block_##TYPE, P, 8, TESK_TYPE_Q8_K>(int n, float *s, size_t bs, const void *vx, \
                                                  const void *vy, int nr, int nc) {           \
        tesk_gemv_##TYPE##_8x##P##_q8_K(n, s, bs, vx, vy, nr, nc);                            \
    }                                                                                         \
    template <>                                                                               \
    void gemm<block_##TYPE, P, 8, TESK_TYPE_Q8_K>(int n, float *s, size_t bs, const void *vx, \
                                                  const void *vy, int nr, int nc) {           \
        tesk_gemm_##TYPE##_8x##P##_q8_K(n, s, bs, vx, vy, nr, nc);                            \
    }
TESK_REPACK_K_BIND(q4_K, 4)
TESK_REPACK_K_BIND(q4_K, 8)
TESK_REPACK_K_BIND(q5_K, 4)
TESK_REPACK_K_BIND(q5_K, 8)
TESK_REPACK_K_BIND(q6_K, 4)
TESK_REPACK_K_BIND(q6_K, 8)
TESK_REPACK_K_KERNELS(q2_K, 8)
#undef TESK_REPACK_K_BIND
#undef TESK_REPACK_K_KERNELS

// ---- the traits --------------------------------------------------------------------------

inline size_t pad_to(size_t v, size_t n) {
    // Rounds up to a multiple of n: pad_to(100, 64) is 128, and pad_to(128, 64) stays 128.
    return (v + n - 1) / n * n;
}

// One entry of an expert's list in forward_mul_mat_id. Each expert's list holds at most ne12
// entries, at rows[expert * ne12 + e]. Its 8 bytes match the sizeof(int64_t) per entry that
// work_size reserves.
struct mmid_row_mapping {
    int32_t i1;  // slot of the expert choice
    int32_t i2;  // token (activation plane)
};

// BLOCK_TYPE is the weight block, INTER_SIZE the piece width of the interleave, NB_COLS the weight
// rows per group, and PARAM_TYPE the activation type. The class has no data members, so one static
// object per layout serves every tensor.
template <typename BLOCK_TYPE, int64_t INTER_SIZE, int64_t NB_COLS, tesk_type PARAM_TYPE>
class tensor_traits : public tensor_traits_base {
    // Rounds a row index up to a whole row group: with NB_COLS 8, 13 becomes 16.
    static int64_t align_up(int64_t v) { return (v + NB_COLS - 1) / NB_COLS * NB_COLS; }
    // Activation rows per chunk of a multi-thread product (whole 16-row passes).
    static constexpr int64_t kActRowsPerBlock = 256;
    // Products of at most this many activation rows (a decoder step's) run
    // without a barrier: each thread converts the rows into its own slice and
    // takes a fixed share of the weight rows, in units of 16 rows (whole row
    // groups, and whole cache lines of each output row).
    static constexpr int64_t kFewRowsMax = 4;
    static constexpr int64_t kFewRowsUnit = 16;
    // Each thread's slice starts on a multiple of 64 bytes, so no two slices share a 64-byte line.
    static constexpr size_t kSliceAlign = 64;
    static_assert(kFewRowsUnit % NB_COLS == 0, "shares must hold whole row groups");

    static bool few_rows(const tesk_tensor *src1) {
        // Counts every activation row across dimensions 1 to 3. One token of one plane gives 1,
        // which takes the barrier-free path.
        return src1->ne[1] * src1->ne[2] * src1->ne[3] <= kFewRowsMax;
    }

    bool work_size(int n_threads, const struct tesk_tensor *op, size_t &size) override {
        (void)n_threads;
        const tesk_tensor *src0 = op->src[0];
        const tesk_tensor *src1 = op->src[1];
        switch (op->op) {
            case TESK_OP_MUL_MAT:
                // The converted activations, one row of PARAM_TYPE per source row. The few-rows
                // case reserves one padded copy per thread, and a thread count of 0 is counted as
                // 1.
                size = tesk_row_size(PARAM_TYPE, tesk_nelements(src1));
                // A few activation rows: one converted copy per thread.
                if (few_rows(src1)) size = pad_to(size, kSliceAlign) * (size_t)std::max(n_threads, 1);
                return true;
            case TESK_OP_MUL_MAT_ID:
                // The converted activations, padded to 8 bytes. After them come ne02 * (ne12 + 1)
                // words of 8 bytes: ne02 counts, one per expert, then ne02 lists of ne12 row
                // mappings.
                size = pad_to(tesk_row_size(PARAM_TYPE, tesk_nelements(src1)), sizeof(int64_t));
                size += (size_t)src0->ne[2] * (size_t)(src1->ne[2] + 1) * sizeof(int64_t);
                return true;
            default:
                return false;
        }
    }

    bool compute_forward(struct tesk_compute_params *params, struct tesk_tensor *op) override {
        switch (op->op) {
            case TESK_OP_MUL_MAT:
                forward_mul_mat(params, op);
                return true;
            case TESK_OP_MUL_MAT_ID:
                forward_mul_mat_id(params, op);
                return true;
            default:
                return false;
        }
    }

    int repack(struct tesk_tensor *t, const void *data, size_t data_size) override {
        TESK_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, tesk_type_name(t->type),
                       (int)NB_COLS, (int)INTER_SIZE);
        // The weaving call returns 0 on success; set_tensor asserts that it did.
        return tesk::cpu::repack::repack<BLOCK_TYPE, INTER_SIZE, NB_COLS>(t, data, data_size);
    }

    void forward_mul_mat(tesk_compute_params *params, tesk_tensor *op) {
        const tesk_tensor *src0 = op->src[0];
        const tesk_tensor *src1 = op->src[1];
        const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = op->ne[0], ne1 = op->ne[1], ne2 = op->ne[2], ne3 = op->ne[3];
        const size_t nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2], nb3 = op->nb[3];
        const int ith = params->ith, nth = params->nth;

        // The output must be dst[ne01 x ne11 x ne12] of contiguous floats, and the weight must be
        // one 2-D matrix. The flat 3-D indexing of the code below relies on both.
        TESK_ASSERT(ne0 == ne01);
        TESK_ASSERT(ne1 == ne11);
        TESK_ASSERT(ne2 == ne12);
        TESK_ASSERT(ne3 == ne13);
        TESK_ASSERT(nb0 == sizeof(float));
        TESK_ASSERT(nb0 <= nb1);
        TESK_ASSERT(nb1 <= nb2);
        TESK_ASSERT(nb2 <= nb3);
        TESK_ASSERT(ne03 == 1);
        TESK_ASSERT(ne13 == 1);
        TESK_ASSERT(src1->type == TESK_TYPE_F32);
        TESK_ASSERT(tesk_n_dims(op->src[0]) == 2);

        const size_t nbw1 = tesk_row_size(PARAM_TYPE, ne10);
        // Activation planes are spread over weight planes: compute_block maps plane i12 to weight
        // plane i12 / (ne12 / ne02).
        TESK_ASSERT(ne12 % ne02 == 0);

        if (few_rows(src1)) {
            // Every thread converts all the rows into its own slice (no one
            // waits for another), then computes its share of the row groups.
            const size_t slice = pad_to(nbw1 * (size_t)(ne11 * ne12), kSliceAlign);
            TESK_ASSERT(params->wsize >= slice * (size_t)nth);
            char *wdata = (char *)params->wdata + slice * (size_t)ith;
            convert_activations(src1, wdata, 0, 1);
            // Shares are whole 16-row units. With ne01 = 100 and nth = 3 there are 7 units, and
            // the threads get rows [0,32), [32,64) and [64,100). With ne01 = 16 and nth = 4 only
            // thread 3 gets rows; the others return here.
            const int64_t units = (ne01 + kFewRowsUnit - 1) / kFewRowsUnit;
            const int64_t start = std::min(ne01, units * ith / nth * kFewRowsUnit);
            const int64_t end = std::min(ne01, units * (ith + 1) / nth * kFewRowsUnit);
            if (start >= end) return;
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                compute_block(op, wdata, i12, 0, ne11, start, end);
            }
            return;
        }

        char *wdata = (char *)params->wdata;
        // Each thread converts only its own stripe of rows into the shared area. The barrier below
        // must come before any product reads rows converted by another thread.
        convert_activations(src1, wdata, ith, nth);

        // Chunk plan: about four chunks per thread, none narrower than a tile.
        const int64_t R = tesk_nrows(src0);
        // The normal path passes exactly one barrier, at the chunk-counter setup, so this early
        // return meets it once too.
        if (R == 0) {
            // An empty weight leaves nothing to compute; the threads still meet
            // so the barrier count of the node stays the same.
            tesk_barrier(params->threadpool);
            return;
        }
        // S is the target chunk size for about four chunks per thread, and C the chunk count. For
        // R = 24, nth = 4 and NB_COLS = 8: S = 2 and C = 12. Since 24 / 12 < 8, C becomes 3 and D
        // = 8. C < nth, but T = 6 is below 8, so C stays 3.
        int64_t S = (R + 4 * nth - 1) / (4 * nth);
        int64_t C = (R + S - 1) / S;
        if (C > 0 && R / C < NB_COLS && R >= NB_COLS) C = (R + NB_COLS - 1) / NB_COLS;
        int64_t D = (R + C - 1) / C;
        if (nth == 1) {
            C = 1;
            D = R;
        } else if (C < nth || tesk_backend_cpu_is_numa()) {
            const int64_t T = (R + nth - 1) / nth;
            if (T >= NB_COLS) {
                C = nth;
                D = T;
            }
        }
        // There are never more chunks than row groups, so no chunk is empty only because of
        // alignment.
        C = std::min(C, (R + NB_COLS - 1) / NB_COLS);

        // Thread 0 sets the shared counter to nth before the barrier. Chunks 0 to nth-1 are taken
        // directly by thread index, and later ones are claimed from the counter.
        if (ith == 0) tesk_threadpool_chunk_set(params->threadpool, nth);
        tesk_barrier(params->threadpool);

        // Long activations are cut into blocks of rows too, so a thread held up
        // by the system delays a small piece, not a quarter of its share. Blocks
        // hold whole 16-row passes; the rows past the last group of four go with
        // the last block. Every row's result is the same whatever its block.
        const int64_t Y = kActRowsPerBlock;
        // Whole groups of four are split into blocks of Y rows, and the tail rows join the last
        // block. ne11 = 514 gives (512 + 255) / 256 = 2 blocks, rows [0,256) and [256,514),
        // instead of a third block holding two rows.
        const int64_t n_act = (nth > 1 && ne11 > Y) ? (ne11 - ne11 % 4 + Y - 1) / Y : 1;
        const int64_t n_chunks = C * n_act * ne12;
        int64_t k = ith;
        while (k < n_chunks) {
            // A chunk index decomposes as plane * (C * n_act) + a_blk * C + row chunk. The row
            // chunk varies fastest, so consecutive claims stay in one activation block.
            const int64_t plane = k / (C * n_act);
            const int64_t a_blk = (k / C) % n_act;
            int64_t start = D * (k % C);
            int64_t end = std::min(start + D, R);
            // Neighbouring chunks share the raw boundary D * (c + 1). Aligning both ends the same
            // way keeps their row ranges from overlapping or leaving gaps. Small D can leave a
            // range empty, which the check below skips.
            start = align_up(start);
            end = std::min(align_up(end), ne01);
            if (start < end) {
                const int64_t y0 = a_blk * Y;
                // y0 is a multiple of 256, so the block's groups of four line up with those
                // convert_activations interleaved. The last block's tail is exactly the ne11 % 4
                // rows it converted one by one.
                const int64_t y1 = a_blk + 1 == n_act ? ne11 : y0 + Y;
                TESK_ASSERT(wdata + ((plane + 1) * ne11) * nbw1 <=
                            (const char *)params->wdata + params->wsize);
                compute_block(op, wdata, plane, y0, y1, start, end);
            }
            k = tesk_threadpool_chunk_add(params->threadpool, 1);
        }
    }

    // Activations of threads ith of nth into wdata: whole groups of four into
    // the interleaved layout, the rest row by row.
    static void convert_activations(const tesk_tensor *src1, char *wdata, int ith, int nth) {
        const tesk_from_float_t from_float = tesk_get_type_traits_cpu(PARAM_TYPE)->from_float;
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
        const size_t nbw1 = tesk_row_size(PARAM_TYPE, ne10);
        const size_t nbw2 = nbw1 * (size_t)ne11;
        const int64_t ne11_4 = ne11 - ne11 % 4;
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const char *plane = (const char *)src1->data + i12 * src1->nb[2];
            char *dplane = wdata + i12 * nbw2;
            for (int64_t i11 = 4 * ith; i11 < ne11_4; i11 += 4 * nth) {
                quantize_mat<INTER_SIZE, PARAM_TYPE>((const float *)(plane + i11 * src1->nb[1]),
                                                     dplane + i11 * nbw1, 4, ne10);
            }
            for (int64_t i11 = ne11_4 + ith; i11 < ne11; i11 += nth) {
                from_float((const float *)(plane + i11 * src1->nb[1]), dplane + i11 * nbw1, ne10);
            }
        }
    }

    // Activation rows [y0, y1) of plane i12 against weight rows [start, end):
    // groups of four through the 4-row kernel, the rest one row at a time.
    static void compute_block(tesk_tensor *op, const char *wdata, int64_t i12, int64_t y0, int64_t y1,
                              int64_t start, int64_t end) {
        const tesk_tensor *src0 = op->src[0];
        const tesk_tensor *src1 = op->src[1];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
        const int64_t ne11 = src1->ne[1];
        const size_t nb1 = op->nb[1];
        const size_t nbw1 = tesk_row_size(PARAM_TYPE, src1->ne[0]);
        // Broadcast: consecutive activation planes share one weight plane, ne12 / ne02 at a time.
        const int64_t i02 = i12 / (src1->ne[2] / src0->ne[2]);
        const char *src0_ptr = (const char *)src0->data + i02 * src0->nb[2] + start * src0->nb[1];
        // Converted rows sit at the same offsets as in convert_activations, so an interleaved
        // group is found at its first row's offset.
        const char *src1_ptr = wdata + (y0 + i12 * ne11) * nbw1;
        char *dst_row = (char *)op->data + y0 * nb1 + i12 * op->nb[2];
        const int64_t nrows = y1 - y0;
        // The 4-row kernel takes every whole group of four. Its output stride is the output row
        // pitch in floats. Each tail row then runs through the one-row kernel on the rows that
        // from_float converted.
        if (nrows > 3) {
            gemm<BLOCK_TYPE, INTER_SIZE, NB_COLS, PARAM_TYPE>((int)ne00, (float *)dst_row + start,
                                                              nb1 / op->nb[0], src0_ptr, src1_ptr,
                                                              (int)(nrows - nrows % 4), (int)(end - start));
        }
        for (int64_t j = nrows - nrows % 4; j < nrows; j++) {
            gemv<BLOCK_TYPE, INTER_SIZE, NB_COLS, PARAM_TYPE>((int)ne00, (float *)(dst_row + j * nb1) + start,
                                                              (size_t)ne01, src0_ptr, src1_ptr + j * nbw1, 1,
                                                              (int)(end - start));
        }
    }

    // Every thread converts a stripe of the activations row by row, with no interleaving. Thread 0
    // then sorts the (slot, token) pairs into one list per expert, and after the barrier each
    // thread runs the one-row kernel for every listed pair over its own weight rows.
    void forward_mul_mat_id(tesk_compute_params *params, tesk_tensor *op) {
        const tesk_tensor *src0 = op->src[0];
        const tesk_tensor *src1 = op->src[1];
        const tesk_tensor *ids = op->src[2];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
        const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
        const size_t nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2], nb3 = op->nb[3];
        const int ith = params->ith, nth = params->nth;
        const int64_t n_as = src0->ne[2];
        const int64_t n_ids = ids->ne[0];

        TESK_ASSERT(nb00 == tesk_type_size(src0->type));
        TESK_ASSERT(nb10 == tesk_type_size(src1->type));
        TESK_ASSERT(nb0 == sizeof(float));
        TESK_ASSERT(nb0 <= nb1);
        TESK_ASSERT(nb1 <= nb2);
        TESK_ASSERT(nb2 <= nb3);
        TESK_ASSERT(ne03 == 1);
        TESK_ASSERT(ne13 == 1);
        TESK_ASSERT(op->ne[3] == 1);
        TESK_ASSERT(src1->type == TESK_TYPE_F32);

        const tesk_from_float_t from_float = tesk_get_type_traits_cpu(PARAM_TYPE)->from_float;
        const size_t nbw1 = tesk_row_size(PARAM_TYPE, ne10);
        const size_t nbw2 = nbw1 * (size_t)ne11;
        const size_t nbw3 = nbw2 * (size_t)ne12;
        TESK_ASSERT(params->wsize >=
                    (pad_to(nbw3, sizeof(int64_t)) + n_as * (ne12 + 1) * sizeof(mmid_row_mapping)));

        char *wdata = (char *)params->wdata;
        // The counts start after the padded activations, and the lists follow the counts, in the
        // layout that work_size sized.
        int64_t *counts = (int64_t *)(wdata + pad_to(nbw3, sizeof(int64_t)));
        mmid_row_mapping *rows = (mmid_row_mapping *)(counts + n_as);

        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
                from_float((const float *)((const char *)src1->data + i12 * nb12 + i11 * nb11),
                           wdata + i12 * nbw2 + i11 * nbw1, ne10);
            }
        }

        if (ith == 0) {
            // The indices are data: each is checked before it addresses a list,
            // and a bad one fails the computation as in the plain path.
            for (int64_t a = 0; a < n_as; a++) counts[a] = 0;
            bool valid = true;
            // The outer loop stops at the first bad index, because valid turns false.
            for (int64_t t = 0; t < ids->ne[1] && valid; t++) {
                for (int64_t id = 0; id < n_ids; id++) {
                    const int32_t i02 =
                        *(const int32_t *)((const char *)ids->data + t * ids->nb[1] + id * ids->nb[0]);
                    if (i02 < 0 || i02 >= n_as) {
                        TESK_LOG_ERROR("%s: expert index %d of token %lld is outside [0, %lld)\n", __func__,
                                       i02, (long long)t, (long long)n_as);
                        valid = false;
                        break;
                    }
                    // Each list holds one entry per token: tokens naming one
                    // expert twice can overrun it.
                    if (counts[i02] >= ne12) {
                        TESK_LOG_ERROR(
                            "%s: expert %d is chosen more than %lld times (a token names it twice)\n",
                            __func__, i02, (long long)ne12);
                        valid = false;
                        break;
                    }
                    rows[i02 * ne12 + counts[i02]] = {(int32_t)id, (int32_t)t};
                    counts[i02]++;
                }
            }
            if (!valid) {
                // With every count at zero, no thread runs a product for this node. The threads
                // still reach the barrier, so none is left waiting.
                for (int64_t a = 0; a < n_as; a++) counts[a] = 0;
                tesk_compute_report_failure(params);
            }
        }
        tesk_barrier(params->threadpool);

        // Weight rows are split evenly, then aligned to row groups. With ne01 = 100, nth = 3 and
        // NB_COLS = 8, the threads get [0,40), [40,72) and [72,100).
        const int64_t start = align_up((ith * ne01) / nth);
        const int64_t end = std::min(align_up(((ith + 1) * ne01) / nth), ne01);
        if (start >= end) return;

        for (int64_t a = 0; a < n_as; a++) {
            for (int64_t e = 0; e < counts[a]; e++) {
                const mmid_row_mapping row = rows[a * ne12 + e];
                gemv<BLOCK_TYPE, INTER_SIZE, NB_COLS, PARAM_TYPE>(
                    (int)ne00, (float *)((char *)op->data + row.i1 * nb1 + row.i2 * nb2) + start,
                    (size_t)ne01, (const char *)src0->data + a * nb02 + start * nb01,
                    wdata + ((row.i1 % ne11) + row.i2 * ne11) * nbw1, 1, (int)(end - start));
            }
        }
    }
};

// ---- the extra buffer type ----------------------------------------------------------------

class extra_buffer_type : tesk::cpu::extra_buffer_type {
  public:
    // MUL_MAT needs a 2-D weight and MUL_MAT_ID a 3-D stack of experts. The weight must live in
    // this buffer type with a layout chosen, and the activations must be F32 and either host
    // memory or not yet allocated.
    bool supports_op(tesk_backend_dev_t dev, const struct tesk_tensor *op) override {
        (void)dev;
        const tesk_tensor *src0 = op->src[0];
        const tesk_tensor *src1 = op->src[1];
        int want_dims;
        if (op->op == TESK_OP_MUL_MAT) {
            want_dims = 2;
        } else if (op->op == TESK_OP_MUL_MAT_ID) {
            want_dims = 3;
        } else {
            return false;
        }
        if (src0 == nullptr || src0->buffer == nullptr || tesk_n_dims(src0) != want_dims) return false;
        if (src0->buffer->buft != tesk_backend_cpu_repack_buffer_type()) return false;
        if (tesk_repack_choose_layout(src0) == nullptr) return false;
        if (src1->buffer != nullptr && !tesk_backend_buft_is_host(src1->buffer->buft)) return false;
        return src1->type == TESK_TYPE_F32;
    }

    tesk::cpu::tensor_traits *get_tensor_traits(const struct tesk_tensor *op) override {
        if (op->op != TESK_OP_MUL_MAT && op->op != TESK_OP_MUL_MAT_ID) return nullptr;
        const tesk_tensor *src0 = op->src[0];
        if (src0 == nullptr || src0->buffer == nullptr ||
            src0->buffer->buft != tesk_backend_cpu_repack_buffer_type()) {
            return nullptr;
        }
        // init_tensor stored the chosen layout, or nullptr, in extra.
        return (tesk::cpu::tensor_traits *)src0->extra;
    }
};

}  // namespace tesk::cpu::repack

// ---- layout choice ----------------------------------------------------------------------

tesk::cpu::tensor_traits *tesk_repack_choose_layout(const struct tesk_tensor *t) {
    using namespace tesk::cpu::repack;
    // clang-format off
    static tensor_traits<block_q1_0,   4, 4, TESK_TYPE_Q8_0> q1_0_4x4;
    // One static object per layout, shared by every tensor that uses it. This works because the
    // traits keep no per-tensor state.
    static tensor_traits<block_q1_0,   8, 4, TESK_TYPE_Q8_0> q1_0_4x8;
    static tensor_traits<block_q4_0,   4, 4, TESK_TYPE_Q8_0> q4_0_4x4;
    static tensor_traits<block_q4_0,   8, 4, TESK_TYPE_Q8_0> q4_0_4x8;
    static tensor_traits<block_q4_0,   8, 8, TESK_TYPE_Q8_0> q4_0_8x8;
    static tensor_traits<block_q8_0,   4, 4, TESK_TYPE_Q8_0> q8_0_4x4;
    static tensor_traits<block_q8_0,   8, 4, TESK_TYPE_Q8_0> q8_0_4x8;
    static tensor_traits<block_mxfp4,  4, 4, TESK_TYPE_Q8_0> mxfp4_4x4;
    static tensor_traits<block_mxfp4,  8, 8, TESK_TYPE_Q8_0> mxfp4_8x8;
    static tensor_traits<block_iq4_nl, 4, 4, TESK_TYPE_Q8_0> iq4_nl_4x4;
    static tensor_traits<block_iq4_nl, 8, 8, TESK_TYPE_Q8_0> iq4_nl_8x8;
    static tensor_traits<block_q2_K,   8, 8, TESK_TYPE_Q8_K> q2_K_8x8;
    static tensor_traits<block_q4_K,   4, 8, TESK_TYPE_Q8_K> q4_K_8x4;
    static tensor_traits<block_q4_K,   8, 8, TESK_TYPE_Q8_K> q4_K_8x8;
    static tensor_traits<block_q5_K,   4, 8, TESK_TYPE_Q8_K> q5_K_8x4;
    static tensor_traits<block_q5_K,   8, 8, TESK_TYPE_Q8_K> q5_K_8x8;
    static tensor_traits<block_q6_K,   4, 8, TESK_TYPE_Q8_K> q6_K_8x4;
    static tensor_traits<block_q6_K,   8, 8, TESK_TYPE_Q8_K> q6_K_8x8;
    // clang-format on

    // An empty weight has nothing to re-lay or multiply, and rows that are not
    // whole blocks cannot be woven: both stay plain.
    if (tesk_nelements(t) == 0 || t->ne[0] % tesk_blck_size(t->type) != 0) return nullptr;

    // Rules in order; the first whose processor and row conditions both hold wins.
    struct rule {
        bool cpu;
        int64_t rows;  // ne[1] must be a multiple of this
        tesk::cpu::tensor_traits *layout;
    };
    // dotprod and i8mm count only when NEON is present. sve256 needs SVE, int8 matrix multiply and
    // an SVE count of 32.
    const bool neon = tesk_cpu_has_neon(), dotprod = neon && tesk_cpu_has_dotprod();
    const bool i8mm = neon && tesk_cpu_has_matmul_int8();
    const bool sve256 = tesk_cpu_has_sve() && tesk_cpu_has_matmul_int8() && tesk_cpu_get_sve_cnt() == 32;
    // Example: a q4_0 weight with 12 rows on a processor that has only AVX2. 12 % 8 fails the
    // first rule, and no other rule's processor flag holds, so the weight stays plain.
    auto first = [t](std::initializer_list<rule> rules) -> tesk::cpu::tensor_traits * {
        for (const rule &r : rules) {
            if (r.cpu && t->ne[1] % r.rows == 0) return r.layout;
        }
        return nullptr;
    };
    switch (t->type) {
        case TESK_TYPE_Q4_0:
            // Rules run from the widest grouping down, and each needs ne[1] to be a multiple of
            // its group height.
            return first({{tesk_cpu_has_avx2() || sve256, 8, &q4_0_8x8},
                          {i8mm, 4, &q4_0_4x8},
                          {dotprod, 4, &q4_0_4x4},
                          {(bool)tesk_cpu_has_vxe(), 4, &q4_0_4x4}});
        case TESK_TYPE_Q8_0:
            return first({{i8mm, 4, &q8_0_4x8}, {dotprod, 4, &q8_0_4x4}});
        case TESK_TYPE_Q2_K:
            // q2_K is re-laid only with AVX-512, in 8-row groups.
            return first({{(bool)tesk_cpu_has_avx512(), 8, &q2_K_8x8}});
        case TESK_TYPE_Q4_K:
            return first({{(bool)tesk_cpu_has_avx2(), 8, &q4_K_8x8},
                          {i8mm, 8, &q4_K_8x8},
                          {dotprod, 8, &q4_K_8x4}});
        case TESK_TYPE_Q5_K:
            return first({{i8mm, 8, &q5_K_8x8}, {dotprod, 8, &q5_K_8x4}});
        case TESK_TYPE_Q6_K:
            return first({{i8mm, 8, &q6_K_8x8}, {dotprod, 8, &q6_K_8x4}});
        case TESK_TYPE_IQ4_NL:
            return first({{(bool)tesk_cpu_has_avx2(), 8, &iq4_nl_8x8}, {dotprod, 4, &iq4_nl_4x4}});
        case TESK_TYPE_MXFP4:
            return first({{(bool)tesk_cpu_has_avx2(), 8, &mxfp4_8x8}, {dotprod, 4, &mxfp4_4x4}});
        case TESK_TYPE_Q1_0:
            return first({{i8mm, 4, &q1_0_4x8}, {dotprod, 4, &q1_0_4x4}});
        default:
            return nullptr;
    }
}

// ---- buffers -------------------------------------------------------------------------------

namespace {

tesk_status repack_buffer_init_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor) {
    (void)buffer;
    // A tensor with no layout gets nullptr here, which set_tensor's assertion then rejects.
    tensor->extra = tesk_repack_choose_layout(tensor);
    return TESK_STATUS_SUCCESS;
}

void repack_buffer_set_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor, const void *data,
                              size_t offset, size_t size) {
    (void)buffer;
    // The whole tensor must arrive in one call, because weaving needs all of its rows at once.
    TESK_ASSERT(offset == 0);
    TESK_ASSERT(size == tesk_nbytes(tensor));
    // Only weights with a layout are placed here.
    TESK_ASSERT(tensor->extra != nullptr);
    // The stored pointer is a tensor_traits<...> object, so the cast down to the base that carries
    // repack is valid.
    auto *traits = (tesk::cpu::repack::tensor_traits_base *)(tesk::cpu::tensor_traits *)tensor->extra;
    const int OK = traits->repack(tensor, data, size);
    TESK_ASSERT(OK == 0);
}

const char *repack_buft_get_name(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return "CPU_REPACK";
}

size_t repack_buft_get_alignment(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return 32;
}

// The memory is a plain CPU buffer, retagged with this type and given weaving hooks. Reading or
// copying tensors back is switched off, because the stored bytes are in the re-laid order, not the
// order that was set.
tesk_backend_buffer_t repack_buft_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size) {
    tesk_backend_buffer_t buffer = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) return nullptr;
    buffer->buft = buft;
    buffer->iface.init_tensor = repack_buffer_init_tensor;
    buffer->iface.set_tensor = repack_buffer_set_tensor;
    buffer->iface.get_tensor = nullptr;
    buffer->iface.cpy_tensor = nullptr;
    return buffer;
}

}  // namespace

tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void) {
    static tesk_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name = */ repack_buft_get_name,
            /* .alloc_buffer = */ repack_buft_alloc_buffer,
            /* .alloc_buffer_n = */ nullptr,
            /* .get_alignment = */ repack_buft_get_alignment,
            /* .get_max_size = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .get_alloc_size_n = */ nullptr,
            /* .is_host = */ nullptr,
        },
        /* .device = */ nullptr,
        /* .context = */ nullptr,
    };
    // A function-local static runs this lambda once, on the first call, even with several threads
    // calling at once. It binds the CPU device 0 and the extra buffer type that answers
    // supports_op and get_tensor_traits.
    static const bool bound = [] {
        buft.device = tesk_backend_reg_dev_get(tesk_backend_cpu_reg(), 0);
        // The class derives privately from tesk::cpu::extra_buffer_type, and the C-style cast
        // still converts the pointer to that base.
        buft.context = (tesk::cpu::extra_buffer_type *)new tesk::cpu::repack::extra_buffer_type();
        return true;
    }();
    (void)bound;
    return &buft;
}
