// Camera cards: which mount points are cards, which files of a card are imported, the inbox's
// record of card imports, and "cards", "addFiles" with "card" and "ejectCard" through the bridge
// with a list of mount points standing in for the system's.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/AddJob.h"
#include "jobs/Cards.h"
#include "platform/Drives.h"
#include "support/BridgeFixture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::int64_t modifiedOf(const fs::path& path) {
    struct stat status {};
    // lstat describes a link itself, not its target. If it fails, the zeroed status makes the
    // result 0 and the expectation marks the test as failed.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Seconds and nanoseconds join into one count of nanoseconds, so 2 s and 5 ns give 2000000005.
    // The cast comes first so that the multiplication is done in 64 bits.
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// The order is kept, so comparing the result also checks how cardFiles sorts.
std::vector<std::string> onCard(const std::vector<CardFile>& files) {
    std::vector<std::string> paths;
    for (const CardFile& file : files) paths.push_back(file.onCard);
    return paths;
}

TEST(CardFiles, ListsTheVideosToABoundedDepthWithoutLinksHiddenItemsOrLitter) {
    TempDir tmp;
    const fs::path card = tmp / "SONY";
    writeFile(card / "DCIM/100MSDCF/C0001.MP4", "one");
    writeFile(card / "PRIVATE/M4ROOT/CLIP/C0002.MP4", "two!");
    // XML can be added to an inbox by hand, but from a card only videos are listed, so this file
    // must not appear.
    writeFile(card / "PRIVATE/M4ROOT/CLIP/C0002M01.XML", "<camera metadata/>");
    writeFile(card / "ROOT.mov", "at the root");
    // Four folders deep is the last level that is searched; the file below it, inside e, is one
    // too deep.
    writeFile(card / "a/b/c/d/four.m4v", "four folders deep");
    writeFile(card / "a/b/c/d/e/five.mp4", "five folders deep");
    writeFile(card / ".hidden.mp4", "hidden");
    writeFile(card / ".Trashes/501/old.mp4", "trash");
    writeFile(card / "System Volume Information/x.mp4", "litter");
    writeFile(card / "$RECYCLE.BIN/y.mp4", "litter");
    writeFile(card / "notes.txt", "not a video");
    writeFile(tmp / "elsewhere/far.mp4", "outside the card");
    // The links point outside the card. Following them would list files that are not on it.
    fs::create_directory_symlink(tmp / "elsewhere", card / "linked");
    fs::create_symlink(tmp / "elsewhere/far.mp4", card / "link.mp4");
    // A folder with a video extension is not a clip.
    fs::create_directories(card / "folder.mp4");

    std::vector<CardFile> files = cardFiles(card.string());
    // The order is by byte value, so the upper-case names come before "a/b/c/d/four.m4v".
    EXPECT_EQ(onCard(files), (std::vector<std::string>{"DCIM/100MSDCF/C0001.MP4", "PRIVATE/M4ROOT/CLIP/C0002.MP4",
                                                       "ROOT.mov", "a/b/c/d/four.m4v"}));
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(files.size(), 4u);
    // path is the full path for reading the file, while onCard is the same path relative to the
    // card.
    EXPECT_EQ(files[1].path, (card / "PRIVATE/M4ROOT/CLIP/C0002.MP4").string());
    EXPECT_EQ(files[1].size, 4);
    EXPECT_EQ(files[1].modified, modifiedOf(card / "PRIVATE/M4ROOT/CLIP/C0002.MP4"));
    // A card that has gone gives an empty list and no exception.
    EXPECT_TRUE(cardFiles((tmp / "missing").string()).empty());
}

TEST(CardFiles, StopsAtTheItemLimit) {
    TempDir tmp;
    const fs::path card = tmp / "BIG";
    // The files are all videos directly on the card, with no folders among them, so the number of
    // items seen equals the number of files listed.
    for (std::size_t i = 0; i < kCardItemLimit + 10; ++i) writeFile(card / ("f" + std::to_string(i) + ".mp4"), "");
    EXPECT_EQ(cardFiles(card.string()).size(), kCardItemLimit);
}

