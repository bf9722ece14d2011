// Gradient graphs: every differentiable operation family computed on the CPU
// against central finite differences of the forward graph, accumulation of a
// tensor used twice (with and without accumulators), loss seeding, and the
// operations the builder refuses.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "tesk-impl.h"

namespace {

using kt::get_f;
using kt::set_f;

// How a parameter is filled: values in [lo, hi), optionally with a random sign
// (keeps kinks of abs/relu/max out of the finite-difference step).
struct ParamSpec {
    // Shape in elements for each of the four dimensions. It goes straight to tesk_new_tensor with
    // rank 4, so unused trailing dimensions must be 1.
    int64_t ne[4];
    // Values are drawn from [lo, hi), and random_sign then negates about half of them. With
    // M43_AWAY every magnitude is at least 0.3, far beyond the step h = 4e-3, so x0 - h and x0 + h
    // always lie on the same side of zero.
    float lo = -1.0f;
    float hi = 1.0f;
    bool random_sign = false;
};

// Everything a loss builder needs: the context, the parameters in the order of GradCase::params,
// and the shared generator, so constants made inside a lambda are fixed by the seed.
struct Net {
    tesk_context *ctx;
    std::vector<tesk_tensor *> params;
    // Points at the generator on check_against_finite_differences' stack, so a Net must not
    // outlive that call.
    std::mt19937 *rng;

    // sum(y * c) with a fixed random c: every element of y gets its own weight.
    tesk_tensor *weighted_sum(tesk_tensor *y) {
        // c has y's full shape and is not a parameter, so it gets no gradient. Because every
        // element has its own random weight, d loss / d y_i = c_i. A gradient sent to the wrong
        // element then shows up, which a plain sum with all weights 1 could hide.
        tesk_tensor *c = tesk_new_tensor(ctx, TESK_TYPE_F32, 4, y->ne);
        kt::fill_uniform(c, *rng, -1.0f, 1.0f);
        return tesk_sum(ctx, tesk_mul(ctx, y, c));
    }
    // A non-parameter tensor filled from the shared generator. It serves as cpy destination,
    // repeat target shape, im2col kernel and cross-entropy label logits.
    tesk_tensor *constant(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, float lo = -1.0f,
                          float hi = 1.0f) {
        tesk_tensor *t = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, ne0, ne1, ne2, ne3);
        kt::fill_uniform(t, *rng, lo, hi);
        return t;
    }
};

// A named case: parameters are created in order as p0, p1, ..., and loss builds a scalar from them
// through Net.
struct GradCase {
    const char *name;
    std::vector<ParamSpec> params;
    std::function<tesk_tensor *(Net &)> loss;
};

// Reruns the forward-only graph on 2 threads and reads the scalar loss. EXPECT rather than ASSERT
// lets a failed run continue with whatever value the loss tensor holds.
float loss_value(tesk_cgraph *gf, tesk_tensor *loss) {
    EXPECT_EQ(kt::run(gf, 2), TESK_STATUS_SUCCESS);
    return get_f(loss, 0);
}

