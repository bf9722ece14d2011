// Entry point of tesk-vadavur and tesk-vadavur-compat.
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            fputs("{\"version\":\"1.9.5\"}\n", stdout);
            return 0;
        }
    }
    fputs("usage: tesk-vadavur --model FILE [--file WAV] [--version]\n", stderr);
    return 2;
}
