#pragma once
// The inbox's history of imports in the ASC MHL layout: <inbox>/ascmhl/ holds one hash
// list per import ("0001_<inbox>_<UTC date-time>.mhl": every file copied by its path
// relative to the inbox, size, modification time and XXH3-128) and ascmhl_chain.xml, which
// lists the generations each with the C4 id of its file. Both are written durably, the
// generation first, the chain last, with the history's lock held (an flock on a file in
// ascmhl/), so imports from several processes or hosts never tear the chain.

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// A file recorded in the history.
struct RecordedFile {
    std::string path;  // relative to the inbox, "/" between components
    std::int64_t size = 0;
    std::string xxh128;  // lower-case hex
};

// A file to record in a new generation.
struct HistoryEntry {
    std::string path;  // relative to the inbox
    std::int64_t size = 0;
    struct timespec modified {};
    std::string xxh128;
};

// The history is not valid: a chain that cannot be read, a generation it lists that is
// missing or changed, or a hash list that cannot be read. what() says which.
class InvalidHistory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kHistoryFolder = "ascmhl";
inline constexpr const char* kHistoryChain = "ascmhl_chain.xml";

// Every file the history of inbox records, oldest generation first (a path recorded again
// appears again). No history: nothing. Throws InvalidHistory.
std::vector<RecordedFile> readHistory(const std::string& inbox);

// Appends one generation recording entries (nothing when there are none) and returns its
// file's name. Throws InvalidHistory, leaving an invalid history as it is, or SystemError
// when it cannot be written.
std::string appendToHistory(const std::string& inbox, const std::vector<HistoryEntry>& entries);

// The C4 id of data (SHA-512, base 58, "c4" + 88 characters), as the chain references files.
std::string c4Id(std::string_view data);

}  // namespace morvane
