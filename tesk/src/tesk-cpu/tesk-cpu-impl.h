// Internal header of the CPU backend: the process-wide lookup tables, the
// fusion switch, the dot-product signature and the scalar conversions that
// every CPU kernel shares.
#pragma once

#include <math.h>
#include <string.h>

#include "tesk-cpu.h"
#include "tesk-impl.h"

// Dot product of one row of x with one row of y (n values), result at s. The
// strides and the row count let a kernel handle several rows in one call;
// kernels with one row per call ignore them.
typedef void (*tesk_vec_dot_t)(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                               int nrc);

// ---- process-wide tables, filled once by tesk_cpu_init -----------------------

extern float tesk_table_f32_f16[1 << 16];               // exact value of every half pattern
extern tesk_fp16_t tesk_table_gelu_f16[1 << 16];        // GELU of every half, as a half
extern tesk_fp16_t tesk_table_gelu_quick_f16[1 << 16];  // quick GELU of every half, as a half
extern float tesk_table_f32_e8m0_half[256];             // half the value of an E8M0 scale byte
extern float tesk_table_f32_ue4m3_half[256];            // half the value of an unsigned E4M3 scale byte

// True when TESK_CPU_DISABLE_FUSION asked for the normalisation + multiply
// fusion to be off; read once by tesk_cpu_init.
extern bool tesk_cpu_disable_fusion;

// The reading of the fusion switch: on only for a text whose integer reading is 1.
bool tesk_cpu_fusion_disabled_by(const char *value);

// The table functions, exposed so the tables can be checked entry by entry.
float tesk_cpu_gelu_table_f32(float x);
float tesk_cpu_gelu_quick_table_f32(float x);

// ---- scalar helpers ---------------------------------------------------------------

inline uint32_t tesk_cpu_f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float tesk_cpu_f32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// A product rounded on its own. The AVX2 build lets the compiler fuse a
// multiplication into a following addition; code whose results must not
// depend on that choice multiplies through here.
inline float tesk_cpu_mul_unfused(float a, float b) {
    float p = a * b;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__("" : "+x"(p));
#else
    volatile float keep = p;
    p = keep;
#endif
    return p;
}

// e^v evaluated in double precision and rounded to float: the scalar
// exponential of every row routine.
inline float tesk_cpu_expf(float v) {
    return (float)exp((double)v);
}

// Half to float through the table (exact, one load).
inline float tesk_cpu_lookup_fp16(tesk_fp16_t h) {
    return tesk_table_f32_f16[h];
}

// Float to half by integer and float arithmetic: round to nearest even,
// overflow to infinity, a NaN becomes 0x7E00 with its sign. Scaling by
// 2^112 and 2^-110 is exact wherever the result matters, so whether the last
// multiply-add is fused does not change the outcome.
inline tesk_fp16_t tesk_cpu_compute_fp32_to_fp16(float f) {
    const uint32_t w = tesk_cpu_f32_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & 0x80000000u;
    uint32_t bias = shl1_w & 0xFF000000u;
    if (bias < 0x71000000u) bias = 0x71000000u;
    const float base =
        (fabsf(f) * 0x1.0p+112f) * 0x1.0p-110f + tesk_cpu_f32_from_bits((bias >> 1) + 0x07800000u);
    const uint32_t bits = tesk_cpu_f32_bits(base);
    const uint32_t nonsign = ((bits >> 13) & 0x00007C00u) + (bits & 0x00000FFFu);
    return (tesk_fp16_t)((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}

inline float tesk_cpu_compute_bf16_to_fp32(tesk_bf16_t h) {
    return tesk_cpu_f32_from_bits((uint32_t)h << 16);
}

// Round to nearest even on the upper 16 bits; a NaN is made quiet.
inline tesk_bf16_t tesk_cpu_compute_fp32_to_bf16(float f) {
    const uint32_t w = tesk_cpu_f32_bits(f);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) return (tesk_bf16_t)((w >> 16) | 0x0040u);
    return (tesk_bf16_t)((w + 0x7FFFu + ((w >> 16) & 1u)) >> 16);
}

#define TESK_CPU_FP16_TO_FP32(x) tesk_cpu_lookup_fp16(x)
#define TESK_CPU_FP32_TO_FP16(x) tesk_cpu_compute_fp32_to_fp16(x)
#define TESK_CPU_BF16_TO_FP32(x) tesk_cpu_compute_bf16_to_fp32(x)
#define TESK_CPU_FP32_TO_BF16(x) tesk_cpu_compute_fp32_to_bf16(x)
