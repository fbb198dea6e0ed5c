// The real host under a long mixed load from its page and the network: bridge requests of
// every file kind, tool jobs polled to their end (some cancelled), remote requests and
// commands, imports, report exports, and the library moved to another drive and back.
// Afterwards the host's open descriptors, threads, child processes and memory must be back
// at their starting levels within the margins below.
//
// MORVANE_SOAK_SCALE multiplies the counts: 1 (the default, run by CI) is the short form,
// 100 the long form of scripts/soak.sh (100,000 bridge requests, 1,000 tool jobs, 10,000
// remote exchanges, 100 imports, 100 exports, 20 moves).

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "support/Mount.h"
#include "support/TcpClient.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// What the host holds at one moment.
struct Usage {
    int descriptors = 0;
    std::set<std::string> openFiles;  // what the descriptors name, for failure messages
    std::set<int> childPids;
    int threads = 0;
    long rssKiB = 0;
    int children = 0;  // direct children still there, zombies included
    int zombies = 0;
};

std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    return "";
}

Usage usageOf(pid_t pid) {
    Usage usage;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        // WebKit's memory monitor opens its /proc and cgroup files once, a few seconds into
        // a run, and keeps them: not the host's, and not growing.
        const std::string target = fs::read_symlink(it->path(), ec).string();
        if (target.starts_with("/proc/") || target.starts_with("/sys/")) continue;
        ++usage.descriptors;
        usage.openFiles.insert(target);
    }
    usage.threads = std::atoi(statusField(pid, "Threads").c_str());
    usage.rssKiB = std::atol(statusField(pid, "VmRSS").c_str());
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::atoi(statusField(std::atoi(name.c_str()), "PPid").c_str()) != pid) continue;
        const std::string state = statusField(std::atoi(name.c_str()), "State");
        // WebKit's own helper processes are the host's children for the whole run.
        std::ifstream command(entry.path() / "comm");
        std::string comm;
        std::getline(command, comm);
        if (comm.starts_with("WebKit") || comm == "bwrap" || comm == "xdg-dbus-proxy") continue;
        ++usage.children;
        usage.childPids.insert(std::atoi(name.c_str()));
        if (state.find('Z') != std::string::npos) ++usage.zombies;
    }
    return usage;
}

std::string describe(const Usage& usage) {
    std::ostringstream text;
    text << usage.descriptors << " descriptors, " << usage.threads << " threads, " << usage.rssKiB / 1024
         << " MiB resident, " << usage.children << " children (" << usage.zombies << " zombies)";
    return text.str();
}

int scale() {
    const char* value = std::getenv("MORVANE_SOAK_SCALE");
    int n = value != nullptr ? std::atoi(value) : 1;
    return n > 0 ? n : 1;
}

// The page's side: one round of mixed work of the given size, run once to warm up and
// once for the count, with the test measuring between them.
const char* const kSoakScript = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const exists = async (path) => (await outcome(pxfs({op: "stat", path}))).value != null;
let commands = 0;
window.__pellixRemote = () => { commands++; };

async function round(n) {
  const payload = btoa("x".repeat(3000));
  for (let i = 0; i < n.bridge; i += 10) {
    const p = "soak/files/f" + (i % 50) + ".txt";
    await pxfs({op: "write", path: p, base64: payload});
    await pxfs({op: "stat", path: p});
    await pxfs({op: "read", path: p});
    await pxfs({op: "list", path: "soak/files"});
    await pxfs({op: "copy", from: p, to: p + ".copy"});
    await pxfs({op: "move", from: p + ".copy", to: p + ".moved"});
    await pxfs({op: "remove", path: p + ".moved"});
    await outcome(pxfs({op: "read", path: "soak/missing"}));
    await outcome(pxfs({op: "stat", path: "../outside"}));
    await pxfs({op: "dir", path: "soak/files"});
  }
  for (let i = 0; i < n.jobs; i++) {
    const id = await pxfs({op: "run", tool: "ffprobe", args: ["-v", "error", "-version"]});
    if (i % 4 === 3) await pxfs({op: "cancel", id});
    for (;;) { const s = await pxfs({op: "job", id}); if (!s.running) break; await sleep(2); }
  }
  for (let i = 0; i < n.imports; i++) {
    const id = await pxfs({op: "addFiles", inbox: "soak/inbox"});
    for (;;) { const s = await pxfs({op: "addStatus", id}); if (s.done) break; await sleep(2); }
  }
  for (let i = 0; i < n.exports; i++)
    await pxfs({op: "pdf", path: "soak/exports/r" + (i % 5) + ".pdf",
                html: '<div class="page" style="width:794px;height:1123px">Soak ' + i + '</div>'});
  await pxfs({op: "remove", path: "soak/inbox", recursive: true});
  await pxfs({op: "dir", path: "soak/inbox", create: true});
}

