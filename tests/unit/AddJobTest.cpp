// The import's copy with real files: where files land, their free names, progress, failures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FSError.h"
#include "jobs/AddJob.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runningAsRoot;
using test::TempDir;
using test::writeFile;

// Distinct contents per name, so a file that ends up under the wrong name shows.
std::string contentsFor(const std::string& tag, std::size_t size) {
    // The bytes follow from tag and size alone, so a test can call this again after an import to
    // rebuild what it wrote.
    std::string bytes(size, '\0');
    // Only the tag's length and first character enter the sum. "clip" starts at 4 * 7 + 99 = 127
    // and goes on with 158, while "xml" starts at 3 * 7 + 120 = 141. The hashes written out in the
    // tests below depend on this formula, so a change here means new hashes there.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + tag.size() * 7 + tag[0]) & 0xFF);
    return bytes;
}

// Every name in folder, hidden ones included.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    // The iterator does not go into subfolders, and it throws when folder is missing, which fails
    // the calling test. The set makes the order of the directory entries irrelevant.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The snapshot is taken after importFiles has returned, so callers see the final state and need
// not wait or poll.
Value runImport(const std::vector<fs::path>& files, const fs::path& inbox) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.string());
    // Each call gets its own record, so a second import into the same inbox reports only its own
    // names.
    AddJob job;
    importFiles(paths, inbox.string(), job);
    return job.snapshot();
}

// The answer comes from the text of the path; the listed files are not created first.
TEST(Addable, TheExtensionInAnyCaseIsTheWholeTest) {
    struct Case {
        const char* path;
        bool addable;
        bool video;
    };
    // The last dot of the last component decides: "clip.txt.mov" is a video, "clip.mov.txt" is
    // not, and the dot in "/x.mov/clip" belongs to a folder. A name that is only ".mov" has no
    // extension. "/videos.mov/" passes despite its slash, so leaving out real folders is a
    // separate step of the import.
    const Case cases[] = {
        {"/a/clip.mov", true, true},   {"/a/Match.MOV", true, true},  {"b.mp4", true, true},
        {"/x/c.M4v", true, true},      {"/x/clip.xml", true, false},  {"/x/CLIP.XML", true, false},
        {"/x/notes.txt", false, false}, {"/x/mov", false, false},     {"/x/.mov", false, false},
        {"/x/clip.mov.txt", false, false}, {"/x/clip.txt.mov", true, true}, {"/videos.mov/", true, true},
        {"/x/clip.", false, false},    {"/x.mov/clip", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isAddable(c.path), c.addable);
        EXPECT_EQ(isVideoFile(c.path), c.video);
    }
}

TEST(AddJobRecord, SnapshotHasAnErrorKeyOnlyAfterAFailure) {
    AddJob job;
    // Comparing the whole object also proves that keys are absent: an "error" or "notImported" key
    // would break the equality.
    const Value empty = {{"done", false},        {"copied", 0},          {"total", 0},
                         {"checked", 0},         {"names", Value::array()}, {"hashes", Value::object()},
                         {"duplicates", Value::array()}};
    EXPECT_EQ(job.snapshot(), empty);
    job.setTotal(30);
    // Calls to add accumulate: 10 here and 20 below make the 30 under "copied", while "checked"
    // has its own count and stays at 10.
    job.add(10);
    job.check(10);
    job.added("a.mov", "0123456789abcdef0123456789abcdef");
    job.add(20);
    // A duplicate goes into its own list and gets no entry under "names" or "hashes".
    job.duplicate("b.mov");
    Value expected = {{"done", false},
                      {"copied", 30},
                      {"total", 30},
                      {"checked", 10},
                      {"names", {"a.mov"}},
                      {"hashes", {{"a.mov", "0123456789abcdef0123456789abcdef"}}},
                      {"duplicates", {"b.mov"}}};
    EXPECT_EQ(job.snapshot(), expected);
    // Finishing with a text sets "done" and adds "error"; the counts and lists gathered so far
    // must survive unchanged.
    job.finish("Error: broken");
    expected["done"] = true;
    expected["error"] = "Error: broken";
    EXPECT_EQ(job.snapshot(), expected);
}

