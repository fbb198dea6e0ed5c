// The library move as a job of the bridge: starting it on the work queue with its record
// (which "moveStatus" reads through FSBridge::opJobStatus), and the rule that keeps
// writers out of the library while it moves.

#include <glib.h>

#include <memory>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/JobId.h"
#include "jobs/LibraryMove.h"
#include "jobs/MoveJob.h"
#include "jobs/ToolJob.h"
#include "platform/ChildProcess.h"
#include "remote/RemoteServer.h"

namespace morvane {

void FSBridge::setTrash(Trash* trash) { trash_.store(trash); }

void FSBridge::clearDeadMove(std::string to, std::function<void()> forgotten) {
    queue_.async([to = std::move(to), forgotten = std::move(forgotten)] {
        morvane::clearDeadMove(to);
        try {
            if (forgotten) forgotten();
        } catch (...) {
            g_log("morvane", G_LOG_LEVEL_WARNING, "couldn't forget the dead move: %s", currentErrorText().c_str());
        }
    });
}

void FSBridge::beginMove() {
    std::lock_guard guard(jobsLock_);
    ++activeMoves_;
}

void FSBridge::endMove() {
    std::lock_guard guard(jobsLock_);
    --activeMoves_;
}

void FSBridge::refuseWhileMoving() {
    std::lock_guard guard(jobsLock_);
    if (activeMoves_ > 0) throw FSError("Error: the library is being moved");
}

std::optional<std::string> FSBridge::writersRunning() {
    std::lock_guard guard(jobsLock_);
    std::erase_if(scripts_, [](const std::shared_ptr<ChildProcess>& script) { return !script->running(); });
    bool tools = false;
    for (const auto& [id, job] : jobs_) tools = tools || job->running();
    if (!tools && scripts_.empty() && *exportingReports_ == 0) return std::nullopt;
    return "Error: the library can't be moved while tools, scripts or reports are still running. Try again when "
           "they have finished.";
}

std::string FSBridge::registerMove(std::shared_ptr<MoveJob> job) {
    std::string id = newJobId();
    std::lock_guard guard(jobsLock_);
    moveJobs_[id] = std::move(job);
    return id;
}

std::string FSBridge::startMove(const std::string& to, std::shared_ptr<Library> library) {
    beginMove();
    auto job = std::make_shared<MoveJob>();
    std::string id = registerMove(job);
    queue_.async([this, to, library = std::move(library), job] { runMove(to, library, job); });
    return id;
}

void FSBridge::runMove(const std::string& to, const std::shared_ptr<Library>& library,
                       const std::shared_ptr<MoveJob>& job) {
    // Writers started before the move was accepted (a tool queued ahead of it) fail it here:
    // what they write after the listing would be left behind.
    if (std::optional<std::string> writers = writersRunning()) {
        job->finish(std::move(writers));
        endMove();
        return;
    }
    MoveOptions options;
    options.trash = trash_.load();
    options.whenInPlace = [this, &library, &to] {
        if (onLibraryMoved && !library->replaced()) onLibraryMoved(to);
    };
    bool copying = false;
    options.beforeCopy = [this, &to, &copying] {
        if (!onMoveCopying) return;
        onMoveCopying(to);
        copying = true;
    };
    std::optional<std::string> error = morvane::moveLibrary(library->root(), to, *job, options);
    if (copying) {
        try {
            onMoveCopying(std::nullopt);
        } catch (...) {
            g_log("morvane", G_LOG_LEVEL_WARNING, "couldn't forget the finished move: %s", currentErrorText().c_str());
        }
    }
    if (error) {
        job->finish(std::move(error));
        endMove();
        return;
    }
    // The library lives at its new place from now on: requests queued behind the move
    // act there, never on the old place (which is in the Trash by now).
    library->relocate(to);
    if (!library->replaced()) remote_.setRoot(to);
    job->finish(std::nullopt);
    endMove();
    // The switch makes the moved library the one in use, unless another one has been put in
    // use meanwhile: switching would undo that. A switch accepted after endMove() is posted
    // behind this one, so it still has the last word.
    mainThread_.post([choose = onChooseLibrary, library, to] {
        if (choose && !library->replaced()) choose(to);
    });
}

}  // namespace morvane
