// Internal forms of the engine's machine benchmarks, with the sizes as
// arguments so that the report layout can be checked on small inputs.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Matrix-multiplication report over the square sizes given; each measurement
// runs until its timed total exceeds min_total_s (and at least 3 runs) or
// 128 runs were made.
std::string vadavur_bench_mul_mat_report(int n_threads, const std::vector<size_t> &sizes, double min_total_s);

// Memory-copy report over blocks of block_size bytes.
std::string vadavur_bench_memcpy_report(int n_threads, size_t block_size);
