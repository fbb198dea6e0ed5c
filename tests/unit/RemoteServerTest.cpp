/*
 * Checks the parts of the remote server that need no network traffic: its random keys, the state
 * text and root it stores, and its choice of LAN addresses. The key tests call makeKey directly,
 * and the server tests build objects that they don't start, so the port reads 0. The address tests
 * give hand-built interface lists, made with the ipv4 and ipv6 helpers, to lanAddressesOf. They
 * then hold the machine's own list from lanAddresses to general rules, since its contents differ
 * from one machine to another.
 */
#include "remote/RemoteServer.h"

#include "platform/GLibMainThread.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace morvane {
namespace {

TEST(RemoteServerKey, HasTenCharactersOfTheAlphabet) {
    for (int i = 0; i < 200; ++i) {
        std::string key = RemoteServer::makeKey();
        ASSERT_EQ(key.size(), 10u);
        for (char c : key) EXPECT_NE(RemoteServer::kKeyAlphabet.find(c), std::string_view::npos) << key;
    }
    EXPECT_EQ(RemoteServer::kKeyAlphabet.size(), 31u);
    for (char excluded : std::string("ilo01")) EXPECT_EQ(RemoteServer::kKeyAlphabet.find(excluded), std::string_view::npos);
}

TEST(RemoteServerKey, UsesEveryCharacterWithoutBias) {
    // 310,000 draws: each character is expected 10,000 times, with a spread of about 98.
    // A biased draw (a random byte % 31, without rejection) gives the first 8 characters
    // 9/8 of the others' share, about 10,900 draws, which these bounds catch; an unbiased
    // one stays inside them but for a chance far below one in a thousand runs.
    std::map<char, int> counts;
    for (int i = 0; i < 31000; ++i)
        for (char c : RemoteServer::makeKey()) ++counts[c];
    // A character that was not drawn has no entry in the map, so the loop below would pass over
    // it; this count is what notices it.
    ASSERT_EQ(counts.size(), 31u);
    for (auto [c, n] : counts) {
        // 500 either way is about five spreads of 98. With the biased draw the other 23 characters
        // would get 8/256 of the draws, about 9,690, and still pass here, so the upper bound is
        // the one that catches it.
        EXPECT_GT(n, 9500) << c;
        EXPECT_LT(n, 10500) << c;
    }
}

TEST(RemoteServer, NewServerHasKeyEmptyStateAndNoPort) {
    GLibMainThread mainThread;
    RemoteServer a("/tmp/lib", mainThread);
    RemoteServer b("/tmp/lib", mainThread);
    EXPECT_NE(a.key(), b.key());
    EXPECT_EQ(a.key().size(), 10u);
    EXPECT_EQ(a.stateJSON(), "{}");
    EXPECT_EQ(a.port(), 0);
    EXPECT_EQ(a.root(), "/tmp/lib");
    EXPECT_FALSE(a.onCommand);
}

TEST(RemoteServer, StoresStateAndRootUnchanged) {
    GLibMainThread mainThread;
    RemoteServer server("/tmp/lib", mainThread);
    // The explicit length 3 keeps the NUL byte and the "b"; built from the bare literal, the
    // string would end after "a".
    const std::vector<std::string> states{"{\"clip\":3}", "not json at all", "", std::string("a\0b", 3)};
    for (const std::string& state : states) {
        server.setState(state);
        EXPECT_EQ(server.stateJSON(), state);
    }
    server.setRoot("/media/drive/Morvane");
    EXPECT_EQ(server.root(), "/media/drive/Morvane");
}

// Copies the address bytewise into a zeroed sockaddr_storage, which has room for either family and
// keeps the family field at its start. The address must be a valid dotted literal, as inet_pton's
// result is not looked at.
InterfaceEntry ipv4(const std::string& name, unsigned flags, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    sockaddr_storage storage{};
    std::memcpy(&storage, &in, sizeof in);
    return InterfaceEntry{name, flags, storage};
}

InterfaceEntry ipv6(const std::string& name, unsigned flags, const char* address) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in.sin6_addr);
    sockaddr_storage storage{};
    std::memcpy(&storage, &in, sizeof in);
    return InterfaceEntry{name, flags, storage};
}

TEST(LanAddresses, KeepsUpEthernetWirelessAndBridgeIPv4InSystemOrder) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    const std::vector<InterfaceEntry> interfaces = {
        {"lo", up | IFF_LOOPBACK, std::nullopt},
        ipv4("lo", up | IFF_LOOPBACK, "127.0.0.1"),
        ipv4("enp3s0", up, "192.168.1.20"),
        ipv6("enp3s0", up, "fe80::1"),
        ipv4("wlp2s0", up, "10.0.0.7"),
        ipv4("wlan0", up, "169.254.12.3"),         // self-assigned
        ipv4("eth1", up, "192.168.1.20"),          // the same address again
        ipv4("eth0", IFF_RUNNING, "172.16.0.9"),   // down
        ipv4("tun0", up, "10.8.0.2"),              // a tunnel
        ipv4("docker0", up, "172.17.0.1"),         // neither Ethernet nor bridge by name
        ipv4("bridge0", up, "192.168.64.1"),
        ipv4("eth0", up, "172.16.0.10"),
        {"eth2", up, std::nullopt},               // no address
    };
    EXPECT_EQ(RemoteServer::lanAddressesOf(interfaces),
              (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "192.168.64.1", "172.16.0.10"}));
    EXPECT_TRUE(RemoteServer::lanAddressesOf({}).empty());
}

TEST(LanAddresses, OfThisMachineAreDottedIPv4WithoutLoopbackOrLinkLocal) {
    // An empty list passes too, so the test also holds on a machine without a network.
    std::vector<std::string> addresses = RemoteServer::lanAddresses();
    std::set<std::string> unique(addresses.begin(), addresses.end());
    EXPECT_EQ(unique.size(), addresses.size());
    for (const std::string& address : addresses) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
        EXPECT_FALSE(address.starts_with("127.")) << address;
        EXPECT_FALSE(address.starts_with("169.254.")) << address;
    }
}

}  // namespace
}  // namespace morvane
