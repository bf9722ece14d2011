// One transcription request of the front end: WAV file in, reply line out,
// with the engine's parameters filled the way the front end always fills them.
#pragma once

#include <stdint.h>

#include <string>

#include "vadavur.h"

// The reply line (without line feed) for one recording. Never fails itself:
// every failure becomes an error reply.
std::string cli_transcribe(vadavur_context *ctx, const std::string &path, const std::string &language,
                           int32_t beam, int32_t threads, const std::string &prompt);

// The language predicate of request parsing: true for codes and names the
// engine knows.
bool cli_engine_knows_language(const char *language);
