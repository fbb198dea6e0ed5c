// The remote server alone, for bench/remote_bench.sh: listens as the host would, with a
// published state of a given size, prints "<port> <key> <process id>" and serves until
// it is sent SIGTERM or SIGINT.
//
// Usage: morvane_remote_host STATE_BYTES

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"

int main(int argc, char** argv) {
    std::size_t stateBytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    char folder[] = "/tmp/morvane-remote-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;

    morvane::GLibMainThread mainThread;
    morvane::RemoteServer server(folder, mainThread);
    // A state like the page's, padded to the size asked for.
    std::string state = R"({"title":"Morvane","clip":"2026-09-21-away-at-northfield","playing":true,"pad":")";
    while (state.size() + 2 < stateBytes) state += 'x';
    state += "\"}";
    server.setState(state);
    std::uint16_t port = server.start();
    std::printf("%u %s %d\n", port, server.key().c_str(), static_cast<int>(getpid()));
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    server.stop();
    rmdir(folder);
    return 0;
}
