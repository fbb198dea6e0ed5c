/*
 * Finds mounted cards, lists their video files, imports them, and remembers what was imported in a
 * JSON record inside the inbox's history folder. mountedCards turns mount points into cards,
 * cardFiles walks one card, and importCardFiles passes the paths to importFiles while collecting
 * the settled files through fileDone. CardRecord::add then merges those into the record under a
 * folder lock, and CardRecord::read loads it for later lookups. A file is recognised by card name,
 * path on the card, size and modification time together, not by its content.
 */
#include "jobs/Cards.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"
#include "jobs/AddJob.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibPtr.h"
#include "platform/ReadFile.h"
#include "platform/Value.h"

namespace morvane {
namespace {

// The record is small; anything far larger is not one.
constexpr std::size_t kRecordSizeLimit = 64 << 20;
// Both written and tested on reading. Changing it makes existing records read as empty, and the
// next add would then write a record without their entries.
constexpr const char* kRecordFormat = "morvane-card-imports";

// Folders and files that operating systems and cameras' computers leave on drives, in lower case.
constexpr std::array<std::string_view, 8> kLitter{
    "system volume information",
    "$recycle.bin",
    "recycler",
    "lost.dir",
    "lost+found",
    "__macosx",
    "thumbs.db",
    "desktop.ini",
};

// Names starting with a dot are litter whatever follows, which also covers hidden folders and "._"
// files. The rest is compared without regard to ASCII case.
bool isLitter(std::string_view name) {
    if (name.empty() || name.front() == '.') return true;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kLitter.begin(), kLitter.end(), lower) != kLitter.end();
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The multiplication is done in 64 bits. Whole nanoseconds are kept because the record compares
// times for equality.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The device is part of the key, so another device number at the same mount path gives another id.
// The newline keeps path and number apart. The id is the first 16 of the digest's 64 hex digits.
std::string cardId(const std::string& path, dev_t device) {
    std::string key = path + '\n' + std::to_string(static_cast<unsigned long long>(device));
    GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), static_cast<gssize>(key.size())));
    return std::string(digest.get(), 16);
}

// Walks one folder of a card; the recursion is bounded by kCardFolderDepth.
class CardWalk {
public:
    CardWalk(dev_t device, std::vector<CardFile>& files) : device_(device), files_(files) {}

    // Reads one folder and calls itself for subfolders, carrying two paths: the full one for
    // opening and onCard, relative to the card's root, for the record ("DCIM/A.MOV"). A folder
    // that cannot be opened is passed over, so the walk yields what it could reach.
    void folder(int parentFd, const char* name, const std::string& path, const std::string& onCard, int depth) {
        // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the walk in the folder
        // just examined, even if its name has become a link since.
        int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves fd
        // to be closed by hand.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        // examined_ is shared by the whole recursion, so the limit holds for the card and not per
        // folder. When it is reached, each open level leaves its loop and closes its stream.
        while (examined_ < kCardItemLimit) {
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;
            std::string_view entryName = entry->d_name;
            if (entryName == "." || entryName == "..") continue;
            // Counted before the litter test, so a folder full of ignored items also uses up the
            // limit.
            ++examined_;
            if (isLitter(entryName)) continue;
            struct stat status {};
            // Links are not followed, so they are neither directory nor regular file below and
            // drop out.
            if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string childPath = childOf(path, std::string(entryName));
            std::string childOnCard = onCard.empty() ? std::string(entryName) : onCard + "/" + std::string(entryName);
            if (S_ISDIR(status.st_mode)) {
                // The root has depth 0, so folders down to kCardFolderDepth are read but not those
                // beneath. The device test stays out of other file systems mounted inside the
                // card.
                if (depth < kCardFolderDepth && status.st_dev == device_)
                    folder(::dirfd(dir), entry->d_name, childPath, childOnCard, depth + 1);
            } else if (S_ISREG(status.st_mode) && isVideoFile(entryName)) {
                files_.push_back(CardFile{std::move(childPath), std::move(childOnCard),
                                          static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim)});
            }
        }
        ::closedir(dir);
    }

private:
    dev_t device_;
    // Must outlive the walk, which appends to the caller's list directly.
    std::vector<CardFile>& files_;
    std::size_t examined_ = 0;
};

}  // namespace

std::vector<std::string> cardFolders(const std::string& user) {
    return {childOf("/media", user), childOf("/run/media", user)};
}

std::vector<std::string> cardFolders() { return cardFolders(g_get_user_name()); }

std::vector<Card> mountedCards(const std::vector<std::string>& mountPoints, const std::vector<std::string>& folders) {
    std::vector<Card> cards;
    for (const std::string& mountPoint : mountPoints) {
        std::string path = withoutTrailingSlash(mountPoint);
        std::size_t slash = path.rfind('/');
        // Drops a path without a slash, one directly below "/", and "/" itself. "/media/ann/CARD"
        // passes, with parent "/media/ann" and name "CARD".
        if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) continue;
        std::string parent = path.substr(0, slash);
        if (std::none_of(folders.begin(), folders.end(),
                         [&](const std::string& folder) { return withoutTrailingSlash(folder) == parent; }))
            continue;
        // A mount point may be listed twice, for instance with and without a trailing slash; the
        // first one is kept.
        if (std::any_of(cards.begin(), cards.end(), [&](const Card& card) { return card.path == path; })) continue;
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        cards.push_back(Card{cardId(path, status.st_dev), path.substr(slash + 1), path, status.st_dev});
    }
    return cards;
}

std::optional<Card> cardWithId(const std::vector<Card>& cards, const std::string& id) {
    auto found = std::find_if(cards.begin(), cards.end(), [&](const Card& card) { return card.id == id; });
    if (found == cards.end()) return std::nullopt;
    return *found;
}

