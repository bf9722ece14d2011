// Entry point of tesk-vadavur and tesk-vadavur-compat: picks the mode from the
// options, loads the model once and answers on standard output, one JSON
// line per reply. Diagnostics go to standard error through the log callback.
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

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

// The main build would die of an illegal instruction on an older processor;
// say why instead, before any vector code runs.
static bool cli_processor_supported() {
    if (const char *missing = tesk_cpu_check_build_features()) {
        fputs(cli_unsupported_cpu_message(missing, cli_is_main_build()).c_str(), stderr);
        cli_print_error("unsupported_cpu");
        return false;
    }
    return true;
}

// Everything after the processor check; the arguments are UTF-8 texts.
static int cli_main(int argc, const char *const *argv) {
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

#if defined(_WIN32)
// Windows hands main its arguments in the ANSI code page, which cannot hold
// most names (an accented letter arrives as a byte that is not UTF-8, a CJK
// character as '?'); the wide entry point gets them as typed, and each
// becomes UTF-8 like every other text of the program.
int wmain(int argc, wchar_t **wargv) {
    if (!cli_processor_supported()) return CLI_EXIT_USAGE;
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) args.push_back(tesk::platform::wide_to_utf8(wargv[i]));
    std::vector<const char *> argv;
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    return cli_main(argc, argv.data());
}
#else
int main(int argc, char **argv) {
    if (!cli_processor_supported()) return CLI_EXIT_USAGE;
    return cli_main(argc, argv);
}
#endif
