// The start-up refusal of a build on a processor that lacks an instruction
// set it was compiled for: the text for standard error, worded for the build.
#pragma once

#include <string>

// True in the AVX2 build (tesk-vadavur), false in the SSE4.1 build
// (tesk-vadavur-compat); the two compile this file with their own flags.
bool cli_is_main_build();

// One line (with its line feed) naming the missing feature. The main build
// points to the compat build when the processor still has SSE4.1; the compat
// build, or a processor without SSE4.1, is told what processor it needs.
std::string cli_unsupported_cpu_message(const char *missing, bool main_build);
