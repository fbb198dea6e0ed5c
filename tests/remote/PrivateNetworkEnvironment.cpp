// Every test of this program listens on the remote's fixed ports, so the program runs in a
// network of its own: no other program on the machine can hold those ports.

#include <gtest/gtest.h>

#include "support/PrivateNetwork.h"

namespace morvane::test {
namespace {

std::string& problem() {
    static std::string text = "the private network was not set up";
    return text;
}

class PrivateNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { problem() = enterPrivateNetwork(); }
};

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

}  // namespace

const std::string& privateNetworkProblem() { return problem(); }

}  // namespace morvane::test
