// Direct convolution kernels: transposed convolutions in one and two
// dimensions, 2-D and 3-D convolutions that unroll patches in batches and
// multiply them with the kernel through the MUL_MAT kernel, and the depthwise
// 2-D convolution over plain and channel-innermost layouts.
#include <vector>

#include "ops-conv-pool-sort.h"
#include "simd-mappings.h"
#include "vec.h"

namespace {

// Byte address of element (i0, i1, i2, i3) built from the byte strides nb, so it works on permuted
// or strided views as well as dense tensors.
inline const char *at(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Any type other than F16 is read as a plain float.
inline float read_f(tesk_type type, const char *p) {
    return type == TESK_TYPE_F16 ? TESK_CPU_FP16_TO_FP32(*(const tesk_fp16_t *)p) : *(const float *)p;
}

// One float stored as the kernel type.
inline void store_as(tesk_type type, void *base, int64_t i, float v) {
    if (type == TESK_TYPE_F16) {
        ((tesk_fp16_t *)base)[i] = TESK_CPU_FP32_TO_FP16(v);
    } else {
        ((float *)base)[i] = v;
    }
}

// One value of the kernel tensor copied into a buffer of its own type.
inline void copy_elem(tesk_type type, void *base, int64_t i, const char *p) {
    if (type == TESK_TYPE_F16) {
        ((tesk_fp16_t *)base)[i] = *(const tesk_fp16_t *)p;
    } else {
        ((float *)base)[i] = *(const float *)p;
    }
}

// Dot product of n values stored contiguously in x and y, both of the kernel type, through the
// matching vector dot kernel; n is narrowed to int.
inline float dot_of(tesk_type type, int64_t n, const void *x, const void *y) {
    float v = 0.0f;
    if (type == TESK_TYPE_F16) {
        tesk_vec_dot_f16((int)n, &v, 0, x, 0, y, 0, 1);
    } else {
        tesk_vec_dot_f32((int)n, &v, 0, x, 0, y, 0, 1);
    }
    return v;
}

// Zeroes every element through the strides, so non-dense float tensors are cleared too; the
// transposed convolutions need this because they add into dst.
inline void clear_tensor(tesk_tensor *t) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                char *row = (char *)at(t, 0, i1, i2, i3);
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) *(float *)(row + i0 * t->nb[0]) = 0.0f;
            }
}

// a + b * c without the compiler choosing whether to fuse: fused in the
// AVX2 build, rounded twice in the compat build, as the vector path does.
inline float madd(float a, float b, float c) {
#if TESK_SIMD_HAS_FMA
    return fmaf(b, c, a);
#else
    return a + tesk_cpu_mul_unfused(b, c);
#endif
}

}  // namespace

// ---- the product of the patch convolutions ---------------------------------------------------

void tesk_conv_gemm(tesk_type type, const tesk_compute_params *params, int64_t m, int64_t n, int64_t k,
                    const void *a, const void *b, float *c, size_t work_used) {
    // Wraps the three raw buffers as dense 2-D tensor descriptors so the generic MUL_MAT kernel
    // can do the product without any copy.
    const size_t ts = tesk_type_size(type);
    // B as the weights (n rows of k), A as the activations (m rows), C as the
    // result: one n-wide row per row of A.
    tesk_tensor w = {}, x = {}, d = {};
    w.type = type;
    // Dense strides: with F16 (ts 2), k = 27 and n = 16, nb[1] is 54 bytes and nb[2] is 864; the
    // upper dimensions have size 1, so nb[3] just repeats nb[2].
    w.ne[0] = k, w.ne[1] = n, w.ne[2] = 1, w.ne[3] = 1;
    w.nb[0] = ts, w.nb[1] = ts * (size_t)k, w.nb[2] = w.nb[1] * (size_t)n, w.nb[3] = w.nb[2];
    w.data = (void *)b;
    x.type = type;
    x.ne[0] = k, x.ne[1] = m, x.ne[2] = 1, x.ne[3] = 1;
    x.nb[0] = ts, x.nb[1] = ts * (size_t)k, x.nb[2] = x.nb[1] * (size_t)m, x.nb[3] = x.nb[2];
    x.data = (void *)a;
    d.type = TESK_TYPE_F32;
    d.ne[0] = n, d.ne[1] = m, d.ne[2] = 1, d.ne[3] = 1;
    d.nb[0] = sizeof(float), d.nb[1] = sizeof(float) * (size_t)n, d.nb[2] = d.nb[1] * (size_t)m,
    d.nb[3] = d.nb[2];
    d.data = c;
    // With w as src[0] and x as src[1], output row j holds the dot products of row j of A with
    // every row of B, giving C[j][i] as the header describes.
    d.op = TESK_OP_MUL_MAT;
    d.src[0] = &w;
    d.src[1] = &x;

    // The work buffer below work_used holds the operands; the product gets
    // the rest. When its scratch does not fit there (half-float operands,
    // which the fast path widens first), the per-row dot products run
    // instead: they read both operands in place.
    tesk_compute_params p = *params;
    // Rounds up to a 64-byte boundary, e.g. work_used 1000 becomes 1024, so the product's scratch
    // starts aligned.
    const size_t used = (work_used + 63) & ~(size_t)63;
    // When the operands fill the whole buffer, the product gets a null buffer of size zero.
    p.wdata = used < params->wsize ? (char *)params->wdata + used : nullptr;
    p.wsize = used < params->wsize ? params->wsize - used : 0;
    // Any nonzero scratch need of the fast path switches to the reference path, whatever room is
    // left in p.wsize.
    if (!p.use_ref && tesk_mul_mat_work_size(&d, params->nth) > 0) p.use_ref = true;
    tesk_compute_forward_mul_mat(&p, &d);
}