TEST(MountedCards, TakesOnlyMountPointsDirectlyInsideTheCardFolders) {
    TempDir tmp;
    const fs::path media = tmp / "media/alice";
    fs::create_directories(media / "SONY");
    fs::create_directories(media / "x/deeper");
    fs::create_directories(tmp / "other/CARD");
    // Only SONY qualifies. The others lie outside the card folders, are the media folder itself,
    // sit one level too deep, do not exist, or repeat SONY with a trailing slash.
    std::vector<std::string> mounts{(tmp / "other/CARD").string(),
                                    (media / "SONY").string(),
                                    media.string(),
                                    (media / "x/deeper").string(),
                                    (media / "SONY/").string(),
                                    (media / "GONE").string(),
                                    "/"};
    // The first card folder does not exist and the second ends in a slash; neither may matter.
    std::vector<Card> cards = mountedCards(mounts, {(tmp / "run/alice").string(), media.string() + "/"});
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].name, "SONY");
    EXPECT_EQ(cards[0].path, (media / "SONY").string());
    EXPECT_FALSE(cards[0].id.empty());
    // The id must come out the same on a later call and with the folder spelled without its slash,
    // since a page sends back an id it got from an earlier listing.
    EXPECT_EQ(mountedCards(mounts, {media.string()})[0].id, cards[0].id);
    EXPECT_EQ(cardWithId(cards, cards[0].id)->path, cards[0].path);
    // An unknown id gives an empty optional, which callers must check before using the card.
    EXPECT_FALSE(cardWithId(cards, "nope").has_value());

    fs::create_directories(media / "CANON");
    std::vector<Card> two = mountedCards({(media / "SONY").string(), (media / "CANON").string()}, {media.string()});
    ASSERT_EQ(two.size(), 2u);
    // Ids must tell apart two cards that are mounted at the same time.
    EXPECT_NE(two[0].id, two[1].id);
}

TEST(MountedCards, CardFoldersAreTheUsersMediaFolders) {
    // Linux desktops mount removable media under one of these two, depending on the distribution.
    EXPECT_EQ(cardFolders("alice"), (std::vector<std::string>{"/media/alice", "/run/media/alice"}));
}

class CardRecordTest : public ::testing::Test {
protected:
    // The file need not exist: the record works with the values given here and does not look at
    // the card.
    CardFile file(const std::string& path, std::int64_t size, std::int64_t modified) {
        return CardFile{"/media/u/SONY/" + path, path, size, modified};
    }
    TempDir tmp;
    // inbox is built from tmp, so it has to be declared after it.
    const fs::path inbox = tmp / "inbox";
};

TEST_F(CardRecordTest, RemembersFilesByCardPathSizeAndTime) {
    // An inbox without a record file reads as an empty record.
    EXPECT_EQ(CardRecord::read(inbox.string()).size(), 0u);
    CardRecord::add(inbox.string(), "SONY", {file("DCIM/C1.MP4", 10, 100), file("DCIM/C2.MP4", 20, 200)});
    // The second call adds to the record and does not replace it. C1 is the same in both calls and
    // is kept once, so 2 + 2 entries make 3.
    CardRecord::add(inbox.string(), "SONY", {file("DCIM/C1.MP4", 10, 100), file("DCIM/C3.MP4", 30, 300)});
    CardRecord record = CardRecord::read(inbox.string());
    EXPECT_EQ(record.size(), 3u);
    // Each unknown case differs from a recorded file in one part only: the card's name, the size,
    // the time or the path.
    struct Case {
        std::string card;
        CardFile file;
        bool known;
    } cases[] = {
        {"SONY", file("DCIM/C1.MP4", 10, 100), true},   {"SONY", file("DCIM/C3.MP4", 30, 300), true},
        {"CANON", file("DCIM/C1.MP4", 10, 100), false}, {"SONY", file("DCIM/C1.MP4", 11, 100), false},
        {"SONY", file("DCIM/C1.MP4", 10, 101), false},  {"SONY", file("OTHER/C1.MP4", 10, 100), false},
    };
    for (const Case& c : cases) EXPECT_EQ(record.contains(c.card, c.file), c.known) << c.card << " " << c.file.onCard;
    EXPECT_TRUE(fs::exists(inbox / "ascmhl/morvane-cards.json"));
    EXPECT_EQ(cardRecordPath(inbox.string()), (inbox / "ascmhl/morvane-cards.json").string());
}

