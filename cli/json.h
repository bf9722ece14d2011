// JSON replies of the front end: string escaping and the one-line reply
// objects (version, probe, ready, transcription, error), plus the writers
// that put a reply on standard output and flush it.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#define CLI_VERSION "1.9.5"

// Escaped copy of a byte string, ready to sit between JSON quotes. Bytes that
// do not form valid UTF-8 become U+FFFD, one per maximal invalid run.
std::string cli_json_escape(const std::string &text);

std::string cli_version_reply();
std::string cli_probe_reply(const std::string &system_info);
std::string cli_ready_reply(int64_t load_ms, int32_t threads, const std::string &system_info);
std::string cli_transcription_reply(const std::string &text, const std::string &language, int64_t ms,
                                    int64_t audio_ms);
std::string cli_error_reply(const std::string &error);

// Write the line, one line feed, then flush.
void cli_print_line(const std::string &line, FILE *out = stdout);
void cli_print_error(const std::string &error, FILE *out = stdout);
