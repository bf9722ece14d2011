// Reverse-mode differentiation of a computation graph: marks the nodes that
// need gradients, seeds the losses, then appends for every forward node the
// ordinary operation nodes that compute its sources' gradients. Nothing is
// computed here; gradients are reached through the graph's gradient slots.
#include <stdio.h>

#include "tesk-impl.h"

namespace {

// An assertion whose expression would read through a null gradient: fails
// with the same text as the plain check would.
#define TESK_ASSERT_TEXT(cond, text)                                                 \
    do {                                                                             \
        if (!(cond)) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", text); \
    } while (0)

// Names a source's new gradient and lists it for computation.
void finish_grad(tesk_cgraph *cgraph, size_t isrc, const tesk_tensor *src) {
    // The gradient sits in grads at the source's hash slot. Expanding the forward graph with it
    // appends it, and any new nodes it depends on, to cgraph->nodes after the original forward
    // nodes.
    tesk_tensor *grad = cgraph->grads[isrc];
    tesk_format_name(grad, "grad for %s", src->name);
    tesk_build_forward_expand(cgraph, grad);
}

void tesk_grad_add_or_set(tesk_context *ctx, tesk_cgraph *cgraph, size_t isrc, tesk_tensor *tensor) {
    // isrc is a slot of the graph's visited hash set; the key there is the source tensor whose
    // gradient is being updated.
    tesk_tensor *src = cgraph->visited_hash_set.keys[isrc];
    TESK_ASSERT(src);
    if (cgraph->grads[isrc] != nullptr) {
        // An accumulator is summed into in place so that it keeps collecting.
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? tesk_add_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : tesk_add(ctx, cgraph->grads[isrc], tensor);
    } else {
        // The first contribution becomes the gradient itself, with no extra node.
        cgraph->grads[isrc] = tensor;
    }
    finish_grad(cgraph, isrc, src);
}

void tesk_grad_add1_or_set(tesk_context *ctx, tesk_cgraph *cgraph, size_t isrc, tesk_tensor *tensor) {
    tesk_tensor *src = cgraph->visited_hash_set.keys[isrc];
    TESK_ASSERT(src);
    if (cgraph->grads[isrc] != nullptr) {
        // A single-element contribution is added to every element of the existing gradient, in
        // place when that gradient is an accumulator.
        cgraph->grads[isrc] =
            tesk_add1_impl(ctx, cgraph->grads[isrc], tensor, cgraph->grad_accs[isrc] != nullptr);
    } else {
        // The first single-element contribution is broadcast to src's shape. Example: SUM of a 3x2
        // source gives a one-element gradient g, repeated into a 3x2 tensor of g.
        cgraph->grads[isrc] = tesk_repeat(ctx, tensor, src);
    }
    finish_grad(cgraph, isrc, src);
}

void tesk_grad_sub_or_set(tesk_context *ctx, tesk_cgraph *cgraph, size_t isrc, tesk_tensor *tensor) {
    tesk_tensor *src = cgraph->visited_hash_set.keys[isrc];
    TESK_ASSERT(src);
    if (cgraph->grads[isrc] != nullptr) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? tesk_sub_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : tesk_sub(ctx, cgraph->grads[isrc], tensor);
    } else {
        // Subtracting from an absent gradient means starting from the negated contribution.
        cgraph->grads[isrc] = tesk_neg(ctx, tensor);
    }
    finish_grad(cgraph, isrc, src);
}

void tesk_grad_acc_or_set(tesk_context *ctx, tesk_cgraph *cgraph, size_t isrc, tesk_tensor *tensor,
                          size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    tesk_tensor *src = cgraph->visited_hash_set.keys[isrc];
    TESK_ASSERT(src);
    if (cgraph->grads[isrc] != nullptr) {
        // The view's gradient is added into the region of the existing gradient given by strides
        // nb1..nb3 and a byte offset; the rest stays unchanged.
        cgraph->grads[isrc] = tesk_acc_impl(ctx, cgraph->grads[isrc], tensor, nb1, nb2, nb3, offset,
                                            cgraph->grad_accs[isrc] != nullptr);
    } else {
        // The rest of the source gets no gradient from this view: start from zeros.
        tesk_tensor *a_zero = tesk_scale(ctx, src, 0.0f);
        // Scaling src by zero gives a zero tensor with src's shape and type. It is a fresh node,
        // so it is never updated in place.
        cgraph->grads[isrc] = tesk_acc_impl(ctx, a_zero, tensor, nb1, nb2, nb3, offset, false);
    }
    finish_grad(cgraph, isrc, src);
}

// Slot of a tensor that the graph lists, or TESK_HASHSET_FULL.
size_t listed_slot(const tesk_cgraph *cgraph, const tesk_tensor *t) {
    // An absent source has no slot.
    if (t == nullptr) return TESK_HASHSET_FULL;
    const size_t i = tesk_hash_find(&cgraph->visited_hash_set, t);
    // tesk_hash_find can return a free slot where the tensor would be inserted. Only a slot with
    // its used bit set holds this tensor, so free slots count as not listed.
    if (i == TESK_HASHSET_FULL || !tesk_bitset_get(cgraph->visited_hash_set.used, i))
        return TESK_HASHSET_FULL;
    return i;
}

void backward_unary(tesk_context *ctx, tesk_cgraph *cgraph, tesk_tensor *tensor, tesk_tensor *grad,
                    size_t isrc0, bool src0_needs_grads) {
    tesk_tensor *src0 = tensor->src[0];
    // Each case turns the output gradient grad into src0's contribution: the derivative of the
    // operation times grad.
    switch (tesk_get_unary_op(tensor)) {
        case TESK_UNARY_OP_ABS:
            // d|x|/dx is sgn(x).
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, tesk_sgn(ctx, src0), grad));
            break;
        case TESK_UNARY_OP_SGN:
        case TESK_UNARY_OP_STEP:
            break;  // zero almost everywhere
        case TESK_UNARY_OP_NEG:
            // d(-x)/dx is -1, so grad is subtracted.
            if (src0_needs_grads) tesk_grad_sub_or_set(ctx, cgraph, isrc0, grad);
            break;
        case TESK_UNARY_OP_RELU:
            // The derivative of relu is the step of x.
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, tesk_step(ctx, src0), grad));
            break;
        case TESK_UNARY_OP_SILU:
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_silu_back(ctx, grad, src0));
            break;
        case TESK_UNARY_OP_EXP:
            // The derivative of e^x is e^x, which is this node's own output, so no new exp node is
            // made.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, tensor, grad));
            break;
        case TESK_UNARY_OP_EXPM1:
            // The derivative of expm1(x) is exp(x).
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, grad, tesk_exp(ctx, src0)));
            break;
        case TESK_UNARY_OP_SOFTPLUS:
            // The derivative of softplus is the sigmoid of its input.
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, grad, tesk_sigmoid(ctx, src0)));
            break;
        default:
            // Any other unary operation aborts the whole backward build.
            fprintf(stderr, "%s: unsupported unary op for backward pass: %s\n", "tesk_compute_backward",
                    tesk_unary_op_name(tesk_get_unary_op(tensor)));
            TESK_ABORT("fatal error");
    }
}

