// Worker threads for the per-step decoder work of one transcription. They
// start on the first step that needs them, sleep between steps and are
// joined when the crew is destroyed: a step then pays for a wake-up, not for
// starting threads (each a fresh stack to map and clear on some systems).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class decoder_crew {
  public:
    decoder_crew() = default;
    decoder_crew(const decoder_crew &) = delete;
    decoder_crew &operator=(const decoder_crew &) = delete;
    ~decoder_crew();

    // Runs task on the caller and n_helpers workers at once, returning when
    // all have finished it. An exception thrown by any of them (the caller's
    // first) is thrown here once all have finished; the crew stays usable.
    void run(int n_helpers, const std::function<void()> &task);

  private:
    void serve(int index);

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_;
    const std::function<void()> *task_ = nullptr;
    std::exception_ptr helper_failure_;
    uint64_t generation_ = 0;
    int n_helpers_ = 0;
    int n_finished_ = 0;
    bool stop_ = false;
};
