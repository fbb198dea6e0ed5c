#pragma once
// The page's only channel to the host: routes each request, runs file work on the
// "pellix.fs" queue and answers every request exactly once on the main thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Library.h"
#include "jobs/AddJob.h"
#include "platform/MainThread.h"
#include "platform/SerialQueue.h"
#include "platform/Value.h"

namespace morvane {

class Dialogs;
class DesktopServices;
class PdfRenderer;
class Trash;
class RemoteServer;
class ToolJob;
class JobProgress;
class MoveJob;
class ChildProcess;
class Drives;
struct Card;
struct ImportOptions;
class AddJob;

class FSBridge {
public:
    // root is kept in standardized form. edition is "club" or "coach"; bundledTools is
    // the tools folder inside the application ("coach" only).
    FSBridge(const std::string& root, RemoteServer& remote, MainThread& mainThread,
             std::string edition = "club", std::optional<std::string> bundledTools = std::nullopt);
    ~FSBridge();
    FSBridge(const FSBridge&) = delete;
    FSBridge& operator=(const FSBridge&) = delete;

    // Main thread. Routes one page message; reply is called exactly once, on the main thread.
    // The request acts on the library that is current when it arrives (see Library).
    void receive(Value body, ReplyHandler reply);

    // "pellix.fs" queue only. Carries out one queued operation; throws on failure.
    Value handle(const std::string& op, const Request& request);
    // The same against the current library (for callers that are not the page).
    Value handle(const std::string& op, const Value& body);

    // The current library: the one new requests act on. Any thread.
    std::shared_ptr<Library> library() const;
    // Where the current library lives.
    std::string root() const;
    // Moves the current library to another place (its requests follow it).
    void setRoot(const std::string& root);

    // Main thread. Makes folder the current library of the bridge and of the remote record
    // at once: requests received from now on act on it, while those received earlier keep
    // acting on the previous one. then, when given, runs on the work queue after the work
    // queued before this call, with the previous library's and the new library's place.
    void switchRoot(const std::string& folder,
                    std::function<void(const std::string& previous, const std::string& current)> then);

    static std::optional<ItemKind> kind(const std::string& path) { return kindOf(path); }

    const std::string& edition() const { return edition_; }
    const std::optional<std::string>& bundledTools() const { return bundledTools_; }
    RemoteServer& remote() const { return remote_; }

    // Switches the application to another library ("coach" only); called on the main thread.
    std::function<void(const std::string& folder)> onChooseLibrary;
    // Remembers a moved library's new place; called on the work queue once the library is
    // complete there and before the old one goes to the Trash, only while the moved library
    // is the one in use. An exception fails the move, which leaves the library where it was.
    std::function<void(const std::string& folder)> onLibraryMoved;
    // Remembers the place a copy to another file system goes to while it runs (the folder),
    // and that it has ended (nothing); called on the work queue. An exception when the copy
    // starts fails the move before anything is copied; one at its end is logged.
    std::function<void(const std::optional<std::string>& folder)> onMoveCopying;

    // The alerts and panels of the main-thread requests; set at launch. Without it those
    // requests are not available.
    Dialogs* dialogs = nullptr;

    // The desktop that opens links and shows items for "openURL" and "reveal"; set once at
    // launch, before the page loads. Without one, those requests answer "Error: not available".
    void setDesktopServices(DesktopServices* desktop);

    // The engine that prints the page's "pdf" reports; set once at launch, before the page
    // loads. Without one, "pdf" answers "Error: not available" and "info" says so.
    void setPdfRenderer(PdfRenderer* renderer);
    // Where a library copied to another file system leaves its old folder; set once at
    // launch. Without one the old folder stays where it was.
    void setTrash(Trash* trash);
    // The mounted file systems, for the camera cards ("cards", "addFiles" with "card",
    // "ejectCard"); set once at launch. A card is a mount point directly inside one of
    // folders (see cardFolders). Without drives, those requests answer "Error: not available".
    void setDrives(Drives* drives, std::vector<std::string> folders);

