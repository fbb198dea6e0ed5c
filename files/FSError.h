#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// An error with a text of its own for the page. message() is the complete text,
// prefix included ("NotFoundError: ...", "SecurityError: ...", "Error: ...").
class FSError : public std::runtime_error {
public:
    explicit FSError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A failure reported by the operating system. what() names the item and the failure,
// for example: couldn't open "a.json": Permission denied.
class SystemError : public std::runtime_error {
public:
    SystemError(int err, const std::string& action, const std::string& itemName);
    int code() const { return code_; }

private:
    int code_;
};

// The text the page receives for any failure: an FSError's message unchanged, anything
// else "Error: " + its description.
std::string errorText(const std::exception& error);

// The same for the exception currently being handled, of any type. Call only inside a catch.
std::string currentErrorText();

}  // namespace morvane
