// LibraryPlace on real folders in a temporary folder.

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FSError.h"
#include "library/LibraryPlace.h"
#include "platform/KeyFileSettings.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScriptedDialogs;
using test::TempDir;
using test::runningAsRoot;
using test::writeFile;

// Creates the folder itself even when names is empty, which gives the cases an existing but empty
// folder. Each file holds the same single letter, because only the names matter to the tests that
// use it.
void makeFolderWith(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const auto& name : names) writeFile(folder / name, "x");
}

TEST(LibraryPlace, KeyIsLibraryPath) { EXPECT_EQ(LibraryPlace::key(), "libraryPath"); }

// The name alone decides here: letter case is ignored, but the whole name has to match, so one
// added accent or digit turns a library name into an ordinary one.
TEST(LibraryPlace, AFolderWithALibraryNameIsTheLibraryWhateverItHolds) {
    TempDir tmp;
    struct Case {
        std::string name;
        bool isLibrary;
    };
    const Case cases[] = {
        {"Morvane", true},   {"morvane", true},        {"MORVANE", true},
        {"mOrVaNe", true},   {"Pellix", true},         {"PELLIX", true},
        {"pellix", true},    {"Morvané", false},       {"Morvane2", false},
        {"Footage", false},  {"ＭＯＲＶＡＮＥ", false},  // fullwidth letters fold to fullwidth
        {"PELLİX", false},   // the dotted capital I folds to i + combining dot, not to i
        {"\xff" "Morvane", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The missing folder is only named, never created, while its twin under "empty" exists.
        // Both must give the same answer, which shows that the result doesn't depend on the folder
        // being there.
        const fs::path missing = tmp / "missing" / c.name;
        const fs::path empty = tmp / "empty" / c.name;
        fs::create_directories(empty);
        for (const fs::path& picked : {missing, empty}) {
            // A library name comes back in the spelling it was picked with: "empty/pellix" stays
            // "empty/pellix". Any other name gets a subfolder, so "empty/Footage" becomes
            // "empty/Footage/Morvane".
            std::string expected = c.isLibrary ? picked.string() : (picked / "Morvane").string();
            EXPECT_EQ(LibraryPlace::library(picked.string()), expected);
            EXPECT_EQ(LibraryPlace::hasLibraryName(picked.string()), c.isLibrary);
        }
    }
}

// The same path is asked about twice and only config.json is added in between. The second answer
// changes, so the disk has to be read at each call and an earlier answer must not be kept.
TEST(LibraryPlace, AFolderHoldingConfigJsonIsTheLibrary) {
    TempDir tmp;
    const fs::path footage = tmp / "Footage";
    fs::create_directories(footage);
    EXPECT_EQ(LibraryPlace::library(footage.string()), (footage / "Morvane").string());
    writeFile(footage / "config.json", "{}");
    EXPECT_EQ(LibraryPlace::library(footage.string()), footage.string());
}

// newLibrary is stricter than library: a fitting name is not enough, the folder must also be free
// of real content. Otherwise a Morvane folder is made inside it, so "d/Morvane" with notes.txt in
// it gives "d/Morvane/Morvane".
TEST(LibraryPlace, NewLibraryTakesOnlyAnEmptyMorvaneFolderItself) {
    TempDir tmp;
    struct Case {
        std::string folder;
        std::optional<std::vector<std::string>> names;  // nothing: the folder does not exist
        bool itself;
    };
    // .DS_Store and names starting with "._" don't count as content, but another dot file such as
    // .hidden does. Litter next to config.json doesn't hide config.json. An empty Pellix folder is
    // not taken either, although library accepts that name.
    const Case cases[] = {
        {"a/Morvane", std::vector<std::string>{}, true},
        {"b/MORVANE", std::vector<std::string>{}, true},
        {"c/Morvane", std::vector<std::string>{".DS_Store", "._clip.mov"}, true},
        {"d/Morvane", std::vector<std::string>{"notes.txt"}, false},
        {"e/Morvane", std::vector<std::string>{".hidden"}, false},
        {"f/Morvane", std::vector<std::string>{".DS_Store", "config.json"}, false},
        {"g/Footage", std::vector<std::string>{}, false},
        {"h/Pellix", std::vector<std::string>{}, false},
        {"i/Morvane", std::nullopt, false},  // cannot be listed: counts as not empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = tmp / c.folder;
        // Without names the folder is not made at all, which differs from an empty list, where it
        // exists and holds nothing.
        if (c.names) makeFolderWith(folder, *c.names);
        EXPECT_EQ(LibraryPlace::newLibrary(folder.string()),
                  c.itself ? folder.string() : (folder / "Morvane").string());
    }
}

TEST(LibraryPlace, NewLibraryCountsAnUnlistableFolderAsNotEmpty) {
    // Root can list a folder whatever its permission bits say. The folder would then count as
    // empty and be taken itself, the opposite of what is expected below.
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    TempDir tmp;
    const fs::path folder = tmp / "Morvane";
    fs::create_directories(folder);
    // The folder is really empty, but listing it now fails. The name fits as well, so the failed
    // listing is the only reason left for the nested Morvane folder.
    fs::permissions(folder, fs::perms::none);
    EXPECT_EQ(LibraryPlace::newLibrary(folder.string()), (folder / "Morvane").string());
}

// Tells whether a file was written between two looks at it. Writing in place changes the
// modification time, and renaming a new file over the old one changes the inode, so comparing both
// notices either way of rewriting.
struct Stamp {
    ino_t inode;
    std::int64_t mtimeNs;
    bool operator==(const Stamp&) const = default;
};

// Throws when the file can't be read, because two empty stamps would compare equal and let a
// missing file pass as unchanged. The seconds are widened to 64 bits before they are multiplied: 2
// s and 5 ns give 2000000005.
Stamp stampOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
    return Stamp{st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Provides a page folder with three files to install and three dot files to leave out. The library
// path and its parents don't exist at the start, so a test that needs something in the library
// makes it first or installs once.
class InstallPage : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(page / "index.html", "<title>page</title>");
        writeFile(page / "app.js", "run();");
        // The length is given because a plain literal would end at the zero byte: 6 letters, the
        // zero and 4 letters make 11. This shows that file contents are copied as bytes and not as
        // C strings.
        writeFile(page / "remote.html", std::string("remote\0page", 11));
        writeFile(page / ".DS_Store", "finder");
        writeFile(page / "._index.html", "resource fork");
        writeFile(page / ".hidden", "dot file");
    }

    // Backdates every installed file, so a rewrite shows in the modification time even
    // on a file system with coarse timestamps.
    void backdate() {
        // The library needs its app folder before this runs, since iterating over a missing folder
        // throws. Only the top level is walked; files in subfolders keep their times.
        for (const auto& entry : fs::directory_iterator(library / "app"))
            fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(1));
    }

    // Has to stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    TempDir tmp;
    const fs::path page = tmp / "share/morvane/app";
    const fs::path library = tmp / "Videos/deep/Morvane";
};

