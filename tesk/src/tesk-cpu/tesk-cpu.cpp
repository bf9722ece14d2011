// The top of the CPU compute engine: the graph plan (threads and one shared
// work buffer), the computation on a thread pool, the per-thread node loop
// with its fusion of RMS_NORM + MUL, and the dispatch of a node to its kernel.
#include "tesk-cpu.h"

#include "binary-ops.h"
#include "compute.h"
#include "extra-buffer.h"
#include "ops-elementwise.h"
#include "ops-layout.h"
#include "ops-norm-rope.h"
#include "ops-attn.h"
#include "ops-conv-pool-sort.h"
#include "ops-sequence.h"
#include "ops-custom-loss.h"
#include "threadpool.h"
#include "type-traits.h"
#include "unary-ops.h"

// ---- task counts and work needs -----------------------------------------------------

namespace {

// The unary ops listed first run as one task. The GELU variants, SILU and XIELU split their work
// over every thread. Any other unary op aborts.
int n_tasks_of_unary(const tesk_tensor *node, int n_threads) {
    switch (tesk_get_unary_op(node)) {
        case TESK_UNARY_OP_ABS:
        case TESK_UNARY_OP_SGN:
        case TESK_UNARY_OP_NEG:
        case TESK_UNARY_OP_STEP:
        case TESK_UNARY_OP_TANH:
        case TESK_UNARY_OP_ELU:
        case TESK_UNARY_OP_RELU:
        case TESK_UNARY_OP_SIGMOID:
        case TESK_UNARY_OP_HARDSWISH:
        case TESK_UNARY_OP_HARDSIGMOID:
        case TESK_UNARY_OP_EXP:
        case TESK_UNARY_OP_EXPM1:
        case TESK_UNARY_OP_SOFTPLUS:
        case TESK_UNARY_OP_FLOOR:
        case TESK_UNARY_OP_CEIL:
        case TESK_UNARY_OP_ROUND:
        case TESK_UNARY_OP_TRUNC:
            return 1;
        case TESK_UNARY_OP_GELU:
        case TESK_UNARY_OP_GELU_QUICK:
        case TESK_UNARY_OP_SILU:
        case TESK_UNARY_OP_GELU_ERF:
        case TESK_UNARY_OP_XIELU:
            return n_threads;
        default:
            TESK_ABORT("fatal error");
    }
}

// The task count stored by the custom operations after their function pointer.
int n_tasks_of_custom(const tesk_tensor *node, int n_threads) {
    // The struct reads the leading bytes of op_params in the layout the custom operations store:
    // function pointer, task count, user data.
    struct custom_params {
        void (*fun)(void);
        int32_t n_tasks;
        void *userdata;
    };
    custom_params p;
    memcpy(&p, node->op_params, sizeof(p));
    // TESK_N_TASKS_MAX asks for every thread. Any other count is capped at n_threads, so 2 with 8
    // threads gives 2, and 16 gives 8.
    if (p.n_tasks == TESK_N_TASKS_MAX) return n_threads;
    return p.n_tasks < n_threads ? p.n_tasks : n_threads;
}

// Gives the number of threads a node's kernel can use. tesk_graph_plan takes the largest value
// over all nodes as the thread count. An empty node always counts one task.
int get_n_tasks(const tesk_tensor *node, int n_threads) {
    if (tesk_is_empty(node)) return 1;
    switch (node->op) {
        case TESK_OP_NONE:
        case TESK_OP_SUB:
        case TESK_OP_SQR:
        case TESK_OP_SQRT:
        case TESK_OP_LOG:
        case TESK_OP_SIN:
        case TESK_OP_COS:
        case TESK_OP_SUM:
        case TESK_OP_SUM_ROWS:
        case TESK_OP_MEAN:
        case TESK_OP_ARGMAX:
        case TESK_OP_REPEAT:
        case TESK_OP_REPEAT_BACK:
        case TESK_OP_SCALE:
        case TESK_OP_SET:
        case TESK_OP_RESHAPE:
        case TESK_OP_VIEW:
        case TESK_OP_PERMUTE:
        case TESK_OP_TRANSPOSE:
        case TESK_OP_GET_ROWS:
        case TESK_OP_GET_ROWS_BACK:
        case TESK_OP_SET_ROWS:
        case TESK_OP_DIAG:
        case TESK_OP_CLAMP:
        case TESK_OP_POOL_1D:
        case TESK_OP_POOL_2D:
        case TESK_OP_POOL_2D_BACK:
        case TESK_OP_LEAKY_RELU:
        case TESK_OP_WIN_PART:
        case TESK_OP_WIN_UNPART:
        case TESK_OP_GET_REL_POS:
            return 1;
        case TESK_OP_UNARY:
            return n_tasks_of_unary(node, n_threads);
        case TESK_OP_GLU:
            // A GLU variant at or past TESK_GLU_OP_COUNT aborts instead of being given threads.
            if ((int)tesk_get_glu_op(node) >= (int)TESK_GLU_OP_COUNT) TESK_ABORT("fatal error");
            return n_threads;
        case TESK_OP_SOFT_MAX: {
            // Softmax gets one task per row at most, so a 3-row input with 8 threads uses 3 tasks.
            const int64_t nrows = tesk_nrows(node->src[0]);
            return nrows < n_threads ? (int)nrows : n_threads;
        }
        case TESK_OP_RWKV_WKV6:
        case TESK_OP_GATED_LINEAR_ATTN:
        case TESK_OP_RWKV_WKV7: {
            // These recurrences split by head, which is taken from src[1]->ne[1], and never use
            // more tasks than heads.
            const int64_t heads = node->src[1]->ne[1];
            return heads < n_threads ? (int)heads : n_threads;
        }
        case TESK_OP_MAP_CUSTOM1:
        case TESK_OP_MAP_CUSTOM2:
        case TESK_OP_MAP_CUSTOM3:
        case TESK_OP_CUSTOM:
            return n_tasks_of_custom(node, n_threads);
        case TESK_OP_COUNT:
            TESK_ABORT("fatal error");
        default:
            // Values past the enumeration print their number and abort. This happens here, during
            // planning, before any kernel runs.
            if ((int)node->op > (int)TESK_OP_COUNT) {
                fprintf(stderr, "%s: op not implemented: ", "tesk_get_n_tasks");
                fprintf(stderr, "%d\n", (int)node->op);
                TESK_ABORT("fatal error");
            }
            // Every other operation splits its work over all threads.
            return n_threads;
    }
}

bool is_quantized(tesk_type type) {
    return tesk_is_quantized(type);
}

// Gives the bytes of shared work memory the node needs with n_tasks tasks, mostly as one float row
// per task (4 bytes each). The plan keeps the maximum over all nodes, and nodes run one after
// another, so they all reuse one buffer.
size_t work_size_of(const tesk_tensor *node, int n_tasks, int n_threads) {
    const tesk_tensor *src0 = node->src[0];
    const tesk_tensor *src1 = node->src[1];
    const size_t t = (size_t)n_tasks;
    switch (node->op) {
        case TESK_OP_DUP:
        case TESK_OP_CPY: {
            // A copy needs a float row per task when the destination is quantized or the type pair
            // is one of those listed. The row is the longer of the source's and destination's
            // ne[0]. Example: F32 to I32 with ne[0] = 100 and 4 tasks needs 4 * 4 * 100 = 1600
            // bytes.
            bool needs_row = is_quantized(node->type);
            if (!needs_row && src1 != nullptr) {
                const tesk_type a = src0->type, b = src1->type;
                needs_row = (a == TESK_TYPE_F16 && b == TESK_TYPE_BF16) ||
                            (a == TESK_TYPE_BF16 && b == TESK_TYPE_F16) ||
                            (a == TESK_TYPE_F32 && b == TESK_TYPE_I32) ||
                            (a == TESK_TYPE_I32 && b == TESK_TYPE_F32) ||
                            (a == TESK_TYPE_F16 && b == TESK_TYPE_I32) ||
                            (a == TESK_TYPE_BF16 && b == TESK_TYPE_I32);
            }
            const int64_t n = src0->ne[0] > node->ne[0] ? src0->ne[0] : node->ne[0];
            return needs_row ? 4 * t * (size_t)n : 0;
        }
        case TESK_OP_ADD:
        case TESK_OP_ADD_ID:
        case TESK_OP_ADD1:
            // Only a quantized src0 needs a float row per task, sized by src0's row length.
            return is_quantized(src0->type) ? 4 * t * (size_t)src0->ne[0] : 0;
        case TESK_OP_ACC:
            // ACC sizes its row by src1->ne[0], not src0's.
            return is_quantized(src0->type) ? 4 * t * (size_t)src1->ne[0] : 0;
        case TESK_OP_OUT_PROD:
            return (is_quantized(src0->type) || src0->type == TESK_TYPE_F16) ? 4 * t * (size_t)src0->ne[0]
                                                                             : 0;
        case TESK_OP_SET_ROWS:
            // This is sized by n_threads because get_n_tasks gives SET_ROWS one task. Sizing by
            // n_tasks would leave room for a single row only.
            return (src0->type == TESK_TYPE_F16 && node->type != TESK_TYPE_F16)
                       ? 4 * (size_t)n_threads * (size_t)src0->ne[0]
                       : 0;
        case TESK_OP_SOFT_MAX:
        case TESK_OP_ROPE:
        case TESK_OP_ROPE_BACK:
            // One float row of the output's length per task.
            return 4 * t * (size_t)node->ne[0];
        case TESK_OP_COUNT_EQUAL:
            return tesk_type_size(node->type) * t;
        case TESK_OP_CROSS_ENTROPY_LOSS:
            // Each task gets a row of src0->ne[0] values plus one extra value, each in the output
            // type's size.
            return tesk_type_size(node->type) * (t * (size_t)src0->ne[0] + t);
        case TESK_OP_TOP_K:
            return 4 * t * (size_t)src0->ne[0];
        case TESK_OP_LIGHTNING_INDEXER:
            return 4 * t * (size_t)src1->ne[0];
        case TESK_OP_GATED_DELTA_NET: {
            const size_t s = (size_t)node->src[2]->ne[0];
            // With op param 0 at most 1, each task gets s floats. Otherwise each task also gets an
            // s by s block. Example: s = 64 and 4 tasks gives 4 * 4 * (64 + 4096) = 66560 bytes.
            return tesk_get_op_params_i32(node, 0) <= 1 ? 4 * t * s : 4 * t * (s + s * s);
        }
        case TESK_OP_CONV_2D:
        case TESK_OP_CONV_3D:
            // Convolutions get a fixed 16777216 bytes whatever their shape.
            return 16777216;
        case TESK_OP_CONV_TRANSPOSE_1D: {
            TESK_ASSERT(node->src[0]->ne[3] == 1);
            TESK_ASSERT(node->src[1]->ne[2] == 1);
            TESK_ASSERT(node->src[1]->ne[3] == 1);
            // The buffer holds every element of both operands: 2 bytes each for a half or bfloat16
            // kernel, 4 for F32. Other type pairs abort.
            const size_t n = (size_t)(src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1]);
            if ((src0->type == TESK_TYPE_F16 || src0->type == TESK_TYPE_BF16) && src1->type == TESK_TYPE_F32)
                return 2 * n;
            if (src0->type == TESK_TYPE_F32 && src1->type == TESK_TYPE_F32) return 4 * n;
            TESK_ABORT("fatal error");
        }
        case TESK_OP_CONV_TRANSPOSE_2D: {
            TESK_ASSERT(node->src[0]->type == TESK_TYPE_F16 || node->src[0]->type == TESK_TYPE_F32);
            TESK_ASSERT(node->src[1]->type == TESK_TYPE_F32);
            const size_t s = tesk_type_size(src0->type);
            // Both operands are counted at src0's element size.
            return s * (size_t)tesk_nelements(src0) + s * (size_t)tesk_nelements(src1);
        }
        case TESK_OP_FLASH_ATTN_EXT: {
            const size_t dk = (size_t)src1->ne[0];
            const size_t dv = (size_t)node->src[2]->ne[0];
            const size_t neq2 = (size_t)src0->ne[2];
            const size_t a = tesk_fattn_split_work_bytes((int64_t)dk, (int64_t)dv, (int64_t)neq2, (int)t);
            const size_t b = tesk_fattn_tiled_work_bytes((int64_t)dk, (int64_t)dv, (int)t);
            // The larger of the two attention strategies' needs, so whichever one the kernel takes
            // fits.
            return a > b ? a : b;
        }
        case TESK_OP_FLASH_ATTN_BACK: {
            // Two rows of W + 16 floats per thread; for small W the padding
            // outgrows 16 bytes per W element.
            const int64_t d = src0->ne[0];
            // ne11 is rounded up to a multiple of 4, so 5 becomes 8. The two terms cross at w =
            // 16: w = 8 and t = 1 give max(128, 192) = 192, while w = 64 gives max(1024, 640) =
            // 1024.
            const int64_t ne11_up = (src1->ne[1] + 3) & ~(int64_t)3;
            const size_t w = (size_t)(d > ne11_up ? d : ne11_up);
            const size_t need = 16 * t * w > 8 * t * (w + 16) ? 16 * t * w : 8 * t * (w + 16);
            const tesk_type q = src0->type;
            return (q == TESK_TYPE_F32 || q == TESK_TYPE_F16 || q == TESK_TYPE_BF16) ? need : 0;
        }
        case TESK_OP_MUL_MAT:
        case TESK_OP_MUL_MAT_ID:
            // Matrix products size their own buffer from the node and task count.
            return tesk_mul_mat_work_size(node, n_tasks);
        case TESK_OP_COUNT:
            TESK_ABORT("fatal error");
        default:
            return 0;
    }
}

