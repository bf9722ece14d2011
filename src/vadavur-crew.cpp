// The decoder crew: a task handed to sleeping worker threads by a generation
// count, with the caller waiting for every helper before it returns.
#include "vadavur-crew.h"

decoder_crew::~decoder_crew() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_) t.join();
}

void decoder_crew::run(int n_helpers, const std::function<void()> &task) {
    while ((int)threads_.size() < n_helpers) {
        const int index = (int)threads_.size();
        threads_.emplace_back([this, index]() { serve(index); });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        n_helpers_ = n_helpers;
        n_finished_ = 0;
        helper_failure_ = nullptr;
        generation_++;
    }
    wake_.notify_all();
    // The helpers use the caller's frame: wait for them even when the
    // caller's share throws.
    std::exception_ptr failure;
    try {
        task();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&]() { return n_finished_ == n_helpers_; });
        task_ = nullptr;
        if (!failure) failure = helper_failure_;
        helper_failure_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void decoder_crew::serve(int index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&]() { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (index >= n_helpers_) continue;
        const std::function<void()> *task = task_;
        lock.unlock();
        // An exception must not leave a thread: it would end the program
        // (memory running out in a step is the one expected). The first one
        // goes to the caller.
        std::exception_ptr failure;
        try {
            (*task)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !helper_failure_) helper_failure_ = failure;
        if (++n_finished_ == n_helpers_) finished_.notify_one();
    }
}
