// Whole-tensor quantization: set-up and release of what the quantizers need,
// and tesk_quantize_chunk, which checks a chunk of rows and hands it to the
// chunk quantizer of its type. The formats themselves live in tesk-quants*.
#include <string.h>

#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"

namespace {

using chunk_quantizer_t = size_t (*)(const float *src, void *dst, int64_t nrows, int64_t n_per_row,
                                     const float *imatrix);

// The chunk quantizer of a block type; null for types that have none.
chunk_quantizer_t chunk_quantizer(tesk_type type) {
    switch (type) {
        case TESK_TYPE_Q4_0:
            return tesk_quantize_q4_0;
        case TESK_TYPE_Q4_1:
            return tesk_quantize_q4_1;
        case TESK_TYPE_Q5_0:
            return tesk_quantize_q5_0;
        case TESK_TYPE_Q5_1:
            return tesk_quantize_q5_1;
        case TESK_TYPE_Q8_0:
            return tesk_quantize_q8_0;
        case TESK_TYPE_Q2_K:
            return tesk_quantize_q2_K;
        case TESK_TYPE_Q3_K:
            return tesk_quantize_q3_K;
        case TESK_TYPE_Q4_K:
            return tesk_quantize_q4_K;
        case TESK_TYPE_Q5_K:
            return tesk_quantize_q5_K;
        case TESK_TYPE_Q6_K:
            return tesk_quantize_q6_K;
        case TESK_TYPE_IQ2_XXS:
            return tesk_quantize_iq2_xxs;
        case TESK_TYPE_IQ2_XS:
            return tesk_quantize_iq2_xs;
        case TESK_TYPE_IQ2_S:
            return tesk_quantize_iq2_s;
        case TESK_TYPE_IQ1_S:
            return tesk_quantize_iq1_s;
        case TESK_TYPE_IQ1_M:
            return tesk_quantize_iq1_m;
        case TESK_TYPE_IQ3_XXS:
            return tesk_quantize_iq3_xxs;
        case TESK_TYPE_IQ3_S:
            return tesk_quantize_iq3_s;
        case TESK_TYPE_IQ4_NL:
            return tesk_quantize_iq4_nl;
        case TESK_TYPE_IQ4_XS:
            return tesk_quantize_iq4_xs;
        case TESK_TYPE_TQ1_0:
            return tesk_quantize_tq1_0;
        case TESK_TYPE_TQ2_0:
            return tesk_quantize_tq2_0;
        case TESK_TYPE_MXFP4:
            return tesk_quantize_mxfp4;
        case TESK_TYPE_NVFP4:
            return tesk_quantize_nvfp4;
        case TESK_TYPE_Q1_0:
            return tesk_quantize_q1_0;
        case TESK_TYPE_Q2_0:
            return tesk_quantize_q2_0;
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" {

void tesk_quantize_init(tesk_type type) {
    tesk_global_lock();
    // Only the lattice i-quants need set-up: the search tables of their grid.
    switch (type) {
        case TESK_TYPE_IQ2_XXS:
        case TESK_TYPE_IQ2_XS:
        case TESK_TYPE_IQ2_S:
        case TESK_TYPE_IQ1_S:
        case TESK_TYPE_IQ1_M:
            init_iq2_grid(type);
            break;
        case TESK_TYPE_IQ3_XXS:
            init_iq3_grid(256);
            break;
        case TESK_TYPE_IQ3_S:
            init_iq3_grid(512);
            break;
        default:
            break;
    }
    tesk_global_unlock();
}

void tesk_quantize_free(void) {
    tesk_global_lock();
    free_iq2_grid(TESK_TYPE_IQ2_XXS);
    free_iq2_grid(TESK_TYPE_IQ2_XS);
    free_iq2_grid(TESK_TYPE_IQ2_S);
    free_iq2_grid(TESK_TYPE_IQ1_S);
    free_iq2_grid(TESK_TYPE_IQ1_M);
    free_iq3_grid(256);
    free_iq3_grid(512);
    tesk_global_unlock();
}

bool tesk_quantize_requires_imatrix(tesk_type type) {
    return type == TESK_TYPE_IQ2_XXS || type == TESK_TYPE_IQ2_XS || type == TESK_TYPE_IQ1_S;
}

size_t tesk_quantize_chunk(tesk_type type, const float *src, void *dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float *imatrix) {
    // An unknown code or a retired slot would index past the table or divide
    // by a zero block size below.
    TESK_ASSERT((int)type >= 0 && type < TESK_TYPE_COUNT);
    TESK_ASSERT(tesk_blck_size(type) > 0 && "retired or removed type");
    if (tesk_quantize_requires_imatrix(type)) TESK_QUANT_ASSERT(imatrix != NULL, "imatrix != NULL");
    TESK_QUANT_ASSERT(start % tesk_blck_size(type) == 0, "start % type_traits[type].blck_size == 0");
    TESK_QUANT_ASSERT(n_per_row != 0 && start % n_per_row == 0, "start % n_per_row == 0");

    tesk_quantize_init(type);  // the lock is held for set-up only, not while quantizing

    const int64_t start_row = start / n_per_row;
    const size_t row_size = tesk_row_size(type, n_per_row);
    const int64_t n = nrows * n_per_row;

    size_t result = 0;
    switch (type) {
        case TESK_TYPE_F32:
            if (n > 0) memcpy((char *)dst + 4 * start, src + start, (size_t)n * 4);
            result = (size_t)n * 4;
            break;
        case TESK_TYPE_F16:
            tesk_fp32_to_fp16_row(src + start, (char *)dst + 2 * start, n);
            result = (size_t)n * 2;
            break;
        case TESK_TYPE_BF16:
            tesk_fp32_to_bf16_row_ref(src + start, (char *)dst + 2 * start, n);
            result = (size_t)n * 2;
            break;
        default:
            if (chunk_quantizer_t fn = chunk_quantizer(type)) {
                result =
                    fn(src + start, (char *)dst + start_row * (int64_t)row_size, nrows, n_per_row, imatrix);
            }
            break;
    }
    // A type without a quantizer is refused here (unless the chunk is empty).
    TESK_QUANT_ASSERT(result == nrows * row_size, "result == nrows * row_size");
    return result;
}

}  // extern "C"
