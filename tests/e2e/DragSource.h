#pragma once
// The drag source helper (drag_source.c), a stand-in for a file manager, run on the test's
// display: its Wayland session when it has one, else Xvfb. Its window is titled "drag source";
// the test moves the pointer over it with the tools of that display.

#include <memory>
#include <string>
#include <vector>

#include "Harness.h"

namespace morvane::e2e {

class DragSource {
public:
    // Starts the helper with its arguments ("files PATH...", "uris URI...", "text TEXT"), its
    // home, runtime folder and output in folder.
    DragSource(const fs::path& folder, const std::vector<std::string>& arguments);
    ~DragSource();
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    // The helper's "drag-end ..." line, or "" when no drag has ended by the deadline.
    std::string dragEnd(Clock::duration timeout = std::chrono::seconds(5));
    std::string output() const;

private:
    std::unique_ptr<Child> child_;
};

}  // namespace morvane::e2e
