// Kernels of the custom operations (the caller's function on every thread)
// and of the training nodes: cross-entropy loss and its gradient, AdamW and
// SGD steps. None of these is on a hot path, so they stay plain loops.
#include "ops-custom-loss.h"

#include <math.h>
#include <string.h>

#include "vec.h"

namespace {

// Row r of a tensor of rows ne[0] long, at the tensor's own strides.
inline char *row_ptr(const tesk_tensor *t, int64_t r) {
    // Splits the flat row number. Example: ne1 = 3, ne2 = 2, r = 7 gives i1 = 1, i2 = 0, i3 = 1.
    const int64_t i1 = r % t->ne[1];
    const int64_t i2 = (r / t->ne[1]) % t->ne[2];
    const int64_t i3 = r / (t->ne[1] * t->ne[2]);
    return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The contiguous run of rows of thread ith: ceil(nr / nth) rows each.
inline void row_range(int64_t nr, int ith, int nth, int64_t *ir0, int64_t *ir1) {
    // Example: nr = 5, nth = 2 gives dr = 3, so thread 0 takes [0,3) and thread 1 takes [3,5). A
    // thread past the end gets an empty range.
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t lo = dr * ith;
    *ir0 = lo < nr ? lo : nr;
    *ir1 = lo + dr < nr ? lo + dr : nr;
}

// Starting at -INFINITY, an empty row gives -inf. A NaN element fails the comparison and leaves m
// unchanged.
inline float row_max(const float *x, int64_t n) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; i++) m = x[i] > m ? x[i] : m;
    return m;
}

}  // namespace

// ---- custom operations ---------------------------------------------------------------------

void tesk_compute_forward_map_custom1(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_map_custom1_op_params p;
    // The callback and its user data are stored as raw bytes in op_params; memcpy reads them
    // without alignment requirements. Every thread calls the function with its own ith and nth,
    // and the function must split its work itself.
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], params->ith, params->nth, p.userdata);
}

void tesk_compute_forward_map_custom2(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_map_custom2_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
}

void tesk_compute_forward_map_custom3(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_map_custom3_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata);
}

void tesk_compute_forward_custom(const tesk_compute_params *params, tesk_tensor *dst) {
    tesk_custom_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    // Only dst is passed; the callback reaches any sources through dst itself.
    p.fun(dst, params->ith, params->nth, p.userdata);
}

// ---- cross-entropy loss ---------------------------------------------------------------------

void tesk_compute_forward_cross_entropy_loss(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    TESK_ASSERT(src1->type == TESK_TYPE_F32);
    TESK_ASSERT(src0->nb[0] == tesk_type_size(src0->type));
    TESK_ASSERT(src1->nb[0] == tesk_type_size(src1->type));
    TESK_ASSERT(tesk_are_same_shape(src0, src1));
    TESK_ASSERT(tesk_is_scalar(dst));
    TESK_ASSERT(dst->type == TESK_TYPE_F32);

    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = tesk_nrows(src0);
    // The workspace holds nth partial sums followed by one row of nc floats per thread.
    TESK_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    // nth per-thread sums, then one row buffer per thread.
    float *sums = (float *)params->wdata;
    float *st = sums + nth + (size_t)ith * nc;

    int64_t ir0, ir1;
    row_range(nr, ith, nth, &ir0, &ir1);

    float sum_thread = 0.0f;
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float *s0 = (const float *)row_ptr(src0, i1);
        const float *s1 = (const float *)row_ptr(src1, i1);
        // The row maximum is passed to the log-softmax so it can work with shifted values.
        const float max = row_max(s0, nc);
        const float lse = (float)tesk_vec_log_soft_max_f32(nc, st, s0, max);
        double sum = 0.0;
        for (int64_t j = 0; j < nc; j++) {
            // Each entry is weighted by its target value and summed in double, so that long rows
            // lose less precision.
            st[j] = (st[j] - lse) * s1[j];
            sum += (double)st[j];
        }
        sum_thread += (float)sum;
    }
    // Each thread publishes its partial sum. The barrier makes thread 0 wait until every sum is
    // written, so no thread may return before reaching it.
    sums[ith] = sum_thread;
    tesk_barrier(params->threadpool);

    if (ith == 0) {
        double total = 0.0;
        for (int t = 0; t < nth; t++) total += (double)sums[t];
        *(float *)dst->data = (float)(total * (-1.0 / (double)nr));
    }
}

