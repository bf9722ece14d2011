// Entry point of tesk-vadavur and tesk-vadavur-compat: picks the mode from the
// options and answers on standard output, one JSON line per reply.
// Diagnostics go to standard error through the log callback. Until the
// transcription driver exists, a loaded model cannot be served yet.
#include <stdio.h>

#include "args.h"
#include "json.h"
#include "model_reader.h"
#include "platform.h"
#include "tesk-cpu.h"
#include "vadavur.h"

static void cli_log_to_stderr(enum tesk_log_level level, const char *text, void *user_data) {
    (void)level;
    (void)user_data;
    fputs(text, stderr);
}

int main(int argc, char **argv) {
    // The main build would die of an illegal instruction on an older
    // processor; say why instead, before any vector code runs.
    if (const char *missing = tesk_cpu_check_build_features()) {
        fprintf(stderr, "tesk-vadavur: this processor lacks %s; use tesk-vadavur-compat\n", missing);
        cli_print_error("unsupported_cpu");
        return CLI_EXIT_USAGE;
    }
    // Replies end in a bare line feed on every system.
    tesk::platform::set_binary_mode(stdin);
    tesk::platform::set_binary_mode(stdout);

    const cli_options options = cli_parse_args(argc, argv);
    const cli_mode mode = cli_choose_mode(options);
    if (mode == cli_mode::version) {
        cli_print_line(cli_version_reply());
        return CLI_EXIT_OK;
    }

    vadavur_set_log_callback(cli_log_to_stderr, nullptr);
    if (mode == cli_mode::probe) {
        cli_print_line(cli_probe_reply(vadavur_system_info_text()));
        return CLI_EXIT_OK;
    }
    if (mode == cli_mode::usage_error) {
        cli_print_error(CLI_USAGE_TEXT);
        return CLI_EXIT_USAGE;
    }

    vadavur_context *ctx = cli_load_model(options.model);
    if (ctx == nullptr) {
        cli_print_error("model_load_failed");
        return CLI_EXIT_USAGE;
    }
    fputs("tesk-vadavur: transcription is not built yet\n", stderr);
    vadavur_context_destroy(ctx);
    return CLI_EXIT_USAGE;
}
