// Camera cards in the real host: tmpfs file systems mounted under /media/<user>/ stand in for
// the cards. Each test runs in a private mount namespace of its own, which the host it starts
// inherits, so no mount is seen outside the test.

#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "support/Mount.h"
#include "support/Wait.h"

namespace morvane::e2e {
namespace {

// Moves this process into a private mount namespace with an empty tmpfs over /media, once;
// the reason when that is not allowed.
std::optional<std::string> privateMedia() {
    // The lambda runs on the first call only and its answer is kept for the life of the process,
    // so later tests in the same process reuse the namespace and the tmpfs, and a refusal is never
    // retried.
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        // Linux moves only the calling thread into the new namespace; a host started from this
        // thread inherits it. This is why the checks below read /proc/thread-self and not
        // /proc/self.
        if (::unshare(CLONE_NEWNS) != 0)
            return "no private mount namespace for this user: " + std::string(std::strerror(errno));
        // A new namespace keeps the propagation of the mounts it copies. Where "/" is shared, a
        // mount made here would still spread outside, so this has to come before the tmpfs; MS_REC
        // covers the mounts below "/" too.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "the mounts cannot be made private: " + std::string(std::strerror(errno));
        if (!fs::is_directory("/media")) return std::string("there is no /media folder to mount over");
        // The empty tmpfs also hides real cards plugged into the machine, which would otherwise
        // upset the exact card lists the tests expect.
        if (::mount("tmpfs", "/media", "tmpfs", 0, nullptr) != 0)
            return "no tmpfs over /media: " + std::string(std::strerror(errno));
        return std::nullopt;
    }();
    return refusal;
}

fs::path cardPath(const std::string& name) { return fs::path("/media") / g_get_user_name() / name; }

// The link text holds the namespace's inode number, so two processes are in the same namespace
// when their texts are equal. `process` is a pid or "thread-self"; a link that can't be read gives
// an empty string, not an exception.
std::string mountNamespace(const std::string& process) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + process + "/ns/mnt", ec).string();
}