TEST_F(CardRecordTest, ARecordThatIsNotValidCountsAsEmptyAndIsReplaced) {
    const fs::path path = inbox / "ascmhl/morvane-cards.json";
    // The texts cover broken JSON, the wrong top-level type, a foreign format name, a wrong type
    // for "files" and an empty file.
    for (std::string text : {"not json", "[1,2]", "{\"format\":\"other\",\"files\":[]}",
                             "{\"format\":\"morvane-card-imports\",\"files\":7}", ""}) {
        // This overwrites the valid record that the previous round's add left behind.
        writeFile(path, text);
        EXPECT_EQ(CardRecord::read(inbox.string()).size(), 0u) << text;
        // Adding to an unreadable record must write a fresh, valid one instead of failing.
        CardRecord::add(inbox.string(), "SONY", {file("C1.MP4", 1, 1)});
        EXPECT_TRUE(CardRecord::read(inbox.string()).contains("SONY", file("C1.MP4", 1, 1))) << text;
    }
    // Malformed entries are left out, the well-formed ones kept.
    writeFile(path, R"({"format":"morvane-card-imports","version":1,"files":[)"
                    R"({"card":"SONY","path":"A.MP4","size":1,"modified":2},)"
                    R"({"card":"SONY","path":"B.MP4","size":"1","modified":2}, 5, null]})");
    // B.MP4 is dropped because its size is a string; the 5 and the null are not objects. Only
    // A.MP4 is left.
    CardRecord record = CardRecord::read(inbox.string());
    EXPECT_EQ(record.size(), 1u);
    EXPECT_TRUE(record.contains("SONY", file("A.MP4", 1, 2)));
}

TEST(ImportCardFiles, AFileThatCannotBeReadFailsTheImportAndOnlyTheFilesBeforeItAreRecorded) {
    TempDir tmp;
    const fs::path card = tmp / "media/SONY";
    writeFile(card / "DCIM/C0001.MP4", "first clip");
    writeFile(card / "DCIM/C0002.MP4", "second clip");
    writeFile(card / "DCIM/C0003.MP4", "third clip");
    std::vector<Card> cards = mountedCards({card.string()}, {(tmp / "media").string()});
    ASSERT_EQ(cards.size(), 1u);
    // The list is made while the three clips are present, so the import is later handed a path
    // that no longer exists.
    std::vector<CardFile> files = cardFiles(card.string());
    ASSERT_EQ(files.size(), 3u);
    // The card is pulled after it was listed: the second clip is gone when its turn comes.
    fs::remove(card / "DCIM/C0002.MP4");

    const fs::path inbox = tmp / "inbox";
    AddJob job;
    std::vector<std::string> told;
    ImportOptions options;
    // The callback holds a reference to told, which must outlive the import. It is expected once,
    // for the clip that was completed.
    options.fileDone = [&told](const ImportedFile& imported) { told.push_back(imported.name); };
    importCardFiles(cards[0], files, inbox.string(), job, options);

    Value snapshot = job.snapshot();
    EXPECT_EQ(snapshot["done"], true);
    // The error has the same form as for files added by hand: the failed clip, then those not
    // reached.
    EXPECT_EQ(snapshot["error"], "NotFoundError: couldn't read C0002.MP4 (not imported: C0003.MP4)");
    EXPECT_EQ(snapshot["names"], Value::array({"C0001.MP4"}));
    EXPECT_EQ(told, std::vector<std::string>{"C0001.MP4"});
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inbox / "video")) left.push_back(entry.path().filename());
    // The failed clip leaves no partial file or temporary behind.
    EXPECT_EQ(left, std::vector<std::string>{"C0001.MP4"});
    EXPECT_EQ(readFile(inbox / "video/C0001.MP4"), "first clip");
    CardRecord record = CardRecord::read(inbox.string());
    // Only finished clips are recorded, so the missing clip and the one after it still count as
    // new next time.
    EXPECT_EQ(record.size(), 1u);
    EXPECT_TRUE(record.contains("SONY", files[0]));
    EXPECT_FALSE(record.contains("SONY", files[1]));
}

