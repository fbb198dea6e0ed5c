// The page's requests about the library's place: "root" (which library is open) and
// "chooseLibrary" (pick another one; "coach" edition only), and the root change that the
// library switch makes.

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "bridge/FSBridge.h"
#include "library/LibraryPlace.h"
#include "platform/GLibPtr.h"
#include "remote/RemoteServer.h"

namespace morvane {
namespace {

constexpr const char* kChooseLibraryMessage =
    "Choose where to keep your Morvane library: your games, playlists and exports. A “Morvane” folder is made "
    "inside the folder you choose. Already have a Morvane library, for example on a drive? Choose that folder.";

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

void FSBridge::chooseLibrary(ReplyHandler reply) {
    if (edition_ != "coach" || !onChooseLibrary) {
        reply(Reply::failure("Error: not available"));
        return;
    }
    std::optional<std::string> test = testLibrary();
    if (!test && dialogs == nullptr) {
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

}  // namespace morvane
