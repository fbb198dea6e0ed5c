// The nine file operations, run through FSBridge::handle on real folders.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/Base64.h"
#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "files/FileCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/BridgeFixture.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::describe;
using test::readFile;
using test::TempDir;
using test::runningAsRoot;
using test::writeFile;

Reply ok(Value value) { return Reply::success(std::move(value)); }
Reply fails(std::string text) { return Reply::failure(std::move(text)); }

// Replies are compared as whole texts, so these must match the wording of the bridge to the
// letter.
const std::string kOutside = "SecurityError: outside the Morvane folder";
const std::string kBadPath = "SecurityError: bad path";
const std::string kWontRemove = "SecurityError: won't remove the Morvane folder";

std::string bytesOfEveryValue(std::size_t size) {
    std::string bytes(size, '\0');
    // The start value must not be zero: shifts and exclusive ors of zero stay zero. Being fixed,
    // it gives the same bytes in each run.
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The first 256 bytes count from 0 to 255, so any size from 256 up holds every value.
        // After that comes the low byte of the generator, which gives no simple repeats.
        bytes[i] = static_cast<char>(i < 256 ? i : state & 0xFF);
    }
    return bytes;
}

// Uses stat directly because the tests also need the size of folders, as the system reports it.
// Links are followed. A missing item throws, so a wrong setup does not turn into a size that
// happens to match.
std::int64_t sizeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
    return st.st_size;
}

// Everything under top, without following links: kinds, file contents and link targets.
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        std::string rel = fs::relative(entry.path(), top).string();
        // This check has to come first: is_directory and is_regular_file look through a link, so a
        // link to a folder would be noted as a folder.
        if (entry.is_symlink())
            items[rel] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            items[rel] = "folder";
        else if (entry.is_regular_file())
            items[rel] = "file " + readFile(entry.path());
        else
            items[rel] = "other";
    }
    return items;
}

// Names of one level only, hidden ones included. As a set they compare without regard to the order
// the file system gives.
std::set<std::string> entryNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Lowers the largest file this process may write, so that writes fail part-way with EFBIG.
// Assertions belong after its end: while it holds, output written to a file could fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Passing the limit raises SIGXFSZ, which ends the process by default. It is ignored
        // before the limit is lowered, so that write returns EFBIG instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Starts from the current values and changes the soft limit alone. With the hard limit
        // untouched, the process may raise the soft one again without special rights.
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // Ends the limit also when a failed assertion leaves the block early. After an explicit end()
    // this does nothing, because active_ is already false.
    ~FileSizeLimit() { end(); }
    void end() {
        if (!active_) return;
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        // Put back after the limit has been raised, so there is no moment with a low limit and a
        // signal that kills.
        std::signal(SIGXFSZ, previousHandler_);
        active_ = false;
    }
    bool active() const { return active_; }

private:
    rlimit previous_{};
    // The type signal() returns: the handler to put back at the end.
    void (*previousHandler_)(int) = nullptr;
    // Whether the lowered limit is in force; it makes end() safe to call more than once.
    bool active_ = false;
};

// Sends requests to a bridge whose library is root. The folder outside is a neighbour of root, so
// "../outside/secret.txt" names a file that exists, and a refusal comes from the path check and
// not from a missing item.
class FileOps : public test::BridgeFixture {
protected:
    void SetUp() override {
        // The base sets up first; the tests then add to what it has made.
        BridgeFixture::SetUp();
        fs::create_directory(outside);
        writeFile(outside / "secret.txt", "secret");
    }

    // The library used by most tests.
    void populate() {
        // Six bytes, "Zm9vYmFy" in Base64; the tests of stat and read rely on both.
        writeFile(root / "a.json", "foobar");
        writeFile(root / "empty.json", "");
        writeFile(root / "games/inside.json", "{}");
        writeFile(root / ".hidden", "h");
        // The links are relative, so they resolve inside the library, from the folder they stand
        // in. The last one names nothing, to show which operations look through a link and which
        // take the link as an item.
        fs::create_symlink("a.json", root / "linkToFile");
        fs::create_directory_symlink("games", root / "linkToFolder");
        fs::create_symlink("missing-target", root / "dangling");
    }

    // One request and the exact reply expected for it.
    struct Case {
        Value request;
        Reply expected;
    };
    void expectReplies(const std::vector<Case>& cases) {
        // The requests run in order against the same folders, so a later case sees what an earlier
        // one changed. The request is printed on failure because the line number is the same for
        // all of them.
        for (const auto& c : cases) EXPECT_EQ(describe(call(c.request)), describe(c.expected)) << c.request.dump();
    }

    // An error the operating system reported: "Error: ", the item's name and the failure.
    void expectSystemError(const Value& request, const std::string& name, int err) {
        Reply reply = call(request);
        // A failed assertion returns from this helper, not from the test. It keeps the lines below
        // from reading an error that is not there.
        ASSERT_TRUE(reply.isError()) << request.dump() << " gave " << describe(reply);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(reply.error->rfind("Error: ", 0), 0u) << *reply.error;
        EXPECT_NE(reply.error->find("\"" + name + "\""), std::string::npos) << *reply.error;
        // The text comes from strerror and not from a literal, so the test does not depend on the
        // wording of the C library.
        EXPECT_NE(reply.error->find(std::strerror(err)), std::string::npos) << *reply.error;
    }

    const fs::path outside = tmp / "outside";
};

// ---- stat ----

