// Forward substitution for lower-triangular systems (SOLVE_TRI) and the three
// kernels of the four-stream residual layer: the doubly normalised mixing
// matrix (DSV4_HC_COMB), folding the streams into one input (DSV4_HC_PRE) and
// spreading an output back over them (DSV4_HC_POST).
#include <math.h>

#include "ops-sequence.h"

using namespace tesk_seq_ops;

namespace {

// Number of residual streams; every hyper-connection kernel below asserts this count, and the
// mixing matrix is hc x hc.
constexpr int64_t hc = 4;           // residual streams
// Logits per token that COMB requires in both mixes and base; this kernel reads only entries 8
// through 23, the sixteen mixing logits.
constexpr int64_t hc_mix_dim = 24;  // hc * (hc + 2) logits per token

}  // namespace

// ---- triangular solve ------------------------------------------------------------------------

void tesk_compute_forward_solve_tri(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    if (src0->type != TESK_TYPE_F32 || src1->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    // Each matrix is n x n, with ne[0] indexing the column within a row, so arow[m] below is entry
    // (j, m).
    TESK_ASSERT(ne00 == ne01);
    TESK_ASSERT(ne0 == ne10);
    TESK_ASSERT(ne1 == ne11);
    TESK_ASSERT(ne02 == ne12 && ne12 == ne2);
    TESK_ASSERT(ne03 == ne13 && ne13 == ne3);
    // The equations of a matrix must match the rows of its right-hand side.
    TESK_ASSERT(ne01 == ne11);

    const int64_t n = ne01;
    const int64_t k = ne10;
    // Work is split by (right-hand column, matrix) pairs, and each pair's whole substitution runs
    // on one thread. The reads of dst rows m < j therefore only see values this thread already
    // wrote. Example: k=3, ne02=2 and p=4 give mat=1, col=1, i2=1, i3=0.
    const int64_t total = k * ne02 * ne03;
    int64_t p0, p1;
    thread_run(total, params->ith, params->nth, &p0, &p1);

    for (int64_t p = p0; p < p1; p++) {
        const int64_t mat = p / k;
        const int64_t col = p % k;
        const int64_t i2 = mat % ne02;
        const int64_t i3 = mat / ne02;
        // Rows are solved top-down because row j needs x_m for every m < j. Entries above the
        // diagonal are never read. A zero diagonal arow[j] yields inf or NaN without any check.
        for (int64_t j = 0; j < n; j++) {
            const float *arow = f32_at(src0, 0, j, i2, i3);
            float sum = 0.0f;
            for (int64_t m = 0; m < j; m++) sum += arow[m] * *f32_at(dst, col, m, i2, i3);
            *f32_at(dst, col, j, i2, i3) = (*f32_at(src1, col, j, i2, i3) - sum) / arow[j];
        }
    }
}

// ---- hyper-connections ------------------------------------------------------------------------

void tesk_compute_forward_dsv4_hc_comb(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *mixes = dst->src[0];
    const tesk_tensor *scale = dst->src[1];
    const tesk_tensor *base = dst->src[2];
    if (mixes->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    // eps is added to every softmax output and to every row and column divisor below, so no
    // divisor can be zero.
    const float eps = tesk_get_op_params_f32(dst, 0);
    // Number of normalisation rounds: one column pass first, then n_iter - 1 rounds of a row pass
    // followed by a column pass.
    const int32_t n_iter = tesk_get_op_params_i32(dst, 1);
    const int64_t n_tokens = mixes->ne[1];
    TESK_ASSERT(scale->type == TESK_TYPE_F32);
    TESK_ASSERT(base->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(mixes->ne[0] == hc_mix_dim);
    TESK_ASSERT(dst->ne[0] == hc);
    TESK_ASSERT(dst->ne[1] == hc);
    TESK_ASSERT(dst->ne[2] == n_tokens);
    TESK_ASSERT(scale->ne[0] >= 3);
    TESK_ASSERT(base->ne[0] == hc_mix_dim);
    TESK_ASSERT(n_iter > 0);

    // Only scale[2] is read here; it multiplies the mixing logits before the base logit is added.
    const float s2 = *f32_at(scale, 2);
    int64_t t0, t1;
    thread_run(n_tokens, params->ith, params->nth, &t0, &t1);

    // Each token builds its own 4x4 matrix on the stack, so tokens are independent across threads.
    for (int64_t t = t0; t < t1; t++) {
        float M[hc][hc];
        for (int64_t r = 0; r < hc; r++) {
            float z[hc];
            // Row-wise softmax. The row maximum is subtracted so exp cannot overflow, and exp runs
            // in double before narrowing. Adding eps afterwards keeps every entry at least eps
            // before normalising.
            float mx = -INFINITY;
            for (int64_t c = 0; c < hc; c++) {
                // Row r, column c reads logit 8 + 4r + c; for example r=1, c=2 gives index 14.
                const int64_t i = 8 + 4 * r + c;
                z[c] = s2 * *f32_at(mixes, i, t) + *f32_at(base, i);
                mx = z[c] > mx ? z[c] : mx;
            }
            float sum = 0.0f;
            for (int64_t c = 0; c < hc; c++) {
                M[r][c] = (float)exp((double)(z[c] - mx));
                sum += M[r][c];
            }
            for (int64_t c = 0; c < hc; c++) M[r][c] = M[r][c] / sum + eps;
        }
        // Divides each column by eps plus its sum, so each column sums to just under 1.
        auto normalise_columns = [&]() {
            for (int64_t c = 0; c < hc; c++) {
                float sum = 0.0f;
                for (int64_t r = 0; r < hc; r++) sum += M[r][c];
                const float d = eps + sum;
                for (int64_t r = 0; r < hc; r++) M[r][c] /= d;
            }
        };
        normalise_columns();
        // Alternating row and column passes (Sinkhorn-style) push M toward doubly stochastic. The
        // last pass is always a column pass, so the column sums end closest to 1.
        for (int32_t it = 1; it < n_iter; it++) {
            for (int64_t r = 0; r < hc; r++) {
                float sum = 0.0f;
                for (int64_t c = 0; c < hc; c++) sum += M[r][c];
                const float d = eps + sum;
                for (int64_t c = 0; c < hc; c++) M[r][c] /= d;
            }
            normalise_columns();
        }
        // Transposed store: dst ne[0] indexes column c and ne[1] indexes row r, so dst(c, r, t)
        // holds M[r][c].
        for (int64_t r = 0; r < hc; r++)
            for (int64_t c = 0; c < hc; c++) *f32_at(dst, c, r, t) = M[r][c];
    }
}

void tesk_compute_forward_dsv4_hc_pre(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *x = dst->src[0];
    const tesk_tensor *weights = dst->src[1];
    if (x->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const float scale = tesk_get_op_params_f32(dst, 0);
    // A nonzero flag selects per-element sigmoid gates; zero selects one weight per stream and
    // token.
    const bool gated = tesk_get_op_params_i32(dst, 1) != 0;
    const int64_t n_embd = x->ne[0];
    const int64_t n_tokens = x->ne[2];
    TESK_ASSERT(weights->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->ne[0] == n_embd);
    TESK_ASSERT(dst->ne[1] == n_tokens);
    // Four streams are read per output.
    TESK_ASSERT(x->ne[1] == hc);
    // Gated weights are full n_embd x hc x n_tokens logits, while ungated weights are hc scalars
    // per token.
    if (gated) {
        TESK_ASSERT(weights->ne[0] == n_embd);
        TESK_ASSERT(weights->ne[1] == hc);
        TESK_ASSERT(weights->ne[2] == n_tokens);
    } else {
        TESK_ASSERT(weights->ne[0] == hc);
        TESK_ASSERT(weights->ne[1] == n_tokens);
    }

    int64_t i0, i1;
    thread_run(n_embd * n_tokens, params->ith, params->nth, &i0, &i1);
    // One output element per index, with e varying fastest; for example n_embd=3 and idx=7 give
    // e=1, t=2.
    for (int64_t idx = i0; idx < i1; idx++) {
        const int64_t e = idx % n_embd;
        const int64_t t = idx / n_embd;
        float sum = 0.0f;
        // Gated mode multiplies each stream value by the sigmoid of its own logit. Ungated mode is
        // a plain weighted sum of the four streams. Both results are then multiplied by scale.
        if (gated) {
            for (int64_t j = 0; j < hc; j++)
                sum += *f32_at(x, e, j, t) * (1.0f / (1.0f + expf(-*f32_at(weights, e, j, t))));
        } else {
            for (int64_t j = 0; j < hc; j++) sum += *f32_at(weights, j, t) * *f32_at(x, e, j, t);
        }
        *f32_at(dst, e, t) = scale * sum;
    }
}

void tesk_compute_forward_dsv4_hc_post(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *x = dst->src[0];
    const tesk_tensor *residual = dst->src[1];
    const tesk_tensor *post = dst->src[2];
    // comb may be null; in that case each output stream takes only its own residual stream.
    const tesk_tensor *comb = dst->src[3];
    if (x->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    const int64_t n_embd = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    TESK_ASSERT(residual->type == TESK_TYPE_F32);
    TESK_ASSERT(post->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->type == TESK_TYPE_F32);
    TESK_ASSERT(dst->ne[0] == n_embd);
    TESK_ASSERT(dst->ne[1] == hc);
    TESK_ASSERT(dst->ne[2] == n_tokens);
    TESK_ASSERT(residual->ne[0] == n_embd);
    // Four residual streams are read per output.
    TESK_ASSERT(residual->ne[1] == hc);
    TESK_ASSERT(residual->ne[2] == n_tokens);
    TESK_ASSERT(post->ne[0] == hc);
    TESK_ASSERT(post->ne[1] == n_tokens);
    if (comb) {
        TESK_ASSERT(comb->type == TESK_TYPE_F32);
        TESK_ASSERT(comb->ne[0] == hc);
        TESK_ASSERT(comb->ne[1] == hc);
        TESK_ASSERT(comb->ne[2] == n_tokens);
    }

    int64_t i0, i1;
    // One index per (e, c, t), with e fastest, then stream c, then token. Example: n_embd=2 and
    // idx=11 give e=1, c=1, t=1.
    thread_run(n_embd * hc * n_tokens, params->ith, params->nth, &i0, &i1);
    for (int64_t idx = i0; idx < i1; idx++) {
        const int64_t e = idx % n_embd;
        const int64_t c = (idx / n_embd) % hc;
        const int64_t t = idx / (hc * n_embd);
        // Each output is x(e, t) scaled by the per-stream post weight, plus the mixed residual.
        float mixed;
        if (comb) {
            mixed = 0.0f;
            // Output stream c sums residual streams j weighted by comb(c, j, t). Given the COMB
            // layout, that weight is M[j][c], i.e. column c of the mixing matrix.
            for (int64_t j = 0; j < hc; j++) mixed += *f32_at(residual, e, j, t) * *f32_at(comb, c, j, t);
        } else {
            mixed = *f32_at(residual, e, c, t);
        }
        *f32_at(dst, e, c, t) = *f32_at(x, e, t) * *f32_at(post, c, t) + mixed;
    }
}