TEST_F(InstallPage, CopiesThePageAndCreatesTheLibraryWithItsParents) {
    LibraryPlace::installPage(page.string(), library.string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(library / "app")) names.push_back(entry.path().filename());
    // A directory iterator gives its entries in no fixed order, so the names are sorted before
    // they are compared with a fixed list.
    std::sort(names.begin(), names.end());
    // The list is compared as a whole, so a dot file copied by mistake or a temporary file left
    // behind fails the test just as a missing file does.
    EXPECT_EQ(names, (std::vector<std::string>{"app.js", "index.html", "remote.html"}));
    for (const auto& name : names) EXPECT_EQ(readFile(library / "app" / name), readFile(page / name)) << name;
}

TEST_F(InstallPage, ASecondInstallWritesNothing) {
    LibraryPlace::installPage(page.string(), library.string());
    // The times have to be moved back before the first stamps are taken; doing it afterwards would
    // itself look like a rewrite.
    backdate();
    std::map<std::string, Stamp> before;
    for (const auto& entry : fs::directory_iterator(library / "app")) before[entry.path().filename()] = stampOf(entry);

    LibraryPlace::installPage(page.string(), library.string());
    std::map<std::string, Stamp> after;
    for (const auto& entry : fs::directory_iterator(library / "app")) after[entry.path().filename()] = stampOf(entry);
    // Comparing the maps covers names and stamps together: a file added, removed, replaced or
    // written in place by the second install shows up here.
    EXPECT_EQ(after, before);
}

