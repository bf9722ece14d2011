// Operation constructors of convolutions, im2col, col2im and pooling. The
// composite convolutions build im2col + one matrix product + reshapes instead
// of a node of their own; the direct forms record one dedicated node.
#include <initializer_list>

#include "tesk-impl.h"

namespace {

// Output length of a convolution along one axis; a stride of 0 or below would
// divide by zero or count backwards, so it is refused here.
int64_t conv_output_size(int64_t in, int64_t k, int s, int p, int d) {
    TESK_ASSERT(s > 0);
    // For example, in 32, k 3, s 2, p 1, d 1 gives (32 + 2 - 2 - 1) / 2 + 1 = 16. An input shorter
    // than the dilated kernel yields 0 or less, which the im2col constructors then refuse.
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// The im2col rows of the composites: half floats, except under BF16 kernels.
tesk_type im2col_type(const tesk_tensor *kernel) {
    // BF16 kernels get F32 rows; every other kernel type gets F16.
    return kernel->type == TESK_TYPE_BF16 ? TESK_TYPE_F32 : TESK_TYPE_F16;
}

tesk_tensor *new_node(tesk_context *ctx, tesk_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, ne2, ne3};
    return tesk_new_tensor(ctx, type, TESK_MAX_DIMS, ne);
}

// The position in the list is the word index, starting at 0.
void set_words(tesk_tensor *t, std::initializer_list<int32_t> words) {
    uint32_t i = 0;
    for (int32_t w : words) tesk_set_op_params_i32(t, i++, w);
}

// Pooling output length, counted in single precision as the kernels expect.
int64_t pool_output_size(int64_t in, int k, int s, float p) {
    TESK_ASSERT(s > 0);
    // For example, in 7, k 3, s 2, p 0.5 gives (0.5 + 0.5 + 7 - 3) / 2 + 1 = 3.5, and the cast
    // truncates that to 3.
    return (int64_t)((p + p + (float)in - (float)k) / (float)s + 1.0f);
}

}  // namespace

