#include "platform/GLibMainThread.h"

#include <glib.h>

namespace morvane {

GLibMainThread::~GLibMainThread() {
    std::lock_guard guard(lock_);
    if (sourceId_ != 0) g_source_remove(sourceId_);
}

void GLibMainThread::post(std::function<void()> work) {
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(work));
    if (sourceId_ == 0) {
        // Above WebKit's and GTK's own sources: a reply that waits behind them keeps the page
        // and the web process idle for as long (measured in docs/benchmarks.md).
        sourceId_ = g_idle_add_full(G_PRIORITY_HIGH, &GLibMainThread::drain, this, nullptr);
    }
}

int GLibMainThread::drain(void* data) {
    auto* self = static_cast<GLibMainThread*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(self->lock_);
        batch.swap(self->pending_);
        self->sourceId_ = 0;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
}

}  // namespace morvane
