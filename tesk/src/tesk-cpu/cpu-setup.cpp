// One-time set-up of the CPU backend (the lookup tables its kernels read and
// the fusion switch), the row converters of the plain element types, and the
// feature probes, which are constants of the build.
#include <stdlib.h>

#include "simd-mappings.h"
#include "tesk-cpu-impl.h"

float tesk_table_f32_f16[1 << 16];
tesk_fp16_t tesk_table_gelu_f16[1 << 16];
tesk_fp16_t tesk_table_gelu_quick_f16[1 << 16];
float tesk_table_f32_e8m0_half[256];
float tesk_table_f32_ue4m3_half[256];
bool tesk_cpu_disable_fusion = false;

namespace {

// The exact float of a half pattern, taken apart field by field so that
// subnormals, infinities and NaNs come out as such.
float half_bits_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0) {
        const float magnitude = ldexpf((float)mantissa, -24);
        return tesk_cpu_f32_from_bits(sign | tesk_cpu_f32_bits(magnitude));
    }
    if (exponent == 31) return tesk_cpu_f32_from_bits(sign | 0x7F800000u | (mantissa << 13));
    return tesk_cpu_f32_from_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Half the value of an unsigned E4M3 byte; bit 7 carries nothing, and 127
// (the NaN pattern) reads as 0.
float ue4m3_half(int i) {
    if (i == 127) return 0.0f;
    const int e = (i >> 3) & 0xF;
    const int m = i & 0x7;
    const float v = e != 0 ? ldexpf(1.0f + (float)m / 8.0f, e - 7) : ldexpf((float)m, -9);
    return 0.5f * v;
}

void fill_tables() {
    for (uint32_t i = 0; i < (1u << 16); i++) {
        const float f = half_bits_to_float((uint16_t)i);
        tesk_table_f32_f16[i] = f;
        tesk_table_gelu_f16[i] = tesk_cpu_compute_fp32_to_fp16(tesk_cpu_gelu_table_f32(f));
        tesk_table_gelu_quick_f16[i] = tesk_cpu_compute_fp32_to_fp16(tesk_cpu_gelu_quick_table_f32(f));
    }
    for (int i = 0; i < 256; i++) {
        tesk_table_f32_e8m0_half[i] = ldexpf(1.0f, i - 128);
        tesk_table_f32_ue4m3_half[i] = ue4m3_half(i);
    }
    tesk_cpu_disable_fusion = tesk_cpu_fusion_disabled_by(getenv("TESK_CPU_DISABLE_FUSION"));
}

// Set until the tables are filled; read and cleared under the process-wide lock.
bool g_tables_pending = true;

}  // namespace

bool tesk_cpu_fusion_disabled_by(const char *value) {
    return value != nullptr && atoi(value) == 1;
}

float tesk_cpu_gelu_table_f32(float x) {
    const float a = fmaf(0.044715f * x, x, 1.0f);
    const float t = (float)tanh((double)(a * (0.7978846f * x)));
    return (t + 1.0f) * (0.5f * x);
}

float tesk_cpu_gelu_quick_table_f32(float x) {
    const float e = (float)exp((double)(-1.702f * x));
    return (1.0f / (e + 1.0f)) * x;
}