extern "C" {

// ---- im2col and col2im --------------------------------------------------------------------

tesk_tensor *tesk_im2col(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int p0, int p1,
                         int d0, int d1, bool is_2D, tesk_type dst_type) {
    int64_t ne[TESK_MAX_DIMS];
    if (is_2D) {
        // In the 2-D case, a and b must agree on channels in ne[2].
        TESK_ASSERT(a->ne[2] == b->ne[2]);
        const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
        const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
        TESK_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
        TESK_ASSERT((OW > 0) && "b too small compared to a");
        // Each row holds one whole kernel window over all channels: a [3,3,16,…] gives 144 values,
        // followed by OW, OH and the batch.
        ne[0] = a->ne[0] * a->ne[1] * a->ne[2];
        ne[1] = OW;
        ne[2] = OH;
        ne[3] = b->ne[3];
    } else {
        // One-dimensional: the second-axis parameters are stored but not used.
        TESK_ASSERT(b->ne[1] == a->ne[1]);
        TESK_ASSERT(b->ne[3] == 1);
        const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
        TESK_ASSERT((OW > 0) && "b too small compared to a");
        ne[0] = a->ne[0] * a->ne[1];
        ne[1] = OW;
        ne[2] = b->ne[2];
        ne[3] = 1;
    }

    tesk_tensor *result = tesk_new_tensor(ctx, dst_type, TESK_MAX_DIMS, ne);
    // Seven words: the strides, paddings and dilations as x,y pairs, then the 2-D flag;
    // im2col_back writes the same layout.
    set_words(result, {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0});
    result->op = TESK_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_im2col_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, const int64_t *ne, int s0,
                              int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    // The result sizes come straight from ne, which must hold TESK_MAX_DIMS values; the result is
    // always F32 and no shapes are checked.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    set_words(result, {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0});
    result->op = TESK_OP_IM2COL_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_im2col_3d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int64_t IC, int s0, int s1,
                            int s2, int p0, int p1, int p2, int d0, int d1, int d2, tesk_type dst_type) {
    // IC divides b's last extent and is kept in one 32-bit word.
    TESK_ASSERT(IC > 0 && IC <= INT32_MAX);
    // b->ne[3] packs IC times N, so b ne3 = 12 with IC = 3 gives N = 4; integer division drops any
    // remainder.
    const int64_t N = b->ne[3] / IC;
    const int64_t OD = conv_output_size(b->ne[2], a->ne[2], s2, p2, d2);
    const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    TESK_ASSERT((OD > 0) && "b too small compared to a");
    TESK_ASSERT((OH > 0) && "b too small compared to a");
    TESK_ASSERT((OW > 0) && "b too small compared to a");

    // The result is [KW*KH*KD*IC, OW, OH, N*OD].
    tesk_tensor *result = new_node(ctx, dst_type, a->ne[0] * a->ne[1] * a->ne[2] * IC, OW, OH, N * OD);
    // Ten words: strides, paddings and dilations for the three axes, then IC last.
    set_words(result, {s0, s1, s2, p0, p1, p2, d0, d1, d2, (int32_t)IC});
    result->op = TESK_OP_IM2COL_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_col2im_1d(tesk_context *ctx, tesk_tensor *a, int s0, int oc, int p0) {
    TESK_ASSERT(tesk_is_matrix(a));
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(a->type == TESK_TYPE_F32 || a->type == TESK_TYPE_F16 || a->type == TESK_TYPE_BF16);
    TESK_ASSERT(s0 > 0);
    TESK_ASSERT(oc > 0);
    TESK_ASSERT(p0 >= 0);

    // Each column row holds K taps of every output channel.
    const int64_t K_OC = a->ne[0];
    // For example, ne0 = 12 with oc = 4 gives K = 3; the next check rejects an ne0 that oc does
    // not divide.
    const int64_t K = K_OC / oc;
    TESK_ASSERT(K_OC == K * oc);
    const int64_t T_in = a->ne[1];
    // For example, T_in 10, s0 2, K 3 and p0 1 give 9*2 + 3 - 2 = 19.
    const int64_t T_out = (T_in - 1) * s0 + K - 2 * (int64_t)p0;
    TESK_ASSERT(K > 0 && T_out > 0);

    // The result is [T_out, oc] in a's type.
    tesk_tensor *result = tesk_new_tensor_2d(ctx, a->type, T_out, oc);
    set_words(result, {s0, oc, p0});
    result->op = TESK_OP_COL2IM_1D;
    result->src[0] = a;
    return result;
}

// ---- composite convolutions -----------------------------------------------------------------

tesk_tensor *tesk_conv_1d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int p0, int d0) {
    // a [K, IC, OC], b [L, IC, N] -> im2col [K*IC, OL, N] -> product [OL*N, OC] -> [OL, OC, N]
    tesk_tensor *im2col = tesk_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, im2col_type(a));
    // The im2col rows and a's kernels are each flattened to 2-D so one product covers every output
    // position of every batch.
    tesk_tensor *product =
        tesk_mul_mat(ctx, tesk_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]),
                     tesk_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));
    // The product is reshaped back to [OL, OC, N].
    return tesk_reshape_3d(ctx, product, im2col->ne[1], a->ne[2], im2col->ne[2]);
}

tesk_tensor *tesk_conv_1d_half_pad(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int d0) {
    // A padding of K/2 keeps the length for odd K at stride 1: L 10 with K 3 stays 10, while K 4
    // gives 11.
    return tesk_conv_1d(ctx, a, b, s0, (int)(a->ne[0] / 2), d0);
}

tesk_tensor *tesk_conv_1d_dw(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int p0, int d0) {
    // a [K, 1, C], b [L, C, 1]: every channel is its own one-channel convolution.
    tesk_tensor *b4 = tesk_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);
    tesk_tensor *im2col = tesk_im2col(ctx, a, b4, s0, 0, p0, 0, d0, 0, false, im2col_type(a));
    tesk_tensor *product = tesk_mul_mat(ctx, im2col, a);
    return tesk_reshape_3d(ctx, product, product->ne[0], product->ne[2], 1);
}

tesk_tensor *tesk_conv_1d_dw_half_pad(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int d0) {
    return tesk_conv_1d_dw(ctx, a, b, s0, (int)(a->ne[0] / 2), d0);
}

tesk_tensor *tesk_conv_2d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int p0, int p1,
                          int d0, int d1) {
    // a [KW, KH, IC, OC], b [W, H, IC, N] -> im2col [KW*KH*IC, OW, OH, N]
    tesk_tensor *im2col = tesk_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, im2col_type(a));
    tesk_tensor *product = tesk_mul_mat(
        ctx, tesk_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        tesk_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));
    // The product is reshaped to [OW, OH, N, OC] before the permute below.
    tesk_tensor *result =
        tesk_reshape_4d(ctx, product, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]);
    // [OW, OH, N, OC] -> [OW, OH, OC, N], made dense.
    return tesk_cont(ctx, tesk_permute(ctx, result, 0, 1, 3, 2));
}

