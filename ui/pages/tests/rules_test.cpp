// The Rules page in the main window against a stand-in service that keeps
// what it accepts: a toggle sends the whole configuration with only that
// rule's flag changed, rows and their buttons open the editor or the delete
// question for their own rule (also two rules of one name), nothing reacts
// while changes are impossible or a dialog is open, the empty list, and the
// descriptions of the predefined rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/app/tests/support/window_input.h"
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

// A summary too long for its line goes on to the next between its parts,
// never cut and never broken inside an address or an account; a rule for
// one account names it as Windows does, and a SID Windows does not know
// stands whole.
TEST_F(RulesPage, LongSummariesWrapBetweenTheirPartsAndNameTheAccount) {
    const std::wstring unknownSid = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    const winsim::Identity admin = winsim::AdminIdentity();
    struct Case {
        const wchar_t* language;
        std::wstring user;
        std::wstring shown;   // in the summary
        std::wstring absent;  // not in it
    } cases[] = {
        {L"en", unknownSid, unknownSid, L""},
        {L"de", unknownSid, unknownSid, L""},
        {L"en", admin.sid, admin.userName, admin.sid},
    };
    Config start;
    Rule wide = MakeRule(L"Wide");
    wide.app = L"C:\\Program Files\\Remote Tools\\Office Gateway\\gateway-service.exe";
    wide.remote = L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 198.18.0.0/15";
    wide.direction = 2;
    start.rules.insert(start.rules.begin(), wide);
    StartKeeping(start);
    window_input::SetClientSize(*app_, 900, 760);
    Pump();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language, c.language + 2) + " " + std::string(c.user.begin(), c.user.end()));
        InitLanguage(c.language);
        app_->view.config.rules[0].user = c.user;
        ++app_->view.configRevision;
        RecordDrawnTexts(true);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        std::vector<DrawnText> drawn = TakeDrawnTexts();
        RecordDrawnTexts(false);
        const auto summary = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& d) {
            if (!d.wrap) return false;
            for (size_t line = 0; line < std::min<size_t>(d.lines.size(), 2); ++line)
                if (d.lines[line].find(L"10.0.0.0/8") != std::wstring::npos) return true;
            return false;
        });
        ASSERT_NE(summary, drawn.end());
        EXPECT_FALSE(summary->cut);
        EXPECT_GT(summary->lines.size(), 1u);
        // Lines break only where the summary has a space (between its parts,
        // its items or the words of a long item) or, for a SID wider than
        // the line, after a hyphen: never inside a number.
        std::wstring joined, whole;
        for (const std::wstring& line : summary->lines)
            joined += (joined.empty() || joined.back() == L'-' ? L"" : L" ") + line;
        for (wchar_t ch : summary->text)
            if (ch != 0x2060 && ch != 0x200B) whole += ch == 0x00A0 ? L' ' : ch;
        EXPECT_EQ(joined, whole);
        EXPECT_NE(joined.find(c.shown), std::wstring::npos) << ToUtf8(joined);
        if (!c.absent.empty()) {
            EXPECT_EQ(joined.find(c.absent), std::wstring::npos);
        }
    }
    InitLanguage(L"en");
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
