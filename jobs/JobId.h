#pragma once

#include <string>

namespace morvane {

// A new job id: a random UUID in upper-case hexadecimal, 8-4-4-4-12 (36 characters).
std::string newJobId();

}  // namespace morvane