// The system's mount table as a list the test changes; unmounting takes the mount point off it.
class ListedDrives final : public Drives {
public:
    std::vector<std::string> mountPoints() override { return mounts; }
    void unmount(const std::string& path, std::function<void(std::optional<std::string>)> done) override {
        // The attempt is noted before a refusal is considered, so refused ones are in the list
        // too.
        unmounted.push_back(path);
        // A refusal stays in force until the test resets it, and the mount point stays in the
        // table.
        if (refusal) {
            done(refusal);
            return;
        }
        // The path has to be spelled exactly as in mounts, or nothing is removed.
        std::erase(mounts, path);
        // done is called before unmount returns, so the answer to an eject needs no other thread.
        done(std::nullopt);
    }
    std::vector<std::string> mounts;
    std::vector<std::string> unmounted;
    std::optional<std::string> refusal;
};

class CardRequests : public test::BridgeFixture {
protected:
    void SetUp() override {
        // The base class must be set up first, because the bridge is used at the end of this
        // method.
        BridgeFixture::SetUp();
        writeFile(media / "SONY_CARD/DCIM/100MSDCF/C0001.MP4", "clip one");
        writeFile(media / "SONY_CARD/PRIVATE/M4ROOT/CLIP/C0002.MP4", "clip number two");
        // NOTES is mounted in the right place but holds no video, so it must not be listed as a
        // card.
        writeFile(media / "NOTES/readme.txt", "no videos here");
        drives.mounts = {"/", (media / "SONY_CARD").string(), (media / "NOTES").string()};
        // The bridge is given a pointer, so later changes to drives.mounts and drives.refusal take
        // effect without another call.
        bridge->setDrives(&drives, {media.string()});
    }
    Reply send(Value body) { return test::receiveNow(*bridge, std::move(body)); }
    Value cards() {
        Reply reply = send({{"op", "cards"}, {"inbox", "videos/inbox"}});
        EXPECT_FALSE(reply.isError()) << *reply.error;
        return reply.value;
    }
    // Asks for the status until the import is done and returns that last status. An import that
    // did not start gives null, and a failing status request gives a text with the error, so the
    // caller's comparison fails with something readable.
    Value finished(const Reply& started) {
        EXPECT_FALSE(started.isError()) << started.error.value_or("");
        if (!started.value.is_string()) return nullptr;
        for (;;) {
            Reply status = send({{"op", "addStatus"}, {"id", started.value}});
            if (status.isError()) return "error " + *status.error;
            if (status.value["done"] == true) return status.value;
        }
    }

    const fs::path media = tmp / "media/coach";
    ListedDrives drives;
};

TEST_F(CardRequests, ListsCardsWithVideosAndTheirNewFilesUntilImported) {
    EXPECT_EQ(send({{"op", "info"}}).value["cards"], true);
    Value listed = cards();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "SONY_CARD");
    EXPECT_EQ(listed[0]["files"], 2);
    // "clip one" has 8 bytes and "clip number two" has 15.
    EXPECT_EQ(listed[0]["bytes"], 8 + 15);
    EXPECT_EQ(listed[0]["new"], 2);
    EXPECT_TRUE(listed[0]["id"].is_string());

    Value done = finished(send({{"op", "addFiles"}, {"inbox", "videos/inbox"}, {"card", listed[0]["id"]}}));
    // A missing key reads as null here, so this holds when the import set no error.
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(done["names"], Value::array({"C0001.MP4", "C0002.MP4"}));
    EXPECT_EQ(readFile(root / "videos/inbox/video/C0002.MP4"), "clip number two");
    // The files are still on the card, but the inbox's record knows them, so none is new.
    EXPECT_EQ(cards()[0]["new"], 0);
    // Another inbox has imported nothing from the card.
    EXPECT_EQ(send({{"op", "cards"}, {"inbox", "other"}}).value[0]["new"], 2);

    // A clip changed on the card (another size) and a clip added count as new again.
    writeFile(media / "SONY_CARD/DCIM/100MSDCF/C0001.MP4", "clip one, longer");
    writeFile(media / "SONY_CARD/DCIM/100MSDCF/C0003.MP4", "clip three");
    // C0001 went from 8 to 16 bytes and no longer matches its entry, and C0003 has none. C0002 is
    // unchanged and stays known, which makes two new files out of three.
    EXPECT_EQ(cards()[0]["new"], 2);
    EXPECT_EQ(cards()[0]["files"], 3);
}