std::vector<CardFile> cardFiles(const std::string& root) {
    std::vector<CardFile> files;
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return files;
    CardWalk walk(status.st_dev, files);
    walk.folder(AT_FDCWD, root.c_str(), root, "", 0);
    // readdir gives no useful order; sorting makes the list, and so the import order, repeatable.
    std::sort(files.begin(), files.end(), [](const CardFile& a, const CardFile& b) { return a.onCard < b.onCard; });
    return files;
}

void importCardFiles(const Card& card, const std::vector<CardFile>& files, const std::string& inbox, AddJob& job,
                     ImportOptions options) {
    std::vector<std::string> paths;
    for (const CardFile& file : files) paths.push_back(file.path);
    std::vector<CardFile> done;
    // The caller's callback runs first, then the file is noted with the size and time from the
    // listing. Files skipped as duplicates are noted too, since their content is already in the
    // inbox. The captured references are used only while importFiles runs below.
    options.fileDone = [&files, &done, fileDone = std::move(options.fileDone)](const ImportedFile& imported) {
        if (fileDone) fileDone(imported);
        for (const CardFile& file : files)
            if (file.path == imported.source) done.push_back(file);
    };
    importFiles(paths, inbox, job, options);
    // With nothing settled, the record and its folder are not touched.
    if (done.empty()) return;
    try {
        // importFiles has finished the job by now, so a failure here can no longer reach it and
        // goes to stderr.
        CardRecord::add(inbox, card.name, done);
    } catch (...) {
        // The files are imported; without the record they count as new on the card.
        std::fprintf(stderr, "morvane: couldn't record the files imported from %s: %s\n", card.name.c_str(),
                     currentErrorText().c_str());
    }
}

std::string cardRecordPath(const std::string& inbox) {
    return childOf(childOf(inbox, kHistoryFolderName), kCardRecordName);
}

namespace {

// The entries of a record's text that are well formed; nothing for a text that is not a record.
Value recordEntries(const std::optional<std::string>& text) {
    Value entries = Value::array();
    if (!text) return entries;
    // The false argument makes a syntax error give a discarded value instead of an exception; it
    // is not an object, so the next test rejects it.
    Value record = Value::parse(*text, nullptr, false);
    if (!record.is_object() || record.value("format", Value()) != kRecordFormat) return entries;
    auto files = record.find("files");
    if (files == record.end() || !files->is_array()) return entries;
    for (const Value& entry : *files) {
        if (!entry.is_object()) continue;
        auto card = entry.find("card");
        auto path = entry.find("path");
        auto size = entry.find("size");
        auto modified = entry.find("modified");
        // The types are checked here so that the conversions in read and add cannot meet a missing
        // or wrongly typed field. One bad entry is dropped without losing the others.
        if (card == entry.end() || !card->is_string() || path == entry.end() || !path->is_string() ||
            size == entry.end() || !size->is_number_integer() || modified == entry.end() ||
            !modified->is_number_integer())
            continue;
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

// A missing or unusable record gives an empty one, so that files simply count as new. No lock is
// taken here.
CardRecord CardRecord::read(const std::string& inbox) {
    CardRecord record;
    for (const Value& entry : recordEntries(readWholeFile(cardRecordPath(inbox), nullptr, kRecordSizeLimit)))
        record.entries_.emplace(entry["card"].get<std::string>(), entry["path"].get<std::string>(),
                                entry["size"].get<std::int64_t>(), entry["modified"].get<std::int64_t>());
    return record;
}

bool CardRecord::contains(const std::string& card, const CardFile& file) const {
    // All four values must be equal: a file rewritten under the same name with another time or
    // size counts as new.
    return entries_.count({card, file.onCard, file.size, file.modified}) != 0;
}

void CardRecord::add(const std::string& inbox, const std::string& card, const std::vector<CardFile>& files) {
    const std::string folder = childOf(inbox, kHistoryFolderName);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw SystemError(ec.value(), "couldn't create", itemName(folder));
    // The folder serves as the lock, held until this descriptor closes, so reading, merging and
    // writing form one step towards other calls of add. The folder must therefore exist first.
    FileDescriptor lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid()) throw SystemError(errno, "couldn't open", itemName(folder));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        // A signal may interrupt the wait; that is no failure, so the lock is tried again.
        if (errno != EINTR) throw SystemError(errno, "couldn't lock", itemName(folder));
    }

    const std::string path = cardRecordPath(inbox);
    // Read only after the lock is held, otherwise entries another process added in between would
    // be overwritten.
    Value entries = recordEntries(readWholeFile(path, nullptr, kRecordSizeLimit));
    CardRecord known;
    for (const Value& entry : entries)
        known.entries_.emplace(entry["card"].get<std::string>(), entry["path"].get<std::string>(),
                               entry["size"].get<std::int64_t>(), entry["modified"].get<std::int64_t>());
    for (const CardFile& file : files) {
        // emplace reports false for an entry already known, from the file or from earlier in this
        // list, so repeated imports do not make the record grow.
        if (!known.entries_.emplace(card, file.onCard, file.size, file.modified).second) continue;
        entries.push_back(
            Value{{"card", card}, {"path", file.onCard}, {"size", file.size}, {"modified", file.modified}});
    }
    // Old entries are carried over whole, including fields this code does not know. The version is
    // written but not examined on reading.
    Value record{{"format", kRecordFormat}, {"version", 1}, {"files", std::move(entries)}};
    // A name that is not UTF-8 is stored with U+FFFD for its bad bytes rather than refused.
    std::string text = record.dump(1, ' ', false, Value::error_handler_t::replace) + "\n";
    if (int error = writeFileDurably(path, text, true); error != 0)
        throw SystemError(error, "couldn't write", kCardRecordName);
}

}  // namespace morvane
