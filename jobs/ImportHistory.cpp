/*
 * Appends one hash list per import to the inbox's history folder and reads the lists back. Readers
 * and writers both go through one load that parses the chain, compares each listed file's bytes
 * with its C4 id, then parses every numbered list in the folder. An append does that load under
 * the lock, so the number it picks and the chain it extends are current. It writes the new list
 * before the chain that names it. XML is read through GLib callbacks passed on to small reader
 * classes, and written by joining escaped strings.
 */
#include "jobs/ImportHistory.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"
#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Lives inside the history folder, so that folder must exist before the lock can be taken. Its
// name does not fit generationOf, so it is never taken for a list.
constexpr const char* kLockName = ".morvane-history.lock";
// Hash lists are small; anything far larger is not one.
constexpr std::size_t kMaxListSize = std::size_t{256} << 20;

// A generation as the chain lists it.
struct ChainEntry {
    // Kept as the text found in the chain, so rewriting the chain leaves older entries' numbering
    // as it was: "0003" stays "0003".
    std::string sequence;
    std::string file;
    std::string c4;
};

// The element name without a namespace prefix.
std::string_view localName(const char* name) {
    std::string_view text = name;
    // "mhl:hash" and "hash" both give "hash", so the readers accept lists whatever prefix they
    // use.
    std::size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// names and values run in parallel and names ends with a null pointer, as GLib hands them over.
// The result points into GLib's arrays, so it must be copied before the callback returns.
const char* attribute(const char** names, const char** values, std::string_view wanted) {
    for (; *names != nullptr; ++names, ++values)
        if (localName(*names) == wanted) return *values;
    return nullptr;
}

// Collects the text of the current element and calls the subclass at each start and end.
struct MarkupReader {
    virtual ~MarkupReader() = default;
    virtual void start(std::string_view, const char**, const char**) {}
    virtual void end(std::string_view, const std::string&) {}

    // Emptied at every start and end tag, so at an end tag it holds only the characters since the
    // previous tag.
    std::string text;

    // Parses xml; false with *error set when it is not well-formed.
    bool parse(const std::string& xml, std::string* error) {
        // The lambdas capture nothing because GLib takes plain C function pointers; the reader
        // travels as the user data pointer given to g_markup_parse_context_new.
        static const GMarkupParser parser = {
            [](GMarkupParseContext*, const char* name, const char** names, const char** values, gpointer self,
               GError**) {
                auto* reader = static_cast<MarkupReader*>(self);
                reader->text.clear();
                reader->start(localName(name), names, values);
            },
            [](GMarkupParseContext*, const char* name, gpointer self, GError**) {
                auto* reader = static_cast<MarkupReader*>(self);
                reader->end(localName(name), reader->text);
                reader->text.clear();
            },
            [](GMarkupParseContext*, const char* text, gsize length, gpointer self, GError**) {
                // Appends, since one element's text may arrive in several pieces.
                static_cast<MarkupReader*>(self)->text.append(text, length);
            },
            nullptr,
            nullptr,
        };
        GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, this, nullptr);
        GError* failure = nullptr;
        // The second call is needed to catch a document that stops early, such as one with an
        // unclosed element; the first alone would accept it.
        bool ok = g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), &failure) &&
                  g_markup_parse_context_end_parse(context, &failure);
        g_markup_parse_context_free(context);
        if (!ok) {
            *error = failure != nullptr ? failure->message : "not well-formed";
            if (failure != nullptr) g_error_free(failure);
        }
        return ok;
    }
};

// Gathers the files of one hash list. Path and hash elements count only inside a hash element, and
// isHashList tells the caller whether a hashlist element was seen at all, since well-formed XML of
// another kind parses too.
struct HashListReader final : MarkupReader {
    std::vector<RecordedFile> files;
    bool inHash = false;
    bool isHashList = false;
    RecordedFile current;
    std::string sizeText;