// ---- fusion ----------------------------------------------------------------------------

int graph_use_count(const tesk_cgraph *cgraph, const tesk_tensor *node) {
    // Looks the node up in the graph's visited set. A node that is not found counts as unused.
    const size_t slot = tesk_hash_find(&cgraph->visited_hash_set, node);
    if (slot == TESK_HASHSET_FULL || !tesk_bitset_get(cgraph->visited_hash_set.used, slot)) return 0;
    return cgraph->use_counts[slot];
}

}  // namespace

// RMS_NORM at node i and MUL at node i + 1 may run as one kernel.
bool tesk_cpu_can_fuse_rms_norm_mul(const tesk_cgraph *cgraph, int i) {
    // Both node i and node i + 1 must exist in the graph.
    if (i + 2 > cgraph->n_nodes) return false;
    const tesk_tensor *norm = cgraph->nodes[i];
    const tesk_tensor *mul = cgraph->nodes[i + 1];
    if (norm->op != TESK_OP_RMS_NORM || !(norm->flags & TESK_TENSOR_FLAG_COMPUTE)) return false;
    // The norm must feed only this MUL, must not be a view and must not be a graph output. That
    // way, no other node or caller reads the normalised tensor on its own.
    if (graph_use_count(cgraph, norm) != 1 || norm->view_src != nullptr) return false;
    if (norm->flags & TESK_TENSOR_FLAG_OUTPUT) return false;
    if (mul->op != TESK_OP_MUL || !(mul->flags & TESK_TENSOR_FLAG_COMPUTE)) return false;
    if (mul->src[0] != norm && mul->src[1] != norm) return false;
    if (!tesk_are_same_shape(norm, mul)) return false;
    const tesk_tensor *other = mul->src[0] == norm ? mul->src[1] : mul->src[0];
    // Every tensor involved is F32. The other MUL operand must have the norm's row length with
    // packed elements, so the fused kernel multiplies element by element along each row.
    return norm->src[0]->type == TESK_TYPE_F32 && mul->type == TESK_TYPE_F32 &&
           other->type == TESK_TYPE_F32 && other->ne[0] == norm->ne[0] && other->nb[0] == sizeof(float);
}