// ---- transposed convolutions -------------------------------------------------------------------

void tesk_compute_forward_conv_transpose_1d(const tesk_compute_params *params, tesk_tensor *dst) {
    // The kernel src0 is K x Cout x Cin and the input src1 is L x Cin; each input position
    // scatters K weighted taps into an output row of length (L - 1) * s0 + K.
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type type = src0->type;
    if (type != TESK_TYPE_F16 && type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    if (type == TESK_TYPE_F16) {
        TESK_ASSERT(nb00 == sizeof(tesk_fp16_t));
    } else {
        TESK_ASSERT(nb00 == sizeof(float));
    }
    TESK_ASSERT(nb10 == sizeof(float));

    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L = src1->ne[0];
    const int32_t s0 = tesk_get_op_params_i32(dst, 0);
    TESK_ASSERT(src1->ne[1] == Cin);
    // For example L = 5, s0 = 2 and K = 3 need an output length of 4 * 2 + 3 = 11.
    TESK_ASSERT(dst->ne[1] == Cout && dst->ne[0] == (L - 1) * s0 + K);
    const size_t ts = tesk_type_size(type);
    // The buffer must hold the repacked kernel and the input converted to the kernel type, one
    // after the other.
    TESK_ASSERT(params->wsize >= (size_t)(K * Cout * Cin + L * Cin) * ts);

    // Both copies put Cin innermost, so each (co, k) pair and each input position l is a
    // contiguous run of Cin values for dot_of.
    void *kernel = params->wdata;
    void *input = (char *)params->wdata + (size_t)(K * Cout * Cin) * ts;
    if (params->ith == 0) {
        // Only thread 0 packs and clears; the whole work buffer is zeroed first.
        memset(params->wdata, 0, params->wsize);
        // Kernel value (k, co, ci) lands at co * K * Cin + k * Cin + ci; with K = 3 and Cin = 4,
        // (k 1, co 2, ci 3) goes to 24 + 4 + 3 = 31.
        for (int64_t ci = 0; ci < Cin; ci++)
            for (int64_t co = 0; co < Cout; co++)
                for (int64_t k = 0; k < K; k++)
                    copy_elem(type, kernel, co * K * Cin + k * Cin + ci, at(src0, k, co, ci, 0));
        // The input is stored in the kernel type so that both operands of the dot product have the
        // same type.
        for (int64_t ci = 0; ci < Cin; ci++)
            for (int64_t l = 0; l < L; l++)
                store_as(type, input, l * Cin + ci, *(const float *)at(src1, l, ci, 0, 0));
        // The per-channel loops below only add into dst, so it must start at zero.
        clear_tensor(dst);
    }
    // No thread may read the packed buffers or add into dst until thread 0 has finished.
    tesk_barrier(params->threadpool);

    // Output channels split in ceiling-sized chunks: Cout = 10 on 4 threads gives per = 3 and
    // ranges [0,3), [3,6), [6,9), [9,10); a thread whose c0 passes Cout does nothing.
    const int64_t per = (Cout + params->nth - 1) / params->nth;
    const int64_t c0 = per * params->ith;
    const int64_t c1 = c0 + per < Cout ? c0 + per : Cout;
    // Each thread owns whole output channels, so the += writes of different threads never touch
    // the same element.
    for (int64_t co = c0; co < c1; co++) {
        char *out = (char *)at(dst, 0, co, 0, 0);
        for (int64_t l = 0; l < L; l++) {
            const char *xin = (const char *)input + (size_t)(l * Cin) * ts;
            // Input position l adds into output l * s0 + k; with s0 = 2, l = 2 and k = 1 that is
            // output 5, which position l = 3 with k = -1 never reaches, so overlaps only come from
            // k >= s0.
            for (int64_t k = 0; k < K; k++) {
                const char *wk = (const char *)kernel + (size_t)(co * K * Cin + k * Cin) * ts;
                *(float *)(out + (l * s0 + k) * dst->nb[0]) += dot_of(type, Cin, xin, wk);
            }
        }
    }
}

// Same scheme as the 1-D form with the kernel KW x KH x Cout x Cin and the input W x H x Cin x N;
// one stride s serves both axes.
void tesk_compute_forward_conv_transpose_2d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_type type = src0->type;
    if (type != TESK_TYPE_F16 && type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    TESK_ASSERT(nb00 == tesk_type_size(src0->type));
    TESK_ASSERT(nb10 == sizeof(float));

    const int64_t KW = src0->ne[0], KH = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t W = src1->ne[0], H = src1->ne[1], N = src1->ne[3];
    const int32_t s = tesk_get_op_params_i32(dst, 0);
    TESK_ASSERT(src1->ne[2] == Cin);
    // For example W = 4, s = 2 and KW = 3 give an output width of 2 * 3 + 3 = 9.
    TESK_ASSERT(dst->ne[0] == s * (W - 1) + KW && dst->ne[1] == s * (H - 1) + KH);
    TESK_ASSERT(dst->ne[2] == Cout && dst->ne[3] == N);
    const size_t ts = tesk_type_size(type);
    TESK_ASSERT(params->wsize >= (size_t)(KW * KH * Cout * Cin + W * H * Cin * N) * ts);

    void *kernel = params->wdata;
    void *input = (char *)params->wdata + (size_t)(KW * KH * Cout * Cin) * ts;
    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        // The kernel is repacked so each (co, kh, kw) tap is a contiguous run of Cin values, at co
        // * KH * KW * Cin + kh * KW * Cin + kw * Cin.
        for (int64_t ci = 0; ci < Cin; ci++)
            for (int64_t co = 0; co < Cout; co++)
                for (int64_t kh = 0; kh < KH; kh++)
                    for (int64_t kw = 0; kw < KW; kw++)
                        copy_elem(type, kernel, co * KH * KW * Cin + kh * KW * Cin + kw * Cin + ci,
                                  at(src0, kw, kh, co, ci));
        // The input is repacked per batch item and pixel, with Cin innermost and converted to the
        // kernel type.
        for (int64_t n = 0; n < N; n++)
            for (int64_t ci = 0; ci < Cin; ci++)
                for (int64_t h = 0; h < H; h++)
                    for (int64_t w = 0; w < W; w++)
                        store_as(type, input, n * H * W * Cin + h * W * Cin + w * Cin + ci,
                                 *(const float *)at(src1, w, h, ci, n));
        clear_tensor(dst);
    }
    tesk_barrier(params->threadpool);

    // Output channels are split across threads in ceiling-sized chunks, as in the 1-D form, so
    // accumulations never overlap between threads.
    const int64_t per = (Cout + params->nth - 1) / params->nth;
    const int64_t c0 = per * params->ith;
    const int64_t c1 = c0 + per < Cout ? c0 + per : Cout;
    for (int64_t co = c0; co < c1; co++) {
        for (int64_t n = 0; n < N; n++) {
            for (int64_t h = 0; h < H; h++) {
                for (int64_t w = 0; w < W; w++) {
                    const char *xin =
                        (const char *)input + (size_t)(n * H * W * Cin + h * W * Cin + w * Cin) * ts;
                    for (int64_t kh = 0; kh < KH; kh++) {
                        // Input pixel (w, h) adds its tap (kw, kh) into output (w * s + kw, h * s
                        // + kh) of channel co and batch n.
                        for (int64_t kw = 0; kw < KW; kw++) {
                            const char *wk = (const char *)kernel +
                                             (size_t)(co * KH * KW * Cin + kh * KW * Cin + kw * Cin) * ts;
                            *(float *)at(dst, w * s + kw, h * s + kh, co, n) += dot_of(type, Cin, xin, wk);
                        }
                    }
                }
            }
        }
    }
}

