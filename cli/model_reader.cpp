// Model reader over a C file. The engine owns the file once the reader is
// handed over and closes it itself, after a good load and after a failed one.
#include "model_reader.h"

#include "wav.h"

size_t cli_model_reader_read(void *context, void *output, size_t read_size) {
    return fread(output, 1, read_size, (FILE *)context);
}

bool cli_model_reader_eof(void *context) {
    return feof((FILE *)context) != 0;
}

void cli_model_reader_close(void *context) {
    fclose((FILE *)context);
}

vadavur_context *cli_load_model(const std::string &path) {
    FILE *file = cli_open_file_utf8(path);
    if (file == nullptr) return nullptr;
    vadavur_model_reader reader;
    reader.context = file;
    reader.read = cli_model_reader_read;
    reader.eof = cli_model_reader_eof;
    reader.close = cli_model_reader_close;
    vadavur_context_params params = vadavur_context_params_defaults();
    params.use_gpu = false;
    return vadavur_init_with_params(&reader, params);
}