// Appends the nodes computing the gradients of node i's sources.
void tesk_compute_backward(tesk_context *ctx, tesk_cgraph *cgraph, int i, const bool *grads_needed) {
    tesk_tensor *tensor = cgraph->nodes[i];
    tesk_tensor *grad = tesk_graph_get_grad(cgraph, tensor);
    // A node with an empty gradient slot received no contribution and no seed, so its sources get
    // nothing from it.
    if (grad == nullptr) return;

    tesk_tensor *src0 = tensor->src[0];
    tesk_tensor *src1 = tensor->src[1];
    tesk_tensor *src2 = tensor->src[2];
    // An absent or unlisted source gets TESK_HASHSET_FULL, which makes its needs flag false, so it
    // is never given a gradient.
    const size_t isrc0 = listed_slot(cgraph, src0);
    const size_t isrc1 = listed_slot(cgraph, src1);
    const size_t isrc2 = listed_slot(cgraph, src2);
    const bool src0_needs_grads = isrc0 != TESK_HASHSET_FULL && grads_needed[isrc0];
    const bool src1_needs_grads = isrc1 != TESK_HASHSET_FULL && grads_needed[isrc1];
    const bool src2_needs_grads = isrc2 != TESK_HASHSET_FULL && grads_needed[isrc2];

    switch (tensor->op) {
        case TESK_OP_NONE:
            break;
        case TESK_OP_DUP:
            // A copy passes the gradient through unchanged.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, grad);
            break;
        case TESK_OP_ADD:
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, grad);
            if (src1_needs_grads) {
                tesk_tensor *tmp = grad;
                // A broadcast operand receives the sum over its copies.
                if (!tesk_are_same_shape(src0, src1)) tmp = tesk_repeat_back(ctx, tmp, src1);
                tesk_grad_add_or_set(ctx, cgraph, isrc1, tmp);
            }
            break;
        case TESK_OP_ADD1:
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, grad);
            // The scalar was added to every element: its gradient is their sum.
            if (src1_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc1, tesk_sum(ctx, grad));
            break;
        case TESK_OP_ACC:
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, grad);
            if (src1_needs_grads) {
                // ACC stores its three strides and byte offset as four i32 parameters. Casting
                // through int64_t sign-extends them to size_t.
                const size_t nb1 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 0);
                const size_t nb2 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 1);
                const size_t nb3 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 2);
                const size_t offset = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 3);
                // src1 was added into this region of src0, so its gradient is the same region of
                // grad, made contiguous and reshaped to src1.
                tesk_tensor *tensor_grad_view = tesk_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2],
                                                             src1->ne[3], nb1, nb2, nb3, offset);
                tesk_grad_add_or_set(ctx, cgraph, isrc1,
                                     tesk_reshape(ctx, tesk_cont(ctx, tensor_grad_view), src1));
            }
            break;
        case TESK_OP_SUB:
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, grad);
            if (src1_needs_grads) tesk_grad_sub_or_set(ctx, cgraph, isrc1, grad);
            break;
        case TESK_OP_MUL:
            // For a*b, the gradient for a is grad times b.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, grad, src1));
            if (src1_needs_grads) {
                tesk_tensor *tmp = tesk_mul(ctx, src0, grad);
                // When src1 was broadcast, the product is summed back over its copies.
                if (!tesk_are_same_shape(src0, src1)) tmp = tesk_repeat_back(ctx, tmp, src1);
                tesk_grad_add_or_set(ctx, cgraph, isrc1, tmp);
            }
            break;
        case TESK_OP_DIV:
            // d(a/b)/da is 1/b.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_div(ctx, grad, src1));
            // d(a/b)/db is -a/b^2, which equals -(a/b)/b. Since a/b is this node's output,
            // grad*(tensor/src1) is subtracted.
            if (src1_needs_grads)
                tesk_grad_sub_or_set(ctx, cgraph, isrc1, tesk_mul(ctx, grad, tesk_div(ctx, tensor, src1)));
            break;
        case TESK_OP_SQR:
            // d(x^2)/dx is 2x.
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_scale(ctx, tesk_mul(ctx, src0, grad), 2.0f));
            break;
        case TESK_OP_SQRT:
            // d sqrt(x)/dx is 1/(2 sqrt(x)), and sqrt(x) is this node's output, so grad/tensor is
            // halved.
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_scale(ctx, tesk_div(ctx, grad, tensor), 0.5f));
            break;
        case TESK_OP_LOG:
            // d log(x)/dx is 1/x.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_div(ctx, grad, src0));
            break;
        case TESK_OP_SIN:
            // d sin(x)/dx is cos(x).
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, grad, tesk_cos(ctx, src0)));
            break;
        case TESK_OP_COS:
            // d cos(x)/dx is -sin(x), hence the subtraction.
            if (src0_needs_grads)
                tesk_grad_sub_or_set(ctx, cgraph, isrc0, tesk_mul(ctx, grad, tesk_sin(ctx, src0)));
            break;
        case TESK_OP_SUM:
            // SUM yields one element, and every input element gets its gradient through
            // add1_or_set.
            if (src0_needs_grads) tesk_grad_add1_or_set(ctx, cgraph, isrc0, grad);
            break;
        case TESK_OP_SUM_ROWS:
        case TESK_OP_REPEAT_BACK:
            // Each output element is a sum of input elements, so repeating grad to src0's shape
            // hands every input its output's gradient.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_repeat(ctx, grad, src0));
            break;
        case TESK_OP_MEAN:
            if (src0_needs_grads)
                tesk_grad_add1_or_set(ctx, cgraph, isrc0, tesk_scale(ctx, grad, 1.0f / (float)src0->ne[0]));
            break;
        case TESK_OP_REPEAT:
            // src0 was repeated, so its gradient is grad summed over all copies.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_repeat_back(ctx, grad, src0));
            break;
        case TESK_OP_RMS_NORM:
            if (src0_needs_grads) {
                // The epsilon is float parameter 0 of the forward node.
                const float eps = tesk_get_op_params_f32(tensor, 0);
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_rms_norm_back(ctx, grad, src0, eps));
            }
            break;
        case TESK_OP_MUL_MAT: {
            // T = src1 x src0 over rows: dsrc0 = outer products of src1 rows with
            // grad rows, dsrc1 likewise with src0 and grad swapped.
            if (src0_needs_grads) {
                // grad and src1 must agree in their batch dimensions for the outer product below.
                TESK_ASSERT(grad->ne[2] == src1->ne[2]);
                TESK_ASSERT(grad->ne[3] == src1->ne[3]);
                tesk_tensor *tmp = tesk_out_prod(ctx, src1, grad);
                TESK_ASSERT(tmp->ne[0] == src0->ne[0]);
                TESK_ASSERT(tmp->ne[1] == src0->ne[1]);
                if (!tesk_are_same_shape(tmp, src0)) {
                    // src0 was broadcast over src1's batches: sum its copies.
                    TESK_ASSERT(tmp->ne[3] == 1);
                    // Example: src0 has 2 batches and tmp has 6, so nr2 = 3. The view maps (batch
                    // b, copy c) to tmp batch 3b + c: tmp batches 0 to 2 belong to src0 batch 0,
                    // and 3 to 5 to batch 1.
                    const int64_t nr2 = tmp->ne[2] / src0->ne[2];
                    const size_t nb2 = tmp->nb[2] * (size_t)nr2;
                    const size_t nb3 = tmp->nb[2];
                    tmp = tesk_view_4d(ctx, tmp, src0->ne[0], src0->ne[1], src0->ne[2], nr2, tmp->nb[1], nb2,
                                       nb3, 0);
                    // repeat_back sums the nr2 copies in dimension 3, leaving a tensor of src0's
                    // shape.
                    tmp = tesk_repeat_back(ctx, tmp, src0);
                }
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tmp);
            }
            if (src1_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc1, tesk_out_prod(ctx, src0, tesk_transpose(ctx, grad)));
            break;
        }
        case TESK_OP_SCALE:
            if (src0_needs_grads) {
                const float s = tesk_get_op_params_f32(tensor, 0);
                // For s*x the gradient is grad times s, with zero bias and not in place. s is
                // float parameter 0.
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_scale_impl(ctx, grad, s, 0.0f, false));
            }
            break;
        case TESK_OP_SET: {
            // SET stores its strides and offset the same way ACC does.
            const size_t nb1 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 0);
            const size_t nb2 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 1);
            const size_t nb3 = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 2);
            const size_t offset = (size_t)(int64_t)tesk_get_op_params_i32(tensor, 3);

            tesk_tensor *tensor_grad_view = nullptr;
            if (src0_needs_grads || src1_needs_grads) {
                // The gradients must keep the forward node's element type, so the acc and view
                // below stay in one type.
                TESK_ASSERT(src0->type == tensor->type);
                TESK_ASSERT(!cgraph->grads[isrc0] || cgraph->grads[isrc0]->type == grad->type);
                TESK_ASSERT(!cgraph->grads[isrc1] || !src1_needs_grads ||
                            cgraph->grads[isrc1]->type == grad->type);
                // The region of the output where src1 was written.
                tensor_grad_view = tesk_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3],
                                                nb1, nb2, nb3, offset);
            }
            // The overwritten region of src0 gets no gradient; src1 gets that region's.
            if (src0_needs_grads) {
                // Adding the negated region onto grad leaves zeros there and grad elsewhere. Not
                // in place, so grad stays intact for src1's view.
                tesk_grad_add_or_set(
                    ctx, cgraph, isrc0,
                    tesk_acc_impl(ctx, grad, tesk_neg(ctx, tensor_grad_view), nb1, nb2, nb3, offset, false));
            }
            if (src1_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc1,
                                     tesk_reshape(ctx, tesk_cont(ctx, tensor_grad_view), src1));
            break;
        }
        case TESK_OP_CPY:
            // The copy target only fixes the type and layout.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_reshape(ctx, grad, src0));
            break;
        case TESK_OP_CONT:
            if (src0_needs_grads) {
                // Gradients must be contiguous, and src0 must have the same element count as the
                // output, for the reshape below.
                TESK_ASSERT(!cgraph->grads[isrc0] || tesk_is_contiguous(cgraph->grads[isrc0]));
                TESK_ASSERT(tesk_is_contiguous(grad));
                TESK_ASSERT(tesk_nelements(tensor) == tesk_nelements(src0));
                tesk_grad_add_or_set(
                    ctx, cgraph, isrc0,
                    tesk_are_same_shape(tensor, src0) ? grad : tesk_reshape(ctx, grad, src0));
            }
            break;
        case TESK_OP_RESHAPE:
            if (src0_needs_grads) {
                // A reshape needs a contiguous input, so a strided grad is copied contiguous
                // first.
                tesk_tensor *grad_cont = tesk_is_contiguous(grad) ? grad : tesk_cont(ctx, grad);
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_reshape(ctx, grad_cont, src0));
            }
            break;
        case TESK_OP_VIEW:
            if (src0_needs_grads) {
                // The view's byte offset is stored as two i32 halves. Casting each through
                // uint32_t keeps the low half from sign-extending into the high bits. Example:
                // halves 16 and 1 give 2^32 + 16.
                const uint64_t offset_lo = (uint32_t)tesk_get_op_params_i32(tensor, 0);
                const uint64_t offset_hi = (uint32_t)tesk_get_op_params_i32(tensor, 1);
                size_t offset = (size_t)(offset_lo | (offset_hi << 32));
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                // When src0's gradient has a different element type, byte positions must be
                // rescaled to the gradient's element size.
                if (cgraph->grads[isrc0] != nullptr && src0->type != cgraph->grads[isrc0]->type) {
                    // The gradient is laid out in its own element size.
                    const size_t ng = tesk_element_size(cgraph->grads[isrc0]);
                    const size_t n0 = tesk_element_size(src0);
                    TESK_ASSERT(offset % n0 == 0);
                    TESK_ASSERT(nb1 % n0 == 0);
                    TESK_ASSERT(nb2 % n0 == 0);
                    TESK_ASSERT(nb3 % n0 == 0);
                    // Example: byte offset 6 in a source of 2-byte elements is element 3. In a
                    // gradient of 4-byte elements that element is at byte 12; strides are
                    // converted the same way.
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }
                // The view's gradient is accumulated into its region of src0's gradient.
                tesk_grad_acc_or_set(ctx, cgraph, isrc0, grad, nb1, nb2, nb3, offset);
            }
            break;
        case TESK_OP_PERMUTE:
            if (src0_needs_grads) {
                int axb[4];
                // Parameter k gives the result axis that source axis k became.
                for (int k = 0; k < 4; k++) axb[k] = tesk_get_op_params_i32(tensor, (uint32_t)k);
                int axis[4];
                // Inverts that mapping, with the double modulo folding a negative axis into 0 to
                // 3. Example: axb = {1, 2, 0, 3} gives axis = {2, 0, 1, 3}, and an entry of -1
                // would be treated as 3.
                for (int k = 0; k < 4; k++) axis[((axb[k] % 4) + 4) % 4] = k;
                tesk_grad_add_or_set(ctx, cgraph, isrc0,
                                     tesk_permute(ctx, grad, axis[0], axis[1], axis[2], axis[3]));
            }
            break;
        case TESK_OP_TRANSPOSE:
            // Swapping the first two axes again restores src0's layout.
            if (src0_needs_grads) tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_transpose(ctx, grad));
            break;
        case TESK_OP_GET_ROWS:
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_get_rows_back(ctx, grad, src1, src0));
            break;
        case TESK_OP_DIAG_MASK_INF:
        case TESK_OP_DIAG_MASK_ZERO:
            if (src0_needs_grads) {
                const int n_past = tesk_get_op_params_i32(tensor, 0);
                // Masked outputs are constants and get no gradient. Zeroing grad with the same
                // n_past, not in place, passes the rest through.
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_diag_mask_zero_impl(ctx, grad, n_past, false));
            }
            break;
        case TESK_OP_SOFT_MAX:
            if (src0_needs_grads) {
                const float scale = tesk_get_op_params_f32(tensor, 0);
                const float max_bias = tesk_get_op_params_f32(tensor, 1);
                // The softmax gradient is formed from grad and the forward output, with the scale
                // and max_bias stored in float parameters 0 and 1.
                tesk_grad_add_or_set(ctx, cgraph, isrc0,
                                     tesk_soft_max_ext_back(ctx, grad, tensor, scale, max_bias));
            }
            // A mask that needs a gradient aborts.
            TESK_ASSERT((!src1 || !src1_needs_grads) && "backward pass for softmax mask not implemented");
            break;
        case TESK_OP_ROPE:
            if (src0_needs_grads) {
                // The rope parameters are read from fixed slots: integers 1, 2 and 4, six floats
                // from slot 5, and four sections from slot 11.
                const int n_dims = tesk_get_op_params_i32(tensor, 1);
                const int mode = tesk_get_op_params_i32(tensor, 2);
                const int n_ctx_orig = tesk_get_op_params_i32(tensor, 4);
                float f[6];
                for (int k = 0; k < 6; k++) f[k] = tesk_get_op_params_f32(tensor, (uint32_t)(5 + k));
                tesk_tensor *back;
                // The multi-section form is chosen when the number of positions in src1 differs
                // from grad's third dimension.
                if (src1->ne[0] != grad->ne[2]) {
                    // Several position streams: the multi-section form.
                    int sections[4];
                    for (int k = 0; k < 4; k++)
                        sections[k] = tesk_get_op_params_i32(tensor, (uint32_t)(11 + k));
                    back = tesk_rope_multi_back(ctx, grad, src1, src2, n_dims, sections, mode, n_ctx_orig,
                                                f[0], f[1], f[2], f[3], f[4], f[5]);
                } else {
                    back = tesk_rope_ext_back(ctx, grad, src1, src2, n_dims, mode, n_ctx_orig, f[0], f[1],
                                              f[2], f[3], f[4], f[5]);
                }
                tesk_grad_add_or_set(ctx, cgraph, isrc0, back);
            }
            // Frequency factors that need a gradient abort.
            TESK_ASSERT((!src2 || !src2_needs_grads) && "gradients for freq factors not implemented");
            break;
        case TESK_OP_IM2COL:
            // src1 is the image being unfolded, and src0 is read only for the kernel's sizes.
            // src1->ne gives the shape the gradient is folded back into.
            if (src1_needs_grads) {
                const int32_t s0 = tesk_get_op_params_i32(tensor, 0);
                const int32_t s1 = tesk_get_op_params_i32(tensor, 1);
                const int32_t p0 = tesk_get_op_params_i32(tensor, 2);
                const int32_t p1 = tesk_get_op_params_i32(tensor, 3);
                const int32_t d0 = tesk_get_op_params_i32(tensor, 4);
                const int32_t d1 = tesk_get_op_params_i32(tensor, 5);
                const bool is_2D = tesk_get_op_params_i32(tensor, 6) == 1;
                tesk_grad_add_or_set(
                    ctx, cgraph, isrc1,
                    tesk_im2col_back(ctx, grad, src0, src1->ne, s0, s1, p0, p1, d0, d1, is_2D));
            }
            break;
        case TESK_OP_POOL_2D:
            if (src0_needs_grads) {
                // The pooling kind, kernel sizes and strides are integer parameters 0 to 4.
                const tesk_op_pool op = (tesk_op_pool)tesk_get_op_params_i32(tensor, 0);
                const int32_t k0 = tesk_get_op_params_i32(tensor, 1);
                const int32_t k1 = tesk_get_op_params_i32(tensor, 2);
                const int32_t s0 = tesk_get_op_params_i32(tensor, 3);
                const int32_t s1 = tesk_get_op_params_i32(tensor, 4);
                // The paddings are stored as whole numbers.
                const float p0 = (float)tesk_get_op_params_i32(tensor, 5);
                const float p1 = (float)tesk_get_op_params_i32(tensor, 6);
                tesk_grad_add_or_set(ctx, cgraph, isrc0,
                                     tesk_pool_2d_back(ctx, grad, src0, op, k0, k1, s0, s1, p0, p1));
            }
            break;
        case TESK_OP_WIN_PART:
        case TESK_OP_WIN_UNPART:
        case TESK_OP_UNARY:
            // Window partitioning shares the unary dispatch with true unary nodes.
            backward_unary(ctx, cgraph, tensor, grad, isrc0, src0_needs_grads);
            break;
        case TESK_OP_CROSS_ENTROPY_LOSS:
            if (src0_needs_grads)
                tesk_grad_add_or_set(ctx, cgraph, isrc0, tesk_cross_entropy_loss_back(ctx, grad, src0, src1));
            TESK_ASSERT(!src1_needs_grads && "backward pass for labels not implemented");
            break;
        case TESK_OP_GLU:
            switch (tesk_get_glu_op(tensor)) {
                case TESK_GLU_OP_SWIGLU:
                    // Only the split form, output = silu(src0) * src1, is handled.
                    TESK_ASSERT(src1 && "backward pass only implemented for split swiglu");
                    // The gradient for src0 is src1 times silu'(src0) times grad, which silu_back
                    // forms from grad*src1 and src0.
                    if (src0_needs_grads)
                        tesk_grad_add_or_set(ctx, cgraph, isrc0,
                                             tesk_silu_back(ctx, tesk_mul(ctx, grad, src1), src0));
                    if (src1_needs_grads)
                        tesk_grad_add_or_set(ctx, cgraph, isrc1, tesk_mul(ctx, tesk_silu(ctx, src0), grad));
                    break;
                default:
                    // Any other gated form aborts.
                    TESK_ABORT("unsupported glu op for backward pass: %s",
                               tesk_glu_op_name(tesk_get_glu_op(tensor)));
            }
            break;
        default:
            TESK_ABORT("%s: unsupported tesk op for backward pass: %s\n", "tesk_compute_backward",
                       tesk_op_name(tensor->op));
    }

    // Every source marked as needing a gradient must end with one of its own shape. The message
    // leaves out the null test that the condition includes.
    TESK_ASSERT_TEXT(
        !src0_needs_grads || (cgraph->grads[isrc0] && tesk_are_same_shape(src0, cgraph->grads[isrc0])),
        "!src0_needs_grads || tesk_are_same_shape(src0, cgraph->grads[isrc0])");
    TESK_ASSERT_TEXT(
        !src1_needs_grads || (cgraph->grads[isrc1] && tesk_are_same_shape(src1, cgraph->grads[isrc1])),
        "!src1_needs_grads || tesk_are_same_shape(src1, cgraph->grads[isrc1])");
    TESK_ASSERT_TEXT(
        !src2_needs_grads || (cgraph->grads[isrc2] && tesk_are_same_shape(src2, cgraph->grads[isrc2])),
        "!src2_needs_grads || tesk_are_same_shape(src2, cgraph->grads[isrc2])");
}

}  // namespace