void tesk_compute_forward_cross_entropy_loss_back(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *grad = dst->src[0];
    const tesk_tensor *src0f = dst->src[1];
    const tesk_tensor *src1f = dst->src[2];
    if (grad->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    TESK_ASSERT(tesk_is_contiguous(dst));
    TESK_ASSERT(tesk_is_contiguous(src0f));
    TESK_ASSERT(tesk_is_contiguous(src1f));
    TESK_ASSERT(tesk_is_contiguous(grad));
    TESK_ASSERT(tesk_are_same_shape(src0f, src1f) && tesk_are_same_shape(src0f, dst));
    // Rows are read and written as floats.
    TESK_ASSERT(src0f->type == TESK_TYPE_F32 && src1f->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);

    const int64_t nc = src0f->ne[0];
    const int64_t nr = tesk_nrows(src0f);
    // The upstream gradient is a scalar, shared evenly over the nr rows of the mean.
    const float d_by_nr = ((const float *)grad->data)[0] / (float)nr;

    int64_t ir0, ir1;
    row_range(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        float *ds0 = (float *)((char *)dst->data + i1 * dst->nb[1]);
        const float *s0 = (const float *)((const char *)src0f->data + i1 * src0f->nb[1]);
        const float *s1 = (const float *)((const char *)src1f->data + i1 * src1f->nb[1]);

        const float max = row_max(s0, nc);
        const double sum = tesk_vec_soft_max_f32(nc, ds0, s0, max);
        const float inv = (float)(1.0 / sum);
        // The softmax is normalised by its returned sum, minus the target, times the scaled
        // gradient. Example: probability 0.7, target 1, gradient 1, nr = 2 give -0.15.
        for (int64_t j = 0; j < nc; j++) ds0[j] = (ds0[j] * inv - s1[j]) * d_by_nr;
    }
}

// ---- optimizer steps ------------------------------------------------------------------------

void tesk_compute_forward_opt_step_adamw(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src0_grad = dst->src[1];
    const tesk_tensor *src0_grad_m = dst->src[2];
    const tesk_tensor *src0_grad_v = dst->src[3];
    const tesk_tensor *adamw_params = dst->src[4];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    TESK_ASSERT(tesk_are_same_shape(src0, src0_grad));
    TESK_ASSERT(tesk_are_same_shape(src0, src0_grad_m));
    TESK_ASSERT(tesk_are_same_shape(src0, src0_grad_v));
    // The seven parameters are read in order: alpha, beta1, beta2, eps, wd, beta1h, beta2h.
    TESK_ASSERT(tesk_nelements(adamw_params) == 7);
    const size_t nb00 = src0->nb[0];
    TESK_ASSERT(nb00 == sizeof(float));
    // Gradient and moments are read as floats at their own strides.
    TESK_ASSERT(src0_grad->type == TESK_TYPE_F32 && src0_grad_m->type == TESK_TYPE_F32 &&
                src0_grad_v->type == TESK_TYPE_F32 && adamw_params->type == TESK_TYPE_F32);

    const float *p = (const float *)adamw_params->data;
    const float alpha = p[0];
    const float beta1 = p[1];
    const float beta2 = p[2];
    const float eps = p[3];
    const float wd = p[4];
    const float beta1h = p[5];
    const float beta2h = p[6];
    // The decoupled weight-decay factor. Example: alpha = 0.01, wd = 0.1 gives 0.999.
    const float keep = 1.0f - alpha * wd;

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    row_range(tesk_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ir++) {
        float *w = (float *)row_ptr(src0, ir);
        const char *g = row_ptr(src0_grad, ir);
        char *m = row_ptr(src0_grad_m, ir);
        char *v = row_ptr(src0_grad_v, ir);
        for (int64_t i00 = 0; i00 < nc; i00++) {
            const float gi = *(const float *)(g + i00 * src0_grad->nb[0]);
            float *mi = (float *)(m + i00 * src0_grad_m->nb[0]);
            float *vi = (float *)(v + i00 * src0_grad_v->nb[0]);
            *mi = *mi * beta1 + gi * (1.0f - beta1);
            *vi = *vi * beta2 + gi * gi * (1.0f - beta2);
            // beta1h and beta2h are supplied factors that scale the moments before use; the
            // moments themselves are stored unscaled.
            const float mh = *mi * beta1h;
            const float vh = sqrtf(*vi * beta2h) + eps;
            // The weight row is indexed densely, which the nb00 check allows. Each row is updated
            // by exactly one thread.
            w[i00] = w[i00] * keep - alpha * mh / vh;
        }
    }
}

void tesk_compute_forward_opt_step_sgd(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src0_grad = dst->src[1];
    const tesk_tensor *sgd_params = dst->src[2];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error - sgd is F32 only");

    TESK_ASSERT(tesk_are_same_shape(src0, src0_grad));
    TESK_ASSERT(tesk_nelements(sgd_params) == 2);
    const size_t nb00 = src0->nb[0];
    TESK_ASSERT(nb00 == sizeof(float));
    TESK_ASSERT(src0_grad->type == TESK_TYPE_F32 && sgd_params->type == TESK_TYPE_F32);

    const float *p = (const float *)sgd_params->data;
    const float alpha = p[0];
    // p[0] is the step size and p[1] the weight decay. Example: alpha = 0.1, p[1] = 0.01 gives
    // keep = 0.999, so w = 2, g = 0.5 becomes 1.998 - 0.05 = 1.948.
    const float keep = 1.0f - alpha * p[1];

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    row_range(tesk_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ir++) {
        float *w = (float *)row_ptr(src0, ir);
        const char *g = row_ptr(src0_grad, ir);
        for (int64_t i00 = 0; i00 < nc; i00++) {
            w[i00] = w[i00] * keep - alpha * *(const float *)(g + i00 * src0_grad->nb[0]);
        }
    }
}