    void start(std::string_view name, const char** names, const char** values) override {
        if (name == "hashlist") isHashList = true;
        if (name == "hash") {
            inHash = true;
            // Starts from a blank record, so a hash element that lacks a path or size cannot
            // inherit the previous one's.
            current = {};
            sizeText.clear();
        } else if (inHash && name == "path") {
            const char* size = attribute(names, values, "size");
            sizeText = size != nullptr ? size : "";
        }
    }
    void end(std::string_view name, const std::string& content) override {
        if (!inHash) return;
        if (name == "path") {
            current.path = content;
        } else if (name == "xxh128") {
            current.xxh128 = content;
        } else if (name == "hash") {
            inHash = false;
            char* rest = nullptr;
            // strtoll sets errno on overflow but never clears it, so an old value would reject a
            // good size.
            errno = 0;
            long long size = std::strtoll(sizeText.c_str(), &rest, 10);
            // An entry without a path, an xxh128 or a whole non-negative size is skipped, and the
            // list stays valid. "1024" passes; "12x" leaves rest at the x, and an empty text
            // leaves rest at its start, so both are dropped.
            if (!current.xxh128.empty() && !current.path.empty() && errno == 0 && rest != sizeText.c_str() &&
                *rest == '\0' && size >= 0) {
                current.size = size;
                files.push_back(current);
            }
        }
    }
};

// Here hashlist is one generation's entry, not the document's root as in a hash list. Entries are
// kept even when fields are missing; loadHistory judges them.
struct ChainReader final : MarkupReader {
    std::vector<ChainEntry> entries;
    bool isChain = false;
    bool inList = false;
    ChainEntry current;

    void start(std::string_view name, const char** names, const char** values) override {
        if (name == "ascmhldirectory") isChain = true;
        if (name == "hashlist") {
            inList = true;
            current = {};
            const char* sequence = attribute(names, values, "sequencenr");
            current.sequence = sequence != nullptr ? sequence : "";
        }
    }
    void end(std::string_view name, const std::string& content) override {
        if (!inList) return;
        if (name == "path") current.file = content;
        else if (name == "c4") current.c4 = content;
        else if (name == "hashlist") {
            inList = false;
            entries.push_back(current);
        }
    }
};

// Turns a failed read into InvalidHistory, with what naming the file in the message, so an
// unreadable list stops the load instead of being passed over.
std::string readText(const std::string& path, const std::string& what) {
    int err = 0;
    std::optional<std::string> text = readWholeFile(path, &err, kMaxListSize);
    if (!text) throw InvalidHistory(what + " cannot be read (" + std::strerror(err) + ")");
    return *text;
}

// The generation number of a hash list's file name ("0012_inbox_....mhl"), as the ASC MHL
// tools name them; nothing for other names.
std::optional<unsigned long> generationOf(const std::string& name) {
    // Four digits or more, matching the "%04lu" that appendToHistory writes: 12 is "0012" and
    // 12345 stays "12345". A name such as "12.mhl" is not a generation.
    static const std::regex pattern(R"(^(\d{4,})(?:_(.+))?\.mhl$)");
    std::smatch match;
    if (name.starts_with("._") || !std::regex_match(name, match, pattern)) return std::nullopt;
    try {
        return std::stoul(match[1].str());
    } catch (...) {
        // Digits too large for an unsigned long make stoul throw; such a file is treated as not
        // being a list.
        return std::nullopt;
    }
}

struct LoadedHistory {
    std::vector<ChainEntry> chain;
    std::vector<std::pair<unsigned long, std::string>> lists;  // number, file name; in order
    std::vector<RecordedFile> files;
    // The largest number seen in either the chain or the file names, so a list the chain does not
    // name still keeps its number from being used again.
    unsigned long highest = 0;
};

