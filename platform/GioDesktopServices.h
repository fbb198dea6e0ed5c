#pragma once

#include "platform/DesktopServices.h"

namespace morvane {

// DesktopServices through GIO: links go to the default handler of their scheme; items are
// shown through the freedesktop file-manager interface on the session bus
// (org.freedesktop.FileManager1.ShowItems), and where no file manager answers there, their
// folder is opened with its default handler. Failures are not reported: the page has
// been answered already.
class GioDesktopServices final : public DesktopServices {
public:
    void openURI(const std::string& uri) override;
    void showItem(const std::string& path) override;
};

}  // namespace morvane
