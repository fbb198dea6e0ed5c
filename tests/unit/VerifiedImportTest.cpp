// The verified import with real files: hashes as xxhsum prints them, copies corrupted between
// the copy and the read-back, the inbox's ASC MHL history (judged by the reference tool) and
// skipping copies already recorded.

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/ContentHash.h"
#include "files/FSError.h"
#include "files/FileCopy.h"
#include "jobs/AddJob.h"
#include "jobs/ImportHistory.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Makes repeatable pseudo-random content: the tag is hashed into a 32-bit seed, and a linear
// congruential generator runs on from it. The same tag and size always give the same bytes, so
// tests can call this again instead of keeping the content. A shorter result is a prefix of a
// longer one with the same tag.
std::string bytesFor(const std::string& tag, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u;
    for (char c : tag) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator, taken modulo a power of
        // two, repeat after very short periods.
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The result of a child process. The code stays -1 when the program could not be started or was
// ended by a signal, so it never looks like success; in the first case the output holds the
// reason.
struct ToolRun {
    int code = -1;
    std::string output;
};

// Runs argv (no shell) and returns its exit code and its output and errors together.
ToolRun run(const std::vector<std::string>& argv) {
    // The argument vector borrows the strings in argv and must end with a null pointer. The
    // pointers stay valid because the spawn is synchronous and argv outlives it.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char* out = nullptr;
    char* err = nullptr;
    int status = 0;
    GError* error = nullptr;
    ToolRun result;
    // The search-path flag lets callers give a bare name such as "sh" or "xxhsum", while a name
    // with a slash is used as it stands.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                      &error)) {
        result.output = error->message;
        g_error_free(error);
        return result;
    }
    // Errors come after the whole of the standard output, not interleaved with it as a terminal
    // would show them.
    result.output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
    g_free(out);
    g_free(err);
    // The wait status is not the exit code: it has to be decoded, and only when the process ended
    // normally.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Gives the 128-bit XXH3 hash as the independent xxhsum program computes it, cutting its line at
// the first space to drop the file name. A failure is returned as text, so a comparison with a
// real hash fails and shows why.
std::string xxhsum(const fs::path& file) {
    ToolRun result = run({"xxhsum", "-H2", file.string()});
    if (result.code != 0) return "xxhsum failed: " + result.output;
    return result.output.substr(0, result.output.find(' '));
}

// Lists one folder, without descending, as a sorted set, so comparisons don't depend on directory
// order. A folder that doesn't exist makes the iterator throw, which fails the test.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Runs an import on the calling thread with a job of its own and returns that job's final state.
// Failures are read from the snapshot's "error" key, so callers have to check it; the hook gets
// each copy's path before its read-back.
Value importInto(const std::vector<fs::path>& files, const fs::path& inbox, ImportOptions options = {},
                 const ReadBackHook& hook = {}) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.string());
    AddJob job;
    importFiles(paths, inbox.string(), job, options, hook);
    return job.snapshot();
}

// Flips the byte at the middle of the file at path, in place.
void flipByte(const std::string& path) {
    // Opening for both reading and writing keeps the content; opening for writing alone would
    // empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    // Integer division: a 300000-byte file has the byte at offset 150000 changed. The file must
    // not be empty, as there would be no byte to read.
    const auto middle = file.tellg() / 2;
    file.seekg(middle);
    char byte = 0;
    file.get(byte);
    // Reading moved the position one byte on, so it is set back to overwrite the same byte. A file
    // stream also needs a seek between a read and a write.
    file.seekp(middle);
    file.put(static_cast<char>(byte ^ 0x01));
}