// ---- 2-D and 3-D convolutions by patch batches ---------------------------------------------------

namespace {

// Shape and parameters shared by the 2-D and 3-D patch convolutions; three_d selects the
// addressing in which the fourth dimension folds channel and batch together as n * c_in + ic for
// the input and n * c_out + oc for the output.
struct conv_shape {
    int64_t knl_w, knl_h, knl_d;
    int64_t src_w, src_h, src_d;
    int64_t dst_w, dst_h, dst_d;
    int64_t c_in, c_out, batch;
    // Per-axis stride s, padding p and dilation d: a tap's source coordinate is out * s + k * d -
    // p.
    int32_t s0, s1, s2, p0, p1, p2, d0, d1, d2;
    bool three_d;
};

// Patch p (x fastest, then y, then z, then batch) into row of the kernel type.
void write_patch(const conv_shape &sh, const tesk_tensor *src, tesk_type type, int64_t p, void *row) {
    // Decodes the flat patch index: with dst_w = 4, dst_h = 3 and dst_d = 1, p = 17 gives x 1, y
    // 1, z 0 and n 1.
    const int64_t x = p % sh.dst_w;
    const int64_t y = (p / sh.dst_w) % sh.dst_h;
    const int64_t z = (p / (sh.dst_w * sh.dst_h)) % sh.dst_d;
    const int64_t n = p / (sh.dst_w * sh.dst_h * sh.dst_d);
    // e runs with kx fastest, then ky, kz and ic, the order of the kernel's contiguous rows of
    // knl_n values that the product pairs with this row.
    int64_t e = 0;
    for (int64_t ic = 0; ic < sh.c_in; ic++) {
        for (int64_t kz = 0; kz < sh.knl_d; kz++) {
            // For example z = 2, s2 = 2, kz = 1, d2 = 1 and p2 = 1 read source depth 4.
            const int64_t sz = z * sh.s2 + kz * sh.d2 - sh.p2;
            for (int64_t ky = 0; ky < sh.knl_h; ky++) {
                const int64_t sy = y * sh.s1 + ky * sh.d1 - sh.p1;
                for (int64_t kx = 0; kx < sh.knl_w; kx++, e++) {
                    const int64_t sx = x * sh.s0 + kx * sh.d0 - sh.p0;
                    float v = 0.0f;
                    // Taps that fall outside the source in any axis contribute zero, which
                    // implements the padding.
                    if (sx >= 0 && sx < sh.src_w && sy >= 0 && sy < sh.src_h && sz >= 0 && sz < sh.src_d) {
                        v = sh.three_d ? *(const float *)at(src, sx, sy, sz, n * sh.c_in + ic)
                                       : *(const float *)at(src, sx, sy, ic, n);
                    }
                    store_as(type, row, e, v);
                }
            }
        }
    }
}

// Works through all output positions in batches: every thread unrolls its share of the batch's
// patches, all threads run the product, then each thread writes back the outputs of the patches it
// unrolled. Every thread must run every batch, because both the barriers and the product are
// collective.
void conv_patches(const tesk_compute_params *params, tesk_tensor *dst, const conv_shape &sh) {
    const tesk_tensor *kernel = dst->src[0];
    const tesk_tensor *src = dst->src[1];
    const tesk_type kernel_type = kernel->type;
    TESK_ASSERT(tesk_is_contiguous(kernel));
    TESK_ASSERT(kernel_type == TESK_TYPE_F16 || kernel_type == TESK_TYPE_F32);
    TESK_ASSERT(kernel->type == kernel_type);
    TESK_ASSERT(src->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);

    const size_t ts = tesk_type_size(kernel_type);
    const int64_t knl_n = sh.c_in * sh.knl_d * sh.knl_h * sh.knl_w;
    // Bytes one patch needs: its unrolled row in the kernel type plus its c_out floats of product;
    // for F16 with c_in 3, a 3 x 3 kernel and c_out 16 that is 27 * 2 + 64 = 118.
    const size_t space = (size_t)knl_n * ts + (size_t)sh.c_out * sizeof(float);
    const int64_t batch_size = (int64_t)(params->wsize / space);
    // Counts above 8 are rounded down to a multiple of 8: with 118 bytes per patch and 11800 bytes
    // of work space, 100 fit and 96 are used.
    int64_t patches_per_batch = batch_size > 8 ? (batch_size / 8) * 8 : batch_size;
    // The work buffer must hold at least one patch and its product.
    TESK_ASSERT(patches_per_batch > 0 && batch_size >= 1);

    // Product rows start on a float boundary after the patch rows; an odd
    // count of half-float patch values would otherwise leave them misaligned.
    auto product_offset = [&](int64_t ppb) { return ((size_t)ppb * (size_t)knl_n * ts + 3) & ~(size_t)3; };
    // Alignment padding can push the product past the buffer end, so the count shrinks until it
    // fits; e.g. 27 F16 values take 54 bytes and the product starts at 56.
    while (patches_per_batch > 1 &&
           product_offset(patches_per_batch) + (size_t)patches_per_batch * (size_t)sh.c_out * sizeof(float) >
               params->wsize) {
        patches_per_batch--;
    }
    char *tmp = (char *)params->wdata;
    float *gemm_output = (float *)(tmp + product_offset(patches_per_batch));

    // Total output positions over the batch and all three spatial axes; the last batch may be
    // shorter than patches_per_batch.
    const int64_t patch_total = sh.batch * sh.dst_d * sh.dst_h * sh.dst_w;
    for (int64_t start = 0; start < patch_total; start += patches_per_batch) {
        const int64_t end = start + patches_per_batch < patch_total ? start + patches_per_batch : patch_total;
        const int64_t patch_n = end - start;
        // The patches of this batch split across threads in ceiling-sized chunks, the same ranges
        // used again for the write-back.
        const int64_t per = (patch_n + params->nth - 1) / params->nth;
        const int64_t b0 = start + per * params->ith;
        const int64_t b1 = b0 + per < end ? b0 + per : end;
        for (int64_t p = b0; p < b1; p++)
            write_patch(sh, src, kernel_type, p, tmp + (size_t)(p - start) * knl_n * ts);
        // The product reads every thread's patch rows, so all of them must be written first.
        tesk_barrier(params->threadpool);

        // Bytes up to the end of the product rows; passing this as work_used keeps the product's
        // own scratch clear of both the patches and the output.
        const size_t used = (size_t)((char *)(gemm_output + patch_n * sh.c_out) - tmp);
        if (used > params->wsize) {
            TESK_ABORT("TESK_ASSERT(%s) failed",
                       "gemm_output + patch_n * c_out <= (float*)tmp + params->wsize");
        }
        // A is the patch_n unrolled rows and B is the contiguous kernel, read as c_out rows of
        // knl_n values, giving patch_n rows of c_out floats.
        tesk_conv_gemm(kernel_type, params, patch_n, sh.c_out, knl_n, tmp, kernel->data, gemm_output, used);
        // The write-back reads product rows computed by other threads.
        tesk_barrier(params->threadpool);

        // Each patch yields c_out outputs at a single position; different patches map to different
        // positions, so threads never write the same element.
        for (int64_t p = b0; p < b1; p++) {
            const int64_t x = p % sh.dst_w;
            const int64_t y = (p / sh.dst_w) % sh.dst_h;
            const int64_t z = (p / (sh.dst_w * sh.dst_h)) % sh.dst_d;
            const int64_t n = p / (sh.dst_w * sh.dst_h * sh.dst_d);
            const float *prod = gemm_output + (p - start) * sh.c_out;
            for (int64_t oc = 0; oc < sh.c_out; oc++) {
                float *out =
                    sh.three_d ? (float *)at(dst, x, y, z, n * sh.c_out + oc) : (float *)at(dst, x, y, oc, n);
                *out = prod[oc];
            }
        }
    }
}

}  // namespace

