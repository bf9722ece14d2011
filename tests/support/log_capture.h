// Test helper: collects every library log line while in scope, then puts
// back the callback that was installed before.
#pragma once

#include <string>
#include <vector>

#include "tesk.h"

// Installs collect for the lifetime of the object; a capture made while another is active receives
// the outer one's callback as its previous one and hands it back on destruction.
class LogCapture {
  public:
    LogCapture() {
        tesk_log_get(&prev_callback_, &prev_user_data_);
        tesk_log_set(&LogCapture::collect, this);
    }
    ~LogCapture() { tesk_log_set(prev_callback_, prev_user_data_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    std::vector<int> levels() const { return levels_; }
    std::string all() const {
        std::string s;
        for (const std::string &l : lines_) s += l;
        return s;
    }
    void clear() {
        lines_.clear();
        levels_.clear();
    }

  private:
    // Called for each library log line with this object as user_data; a line and its level are
    // pushed together, so lines()[i] and levels()[i] always describe the same message.
    static void collect(tesk_log_level level, const char *text, void *user_data) {
        LogCapture *self = static_cast<LogCapture *>(user_data);
        self->lines_.emplace_back(text);
        self->levels_.push_back((int)level);
    }

    tesk_log_callback prev_callback_ = nullptr;
    void *prev_user_data_ = nullptr;
    std::vector<std::string> lines_;
    std::vector<int> levels_;
};
