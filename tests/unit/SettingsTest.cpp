// The key-file settings store on real files.

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/KeyFileSettings.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Collects what the store logs while it lives.
class LogCapture {
public:
    // GLib matches a handler by domain and level, and the level mask alone leaves out fatal and
    // recursive messages, hence the two extra flags. The handler keeps a raw pointer to this
    // object, so the object must stay where it is while registered.
    LogCapture() {
        id_ = g_log_set_handler(
            "morvane", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
                static_cast<LogCapture*>(self)->lines.emplace_back(message);
            },
            this);
    }
    // Without the removal, a later message in this domain would be written through a pointer to a
    // destroyed object.
    ~LogCapture() { g_log_remove_handler("morvane", id_); }
    std::vector<std::string> lines;

private:
    guint id_;
};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Settings, ValuesAreKeptInTheFileAcrossInstances) {
    TempDir tmp;
    const fs::path file = tmp / "config/morvane/settings.ini";
    {
        // This instance is gone before the next one is made, so the values read below must have
        // come from the file.
        KeyFileSettings settings(file.string());
        EXPECT_EQ(settings.string("Library", "libraryPath"), std::nullopt);
        EXPECT_EQ(settings.integer("PellixMain", "width"), std::nullopt);
        // A raw line break would end the entry in a key file, so getting this value back whole
        // shows that it is escaped on writing and restored on reading.
        settings.setString("Library", "libraryPath", "/media/ana/Drive 1/Morvane\n=x");
        settings.setInteger("PellixMain", "width", 1200);
    }
    KeyFileSettings settings(file.string());
    EXPECT_EQ(settings.string("Library", "libraryPath"), "/media/ana/Drive 1/Morvane\n=x");
    EXPECT_EQ(settings.integer("PellixMain", "width"), 1200);
    EXPECT_EQ(settings.integer("Library", "libraryPath"), std::nullopt) << "not a number";
    // The store made the missing folders itself; the one that holds the file is open to its owner
    // alone (0700).
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Settings, AChangeReplacesTheFileWholeAndKeepsTheOtherValues) {
    TempDir tmp;
    const fs::path file = tmp / "settings.ini";
    KeyFileSettings settings(file.string());
    settings.setInteger("PellixMain", "height", 700);
    settings.setString("Library", "libraryPath", "/a");
    // A second name for the old file: an in-place rewrite would change what it shows.
    fs::create_hard_link(file, tmp / "old.ini");
    const std::string before = readFile(file);

    settings.setString("Library", "libraryPath", "/b");
    EXPECT_EQ(readFile(tmp / "old.ini"), before);
    EXPECT_EQ(settings.string("Library", "libraryPath"), "/b");
    EXPECT_EQ(settings.integer("PellixMain", "height"), 700);
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"old.ini", "settings.ini"})) << "no temporary left";
}

TEST(Settings, AnUnparsableFileIsKeptBesideTheNewOne) {
    TempDir tmp;
    const fs::path file = tmp / "settings.ini";
    // Broken in more than one way: the group name has no closing bracket, and the last line is
    // neither an entry nor valid UTF-8.
    const std::string broken = "[Library\nlibraryPath=/media/old\n\xff\xfe garbage";
    writeFile(file, broken);
    KeyFileSettings settings(file.string());
    // Made after the store, so the counts below cover the calls that follow and not its
    // construction.
    LogCapture log;

    EXPECT_EQ(settings.string("Library", "libraryPath"), std::nullopt);
    EXPECT_EQ(readFile(file), broken) << "reading changes nothing";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(file.string()), std::string::npos) << log.lines[0];

    // A write can't merge into text that doesn't parse, so the old file is set aside under a new
    // name, and a second message says where.
    settings.setString("Library", "libraryPath", "/media/new");
    EXPECT_EQ(readFile(tmp / "settings.ini.broken"), broken);
    EXPECT_EQ(settings.string("Library", "libraryPath"), "/media/new");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[1].find((tmp / "settings.ini.broken").string()), std::string::npos) << log.lines[1];

    // A later broken file never replaces the copy of an earlier one.
    writeFile(file, "not a key file");
    settings.setInteger("PellixMain", "width", 1000);
    EXPECT_EQ(readFile(tmp / "settings.ini.broken"), broken);
    // The name ending in ".broken" is taken by now, so the second copy gets a number.
    EXPECT_EQ(readFile(tmp / "settings.ini.broken-2"), "not a key file");
    EXPECT_EQ(settings.integer("PellixMain", "width"), 1000);
}

TEST(Settings, FailuresToWriteAreReportedAndChangeNothing) {
    TempDir tmp;
    writeFile(tmp / "blocked", "a file where the settings folder should be");
    KeyFileSettings inBlockedFolder((tmp / "blocked/morvane/settings.ini").string());
    // A regular file in the middle of the path stops root as well, so this half runs before the
    // skip below.
    EXPECT_THROW(inBlockedFolder.setString("Library", "libraryPath", "/x"), std::runtime_error);
    EXPECT_EQ(readFile(tmp / "blocked"), "a file where the settings folder should be");

    if (test::runningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
    const fs::path file = tmp / "unreadable/settings.ini";
    writeFile(file, "[Library]\nlibraryPath=/kept\n");
    fs::permissions(file, fs::perms::none);
    KeyFileSettings unreadable(file.string());
    // A change rewrites the whole file, so the old values must be read first. Going on without
    // them would lose libraryPath.
    EXPECT_THROW(unreadable.setString("PellixMain", "width", "1"), std::runtime_error);
    // Read permission is given back so that the test itself can look at the contents.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(readFile(file), "[Library]\nlibraryPath=/kept\n") << "not overwritten without its contents";
}

TEST(Settings, TheDefaultFileFollowsXdgConfigHome) {
    // The expected path is taken from GLib and not from a variable set here, because GLib works
    // the folder out once and keeps it; a change made by a test could come too late.
    std::string expected = std::string(g_get_user_config_dir()) + "/morvane/settings.ini";
    EXPECT_EQ(KeyFileSettings::defaultFile(), expected);
}

}  // namespace
}  // namespace morvane
