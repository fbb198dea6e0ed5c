// The "coach" library at launch (the missing-library prompt, the settlement) and the switch
// to another library, with real folders, the real bridge and a scripted user.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/Base64.h"
#include "bridge/FSBridge.h"
#include "library/CoachLibrary.h"
#include "library/LibraryPlace.h"
#include "platform/GLibMainThread.h"
#include "platform/KeyFileSettings.h"
#include "remote/RemoteServer.h"
#include "shell/LibrarySwitch.h"
#include "support/BridgeFixture.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScriptedDialogs;
using test::TempDir;
using test::writeFile;
using Kind = ScriptedDialogs::Shown::Kind;

// The order matters: kAlertFirstButton, kAlertSecondButton and kAlertThirdButton in the tests
// below stand for Try again, Choose… and Quit.
const std::vector<std::string> kMissingButtons = {"Try again", "Choose…", "Quit"};
constexpr const char* kChooseMessage = "Choose your Morvane library folder, or where to start a new one.";

std::string missingText(const fs::path& remembered) {
    return "It was at " + remembered.string() +
           ".\n\nIf it's on a drive, plug the drive in and choose Try again. If you've moved the folder, choose where "
           "it is now.";
}

void expectMissingAlert(const ScriptedDialogs::Shown& shown, const fs::path& remembered) {
    EXPECT_EQ(shown.kind, Kind::alert);
    EXPECT_EQ(shown.alert.message, "Can't find your Morvane library");
    EXPECT_EQ(shown.alert.informative, missingText(remembered));
    EXPECT_EQ(shown.alert.buttons, kMissingButtons);
}

// Each test gets its own folders, settings file and scripted answers under one temporary folder.
// The page to install lives in resources, and the default library and the settings file don't
// exist until a test or the code it calls makes them.
class CoachLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(resources / "app/index.html", "<title>page</title>");
        writeFile(resources / "app/app.js", "run();");
        fs::create_directories(resources / "bin");
    }

    CoachLaunch launch(std::optional<std::string> home = std::nullopt) const {
        return CoachLaunch{"Morvane", resources.string(), std::move(home), (tmp / "home/Videos/Morvane").string()};
    }

    TempDir tmp;
    const fs::path resources = tmp / "prefix/share/morvane";
    // The fixture doesn't create this file, so its absence after a call proves that nothing was
    // remembered.
    const fs::path settingsFile = tmp / "config/morvane/settings.ini";
    KeyFileSettings settings{settingsFile.string()};
    ScriptedDialogs dialogs;
};

TEST_F(CoachLibraryTest, TryAgainGoesOnOnceTheFolderIsBack) {
    const fs::path remembered = tmp / "Drive/Morvane";
    LibraryPlace::remember(settings, remembered.string());
    const std::string before = readFile(settingsFile);
    dialogs.answerAlert(kAlertFirstButton);  // still unplugged
    // The callback makes the folder while the second alert is being answered, so the check after
    // that answer is the first to find it.
    dialogs.answerAlert(kAlertFirstButton, [&] { fs::create_directories(remembered); });

    EXPECT_EQ(promptForMissingLibrary(dialogs, settings, remembered.string()), remembered.string());
    ASSERT_EQ(dialogs.shown.size(), 2u);
    for (const auto& shown : dialogs.shown) expectMissingAlert(shown, remembered);
    EXPECT_EQ(readFile(settingsFile), before) << "Try again writes nothing";
}

TEST_F(CoachLibraryTest, ChooseThenCancelAsksAgainAndQuitEndsTheLaunch) {
    const fs::path remembered = tmp / "Drive/Morvane";
    dialogs.answerAlert(kAlertSecondButton);
    dialogs.cancelPanel();
    dialogs.answerAlert(kAlertThirdButton);

    // The path taken is alert, panel, alert: a cancelled panel leads back to the question and only
    // Quit gives nullopt. Nothing was saved beforehand, so a settings file could only come from
    // the prompt itself.
    EXPECT_EQ(promptForMissingLibrary(dialogs, settings, remembered.string()), std::nullopt);
    ASSERT_EQ(dialogs.shown.size(), 3u);
    expectMissingAlert(dialogs.shown[0], remembered);
    EXPECT_EQ(dialogs.shown[1].kind, Kind::modalPanel);
    EXPECT_EQ(dialogs.shown[1].panel.message, kChooseMessage);
    EXPECT_EQ(dialogs.shown[1].panel.prompt, "Use this folder");
    expectMissingAlert(dialogs.shown[2], remembered);
    EXPECT_FALSE(fs::exists(settingsFile)) << "nothing remembered";
}

