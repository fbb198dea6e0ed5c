#pragma once
// The library a page request acts on, and the request itself as the operations see it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "files/Paths.h"
#include "platform/Value.h"

namespace morvane {

// One library, known by where it lives. Every request holds the library its page was
// loaded from, taken when the request arrives. A switch to another library makes a new
// Library, so requests received before it keep acting on the old one; a move changes where
// this same library lives (relocate), so requests queued behind the move act on its new place.
class Library {
public:
    explicit Library(const std::string& root) : root_(standardizePath(root)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Standardized absolute path. Any thread.
    std::string root() const {
        std::lock_guard guard(lock_);
        return root_;
    }
    void relocate(const std::string& root) {
        std::string standardized = standardizePath(root);
        std::lock_guard guard(lock_);
        root_ = std::move(standardized);
    }

    // Set by a switch that puts another library in use instead of this one. Any thread.
    void replace() { replaced_ = true; }
    bool replaced() const { return replaced_; }

private:
    mutable std::mutex lock_;
    std::string root_;
    std::atomic<bool> replaced_{false};
};

// The absolute, standardized location that a page path names inside root (resolveInside).
// A value that is absent (nullptr), not a string, or empty names root itself. Throws
// FSError "SecurityError: bad path" for a NUL character and "SecurityError: outside the
// Morvane folder" when the result is not root or below it.
inline std::string resolvePath(const std::string& root, const Value* pagePath) {
    std::string_view relative;
    if (pagePath != nullptr && pagePath->is_string()) relative = pagePath->get_ref<const std::string&>();
    return resolveInside(root, relative);
}

// One page request while it is carried out: its body, its library, and where that library
// was when the operation began (read once, so one operation never sees two places). It owns
// its body, so an operation that answers later (after a dialog, from a job) may keep a copy.
struct Request {
    Request(Value body, std::shared_ptr<Library> library)
        : body(std::move(body)), library(std::move(library)), root(this->library->root()) {}

    Value body;
    std::shared_ptr<Library> library;
    std::string root;

    // The value under key, or nullptr when absent (or when the body is not an object).
    const Value* field(const char* key) const {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    }
    // The page path under key resolved inside the library (see resolvePath).
    std::string resolve(const char* key) const { return resolvePath(root, field(key)); }
};

}  // namespace morvane
