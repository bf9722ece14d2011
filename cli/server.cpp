// The request loop of server mode. Every line gets exactly one reply, and a
// bad line never stops the loop.
#include "server.h"

#include "json.h"

int cli_serve(FILE *in, FILE *out, int32_t default_threads, cli_language_predicate known_language,
              const cli_request_handler &handle, size_t max_line) {
    int answered = 0;
    std::string line;
    for (;;) {
        const cli_line_read read = cli_read_line(in, line, max_line);
        if (read == cli_line_read::end) break;
        // An over-long line is refused like any other bad line (a default
        // request is a bad one).
        const cli_request request = read == cli_line_read::too_long
                                        ? cli_request()
                                        : cli_parse_request(line, default_threads, known_language);
        if (request.kind == cli_request_kind::quit) break;
        if (request.kind == cli_request_kind::bad_request) {
            cli_print_error("bad_request", out);
        } else {
            cli_print_line(handle(request), out);
        }
        answered++;
    }
    return answered;
}
