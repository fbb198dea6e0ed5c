// The page's requests about the library's place: "root" (which library is open),
// "chooseLibrary" (pick another one) and "moveLibrary" (move it elsewhere; both "coach"
// edition only), and the root change that the library switch makes.

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "files/Paths.h"
#include "jobs/MoveJob.h"
#include "library/LibraryPlace.h"
#include "platform/GLibPtr.h"
#include "remote/RemoteServer.h"

namespace morvane {
namespace {

constexpr const char* kChooseLibraryMessage =
    "Choose where to keep your Morvane library: your games, playlists and exports. A “Morvane” folder is made "
    "inside the folder you choose. Already have a Morvane library, for example on a drive? Choose that folder.";

constexpr const char* kMoveLibraryMessage =
    "Choose where to move your Morvane library. A “Morvane” folder is made there and everything is moved into it. "
    "Moving to another drive copies every video, which can take a while.";

// MORVANE_TEST_LIBRARY, when set and not empty, as an absolute folder path. Several folders
// separated by ":" are used in turn, one per question, starting again after the last (a
// test moves a library back and forth).
std::optional<std::string> testLibrary() {
    const char* value = std::getenv("MORVANE_TEST_LIBRARY");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::vector<std::string> folders = splitPathList(value);
    if (folders.empty()) return std::nullopt;
    static std::atomic<std::size_t> asked{0};
    const std::string& folder = folders[asked++ % folders.size()];
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.string();
}

// The root as a file URL; a folder's URL ends in "/" so page-relative names resolve inside it.
std::string folderURL(const std::string& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    std::string url = uri ? std::string(uri.get()) : "file://" + path;
    if (url.back() != '/') url += '/';
    return url;
}

}  // namespace

Value FSBridge::opRoot(const Request& request) {
    const std::string& path = request.root;
    return Value{{"name", itemName(path)},
                 {"url", folderURL(path)},
                 {"edition", edition_},
                 {"path", path},
                 {"chooseLibrary", edition_ == "coach"}};
}

bool FSBridge::canPickLibraryFolder(bool testLibraryGiven) const {
    return edition_ == "coach" && onChooseLibrary && (testLibraryGiven || dialogs != nullptr);
}

void FSBridge::chooseLibrary(ReplyHandler reply) {
    std::optional<std::string> test = testLibrary();
    if (!canPickLibraryFolder(test.has_value())) {
        reply(Reply::failure("Error: not available"));
        return;
    }
    // The move ends by switching to the moved library, which would undo this switch.
    try {
        refuseWhileMoving();
    } catch (...) {
        reply(Reply::failure(currentErrorText()));
        return;
    }
    // The page hears where its library is going first; the switch, which reloads the page,
    // runs from the main loop afterwards.
    auto settle = [this, reply = std::move(reply)](std::optional<std::string> folder) {
        if (!folder) {
            reply(Reply::success(nullptr));
            return;
        }
        reply(Reply::success(Value{{"path", *folder}}));
        mainThread_.post([choose = onChooseLibrary, folder = *folder] {
            if (choose) choose(folder);
        });
    };
    if (test) {
        settle(LibraryPlace::library(*test));
        return;
    }
    LibraryPlace::ask(*dialogs, kChooseLibraryMessage, PromptPresentation::onMainWindow, std::move(settle));
}

void FSBridge::moveLibrary(const Request& request, ReplyHandler reply) {
    std::optional<std::string> test = testLibrary();
    if (!canPickLibraryFolder(test.has_value())) {
        reply(Reply::failure("Error: not available"));
        return;
    }
    // Nothing to ask about while something still writes into the library.
    if (std::optional<std::string> writers = writersRunning()) {
        reply(Reply::failure(std::move(*writers)));
        return;
    }
    // The library of the page that asked moves. From the moment a destination is settled the
    // move counts as running; its checks and work run on the queue, behind the requests
    // already there.
    auto settle = [this, library = request.library, reply = std::move(reply)](std::optional<std::string> destination) {
        if (!destination) {
            reply(Reply::success(nullptr));
            return;
        }
        beginMove();
        queue_.async([this, target = standardizePath(*destination), library, reply = std::move(reply)]() mutable {
            settleMove(target, library, std::move(reply));
        });
    };
    if (test) {
        settle(LibraryPlace::newLibrary(*test));
        return;
    }
    LibraryPlace::askFolder(*dialogs, kMoveLibraryMessage, PromptPresentation::onMainWindow,
                            [settle = std::move(settle)](std::optional<std::string> picked) mutable {
                                settle(picked ? std::optional<std::string>(LibraryPlace::newLibrary(*picked))
                                              : std::nullopt);
                            });
}

void FSBridge::settleMove(const std::string& target, const std::shared_ptr<Library>& library, ReplyHandler reply) {
    auto answer = [this, &reply](Reply outcome) {
        mainThread_.post([reply = std::move(reply), outcome = std::move(outcome)]() mutable {
            reply(std::move(outcome));
        });
    };
    auto refuse = [this, &answer](std::string error) {
        endMove();
        answer(Reply::failure(std::move(error)));
    };
    // The same place is the same device and inode, so a second view of the library (a bind
    // mount, a link) is recognised as the library.
    const std::string current = library->root();
    if (target == current || sameItem(target, current)) {
        refuse("Error: That's where the library is already.");
        return;
    }
    if (isSameOrInside(target, current)) {
        refuse("Error: Choose a place outside the library itself.");
        return;
    }
    // A folder already there is used only when it holds nothing the user made. It is removed
    // (only when its whole listing could be read), except where a drive is mounted on it:
    // the move copies into that one and leaves the drive's litter alone.
    std::error_code ec;
    std::filesystem::directory_iterator it(target, ec);
    if (!ec) {
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (!isFinderLitter(it->path().filename().string())) {
                refuse("Error: There's already a folder called “" + itemName(target) +
                       "” with things in it there. Choose another place.");
                return;
            }
        }
        std::error_code ignored;
        if (!ec && deviceOf(target) == deviceOf(parentOf(target))) std::filesystem::remove_all(target, ignored);
    }
    auto job = std::make_shared<MoveJob>();
    answer(Reply::success(Value{{"id", registerMove(job)}, {"path", target}}));
    runMove(target, library, job);
}

}  // namespace morvane