TEST_F(FileOps, StatGivesKindAndSize) {
    populate();
    // The size of a folder depends on the file system, so it is read here and not written as a
    // number.
    const Value rootStat{{"kind", "directory"}, {"size", sizeOf(root)}};
    const Value gamesStat{{"kind", "directory"}, {"size", sizeOf(root / "games")}};
    // No path, "", "games/.." and a path that is not a string all mean the library folder. Links
    // are followed, so a dangling one counts as not found. The error names the last part of the
    // path: "no/such/x" gives x. The last path is built with its length, 7, so that the zero byte
    // is really sent.
    expectReplies({
        {{{"op", "stat"}}, ok(rootStat)},
        {{{"op", "stat"}, {"path", ""}}, ok(rootStat)},
        {{{"op", "stat"}, {"path", "games/.."}}, ok(rootStat)},
        {{{"op", "stat"}, {"path", 7}}, ok(rootStat)},
        {{{"op", "stat"}, {"path", "a.json"}}, ok({{"kind", "file"}, {"size", 6}})},
        {{{"op", "stat"}, {"path", "empty.json"}}, ok({{"kind", "file"}, {"size", 0}})},
        {{{"op", "stat"}, {"path", "games"}}, ok(gamesStat)},
        {{{"op", "stat"}, {"path", "linkToFile"}}, ok({{"kind", "file"}, {"size", 6}})},
        {{{"op", "stat"}, {"path", "linkToFolder"}}, ok(gamesStat)},
        {{{"op", "stat"}, {"path", "missing.json"}}, fails("NotFoundError: missing.json not found")},
        {{{"op", "stat"}, {"path", "dangling"}}, fails("NotFoundError: dangling not found")},
        {{{"op", "stat"}, {"path", "no/such/x"}}, fails("NotFoundError: x not found")},
        {{{"op", "stat"}, {"path", ".."}}, fails(kOutside)},
        {{{"op", "stat"}, {"path", std::string("a.json\0", 7)}}, fails(kBadPath)},
    });
    // Checks the type apart from the text: the size has to arrive as an integer and not as a
    // floating-point number.
    EXPECT_TRUE(call({{"op", "stat"}, {"path", "a.json"}}).value["size"].is_number_integer());
}

TEST_F(FileOps, StatSizeIsSixtyFourBit) {
    // A sparse file larger than 4 GiB takes no space but must report its full size.
    const std::int64_t size = (std::int64_t{5} << 30) + 3;
    // The size is 5 * 2^30 + 3 = 5368709123. Cut to 32 bits it would come out as 1073741827.
    writeFile(root / "big.mp4", "");
    fs::resize_file(root / "big.mp4", static_cast<std::uintmax_t>(size));
    expectReplies({{{{"op", "stat"}, {"path", "big.mp4"}}, ok({{"kind", "file"}, {"size", size}})}});
}

// ---- list ----

TEST_F(FileOps, ListGivesEveryEntryWithItsKind) {
    populate();
    // A temporary has no special treatment in a listing: it appears like any other hidden file.
    writeFile(root / ".a.json.copying", "partial");
    // Listing knows two kinds, so anything that is not a folder, a FIFO too, is given as "file".
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    writeFile(root / "games/deeper/x.json", "");

    // Written in byte order, dots before letters, to match the sorted reply. Each entry is a pair
    // of name and kind, and the two links appear with the kind of their target.
    const Value expected = Value::array({
        Value::array({".a.json.copying", "file"}),
        Value::array({".hidden", "file"}),
        Value::array({"a.json", "file"}),
        Value::array({"empty.json", "file"}),
        Value::array({"games", "directory"}),
        Value::array({"linkToFile", "file"}),
        Value::array({"linkToFolder", "directory"}),
        Value::array({"pipe", "file"}),
    });
    // Four ways to name the library folder. Null stands for a request without the field, and "/"
    // means the top of the library, not of the system.
    for (const Value& path : {Value(nullptr), Value(""), Value("games/.."), Value("/")}) {
        Value request{{"op", "list"}};
        if (!path.is_null()) request["path"] = path;
        Reply reply = call(request);
        ASSERT_FALSE(reply.isError()) << describe(reply);
        Value sorted = reply.value;
        // The reply follows the order of the file system, so it is sorted before comparing. The
        // pairs sort by name, their first element.
        std::sort(sorted.begin(), sorted.end());
        // The dangling link is left out; "." and ".." never appear.
        EXPECT_EQ(sorted, expected) << request.dump();
    }
}

TEST_F(FileOps, ListLeavesOutNamesThatAreNotUtf8) {
    // A Latin-1 name: listed as "" or with U+FFFD it would address another item, or the folder.
    writeFile(root / "games/caf\xe9.json", "latin-1");
    writeFile(root / "games/ok.json", "{}");
    // This folder holds nothing but such a name, so its listing is empty although the folder is
    // not.
    writeFile(root / "only/caf\xe9.json", "latin-1");
    expectReplies({
        {{{"op", "list"}, {"path", "games"}}, ok(Value::array({Value::array({"ok.json", "file"})}))},
        {{{"op", "list"}, {"path", "only"}}, ok(Value::array())},
        // The folder still holds it, so it is not empty.
        {{{"op", "remove"}, {"path", "only"}}, fails("InvalidModificationError: only isn't empty")},
    });
    // Leaving a name out of the listing must not touch the file itself.
    EXPECT_EQ(readFile(root / "games/caf\xe9.json"), "latin-1");
}

TEST_F(FileOps, ListOfAnythingButAFolderFails) {
    populate();
    fs::create_directory(root / "void");
    // A file, a link to a file, a missing item and a dangling link all give the same error,
    // without the item's name. An empty folder is a success with an empty array, so the two cannot
    // be confused.
    expectReplies({
        {{{"op", "list"}, {"path", "void"}}, ok(Value::array())},
        {{{"op", "list"}, {"path", "games"}}, ok(Value::array({Value::array({"inside.json", "file"})}))},
        {{{"op", "list"}, {"path", "linkToFolder"}}, ok(Value::array({Value::array({"inside.json", "file"})}))},
        {{{"op", "list"}, {"path", "a.json"}}, fails("NotFoundError: folder not found")},
        {{{"op", "list"}, {"path", "linkToFile"}}, fails("NotFoundError: folder not found")},
        {{{"op", "list"}, {"path", "missing"}}, fails("NotFoundError: folder not found")},
        {{{"op", "list"}, {"path", "dangling"}}, fails("NotFoundError: folder not found")},
        {{{"op", "list"}, {"path", "../outside"}}, fails(kOutside)},
    });
}

TEST_F(FileOps, ListOfAnUnreadableFolderReportsTheSystemError) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    fs::create_directory(root / "locked");
    // The folder can still be found, because its parent is readable; opening it for listing is
    // what fails. The reply must carry that error and not an empty list.
    fs::permissions(root / "locked", fs::perms::none);
    expectSystemError({{"op", "list"}, {"path", "locked"}}, "locked", EACCES);
}

// ---- dir ----

