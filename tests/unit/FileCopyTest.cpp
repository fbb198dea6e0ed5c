// The one durable copy: clone or block copy with progress, publishing that never replaces a
// taken name unless asked, and no temporary left behind by a copy that is not published.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return data;
}

// The names in folder, hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    bool clones = in.valid() && out.valid() && ::ioctl(out.get(), FICLONE, in.get()) == 0;
    fs::remove(folder / "probe-a");
    fs::remove(folder / "probe-b");
    return clones;
}

class FileCopyTest : public ::testing::Test {
protected:
    TempDir tmp;
    const fs::path source = tmp / "source.mov";
    const fs::path folder = tmp / "videos";
    const fs::path destination = folder / "game.mov";
    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(FileCopyTest, ACloneReportsTheWholeSizeOnce) {
    if (!clonesFiles(tmp.path()))
        GTEST_SKIP() << "the file system of " << tmp.str() << " has no clones; the block copy below covers it";
    const std::string data = patterned(3 << 20);
    writeFile(source, data);
    std::vector<std::int64_t> reports;
    FileCopy copy(source.string(), destination.string(), inBlocksOf(1 << 20));
    EXPECT_EQ(copy.copy([&](std::int64_t bytes) { reports.push_back(bytes); }), static_cast<std::int64_t>(data.size()));
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(reports, std::vector<std::int64_t>{static_cast<std::int64_t>(data.size())});
    EXPECT_EQ(readFile(destination), data);
}

TEST_F(FileCopyTest, WithoutACloneTheBytesGoInBlocksWithProgressAfterEach) {
    constexpr std::size_t kBlock = 256 << 10;
    const std::string data = patterned(10 * kBlock + 123);
    writeFile(source, data);
    std::vector<std::int64_t> reports;
    FileCopy copy(source.string(), destination.string(), inBlocksOf(kBlock));
    EXPECT_EQ(copy.sourceSize(), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(fs::exists(copy.temporaryPath()));
    EXPECT_EQ(fs::path(copy.temporaryPath()), folder / ".game.mov.copying");
    EXPECT_FALSE(fs::exists(destination)) << "nothing is visible under the final name before publishing";

    EXPECT_EQ(copy.copy([&](std::int64_t bytes) { reports.push_back(bytes); }), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(std::accumulate(reports.begin(), reports.end(), std::int64_t{0}), static_cast<std::int64_t>(data.size()));
    if (!clonesFiles(tmp.path())) {
        EXPECT_GE(reports.size(), 11u);
        for (std::int64_t bytes : reports) EXPECT_LE(bytes, static_cast<std::int64_t>(kBlock));
    }
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), data);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
}

TEST_F(FileCopyTest, AnEmptyFileIsCopied) {
    writeFile(source, "");
    FileCopy copy(source.string(), destination.string());
    EXPECT_EQ(copy.copy(), 0);
    ASSERT_TRUE(copy.publish(destination.string(), false));
    EXPECT_EQ(readFile(destination), "");
}

TEST_F(FileCopyTest, ATakenNameIsNeverReplacedAndAnotherCanBeTried) {
    writeFile(source, "new bytes");
    writeFile(destination, "the user's own");
    {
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

TEST_F(FileCopyTest, ReplacingIsDoneOnlyWhenAsked) {
    writeFile(source, "new bytes");
    writeFile(destination, "old bytes");
    FileCopy copy(source.string(), destination.string());
    copy.copy();
    EXPECT_TRUE(copy.publish(destination.string(), true));
    EXPECT_EQ(readFile(destination), "new bytes");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"game.mov"});
}

TEST_F(FileCopyTest, ACopyThatIsNotPublishedLeavesNoTemporary) {
    writeFile(source, patterned(1 << 20));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"abandoned after copying", [&] { FileCopy(source.string(), destination.string()).copy(); }},
        {"abandoned before copying", [&] { FileCopy copy(source.string(), destination.string()); }},
        {"publishing into a missing folder fails",
         [&] {
             FileCopy copy(source.string(), destination.string());
             copy.copy();
             try {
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
        EXPECT_TRUE(namesIn(folder).empty());
    }
}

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

TEST_F(FileCopyTest, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
    // A FIFO with no writer would block an open for reading forever; it must fail at once.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directories(tmp / "folder");
    struct Case {
        fs::path source;
        bool notRegular;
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

}  // namespace
}  // namespace morvane
