// The X11 test programs run every test on the Xvfb display of their process.

#include "Harness.h"

namespace {

[[maybe_unused]] ::testing::Environment* const xvfbEnvironment =
    ::testing::AddGlobalTestEnvironment(morvane::e2e::newXvfbEnvironment());

}  // namespace