// One import with a video, an XML file and an empty video covers both target folders and the
// zero-byte case.
TEST(Import, VideosAndXmlLandInTheirFoldersIdentical) {
    TempDir tmp;
    const auto clip = contentsFor("clip", 10);
    const auto xml = contentsFor("xml", 20);
    writeFile(tmp / "src/clip.mov", clip);
    writeFile(tmp / "src/clip.xml", xml);
    writeFile(tmp / "src/empty.m4v", "");
    // Neither lib nor incoming exists yet, so the import has to create the whole chain of folders.
    const fs::path inbox = tmp / "lib/incoming";

    Value snapshot = runImport({tmp / "src/clip.mov", tmp / "src/clip.xml", tmp / "src/empty.m4v"}, inbox);

    // The sizes 10, 20 and 0 add up to 30 for "copied", "total" and "checked" alike. The empty
    // file adds nothing to the counts but still has a name and a hash.
    EXPECT_EQ(snapshot, (Value{{"done", true},
                               {"copied", 30},
                               {"total", 30},
                               {"checked", 30},
                               {"names", {"clip.mov", "clip.xml", "empty.m4v"}},
                               {"hashes",
                                {{"clip.mov", "513419ee493727e0fdb8b07c556d5984"},
                                 {"clip.xml", "ae2a135f545eed2de8b9163d3a600ebe"},
                                 {"empty.m4v", "99aa06d3014798d86001c324468d497f"}}},
                               {"duplicates", Value::array()}}));
    EXPECT_EQ(readFile(inbox / "video/clip.mov"), clip);
    EXPECT_EQ(readFile(inbox / "xml-mirror/clip.xml"), xml);
    EXPECT_EQ(readFile(inbox / "video/empty.m4v"), "");
    // Nothing else: no temporaries left, and the originals are where they were.
    EXPECT_EQ(namesIn(inbox), (std::set<std::string>{"ascmhl", "video", "xml-mirror"}));
    EXPECT_EQ(namesIn(inbox / "video"), (std::set<std::string>{"clip.mov", "empty.m4v"}));
    EXPECT_EQ(namesIn(inbox / "xml-mirror"), (std::set<std::string>{"clip.xml"}));
    EXPECT_EQ(readFile(tmp / "src/clip.mov"), clip);
    EXPECT_EQ(readFile(tmp / "src/clip.xml"), xml);
}

