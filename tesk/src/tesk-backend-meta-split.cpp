// Split states of the meta backend: how each tensor of a meta buffer is spread
// over the simple devices. Weights take the state the device's callback gives;
// every other tensor's state follows from its sources by a rule per operation,
// cached per buffer.
#include <string>

#include "tesk-backend-meta.h"

using ss_t = tesk_backend_split_state;

// Builds a single-segment state on the given axis, with every per-device count zeroed and nr[0]
// set to 1. For a cut result, fit_split_state fills the counts later. States that are not cut keep
// them at zero.
tesk_backend_split_state tesk_backend_meta_split_state_of(tesk_backend_split_axis axis) {
    ss_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.axis = axis;
    ss.nr[0] = 1;
    ss.n_segments = 1;
    return ss;
}

// Sums what device j holds along the split axis: for each segment s, nr[s] times ne[s*n_bufs + j].
// The ne array is laid out segment by segment, with n_bufs entries per segment. Example with 2
// devices, 2 segments, nr {1,2} and ne {4,6,1,1}: device 1 holds 1*6 + 2*1 = 8. Segments past
// TESK_BACKEND_META_MAX_SEGMENTS are ignored.
int64_t tesk_backend_meta_split_total(const tesk_backend_split_state &ss, size_t n_bufs, size_t j) {
    int64_t sum = 0;
    for (uint32_t s = 0; s < ss.n_segments && s < TESK_BACKEND_META_MAX_SEGMENTS; s++) {
        sum += (int64_t)ss.nr[s] * ss.ne[s * n_bufs + j];
    }
    return sum;
}

// Segment layout and nr are not compared, only the axis and each device's total. So a state with
// nr 1 and ne 4 equals one with nr 2 and ne 2 on the same axis.
bool split_states_equal(const tesk_backend_split_state &a, const tesk_backend_split_state &b, size_t n_bufs) {
    if (a.axis != b.axis) return false;
    for (size_t j = 0; j < n_bufs; j++) {
        if (tesk_backend_meta_split_total(a, n_bufs, j) != tesk_backend_meta_split_total(b, n_bufs, j)) {
            return false;
        }
    }
    return true;
}

namespace {

// Asserts the tensor lives in a meta buffer, then returns how many simple buffers it has.
size_t n_bufs_of(const tesk_tensor *tensor) {
    tesk_backend_buffer_t meta_buf = tensor->buffer;
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    return tesk_backend_meta_buffer_ctx(meta_buf)->bufs.size();
}

bool is_cut(const ss_t &ss) {
    return tesk_backend_meta_axis_is_cut(ss.axis);
}

// The two states that permute, transpose, reshape and some views pass through unchanged, whatever
// the shape.
bool is_shared(const ss_t &ss) {
    return ss.axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED || ss.axis == TESK_BACKEND_SPLIT_AXIS_PARTIAL;
}

// Builds a state from any axis value, including MIRRORED and UNKNOWN, not only real dimensions.
ss_t cut_along(int axis) {
    return tesk_backend_meta_split_state_of((tesk_backend_split_axis)axis);
}

}  // namespace

extern "C" {

// Used for debug logging. Any value outside the listed cases aborts.
const char *tesk_backend_split_axis_name(tesk_backend_split_axis axis) {
    switch (axis) {
        case TESK_BACKEND_SPLIT_AXIS_0:
            return "0";
        case TESK_BACKEND_SPLIT_AXIS_1:
            return "1";
        case TESK_BACKEND_SPLIT_AXIS_2:
            return "2";
        case TESK_BACKEND_SPLIT_AXIS_3:
            return "3";
        case TESK_BACKEND_SPLIT_AXIS_MIRRORED:
            return "MIRRORED";
        case TESK_BACKEND_SPLIT_AXIS_PARTIAL:
            return "PARTIAL";
        case TESK_BACKEND_SPLIT_AXIS_NONE:
            return "NONE";
        case TESK_BACKEND_SPLIT_AXIS_UNKNOWN:
            return "UNKNOWN";
    }
    TESK_ABORT("fatal error");
}

}  // extern "C"

