// The page's bridge, driven from the real page: requests go through WebKit's message
// handler to the host and back; the files are real files in the temporary library.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Harness.h"

namespace morvane::e2e {
namespace {

using test::readFile;
using test::writeFile;

Json req(const std::string& op, Json args = Json::object()) {
    args["op"] = op;
    return args;
}

// One entry of a "list" reply.
Json entry(const std::string& name, const std::string& kind) { return Json::array({name, kind}); }

// What one request must settle to.
struct Expect {
    // The kind decides which other field mismatch reads: value for value and unorderedList, text
    // for error and systemError, neither for directoryStat.
    enum class Kind { value, unorderedList, error, systemError, directoryStat } kind;
    Json value;
    std::string text;
};
// Types count in the comparison: is(true) is not met by 1 or "true", and is(nullptr) needs a value
// that is present and null.
Expect is(Json value) { return {Expect::Kind::value, std::move(value), {}}; }
Expect isUnordered(Json list) { return {Expect::Kind::unorderedList, std::move(list), {}}; }
Expect fails(std::string text) { return {Expect::Kind::error, nullptr, std::move(text)}; }
// An error of the operating system: "Error: " and a text that names the item.
Expect failsNaming(std::string name) { return {Expect::Kind::systemError, nullptr, std::move(name)}; }
// {"kind": "directory", "size": <a number>}: a folder's own size is the file system's.
Expect isDirectoryStat() { return {Expect::Kind::directoryStat, nullptr, {}}; }

// Why outcome ({"value": ...} or {"error": text}) does not meet expect; "" when it does.
std::string mismatch(const Expect& expect, const Json& outcome) {
    // Whether the key is there is kept apart from what it holds, so a reply of null is a value and
    // not a lack of one. contains comes first because [] on a constant object needs the key to
    // exist.
    const Json* value = outcome.contains("value") ? &outcome["value"] : nullptr;
    const Json* error = outcome.contains("error") ? &outcome["error"] : nullptr;
    switch (expect.kind) {
    case Expect::Kind::value:
        if (value && *value == expect.value) return {};
        return "expected the value " + expect.value.dump();
    case Expect::Kind::unorderedList: {
        if (value && value->is_array()) {
            // Copies are sorted, so expect keeps its order for the failure text. Entries are
            // [name, kind] arrays and sort by name first; since the arrays are compared whole, a
            // missing, extra or doubled entry still fails.
            Json got = *value, want = expect.value;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            if (got == want) return {};
        }
        return "expected, in any order, " + expect.value.dump();
    }
    case Expect::Kind::error:
        if (error && *error == expect.text) return {};
        return "expected the error \"" + expect.text + "\"";
    case Expect::Kind::systemError:
        // starts_with keeps out the named error types: "NotFoundError: x" contains "Error: " but
        // does not begin with it. The words between the prefix and the name are left open.
        if (error && error->is_string() && error->get<std::string>().starts_with("Error: ") &&
            error->get<std::string>().find(expect.text) != std::string::npos)
            return {};
        return "expected a system error (\"Error: ...\") naming " + expect.text;
    case Expect::Kind::directoryStat:
        // value("kind", "") gives an empty text when the key is absent instead of throwing.
        // Exactly two keys are accepted, so a reply with an additional field fails too.
        if (value && value->is_object() && value->size() == 2 && value->value("kind", "") == "directory" &&
            value->contains("size") && (*value)["size"].is_number_integer())
            return {};
        return "expected {\"kind\": \"directory\", \"size\": <integer>}";
    }
    return "unknown expectation";
}

struct Case {
    std::string name;
    Json request;
    Expect expect;
};

const std::string kScore = R"({"score":[2,1]})";                  // 15 bytes
const std::string kText = "Größe ⚽ — Tor für uns\nZeile 2\n";       // non-ASCII, with a line break
// The length is given because a constructor taking the literal alone would stop at the first NUL
// and leave "a". The byte 0xff also makes this invalid UTF-8, so file contents treated as text
// would show.
const std::string kNul = std::string("a\0b\0\xff\x01", 6);         // NUL bytes as data
const std::string kUmlaut = "Rückspiel: 2:1";

// Puts in place what the rows of tableCases start from, and must run before the host does: the
// stale file in copies is expected to be gone by the first listing. A new item at the library's
// top also needs an entry in rootListing.
void seedTableLibrary(const Library& library) {
    const fs::path& root = library.root();
    writeFile(root / "games/a.json", kScore);
    writeFile(root / "games/empty.json", "");
    writeFile(root / "games/.hidden", "h");
    // Left by an interrupted copy to copies/b.json (the fixed name of earlier versions).
    writeFile(root / "copies/.b.json.copying", "stale");
    fs::create_directories(root / "emptydir");
    writeFile(root / "onlyhidden/.keep", "");
    writeFile(root / "tree/x.txt", "x");
    writeFile(root / "tree/sub/y.txt", "y");
    writeFile(root / "old-tree/inner/z.txt", "z");
    writeFile(root / "Rückspiel.json", kUmlaut);
    // The relative target is resolved from the link's own folder, so it means games in this
    // library. Rows expect stat and a plain remove's emptiness check to follow the link, while a
    // recursive remove takes the link and leaves games/a.json.
    fs::create_directory_symlink("games", root / "link-to-games");
    // Beside the library: reachable only by climbing out of it.
    writeFile(library.outside() / "x.txt", "outside");
    // The name begins with the library's own, Morvane: a check that merely compared the start of
    // the two path strings would let ../Morvane2/secret.txt through.
    writeFile(library.outside() / "Morvane2/secret.txt", "secret");
}

// The rows are sent in this order to one library and leave their changes to those after them, so
// moving or removing a row can break later ones. For example clips is first expected missing, then
// made by "dir create", moved to clips2 and checked there; text.txt is written, copied over
// a-copy.json, which is moved to moved.json and finally removed. The listing of the top folder
// stands ahead of the rows that add to it.
std::vector<Case> tableCases() {
    // A read replies with base64: the 15 bytes of kScore become 20 characters. The same value is
    // expected again after refused writes and a copy of the file onto itself.
    const Json aJson = base64(kScore);
    // Expected for base64 that is absent, not a string or not well formed, such as "QUJ", whose
    // three characters do not fill a group of four. An empty string is valid data instead and
    // writes an empty file.
    const std::string noData = "Error: no data";
    // What counts is where the path ends, not whether it climbs on the way:
    // games/../../Morvane/games/a.json leaves the library, comes back and is expected to be read,
    // while games/../../Morvane2/secret.txt ends beside it and is refused. A leading slash is
    // taken as the library's top.
    const std::string outside = "SecurityError: outside the Morvane folder";
    // The NUL is expected to be found before the place is checked: "../" with a NUL after it gets
    // this text and not the one for outside. Those rows need the s suffix, since a plain literal
    // would be cut at its NUL.
    const std::string badPath = "SecurityError: bad path";
    // A missing or empty path, and games/.., name the library folder itself. Copy shares this text
    // with remove because it replaces what stands at its destination, a folder included, so an
    // empty "to" would mean replacing the library.
    const std::string wontRemove = "SecurityError: won't remove the Morvane folder";
    // Json::array is needed here: a plain braced list of pairs that each begin with a string would
    // become an object with the names as keys. The link is listed as a directory, after its
    // target.
    const Json rootListing = Json::array({
        entry("app", "directory"),
        entry("morvane", "file"),
        entry("tools", "directory"),  // tools/bin with the media tools, made by the Library
        entry("games", "directory"),
        entry("copies", "directory"),
        entry("emptydir", "directory"),
        entry("onlyhidden", "directory"),
        entry("tree", "directory"),
        entry("old-tree", "directory"),
        entry("Rückspiel.json", "file"),
        entry("link-to-games", "directory"),
    });
    using namespace std::string_literals;
    // Rows with create or recursive as a string, or create as 1, expect the same answer as rows
    // without them; the Boolean true switches them on. Missing parents are expected to be an error
    // and are not made, which the stat of nowhere confirms. Copy and move differ at an occupied
    // destination: copying onto old-tree replaces the whole folder with a 15-byte file, while
    // moving onto a.json, or a file onto itself, is refused.
    return {
        // Malformed requests.
        {"string body", "stat", fails("Error: bad request")},
        {"number body", 42, fails("Error: bad request")},
        {"array body", Json::array({req("stat")}), fails("Error: bad request")},
        {"null body", nullptr, fails("Error: bad request")},
        {"no op", {{"path", "games"}}, fails("Error: bad request")},
        {"numeric op", {{"op", 7}}, fails("Error: bad request")},
        {"null op", {{"op", nullptr}}, fails("Error: bad request")},
        {"Boolean op", {{"op", true}}, fails("Error: bad request")},
        {"unknown op", req("nope"), fails("Error: unknown operation nope")},
        {"op names are case-sensitive", req("Stat"), fails("Error: unknown operation Stat")},
        {"empty op", req(""), fails("Error: unknown operation ")},
        {"pdf", req("pdf"), fails("Error: no html")},
        {"chooseLibrary", req("chooseLibrary"), fails("Error: not available")},
        {"moveLibrary", req("moveLibrary"), fails("Error: not available")},
        {"addFiles with no drop waiting", req("addFiles", {{"dropped", true}}), is(nullptr)},

        // Confinement to the library.
        {"parent folder", req("stat", {{"path", ".."}}), fails(outside)},
        {"file beside the library", req("read", {{"path", "../x.txt"}}), fails(outside)},
        {"sibling whose name starts like the library's", req("read", {{"path", "../Morvane2/secret.txt"}}),
         fails(outside)},
        {"climbing out through a folder", req("read", {{"path", "games/../../Morvane2/secret.txt"}}),
         fails(outside)},
        {"climbing out and back in", req("read", {{"path", "games/../../Morvane/games/a.json"}}), is(aJson)},
        {"leading slash stays inside", req("read", {{"path", "/games/a.json"}}), is(aJson)},
        {"dot components and repeated slashes", req("stat", {{"path", "./games//a.json/"}}),
         is({{"kind", "file"}, {"size", 15}})},
        {"NUL in a path", req("read", {{"path", "games/a.json\0"s}}), fails(badPath)},
        {"NUL in a path that climbs out", req("stat", {{"path", "../\0"s}}), fails(badPath)},
        {"write outside", req("write", {{"path", "../escape.txt"}, {"base64", "eA=="}}), fails(outside)},
        {"copy outside", req("copy", {{"from", "games/a.json"}, {"to", "../stolen.json"}}), fails(outside)},
        {"move in from outside", req("move", {{"from", "../x.txt"}, {"to", "x.txt"}}), fails(outside)},

        // stat
        {"stat without path", req("stat"), isDirectoryStat()},
        {"stat of an empty path", req("stat", {{"path", ""}}), isDirectoryStat()},
        {"stat of a number path", req("stat", {{"path", 7}}), isDirectoryStat()},
        {"stat of a null path", req("stat", {{"path", nullptr}}), isDirectoryStat()},
        {"stat of a Boolean path", req("stat", {{"path", true}}), isDirectoryStat()},
        {"stat of games/..", req("stat", {{"path", "games/.."}}), isDirectoryStat()},
        {"stat of a folder", req("stat", {{"path", "games"}}), isDirectoryStat()},
        {"stat of a link to a folder", req("stat", {{"path", "link-to-games"}}), isDirectoryStat()},
        {"stat of a file", req("stat", {{"path", "games/a.json"}}), is({{"kind", "file"}, {"size", 15}})},
        {"stat of an empty file", req("stat", {{"path", "games/empty.json"}}), is({{"kind", "file"}, {"size", 0}})},
        {"stat of a non-ASCII name", req("stat", {{"path", "Rückspiel.json"}}),
         is({{"kind", "file"}, {"size", kUmlaut.size()}})},
        {"stat of a missing file", req("stat", {{"path", "games/missing.json"}}),
         fails("NotFoundError: missing.json not found")},

        // list
        {"list of the library", req("list"), isUnordered(rootListing)},
        {"list with hidden entries", req("list", {{"path", "games"}}),
         isUnordered(Json::array({entry("a.json", "file"), entry("empty.json", "file"), entry(".hidden", "file")}))},
        {"a dead copy's temporary file is cleared at start", req("list", {{"path", "copies"}}), is(Json::array())},
        {"list of an empty folder", req("list", {{"path", "emptydir"}}), is(Json::array())},
        {"list of a file", req("list", {{"path", "games/a.json"}}), fails("NotFoundError: folder not found")},
        {"list of a missing folder", req("list", {{"path", "nowhere"}}), fails("NotFoundError: folder not found")},

        // dir
        {"dir of a folder", req("dir", {{"path", "games"}}), is(true)},
        {"dir of a file", req("dir", {{"path", "games/a.json"}}), fails("TypeMismatchError: a.json is a file")},
        {"dir of a missing folder", req("dir", {{"path", "clips"}}), fails("NotFoundError: clips not found")},
        {"dir with create as a string", req("dir", {{"path", "clips"}, {"create", "true"}}),
         fails("NotFoundError: clips not found")},
        {"dir with create as a number", req("dir", {{"path", "clips"}, {"create", 1}}),
         fails("NotFoundError: clips not found")},
        {"dir create", req("dir", {{"path", "clips"}, {"create", true}}), is(true)},
        {"dir create of an existing folder", req("dir", {{"path", "clips"}, {"create", true}}), is(true)},
        {"dir created a folder", req("stat", {{"path", "clips"}}), isDirectoryStat()},
        {"dir create under a missing folder", req("dir", {{"path", "nowhere/clips"}, {"create", true}}),
         failsNaming("clips")},
        {"dir create made no parent", req("stat", {{"path", "nowhere"}}), fails("NotFoundError: nowhere not found")},

        // file
        {"file of a file", req("file", {{"path", "games/a.json"}}), is(true)},
        {"file of a folder", req("file", {{"path", "games"}}), fails("TypeMismatchError: games is a folder")},
        {"file of a missing file", req("file", {{"path", "notes.txt"}}), fails("NotFoundError: notes.txt not found")},
        {"file with create as a string", req("file", {{"path", "notes.txt"}, {"create", "true"}}),
         fails("NotFoundError: notes.txt not found")},
        {"file create", req("file", {{"path", "notes.txt"}, {"create", true}}), is(true)},
        {"file created empty", req("stat", {{"path", "notes.txt"}}), is({{"kind", "file"}, {"size", 0}})},
        {"file create of an existing file", req("file", {{"path", "games/a.json"}, {"create", true}}), is(true)},
        {"file create under a missing folder", req("file", {{"path", "nowhere/notes.txt"}, {"create", true}}),
         fails("Error: couldn't create notes.txt")},

        // read and write
        {"read (contents kept by file create)", req("read", {{"path", "games/a.json"}}), is(aJson)},
        {"read of an empty file", req("read", {{"path", "games/empty.json"}}), is("")},
        {"read of a non-ASCII name", req("read", {{"path", "Rückspiel.json"}}), is(base64(kUmlaut))},
        {"read of a folder", req("read", {{"path", "games"}}), fails("NotFoundError: games not found")},
        {"read of a missing file", req("read", {{"path", "games/missing.json"}}),
         fails("NotFoundError: missing.json not found")},
        {"write non-ASCII text", req("write", {{"path", "text.txt"}, {"base64", base64(kText)}}), is(true)},
        {"read non-ASCII text back", req("read", {{"path", "text.txt"}}), is(base64(kText))},
        {"write NUL bytes", req("write", {{"path", "nul.bin"}, {"base64", base64(kNul)}}), is(true)},
        {"read NUL bytes back", req("read", {{"path", "nul.bin"}}), is(base64(kNul))},
        {"write to a non-ASCII name", req("write", {{"path", "Spielbericht ü.json"}, {"base64", base64("{}")}}),
         is(true)},
        {"read a non-ASCII name back", req("read", {{"path", "Spielbericht ü.json"}}), is(base64("{}"))},
        {"write", req("write", {{"path", "replace.txt"}, {"base64", base64("first")}}), is(true)},
        {"write replaces a file", req("write", {{"path", "replace.txt"}, {"base64", base64("second")}}), is(true)},
        {"read the replaced file", req("read", {{"path", "replace.txt"}}), is(base64("second"))},
        {"write of empty data", req("write", {{"path", "empty-written.txt"}, {"base64", ""}}), is(true)},
        {"write of empty data made an empty file", req("stat", {{"path", "empty-written.txt"}}),
         is({{"kind", "file"}, {"size", 0}})},
        {"write without data", req("write", {{"path", "games/a.json"}}), fails(noData)},
        {"write with numeric data", req("write", {{"path", "games/a.json"}, {"base64", 123}}), fails(noData)},
        {"write with invalid base64", req("write", {{"path", "games/a.json"}, {"base64", "not base64!"}}),
         fails(noData)},
        {"write with a line break in base64", req("write", {{"path", "games/a.json"}, {"base64", "QUJD\nREVG"}}),
         fails(noData)},
        {"write with NUL in base64", req("write", {{"path", "games/a.json"}, {"base64", "QU\0D"s}}), fails(noData)},
        {"write with truncated base64", req("write", {{"path", "games/a.json"}, {"base64", "QUJ"}}), fails(noData)},
        {"refused writes left the file alone", req("read", {{"path", "games/a.json"}}), is(aJson)},
        {"write into a missing folder", req("write", {{"path", "nowhere/x.bin"}, {"base64", "eA=="}}),
         failsNaming("x.bin")},
        {"write onto a folder", req("write", {{"path", "games"}, {"base64", "eA=="}}), failsNaming("games")},
        {"write onto the library", req("write", {{"path", ""}, {"base64", "eA=="}}), failsNaming("Morvane")},

        // copy
        {"copy", req("copy", {{"from", "games/a.json"}, {"to", "a-copy.json"}}), is(true)},
        {"copy has the contents", req("read", {{"path", "a-copy.json"}}), is(aJson)},
        {"copy onto a file", req("copy", {{"from", "text.txt"}, {"to", "a-copy.json"}}), is(true)},
        {"copy replaced the file", req("read", {{"path", "a-copy.json"}}), is(base64(kText))},
        {"copy onto a folder", req("copy", {{"from", "games/a.json"}, {"to", "old-tree"}}), is(true)},
        {"copy replaced the folder", req("stat", {{"path", "old-tree"}}), is({{"kind", "file"}, {"size", 15}})},
        {"copy onto itself", req("copy", {{"from", "games/a.json"}, {"to", "games/a.json"}}), is(true)},
        {"copy onto itself kept the contents", req("read", {{"path", "games/a.json"}}), is(aJson)},
        {"copy of a missing file", req("copy", {{"from", "missing.json"}, {"to", "copies/b.json"}}),
         fails("NotFoundError: missing.json not found")},
        {"copy cleared the stale temporary file", req("list", {{"path", "copies"}}), is(Json::array())},
        {"copy into a missing folder", req("copy", {{"from", "games/a.json"}, {"to", "nowhere/a.json"}}),
         fails("Error: couldn't create a.json")},
        {"copy without destination", req("copy", {{"from", "games/a.json"}}), fails(wontRemove)},
        {"copy to an empty destination", req("copy", {{"from", "games/a.json"}, {"to", ""}}), fails(wontRemove)},
        {"copy to games/..", req("copy", {{"from", "games/a.json"}, {"to", "games/.."}}), fails(wontRemove)},

        // move
        {"move", req("move", {{"from", "a-copy.json"}, {"to", "moved.json"}}), is(true)},
        {"move took the source away", req("stat", {{"path", "a-copy.json"}}),
         fails("NotFoundError: a-copy.json not found")},
        {"move kept the contents", req("read", {{"path", "moved.json"}}), is(base64(kText))},
        {"move onto a file", req("move", {{"from", "moved.json"}, {"to", "games/a.json"}}),
         fails("InvalidModificationError: a.json already exists")},
        {"move onto itself", req("move", {{"from", "moved.json"}, {"to", "moved.json"}}),
         fails("InvalidModificationError: moved.json already exists")},
        {"move of a missing file", req("move", {{"from", "missing.json"}, {"to", "free.json"}}),
         failsNaming("missing.json")},
        {"move of a folder", req("move", {{"from", "clips"}, {"to", "clips2"}}), is(true)},
        {"moved folder", req("stat", {{"path", "clips2"}}), isDirectoryStat()},

        // remove
        {"remove without path", req("remove"), fails(wontRemove)},
        {"remove of the library, recursive", req("remove", {{"path", ""}, {"recursive", true}}), fails(wontRemove)},
        {"remove of games/..", req("remove", {{"path", "games/.."}, {"recursive", true}}), fails(wontRemove)},
        {"remove of a missing file", req("remove", {{"path", "missing.json"}}),
         fails("NotFoundError: missing.json not found")},
        {"remove of an empty folder", req("remove", {{"path", "emptydir"}}), is(true)},
        {"removed folder", req("stat", {{"path", "emptydir"}}), fails("NotFoundError: emptydir not found")},
        {"remove of a folder holding a hidden file", req("remove", {{"path", "onlyhidden"}}),
         fails("InvalidModificationError: onlyhidden isn't empty")},
        {"remove with recursive as a string", req("remove", {{"path", "onlyhidden"}, {"recursive", "true"}}),
         fails("InvalidModificationError: onlyhidden isn't empty")},
        {"remove of a full folder, recursive", req("remove", {{"path", "tree"}, {"recursive", true}}), is(true)},
        {"removed tree", req("stat", {{"path", "tree"}}), fails("NotFoundError: tree not found")},
        {"remove of a file", req("remove", {{"path", "moved.json"}}), is(true)},
        {"removed file", req("stat", {{"path", "moved.json"}}), fails("NotFoundError: moved.json not found")},
        {"remove of a link to a full folder", req("remove", {{"path", "link-to-games"}}),
         fails("InvalidModificationError: link-to-games isn't empty")},
        {"remove of a link to a folder, recursive", req("remove", {{"path", "link-to-games"}, {"recursive", true}}),
         is(true)},
        {"the link's target is untouched", req("read", {{"path", "games/a.json"}}), is(aJson)},
    };
}

// Fires five requests at once: replies must come back in request order, and each one
// must see the work of those sent before it.
const char* const kQueuedRequests = R"js(
let bytes = "";
for (let i = 0; i < (1 << 20); i++) bytes += String.fromCharCode((i * 7 + 3) & 255);
const big = btoa(bytes);
const order = [];
const fire = (i, request) => outcome(pxfs(request)).then((o) => { order.push(i); return o; });
const [write, read, stat, rewrite, reread] = await Promise.all([
    fire(0, {op: "write", path: "big.bin", base64: big}),
    fire(1, {op: "read", path: "big.bin"}),
    fire(2, {op: "stat", path: "big.bin"}),
    fire(3, {op: "write", path: "big.bin", base64: btoa("small")}),
    fire(4, {op: "read", path: "big.bin"}),
]);
const queued = {order, write, readBack: read.value === big ? "same" : read, stat, rewrite, reread};
)js";

// One run of the host serves the whole table: the script sends the rows one by one, awaiting each
// reply, then fires kQueuedRequests without waiting in between, and returns both sets of outcomes
// as one JSON value. The test then compares the replies with the rows and looks at the disk for
// effects the replies could not show.
TEST(Bridge, AnswersEveryRequestAsTheTableSays) {
    Library library;
    seedTableLibrary(library);
    std::vector<Case> cases = tableCases();
    Json requests = Json::array();
    for (const auto& c : cases) requests.push_back(c.request);

    std::string script = std::string(kBridgeHelpers) + "const requests = " + requests.dump() + ";\n" +
                         "const results = [];\n"
                         "for (const request of requests) results.push(await outcome(pxfs(request)));\n" +
                         kQueuedRequests + "return {results, queued};\n";
    HostRun run = library.run(script);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);