// The kernel is knl_w x knl_h x c_in x c_out; the op parameters hold strides, paddings and
// dilations in that order. The depth axis is collapsed to size 1 with stride and dilation 1 and no
// padding, so z and kz are always 0.
void tesk_compute_forward_conv_2d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *kernel = dst->src[0];
    const tesk_tensor *src = dst->src[1];
    conv_shape sh = {};
    sh.knl_w = kernel->ne[0], sh.knl_h = kernel->ne[1], sh.knl_d = 1;
    sh.src_w = src->ne[0], sh.src_h = src->ne[1], sh.src_d = 1;
    sh.dst_w = dst->ne[0], sh.dst_h = dst->ne[1], sh.dst_d = 1;
    sh.c_in = src->ne[2], sh.c_out = kernel->ne[3], sh.batch = src->ne[3];
    sh.s0 = tesk_get_op_params_i32(dst, 0), sh.s1 = tesk_get_op_params_i32(dst, 1), sh.s2 = 1;
    sh.p0 = tesk_get_op_params_i32(dst, 2), sh.p1 = tesk_get_op_params_i32(dst, 3), sh.p2 = 0;
    sh.d0 = tesk_get_op_params_i32(dst, 4), sh.d1 = tesk_get_op_params_i32(dst, 5), sh.d2 = 1;
    sh.three_d = false;
    const int64_t c_in = sh.c_in;
    TESK_ASSERT(c_in == kernel->ne[2]);
    TESK_ASSERT(dst->ne[2] == sh.c_out && dst->ne[3] == sh.batch);
    conv_patches(params, dst, sh);
}

