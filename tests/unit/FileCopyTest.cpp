// The one durable copy: clone or block copy with progress, publishing that never replaces a
// taken name unless asked, and no temporary left behind by a copy that is not published.

#include <fcntl.h>
#include <linux/fs.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FileCopy.h"
#include "platform/FileDescriptor.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Bytes that differ from block to block, so a block copied twice or skipped shows.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    // 131 is odd, so the first term runs through all 256 byte values in every 256 positions, and i
    // / 4096 shifts that run by one for each further 4096 bytes: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return data;
}

// The names in folder, hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted to compare with a
    // literal list. The order is by byte value: "game 2.mov" comes before "game.mov" because a
    // space is smaller than a dot.
    std::sort(names.begin(), names.end());
    return names;
}

// Grows the file in place, so a reader that already has it open sees the new length. The stream
// closes on return, which hands the bytes to the system before the caller goes on.
void appendFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Sets the block size alone; the other options keep their defaults, following source links among
// them.
CopyOptions inBlocksOf(std::size_t bytes) {
    CopyOptions options;
    options.blockSize = bytes;
    return options;
}

// Whether the file system under folder clones files (FICLONE between two of its files).
bool clonesFiles(const fs::path& folder) {
    writeFile(folder / "probe-a", "probe");
    FileDescriptor in(::open((folder / "probe-a").c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor out(::open((folder / "probe-b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The ioctl is made on the file to fill and takes the file to share as its argument. It is
    // reached only when both opens worked; a failed open counts as no clones.
    bool clones = in.valid() && out.valid() && ::ioctl(out.get(), FICLONE, in.get()) == 0;
    // Removed on each path, so the probes do not show up in a later listing. Removing a name that
    // was not created returns false and does not throw.
    fs::remove(folder / "probe-a");
    fs::remove(folder / "probe-b");
    return clones;
}

// The members are built in the order they are declared, and each path uses one above it, so tmp
// must stay first. The source lies beside folder, not in it, so whatever namesIn(folder) finds was
// put there by the copy or by the test itself. Each test gets a fixture, and so a directory, of
// its own.
class FileCopyTest : public ::testing::Test {
protected:
    TempDir tmp;
    const fs::path source = tmp / "source.mov";
    const fs::path folder = tmp / "videos";
    const fs::path destination = folder / "game.mov";
    // A FileCopy makes its temporary beside the destination as soon as it is constructed, so the
    // folder has to exist before any test body runs.
    void SetUp() override { fs::create_directories(folder); }
};

// Tells a clone from a block copy by the number of progress reports: 3 MiB in blocks of 1 MiB
// would take at least three, a clone gives one with the whole 3145728 bytes.
TEST_F(FileCopyTest, ACloneReportsTheWholeSizeOnce) {
    if (!clonesFiles(tmp.path()))
        GTEST_SKIP() << "the file system of " << tmp.str() << " has no clones; the block copy below covers it";
    const std::string data = patterned(3 << 20);
    writeFile(source, data);
    std::vector<std::int64_t> reports;
    FileCopy copy(source.string(), destination.string(), inBlocksOf(1 << 20));
    EXPECT_EQ(copy.copy([&](std::int64_t bytes) { reports.push_back(bytes); }), static_cast<std::int64_t>(data.size()));
    ASSERT_TRUE(copy.publish(destination.string(), false));
    // The braces make a list with one element holding the size, not a vector of that many zeros.
    EXPECT_EQ(reports, std::vector<std::int64_t>{static_cast<std::int64_t>(data.size())});
    EXPECT_EQ(readFile(destination), data);
}

// Most of these checks hold for a clone too. The ones on the number and size of the reports are
// made only where the file system cannot clone.
TEST_F(FileCopyTest, WithoutACloneTheBytesGoInBlocksWithProgressAfterEach) {
    constexpr std::size_t kBlock = 256 << 10;
    // 10 * 262144 + 123 = 2621563 bytes: ten full blocks and a short last one, so a copy that
    // drops or pads the tail fails.
    const std::string data = patterned(10 * kBlock + 123);
    writeFile(source, data);
    std::vector<std::int64_t> reports;
    FileCopy copy(source.string(), destination.string(), inBlocksOf(kBlock));
    // The size is known from the constructor on, before any byte is copied.
    EXPECT_EQ(copy.sourceSize(), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(fs::exists(copy.temporaryPath()));
    // A name of its own beside the destination: ".game.mov." + six random characters + ".copying".
    const std::string temporaryName = fs::path(copy.temporaryPath()).filename().string();
    EXPECT_EQ(fs::path(copy.temporaryPath()).parent_path(), folder);
    EXPECT_TRUE(temporaryName.starts_with(".game.mov.") && temporaryName.ends_with(".copying")) << temporaryName;
    EXPECT_EQ(temporaryName.size(), std::string(".game.mov.XXXXXX.copying").size()) << temporaryName;
    EXPECT_FALSE(fs::exists(destination)) << "nothing is visible under the final name before publishing";

    EXPECT_EQ(copy.copy([&](std::int64_t bytes) { reports.push_back(bytes); }), static_cast<std::int64_t>(data.size()));
    // The sum has the type of the start value, so a plain 0 would add up in int.
    EXPECT_EQ(std::accumulate(reports.begin(), reports.end(), std::int64_t{0}), static_cast<std::int64_t>(data.size()));
    if (!clonesFiles(tmp.path())) {
        // Eleven is the least that 2621563 bytes need at no more than 262144 a report. A bound and
        // not an exact count, which leaves room for short reads.
        EXPECT_GE(reports.size(), 11u);
        for (std::int64_t bytes : reports) EXPECT_LE(bytes, static_cast<std::int64_t>(kBlock));
    }
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), data);
    // Publishing must use up the temporary: copy is still alive here, so this does not depend on
    // its destructor.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
}

// The first read already meets the end of the file, which must count as a complete copy of 0 bytes
// and not as a failure. It also covers copy() without a progress callback.
TEST_F(FileCopyTest, AnEmptyFileIsCopied) {
    writeFile(source, "");
    FileCopy copy(source.string(), destination.string());
    EXPECT_EQ(copy.copy(), 0);
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), "");
}

// A taken name is an ordinary answer, false, and not an exception. The object keeps its finished
// temporary, so a caller can publish under another name without copying again.
TEST_F(FileCopyTest, ATakenNameIsNeverReplacedAndAnotherCanBeTried) {
    writeFile(source, "new bytes");
    writeFile(destination, "the user's own");
    {
        // The inner block ends the copy's life before the last two checks, which then show that
        // its destructor removes neither the published file nor the one that was in the way.
        FileCopy copy(source.string(), destination.string());
        copy.copy();
        EXPECT_FALSE(copy.publish(destination.string(), false));
        EXPECT_EQ(readFile(destination), "the user's own");
        EXPECT_TRUE(fs::exists(copy.temporaryPath())) << "kept for another name";

        const fs::path other = folder / "game 2.mov";
        EXPECT_TRUE(copy.publish(other.string(), false));
        EXPECT_EQ(readFile(other), "new bytes");
    }
    EXPECT_EQ(readFile(destination), "the user's own");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"game 2.mov", "game.mov"}));
}

