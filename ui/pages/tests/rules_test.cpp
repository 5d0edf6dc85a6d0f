// The Rules page in the main window against a stand-in service that keeps
// what it accepts: a toggle sends the whole configuration with only that
// rule's flag changed, rows and their buttons open the editor or the delete
// question for their own rule (also two rules of one name), nothing reacts
// while changes are impossible or a dialog is open, the empty list, and the
// descriptions of the predefined rules.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/pages/rules.h"

namespace {

Rule MakeRule(const wchar_t* name, bool allow = true) {
    Rule r;
    r.name = name;
    r.action = allow;
    r.protocol = 6;
    r.remote_ports = L"443";
    return r;
}

// The row's id: the hash of its name's UTF-16 bytes and its place.
uint64_t RowId(const std::wstring& name, size_t index) {
    const uint64_t seed = Fnv1aUtf16(name) + 131 * index;
    return seed ? CombineId(Ui::Id("rules.row"), seed) : Ui::Id("rules.row");
}

class RulesPage : public MirrorTest {
protected:
    void StartKeeping(const Config& start) {
        // Set up before: a configuration without programs would open the
        // first-run setup over the page.
        PutDword(L"SetupDone", 1);
        kept_ = start;
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        service_->Answer("set_config", [this](const Json& request) {
            std::lock_guard<std::mutex> g(m_);
            Config next;
            if (ConfigFromJson(request.Get("config"), next, nullptr)) kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        app_->SetPage(kPageRules);
        Pump();
    }
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
    }
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
    // Three rules of our own, in view, before the presets.
    static Config Start3() {
        Config c;
        c.rules.insert(c.rules.begin(),
                       {MakeRule(L"Web out"), MakeRule(L"Block telemetry", false), MakeRule(L"Web out")});
        return c;
    }

    std::mutex m_;
    Config kept_;
};

TEST_F(RulesPage, AToggleSendsTheWholeConfigurationWithOnlyThatFlagChanged) {
    Config start = Start3();
    StartKeeping(start);
    const size_t i = 1;  // "Block telemetry"
    Press(CombineId(RowId(L"Block telemetry", i), 1));
    ASSERT_TRUE(UntilSent(1));
    Config expected = start;
    expected.rules[i].enabled = false;
    EXPECT_EQ(service_->Last("set_config").Get("config").Dump(), ConfigToJson(expected).Dump());
    EXPECT_FALSE(app_->view.bannerVisible) << "a toggle shows no success banner";
    EXPECT_FALSE(Kept().rules[i].enabled);
}

TEST_F(RulesPage, NothingChangesWhileChangesAreImpossible) {
    StartKeeping(Start3());
    const size_t n = 3;
    for (int32_t state : {kConnNotRunning, kConnAccessDenied, kConnConnecting}) {
        SCOPED_TRACE(state);
        app_->view.connState = state;
        Press(CombineId(RowId(L"Web out", n - 1), 1));  // toggle
        Press(CombineId(RowId(L"Web out", n - 1), 3));  // edit
        Press(CombineId(RowId(L"Web out", n - 1), 2));  // delete
        Press(RowId(L"Web out", n - 1));                 // the row
        Press(Ui::Id("rules.add"));
        EXPECT_EQ(app_->dialog, nullptr);
    }
    // Running, but its configuration did not read.
    app_->view.connState = kConnConnected;
    app_->view.haveConfig = false;
    app_->view.configError = L"config.json: not JSON";
    Press(CombineId(RowId(L"Web out", n - 1), 1));
    Press(Ui::Id("rules.add"));
    EXPECT_EQ(app_->dialog, nullptr);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

// Two rules named alike: each row acts on its own rule.
TEST_F(RulesPage, RowsAndTheirButtonsActOnTheirOwnRule) {
    StartKeeping(Start3());
    const size_t n = 3;  // the rules of our own; the presets follow
    const size_t all = app_->view.config.rules.size();
    ASSERT_NE(RowId(L"Web out", n - 3), RowId(L"Web out", n - 1));

    // Enter on the last row opens its editor; a new name is saved there.
    Press(RowId(L"Web out", n - 1));
    ASSERT_NE(app_->dialog, nullptr);
    const uint64_t name = CombineId(Ui::Id("dlg.rule"), 1);
    app_->ui.SetFocus(name, true);
    winsim::SendKeyPress(app_->hwnd, VK_END);
    winsim::SendText(app_->hwnd, L" 2");
    Pump();
    Press(CombineId(Ui::Id("dlg.rule"), 13));
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(Kept().rules[n - 3].name, L"Web out");
    EXPECT_EQ(Kept().rules[n - 1].name, L"Web out 2");

    // Enter on a row while a dialog is open does nothing on the page.
    Press(CombineId(RowId(L"Web out", n - 3), 3));  // edit
    ASSERT_NE(app_->dialog, nullptr);
    Dialog* editor = app_->dialog.get();
    Press(RowId(L"Block telemetry", n - 2));
    EXPECT_EQ(app_->dialog.get(), editor);
    Key(VK_ESCAPE);

    // Delete asks about that rule and removes it when confirmed.
    Advance(600);
    Press(CombineId(RowId(L"Block telemetry", n - 2), 2));
    ASSERT_NE(app_->dialog, nullptr);
    Advance(600);
    winsim::SendKeyPress(app_->hwnd, VK_TAB, false, true);
    Key(VK_RETURN);
    ASSERT_TRUE(UntilSent(2));
    ASSERT_EQ(Kept().rules.size(), all - 1);
    EXPECT_EQ(Kept().rules[n - 2].name, L"Web out 2");
    EXPECT_EQ(app_->view.bannerTitle, L"Rule deleted.");
}

TEST_F(RulesPage, AddRuleAppendsANewRule) {
    StartKeeping(Start3());
    const size_t n = app_->view.config.rules.size();
    Press(Ui::Id("rules.add"));
    ASSERT_NE(app_->dialog, nullptr);
    app_->ui.SetFocus(CombineId(Ui::Id("dlg.rule"), 1), true);
    winsim::SendText(app_->hwnd, L"Game server");
    Pump();
    Press(CombineId(Ui::Id("dlg.rule"), 13));
    ASSERT_TRUE(UntilSent(1));
    ASSERT_EQ(Kept().rules.size(), n + 1);
    EXPECT_EQ(Kept().rules[n].name, L"Game server");
}

// The mouse: a press and release over a row opens it; over its toggle only
// the toggle acts.
TEST_F(RulesPage, TheMouseOpensARowAndSwitchesItsToggle) {
    Config start;
    start.rules = {MakeRule(L"Only")};
    StartKeeping(start);
    const float x = 280 + 40, w = 1180 - 280 - 80;
    const float intro = MeasureTextHeight(Translate(L"Rules control traffic by address, port and protocol. Block rules "
                                                    L"always win over allow rules and over application settings."),
                                          400, 14, w);
    const float top = 80 + intro + 42;
    auto click = [&](float px, float py) {
        winsim::SendMouseMove(app_->hwnd, static_cast<int>(px), static_cast<int>(py));
        Pump();
        winsim::SendClick(app_->hwnd, static_cast<int>(px), static_cast<int>(py));
        Pump();
    };
    Advance(1000);
    click(x + 30, top + 34);  // the toggle
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_FALSE(Kept().rules[0].enabled);
    Advance(1000);
    click(x + w / 2, top + 20);  // the row
    EXPECT_NE(app_->dialog, nullptr);
}

TEST_F(RulesPage, AnEmptyListShowsItsCardAndStillOffersAddRule) {
    Config start;
    start.rules.clear();
    StartKeeping(start);
    Pump();
    EXPECT_EQ(app_->ui.scrolls[Ui::Id("rules.scroll")].content, 244);
    Press(Ui::Id("rules.add"));
    EXPECT_NE(app_->dialog, nullptr);
}

TEST(RuleDescriptions, EveryPredefinedRuleIsExplainedByItsExactName) {
    for (const Rule& preset : Config().rules) EXPECT_NE(pages::RuleDescription(preset.name), L"") << preset.name;
    for (const wchar_t* name : {L"Remote Desktop (local network)", L"Windows Update (web access for Windows services)"})
        EXPECT_NE(pages::RuleDescription(name), L"") << name;
    for (const wchar_t* name : {L"dns (windows dns client)", L"DNS (Windows DNS Client) ", L"", L"Web out"})
        EXPECT_EQ(pages::RuleDescription(name), L"") << name;
    InitLanguage(L"de");
    EXPECT_NE(pages::RuleDescription(L"NTP (Windows Time)"),
              L"Keeps the Windows clock exact. A wrong clock breaks secure websites and sign-ins.");
    InitLanguage(L"en");
}

}  // namespace
