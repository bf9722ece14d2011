// Entry point of tesk-vadavur and tesk-vadavur-compat. Until the speech
// engine exists it answers --version and the usage error only.
#include <stdio.h>

#include "args.h"
#include "json.h"
#include "platform.h"
#include "tesk-cpu.h"

int main(int argc, char **argv) {
    // Before anything else: on a processor without the instructions this
    // build uses, say so instead of dying on an illegal instruction.
    if (const char *missing = tesk_cpu_check_build_features()) {
#if defined(__AVX2__)
        fprintf(stderr,
                "tesk-vadavur: this processor does not support %s, which this build needs; "
                "use tesk-vadavur-compat instead\n",
                missing);
#else
        fprintf(stderr, "tesk-vadavur-compat: this processor does not support %s, which this build needs\n",
                missing);
#endif
        return 1;
    }
    // Replies end in a bare line feed on every system.
    tesk::platform::set_binary_mode(stdin);
    tesk::platform::set_binary_mode(stdout);

    const cli_options options = cli_parse_args(argc, argv);
    switch (cli_choose_mode(options)) {
        case cli_mode::version:
            cli_print_line(cli_version_reply());
            return CLI_EXIT_OK;
        case cli_mode::usage_error:
            cli_print_error(CLI_USAGE_TEXT);
            return CLI_EXIT_USAGE;
        default:
            fputs("tesk-vadavur: the speech engine is not built yet\n", stderr);
            return CLI_EXIT_USAGE;
    }
}