TEST_F(FileOps, DirChecksAndCreatesFolders) {
    populate();
    const auto before = snapshot(tmp.path());
    // Only the JSON value true asks for creation: the string "true" and the number 1 count as no.
    // A folder that exists is fine with or without it, and a file of that name is an error either
    // way.
    expectReplies({
        {{{"op", "dir"}}, ok(true)},
        {{{"op", "dir"}, {"path", "games"}}, ok(true)},
        {{{"op", "dir"}, {"path", "games"}, {"create", true}}, ok(true)},
        {{{"op", "dir"}, {"path", "linkToFolder"}}, ok(true)},
        {{{"op", "dir"}, {"path", "a.json"}}, fails("TypeMismatchError: a.json is a file")},
        {{{"op", "dir"}, {"path", "a.json"}, {"create", true}}, fails("TypeMismatchError: a.json is a file")},
        {{{"op", "dir"}, {"path", "new"}}, fails("NotFoundError: new not found")},
        {{{"op", "dir"}, {"path", "new"}, {"create", "true"}}, fails("NotFoundError: new not found")},
        {{{"op", "dir"}, {"path", "new"}, {"create", 1}}, fails("NotFoundError: new not found")},
        {{{"op", "dir"}, {"path", "new"}, {"create", false}}, fails("NotFoundError: new not found")},
        {{{"op", "dir"}, {"path", "../new"}, {"create", true}}, fails(kOutside)},
    });
    // None of the above changed anything.
    EXPECT_EQ(snapshot(tmp.path()), before);

    // Kept apart from the cases above because this one does change the library.
    expectReplies({{{{"op", "dir"}, {"path", "games/new"}, {"create", true}}, ok(true)}});
    EXPECT_TRUE(fs::is_directory(root / "games/new"));
    EXPECT_TRUE(fs::is_empty(root / "games/new"));
}

TEST_F(FileOps, DirDoesNotCreateMissingParents) {
    // Only the last part of the path may be created. The error names "such", the folder asked for,
    // although "no" is the one missing.
    expectSystemError({{"op", "dir"}, {"path", "no/such"}, {"create", true}}, "such", ENOENT);
    EXPECT_FALSE(fs::exists(root / "no"));
}

// ---- file ----

TEST_F(FileOps, FileChecksAndCreatesFiles) {
    populate();
    const auto before = snapshot(tmp.path());
    // The mirror image of dir: a folder under the name is the error here. Without a path the
    // request means the library folder, which replies call "Morvane". A missing parent gives the
    // fixed text "couldn't create", without the system's reason.
    expectReplies({
        {{{"op", "file"}, {"path", "a.json"}}, ok(true)},
        {{{"op", "file"}, {"path", "a.json"}, {"create", true}}, ok(true)},
        {{{"op", "file"}, {"path", "linkToFile"}}, ok(true)},
        {{{"op", "file"}, {"path", "games"}}, fails("TypeMismatchError: games is a folder")},
        {{{"op", "file"}, {"path", "games"}, {"create", true}}, fails("TypeMismatchError: games is a folder")},
        {{{"op", "file"}}, fails("TypeMismatchError: Morvane is a folder")},
        {{{"op", "file"}, {"path", "new.json"}}, fails("NotFoundError: new.json not found")},
        {{{"op", "file"}, {"path", "new.json"}, {"create", "true"}}, fails("NotFoundError: new.json not found")},
        {{{"op", "file"}, {"path", "no/new.json"}, {"create", true}}, fails("Error: couldn't create new.json")},
        {{{"op", "file"}, {"path", "../new.json"}, {"create", true}}, fails(kOutside)},
    });
    // Existing files keep their contents; nothing was created.
    EXPECT_EQ(snapshot(tmp.path()), before);

    expectReplies({{{{"op", "file"}, {"path", "games/new.json"}, {"create", true}}, ok(true)}});
    // symlink_status looks at the item itself, so a link to a file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "games/new.json")));
    EXPECT_EQ(fs::file_size(root / "games/new.json"), 0u);
}

TEST_F(FileOps, FileCreateNeverFollowsADanglingLinkOutOfTheLibrary) {
    // The link lies inside the library and its target does not exist. Creating the file with a
    // plain open would follow the link and make planted.json outside.
    fs::create_symlink(outside / "planted.json", root / "trap.json");
    expectReplies({{{{"op", "file"}, {"path", "trap.json"}, {"create", true}}, fails("Error: couldn't create trap.json")}});
    EXPECT_FALSE(fs::exists(outside / "planted.json"));
}

// ---- read ----

TEST_F(FileOps, ReadGivesTheWholeFileAsBase64) {
    populate();
    // Six bytes make eight characters without padding, and an empty file makes "". For a folder
    // the answer is "not found", unlike the file operation, which says that it is a folder.
    expectReplies({
        {{{"op", "read"}, {"path", "a.json"}}, ok("Zm9vYmFy")},
        {{{"op", "read"}, {"path", "empty.json"}}, ok("")},
        {{{"op", "read"}, {"path", "linkToFile"}}, ok("Zm9vYmFy")},
        {{{"op", "read"}, {"path", "games"}}, fails("NotFoundError: games not found")},
        {{{"op", "read"}}, fails("NotFoundError: Morvane not found")},
        {{{"op", "read"}, {"path", "missing.json"}}, fails("NotFoundError: missing.json not found")},
        {{{"op", "read"}, {"path", "dangling"}}, fails("NotFoundError: dangling not found")},
        {{{"op", "read"}, {"path", "../outside/secret.txt"}}, fails(kOutside)},
    });
}

// A socket bound at path, as a program in the library might leave one.
class BoundSocket {
public:
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct then keeps the path
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A path that does not fit is not bound at all. Bound in its shortened form, the socket
        // would appear under another name.
        bound_ = path.string().size() < sizeof address.sun_path &&
                 ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool bound() const { return bound_; }

private:
    // Held for the life of the object, so the socket stays open while the test runs. Closing it
    // does not remove the item from the folder.
    FileDescriptor fd_;
    bool bound_ = false;
};

