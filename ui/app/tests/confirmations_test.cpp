// The questions before an action removes something or lowers protection:
// each one's exact texts, style and delay; its confirm button, pressed by
// keyboard a millisecond early, is still Cancel and sends nothing; Cancel
// changes nothing; and the copy sent is taken when the user confirms, not
// when the question opened. Turning something on never asks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/app/service_view.h"
#include "ui/app/tests/support/action_harness.h"

namespace {

class Confirmations : public ActionTest {};

struct Question {
    const char* name;
    std::function<void(App&)> open;
    std::wstring title, text, confirm;
    uint32_t delay;
    wchar_t glyph;
    std::wstring path;
    const char* sends;  // the command the answer sends
};

std::vector<Question> Questions() {
    return {
        {"protection off", [](App& a) { a.SetProtection(false); }, L"Turn off protection?",
         L"While protection is off, Brackmoor does not filter anything: every application \u2014 including unknown "
         L"and blocked ones \u2014 can freely connect to the internet and accept incoming connections.\n\nTurn it "
         L"back on as soon as you can.",
         L"Turn off protection", 1500, 0, L"", "set_config"},
        {"boot-time protection off", [](App& a) { a.SetBootTime(false); }, L"Turn off boot-time protection?",
         L"Without it, the network is open for a short time while Windows starts, before the Brackmoor service is "
         L"running.",
         L"Turn off", 1000, 0, L"", "set_config"},
        {"an entry removed", [](App& a) { a.DeleteApp(L"C:\\Apps\\Editor\\editor.exe"); },
         L"Remove this application from the list?",
         L"It will be treated as unknown again: blocked, and Brackmoor will ask about it the next time it tries to "
         L"connect.",
         L"Remove", 600, 0xE74D, L"C:\\Apps\\Editor\\editor.exe", "set_config"},
        {"the activity log cleared", [](App& a) { a.ClearLog(); }, L"Clear the activity log?",
         L"All recorded blocked connections will be deleted. This cannot be undone.", L"Clear log", 600, 0, L"",
         "clear_log"},
        {"the allowed connections cleared", [](App& a) { a.ClearAllowed(); },
         L"Clear the record of allowed connections?",
         L"Everything recorded so far about where allowed applications connect will be deleted. Recording "
         L"continues.",
         L"Clear log", 600, 0xE74D, L"", "clear_allowed"},
    };
}

Config WithEditor() {
    Config c;
    AppEntry e;
    e.path = L"C:\\Apps\\Editor\\editor.exe";
    c.apps.push_back(e);
    c.boot_time_filter = true;
    return c;
}

TEST_F(Confirmations, EachQuestionSaysExactlyWhatIsAtStakeAndArmsAfterItsDelay) {
    StartWith(WithEditor());
    for (const Question& q : Questions()) {
        SCOPED_TRACE(q.name);
        ResetTo(WithEditor());
        q.open(*app_);
        const ConfirmSpec* spec = Confirmation();
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->title, q.title);
        EXPECT_EQ(spec->text, q.text);
        EXPECT_EQ(spec->confirmText, q.confirm);
        EXPECT_TRUE(spec->danger);
        EXPECT_EQ(spec->confirmDelay, q.delay);
        EXPECT_EQ(spec->glyph, q.glyph);
        EXPECT_EQ(spec->path, q.path);
        EXPECT_FALSE(spec->verifyFile);
        EXPECT_TRUE(spec->options.empty());

        // A millisecond early the keyboard reaches only Cancel.
        AnswerConfirmation(q.delay - 1);
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_EQ(service_->Count(q.sends), 0u) << "cancelled";

        q.open(*app_);
        AnswerConfirmation(q.delay);
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_EQ(service_->Count(q.sends), 1u) << "confirmed";
    }
}

TEST_F(Confirmations, ALiveCheckOfTheProgramStartsWhenTheQuestionIsMade) {
    StartWith(WithEditor());
    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":true,"signer":"Contoso Ltd"})");
    ConfirmSpec spec;
    spec.title = L"Allow this application?";
    spec.path = L"C:\\Apps\\Tool\\tool.exe";
    spec.verifyFile = true;
    std::unique_ptr<Dialog> dialog = MakeConfirmDialog(*app_, std::move(spec));
    // Not a frame drawn yet: the request is already under way.
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\tool\\tool.exe"), 1u);
    ASSERT_TRUE(Until([&] { return app_->publishers[L"c:\\apps\\tool\\tool.exe"].done; }));
    EXPECT_EQ(app_->publishers[L"c:\\apps\\tool\\tool.exe"].signer, L"Contoso Ltd");
    EXPECT_EQ(service_->Last("file_info").Get("path").Dump(), R"("C:\\Apps\\Tool\\tool.exe")");
}

TEST_F(Confirmations, EscapeChangesNothing) {
    StartWith(WithEditor());
    for (const Question& q : Questions()) {
        SCOPED_TRACE(q.name);
        ResetTo(WithEditor());
        q.open(*app_);
        Pump();
        Advance(q.delay);
        Key(VK_ESCAPE);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(app_->dialog, nullptr);
        // Only the shown program's publisher may have been asked for.
        std::vector<std::string> changes = service_->Commands();
        std::erase(changes, std::string("file_info"));
        EXPECT_TRUE(changes.empty());
        EXPECT_FALSE(app_->view.bannerVisible);
    }
}

// A change that arrives while the question is open is kept: the answer
// changes its own switch on the configuration of that moment.
TEST_F(Confirmations, TheAnswerChangesTheConfigurationOfItsMoment) {
    StartWith(WithEditor());
    app_->SetProtection(false);
    Config later = WithEditor();
    later.notify_system = false;
    Keep(later);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    ASSERT_NE(Confirmation(), nullptr);
    AnswerConfirmation(1500);
    Config expected = later;
    expected.enabled = false;
    EXPECT_EQ(Sent().Dump(), ConfigToJson(expected).Dump());
}

}  // namespace
