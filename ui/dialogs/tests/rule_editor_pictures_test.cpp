// Pictures of the rule editor over the main window, light and dark: a new
// rule as it opens, an ICMP rule whose fields fail their checks, a rule of
// another protocol number with an application (its top and its end), the
// German form, and the reason a save failed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/dialogs/rule_editor.h"
#include "ui/foundation/lang.h"

namespace {

uint64_t Control(uint64_t k) { return CombineId(Ui::Id("dlg.rule"), k); }

class RuleEditorPictures : public AppTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        AppTest::TearDown();
    }
    // A connected App whose configuration holds the rules.
    void StartIn(const wchar_t* theme, std::vector<Rule> rules) {
        app_.reset();
        PutString(L"Theme", theme);
        ASSERT_TRUE(Start());
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.config.rules = std::move(rules);
        ++app_->view.configRevision;
        app_->SetPage(kPageRules);
    }
    void Open(int32_t index) {
        app_->OpenDialog(MakeRuleEditor(*app_, index));
        Pump();
        Advance(400);
    }
    void Type(uint64_t field, const std::wstring& text) {
        app_->ui.SetFocus(field, true);
        winsim::SendKeyPress(app_->hwnd, 'A', true);
        winsim::SendKeyPress(app_->hwnd, VK_DELETE);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    void Shoot(const std::string& name) {
        winsim::SendMouseAway();
        Pump();
        Screenshot(name);
    }
};

TEST_F(RuleEditorPictures, Editor) {
    Rule icmp;
    icmp.name = L"Ping from the office";
    icmp.protocol = 1;
    icmp.direction = 1;
    icmp.remote = L"10.20.0.0/16";
    Rule gre;
    gre.name = L"GRE tunnel";
    gre.protocol = 47;
    gre.action = false;
    gre.direction = 2;
    gre.enabled = false;
    gre.remote = L"$dns, 192.168.1.10-192.168.1.20";
    gre.app = L"C:\\Program Files\\Fabrikam\\Tunnel\\tunnel.exe";
    gre.user = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string suffix = std::wstring(theme) == L"light" ? "-light" : "-dark";
        StartIn(theme, {icmp, gre});
        Open(-1);
        Shoot("rule-editor-new" + suffix);

        Open(0);
        Type(Control(7), L"0-300");  // ICMP code
        Type(Control(8), L"8");      // ICMP type
        Type(Control(6), L"10.20.0.0/33");
        Type(Control(1), L"");
        Shoot("rule-editor-icmp-errors" + suffix);

        Open(1);
        Shoot("rule-editor-other-protocol" + suffix);
        // The rest of the form, scrolled to its end.
        for (int i = 0; i < 3; ++i) {
            winsim::SendWheel(app_->hwnd, 590, 400, -1200);
            Advance(1000);
        }
        Shoot("rule-editor-other-protocol-end" + suffix);
    }
    InitLanguage(L"de");
    StartIn(L"light", {icmp, gre});
    Open(1);
    Shoot("rule-editor-other-protocol-de");
}

// No service answers: the editor stays open with why nothing was saved.
TEST_F(RuleEditorPictures, NotSaved) {
    StartIn(L"light", {});
    Open(-1);
    Type(Control(1), L"Game server");
    app_->ui.SetFocus(Control(13), true);
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    for (int i = 0; i < 1000 && !app_->view.bannerVisible; ++i) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(app_->view.bannerVisible);
    ASSERT_NE(app_->dialog, nullptr);
    app_->view.bannerVisible = false;
    Shoot("rule-editor-not-saved-light");
}

}  // namespace