TEST(ContentHash, MatchesXxhsum) {
    TempDir tmp;
    // The sizes run from an empty file to 1048579 bytes, and apart from 0 none is a multiple of
    // the 1000-byte pieces used below.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{240}, std::size_t{4095},
                             std::size_t{(1 << 20) + 3}}) {
        SCOPED_TRACE(size);
        const std::string bytes = bytesFor("hash" + std::to_string(size), size);
        writeFile(tmp / "f", bytes);
        ContentHash whole;
        whole.update(bytes.data(), bytes.size());
        // Fed in uneven pieces, the same.
        ContentHash pieces;
        // For 4095 bytes this makes four pieces of 1000 and one of 95. For size 0 the loop never
        // runs, so a hash that was never updated must equal one updated with no bytes.
        for (std::size_t at = 0; at < size; at += 1000) pieces.update(bytes.data() + at, std::min<std::size_t>(1000, size - at));
        EXPECT_EQ(whole.hex(), xxhsum(tmp / "f"));
        EXPECT_EQ(pieces.hex(), whole.hex());
        EXPECT_EQ(whole.hex().size(), 32u);
    }
}

// The expected ids are fixed strings, so this runs even where the reference tool can't be
// installed. The history's chain depends on c4Id, as the generation test below shows.
TEST(ImportHistory, C4IdsAreThoseOfTheReferenceTool) {
    EXPECT_EQ(c4Id(""), "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT");
    EXPECT_EQ(c4Id("abc"),
              "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZp");
}

TEST(VerifiedCopy, ACopyChangedBeforeItsReadBackFailsAndIsRemoved) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(const std::string& path);
    };
    // The three ways to differ need different checks. The grown file still begins with all 300000
    // right bytes, so a read-back that stopped at the expected length would accept it.
    const Case cases[] = {
        {"one byte flipped", [](const std::string& path) { flipByte(path); }},
        {"cut short", [](const std::string& path) { fs::resize_file(path, 1000); }},
        {"grown", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        writeFile(tmp / "src.mov", bytesFor("src", 300000));
        fs::create_directories(tmp / "dst");
        CopyOptions options{64 << 10};
        options.verify = true;
        // Shows that the hook really ran; without it, a failure from some other cause could pass
        // for a detected change.
        bool called = false;
        options.beforeReadBack = [&](const std::string& path) {
            called = true;
            c.spoil(path);
        };
        {
            // The inner scope ends the FileCopy's life before the folder is inspected, so the
            // check below also covers whatever its destructor cleans up.
            FileCopy copy((tmp / "src.mov").string(), (tmp / "dst/out.mov").string(), options);
            try {
                copy.copy();
                ADD_FAILURE() << "verified";
            } catch (const CopyError& e) {
                // The step matters as much as the exception: an error while reading or writing
                // would also be a CopyError, but would prove nothing about the read-back.
                EXPECT_EQ(e.step(), CopyStep::verify) << e.what();
            }
        }
        EXPECT_TRUE(called);
        EXPECT_TRUE(fs::is_empty(tmp / "dst")) << "the temporary is removed";
    }
}

TEST(VerifiedCopy, HashesTheSourceAndReportsCopiedAndCheckedPerBlock) {
    TempDir tmp;
    constexpr std::size_t kBlock = 64 << 10;
    // Ten full blocks and 17 bytes, 655377 in all, so the last block is a short one.
    const std::string bytes = bytesFor("blocks", 10 * kBlock + 17);
    writeFile(tmp / "src.mov", bytes);
    fs::create_directories(tmp / "dst");
    CopyOptions options{kBlock};
    options.verify = true;
    std::vector<std::int64_t> copied;
    std::vector<std::int64_t> checked;
    FileCopy copy((tmp / "src.mov").string(), (tmp / "dst/out.mov").string(), options);
    // The first callback gets bytes copied and the second bytes checked. Both receive the size of
    // one step, not a running total, which is why the loop below adds them up.
    EXPECT_EQ(copy.copy([&](std::int64_t n) { copied.push_back(n); }, [&](std::int64_t n) { checked.push_back(n); }),
              static_cast<std::int64_t>(bytes.size()));
    // The content gets its final name only here, after the verified copy has succeeded; the file
    // is read under that name below.
    ASSERT_TRUE(copy.publish((tmp / "dst/out.mov").string(), false));
    EXPECT_EQ(copy.sourceHash(), xxhsum(tmp / "src.mov"));
    EXPECT_EQ(readFile(tmp / "dst/out.mov"), bytes);
    for (const auto* reports : {&copied, &checked}) {
        std::int64_t sum = 0;
        for (std::int64_t n : *reports) {
            EXPECT_LE(n, static_cast<std::int64_t>(kBlock));
            sum += n;
        }
        EXPECT_EQ(sum, static_cast<std::int64_t>(bytes.size()));
        // With no report above 65536 bytes, 655377 bytes need at least 11. More are allowed, since
        // a read may return less than a block.
        EXPECT_GE(reports->size(), 11u);
    }
}

