// Image-to-column kernels (IM2COL, its gradient and its 3-D form), which turn
// a convolution into one matrix product, and COL2IM_1D, which overlap-adds
// frames back into signals.
#include "ops-attn.h"
#include "ops-layout.h"
#include "simd-mappings.h"

namespace {

// One input value as the destination type wants it.
template <typename T>
inline T convert_to(float x);
// The identity and F32-to-F16 specialisations of convert_to are the only ones defined, which
// matches the 3-D kernel: its input is F32 and it writes F32 or F16.
template <>
inline float convert_to<float>(float x) {
    return x;
}
template <>
inline tesk_fp16_t convert_to<tesk_fp16_t>(float x) {
    return TESK_CPU_FP32_TO_FP16(x);
}

// This reads element i of an input row in the destination type. Only three type pairs are
// specialised, the same pairs that IM2COL dispatches to (F32 to F32, F32 to F16, F16 to F16).
// Using any other pair leaves the primary template undefined and fails at link time.
template <typename TD, typename TS>
inline TD take(const TS *src, int64_t i);
template <>
inline float take<float, float>(const float *src, int64_t i) {
    return src[i];
}
template <>
inline tesk_fp16_t take<tesk_fp16_t, float>(const float *src, int64_t i) {
    return TESK_CPU_FP32_TO_FP16(src[i]);
}
template <>
inline tesk_fp16_t take<tesk_fp16_t, tesk_fp16_t>(const tesk_fp16_t *src, int64_t i) {
    return src[i];  // bit for bit
}

// These are the extents of the input (N, IC, IH, IW), kernel (KH, KW) and output (OH, OW), plus
// the input's byte strides per batch, channel and row. Suffix 0 of stride, pad and dilation
// applies along the width and suffix 1 along the height.
struct im2col_shape {
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    size_t ofs_batch, ofs_channel, ofs_row;
    int32_t s0, s1, p0, p1, d0, d1;
};

// Output rows [r0, r1) value by value: the form for windows too wide to stage.
template <typename TD, typename TS>
void im2col_rows_direct(const im2col_shape &sh, const tesk_tensor *src1, TD *out, int64_t r0, int64_t r1) {
    // Each destination row holds one value per channel per kernel tap, ordered by channel, then
    // kh, then kw.
    const int64_t CHW = sh.IC * sh.KH * sh.KW;
    for (int64_t r = r0; r < r1; r++) {
        // The row index is r = (n*OH + oh)*OW + ow. For example, with OH=4, OW=5 and r=27 this
        // gives n=1, oh=1, ow=2, and (1*4+1)*5+2 = 27.
        const int64_t n = r / (sh.OH * sh.OW);
        const int64_t oh = (r / sh.OW) % sh.OH;
        const int64_t ow = r % sh.OW;
        TD *row = out + r * CHW;
        // This is the input column under tap 0 of this window. Padding can make it negative.
        const int64_t iw0 = ow * sh.s0 - sh.p0;
        for (int64_t ic = 0; ic < sh.IC; ic++) {
            const char *plane = (const char *)src1->data + n * sh.ofs_batch + ic * sh.ofs_channel;
            for (int64_t kh = 0; kh < sh.KH; kh++) {
                TD *run = row + (ic * sh.KH + kh) * sh.KW;
                // A kernel row that lands above or below the input is all padding, so its whole KW
                // run is zeroed at once.
                const int64_t iih = oh * sh.s1 + kh * sh.d1 - sh.p1;
                if (iih < 0 || iih >= sh.IH) {
                    memset(run, 0, sizeof(TD) * (size_t)sh.KW);
                    continue;
                }
                const TS *src = (const TS *)(plane + iih * sh.ofs_row);
                for (int64_t kw = 0; kw < sh.KW; kw++) {
                    // Tap kw reads column iw0 + kw*d0, and columns outside [0, IW) read as 0.
                    const int64_t iiw = iw0 + kw * sh.d0;
                    run[kw] = (iiw < 0 || iiw >= sh.IW) ? TD(0) : take<TD, TS>(src, iiw);
                }
            }
        }
    }
}

// n input values as the destination type wants them.
inline void convert_span(const float *src, float *dst, int64_t n) {
    // A span whose type does not change is copied byte for byte. F32 to F16 goes through the row
    // converter. There is no F16 to F32 overload, because no dispatch needs one.
    memcpy(dst, src, sizeof(float) * (size_t)n);
}
inline void convert_span(const tesk_fp16_t *src, tesk_fp16_t *dst, int64_t n) {
    memcpy(dst, src, sizeof(tesk_fp16_t) * (size_t)n);
}
inline void convert_span(const float *src, tesk_fp16_t *dst, int64_t n) {
    tesk_cpu_copy_row_f32_f16(src, dst, n);
}

// cnt windows of KW neighbouring values, s0 apart in buf, into rows stride
// apart: a fixed-size move per window in place of a loop over KW (the
// stems' kernels are three wide).
template <int KW, typename TD>
inline void copy_windows(TD *first, const TD *buf, int64_t cnt, int64_t stride, int64_t s0) {
    // Because KW is a template constant, each memcpy has a fixed size.
    for (int64_t t = 0; t < cnt; t++) memcpy(first + t * stride, buf + t * s0, KW * sizeof(TD));
}

// Destination rows staged per pass: all their channels are written while the
// rows stay in the core's second-level cache, from one converted stretch of
// each input row; long stretches keep the per-channel cost of a pass small.
constexpr int64_t kRowsPerPass = 64;
// This is the byte budget for the destination rows staged in one pass. rows_in_cache below is
// derived from it.
constexpr int64_t kPassBytes = 256 * 1024;
// This is the most input columns staged in buf per pass, and also buf's length. Windows that reach
// wider than this take the direct path.
constexpr int64_t kSpanMax = 4096;

// Each thread fills a contiguous block of destination rows (output
// positions); the values do not depend on how the rows are shared out.
template <typename TD, typename TS>
void im2col_rows(const tesk_compute_params *params, const im2col_shape &sh, const tesk_tensor *src1,
                 tesk_tensor *dst) {
    const int64_t CHW = sh.IC * sh.KH * sh.KW;
    const int64_t R = sh.N * sh.OH * sh.OW;
    // The rows are split into equal blocks, rounded up. For R=10 and nth=4, per=3 and the blocks
    // are [0,3), [3,6), [6,9), [9,10). When nth exceeds R, some threads get r0 >= R.
    const int64_t per = (R + params->nth - 1) / params->nth;
    const int64_t r0 = per * params->ith;
    const int64_t r1 = r0 + per < R ? r0 + per : R;
    TD *out = (TD *)dst->data;
    // A thread with no rows stops here. The bound r1 is clamped to R, so it can fall below r0.
    if (r0 >= r1) return;

    // For example, KW=3 with d0=2 spans 5 input columns.
    const int64_t reach = (sh.KW - 1) * sh.d0 + 1;  // input columns one window spans
    // Staging assumes positive stride and dilation, because windows sit at t*s0 and taps at kw*d0
    // in buf. Otherwise, or for windows wider than buf, the value-by-value form is used.
    if (reach > kSpanMax || sh.s0 < 1 || sh.d0 < 1) {
        im2col_rows_direct<TD, TS>(sh, src1, out, r0, r1);
        return;
    }
    // The windows of cnt neighbouring outputs span (cnt-1)*s0 + reach columns, which must not
    // exceed kSpanMax. For example, reach 3 and s0 2 give (4093)/2+1 = 2047, which is then capped
    // at 64.
    int64_t rows_pass = (kSpanMax - reach) / sh.s0 + 1;
    if (rows_pass > kRowsPerPass) rows_pass = kRowsPerPass;
    // The cnt staged rows of CHW values must fit kPassBytes. For example, CHW=2304 floats (9216
    // bytes) allows 28 rows. A row larger than the budget still gets one row per pass.
    const int64_t rows_in_cache = kPassBytes / (CHW * (int64_t)sizeof(TD));
    if (rows_pass > rows_in_cache) rows_pass = rows_in_cache > 0 ? rows_in_cache : 1;

    // This buffer holds one converted input stretch, with buf[0] being column w_lo.
    TD buf[kSpanMax];
    // Each pass stays inside one output row of one batch item, because cnt never exceeds OW - ow0.
    for (int64_t r = r0; r < r1;) {
        const int64_t n = r / (sh.OH * sh.OW);
        const int64_t oh = (r / sh.OW) % sh.OH;
        const int64_t ow0 = r % sh.OW;
        // cnt is the smallest of three limits: what is left of this output row, of the thread's
        // block, and of rows_pass.
        int64_t cnt = sh.OW - ow0;
        if (r1 - r < cnt) cnt = r1 - r;
        if (rows_pass < cnt) cnt = rows_pass;

        // Input columns [w_lo, w_hi) feed these rows; those outside the input read as 0.
        const int64_t w_lo = ow0 * sh.s0 - sh.p0;
        // This bound is exclusive: the start of the last window plus its reach. For ow0=0, cnt=4,
        // s0=2, p0=1 and reach=3, w_lo=-1 and w_hi=8, which is 9 columns = (4-1)*2+3. rows_pass
        // keeps w_hi - w_lo within kSpanMax.
        const int64_t w_hi = (ow0 + cnt - 1) * sh.s0 - sh.p0 + reach;
        // These clamp the stretch to real input columns. c_lo >= c_hi means every column is
        // padding.
        const int64_t c_lo = w_lo > 0 ? w_lo : 0;
        const int64_t c_hi = w_hi < sh.IW ? w_hi : sh.IW;

        // Consecutive output rows are CHW apart. Each (ic, kh) pair fills one KW-long run in each
        // of the cnt rows.
        TD *rows = out + r * CHW;
        for (int64_t ic = 0; ic < sh.IC; ic++) {
            const char *plane = (const char *)src1->data + n * sh.ofs_batch + ic * sh.ofs_channel;
            for (int64_t kh = 0; kh < sh.KH; kh++) {
                TD *first = rows + (ic * sh.KH + kh) * sh.KW;
                const int64_t iih = oh * sh.s1 + kh * sh.d1 - sh.p1;
                if (iih < 0 || iih >= sh.IH) {
                    // A kernel row outside the input zeroes its run in all cnt rows.
                    for (int64_t t = 0; t < cnt; t++) memset(first + t * CHW, 0, sizeof(TD) * (size_t)sh.KW);
                    continue;
                }
                const TS *src = (const TS *)(plane + iih * sh.ofs_row);
                // The whole stretch is padding, so buf is filled with zeros.
                if (c_lo >= c_hi) {
                    for (int64_t x = 0; x < w_hi - w_lo; x++) buf[x] = TD(0);
                } else {
                    // The stretch is filled in three parts: left padding, the converted input, and
                    // right padding, each indexed from w_lo.
                    for (int64_t x = w_lo; x < c_lo; x++) buf[x - w_lo] = TD(0);
                    convert_span(src + c_lo, buf + (c_lo - w_lo), c_hi - c_lo);
                    for (int64_t x = c_hi; x < w_hi; x++) buf[x - w_lo] = TD(0);
                }
                // This fast path serves dense three-wide kernels.
                if (sh.d0 == 1 && sh.KW == 3) {
                    copy_windows<3>(first, buf, cnt, CHW, sh.s0);
                } else {
                    for (int64_t t = 0; t < cnt; t++) {
                        TD *run = first + t * CHW;
                        // Window t starts s0 columns after window t-1, and its taps are d0 apart.
                        const TD *in = buf + t * sh.s0;
                        for (int64_t kw = 0; kw < sh.KW; kw++) run[kw] = in[kw * sh.d0];
                    }
                }
            }
        }
        r += cnt;
    }
}

}  // namespace

