// CPU kernels that move or reduce values without network arithmetic: copies
// with type conversion, row gathering and scattering, reductions, repetition,
// concatenation, fill and triangle; plus the type predicates the CPU device
// asks before it accepts such an operation.
#pragma once

#include "compute.h"

// ---- what the copy and row kernels accept ---------------------------------------------

// True when the CPU kernels can turn values of the type into 32-bit floats:
// F32, F16, BF16, I32 and the block types that have a row dequantizer.
bool tesk_cpu_can_convert(enum tesk_type type);
// True when DUP / CPY / CONT from src to dst has a path (element types only;
// a quantizing copy also needs dense source rows and a contiguous destination).
bool tesk_cpu_can_copy(enum tesk_type src, enum tesk_type dst);
// True when GET_ROWS can read a table of the type.
bool tesk_cpu_can_get_rows(enum tesk_type table);
// True when SET_ROWS can store rows of src through indices of idx into dst.
bool tesk_cpu_can_set_rows(enum tesk_type src, enum tesk_type idx, enum tesk_type dst);

// ---- copies -------------------------------------------------------------------------------

void tesk_compute_forward_dup(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_cpy(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_cont(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// F32 row to halves, round to nearest even, every NaN becoming 0x7E00 with its
// sign: the conversion of the copy kernels. The vector form and its scalar
// twin give the same bits.
void tesk_cpu_copy_row_f32_f16(const float *x, tesk_fp16_t *y, int64_t n);
void tesk_cpu_copy_row_f32_f16_generic(const float *x, tesk_fp16_t *y, int64_t n);
// The SSE4.1 form, present in both builds so the two can be compared.
void tesk_cpu_copy_row_f32_f16_sse(const float *x, tesk_fp16_t *y, int64_t n);

// ---- rows by index ----------------------------------------------------------------------

void tesk_compute_forward_get_rows(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_get_rows_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_set_rows(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- reductions ---------------------------------------------------------------------------

void tesk_compute_forward_sum(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_sum_rows(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_mean(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_argmax(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_cumsum(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_count_equal(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- repetition, concatenation, fill, triangle -------------------------------------------

void tesk_compute_forward_repeat(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_repeat_back(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_concat(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_fill(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_tri(const struct tesk_compute_params *params, struct tesk_tensor *dst);