TEST(VerifiedCopy, ASourceWrittenDuringTheCopyFailsEvenAtTheSameSize) {
    TempDir tmp;
    const fs::path source = tmp / "src/clip.mov";
    writeFile(source, bytesFor("before", 8 * 4096));
    fs::create_directories(tmp / "video");
    bool changed = false;
    try {
        // The progress callback is used as a way to act in the middle of the copy: it rewrites the
        // source after the first reported bytes.
        importFile(source.string(), (tmp / "video").string(), [&](std::int64_t) {
            // Progress can be reported many times for these 32768 bytes; the flag limits the
            // rewrite to the first.
            if (changed) return;
            changed = true;
            // Same size, other bytes, a later modification time.
            struct stat before {};
            ::stat(source.c_str(), &before);
            // The old times must be read before this write, which replaces the modification time.
            writeFile(source, bytesFor("after", 8 * 4096));
            // Setting the time explicitly makes the change visible even where the clock or file
            // system is too coarse to separate two quick writes. Two whole seconds stay later even
            // with the nanoseconds dropped: 10.9 becomes 12.0. The access time is put back as it
            // was.
            const struct timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 2, 0}};
            ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        }, 4096);
        ADD_FAILURE() << "imported";
    } catch (const FSError& e) {
        EXPECT_EQ(e.message(), "Error: clip.mov changed while it was copied");
    }
    EXPECT_TRUE(fs::is_empty(tmp / "video"));
}

// Three files of different sizes go in and the second is spoiled, so one run shows the state of a
// file before the failure, the failing one and one never reached. The sizes make the byte counts
// tell which files were counted.
TEST(VerifiedImport, AMismatchNamesTheFileRemovesItsCopyAndStopsTheRest) {
    TempDir tmp;
    writeFile(tmp / "src/a.mov", bytesFor("a", 5000));
    writeFile(tmp / "src/b.mov", bytesFor("b", 6000));
    writeFile(tmp / "src/c.mov", bytesFor("c", 7000));
    const fs::path inbox = tmp / "lib/incoming";
    int copies = 0;
    Value snapshot = importInto({tmp / "src/a.mov", tmp / "src/b.mov", tmp / "src/c.mov"}, inbox, {},
                                [&](const std::string& path) {
                                    // The hook runs once for each copy, in the order of the files,
                                    // so the count picks out b.mov and afterwards shows how many
                                    // copies were begun.
                                    if (++copies == 2) flipByte(path);
                                });
    EXPECT_EQ(copies, 2) << "c.mov is never started";
    EXPECT_EQ(snapshot["error"], "Error: b.mov did not read back as it was written (not imported: c.mov)");
    EXPECT_EQ(snapshot["names"], (Value{"a.mov"}));
    EXPECT_EQ(snapshot["notImported"], (Value{"c.mov"}));
    EXPECT_EQ(snapshot["checked"], 5000) << "b.mov's bytes were read back but not verified";
    EXPECT_EQ(namesIn(inbox / "video"), (std::set<std::string>{"a.mov"}));
    // What was imported is recorded all the same.
    std::vector<RecordedFile> recorded = readHistory(inbox.string());
    // The history must hold a.mov alone: neither the copy that failed nor the file never started
    // may be recorded.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, "video/a.mov");
    EXPECT_EQ(recorded[0].xxh128, xxhsum(tmp / "src/a.mov"));
}

