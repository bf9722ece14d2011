// Dot products of quantized weight rows with quantized activation rows: the
// vec_dot kernels of the CPU type-traits table. Each has a portable form
// (suffix _generic, the same in both builds) and a build form.
#pragma once

#include "tesk-cpu-impl.h"

// All kernels have the tesk_vec_dot_t signature, multiply one row pair
// (n / block size whole blocks; none gives 0) and ignore bs, bx, by and nrc.
#define TESK_DECLARE_VEC_DOT(name)                                                                      \
    void name(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc); \
    void name##_generic(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, \
                        int nrc)

// Block types of 32 to 128 values against q8_0 / q8_1 activations. The build
// forms: AVX2 in the main build; SSE for q4_0 and q1_0 in the compat build,
// the portable forms for the rest.
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q4_0_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q4_1_q8_1);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q5_0_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q5_1_q8_1);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q8_0_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q1_0_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_mxfp4_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_nvfp4_q8_0);
// q2_0 has the portable form only, in both builds.
void tesk_vec_dot_q2_0_q8_0_generic(int n, float *s, size_t bs, const void *x, size_t bx, const void *y,
                                    size_t by, int nrc);

// Super-block types against q8_K activations.
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q2_K_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q3_K_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q4_K_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q5_K_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_q6_K_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_tq1_0_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_tq2_0_q8_K);

// Non-linear 4-bit types: iq4_nl against q8_0, iq4_xs against q8_K.
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq4_nl_q8_0);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq4_xs_q8_K);

// Lattice i-quants against q8_K: AVX2 forms in the main build, the portable
// forms in the compat build.
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq2_xxs_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq2_xs_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq2_s_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq3_xxs_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq3_s_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq1_s_q8_K);
TESK_DECLARE_VEC_DOT(tesk_vec_dot_iq1_m_q8_K);

// TESK_VEC_DOT_ROWS weight rows, bx bytes apart, against one activation row:
// s[r] is the same bits as the one-row kernel's result for row r. Only the
// AVX2 build has such a kernel (q4_0); tesk_vec_dot_rows_of gives the one
// that matches a one-row kernel, or nullptr (other kernels, the compat build).
#define TESK_VEC_DOT_ROWS 4
typedef void (*tesk_vec_dot_rows_t)(int n, float *s, const void *x, size_t bx, const void *y);
tesk_vec_dot_rows_t tesk_vec_dot_rows_of(tesk_vec_dot_t one_row);
#if defined(__AVX2__)
void tesk_vec_dot_q4_0_q8_0_rows(int n, float *s, const void *x, size_t bx, const void *y);
#endif

#if defined(__AVX2__)
// The 128 sign patterns of ksigns spread to 8 bytes each: byte j is -1 where
// bit j is set, +1 elsewhere (the AVX2 forms multiply activations by them).
extern const uint64_t *const ksigns_bytes;
#endif

#undef TESK_DECLARE_VEC_DOT
