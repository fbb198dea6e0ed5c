#pragma once

#include <functional>

namespace morvane {

// Runs work on the application's main thread (the GLib default main context).
// post() may be called from any thread; work runs later, in the order posted.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace morvane