// Builds the parameters, the loss, a forward-only graph gf and a gradient graph gb, and runs gb
// once. Each parameter element's analytic gradient is then compared with the central difference
// (f(x+h) - f(x-h)) / 2h taken on gf.
void check_against_finite_differences(const GradCase &gc) {
    SCOPED_TRACE(gc.name);
    kt::Ctx ctx(16);
    // A fixed seed makes the parameter and constant values, and so any failure, repeat on every
    // run.
    std::mt19937 rng(1234);
    Net net{ctx, {}, &rng};
    for (size_t k = 0; k < gc.params.size(); k++) {
        const ParamSpec &ps = gc.params[k];
        tesk_tensor *p = tesk_new_tensor(ctx, TESK_TYPE_F32, 4, ps.ne);
        kt::fill_uniform(p, rng, ps.lo, ps.hi);
        if (ps.random_sign) {
            for (int64_t i = 0; i < tesk_nelements(p); i++) {
                // Flips the sign in place through the data pointer, after the uniform fill and
                // before the tensor is marked as a parameter.
                if (rng() & 1) tesk_get_data_f32(p)[i] = -tesk_get_data_f32(p)[i];
            }
        }
        tesk_set_param(p);
        // The names p0, p1, ... are what failure messages print, and they also feed the "grad for"
        // names of the gradients.
        tesk_format_name(p, "p%zu", k);
        net.params.push_back(p);
    }
    tesk_tensor *loss = gc.loss(net);
    tesk_set_loss(loss);

    // Built without gradient slots, so each finite-difference rerun computes only the forward
    // nodes and leaves gb's gradient tensors alone.
    tesk_cgraph *gf = tesk_new_graph_sized(ctx, 1024, false);
    tesk_build_forward_expand(gf, loss);
    // Must be created with gradient slots. MissingParametersOrLoss shows that
    // tesk_build_backward_expand stops on a graph without them.
    tesk_cgraph *gb = tesk_new_graph_sized(ctx, 1024, true);
    tesk_build_forward_expand(gb, loss);
    // The forward node count, taken so the next check can confirm that the backward expansion
    // added nodes.
    const int n_forward = tesk_graph_n_nodes(gb);
    tesk_build_backward_expand(ctx, gb, nullptr);
    EXPECT_GT(tesk_graph_n_nodes(gb), n_forward);
    // Reset seeds the loss gradient with 1 before the run, as LossSeedAndNodesWithoutGradient
    // checks. Only after that does gb produce d loss / d p.
    tesk_graph_reset(gb);
    ASSERT_EQ(kt::run(gb, 2), TESK_STATUS_SUCCESS);

    for (tesk_tensor *p : net.params) {
        tesk_tensor *g = tesk_graph_get_grad(gb, p);
        ASSERT_NE(g, nullptr) << p->name;
        ASSERT_TRUE(tesk_are_same_shape(g, p)) << p->name;
        float *x = tesk_get_data_f32(p);
        for (int64_t i = 0; i < tesk_nelements(p); i++) {
            int64_t c[4];
            // Turns the flat index i into p's four coordinates, and g is read at those
            // coordinates. x[i] itself uses the flat index into p's freshly allocated data.
            kt::coords(p, i, c);
            const float analytic = get_f(g, c[0], c[1], c[2], c[3]);
            const float x0 = x[i];
            // Central differences err by O(h^2) on smooth functions. Float rounding adds about
            // 1e-7 / 8e-3, roughly 1e-5 for a loss near 1, which is far below the tolerance.
            const float h = 4e-3f;
            x[i] = x0 + h;
            const float fp = loss_value(gf, loss);
            x[i] = x0 - h;
            const float fm = loss_value(gf, loss);
            // Restores the element so later elements and parameters are differenced around the
            // original point, not a shifted one.
            x[i] = x0;
            const float numeric = (fp - fm) / (2.0f * h);
            // Absolute 1e-2 plus 1% of the numeric value. For numeric = 3.0 the analytic value may
            // differ by up to 0.04.
            EXPECT_NEAR(analytic, numeric, 1e-2f + 1e-2f * fabsf(numeric)) << p->name << " element " << i;
        }
    }
}

// A 4 x 3 matrix (ne0 = 4 per row, 3 rows) with values in [-1, 1).
const ParamSpec M43{{4, 3, 1, 1}};
// Values in [0.5, 2) keep sqrt, log and the divisor away from zero, where their derivatives blow
// up.
const ParamSpec M43_POS{{4, 3, 1, 1}, 0.5f, 2.0f};
// Magnitudes in [0.3, 1) with a random sign, for the operations with a kink at zero.
const ParamSpec M43_AWAY{{4, 3, 1, 1}, 0.3f, 1.0f, true};