// Reads and checks the history as the ASC MHL tools do: the chain is well-formed and every
// generation it lists is present with the C4 id it gives; every hash list is well-formed.
// Other files in the folder are not the history's and are left alone.
LoadedHistory loadHistory(const std::string& inbox) {
    LoadedHistory history;
    const std::string folder = childOf(inbox, kHistoryFolder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // symlink_status does not follow links, so a dangling link counts as something in the way
        // and not as an inbox without history.
        if (fs::exists(fs::symlink_status(folder, ec))) throw InvalidHistory("ascmhl is not a folder");
        return history;
    }
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (std::optional<unsigned long> number = generationOf(name)) history.lists.emplace_back(*number, name);
    }
    if (ec) throw InvalidHistory("ascmhl cannot be listed (" + ec.message() + ")");
    // Sorts by number first, which gives readHistory its oldest-first order. By name alone
    // "10000_..." would come before "9999_...".
    std::sort(history.lists.begin(), history.lists.end());

    const std::string chainPath = childOf(folder, kHistoryChain);
    if (!fs::exists(fs::symlink_status(chainPath, ec))) {
        // Lists without a chain are refused, but a folder with neither is an empty history, which
        // is what appendToHistory finds right after creating it.
        if (!history.lists.empty()) throw InvalidHistory(std::string(kHistoryChain) + " is missing");
    } else {
        ChainReader reader;
        std::string error;
        if (!reader.parse(readText(chainPath, kHistoryChain), &error) || !reader.isChain)
            throw InvalidHistory(std::string(kHistoryChain) + " is not a chain (" +
                                 (error.empty() ? "no ascmhldirectory" : error) + ")");
        for (const ChainEntry& entry : reader.entries) {
            // The name is joined to the folder and read, so it must be a single component;
            // "../x.mhl" would lead out of the history.
            if (entry.file.empty() || entry.file.find('/') != std::string::npos || entry.file == "." ||
                entry.file == "..")
                throw InvalidHistory("the chain lists a generation outside ascmhl");
            const std::string path = childOf(folder, entry.file);
            if (!fs::exists(fs::symlink_status(path, ec))) throw InvalidHistory(entry.file + " is missing");
            // The id covers the file's raw bytes, so even a change of white space that leaves the
            // XML equivalent is refused.
            if (c4Id(readText(path, entry.file)) != entry.c4) throw InvalidHistory(entry.file + " has changed");
            try {
                history.highest = std::max(history.highest, std::stoul(entry.sequence));
            } catch (...) {
                // Reached when sequencenr is absent, since it is then an empty text that stoul
                // rejects.
                throw InvalidHistory("the chain has a generation without a number");
            }
        }
        history.chain = std::move(reader.entries);
    }
    // Goes by the folder's lists, not the chain's, so the files of a list the chain does not name
    // are returned as well.
    for (const auto& [number, name] : history.lists) {
        HashListReader reader;
        std::string error;
        if (!reader.parse(readText(childOf(folder, name), name), &error) || !reader.isHashList)
            throw InvalidHistory(name + " is not a hash list (" + (error.empty() ? "no hashlist" : error) + ")");
        history.highest = std::max(history.highest, number);
        history.files.insert(history.files.end(), reader.files.begin(), reader.files.end());
    }
    return history;
}

// Escapes quotes as well as angle brackets and ampersands, so the result fits both element text
// and quoted attributes.
std::string escaped(const std::string& text) {
    std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(text.c_str(), -1), &g_free);
    return escaped.get();
}

std::string utcText(gint64 seconds, const char* format) {
    std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> time(g_date_time_new_from_unix_utc(seconds),
                                                                 &g_date_time_unref);
    // GLib returns null for a time outside the years it can represent; the epoch stands in so that
    // the attribute still holds a date.
    if (!time) return "1970-01-01T00:00:00+00:00";
    std::unique_ptr<char, decltype(&g_free)> text(g_date_time_format(time.get(), format), &g_free);
    return text ? text.get() : "";
}

// The offset is literal because utcText formats UTC times only.
constexpr const char* kIsoFormat = "%Y-%m-%dT%H:%M:%S+00:00";

// The layout must stay readable by HashListReader: size as an attribute of path, and both path and
// xxh128 inside hash. All entries share the one date taken from now.
std::string hashListText(const std::vector<HistoryEntry>& entries, const std::vector<RecordedFile>& recorded,
                         gint64 now) {
    const std::string date = utcText(now, kIsoFormat);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
                      "  <creatorinfo>\n"
                      "    <creationdate>" + date + "</creationdate>\n"
                      "    <hostname>" + escaped(g_get_host_name()) + "</hostname>\n"
                      "    <tool version=\"" MORVANE_VERSION "\">Morvane</tool>\n"
                      "  </creatorinfo>\n"
                      "  <processinfo>\n"
                      "    <process>transfer</process>\n"
                      "    <ignore>\n"
                      "      <pattern>.DS_Store</pattern>\n"
                      "      <pattern>ascmhl</pattern>\n"
                      "      <pattern>ascmhl/</pattern>\n"
                      "    </ignore>\n"
                      "  </processinfo>\n"
                      "  <hashes>\n";
    for (const HistoryEntry& entry : entries) {
        // A path recorded before with this content is verified again; otherwise it is its original hash.
        bool seen = std::any_of(recorded.begin(), recorded.end(), [&](const RecordedFile& file) {
            return file.path == entry.path && file.xxh128 == entry.xxh128;
        });
        xml += "    <hash>\n"
               "      <path size=\"" + std::to_string(entry.size) + "\" lastmodificationdate=\"" +
               utcText(entry.modified.tv_sec, kIsoFormat) + "\">" + escaped(entry.path) + "</path>\n"
               "      <xxh128 action=\"" + (seen ? "verified" : "original") + "\" hashdate=\"" + date + "\">" +
               entry.xxh128 + "</xxh128>\n"
               "    </hash>\n";
    }
    xml += "  </hashes>\n</hashlist>\n";
    return xml;
}

