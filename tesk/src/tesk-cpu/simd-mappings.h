// One vector vocabulary for the CPU kernels of both builds. The AVX2 build
// maps it onto 8-lane AVX2/FMA/F16C code, the compat build onto 4-lane SSE
// code; kernels written in these names carry no intrinsics of their own.
//
//   tesk_f32x                  a vector of TESK_F32_EPR floats
//   tesk_f32x_zero/set1/load/store/add/sub/mul/div/min/max
//   tesk_f32x_fma(a, b, c)     a * b + c (fused only where TESK_SIMD_HAS_FMA)
//   tesk_f32x_hadd_pairs(v)    lane sum, (l0 + l1) + (l2 + l3) after folding halves
//   tesk_f32x_hadd_row(v)      lane sum in the order of the row routines
//   tesk_f32x_reduce(acc)      the TESK_F32_ARR accumulators of a dot product folded in a tree
//   tesk_f32x_hadd4_store      the lane sums of four vectors, stored as four floats
//   tesk_f16x_load/store       TESK_F32_EPR halves to or from one tesk_f32x
//   tesk_bf16x_load            TESK_F32_EPR bfloat16 values to one tesk_f32x
//   tesk_prefetch(p)           asks for the cache line of p ahead of its use (never faults)
//   tesk_v_expf, tesk_v_silu   e^x and x / (1 + e^-x) per lane
//   tesk_simd_*_row            the vector share of the plain row converters
#pragma once

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include "x86/simd-avx2.h"
#elif defined(__SSE4_1__)
#include "x86/simd-sse.h"
#else
#error "the CPU kernels need at least SSE4.1"
#endif

// A dot-product step covers 32 values: four 8-lane or eight 4-lane vectors.
#define TESK_F32_STEP 32
#define TESK_F32_ARR (TESK_F32_STEP / TESK_F32_EPR)

// Folds accumulator k + ARR/2 into k, then k + ARR/4 into k, and so on; the
// sum lands in acc[0]. With four accumulators this is (a0 + a2) + (a1 + a3),
// with eight ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline tesk_f32x tesk_f32x_reduce(tesk_f32x *acc) {
    for (int offset = TESK_F32_ARR / 2; offset > 0; offset /= 2) {
        for (int k = 0; k < offset; k++) acc[k] = tesk_f32x_add(acc[k], acc[k + offset]);
    }
    return acc[0];
}

inline tesk_f32x tesk_v_silu(tesk_f32x x) {
    const tesk_f32x e = tesk_v_expf(tesk_f32x_sub(tesk_f32x_zero(), x));
    return tesk_f32x_div(x, tesk_f32x_add(tesk_f32x_set1(1.0f), e));
}
