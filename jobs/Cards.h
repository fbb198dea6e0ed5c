#pragma once
// Camera cards: the drives the user plugged in that hold videos to import, the videos on them, and
// the inbox's record of the card files already imported, which tells which files of a card are new
// without reading them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace morvane {

// A file system mounted directly inside one of the folders where the desktop mounts the user's
// drives (cardFolders). It is a card when it holds importable files (cardFiles).
struct Card {
    std::string id;    // opaque; the same while the file system stays mounted
    std::string name;  // the mount point's folder name, usually the card's label
    std::string path;  // the mount point
    dev_t device = 0;  // the mounted file system's device number
};

// One importable file on a card, as listed (never read).
struct CardFile {
    std::string path;           // absolute
    std::string onCard;         // relative to the card's root
    std::int64_t size = 0;      // bytes
    std::int64_t modified = 0;  // modification time in nanoseconds since the epoch
};

// Where udisks mounts the drives of user: /media/<user> and /run/media/<user>.
std::vector<std::string> cardFolders(const std::string& user);
// The same for the user this process runs as.
std::vector<std::string> cardFolders();

// The mount points among mountPoints that lie directly inside one of folders, each once, in the
// order given; a mount point that cannot be examined is left out. Stats the mount points only.
std::vector<Card> mountedCards(const std::vector<std::string>& mountPoints, const std::vector<std::string>& folders);
// The one with id, if any.
std::optional<Card> cardWithId(const std::vector<Card>& cards, const std::string& id);

// How far below its root a card is searched: DCIM/100MSDCF/ and PRIVATE/M4ROOT/CLIP/ are 2 and 3
// folders deep.
inline constexpr int kCardFolderDepth = 4;
// Items examined on one card at most, so a drive full of other things is listed quickly.
inline constexpr std::size_t kCardItemLimit = 20000;

// The video files on the card mounted at root, by their path on the card: its root and the folders
// below it to kCardFolderDepth, without following links, without entering another file system, and
// skipping hidden items and the litter operating systems leave on drives. Only the items' metadata
// is read. Empty when root cannot be read.
std::vector<CardFile> cardFiles(const std::string& root);

struct ImportOptions;
class AddJob;

// Imports files of card into inbox as importFiles does (options passed on), then adds the
// files imported or skipped as copies to the inbox's card record, so a failed file stays new.
// A record that cannot be written is reported on stderr only: the files are imported.
void importCardFiles(const Card& card, const std::vector<CardFile>& files, const std::string& inbox, AddJob& job,
                     ImportOptions options);

// The inbox's record of the files imported from cards, judged by the card's name, the file's path
// on the card, its size and its modification time. It is a JSON file in the inbox's history folder
// (kCardRecordName); a missing or unreadable record is empty.
class CardRecord {
public:
    // The record of the inbox folder; empty when there is none or it is not valid.
    static CardRecord read(const std::string& inbox);
    // Adds files of the card named card to the inbox's record, which is read again and written
    // durably under an exclusive lock on its folder, so writers never lose each other's entries.
    // Entries already there are not repeated. Throws SystemError.
    static void add(const std::string& inbox, const std::string& card, const std::vector<CardFile>& files);

    bool contains(const std::string& card, const CardFile& file) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::set<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> entries_;
};

// The history folder of an inbox, and the record's name in it.
inline constexpr const char* kHistoryFolderName = "ascmhl";
inline constexpr const char* kCardRecordName = "morvane-cards.json";
std::string cardRecordPath(const std::string& inbox);

}  // namespace morvane
