// Entry points of the tiled matrix-multiplication path for K-quant and
// i-quant weights, which the graph plan and the matrix-multiplication driver
// consult before their ordinary work sizes and kernels.
#pragma once

#include "compute.h"

// Bytes of scratch the tiled path needs for node with n_threads threads; 0
// when it would not take the node.
size_t tesk_cpu_tiled_work_size(int n_threads, const struct tesk_tensor *node);

// True when the tiled path computed the whole product (all threads call it).
bool tesk_cpu_tiled_mul_mat(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// True when the tiled path computed the rows of one expert of MUL_MAT_ID.
bool tesk_cpu_tiled_mul_mat_id(const struct tesk_compute_params *params, struct tesk_tensor *dst, int expert,
                               int64_t n_rows, const struct mmid_row_mapping *rows, void *scratch);