TEST_F(FileOps, ReadAndCopyTakeOnlyRegularFiles) {
    // None of these may be opened for real: the FIFO has no writer (a blocking open would
    // wait for ever), /dev/zero never ends.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // The links lie in the library and lead to devices, so the check has to look at what the path
    // leads to and not at the link.
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink("/dev/null", root / "null");
    BoundSocket socket(root / "sock");
    ASSERT_TRUE(socket.bound());
    struct Item {
        const char* name;
        const char* is;
    };
    for (const Item& item : {Item{"pipe", "a FIFO"}, Item{"zero", "a device"}, Item{"null", "a device"},
                             Item{"sock", "a socket"}}) {
        // Starts with the quote that closes the name. For the FIFO the whole reply is: Error:
        // couldn't read "pipe": it is a FIFO, not a regular file.
        const std::string reason = std::string("\": it is ") + item.is + ", not a regular file";
        expectReplies({
            {{{"op", "read"}, {"path", item.name}}, fails(std::string("Error: couldn't read \"") + item.name + reason)},
            {{{"op", "copy"}, {"from", item.name}, {"to", "copy.bin"}},
             fails(std::string("Error: couldn't copy \"") + item.name + reason)},
        });
    }
    // Nothing was created, not even a temporary file.
    EXPECT_EQ(entryNames(root), (std::set<std::string>{"pipe", "zero", "null", "sock"}));
}

TEST_F(FileOps, ReadKeepsEveryByteOfALargeBinaryFile) {
    // 255 bytes are whole groups of three and need no padding; 256 and 3145735 leave one byte over
    // and end in "==". The last size also makes the reply span several MiB.
    for (std::size_t size : {std::size_t{255}, std::size_t{256}, std::size_t{3 * 1024 * 1024 + 7}}) {
        const std::string bytes = bytesOfEveryValue(size);
        writeFile(root / "data.bin", bytes);
        Reply reply = call({{"op", "read"}, {"path", "data.bin"}});
        // Cut to 200 characters, because a failure could otherwise print the whole file.
        ASSERT_TRUE(reply.value.is_string()) << describe(reply).substr(0, 200);
        std::optional<std::string> decoded = base64Decode(reply.value.get<std::string>());
        ASSERT_TRUE(decoded.has_value());
        // Compared inside EXPECT_TRUE so that a difference does not print both contents.
        EXPECT_TRUE(*decoded == bytes) << "size " << size;
    }
}

TEST_F(FileOps, ReadOfAnUnreadableFileReportsTheSystemError) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    writeFile(root / "locked.json", "x");
    // The file is still found, since its folder is readable. Opening it is what fails, so the
    // reply gives the system's reason and not "not found".
    fs::permissions(root / "locked.json", fs::perms::none);
    expectSystemError({{"op", "read"}, {"path", "locked.json"}}, "locked.json", EACCES);
}

// ---- write ----

TEST_F(FileOps, WriteStoresTheDecodedBytes) {
    populate();
    // More than 64 KiB and with every byte value, zero included, so neither a short write nor text
    // handling would go unseen.
    const std::string bytes = bytesOfEveryValue(70000);
    struct Write {
        std::string path;
        std::string contents;
    };
    const Write writes[] = {
        {"games/new.bin", bytes},  // a new file
        {"a.json", "{\"v\":2}"},   // an existing file is replaced
        {"empty.json", "now"},
        {"games/inside.json", ""},  // "" gives an empty file
        {"games/fresh.json", ""},
    };
    // The paths are all different, so the listings after the loop show each result and anything
    // extra that was left.
    for (const auto& w : writes) {
        expectReplies({{{{"op", "write"}, {"path", w.path}, {"base64", base64Encode(w.contents)}}, ok(true)}});
        EXPECT_TRUE(readFile(root / w.path) == w.contents) << w.path;
    }
    // No temporary file is left behind.
    EXPECT_EQ(entryNames(root / "games"), (std::set<std::string>{"fresh.json", "inside.json", "new.bin"}));
    EXPECT_EQ(entryNames(root),
              (std::set<std::string>{".hidden", "a.json", "dangling", "empty.json", "games", "linkToFile",
                                     "linkToFolder"}));
}

TEST_F(FileOps, WriteWithoutValidDataChangesNothing) {
    populate();
    const auto before = snapshot(tmp.path());
    std::vector<Case> cases;
    // Null stands for a request without data. The strings each break strict Base64 in one way: a
    // line break, a space, too little padding, a character of the URL alphabet, and padding in the
    // middle. None of them may be decoded in part.
    for (const Value& data : {Value(nullptr), Value(7), Value(true), Value::array({"Zm9v"}), Value("Zm9v\n"),
                              Value("Zm9v YmFy"), Value("Zg="), Value("Zm9-"), Value("Zg==Zg==")}) {
        Value request{{"op", "write"}, {"path", "a.json"}};
        if (!data.is_null()) request["base64"] = data;
        cases.push_back({request, fails("Error: no data")});
    }
    // The path is checked before the data.
    cases.push_back({{{"op", "write"}, {"path", "../a.json"}}, fails(kOutside)});
    // The length, 2, keeps the zero byte in the path; without it the string would end after "a".
    cases.push_back({{{"op", "write"}, {"path", std::string("a\0", 2)}}, fails(kBadPath)});
    expectReplies(cases);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, WriteIntoAMissingFolderReportsTheSystemError) {
    // The error names the file that was to be written, and the missing folder is not created on
    // the way.
    expectSystemError({{"op", "write"}, {"path", "no/a.json"}, {"base64", "Zm9v"}}, "a.json", ENOENT);
    EXPECT_FALSE(fs::exists(root / "no"));
}