TEST_F(CoachLibraryTest, ChooseThenCancelGoesOnWhenTheFolderCameBackMeanwhile) {
    const fs::path remembered = tmp / "Drive/Morvane";
    // The folder appears while Choose… is being answered. After the cancel it must be looked for
    // again before asking: no second alert is scripted, and the remembered path is returned.
    dialogs.answerAlert(kAlertSecondButton, [&] { fs::create_directories(remembered); });
    dialogs.cancelPanel();
    EXPECT_EQ(promptForMissingLibrary(dialogs, settings, remembered.string()), remembered.string());
    EXPECT_TRUE(dialogs.allAnswered());
}

TEST_F(CoachLibraryTest, ChoosingAPlainFolderRemembersItsMorvaneFolder) {
    const fs::path remembered = tmp / "Drive/Morvane";
    LibraryPlace::remember(settings, remembered.string());
    fs::create_directories(tmp / "Footage");
    dialogs.answerAlert(kAlertSecondButton);
    dialogs.answerPanel({(tmp / "Footage").string()});

    // Footage is an ordinary folder, so the library is Footage/Morvane. That path is both returned
    // and saved, replacing Drive/Morvane, though the folder isn't there yet.
    const std::string chosen = (tmp / "Footage/Morvane").string();
    EXPECT_EQ(promptForMissingLibrary(dialogs, settings, remembered.string()), chosen);
    EXPECT_EQ(LibraryPlace::saved(settings), chosen);
    EXPECT_FALSE(fs::exists(chosen)) << "made later, when the page is installed";
}

TEST_F(CoachLibraryTest, SettlementPrefersMorvaneHomeThenTheRememberedFolderThenTheDefault) {
    const fs::path home = tmp / "from-env/Lib";
    const fs::path remembered = tmp / "remembered/Morvane";
    // Exists in all three cases, so the third shows that an existing folder isn't used unless the
    // settings name it.
    fs::create_directories(remembered);
    struct Case {
        std::string name;
        bool remember;
        std::optional<std::string> morvaneHome;
        fs::path expected;
    };
    const Case cases[] = {
        {"MORVANE_HOME over a remembered folder", true, home.string(), home},
        {"remembered folder", true, std::nullopt, remembered},
        {"nothing remembered: the default place", false, std::nullopt, tmp / "home/Videos/Morvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one settings object, so the file is deleted to start each from nothing.
        // Without this the third would still find the folder remembered by the second.
        fs::remove_all(settingsFile);
        if (c.remember) LibraryPlace::remember(settings, remembered.string());
        // An optional keeps a missing file apart from an empty one, so creating the file would
        // count as a write too.
        const std::optional<std::string> before = fs::exists(settingsFile) ? std::optional(readFile(settingsFile))
                                                                           : std::nullopt;
        std::optional<CoachLibrary> settled = settleCoachLibrary(launch(c.morvaneHome), dialogs, settings);
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->root, c.expected.string());
        EXPECT_EQ(settled->bundledTools, (resources / "bin").string());
        EXPECT_EQ(readFile(c.expected / "app/index.html"), "<title>page</title>");
        EXPECT_EQ(readFile(c.expected / "app/app.js"), "run();");
        // The settlement itself never writes the remembered folder.
        EXPECT_EQ(fs::exists(settingsFile) ? std::optional(readFile(settingsFile)) : std::nullopt, before);
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(CoachLibraryTest, AMissingRememberedFolderIsAskedForUnlessMorvaneHomeIsSet) {
    const fs::path remembered = tmp / "Drive/Morvane";
    LibraryPlace::remember(settings, remembered.string());

    // MORVANE_HOME: the remembered folder is not even looked at.
    ASSERT_TRUE(settleCoachLibrary(launch((tmp / "Lib").string()), dialogs, settings));
    EXPECT_TRUE(dialogs.shown.empty());

    // Without MORVANE_HOME the same settings lead to the missing-library alert. Quit must end the
    // settlement before the page is installed, or the install would create the folder on an
    // unplugged drive's path.
    dialogs.answerAlert(kAlertThirdButton);
    EXPECT_EQ(settleCoachLibrary(launch(), dialogs, settings), std::nullopt);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    expectMissingAlert(dialogs.shown[0], remembered);
    EXPECT_FALSE(fs::exists(remembered)) << "nothing installed after Quit";
}

TEST_F(CoachLibraryTest, AFolderThatCannotBeSetUpIsReportedAndEndsTheLaunch) {
    writeFile(tmp / "blocked", "a file in the way");
    // The parent is a regular file, so creating anything below it fails with “Not a directory”.
    // The message first names the library, then blocked/Morvane/app as the folder that couldn't be
    // made.
    const fs::path home = tmp / "blocked/Morvane";
    dialogs.answerAlert(kAlertFirstButton);
    EXPECT_EQ(settleCoachLibrary(launch(home.string()), dialogs, settings), std::nullopt);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].alert.message, "Morvane");
    EXPECT_EQ(dialogs.shown[0].alert.informative, "Couldn't set up the Morvane folder at " + home.string() +
                                                      ": couldn't create folder \"" + (home / "app").string() +
                                                      "\": Not a directory");
    EXPECT_TRUE(dialogs.shown[0].alert.buttons.empty()) << "the single default button";
}

