// Moving a library folder: one rename on the same file system; a checked, durable copy to
// another one (a tmpfs at /dev/shm) that keeps what the user made and leaves the old
// library untouched whenever it fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/LibraryMove.h"
#include "jobs/MoveJob.h"
#include "support/Mount.h"
#include "support/RecordingTrash.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::RecordingTrash;
using test::TempDir;
using test::writeFile;

// Has to be a folder on a different device than the temporary folder; where it isn't, SetUp skips
// the test.
const fs::path kOtherFileSystem = "/dev/shm";

// Compares device numbers. A path that can't be examined gives false, so a missing folder leads to
// a skipped test and not to a copy test that would really be a rename.
bool onAnotherFileSystem(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// Every item below folder as "relative path" (folders end in "/", links show "-> target");
// the contents of folders this user may not read are not shown.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> items;
    // An unreadable folder is still listed itself, so trees taken before and after a move stay
    // comparable even when a test has removed permissions.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied); it != fs::recursive_directory_iterator(); ++it) {
        std::string item = it->path().lexically_relative(folder).string();
        // Links have to be tested first: is_directory() follows them, so a link to a folder would
        // otherwise be shown as a folder.
        if (it->is_symlink()) item += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) item += "/";
        items.push_back(item);
    }
    // Directory iteration has no fixed order; sorting lets two trees, or a tree and a written-out
    // list, be compared with ==.
    std::sort(items.begin(), items.end());
    return items;
}

// Uses lstat, so for a link this is the time of the link and not of its target. If the path is
// missing the result is the zeroed time, which differs from the dates the tests set.
struct timespec modificationTime(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mtim;
}

// Sets the access time to the same value and doesn't follow links. The ASSERT ends only this
// helper: the test is marked as failed, but its caller goes on.
void setModificationTime(const fs::path& p, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
// compares directly with values such as 0755.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Gives each test a library of two files on one file system and a second temporary folder on
// another. The target a test chooses decides the path taken: below tmp the move is a rename, below
// other it is a copy.
class LibraryMove : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(kOtherFileSystem) || !onAnotherFileSystem(tmp.path(), kOtherFileSystem))
            GTEST_SKIP() << "no other file system at " << kOtherFileSystem;
        // Created only once the check above has passed, which is why the member is optional.
        other.emplace(kOtherFileSystem);
        // Together these two files make the 30 bytes that the progress checks start from.
        writeFile(library / "config.json", "0123456789");        // 10 bytes
        writeFile(library / "games/a.json", "01234567890123456789");  // 20 bytes
    }

    // Moves the fixture's library with the shared trash and job; a trash set in extra is replaced.
    // Tests that need a separate progress record call moveLibrary with their own MoveJob.
    std::optional<std::string> move(const fs::path& to, const MoveOptions& extra = {}) {
        MoveOptions options = extra;
        options.trash = &trash;
        return moveLibrary(library.string(), to.string(), job, options);
    }

    // Must stay declared before library and trash: members are initialised in declaration order,
    // and both build their paths from it.
    TempDir tmp;
    std::optional<TempDir> other;  // on another file system
    const fs::path library = tmp / "Morvane";
    // Keeps the paths it is asked to trash, including those for which it was told to fail, so
    // items() shows attempts and not only successes.
    RecordingTrash trash{tmp / "Trash"};
    MoveJob job;
};

TEST_F(LibraryMove, OnTheSameFileSystemTheFolderIsRenamed) {
    // Neither Elsewhere nor deeper exists yet, so the move has to create the parent folders before
    // it can rename.
    const fs::path to = tmp / "Elsewhere/deeper/Morvane";
    const std::vector<std::string> before = tree(library);
    EXPECT_EQ(move(to), std::nullopt);
    // moveLibrary leaves done at false even on success; only finish() sets it, so ending the job
    // is up to the caller.
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", 0}, {"total", 0}})) << "nothing was copied";
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(tree(to), before);
    EXPECT_FALSE(fs::exists(stagingFolderFor(to.string())));
    EXPECT_TRUE(trash.items().empty());
}