// ---- IM2COL -------------------------------------------------------------------------------

void tesk_compute_forward_im2col(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // kernel: extents only
    const tesk_tensor *src1 = dst->src[1];  // input
    const size_t nb10 = src1->nb[0];

    // An F16 result may come from F16 or F32 input, while an F32 result needs F32 input. The input
    // must be dense along ne[0], because the kernels index src[iiw] directly.
    if (dst->type == TESK_TYPE_F16) {
        TESK_ASSERT(src1->type == TESK_TYPE_F16 || src1->type == TESK_TYPE_F32);
        TESK_ASSERT(nb10 == tesk_type_size(src1->type));
    } else if (dst->type == TESK_TYPE_F32) {
        TESK_ASSERT(src1->type == TESK_TYPE_F32);
        TESK_ASSERT(nb10 == sizeof(float));
    } else {
        TESK_ABORT("fatal error");
    }

    im2col_shape sh;
    sh.s0 = tesk_get_op_params_i32(dst, 0);
    sh.s1 = tesk_get_op_params_i32(dst, 1);
    sh.p0 = tesk_get_op_params_i32(dst, 2);
    sh.p1 = tesk_get_op_params_i32(dst, 3);
    sh.d0 = tesk_get_op_params_i32(dst, 4);
    sh.d1 = tesk_get_op_params_i32(dst, 5);
    // Only the value 1 selects 2-D; any other value means 1-D.
    const bool is_2D = tesk_get_op_params_i32(dst, 6) == 1;
    if (!is_2D) {
        // The second-axis parameters are stored but mean nothing in one dimension.
        sh.s1 = 1;
        sh.p1 = 0;
        sh.d1 = 1;
    }

    // In ne order, 2-D input is [IW, IH, IC, N] and 1-D input is [IW, IC, N]. In 1-D the input row
    // iih is always 0, so ofs_row is multiplied by zero.
    sh.N = is_2D ? src1->ne[3] : src1->ne[2];
    sh.IC = is_2D ? src1->ne[2] : src1->ne[1];
    sh.IH = is_2D ? src1->ne[1] : 1;
    sh.IW = src1->ne[0];
    sh.KH = is_2D ? src0->ne[1] : 1;
    sh.KW = src0->ne[0];
    // The destination is [CHW, OW, OH, N] in ne order.
    sh.OH = is_2D ? dst->ne[2] : 1;
    sh.OW = dst->ne[1];
    sh.ofs_batch = is_2D ? src1->nb[3] : src1->nb[2];
    sh.ofs_channel = is_2D ? src1->nb[2] : src1->nb[1];
    sh.ofs_row = src1->nb[1];

    // The destination is written as one dense array of the shape the constructor gave it.
    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(dst->ne[0] == sh.IC * sh.KH * sh.KW);
    TESK_ASSERT(tesk_nelements(dst) == sh.N * sh.OH * sh.OW * dst->ne[0]);

    // Exactly three type pairs are dispatched. With F16 to F16, values are copied unchanged.
    if (dst->type == TESK_TYPE_F32) {
        im2col_rows<float, float>(params, sh, src1, dst);
    } else if (src1->type == TESK_TYPE_F32) {
        im2col_rows<tesk_fp16_t, float>(params, sh, src1, dst);
    } else {
        im2col_rows<tesk_fp16_t, tesk_fp16_t>(params, sh, src1, dst);
    }
}

