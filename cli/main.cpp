// Entry point of tesk-vadavur and tesk-vadavur-compat.
#include <stdio.h>
#include <string.h>

#include "platform.h"

int main(int argc, char **argv) {
    // Replies end in a bare line feed on every system.
    tesk::platform::set_binary_mode(stdin);
    tesk::platform::set_binary_mode(stdout);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            fputs("{\"version\":\"1.9.5\"}\n", stdout);
            return 0;
        }
    }
    fputs("usage: tesk-vadavur --model FILE [--file WAV] [--version]\n", stderr);
    return 2;
}
