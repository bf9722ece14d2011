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

// ---- weight panels: the outer-product kernel of products with many rows ----
//
// The weight rows are packed once per product into panels of
// tesk_mm_panel_rows() rows, value k of the panel's rows side by side (the
// last panel padded with zero rows), so that a tile of 6 activation rows by
// one panel keeps 12 vector sums going from two panel loads and six
// broadcasts per value. Half weights stay halves in the panel where a vector
// instruction widens them (exactly); otherwise the panel holds floats.
//
// Each product is summed value after value from k = 0 with the build's
// multiply-add (tesk_cpu_madd), so its bits do not depend on the tile shape,
// the chunk or the thread.

// Rows of one panel.
int tesk_mm_panel_rows();

// Bytes of the panels of nr weight rows of n values.
size_t tesk_mm_panel_bytes(enum tesk_type wtype, int64_t n, int64_t nr);

// Thread ith of nth packs its share of the panels of nr weight rows (row r
// at x + r * bx) into panel.
void tesk_mm_panel_pack(enum tesk_type wtype, int n, const void *x, size_t bx, int64_t nr, int ith, int nth,
                        void *panel);

// Every product of weight rows [r0, r0 + nr) of the packed panels with nc
// activation rows: the product of row r0 + r with activation row c is stored
// at d[c][r].
void tesk_mm_panel_block(enum tesk_type wtype, int n, const void *panel, int64_t r0, int64_t nr, int nc,
                         const float *const *y, float *const *d);