// Most cases feed the operation into weighted_sum. sum_direct and cross_entropy_loss already yield
// a scalar.
std::vector<GradCase> grad_cases() {
    return {
        {"dup", {M43}, [](Net &n) { return n.weighted_sum(tesk_dup(n.ctx, n.params[0])); }},
        {"add", {M43, M43}, [](Net &n) { return n.weighted_sum(tesk_add(n.ctx, n.params[0], n.params[1])); }},
        {"add_broadcast_bias_row",
         {M43, {{4, 1, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_add(n.ctx, n.params[0], n.params[1])); }},
        {"add1_scalar",
         {M43, {{1, 1, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_add1(n.ctx, n.params[0], n.params[1])); }},
        {"acc",
         {{{6, 4, 1, 1}}, {{2, 3, 1, 1}}},
         [](Net &n) {
             // Adds the 2 x 3 params[1] into a view of a with a's strides at a byte offset of 3
             // floats, i.e. columns 3..4 of rows 0..2. Both operands receive gradients: a
             // everywhere, params[1] from that block.
             tesk_tensor *a = n.params[0];
             return n.weighted_sum(
                 tesk_acc(n.ctx, a, n.params[1], a->nb[1], a->nb[2], a->nb[3], 3 * sizeof(float)));
         }},
        {"sub", {M43, M43}, [](Net &n) { return n.weighted_sum(tesk_sub(n.ctx, n.params[0], n.params[1])); }},
        {"mul", {M43, M43}, [](Net &n) { return n.weighted_sum(tesk_mul(n.ctx, n.params[0], n.params[1])); }},
        {"mul_broadcast",
         {M43, {{4, 1, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_mul(n.ctx, n.params[0], n.params[1])); }},
        {"div",
         {M43, M43_POS},
         [](Net &n) { return n.weighted_sum(tesk_div(n.ctx, n.params[0], n.params[1])); }},
        {"sqr", {M43}, [](Net &n) { return n.weighted_sum(tesk_sqr(n.ctx, n.params[0])); }},
        {"sqrt", {M43_POS}, [](Net &n) { return n.weighted_sum(tesk_sqrt(n.ctx, n.params[0])); }},
        {"log", {M43_POS}, [](Net &n) { return n.weighted_sum(tesk_log(n.ctx, n.params[0])); }},
        {"sin", {M43}, [](Net &n) { return n.weighted_sum(tesk_sin(n.ctx, n.params[0])); }},
        {"cos", {M43}, [](Net &n) { return n.weighted_sum(tesk_cos(n.ctx, n.params[0])); }},
        {"sum_direct", {M43}, [](Net &n) { return tesk_sum(n.ctx, tesk_sqr(n.ctx, n.params[0])); }},
        {"sum_rows", {M43}, [](Net &n) { return n.weighted_sum(tesk_sum_rows(n.ctx, n.params[0])); }},
        {"mean", {M43}, [](Net &n) { return n.weighted_sum(tesk_mean(n.ctx, n.params[0])); }},
        {"repeat",
         {{{4, 1, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_repeat(n.ctx, n.params[0], n.constant(4, 3, 2))); }},
        {"repeat_back",
         {{{4, 6, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_repeat_back(n.ctx, n.params[0], n.constant(4, 2))); }},
        {"rms_norm",
         {{{5, 3, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_rms_norm(n.ctx, n.params[0], 1e-5f)); }},
        {"mul_mat",
         {{{5, 3, 1, 1}}, {{5, 4, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_mul_mat(n.ctx, n.params[0], n.params[1])); }},
        {"mul_mat_broadcast_batches",
         {{{3, 2, 2, 1}}, {{3, 4, 6, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_mul_mat(n.ctx, n.params[0], n.params[1])); }},
        {"scale",
         {M43},
         [](Net &n) { return n.weighted_sum(tesk_scale_bias(n.ctx, n.params[0], -0.7f, 3.0f)); }},
        {"set",
         {{{6, 4, 1, 1}}, {{2, 3, 1, 1}}},
         [](Net &n) {
             // Writes the 2 x 3 params[1] over columns 2..3 of rows 0..2 of a. Those elements of
             // the result no longer depend on a, so a's gradient there must come out as 0.
             tesk_tensor *a = n.params[0];
             return n.weighted_sum(
                 tesk_set(n.ctx, a, n.params[1], a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float)));
         }},
        {"cpy", {M43}, [](Net &n) { return n.weighted_sum(tesk_cpy(n.ctx, n.params[0], n.constant(12))); }},
        {"cont_transpose",
         {M43},
         [](Net &n) { return n.weighted_sum(tesk_cont(n.ctx, tesk_transpose(n.ctx, n.params[0]))); }},
        {"reshape",
         {{{6, 2, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_sqr(n.ctx, tesk_reshape_2d(n.ctx, n.params[0], 4, 3))); }},
        {"view_twice",
         {{{6, 4, 1, 1}}},
         [](Net &n) {
             // v1 covers columns 1..3 of rows 0..1, and v2 covers columns 2..3 of rows 1..3. They
             // overlap at row 1, columns 2..3, where both views' contributions must add up.
             tesk_tensor *a = n.params[0];
             tesk_tensor *v1 = tesk_view_2d(n.ctx, a, 3, 2, a->nb[1], 1 * sizeof(float));
             tesk_tensor *v2 = tesk_view_2d(n.ctx, a, 2, 3, a->nb[1], a->nb[1] + 2 * sizeof(float));
             return tesk_add(n.ctx, n.weighted_sum(tesk_cont(n.ctx, v1)),
                             n.weighted_sum(tesk_cont(n.ctx, v2)));
         }},
        {"permute",
         {{{2, 3, 4, 1}}},
         [](Net &n) {
             // cont materialises the permuted 2 x 3 x 4 layout, so the gradient has to be permuted
             // back to the parameter's axes.
             return n.weighted_sum(tesk_cont(n.ctx, tesk_permute(n.ctx, n.params[0], 2, 0, 1, 3)));
         }},
        {"get_rows_repeated_index",
         {{{4, 5, 1, 1}}},
         [](Net &n) {
             // Row 3 is gathered twice, so its gradient is the sum of two weight rows. Rows 2 and
             // 4 are never gathered and get zero.
             tesk_tensor *idx = tesk_new_tensor_1d(n.ctx, TESK_TYPE_I32, 4);
             const int32_t rows[4] = {3, 0, 3, 1};
             memcpy(idx->data, rows, sizeof(rows));
             return n.weighted_sum(tesk_get_rows(n.ctx, n.params[0], idx));
         }},
        {"diag_mask_inf_soft_max",
         {{{4, 4, 1, 1}}},
         [](Net &n) {
             // With n_past 0 the elements above the diagonal become -inf, and softmax turns them
             // into 0. Those inputs must get a zero gradient, which the finite difference also
             // gives because -inf stays -inf.
             return n.weighted_sum(tesk_soft_max(n.ctx, tesk_diag_mask_inf(n.ctx, n.params[0], 0)));
         }},
        {"diag_mask_zero",
         {{{4, 4, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_diag_mask_zero(n.ctx, n.params[0], 1)); }},
        {"soft_max_ext_scaled",
         {{{5, 3, 1, 1}}},
         [](Net &n) { return n.weighted_sum(tesk_soft_max_ext(n.ctx, n.params[0], nullptr, 0.8f, 0.0f)); }},
        {"rope",
         {{{8, 2, 3, 1}}},
         [](Net &n) {
             // One position for each of the 3 slices along ne2, and 8 rotated dimensions, equal to
             // the row length.
             tesk_tensor *pos = tesk_new_tensor_1d(n.ctx, TESK_TYPE_I32, 3);
             const int32_t p[3] = {0, 5, 17};
             memcpy(pos->data, p, sizeof(p));
             return n.weighted_sum(tesk_rope(n.ctx, n.params[0], pos, 8, TESK_ROPE_TYPE_NORMAL));
         }},
        {"im2col_1d",
         {{{7, 2, 1, 1}}},
         [](Net &n) {
             // The kernel is a non-parameter constant, so only the parameter input is checked.
             tesk_tensor *kernel = n.constant(3, 2);
             return n.weighted_sum(
                 tesk_im2col(n.ctx, kernel, n.params[0], 2, 0, 1, 0, 1, 0, false, TESK_TYPE_F32));
         }},
        {"pool_2d_avg",
         {{{6, 4, 2, 1}}},
         [](Net &n) {
             return n.weighted_sum(
                 tesk_pool_2d(n.ctx, n.params[0], TESK_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f));
         }},
        {"pool_2d_max",
         {{{6, 4, 1, 1}}},
         [](Net &n) {
             // Only the largest element in each window should receive gradient. Continuous random
             // values make ties unlikely.
             return n.weighted_sum(
                 tesk_pool_2d(n.ctx, n.params[0], TESK_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f));
         }},
        {"abs", {M43_AWAY}, [](Net &n) { return n.weighted_sum(tesk_abs(n.ctx, n.params[0])); }},
        {"sgn_step_pass_nothing",
         {M43_AWAY},
         [](Net &n) {
             // sgn and step have zero derivative away from zero, so adding x makes the whole
             // gradient equal c. M43_AWAY keeps x0 ± h away from the jump.
             tesk_tensor *x = n.params[0];
             tesk_tensor *y = tesk_add(n.ctx, tesk_sgn(n.ctx, x), tesk_step(n.ctx, x));
             return n.weighted_sum(tesk_add(n.ctx, x, y));
         }},
        {"neg", {M43}, [](Net &n) { return n.weighted_sum(tesk_neg(n.ctx, n.params[0])); }},
        {"relu", {M43_AWAY}, [](Net &n) { return n.weighted_sum(tesk_relu(n.ctx, n.params[0])); }},
        {"silu", {M43}, [](Net &n) { return n.weighted_sum(tesk_silu(n.ctx, n.params[0])); }},
        {"exp", {M43}, [](Net &n) { return n.weighted_sum(tesk_exp(n.ctx, n.params[0])); }},
        {"expm1", {M43}, [](Net &n) { return n.weighted_sum(tesk_expm1(n.ctx, n.params[0])); }},
        {"softplus", {M43}, [](Net &n) { return n.weighted_sum(tesk_softplus(n.ctx, n.params[0])); }},
        {"swiglu_split",
         {M43, M43},
         [](Net &n) { return n.weighted_sum(tesk_swiglu_split(n.ctx, n.params[0], n.params[1])); }},
        {"cross_entropy_loss",
         {{{5, 3, 1, 1}}},
         [](Net &n) {
             // A softmax of constant logits makes each label row a distribution. Labels get no
             // gradient; the refused cases show that a parameter label stops the builder.
             tesk_tensor *labels = tesk_soft_max(n.ctx, n.constant(5, 3));
             return tesk_cross_entropy_loss(n.ctx, n.params[0], labels);
         }},
        {"chain_and_reuse",
         {M43, {{4, 2, 1, 1}}},
         [](Net &n) {
             // x feeds two branches and a matrix product: contributions add up.
             tesk_tensor *x = n.params[0];
             // x reaches the loss through sqr, sin and silu. h (4 x 3) multiplies params[1] (4 x
             // 2) over the shared ne0 = 4.
             tesk_tensor *h = tesk_add(n.ctx, tesk_sqr(n.ctx, x), tesk_sin(n.ctx, x));
             tesk_tensor *y = tesk_mul_mat(n.ctx, h, n.params[1]);
             return tesk_add(n.ctx, n.weighted_sum(y), n.weighted_sum(tesk_silu(n.ctx, x)));
         }},
    };
}

// One test for all cases. The SCOPED_TRACE inside names the failing one.
TEST(Backward, GradientsMatchFiniteDifferences) {
    for (const GradCase &gc : grad_cases()) check_against_finite_differences(gc);
}

// y = x + x: the first contribution takes y's gradient itself, the second adds
// the two; with an accumulator both are in-place adds into it.
TEST(Backward, TensorUsedTwiceAccumulates) {
    // Both variants build the same y = x + x; only the per-node accumulator array differs.
    for (bool with_acc : {false, true}) {
        SCOPED_TRACE(with_acc ? "accumulator" : "plain");
        kt::Ctx ctx(4);
        std::mt19937 rng(7);
        tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 5);
        kt::fill_uniform(x, rng);
        tesk_set_param(x);
        tesk_set_name(x, "weights");
        tesk_tensor *c = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 5);
        kt::fill_uniform(c, rng);
        tesk_tensor *y = tesk_add(ctx, x, x);
        tesk_tensor *loss = tesk_sum(ctx, tesk_mul(ctx, y, c));
        tesk_set_loss(loss);

        tesk_cgraph *gb = tesk_new_graph_sized(ctx, 256, true);
        tesk_build_forward_expand(gb, loss);
        // accs is indexed by node position in gb, with nullptr meaning no accumulator. Only the
        // slot holding x gets acc.
        tesk_tensor *acc = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 5);
        std::vector<tesk_tensor *> accs(tesk_graph_n_nodes(gb), nullptr);
        for (int i = 0; i < tesk_graph_n_nodes(gb); i++) {
            if (tesk_graph_node(gb, i) == x && with_acc) accs[i] = acc;
        }
        tesk_build_backward_expand(ctx, gb, accs.data());

        tesk_tensor *gx = tesk_graph_get_grad(gb, x);
        tesk_tensor *gy = tesk_graph_get_grad(gb, y);
        ASSERT_NE(gx, nullptr);
        // The gradient's name is derived from the parameter name set above.
        EXPECT_STREQ(gx->name, "grad for weights");
        EXPECT_EQ(gx->op, TESK_OP_ADD);
        if (with_acc) {
            EXPECT_EQ(tesk_graph_get_grad_acc(gb, x), acc);
            // Two in-place adds chained onto the accumulator.
            ASSERT_NE(gx->view_src, nullptr);
            EXPECT_EQ(gx->view_src, acc);
            EXPECT_EQ(gx->src[0]->op, TESK_OP_ADD);
            EXPECT_EQ(gx->src[0]->src[0], acc);
        } else {
            EXPECT_EQ(gx->view_src, nullptr);
            EXPECT_EQ(gx->src[0], gy);
            EXPECT_EQ(gx->src[1], gy);
            EXPECT_STREQ(gy->name, "grad for weights");  // renamed when it became x's gradient
        }

        // With y = 2x, d loss / dx = 2c, which is checked after the run.
        tesk_graph_reset(gb);
        ASSERT_EQ(kt::run(gb, 3), TESK_STATUS_SUCCESS);
        for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(get_f(gx, i), 2.0f * get_f(c, i)) << i;
        if (with_acc) {
            for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(get_f(acc, i), 2.0f * get_f(c, i)) << i;
            // Without a reset the accumulator keeps collecting.
            ASSERT_EQ(kt::run(gb, 3), TESK_STATUS_SUCCESS);
            for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(get_f(acc, i), 4.0f * get_f(c, i)) << i;
        }
    }
}

TEST(Backward, LossSeedAndNodesWithoutGradient) {
    kt::Ctx ctx(4);
    std::mt19937 rng(3);
    tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    kt::fill_uniform(x, rng);
    tesk_set_param(x);
    tesk_tensor *k = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    kt::fill_uniform(k, rng);
    // k is not a parameter, so nothing that depends only on k needs a gradient.
    tesk_tensor *k_only = tesk_exp(ctx, k);  // computed from constants only
    tesk_tensor *loss = tesk_sum(ctx, tesk_mul(ctx, x, k_only));
    tesk_set_loss(loss);

    tesk_cgraph *gb = tesk_new_graph_sized(ctx, 256, true);
    tesk_build_forward_expand(gb, loss);
    // A caller-supplied tensor to hold the loss's own gradient, passed through the accumulator
    // slot of the loss node.
    tesk_tensor *seed = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1);
    std::vector<tesk_tensor *> accs(tesk_graph_n_nodes(gb), nullptr);
    // Relies on tesk_build_forward_expand placing the loss, the root, last.
    accs[tesk_graph_n_nodes(gb) - 1] = seed;  // the loss is the last node
    tesk_build_backward_expand(ctx, gb, accs.data());

    EXPECT_EQ(tesk_graph_get_grad(gb, loss), seed);
    EXPECT_EQ(tesk_graph_get_grad_acc(gb, loss), seed);
    EXPECT_EQ(tesk_graph_get_grad(gb, k_only), nullptr);
    EXPECT_EQ(tesk_graph_get_grad(gb, k), nullptr);
    // Nothing built reads the constant branch's gradient.
    for (int i = 0; i < tesk_graph_n_nodes(gb); i++) {
        tesk_tensor *node = tesk_graph_node(gb, i);
        if (node->op == TESK_OP_UNARY) {
            EXPECT_EQ(node, k_only);
        }
    }

    tesk_graph_reset(gb);
    // Reset wrote the seed 1 into the supplied tensor.
    EXPECT_FLOAT_EQ(get_f(seed, 0), 1.0f);
    ASSERT_EQ(kt::run(gb, 1), TESK_STATUS_SUCCESS);
    // d/dx of sum(x * exp(k)) is exp(k) for each element.
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(get_f(tesk_graph_get_grad(gb, x), i), expf(get_f(k, i)));

    // Building again starts from empty slots: the same gradients come out.
    tesk_build_backward_expand(ctx, gb, nullptr);
    // With nullptr accumulators the loss gradient is a new tensor rather than the earlier seed.
    EXPECT_NE(tesk_graph_get_grad(gb, loss), seed);
    ASSERT_NE(tesk_graph_get_grad(gb, x), nullptr);
}

// A view into an F16 tensor whose gradient is already F32 is placed at
// offsets and strides counted in F32 elements.
TEST(Backward, ViewIntoHalfTensorRescalesToGradientType) {
    kt::Ctx ctx(4);
    std::mt19937 rng(11);
    // An F16 parameter of 4 x 3: nb[0] = 2 bytes and nb[1] = 8 bytes.
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F16, 4, 3);
    kt::fill_uniform(x, rng);
    tesk_set_param(x);
    tesk_tensor *c1 = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 2, 2);
    tesk_tensor *c2 = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 3);
    kt::fill_uniform(c1, rng);
    kt::fill_uniform(c2, rng);
    // Rows 1..2, columns 1..2 of x.
    tesk_tensor *v = tesk_view_2d(ctx, x, 2, 2, x->nb[1], x->nb[1] + x->nb[0]);
    tesk_tensor *first = tesk_sum(ctx, tesk_mul(ctx, tesk_cast(ctx, v, TESK_TYPE_F32), c1));
    tesk_tensor *second = tesk_sum(ctx, tesk_mul(ctx, tesk_cast(ctx, x, TESK_TYPE_F32), c2));
    tesk_tensor *loss = tesk_add(ctx, first, second);
    tesk_set_loss(loss);

    tesk_cgraph *gb = tesk_new_graph_sized(ctx, 256, true);
    tesk_build_forward_expand(gb, loss);
    tesk_build_backward_expand(ctx, gb, nullptr);
    tesk_tensor *gx = tesk_graph_get_grad(gb, x);
    ASSERT_NE(gx, nullptr);
    EXPECT_EQ(gx->type, TESK_TYPE_F32);
    // The F16 row stride of 8 and offset of 10 become 16 and 20, the same positions counted with
    // 4-byte F32 elements.
    ASSERT_EQ(gx->op, TESK_OP_ACC);
    EXPECT_EQ(tesk_get_op_params_i32(gx, 0), 4 * 4);        // row stride in floats
    EXPECT_EQ(tesk_get_op_params_i32(gx, 3), (4 + 1) * 4);  // offset in floats

    tesk_graph_reset(gb);
    ASSERT_EQ(kt::run(gb, 2), TESK_STATUS_SUCCESS);
    for (int r = 0; r < 3; r++) {
        for (int col = 0; col < 4; col++) {
            float want = get_f(c2, col, r);
            // Every element gets c2 from the full cast. Inside the 2 x 2 view block it also gets
            // the matching c1 weight.
            if (r >= 1 && col >= 1 && col <= 2) want += get_f(c1, col - 1, r - 1);
            EXPECT_FLOAT_EQ(get_f(gx, col, r), want) << col << "," << r;
        }
    }
}

// Graphs the builder refuses, each with the text it stops with.
struct Refusal {
    // pattern is a regular expression matched against the dying process's output.
    const char *name;
    std::function<tesk_tensor *(tesk_context *, tesk_tensor *x)> loss;  // x: a 4 x 3 parameter
    const char *pattern;
};

TEST(BackwardDeathTest, RefusedGraphs) {
    // The threadsafe style re-executes the test binary for each death statement, as gtest
    // recommends when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto sum = [](tesk_context *ctx, tesk_tensor *t) { return tesk_sum(ctx, t); };
    const std::vector<Refusal> cases = {
        {"softmax_mask_needing_gradient",
         [&](tesk_context *ctx, tesk_tensor *x) {
             // The mask is x itself, a parameter, so the mask would need a gradient.
             return sum(ctx, tesk_soft_max_ext(ctx, x, x, 1.0f, 0.0f));
         },
         "backward pass for softmax mask not implemented"},
        {"tanh", [&](tesk_context *ctx, tesk_tensor *x) { return sum(ctx, tesk_tanh(ctx, x)); },
         "tesk_compute_backward: unsupported unary op for backward pass: TANH\\s.*fatal error"},
        {"geglu", [&](tesk_context *ctx, tesk_tensor *x) { return sum(ctx, tesk_geglu_split(ctx, x, x)); },
         "unsupported glu op for backward pass: GEGLU"},
        {"swiglu_one_operand",
         [&](tesk_context *ctx, tesk_tensor *x) { return sum(ctx, tesk_swiglu(ctx, x)); },
         "backward pass only implemented for split swiglu"},
        {"concat", [&](tesk_context *ctx, tesk_tensor *x) { return sum(ctx, tesk_concat(ctx, x, x, 1)); },
         "tesk_compute_backward: unsupported tesk op for backward pass: CONCAT"},
        {"cross_entropy_labels",
         [&](tesk_context *ctx, tesk_tensor *x) { return tesk_cross_entropy_loss(ctx, tesk_exp(ctx, x), x); },
         "backward pass for labels not implemented"},
        {"win_part",
         [&](tesk_context *ctx, tesk_tensor *x) {
             // x is reshaped to 1 x 4 x 3 before win_part. The build stops on the assertion whose
             // text is the pattern.
             return sum(ctx, tesk_win_part(ctx, tesk_reshape_3d(ctx, x, 1, 4, 3), 2));
         },
         "tensor->op == TESK_OP_UNARY"},
    };
    // Everything is built inside the death statement, so only the process expected to die creates
    // the context and the graph.
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(
            {
                kt::Ctx ctx(4);
                tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 3);
                tesk_set_param(x);
                tesk_tensor *loss = r.loss(ctx, x);
                tesk_set_loss(loss);
                tesk_cgraph *gb = tesk_new_graph_sized(ctx, 256, true);
                tesk_build_forward_expand(gb, loss);
                tesk_build_backward_expand(ctx, gb, nullptr);
            },
            r.pattern);
    }
}

