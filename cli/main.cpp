// Entry point of tesk-vadavur and tesk-vadavur-compat. Until the speech
// engine exists it answers --version and the usage error only.
#include <stdio.h>

#include "args.h"
#include "json.h"
#include "platform.h"

int main(int argc, char **argv) {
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