// The fourth dimension of each tensor folds two counts together, so c_in, batch and c_out come
// from op parameters 9 to 11 instead of from the shapes; parameters 0 to 8 hold stride, padding
// and dilation per axis.
void tesk_compute_forward_conv_3d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *kernel = dst->src[0];
    const tesk_tensor *src = dst->src[1];
    conv_shape sh = {};
    sh.knl_w = kernel->ne[0], sh.knl_h = kernel->ne[1], sh.knl_d = kernel->ne[2];
    sh.src_w = src->ne[0], sh.src_h = src->ne[1], sh.src_d = src->ne[2];
    sh.dst_w = dst->ne[0], sh.dst_h = dst->ne[1], sh.dst_d = dst->ne[2];
    sh.s0 = tesk_get_op_params_i32(dst, 0), sh.s1 = tesk_get_op_params_i32(dst, 1);
    sh.s2 = tesk_get_op_params_i32(dst, 2);
    sh.p0 = tesk_get_op_params_i32(dst, 3), sh.p1 = tesk_get_op_params_i32(dst, 4);
    sh.p2 = tesk_get_op_params_i32(dst, 5);
    sh.d0 = tesk_get_op_params_i32(dst, 6), sh.d1 = tesk_get_op_params_i32(dst, 7);
    sh.d2 = tesk_get_op_params_i32(dst, 8);
    sh.c_in = tesk_get_op_params_i32(dst, 9), sh.batch = tesk_get_op_params_i32(dst, 10);
    sh.c_out = tesk_get_op_params_i32(dst, 11);
    sh.three_d = true;
    // Checks that the folded fourth dimensions agree with the counts taken from the parameters.
    TESK_ASSERT(kernel->ne[3] == sh.c_in * sh.c_out);
    TESK_ASSERT(src->ne[3] == sh.c_in * sh.batch);
    TESK_ASSERT(dst->ne[3] == sh.c_out * sh.batch);
    conv_patches(params, dst, sh);
}

