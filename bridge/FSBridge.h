#pragma once
// The page's only channel to the host: routes each request, runs file work on the
// "pellix.fs" queue and answers every request exactly once on the main thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bridge/Paths.h"
#include "platform/MainThread.h"
#include "platform/SerialQueue.h"
#include "platform/Value.h"

namespace morvane {

class Dialogs;
class DesktopServices;
class PdfRenderer;
class RemoteServer;
class ToolJob;
class AddJob;
class MoveJob;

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
    void receive(Value body, ReplyHandler reply);

    // "pellix.fs" queue only. Carries out one queued operation; throws on failure.
    Value handle(const std::string& op, const Value& request);

    // The library root. Any thread; the library switch replaces it on the main thread
    // while queued work may be reading it, so both go through rootLock_.
    std::string root() const;
    void setRoot(const std::string& root);

    // Main thread. Makes folder the library root of the bridge (standardized) and of the
    // remote record (as given) once the work queued before this call has finished: that
    // work ends against the previous root, everything queued later sees the new one. then,
    // when given, runs on the queue right after the change with the bridge's previous and
    // new root, before any later request.
    void switchRoot(const std::string& folder,
                    std::function<void(const std::string& previous, const std::string& current)> then);

    // A page path resolved inside the current root (see resolvePath).
    std::string resolve(const Value* pagePath) const;
    static std::optional<ItemKind> kind(const std::string& path) { return kindOf(path); }

    const std::string& edition() const { return edition_; }
    const std::optional<std::string>& bundledTools() const { return bundledTools_; }
    RemoteServer& remote() const { return remote_; }

    // Switches the application to another library ("coach" only); called on the main thread.
    std::function<void(const std::string& folder)> onChooseLibrary;

    // The alerts and panels of the main-thread requests; set at launch. Without it those
    // requests are not available.
    Dialogs* dialogs = nullptr;

    // The desktop that opens links and shows items for "openURL" and "reveal"; set once at
    // launch, before the page loads. Without one, those requests answer "Error: not available".
    void setDesktopServices(DesktopServices* desktop);

    // The engine that prints the page's "pdf" reports; set once at launch, before the page
    // loads. Without one, "pdf" answers "Error: not available" and "info" says so.
    void setPdfRenderer(PdfRenderer* renderer);

    // Replaces the list of files last dropped on the window.
    void setDropped(std::vector<std::string> files);

    // The executable of a media tool: root/tools/bin/name, else bundledTools/name, when
    // it is a file this user may execute.
    std::optional<std::string> toolURL(const std::string& name) const;

private:
    // Requests that need the main thread (windows, panels, the library switch).
    void handleOnMain(const std::string& op, const Value& body, ReplyHandler reply);

    // The library's place: "root" on the queue, "chooseLibrary" on the main thread.
    Value opRoot(const Value& request);
    void chooseLibrary(ReplyHandler reply);

    // "pdf": prints the page's HTML into a PDF file of the library; main thread.
    void makePDF(const Value& request, ReplyHandler reply);

    // File operations; each takes the whole request.
    Value opStat(const Value& request);
    Value opList(const Value& request);
    Value opDir(const Value& request);
    Value opFile(const Value& request);
    Value opRead(const Value& request);
    Value opWrite(const Value& request);
    Value opCopy(const Value& request);
    Value opMove(const Value& request);
    Value opRemove(const Value& request);

    // Tool runs and jobs.
    Value opRun(const Value& request);
    Value opJob(const Value& request);
    Value opCancel(const Value& request);
    // Launches a ToolJob with piped output and enters it into jobs_; returns its id.
    std::string startToolJob(const std::string& executable, std::vector<std::string> arguments,
                             const std::string& workingFolder);

    // The library's upload, sync and playlist scripts.
    Value opAutoUpload(const Value& request);
    Value opSyncCoding(const Value& request);
    Value opSetAutoUpload(const Value& request);
    Value opUploadStatus(const Value& request);
    Value opSendPlaylist(const Value& request);
    // Starts tools/<script> with its output appended to tools/logs/<logName> after header;
    // false when automatic upload is off.
    Value runLoggedScript(const std::string& script, const std::string& logName, const std::string& header);
    // Host information and system requests.
    Value opInfo(const Value& request);
    Value opRemoteStart(const Value& request);
    Value opRemoteStop(const Value& request);
    Value opRemoteState(const Value& request);
    Value opOpenURL(const Value& request);
    Value opReveal(const Value& request);

    // The request's value under key, or nullptr when absent.
    static const Value* field(const Value& request, const char* key);

    mutable std::shared_mutex rootLock_;
    std::string root_;

    MainThread& mainThread_;
    RemoteServer& remote_;
    const std::string edition_;
    const std::optional<std::string> bundledTools_;
    std::atomic<DesktopServices*> desktop_{nullptr};
    std::atomic<PdfRenderer*> pdfRenderer_{nullptr};

    // jobsLock_ guards the job tables and dropped_, held only for one lookup or change.
    std::mutex jobsLock_;
    std::map<std::string, std::shared_ptr<ToolJob>> jobs_;
    std::map<std::string, std::shared_ptr<AddJob>> addJobs_;
    std::map<std::string, std::shared_ptr<MoveJob>> moveJobs_;
    std::vector<std::string> dropped_;

    // Declared last so it is destroyed first: its destructor finishes the queued work,
    // which still uses the members above.
    SerialQueue queue_{"pellix.fs"};
};

}  // namespace morvane
