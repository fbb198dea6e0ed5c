/*
 * Turns exceptions into page text; currentErrorText() rethrows the one in flight to learn its
 * type, and errorText() words the standard ones.
 */
#include "files/FSError.h"

#include <cstring>
#include <exception>

namespace morvane {

SystemError::SystemError(int err, const std::string& action, const std::string& itemName)
    : std::runtime_error(action + " \"" + itemName + "\": " + std::strerror(err)), code_(err) {}

std::string errorText(const std::exception& error) {
    // Tested first because this message already carries its prefix.
    if (auto* fs = dynamic_cast<const FSError*>(&error)) return fs->message();
    std::string description = error.what();
    if (description.empty()) description = "unknown failure";
    return "Error: " + description;
}

std::string currentErrorText() {
    try {
        // With no exception being handled, this would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return "Error: unknown failure";
    }
}

}  // namespace morvane