// ---- depthwise 2-D convolution ---------------------------------------------------------------

struct tesk_conv_2d_dw_params {
    // channels and batch come from the input's third and fourth dimensions; the rest are per-axis
    // sizes and the stride, padding and dilation read from op parameters 0 to 5.
    int64_t channels, batch;
    int64_t src_w, src_h;
    int64_t dst_w, dst_h;
    int64_t knl_w, knl_h;
    int32_t stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
};

namespace {

// Planes of width x height, one kernel plane per channel.
void conv_2d_dw_whcn(const tesk_compute_params *params, const tesk_tensor *kernel, const tesk_tensor *src,
                     tesk_tensor *dst, const tesk_conv_2d_dw_params &p) {
    // Each (channel, batch) plane is one unit of work: plane i has channel i % channels and batch
    // i / channels.
    const int64_t planes = p.channels * p.batch;
    const int64_t per = (planes + params->nth - 1) / params->nth;
    const int64_t i0 = per * params->ith;
    const int64_t i1 = i0 + per < planes ? i0 + per : planes;
    // One kernel buffer per thread, refilled for every plane it handles.
    std::vector<float> k((size_t)(p.knl_w * p.knl_h));
    for (int64_t i = i0; i < i1; i++) {
        const int64_t c = i % p.channels, b = i / p.channels;
        // The kernel plane widened once; the input plane is dense.
        for (int64_t ky = 0; ky < p.knl_h; ky++)
            for (int64_t kx = 0; kx < p.knl_w; kx++)
                k[(size_t)(ky * p.knl_w + kx)] = read_f(kernel->type, at(kernel, kx, ky, 0, c));
        // Plane offsets are computed as dense rows of src_w floats; the caller requires a
        // contiguous input.
        const float *in = (const float *)at(src, 0, 0, c, b);
        for (int64_t y = 0; y < p.dst_h; y++) {
            float *out = (float *)at(dst, 0, y, c, b);
            for (int64_t x = 0; x < p.dst_w;) {
                // Unit stride with every tap of a run of outputs inside the
                // row: a vector of neighbouring outputs, each with the same
                // sequence of multiply-adds as the scalar form below.
                const int64_t last = x + TESK_F32_EPR - 1;
                // With 8 lanes, knl_w 3, dilation 1, pad 1 and src_w = dst_w = 32: x = 0 fails (0
                // - 1 < 0) and runs scalar, x = 1, 9 and 17 run as vectors, and x = 25 fails (last
                // 32) so 25 to 31 run scalar.
                if (p.stride_x == 1 && last < p.dst_w && x - p.pad_x >= 0 &&
                    last + (p.knl_w - 1) * p.dilation_x - p.pad_x < p.src_w) {
                    tesk_f32x sum = tesk_f32x_zero();
                    for (int64_t ky = 0; ky < p.knl_h; ky++) {
                        const int64_t sy = y * p.stride_y + ky * p.dilation_y - p.pad_y;
                        // Rows outside the source are skipped, which is the zero vertical padding;
                        // horizontal bounds already hold for every lane.
                        if (sy < 0 || sy >= p.src_h) continue;
                        // Lane j reads source column x + j - pad_x + kx * dilation_x.
                        const float *row = in + sy * p.src_w + x - p.pad_x;
                        const float *krow = k.data() + ky * p.knl_w;
                        for (int64_t kx = 0; kx < p.knl_w; kx++) {
                            sum = tesk_f32x_fma(tesk_f32x_set1(krow[kx]),
                                                tesk_f32x_load(row + kx * p.dilation_x), sum);
                        }
                    }
                    tesk_f32x_store(out + x, sum);
                    x += TESK_F32_EPR;
                    continue;
                }
                // The scalar form checks every tap against both bounds and serves border outputs
                // and strides other than 1.
                float sum = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ky++) {
                    const int64_t sy = y * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    const float *row = in + sy * p.src_w;
                    const float *krow = k.data() + ky * p.knl_w;
                    for (int64_t kx = 0; kx < p.knl_w; kx++) {
                        const int64_t sx = x * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        // The same multiply-add order as the vector path, so a given output gets
                        // the same result on either path.
                        sum = madd(sum, krow[kx], row[sx]);
                    }
                }
                out[x] = sum;
                x++;
            }
        }
    }
}