TEST_F(InstallPage, RewritesOnlyChangedFilesAndLeavesExtraFiles) {
    LibraryPlace::installPage(page.string(), library.string());
    // Sets up three different situations: a file the page doesn't have, an installed file edited
    // by hand, and a page file that is newer than its copy. remote.html stays equal on both sides
    // and serves as the control.
    writeFile(library / "app" / "notes.txt", "the user's own");
    writeFile(library / "app" / "index.html", "<title>edited by hand</title>");
    writeFile(page / "app.js", "run(2);");
    // Comes after the edits, so the edited files are backdated too, and before the stamps, so that
    // these already hold the old times.
    backdate();
    const Stamp remote = stampOf(library / "app" / "remote.html");
    const Stamp notes = stampOf(library / "app" / "notes.txt");
    const Stamp index = stampOf(library / "app" / "index.html");

    LibraryPlace::installPage(page.string(), library.string());
    EXPECT_EQ(readFile(library / "app" / "app.js"), "run(2);");
    // The page wins over an edit in the library: an installed file is compared by its content with
    // the page's file and put back when it differs.
    EXPECT_EQ(readFile(library / "app" / "index.html"), "<title>page</title>");
    EXPECT_NE(stampOf(library / "app" / "index.html"), index);
    EXPECT_EQ(stampOf(library / "app" / "remote.html"), remote);
    // The user's own file must be neither deleted nor touched. The stamp shows that it wasn't even
    // written again with the same content.
    EXPECT_EQ(stampOf(library / "app" / "notes.txt"), notes);
    EXPECT_EQ(readFile(library / "app" / "notes.txt"), "the user's own");
}

TEST_F(InstallPage, ReplacesAFifoOrADeviceWithoutReadingIt) {
    // A FIFO without a writer would hold the launch for ever; /dev/zero would never end.
    fs::create_directories(library / "app");
    ASSERT_EQ(::mkfifo((library / "app/index.html").c_str(), 0600), 0);
    // A link is used because a device node can't be made without privileges. Anything that opens
    // app.js follows it to the device, so the kind of item has to be checked before its content is
    // read.
    fs::create_symlink("/dev/zero", library / "app/app.js");
    LibraryPlace::installPage(page.string(), library.string());
    EXPECT_EQ(readFile(library / "app/index.html"), "<title>page</title>");
    EXPECT_EQ(readFile(library / "app/app.js"), "run();");
    // symlink_status looks at the item itself and doesn't follow links. It reports a regular file
    // only if the link was replaced, not if the page was written through it to the device.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(library / "app/app.js")));

    // Among the page's own files, such an item fails the installation.
    ASSERT_EQ(::mkfifo((page / "pipe.js").c_str(), 0600), 0);
    EXPECT_THROW(LibraryPlace::installPage(page.string(), library.string()), std::exception);
}

TEST_F(InstallPage, ReplacesAnUnreadableFile) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    LibraryPlace::installPage(page.string(), library.string());
    // An installed file that can't be read can't be compared with the page either. It then counts
    // as changed and is replaced, which works because the folder around it is still writable.
    fs::permissions(library / "app" / "app.js", fs::perms::none);
    LibraryPlace::installPage(page.string(), library.string());
    // Reading works again, so the file is a new one with usable permissions and not the old one
    // with new content.
    EXPECT_EQ(readFile(library / "app" / "app.js"), "run();");
}