tesk_tensor *tesk_conv_2d_kernel_stride(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // Stride equal to the kernel size with no padding gives patches that do not overlap: a 16 by
    // 16 kernel on 224 gives (224 - 15 - 1) / 16 + 1 = 14 per axis.
    return tesk_conv_2d(ctx, a, b, (int)a->ne[0], (int)a->ne[1], 0, 0, 1, 1);
}

tesk_tensor *tesk_conv_2d_half_pad(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // Stride 1 with padding of half the kernel keeps the width and height for odd kernel sizes.
    return tesk_conv_2d(ctx, a, b, 1, 1, (int)(a->ne[0] / 2), (int)(a->ne[1] / 2), 1, 1);
}

tesk_tensor *tesk_conv_2d_dw(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int p0,
                             int p1, int d0, int d1) {
    // a [KW, KH, 1, C], b [W, H, C, N]: channels and batches become one-channel images.
    tesk_tensor *a1 = tesk_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    tesk_tensor *b1 = tesk_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);
    tesk_tensor *im2col = tesk_im2col(ctx, a1, b1, s0, s1, p0, p1, d0, d1, true, im2col_type(a));
    // The im2col rows become [KW*KH, OW*OH, C, N], so each channel of each batch forms its own
    // matrix.
    tesk_tensor *data =
        tesk_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);
    // The kernel becomes [KW*KH, 1, C, 1], one row per channel, which is then broadcast over N in
    // the product.
    tesk_tensor *kernel = tesk_reshape_4d(ctx, a1, a1->ne[0] * a1->ne[1], a1->ne[2], a1->ne[3], 1);
    tesk_tensor *product = tesk_mul_mat(ctx, kernel, data);  // [1, OW*OH, C, N]
    // The product is reshaped to [OW, OH, C, N].
    return tesk_reshape_4d(ctx, product, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

tesk_tensor *tesk_conv_3d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int64_t IC, int s0, int s1,
                          int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    // a [KW, KH, KD, IC*OC], b [W, H, D, IC*N] -> im2col [KW*KH*KD*IC, OW, OH, N*OD]
    tesk_tensor *im2col = tesk_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, im2col_type(a));
    const int64_t OC = a->ne[3] / IC;
    const int64_t N = b->ne[3] / IC;
    // When b->ne[3] is below IC, N is 0, and the next division would divide by it.
    TESK_ASSERT(N > 0);
    tesk_tensor *product = tesk_mul_mat(
        ctx, tesk_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        tesk_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2] * IC, OC));
    // im2col's last size packs N*OD, so dividing by N recovers the depth.
    const int64_t OD = im2col->ne[3] / N;
    // The product is taken as [OW*OH, OD, N, OC]; the permute then swaps N and OC.
    tesk_tensor *result = tesk_reshape_4d(ctx, product, im2col->ne[1] * im2col->ne[2], OD, N, OC);
    result = tesk_cont(ctx, tesk_permute(ctx, result, 0, 1, 3, 2));  // [OW*OH, OD, OC, N]
    // The final shape is [OW, OH, OD, OC*N], with output channels and batches packed into the last
    // size.
    return tesk_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], OD, OC * N);
}

// ---- convolutions with a node of their own -----------------------------------------------------

