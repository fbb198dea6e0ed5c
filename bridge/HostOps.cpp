// The bridge's host information and system requests: "info", the remote server's
// "remoteStart", "remoteStop" and "remoteState", and "openURL" and "reveal", which hand
// a link or a library item to the desktop.

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "bridge/HostInfo.h"
#include "platform/DesktopServices.h"
#include "remote/RemoteServer.h"

namespace morvane {
namespace {

constexpr const char* kMachineIdFile = "/etc/machine-id";
// The font the page's exports name; fontconfig answers with the closest installed one.
constexpr const char* kExportFontFamily = "Arial";

}  // namespace

std::string machineIdFrom(const std::string& path) {
    std::ifstream in(path);
    std::string id;
    if (!in || !std::getline(in, id) || id.size() != 32) return {};
    std::string text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!std::isxdigit(c)) return {};
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        text += static_cast<char>(std::toupper(c));
    }
    return text;
}

std::string systemFontFile(const std::string& family) {
    // A configuration of its own, released afterwards, rather than fontconfig's global one,
    // which would stay allocated for the rest of the run.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return {};
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    std::string path;
    if (pattern != nullptr) {
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
                path = reinterpret_cast<const char*>(file);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return path;
}

std::string computerName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "this computer";
    return name.data();
}

bool isWebsiteLink(const Value* url) {
    if (url == nullptr || !url->is_string()) return false;
    const std::string& text = url->get_ref<const std::string&>();
    // GUri reports the scheme in lower case, so the exact spelling is checked on the text.
    if (!text.starts_with("https:")) return false;
    // GUri lets some characters through that no URI may hold (spaces, controls, non-ASCII);
    // such text is refused as a whole rather than guessed at.
    static constexpr std::string_view kUriCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
    if (text.find_first_not_of(kUriCharacters) != std::string::npos) return false;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    g_uri_unref(parsed);
    return true;
}

void FSBridge::setDesktopServices(DesktopServices* desktop) { desktop_ = desktop; }

Value FSBridge::opInfo(const Request& request) {
    // fontconfig's first answer loads its whole configuration; the file does not change
    // during a run.
    static const std::string fontFile = systemFontFile(kExportFontFamily);
    return Value{
        {"os", "linux"},
        {"ffmpeg", toolURL("ffmpeg", request.root).has_value()},
        {"encoder", "libx264"},
        {"fontFile", fontFile},
        {"pdf", pdfRenderer_.load() != nullptr},
        {"addFiles", true},
        {"cards", true},
        {"machine", edition_ == "coach" ? machineIdFrom(kMachineIdFile) : std::string()},
    };
}

Value FSBridge::opRemoteStart(const Request&) {
    std::uint16_t port = remote_.start();
    Value urls = Value::array();
    for (const std::string& address : RemoteServer::lanAddresses())
        urls.push_back("http://" + address + ":" + std::to_string(port) + "/?k=" + remote_.key());
    return Value{{"port", port}, {"key", remote_.key()}, {"urls", std::move(urls)}, {"host", computerName()}};
}

Value FSBridge::opRemoteStop(const Request&) {
    remote_.stop();
    return true;
}

Value FSBridge::opRemoteState(const Request& request) {
    const Value* json = field(request, "json");
    remote_.setState(json != nullptr && json->is_string() ? json->get_ref<const std::string&>() : "{}");
    return true;
}

Value FSBridge::opOpenURL(const Request& request) {
    const Value* url = field(request, "url");
    if (!isWebsiteLink(url)) throw FSError("SecurityError: not a website link");
    DesktopServices* desktop = desktop_.load();
    if (desktop == nullptr) throw FSError("Error: not available");
    mainThread_.post([desktop, link = url->get<std::string>()] { desktop->openURI(link); });
    return true;
}

Value FSBridge::opReveal(const Request& request) {
    std::string path = request.resolve("path");
    DesktopServices* desktop = desktop_.load();
    if (desktop == nullptr) throw FSError("Error: not available");
    mainThread_.post([desktop, path = std::move(path)] { desktop->showItem(path); });
    return true;
}

}  // namespace morvane
