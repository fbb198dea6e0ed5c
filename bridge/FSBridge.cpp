/*
 * Takes requests as JSON-like values, decides where each one runs and turns its result or
 * exception into a Reply. Job polls are answered directly in receive, a few operations go to
 * handleOnMain, and the rest run through handle on a serial queue, with the reply posted to
 * mainThread_. A request keeps the library that was current when it arrived, so switching
 * libraries doesn't redirect work already queued. libraryLock_ guards the library pointer, and
 * jobsLock_ the job tables and the dropped files.
 */
#include "bridge/FSBridge.h"

#include <array>
#include <string_view>
#include <utility>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "jobs/JobProgress.h"
#include "jobs/ToolJob.h"
#include "remote/RemoteServer.h"

namespace morvane {

FSBridge::FSBridge(const std::string& root, RemoteServer& remote, MainThread& mainThread,
                   std::string edition, std::optional<std::string> bundledTools)
    : library_(std::make_shared<Library>(root)),
      mainThread_(mainThread),
      remote_(remote),
      edition_(std::move(edition)),
      bundledTools_(std::move(bundledTools)) {}

// Tool jobs still running are let go of, not stopped: their watchers own what they need,
// so the processes run on and are still reaped while the host is there.
FSBridge::~FSBridge() = default;

// Hands out a shared pointer copied under the lock, so a caller's library stays alive even if
// switchRoot replaces it meanwhile.
std::shared_ptr<Library> FSBridge::library() const {
    std::lock_guard guard(libraryLock_);
    return library_;
}

std::string FSBridge::root() const { return library()->root(); }

// Changes the path inside the same Library object, so queued requests that hold it follow the
// move. switchRoot instead installs a new object and leaves the old one to its holders.
void FSBridge::setRoot(const std::string& root) { library()->relocate(root); }

void FSBridge::switchRoot(const std::string& folder,
                          std::function<void(const std::string& previous, const std::string& current)> then) {
    auto next = std::make_shared<Library>(folder);
    std::shared_ptr<Library> previous;
    {
        std::lock_guard guard(libraryLock_);
        // Only the pointer swap needs the lock. By the time the old library is told it was
        // replaced, new requests already get the next one.
        previous = std::exchange(library_, next);
    }
    previous->replace();
    remote_.setRoot(folder);
    // Without a callback nothing is queued. Otherwise it runs on queue_, not on the calling
    // thread, and both roots are read at that moment.
    if (!then) return;
    // Behind every request of the previous library that is still queued.
    queue_.async([previous, next, then = std::move(then)] { then(previous->root(), next->root()); });
}

// Serves both kinds of job, told apart by the operation's name. A missing or non-string id and an
// unknown id both throw.
Value FSBridge::opJobStatus(const std::string& op, const Request& request) {
    const bool isImport = op == "addStatus";
    // Binding the reference touches no entries; reading or erasing them needs jobsLock_.
    auto& table = isImport ? addJobs_ : moveJobs_;
    const Value* id = request.field("id");
    if (id == nullptr || !id->is_string()) throw FSError("Error: no job id");
    // Holding a share of the job lets the snapshot be taken after the lock is released, even if
    // another poll erases the entry.
    std::shared_ptr<JobProgress> job;
    {
        std::lock_guard guard(jobsLock_);
        auto found = table.find(id->get<std::string>());
        if (found != table.end()) job = found->second;
    }
    if (!job) throw FSError("NotFoundError: no such job");
    Value snapshot = job->snapshot();
    // A finished import is reported and then forgotten, so asking again for the same id gives "no
    // such job". Move records are not erased here.
    if (isImport && snapshot["done"] == true) {
        std::lock_guard guard(jobsLock_);
        table.erase(id->get<std::string>());
    }
    return snapshot;
}

// The library is fixed now but its root is read when the item runs, so a relocation in between is
// followed.
void FSBridge::clearLeftovers() {
    queue_.async([library = library()] { sweepStaleTemporaries(library->root()); });
}

// Replaces the previous drop rather than adding to it. The list waits here until addFiles takes
// it.
void FSBridge::setDropped(std::vector<std::string> files) {
    std::lock_guard guard(jobsLock_);
    dropped_ = std::move(files);
}

void FSBridge::receive(Value body, ReplyHandler reply) {
    if (!body.is_object()) {
        reply(Reply::failure("Error: bad request"));
        return;
    }
    auto opValue = body.find("op");
    if (opValue == body.end() || !opValue->is_string()) {
        reply(Reply::failure("Error: bad request"));
        return;
    }
    std::string op = opValue->get<std::string>();
    // Taken once, before the request is sent on, so the operation sees this library however long
    // it waits.
    std::shared_ptr<Library> current = library();
    // A job's progress is read from its record at once: a poll queued behind the job would
    // only be answered once the job has ended.
    if (op == "addStatus" || op == "moveStatus") {
        // The outcome is built inside the try and delivered after it, so an exception from the
        // handler itself can't lead to a second reply.
        Reply outcome;
        try {
            outcome = Reply::success(opJobStatus(op, Request(std::move(body), std::move(current))));
        } catch (...) {
            outcome = Reply::failure(currentErrorText());
        }
        reply(std::move(outcome));
        return;
    }
    // These get the reply handler itself instead of returning a value, because some answer later,
    // as addFiles does after its chooser closes.
    if (op == "pdf" || op == "chooseLibrary" || op == "moveLibrary" || op == "addFiles" ||
        op == "ejectCard") {
        handleOnMain(op, Request(std::move(body), std::move(current)), std::move(reply));
        return;
    }
    // Requests that start a process writing into the library are refused at once while the
    // library moves, rather than waiting behind the move (see startMove).
    if (op == "run" || op == "autoUpload" || op == "syncCoding" || op == "sendPlaylist") {
        try {
            refuseWhileMoving();
        } catch (...) {
            reply(Reply::failure(currentErrorText()));
            return;
        }
    }
    runQueued(op == "cards" ? cardsQueue_ : queue_, std::move(op), std::move(body), std::move(current),
              std::move(reply));
}

void FSBridge::runQueued(SerialQueue& queue, std::string op, Value body, std::shared_ptr<Library> library,
                         ReplyHandler reply) {
    // The closure owns the operation, body, library and handler, since receive has returned by the
    // time it runs.
    queue.async([this, op = std::move(op), body = std::move(body), library = std::move(library),
                 reply = std::move(reply)]() mutable {
        Reply outcome;
        try {
            outcome = Reply::success(handle(op, Request(std::move(body), std::move(library))));
        } catch (...) {
            outcome = Reply::failure(currentErrorText());
        }
        // The work ran on the queue, but the handler is called from mainThread_.
        mainThread_.post([reply = std::move(reply), outcome = std::move(outcome)]() mutable {
            reply(std::move(outcome));
        });
    });
}

// The request from receive lasts only until this returns, so an operation that answers later must
// copy what it needs from it first.
void FSBridge::handleOnMain(const std::string& op, const Request& request, ReplyHandler reply) {
    if (op == "chooseLibrary") {
        chooseLibrary(std::move(reply));
        return;
    }
    if (op == "pdf") {
        makePDF(request, std::move(reply));
        return;
    }
    if (op == "moveLibrary") {
        moveLibrary(request, std::move(reply));
        return;
    }
    if (op == "addFiles") {
        addFiles(request, std::move(reply));
        return;
    }
    if (op == "ejectCard") {
        ejectCard(request, std::move(reply));
        return;
    }
    // Reached when receive's list names an operation that has no branch here, so the two must be
    // kept in step.
    reply(Reply::failure("Error: not available"));
}

// Runs the operation at once on the calling thread with the current library, passing by the queues
// and the checks in receive. Failures come out as exceptions, not as a Reply.
Value FSBridge::handle(const std::string& op, const Value& body) { return handle(op, Request(body, library())); }

Value FSBridge::handle(const std::string& op, const Request& request) {
    using Operation = Value (FSBridge::*)(const Request&);
    // The size must match the entries: one too many doesn't compile, and one too few leaves an
    // empty name with a null operation.
    static constexpr std::array<std::pair<std::string_view, Operation>, 25> operations{{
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
        {"cards", &FSBridge::opCards},
    }};
    // receive answers these itself, so this serves direct callers of handle. They stay out of the
    // table because opJobStatus also needs the operation's name.
    if (op == "addStatus" || op == "moveStatus") return opJobStatus(op, request);
    for (const auto& [name, operation] : operations) {
        if (name == op) return (this->*operation)(request);
    }
    // Operations known only to handleOnMain, such as "addFiles", end here too when given to handle
    // directly.
    throw FSError("Error: unknown operation " + op);
}

}  // namespace morvane
