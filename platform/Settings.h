#pragma once
// The user's settings that outlive a run (the remembered library, the window size):
// string and integer values under a group and a key. Main thread, except that a library
// move remembers its new place from the work queue: implementations serialise their changes.

#include <optional>
#include <string>

namespace morvane {

class Settings {
public:
    virtual ~Settings() = default;

    // Nothing when the value is absent, of another type, or the store cannot be read.
    virtual std::optional<std::string> string(const std::string& group, const std::string& key) const = 0;
    virtual std::optional<int> integer(const std::string& group, const std::string& key) const = 0;

    // Store one value and write the store out; throw std::runtime_error when it cannot be written.
    virtual void setString(const std::string& group, const std::string& key, const std::string& value) = 0;
    virtual void setInteger(const std::string& group, const std::string& key, int value) = 0;
};

}  // namespace morvane
