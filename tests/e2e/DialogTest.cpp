// Alerts and confirmations shown by the host, answered with the keyboard as a user
// would, under Xvfb.

#include <gtest/gtest.h>

#include <future>

#include "Harness.h"

namespace morvane::e2e {
namespace {

TEST(Dialogs, MissingPageShowsAnAlertAndQuitsWhenDismissed) {
    struct Case {
        const char* name;
        bool appFolder;  // an app/ folder without index.html
    };
    for (const Case c : {Case{"no app folder", false}, Case{"app folder without index.html", true}}) {
        SCOPED_TRACE(c.name);
        Library library(Library::Page::none);
        if (c.appFolder) test::writeFile(library.root() / "app/other.html", "<p>not the page</p>");
        auto host = library.start(std::nullopt);

        std::string alert = waitForFocusedDialog({}, "Morvane");
        ASSERT_FALSE(alert.empty()) << "no alert appeared\n" << host->stderrText();
        EXPECT_TRUE(waitUntilDrawn(alert)) << "the alert stayed blank";
        fs::path shot = screenshot(c.appFolder ? "missing-page-alert-app-folder" : "missing-page-alert");
        EXPECT_GT(fs::file_size(shot), 0u);
        // The alert is all there is: no main window behind it, and the host waits for it.
        EXPECT_EQ(visibleWindows("Morvane"), std::vector<std::string>{alert});
        EXPECT_TRUE(host->running());

        ASSERT_TRUE(answerDialog(alert, "Return")) << "the alert did not go away";
        std::optional<int> code = host->waitExit(kHostTimeout);
        ASSERT_TRUE(code.has_value()) << "the host did not quit after the alert\n" << host->stderrText();
        EXPECT_EQ(*code, 0) << host->stderrText();
        EXPECT_EQ(host->stdoutText(), "");
    }
}

TEST(Dialogs, PageConfirmAndAlertAreAnsweredByTheUser) {
    Library library;
    // Each confirm blocks the page until the user answers it; the answers come back.
    // The page gets a frame and a moment to reach the window first, so the screenshots
    // show it behind the dialogs.
    const char* script = R"js(
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 500)));
        const ok = confirm("Keep the clip?");
        const cancelled = confirm("Keep the clip?");
        const closed = confirm("Keep the clip?");
        alert("Saved");
        return {ok, cancelled, closed, after: "alert dismissed"};
    )js";
    struct Answer {
        const char* key;         // what the user presses
        const char* screenshot;  // a picture of the dialog first, or nullptr
    };
    const std::vector<Answer> answers = {
        {"Return", "page-confirm"},  // OK, the default button
        {"Tab Return", nullptr},     // moves to Cancel and presses it
        {"Escape", nullptr},         // closes the dialog: counts as Cancel
        {"Return", "page-alert"},
    };

    // The user, at the keyboard, while the host runs.
    auto user = std::async(std::launch::async, [&answers] {
        std::vector<std::string> problems;
        std::set<std::string> seen;
        for (const auto& answer : answers) {
            std::string dialog = waitForFocusedDialog(seen, "Morvane");
            if (dialog.empty()) {
                problems.push_back(std::string("no dialog came up to answer with ") + answer.key);
                break;
            }
            seen.insert(dialog);
            if (!waitUntilDrawn(dialog)) problems.push_back("a dialog stayed blank");
            if (answer.screenshot) screenshot(answer.screenshot);
            if (!answerDialog(dialog, answer.key)) {
                problems.push_back(std::string("the dialog stayed after ") + answer.key);
                break;
            }
        }
        return problems;
    });

    HostRun run = library.run(script);
    std::vector<std::string> problems = user.get();
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(resultJson(run),
              Json({{"ok", true}, {"cancelled", false}, {"closed", false}, {"after", "alert dismissed"}}));
    // Escape answers the dialog and the dialog is destroyed once: GTK complains of nothing.
    EXPECT_EQ(run.err.find("invalid unclassed pointer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morvane::e2e