TEST_F(LibraryMove, ToAnotherFileSystemEverythingTheUserMadeIsCopiedAndTheOldLibraryTrashed) {
    // What the user made: an executable tool, a linked ffmpeg, a relative link, a dated clip,
    // a read-only folder, and a dangling link. Finder litter is left behind, uncounted.
    writeFile(library / "tools/bin/convert", "#!/bin/sh\n");  // 10 bytes
    // A copy that carried over only the bytes would lose the execute bits, and the tool would no
    // longer start.
    fs::permissions(library / "tools/bin/convert", fs::perms(0755));
    // Link targets are compared as text and need not exist on the test machine: a link is
    // recreated, not replaced by what it points to.
    fs::create_symlink("/usr/bin/ffmpeg", library / "tools/bin/ffmpeg");
    fs::create_symlink("../games/a.json", library / "tools/latest");
    fs::create_symlink("nowhere", library / "dangling");
    writeFile(library / "videos/clip.mp4", std::string(3 * 1024 * 1024 + 5, 'v'));
    // A date well in the past, so the time at which the copy is written can't match it by chance.
    setModificationTime(library / "videos/clip.mp4", 1600000000);
    writeFile(library / "locked/notes.txt", "abc");
    // The order matters twice. The note is written before the folder becomes read-only, and the
    // folder is dated last because adding an entry changes its time. A copy faces the same
    // problem: it can apply a folder's mode and time only after filling it.
    fs::permissions(library / "locked", fs::perms(0555));
    setModificationTime(library / "locked", 1500000000);
    writeFile(library / "._config.json", "apple double");
    writeFile(library / "games/.DS_Store", "finder");
    // A whole folder with a litter name is left out, so its 1000 bytes must appear neither in the
    // new tree nor in the total.
    writeFile(library / "._Resources/inside.bin", std::string(1000, 'x'));
    // Sums regular files only: 43 bytes of small files plus the clip's 3145733 make 3145776. Links
    // and litter add nothing.
    const std::int64_t total = 10 + 20 + 10 + (3 * 1024 * 1024 + 5) + 3;

    const fs::path to = other->path() / "Drive/Morvane";
    MoveOptions options;
    // With blocks of 1 MiB the clip is three full blocks and a rest of 5 bytes, so a loop that
    // dropped the last partial block would be noticed.
    options.blockSize = 1 << 20;
    EXPECT_EQ(move(to, options), std::nullopt);
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", total}, {"total", total}}));

    EXPECT_EQ(tree(to), (std::vector<std::string>{
                            "config.json", "dangling -> nowhere", "games/", "games/a.json", "locked/",
                            "locked/notes.txt", "tools/", "tools/bin/", "tools/bin/convert",
                            "tools/bin/ffmpeg -> /usr/bin/ffmpeg", "tools/latest -> ../games/a.json", "videos/",
                            "videos/clip.mp4"}));
    EXPECT_EQ(readFile(to / "games/a.json"), "01234567890123456789");
    EXPECT_EQ(readFile(to / "videos/clip.mp4"), std::string(3 * 1024 * 1024 + 5, 'v'));
    EXPECT_EQ(modeOf(to / "tools/bin/convert"), 0755u);
    EXPECT_EQ(modeOf(to / "locked"), 0555u);
    EXPECT_EQ(modificationTime(to / "videos/clip.mp4").tv_sec, 1600000000);
    EXPECT_EQ(modificationTime(to / "locked").tv_sec, 1500000000);
    EXPECT_FALSE(fs::exists(stagingFolderFor(to.string())));
    // The old library is handed over as one folder, not item by item, and is gone from its place
    // afterwards.
    EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
    EXPECT_FALSE(fs::exists(library));

    // And back to the first file system, where nothing is lost either.
    const fs::path back = tmp / "Back/Morvane";
    // A new record, because the fixture's job already holds the bytes of the first move.
    MoveJob again;
    // No options are passed, hence no trash: the source remains, which also lets the next checks
    // compare both trees side by side.
    EXPECT_EQ(moveLibrary(to.string(), back.string(), again), std::nullopt);
    EXPECT_EQ(again.snapshot(), Value({{"done", false}, {"copied", total}, {"total", total}}));
    EXPECT_EQ(tree(back), tree(to));
    EXPECT_EQ(modeOf(back / "tools/bin/convert"), 0755u);
    EXPECT_EQ(modificationTime(back / "videos/clip.mp4").tv_sec, 1600000000);
    EXPECT_EQ(modificationTime(back / "locked").tv_sec, 1500000000);
    EXPECT_TRUE(fs::exists(to)) << "without a Trash the old library stays where it was";
}