TEST(BackwardDeathTest, MissingParametersOrLoss) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // x is never marked with tesk_set_param.
    EXPECT_DEATH(
        {
            kt::Ctx ctx(4);
            tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
            tesk_tensor *loss = tesk_sum(ctx, tesk_sqr(ctx, x));
            tesk_set_loss(loss);
            tesk_cgraph *gb = tesk_new_graph_sized(ctx, 64, true);
            tesk_build_forward_expand(gb, loss);
            tesk_build_backward_expand(ctx, gb, nullptr);
        },
        "no trainable parameters found, did you forget to call tesk_set_param\\?");
    // The loss is built but never marked with tesk_set_loss.
    EXPECT_DEATH(
        {
            kt::Ctx ctx(4);
            tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
            tesk_set_param(x);
            tesk_cgraph *gb = tesk_new_graph_sized(ctx, 64, true);
            tesk_build_forward_expand(gb, tesk_sum(ctx, tesk_sqr(ctx, x)));
            tesk_build_backward_expand(ctx, gb, nullptr);
        },
        "no training loss found, did you forget to call tesk_set_loss\\?");
    // Parameter and loss are both set, but the graph has no gradient slots.
    EXPECT_DEATH(
        {
            kt::Ctx ctx(4);
            tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
            tesk_set_param(x);
            tesk_tensor *loss = tesk_sum(ctx, x);
            tesk_set_loss(loss);
            tesk_cgraph *gb = tesk_new_graph_sized(ctx, 64, false);  // no gradient slots
            tesk_build_forward_expand(gb, loss);
            tesk_build_backward_expand(ctx, gb, nullptr);
        },
        "cgraph->grads");
}

}  // namespace
