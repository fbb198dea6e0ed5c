// The library's upload, sync and playlist scripts: "autoUpload", "syncCoding",
// "setAutoUpload", "uploadStatus" and "sendPlaylist". The scripts are files in the
// library's tools folder, always run by /bin/bash (they need no execute permission).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"
#include "platform/Utf8.h"

namespace morvane {
namespace {

constexpr const char* kShell = "/bin/bash";
constexpr const char* kAutoUploadOff = "/tools/.auto-upload-off";
constexpr const char* kLogs = "/tools/logs";

bool exists(const std::string& path) { return kindOf(path).has_value(); }

// The current time in UTC as yyyy-MM-dd HH:mm:ss +0000.
std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// Status files are a few bytes; a larger one is not a status file.
constexpr std::size_t kMaxStatusFile = 1 << 20;

// The file's text when it is a readable regular file of UTF-8 text, else "".
std::string readText(const std::string& path) {
    std::optional<std::string> data = readWholeFile(path, nullptr, kMaxStatusFile);
    return data && isValidUtf8(*data) ? std::move(*data) : std::string();
}

// The last count bytes of a regular file as text (cut or invalid sequences as U+FFFD); ""
// when it cannot be opened. A FIFO or a device gives "" at once.
std::string tail(const std::string& path, std::size_t count) {
    RegularFile file = openRegularFile(path);
    if (!file.valid()) return {};
    const int fd = file.fd.get();
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return {};
    off_t from = static_cast<std::uint64_t>(size) >= count ? size - static_cast<off_t>(count) : 0;
    std::string data;
    char block[4096];
    // At most count bytes, even when the log grows while it is read.
    for (off_t at = from; data.size() < count;) {
        ssize_t n = ::pread(fd, block, std::min(sizeof block, count - data.size()), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(block, static_cast<std::size_t>(n));
        at += n;
    }
    return decodeUtf8Lossy(data);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A trimmed, optionally signed decimal that fits in 32 bits; 0 for anything else.
std::int32_t parsePid(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{INT32_MAX} + 1) return 0;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return 0;
    return static_cast<std::int32_t>(value);
}

bool onlyCharacters(std::string_view text, std::string_view extra) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

const std::string* stringField(const Value* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Value FSBridge::runLoggedScript(const Request& request, const std::string& script, const std::string& logName,
                                const std::string& header) {
    const std::string& base = request.root;
    if (exists(base + kAutoUploadOff)) return false;
    const std::string scriptPath = base + "/tools/" + script;
    if (!exists(scriptPath)) throw FSError("NotFoundError: tools/" + script + " is missing");

    const std::string logs = base + kLogs;
    std::error_code ignored;
    std::filesystem::create_directories(logs, ignored);
    // Appending: the header and everything the script writes land after what is there,
    // also when two runs overlap.
    const std::string logPath = logs + "/" + logName;
    // O_NONBLOCK: a FIFO in the log's place fails at once instead of holding the queue
    // until something reads it; only a regular file is written to.
    FileDescriptor log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat logStatus {};
    if (!log.valid()) {
        // ENXIO: a FIFO that nobody reads.
        int err = errno;
        if (err != ENXIO || ::stat(logPath.c_str(), &logStatus) != 0) throw SystemError(err, "couldn't open", logName);
    } else if (::fstat(log.get(), &logStatus) != 0) {
        throw SystemError(errno, "couldn't open", logName);
    }
    if (!S_ISREG(logStatus.st_mode))
        throw FSError("Error: couldn't open \"" + logName + "\": " + notRegularReason(logStatus.st_mode));
    ::fcntl(log.get(), F_SETFL, ::fcntl(log.get(), F_GETFL) & ~O_NONBLOCK);
    for (std::string_view rest = header; !rest.empty();) {
        ssize_t n = ::write(log.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw SystemError(n < 0 ? errno : EIO, "couldn't write", logName);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    refuseWhileMoving();  // a move accepted after this request arrived and before it ran
    try {
        // Nobody polls these runs; the child's watcher reaps them when they end. The bridge
        // keeps them to know whether one still runs (a move waits for them).
        std::shared_ptr<ChildProcess> child = ChildProcess::start(ChildOptions{kShell, {scriptPath}, base, log.get()}, {});
        std::lock_guard guard(jobsLock_);
        scripts_.push_back(std::move(child));
    } catch (const std::system_error& e) {
        throw SystemError(e.code().value(), "couldn't start", script);
    }
    // The child has its own copy of the log descriptor; the host's closes here.
    return true;
}

Value FSBridge::opAutoUpload(const Request& request) {
    return runLoggedScript(request, "Upload to Web.command", "upload-run.log",
                           "\n=== " + utcNow() + " started by Morvane after an import ===\n");
}

Value FSBridge::opSyncCoding(const Request& request) {
    return runLoggedScript(request, "Sync Coding.command", "coding-sync.log", "\n=== " + utcNow() + " ===\n");
}

Value FSBridge::opSetAutoUpload(const Request& request) {
    const std::string flag = request.root + kAutoUploadOff;
    const Value* on = field(request, "on");
    if (on != nullptr && on->is_boolean() && !on->get<bool>()) {
        // A new empty file in place of whatever is there (a link is replaced, its target left
        // alone); a failure (no tools folder) changes nothing and is not reported.
        ::unlink(flag.c_str());
        int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    } else {
        ::unlink(flag.c_str());
    }
    return true;
}

Value FSBridge::opUploadStatus(const Request& request) {
    const std::string& base = request.root;
    const std::string logs = base + kLogs + "/";
    const bool autoOn = !exists(base + kAutoUploadOff);
    const std::int32_t pid = parsePid(readText(base + "/tools/.upload.lock/pid"));
    const bool running = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
    return Value{
        {"json", readText(logs + "upload-status.json")},
        {"auto", autoOn},
        {"running", running},
        {"sendLog", tail(logs + "upload.log", 1500)},
        {"encodeLog", tail(logs + "encode-progress.txt", 800)},
        {"encodeDuration", tail(logs + "encode-duration.txt", 100)},
    };
}

Value FSBridge::opSendPlaylist(const Request& request) {
    const std::string* libraryValue = stringField(field(request, "library"));
    const std::string library = libraryValue != nullptr ? *libraryValue : std::string();
    const std::string* id = stringField(field(request, "id"));
    // Each rule holds for the whole text: a trailing line feed is refused like any other character.
    if (id == nullptr || id->empty() || !onlyCharacters(*id, "._-") || !onlyCharacters(library, " _-"))
        throw FSError("SecurityError: bad playlist");
    const std::string* mode = stringField(field(request, "mode"));
    if (mode == nullptr || (*mode != "everyone" && *mode != "coaches" && *mode != "keep"))
        throw FSError("SecurityError: bad playlist");

    const std::string& base = request.root;
    const std::string script = base + "/tools/Send Playlist.command";
    if (!exists(script)) throw FSError("NotFoundError: tools/Send Playlist.command is missing");
    refuseWhileMoving();  // a move accepted after this request arrived and before it ran
    return startToolJob(kShell, {script, library, *id, *mode}, base);
}

}  // namespace morvane
