// Internals of the CPU backend shared with its tests: the decision behind the
// start-up check of the processor's features.
#pragma once

// The first feature this build needs that the processor lacks, from the
// words cpuid reports (leaf 1 ECX, leaf 7 EBX) and whether the system saves
// the AVX registers; null when nothing is missing.
extern "C" const char *tesk_cpu_missing_build_feature(unsigned ecx1, unsigned ebx7, bool os_avx);