TEST_F(LibraryMove, AnEmptyLibraryBecomesAnEmptyFolder) {
    fs::remove_all(library);
    fs::create_directories(library);
    const fs::path to = other->path() / "Morvane";
    EXPECT_EQ(move(to), std::nullopt);
    // The total can be 0 on a successful copy, so code that turns these numbers into a percentage
    // must not divide blindly.
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", 0}, {"total", 0}}));
    EXPECT_TRUE(fs::is_directory(to));
    EXPECT_TRUE(fs::is_empty(to));
    EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
}

TEST_F(LibraryMove, ALeftoverStagingFolderIsClearedFirst) {
    const fs::path to = other->path() / "Morvane";
    // The staging folder sits beside the destination, so the finished copy can be renamed within
    // one file system. For Morvane it is .Morvane.moving, spelled out here to pin the name as
    // well.
    writeFile(other->path() / ".Morvane.moving/games/old.json", "from a move that failed");
    // Entries of a read-only folder can't be deleted by an ordinary user, so clearing has to
    // restore write permission before it removes them.
    fs::permissions(other->path() / ".Morvane.moving/games", fs::perms(0555));
    EXPECT_EQ(move(to), std::nullopt);
    EXPECT_EQ(tree(to), (std::vector<std::string>{"config.json", "games/", "games/a.json"}));
    EXPECT_FALSE(fs::exists(other->path() / ".Morvane.moving"));
}

