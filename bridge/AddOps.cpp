// Video import: "addFiles" (the files come from the last drop, MORVANE_TEST_PICK or a file
// chooser); "addStatus" reads the job's record (FSBridge::opJobStatus).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/AddJob.h"
#include "jobs/JobId.h"
#include "platform/Dialogs.h"

namespace morvane {
namespace {

constexpr const char* kAddMessage = "Choose match videos (and their XMLs, if you have them)";

// Keeps the paths that isAddable accepts, in their given order. addFiles runs it on test picks and
// on the chooser's result, while dropped files go to startAdd as they were set.
std::vector<std::string> addable(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const std::string& path : paths)
        if (isAddable(path)) kept.push_back(path);
    return kept;
}

// MORVANE_TEST_PICK split at ":" without its empty pieces, as absolute paths; nothing
// when the variable is unset or empty.
std::optional<std::vector<std::string>> testPick() {
    const char* value = std::getenv("MORVANE_TEST_PICK");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::vector<std::string> paths;
    std::string_view rest = value;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        // Without a further colon the rest becomes empty, which ends the loop. "a.mp4::b.mp4"
        // gives "a.mp4", an empty piece that is skipped, and "b.mp4".
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (piece.empty()) continue;
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(piece), ec);
        // A path that can't be made absolute is kept as written rather than lost.
        paths.push_back(ec ? std::string(piece) : absolute.string());
    }
    // A value of ":" alone gives an empty list, not nullopt, so addFiles still takes the test
    // branch and no chooser opens.
    return paths;
}

}  // namespace

// Returns the job's id at once, while the import itself waits its turn on queue_. From then on the
// outcome is told through the job record, which "addStatus" polls.
std::string FSBridge::startAdd(std::vector<std::string> files, std::shared_ptr<Library> library, Value inbox,
                               ImportOptions options) {
    auto job = std::make_shared<AddJob>();
    std::string id = newJobId();
    {
        // The record must be in the table before the caller learns the id, or an early poll would
        // find no such job.
        std::lock_guard guard(jobsLock_);
        addJobs_[id] = job;
    }
    // The closure shares ownership of the job, so the import can go on writing to it whatever
    // happens to the table entry.
    queue_.async([files = std::move(files), library = std::move(library), inbox = std::move(inbox), job,
                  options = std::move(options)] {
        std::string folder;
        try {
            // A library moved while this import waited is imported into at its new place.
            folder = resolvePath(library->root(), &inbox);
        } catch (...) {
            // The request was answered when the job was queued, so a failure here can only be told
            // through the job.
            job->finish(currentErrorText());
            return;
        }
        importFiles(files, folder, *job, options);
    });
    return id;
}

// Tries three sources in order: the last drop, the test pick, then the chooser. Success carries a
// job id, or null when a drop or the chooser gave no files.
void FSBridge::addFiles(const Request& request, ReplyHandler reply) {
    const Value* inboxField = request.field("inbox");
    Value inbox = inboxField != nullptr ? *inboxField : Value();
    try {
        // The result is dropped on purpose: this call refuses a bad inbox before any job exists.
        // startAdd resolves the folder again when the import runs.
        request.resolve("inbox");
    } catch (...) {
        reply(Reply::failure(currentErrorText()));
        return;
    }
    std::shared_ptr<Library> library = request.library;
    ImportOptions options;
    const Value* skipCopies = request.field("skipCopies");
    // Checking the type first keeps get from throwing on a non-boolean, which counts as false, as
    // does a missing field.
    options.skipCopies = skipCopies != nullptr && skipCopies->is_boolean() && skipCopies->get<bool>();

    const Value* dropped = request.field("dropped");
    if (dropped != nullptr && dropped->is_boolean() && dropped->get<bool>()) {
        std::vector<std::string> files;
        {
            std::lock_guard guard(jobsLock_);
            // Taking the list and emptying it under one lock means a drop is imported once; a
            // repeated request finds nothing and gets null.
            files = std::exchange(dropped_, {});
        }
        if (files.empty()) reply(Reply::success(nullptr));
        else reply(Reply::success(startAdd(std::move(files), std::move(library), std::move(inbox), options)));
        return;
    }

    if (std::optional<std::vector<std::string>> picked = testPick()) {
        reply(Reply::success(startAdd(addable(*picked), std::move(library), std::move(inbox), options)));
        return;
    }

    if (dialogs == nullptr) {
        reply(Reply::failure("Error: not available"));
        return;
    }
    OpenPanelSpec panel;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = false;
    panel.allowsMultipleSelection = true;
    panel.message = kAddMessage;
    panel.prompt = "Add";
    for (std::string_view extension : videoExtensions) panel.allowedFileTypes.emplace_back(extension);
    panel.allowedFileTypes.emplace_back("xml");
    // The callback owns copies of what it needs, because the request may be gone when the user
    // answers. It moves them out, so it is good for one call.
    dialogs->beginOpenPanel(panel, [this, library = std::move(library), inbox = std::move(inbox), options,
                                    reply = std::move(reply)](OpenPanelResult result) mutable {
        std::vector<std::string> files;
        // Any other response leaves the list empty, so a cancelled panel is answered like a choice
        // with nothing addable in it.
        if (result.response == kPanelOK) files = addable(result.paths);
        if (files.empty()) reply(Reply::success(nullptr));
        else reply(Reply::success(startAdd(std::move(files), std::move(library), std::move(inbox), options)));
    });
}

}  // namespace morvane
