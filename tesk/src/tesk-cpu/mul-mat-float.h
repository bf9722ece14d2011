// Blocked dot products of float, half and bfloat16 weight rows with float
// activation rows: the inner kernel of the matrix products over plain types.
#pragma once

#include "tesk-cpu-impl.h"

// Every dot product of nr weight rows with nc activation rows, n values each.
// Weight row r starts at x + r * bx (element type F32, F16 or BF16); the
// product of weight row r with activation row c is stored at d[c][r].
//
// Each product is summed in the same order whatever the block shape, so the
// result of one pair does not depend on nr, nc or the thread that computes
// it: lane-wise multiply-adds over the vector part (TESK_F32_EPR lanes), the
// lanes summed pairwise, then the remaining values one by one.
void tesk_mm_float_block(enum tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int nc,
                         const float *const *y, float *const *d);

// Plain twin, callable in both builds: the compat build's arithmetic (4
// lanes, every product rounded) in scalar code.
void tesk_mm_float_block_generic(enum tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int nc,
                                 const float *const *y, float *const *d);