// Sets an environment variable for one test.
class ScopedEnv {
public:
    // Keeps the name pointer, not a copy, so the name must outlive the object; the tests pass
    // literals. The old value is copied before g_setenv, because the pointer from g_getenv may not
    // stay valid once the environment changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = g_getenv(name)) old_ = old;
        g_setenv(name, value, TRUE);
    }
    // Runs at the end of the enclosing block. A variable that was unset before is removed rather
    // than set to empty, since code can tell the two apart.
    ~ScopedEnv() {
        if (old_) g_setenv(name_, old_->c_str(), TRUE);
        else g_unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MorvaneHome, IsUsedOnlyWhenSetAndNotEmpty) {
    {
        ScopedEnv env("MORVANE_HOME", "");
        EXPECT_EQ(morvaneHome(), std::nullopt);
    }
    {
        ScopedEnv env("MORVANE_HOME", "/media/ana/Drive/Morvane");
        EXPECT_EQ(morvaneHome(), "/media/ana/Drive/Morvane");
    }
    {
        ScopedEnv env("MORVANE_HOME", "Lib");
        // A relative value is joined to the current folder: started in /work, Lib gives /work/Lib.
        EXPECT_EQ(morvaneHome(), (fs::current_path() / "Lib").string()) << "relative to where Morvane started";
    }
    g_unsetenv("MORVANE_HOME");
    EXPECT_EQ(morvaneHome(), std::nullopt);
}

// A web view that only records which page it was asked to load.
class RecordingWebView final : public WebView {
public:
    void addMessageHandler(const std::string&, MessageHandler) override {}
    void loadFile(const std::string& pageFile, const std::string& readAccessRoot) override {
        loads.emplace_back(pageFile, readAccessRoot);
    }
    void reload() override {}
    void runEditingCommand(EditingCommand) override {}
    // The callback is dropped, so code that waits for a script's result gets none from this view.
    void callAsync(const std::string&, const Value::object_t&, std::function<void(ScriptResult)>) override {}
    std::vector<std::pair<std::string, std::string>> loads;
};