// After a move the page loads again from the library's new place and this runs from the
// top: the moves still to make, and the commands counted before them, are kept in the library.
async function moveOn(state) {
  if (state.left === 0) {
    await pxfs({op: "write", path: "soak/done", base64: btoa(JSON.stringify(state))});
    return;
  }
  await pxfs({op: "write", path: "soak/moves", base64: btoa(JSON.stringify({...state, left: state.left - 1}))});
  const started = await pxfs({op: "moveLibrary"});
  for (;;) {
    const s = await pxfs({op: "moveStatus", id: started.id});
    if (s.done) {
      if (s.error) await pxfs({op: "write", path: "soak/done", base64: btoa(JSON.stringify({...state, error: s.error}))});
      return;  // the page loads again from the new place
    }
    await sleep(5);
  }
}

if (await exists("soak/moves")) {
  await moveOn(JSON.parse(atob(await pxfs({op: "read", path: "soak/moves"}))));
  await new Promise(() => {});
}
for (const folder of ["soak", "soak/files", "soak/inbox"]) await pxfs({op: "dir", path: folder, create: true});
const remote = await pxfs({op: "remoteStart"});
await pxfs({op: "remoteState", json: '{"clip":"soak"}'});
await pxfs({op: "write", path: "soak/remote.json", base64: btoa(JSON.stringify(remote))});

await round(counts.warmup);
await pxfs({op: "write", path: "soak/warm", base64: ""});
while (!(await exists("soak/go"))) await sleep(20);
await round(counts.load);
while (!(await exists("soak/remote-done"))) await sleep(20);
await pxfs({op: "remoteStop"});
await moveOn({commands, left: counts.moves});
await new Promise(() => {});
)js";