// The same starting point as the test above, with true as the second argument of publish: the old
// file gives way and no second name appears.
TEST_F(FileCopyTest, ReplacingIsDoneOnlyWhenAsked) {
    writeFile(source, "new bytes");
    writeFile(destination, "old bytes");
    FileCopy copy(source.string(), destination.string());
    copy.copy();
    EXPECT_TRUE(copy.publish(destination.string(), true));
    EXPECT_EQ(readFile(destination), "new bytes");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
}

// Each case gives up a copy at another point and must leave the folder empty, which is also the
// state the next case starts from.
TEST_F(FileCopyTest, ACopyThatIsNotPublishedLeavesNoTemporary) {
    writeFile(source, patterned(1 << 20));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The lambdas use the fixture's paths by reference and run inside this test. In the first case
    // the unnamed FileCopy is destroyed at the end of its statement, right after copy() returns.
    const Case cases[] = {
        {"abandoned after copying", [&] { FileCopy(source.string(), destination.string()).copy(); }},
        {"abandoned before copying", [&] { FileCopy copy(source.string(), destination.string()); }},
        {"publishing into a missing folder fails",
         [&] {
             FileCopy copy(source.string(), destination.string());
             copy.copy();
             try {
                 // A missing folder is an error and not a taken name, so publish has to throw
                 // here. The failure on the next line catches any normal return, false included.
                 copy.publish((tmp / "gone/game.mov").string(), false);
                 ADD_FAILURE() << "published into a missing folder";
             } catch (const CopyError& e) {
                 EXPECT_EQ(e.step(), CopyStep::publish);
                 EXPECT_EQ(e.code(), ENOENT);
             }
         }},
        // The kernel's own memory file opens as a regular file and fails on the first read.
        {"reading fails",
         [&] {
             // The first read is at offset 0, which stands for address 0 of this process. Nothing
             // is mapped there, so the error comes from the read and not from the open.
             FileCopy copy("/proc/self/mem", destination.string());
             try {
                 copy.copy();
                 ADD_FAILURE() << "read /proc/self/mem";
             } catch (const CopyError& e) {
                 EXPECT_EQ(e.step(), CopyStep::read) << e.what();
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // Looked at after run() has returned, when the case's FileCopy is gone and its destructor
        // has had its chance to clean up.
        EXPECT_TRUE(namesIn(folder).empty());
    }
}

// The leftover is a link under the fixed name ".game.mov.copying". Opening that name for writing
// would change "elsewhere", so the link itself has to go and its target must keep its bytes.
TEST_F(FileCopyTest, ALeftoverTemporaryIsReplacedAndALinkThereIsNotWrittenThrough) {
    writeFile(source, "bytes");
    writeFile(tmp / "elsewhere", "untouched");
    fs::create_symlink(tmp / "elsewhere", folder / ".game.mov.copying");
    FileCopy copy(source.string(), destination.string());
    copy.copy();
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), "bytes");
    EXPECT_EQ(readFile(tmp / "elsewhere"), "untouched");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
}

// The refusal has to come from the constructor: copy() is not called in any case, and the folder
// must still be empty afterwards.
TEST_F(FileCopyTest, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
    // A FIFO with no writer would block an open for reading forever; it must fail at once.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directories(tmp / "folder");
    struct Case {
        fs::path source;
        // Tells the two kinds of refusal apart: an item of the wrong kind, or one that could not
        // be opened at all.
        bool notRegular;
        // The expected errno, or 0 where the test does not look at the code.
        int code;
    };
    const Case cases[] = {
        {tmp / "fifo", true, 0},
        {tmp / "folder", true, 0},
        {"/dev/null", true, 0},
        {tmp / "missing", false, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        try {
            FileCopy copy(c.source.string(), destination.string());
            ADD_FAILURE() << "opened";
        } catch (const CopyError& e) {
            EXPECT_EQ(e.step(), CopyStep::openSource);
            EXPECT_EQ(e.notRegular(), c.notRegular);
            if (c.code != 0) {
                EXPECT_EQ(e.code(), c.code);
            }
        }
        EXPECT_TRUE(namesIn(folder).empty());
    }
}

// The same link is tried twice: refused with followSourceLinks off, then followed with the default
// options, where the bytes of its target are what gets published.
TEST_F(FileCopyTest, ALinkAtTheSourceIsRefusedWhenLinksAreNotFollowed) {
    writeFile(source, "bytes");
    fs::create_symlink(source, tmp / "link.mov");
    CopyOptions noLinks;
    noLinks.followSourceLinks = false;
    EXPECT_THROW(FileCopy((tmp / "link.mov").string(), destination.string(), noLinks), CopyError);
    FileCopy followed((tmp / "link.mov").string(), destination.string());
    followed.copy();
    ASSERT_TRUE(followed.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), "bytes");
}

// Whether someone holds a lock on the file at path (a lock of this process's own through
// another open file counts, as it would for another process).
bool isLocked(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    // LOCK_NB makes a held lock an immediate error instead of a wait. A lock won here ends when fd
    // is closed, so asking does not leave the file locked.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST_F(FileCopyTest, TwoCopiesToTheSameNameAtOnceEachStayWhole) {
    // The second copy starts and ends while the first is part way: each has its own
    // temporary, neither removes the other's.
    const std::string first = patterned(3 << 20);
    // Both contents come from the same pattern, so without the marker the shorter one would equal
    // the start of the longer one and a mix of the two would be hard to see.
    const std::string second = patterned(2 << 20).replace(0, 6, "second");
    writeFile(source, first);
    writeFile(tmp / "other.mov", second);
    bool started = false;
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "never replacing");
        // Each round starts with an empty folder, so the name is free when the inner copy
        // publishes. That is why the inner publish succeeds with either value of replace.
        fs::remove_all(folder);
        fs::create_directories(folder);
        started = false;
        FileCopy copy(source.string(), destination.string(), inBlocksOf(1 << 20));
        EXPECT_TRUE(isLocked(copy.temporaryPath())) << "held while it is written";
        copy.copy([&](std::int64_t) {
            // The callback can run once per block. Only the first report starts the second copy;
            // without this guard each later block would start another.
            if (started) return;
            started = true;
            // Lives and dies inside the callback, so its destructor runs while the outer copy
            // still needs its own temporary.
            FileCopy other((tmp / "other.mov").string(), destination.string(), inBlocksOf(1 << 20));
            EXPECT_NE(other.temporaryPath(), copy.temporaryPath());
            other.copy();
            EXPECT_TRUE(other.publish(destination.string(), replace));
        });
        ASSERT_TRUE(started);
        if (replace) {
            // The outer copy publishes last, so its 3 MiB take the place of the 2 MiB the inner
            // one put there.
            ASSERT_TRUE(copy.publish(destination.string(), true));
            EXPECT_EQ(readFile(destination), first) << "the last complete copy";
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
        } else {
            // The inner copy has taken the name by now, so the outer one is turned down and goes
            // to a second name. Both files must then be whole.
            EXPECT_FALSE(copy.publish(destination.string(), false));
            ASSERT_TRUE(copy.publish((folder / "game 2.mov").string(), false));
            EXPECT_EQ(readFile(destination), second);
            EXPECT_EQ(readFile(folder / "game 2.mov"), first);
            EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"game 2.mov", "game.mov"}));
        }
    }
}

