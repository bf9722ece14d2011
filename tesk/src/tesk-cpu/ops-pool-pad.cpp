// Small shape-changing kernels: 1-D and 2-D pooling and the gradient of 2-D
// pooling, the type check in front of resampling, zero and circular padding,
// reflection padding of rows, cyclic shifts, ranges and sinusoidal timestep
// embeddings.
#include <float.h>

#include "ops-conv-pool-sort.h"

namespace {

inline const char *at(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline float read_f(const tesk_tensor *t, const char *p) {
    return t->type == TESK_TYPE_F16 ? TESK_CPU_FP16_TO_FP32(*(const tesk_fp16_t *)p) : *(const float *)p;
}

void check_pool_input(const tesk_tensor *src, int32_t kind) {
    if (kind < 0 || kind >= TESK_OP_POOL_COUNT) TESK_ABORT("fatal error");
    if (src->type != TESK_TYPE_F32 && src->type != TESK_TYPE_F16) TESK_ABORT("fatal error");
}

// Non-negative remainder: circular padding wraps any left pad.
inline int64_t wrap_mod(int64_t i, int64_t n) {
    const int64_t r = i % n;
    return r < 0 ? r + n : r;
}

// Adds n once below 0, subtracts it once at n or above.
inline int64_t wrap_once(int64_t i, int64_t n) {
    if (i < 0) return i + n;
    if (i >= n) return i - n;
    return i;
}

}  // namespace

// ---- pooling -----------------------------------------------------------------------------------

void tesk_compute_forward_pool_1d(const tesk_compute_params *params, tesk_tensor *dst) {
    // Only thread 0 computes, and the other threads return at once, so the whole op runs serially.
    if (params->ith != 0) return;
    const tesk_tensor *src = dst->src[0];
    const int32_t kind = tesk_get_op_params_i32(dst, 0);
    const int64_t k0 = tesk_get_op_params_i32(dst, 1);
    const int64_t s0 = tesk_get_op_params_i32(dst, 2);
    const int64_t p0 = tesk_get_op_params_i32(dst, 3);
    check_pool_input(src, kind);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);

    const int64_t ne00 = src->ne[0];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                float *out = (float *)at(dst, 0, i1, i2, i3);
                for (int64_t i = 0; i < dst->ne[0]; i++) {
                    // Window start in source coordinates. With stride 2 and pad 1, output 3 begins
                    // at source 5 and covers 5 .. 5 + k0 - 1.
                    const int64_t j0 = i * s0 - p0;
                    // Max starts at -FLT_MAX, so a window lying wholly in the padding yields
                    // -FLT_MAX; average starts at 0.
                    float value = kind == TESK_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                    int64_t count = 0;
                    for (int64_t m = 0; m < k0; m++) {
                        const int64_t j = j0 + m;
                        // Positions in the padding are skipped rather than read: they add nothing
                        // to the max or sum and are not counted.
                        if (j < 0 || j >= ne00) continue;
                        const float x = read_f(src, at(src, j, i1, i2, i3));
                        if (kind == TESK_OP_POOL_MAX) {
                            // The negated comparison also replaces the value when it is equal,
                            // which leaves the maximum unchanged.
                            if (!(value > x)) value = x;
                        } else {
                            value += x;
                        }
                        count++;
                    }
                    // Unlike the 2-D kernel, the average divides by in-range positions only: a
                    // window of 3 with one padded position averages 2 values.
                    if (kind == TESK_OP_POOL_AVG) value = count > 0 ? value / (float)count : 0.0f;
                    *(float *)((char *)out + i * dst->nb[0]) = value;
                }
            }
        }
    }
}

void tesk_compute_forward_pool_2d(const tesk_compute_params *params, tesk_tensor *dst) {
    // Serial like the 1-D kernel.
    if (params->ith != 0) return;
    const tesk_tensor *src = dst->src[0];
    const int32_t kind = tesk_get_op_params_i32(dst, 0);
    const int64_t k0 = tesk_get_op_params_i32(dst, 1), k1 = tesk_get_op_params_i32(dst, 2);
    const int64_t s0 = tesk_get_op_params_i32(dst, 3), s1 = tesk_get_op_params_i32(dst, 4);
    const int64_t p0 = tesk_get_op_params_i32(dst, 5), p1 = tesk_get_op_params_i32(dst, 6);
    check_pool_input(src, kind);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);

    const int64_t ne00 = src->ne[0], ne01 = src->ne[1];
    // Padding counts as zeros in the average: the divisor is the whole window.
    const float window = (float)(k0 * k1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t oy = 0; oy < dst->ne[1]; oy++) {
                for (int64_t ox = 0; ox < dst->ne[0]; ox++) {
                    // Top-left corner of the window in source coordinates; x runs along ne[0] with
                    // k0, s0, p0 and y along ne[1] with k1, s1, p1.
                    const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                    float value = kind == TESK_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                    for (int64_t ky = 0; ky < k1; ky++) {
                        const int64_t y = iy + ky;
                        if (y < 0 || y >= ne01) continue;
                        for (int64_t kx = 0; kx < k0; kx++) {
                            const int64_t x = ix + kx;
                            if (x < 0 || x >= ne00) continue;
                            const float v = read_f(src, at(src, x, y, i2, i3));
                            if (kind == TESK_OP_POOL_MAX) {
                                if (!(value > v)) value = v;
                            } else {
                                value += v;
                            }
                        }
                    }
                    // For example, a 3x3 window with 4 in-range values summing to 8 gives 8/9, not
                    // 2.
                    if (kind == TESK_OP_POOL_AVG) value /= window;
                    *(float *)at(dst, ox, oy, i2, i3) = value;
                }
            }
        }
    }
}