TEST_F(FileOps, WriteNeverReplacesAFolder) {
    populate();
    const auto before = snapshot(tmp.path());
    // The data is valid in all three requests, so the refusal is about the target. A link to a
    // folder counts as a folder here, and neither the link nor the folder is replaced.
    expectSystemError({{"op", "write"}, {"path", "games"}, {"base64", "Zm9v"}}, "games", EISDIR);
    expectSystemError({{"op", "write"}, {"path", "linkToFolder"}, {"base64", "Zm9v"}}, "linkToFolder", EISDIR);
    // The library folder itself: nothing appears beside it either.
    expectSystemError({{"op", "write"}, {"base64", "Zm9v"}}, "Morvane", EISDIR);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, WriteClearsAStaleTemporaryItem) {
    writeFile(root / ".a.json.copying", "stale");
    // The item under the temporary name can also be a folder with contents, which a plain unlink
    // would not remove.
    writeFile(root / "games/.b.json.copying/deep/x", "stale folder");
    expectReplies({
        {{{"op", "write"}, {"path", "a.json"}, {"base64", "Zm9v"}}, ok(true)},
        {{{"op", "write"}, {"path", "games/b.json"}, {"base64", "YmFy"}}, ok(true)},
    });
    EXPECT_EQ(readFile(root / "a.json"), "foo");
    EXPECT_EQ(readFile(root / "games/b.json"), "bar");
    // The listing shows both that the leftovers are gone and that the writes left none of their
    // own.
    EXPECT_EQ(entryNames(root), (std::set<std::string>{"a.json", "games"}));
    EXPECT_EQ(entryNames(root / "games"), (std::set<std::string>{"b.json"}));
}

TEST_F(FileOps, WriteThatFailsPartWayLeavesTheOldFile) {
    writeFile(root / "a.json", "old contents");
    // 1 MiB against a limit of 64 KiB: the write starts well and fails on the way, which is the
    // case that matters here. It is encoded before the limit is set.
    const std::string big = base64Encode(bytesOfEveryValue(1 << 20));
    // Declared outside the block so that the replies can be checked once the limit has ended.
    Reply replaced, created;
    {
        FileSizeLimit limit(64 * 1024);
        // This check can stand inside the block: it fails only when the limit could not be
        // lowered, and then output is not affected.
        ASSERT_TRUE(limit.active());
        replaced = call({{"op", "write"}, {"path", "a.json"}, {"base64", big}});
        created = call({{"op", "write"}, {"path", "b.json"}, {"base64", big}});
    }
    for (const Reply* reply : {&replaced, &created}) {
        ASSERT_TRUE(reply->isError());
        EXPECT_NE(reply->error->find(std::strerror(EFBIG)), std::string::npos) << *reply->error;
    }
    EXPECT_NE(replaced.error->find("\"a.json\""), std::string::npos) << *replaced.error;
    // The old contents survive because the new ones do not go into the file itself until they are
    // complete.
    EXPECT_EQ(readFile(root / "a.json"), "old contents");
    // Neither a temporary nor a partial b.json may remain.
    EXPECT_EQ(entryNames(root), std::set<std::string>{"a.json"});
}

TEST_F(FileOps, WriteIntoAReadOnlyFolderReportsTheSystemError) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    writeFile(root / "ro/a.json", "old");
    // Reading and searching stay allowed, so the file is found; what the folder refuses is a new
    // entry.
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    expectSystemError({{"op", "write"}, {"path", "ro/a.json"}, {"base64", "Zm9v"}}, "a.json", EACCES);
    // The file itself is still writable. Keeping its old contents shows that the write does not
    // fall back to changing it in place.
    EXPECT_EQ(readFile(root / "ro/a.json"), "old");
}

// ---- copy ----

TEST_F(FileOps, CopyStreamsFilesLargerThanOneBlock) {
    // 3145851 bytes, no multiple of 1 MiB, so the copy has to handle a short last block.
    const std::string bytes = bytesOfEveryValue(3 * 1024 * 1024 + 123);
    writeFile(root / "big.bin", bytes);
    fs::create_directory(root / "games");
    expectReplies({{{{"op", "copy"}, {"from", "big.bin"}, {"to", "games/big copy.bin"}}, ok(true)}});
    EXPECT_TRUE(readFile(root / "games/big copy.bin") == bytes);
    EXPECT_TRUE(readFile(root / "big.bin") == bytes);
    EXPECT_EQ(entryNames(root / "games"), std::set<std::string>{"big copy.bin"});
}

TEST_F(FileOps, CopyReplacesWhateverIsAtTheDestination) {
    writeFile(root / "src.json", "source");
    writeFile(root / "other.json", "other");
    struct Destination {
        std::string name;
        // Puts the old item at the destination before the copy, or does nothing where the name is
        // to be free.
        std::function<void(const fs::path&)> prepare;
    };
    // A destination can be free, a file, a folder with or without contents, a link, or the source
    // itself. Each must end as a regular file with the bytes of the source.
    const Destination destinations[] = {
        {"free.json", [](const fs::path&) {}},
        {"file.json", [](const fs::path& p) { writeFile(p, "old contents that are longer"); }},
        {"empty.json", [](const fs::path& p) { writeFile(p, ""); }},
        {"folder", [](const fs::path& p) { writeFile(p / "deep/x.json", "x"); }},
        {"emptyFolder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link.json", [](const fs::path& p) { fs::create_symlink("other.json", p); }},
        {"dangling.json", [](const fs::path& p) { fs::create_symlink("missing", p); }},
        {"src.json", [](const fs::path&) {}},  // from == to keeps the contents
    };
    for (const auto& d : destinations) {
        d.prepare(root / d.name);
        expectReplies({{{{"op", "copy"}, {"from", "src.json"}, {"to", d.name}}, ok(true)}});
        // Looks at the item itself: with link.json still a link, the contents alone could not show
        // what had been replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / d.name))) << d.name;
        EXPECT_EQ(readFile(root / d.name), "source") << d.name;
    }
    // A link's target is not written through.
    EXPECT_EQ(readFile(root / "other.json"), "other");
    // src.json is not listed here because it is in the table as the last destination.
    std::set<std::string> expected{"other.json"};
    for (const auto& d : destinations) expected.insert(d.name);
    EXPECT_EQ(entryNames(root), expected);
}