// Channels innermost for every pixel: a vector of channels at a time.
void conv_2d_dw_cwhn(const tesk_compute_params *params, const tesk_tensor *kernel, const tesk_tensor *src,
                     tesk_tensor *dst, const tesk_conv_2d_dw_params &p) {
    // Work is split by output rows over batch and height: row r is y = r % dst_h of batch r /
    // dst_h.
    const int64_t rows = p.dst_h * p.batch;
    const int64_t per = (rows + params->nth - 1) / params->nth;
    const int64_t r0 = per * params->ith;
    const int64_t r1 = r0 + per < rows ? r0 + per : rows;
    const bool f32 = kernel->type == TESK_TYPE_F32;
    const int64_t C = p.channels;
    // Only an F32 kernel can be loaded as vectors; with C = 20 and 8 lanes, channels 0 to 15 go by
    // vector and 16 to 19 are scalar, while an F16 kernel makes every channel scalar.
    const int64_t c_vec = f32 ? (C / TESK_F32_EPR) * TESK_F32_EPR : 0;
    const char *kdata = (const char *)kernel->data;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t y = r % p.dst_h, b = r / p.dst_h;
        // Source pixels are addressed as (sy * src_w + sx) * C floats from the batch start; the
        // caller asserts this dense pixel layout.
        const char *in_b = (const char *)src->data + b * src->nb[3];
        for (int64_t x = 0; x < p.dst_w; x++) {
            // Channels of one output pixel are contiguous, which the caller asserts through
            // dst->nb[2].
            float *out = (float *)((char *)dst->data + b * dst->nb[3] + y * dst->nb[1] + x * dst->nb[0]);
            for (int64_t c = 0; c < c_vec; c += TESK_F32_EPR) {
                tesk_f32x sum = tesk_f32x_zero();
                for (int64_t ky = 0; ky < p.knl_h; ky++) {
                    const int64_t sy = y * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; kx++) {
                        const int64_t sx = x * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        // The kernel is channel-innermost too: tap (kx, ky) of channel c sits at
                        // (ky * knl_w + kx) * C + c.
                        const tesk_f32x k =
                            tesk_f32x_load((const float *)kdata + (ky * p.knl_w + kx) * C + c);
                        const tesk_f32x v = tesk_f32x_load((const float *)in_b + (sy * p.src_w + sx) * C + c);
                        sum = tesk_f32x_fma(k, v, sum);
                    }
                }
                tesk_f32x_store(out + c, sum);
            }
            for (int64_t c = c_vec; c < C; c++) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ky++) {
                    const int64_t sy = y * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; kx++) {
                        const int64_t sx = x * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const int64_t ki = (ky * p.knl_w + kx) * C + c;
                        const float k = f32 ? ((const float *)kdata)[ki]
                                            : TESK_CPU_FP16_TO_FP32(((const tesk_fp16_t *)kdata)[ki]);
                        sum = madd(sum, k, ((const float *)in_b)[(sy * p.src_w + sx) * C + c]);
                    }
                }
                out[c] = sum;
            }
        }
    }
}

}  // namespace