TEST_F(CardRequests, AnUnknownCardIsRejected) {
    Value noSuchCard = "NotFoundError: no such card";
    // An id of the wrong type and a missing id get the same answer as an unknown one.
    const Value requests[] = {
        {{"op", "addFiles"}, {"inbox", "videos/inbox"}, {"card", "0123456789abcdef"}},
        {{"op", "addFiles"}, {"inbox", "videos/inbox"}, {"card", 7}},
        {{"op", "ejectCard"}, {"id", "0123456789abcdef"}},
        {{"op", "ejectCard"}},
    };
    for (const Value& request : requests) {
        Reply reply = send(request);
        EXPECT_EQ(reply.error, noSuchCard) << request.dump();
    }
    // A rejected request must have no effect: nothing is unmounted and the inbox folder is not
    // created.
    EXPECT_TRUE(drives.unmounted.empty());
    EXPECT_FALSE(fs::exists(root / "videos/inbox"));
}

TEST_F(CardRequests, EjectingUnmountsTheCardOrSaysWhyNot) {
    std::string id = cards()[0]["id"];
    drives.refusal = "target is busy";
    // The system's reason is passed on after the card's name.
    EXPECT_EQ(send({{"op", "ejectCard"}, {"id", id}}).error, "Error: couldn't eject SONY_CARD: target is busy");
    drives.refusal.reset();
    Reply ejected = send({{"op", "ejectCard"}, {"id", id}});
    EXPECT_FALSE(ejected.isError()) << *ejected.error;
    EXPECT_EQ(ejected.value, true);
    // The path appears twice: once for the refused attempt and once for the one that worked.
    EXPECT_EQ(drives.unmounted,
              (std::vector<std::string>{(media / "SONY_CARD").string(), (media / "SONY_CARD").string()}));
    // With the card off the mount table only NOTES and the root are left, and neither is listed.
    EXPECT_EQ(cards(), Value::array());
    EXPECT_EQ(send({{"op", "ejectCard"}, {"id", id}}).error, "NotFoundError: no such card");
}

TEST_F(CardRequests, ACardIsNotEjectedWhileAnImportReadsFromIt) {
    std::string id = cards()[0]["id"];
    // The import waits on the work queue behind this item until the eject has been asked for.
    std::promise<void> release;
    // The callback handed to switchRoot may need to be copied. A shared future allows that, a
    // plain one can only be moved.
    std::shared_future<void> released = release.get_future().share();
    bridge->switchRoot(root.string(), [released](const std::string&, const std::string&) { released.wait(); });
    Reply started = send({{"op", "addFiles"}, {"inbox", "videos/inbox"}, {"card", id}});
    // The import has not begun to read yet, so a card must count as in use from the moment its
    // import is accepted.
    EXPECT_EQ(send({{"op", "ejectCard"}, {"id", id}}).error, "Error: SONY_CARD is being imported");
    // This has to come before finished, which would otherwise keep asking for the status of an
    // import that cannot start.
    release.set_value();
    EXPECT_EQ(finished(started)["names"].size(), 2u);
    // The eject is repeated until it is accepted, so the test does not depend on the card being
    // free at the very moment the status says done.
    test::waitUntil([&] { return send({{"op", "ejectCard"}, {"id", id}}).value == true; });
    // Refused requests must not reach the drives, so however many tries it took, there is one
    // unmount.
    EXPECT_EQ(drives.unmounted.size(), 1u);
}

}  // namespace
}  // namespace morvane
