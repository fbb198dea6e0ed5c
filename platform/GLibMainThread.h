#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/MainThread.h"

namespace morvane {

// MainThread on the GLib default main context. Work items are kept in one FIFO and
// drained by a single idle source, so they run strictly in the order posted, however
// many threads post.
class GLibMainThread final : public MainThread {
public:
    GLibMainThread() = default;
    ~GLibMainThread() override;
    GLibMainThread(const GLibMainThread&) = delete;
    GLibMainThread& operator=(const GLibMainThread&) = delete;

    void post(std::function<void()> work) override;

private:
    static int drain(void* self);

    std::mutex lock_;
    std::deque<std::function<void()>> pending_;
    unsigned sourceId_ = 0;  // nonzero while a drain is scheduled
};

}  // namespace morvane