    const Json& results = result["results"];
    // A result without the key reads as null, whose size is 0, so this stops the test before
    // results[i] is indexed.
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A failing row doesn't stop the loop, so one run reports them all. As rows build on one
        // another, look at the first failure in the output: later ones may just follow from it.
        std::string problem = mismatch(cases[i].expect, results[i]);
        if (!problem.empty())
            ADD_FAILURE() << "case \"" << cases[i].name << "\" " << cases[i].request.dump() << ": " << problem
                          << ", got " << results[i].dump();
    }

    const Json& queued = result["queued"];
    // The page notes each index when its reply arrives, so this is the order of arrival;
    // Promise.all alone would give the outcomes in request order whatever happened.
    EXPECT_EQ(queued["order"], Json({0, 1, 2, 3, 4}));
    EXPECT_EQ(queued["write"], Json({{"value", true}}));
    // Compared in the page, so that the 1,398,104 base64 characters of the 1 MiB file need not
    // come back in the result; when they differ, the outcome itself comes back in place of "same".
    EXPECT_EQ(queued["readBack"], "same");
    // The stat lies between two writes to the same file: 1048576 shows it ran after the first and
    // ahead of the second, which leaves 5 bytes.
    EXPECT_EQ(queued["stat"], Json({{"value", {{"kind", "file"}, {"size", 1 << 20}}}}));
    EXPECT_EQ(queued["rewrite"], Json({{"value", true}}));
    EXPECT_EQ(queued["reread"], Json({{"value", base64("small")}}));

    // Nothing outside the library was read into it or written beside it.
    EXPECT_EQ(readFile(library.outside() / "x.txt"), "outside");
    EXPECT_EQ(readFile(library.outside() / "Morvane2/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(library.outside() / "escape.txt"));
    EXPECT_FALSE(fs::exists(library.outside() / "stolen.json"));
    // A move from ../x.txt that was carried out would have put its file here, even if the reply
    // said it was refused.
    EXPECT_FALSE(fs::exists(library.root() / "x.txt"));
    EXPECT_FALSE(fs::exists(library.root() / "nowhere"));
}

// The table test mostly sees the library through the bridge's own replies; here the test process
// prepares the files and reads the outcome from the disk itself, so a mistake shared by the
// bridge's read and write cannot hide.
TEST(Bridge, FileChangesReachTheDisk) {
    Library library;
    const fs::path& root = library.root();
    std::string allBytes;
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    std::string seeded(allBytes.rbegin(), allBytes.rend());
    // Larger than the copy's 1 MiB block and not a multiple of it.
    std::string video;
    // 3,145,745 bytes: three full blocks and 17 bytes of a fourth. i * 31 alone repeats after 256
    // bytes; i / 4096 adds one for each further 4096, so neighbouring stretches of that size
    // differ.
    for (int i = 0; i < 3 * (1 << 20) + 17; ++i) video += static_cast<char>((i * 31 + i / 4096) & 0xFF);
    writeFile(root / "seeded.bin", seeded);
    writeFile(root / "videos/match.mov", video);
    writeFile(root / "trash/old.txt", "old");
    fs::create_directories(root / "bytes");
    fs::create_directories(root / "moved");
    fs::create_directories(root / "exports");

    // The awaits in the object literal run from top to bottom, one finishing before the next
    // begins; move depends on it, as its source is the file that write has just made.
    std::string script = std::string(kBridgeHelpers) + "const all = \"" + base64(allBytes) + "\";\n" + R"js(
        return {
            write: await outcome(pxfs({op: "write", path: "bytes/all.bin", base64: all})),
            read: await outcome(pxfs({op: "read", path: "seeded.bin"})),
            copy: await outcome(pxfs({op: "copy", from: "videos/match.mov", to: "exports/match copy.mov"})),
            move: await outcome(pxfs({op: "move", from: "bytes/all.bin", to: "moved/all.bin"})),
            named: await outcome(pxfs({op: "write", path: "Spielbericht ü.json", base64: btoa("{\"tore\":3}")})),
            remove: await outcome(pxfs({op: "remove", path: "trash/old.txt"})),
        };
    )js";
    HostRun run = library.run(script);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);
    for (const char* step : {"write", "copy", "move", "named", "remove"})
        EXPECT_EQ(result[step], Json({{"value", true}})) << step;

    ASSERT_TRUE(result["read"].contains("value")) << result["read"].dump();
    EXPECT_EQ(unbase64(result["read"]["value"].get<std::string>()), seeded);
    // Covers two steps: the bytes that write put into bytes/all.bin, after move brought them here.
    EXPECT_EQ(readFile(root / "moved/all.bin"), allBytes);
    EXPECT_FALSE(fs::exists(root / "bytes/all.bin"));
    // Compared with == inside EXPECT_TRUE so a difference prints one sentence; EXPECT_EQ would
    // print the strings themselves, some 3 MB each.
    EXPECT_TRUE(readFile(root / "exports/match copy.mov") == video) << "the copied video differs";
    EXPECT_EQ(readFile(root / "videos/match.mov").size(), video.size());
    EXPECT_EQ(readFile(root / "Spielbericht ü.json"), R"({"tore":3})");
    EXPECT_FALSE(fs::exists(root / "trash/old.txt"));
    EXPECT_TRUE(fs::is_directory(root / "trash"));
    // Files are published under their names only when complete; no temporary file stays.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".copying")) << entry.path();
}