// ---- IM2COL_BACK ----------------------------------------------------------------------------

void tesk_compute_forward_im2col_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];  // gradient of the IM2COL output
    const tesk_tensor *src1 = dst->src[1];  // kernel: extents only
    TESK_ASSERT(src0->type == TESK_TYPE_F32);
    TESK_ASSERT(src1->type == TESK_TYPE_F32 || src1->type == TESK_TYPE_F16);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    const size_t nb0 = dst->nb[0];
    TESK_ASSERT(nb0 == sizeof(float));

    const int32_t s0 = tesk_get_op_params_i32(dst, 0);
    const int32_t s1 = tesk_get_op_params_i32(dst, 1);
    const int32_t p0 = tesk_get_op_params_i32(dst, 2);
    const int32_t p1 = tesk_get_op_params_i32(dst, 3);
    const int32_t d0 = tesk_get_op_params_i32(dst, 4);
    const int32_t d1 = tesk_get_op_params_i32(dst, 5);
    const bool is_2D = tesk_get_op_params_i32(dst, 6) == 1;

    // The result has the shape of the IM2COL input and receives its gradient.
    const int64_t N = is_2D ? dst->ne[3] : dst->ne[2];
    const int64_t IC = is_2D ? dst->ne[2] : dst->ne[1];
    const int64_t IH = is_2D ? dst->ne[1] : 1;
    const int64_t IW = dst->ne[0];
    const int64_t KH = is_2D ? src1->ne[1] : 1;
    const int64_t KW = src1->ne[0];
    const int64_t OH = is_2D ? src0->ne[2] : 1;
    const int64_t OW = src0->ne[1];
    const size_t ofs_batch = is_2D ? dst->nb[3] : dst->nb[2];
    const size_t ofs_channel = is_2D ? dst->nb[2] : dst->nb[1];
    const int64_t CHW = IC * KH * KW;

    // The gradient is read as the dense array IM2COL writes.
    TESK_ASSERT(tesk_is_contiguous(src0));
    TESK_ASSERT(src0->ne[0] == CHW);
    TESK_ASSERT(tesk_nelements(src0) == N * OH * OW * CHW);
    // The strides are divisors below. s1 is checked only in 2-D, where it is used.
    TESK_ASSERT(s0 > 0 && (!is_2D || s1 > 0));

    const float *grad = (const float *)src0->data;
    for (int64_t n = 0; n < N; n++) {
        // Channels are dealt out round robin, so each thread writes whole planes that no other
        // thread touches, and no sums cross threads.
        for (int64_t ic = params->ith; ic < IC; ic += params->nth) {
            char *plane = (char *)dst->data + n * ofs_batch + ic * ofs_channel;
            for (int64_t iih = 0; iih < IH; iih++) {
                float *out = (float *)(plane + iih * dst->nb[1]);
                // Each input position gathers every tap that read it. Tap kh reads iih = oh*s1 +
                // kh*d1 - p1, so oh = (iih + p1 - kh*d1)/s1, which must divide exactly and fall in
                // [0, OH).
                for (int64_t iiw = 0; iiw < IW; iiw++) {
                    float g = 0.0f;
                    for (int64_t kh = 0; kh < KH; kh++) {
                        // In 1-D, KH is 1 and oh stays 0.
                        int64_t oh = 0;
                        if (is_2D) {
                            const int64_t th = iih + p1 - kh * d1;
                            if (th % s1 != 0) continue;
                            oh = th / s1;
                        }
                        if (oh < 0 || oh >= OH) continue;
                        for (int64_t kw = 0; kw < KW; kw++) {
                            // For example, iiw=3 with p0=1, s0=2 and d0=1: kw=0 gives ow=2, kw=1
                            // is skipped because 3 is odd, and kw=2 gives ow=1. Window 1 starts at
                            // column 1, so its tap 2 is column 3.
                            const int64_t tw = iiw + p0 - kw * d0;
                            if (tw % s0 != 0) continue;
                            const int64_t ow = tw / s0;
                            if (ow < 0 || ow >= OW) continue;
                            // This indexes the IM2COL layout: row (n, oh, ow) of CHW values, then
                            // channel, kh and kw.
                            g += grad[((n * OH + oh) * OW + ow) * CHW + ic * KH * KW + kh * KW + kw];
                        }
                    }
                    out[iiw] = g;
                }
            }
        }
    }
}

