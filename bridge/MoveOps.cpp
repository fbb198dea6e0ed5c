// The library move as a job of the bridge: starting it on the work queue with its record,
// which "moveStatus" reads (FSBridge::opJobStatus).

#include <memory>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/JobId.h"
#include "jobs/LibraryMove.h"
#include "jobs/MoveJob.h"
#include "remote/RemoteServer.h"

namespace morvane {

void FSBridge::setTrash(Trash* trash) { trash_.store(trash); }

std::string FSBridge::startMove(const std::string& to, std::shared_ptr<Library> library) {
    auto job = std::make_shared<MoveJob>();
    std::string id = newJobId();
    {
        std::lock_guard guard(jobsLock_);
        moveJobs_[id] = job;
    }
    queue_.async([this, to, library = std::move(library), job] {
        MoveOptions options;
        options.trash = trash_.load();
        std::optional<std::string> error = morvane::moveLibrary(library->root(), to, *job, options);
        if (error) {
            job->finish(std::move(error));
            return;
        }
        // The library lives at its new place from now on: requests queued behind the move
        // act there, never on the old place (which is in the Trash by now).
        library->relocate(to);
        if (this->library() == library) remote_.setRoot(to);
        job->finish(std::nullopt);
        mainThread_.post([choose = onChooseLibrary, to] {
            if (choose) choose(to);
        });
    });
    return id;
}

}  // namespace morvane