extern "C" {

void tesk_cpu_init(void) {
    // An empty context, created and dropped, runs the tensor core's own
    // one-time set-up (its clock). It takes the same lock, so it comes first.
    tesk_init_params params = {0, nullptr, true};
    tesk_context_free(tesk_context_create(params));

    // Concurrent first callers wait here until the tables are filled; the
    // tables are read-only afterwards.
    tesk_global_lock();
    if (g_tables_pending) {
        fill_tables();
        g_tables_pending = false;
    }
    tesk_global_unlock();
}

// ---- row converters ---------------------------------------------------------------

void tesk_cpu_fp32_to_fp32(const float *x, void *y, int64_t n) {
    if (n > 0) memcpy(y, x, (size_t)n * sizeof(float));
}

void tesk_cpu_fp32_to_fp16(const float *x, void *vy, int64_t n) {
    tesk_fp16_t *y = (tesk_fp16_t *)vy;
    for (int64_t i = tesk_simd_fp32_to_fp16_row(x, y, n); i < n; i++) y[i] = TESK_CPU_FP32_TO_FP16(x[i]);
}

void tesk_cpu_fp32_to_bf16(const float *x, void *vy, int64_t n) {
    tesk_bf16_t *y = (tesk_bf16_t *)vy;
    for (int64_t i = tesk_simd_fp32_to_bf16_row(x, y, n); i < n; i++) y[i] = TESK_CPU_FP32_TO_BF16(x[i]);
}

void tesk_cpu_fp32_to_i32(const float *x, void *vy, int64_t n) {
    int32_t *y = (int32_t *)vy;
    for (int64_t i = 0; i < n; i++) {
        const float v = x[i];
        // Out of range and NaN give the integer indefinite, as the processor's truncation does.
        y[i] = (v >= -2147483648.0f && v < 2147483648.0f) ? (int32_t)v : INT32_MIN;
    }
}

void tesk_cpu_fp16_to_fp32(const tesk_fp16_t *x, float *y, int64_t n) {
    for (int64_t i = tesk_simd_fp16_to_fp32_row(x, y, n); i < n; i++) y[i] = TESK_CPU_FP16_TO_FP32(x[i]);
}

void tesk_cpu_bf16_to_fp32(const tesk_bf16_t *x, float *y, int64_t n) {
    for (int64_t i = tesk_simd_bf16_to_fp32_row(x, y, n); i < n; i++) y[i] = TESK_CPU_BF16_TO_FP32(x[i]);
}

// ---- feature probes: what the build targets, not what the processor offers ----

namespace {
#if defined(__SSE3__)
constexpr int kSse3 = 1;
#else
constexpr int kSse3 = 0;
#endif
#if defined(__SSSE3__)
constexpr int kSsse3 = 1;
#else
constexpr int kSsse3 = 0;
#endif
#if defined(__AVX__)
constexpr int kAvx = 1;
#else
constexpr int kAvx = 0;
#endif
#if defined(__AVX2__)
constexpr int kAvx2 = 1;
#else
constexpr int kAvx2 = 0;
#endif
#if defined(__F16C__)
constexpr int kF16c = 1;
#else
constexpr int kF16c = 0;
#endif
#if defined(__FMA__)
constexpr int kFma = 1;
#else
constexpr int kFma = 0;
#endif
#if defined(__BMI2__)
constexpr int kBmi2 = 1;
#else
constexpr int kBmi2 = 0;
#endif
}  // namespace

// clang-format off
int tesk_cpu_has_sse3(void) { return kSse3; }
int tesk_cpu_has_ssse3(void) { return kSsse3; }
int tesk_cpu_has_avx(void) { return kAvx; }
int tesk_cpu_has_avx2(void) { return kAvx2; }
int tesk_cpu_has_f16c(void) { return kF16c; }
int tesk_cpu_has_fma(void) { return kFma; }
int tesk_cpu_has_bmi2(void) { return kBmi2; }

// Neither build carries kernels for these, whatever the compiler was told.
int tesk_cpu_has_avx_vnni(void) { return 0; }
int tesk_cpu_has_avx512(void) { return 0; }
int tesk_cpu_has_avx512_vbmi(void) { return 0; }
int tesk_cpu_has_avx512_vnni(void) { return 0; }
int tesk_cpu_has_avx512_bf16(void) { return 0; }
int tesk_cpu_has_amx_int8(void) { return 0; }
int tesk_cpu_has_neon(void) { return 0; }
int tesk_cpu_has_arm_fma(void) { return 0; }
int tesk_cpu_has_fp16_va(void) { return 0; }
int tesk_cpu_has_matmul_int8(void) { return 0; }
int tesk_cpu_has_sve(void) { return 0; }
int tesk_cpu_has_dotprod(void) { return 0; }
int tesk_cpu_get_sve_cnt(void) { return 0; }
int tesk_cpu_has_sme(void) { return 0; }
int tesk_cpu_has_sme2(void) { return 0; }
int tesk_cpu_has_riscv_v(void) { return 0; }
int tesk_cpu_get_rvv_vlen(void) { return 0; }
int tesk_cpu_has_vsx(void) { return 0; }
int tesk_cpu_has_vxe(void) { return 0; }
int tesk_cpu_has_wasm_simd(void) { return 0; }
int tesk_cpu_has_sgemm(void) { return 0; }
// clang-format on

}  // extern "C"