// ---- IM2COL_3D ------------------------------------------------------------------------------

namespace {

template <typename TD>
void im2col_3d_rows(const tesk_compute_params *params, const tesk_tensor *src0, const tesk_tensor *src1,
                    tesk_tensor *dst) {
    const int32_t s0 = tesk_get_op_params_i32(dst, 0);
    const int32_t s1 = tesk_get_op_params_i32(dst, 1);
    const int32_t s2 = tesk_get_op_params_i32(dst, 2);
    const int32_t p0 = tesk_get_op_params_i32(dst, 3);
    const int32_t p1 = tesk_get_op_params_i32(dst, 4);
    const int32_t p2 = tesk_get_op_params_i32(dst, 5);
    const int32_t d0 = tesk_get_op_params_i32(dst, 6);
    const int32_t d1 = tesk_get_op_params_i32(dst, 7);
    const int32_t d2 = tesk_get_op_params_i32(dst, 8);
    // The channel count comes from the op params because src1 packs N*IC into ne[3].
    const int64_t IC = tesk_get_op_params_i32(dst, 9);
    TESK_ASSERT(IC > 0);

    const int64_t KW = src0->ne[0], KH = src0->ne[1], KD = src0->ne[2];
    const int64_t IW = src1->ne[0], IH = src1->ne[1], ID = src1->ne[2];
    // N is derived by division, and the checks below confirm it divides both tensors consistently.
    const int64_t N = src1->ne[3] / IC;
    TESK_ASSERT(N > 0);
    const int64_t OD = dst->ne[3] / N;
    const int64_t OH = dst->ne[2];
    const int64_t OW = dst->ne[1];
    const int64_t K = IC * KD * KH * KW;

    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(dst->ne[0] == K);
    TESK_ASSERT(N * IC <= src1->ne[3] && N * OD == dst->ne[3]);

    TD *out = (TD *)dst->data;
    for (int64_t n = 0; n < N; n++) {
        for (int64_t od = 0; od < OD; od++) {
            for (int64_t oh = 0; oh < OH; oh++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    // Rows are ordered by batch, depth, height and width, each holding K values
                    // ordered by ic, kd, kh and kw.
                    TD *row = out + (((n * OD + od) * OH + oh) * OW + ow) * K;
                    // Every thread visits every row but writes only its own channels' blocks, so
                    // different threads never write the same value.
                    for (int64_t ic = params->ith; ic < IC; ic += params->nth) {
                        const char *plane = (const char *)src1->data + (n * IC + ic) * src1->nb[3];
                        TD *blk = row + ic * KD * KH * KW;
                        for (int64_t kd = 0; kd < KD; kd++) {
                            const int64_t iid = od * s2 + kd * d2 - p2;
                            for (int64_t kh = 0; kh < KH; kh++) {
                                TD *run = blk + (kd * KH + kh) * KW;
                                const int64_t iih = oh * s1 + kh * d1 - p1;
                                // A depth or height tap outside the input zeroes the whole KW run.
                                if (iid < 0 || iid >= ID || iih < 0 || iih >= IH) {
                                    memset(run, 0, sizeof(TD) * (size_t)KW);
                                    continue;
                                }
                                // The input is read as F32, which the caller checks.
                                const float *src =
                                    (const float *)(plane + iid * src1->nb[2] + iih * src1->nb[1]);
                                for (int64_t kw = 0; kw < KW; kw++) {
                                    const int64_t iiw = ow * s0 + kw * d0 - p0;
                                    run[kw] = (iiw < 0 || iiw >= IW) ? TD(0) : convert_to<TD>(src[iiw]);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

void tesk_compute_forward_im2col_3d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    // Only F16 and F32 results are supported, and both are built from F32 input.
    if (dst->type != TESK_TYPE_F16 && dst->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    const size_t nb10 = src1->nb[0];
    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(nb10 == sizeof(float));
    if (dst->type == TESK_TYPE_F16) {
        im2col_3d_rows<tesk_fp16_t>(params, src0, src1, dst);
    } else {
        im2col_3d_rows<float>(params, src0, src1, dst);
    }
}

// ---- COL2IM_1D --------------------------------------------------------------------------------

namespace {

// Each storage type is widened to float so the overlap-add sums in float.
template <typename T>
inline float widen(T x);
template <>
inline float widen<float>(float x) {
    return x;
}
template <>
inline float widen<tesk_fp16_t>(tesk_fp16_t x) {
    return TESK_CPU_FP16_TO_FP32(x);
}

// This wrapper gives BF16 its own widen and narrow specialisations. The BF16 tensor data is read
// and written through this type.
struct bf16_value {
    tesk_bf16_t bits;
};

// The float sum is rounded to the storage type once per output value.
template <typename T>
inline T narrow(float x);
template <>
inline float narrow<float>(float x) {
    return x;
}
template <>
inline tesk_fp16_t narrow<tesk_fp16_t>(float x) {
    return TESK_CPU_FP32_TO_FP16(x);
}
template <>
inline float widen<bf16_value>(bf16_value x) {
    return TESK_CPU_BF16_TO_FP32(x.bits);
}
template <>
inline bf16_value narrow<bf16_value>(float x) {
    return bf16_value{TESK_CPU_FP32_TO_BF16(x)};
}

template <typename T>
void col2im_rows(const tesk_compute_params *params, const tesk_tensor *src, tesk_tensor *dst) {
    const int64_t s0 = tesk_get_op_params_i32(dst, 0);
    const int64_t OC = tesk_get_op_params_i32(dst, 1);
    const int64_t p0 = tesk_get_op_params_i32(dst, 2);
    TESK_ASSERT(s0 > 0 && OC > 0);
    // Each column of src holds OC frames of K values, and src->ne[1] counts the T_ columns.
    const int64_t K = src->ne[0] / OC;
    const int64_t T_ = src->ne[1];
    const int64_t L = dst->ne[0];
    TESK_ASSERT(dst->ne[1] >= OC && tesk_nelements(dst) >= OC * L);

    const T *cols = (const T *)src->data;
    T *out = (T *)dst->data;
    // Output positions are split into blocks across threads, and each thread covers every channel
    // for its positions.
    const int64_t per = (L + params->nth - 1) / params->nth;
    const int64_t j0 = per * params->ith;
    const int64_t j1 = j0 + per < L ? j0 + per : L;
    for (int64_t c = 0; c < OC; c++) {
        for (int64_t j = j0; j < j1; j++) {
            // q is the position in padded coordinates, and frame t covers [t*s0, t*s0 + K). For
            // K=4, s0=2 and q=5, t0=1 and t1=2, which give offsets 3 and 1.
            const int64_t q = j + p0;
            int64_t t0 = (q - K + s0) / s0;
            // When q - K + s0 is negative, the division rounds toward zero, and clamping to frame
            // 0 sets the lower bound.
            if (t0 < 0) t0 = 0;
            int64_t t1 = q / s0;
            if (t1 > T_ - 1) t1 = T_ - 1;
            float sum = 0.0f;
            for (int64_t t = t0; t <= t1; t++) {
                const int64_t off = q - t * s0;
                // This check keeps any frame that does not cover q out of the sum.
                if (off < 0 || off >= K) continue;
                sum += widen<T>(cols[t * (K * OC) + c * K + off]);
            }
            // Channel c's signal occupies L consecutive values, and the checks above ensure dst
            // holds all OC of them.
            out[c * L + j] = narrow<T>(sum);
        }
    }
}

}  // namespace

void tesk_compute_forward_col2im_1d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    // Both tensors are indexed as dense arrays, and the sum is written back in the input's own
    // type.
    TESK_ASSERT(tesk_is_contiguous(src));
    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(dst->type == src->type);
    switch (src->type) {
        case TESK_TYPE_F32:
            col2im_rows<float>(params, src, dst);
            break;
        case TESK_TYPE_F16:
            col2im_rows<tesk_fp16_t>(params, src, dst);
            break;
        case TESK_TYPE_BF16:
            col2im_rows<bf16_value>(params, src, dst);
            break;
        default:
            TESK_ABORT("col2im_1d: unsupported type %d", (int)src->type);
    }
}