extern "C" {

// Marks the nodes that need gradients and seeds losses and caller accumulators, then walks the
// forward nodes backwards appending gradient nodes. cgraph->grads and cgraph->grad_accs are
// indexed by hash slot, while the grad_accs argument, if given, is indexed by forward node
// position.
void tesk_build_backward_expand(tesk_context *ctx, tesk_cgraph *cgraph, tesk_tensor **grad_accs) {
    // Requires a non-empty graph with both gradient arrays allocated.
    TESK_ASSERT(cgraph->n_nodes > 0);
    TESK_ASSERT(cgraph->grads);
    TESK_ASSERT(cgraph->grad_accs);

    const int n_nodes_f = cgraph->n_nodes;
    const size_t hash_size = cgraph->visited_hash_set.size;

    // All slots are cleared, so gradients from an earlier build are dropped before seeding.
    memset(cgraph->grads, 0, hash_size * sizeof(tesk_tensor *));
    memset(cgraph->grad_accs, 0, hash_size * sizeof(tesk_tensor *));
    // One zeroed needs flag per hash slot, used only for this build.
    bool *grads_needed = (bool *)tesk_calloc(hash_size, sizeof(bool));
    TESK_ASSERT(grads_needed);

    {
        bool any_params = false;
        bool any_loss = false;
        // At least one parameter and one loss must be flagged among the nodes, or the build
        // aborts.
        for (int i = 0; i < n_nodes_f; i++) {
            tesk_tensor *node = cgraph->nodes[i];
            any_params = any_params || (node->flags & TESK_TENSOR_FLAG_PARAM);
            any_loss = any_loss || (node->flags & TESK_TENSOR_FLAG_LOSS);
        }
        TESK_ASSERT(any_params && "no trainable parameters found, did you forget to call tesk_set_param?");
        TESK_ASSERT(any_loss && "no training loss found, did you forget to call tesk_set_loss?");
    }

    // Needs spread forward: a node needs a gradient if it is a parameter or loss, or if a source
    // it differentiates through was already marked.
    for (int i = 0; i < n_nodes_f; ++i) {
        tesk_tensor *node = cgraph->nodes[i];

        // Integer results (indices, counts) carry no gradient.
        if (node->type == TESK_TYPE_I32) continue;

        bool node_needs_grad =
            (node->flags & TESK_TENSOR_FLAG_PARAM) || (node->flags & TESK_TENSOR_FLAG_LOSS);
        // Sources read only for indices, shapes or targets do not pass a need on.
        bool ignore_src[TESK_MAX_SRC] = {false};
        switch (node->op) {
            // Copy targets, row indices and positions are not differentiated.
            case TESK_OP_CPY:
            case TESK_OP_GET_ROWS:
            case TESK_OP_GET_ROWS_BACK:
            case TESK_OP_ROPE:
                ignore_src[1] = true;
                break;
            // Only the kernel's sizes are read.
            case TESK_OP_IM2COL:
            case TESK_OP_IM2COL_BACK:
                ignore_src[0] = true;
                break;
            case TESK_OP_UNARY: {
                const tesk_unary_op uop = tesk_get_unary_op(node);
                // sgn and step have zero derivative almost everywhere, so they never pass a need
                // on.
                if (uop == TESK_UNARY_OP_SGN || uop == TESK_UNARY_OP_STEP) ignore_src[0] = true;
                break;
            }
            default:
                break;
        }

        for (int j = 0; j < TESK_MAX_SRC; ++j) {
            if (node->src[j] == nullptr || ignore_src[j]) continue;
            const size_t islot = listed_slot(cgraph, node->src[j]);
            // Unlisted sources and sources that need nothing are skipped.
            if (islot == TESK_HASHSET_FULL || !grads_needed[islot]) continue;
            // A source the gradient flows through must be F32 or F16.
            TESK_ASSERT(node->src[j]->type == TESK_TYPE_F32 || node->src[j]->type == TESK_TYPE_F16);
            node_needs_grad = true;
            break;
        }
        if (!node_needs_grad) continue;

        // Writing views of anything but the plain layout changes cannot be differentiated.
        TESK_ASSERT(!node->view_src || node->op == TESK_OP_CPY || node->op == TESK_OP_SET_ROWS ||
                    node->op == TESK_OP_VIEW || node->op == TESK_OP_RESHAPE || node->op == TESK_OP_PERMUTE ||
                    node->op == TESK_OP_TRANSPOSE);

        // The node's own slot must exist and be in use, since its gradient and flag are kept
        // there.
        const size_t ihash = tesk_hash_find(&cgraph->visited_hash_set, node);
        TESK_ASSERT(ihash != TESK_HASHSET_FULL);
        TESK_ASSERT(tesk_bitset_get(cgraph->visited_hash_set.used, ihash));
        // A caller-supplied accumulator for node i becomes both its gradient and its accumulator,
        // so later contributions are added into it in place.
        if (grad_accs && grad_accs[i]) {
            cgraph->grads[ihash] = grad_accs[i];
            cgraph->grad_accs[ihash] = cgraph->grads[ihash];
        } else if (node->flags & TESK_TENSOR_FLAG_LOSS) {
            // Graph reset sets it to 1: the loss's gradient with respect to itself.
            cgraph->grad_accs[ihash] = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, node->ne);
            cgraph->grads[ihash] = cgraph->grad_accs[ihash];
        }
        // Later nodes that use this one now count as needing gradients too.
        grads_needed[ihash] = true;
    }

    // Reverse order means every user of a tensor has added its contribution before that tensor's
    // own sources are processed.
    for (int i = n_nodes_f - 1; i >= 0; --i) {
        // Nodes appended by this loop come after n_nodes_f and are not revisited.
        tesk_compute_backward(ctx, cgraph, i, grads_needed);
    }

    // The flags are used only during this call.
    free(grads_needed);
}

}  // extern "C"
