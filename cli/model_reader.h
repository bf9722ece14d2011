// Loading the speech model for the front end: a model reader over a C file
// opened from a UTF-8 path, handed to the engine's loading entry point.
#pragma once

#include <stdio.h>

#include <string>

#include "vadavur.h"

size_t cli_model_reader_read(void *context, void *output, size_t read_size);
bool cli_model_reader_eof(void *context);
void cli_model_reader_close(void *context);

// Opens and loads the model with GPU use off and every other context
// parameter at its default, creating the default state. Null on any failure
// (the reasons go to the log).
vadavur_context *cli_load_model(const std::string &path);