    // Starts moving library to the folder to (where nothing is yet) on the work queue and
    // returns the job's id at once. When the move succeeds, its own work item makes to the
    // place of that library (for the bridge and the remote record), so requests queued
    // behind it act on the new place; onChooseLibrary(to) then follows on the main thread
    // unless another library has been put in use meanwhile.
    //
    // While a move is accepted and not ended, the requests that start something writing
    // into the library outside the work queue ("pdf", "run", the scripts) and
    // "chooseLibrary" are refused; a move is refused while such writers still run.
    std::string startMove(const std::string& to, std::shared_ptr<Library> library);

    // Queues on the work queue the removal of the leftovers that copies which died left in
    // the current library: the temporaries no one holds (see sweepStaleTemporaries). Called
    // at launch and after each library switch.
    void clearLeftovers();
    // Queues on the work queue the removal of what a copy of the library to `to` that died
    // left behind (see clearDeadMove), then forgotten(). Called at launch.
    void clearDeadMove(std::string to, std::function<void()> forgotten);

    // Replaces the list of files last dropped on the window.
    void setDropped(std::vector<std::string> files);

    // Main thread. Registers a new import of files into the folder inbox (a page path) of
    // library, queues its copy on the work queue and returns the job's id. The inbox is
    // resolved against where the library is when the copy begins.
    std::string startAdd(std::vector<std::string> files, std::shared_ptr<Library> library, Value inbox,
                         ImportOptions options);

    // The executable of a media tool: root/tools/bin/name, else bundledTools/name, when
    // it is a file this user may execute.
    std::optional<std::string> toolURL(const std::string& name, const std::string& root) const;
    std::optional<std::string> toolURL(const std::string& name) const { return toolURL(name, root()); }

private:
    // Requests that need the main thread (windows, panels, the library switch).
    void handleOnMain(const std::string& op, const Request& request, ReplyHandler reply);

    // Video import: "addFiles" on the main thread.
    void addFiles(const Request& request, ReplyHandler reply);
    // Registers a new import job and queues import(folder, job) on the work queue with the
    // inbox resolved then; returns the job's id.
    std::string startImport(std::shared_ptr<Library> library, Value inbox,
                            std::function<void(const std::string& folder, AddJob& job)> import);

    // Camera cards (CardOps.cpp). "cards" runs on its own queue, so that listing the cards
    // does not wait behind an import.
    Value opCards(const Request& request);
    // The mounted card with the request's "id" or "card"; throws "NotFoundError: no such card".
    Card requestedCard(const Request& request, const char* key) const;
    // "addFiles" with "card": imports every video of the card, recorded in the inbox's card record.
    void addCardFiles(const Card& card, std::shared_ptr<Library> library, Value inbox, ImportOptions options,
                      ReplyHandler reply);
    // "ejectCard" (main thread): unmounts the card once no import reads from it.
    void ejectCard(const Request& request, ReplyHandler reply);
    // Runs one queued request on queue and answers it on the main thread.
    void runQueued(SerialQueue& queue, std::string op, Value body, std::shared_ptr<Library> library,
                   ReplyHandler reply);
    // "addStatus" and "moveStatus": the snapshot of the job's record, answered at once from
    // any thread, without waiting behind the job on the queue. A finished import leaves its
    // table with the snapshot that reports it done; a move stays.
    Value opJobStatus(const std::string& op, const Request& request);

    // The library's place: "root" on the queue, "chooseLibrary" on the main thread.
    Value opRoot(const Request& request);
    void chooseLibrary(ReplyHandler reply);
    // "chooseLibrary" and "moveLibrary" need the "coach" edition, the library switch, and a
    // folder from MORVANE_TEST_LIBRARY or the dialogs to ask with.
    bool canPickLibraryFolder(bool testLibraryGiven) const;
    // "moveLibrary" (main thread); its job's progress is read by opJobStatus.
    void moveLibrary(const Request& request, ReplyHandler reply);

    // "pdf": prints the page's HTML into a PDF file of the library; main thread.
    void makePDF(const Request& request, ReplyHandler reply);