TEST_F(InstallPage, FailuresNameTheItemAndTheReason) {
    struct Case {
        std::string name;
        // Puts the obstacle in place. It runs inside the loop and not while the table is built,
        // since the cases share one path and would get in each other's way.
        std::function<void()> arrange;
        std::string message;  // expected what()
    };
    const fs::path blocked = tmp / "blocked";
    // The message names the folder that was to be made, not the file in its way: with a file at
    // "blocked" it still says "blocked/app". The system's reason follows after the colon.
    const Case cases[] = {
        {"a file where the library should be", [&] { writeFile(blocked, "x"); },
         "couldn't create folder \"" + (blocked / "app").string() + "\": Not a directory"},
        {"a file where app should be", [&] { writeFile(blocked / "app", "x"); },
         "couldn't create folder \"" + (blocked / "app").string() + "\": Not a directory"},
        {"a file where a folder of the page should be",
         [&] {
             writeFile(page / "img/logo.svg", "<svg/>");
             writeFile(blocked / "app/img", "x");
         },
         "couldn't create folder \"" + (blocked / "app/img").string() + "\": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. Without this the plain file from the first case
        // would still be there when the second one needs a folder of the same name.
        fs::remove_all(blocked);
        c.arrange();
        try {
            LibraryPlace::installPage(page.string(), blocked.string());
            // Reached only when nothing was thrown; without it a silent success would pass. An
            // exception of another type isn't caught here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const SystemError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(InstallPage, CopiesSubfoldersWithTheSameRulesAtEveryLevel) {
    writeFile(page / "img/logo.svg", "<svg/>");
    writeFile(page / "img/icons/play.svg", "<svg>play</svg>");
    writeFile(page / "img/.DS_Store", "finder");
    // A hidden folder is left out together with its contents, even though the file in it has an
    // ordinary name.
    writeFile(page / ".git/config", "hidden folder");
    fs::create_directories(page / "empty");
    LibraryPlace::installPage(page.string(), library.string());

    EXPECT_EQ(readFile(library / "app/img/logo.svg"), "<svg/>");
    EXPECT_EQ(readFile(library / "app/img/icons/play.svg"), "<svg>play</svg>");
    // Folders are created for their own sake and not only when a file needs them, so an empty one
    // arrives too.
    EXPECT_TRUE(fs::is_directory(library / "app/empty"));
    EXPECT_FALSE(fs::exists(library / "app/img/.DS_Store"));
    EXPECT_FALSE(fs::exists(library / "app/.git"));

    // A second install rewrites only what changed, in a subfolder too.
    writeFile(page / "img/icons/play.svg", "<svg>play 2</svg>");
    // Done by hand because backdate doesn't go down into subfolders. Without it a rewrite within
    // the same clock tick could go unnoticed.
    fs::last_write_time(library / "app/img/logo.svg",
                        fs::last_write_time(library / "app/img/logo.svg") - std::chrono::hours(1));
    const Stamp logo = stampOf(library / "app/img/logo.svg");
    LibraryPlace::installPage(page.string(), library.string());
    EXPECT_EQ(readFile(library / "app/img/icons/play.svg"), "<svg>play 2</svg>");
    EXPECT_EQ(stampOf(library / "app/img/logo.svg"), logo);
}

TEST_F(InstallPage, AMissingPageFolderFails) {
    EXPECT_THROW(LibraryPlace::installPage((tmp / "nothing").string(), library.string()), SystemError);
    // The app folder in the library is there although the installation failed, so a failure
    // doesn't undo the folders already made.
    EXPECT_TRUE(fs::is_directory(library / "app"));
}

TEST_F(InstallPage, AReadOnlyPageFolderInTheLibraryFails) {
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    fs::create_directories(library / "app");
    // The folder can still be listed and entered, but no file can be created in it. The failure
    // therefore comes from writing the page and not from looking at what is installed.
    fs::permissions(library / "app", fs::perms::owner_read | fs::perms::owner_exec);
    try {
        LibraryPlace::installPage(page.string(), library.string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Only the reason and the folder's path are looked for, so the message is free to name the
        // folder itself or an item inside it.
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find((library / "app").string()), std::string::npos) << e.what();
    }
}

// Removal needs two things at once: a folder called exactly "app", and nothing beside it except
// Finder litter. Anything else may belong to the user and keeps the whole library in place.
TEST(LibraryPlace, RemoveIfUnusedRemovesOnlyALibraryHoldingJustThePage) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::vector<std::string> files;  // "app/index.html" makes the page folder
        bool removed;
    };
    // "empty" and "litter only" stay because no page folder marks them as a library. "App" stays
    // because the name is compared with its case, unlike the names of library folders.
    const Case cases[] = {
        {"page only", {"app/index.html"}, true},
        {"page and Finder litter", {"app/index.html", ".DS_Store", "._index.html"}, true},
        {"page and config", {"app/index.html", "config.json"}, false},
        {"page and a game", {"app/index.html", "games/a.json"}, false},
        {"page and a hidden file", {"app/index.html", ".notes"}, false},
        {"empty", {}, false},
        {"litter only", {".DS_Store"}, false},
        {"App in another case", {"App/index.html"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = tmp / c.name;
        // Needed for the case without files, where no call to writeFile would create the folder.
        // It would then look removed from the start.
        fs::create_directories(folder);
        for (const auto& file : c.files) writeFile(folder / file, "x");
        LibraryPlace::removeIfUnused(folder.string());
        EXPECT_EQ(!fs::exists(folder), c.removed);
    }
    LibraryPlace::removeIfUnused((tmp / "never there").string());  // nothing to report
    EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(LibraryPlace, RemoveIfUnusedIgnoresAnUnlistableFolder) {
    // Nothing can be listed or removed in it: the call reports nothing and changes nothing.
    if (runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    TempDir tmp;
    const fs::path folder = tmp / "Morvane";
    writeFile(folder / "app" / "index.html", "x");
    // Without read permission the names can't be listed, yet a known path inside can still be
    // reached. An app folder found by its path alone must therefore not be enough to start
    // deleting.
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
    LibraryPlace::removeIfUnused(folder.string());
    // Read permission comes back before the test ends, because a folder that can't be listed can't
    // be emptied by a recursive delete either.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(folder / "app" / "index.html"));
}

TEST(LibraryPlace, DefaultPlaceIsTheVideosFolderElseHomeVideos) {
    struct Case {
        std::optional<std::string> videos;
        std::string expected;
    };
    // The videos folder is used under whatever name it has, here "Filme". When it is unknown,
    // empty or the home folder itself, with or without a final slash, "Videos" below home takes
    // its place, so the library never lands directly in home.
    const Case cases[] = {
        {"/home/ana/Filme", "/home/ana/Filme/Morvane"},
        {std::nullopt, "/home/ana/Videos/Morvane"},
        {"", "/home/ana/Videos/Morvane"},
        {"/home/ana", "/home/ana/Videos/Morvane"},   // switched off in user-dirs.dirs
        {"/home/ana/", "/home/ana/Videos/Morvane"},
    };
    // Both folders are passed in, so the rule can be tested with made-up paths and doesn't depend
    // on the machine's own settings.
    for (const auto& c : cases) EXPECT_EQ(LibraryPlace::defaultURLFor(c.videos, "/home/ana"), c.expected);
}

TEST(LibraryPlace, RememberedFolderIsKeptInTheSettings) {
    TempDir tmp;
    KeyFileSettings settings((tmp / "config/morvane/settings.ini").string());
    EXPECT_EQ(LibraryPlace::saved(settings), std::nullopt);
    LibraryPlace::remember(settings, "/media/ana/Drive/Morvane");
    EXPECT_EQ(LibraryPlace::saved(settings), "/media/ana/Drive/Morvane");
    // A second object reads the same file afresh. This shows that remember has written to disk by
    // the time it returns, and not just changed the first object.
    KeyFileSettings again((tmp / "config/morvane/settings.ini").string());
    EXPECT_EQ(LibraryPlace::saved(again), "/media/ana/Drive/Morvane");
    // Pins where and how the value is stored: an ordinary path stands in the file as plain text
    // under this group and key, so folders remembered earlier are still found.
    EXPECT_EQ(again.string("Library", "libraryPath"), "/media/ana/Drive/Morvane");

    // Folder names on Linux may be any bytes; the settings file holds text. Such a path,
    // and one that merely looks like a link, come back exactly as they were remembered.
    for (const std::string& path : {std::string("/media/ana/Drive \xE9t\xE9/Morvane"),
                                   std::string("/media/ana/file:/Morvane 100%")}) {
        // The byte E9 followed by "t" is not valid UTF-8, so the first path can't be stored as it
        // is. The second has "file:/" and a percent sign in it, which must not be taken for a link
        // and decoded.
        LibraryPlace::remember(settings, path);
        KeyFileSettings reread((tmp / "config/morvane/settings.ini").string());
        EXPECT_EQ(LibraryPlace::saved(reread), path);
    }
}

TEST(LibraryPlace, AMoveUnderWayIsRememberedApartFromTheLibraryAndForgotten) {
    TempDir tmp;
    const std::string file = (tmp / "config/morvane/settings.ini").string();
    KeyFileSettings settings(file);
    EXPECT_EQ(LibraryPlace::unfinishedMove(settings), std::nullopt);
    // The library is set first, so that the checks below can show a move leaves it alone. Both
    // values live in the same file.
    LibraryPlace::remember(settings, "/home/ana/Videos/Morvane");
    for (const std::string& to : {std::string("/media/ana/Drive/Morvane"), std::string("/media/ana/\xE9t\xE9/Morvane")}) {
        // Each call replaces the destination before it, so at most one move is on record. The
        // second destination is not UTF-8 and has to survive the text file like a library path
        // does.
        LibraryPlace::rememberMove(settings, to);
        KeyFileSettings reread(file);
        EXPECT_EQ(LibraryPlace::unfinishedMove(reread), to);
        EXPECT_EQ(LibraryPlace::saved(reread), "/home/ana/Videos/Morvane") << "the library is still the old one";
    }
    // Passing nothing clears the record of the move only; the remembered library has to outlive
    // it.
    LibraryPlace::rememberMove(settings, std::nullopt);
    EXPECT_EQ(LibraryPlace::unfinishedMove(KeyFileSettings(file)), std::nullopt);
    EXPECT_EQ(LibraryPlace::saved(KeyFileSettings(file)), "/home/ana/Videos/Morvane");
}

// Both prompts show the same panel and differ in what they hand back: ask applies the rule for
// library folders to the choice, while askFolder returns it unchanged.
TEST(LibraryPrompts, BothPromptsShowOneFolderPanel) {
    TempDir tmp;
    fs::create_directories(tmp / "Footage");
    struct Case {
        std::string name;
        bool library;  // ask, else askFolder
        PromptPresentation presentation;
        std::optional<std::vector<std::string>> picked;  // nothing: cancelled
        std::optional<std::string> expected;
    };
    const std::string footage = (tmp / "Footage").string();
    // For the same choice "Footage", ask answers "Footage/Morvane" and askFolder "Footage". A
    // folder already named MORVANE is returned as it is. Accepting the panel with an empty list
    // counts as cancelling.
    const Case cases[] = {
        {"ask, plain folder", true, PromptPresentation::modal, std::vector{footage}, footage + "/Morvane"},
        {"ask, Morvane folder", true, PromptPresentation::onMainWindow, std::vector{footage + "/MORVANE"},
         footage + "/MORVANE"},
        {"ask, cancelled", true, PromptPresentation::onMainWindow, std::nullopt, std::nullopt},
        {"ask, accepted without a folder", true, PromptPresentation::modal, std::vector<std::string>{}, std::nullopt},
        {"askFolder, plain folder", false, PromptPresentation::onMainWindow, std::vector{footage}, footage},
        {"askFolder, cancelled", false, PromptPresentation::modal, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialogs dialogs;
        // The answer has to be prepared before the prompt opens, because the scripted panel
        // answers during the call and done has already run when it returns.
        if (c.picked) dialogs.answerPanel(*c.picked);
        else dialogs.cancelPanel();
        // Counts the calls, because an answer of nothing looks the same as a callback that never
        // ran. It also catches one that runs twice.
        int calls = 0;
        std::optional<std::string> answer;
        auto done = [&](std::optional<std::string> folder) {
            ++calls;
            answer = folder;
        };
        if (c.library) LibraryPlace::ask(dialogs, "Where?", c.presentation, done);
        else LibraryPlace::askFolder(dialogs, "Where?", c.presentation, done);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(answer, c.expected);
        // Stops the test here if no panel was shown, since front() on an empty vector is
        // undefined.
        ASSERT_EQ(dialogs.shown.size(), 1u);
        const auto& shown = dialogs.shown.front();
        EXPECT_EQ(shown.kind, c.presentation == PromptPresentation::modal ? ScriptedDialogs::Shown::Kind::modalPanel
                                                                         : ScriptedDialogs::Shown::Kind::windowPanel);
        EXPECT_EQ(shown.panel.message, "Where?");
        EXPECT_EQ(shown.panel.prompt, "Use this folder");
        EXPECT_FALSE(shown.panel.canChooseFiles);
        EXPECT_TRUE(shown.panel.canChooseDirectories);
        EXPECT_TRUE(shown.panel.canCreateDirectories);
        EXPECT_FALSE(shown.panel.allowsMultipleSelection);
        EXPECT_EQ(shown.panel.initialFolder, g_get_home_dir());
    }
}

}  // namespace
}  // namespace morvane