// Chooses the plane-per-channel form for a contiguous input and the channel-innermost form for a
// channel-contiguous one, after checking that the stride layouts match what each form addresses.
void tesk_compute_forward_conv_2d_dw(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *kernel = dst->src[0];
    const tesk_tensor *src = dst->src[1];
    tesk_conv_2d_dw_params p;
    p.channels = src->ne[2];
    p.batch = src->ne[3];
    p.src_w = src->ne[0];
    p.src_h = src->ne[1];
    p.dst_w = dst->ne[0];
    p.dst_h = dst->ne[1];
    p.knl_w = kernel->ne[0];
    p.knl_h = kernel->ne[1];
    p.stride_x = tesk_get_op_params_i32(dst, 0);
    p.stride_y = tesk_get_op_params_i32(dst, 1);
    p.pad_x = tesk_get_op_params_i32(dst, 2);
    p.pad_y = tesk_get_op_params_i32(dst, 3);
    p.dilation_x = tesk_get_op_params_i32(dst, 4);
    p.dilation_y = tesk_get_op_params_i32(dst, 5);

    TESK_ASSERT(kernel->type == TESK_TYPE_F32 || kernel->type == TESK_TYPE_F16);
    TESK_ASSERT(kernel->ne[3] == p.channels);
    TESK_ASSERT(dst->ne[3] == p.batch);
    TESK_ASSERT(src->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->ne[2] == p.channels);

    // The plane form writes output rows as dense float runs, so dst must have unit element stride.
    if (tesk_is_contiguous(src)) {
        TESK_ASSERT(dst->nb[0] == sizeof(float));
        conv_2d_dw_whcn(params, kernel, src, dst, p);
    } else if (tesk_is_contiguous_channels(src)) {
        // The kernel is read with the same channel-innermost addressing.
        TESK_ASSERT(kernel->nb[0] >= kernel->nb[2] && kernel->nb[1] >= kernel->nb[0]);
        const size_t ts = tesk_type_size(kernel->type);
        TESK_ASSERT(kernel->nb[3] == ts && kernel->nb[0] == (size_t)p.channels * ts &&
                    kernel->nb[1] == (size_t)(p.knl_w * p.channels) * ts);
        // Pixels and rows are addressed densely from each batch's start.
        TESK_ASSERT(src->nb[0] == (size_t)p.channels * sizeof(float) &&
                    src->nb[1] == (size_t)p.src_w * src->nb[0]);
        // The output must be channel-innermost and dense per batch, the same layout as the input.
        TESK_ASSERT(dst->nb[2] == sizeof(float) && dst->nb[0] == (size_t)p.channels * sizeof(float) &&
                    dst->nb[1] == (size_t)p.dst_w * dst->nb[0]);
        conv_2d_dw_cwhn(params, kernel, src, dst, p);
    } else {
        // Any other input layout stops the program.
        TESK_ABORT("non-contiguous memory layout not supported");
    }
}
