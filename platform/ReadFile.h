#pragma once
// Reading a whole file into memory.

#include <optional>
#include <string>

namespace morvane {

// The file's bytes, or nothing when it cannot be opened or read; then *error, when given,
// holds the errno (a folder gives EISDIR).
std::optional<std::string> readWholeFile(const std::string& path, int* error = nullptr);

}  // namespace morvane
