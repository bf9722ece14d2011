// The request loop of server mode: reads request lines, answers each with one
// JSON reply line, and stops at "QUIT" or end of input. The transcription
// itself is handed in, so the loop runs without a model too.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "args.h"

// Turns one valid "TRANSCRIBE" request into its reply line (no line feed).
typedef std::function<std::string(const cli_request &request)> cli_request_handler;

// Serves requests from in until "QUIT" or end of input, writing and flushing
// every reply on out before the next line is read. default_threads is the
// --threads value; known_language vets request languages (null: all pass).
// A line longer than max_line bytes is answered "bad_request" once.
// Returns the number of requests answered.
int cli_serve(FILE *in, FILE *out, int32_t default_threads, cli_language_predicate known_language,
              const cli_request_handler &handle, size_t max_line = CLI_MAX_REQUEST_LINE);