tesk_tensor *tesk_conv_transpose_1d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int p0,
                                    int d0) {
    // b is a matrix [L, IC] whose IC matches a's ne2; only padding 0 and dilation 1 are accepted.
    TESK_ASSERT(tesk_is_matrix(b));
    TESK_ASSERT(a->ne[2] == b->ne[1]);
    TESK_ASSERT(a->ne[3] == 1);
    TESK_ASSERT(p0 == 0);
    TESK_ASSERT(d0 == 1);

    // The output length is (L - 1)*s0 + K: L 5, s0 2, K 3 give 11, with a->ne[1] as the channel
    // count.
    tesk_tensor *result = new_node(ctx, TESK_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1);
    set_words(result, {s0, p0, d0});
    result->op = TESK_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_conv_2d_direct(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int p0,
                                 int p1, int d0, int d1) {
    // The channels in ne[2] must match. The output follows b's type, and no check here rejects an
    // OW or OH of 0 or below.
    TESK_ASSERT(a->ne[2] == b->ne[2]);
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);

    // The result is [OW, OH, OC, N], taking OC from a's ne3 and N from b's ne3.
    tesk_tensor *result = new_node(ctx, b->type, OW, OH, a->ne[3], b->ne[3]);
    set_words(result, {s0, s1, p0, p1, d0, d1});
    result->op = TESK_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_conv_2d_dw_direct(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int p0,
                                    int p1, int d0, int d1) {
    // Each of the C kernels covers one channel, so a [KW, KH, 1, C] must match b's ne2.
    TESK_ASSERT(a->ne[2] == 1);
    TESK_ASSERT(a->ne[3] == b->ne[2]);
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);

    tesk_tensor *result = new_node(ctx, b->type, OW, OH, b->ne[2], b->ne[3]);
    // For channels-innermost data, the strides are set so channels step one element, x steps C
    // elements and y steps OW*C elements. For example, OW 4, C 8 and F32 give nb2 4, nb0 32 and
    // nb1 128; nb[3] keeps its value from tesk_new_tensor.
    if (tesk_is_contiguous_channels(b)) {
        // Data with channels innermost gives a result laid out the same way.
        TESK_ASSERT(tesk_blck_size(result->type) == 1);
        const size_t type_size = tesk_type_size(result->type);
        result->nb[0] = result->ne[2] * type_size;
        result->nb[1] = result->ne[0] * result->nb[0];
        result->nb[2] = type_size;
    }
    set_words(result, {s0, s1, p0, p1, d0, d1});
    result->op = TESK_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_conv_3d_direct(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int s0, int s1, int s2,
                                 int p0, int p1, int p2, int d0, int d1, int d2, int c, int n, int oc) {
    // The reports quote these conditions as written.
    // clang-format off
    TESK_ASSERT(a->ne[3] == (int64_t) c * oc);
    TESK_ASSERT(b->ne[3] == (int64_t) c * n);
    // clang-format on
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    const int64_t OD = conv_output_size(b->ne[2], a->ne[2], s2, p2, d2);

    // The result is always F32, shaped [OW, OH, OD, oc*n].
    tesk_tensor *result = new_node(ctx, TESK_TYPE_F32, OW, OH, OD, (int64_t)oc * n);
    // Twelve words: strides, paddings and dilations for three axes, then c, n and oc.
    set_words(result, {s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc});
    result->op = TESK_OP_CONV_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_conv_transpose_2d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int stride) {
    // Sizes grow as (W - 1)*stride + KW, so W 8, stride 2, KW 4 give 18. One stride serves both
    // axes, with no padding; a->ne[2] gives the output channels and b->ne[3] the batch.
    TESK_ASSERT(a->ne[3] == b->ne[2]);

    tesk_tensor *result = new_node(ctx, TESK_TYPE_F32, (b->ne[0] - 1) * stride + a->ne[0],
                                   (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]);
    tesk_set_op_params_i32(result, 0, stride);
    result->op = TESK_OP_CONV_TRANSPOSE_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---- pooling -----------------------------------------------------------------------------------

tesk_tensor *tesk_pool_1d(tesk_context *ctx, tesk_tensor *a, tesk_op_pool op, int k0, int s0, int p0) {
    const int64_t ne[TESK_MAX_DIMS] = {pool_output_size(a->ne[0], k0, s0, (float)p0), a->ne[1], a->ne[2],
                                       a->ne[3]};
    // An output length of 0 or less is refused here, unlike in the direct convolutions.
    TESK_ASSERT(ne[0] > 0);

    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    // Four words: the pool kind, then k0, s0 and p0.
    set_words(result, {(int32_t)op, k0, s0, p0});
    result->op = TESK_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_pool_2d(tesk_context *ctx, tesk_tensor *a, tesk_op_pool op, int k0, int k1, int s0, int s1,
                          float p0, float p1) {
    const int64_t ne[TESK_MAX_DIMS] = {pool_output_size(a->ne[0], k0, s0, p0),
                                       pool_output_size(a->ne[1], k1, s1, p1), a->ne[2], a->ne[3]};
    TESK_ASSERT(ne[0] > 0);
    TESK_ASSERT(ne[1] > 0);

    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    // The kernels take the paddings as whole numbers.
    set_words(result, {(int32_t)op, k0, k1, s0, s1, (int32_t)p0, (int32_t)p1});
    result->op = TESK_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_pool_2d_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *af, tesk_op_pool op, int k0,
                               int k1, int s0, int s1, float p0, float p1) {
    // The result takes af's sizes as F32 and stores the same seven words as pool_2d, with a and af
    // as its two sources.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, af->ne);
    set_words(result, {(int32_t)op, k0, k1, s0, s1, (int32_t)p0, (int32_t)p1});
    result->op = TESK_OP_POOL_2D_BACK;
    result->src[0] = a;
    result->src[1] = af;
    return result;
}

}  // extern "C"