// A request the page builds itself (JSON cannot carry a lone surrogate) and what it must
// settle to.
struct PageCase {
    std::string name;
    std::string request;  // a JavaScript expression
    Expect expect;
};

// Leaves a socket file at path, as a program in the library might.
void leaveSocketAt(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied and the struct is zeroed, so the path ends in a NUL.
    // The field is short (108 bytes on Linux), which limits how deep the temporary library may
    // lie.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind is what creates the file, and closing the descriptor does not remove it, so the socket
    // stays behind for the host to meet.
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
}

// Input that must be refused sits between ordinary requests, which show that the bridge goes on
// answering. The page builds the requests from JavaScript expressions, and the test then checks
// the disk for what a request carried out in part would have left.
TEST(Bridge, HostileTextNamesAndItemsAreRefusedClearly) {
    Library library;
    const fs::path& root = library.root();
    writeFile(root / "games/a.json", kScore);
    // 0xe9 is é in Latin-1, but in UTF-8 it would begin a sequence of three bytes, which ".j" does
    // not complete, so the name cannot be passed on as text.
    writeFile(root / "names/caf\xe9.json", "latin-1");
    writeFile(root / "names/ok.json", "{}");
    // Opening a FIFO for reading normally waits until some program opens it for writing. None does
    // here, so a host that just opened it would hang, and with it the requests queued behind.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // The device gives zeros without end, so a read or copy that went ahead would not finish. The
    // link also shows that the type of the target counts, though the entry itself lies in the
    // library.
    fs::create_symlink("/dev/zero", root / "zero");
    leaveSocketAt(root / "sock");

    const std::string bad = "Error: bad request";
    // For "couldn't read", "pipe" and "a FIFO" this expects: Error: couldn't read "pipe": it is a
    // FIFO, not a regular file.
    auto notRegular = [](const std::string& action, const std::string& name, const std::string& is) {
        return fails("Error: " + action + " \"" + name + "\": it is " + is + ", not a regular file");
    };
    // The first row shows why half a pair must refuse the request: slice(1) drops the first half
    // of the emoji, and a path cut at the other half would read "games/", so a recursive remove
    // would take the whole folder. Lone halves are then tried in a name, in data, in op, within an
    // array, in a JSON text and in a key; the listing after them shows no entry added or lost at
    // the top. In the last refusal, 1001 references to one array of 1000 numbers make 1,001,000
    // values once each is followed.
    const std::vector<PageCase> cases = {
        // Lone surrogates anywhere refuse the whole request; nothing is cut short.
        {"path cut inside an emoji", R"({op: "remove", path: "games/" + "\ud83c\udfc6 Cup final".slice(1), recursive: true})",
         fails(bad)},
        {"lone surrogate in a written name", R"({op: "write", path: "w\ud800x.json", base64: "QUJD"})", fails(bad)},
        {"lone surrogate in base64", R"({op: "write", path: "ok.bin", base64: "QUJD\ud800QUJD"})", fails(bad)},
        {"lone surrogate in op", R"({op: "stat\udc00"})", fails(bad)},
        {"lone surrogate in an argument list", R"({op: "run", tool: "ffprobe", args: ["-i", "x\ud800"]})",
         fails(bad)},
        {"lone surrogate in a JSON text", R"({op: "remoteState", json: '{"clip":"\ud800"}'})", fails(bad)},
        {"lone surrogate in a key", R"({op: "stat", ["path\ud800"]: "games"})", fails(bad)},
        {"nothing was removed or written", R"({op: "list"})",
         isUnordered(Json::array({entry("app", "directory"), entry("morvane", "file"), entry("tools", "directory"),
                                  entry("games", "directory"), entry("names", "directory"), entry("pipe", "file"),
                                  entry("zero", "file"), entry("sock", "file")}))},
        {"surrogate pairs are ordinary text", R"({op: "write", path: "\ud83c\udfc6.json", base64: "QUJD"})", is(true)},
        {"the pair's file", R"({op: "read", path: "🏆.json"})", is("QUJD")},

        // A name that is not UTF-8 is left out of the listing.
        {"listing without the Latin-1 name", R"({op: "list", path: "names"})",
         is(Json::array({entry("ok.json", "file")}))},

        // FIFOs, devices and sockets are refused at once, and the queue goes on.
        {"read of a FIFO", R"({op: "read", path: "pipe"})", notRegular("couldn't read", "pipe", "a FIFO")},
        {"the next request is answered", R"({op: "stat", path: "pipe"})", is({{"kind", "file"}, {"size", 0}})},
        {"copy of a FIFO", R"({op: "copy", from: "pipe", to: "pipe-copy"})",
         notRegular("couldn't copy", "pipe", "a FIFO")},
        {"read of /dev/zero through a link", R"({op: "read", path: "zero"})",
         notRegular("couldn't read", "zero", "a device")},
        {"copy of /dev/zero through a link", R"({op: "copy", from: "zero", to: "zero-copy"})",
         notRegular("couldn't copy", "zero", "a device")},
        {"read of a socket", R"({op: "read", path: "sock"})", notRegular("couldn't read", "sock", "a socket")},
        {"copy of a socket", R"({op: "copy", from: "sock", to: "sock-copy"})",
         notRegular("couldn't copy", "sock", "a socket")},
        {"no copy was made", R"({op: "stat", path: "zero-copy"})", fails("NotFoundError: zero-copy not found")},

        // A request holding more than a million values is refused, not walked: here one array
        // of a thousand numbers shared a thousand times, which costs the page nothing to send.
        {"a million values", R"((() => { const a = new Array(1000).fill(7); return {op: "stat", x: new Array(1001).fill(a)}; })())",
         fails(bad)},
        {"answered after the refusals", R"({op: "stat", path: "games/a.json"})", is({{"kind", "file"}, {"size", 15}})},
    };
    std::string requests = "const requests = [\n";
    // Each request is wrapped in a function so it is built when its turn comes; the parentheses
    // around it make the braces an object literal and not the function's body.
    for (const auto& c : cases) requests += "() => (" + c.request + "),\n";
    requests += "];\n";
    // The page removes every entry it was shown: the folder and its hidden entry stay.
    std::string script = std::string(kBridgeHelpers) + requests + R"js(
        const results = [];
        for (const request of requests) results.push(await outcome(pxfs(request())));
        const listed = await pxfs({op: "list", path: "names"});
        for (const [name] of listed) await pxfs({op: "remove", path: "names/" + name, recursive: true});
        const afterRemoving = await outcome(pxfs({op: "stat", path: "names"}));
        return {results, afterRemoving};
    )js";
    HostRun run = library.run(script);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);
    const Json& results = result["results"];
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string problem = mismatch(cases[i].expect, results[i]);
        if (!problem.empty())
            ADD_FAILURE() << "case \"" << cases[i].name << "\" " << cases[i].request << ": " << problem << ", got "
                          << results[i].dump();
    }
    EXPECT_EQ(result["afterRemoving"]["value"]["kind"], "directory") << result["afterRemoving"].dump();
    EXPECT_EQ(readFile(root / "names/caf\xe9.json"), "latin-1");
    EXPECT_FALSE(fs::exists(root / "names/ok.json"));
    EXPECT_EQ(readFile(root / "games/a.json"), kScore);
    EXPECT_FALSE(fs::exists(root / "w"));
    EXPECT_FALSE(fs::exists(root / "ok.bin"));
    // The host said which name it left out.
    EXPECT_NE(run.err.find("caf\\351.json"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morvane::e2e