TEST(ImportHistory, EachImportThatCopiesAppendsOneGeneration) {
    TempDir tmp;
    // The folder's name becomes part of the generation file names, and its characters &, < and >
    // have special meaning in XML, so this also tests that the history can still be read back with
    // them.
    const fs::path inbox = tmp / "lib/Matches & <Cup>";
    writeFile(tmp / "src/a.mov", bytesFor("a", 1000));
    writeFile(tmp / "src/n.xml", bytesFor("n", 10));
    Value first = importInto({tmp / "src/a.mov", tmp / "src/n.xml"}, inbox);
    ASSERT_FALSE(first.contains("error")) << first.dump();
    // The same source again, without skipCopies: it is copied a second time under the free name "a
    // 2.mov" rather than skipped or written over the first.
    Value second = importInto({tmp / "src/a.mov"}, inbox);
    ASSERT_FALSE(second.contains("error")) << second.dump();
    Value nothing = importInto({}, inbox);
    ASSERT_FALSE(nothing.contains("error")) << nothing.dump();

    // The set is sorted and the names start with a zero-padded number, so the lists below come out
    // in generation order.
    std::set<std::string> files = namesIn(inbox / "ascmhl");
    std::vector<std::string> lists;
    for (const std::string& name : files)
        if (name.ends_with(".mhl")) lists.push_back(name);
    ASSERT_EQ(lists.size(), 2u) << "an import that copies nothing adds no generation";
    EXPECT_TRUE(lists[0].starts_with("0001_Matches & <Cup>_")) << lists[0];
    EXPECT_TRUE(lists[1].starts_with("0002_Matches & <Cup>_")) << lists[1];
    EXPECT_TRUE(files.contains("ascmhl_chain.xml"));
    const std::string chain = readFile(inbox / "ascmhl/ascmhl_chain.xml");
    // The chain holds the C4 id of each list file's exact bytes, which ties every generation to
    // its content: changing a list later no longer matches the chain.
    for (const std::string& list : lists)
        EXPECT_NE(chain.find("<c4>" + c4Id(readFile(inbox / "ascmhl" / list)) + "</c4>"), std::string::npos) << chain;

    std::vector<RecordedFile> recorded = readHistory(inbox.string());
    // Two entries from the first generation and one from the second, oldest first. Paths are
    // relative to the inbox and include the subfolder chosen for the kind of file.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].path, "video/a.mov");
    EXPECT_EQ(recorded[1].path, "xml-mirror/n.xml");
    EXPECT_EQ(recorded[2].path, "video/a 2.mov");
    EXPECT_EQ(recorded[1].size, 10);
    EXPECT_EQ(recorded[2].xxh128, xxhsum(inbox / "video/a 2.mov"));
}

// The reference tool, installed into the build folder on first use; nothing when it cannot be.
std::optional<std::string> ascmhlTool() {
    // A function-local static is initialised once, so the setup script runs at most once per
    // process and a failed setup is remembered too, not tried again by the next caller.
    static std::optional<std::string> tool = []() -> std::optional<std::string> {
        ToolRun setup = run({"sh", MORVANE_ASCMHL_SETUP, MORVANE_ASCMHL_VENV, MORVANE_ASCMHL_WHEEL});
        if (setup.code != 0) {
            std::fprintf(stderr, "ASC MHL tool not installed: %s\n", setup.output.c_str());
            return std::nullopt;
        }
        // This is a folder prefix ending in a slash, not a program: callers append "ascmhl" or
        // "ascmhl-debug".
        return std::string(MORVANE_ASCMHL_VENV) + "/bin/";
    }();
    return tool;
}