// Writes the whole chain anew from the entries given, so the caller must pass the old generations
// along with the new one.
std::string chainText(const std::vector<ChainEntry>& chain) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
    for (const ChainEntry& entry : chain) {
        xml += "  <hashlist sequencenr=\"" + escaped(entry.sequence) + "\">\n"
               "    <path>" + escaped(entry.file) + "</path>\n"
               "    <c4>" + escaped(entry.c4) + "</c4>\n"
               "  </hashlist>\n";
    }
    xml += "</ascmhldirectory>\n";
    return xml;
}

}  // namespace

std::string c4Id(std::string_view data) {
    std::array<guint8, 64> digest{};
    gsize length = digest.size();
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA512),
                                                                   &g_checksum_free);
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    g_checksum_get_digest(checksum.get(), digest.data(), &length);

    // The digest as one big-endian number, written in base 58 by repeated division.
    static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string digits;
    // Each pass divides the whole number by 58 and yields its lowest digit, hence the insertion at
    // the front. For 300, bytes 1 and 44: the first leaves remainder 1, the second makes 256 + 44
    // = 300, giving 5 and remainder 10, "B". The next pass turns 5 into "6", so the text is "6B".
    while (std::any_of(digest.begin(), digest.end(), [](guint8 byte) { return byte != 0; })) {
        unsigned remainder = 0;
        for (guint8& byte : digest) {
            unsigned value = remainder * 256 + byte;
            // The remainder is at most 57, so value is at most 57 * 256 + 255 = 14847 and the
            // quotient at most 255, which fits the byte.
            byte = static_cast<guint8>(value / 58);
            remainder = value % 58;
        }
        digits.insert(digits.begin(), alphabet[remainder]);
    }
    // 58^87 is less than 2^512 and 58^88 is more, so 88 digits hold any digest. Smaller numbers
    // are padded with "1", the digit for zero, to keep the length fixed.
    constexpr std::size_t kDigits = 88;
    if (digits.size() < kDigits) digits.insert(0, kDigits - digits.size(), '1');
    return "c4" + digits;
}

std::vector<RecordedFile> readHistory(const std::string& inbox) { return loadHistory(inbox).files; }

std::string appendToHistory(const std::string& inbox, const std::vector<HistoryEntry>& entries) {
    // Returns before touching the disk, so an import that recorded nothing creates neither folder
    // nor lock file.
    if (entries.empty()) return {};
    const std::string folder = childOf(inbox, kHistoryFolder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (fs::exists(fs::symlink_status(folder, ec))) throw InvalidHistory("ascmhl is not a folder");
        // Another process may create the folder first; create_directory does not report an
        // existing folder as an error, so both go on to the lock.
        fs::create_directory(folder, ec);
        if (ec) throw SystemError(ec.value(), "couldn't create", kHistoryFolder);
    }
    // Held until the chain names the new generation: the next writer numbers after it.
    FileDescriptor lock(::open(childOf(folder, kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!lock.valid()) throw SystemError(errno, "couldn't open", kLockName);
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) throw SystemError(errno, "couldn't lock", kLockName);

    // Must come after the lock: a history loaded earlier could miss a generation, and two imports
    // would then choose the same number.
    LoadedHistory history = loadHistory(inbox);
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    const unsigned long number = history.highest + 1;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04lu", number);
    const std::string name = std::string(prefix) + "_" + itemName(inbox) + "_" + utcText(now, "%Y-%m-%d_%H%M%SZ") + ".mhl";
    const std::string list = hashListText(entries, history.files, now);
    if (int err = writeFileDurably(childOf(folder, name), list, false); err != 0)
        throw SystemError(err, "couldn't write", name);
    // Hashes the very string written to the list, which the next load compares with the file's
    // bytes. The sequence is not padded: "8" for a file starting "0008".
    history.chain.push_back({std::to_string(number), name, c4Id(list)});
    // Comes last, so a failure before this point leaves the old chain, which names only
    // generations already complete.
    if (int err = writeFileDurably(childOf(folder, kHistoryChain), chainText(history.chain), true); err != 0)
        throw SystemError(err, "couldn't write", kHistoryChain);
    return name;
}

}  // namespace morvane
