// The Rules page and the rule editor driven by keyboard beside the real
// BrackmoorSvc: a block rule made in the editor is in force in the filters
// once saved (only for its addresses and port), switching it off on the page
// lifts it, and deleting it after the question removes it from the
// service's configuration.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/foundation/ui.h"

namespace {

const wchar_t kWeb[] = L"C:\\Apps\\web.exe";

uint64_t Editor(uint64_t k) { return CombineId(Ui::Id("dlg.rule"), k); }

// The row of the first rule, and its parts (1 toggle, 2 delete, 3 edit).
uint64_t FirstRow(const std::wstring& name, uint64_t part) {
    const uint64_t h = Fnv1aUtf16(name);
    return CombineId(h ? CombineId(Ui::Id("rules.row"), h) : Ui::Id("rules.row"), part);
}

class UiRules : public UiAppTest {
protected:
    void Pump() { Until([] { return true; }, 5); }
    void Key(UINT vk, bool shift = false) {
        winsim::SendKeyPress(app_->hwnd, vk, false, shift);
        Pump();
    }
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
    }
    void Type(uint64_t id, const std::wstring& text) {
        app_->ui.SetFocus(id, true);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(LoadConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        return config;
    }
    static bool Permitted(const std::wstring& remote, uint16_t port) {
        winsim::wfp::Connection c;
        c.program = kWeb;
        c.remoteAddress = remote;
        c.remotePort = port;
        c.protocol = 6;
        return winsim::wfp::Classify(c).permitted;
    }
};

TEST_F(UiRules, ARuleMadeInTheEditorIsInForceUntilSwitchedOffAndDeleted) {
    PutFile(kWeb, "web");
    Config start;
    start.rules.clear();
    AppEntry web;
    web.path = kWeb;
    start.apps.push_back(web);
    Install(start);
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    app_->SetPage(kPageRules);
    Pump();
    ASSERT_TRUE(Permitted(L"203.0.113.7", 443));

    Press(Ui::Id("rules.add"));
    ASSERT_NE(app_->dialog, nullptr);
    Type(Editor(1), L"Block the example network");
    Press(CombineId(Editor(2), 2));  // Block
    Press(CombineId(Editor(4), 2));  // TCP
    Type(Editor(6), L"203.0.113.0/24");
    Type(Editor(7), L"443");
    Press(Editor(13));  // Save
    ASSERT_TRUE(Until([&] { return app_->view.bannerTitle == L"Rule saved."; }));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_FALSE(Permitted(L"203.0.113.7", 443));
    EXPECT_TRUE(Permitted(L"203.0.113.7", 80));
    EXPECT_TRUE(Permitted(L"198.51.100.7", 443));
    ASSERT_EQ(ServiceConfig().rules.size(), 1u);

    ASSERT_TRUE(Settle());
    Press(FirstRow(L"Block the example network", 1));  // the toggle
    ASSERT_TRUE(Until([&] { return !app_->view.config.rules.empty() && !app_->view.config.rules[0].enabled; }));
    EXPECT_TRUE(Permitted(L"203.0.113.7", 443));
    EXPECT_FALSE(ServiceConfig().rules[0].enabled);

    ASSERT_TRUE(Settle());
    Press(FirstRow(L"Block the example network", 2));  // delete
    ASSERT_NE(app_->dialog, nullptr);
    winsim::AdvanceClock(600);
    Key(VK_TAB, true);
    Key(VK_RETURN);
    ASSERT_TRUE(Until([&] { return app_->view.bannerTitle == L"Rule deleted."; }));
    EXPECT_TRUE(ServiceConfig().rules.empty());
}

}  // namespace