TEST(ImportHistory, TheReferenceToolVerifiesItAndSeesAFlippedByte) {
    std::optional<std::string> tool = ascmhlTool();
    if (!tool) GTEST_SKIP() << "the ASC MHL reference tool could not be installed (see the output above)";
    TempDir tmp;
    const fs::path inbox = tmp / "lib/incoming";
    // Each round adds one generation, and the tool verifies after each, so a break in the history
    // shows at the import that caused it.
    for (int round = 0; round < 3; ++round) {
        const std::string tag = "clip" + std::to_string(round);
        writeFile(tmp / ("src/" + tag + ".mov"), bytesFor(tag, 70000 + round));
        // These two names come back each round with other content, so the inbox gets "same.mp4",
        // "same 2.mp4" and "same 3.mp4", and the history has to record the names given in the
        // inbox, not those of the sources.
        writeFile(tmp / "src/same.mp4", bytesFor(tag, 3000));
        writeFile(tmp / "src/notes.xml", bytesFor(tag, 100));
        Value snapshot = importInto({tmp / ("src/" + tag + ".mov"), tmp / "src/same.mp4", tmp / "src/notes.xml"}, inbox);
        ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
        ToolRun verify = run({*tool + "ascmhl-debug", "verify", inbox.string()});
        EXPECT_EQ(verify.code, 0) << "after import " << round + 1 << ":\n" << verify.output;
    }
    ToolRun diff = run({*tool + "ascmhl", "diff", inbox.string()});
    EXPECT_EQ(diff.code, 0) << diff.output;
    EXPECT_EQ(diff.output.find("missing"), std::string::npos) << diff.output;
    EXPECT_EQ(diff.output.find("new"), std::string::npos) << diff.output;

    // The tool takes the history up as its own and adds a generation after ours.
    TempDir other;
    // The tool writes into the history it extends, so it works on a copy; the inbox itself stays
    // as the imports left it for the last check.
    fs::copy(inbox, other / "incoming", fs::copy_options::recursive);
    ToolRun create = run({*tool + "ascmhl", "create", "-h", "xxh128", (other / "incoming").string()});
    EXPECT_EQ(create.code, 0) << create.output;
    // The three imports made generations 0001 to 0003, so the tool's own must be 0004 if it
    // accepted them as its history.
    EXPECT_TRUE(std::any_of(fs::directory_iterator(other / "incoming/ascmhl"), fs::directory_iterator(),
                            [](const auto& e) { return e.path().filename().string().starts_with("0004_"); }));

    // The damage comes last because every check above needs an intact inbox. This is the second
    // round's copy, so an entry from a middle generation must be the one found.
    flipByte((inbox / "video/same 2.mp4").string());
    ToolRun broken = run({*tool + "ascmhl-debug", "verify", inbox.string()});
    EXPECT_NE(broken.code, 0) << broken.output;
    EXPECT_NE(broken.output.find("same 2.mp4"), std::string::npos) << broken.output;
}

