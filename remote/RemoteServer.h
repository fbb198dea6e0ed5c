#pragma once
// The remote-control server's record: the library root it serves from, the access key,
// the state the page last published and the callback that hands commands to the page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/SerialQueue.h"
#include "platform/Value.h"

namespace morvane {

class RemoteServer {
public:
    // Letters and digits without i, l, o, 0 and 1, so a key can be read and typed.
    static constexpr std::string_view kKeyAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    static constexpr std::size_t kKeyLength = 10;

    explicit RemoteServer(std::string root);
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    // The library folder; replaced by the library switch. Any thread.
    std::string root() const;
    void setRoot(std::string root);

    const std::string& key() const { return key_; }
    // The port listened on; 0 while not listening.
    std::uint16_t port() const { return port_.load(); }

    // The latest state published by the page, stored unchanged (not validated). Any thread.
    std::string stateJSON() const;
    void setState(std::string_view json);

    // Receives each valid command from the remote, on the main thread. Set once at launch.
    std::function<void(const Value& command)> onCommand;

    // A fresh key: kKeyLength characters of kKeyAlphabet, each drawn uniformly from the
    // system's secure random source.
    static std::string makeKey();

private:
    mutable std::mutex lock_;  // guards root_ and stateJSON_
    std::string root_;
    const std::string key_;
    std::atomic<std::uint16_t> port_{0};
    std::string stateJSON_ = "{}";
    SerialQueue queue_{"pellix.remote"};
};

}  // namespace morvane