TEST_F(FileOps, CopyToTheLibraryFolderTouchesNothing) {
    populate();
    const auto before = snapshot(tmp.path());
    std::vector<Case> cases;
    for (const Value& to : {Value(nullptr), Value(""), Value("games/.."), Value("."), Value(3)}) {
        // With a source that is missing the reply is the same, so the destination is checked
        // before the source is looked up.
        for (const char* from : {"a.json", "missing.json"}) {
            Value request{{"op", "copy"}, {"from", from}};
            if (!to.is_null()) request["to"] = to;
            cases.push_back({request, fails(kWontRemove)});
        }
    }
    // Both ends of the copy are held to the library: the first request would bring a file in, the
    // next two would put one out.
    cases.push_back({{{"op", "copy"}, {"from", "../outside/secret.txt"}, {"to", "s.txt"}}, fails(kOutside)});
    cases.push_back({{{"op", "copy"}, {"from", "a.json"}, {"to", "../outside/secret.txt"}}, fails(kOutside)});
    cases.push_back({{{"op", "copy"}, {"from", "a.json"}, {"to", "../a.json"}}, fails(kOutside)});
    cases.push_back({{{"op", "copy"}, {"from", "a.json"}, {"to", std::string("b\0", 2)}}, fails(kBadPath)});
    expectReplies(cases);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, CopyOfAMissingSourceClearsAStaleTemporaryItem) {
    writeFile(root / ".a.json.copying", "stale");
    writeFile(root / "games/.b.json.copying/x", "stale folder");
    // The copy fails for want of a source, yet the leftovers of its destination are cleared, a
    // file at the top and a folder in "games".
    expectReplies({
        {{{"op", "copy"}, {"from", "missing.json"}, {"to", "a.json"}}, fails("NotFoundError: missing.json not found")},
        {{{"op", "copy"}, {"from", "games/missing.json"}, {"to", "games/b.json"}},
         fails("NotFoundError: missing.json not found")},
    });
    EXPECT_EQ(entryNames(root), std::set<std::string>{"games"});
    EXPECT_TRUE(fs::is_empty(root / "games"));
}

TEST_F(FileOps, CopyIntoAMissingFolderCannotCreateTheDestination) {
    writeFile(root / "a.json", "a");
    // The same situation as a write into a missing folder, but with another reply: a fixed text
    // without the system's reason.
    expectReplies({{{{"op", "copy"}, {"from", "a.json"}, {"to", "no/b.json"}}, fails("Error: couldn't create b.json")}});
    EXPECT_EQ(entryNames(root), std::set<std::string>{"a.json"});
}

TEST_F(FileOps, CopyOfAFolderFailsAndLeavesNothing) {
    populate();
    writeFile(root / "b.json", "old");
    const auto before = snapshot(tmp.path());
    // One destination is taken and one is free: the old file must stay, and the free name must
    // stay free.
    for (const char* to : {"b.json", "new.json"}) {
        Reply reply = call({{"op", "copy"}, {"from", "games"}, {"to", to}});
        ASSERT_TRUE(reply.isError()) << describe(reply);
        EXPECT_EQ(reply.error->rfind("Error: ", 0), 0u) << *reply.error;
        // The error names the source, which is the item that cannot be copied.
        EXPECT_NE(reply.error->find("\"games\""), std::string::npos) << *reply.error;
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, CopyThatFailsPartWayLeavesTheDestinationAlone) {
    // Written before the limit is lowered. Its 2 MiB are far above the 64 KiB that a copy may then
    // write.
    writeFile(root / "big.bin", bytesOfEveryValue(2 * 1024 * 1024));
    writeFile(root / "games/old.bin", "old contents");
    Reply replaced, created;
    {
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.active());
        replaced = call({{"op", "copy"}, {"from", "big.bin"}, {"to", "games/old.bin"}});
        created = call({{"op", "copy"}, {"from", "big.bin"}, {"to", "games/new.bin"}});
    }
    for (const Reply* reply : {&replaced, &created}) {
        ASSERT_TRUE(reply->isError());
        EXPECT_EQ(reply->error->rfind("Error: ", 0), 0u) << *reply->error;
        EXPECT_NE(reply->error->find(std::strerror(EFBIG)), std::string::npos) << *reply->error;
    }
    EXPECT_EQ(readFile(root / "games/old.bin"), "old contents");
    // Covers both requests: no new.bin from the second and no temporary from either.
    EXPECT_EQ(entryNames(root / "games"), std::set<std::string>{"old.bin"});
}

TEST_F(FileOps, CopyThatCannotReplaceTheDestinationLeavesNoTemporaryFile) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    writeFile(root / "a.json", "new");
    writeFile(root / "dest/locked/x.json", "x");
    // Without write permission on "locked" its x.json cannot be deleted, so the folder "dest"
    // cannot be cleared away to make room for the file.
    fs::permissions(root / "dest/locked", fs::perms::owner_read | fs::perms::owner_exec);
    Reply reply = call({{"op", "copy"}, {"from", "a.json"}, {"to", "dest"}});
    ASSERT_TRUE(reply.isError());
    EXPECT_NE(reply.error->find("\"dest\""), std::string::npos) << *reply.error;
    EXPECT_FALSE(fs::exists(root / ".dest.copying"));
    // With the permission back the same request goes through, which shows that the failed attempt
    // left nothing in the way. It also lets the folder be deleted.
    fs::permissions(root / "dest/locked", fs::perms::owner_all);
    expectReplies({{{{"op", "copy"}, {"from", "a.json"}, {"to", "dest"}}, ok(true)}});
    EXPECT_EQ(readFile(root / "dest"), "new");
    EXPECT_EQ(entryNames(root), (std::set<std::string>{"a.json", "dest"}));
}

TEST_F(FileOps, WriteAndCopyTakeNamesUpToTheLimit) {
    writeFile(root / "a.json", "source");
    for (std::size_t length : {254u, 255u}) {
        SCOPED_TRACE(length);
        // Five bytes are for ".json": 249 + 5 = 254 and 250 + 5 = 255, the longest name common
        // Linux file systems take. A temporary name derived from it has to be shortened.
        const std::string name = std::string(length - 5, 'w') + ".json";
        const std::string copied = std::string(length - 5, 'c') + ".json";
        // Each operation runs twice, first to a free name and then over an existing file. The last
        // copy takes its bytes from the written file, so both names end with "bar".
        expectReplies({
            {{{"op", "write"}, {"path", name}, {"base64", "Zm9v"}}, ok(true)},
            {{{"op", "write"}, {"path", name}, {"base64", "YmFy"}}, ok(true)},
            {{{"op", "copy"}, {"from", "a.json"}, {"to", copied}}, ok(true)},
            {{{"op", "copy"}, {"from", name}, {"to", copied}}, ok(true)},
        });
        EXPECT_EQ(readFile(root / name), "bar");
        EXPECT_EQ(readFile(root / copied), "bar");
        fs::remove(root / name);
        fs::remove(root / copied);
        EXPECT_EQ(entryNames(root), std::set<std::string>{"a.json"});
    }
}