// The lock, not the name or the age, decides whether a temporary is a leftover. The test holds two
// of them, runs a full copy and a sweep past them, then lets go and expects both to be cleared.
TEST_F(FileCopyTest, ATemporarySomeoneHoldsIsNeverRemoved) {
    // Held under the fixed name earlier versions used, and under a name of the current kind.
    writeFile(source, "bytes");
    const fs::path fixed = folder / ".game.mov.copying";
    const fs::path unique = folder / ".game.mov.a1B2c3.copying";
    writeFile(fixed, "another copy's bytes");
    writeFile(unique, "another copy's bytes");
    FileDescriptor holdFixed(::open(fixed.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor holdUnique(::open(unique.c_str(), O_RDONLY | O_CLOEXEC));
    // The lock belongs to the open file, so it lasts as long as the descriptor. A read-only
    // descriptor is enough for flock.
    ASSERT_EQ(::flock(holdFixed.get(), LOCK_EX), 0);
    ASSERT_EQ(::flock(holdUnique.get(), LOCK_EX), 0);

    FileCopy copy(source.string(), destination.string());
    copy.copy();
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(fixed), "another copy's bytes");
    EXPECT_EQ(readFile(unique), "another copy's bytes");
    // The sweep starts at the top directory and has to go down into "videos". It answers with the
    // number of files removed, 0 while both are held.
    EXPECT_EQ(sweepStaleTemporaries(tmp.str()), 0u);
    EXPECT_TRUE(fs::exists(fixed));
    EXPECT_TRUE(fs::exists(unique));

    // Once no one holds them they are leftovers: the next copy to the name clears the
    // fixed one, the sweep any of them.
    holdFixed.close();
    holdUnique.close();
    // Constructing the copy is enough to clear the fixed name; nothing is copied or published
    // here.
    FileCopy again(source.string(), (folder / "game.mov").string());
    EXPECT_FALSE(fs::exists(fixed));
    // One and not two: the fixed name is already gone, and the temporary of again is locked by its
    // own copy.
    EXPECT_EQ(sweepStaleTemporaries(tmp.str()), 1u);
    EXPECT_FALSE(fs::exists(unique));
    EXPECT_TRUE(fs::exists(again.temporaryPath())) << "held by the copy in progress";
}

// Two of the files qualify, ".a.json.copying" and the ".b.mov" one two folders down. The rest each
// miss one condition: held by a lock, no leading dot, no ".copying" at the end, a folder, or
// reached through a link.
TEST_F(FileCopyTest, TheSweepRemovesOnlyTemporariesNoOneHolds) {
    const fs::path library = tmp / "library";
    writeFile(library / ".a.json.copying", "stale");
    writeFile(library / "games/deep/.b.mov.Q1w2E3.copying", "stale");
    writeFile(library / "games/.c.pdf.zzzzzz.copying", "being written");
    writeFile(library / "games/kept.copying", "not hidden: not a temporary");
    writeFile(library / "games/.hidden", "not a temporary");
    fs::create_directories(library / "games/.folder.copying");
    writeFile(tmp / "elsewhere/.x.copying", "outside the library");
    // Behind the link lies a file whose name would qualify, so a sweep that followed links would
    // answer 3 and delete outside the library.
    fs::create_directory_symlink(tmp / "elsewhere", library / "link");
    FileDescriptor held(::open((library / "games/.c.pdf.zzzzzz.copying").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    EXPECT_EQ(sweepStaleTemporaries(library.string()), 2u);
    EXPECT_FALSE(fs::exists(library / ".a.json.copying"));
    EXPECT_FALSE(fs::exists(library / "games/deep/.b.mov.Q1w2E3.copying"));
    EXPECT_EQ(readFile(library / "games/.c.pdf.zzzzzz.copying"), "being written");
    EXPECT_TRUE(fs::exists(library / "games/kept.copying"));
    EXPECT_TRUE(fs::exists(library / "games/.hidden"));
    EXPECT_TRUE(fs::is_directory(library / "games/.folder.copying"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere/.x.copying")) << "links are not followed";
    // A folder that does not exist is an empty sweep, not an error.
    EXPECT_EQ(sweepStaleTemporaries((tmp / "missing").string()), 0u);
}

TEST_F(FileCopyTest, LongNamesGetATemporaryThatFits) {
    // Names at the 255-byte limit, one in ASCII and one made of two-byte characters whose
    // shortened temporary name must not split one.
    std::string twoByte;
    while (twoByte.size() + 2 <= 254) twoByte += "\xC3\xA9";  // é
    // The loop ends at 127 characters, 254 bytes; the one-byte letter brings the name to exactly
    // 255.
    twoByte += "a";
    // 250 + 4 = 254 and 251 + 4 = 255 bytes. A temporary name adds 16 bytes (a dot in front, a dot
    // and six characters, ".copying"), so each of these has to be shortened to fit.
    const std::string names[] = {std::string(250, 'n') + ".mov", std::string(251, 'n') + ".mov", twoByte};
    writeFile(source, patterned(5000));
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_LE(name.size(), 255u);
        const fs::path target = folder / name;
        FileCopy copy(source.string(), target.string());
        const std::string temporaryName = fs::path(copy.temporaryPath()).filename().string();
        EXPECT_LE(temporaryName.size(), 255u);
        // Given the length, the check covers the whole name, and a two-byte character cut in half
        // makes it fail.
        EXPECT_TRUE(g_utf8_validate(temporaryName.data(), static_cast<gssize>(temporaryName.size()), nullptr))
            << "a character was cut";
        copy.copy();
        ASSERT_TRUE(copy.publish(target.string(), false));
        EXPECT_EQ(readFile(target), patterned(5000));
        // Writes over the copy just published, under the same long name; 0 is the answer for
        // success.
        ASSERT_EQ(writeFileDurably(target.string(), "rewritten", true), 0);
        EXPECT_EQ(readFile(target), "rewritten");
        fs::remove(target);
        EXPECT_TRUE(namesIn(folder).empty());
    }
}

TEST_F(FileCopyTest, ASourceThatChangesSizeFailsTheCopy) {
    constexpr std::size_t kBlock = 64 << 10;
    // Eight blocks of 65536 bytes, 524288 in all, so a change after the first report comes with
    // most of the file still to go.
    const std::string data = patterned(8 * kBlock);
    struct Case {
        const char* what;
        std::function<void()> change;
        // True makes the change from the first progress report, false between the constructor and
        // copy().
        bool duringTheCopy;
    };
    const Case cases[] = {
        {"grows while it is copied", [&] { appendFile(source, patterned(4 * kBlock)); }, true},
        {"shrinks while it is copied", [&] { fs::resize_file(source, 3 * kBlock + 7); }, true},
        // Between opening and copying: a clone (where the file system has them) sees this too.
        {"grows before the copy", [&] { appendFile(source, "more"); }, false},
        {"shrinks before the copy", [&] { fs::resize_file(source, kBlock); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has changed the length of the source, so each round writes it anew.
        writeFile(source, data);
        std::int64_t reported = 0;
        try {
            FileCopy copy(source.string(), destination.string(), inBlocksOf(kBlock));
            // The constructor has already noted the size, so a change made here has to be found by
            // copy().
            if (!c.duringTheCopy) c.change();
            bool changed = false;
            copy.copy([&](std::int64_t bytes) {
                reported += bytes;
                // Change once only: appending at each report would add four blocks for every block
                // copied.
                if (c.duringTheCopy && !changed) {
                    changed = true;
                    c.change();
                }
            });
            ADD_FAILURE() << "copied " << reported << " bytes without an error";
        } catch (const CopyError& e) {
            EXPECT_EQ(e.step(), CopyStep::read) << e.what();
            EXPECT_TRUE(e.sourceChanged()) << e.what();
        }
        EXPECT_LE(reported, static_cast<std::int64_t>(data.size())) << "never more than the size at the start";
        // Leaving the try block has destroyed the copy, so its temporary must be gone by now.
        EXPECT_TRUE(namesIn(folder).empty()) << "no copy and no temporary left";
    }
}

// These two functions answer with 0 or an errno value and work on any path, folders included,
// without a FileCopy.
TEST_F(FileCopyTest, PublishingNeverReplacesFilesOrFolders) {
    writeFile(tmp / "a", "a");
    writeFile(tmp / "b", "b");
    fs::create_directories(tmp / "folder/inside");
    fs::create_directories(tmp / "emptyFolder");
    EXPECT_EQ(publishWithoutReplacing((tmp / "a").string(), (tmp / "b").string()), EEXIST);
    EXPECT_EQ(publishWithoutReplacing((tmp / "a").string(), (tmp / "emptyFolder").string()), EEXIST);
    // The telling case: a plain rename may put a folder in the place of an empty one, so EEXIST
    // shows that the move itself refuses a taken name.
    EXPECT_EQ(publishWithoutReplacing((tmp / "folder").string(), (tmp / "emptyFolder").string()), EEXIST);
    EXPECT_EQ(readFile(tmp / "b"), "b");
    EXPECT_EQ(publishWithoutReplacing((tmp / "a").string(), (tmp / "c").string()), 0);
    EXPECT_EQ(publishWithoutReplacing((tmp / "folder").string(), (tmp / "moved").string()), 0);
    EXPECT_EQ(readFile(tmp / "c"), "a");
    EXPECT_TRUE(fs::is_directory(tmp / "moved/inside"));
    EXPECT_FALSE(fs::exists(tmp / "a"));
    // "a" has become "c" above, so the source is what is missing now.
    EXPECT_EQ(publishWithoutReplacing((tmp / "a").string(), (tmp / "d").string()), ENOENT);
    // The replacing variant takes the name "b" that the first call was refused.
    EXPECT_EQ(publishReplacing((tmp / "c").string(), (tmp / "b").string()), 0);
    EXPECT_EQ(readFile(tmp / "b"), "a");
}

}  // namespace
}  // namespace morvane
