/*
 * Tests the parts that deal with threads, the GLib main loop, the layout of folders and the
 * reading of files and file URLs. The test thread plays the main thread: posted work runs only
 * while iterateUntil turns the default context. The queue tests instead rely on the destructor of
 * SerialQueue, which runs what is still queued before the results are read. The tests of places
 * build small folder trees in a TempDir and compare the paths that come out.
 */
#include <glib.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "jobs/JobId.h"
#include "library/PagePlace.h"
#include "platform/AppPaths.h"
#include "platform/FileURL.h"
#include "platform/GLibMainThread.h"
#include "platform/ReadFile.h"
#include "platform/SerialQueue.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

using test::TempDir;
using test::writeFile;

// Iterates the default main context until done() or a generous deadline.
template <typename Done>
bool iterateUntil(Done done) {
    // The iteration does not block, so a condition set by another thread is noticed, and a post
    // that never arrives ends in false after 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
    return true;
}

TEST(SerialQueue, RunsOneItemAtATimeInOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::thread::id queueThread;
    {
        // Declared after the variables its items use and closed in by a scope of its own, so the
        // queue is gone before order, a plain vector, is read here.
        SerialQueue queue("test.queue");
        for (int i = 0; i < 500; ++i) {
            queue.async([&, i] {
                // fetch_add returns the count from before. Anything but 0 means that another item
                // had started and not yet finished.
                if (running.fetch_add(1) != 0) overlapped = true;
                if (i == 0) queueThread = std::this_thread::get_id();
                EXPECT_TRUE(queue.isCurrent());
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        EXPECT_FALSE(queue.isCurrent());
    }  // the destructor runs everything queued
    // Has to stop the test on failure, since the loop below indexes up to 499.
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_NE(queueThread, std::this_thread::get_id());
}

TEST(SerialQueue, SurvivesAThrowingItem) {
    std::atomic<bool> ranAfter{false};
    {
        SerialQueue queue("test.queue");
        // An int is not a std::exception, so the queue has to catch everything. An exception that
        // left its thread would end the whole test program.
        queue.async([] { throw 42; });
        queue.async([&] { ranAfter = true; });
    }
    EXPECT_TRUE(ranAfter);
}

TEST(GLibMainThread, RunsPostsFromManyThreadsOnTheMainThreadInPostOrder) {
    GLibMainThread main;
    // seen and wrongThread need no lock as long as the posts run where they should, on this
    // thread.
    std::vector<int> seen;
    std::thread::id mainId = std::this_thread::get_id();
    bool wrongThread = false;
    // Posts from one other thread keep their order relative to each other.
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i)
            main.post([&, i] {
                if (std::this_thread::get_id() != mainId) wrongThread = true;
                seen.push_back(i);
            });
    });
    std::atomic<int> others{0};
    std::thread second([&] {
        for (int i = 0; i < 100; ++i) main.post([&] { ++others; });
    });
    // Both threads are joined before the loop is turned, so all 1100 posts are waiting by then.
    // The posts of the second thread may lie among those of the first but must not change their
    // order.
    poster.join();
    second.join();
    ASSERT_TRUE(iterateUntil([&] { return seen.size() == 1000 && others == 100; }));
    EXPECT_FALSE(wrongThread);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(GLibMainThread, PostedWorkRunsBeforeSourcesOfDefaultPriorityThatWereReadyFirst) {
    // A reply ready for the page is not left behind the toolkit's own work of default
    // priority (WebKit's and GTK's sources), even when that was scheduled earlier.
    GLibMainThread main;
    std::vector<std::string> ran;
    // In GLib a lower number means a higher priority, and G_PRIORITY_DEFAULT is 0, so the reply
    // must be posted below 0 to overtake. A timeout of 0 ms is ready at once.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 0, [](gpointer list) -> gboolean {
        static_cast<std::vector<std::string>*>(list)->push_back("default timeout");
        return G_SOURCE_REMOVE;
    }, &ran, nullptr);
    // Idle sources normally have a lower priority than this. Raising it to the default makes this
    // one a real competitor of the reply.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer list) -> gboolean {
        static_cast<std::vector<std::string>*>(list)->push_back("default idle");
        return G_SOURCE_REMOVE;
    }, &ran, nullptr);
    std::thread poster([&] { main.post([&] { ran.push_back("reply"); }); });
    // After the join the reply is certainly queued, and it is the last of the three.
    poster.join();
    ASSERT_TRUE(iterateUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran.front(), "reply");
}

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isUpperCaseUuid(const std::string& id) {
    // 32 digits and 4 dashes make 36 characters. Checking the length first also keeps the fixed
    // indexes below in range.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // At the four dash places only '-' passes; elsewhere the character must be a hexadecimal
        // digit and not lower case.
        if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(id[i])) return false;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10xx allow only 8, 9, A or B.
    return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
}