TEST(Soak, ResourcesReturnToTheirStartingLevelsAfterALongMixedLoad) {
    const int n = scale();
    // The installed "coach" edition, whose library can be moved.
    Library library{Library::Installed{}};
    test::TempDir card;
    test::writeFile(card.path() / "clip.mov", std::string(1 << 20, 'v'));
    fs::create_directories(library.root() / "tools/bin");
    fs::create_symlink("/usr/bin/ffprobe", library.root() / "tools/bin/ffprobe");
    // The other drive the library moves to and back from: a tmpfs of this test's own when it
    // may mount one (the old library goes to that drive's own Trash, inside the mount), else
    // a folder on the same disk, where a move is a rename.
    test::TempDir drives;
    test::Mount drive = test::Mount::tmpfs(drives / "drive");
    if (!drive.mounted()) std::cout << "[soak] moves are renames: " << drive.why() << std::endl;
    // Each move to the drive goes to a folder of its own there: the copy left behind when
    // the library comes back stays wherever the Trash (or its refusal) leaves it.
    const int moves = 2 * ((n + 9) / 10);
    std::string places;
    for (int i = 0; i < moves / 2; ++i)
        places += (drives / "drive" / std::to_string(i)).string() + ":" + library.root().parent_path().string() + ":";
    const Json counts = {
        {"warmup", {{"bridge", 200}, {"jobs", 4}, {"imports", 2}, {"exports", 2}}},
        {"load", {{"bridge", 1000 * n}, {"jobs", 10 * n}, {"imports", 1 * n}, {"exports", 1 * n}}},
        {"moves", moves},
    };
    const std::string script = std::string(kBridgeHelpers) + "const counts = " + counts.dump() + ";\n" + kSoakScript;
    auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"},
                                       {"MORVANE_TEST_PICK", (card.path() / "clip.mov").string()},
                                       {"MORVANE_TEST_LIBRARY", places}});
    const fs::path soak = library.root() / "soak";
    auto waitFor = [&](const fs::path& file, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!fs::exists(file)) {
            if (Clock::now() >= deadline || !host->running()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    ASSERT_TRUE(waitFor(soak / "warm", kHostTimeout * 2)) << e2e::describe(outputOf(*host));
    std::this_thread::sleep_for(1s);  // the warm-up's last jobs reaped, its reports released
    const Usage before = usageOf(host->pid());
    std::cout << "[soak] before: " << describe(before) << std::endl;

    test::writeFile(soak / "go", "");
    // The network side, beside the page's load: state reads and commands with the key,
    // and requests without it.
    const Json remote = Json::parse(test::readFile(soak / "remote.json"));
    const auto port = remote["port"].get<std::uint16_t>();
    const std::string key = remote["key"].get<std::string>();
    int okCommands = 0;
    for (int i = 0; i < 100 * n; ++i) {
        const std::string command = R"({"type":"seek","to":)" + std::to_string(i) + "}";
        std::string answer;
        switch (i % 4) {
        case 0: answer = test::exchange(port, "GET /state?k=" + key + " HTTP/1.1\r\n\r\n"); break;
        case 1:
            answer = test::exchange(port, "POST /cmd?k=" + key + " HTTP/1.1\r\nContent-Length: " +
                                              std::to_string(command.size()) + "\r\n\r\n" + command);
            if (answer.starts_with("HTTP/1.1 200")) ++okCommands;
            break;
        case 2: answer = test::exchange(port, "GET /state?k=wrong HTTP/1.1\r\n\r\n"); break;
        case 3: answer = test::exchange(port, "GET /nothing?k=" + key + " HTTP/1.1\r\n\r\n"); break;
        }
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << "exchange " << i << ": " << answer;
    }
    test::writeFile(soak / "remote-done", "");
    ASSERT_TRUE(waitFor(soak / "done", kHostTimeout * 10 * n)) << e2e::describe(outputOf(*host));
    // An even number of moves brings the library back to where it started.
    const Json done = Json::parse(test::readFile(soak / "done"));
    EXPECT_EQ(done["commands"], okCommands) << "every command with the key reached the page once";
    EXPECT_FALSE(done.contains("error")) << done;
    EXPECT_EQ(done["left"], 0) << done;
    EXPECT_TRUE(fs::exists(library.root() / "soak/files/f0.txt")) << "the library came back whole";

    std::this_thread::sleep_for(1s);
    const Usage after = usageOf(host->pid());
    std::cout << "[soak] after:  " << describe(after) << std::endl;
    host->kill();

    // Margins: a descriptor or two and a thread or two that GLib or WebKit open lazily;
    // memory within 40 MiB (the allocator keeps freed pages; a leak of even 1 KiB per
    // bridge request would pass 100 MiB in the long form).
    std::string opened;
    for (const std::string& file : after.openFiles)
        if (!before.openFiles.contains(file)) opened += " " + file;
    EXPECT_LE(after.descriptors, before.descriptors + 2) << describe(before) << " → " << describe(after)
                                                         << "; newly open:" << opened;
    EXPECT_LE(after.threads, before.threads + 2) << describe(before) << " → " << describe(after);
    EXPECT_EQ(after.zombies, 0);
    std::string left;
    for (int pid : after.childPids)
        if (!before.childPids.contains(pid)) left += " " + std::to_string(pid);
    EXPECT_EQ(left, "") << "processes left behind";
    EXPECT_LE(after.rssKiB, before.rssKiB + 40 * 1024) << describe(before) << " → " << describe(after);
}

}  // namespace
}  // namespace morvane::e2e