// The generic rule: every present source must agree; refusing axes leaves
// only all-mirrored or all-partial sources acceptable.
ss_t tesk_backend_meta_merge_split_states(const tesk_tensor *tensor, const ss_t *src_ss, bool refuse_axes) {
    // The result starts as NONE and takes the first present source's state; null sources and
    // self-references are skipped. A later source that differs in axis or per-device totals turns
    // the result UNKNOWN and stops the scan. With no present source, or with refuse_axes and a cut
    // result, the state also becomes UNKNOWN, which the assert below turns into an abort.
    const size_t n_bufs = n_bufs_of(tensor);
    ss_t ret = tesk_backend_meta_split_state_of(TESK_BACKEND_SPLIT_AXIS_NONE);
    bool first = true;
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (tensor->src[i] == nullptr || tensor->src[i] == tensor) continue;
        if (first) {
            ret = src_ss[i];
            first = false;
        } else if (!split_states_equal(ret, src_ss[i], n_bufs)) {
            ret = tesk_backend_meta_split_state_of(TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
            break;
        }
    }
    if (ret.axis == TESK_BACKEND_SPLIT_AXIS_NONE || (refuse_axes && is_cut(ret))) {
        ret = tesk_backend_meta_split_state_of(TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    TESK_ASSERT(ret.axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
    return ret;
}

// A tensor reading its source's elements in stored order under a new shape.
ss_t tesk_backend_meta_reshape_split_state(const tesk_tensor *tensor, const ss_t *src_ss) {
    const ss_t &ss = src_ss[0];
    if (is_shared(ss)) return ss;
    if (!is_cut(ss)) TESK_ABORT("fatal error");
    const tesk_tensor *src0 = tensor->src[0];
    const int k = ss.axis;
    const size_t n_bufs = n_bufs_of(tensor);

    // block is the number of stored elements in dims 0 through k, divided by nr[0] when there is
    // one segment. It is the run of elements one cut step covers, and the new shape's split dim is
    // found from it.
    int64_t block = 1;
    for (int d = 0; d <= k; d++) block *= src0->ne[d];
    if (ss.n_segments == 1) {
        block /= ss.nr[0];
        // A single-repeat cut on the source's outermost used dim moves to the result's outermost
        // used dim, whatever shape the inner dims take.
        if (k == tesk_n_dims(src0) - 1 && ss.nr[0] == 1) return cut_along(tesk_n_dims(tensor) - 1);
        // Special case: same width, a result with ne[1] of 1, and every device holding either
        // nothing or exactly one whole dim-0 row. That result is reported cut along 1.
        if (k == 0 && tensor->ne[0] == src0->ne[0] && tensor->ne[1] == 1 && ss.nr[0] == 1) {
            bool whole_rows = true;
            for (size_t j = 0; j < n_bufs; j++) {
                if (ss.ne[j] != 0 && ss.ne[j] != src0->ne[0]) whole_rows = false;
            }
            if (whole_rows) return cut_along(1);
        }
    }
    // Multiplies the result's extents from dim 0 upward; the first dim where the product is a
    // multiple of block becomes the axis, with nr = c / block. Example: source {4,6} cut along 0
    // gives block 4; for result {2,12}, d=0 gives c=2, d=1 gives c=24, so the result is cut along
    // 1 with nr 6.
    int64_t c = 1;
    for (int d = 0; d < TESK_MAX_DIMS; d++) {
        c *= tensor->ne[d];
        if (block != 0 && c % block == 0) {
            ss_t ret = cut_along(d);
            ret.nr[0] = (uint32_t)(c / block);
            return ret;
        }
        // Overshooting block without dividing it is allowed only for a plain single-segment
        // source; the cut then lands on dim d with nr 1.
        if (c > block) {
            TESK_ASSERT(src_ss[0].n_segments == 1);
            TESK_ASSERT(src_ss[0].nr[0] == 1);
            return cut_along(d);
        }
    }
    // No dim of the result lines up with the cut, so the shapes cannot hold the same split.
    TESK_ABORT("shape mismatch for %s", tesk_op_name(tensor->op));
}

// Per-device counts of a result cut along an axis, from its cut sources.
void tesk_backend_meta_fit_split_state(const tesk_tensor *tensor, const ss_t *src_ss, ss_t &split_state) {
    tesk_backend_buffer_t meta_buf = tensor->buffer;
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    const size_t n_bufs = tesk_backend_meta_buffer_ctx(meta_buf)->bufs.size();
    // Only the first cut source sets the counts. Every later cut source is only checked against
    // them.
    bool first_src_split_by_axis = true;
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (tensor->src[i] == nullptr || !is_cut(src_ss[i])) continue;
        const int64_t src_extent = tensor->src[i]->ne[src_ss[i].axis];
        if (first_src_split_by_axis) {
            first_src_split_by_axis = false;
            // Each device's count is its source total, times the result's extent on its axis,
            // divided by the source extent times nr[0]. Example: source extent 8, totals {6,2},
            // result extent 4, nr 1: 6*4/8 = 3 and 2*4/8 = 1, giving {3,1}. Nonzero products must
            // divide exactly.
            const int64_t div = src_extent * split_state.nr[0];
            for (size_t j = 0; j < n_bufs; j++) {
                for (uint32_t s = 0; s < src_ss[i].n_segments && s < TESK_BACKEND_META_MAX_SEGMENTS; s++) {
                    split_state.ne[s * n_bufs + j] = 0;
                }
                const int64_t sum = tesk_backend_meta_split_total(src_ss[i], n_bufs, j);
                split_state.ne[j] = sum * tensor->ne[split_state.axis];
                if (split_state.ne[j] != 0) {
                    TESK_ASSERT(split_state.ne[j] % div == 0);
                    split_state.ne[j] /= div;
                }
            }
        } else {
            // A further cut source must scale to the same counts, and the result must be a single
            // segment.
            TESK_ASSERT(split_state.n_segments == 1);
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t sum = tesk_backend_meta_split_total(src_ss[i], n_bufs, j);
                // clang-format off
                TESK_ASSERT(split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[src_ss[i].axis] == sum * tensor->ne[split_state.axis]);
                // clang-format on
            }
        }
    }
    // A cut result needs at least one cut source to take its counts from.
    TESK_ASSERT(!first_src_split_by_axis);
}

namespace {

// Maps the pair of operand axes to a result state. Both mirrored stays mirrored; a mirrored src0
// with src1 cut along 1 keeps src1's state; src0 cut along 1 with a mirrored src1 yields a cut
// along 0. Equal cuts along 0 become MIRRORED when assume_sync is set and PARTIAL otherwise. Equal
// cuts along 2 or 3, or such a cut with a mirrored src1, keep src0's state. Every other pair
// aborts.
ss_t rule_mul_mat(const tesk_tensor *tensor, const ss_t *src_ss, bool assume_sync, size_t n_bufs) {
    auto split_states_equal = [n_bufs](const ss_t &a, const ss_t &b) {
        return ::split_states_equal(a, b, n_bufs);
    };
    const int a0 = src_ss[0].axis;
    const int a1 = src_ss[1].axis;
    const int M = TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    if (a0 == M && a1 == M) return cut_along(M);
    if (a0 == M && a1 == TESK_BACKEND_SPLIT_AXIS_1) return src_ss[1];
    if (a0 == TESK_BACKEND_SPLIT_AXIS_1 && a1 == M) return cut_along(TESK_BACKEND_SPLIT_AXIS_0);
    if (a0 == TESK_BACKEND_SPLIT_AXIS_0 && a1 == TESK_BACKEND_SPLIT_AXIS_0) {
        TESK_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return cut_along(assume_sync ? TESK_BACKEND_SPLIT_AXIS_MIRRORED : TESK_BACKEND_SPLIT_AXIS_PARTIAL);
    }
    if ((a0 == TESK_BACKEND_SPLIT_AXIS_2 || a0 == TESK_BACKEND_SPLIT_AXIS_3) && a1 == a0) {
        TESK_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return src_ss[0];
    }
    if ((a0 == TESK_BACKEND_SPLIT_AXIS_2 || a0 == TESK_BACKEND_SPLIT_AXIS_3) && a1 == M) return src_ss[0];
    TESK_ABORT("unsupported mul_mat split states: node=%s src0=%s axis=%d src1=%s axis=%d", tensor->name,
               tensor->src[0]->name, a0, tensor->src[1]->name, a1);
}

ss_t rule_view(const tesk_tensor *tensor, const ss_t *src_ss) {
    const tesk_tensor *src0 = tensor->src[0];
    // When both tensors are contiguous, the view is only a new shape over the same order, so the
    // reshape rule applies.
    if (tesk_is_contiguous(tensor) && tesk_is_contiguous(src0)) {
        return tesk_backend_meta_reshape_split_state(tensor, src_ss);
    }
    // Finds the first dim that is not 1 in both tensors and whose stride differs. If there is
    // none, the layout matches and the source state carries over.
    int d_diff = -1;
    for (int d = 0; d < TESK_MAX_DIMS; d++) {
        if (tensor->ne[d] == 1 && src0->ne[d] == 1) continue;
        if (tensor->nb[d] != src0->nb[d]) {
            d_diff = d;
            break;
        }
    }
    if (d_diff < 0) return src_ss[0];
    const int k = src_ss[0].axis;
    // Permuted tensors and cuts outside dims 0 to 2 are only accepted for shared states.
    if (tesk_is_permuted(tensor) || tesk_is_permuted(src0) || k < 0 || k > 2) {
        if (is_shared(src_ss[0])) return src_ss[0];
        TESK_ABORT("view of permuted tensor not implemented");
    }
    // The cut moves to the view dim whose next-outer stride equals the source's stride just
    // outside axis k. Example: source strides {4,32,256} cut along 1 and a view with nb[1] = 256
    // give a cut along 0.
    for (int d = 0; d < 3; d++) {
        if (tensor->nb[d + 1] == src0->nb[k + 1]) return cut_along(d);
    }
    TESK_ABORT("fatal error");
}

ss_t rule_binary(const tesk_tensor *tensor, const ss_t *src_ss) {
    // A cut src0 combined with a mirrored src1 of extent 1 on the cut axis keeps src0's state,
    // since src1 is broadcast along that axis.
    if (is_cut(src_ss[0]) && tensor->src[1] != nullptr && tensor->src[1]->ne[src_ss[0].axis] == 1 &&
        src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
        return src_ss[0];
    }
    // A third source, when present, must be mirrored. Then equal axes for src0 and src1, or a
    // mirrored src0 with a PARTIAL src1, keep src0's state.
    TESK_ASSERT(tensor->src[2] == nullptr || src_ss[2].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
    if (tensor->src[2] != nullptr &&
        (src_ss[0].axis == src_ss[1].axis || (src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED &&
                                              src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_PARTIAL))) {
        return src_ss[0];
    }
    return tesk_backend_meta_merge_split_states(tensor, src_ss, false);
}

ss_t rule_concat(const tesk_tensor *tensor, const ss_t *src_ss) {
    // op_params[0] holds the concatenation axis. Any cut kept in the result must lie on a
    // different axis, so each device's part can be concatenated on its own.
    const int concat_axis = tensor->op_params[0];
    const bool m0 = src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    const bool m1 = src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    if (m0 && m1) return src_ss[0];
    if (m0 && is_cut(src_ss[1])) {
        TESK_ASSERT(concat_axis != src_ss[1].axis);
        return src_ss[1];
    }
    if (m1 && is_cut(src_ss[0])) {
        TESK_ASSERT(concat_axis != src_ss[0].axis);
        return src_ss[0];
    }
    if (is_cut(src_ss[0]) && src_ss[0].axis == src_ss[1].axis && src_ss[0].axis != concat_axis) {
        return src_ss[0];
    }
    // Mixed or mismatched cuts fall to the generic rule with refusal, so only agreeing shared
    // states pass.
    return tesk_backend_meta_merge_split_states(tensor, src_ss, true);
}

ss_t rule_permute(const tesk_tensor *tensor, const ss_t *src_ss) {
    if (is_shared(src_ss[0])) return src_ss[0];
    if (!is_cut(src_ss[0])) TESK_ABORT("fatal error");
    // Only nr[0] is carried over, so a multi-segment source must have nr[0] of 1.
    TESK_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
    // The cut moves to op_params[a], read as the result axis that source axis a maps to. Example:
    // a cut along 1 with op_params {0,2,1,3} becomes a cut along 2.
    ss_t ret = cut_along(tensor->op_params[src_ss[0].axis]);
    ret.nr[0] = src_ss[0].nr[0];
    return ret;
}

// Transpose swaps dims 0 and 1: a cut along 0 becomes 1 and the reverse, while cuts along 2 and 3
// and shared states stay as they are.
ss_t rule_transpose(const ss_t *src_ss) {
    if (is_shared(src_ss[0])) return src_ss[0];
    const int a = src_ss[0].axis;
    if (a == TESK_BACKEND_SPLIT_AXIS_2 || a == TESK_BACKEND_SPLIT_AXIS_3) return src_ss[0];
    if (a != TESK_BACKEND_SPLIT_AXIS_0 && a != TESK_BACKEND_SPLIT_AXIS_1) TESK_ABORT("fatal error");
    TESK_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
    ss_t ret = cut_along(1 - a);
    ret.nr[0] = src_ss[0].nr[0];
    return ret;
}

// Sources 0 to 2 are either all mirrored, which keeps the result mirrored, or source 0 is cut
// along 2. In the second case sources 1 and 2 are both cut along 2 or both mirrored, and source 4,
// if present, is cut along 0. That combination yields a result cut along 1. Source 3, if present,
// is always mirrored.
ss_t rule_flash_attn(const tesk_tensor *tensor, const ss_t *src_ss) {
    TESK_ASSERT(tensor->src[3] == nullptr || src_ss[3].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
    if (src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
        TESK_ASSERT(src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
        TESK_ASSERT(src_ss[2].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
        TESK_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
        return src_ss[0];
    }
    TESK_ASSERT(src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_2);
    const bool kv_split =
        src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_2 && src_ss[2].axis == TESK_BACKEND_SPLIT_AXIS_2;
    const bool kv_mirrored = src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED &&
                             src_ss[2].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    TESK_ASSERT(kv_split || kv_mirrored);
    TESK_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == TESK_BACKEND_SPLIT_AXIS_0);
    return cut_along(TESK_BACKEND_SPLIT_AXIS_1);
}

// Reads exactly six sources. Either all are mirrored, or sources 0 to 4 are cut along 1 and source
// 5 along 0, 1 or 2; that mix yields a cut along 0.
ss_t rule_gated_delta_net(const ss_t *src_ss) {
    bool all_mirrored = true;
    for (int i = 0; i < 6; i++)
        all_mirrored = all_mirrored && src_ss[i].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    if (all_mirrored) return src_ss[0];
    TESK_ASSERT(src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_1);
    TESK_ASSERT(src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_1);
    TESK_ASSERT(src_ss[2].axis == TESK_BACKEND_SPLIT_AXIS_1);
    TESK_ASSERT(src_ss[3].axis == TESK_BACKEND_SPLIT_AXIS_1);
    TESK_ASSERT(src_ss[4].axis == TESK_BACKEND_SPLIT_AXIS_1);
    TESK_ASSERT(src_ss[5].axis == TESK_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == TESK_BACKEND_SPLIT_AXIS_1 ||
                src_ss[5].axis == TESK_BACKEND_SPLIT_AXIS_0);
    return cut_along(TESK_BACKEND_SPLIT_AXIS_0);
}

ss_t apply_rule(const tesk_tensor *tensor, const ss_t *src_ss, bool assume_sync, size_t n_bufs) {
    auto split_states_equal = [n_bufs](const ss_t &a, const ss_t &b) {
        return ::split_states_equal(a, b, n_bufs);
    };
    switch (tensor->op) {
        // An op-less tensor only reaches here from a compute buffer or as a view; either way it is
        // treated as mirrored.
        case TESK_OP_NONE:
            return cut_along(TESK_BACKEND_SPLIT_AXIS_MIRRORED);
        case TESK_OP_ADD:
        case TESK_OP_ADD_ID:
        case TESK_OP_SUB:
        case TESK_OP_MUL:
        case TESK_OP_DIV:
            return rule_binary(tensor, src_ss);
        // These ops accept any axis, as long as every present source agrees on it.
        case TESK_OP_SQR:
        case TESK_OP_SQRT:
        case TESK_OP_LOG:
        case TESK_OP_SIN:
        case TESK_OP_COS:
        case TESK_OP_UNARY:
        case TESK_OP_GLU:
        case TESK_OP_REPEAT:
        case TESK_OP_REPEAT_BACK:
        case TESK_OP_SILU_BACK:
        case TESK_OP_SCALE:
        case TESK_OP_SOFT_MAX:
        case TESK_OP_SOFT_MAX_BACK:
        case TESK_OP_CLAMP:
        case TESK_OP_LEAKY_RELU:
        case TESK_OP_FILL:
        case TESK_OP_OPT_STEP_ADAMW:
        case TESK_OP_OPT_STEP_SGD:
            return tesk_backend_meta_merge_split_states(tensor, src_ss, false);
        // These ops refuse cut sources; only agreeing MIRRORED or PARTIAL sources are accepted.
        case TESK_OP_DUP:
        case TESK_OP_ADD1:
        case TESK_OP_ACC:
        case TESK_OP_SUM:
        case TESK_OP_OUT_PROD:
        case TESK_OP_SET:
        case TESK_OP_GET_ROWS_BACK:
        case TESK_OP_DIAG:
        case TESK_OP_DIAG_MASK_INF:
        case TESK_OP_DIAG_MASK_ZERO:
        case TESK_OP_CONV_TRANSPOSE_1D:
        case TESK_OP_IM2COL:
        case TESK_OP_IM2COL_BACK:
        case TESK_OP_IM2COL_3D:
        case TESK_OP_CONV_2D:
        case TESK_OP_CONV_3D:
        case TESK_OP_CONV_2D_DW:
        case TESK_OP_CONV_TRANSPOSE_2D:
        case TESK_OP_POOL_1D:
        case TESK_OP_POOL_2D:
        case TESK_OP_POOL_2D_BACK:
        case TESK_OP_UPSCALE:
        case TESK_OP_PAD_REFLECT_1D:
        case TESK_OP_ROLL:
        case TESK_OP_ARANGE:
        case TESK_OP_TIMESTEP_EMBEDDING:
        case TESK_OP_TRI:
        case TESK_OP_FLASH_ATTN_BACK:
        case TESK_OP_SSM_SCAN:
        case TESK_OP_WIN_PART:
        case TESK_OP_WIN_UNPART:
        case TESK_OP_GET_REL_POS:
        case TESK_OP_ADD_REL_POS:
        case TESK_OP_RWKV_WKV6:
        case TESK_OP_GATED_LINEAR_ATTN:
        case TESK_OP_RWKV_WKV7:
        case TESK_OP_SOLVE_TRI:
        case TESK_OP_DSV4_HC_COMB:
        case TESK_OP_DSV4_HC_PRE:
        case TESK_OP_DSV4_HC_POST:
        case TESK_OP_MAP_CUSTOM1:
        case TESK_OP_MAP_CUSTOM2:
        case TESK_OP_MAP_CUSTOM3:
        case TESK_OP_CUSTOM:
            return tesk_backend_meta_merge_split_states(tensor, src_ss, true);
        // These keep src0's state but need dim 0 whole on each device, so a cut along 0 aborts.
        case TESK_OP_SUM_ROWS:
        case TESK_OP_CUMSUM:
        case TESK_OP_MEAN:
        case TESK_OP_ARGMAX:
        case TESK_OP_COUNT_EQUAL:
        case TESK_OP_NORM:
        case TESK_OP_RMS_NORM:
        case TESK_OP_RMS_NORM_BACK:
        case TESK_OP_GROUP_NORM:
        case TESK_OP_L2_NORM:
        case TESK_OP_ARGSORT:
        case TESK_OP_TOP_K:
        case TESK_OP_CROSS_ENTROPY_LOSS:
        case TESK_OP_CROSS_ENTROPY_LOSS_BACK:
            TESK_ASSERT(src_ss[0].axis != TESK_BACKEND_SPLIT_AXIS_0);
            return src_ss[0];
        case TESK_OP_CONCAT:
            return rule_concat(tensor, src_ss);
        case TESK_OP_MUL_MAT:
        case TESK_OP_MUL_MAT_ID:
            return rule_mul_mat(tensor, src_ss, assume_sync, n_bufs);
        // A cut source is mapped into the destination's shape like a reshape; otherwise the
        // present sources must agree.
        case TESK_OP_CPY:
            if (is_cut(src_ss[0])) return tesk_backend_meta_reshape_split_state(tensor, src_ss);
            return tesk_backend_meta_merge_split_states(tensor, src_ss, false);
        case TESK_OP_CONT:
        case TESK_OP_RESHAPE:
            return tesk_backend_meta_reshape_split_state(tensor, src_ss);
        case TESK_OP_VIEW:
            return rule_view(tensor, src_ss);
        case TESK_OP_PERMUTE:
            return rule_permute(tensor, src_ss);
        case TESK_OP_TRANSPOSE:
            return rule_transpose(src_ss);
        case TESK_OP_GET_ROWS:
            // Rows cut along 0 with mirrored indices keep the cut; any other mix must be agreeing
            // shared states.
            if (src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_0 &&
                src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
                return src_ss[0];
            }
            return tesk_backend_meta_merge_split_states(tensor, src_ss, true);
        case TESK_OP_SET_ROWS:
            // The destination src0 must not be cut along 1, the indices must be mirrored, and src2
            // must match src0 exactly.
            TESK_ASSERT(src_ss[0].axis != TESK_BACKEND_SPLIT_AXIS_1);
            TESK_ASSERT(src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
            TESK_ASSERT(split_states_equal(src_ss[0], src_ss[2]));
            return src_ss[0];
        case TESK_OP_ROPE:
        case TESK_OP_ROPE_BACK:
            // The second source must be mirrored so every device sees all of it; the result
            // follows src0.
            TESK_ASSERT(src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
            return src_ss[0];
        case TESK_OP_PAD:
            // On the cut axis, padding before and after (op_params[2*axis] and [2*axis+1]) must be
            // zero, or the per-device counts would no longer add up to the extent.
            if (!is_shared(src_ss[0])) {
                // clang-format off
                TESK_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
                TESK_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
                // clang-format on
            }
            return src_ss[0];
        case TESK_OP_FLASH_ATTN_EXT:
            return rule_flash_attn(tensor, src_ss);
        case TESK_OP_SSM_CONV:
            // Both sources cut along 0 give a result cut along 1, and both cut along 1 give a cut
            // along 0; any other mix goes to the generic rule.
            if (src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_0) {
                return cut_along(TESK_BACKEND_SPLIT_AXIS_1);
            }
            if (src_ss[0].axis == TESK_BACKEND_SPLIT_AXIS_1 && src_ss[1].axis == TESK_BACKEND_SPLIT_AXIS_1) {
                return cut_along(TESK_BACKEND_SPLIT_AXIS_0);
            }
            return tesk_backend_meta_merge_split_states(tensor, src_ss, false);
        case TESK_OP_GATED_DELTA_NET:
            return rule_gated_delta_net(src_ss);
        case TESK_OP_LIGHTNING_INDEXER:
            for (int i = 0; i < 4; i++) TESK_ASSERT(src_ss[i].axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
            return cut_along(TESK_BACKEND_SPLIT_AXIS_MIRRORED);
        default:
            break;
    }
    // Ops not listed above have no split rule and abort.
    TESK_ABORT("tesk op not implemented: %s", tesk_op_name(tensor->op));
}

// Weights take the callback's answer, checked against the tensor's shape.
ss_t state_from_callback(const tesk_tensor *tensor, size_t n_bufs) {
    // Asks the meta device's callback for the state. For a cut answer, each count must be
    // non-negative. Along axis 0 it must also be a multiple of the type's block size. Finally,
    // nr-weighted counts must add up to the extent. Example with extent 4096, block size 32 and 2
    // devices: {3072,1024} passes, while {3000,1096} fails because 3000 % 32 is 24. A PARTIAL
    // answer must be one segment with nr 1.
    tesk_backend_dev_t dev = tensor->buffer->buft->device;
    const tesk_backend_meta_device_context *dctx = (const tesk_backend_meta_device_context *)dev->context;
    ss_t ret = dctx->get_split_state(tensor, dctx->get_split_state_ud);
    if (is_cut(ret)) {
        const int64_t granularity = ret.axis == TESK_BACKEND_SPLIT_AXIS_0 ? tesk_blck_size(tensor->type) : 1;
        int64_t ne_sum = 0;
        for (uint32_t s = 0; s < ret.n_segments && s < TESK_BACKEND_META_MAX_SEGMENTS; s++) {
            for (size_t j = 0; j < n_bufs; j++) {
                // clang-format off
                // A negative count could still add up to the extent.
                TESK_ASSERT(ret.ne[s*n_bufs + j] >= 0);
                TESK_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
                // clang-format on
                ne_sum += (int64_t)ret.nr[s] * ret.ne[s * n_bufs + j];
            }
        }
        TESK_ASSERT(ne_sum == tensor->ne[ret.axis]);
    } else if (ret.axis == TESK_BACKEND_SPLIT_AXIS_PARTIAL) {
        TESK_ASSERT(ret.n_segments == 1);
        TESK_ASSERT(ret.nr[0] == 1);
    }
    return ret;
}

}  // namespace

ss_t tesk_backend_meta_infer_split_state(const tesk_tensor *tensor, bool assume_sync) {
    const size_t n_bufs = n_bufs_of(tensor);
    // Empty tensors are given UNKNOWN at once, without looking at their sources.
    if (tesk_nelements(tensor) == 0) return cut_along(TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
    // Tensors in non-compute buffers that are not views take the callback's state; everything else
    // is derived from its sources.
    if (tesk_backend_buffer_get_usage(tensor->buffer) != TESK_BACKEND_BUFFER_USAGE_COMPUTE &&
        tensor->view_src == nullptr) {
        return state_from_callback(tensor, n_bufs);
    }
    // Sources are resolved through the cache with assume_sync true, whatever the caller passed.
    // Null and self sources are marked UNKNOWN; every present source must resolve to something
    // else.
    ss_t src_ss[TESK_MAX_SRC];
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (tensor->src[i] == nullptr || tensor->src[i] == tensor) {
            src_ss[i] = cut_along(TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
            continue;
        }
        src_ss[i] = tesk_backend_meta_get_split_state(tensor->src[i], true);
        TESK_ASSERT(src_ss[i].axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    ss_t ret = apply_rule(tensor, src_ss, assume_sync, n_bufs);
    // Only cut results need per-device counts; shared states keep the zeros from cut_along.
    if (is_cut(ret)) tesk_backend_meta_fit_split_state(tensor, src_ss, ret);
    return ret;
}

namespace {

// Formats each device as count x nr[0], reading segment 0 only.
std::string describe(const tesk_tensor *t, const ss_t &ss, size_t n_bufs) {
    std::string devs;
    for (size_t j = 0; j < n_bufs; j++) {
        if (j > 0) devs += ", ";
        devs += std::to_string(ss.ne[j]) + "x" + std::to_string(ss.nr[0]);
    }
    return std::string(t->name) + "[" + tesk_op_name(t->op) + ", " + tesk_backend_split_axis_name(ss.axis) +
           ", {" + devs + "}]";
}

// Looks up each present source again with assume_sync true, the same keys infer has just filled.
// Each must be single-segment for the segment-0 format used here.
void log_split_state(const tesk_tensor *tensor, const ss_t &ret, size_t n_bufs) {
    std::string srcs;
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        const tesk_tensor *src = tensor->src[i];
        if (src == nullptr || src == tensor) continue;
        const ss_t split_state = tesk_backend_meta_get_split_state(src, true);
        TESK_ASSERT(split_state.n_segments == 1);
        if (!srcs.empty()) srcs += ", ";
        srcs += describe(src, split_state, n_bufs_of(src));
    }
    std::string devs;
    for (size_t j = 0; j < n_bufs; j++) {
        if (j > 0) devs += ", ";
        devs += std::to_string(ret.ne[j]) + "x" + std::to_string(ret.nr[0]);
    }
    TESK_LOG_DEBUG("SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name,
                   tesk_op_name(tensor->op), tesk_backend_split_axis_name(ret.axis), devs.c_str());
}

}  // namespace

// The cache is per meta buffer and keyed by tensor address and assume_sync. Each entry keeps a
// byte copy of the tensor struct, so a hit needs the current struct to match byte for byte. On a
// miss the state is inferred, stored with a fresh copy, and logged when debug is above 0.
extern "C" tesk_backend_split_state tesk_backend_meta_get_split_state(const tesk_tensor *tensor,
                                                                      bool assume_sync) {
    tesk_backend_buffer_t meta_buf = tensor->buffer;
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    tesk_backend_meta_buffer_context *bctx = tesk_backend_meta_buffer_ctx(meta_buf);
    const std::pair<const tesk_tensor *, bool> key(tensor, assume_sync);
    ss_t ret;
    bool hit = false;
    auto it = bctx->split_state_cache.find(key);
    if (it != bctx->split_state_cache.end()) {
        if (memcmp(&it->second.tensor, tensor, sizeof(tesk_tensor)) == 0) {
            ret = it->second.state;
            hit = true;
        } else {
            // A tensor rebuilt at the same address: every answer may be stale.
            bctx->split_state_cache.clear();
        }
    }
    if (!hit) {
        ret = tesk_backend_meta_infer_split_state(tensor, assume_sync);
        tesk_backend_meta_split_cache_entry entry;
        entry.state = ret;
        memcpy(&entry.tensor, tensor, sizeof(tesk_tensor));
        bctx->split_state_cache[key] = entry;
        if (bctx->debug > 0) log_split_state(tensor, ret, bctx->bufs.size());
    }
    // Callers never receive NONE; merge turns NONE into UNKNOWN, and only empty tensors leave
    // infer as UNKNOWN.
    TESK_ASSERT(ret.axis != TESK_BACKEND_SPLIT_AXIS_NONE);
    return ret;
}