// Starts with a bridge on a library that holds nothing but the installed page. This is the state
// in which a successful switch to another library removes the old one.
class LibrarySwitchTest : public CoachLibraryTest {
protected:
    void SetUp() override {
        // Must come first: it writes the page that installPage copies into oldRoot.
        CoachLibraryTest::SetUp();
        LibraryPlace::installPage((resources / "app").string(), oldRoot.string());
        bridge =
            std::make_unique<FSBridge>(oldRoot.string(), remote, mainThread, "coach", (resources / "bin").string());
    }

    LibrarySwitch makeSwitch(std::optional<std::string> home = std::nullopt) {
        return LibrarySwitch((resources / "app").string(), std::move(home), *bridge, dialogs, settings, webView);
    }

    // Sends a request through the bridge and runs the main loop until it is answered.
    Reply request(Value body) { return test::receiveNow(*bridge, std::move(body)); }
    std::string rootPath() { return request({{"op", "root"}}).value.at("path"); }

    const fs::path oldRoot = tmp / "home/Videos/Morvane";
    // Declared before remote and bridge, which use it. Members are destroyed in reverse, so the
    // bridge goes before remote and the main thread.
    GLibMainThread mainThread;
    RemoteServer remote{oldRoot.string(), mainThread};
    std::unique_ptr<FSBridge> bridge;
    RecordingWebView webView;
};

TEST_F(LibrarySwitchTest, SwitchingInstallsReloadsRemembersAndRemovesThePageOnlyLibrary) {
    // The same folder in two spellings. The bridge reports the path without “./”, while the remote
    // record, the settings and the page load keep it as given.
    const fs::path given = tmp / "Footage/./Morvane";
    const fs::path standard = tmp / "Footage/Morvane";
    makeSwitch().switchTo(given.string());

    EXPECT_EQ(rootPath(), standard.string());
    EXPECT_EQ(remote.root(), given.string()) << "the remote record keeps the folder as given";
    EXPECT_EQ(readFile(standard / "app/index.html"), "<title>page</title>");
    EXPECT_EQ(LibraryPlace::saved(settings), given.string());
    EXPECT_FALSE(fs::exists(oldRoot)) << "only the page was left in it";
    EXPECT_EQ(webView.loads, (std::vector<std::pair<std::string, std::string>>{
                                 {(given / "app/index.html").string(), given.string()}}));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(LibrarySwitchTest, ALibraryWithAnythingElseInItStays) {
    // One file beyond the page is enough to keep the whole old library, its page included.
    writeFile(oldRoot / "games/a.json", "{}");
    const fs::path next = tmp / "Drive/Morvane";
    makeSwitch().switchTo(next.string());
    EXPECT_EQ(rootPath(), next.string());
    EXPECT_EQ(readFile(oldRoot / "games/a.json"), "{}");
    EXPECT_TRUE(fs::exists(oldRoot / "app/index.html"));
}

TEST_F(LibrarySwitchTest, SwitchingToTheSameLibraryReinstallsAndReloadsButRemovesNothing) {
    fs::remove(oldRoot / "app/app.js");
    // The trailing slash makes the text differ from oldRoot although the folder is the same. If it
    // passed for another library, oldRoot would look like an unused page-only one and be removed.
    // The deleted app.js shows that the page really is installed again.
    makeSwitch().switchTo((oldRoot.string() + "/"));
    EXPECT_EQ(rootPath(), oldRoot.string());
    EXPECT_EQ(readFile(oldRoot / "app/app.js"), "run();");
    EXPECT_TRUE(fs::exists(oldRoot / "app/index.html"));
    EXPECT_EQ(webView.loads.size(), 1u);
}

TEST_F(LibrarySwitchTest, TheLibraryInUseReachedThroughALinkIsTheSameLibraryAndStays) {
    // alias -> home/Videos: alias/Morvane is the library in use under another path.
    fs::create_directory_symlink(oldRoot.parent_path(), tmp / "alias");
    // Tidying the path text can't show that this is oldRoot; the link has to be followed. The
    // bridge still reports the path through the link, not its target.
    const fs::path throughLink = tmp / "alias/Morvane";
    fs::remove(oldRoot / "app/app.js");
    makeSwitch().switchTo(throughLink.string());

    EXPECT_EQ(rootPath(), throughLink.string());
    EXPECT_EQ(readFile(oldRoot / "app/app.js"), "run();") << "the page is installed again";
    EXPECT_TRUE(fs::exists(oldRoot / "app/index.html")) << "the library in use was removed";
    EXPECT_EQ(webView.loads.size(), 1u);
}

TEST_F(LibrarySwitchTest, WithMorvaneHomeTheSwitchIsNotRemembered) {
    // MORVANE_HOME decides the library at the next launch anyway, so the switch takes effect for
    // this run and the settings stay unwritten.
    makeSwitch(oldRoot.string()).switchTo((tmp / "Drive/Morvane").string());
    EXPECT_EQ(rootPath(), (tmp / "Drive/Morvane").string());
    EXPECT_FALSE(fs::exists(settingsFile));
}

TEST_F(LibrarySwitchTest, AFolderThatCannotBeUsedChangesNothing) {
    writeFile(tmp / "blocked", "a file in the way");
    LibraryPlace::remember(settings, oldRoot.string());
    const std::string settingsBefore = readFile(settingsFile);
    dialogs.answerAlert(kAlertFirstButton);

    // The folder must be made ready before anything else changes: the failure leaves the bridge's
    // root, the remote record, the settings, the view and the old page as they were, after one
    // alert.
    makeSwitch().switchTo((tmp / "blocked/Morvane").string());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].alert.message, "Couldn't use that folder");
    EXPECT_EQ(dialogs.shown[0].alert.informative,
              "couldn't create folder \"" + (tmp / "blocked/Morvane").string() + "\": Not a directory");
    EXPECT_EQ(rootPath(), oldRoot.string());
    EXPECT_EQ(remote.root(), oldRoot.string());
    EXPECT_EQ(readFile(settingsFile), settingsBefore);
    EXPECT_TRUE(webView.loads.empty());
    EXPECT_TRUE(fs::exists(oldRoot / "app/index.html"));
}

