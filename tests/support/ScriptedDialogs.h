#pragma once
// Dialogs answered by a script instead of a user: each alert or panel takes the next
// answer in turn and is recorded, so a test can check what was shown and in which order.
// An answer may act first (plug a drive back in) before it responds.

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/Dialogs.h"

namespace morvane::test {

class ScriptedDialogs final : public Dialogs {
public:
    struct AlertAnswer {
        int response;
        std::function<void()> before = {};
    };
    struct PanelAnswer {
        OpenPanelResult result;
    };
    // What was shown, in order.
    struct Shown {
        enum class Kind { alert, modalPanel, windowPanel } kind;
        AlertSpec alert;
        OpenPanelSpec panel;
    };

    void answerAlert(int response, std::function<void()> before = {}) {
        answers_.emplace_back(AlertAnswer{response, std::move(before)});
    }
    void answerPanel(std::vector<std::string> paths) {
        answers_.emplace_back(PanelAnswer{OpenPanelResult{kPanelOK, std::move(paths)}});
    }
    void cancelPanel() { answers_.emplace_back(PanelAnswer{OpenPanelResult{kPanelCancel, {}}}); }

    int runAlert(const AlertSpec& alert) override {
        shown.push_back(Shown{Shown::Kind::alert, alert, {}});
        auto answer = next<AlertAnswer>("alert");
        if (answer.before) answer.before();
        return answer.response;
    }
    void beginOpenPanel(const OpenPanelSpec& panel, std::function<void(OpenPanelResult)> done) override {
        shown.push_back(Shown{Shown::Kind::windowPanel, {}, panel});
        done(next<PanelAnswer>("panel").result);
    }
    OpenPanelResult runOpenPanel(const OpenPanelSpec& panel) override {
        shown.push_back(Shown{Shown::Kind::modalPanel, {}, panel});
        return next<PanelAnswer>("panel").result;
    }

    bool allAnswered() const { return answers_.empty(); }
    std::vector<Shown> shown;

private:
    template <typename Answer>
    Answer next(const char* what) {
        if (answers_.empty()) throw std::logic_error(std::string("unexpected ") + what + ": no answer scripted");
        auto* answer = std::get_if<Answer>(&answers_.front());
        if (answer == nullptr)
            throw std::logic_error(std::string("unexpected ") + what + ": another dialog was scripted");
        Answer taken = std::move(*answer);
        answers_.pop_front();
        return taken;
    }

    std::deque<std::variant<AlertAnswer, PanelAnswer>> answers_;
};

}  // namespace morvane::test
