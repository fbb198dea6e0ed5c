#include "shell/LibrarySwitch.h"

#include <filesystem>
#include <system_error>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "files/Paths.h"
#include "library/CoachLibrary.h"
#include "library/LibraryPlace.h"

namespace morvane {

namespace fs = std::filesystem;

LibrarySwitch::LibrarySwitch(std::string pageFolder, std::optional<std::string> morvaneHome, FSBridge& bridge,
                             Dialogs& dialogs, Settings& settings, WebView& webView)
    : pageFolder_(std::move(pageFolder)),
      morvaneHome_(std::move(morvaneHome)),
      bridge_(bridge),
      dialogs_(dialogs),
      settings_(settings),
      webView_(webView) {}

void LibrarySwitch::switchTo(const std::string& folder) {
    try {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) throw SystemError(ec.value(), "couldn't create folder", folder);
        LibraryPlace::installPage(pageFolder_, folder);
    } catch (const std::exception& e) {
        dialogs_.runAlert(AlertSpec{"Couldn't use that folder", e.what(), {}});
        return;
    }

    // The previous library is cleaned away only after the requests already queued for it,
    // so none of them can still be writing into it. The same folder reached by another path
    // is the library in use and is never removed.
    bridge_.switchRoot(folder, [](const std::string& previous, const std::string& current) {
        if (!sameItem(previous, current)) LibraryPlace::removeIfUnused(previous);
    });
    bridge_.clearLeftovers();
    if (!morvaneHome_) rememberOrLog(settings_, folder);
    const fs::path page = fs::path(folder) / "app" / "index.html";
    webView_.loadFile(page.string(), folder);
}

}  // namespace morvane
