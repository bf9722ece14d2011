// Entry point of tesk-vadavur and tesk-vadavur-compat: picks the mode from the
// options, loads the model once and answers on standard output, one JSON
// line per reply. Diagnostics go to standard error through the log callback.
#include <stdio.h>

#include <chrono>
#include <string>

#include "args.h"
#include "cpu_check.h"
#include "json.h"
#include "model_reader.h"
#include "platform.h"
#include "server.h"
#include "tesk-cpu.h"
#include "transcribe.h"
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
        fputs(cli_unsupported_cpu_message(missing, cli_is_main_build()).c_str(), stderr);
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

    const auto load_start = std::chrono::steady_clock::now();
    vadavur_context *ctx = cli_load_model(options.model);
    if (ctx == nullptr) {
        cli_print_error("model_load_failed");
        return CLI_EXIT_USAGE;
    }

    if (mode == cli_mode::one_shot) {
        if (!cli_language_known(options.language, cli_engine_knows_language)) {
            cli_print_error("bad_request");
        } else {
            cli_print_line(cli_transcribe(ctx, options.file, options.language, options.beam, options.threads,
                                          options.prompt));
        }
        vadavur_context_destroy(ctx);
        return CLI_EXIT_OK;
    }

    const auto load_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - load_start)
            .count();
    cli_print_line(cli_ready_reply((int64_t)(load_ns / 1000000), cli_resolve_threads(options.threads),
                                   vadavur_system_info_text()));
    cli_serve(stdin, stdout, options.threads, cli_engine_knows_language, [ctx](const cli_request &r) {
        return cli_transcribe(ctx, r.path, r.language, r.beam, r.threads, r.prompt);
    });
    vadavur_context_destroy(ctx);
    return CLI_EXIT_OK;
}
