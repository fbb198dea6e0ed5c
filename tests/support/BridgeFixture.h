#pragma once
// The bridge as the unit tests use it: a temporary library folder, a main thread, the
// remote record and the bridge itself, and the two ways a request is carried out.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/TempDir.h"

namespace morvane::test {

// Sends body through receive(), as the page does, and runs the main loop until the reply
// has come. Throws when none comes in a minute.
inline Reply receiveNow(FSBridge& bridge, Value body) {
    std::optional<Reply> reply;
    bridge.receive(std::move(body), [&reply](Reply r) { reply = std::move(r); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!reply) throw std::runtime_error("no reply");
    return std::move(*reply);
}

class BridgeFixture : public ::testing::Test {
protected:
    // Creates the library folder and a "club" bridge on it.
    void SetUp() override {
        std::filesystem::create_directories(root);
        bridge = makeBridge();
    }

    std::unique_ptr<FSBridge> makeBridge(const std::string& edition = "club",
                                         std::optional<std::string> bundledTools = std::nullopt) {
        return std::make_unique<FSBridge>(root.string(), remote, mainThread, edition, std::move(bundledTools));
    }

    // What the page would receive, carried out on this thread as the work queue would.
    Reply call(const Value& request) { return handleNow(*bridge, request); }

    TempDir tmp;
    const std::filesystem::path root = tmp / "Morvane";
    GLibMainThread mainThread;
    RemoteServer remote{root.string(), mainThread};
    std::unique_ptr<FSBridge> bridge;
};

}  // namespace morvane::test