// A free name is found by putting a number before the extension, starting at 2 and keeping the
// extension's case.
TEST(Import, TakenNamesAreNeverReplaced) {
    struct Case {
        const char* what;
        // A trailing slash stands for a folder; other entries become files.
        std::vector<std::string> existing;             // already in inbox/video or xml-mirror
        std::vector<std::vector<std::string>> imports;  // each import: source paths under src/
        std::vector<std::string> names;                 // every name imported, in order
    };
    // With "clip.mov" and "clip 2.mov" taken, the search goes on to "clip 3.mov". A folder called
    // clip.mov blocks the name just as a file does, and names used earlier in the same import
    // count as taken too.
    const std::vector<Case> cases = {
        {"the same file three times", {}, {{"a/clip.mov"}, {"a/clip.mov"}, {"a/clip.mov"}},
         {"clip.mov", "clip 2.mov", "clip 3.mov"}},
        {"upper-case extension", {}, {{"a/CLIP.MOV"}, {"a/CLIP.MOV"}}, {"CLIP.MOV", "CLIP 2.MOV"}},
        {"two of one name in one import", {}, {{"a/clip.mov", "b/clip.mov"}}, {"clip.mov", "clip 2.mov"}},
        {"numbers already taken", {"video/clip.mov", "video/clip 2.mov"}, {{"a/clip.mov"}}, {"clip 3.mov"}},
        {"a folder holds the name", {"video/clip.mov/"}, {{"a/clip.mov"}}, {"clip 2.mov"}},
        {"xml beside xml", {"xml-mirror/clip.XML"}, {{"a/clip.XML"}}, {"clip 2.XML"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own folder, or names taken by one case would shift the numbers of
        // the next.
        TempDir tmp;
        const fs::path inbox = tmp / "inbox";
        // The text written into each file holds its own name, so the check at the end can tell an
        // untouched file from a replaced one.
        for (const std::string& name : c.existing) {
            if (name.back() == '/') fs::create_directories(inbox / name);
            else writeFile(inbox / name, "existing " + name);
        }
        std::vector<std::string> names;
        for (const auto& import : c.imports) {
            std::vector<fs::path> sources;
            for (const std::string& source : import) {
                // A source that is listed again is rewritten with the same bytes. Identical
                // contents are therefore no reason to skip it: the first case still expects three
                // names.
                writeFile(tmp / "src" / source, contentsFor(source, 100));
                sources.push_back(tmp / "src" / source);
            }
            Value snapshot = runImport(sources, inbox);
            // The checks are fatal because the names read below mean nothing if the import did not
            // finish cleanly.
            ASSERT_EQ(snapshot["done"], true);
            ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
            // Names pile up over the imports of a case, so c.names also fixes their order across
            // separate jobs.
            for (const auto& name : snapshot["names"]) names.push_back(name.get<std::string>());
        }
        EXPECT_EQ(names, c.names);
        for (const std::string& name : c.existing) {
            // Folders have no contents to compare; for files, the old text must still be there.
            if (name.back() != '/') {
                EXPECT_EQ(readFile(inbox / name), "existing " + name);
            }
        }
    }
}

// Two sources share a name but differ in size and bytes, so a swapped, mixed or shortened copy
// fails the comparison.
TEST(Import, TheSourceOfEachNameIsCopiedWhole) {
    TempDir tmp;
    writeFile(tmp / "a/clip.mov", contentsFor("first", 5000));
    writeFile(tmp / "b/clip.mov", contentsFor("second", 7000));
    Value snapshot = runImport({tmp / "a/clip.mov", tmp / "b/clip.mov"}, tmp / "in");
    // The order of the sources decides who gets the plain name, and the two reads below rely on
    // it.
    ASSERT_EQ(snapshot["names"], (Value{"clip.mov", "clip 2.mov"}));
    EXPECT_EQ(readFile(tmp / "in/video/clip.mov"), contentsFor("first", 5000));
    EXPECT_EQ(readFile(tmp / "in/video/clip 2.mov"), contentsFor("second", 7000));
}

// The bad file sits between two good ones: a.mov must stay imported, and c.xml must not be tried.
TEST(Import, AFailingFileStopsTheRestAndKeepsWhatCameBefore) {
    struct Case {
        const char* what;
        // A plain function pointer is enough since the lambdas capture nothing. They return void,
        // which the ASSERT macro inside one of them requires.
        void (*makeSecond)(const fs::path& path);
        bool needsPermissions;
    };
    // The three ways to be unreadable must give the same error text. Opening a FIFO for reading
    // normally blocks until a writer comes, so an import that simply opened it would hang here.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, false},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"unreadable",
         [](const fs::path& p) {
             writeFile(p, "secret");
             // The mode is cleared after the write, since the file could not be opened for writing
             // afterwards.
             fs::permissions(p, fs::perms::none);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root may read a file whatever its mode, so the unreadable case would import b.mov
        // instead of failing.
        if (c.needsPermissions && runningAsRoot()) continue;
        TempDir tmp;
        writeFile(tmp / "src/a.mov", contentsFor("a", 10));
        c.makeSecond(tmp / "src/b.mov");
        writeFile(tmp / "src/c.xml", contentsFor("c", 20));
        Value snapshot = runImport({tmp / "src/a.mov", tmp / "src/b.mov", tmp / "src/c.xml"}, tmp / "in");
        EXPECT_EQ(snapshot["done"], true);
        // The message names the file that failed and then those not reached; the latter are also
        // listed as data under "notImported".
        EXPECT_EQ(snapshot["error"], "NotFoundError: couldn't read b.mov (not imported: c.xml)");
        EXPECT_EQ(snapshot["notImported"], Value{"c.xml"});
        EXPECT_EQ(snapshot["names"], Value{"a.mov"});
        // Only the 10 bytes of a.mov count, as nothing was read from b.mov.
        EXPECT_EQ(snapshot["copied"], 10);
        EXPECT_EQ(readFile(tmp / "in/video/a.mov"), contentsFor("a", 10));
        // No temporary of the failed file may stay beside the finished one.
        EXPECT_EQ(namesIn(tmp / "in/video"), std::set<std::string>{"a.mov"});
        EXPECT_FALSE(fs::exists(tmp / "in/xml-mirror/c.xml"));
    }
}

TEST(Import, DestinationFailuresEndTheJobWithTheirTexts) {
    TempDir tmp;
    writeFile(tmp / "src/clip.mov", "data");
    // The inbox holds a file where the video folder belongs.
    writeFile(tmp / "in/video", "not a folder");
    Value snapshot = runImport({tmp / "src/clip.mov"}, tmp / "in");
    EXPECT_EQ(snapshot["done"], true);
    // Searching with rfind from position 0 tests for a prefix. What follows the colon is left open
    // because it can differ between systems.
    EXPECT_EQ(snapshot["error"].get<std::string>().rfind("Error: couldn't create \"video\": ", 0), 0u)
        << snapshot.dump();
    EXPECT_EQ(snapshot["names"], Value::array());

    // The second half depends on a folder refusing writes, which root is not bound by.
    if (runningAsRoot()) return;
    fs::create_directories(tmp / "ro/video");
    // The video folder already exists and can be entered but not written to, so the failure comes
    // from creating the file and not from creating the folder.
    fs::permissions(tmp / "ro/video", fs::perms::owner_read | fs::perms::owner_exec);
    snapshot = runImport({tmp / "src/clip.mov"}, tmp / "ro");
    EXPECT_EQ(snapshot["error"], "Error: couldn't create clip.mov");
    // The total is the 4 bytes of "data": it is set before the copy is tried and stays after the
    // failure.
    EXPECT_EQ(snapshot["total"], 4);
}

// A temporary is named after its target, with a leading dot and ".copying" at the end; one left by
// an earlier run must not stop the import.
TEST(Import, ALeftoverTemporaryIsReplaced) {
    for (bool leftoverIsFolder : {false, true}) {
        SCOPED_TRACE(leftoverIsFolder ? "folder" : "file");
        TempDir tmp;
        writeFile(tmp / "src/clip.mov", contentsFor("clip", 3000));
        // The folder holds a file, so removing it takes more than deleting an empty folder. The
        // stale file has 9000 bytes against 3000 in the source, so writing over it without
        // shortening it would leave a tail that the comparison finds.
        if (leftoverIsFolder) writeFile(tmp / "in/video/.clip.mov.copying/part", "stale");
        else writeFile(tmp / "in/video/.clip.mov.copying", contentsFor("stale", 9000));
        Value snapshot = runImport({tmp / "src/clip.mov"}, tmp / "in");
        EXPECT_EQ(snapshot["names"], Value{"clip.mov"});
        EXPECT_EQ(readFile(tmp / "in/video/clip.mov"), contentsFor("clip", 3000));
        EXPECT_EQ(namesIn(tmp / "in/video"), std::set<std::string>{"clip.mov"});
    }
}

TEST(Import, AFileAppearingUnderTheNameDuringTheCopyKeepsIt) {
    TempDir tmp;
    // With blocks of 4096 bytes this is three full blocks and a last one of 5, so a copy by blocks
    // reports progress well before its end.
    const std::string source = contentsFor("source", 3 * 4096 + 5);
    writeFile(tmp / "src/clip.mov", source);
    fs::create_directories(tmp / "video");
    bool planted = false;
    // Someone else writes clip.mov after the name was chosen and before the copy is published.
    std::string name = importFile((tmp / "src/clip.mov").string(), (tmp / "video").string(), [&](std::int64_t) {
        // Only the first report plants the file; writing it again later could hide that it had
        // been replaced.
        if (planted) return;
        planted = true;
        writeFile(tmp / "video/clip.mov", "theirs");
    }, 4096);
    // If progress was never reported, no rival file exists and the checks below would test
    // nothing.
    ASSERT_TRUE(planted);
    // The name chosen at the start is given up when the copy is published, and the next free one
    // is taken.
    EXPECT_EQ(name, "clip 2.mov");
    EXPECT_EQ(readFile(tmp / "video/clip.mov"), "theirs");
    EXPECT_EQ(readFile(tmp / "video/clip 2.mov"), source);
    EXPECT_EQ(namesIn(tmp / "video"), (std::set<std::string>{"clip.mov", "clip 2.mov"}));
}

TEST(Import, ProgressAdvancesAtLeastEveryBlock) {
    TempDir tmp;
    // That is 10485761 bytes: two blocks of 4 MiB and a rest of 2097153, hence at least three
    // reports for a copy.
    constexpr std::size_t kSize = 10 * (1 << 20) + 1;
    writeFile(tmp / "src/big.mp4", contentsFor("big", kSize));
    fs::create_directories(tmp / "video");
    std::vector<std::int64_t> reports;
    // No block size is passed, so this runs with the default.
    importFile((tmp / "src/big.mp4").string(), (tmp / "video").string(), [&](std::int64_t bytes) {
        reports.push_back(bytes);
    });
    std::int64_t sum = 0;
    for (std::int64_t bytes : reports) sum += bytes;
    // Each report is the number of bytes since the last one, not a running total, so they must add
    // up to the size.
    EXPECT_EQ(sum, static_cast<std::int64_t>(kSize));
    // A clone reports the whole file at once; a copy reports each block of at most 4 MiB.
    if (reports.size() != 1) {
        // More than three reports are fine, as a read may return less than a full block.
        EXPECT_GE(reports.size(), 3u);
        for (std::int64_t bytes : reports) EXPECT_LE(bytes, static_cast<std::int64_t>(kImportBlockSize));
    }
    EXPECT_EQ(readFile(tmp / "video/big.mp4"), contentsFor("big", kSize));
}

TEST(Import, FoldersAreLeftOutAndNotCounted) {
    TempDir tmp;
    writeFile(tmp / "src/a.mov", contentsFor("a", 10));
    // This is a folder with a video extension and something in it, so the name test alone would
    // let it through.
    fs::create_directories(tmp / "src/x.mov/inside");
    fs::create_directory_symlink(tmp / "src/x.mov", tmp / "src/link.mov");
    writeFile(tmp / "src/c.xml", contentsFor("c", 20));
    writeFile(tmp / "src/real.mov", contentsFor("real", 30));
    // A link to a file is followed: its 30 bytes are imported under the link's own name, not as
    // real.mov.
    fs::create_symlink(tmp / "src/real.mov", tmp / "src/fileLink.mov");
    Value snapshot = runImport(
        {tmp / "src/a.mov", tmp / "src/x.mov", tmp / "src/link.mov", tmp / "src/c.xml", tmp / "src/fileLink.mov"},
        tmp / "in");
    // The total is 10 + 20 + 30 = 60. The folder and the link to it are dropped without an error
    // and without a "notImported" entry.
    EXPECT_EQ(snapshot, (Value{{"done", true},
                               {"copied", 60},
                               {"total", 60},
                               {"checked", 60},
                               {"names", {"a.mov", "c.xml", "fileLink.mov"}},
                               {"hashes",
                                {{"a.mov", "43491dd53a8ee8a46378182ed612875f"},
                                 {"c.xml", "637aea693bf1898f91438dfe3cf595ba"},
                                 {"fileLink.mov", "b5b062816d41ab4f7ff8224524322b22"}}},
                               {"duplicates", Value::array()}}));
    EXPECT_EQ(namesIn(tmp / "in/video"), (std::set<std::string>{"a.mov", "fileLink.mov"}));
    EXPECT_EQ(readFile(tmp / "in/video/fileLink.mov"), contentsFor("real", 30));
}

TEST(Import, ANameThatIsNotUtf8IsImportedUnderAReadableName) {
    TempDir tmp;
    // Latin-1 "café", a second one that reads the same once mended, and the bytes of a lone
    // UTF-16 surrogate (ED A0 80), which UTF-8 does not allow.
    const fs::path latin1 = tmp / "a" / std::string("caf\xE9.mp4");
    // The byte E8 is "è" in Latin-1. It is as invalid in UTF-8 as E9, so both names mend to the
    // same text and the second needs a number.
    const fs::path other = tmp / "b" / std::string("caf\xE8.mp4");
    const fs::path surrogate = tmp / "a" / std::string("\xED\xA0\x80.mov");
    writeFile(latin1, contentsFor("latin1", 100));
    writeFile(other, contentsFor("other", 200));
    writeFile(surrogate, contentsFor("surrogate", 300));
    Value snapshot = runImport({latin1, other, surrogate}, tmp / "in");
    ASSERT_EQ(snapshot["done"], true);
    ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    const std::string mended = "caf" + replacement + ".mp4";
    const std::string mendedAgain = "caf" + replacement + " 2.mp4";
    // Each of the three bytes gets its own replacement character, so the name starts with three of
    // them and not one.
    const std::string surrogateName = replacement + replacement + replacement + ".mov";
    // The record lists the mended names, which are also the names on disk that the reads below
    // use.
    EXPECT_EQ(snapshot["names"], (Value{mended, mendedAgain, surrogateName}));
    EXPECT_EQ(readFile(tmp / "in/video" / mended), contentsFor("latin1", 100));
    EXPECT_EQ(readFile(tmp / "in/video" / mendedAgain), contentsFor("other", 200));
    EXPECT_EQ(readFile(tmp / "in/video" / surrogateName), contentsFor("surrogate", 300));
    EXPECT_NO_THROW(snapshot.dump()) << "the snapshot is valid text for the page";
}

TEST(Import, ASourceThatChangesSizeFailsAndLeavesNoCopy) {
    for (bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        TempDir tmp;
        const fs::path source = tmp / "src/clip.mov";
        // The file starts with ten blocks of 4096 bytes, 40960 in all.
        writeFile(source, contentsFor("clip", 10 * 4096));
        fs::create_directories(tmp / "video");
        bool changed = false;
        std::int64_t reported = 0;
        try {
            importFile(source.string(), (tmp / "video").string(), [&](std::int64_t bytes) {
                reported += bytes;
                // The size changes once, on the first report, while the copy is under way.
                if (changed) return;
                changed = true;
                // The longer file begins with the same 40960 bytes, so comparing the copied part
                // could not reveal the change. The shorter one ends at 4099 bytes, 3 bytes into
                // the second block.
                if (grows) writeFile(source, contentsFor("clip", 30 * 4096));
                else fs::resize_file(source, 4096 + 3);
            }, 4096);
            // Reaching this line means importFile did not throw. The failure is not fatal, so the
            // checks after the block still run.
            ADD_FAILURE() << "imported";
        } catch (const FSError& e) {
            EXPECT_EQ(e.message(), "Error: clip.mov changed while it was copied");
        }
        // Even when the source grows, no more than its original size may be reported, or progress
        // would pass the total.
        EXPECT_LE(reported, 10 * 4096);
        // Neither the final name nor a temporary may remain.
        EXPECT_TRUE(fs::is_empty(tmp / "video"));
    }
}

TEST(AddJobRecord, ImportAndMoveShareOneRecord) {
    AddJob job;
    // The calls through the base reference and those on the job itself must reach the same object:
    // the snapshot taken through the base has to include the names and hashes that only AddJob
    // records.
    JobProgress& progress = job;
    progress.setTotal(30);
    progress.add(10);
    job.added("a.mov", "00000000000000000000000000000001");
    job.notImported({"b.mov"});
    progress.finish("Error: x");
    EXPECT_EQ(progress.snapshot(), (Value{{"done", true},
                                          {"copied", 10},
                                          {"total", 30},
                                          {"checked", 0},
                                          {"error", "Error: x"},
                                          {"names", {"a.mov"}},
                                          {"hashes", {{"a.mov", "00000000000000000000000000000001"}}},
                                          {"duplicates", Value::array()},
                                          {"notImported", {"b.mov"}}}));
}

}  // namespace
}  // namespace morvane