TEST_F(LibrarySwitchTest, RequestsQueuedBeforeTheSwitchFinishInThePreviousLibrary) {
    // The queue is held busy until the switch has been made on the main thread, so the
    // request sent before the switch is certainly still waiting when it happens.
    std::promise<void> release;
    // Shared because the callback captures it by value and may be copied with it; a plain future
    // can't be copied.
    std::shared_future<void> released = release.get_future().share();
    // Switches to the root already in use, so nothing changes except that the callback blocks the
    // queue.
    bridge->switchRoot(oldRoot.string(), [released](const std::string&, const std::string&) { released.wait(); });

    // Sent before the switch: written into the previous library, which then is no longer
    // unused and stays. Sent after: written into the new one.
    std::optional<Reply> before;
    bridge->receive({{"op", "write"}, {"path", "before.txt"}, {"base64", base64Encode("old")}},
                    [&before](Reply r) { before = std::move(r); });
    const fs::path next = tmp / "Drive/Morvane";
    // Must return while the queue is still blocked. If it waited for earlier work the test would
    // hang, because release is set further down on this same thread.
    makeSwitch().switchTo(next.string());
    // While the old library's work still holds the queue, the library that new requests
    // take (those answered on the main thread as well) is already the new one.
    EXPECT_EQ(bridge->library()->root(), next.string());
    // Released before request(), which runs the main loop until the second write is answered. As
    // the queue keeps its order, the first write has been answered by then too.
    release.set_value();
    Reply after = request({{"op", "write"}, {"path", "after.txt"}, {"base64", base64Encode("new")}});

    ASSERT_TRUE(before);
    EXPECT_FALSE(before->isError()) << *before->error;
    EXPECT_FALSE(after.isError()) << *after.error;
    EXPECT_EQ(readFile(oldRoot / "before.txt"), "old");
    EXPECT_EQ(readFile(next / "after.txt"), "new");
    EXPECT_FALSE(fs::exists(next / "before.txt"));
    EXPECT_EQ(remote.root(), next.string());
}

}  // namespace
}  // namespace morvane
