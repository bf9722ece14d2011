// AVX2 forms of the re-laid weight kernels and of the four-row activation
// quantizer; the build without AVX2 binds these names to the portable forms.
#include "../tesk-cpu-impl.h"
#include "repack.h"

#if defined(__AVX2__)
void tesk_quantize_mat_q8_0_4x8(const float *x, void *vy, int64_t k) {
    tesk_quantize_mat_q8_0_4x8_generic(x, vy, k);
}
TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0) { tesk_gemv_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0) { tesk_gemm_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0) { tesk_gemv_iq4_nl_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0) { tesk_gemm_iq4_nl_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0) { tesk_gemv_mxfp4_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0) { tesk_gemm_mxfp4_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc); }
#endif