TEST_F(LibraryMove, AFailedCopyLeavesTheOldLibraryAsItWasAndNoStagingFolder) {
    struct Case {
        const char* name;
        std::function<void()> prepare;       // before the move
        std::function<void()> afterListing;  // between listing and copying
        bool needsPermissions;               // a user for whom permissions apply
        std::string error;
    };
    // The hook cases change things after sizes were recorded: a.json is listed with 20 bytes and
    // then has 24 or 3 when it is copied. In the last case the copy itself succeeds and only the
    // final step, putting it in place, is refused.
    const Case cases[] = {
        {"a file grows after the listing", [] {},
         [this] { std::ofstream(library / "games/a.json", std::ios::app) << "more"; }, false,
         "Error: games/a.json didn't copy completely"},
        {"a file shrinks after the listing", [] {}, [this] { fs::resize_file(library / "games/a.json", 3); }, false,
         "Error: games/a.json didn't copy completely"},
        {"an unreadable file", [this] { fs::permissions(library / "games/a.json", fs::perms::none); }, {}, true,
         "Error: couldn't read games/a.json"},
        {"an unreadable folder", [this] { fs::permissions(library / "games", fs::perms::none); }, {}, true,
         "Error: couldn't read games"},
        {"a FIFO is no file to copy", [this] { ASSERT_EQ(::mkfifo((library / "games/pipe").c_str(), 0600), 0); },
         {}, false, "Error: couldn't read games/pipe"},
        {"something appears at the new place", {}, [this] { writeFile(other->path() / "Morvane/x", "x"); }, false,
         "Error: couldn't move the copied library to \"Morvane\": File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads files whatever their mode, so these moves would succeed and the expected
        // error would never come.
        if (c.needsPermissions && test::runningAsRoot()) continue;
        // Both places are rebuilt for each case, so no case depends on what the one before it left
        // behind.
        fs::remove_all(library);
        fs::remove_all(other->path() / "Morvane");
        writeFile(library / "config.json", "0123456789");
        writeFile(library / "games/a.json", "01234567890123456789");
        // A case may leave this function empty, and calling an empty std::function throws.
        if (c.prepare) c.prepare();
        // Taken after prepare so that its changes count as the starting state. The tree holds
        // names and not sizes, so growing or shrinking a.json in the hook doesn't disturb the
        // later comparison.
        const std::vector<std::string> before = tree(library);
        MoveJob failing;
        MoveOptions options;
        options.trash = &trash;
        options.afterListing = c.afterListing;
        const fs::path to = other->path() / "Morvane";
        EXPECT_EQ(moveLibrary(library.string(), to.string(), failing, options), c.error);
        EXPECT_FALSE(fs::exists(stagingFolderFor(to.string())));
        EXPECT_EQ(tree(library), before) << "the old library is untouched";
        EXPECT_TRUE(trash.items().empty());
        // Undoes what prepare took away, folder first, because the file can't be reached until its
        // folder is searchable. Without this the next round couldn't clear an unreadable folder.
        fs::permissions(library / "games", fs::perms::owner_all, fs::perm_options::add);
        fs::permissions(library / "games/a.json", fs::perms::owner_read, fs::perm_options::add);
        EXPECT_EQ(readFile(library / "config.json"), "0123456789");
    }
}

TEST_F(LibraryMove, OnTheSameFileSystemAnItemAtTheNewPlaceIsNeverReplaced) {
    const fs::path to = tmp / "Taken";
    // An empty folder is the telling case: a plain POSIX rename silently replaces one, so the move
    // must ask for a rename that refuses any existing target.
    fs::create_directories(to);
    const std::vector<std::string> before = tree(library);
    EXPECT_EQ(move(to), "Error: couldn't move the library to \"" + to.string() + "\": File exists");
    EXPECT_EQ(tree(library), before);
    EXPECT_TRUE(fs::is_empty(to));
}

// By the time the old library goes to the trash, the new one is complete and in place. A failure
// there is therefore not reported as a failed move; the user merely keeps two copies.
TEST_F(LibraryMove, AFailingTrashStillEndsTheMoveWell) {
    trash.failWith("Trashing on system internal mounts is not supported");
    const fs::path to = other->path() / "Morvane";
    EXPECT_EQ(move(to), std::nullopt);
    EXPECT_EQ(tree(to), (std::vector<std::string>{"config.json", "games/", "games/a.json"}));
    EXPECT_TRUE(fs::exists(library / "games/a.json")) << "the old library stays where it was";
    // The attempt was made once, with the library's path, although it failed.
    EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
}

TEST_F(LibraryMove, WhatIsWrittenIntoTheOldLibraryDuringTheCopyFailsTheMoveInsteadOfGoingToTheTrash) {
    struct Case {
        const char* name;
        std::function<void()> write;  // between the listing and the copy
        std::string changed;          // the item the error names
    };
    // The error names the topmost item that is new or changed: exports didn't exist at the
    // listing, so it is named and not the PDF inside it, whereas games was listed, so there the
    // new file is named.
    const Case cases[] = {
        {"a report exported meanwhile", [this] { writeFile(library / "exports/during-move.pdf", "%PDF"); },
         "exports"},
        {"a frame written into a listed folder", [this] { writeFile(library / "games/frame-0001.png", "png"); },
         "games/frame-0001.png"},
        {"a file rewritten at the same size",
         [this] {
             writeFile(library / "games/a.json", "98765432109876543210");
             // The file keeps its 20 bytes, so comparing sizes would miss the rewrite. An
             // explicit, distant date makes the time differ even if the file system's clock is
             // coarse.
             setModificationTime(library / "games/a.json", 2000000000);
         },
         "games/a.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        writeFile(library / "config.json", "0123456789");
        writeFile(library / "games/a.json", "01234567890123456789");
        MoveJob failing;
        MoveOptions options;
        options.trash = &trash;
        options.afterListing = c.write;
        const fs::path to = other->path() / "Morvane";
        const auto error = moveLibrary(library.string(), to.string(), failing, options);
        const std::vector<std::string> after = tree(library);
        EXPECT_EQ(error, "Error: the library changed during the move (" + c.changed +
                             "), so it stays where it was. Try again once nothing is writing into it.");
        // Leaving the copy would give the user two libraries that differ, with the newer data only
        // in the old one.
        EXPECT_FALSE(fs::exists(to)) << "the copy is removed";
        EXPECT_FALSE(fs::exists(stagingFolderFor(to.string())));
        EXPECT_TRUE(trash.items().empty()) << "the old library stays in use";
        EXPECT_EQ(tree(library), after);
    }
}

TEST_F(LibraryMove, HardLinksStayOneFileAndSparseFilesKeepTheirHoles) {
    // Two names of one file, in different folders, and a 64 MiB file with 4 KiB of data at 1 MiB
    // and 5 bytes at its end.
    writeFile(library / "videos/take.mp4", "take!");
    fs::create_directories(library / "playlists");
    // A copy that treats each name as a file of its own would write the data twice and break the
    // link between the two names.
    fs::create_hard_link(library / "videos/take.mp4", library / "playlists/take.mp4");
    const std::int64_t sparseSize = 64 << 20;
    {
        std::ofstream out(library / "videos/sparse.bin", std::ios::binary);
        // Seeking past the end and then writing leaves the skipped range without data; file
        // systems that support holes allocate no blocks for it.
        out.seekp(1 << 20);
        out << std::string(4096, 's');
        out.seekp(sparseSize - 5);
        out << "tail!";
    }
    struct stat source {};
    // Examined before the move, because afterwards the source is in the trash and its times could
    // no longer be read here.
    ASSERT_EQ(::stat((library / "videos/sparse.bin").c_str(), &source), 0);
    // st_blocks counts units of 512 bytes. The limit of 8 MiB lies far above the few KiB really
    // written and far below the full 64 MiB, so it tells holes from filled zeros whatever the
    // block size.
    const bool sourceSparse = source.st_blocks * 512 < (8 << 20);

    const fs::path to = other->path() / "Morvane";
    EXPECT_EQ(move(to), std::nullopt);
    // Holes count at their full length, so the total is 35 + 67108864 = 67108899 bytes, and copied
    // must reach the same number even though little data is read.
    const std::int64_t total = 10 + 20 + 5 + sparseSize;  // the linked file counts once
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", total}, {"total", total}}));

    struct stat first {}, second {}, sparse {};
    ASSERT_EQ(::stat((to / "videos/take.mp4").c_str(), &first), 0);
    ASSERT_EQ(::stat((to / "playlists/take.mp4").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << "one file with two names, as before";
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_EQ(readFile(to / "playlists/take.mp4"), "take!");

    ASSERT_EQ(::stat((to / "videos/sparse.bin").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, sparseSize);
    EXPECT_EQ(sparse.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(sparse.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    const std::string copied = readFile(to / "videos/sparse.bin");
    // Holes read back as zero bytes, so the expected content starts as all zeros and gets the two
    // written ranges laid over it.
    std::string expected(static_cast<std::size_t>(sparseSize), '\0');
    expected.replace(1 << 20, 4096, std::string(4096, 's'));
    expected.replace(static_cast<std::size_t>(sparseSize - 5), 5, "tail!");
    // Compared with == inside EXPECT_TRUE so that a mismatch doesn't print two strings of 64 MiB.
    EXPECT_TRUE(copied == expected) << "the bytes of the sparse file changed";
    // Checked only if the source really had holes; on a file system that filled them there is
    // nothing to preserve.
    if (sourceSparse) {
        EXPECT_LT(sparse.st_blocks * 512, 8 << 20) << "the holes were filled: " << sparse.st_blocks << " blocks";
    }
    EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
}

// In other tests an existing item at the new place fails the move. A mounted drive is the
// exception: its root is already there, so the copy goes into it, beside whatever the drive holds.
TEST_F(LibraryMove, ADriveMountedAtTheNewPlaceTakesTheCopyAndKeepsItsOwnFolder) {
    // The library's file system also holds the folder the drive is mounted on.
    const fs::path to = tmp / "Volumes/MORVANE";
    test::Mount drive = test::Mount::tmpfs(to);
    // Mounting may not be possible for the user running the tests, in which case the reason is
    // shown and the test skipped.
    if (!drive.mounted()) GTEST_SKIP() << drive.why();
    // Written after mounting, so it lands on the drive and not in the folder hidden beneath it.
    writeFile(to / ".DS_Store", "finder");

    // A move that fails there takes away only what it copied.
    MoveJob failing;
    MoveOptions options;
    options.trash = &trash;
    // A file added after the listing makes the move fail late, when there is something to take
    // away again.
    options.afterListing = [this] { writeFile(library / "late.txt", "late"); };
    EXPECT_NE(moveLibrary(library.string(), to.string(), failing, options), std::nullopt);
    // Cleaning up can't simply delete the destination folder, since that would also take the
    // drive's own file.
    EXPECT_EQ(tree(to), std::vector<std::string>{".DS_Store"});
    EXPECT_TRUE(trash.items().empty());
    // Without this the second move would list and copy late.txt too, and the 30 bytes expected
    // below would be wrong.
    fs::remove(library / "late.txt");

    EXPECT_EQ(move(to), std::nullopt);
    EXPECT_EQ(tree(to), (std::vector<std::string>{".DS_Store", "config.json", "games/", "games/a.json"}));
    EXPECT_EQ(readFile(to / ".DS_Store"), "finder") << "the drive's own litter is left alone";
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", 30}, {"total", 30}}));
    EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
}

TEST_F(LibraryMove, TheNewPlaceIsRememberedWhileTheOldLibraryIsStillThere) {
    struct Case {
        const char* name;
        bool otherFileSystem;
    };
    // Both ways of moving must keep the same promise, so each runs through a failing and then a
    // succeeding whenInPlace.
    for (const Case c : {Case{"rename", false}, Case{"copy", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        writeFile(library / "config.json", "0123456789");
        writeFile(library / "games/a.json", "01234567890123456789");
        const std::vector<std::string> before = tree(library);
        const fs::path to = (c.otherFileSystem ? other->path() : tmp / "Elsewhere") / "Morvane";

        // Remembering fails: the library stays where it was, and no copy is left.
        MoveJob failing;
        MoveOptions options;
        options.trash = &trash;
        // An exception from the hook becomes the move's result: its text is returned with "Error:
        // " in front, and nothing is thrown to the caller.
        options.whenInPlace = [] { throw std::runtime_error("couldn't write the settings file \"x\": full"); };
        EXPECT_EQ(moveLibrary(library.string(), to.string(), failing, options),
                  "Error: couldn't write the settings file \"x\": full");
        // For a rename this means the folder was moved back, because the hook runs when the
        // library is already at the new place.
        EXPECT_EQ(tree(library), before);
        EXPECT_FALSE(fs::exists(to));
        EXPECT_TRUE(trash.items().empty());

        std::vector<std::string> seen;
        // Notes what exists at the moment of the call. After a rename the old place isn't
        // recorded, since the same folder can't be in both places.
        options.whenInPlace = [&] {
            seen.push_back(fs::exists(to / "games/a.json") ? "new place complete" : "new place incomplete");
            if (c.otherFileSystem) seen.push_back(fs::exists(library / "games/a.json") ? "old there" : "old gone");
            seen.push_back(trash.items().empty() ? "nothing trashed" : "trashed");
        };
        MoveJob moving;
        EXPECT_EQ(moveLibrary(library.string(), to.string(), moving, options), std::nullopt);
        if (c.otherFileSystem) {
            // This order protects the data: the copy is complete and the new place remembered
            // before the old library is given to the trash.
            EXPECT_EQ(seen, (std::vector<std::string>{"new place complete", "old there", "nothing trashed"}));
            EXPECT_EQ(trash.items(), std::vector<std::string>{library.string()});
        } else {
            EXPECT_EQ(seen, (std::vector<std::string>{"new place complete", "nothing trashed"}));
        }
        EXPECT_EQ(tree(to), before);
        fs::remove_all(to);
    }
}

TEST_F(LibraryMove, ACopyIsAnnouncedBeforeItsStagingFolderIsMadeAndARenameIsNot) {
    std::vector<std::string> seen;
    MoveOptions options;
    // Looks for the staging folder from inside the hook, since its absence could not be proved
    // once the move has ended.
    options.beforeCopy = [&] {
        const bool staging = fs::exists(stagingFolderFor((other->path() / "Morvane").string()));
        seen.push_back(staging ? "staging there" : "no staging yet");
    };
    EXPECT_EQ(move(tmp / "Elsewhere/Morvane", options), std::nullopt);
    EXPECT_TRUE(seen.empty()) << "a rename copies nothing";

    // Puts the library back where move() expects it, so the second half can copy the same files
    // with the same options.
    fs::rename(tmp / "Elsewhere/Morvane", library);
    EXPECT_EQ(move(other->path() / "Morvane", options), std::nullopt);
    // A single entry also proves that the hook ran exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{"no staging yet"});
}

TEST_F(LibraryMove, ACopyThatCannotBeAnnouncedFailsBeforeAnythingIsCopied) {
    const std::vector<std::string> before = tree(library);
    const fs::path to = other->path() / "Morvane";
    MoveOptions options;
    // If the announcement can't be stored, a copy cut short later would leave a staging folder
    // nobody knows of, so the move has to stop before creating one.
    options.beforeCopy = [] { throw std::runtime_error("couldn't write the settings file \"x\": full"); };
    EXPECT_EQ(move(to, options), "Error: couldn't write the settings file \"x\": full");
    EXPECT_EQ(tree(library), before);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(stagingFolderFor(to.string())));
    EXPECT_TRUE(trash.items().empty());
}

// clearDeadMove takes the destination, not the staging path, and must remove nothing but the
// staging folder belonging to it.
TEST_F(LibraryMove, ADeadCopysStagingFolderIsClearedAndEverythingElseKept) {
    const fs::path to = other->path() / "Morvane";
    writeFile(other->path() / ".Morvane.moving/games/a.json", "0123456789");
    // Read-only folders may be left by a copy that stopped halfway, so clearing has to cope with
    // them here as well.
    fs::permissions(other->path() / ".Morvane.moving/games", fs::perms(0555));
    // Shares the destination's name as a prefix, to catch a clean-up that matches names too
    // loosely.
    writeFile(other->path() / "Morvane.txt", "the user's own");
    clearDeadMove(to.string());
    EXPECT_FALSE(fs::exists(other->path() / ".Morvane.moving"));
    EXPECT_EQ(readFile(other->path() / "Morvane.txt"), "the user's own");

    // A copy that was complete and renamed is a whole library: it stays, as does the old one.
    writeFile(to / "games/a.json", "01234567890123456789");
    clearDeadMove(to.string());
    EXPECT_EQ(readFile(to / "games/a.json"), "01234567890123456789");
    EXPECT_TRUE(fs::exists(library / "games/a.json"));

    // A link named like a staging folder is not the move's: it is never followed.
    fs::create_directory_symlink(library, other->path() / ".Morvane.moving");
    clearDeadMove(to.string());
    EXPECT_TRUE(fs::is_symlink(other->path() / ".Morvane.moving"));
    EXPECT_EQ(readFile(library / "games/a.json"), "01234567890123456789");
}

// add() takes increments, not a running total: 10 and then 20 give 30. The error key is absent,
// not empty, when finish gets nullopt.
TEST(MoveJobRecord, SnapshotsHoldTheProgressAndTheErrorOnlyWhenThereIsOne) {
    MoveJob job;
    job.setTotal(30);
    job.add(10);
    EXPECT_EQ(job.snapshot(), Value({{"done", false}, {"copied", 10}, {"total", 30}}));
    job.add(20);
    job.finish(std::nullopt);
    EXPECT_EQ(job.snapshot(), Value({{"done", true}, {"copied", 30}, {"total", 30}}));
    MoveJob failed;
    // A job may end before a total was set; both counts then stay in the snapshot as 0, next to
    // the error.
    failed.finish("Error: couldn't read games/a.json");
    EXPECT_EQ(failed.snapshot(),
              Value({{"done", true}, {"copied", 0}, {"total", 0}, {"error", "Error: couldn't read games/a.json"}}));
}

}  // namespace
}  // namespace morvane
