// The page's requests about the library's place: "root" (which library is open),
// "chooseLibrary" (pick another one) and "moveLibrary" (move it elsewhere; both "coach"
// edition only), and the root change that the library switch makes.

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/Paths.h"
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

// MORVANE_TEST_LIBRARY, when set and not empty, as an absolute folder path.
std::optional<std::string> testLibrary() {
    const char* value = std::getenv("MORVANE_TEST_LIBRARY");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(value, ec);
    return ec ? std::string(value) : absolute.string();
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
    // The library of the page that asked: the one that moves, and the one the refusals
    // compare against.
    auto settle = [this, library = request.library, current = request.root,
                   reply = std::move(reply)](std::optional<std::string> destination) {
        if (!destination) {
            reply(Reply::success(nullptr));
            return;
        }
        const std::string target = standardizePath(*destination);
        if (target == current) {
            reply(Reply::failure("Error: That's where the library is already."));
            return;
        }
        if (target.starts_with(current == "/" ? current : current + "/")) {
            reply(Reply::failure("Error: Choose a place outside the library itself."));
            return;
        }
        // A folder already there is used only when it holds nothing the user made.
        std::error_code ec;
        std::filesystem::directory_iterator it(target, ec);
        if (!ec) {
            bool empty = true;
            for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
                if (!isFinderLitter(it->path().filename().string())) empty = false;
            if (!ec && !empty) {
                reply(Reply::failure("Error: There's already a folder called “" + itemName(target) +
                                     "” with things in it there. Choose another place."));
                return;
            }
            // Removed only when the whole listing was read; the move never replaces what is there.
            std::error_code ignored;
            if (!ec) std::filesystem::remove_all(target, ignored);
        }
        reply(Reply::success(Value{{"id", startMove(target, library)}, {"path", target}}));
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

}  // namespace morvane
