/*
 * Checks the path functions in two ways: as plain text over tables of inputs, and against real
 * files, links and a pipe made in a temporary folder. A refusal by resolvePath arrives as an
 * FSError, which resolveText turns into its message, so one table can hold resolved paths and
 * errors side by side. Nothing is created for the /media paths, so those results have to come from
 * the text alone.
 */
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/FSError.h"
#include "bridge/Library.h"
#include "files/Paths.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// The outcome of resolvePath as text: the resolved path, or the error's message.
std::string resolveText(const std::string& root, const Value* pagePath) {
    // Only FSError becomes text. An exception of another type passes through and fails the test
    // that called.
    try {
        return resolvePath(root, pagePath);
    } catch (const FSError& e) {
        return e.message();
    }
}

// A ".." takes away the component before it and does nothing at the root. "/a/b/../../c/.." goes
// /a, /a/b, /a, /, /c and ends at "/", while "/../a" gives "/a".
TEST(StandardizePath, RemovesDotsEmptyComponentsAndTrailingSlashes) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a/b/c", "/a/b/c"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../c/..", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/./../../b", "/b"},
        {"/a/..b/c.", "/a/..b/c."},  // names that merely start or end with dots are kept
    };
    for (const auto& c : cases) EXPECT_EQ(standardizePath(c.input), c.expected) << c.input;
}

TEST(ResolvePath, TableOfPagePaths) {
    const std::string root = "/media/D/Morvane";
    const std::string outside = "SecurityError: outside the Morvane folder";
    const std::string badPath = "SecurityError: bad path";
    struct Case {
        std::optional<Value> path;  // nullopt: the key is absent
        std::string expected;
    };
    // Anything but a non-empty string counts as no path and gives the root, and a leading slash
    // also starts at the root. Only the final place is judged, so
    // "games/../../Morvane/config.json" may leave the folder and come back. "../Morvane2/x" begins
    // with the same text as the root, so the comparison has to stop at a component boundary. The
    // NUL rows pass a length because a plain C string would end at the NUL.
    const Case cases[] = {
        {std::nullopt, root},
        {Value(""), root},
        {Value(nullptr), root},
        {Value(7), root},
        {Value(true), root},
        {Value::array({"games"}), root},
        {Value{{"path", "games"}}, root},
        {Value("games/a.json"), root + "/games/a.json"},
        {Value("games/../config.json"), root + "/config.json"},
        {Value("./x"), root + "/x"},
        {Value("games//x"), root + "/games/x"},
        {Value("games/"), root + "/games"},
        {Value("/games/a.json"), root + "/games/a.json"},
        {Value("games/.."), root},
        {Value("."), root},
        {Value("/"), root},
        {Value("games/../../Morvane/config.json"), root + "/config.json"},
        {Value(".."), outside},
        {Value("../x"), outside},
        {Value("../Morvane2/x"), outside},
        {Value("../Morvane"), root},
        {Value("a/../../.."), outside},
        {Value("/../../etc/passwd"), outside},
        {Value(std::string("games/\0/a.json", 14)), badPath},
        {Value(std::string("\0", 1)), badPath},
        {Value(std::string("a.json\0", 7)), badPath},
        // The NUL check comes before the confinement check.
        {Value(std::string("../\0x", 5)), badPath},
    };
    for (const auto& c : cases) {
        // An absent key is a null pointer, which is not the same as a pointer to a null Value; the
        // table has a row for each.
        const Value* arg = c.path ? &*c.path : nullptr;
        EXPECT_EQ(resolveText(root, arg), c.expected) << (c.path ? c.path->dump() : "absent");
    }
}

// A plain prefix test against "/media/D/./Morvane/" would refuse every standardized path, since
// none of them contains "/./".
TEST(ResolvePath, RootIsStandardizedBeforeComparing) {
    Value path("games/a.json");
    EXPECT_EQ(resolveText("/media/D/./Morvane/", &path), "/media/D/Morvane/games/a.json");
    Value up("..");
    EXPECT_EQ(resolveText("/media/D/Morvane/", &up), "SecurityError: outside the Morvane folder");
}

// The root "/" already ends in a slash. Adding another before comparing would give "//", which no
// standardized path starts with.
TEST(ResolvePath, EverythingIsInsideTheFileSystemRoot) {
    Value path("games/../a");
    EXPECT_EQ(resolveText("/", &path), "/a");
    Value up("../..");
    EXPECT_EQ(resolveText("/", &up), "/");
}

TEST(ItemName, IsTheLastComponent) {
    EXPECT_EQ(itemName("/media/D/Morvane/games/a.json"), "a.json");
    EXPECT_EQ(itemName("/media/D/Morvane"), "Morvane");
    EXPECT_EQ(itemName("/media/D/Morvane/"), "Morvane");
    EXPECT_EQ(itemName("/a"), "a");
    EXPECT_EQ(itemName("/"), "/");
}

TEST(KindOf, FollowsSymbolicLinks) {
    TempDir tmp;
    fs::create_directory(tmp / "games");
    writeFile(tmp / "a.json", "{}");
    fs::create_directory_symlink(tmp / "games", tmp / "linkToFolder");
    fs::create_symlink(tmp / "a.json", tmp / "linkToFile");
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    // A pipe is neither a folder nor a regular file. Its row fixes the rule that whatever exists
    // and is not a folder counts as a file.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::optional<ItemKind> expected;
    };
    const Case cases[] = {
        {tmp.str(), ItemKind::directory},
        {(tmp / "games").string(), ItemKind::directory},
        {(tmp / "a.json").string(), ItemKind::file},
        {(tmp / "linkToFolder").string(), ItemKind::directory},
        {(tmp / "linkToFile").string(), ItemKind::file},
        {(tmp / "pipe").string(), ItemKind::file},
        {(tmp / "dangling").string(), std::nullopt},
        {(tmp / "missing").string(), std::nullopt},
        {(tmp / "a.json/below").string(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.path), c.expected) << c.path;
}

// Neither the text nor the last name decides: alias/Morvane is written differently but leads to
// the same folder, and Other/Morvane has the same name but is another one.
TEST(SameItem, TheSameFolderHoweverItIsWritten) {
    TempDir tmp;
    fs::create_directories(tmp / "Lib/Morvane");
    fs::create_directories(tmp / "Other/Morvane");
    fs::create_directory_symlink(tmp / "Lib", tmp / "alias");
    const std::string library = (tmp / "Lib/Morvane").string();
    struct Case {
        std::string other;
        bool same;
    };
    const Case cases[] = {
        {library, true},
        {library + "/", true},
        {(tmp / "Lib/./x/../Morvane").string(), false},  // x does not exist: the path cannot be followed
        {(tmp / "alias/Morvane").string(), true},
        {(tmp / "Other/Morvane").string(), false},
        {(tmp / "missing").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameItem(library, c.other), c.same) << c.other;
}

TEST(KindOf, NamesAreTheOnesThePageSees) {
    EXPECT_STREQ(kindName(ItemKind::directory), "directory");
    EXPECT_STREQ(kindName(ItemKind::file), "file");
}

}  // namespace
}  // namespace morvane