    // The library move's bookkeeping (MoveOps.cpp). beginMove counts a move from its
    // acceptance, endMove when it has ended, well or not. Any thread.
    void beginMove();
    void endMove();
    // Throws "Error: the library is being moved" while a move is accepted and not ended.
    void refuseWhileMoving();
    // The page's text when tool jobs, scripts or reports are still running, else nothing.
    std::optional<std::string> writersRunning();
    // Enters a new move job into moveJobs_ and returns its id.
    std::string registerMove(std::shared_ptr<MoveJob> job);
    // The move itself; work queue only. Ends with endMove().
    void runMove(const std::string& to, const std::shared_ptr<Library>& library, const std::shared_ptr<MoveJob>& job);
    // Refusals and the destination check of "moveLibrary", then the move; work queue only.
    void settleMove(const std::string& destination, const std::shared_ptr<Library>& library, ReplyHandler reply);

    // File operations; each takes the whole request.
    Value opStat(const Request& request);
    Value opList(const Request& request);
    Value opDir(const Request& request);
    Value opFile(const Request& request);
    Value opRead(const Request& request);
    Value opWrite(const Request& request);
    Value opCopy(const Request& request);
    Value opMove(const Request& request);
    Value opRemove(const Request& request);

    // Tool runs and jobs.
    Value opRun(const Request& request);
    Value opJob(const Request& request);
    Value opCancel(const Request& request);
    // Launches a ToolJob with piped output and enters it into jobs_; returns its id.
    std::string startToolJob(const std::string& executable, std::vector<std::string> arguments,
                             const std::string& workingFolder);

    // The library's upload, sync and playlist scripts.
    Value opAutoUpload(const Request& request);
    Value opSyncCoding(const Request& request);
    Value opSetAutoUpload(const Request& request);
    Value opUploadStatus(const Request& request);
    Value opSendPlaylist(const Request& request);
    // Starts tools/<script> with its output appended to tools/logs/<logName> after header;
    // false when automatic upload is off.
    Value runLoggedScript(const Request& request, const std::string& script, const std::string& logName,
                          const std::string& header);
    // Host information and system requests.
    Value opInfo(const Request& request);
    Value opRemoteStart(const Request& request);
    Value opRemoteStop(const Request& request);
    Value opRemoteState(const Request& request);
    Value opOpenURL(const Request& request);
    Value opReveal(const Request& request);

    // The request's value under key, or nullptr when absent.
    static const Value* field(const Request& request, const char* key) { return request.field(key); }

    // Guards library_, which the main thread replaces and any thread may read.
    mutable std::mutex libraryLock_;
    std::shared_ptr<Library> library_;

    MainThread& mainThread_;
    RemoteServer& remote_;
    const std::string edition_;
    const std::optional<std::string> bundledTools_;
    std::atomic<DesktopServices*> desktop_{nullptr};
    std::atomic<PdfRenderer*> pdfRenderer_{nullptr};
    std::atomic<Trash*> trash_{nullptr};
    std::atomic<Drives*> drives_{nullptr};
    std::vector<std::string> cardFolders_;

    // jobsLock_ guards the job tables and dropped_, held only for one lookup or change.
    std::mutex jobsLock_;
    std::map<std::string, std::shared_ptr<ToolJob>> jobs_;
    std::map<std::string, std::shared_ptr<JobProgress>> addJobs_;
    std::map<std::string, std::shared_ptr<JobProgress>> moveJobs_;
    std::vector<std::string> dropped_;
    // Imports registered and not ended, by the id of the card they read from.
    std::map<std::string, int> cardImports_;
    // The library's scripts started by the page, kept to know whether any still runs.
    std::vector<std::shared_ptr<ChildProcess>> scripts_;
    // Moves accepted and not ended.
    int activeMoves_ = 0;
    // Reports being exported; shared with their answers, which may come after the bridge is gone.
    std::shared_ptr<std::atomic<int>> exportingReports_ = std::make_shared<std::atomic<int>>(0);

    // Declared last so they are destroyed first: their destructors finish the queued work,
    // which still uses the members above.
    SerialQueue cardsQueue_{"pellix.cards"};
    SerialQueue queue_{"pellix.fs"};
};

}  // namespace morvane
