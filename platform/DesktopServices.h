#pragma once
// What the host asks of the desktop: open a link in the user's browser and show an item
// in the file manager. Called on the main thread; neither call waits for the outcome.

#include <string>

namespace morvane {

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Opens uri with the desktop's default handler for its scheme.
    virtual void openURI(const std::string& uri) = 0;

    // Shows the item at the absolute path selected in the file manager, or opens the
    // folder that holds it where no file manager offers that. The item need not exist.
    virtual void showItem(const std::string& path) = 0;
};

}  // namespace morvane
