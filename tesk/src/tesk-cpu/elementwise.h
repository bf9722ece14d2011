// Pieces shared by the element-wise kernels: element-type tags that widen a
// stored value to float and narrow a float result back, the block split of
// rows over threads, and the multiply-add whose rounding is fixed per build.
#pragma once

#include "compute.h"
#include "simd-mappings.h"
#include "tesk-cpu-impl.h"

// Element-type tags. tesk_fp16_t and tesk_bf16_t are both 16-bit integers, so
// the conversions hang off a tag rather than an overload on the stored type.
struct tesk_ew_f32 {
    using storage = float;
    static constexpr enum tesk_type type = TESK_TYPE_F32;
    static float load(float v) { return v; }
    static float store(float v) { return v; }
};

struct tesk_ew_f16 {
    using storage = tesk_fp16_t;
    static constexpr enum tesk_type type = TESK_TYPE_F16;
    static float load(tesk_fp16_t v) { return TESK_CPU_FP16_TO_FP32(v); }
    static tesk_fp16_t store(float v) { return TESK_CPU_FP32_TO_FP16(v); }
};

struct tesk_ew_bf16 {
    using storage = tesk_bf16_t;
    static constexpr enum tesk_type type = TESK_TYPE_BF16;
    static float load(tesk_bf16_t v) { return TESK_CPU_BF16_TO_FP32(v); }
    static tesk_bf16_t store(float v) { return TESK_CPU_FP32_TO_BF16(v); }
};

// Rows [ir0, ir1) of thread ith when nr rows are split in blocks of
// ceil(nr / nth); a thread past the last row gets an empty range.
struct tesk_row_range {
    int64_t ir0;
    int64_t ir1;
};

inline tesk_row_range tesk_rows_of_thread(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    return {ir0, ir1 > ir0 ? ir1 : ir0};
}

// Splits a row number into (i1, i2, i3) by the extents of dimensions 1 and 2.
inline void tesk_row_coords(int64_t ir, int64_t e1, int64_t e2, int64_t *i1, int64_t *i2, int64_t *i3) {
    *i3 = ir / (e2 * e1);
    *i2 = (ir - *i3 * e2 * e1) / e1;
    *i1 = ir - *i3 * e2 * e1 - *i2 * e1;
}

// a * b + c as the formulas of this build ask: one rounding where the build
// fuses multiply-adds, a rounded product and a rounded sum where it does not.
inline float tesk_cpu_madd(float a, float b, float c) {
#if TESK_SIMD_HAS_FMA
    return fmaf(a, b, c);
#else
    return tesk_cpu_mul_unfused(a, b) + c;
#endif
}

// Locals named as in the assertion texts: TESK_EW_LOCALS(int64_t, ne0, src0->ne)
// declares ne00 .. ne03, TESK_EW_LOCALS(size_t, nb, dst->nb) nb0 .. nb3.
#define TESK_EW_LOCALS(type, prefix, array)             \
    [[maybe_unused]] const type prefix##0 = (array)[0]; \
    [[maybe_unused]] const type prefix##1 = (array)[1]; \
    [[maybe_unused]] const type prefix##2 = (array)[2]; \
    [[maybe_unused]] const type prefix##3 = (array)[3]
