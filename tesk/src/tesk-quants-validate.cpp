// Row-data validation: before data of some element type is trusted, check
// that it is whole blocks and that every stored scale (or plain float value)
// is finite. Reads scale fields only, never codes; reports on standard error.
#include <stdio.h>

#include "tesk-quants.h"

namespace {

const char *const kFunc = "tesk_validate_row_data";

inline uint16_t load_u16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t load_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t load_u64(const uint8_t *p) {
    return (uint64_t)load_u32(p) | (uint64_t)load_u32(p + 4) << 32;
}

// One message for a non-finite field; false when the field is not finite.
bool report_non_finite(bool nan, size_t index) {
    fprintf(stderr, "%s: found %s value at block %zu\n", kFunc, nan ? "nan" : "inf", index);
    return false;
}

bool check_half(uint16_t h, size_t index) {
    if ((h & 0x7C00) != 0x7C00) return true;
    return report_non_finite((h & 0x03FF) != 0, index);
}

bool check_float(uint32_t u, size_t index) {
    if ((u & 0x7F800000u) != 0x7F800000u) return true;
    return report_non_finite((u & 0x007FFFFFu) != 0, index);
}

bool check_double(uint64_t u, size_t index) {
    if ((u & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) return true;
    return report_non_finite((u & 0x000FFFFFFFFFFFFFull) != 0, index);
}

// The half fields at the given offsets of every block, block by block,
// each block's fields in the order given.
bool check_half_fields(const uint8_t *data, size_t nb, size_t block_size, int off0, int off1 = -1) {
    for (size_t i = 0; i < nb; i++) {
        const uint8_t *blk = data + i * block_size;
        if (!check_half(load_u16(blk + off0), i)) return false;
        if (off1 >= 0 && !check_half(load_u16(blk + off1), i)) return false;
    }
    return true;
}

bool check_bf16(const uint8_t *data, size_t nb) {
    int nans = 0, infs = 0;
    for (size_t i = 0; i < nb; i++) {
        const uint16_t v = load_u16(data + 2 * i) & 0x7FFF;
        nans += v > 0x7F80;
        infs += v == 0x7F80;
    }
    if (nans) {
        fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", kFunc, nans, nb);
        return false;
    }
    if (infs) {
        fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", kFunc, infs, nb);
        return false;
    }
    return true;
}

// iq1_m keeps its half scale in the top nibbles of its four scale words.
bool check_iq1_m(const uint8_t *data, size_t nb, size_t block_size) {
    for (size_t i = 0; i < nb; i++) {
        const uint8_t *sc = data + i * block_size + 48;
        const uint16_t h = (uint16_t)((load_u16(sc) >> 12) | (load_u16(sc + 2) >> 12) << 4 |
                                      (load_u16(sc + 4) >> 12) << 8 | (load_u16(sc + 6) >> 12) << 12);
        if (!check_half(h, i)) return false;
    }
    return true;
}

bool invalid_type(int type) {
    fprintf(stderr, "%s: invalid type %d\n", kFunc, type);
    return false;
}

}  // namespace

extern "C" bool tesk_validate_row_data(tesk_type type, const void *data, size_t nbytes) {
    // Unknown codes (negative ones too) and retired slots are refused before
    // the traits table is read or its zero block size divides.
    if ((int)type < 0 || type >= TESK_TYPE_COUNT) return invalid_type((int)type);
    const size_t block_size = tesk_type_size(type);
    if (block_size == 0) return invalid_type((int)type);
    if (nbytes % block_size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", kFunc, nbytes,
                tesk_type_name(type), block_size);
        return false;
    }

    const uint8_t *p = (const uint8_t *)data;
    const size_t nb = nbytes / block_size;
    switch (type) {
        case TESK_TYPE_F32:
            for (size_t i = 0; i < nb; i++) {
                if (!check_float(load_u32(p + 4 * i), i)) return false;
            }
            return true;
        case TESK_TYPE_F64:
            for (size_t i = 0; i < nb; i++) {
                if (!check_double(load_u64(p + 8 * i), i)) return false;
            }
            return true;
        case TESK_TYPE_F16:
            return check_half_fields(p, nb, 2, 0);
        case TESK_TYPE_BF16:
            return check_bf16(p, nb);

        case TESK_TYPE_Q4_1:
        case TESK_TYPE_Q5_1:
        case TESK_TYPE_Q4_K:
        case TESK_TYPE_Q5_K:
            return check_half_fields(p, nb, block_size, 0, 2);  // scale, then offset / min scale
        case TESK_TYPE_Q2_K:
            return check_half_fields(p, nb, block_size, 80, 82);
        case TESK_TYPE_Q3_K:
            return check_half_fields(p, nb, block_size, 108);
        case TESK_TYPE_Q6_K:
            return check_half_fields(p, nb, block_size, 208);
        case TESK_TYPE_TQ1_0:
            return check_half_fields(p, nb, block_size, 52);
        case TESK_TYPE_TQ2_0:
            return check_half_fields(p, nb, block_size, 64);
        case TESK_TYPE_Q4_0:
        case TESK_TYPE_Q5_0:
        case TESK_TYPE_Q8_0:
        case TESK_TYPE_IQ2_XXS:
        case TESK_TYPE_IQ2_XS:
        case TESK_TYPE_IQ3_XXS:
        case TESK_TYPE_IQ1_S:
        case TESK_TYPE_IQ4_NL:
        case TESK_TYPE_IQ3_S:
        case TESK_TYPE_IQ2_S:
        case TESK_TYPE_IQ4_XS:
        case TESK_TYPE_Q1_0:
        case TESK_TYPE_Q2_0:
            return check_half_fields(p, nb, block_size, 0);
        case TESK_TYPE_IQ1_M:
            return check_iq1_m(p, nb, block_size);

        case TESK_TYPE_Q8_K:
            for (size_t i = 0; i < nb; i++) {
                if (!check_float(load_u32(p + i * block_size), i)) return false;
            }
            return true;
        case TESK_TYPE_MXFP4:
            for (size_t i = 0; i < nb; i++) {
                if (p[i * block_size] == 0xFF) {
                    fprintf(stderr, "%s: found invalid e value %d at block %zu\n", kFunc, 0xFF, i);
                    return false;
                }
            }
            return true;

        case TESK_TYPE_I8:
        case TESK_TYPE_I16:
        case TESK_TYPE_I32:
        case TESK_TYPE_I64:
        case TESK_TYPE_NVFP4:
            return true;  // no field that could be non-finite

        default:
            return invalid_type((int)type);  // q8_1: an activation format only
    }
}