// Tells whether something is mounted exactly at `path`, as seen from this thread's namespace. The
// kernel writes a space in a mount point as \040, so card names checked here must not contain
// spaces.
bool mounted(const fs::path& path) {
    // The fifth field of each line is the mount point.
    std::istringstream table(test::readFile("/proc/thread-self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        // Each read overwrites the last, so after five `field` holds the mount point: "41 29 0:37
        // / /media/u/NOTES rw" leaves "/media/u/NOTES".
        for (int i = 0; i < 5; ++i) fields >> field;
        if (field == path.string()) return true;
    }
    return false;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would run on.
#define SKIP_WITHOUT_PRIVATE_MEDIA()                                          \
    if (std::optional<std::string> refusal = privateMedia()) GTEST_SKIP() << *refusal

// Uses pxfs and outcome without defining them, so kBridgeHelpers has to come first. The order
// matters: the list is read before and after the import, the unknown ids are tried while the card
// is still there, and the eject comes last because it empties the list. `|| null` keeps the error
// key in the JSON, where an undefined value would be dropped.
const char* const kCardScript = R"js(
    const results = {};
    results.info = (await pxfs({op: 'info'})).cards;
    const before = await pxfs({op: 'cards', inbox: 'incoming'});
    results.before = before.map((c) => ({name: c.name, files: c.files, bytes: c.bytes, new: c.new}));
    const id = before.length ? before[0].id : '';
    results.idIsText = typeof id === 'string' && id.length > 0;
    const job = await pxfs({op: 'addFiles', inbox: 'incoming', card: id});
    let status;
    do { status = await pxfs({op: 'addStatus', id: job}); } while (!status.done);
    results.imported = {names: status.names, error: status.error || null};
    results.after = (await pxfs({op: 'cards', inbox: 'incoming'})).map((c) => c.new);
    results.unknownImport = await outcome(pxfs({op: 'addFiles', inbox: 'incoming', card: 'no-such-id'}));
    results.unknownEject = await outcome(pxfs({op: 'ejectCard', id: 'no-such-id'}));
    results.eject = await outcome(pxfs({op: 'ejectCard', id}));
    results.gone = await pxfs({op: 'cards', inbox: 'incoming'});
    return results;
)js";

TEST(Cards, ListedImportedAndEjected) {
    SKIP_WITHOUT_PRIVATE_MEDIA();
    test::Mount sony = test::Mount::tmpfs(cardPath("SONY_CARD"));
    test::Mount notes = test::Mount::tmpfs(cardPath("NOTES"));
    ASSERT_TRUE(sony.mounted() && notes.mounted()) << sony.why();
    // The two clips sit in different folders of the card and hold 10 and 12 bytes, which gives the
    // 22 bytes expected below. The XML file must count neither as a file nor in the bytes.
    test::writeFile(cardPath("SONY_CARD") / "DCIM/100MSDCF/C0001.MP4", "first clip");
    test::writeFile(cardPath("SONY_CARD") / "PRIVATE/M4ROOT/CLIP/C0002.MP4", "second clip!");
    test::writeFile(cardPath("SONY_CARD") / "PRIVATE/M4ROOT/CLIP/C0002M01.XML", "<camera/>");
    test::writeFile(cardPath("NOTES") / "notes.txt", "a drive without videos is no card");

    Library library;
    auto host = library.start(std::string(kBridgeHelpers) + kCardScript);
    // Checked first because a host in another namespace would not see the cards, and the later
    // failures would not show why.
    EXPECT_EQ(mountNamespace(std::to_string(host->pid())), mountNamespace("thread-self"))
        << "the host shares the test's private mounts";
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << describe(outputOf(*host));
    ASSERT_TRUE(host->waitExit(kHostTimeout).has_value());
    Json result = resultJson(outputOf(*host));

    EXPECT_EQ(result["info"], true);
    EXPECT_EQ(result["before"], Json::parse(R"([{"name":"SONY_CARD","files":2,"bytes":22,"new":2}])"));
    EXPECT_EQ(result["idIsText"], true);
    EXPECT_EQ(result["imported"], Json::parse(R"({"names":["C0001.MP4","C0002.MP4"],"error":null})"));
    // One entry with the value 0: the card is still listed after the import, but has nothing new.
    EXPECT_EQ(result["after"], Json::array({0}));
    EXPECT_EQ(result["unknownImport"], Json({{"error", "NotFoundError: no such card"}}));
    EXPECT_EQ(result["unknownEject"], Json({{"error", "NotFoundError: no such card"}}));
    EXPECT_EQ(result["eject"], Json({{"value", true}}));
    EXPECT_EQ(result["gone"], Json::array());
    // The clip's folders on the card are not repeated in the library; it lands directly in
    // incoming/video.
    EXPECT_EQ(test::readFile(library.root() / "incoming/video/C0002.MP4"), "second clip!");
    EXPECT_FALSE(fs::exists(library.root() / "incoming/xml-mirror")) << "the camera's own XML is not imported";
    // The host's unmount is visible here because both share one namespace. The second check shows
    // that ejecting one card leaves the other mounted.
    EXPECT_FALSE(mounted(cardPath("SONY_CARD"))) << "the card is unmounted";
    EXPECT_TRUE(mounted(cardPath("NOTES")));
}

TEST(Cards, ACardPulledDuringTheImportFailsItWithoutPartialFiles) {
    SKIP_WITHOUT_PRIVATE_MEDIA();
    const fs::path card = cardPath("PULLED");
    std::optional<test::Mount> mount(test::Mount::tmpfs(card));
    ASSERT_TRUE(mount->mounted()) << mount->why();
    // 64 MiB a clip, 256 MiB in all, so that the copying lasts long enough to be caught in the
    // middle.
    const std::string clip(64 << 20, 'v');
    for (int i = 1; i <= 4; ++i) test::writeFile(card / ("DCIM/C000" + std::to_string(i) + ".MP4"), clip);

    Library library;
    auto host = library.start(std::string(kBridgeHelpers) + R"js(
        const [card] = await pxfs({op: 'cards', inbox: 'incoming'});
        const job = await pxfs({op: 'addFiles', inbox: 'incoming', card: card.id});
        let status;
        do { status = await pxfs({op: 'addStatus', id: job}); } while (!status.done);
        return {names: status.names, error: status.error || null};
    )js");
    // Pulled once the host reads the first clip: a lazy unmount, as a card taken out leaves
    // the clip being read to finish while the rest of the card is gone.
    const std::string fds = "/proc/" + std::to_string(host->pid()) + "/fd";
    bool reading = test::waitUntil([&] {
        std::error_code ec;
        // With an error code, a host that has already exited gives an empty range here instead of
        // an exception.
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            // A descriptor can be closed between the listing and this read; the target is then
            // empty and matches nothing.
            std::error_code linkError;
            std::string target = fs::read_symlink(fd.path(), linkError).string();
            // The prefix fits all four clips, so the test does not depend on which one is read
            // first.
            if (target.starts_with(card.string() + "/DCIM/C000")) return true;
        }
        return false;
    });
    ASSERT_TRUE(reading) << describe(outputOf(*host));
    // Without MNT_DETACH the unmount would fail with EBUSY, as the host holds a clip open.
    ASSERT_EQ(::umount2(card.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(host->waitExit(kHostTimeout).has_value());
    Json result = resultJson(outputOf(*host));

    ASSERT_TRUE(result["error"].is_string()) << result.dump();
    // The message is compared only up to "C000", since timing decides which clip fails.
    EXPECT_TRUE(result["error"].get<std::string>().starts_with("NotFoundError: couldn't read C000")) << result;
    std::set<std::string> names(result["names"].begin(), result["names"].end());
    EXPECT_LT(names.size(), 4u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(library.root() / "incoming/video")) {
        left.insert(entry.path().filename().string());
        EXPECT_EQ(fs::file_size(entry.path()), clip.size()) << entry.path();
    }
    // Equality works both ways: a file left over from a failed copy and a reported clip that is
    // missing both fail the test.
    EXPECT_EQ(left, names) << "no partial or hidden copy is left";
    std::string record;
    // If no clip got through, the record stays empty and the loop below expects none of the four
    // names in it.
    if (!names.empty()) record = test::readFile(library.root() / "incoming/ascmhl/morvane-cards.json");
    for (int i = 1; i <= 4; ++i) {
        std::string name = "C000" + std::to_string(i) + ".MP4";
        // A clip is in the record exactly when it was reported as imported: with only C0001.MP4 in
        // `names`, "DCIM/C0001.MP4" must be found and the other three must not.
        EXPECT_EQ(record.find("DCIM/" + name) != std::string::npos, names.count(name) == 1) << record;
    }
}

TEST(Cards, TheSamplePageImportsACardAndOffersToEjectIt) {
    SKIP_WITHOUT_PRIVATE_MEDIA();
    const fs::path sample = MORVANE_SAMPLE_DIR;
    if (!fs::exists(sample / "app/index.html")) GTEST_SKIP() << "no sample page at " << sample;
    test::Mount sony = test::Mount::tmpfs(cardPath("SONY_CARD"));
    test::Mount canon = test::Mount::tmpfs(cardPath("CANON_CARD"));
    ASSERT_TRUE(sony.mounted() && canon.mounted()) << sony.why();
    for (int i = 1; i <= 3; ++i)
        test::writeFile(cardPath("SONY_CARD") / ("PRIVATE/M4ROOT/CLIP/C000" + std::to_string(i) + ".MP4"),
                        std::string(1 << 20, static_cast<char>('u' + i)));  // three different clips
    test::writeFile(cardPath("CANON_CARD") / "DCIM/100CANON/MVI_0001.MP4", "clip");
    test::writeFile(cardPath("CANON_CARD") / "DCIM/100CANON/MVI_0002.MP4", "clip");

    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    // Drives the page through its own elements, so no bridge helpers are put in front. It waits
    // for both rows before reading them, and its loops have no limit of their own: the wait for
    // the hook line ends the test if the page gets stuck.
    auto host = library.start(R"js(
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const rows = () => Array.from(document.querySelectorAll('#import-card-list li'));
        const texts = () => rows().map((li) => li.textContent);
        while (rows().length < 2) await sleep(50);
        const before = texts();
        rows().find((li) => li.textContent.startsWith('SONY_CARD')).querySelector('button').click();
        while (!texts().some((text) => text.startsWith('SONY_CARD') && text.includes('Safe to remove'))) await sleep(50);
        // Time for the window to show the page as it is now, for the screenshot. Under Xvfb
        // the window showed the latest frame only after one more request had been answered.
        await sleep(1000);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        await window.webkit.messageHandlers.pxfs.postMessage({op: 'stat', path: ''});
        await sleep(1000);
        return {before, after: texts(), progress: document.getElementById('import-progress-text').textContent,
                copied: document.getElementById('import-progress').value,
                checked: document.getElementById('import-checked').value};
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << describe(outputOf(*host));
    // Taken while the host still runs, so it has to come before the kill.
    fs::path shot = screenshot("sample-page-cards");
    host->kill();
    Json result = resultJson(outputOf(*host));

    // textContent joins the label and the button without a space, hence "newImport" here and
    // "removeEject" below.
    EXPECT_EQ(result["before"], Json({"SONY_CARD \u2014 3 clips, 3 newImport", "CANON_CARD \u2014 2 clips, 2 newImport"}))
        << result;
    EXPECT_EQ(result["after"],
              Json({"SONY_CARD \u2014 3 clips \u00b7 Safe to removeEject", "CANON_CARD \u2014 2 clips, 2 newImport"}))
        << result;
    // Three clips of 1 MiB are 3,145,728 bytes; "3.0 MB" therefore means units of 1,048,576 bytes,
    // as units of a million would give 3.1.
    EXPECT_EQ(result["progress"], "3.0 MB of 3.0 MB \u00b7 3 files imported") << result;
    EXPECT_EQ(result["copied"], 1);
    EXPECT_EQ(result["checked"], 1);
    EXPECT_GT(fs::file_size(shot), 0u);
}

}  // namespace
}  // namespace morvane::e2e
