// Element-type traits table, half and bfloat16 conversions, and the mapping
// from a model file's weight-format code to an element type. The block
// layouts and converters of quantized types live in tesk-quants.
#include <math.h>
#include <string.h>

#include "tesk-impl.h"
#include "tesk-quants.h"
#include "tesk-quants-iq.h"
#include "tesk-quants-k.h"

namespace {

// memcpy reinterprets the bits without breaking the aliasing rules.
inline uint32_t f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float f32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Plain types have one element per block. Dead slots have block size 0 and byte size 0. The third
// field is 0 in every entry.
#define TYPE_PLAIN(name, size) {name, 1, 0, size, false, nullptr, nullptr}
#define TYPE_DEAD(name) {name, 0, 0, 0, false, nullptr, nullptr}
// Quantized entries give elements per block and bytes per block: q4_0 stores 32 elements in 18
// bytes. A null converter means no such conversion, as for dequantizing q8_1, or for q8_K in both
// directions. Each entry's position must equal its tesk_type value, because lookups index the
// table directly.
#define TYPE_QUANT(name, blck, size, to, from) {name, blck, 0, size, true, to, from}

// A null converter slot is "none".
const tesk_type_traits type_traits[TESK_TYPE_COUNT] = {
    /* 0  */ TYPE_PLAIN("f32", 4),
    /* 1  */ {"f16", 1, 0, 2, false, tesk_fp16_to_fp32_row, tesk_fp32_to_fp16_row},
    /* 2  */ TYPE_QUANT("q4_0", 32, 18, tesk_dequantize_row_q4_0, tesk_quantize_row_q4_0_ref),
    /* 3  */ TYPE_QUANT("q4_1", 32, 20, tesk_dequantize_row_q4_1, tesk_quantize_row_q4_1_ref),
    /* 4  */ TYPE_DEAD("DEPRECATED"),
    /* 5  */ TYPE_DEAD("DEPRECATED"),
    /* 6  */ TYPE_QUANT("q5_0", 32, 22, tesk_dequantize_row_q5_0, tesk_quantize_row_q5_0_ref),
    /* 7  */ TYPE_QUANT("q5_1", 32, 24, tesk_dequantize_row_q5_1, tesk_quantize_row_q5_1_ref),
    /* 8  */ TYPE_QUANT("q8_0", 32, 34, tesk_dequantize_row_q8_0, tesk_quantize_row_q8_0_ref),
    /* 9  */ TYPE_QUANT("q8_1", 32, 36, nullptr, tesk_quantize_row_q8_1_ref),
    /* 10 */ TYPE_QUANT("q2_K", 256, 84, tesk_dequantize_row_q2_K, tesk_quantize_row_q2_K_ref),
    /* 11 */ TYPE_QUANT("q3_K", 256, 110, tesk_dequantize_row_q3_K, tesk_quantize_row_q3_K_ref),
    /* 12 */ TYPE_QUANT("q4_K", 256, 144, tesk_dequantize_row_q4_K, tesk_quantize_row_q4_K_ref),
    /* 13 */ TYPE_QUANT("q5_K", 256, 176, tesk_dequantize_row_q5_K, tesk_quantize_row_q5_K_ref),
    /* 14 */ TYPE_QUANT("q6_K", 256, 210, tesk_dequantize_row_q6_K, tesk_quantize_row_q6_K_ref),
    /* 15 */ TYPE_QUANT("q8_K", 256, 292, nullptr, nullptr),
    /* 16 */ TYPE_QUANT("iq2_xxs", 256, 66, tesk_dequantize_row_iq2_xxs, nullptr),
    /* 17 */ TYPE_QUANT("iq2_xs", 256, 74, tesk_dequantize_row_iq2_xs, nullptr),
    /* 18 */ TYPE_QUANT("iq3_xxs", 256, 98, tesk_dequantize_row_iq3_xxs, tesk_quantize_row_iq3_xxs_ref),
    /* 19 */ TYPE_QUANT("iq1_s", 256, 50, tesk_dequantize_row_iq1_s, nullptr),
    /* 20 */ TYPE_QUANT("iq4_nl", 32, 18, tesk_dequantize_row_iq4_nl, tesk_quantize_row_iq4_nl_ref),
    /* 21 */ TYPE_QUANT("iq3_s", 256, 110, tesk_dequantize_row_iq3_s, tesk_quantize_row_iq3_s_ref),
    /* 22 */ TYPE_QUANT("iq2_s", 256, 82, tesk_dequantize_row_iq2_s, tesk_quantize_row_iq2_s_ref),
    /* 23 */ TYPE_QUANT("iq4_xs", 256, 136, tesk_dequantize_row_iq4_xs, tesk_quantize_row_iq4_xs_ref),
    /* 24 */ TYPE_PLAIN("i8", 1),
    /* 25 */ TYPE_PLAIN("i16", 2),
    /* 26 */ TYPE_PLAIN("i32", 4),
    /* 27 */ TYPE_PLAIN("i64", 8),
    /* 28 */ TYPE_PLAIN("f64", 8),
    /* 29 */ TYPE_QUANT("iq1_m", 256, 56, tesk_dequantize_row_iq1_m, nullptr),
    /* 30 */ {"bf16", 1, 0, 2, false, tesk_bf16_to_fp32_row, tesk_fp32_to_bf16_row_ref},
    /* 31 */ TYPE_DEAD("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* 32 */ TYPE_DEAD("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 33 */ TYPE_DEAD("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 34 */ TYPE_QUANT("tq1_0", 256, 54, tesk_dequantize_row_tq1_0, tesk_quantize_row_tq1_0_ref),
    /* 35 */ TYPE_QUANT("tq2_0", 256, 66, tesk_dequantize_row_tq2_0, tesk_quantize_row_tq2_0_ref),
    /* 36 */ TYPE_DEAD("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* 37 */ TYPE_DEAD("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 38 */ TYPE_DEAD("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 39 */ TYPE_QUANT("mxfp4", 32, 17, tesk_dequantize_row_mxfp4, tesk_quantize_row_mxfp4_ref),
    /* 40 */ TYPE_QUANT("nvfp4", 64, 36, tesk_dequantize_row_nvfp4, tesk_quantize_row_nvfp4_ref),
    /* 41 */ TYPE_QUANT("q1_0", 128, 18, tesk_dequantize_row_q1_0, tesk_quantize_row_q1_0_ref),
    /* 42 */ TYPE_QUANT("q2_0", 64, 18, tesk_dequantize_row_q2_0, tesk_quantize_row_q2_0_ref),
};

// A dead slot has no block size; dividing by it would be undefined.
inline int64_t live_blck_size(tesk_type type) {
    const int64_t b = type_traits[type].blck_size;
    TESK_ASSERT(b > 0 && "type has no block size (retired or removed slot)");
    return b;
}

}  // namespace

extern "C" {

// type must lie in 0 .. TESK_TYPE_COUNT-1, because it indexes the table directly.
const tesk_type_traits *tesk_get_type_traits(tesk_type type) { return &type_traits[type]; }
// Returns 0 for dead slots, unlike live_blck_size, which asserts.
int64_t tesk_blck_size(tesk_type type) { return type_traits[type].blck_size; }
size_t tesk_type_size(tesk_type type) { return type_traits[type].type_size; }

size_t tesk_row_size(tesk_type type, int64_t ne) {
    // Bytes for ne elements: q4_K with ne 512 gives 144*512/256 = 288. Integer division drops any
    // remainder when ne is not a multiple of the block size.
    return (uint64_t)type_traits[type].type_size * (uint64_t)ne / (uint64_t)live_blck_size(type);
}

double tesk_type_sizef(tesk_type type) {
    // Average bytes per element: for q4_0 this is 18/32 = 0.5625.
    return (double)type_traits[type].type_size / (double)live_blck_size(type);
}

const char *tesk_type_name(tesk_type type) { return type_traits[type].type_name; }
bool tesk_is_quantized(tesk_type type) { return type_traits[type].is_quantized; }

// Model-file codes differ from the enum values: code 7 is Q8_0 and code 8 is Q5_0. Codes 4 to 6,
// negative codes and codes above 28 have no mapping, so the assertion stops on them.
tesk_type tesk_ftype_to_type(int32_t ftype) {
    tesk_type wtype = TESK_TYPE_COUNT;
    switch (ftype) {
        case 0: wtype = TESK_TYPE_F32; break;
        case 1: wtype = TESK_TYPE_F16; break;
        case 2: wtype = TESK_TYPE_Q4_0; break;
        case 3: wtype = TESK_TYPE_Q4_1; break;
        case 7: wtype = TESK_TYPE_Q8_0; break;
        case 8: wtype = TESK_TYPE_Q5_0; break;
        case 9: wtype = TESK_TYPE_Q5_1; break;
        case 10: wtype = TESK_TYPE_Q2_K; break;
        case 11: wtype = TESK_TYPE_Q3_K; break;
        case 12: wtype = TESK_TYPE_Q4_K; break;
        case 13: wtype = TESK_TYPE_Q5_K; break;
        case 14: wtype = TESK_TYPE_Q6_K; break;
        case 15: wtype = TESK_TYPE_IQ2_XXS; break;
        case 16: wtype = TESK_TYPE_IQ2_XS; break;
        case 17: wtype = TESK_TYPE_IQ3_XXS; break;
        case 18: wtype = TESK_TYPE_IQ1_S; break;
        case 19: wtype = TESK_TYPE_IQ4_NL; break;
        case 20: wtype = TESK_TYPE_IQ3_S; break;
        case 21: wtype = TESK_TYPE_IQ2_S; break;
        case 22: wtype = TESK_TYPE_IQ4_XS; break;
        case 23: wtype = TESK_TYPE_IQ1_M; break;
        case 24: wtype = TESK_TYPE_BF16; break;
        case 25: wtype = TESK_TYPE_MXFP4; break;
        case 26: wtype = TESK_TYPE_NVFP4; break;
        case 27: wtype = TESK_TYPE_Q1_0; break;
        case 28: wtype = TESK_TYPE_Q2_0; break;
        default: break;
    }
    TESK_ASSERT(wtype != TESK_TYPE_COUNT);
    return wtype;
}

float tesk_fp16_to_fp32(tesk_fp16_t h) {
    // Shifting the half into the top 16 bits puts its sign at bit 31. Doubling then drops the sign
    // and leaves the half's exponent field in bits 27 to 31.
    const uint32_t w = (uint32_t)h << 16;
    const uint32_t sign = w & 0x80000000u;
    const uint32_t two_w = w + w;
    float mag;
    // The half's exponent field is zero here (zero or subnormal). The mantissa is placed under a
    // fixed exponent, and the float subtraction removes that offset, so the hardware normalises
    // the result.
    if (two_w < (1u << 27)) {
        mag = f32_from_bits((two_w >> 17) | 0x3F000000u) - 0.5f;
    } else {
        // Otherwise the exponent is rebased by integer addition, and the multiply restores the
        // scale.
        mag = f32_from_bits((two_w >> 4) + 0x70000000u) * 0x1.0p-112f;
    }
    return f32_from_bits(sign | f32_bits(mag));
}

tesk_fp16_t tesk_fp32_to_fp16(float f) {
    // Scaling up and back down makes magnitudes too large for half precision overflow to infinity
    // in the first product.
    float base = (fabsf(f) * 0x1.0p+112f) * 0x1.0p-110f;
    const uint32_t w = f32_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & 0x80000000u;
    uint32_t bias = shl1_w & 0xFF000000u;
    // Clamping the bias keeps a fixed rounding point for inputs below the half's normal range, so
    // they round to subnormals.
    if (bias < 0x71000000u) bias = 0x71000000u;
    // Adding a power-of-two bias makes the float addition round the mantissa to half precision.
    base = f32_from_bits((bias >> 1) + 0x07800000u) + base;
    const uint32_t bits = f32_bits(base);
    // The half's exponent and mantissa bits are read back from the rounded sum.
    const uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
    const uint32_t mantissa_bits = bits & 0x00000FFFu;
    const uint32_t nonsign = exp_bits + mantissa_bits;
    // NaN inputs (doubled bits above 0xFF000000) give 0x7E00 with the input's sign. Every other
    // input uses the computed exponent and mantissa.
    return (tesk_fp16_t)((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}

// Exact: the bf16 bits become the top half of the float.
float tesk_bf16_to_fp32(tesk_bf16_t h) { return f32_from_bits((uint32_t)h << 16); }

tesk_bf16_t tesk_fp32_to_bf16(float f) {
    const uint32_t u = f32_bits(f);
    // For a NaN, truncating could clear every mantissa bit and turn it into infinity, so one
    // mantissa bit is forced on.
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return (tesk_bf16_t)((u >> 16) | 0x0040u);
    // Round to nearest, ties to even, by adding 0x7FFF plus the lowest kept bit. 0x3F808000 stays
    // 0x3F80, while 0x3F818000 rounds up to 0x3F82.
    return (tesk_bf16_t)((u + (0x7FFFu + ((u >> 16) & 1u))) >> 16);
}

// x holds n half values and y receives n floats. The bf16 and fp32 row loops below follow the same
// contract.
void tesk_fp16_to_fp32_row(const void *x, float *y, int64_t n) {
    const tesk_fp16_t *h = (const tesk_fp16_t *)x;
    for (int64_t i = 0; i < n; i++) y[i] = tesk_fp16_to_fp32(h[i]);
}

void tesk_fp32_to_fp16_row(const float *x, void *y, int64_t n) {
    tesk_fp16_t *h = (tesk_fp16_t *)y;
    for (int64_t i = 0; i < n; i++) h[i] = tesk_fp32_to_fp16(x[i]);
}

void tesk_bf16_to_fp32_row(const void *x, float *y, int64_t n) {
    const tesk_bf16_t *h = (const tesk_bf16_t *)x;
    for (int64_t i = 0; i < n; i++) y[i] = tesk_bf16_to_fp32(h[i]);
}

void tesk_fp32_to_bf16_row_ref(const float *x, void *y, int64_t n) {
    tesk_bf16_t *h = (tesk_bf16_t *)y;
    for (int64_t i = 0; i < n; i++) h[i] = tesk_fp32_to_bf16(x[i]);
}

// Forwards to the reference loop, so both names give identical results.
void tesk_fp32_to_bf16_row(const float *x, void *y, int64_t n) { tesk_fp32_to_bf16_row_ref(x, y, n); }

}  // extern "C"
