// The tiled matrix-multiplication path in the compat build: constant entry
// points that ask for no scratch and decline every product.
#include "tiled/tiled.h"

size_t tesk_cpu_tiled_work_size(int n_threads, const tesk_tensor *node) {
    (void)n_threads, (void)node;
    return 0;
}

bool tesk_cpu_tiled_mul_mat(const tesk_compute_params *params, tesk_tensor *dst) {
    (void)params, (void)dst;
    return false;
}

bool tesk_cpu_tiled_mul_mat_id(const tesk_compute_params *params, tesk_tensor *dst, int expert,
                               int64_t n_rows, const mmid_row_mapping *rows, void *scratch) {
    (void)params, (void)dst, (void)expert, (void)n_rows, (void)rows, (void)scratch;
    return false;
}