TEST(SkipCopies, ContentAlreadyRecordedAndPresentIsSkipped) {
    struct Case {
        const char* what;
        bool skipCopies;
        std::string name;     // the second import's file under src2/
        std::string content;  // its content's tag
        bool deleteFirst;     // the first import's copy is removed from the inbox before
        // These are arrays even with one name: a braced name makes a one-element array, and the
        // test appends to a copy of it.
        Value names;          // the second import's "names"
        Value duplicates;     // and "duplicates"
    };
    // The first import always records clip.mov with content "one". Content decides, not the name:
    // "one" as renamed.mov is skipped, while "two" as clip.mov is copied as "clip 2.mov". Being
    // recorded is not enough either: with the copy deleted, "one" is imported again and gets its
    // old name back.
    const std::vector<Case> cases = {
        {"same content, other name", true, "renamed.mov", "one", false, Value::array(), {"renamed.mov"}},
        {"same name, other content", true, "clip.mov", "two", false, {"clip 2.mov"}, Value::array()},
        {"recorded but deleted", true, "clip.mov", "one", true, {"clip.mov"}, Value::array()},
        {"without skipCopies", false, "clip.mov", "one", false, {"clip 2.mov"}, Value::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path inbox = tmp / "in";
        writeFile(tmp / "src1/clip.mov", bytesFor("one", 9000));
        writeFile(tmp / "src1/other.mov", bytesFor("other", 9000));  // same size, other content
        ASSERT_FALSE(importInto({tmp / "src1/clip.mov", tmp / "src1/other.mov"}, inbox).contains("error"));
        if (c.deleteFirst) fs::remove(inbox / "video/clip.mov");

        writeFile(tmp / "src2" / c.name, bytesFor(c.content, 9000));
        // A second file that is new in every case shows that a skipped file doesn't end the
        // import.
        writeFile(tmp / "src2/new.mov", bytesFor("new", 500));
        ImportOptions options;
        options.skipCopies = c.skipCopies;
        std::vector<ImportedFile> told;
        // The callback collects into a local vector by reference, which is fine because the import
        // finishes before importInto returns.
        options.fileDone = [&](const ImportedFile& file) { told.push_back(file); };
        Value snapshot = importInto({tmp / "src2" / c.name, tmp / "src2/new.mov"}, inbox, options);
        ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
        // A copy, since the table is constant. new.mov comes second in the import, so its name is
        // always last.
        Value names = c.names;
        names.push_back("new.mov");
        EXPECT_EQ(snapshot["names"], names);
        EXPECT_EQ(snapshot["duplicates"], c.duplicates);
        // A skipped file counts in none of the totals: 9000 + 500 bytes when both are copied, only
        // 500 when the first is a duplicate. Progress can thus still reach its total.
        const std::int64_t copied = c.duplicates.empty() ? 9500 : 500;
        EXPECT_EQ(snapshot["total"], copied);
        EXPECT_EQ(snapshot["copied"], copied);
        EXPECT_EQ(snapshot["checked"], copied);
        EXPECT_EQ(snapshot["hashes"].size(), names.size());
        ASSERT_EQ(told.size(), 2u);
        // The callback runs for skipped files as well, in import order. A duplicate is reported
        // with an empty name, because it received none in the inbox.
        EXPECT_EQ(told[0].duplicate, !c.duplicates.empty());
        EXPECT_EQ(told[0].name, c.duplicates.empty() ? names[0].get<std::string>() : "");
        EXPECT_EQ(told[1].name, "new.mov");
        for (const auto& name : names) EXPECT_TRUE(fs::exists(inbox / "video" / name.get<std::string>()));
    }
}

// The counterpart of the deleted-file case above: there the same content gets its recorded name
// back, here other content must not. Both files have 100 bytes, so the size can't tell them apart.
TEST(SkipCopies, ARecordedNameIsNotReusedForOtherContent) {
    TempDir tmp;
    const fs::path inbox = tmp / "in";
    writeFile(tmp / "a/clip.mov", bytesFor("first", 100));
    writeFile(tmp / "b/clip.mov", bytesFor("second", 100));
    ASSERT_FALSE(importInto({tmp / "a/clip.mov"}, inbox).contains("error"));
    // With the file gone the name is free on disk; only the history still holds it.
    fs::remove(inbox / "video/clip.mov");
    Value snapshot = importInto({tmp / "b/clip.mov"}, inbox);
    EXPECT_EQ(snapshot["names"], (Value{"clip 2.mov"})) << "video/clip.mov keeps the content the history gives it";
}

TEST(SkipCopies, ARecordedPathOutsideTheInboxCountsForNothing) {
    TempDir tmp;
    const fs::path inbox = tmp / "lib/in";
    writeFile(tmp / "lib/secret.mov", bytesFor("x", 100));
    writeFile(tmp / "src/x.mov", bytesFor("x", 100));
    fs::create_directories(inbox);
    // From lib/in this path leads to lib/secret.mov, which exists and has the recorded size and
    // hash. Everything matches except where it lies, so only a check of the path can keep x.mov
    // from being skipped as a duplicate.
    HistoryEntry outside{"../secret.mov", 100, {}, xxhsum(tmp / "src/x.mov")};
    // The entry is written straight into the history, since an import records only files it placed
    // inside the inbox.
    appendToHistory(inbox.string(), {outside});
    ImportOptions options;
    options.skipCopies = true;
    Value snapshot = importInto({tmp / "src/x.mov"}, inbox, options);
    EXPECT_FALSE(snapshot.contains("error")) << snapshot.dump();
    EXPECT_EQ(snapshot["names"], (Value{"x.mov"}));
    EXPECT_EQ(snapshot["duplicates"], Value::array());
}

TEST(ImportHistory, AHistoryThatIsNotValidIsReportedAndLeftAsItIs) {
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& history);
        const char* reason;  // in the error; empty: the history is valid and grows
    };
    const Case cases[] = {
        {"a foreign file beside it", [](const fs::path& h) { writeFile(h / "notes.txt", "mine"); }, ""},
        {"a generation changed",
         [](const fs::path& h) {
             // The added space leaves the list well-formed XML, so parsing can't reveal it; only
             // the C4 id in the chain no longer fits.
             for (const auto& e : fs::directory_iterator(h))
                 if (e.path().extension() == ".mhl") writeFile(e.path(), readFile(e.path()) + " ");
         },
         "has changed"},
        {"the chain not XML", [](const fs::path& h) { writeFile(h / "ascmhl_chain.xml", "<ascmhldirectory><oops"); },
         "ascmhl_chain.xml is not a chain"},
        {"the chain missing", [](const fs::path& h) { fs::remove(h / "ascmhl_chain.xml"); },
         "ascmhl_chain.xml is missing"},
        {"a generation not XML", [](const fs::path& h) { writeFile(h / "0007_x_y.mhl", "not xml <"); },
         "0007_x_y.mhl is not a hash list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path inbox = tmp / "in";
        writeFile(tmp / "src/a.mov", bytesFor("a", 100));
        writeFile(tmp / "src/b.mov", bytesFor("b", 200));
        ASSERT_FALSE(importInto({tmp / "src/a.mov"}, inbox).contains("error"));
        c.spoil(inbox / "ascmhl");
        // Taken after the spoiling, so the later comparison is with the damaged history: the
        // import must neither repair it nor add to it.
        std::map<std::string, std::string> before;
        for (const auto& e : fs::directory_iterator(inbox / "ascmhl")) before[e.path().filename()] = readFile(e.path());

        Value snapshot;
        ImportOptions skip;
        // Finding duplicates needs the recorded files, so this also checks that a damaged history
        // doesn't keep a new file from being imported.
        skip.skipCopies = true;
        // A bad history has to be reported in the snapshot, beside the names of the files that
        // were imported, and not as an exception that would lose them.
        ASSERT_NO_THROW(snapshot = importInto({tmp / "src/b.mov"}, inbox, skip));
        EXPECT_EQ(snapshot["names"], (Value{"b.mov"}));
        EXPECT_EQ(readFile(inbox / "video/b.mov"), bytesFor("b", 200)) << "the copy is kept";
        EXPECT_EQ(snapshot["checked"], 200);
        std::map<std::string, std::string> after;
        for (const auto& e : fs::directory_iterator(inbox / "ascmhl")) after[e.path().filename()] = readFile(e.path());
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(snapshot.contains("error")) << snapshot.dump();
            // One entry for a.mov and one for b.mov: an unrelated file in the folder is ignored
            // and the history grows as usual.
            EXPECT_EQ(readHistory(inbox.string()).size(), 2u);
        } else {
            ASSERT_TRUE(snapshot.contains("error"));
            const std::string error = snapshot["error"];
            EXPECT_TRUE(error.starts_with("Error: the files were imported and verified, but the inbox's history "
                                          "(ascmhl) is not valid"))
                << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            // The maps compare file names and full contents, so a new generation, a rewritten
            // chain or a removed file would each make them differ.
            EXPECT_EQ(after, before) << "the history is left as it was";
        }
    }
}

}  // namespace
}  // namespace morvane
