#include "bridge/FSBridge.h"

#include <array>
#include <string_view>
#include <utility>

#include "bridge/FSError.h"
#include "jobs/ToolJob.h"

namespace morvane {

FSBridge::FSBridge(const std::string& root, RemoteServer& remote, MainThread& mainThread,
                   std::string edition, std::optional<std::string> bundledTools)
    : root_(standardizePath(root)),
      mainThread_(mainThread),
      remote_(remote),
      edition_(std::move(edition)),
      bundledTools_(std::move(bundledTools)) {}

// Tool jobs still running are let go of, not stopped: their watchers own what they need,
// so the processes run on and are still reaped while the host is there.
FSBridge::~FSBridge() = default;

std::string FSBridge::root() const {
    std::shared_lock guard(rootLock_);
    return root_;
}

void FSBridge::setRoot(const std::string& root) {
    std::string standardized = standardizePath(root);
    std::unique_lock guard(rootLock_);
    root_ = std::move(standardized);
}

std::string FSBridge::resolve(const Value* pagePath) const { return resolvePath(root(), pagePath); }

void FSBridge::setDropped(std::vector<std::string> files) {
    std::lock_guard guard(jobsLock_);
    dropped_ = std::move(files);
}

const Value* FSBridge::field(const Value& request, const char* key) {
    if (!request.is_object()) return nullptr;
    auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
}

void FSBridge::receive(Value body, ReplyHandler reply) {
    if (!body.is_object()) {
        reply(Reply::failure("Error: bad request"));
        return;
    }
    const Value* opValue = field(body, "op");
    if (opValue == nullptr || !opValue->is_string()) {
        reply(Reply::failure("Error: bad request"));
        return;
    }
    std::string op = opValue->get<std::string>();
    if (op == "pdf" || op == "chooseLibrary" || op == "moveLibrary" || op == "addFiles") {
        handleOnMain(op, body, std::move(reply));
        return;
    }
    queue_.async([this, op = std::move(op), body = std::move(body), reply = std::move(reply)]() mutable {
        Reply outcome;
        try {
            outcome = Reply::success(handle(op, body));
        } catch (...) {
            outcome = Reply::failure(currentErrorText());
        }
        mainThread_.post([reply = std::move(reply), outcome = std::move(outcome)]() mutable {
            reply(std::move(outcome));
        });
    });
}

void FSBridge::handleOnMain(const std::string& op, const Value& body, ReplyHandler reply) {
    if (op == "chooseLibrary") {
        chooseLibrary(std::move(reply));
        return;
    }
    if (op == "pdf") {
        makePDF(body, std::move(reply));
        return;
    }
    // The library move and video import are not built yet.
    reply(Reply::failure("Error: not available"));
}

Value FSBridge::handle(const std::string& op, const Value& request) {
    using Operation = Value (FSBridge::*)(const Value&);
    static constexpr std::array<std::pair<std::string_view, Operation>, 24> operations{{
        {"root", &FSBridge::opRoot},
        {"remoteStart", &FSBridge::opRemoteStart},
        {"remoteStop", &FSBridge::opRemoteStop},
        {"remoteState", &FSBridge::opRemoteState},
        {"stat", &FSBridge::opStat},
        {"list", &FSBridge::opList},
        {"dir", &FSBridge::opDir},
        {"file", &FSBridge::opFile},
        {"read", &FSBridge::opRead},
        {"write", &FSBridge::opWrite},
        {"copy", &FSBridge::opCopy},
        {"move", &FSBridge::opMove},
        {"remove", &FSBridge::opRemove},
        {"info", &FSBridge::opInfo},
        {"run", &FSBridge::opRun},
        {"job", &FSBridge::opJob},
        {"cancel", &FSBridge::opCancel},
        {"autoUpload", &FSBridge::opAutoUpload},
        {"syncCoding", &FSBridge::opSyncCoding},
        {"uploadStatus", &FSBridge::opUploadStatus},
        {"setAutoUpload", &FSBridge::opSetAutoUpload},
        {"sendPlaylist", &FSBridge::opSendPlaylist},
        {"openURL", &FSBridge::opOpenURL},
        {"reveal", &FSBridge::opReveal},
    }};
    for (const auto& [name, operation] : operations) {
        if (name == op) return (this->*operation)(request);
    }
    throw FSError("Error: unknown operation " + op);
}

}  // namespace morvane
