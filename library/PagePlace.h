#pragma once
// Where the page is at launch, which decides the edition and the library root.

#include <optional>
#include <string>

namespace morvane {

struct PagePlace {
    std::string edition;  // "club" or "coach"
    // "club": the application folder, which must hold app/index.html (it may not: the
    // launch then reports the page missing). "coach": empty until the library is settled.
    std::string libraryRoot;
    // "coach" only: the page folder inside the application, copied into the library.
    std::optional<std::string> bundledPage;
};

// "club" when the application folder holds app/index.html, or when the application holds
// no page of its own; "coach" when only the resource folder's app/index.html exists.
PagePlace locatePage(const std::string& applicationFolder, const std::optional<std::string>& resourceFolder);

}  // namespace morvane
