#include "platform/SerialQueue.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace morvane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters by the kernel.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping, and everything queued has run
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            work();
        } catch (const std::exception& e) {
            // Work items handle their own failures; this only keeps the queue alive.
            std::fprintf(stderr, "morvane: %s: uncaught exception: %s\n", label_.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "morvane: %s: uncaught exception\n", label_.c_str());
        }
    }
}

}  // namespace morvane