TEST(JobId, IsAnUpperCaseUuid) {
    // Tests the helper itself: this is a well-formed version 4 UUID, refused only for its
    // lower-case letters.
    EXPECT_FALSE(isUpperCaseUuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        std::string id = newJobId();
        EXPECT_TRUE(isUpperCaseUuid(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(PagePlace, DecidesEditionFromWhereThePageIs) {
    struct Case {
        const char* name;
        bool pageBesideApp;
        bool resourceFolder;
        bool pageInsideApp;
        const char* edition;
    };
    // The result is "coach" in one case only: a resource folder is given, it holds the page, and
    // there is none beside the app. Every other combination is "club".
    const Case cases[] = {
        {"beside only", true, false, false, "club"},
        {"both: the folder beside wins", true, true, true, "club"},
        {"inside only", false, true, true, "coach"},
        {"resource folder without page", false, true, false, "club"},
        {"neither", false, false, false, "club"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string appFolder = (dir / "drive").string();
        std::string resources = (dir / "prefix/share/morvane").string();
        std::filesystem::create_directories(appFolder);
        // Both folders exist in every case, so the result depends on the two index.html files and
        // on whether the resource folder is passed at all.
        std::filesystem::create_directories(resources);
        if (c.pageBesideApp) writeFile(dir / "drive/app/index.html", "<p>");
        if (c.pageInsideApp) writeFile(dir / "prefix/share/morvane/app/index.html", "<p>");
        PagePlace place = locatePage(appFolder, c.resourceFolder ? std::optional(resources) : std::nullopt);
        EXPECT_EQ(place.edition, c.edition) << c.name;
        // Made a std::string so that the text is compared, whichever string type edition has.
        if (place.edition == std::string("club")) {
            EXPECT_EQ(place.libraryRoot, appFolder) << c.name;
            EXPECT_FALSE(place.bundledPage) << c.name;
        } else {
            EXPECT_EQ(place.bundledPage, resources + "/app") << c.name;
        }
    }
}

// The resource folder is found from the program's own place: from prefix/bin one up and down into
// share/morvane. The display name is the Name line of the desktop entry.
TEST(AppPaths, InstalledPrefixHasResourceFolderAndDesktopName) {
    TempDir dir;
    std::filesystem::create_directories(dir / "prefix/bin");
    std::filesystem::create_directories(dir / "prefix/share/morvane");
    writeFile(dir / "prefix/share/applications/org.morvane.Morvane.desktop",
              "[Desktop Entry]\nType=Application\nName=Morvane Club\nExec=morvane\n");
    AppPaths paths = appPathsFor((dir / "prefix/bin/morvane").string(), std::nullopt, std::nullopt);
    EXPECT_EQ(paths.applicationFolder, (dir / "prefix/bin").string());
    EXPECT_EQ(paths.resourceFolder, (dir / "prefix/share/morvane").string());
    EXPECT_EQ(paths.displayName, "Morvane Club");
}

TEST(AppPaths, DriveWithoutResourcesIsNamedMorvane) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Morvane");
    // There is no share folder next to this one, so no resources are found and the name falls back
    // to "Morvane".
    AppPaths paths = appPathsFor((dir / "Morvane/morvane").string(), std::nullopt, std::nullopt);
    EXPECT_EQ(paths.applicationFolder, (dir / "Morvane").string());
    EXPECT_FALSE(paths.resourceFolder);
    EXPECT_EQ(paths.displayName, "Morvane");
}

TEST(AppPaths, AppImageUsesTheImageFolderAndItsAppDir) {
    TempDir dir;
    std::filesystem::create_directories(dir / "mount/usr/share/morvane");
    // The program runs from inside the mounted image, but the application folder is where the
    // image file lies. The resources still come from the mount.
    AppPaths paths = appPathsFor((dir / "mount/usr/bin/morvane").string(), (dir / "Drive/Morvane.AppImage").string(),
                                 (dir / "mount").string());
    EXPECT_EQ(paths.applicationFolder, (dir / "Drive").string());
    EXPECT_EQ(paths.resourceFolder, (dir / "mount/usr/share/morvane").string());
}

TEST(ReadWholeFile, ReadsOnlyRegularFilesUpToTheLimit) {
    TempDir tmp;
    namespace fs = std::filesystem;
    writeFile(tmp / "page.html", "<p>12345</p>");
    fs::create_directory(tmp / "folder");
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    // The link leads to a device that never reports an end, so the type has to be checked on the
    // target and not on the link.
    fs::create_symlink("/dev/zero", tmp / "zero");
    struct Case {
        const char* name;
        std::size_t limit;
        std::optional<std::string> contents;
        int error;
    };
    // The page is 12 bytes long, so a limit of 12 still reads it and 11 gives EFBIG: the limit is
    // the largest size allowed.
    const Case cases[] = {
        {"page.html", kNoSizeLimit, "<p>12345</p>", 0},
        {"page.html", 12, "<p>12345</p>", 0},
        {"page.html", 11, std::nullopt, EFBIG},
        {"missing", kNoSizeLimit, std::nullopt, ENOENT},
        {"folder", kNoSizeLimit, std::nullopt, EISDIR},
        // Refused at once: no writer is waited for, no endless device is read.
        {"pipe", kNoSizeLimit, std::nullopt, EINVAL},
        {"zero", kNoSizeLimit, std::nullopt, EINVAL},
    };
    for (const Case& c : cases) {
        // Reset for each row, so an error left from the row before cannot pass for this one's.
        int error = 0;
        EXPECT_EQ(readWholeFile((tmp / c.name).string(), &error, c.limit), c.contents) << c.name << " " << c.limit;
        EXPECT_EQ(error, c.error) << c.name << " " << c.limit;
    }
}

TEST(FileURL, OnlyFileURLsOfTheFolderOrBelowItAreInside) {
    const std::string folder = "/home/ana/Videos/Morvane";
    struct Case {
        std::string url;
        bool inside;
    };
    // The path is judged after decoding: "app/%2E%2E/%2E%2E/secret.html" climbs out to
    // Videos/secret.html. An encoded slash or NUL is refused outright, although "Morvane%2Fx"
    // would decode to a path inside. The host may be empty or localhost, the scheme may be in
    // capitals, and the query and fragment do not count.
    const Case cases[] = {
        {"file:///home/ana/Videos/Morvane/app/index.html", true},
        {"file:///home/ana/Videos/Morvane/app/second%20page.html?x=1#top", true},
        {"file://localhost/home/ana/Videos/Morvane/app/index.html", true},
        {"FILE:///home/ana/Videos/Morvane", true},
        {"file:///home/ana/Videos/Morvane2/app/index.html", false},
        {"file:///home/ana/Videos/Morvane/../secret.html", false},
        {"file:///home/ana/Videos/Morvane/app/%2E%2E/%2E%2E/secret.html", false},
        {"file:///home/ana/Videos/Morvane%2Fx", false},
        {"file:///home/ana/Videos/Morvane/a%00b", false},
        {"file://evil.example/home/ana/Videos/Morvane/app/index.html", false},
        {"http://127.0.0.1/home/ana/Videos/Morvane/app/index.html", false},
        {"data:text/html,<p>hi</p>", false},
        {"about:blank", false},
        {"blob:file:///1234", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fileURLInside(c.url, folder), c.inside) << c.url;
    // A slash at the end of the folder makes no difference, and a relative folder has nothing
    // inside it.
    EXPECT_TRUE(fileURLInside("file:///home/ana/Videos/Morvane/app/index.html", folder + "/"));
    EXPECT_FALSE(fileURLInside("file:///home/ana/x.html", "relative/folder"));
}

}  // namespace
}  // namespace morvane
