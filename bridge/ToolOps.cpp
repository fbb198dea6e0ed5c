// Tool runs and jobs: "run", "job", "cancel", and toolURL, which finds ffmpeg and ffprobe.
// Tool processes run outside the work queue; each is a ToolJob in jobs_ until a "job"
// poll has reported its end.

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/JobId.h"
#include "jobs/ToolJob.h"

namespace morvane {
namespace {

// An existing file (links followed) that this user may execute.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // A folder can pass the X_OK test too, so the regular-file check is what rules it out.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool hasPrefix(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// The library's own copy wins over the bundled one: with root "/m", "ffprobe" is looked for at
// "/m/tools/bin/ffprobe" first. A file there that can't be executed is passed over, not reported.
std::optional<std::string> FSBridge::toolURL(const std::string& name, const std::string& root) const {
    std::string own = root + "/tools/bin/" + name;
    if (isExecutableFile(own)) return own;
    if (!bundledTools_) return std::nullopt;
    std::string bundled = *bundledTools_ + "/" + name;
    if (isExecutableFile(bundled)) return bundled;
    return std::nullopt;
}

std::string FSBridge::startToolJob(const std::string& executable, std::vector<std::string> arguments,
                                   const std::string& workingFolder) {
    // Launched before it is registered, so a failed start throws without leaving an entry in
    // jobs_. Once there, the job makes writersRunning refuse a move for as long as it runs.
    auto job = std::make_shared<ToolJob>();
    try {
        job->launch(ChildOptions{executable, std::move(arguments), workingFolder, -1});
    } catch (const std::system_error& e) {
        throw SystemError(e.code().value(), "couldn't start", itemName(executable));
    }
    std::string id = newJobId();
    std::lock_guard guard(jobsLock_);
    jobs_[id] = std::move(job);
    return id;
}

Value FSBridge::opRun(const Request& request) {
    const Value* toolValue = field(request, "tool");
    if (toolValue == nullptr || !toolValue->is_string()) throw FSError("SecurityError: unknown tool");
    const std::string tool = toolValue->get<std::string>();
    // toolURL joins the name into a path, so only these two exact names go further.
    if (tool != "ffmpeg" && tool != "ffprobe") throw FSError("SecurityError: unknown tool");

    std::vector<std::string> arguments;
    if (const Value* args = field(request, "args"); args != nullptr && args->is_array()) {
        for (const Value& arg : *args) {
            if (!arg.is_string()) {
                // One element that isn't a string drops the whole list, and the tool then starts
                // with no arguments.
                arguments.clear();
                break;
            }
            arguments.push_back(arg.get<std::string>());
        }
    }

    const std::string& base = request.root;
    // The trailing slash keeps a sibling out: with base "/a/Morvane", "/a/Morvane2/x.mp4" is
    // refused. So is "/a/Morvane" itself, which lacks the slash.
    const std::string inside = base + "/";
    for (const std::string& arg : arguments) {
        // Two dots in a row are refused anywhere, even in a name such as "clip..mp4". Options and
        // relative names pass; the job's working folder is the library root.
        bool outside = arg.find("..") != std::string::npos || (hasPrefix(arg, "/") && !hasPrefix(arg, inside));
        if (outside) throw FSError("SecurityError: " + arg + " is outside the Morvane folder");
    }

    std::optional<std::string> executable = toolURL(tool, base);
    if (!executable) throw FSError("NotFoundError: tools/bin/" + tool + " is missing");
    refuseWhileMoving();  // a move accepted after this request arrived and before it ran
    return startToolJob(*executable, std::move(arguments), base);
}

Value FSBridge::opJob(const Request& request) {
    const Value* idValue = field(request, "id");
    if (idValue == nullptr || !idValue->is_string()) throw FSError("Error: no job id");
    const std::string id = idValue->get<std::string>();
    std::shared_ptr<ToolJob> job;
    {
        std::lock_guard guard(jobsLock_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) throw FSError("NotFoundError: no such job");
        // The shared pointer keeps the job alive after the lock is released, even if another poll
        // erases its entry meanwhile.
        job = it->second;
    }
    // Read before the snapshot: once the job has ended, the snapshot holds all its output.
    const bool running = job->running();
    ToolJob::Snapshot snapshot = job->snapshot();
    Value reply{{"running", running}, {"stdout", std::move(snapshot.out)}, {"stderr", std::move(snapshot.err)}};
    if (!running) {
        // -1 stands in when the job has no exit code to give. The end is reported from a finished
        // job's entry, which then goes, so a later poll with this id gets "no such job".
        reply["exitCode"] = job->exitCode().value_or(-1);
        std::lock_guard guard(jobsLock_);
        jobs_.erase(id);
    }
    return reply;
}

Value FSBridge::opCancel(const Request& request) {
    const Value* idValue = field(request, "id");
    if (idValue == nullptr || !idValue->is_string()) throw FSError("Error: no job id");
    std::shared_ptr<ToolJob> job;
    {
        std::lock_guard guard(jobsLock_);
        auto it = jobs_.find(idValue->get<std::string>());
        if (it != jobs_.end()) job = it->second;
    }
    // Cancelling leaves the entry in jobs_ for a "job" poll to report and remove. An unknown id
    // also answers true, since the job may have ended and been polled away already.
    if (job) job->cancel();
    return true;
}

}  // namespace morvane