TEST_F(FileOps, AWriteDuringACopyToTheSameNameLeavesBothWhole) {
    // Another copy of the host writes the name while this one copies to it: neither
    // removes the other's temporary, and the name ends with the last complete file.
    const std::string big = bytesOfEveryValue(4 << 20);
    writeFile(root / "big.bin", big);
    fs::create_directories(root / "games");
    bool wrote = false;
    // Uses the copy class directly, because its progress callback gives a place to act while the
    // copy is under way; a request to the bridge answers when it is finished.
    FileCopy copy((root / "big.bin").string(), (root / "games/b.bin").string(), CopyOptions{1 << 20});
    copy.copy([&](std::int64_t) {
        // The callback can come again for later blocks; one write is enough.
        if (wrote) return;
        wrote = true;
        // A bridge of its own plays the other host. Its write is complete and visible at once, as
        // the check inside the callback shows.
        auto other = makeBridge();
        EXPECT_EQ(describe(test::handleNow(*other, {{"op", "write"}, {"path", "games/b.bin"}, {"base64", "Zm9v"}})),
                  describe(ok(true)));
        EXPECT_EQ(readFile(root / "games/b.bin"), "foo");
    });
    ASSERT_TRUE(wrote);
    // Asked to replace, so the file the other bridge wrote in the meantime gives way to the
    // complete 4 MiB.
    ASSERT_TRUE(copy.publish((root / "games/b.bin").string(), true));
    EXPECT_EQ(readFile(root / "games/b.bin"), big);
    EXPECT_EQ(entryNames(root / "games"), std::set<std::string>{"b.bin"});
}

TEST_F(FileOps, LeftoversAreClearedAtStartBehindTheQueuedWork) {
    writeFile(root / ".a.json.copying", "stale");
    writeFile(root / "games/.b.mov.x1y2z3.copying", "stale");
    writeFile(root / "games/.c.mov.q1w2e3.copying", "held");
    FileDescriptor held(::open((root / "games/.c.mov.q1w2e3.copying").c_str(), O_RDONLY | O_CLOEXEC));
    // The lock marks this one as being written, so the sweep has to leave it.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    bridge->clearLeftovers();
    // Replies come in order from the work queue: this one comes after the sweep.
    EXPECT_EQ(describe(test::receiveNow(*bridge, {{"op", "list"}, {"path", "games"}})),
              describe(ok(Value::array({Value::array({".c.mov.q1w2e3.copying", "file"})}))));
    // The leftover at the top is gone as well, so the sweep covers the library folder and those
    // below it.
    EXPECT_EQ(entryNames(root), std::set<std::string>{"games"});
}

// ---- move ----

TEST_F(FileOps, MoveRenamesFilesAndFolders) {
    populate();
    // The order matters: a.json goes into "games", and then the folder is renamed with it inside,
    // so it ends as "saved/b.json". The dangling link moves as an item of its own, without a look
    // at its target.
    expectReplies({
        {{{"op", "move"}, {"from", "a.json"}, {"to", "games/b.json"}}, ok(true)},
        {{{"op", "move"}, {"from", "games"}, {"to", "saved"}}, ok(true)},
        {{{"op", "move"}, {"from", "dangling"}, {"to", "dangling2"}}, ok(true)},
    });
    EXPECT_FALSE(fs::exists(root / "a.json"));
    EXPECT_FALSE(fs::exists(root / "games"));
    EXPECT_EQ(readFile(root / "saved/b.json"), "foobar");
    EXPECT_EQ(readFile(root / "saved/inside.json"), "{}");
    // exists would follow the link and answer false, so the link itself is asked for.
    EXPECT_TRUE(fs::is_symlink(root / "dangling2"));
}

TEST_F(FileOps, MoveNeverReplacesAnything) {
    populate();
    writeFile(root / "b.json", "bee");
    const auto before = snapshot(tmp.path());
    // The destination is checked first, so a missing source with a taken name still gives "already
    // exists". A dangling link takes up its name although stat calls it not found. A request
    // without "to" means the library folder, which exists as well.
    expectReplies({
        {{{"op", "move"}, {"from", "a.json"}, {"to", "b.json"}}, fails("InvalidModificationError: b.json already exists")},
        {{{"op", "move"}, {"from", "a.json"}, {"to", "a.json"}}, fails("InvalidModificationError: a.json already exists")},
        {{{"op", "move"}, {"from", "a.json"}, {"to", "games"}}, fails("InvalidModificationError: games already exists")},
        {{{"op", "move"}, {"from", "a.json"}, {"to", "dangling"}}, fails("InvalidModificationError: dangling already exists")},
        {{{"op", "move"}, {"from", "a.json"}}, fails("InvalidModificationError: Morvane already exists")},
        {{{"op", "move"}, {"from", "missing"}, {"to", "b.json"}}, fails("InvalidModificationError: b.json already exists")},
        {{{"op", "move"}, {"from", "a.json"}, {"to", "../a.json"}}, fails(kOutside)},
        {{{"op", "move"}, {"from", "../outside"}, {"to", "stolen"}}, fails(kOutside)},
    });
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, MoveFailuresOfTheSystemAreReported) {
    writeFile(root / "a.json", "a");
    expectSystemError({{"op", "move"}, {"from", "missing.json"}, {"to", "b.json"}}, "missing.json", ENOENT);
    // The folder of the destination is what is missing, but the error names the source, as in the
    // request before.
    expectSystemError({{"op", "move"}, {"from", "a.json"}, {"to", "no/b.json"}}, "a.json", ENOENT);
    writeFile(root / "games/x.json", "x");
    // A folder cannot be moved into itself; the system answers EINVAL, and the folder must come
    // through unchanged.
    expectSystemError({{"op", "move"}, {"from", "games"}, {"to", "games/inner"}}, "games", EINVAL);
    EXPECT_EQ(entryNames(root), (std::set<std::string>{"a.json", "games"}));
    EXPECT_EQ(entryNames(root / "games"), std::set<std::string>{"x.json"});
}