void tesk_compute_forward_pool_2d_back(const tesk_compute_params *params, tesk_tensor *dst) {
    // Serial, so the scatter-adds below never run on two threads at once.
    if (params->ith != 0) return;
    // src[0] is the output gradient (F32, pooled shape) and src[1] the forward input, used to find
    // each window's maximum.
    const tesk_tensor *grad = dst->src[0];
    const tesk_tensor *fwd = dst->src[1];
    const int32_t kind = tesk_get_op_params_i32(dst, 0);
    const int64_t k0 = tesk_get_op_params_i32(dst, 1), k1 = tesk_get_op_params_i32(dst, 2);
    const int64_t s0 = tesk_get_op_params_i32(dst, 3), s1 = tesk_get_op_params_i32(dst, 4);
    const int64_t p0 = tesk_get_op_params_i32(dst, 5), p1 = tesk_get_op_params_i32(dst, 6);
    if (kind != TESK_OP_POOL_MAX && kind != TESK_OP_POOL_AVG) TESK_ASSERT(false);
    if (grad->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    if (dst->type != TESK_TYPE_F32 && dst->type != TESK_TYPE_F16) TESK_ABORT("fatal error");
    if (fwd->type != TESK_TYPE_F32 && fwd->type != TESK_TYPE_F16) TESK_ABORT("fatal error");
    // The gradient is written into the forward input's shape and read from it.
    for (int k = 0; k < 4; k++) TESK_ASSERT(fwd->ne[k] == dst->ne[k]);
    TESK_ASSERT(grad->ne[2] == dst->ne[2] && grad->ne[3] == dst->ne[3]);

    const int64_t W = dst->ne[0], H = dst->ne[1];
    // Accumulates into dst. For F16 each addition is rounded back to half precision, so
    // contributions from overlapping windows lose precision step by step.
    auto add_to = [&](char *p, float g) {
        if (dst->type == TESK_TYPE_F16) {
            tesk_fp16_t *h = (tesk_fp16_t *)p;
            *h = TESK_CPU_FP32_TO_FP16(TESK_CPU_FP16_TO_FP32(*h) + g);
        } else {
            *(float *)p += g;
        }
    };
    // dst is zeroed element by element through its strides first, because every gradient below is
    // added, not stored.
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t y = 0; y < H; y++)
                for (int64_t x = 0; x < W; x++)
                    memset((char *)at(dst, x, y, i2, i3), 0, tesk_type_size(dst->type));

    const float window = (float)(k0 * k1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t oy = 0; oy < grad->ne[1]; oy++) {
                for (int64_t ox = 0; ox < grad->ne[0]; ox++) {
                    // Grad position (ox, oy) is mapped back through the same kernel, stride and
                    // padding as the forward pass, so these params must match it.
                    const float g = *(const float *)at(grad, ox, oy, i2, i3);
                    const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                    if (kind == TESK_OP_POOL_MAX) {
                        float best = -FLT_MAX;
                        int64_t bx = -1, by = -1;
                        for (int64_t ky = 0; ky < k1; ky++) {
                            const int64_t yy = iy + ky;
                            if (yy < 0 || yy >= H) continue;
                            for (int64_t kx = 0; kx < k0; kx++) {
                                const int64_t xx = ix + kx;
                                if (xx < 0 || xx >= W) continue;
                                const float v = read_f(fwd, at(fwd, xx, yy, i2, i3));
                                // The first of equal maxima keeps the gradient.
                                if (v <= best) continue;
                                best = v;
                                bx = xx;
                                by = yy;
                            }
                        }
                        // The whole gradient goes to the one position holding the maximum. A
                        // window entirely in the padding leaves bx at -1, and its gradient is
                        // dropped.
                        if (bx >= 0) add_to((char *)at(dst, bx, by, i2, i3), g);
                    } else {
                        // Each in-range position gets g / (k0 * k1); the shares that fall on
                        // padding are discarded, which matches the forward divisor.
                        const float share = g / window;
                        for (int64_t ky = 0; ky < k1; ky++) {
                            const int64_t yy = iy + ky;
                            if (yy < 0 || yy >= H) continue;
                            for (int64_t kx = 0; kx < k0; kx++) {
                                const int64_t xx = ix + kx;
                                if (xx < 0 || xx >= W) continue;
                                add_to((char *)at(dst, xx, yy, i2, i3), share);
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---- resampling entry -----------------------------------------------------------------------

void tesk_compute_forward_upscale(const tesk_compute_params *params, tesk_tensor *dst) {
    // Only F32 sources are dispatched; the resampling itself is done by the F32 kernel.
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    tesk_compute_forward_upscale_f32(params, dst);
}

// ---- padding ---------------------------------------------------------------------------------

void tesk_compute_forward_pad(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    if (src->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    // Rows of dst must be dense floats; src is read through its strides.
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    int32_t lp[4], rp[4];
    for (int k = 0; k < 4; k++) {
        // Params 0..7 hold (left, right) padding pairs for each of the four dimensions; param 8 is
        // the circular flag.
        lp[k] = tesk_get_op_params_i32(dst, 2 * k);
        rp[k] = tesk_get_op_params_i32(dst, 2 * k + 1);
    }
    const bool circular = tesk_get_op_params_i32(dst, 8) != 0;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    for (int64_t i2 = 0; i2 < ne2; i2++) {
        // Threads split the dimension-1 rows round robin: thread ith takes rows ith, ith + nth,
        // and so on.
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                for (int64_t i3 = 0; i3 < ne3; i3++) {
                    float *out = (float *)at(dst, i0, i1, i2, i3);
                    // Circular mode ignores the right pads and wraps every output back into the
                    // source. With a left pad of 1 on a source of 3, output 0 reads source 2 and
                    // output 4 reads source 0.
                    if (circular) {
                        *out = *(const float *)at(
                            src, wrap_mod(i0 - lp[0], src->ne[0]), wrap_mod(i1 - lp[1], src->ne[1]),
                            wrap_mod(i2 - lp[2], src->ne[2]), wrap_mod(i3 - lp[3], src->ne[3]));
                        continue;
                    }
                    // Zero mode copies where the index lies between the left and right pad in
                    // every dimension and writes 0 elsewhere, so dst is expected to be src plus
                    // both pads in each dimension.
                    const bool inside = i0 >= lp[0] && i0 < ne0 - rp[0] && i1 >= lp[1] && i1 < ne1 - rp[1] &&
                                        i2 >= lp[2] && i2 < ne2 - rp[2] && i3 >= lp[3] && i3 < ne3 - rp[3];
                    *out = inside ? *(const float *)at(src, i0 - lp[0], i1 - lp[1], i2 - lp[2], i3 - lp[3])
                                  : 0.0f;
                }
            }
        }
    }
}

void tesk_compute_forward_pad_reflect_1d(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    TESK_ASSERT(src->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    // Left and right pad widths along dimension 0.
    const int64_t p0 = tesk_get_op_params_i32(dst, 0);
    const int64_t p1 = tesk_get_op_params_i32(dst, 1);
    const int64_t ne00 = src->ne[0], ne0 = dst->ne[0];
    // A reflection reaches at most one row back from either edge.
    TESK_ASSERT(p0 >= 0 && p1 >= 0 && p0 < ne00 && p1 < ne00 && ne0 == ne00 + p0 + p1);
    TESK_ASSERT(dst->nb[0] == sizeof(float));

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            // Rows of dimension 1 are split round robin among threads, and each row is padded
            // independently.
            for (int64_t i1 = params->ith; i1 < dst->ne[1]; i1 += params->nth) {
                float *out = (float *)at(dst, 0, i1, i2, i3);
                const char *in = at(src, 0, i1, i2, i3);
                // The source row is copied into the middle first, because both reflections below
                // read back from out rather than from src.
                for (int64_t i = 0; i < ne00; i++) out[p0 + i] = *(const float *)(in + i * src->nb[0]);
                // Mirrors without repeating the edge element: with p0 = 2, the row a b c d becomes
                // c b a b c d.
                for (int64_t i = 1; i <= p0; i++) out[p0 - i] = out[p0 + i];
                // r is the index of the last copied source element; the right side mirrors around
                // it the same way.
                const int64_t r = ne0 - p1 - 1;
                for (int64_t i = 1; i <= p1; i++) out[r + i] = out[r - i];
            }
        }
    }
}

// ---- cyclic shifts -------------------------------------------------------------------------

void tesk_compute_forward_roll(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    if (src->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(src->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    int32_t shift[4];
    for (int k = 0; k < 4; k++) {
        shift[k] = tesk_get_op_params_i32(dst, k);
        // Each shift must satisfy |shift| < size, which keeps the single correction in wrap_once
        // sufficient.
        TESK_ASSERT(shift[k] < src->ne[k] && -shift[k] < src->ne[k]);
    }
    const int64_t ne00 = src->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t rows = ne1 * ne2 * dst->ne[3];
    // Rows are split into contiguous ranges of per rows, with per = (rows + nth) / nth, so the
    // last threads may get fewer rows or none.
    const int64_t per = (rows + params->nth) / params->nth;
    const int64_t r0 = per * params->ith;
    const int64_t r1 = r0 + per < rows ? r0 + per : rows;
    // Source column at which each output row starts. With shift 1 on a row of 4, s = 3 and a b c d
    // becomes d a b c.
    const int64_t s = wrap_once(-(int64_t)shift[0], ne00);

    for (int64_t r = r0; r < r1; r++) {
        // Flat row r is decomposed into (i1, i2, i3) with i1 fastest.
        const int64_t i3 = r / (ne1 * ne2), i2 = (r / ne1) % ne2, i1 = r % ne1;
        // The outer dimensions are rolled by choosing which source row to read, wrapped once.
        const float *in =
            (const float *)at(src, 0, wrap_once(i1 - shift[1], src->ne[1]),
                              wrap_once(i2 - shift[2], src->ne[2]), wrap_once(i3 - shift[3], src->ne[3]));
        float *out = (float *)at(dst, 0, i1, i2, i3);
        // Two copies rotate the row: first the source tail from s onward, then the head up to s.
        memcpy(out, in + s, (size_t)(ne00 - s) * sizeof(float));
        memcpy(out + (ne00 - s), in, (size_t)s * sizeof(float));
    }
}

// ---- ranges and timestep embeddings --------------------------------------------------------

void tesk_compute_forward_arange(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    const float start = tesk_get_op_params_f32(dst, 0);
    const float stop = tesk_get_op_params_f32(dst, 1);
    const float step = tesk_get_op_params_f32(dst, 2);
    // Element count from the params, rounded up. Start 0, stop 1, step 0.3 gives ceil(3.33) = 4,
    // values 0, 0.3, 0.6, 0.9; dst must hold exactly that many.
    const int64_t steps = (int64_t)ceilf((stop - start) / step);
    TESK_ASSERT(dst->nb[0] == sizeof(float));
    TESK_ASSERT(tesk_nelements(dst) == steps);
    float *out = (float *)dst->data;
    // Each value is computed from its index rather than by repeated addition, so rounding errors
    // do not accumulate; threads take indices round robin.
    for (int64_t i = params->ith; i < steps; i += params->nth) {
#if defined(__FMA__)
        // Computes i * step + start with a single rounding.
        out[i] = fmaf((float)i, step, start);
#else
        // Here the product is rounded on its own before start is added.
        out[i] = start + tesk_cpu_mul_unfused((float)i, step);
#endif
    }
}

// Each element of the 1-D src is a timestep t. Row i of dst receives cos of t times a frequency in
// its first half and sin of the same argument in its second half.
void tesk_compute_forward_timestep_embedding(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src = dst->src[0];
    if (src->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    TESK_ASSERT(src->nb[0] == sizeof(float));
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && dst->nb[0] == sizeof(float));
    const int dim = tesk_get_op_params_i32(dst, 0);
    const int max_period = tesk_get_op_params_i32(dst, 1);
    const int half = dim / 2;
    TESK_ASSERT(dst->ne[0] == dim);
    // With e = -ln(max_period) * j / half, the frequency exp(e) equals max_period^(-j/half): it is
    // 1 at j = 0 and falls toward 1/max_period.
    const float neg_log_period = -logf((float)max_period);
    for (int64_t i = 0; i < src->ne[0]; i++) {
        const float t = *(const float *)((const char *)src->data + i * src->nb[0]);
        float *out = (float *)((char *)dst->data + i * dst->nb[1]);
        // Within each row, threads take frequency indices round robin; every thread walks all
        // rows.
        for (int64_t j = params->ith; j < half; j += params->nth) {
            const float e = tesk_cpu_mul_unfused(neg_log_period, (float)j) / (float)half;
            const float freq = (float)exp((double)e);
            const float arg = freq * t;
            out[j] = cosf(arg);
            out[j + half] = sinf(arg);
        }
        // For odd dim the last column has no pair, and only thread 0 zeroes it so the write
        // happens once.
        if (dim % 2 != 0 && params->ith == 0) out[2 * half] = 0.0f;
    }
}
