// Test helper: collects every line of the speech engine's log sink (which
// the tensor library shares) while in scope, then restores the default sink.
#pragma once

#include <string>
#include <vector>

#include "vadavur.h"

// While an instance lives, every log line is appended to lines_. The destructor resets the sink
// unconditionally, so destroying any capture restores the default sink even if another capture was
// installed after it.
class SpeechLogCapture {
  public:
    SpeechLogCapture() { vadavur_set_log_callback(&SpeechLogCapture::collect, this); }
    ~SpeechLogCapture() { vadavur_set_log_callback(nullptr, nullptr); }
    SpeechLogCapture(const SpeechLogCapture &) = delete;
    SpeechLogCapture &operator=(const SpeechLogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    // Compares whole lines exactly, so a sought line must include every character the logger
    // passed, any trailing newline too; contains() matches substrings instead.
    bool has(const std::string &line) const {
        for (const std::string &l : lines_) {
            if (l == line) return true;
        }
        return false;
    }
    bool contains(const std::string &part) const {
        for (const std::string &l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Joins the lines with no separator added, in arrival order.
    std::string all() const {
        std::string s;
        for (const std::string &l : lines_) s += l;
        return s;
    }
    void clear() { lines_.clear(); }

  private:
    // The level is ignored. Constructing a std::string copies the text, so the logger's buffer
    // need not outlive the call.
    static void collect(tesk_log_level level, const char *text, void *user_data) {
        (void)level;
        static_cast<SpeechLogCapture *>(user_data)->lines_.emplace_back(text);
    }

    std::vector<std::string> lines_;
};