// ---- remove ----

TEST_F(FileOps, RemoveNeverRemovesTheLibraryFolder) {
    populate();
    const auto before = snapshot(tmp.path());
    std::vector<Case> cases;
    for (const Value& path : {Value(nullptr), Value(""), Value("games/.."), Value("."), Value(false)}) {
        // Asking for a recursive removal must not get round the refusal, so each path is tried
        // without the field and with true.
        for (const Value& recursive : {Value(nullptr), Value(true)}) {
            Value request{{"op", "remove"}};
            if (!path.is_null()) request["path"] = path;
            if (!recursive.is_null()) request["recursive"] = recursive;
            cases.push_back({request, fails(kWontRemove)});
        }
    }
    cases.push_back({{{"op", "remove"}, {"path", ".."}, {"recursive", true}}, fails(kOutside)});
    cases.push_back({{{"op", "remove"}, {"path", "../outside"}, {"recursive", true}}, fails(kOutside)});
    cases.push_back({{{"op", "remove"}, {"path", "missing"}}, fails("NotFoundError: missing not found")});
    cases.push_back({{{"op", "remove"}, {"path", "games/missing"}}, fails("NotFoundError: missing not found")});
    // Removal looks through the link to see whether the item exists, so a dangling one counts as
    // missing and stays. Moving it, by contrast, works.
    cases.push_back({{{"op", "remove"}, {"path", "dangling"}}, fails("NotFoundError: dangling not found")});
    expectReplies(cases);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, RemoveRefusesAFolderWithEntriesUnlessRecursive) {
    // A single hidden file is enough to make a folder not empty.
    writeFile(root / "hiddenOnly/.keep", "");
    writeFile(root / "full/a.json", "a");
    // For the check on contents a link to a folder counts like the folder it leads to.
    fs::create_directory_symlink("full", root / "linkToFull");
    const auto before = snapshot(tmp.path());
    std::vector<Case> cases;
    for (const char* folder : {"hiddenOnly", "full", "linkToFull"}) {
        // Only the JSON value true allows it: neither the string "true" nor the number 1 may
        // delete a full folder.
        for (const Value& recursive : {Value(nullptr), Value(false), Value("true"), Value(1)}) {
            Value request{{"op", "remove"}, {"path", folder}};
            if (!recursive.is_null()) request["recursive"] = recursive;
            cases.push_back({request, fails(std::string("InvalidModificationError: ") + folder + " isn't empty")});
        }
    }
    expectReplies(cases);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(FileOps, RemoveRemovesFilesAndFolders) {
    populate();
    fs::create_directory(root / "void");
    writeFile(root / "tree/a/b/c.json", "c");
    writeFile(root / "tree/.hidden", "");
    fs::create_directory(root / "voidToo");
    // The order matters for "games": its one file is removed first, so the folder is empty and
    // goes without the recursive flag. That flag does no harm on a folder that is already empty.
    expectReplies({
        {{{"op", "remove"}, {"path", "a.json"}}, ok(true)},
        {{{"op", "remove"}, {"path", "void"}}, ok(true)},
        {{{"op", "remove"}, {"path", "voidToo"}, {"recursive", true}}, ok(true)},
        {{{"op", "remove"}, {"path", "tree"}, {"recursive", true}}, ok(true)},
        {{{"op", "remove"}, {"path", "games/inside.json"}}, ok(true)},
        {{{"op", "remove"}, {"path", "games"}}, ok(true)},
    });
    // Links to removed items stay: removal never follows them.
    EXPECT_EQ(entryNames(root), (std::set<std::string>{".hidden", "dangling", "empty.json", "linkToFile", "linkToFolder"}));
}

TEST_F(FileOps, RecursiveRemoveNeverFollowsLinks) {
    writeFile(root / "tree/inner/x.json", "x");
    // One link lies two levels down and leads to a folder, the next leads to a file, so both kinds
    // are met while the tree is being deleted.
    fs::create_directory_symlink(outside, root / "tree/inner/outsideLink");
    fs::create_symlink(outside / "secret.txt", root / "tree/secretLink");
    fs::create_directory_symlink(outside, root / "linkToOutside");
    writeFile(root / "real/a.json", "a");
    fs::create_directory_symlink("real", root / "linkToReal");
    // In the second request the link is the item to remove: the link goes, and the folder "real"
    // keeps its file.
    expectReplies({
        {{{"op", "remove"}, {"path", "tree"}, {"recursive", true}}, ok(true)},
        {{{"op", "remove"}, {"path", "linkToReal"}, {"recursive", true}}, ok(true)},
    });
    // symlink_status does not follow links, so a link left behind would be found here whatever has
    // become of its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linkToReal")));
    EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
    EXPECT_EQ(readFile(root / "real/a.json"), "a");
}

TEST_F(FileOps, RemoveInAReadOnlyFolderReportsTheSystemError) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    writeFile(root / "ro/a.json", "a");
    // Deleting a file needs write permission on its folder, not on the file, so this is what makes
    // the removal fail.
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    expectSystemError({{"op", "remove"}, {"path", "ro/a.json"}}, "a.json", EACCES);
    EXPECT_TRUE(fs::exists(root / "ro/a.json"));
}

// ---- the library root ----

TEST_F(FileOps, EveryRequestUsesTheCurrentRoot) {
    const fs::path other = tmp / "Other";
    writeFile(other / "only-here.json", "here");
    expectReplies({{{{"op", "read"}, {"path", "only-here.json"}}, fails("NotFoundError: only-here.json not found")}});
    // The path is given with "sub/..", where "sub" does not exist, and root() must give it back
    // tidied. Without that the path checks would compare against another spelling of the folder.
    bridge->setRoot((other / "sub/..").string());
    EXPECT_EQ(bridge->root(), other.string());
    // All three depend on the new root: its file can now be read, the protection from removal has
    // moved to it, and the former library counts as outside.
    expectReplies({
        {{{"op", "read"}, {"path", "only-here.json"}}, ok(base64Encode("here"))},
        {{{"op", "remove"}}, fails(kWontRemove)},
        {{{"op", "stat"}, {"path", "../Morvane"}}, fails(kOutside)},
    });
}

}  // namespace
}  // namespace morvane