// ---- dispatch ------------------------------------------------------------------------------

namespace {

[[noreturn]] void no_kernel(const char *what) {
    // Stops the process and names the operation, using the description passed in.
    TESK_ABORT("%s: no CPU kernel for %s", "tesk_compute_forward", what);
}

void compute_rms_norm_mul(const tesk_compute_params *params, tesk_tensor *norm, tesk_tensor *mul) {
    tesk_compute_forward_rms_norm_mul(params, norm, mul);
}

// Every operation's kernel is called from here; an operation whose kernel is
// not in this build stops the process with its name.
void compute_forward(tesk_compute_params *params, tesk_tensor *tensor) {
    // Empty tensors do nothing. The extra-buffer hook gets the first chance at each node; when it
    // handles the node, the switch below is skipped.
    if (tesk_is_empty(tensor)) return;
    if (tesk_cpu_extra_compute_forward(params, tensor)) return;
    switch (tensor->op) {
        // These only change how existing data is viewed, so no kernel runs.
        case TESK_OP_NONE:
        case TESK_OP_RESHAPE:
        case TESK_OP_VIEW:
        case TESK_OP_PERMUTE:
        case TESK_OP_TRANSPOSE:
            break;
        case TESK_OP_ADD:
            tesk_compute_forward_add(params, tensor);
            break;
        case TESK_OP_ADD_ID:
            tesk_compute_forward_add_id(params, tensor);
            break;
        case TESK_OP_ADD1:
            tesk_compute_forward_add1(params, tensor);
            break;
        case TESK_OP_ACC:
            tesk_compute_forward_acc(params, tensor);
            break;
        case TESK_OP_SET:
            tesk_compute_forward_set(params, tensor);
            break;
        case TESK_OP_SUB:
            tesk_compute_forward_sub(params, tensor);
            break;
        case TESK_OP_MUL:
            tesk_compute_forward_mul(params, tensor);
            break;
        case TESK_OP_DIV:
            tesk_compute_forward_div(params, tensor);
            break;
        case TESK_OP_SQR:
            tesk_compute_forward_sqr(params, tensor);
            break;
        case TESK_OP_SQRT:
            tesk_compute_forward_sqrt(params, tensor);
            break;
        case TESK_OP_LOG:
            tesk_compute_forward_log(params, tensor);
            break;
        case TESK_OP_SIN:
            tesk_compute_forward_sin(params, tensor);
            break;
        case TESK_OP_COS:
            tesk_compute_forward_cos(params, tensor);
            break;
        case TESK_OP_UNARY:
            tesk_compute_forward_unary(params, tensor);
            break;
        case TESK_OP_GLU:
            tesk_compute_forward_glu(params, tensor);
            break;
        case TESK_OP_OUT_PROD:
            tesk_compute_forward_out_prod(params, tensor);
            break;
        case TESK_OP_SCALE:
            tesk_compute_forward_scale(params, tensor);
            break;
        case TESK_OP_LEAKY_RELU:
            tesk_compute_forward_leaky_relu(params, tensor);
            break;
        case TESK_OP_SILU_BACK:
            tesk_compute_forward_silu_back(params, tensor);
            break;
        case TESK_OP_MUL_MAT:
            tesk_compute_forward_mul_mat(params, tensor);
            break;
        case TESK_OP_MUL_MAT_ID:
            tesk_compute_forward_mul_mat_id(params, tensor);
            break;
        case TESK_OP_DUP:
            tesk_compute_forward_dup(params, tensor);
            break;
        case TESK_OP_CPY:
            tesk_compute_forward_cpy(params, tensor);
            break;
        case TESK_OP_CONT:
            tesk_compute_forward_cont(params, tensor);
            break;
        case TESK_OP_GET_ROWS:
            tesk_compute_forward_get_rows(params, tensor);
            break;
        case TESK_OP_GET_ROWS_BACK:
            tesk_compute_forward_get_rows_back(params, tensor);
            break;
        case TESK_OP_SET_ROWS:
            tesk_compute_forward_set_rows(params, tensor);
            break;
        case TESK_OP_SUM:
            tesk_compute_forward_sum(params, tensor);
            break;
        case TESK_OP_SUM_ROWS:
            tesk_compute_forward_sum_rows(params, tensor);
            break;
        case TESK_OP_MEAN:
            tesk_compute_forward_mean(params, tensor);
            break;
        case TESK_OP_ARGMAX:
            tesk_compute_forward_argmax(params, tensor);
            break;
        case TESK_OP_CUMSUM:
            tesk_compute_forward_cumsum(params, tensor);
            break;
        case TESK_OP_COUNT_EQUAL:
            tesk_compute_forward_count_equal(params, tensor);
            break;
        case TESK_OP_REPEAT:
            tesk_compute_forward_repeat(params, tensor);
            break;
        case TESK_OP_REPEAT_BACK:
            tesk_compute_forward_repeat_back(params, tensor);
            break;
        case TESK_OP_CONCAT:
            tesk_compute_forward_concat(params, tensor);
            break;
        case TESK_OP_FILL:
            tesk_compute_forward_fill(params, tensor);
            break;
        case TESK_OP_TRI:
            tesk_compute_forward_tri(params, tensor);
            break;
        case TESK_OP_NORM:
            tesk_compute_forward_norm(params, tensor);
            break;
        case TESK_OP_RMS_NORM:
            tesk_compute_forward_rms_norm(params, tensor);
            break;
        case TESK_OP_RMS_NORM_BACK:
            tesk_compute_forward_rms_norm_back(params, tensor);
            break;
        case TESK_OP_GROUP_NORM:
            tesk_compute_forward_group_norm(params, tensor);
            break;
        case TESK_OP_L2_NORM:
            tesk_compute_forward_l2_norm(params, tensor);
            break;
        case TESK_OP_ROPE:
            tesk_compute_forward_rope(params, tensor);
            break;
        case TESK_OP_ROPE_BACK:
            tesk_compute_forward_rope_back(params, tensor);
            break;
        case TESK_OP_DIAG:
            tesk_compute_forward_diag(params, tensor);
            break;
        case TESK_OP_DIAG_MASK_INF:
            tesk_compute_forward_diag_mask_inf(params, tensor);
            break;
        case TESK_OP_DIAG_MASK_ZERO:
            tesk_compute_forward_diag_mask_zero(params, tensor);
            break;
        case TESK_OP_SOFT_MAX:
            tesk_compute_forward_soft_max(params, tensor);
            break;
        case TESK_OP_SOFT_MAX_BACK:
            tesk_compute_forward_soft_max_back(params, tensor);
            break;
        case TESK_OP_CLAMP:
            tesk_compute_forward_clamp(params, tensor);
            break;
        case TESK_OP_IM2COL:
            tesk_compute_forward_im2col(params, tensor);
            break;
        case TESK_OP_IM2COL_BACK:
            tesk_compute_forward_im2col_back(params, tensor);
            break;
        case TESK_OP_IM2COL_3D:
            tesk_compute_forward_im2col_3d(params, tensor);
            break;
        case TESK_OP_COL2IM_1D:
            tesk_compute_forward_col2im_1d(params, tensor);
            break;
        case TESK_OP_FLASH_ATTN_EXT:
            tesk_compute_forward_flash_attn_ext(params, tensor);
            break;
        case TESK_OP_CONV_TRANSPOSE_1D:
            tesk_compute_forward_conv_transpose_1d(params, tensor);
            break;
        case TESK_OP_CONV_2D:
            tesk_compute_forward_conv_2d(params, tensor);
            break;
        case TESK_OP_CONV_3D:
            tesk_compute_forward_conv_3d(params, tensor);
            break;
        case TESK_OP_CONV_2D_DW:
            tesk_compute_forward_conv_2d_dw(params, tensor);
            break;
        case TESK_OP_CONV_TRANSPOSE_2D:
            tesk_compute_forward_conv_transpose_2d(params, tensor);
            break;
        case TESK_OP_POOL_1D:
            tesk_compute_forward_pool_1d(params, tensor);
            break;
        case TESK_OP_POOL_2D:
            tesk_compute_forward_pool_2d(params, tensor);
            break;
        case TESK_OP_POOL_2D_BACK:
            tesk_compute_forward_pool_2d_back(params, tensor);
            break;
        case TESK_OP_UPSCALE:
            tesk_compute_forward_upscale(params, tensor);
            break;
        case TESK_OP_PAD:
            tesk_compute_forward_pad(params, tensor);
            break;
        case TESK_OP_PAD_REFLECT_1D:
            tesk_compute_forward_pad_reflect_1d(params, tensor);
            break;
        case TESK_OP_ROLL:
            tesk_compute_forward_roll(params, tensor);
            break;
        case TESK_OP_ARANGE:
            tesk_compute_forward_arange(params, tensor);
            break;
        case TESK_OP_TIMESTEP_EMBEDDING:
            tesk_compute_forward_timestep_embedding(params, tensor);
            break;
        case TESK_OP_ARGSORT:
            tesk_compute_forward_argsort(params, tensor);
            break;
        case TESK_OP_TOP_K:
            tesk_compute_forward_top_k(params, tensor);
            break;
        case TESK_OP_LIGHTNING_INDEXER:
            tesk_compute_forward_lightning_indexer(params, tensor);
            break;
        case TESK_OP_FLASH_ATTN_BACK: {
            // Op param 0 must be 0 or 1 and is passed on as a bool.
            const int32_t t = tesk_get_op_params_i32(tensor, 0);
            TESK_ASSERT(t == 0 || t == 1);
            tesk_compute_forward_flash_attn_back(params, t == 1, tensor);
        } break;
        case TESK_OP_SSM_CONV:
            tesk_compute_forward_ssm_conv(params, tensor);
            break;
        case TESK_OP_SSM_SCAN:
            tesk_compute_forward_ssm_scan(params, tensor);
            break;
        case TESK_OP_WIN_PART:
            tesk_compute_forward_win_part(params, tensor);
            break;
        case TESK_OP_WIN_UNPART:
            tesk_compute_forward_win_unpart(params, tensor);
            break;
        case TESK_OP_GET_REL_POS:
            tesk_compute_forward_get_rel_pos(params, tensor);
            break;
        case TESK_OP_ADD_REL_POS:
            tesk_compute_forward_add_rel_pos(params, tensor);
            break;
        case TESK_OP_RWKV_WKV6:
            tesk_compute_forward_rwkv_wkv6(params, tensor);
            break;
        case TESK_OP_GATED_LINEAR_ATTN:
            tesk_compute_forward_gated_linear_attn(params, tensor);
            break;
        case TESK_OP_RWKV_WKV7:
            tesk_compute_forward_rwkv_wkv7(params, tensor);
            break;
        case TESK_OP_GATED_DELTA_NET:
            tesk_compute_forward_gated_delta_net(params, tensor);
            break;
        case TESK_OP_SOLVE_TRI:
            tesk_compute_forward_solve_tri(params, tensor);
            break;
        case TESK_OP_DSV4_HC_COMB:
            tesk_compute_forward_dsv4_hc_comb(params, tensor);
            break;
        case TESK_OP_DSV4_HC_PRE:
            tesk_compute_forward_dsv4_hc_pre(params, tensor);
            break;
        case TESK_OP_DSV4_HC_POST:
            tesk_compute_forward_dsv4_hc_post(params, tensor);
            break;
        case TESK_OP_MAP_CUSTOM1:
            tesk_compute_forward_map_custom1(params, tensor);
            break;
        case TESK_OP_MAP_CUSTOM2:
            tesk_compute_forward_map_custom2(params, tensor);
            break;
        case TESK_OP_MAP_CUSTOM3:
            tesk_compute_forward_map_custom3(params, tensor);
            break;
        case TESK_OP_CUSTOM:
            tesk_compute_forward_custom(params, tensor);
            break;
        case TESK_OP_CROSS_ENTROPY_LOSS:
            tesk_compute_forward_cross_entropy_loss(params, tensor);
            break;
        case TESK_OP_CROSS_ENTROPY_LOSS_BACK:
            tesk_compute_forward_cross_entropy_loss_back(params, tensor);
            break;
        case TESK_OP_OPT_STEP_ADAMW:
            tesk_compute_forward_opt_step_adamw(params, tensor);
            break;
        case TESK_OP_OPT_STEP_SGD:
            tesk_compute_forward_opt_step_sgd(params, tensor);
            break;
        case TESK_OP_COUNT:
            TESK_ABORT("fatal error");
        default:
            // Values past the enumeration are not operations (the plan refuses them).
            if ((int)tensor->op > (int)TESK_OP_COUNT) break;
            // A valid operation with no case above stops here, named by its description.
            no_kernel(tesk_op_desc(tensor));
    }
}

// Lists the same five operations that compute_forward does nothing for. The node loop skips them
// before any barrier.
bool is_noop(const tesk_tensor *node) {
    switch (node->op) {
        case TESK_OP_NONE:
        case TESK_OP_RESHAPE:
        case TESK_OP_VIEW:
        case TESK_OP_PERMUTE:
        case TESK_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Every thread, including the caller as worker 0, walks the same nodes in the same order. Each
// kernel splits its work by params.ith, and barriers keep the threads on the same node.
int tesk_graph_compute_thread(tesk_compute_state *state) {
    tesk_threadpool *tp = state->threadpool;
    const tesk_cgraph *cgraph = tp->cgraph;
    const tesk_cplan *cplan = tp->cplan;

    // params takes its thread count from the low 16 bits of n_graph.
    tesk_compute_params params = {
        state->ith,
        (int)(tp->n_graph.load(std::memory_order_relaxed) & 0xFFFF),
        cplan->work_size,
        cplan->work_data,
        tp,
        cplan->use_ref,
    };
    // Fusion is off when the environment switch disabled it or the plan asks for the reference
    // path.
    const bool fusion = !tesk_cpu_disable_fusion && !cplan->use_ref;

    // abort starts at -1 and is later set to the index of the next node. After the barrier, every
    // thread sees abort == i and leaves before running that node.
    for (int i = 0; i < cgraph->n_nodes && tp->abort.load(std::memory_order_relaxed) != i;) {
        tesk_tensor *node = cgraph->nodes[i];
        // Skipped nodes pass no barrier. This stays in step because every thread skips the same
        // nodes.
        if (is_noop(node) || !(node->flags & TESK_TENSOR_FLAG_COMPUTE)) {
            i++;
            continue;
        }
        int next = i + 1;
        // A fused pair consumes both nodes, so the loop moves on two places.
        if (fusion && node->op == TESK_OP_RMS_NORM && tesk_cpu_can_fuse_rms_norm_mul(cgraph, i)) {
            compute_rms_norm_mul(&params, node, cgraph->nodes[i + 1]);
            next = i + 2;
        } else {
            compute_forward(&params, node);
        }
        // Only thread 0 polls the callback and the error code, so the decision is made once. It is
        // stored before the barrier, so every thread reads it afterwards. Example: the callback
        // returns true after node 3, so abort becomes 4 and all threads stop at i = 4.
        if (state->ith == 0) {
            if (cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data)) {
                tp->abort.store(next, std::memory_order_relaxed);
                tp->ec.store(TESK_STATUS_ABORTED);
            } else if (tp->ec.load() != TESK_STATUS_SUCCESS) {
                // A kernel refused its input: nothing after this node runs.
                tp->abort.store(next, std::memory_order_relaxed);
            }
        }
        // The barrier lets the next node read complete results. There is none after the last node,
        // because the final barrier below holds every thread until all are done.
        if (next < cgraph->n_nodes) tesk_barrier(tp);
        i = next;
    }
    tesk_barrier(tp);
    return 0;
}

// ---- plan and compute ----------------------------------------------------------------------

extern "C" {

tesk_cplan tesk_graph_plan(const tesk_cgraph *cgraph, int n_threads, tesk_threadpool *threadpool) {
    // A count below 1 means the pool's maximum, or 4 without a pool. The count is then capped at
    // TESK_MAX_N_THREADS.
    if (n_threads < 1) n_threads = threadpool ? threadpool->n_threads_max : 4;
    if (n_threads > TESK_MAX_N_THREADS) n_threads = TESK_MAX_N_THREADS;

    size_t work_size = 0;
    int max_tasks = 1;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tesk_tensor *node = cgraph->nodes[i];
        const int n_tasks = get_n_tasks(node, n_threads);
        if (n_tasks > max_tasks) max_tasks = n_tasks;
        size_t cur = 0;
        // The extra-buffer hook may supply a node's work size. Otherwise it comes from
        // work_size_of.
        if (!tesk_cpu_extra_work_size(n_threads, node, &cur)) cur = work_size_of(node, n_tasks, n_threads);
        if (cur > work_size) work_size = cur;
    }
    // 64 bytes per thread are added on top of the largest need. Nothing is added when no node
    // needs work memory.
    if (work_size > 0) work_size += 64 * (size_t)n_threads;

    // work_data is left null. Before tesk_graph_compute, the caller must point it at work_size
    // bytes.
    tesk_cplan cplan = {};
    cplan.work_size = work_size;
    // A graph made only of one-task nodes plans a single thread.
    cplan.n_threads = n_threads < max_tasks ? n_threads : max_tasks;
    cplan.threadpool = threadpool;
    return cplan;
}

tesk_status tesk_graph_compute(tesk_cgraph *cgraph, tesk_cplan *cplan) {
    // Runs the CPU backend's init first, before any kernel runs.
    tesk_cpu_init();
    TESK_ASSERT(cplan);
    TESK_ASSERT(cplan->n_threads > 0);
    TESK_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int n_threads = cplan->n_threads;
    if (n_threads > TESK_MAX_N_THREADS) n_threads = TESK_MAX_N_THREADS;
    tesk_threadpool *tp = cplan->threadpool;
    const bool disposable = tp == nullptr;
    // Without a pool, one is created for this call and destroyed at the end. A reused pool has its
    // per-run state reset: chunk counter, abort back to -1 (which matches no node index) and
    // status back to success.
    if (disposable) {
        tesk_threadpool_params params = tesk_threadpool_params_default(n_threads);
        tp = tesk_threadpool_new_impl(&params, cgraph, cplan);
        if (tp == nullptr) return TESK_STATUS_FAILED;
    } else {
        tp->cgraph = cgraph;
        tp->cplan = cplan;
        tp->current_chunk.store(0, std::memory_order_relaxed);
        tp->abort.store(-1, std::memory_order_relaxed);
        tp->ec.store(TESK_STATUS_SUCCESS, std::memory_order_relaxed);
    }
    // Asking for more threads than the pool holds is lowered, with a warning.
    if (n_threads > tp->n_threads_max) {
        TESK_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads,
                      tp->n_threads_max);
        n_threads = tp->n_threads_max;
    }

    tesk_graph_compute_kickoff(tp, n_threads);
    // Starts the workers, then the caller runs as worker 0. After its final barrier, ec holds the
    // outcome of the whole graph.
    tesk_graph_compute_thread(&tp->workers[0]);

    const tesk_status status = (tesk_status)tp->ec.load();
    if (disposable) tesk_threadpool_destroy(tp);
    return status;
}

tesk_status tesk_graph_compute_with_ctx(tesk_context *ctx, tesk_cgraph *cgraph, int n_threads) {
    tesk_cplan cplan = tesk_graph_plan(cgraph, n_threads, nullptr);
    // The plan's work buffer is taken from the context, then the graph is computed.
    cplan.work_data = (uint8_t *)tesk_new_buffer(ctx, cplan.work_size);
    return tesk_graph_compute(cgraph, &cplan);
}

}  // extern "C"
