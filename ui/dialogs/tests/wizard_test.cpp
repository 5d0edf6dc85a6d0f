// The setup wizard in the main window, driven as a person drives it, against
// a stand-in service: the first start opens it; Next, Back, Enter and the
// arrow keys move through the steps and answers; a double click advances
// once; "Apply" arms 800 ms after the summary shows and sends the
// configuration the answers give; success shows "Done" and records the
// setup, failure keeps the summary with the reason; closing writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/setup_launch.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/lang.h"

namespace {

// Where the footer's controls lie in the 1180 x 760 window once the card has
// slid in: the card is 640 x 680 at (270, 40), its footer 72 px high.
constexpr int kFooterY = 40 + 680 - 72 + 36;
// The primary button ends 28 px inside the card's right edge and is at least 150 px wide, so its
// middle is 270 + 640 - 28 - 75 = 807. A longer label widens it to the left, and the point still
// lies on it.
constexpr int kPrimaryX = 270 + 640 - 28 - 75;
// "Back" is at least 110 px wide and starts 28 px inside the card: 270 + 28 + 55 = 353.
constexpr int kBackX = 270 + 28 + 55;
// The close button is a 36 px square that starts 48 px before the card's right edge and 12 px
// below its top, which puts its middle at (880, 70).
constexpr int kCloseX = 270 + 640 - 48 + 18, kCloseY = 40 + 12 + 18;
// The link is as wide as its text, so the point lies just 12 px into it and does not depend on the
// text's length.
constexpr int kSkipX = 270 + 28 + 12;

class WizardTest : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        winsim::SetPixelsDrawn(false);
    }
    // Drawing is switched back on here because the switch is not a member of the fixture and would
    // otherwise stay off after the test.
    void TearDown() override {
        winsim::SetPixelsDrawn(true);
        MirrorTest::TearDown();
    }
    // Connected to a running service whose configuration has an entry, so
    // that the first-start check leaves the wizard to the test.
    void StartConnected() {
        service_ = std::make_unique<FakeService>();
        Config c;
        AppEntry e;
        e.path = L"C:\\Tools\\known.exe";
        c.apps.push_back(e);
        // The reply is in place before Start(), so that the app already finds it when it first
        // asks for the configuration.
        service_->Answer("get_config", ConfigReply(c));
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
    }
    // Gives null when no dialog is open or when the open one is not the wizard, so callers can use
    // it as the test for "the wizard is showing".
    SetupWizard* Wizard() { return dynamic_cast<SetupWizard*>(app_->dialog.get()); }
    // The returned pointer belongs to app_->dialog and is good only as long as that wizard stays
    // open. Some loops call this while the wizard of the previous case is still open and count on
    // a fresh one at the first step.
    SetupWizard* OpenWizard() {
        app_->StartSetupWizard();
        Pump();
        // 300 ms outlast both the card's 150 ms slide, which shifts the buttons by up to 12 px,
        // and the 300 ms input guard that the first frame sets.
        Advance(300);
        return Wizard();
    }
    void Click(int x, int y) {
        winsim::SendClick(app_->hwnd, x, y);
        Pump();
    }
    void Key(UINT vk, bool ctrl = false, bool shift = false) {
        winsim::SendKeyPress(app_->hwnd, vk, ctrl, shift);
        Pump();
    }
    void Next() {
        Click(kPrimaryX, kFooterY);
        // Waits out the input guard that the step change has set, so that the next click counts.
        // On the summary this already uses up 300 of the 800 ms before "Apply" is armed.
        Advance(300);
    }
    // Walks to the step with Next.
    void WalkTo(int32_t step) {
        while (Wizard() && Wizard()->step < step) Next();
    }
    // 0xFFFFFFFF stands for a missing value, which lets the tables below tell "never written" from
    // a written 0 or 1.
    static DWORD Value(const wchar_t* name) {
        DWORD v = 0;
        return GetDword(name, v) ? v : 0xFFFFFFFF;
    }
};

TEST_F(WizardTest, TheFirstStartOpensTheWizardOnceOnly) {
    struct Case {
        const char* name;
        bool withEntry;
        int setupDone;  // -1 missing
        bool opens;
    };
    // The wizard is expected only when the configuration has no entries and the record is missing
    // or 0. An entry alone is enough to keep it away, even with no record.
    const Case cases[] = {
        {"no entries, never set up", false, -1, true},
        {"no entries, set up before", false, 1, false},
        {"no entries, the record says 0", false, 0, true},
        {"entries, never set up", true, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The app goes before the service it talks to, and both go before the registry is changed,
        // so that nothing of the previous case runs on into this one.
        app_.reset();
        service_.reset();
        Pump();
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone");
        // With -1 the value stays deleted; 0 is really written, because a record of 0 has to count
        // as "not set up" too.
        if (c.setupDone >= 0) PutDword(L"SetupDone", static_cast<DWORD>(c.setupDone));
        service_ = std::make_unique<FakeService>();
        Config config;
        if (c.withEntry) {
            AppEntry e;
            e.path = L"C:\\Tools\\known.exe";
            config.apps.push_back(e);
        }
        service_->Answer("get_config", ConfigReply(config));
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        // Two seconds give a wizard that should stay away the time to appear; checked at once, the
        // negative cases would prove little.
        Advance(2000);
        EXPECT_EQ(Wizard() != nullptr, c.opens);
        if (Wizard()) {
            EXPECT_EQ(Wizard()->step, kWizardWelcome);
            // Closed, it does not come back in this run.
            Key(VK_ESCAPE);
            Advance(2000);
            EXPECT_EQ(app_->dialog, nullptr);
        }
    }
}

TEST_F(WizardTest, NextAdvancesOnceForPressesWithinTheGuardAfterAStepChange) {
    StartConnected();
    struct Case {
        const char* name;
        // In ms of the test's clock; 0 sends a real double click instead of two single ones.
        uint64_t gap;  // between two clicks on Next
        int32_t steps;
    };
    // The guard runs until 300 ms after the step change and its end no longer belongs to it: a
    // press at 299 is dropped, a press at 300 counts and leads to the second step.
    const Case cases[] = {
        {"a double click", 0, 1},
        {"a second click 299 ms later", 299, 1},
        {"a second click 300 ms later", 300, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(OpenWizard(), nullptr);
        if (c.gap == 0) {
            // Both presses arrive without the clock moving, so the second falls at the very start
            // of the guard.
            winsim::SendDoubleClick(app_->hwnd, kPrimaryX, kFooterY);
            Pump();
        } else {
            Click(kPrimaryX, kFooterY);
            Advance(c.gap);
            Click(kPrimaryX, kFooterY);
        }
        EXPECT_EQ(Wizard()->step, c.steps);
    }
}

TEST_F(WizardTest, NextAndBackWalkTheStepsAndNothingIsSentBeforeApply) {
    StartConnected();
    ASSERT_NE(OpenWizard(), nullptr);
    // The steps are numbered without gaps from 0 up to the summary, so the loop counter is also
    // the step that has to show.
    for (int32_t s = 0; s < kWizardSummary; ++s) {
        EXPECT_EQ(Wizard()->step, s);
        Next();
    }
    EXPECT_EQ(Wizard()->step, kWizardSummary);
    Click(kBackX, kFooterY);
    // Going back sets the same guard as going forward; without the wait the click on Next below
    // would be dropped.
    Advance(300);
    EXPECT_EQ(Wizard()->step, kWizardUnknown);
    // Click() rather than Next(), so that no time passes. Coming back to the summary starts the
    // 800 ms anew, and the click that follows meets them at zero.
    Click(kPrimaryX, kFooterY);
    EXPECT_EQ(Wizard()->step, kWizardSummary);
    // Next does not go past the summary: its "Apply" is not armed yet.
    Click(kPrimaryX, kFooterY);
    EXPECT_EQ(Wizard()->step, kWizardSummary);
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(WizardTest, EnterMovesOnUntilTheSummaryWhereItWaitsForTheFocusOnApply) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    for (int32_t s = 0; s < kWizardSummary; ++s) {
        // Each step change puts the focus on Next, so Enter alone is enough to go on, without Tab.
        Key(VK_RETURN);
        Advance(300);
    }
    EXPECT_EQ(w->step, kWizardSummary);
    // By now "Apply" has long been armed (800 ms), so only the missing focus can keep the next
    // Enter from applying.
    Advance(2000);
    Key(VK_RETURN);
    EXPECT_EQ(w->step, kWizardSummary) << "no control has the focus on the summary";
    EXPECT_EQ(service_->Count("set_config"), 0u);
    // Shift+Tab with no focus is expected to land on the last control, which on the summary is
    // "Apply".
    Key(VK_TAB, false, true);
    ASSERT_TRUE(Settle());
    Key(VK_RETURN);
    // Asks for the wizard anew on each try instead of using w, so that a dialog that has gone
    // makes the check fail rather than read freed memory.
    EXPECT_TRUE(Until([&] { return Wizard() && Wizard()->step == kWizardDone; }));
    EXPECT_EQ(service_->Count("set_config"), 1u);
}

TEST_F(WizardTest, EnterOnAChoiceMovesOnWithoutChangingTheAnswer) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    Next();
    ASSERT_EQ(w->step, kWizardDrives);
    w->a.drives = 1;
    // The focus onto the second card (close button, first card, second card).
    Key(VK_TAB);
    // The focus started on Next, the last control, so the first Tab wrapped round to the close
    // button in the header.
    Key(VK_TAB);
    Key(VK_TAB);
    ASSERT_EQ(app_->ui.focusId, w->ChoiceId(1));
    Key(VK_RETURN);
    EXPECT_EQ(w->step, kWizardDevices);
    EXPECT_EQ(w->a.drives, 1);
}

TEST_F(WizardTest, ArrowKeysChangeTheAnswerWhereverTheFocusIs) {
    StartConnected();
    struct Case {
        const char* name;
        int32_t step;
        int32_t start;
        std::vector<UINT> keys;
        int32_t answer;
    };
    // An unanswered question (-1) takes the first choice with either arrow. After that the answer
    // moves by one and stops at the ends: from 1, three presses of Down give 2, 2, 2 where there
    // are three choices.
    const Case cases[] = {
        {"drives: down twice", kWizardDrives, 0, {VK_DOWN, VK_DOWN}, 2},
        {"drives: down past the last", kWizardDrives, 1, {VK_DOWN, VK_DOWN, VK_DOWN}, 2},
        {"devices: up past the first", kWizardDevices, 1, {VK_UP, VK_UP}, 0},
        {"Windows: no answer yet, up", kWizardWindows, -1, {VK_UP}, 0},
        {"Windows: no answer yet, down", kWizardWindows, -1, {VK_DOWN}, 0},
        {"Remote Desktop has two", kWizardRemote, 0, {VK_DOWN, VK_DOWN}, 1},
        {"unknown programs up", kWizardUnknown, 1, {VK_UP}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWizard* w = OpenWizard();
        ASSERT_NE(w, nullptr);
        // The start value is set only after the walk. Next is disabled while the current question
        // has no answer, so with -1 set beforehand WalkTo() would click on that step for ever.
        WalkTo(c.step);
        *w->Answer() = c.start;
        ASSERT_EQ(app_->ui.focusId, CombineId(w->seed, 1)) << "the focus is on Next";
        for (UINT k : c.keys) Key(k);
        EXPECT_EQ(*w->Answer(), c.answer);
    }
}

TEST_F(WizardTest, ArrowKeysOnAListMoveThroughTheRowsThatCanChange) {
    StartConnected();
    // Builds a found program whose single path is also its file. State 1 rows are ticked from the
    // start and are the ones the arrow keys pass over; 0 and 2 can be changed.
    auto row = [](const wchar_t* name, uint32_t state) {
        FoundApp f;
        f.name = name;
        f.paths = {std::wstring(L"C:\\Apps\\") + name + L".exe"};
        f.file = f.paths[0];
        f.state = state;
        f.selected = state == 1;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<UINT> keys;
        int32_t focused;  // row index
    };
    // Of the four rows used below only 1 and 2 can change, as 0 and 3 have state 1. Down from row
    // 2 therefore stays there instead of going to 3.
    const Case cases[] = {
        {"down from no row: the first that can change", {VK_DOWN}, 1},
        {"up from no row: the last that can change", {VK_UP}, 2},
        {"down twice", {VK_DOWN, VK_DOWN}, 2},
        {"down past the last", {VK_DOWN, VK_DOWN, VK_DOWN}, 2},
        {"down then up", {VK_DOWN, VK_DOWN, VK_UP}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWizard* w = OpenWizard();
        ASSERT_NE(w, nullptr);
        // Replaces whatever the search on this machine found, so that the rows do not depend on
        // the browsers installed.
        w->a.browsers = {row(L"Allowed", 1), row(L"New", 0), row(L"Blocked", 2), row(L"AlsoAllowed", 1)};
        WalkTo(kWizardBrowsers);
        for (UINT k : c.keys) Key(k);
        EXPECT_EQ(app_->ui.focusId, w->RowId(c.focused));
        // Space on the focused row ticks or unticks it.
        const bool before = w->a.browsers[static_cast<size_t>(c.focused)].selected;
        Key(VK_SPACE);
        EXPECT_NE(w->a.browsers[static_cast<size_t>(c.focused)].selected, before);
    }
}

TEST_F(WizardTest, ApplyIsUsableExactly800MsAfterTheSummaryAppeared) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    WalkTo(kWizardUnknown);
    // Not Next(), whose 300 ms wait would count towards the 800.
    Click(kPrimaryX, kFooterY);
    ASSERT_EQ(w->step, kWizardSummary);
    Advance(799);
    Click(kPrimaryX, kFooterY);
    // busy is set within the click itself, so it shows at once whether "Apply" was taken, before
    // any request could arrive.
    EXPECT_FALSE(w->busy);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    Advance(1);
    // The replies to what the tick asked meanwhile are in.
    ASSERT_TRUE(Settle());
    // "Apply" needs CanChange() besides the elapsed time. Checked here, a failure below can only
    // come from the arming.
    ASSERT_TRUE(app_->CanChange());
    Click(kPrimaryX, kFooterY);
    // Sent; its reply may already be in when the click's messages are handled.
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 1; }));
}

TEST_F(WizardTest, ApplySendsTheBuiltConfigurationAndItsOutcomeDecidesTheStep) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    WalkTo(kWizardSummary);
    // Taken before the first click, as the reference for what the service receives later.
    Config expected = w->BuildConfig(*app_);

    // Refused first: the reason under the summary, nothing recorded.
    service_->Answer("set_config", std::string(R"({"ok":false,"error":"the disk is full"})"));
    Advance(800);
    ASSERT_TRUE(Settle());
    Click(kPrimaryX, kFooterY);
    // Also true if the click was never taken; the check of the error text below tells the two
    // apart.
    ASSERT_TRUE(Until([&] { return !w->busy; }));
    EXPECT_EQ(w->step, kWizardSummary);
    EXPECT_EQ(w->error, L"Not saved: " + app_->view.bannerText);
    EXPECT_NE(w->error.find(L"the disk is full"), std::wstring::npos);
    EXPECT_EQ(Value(L"SetupDone"), 0xFFFFFFFFu);

    // Then accepted: "Done", the error gone, the setup recorded.
    service_->Answer("set_config", std::string(R"({"ok":true})"));
    // A refusal leaves the step as it is, so the arming is not started again and these 300 ms are
    // enough for a second try.
    Advance(300);
    ASSERT_TRUE(Settle());
    Click(kPrimaryX, kFooterY);
    EXPECT_TRUE(w->error.empty()) << "the click empties it";
    ASSERT_TRUE(Until([&] { return w->step == kWizardDone; }));
    EXPECT_TRUE(w->error.empty());
    Config sent;
    ASSERT_TRUE(ConfigFromJson(service_->Last("set_config").Get("config"), sent));
    // Built at the click, a little later: only the times of new entries differ.
    ASSERT_EQ(sent.apps.size(), expected.apps.size());
    // The sizes were compared first, so the index is valid in both lists. Copying the times over
    // leaves every other field to the comparison.
    for (size_t i = 0; i < sent.apps.size(); ++i) expected.apps[i].added = sent.apps[i].added;
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Value(L"SetupDone"), 1u);
    // This value comes with the setup record, while "UpdatesNoticeShown" is written only after an
    // accepted "Apply"; the skip case further down shows the difference.
    EXPECT_EQ(Value(L"StoreNotice102"), 1u);
    EXPECT_EQ(Value(L"UpdatesNoticeShown"), 1u);
    EXPECT_EQ(app_->ui.focusId, CombineId(w->seed, 1)) << "the focus on Close";
    // Reaching "Done" set the guard again, which would drop an immediate click on Close.
    Advance(300);
    Click(kPrimaryX, kFooterY);
    EXPECT_EQ(app_->dialog, nullptr);
}

TEST_F(WizardTest, ApplyRefusedAtOnceWhileAnotherChangeRuns) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    WalkTo(kWizardSummary);
    Advance(800);
    // Set by hand, after the arming time has passed, so that this flag is the one thing left to
    // hold "Apply" back.
    app_->view.applyBusy = true;  // another change in flight
    Click(kPrimaryX, kFooterY);
    EXPECT_FALSE(w->busy);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u) << "Apply is disabled while no change can be made";
    app_->view.applyBusy = false;
}

TEST_F(WizardTest, ClosingWritesNothingAndSkippingOnlyRecordsTheSetup) {
    StartConnected();
    struct Case {
        const char* name;
        int32_t step;
        int how;  // 0 Escape, 1 close button, 2 "Skip setup"
        DWORD setupDone;
    };
    // "Skip setup" has to stay last: it writes the record, and nothing in the loop deletes it, so
    // a later case that expects a missing value would find 1.
    const Case cases[] = {
        {"Escape on the welcome", kWizardWelcome, 0, 0xFFFFFFFF},
        {"Escape on the summary", kWizardSummary, 0, 0xFFFFFFFF},
        {"close button on a question", kWizardWindows, 1, 0xFFFFFFFF},
        {"Skip setup", kWizardWelcome, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWizard* w = OpenWizard();
        ASSERT_NE(w, nullptr);
        WalkTo(c.step);
        if (c.how == 0)
            Key(VK_ESCAPE);
        else if (c.how == 1)
            Click(kCloseX, kCloseY);
        else
            Click(kSkipX, kFooterY);
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_EQ(Value(L"SetupDone"), c.setupDone);
        // Shares the column with "SetupDone" because both are written together or not at all.
        EXPECT_EQ(Value(L"StoreNotice102"), c.setupDone);
        EXPECT_EQ(Value(L"UpdatesNoticeShown"), 0xFFFFFFFFu);
        // The count runs on over the cases, so 0 here also covers the ones before.
        EXPECT_EQ(service_->Count("set_config"), 0u);
    }
}

TEST_F(WizardTest, TheUnknownProgramsStepPresetsAskingAboutWindows) {
    StartConnected();
    struct Case {
        bool notifySystem;
        int32_t drives, devices;
        bool touched;
        bool askBefore;
        bool ask;
    };
    const Case cases[] = {
        {true, 1, 1, false, false, true},  {true, 0, 1, false, true, false}, {true, 2, 1, false, true, false},
        {true, 1, 0, false, true, false},  {false, 1, 1, false, true, false}, {true, 0, 0, true, true, true},
    };
    for (const Case& c : cases) {
        Config config = app_->view.config;
        config.notify_system = c.notifySystem;
        app_->view.config = config;
        SetupWizard* w = OpenWizard();
        ASSERT_NE(w, nullptr);
        w->a.drives = c.drives;
        w->a.devices = c.devices;
        w->a.askWindows = c.askBefore;
        w->askWindowsTouched = c.touched;
        // The preset is worked out on entering the step, so the answers have to be set before the
        // walk.
        WalkTo(kWizardUnknown);
        EXPECT_EQ(w->a.askWindows, c.ask) << c.notifySystem << c.drives << c.devices << c.touched;
    }
}

TEST_F(WizardTest, SummaryLinesFollowTheAnswers) {
    StartConnected();
    SetupWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    auto texts = [&] {
        std::vector<std::wstring> out;
        for (const SummaryLine& l : w->SummaryLines()) out.push_back(l.text);
        return out;
    };
    auto has = [&](const std::wstring& text) {
        for (const std::wstring& t : texts())
            if (t == text) return true;
        return false;
    };
    // Set directly, since the lines depend on the answers and the step but not on how the step was
    // reached.
    w->step = kWizardSummary;
    // With Windows offline, the line about missing updates stands alone: the Defender and Store
    // answers, set here to both values, must add nothing.
    w->a.windows = 2;
    w->a.defenderAllowed = false;
    w->a.storeAllowed = true;
    EXPECT_TRUE(has(L"Windows without internet \u2014 no updates"));
    EXPECT_FALSE(has(L"Microsoft Defender blocked \u2014 no cloud protection or antivirus updates"));
    EXPECT_FALSE(has(L"No Microsoft Store and Windows add-on downloads"));
    EXPECT_FALSE(has(
        L"Microsoft Store and Windows add-ons can be downloaded \u2014 other programs could use this too"));

    w->a.windows = 0;
    w->a.defenderAllowed = true;
    // With no service to name, the text must switch to its own wording rather than show an empty
    // list.
    w->a.updateServices.clear();
    EXPECT_TRUE(has(L"Microsoft Defender updates (no Windows update service can be allowed on its own here)"));
    w->a.updateServices = {UpdateServiceTable()[0], UpdateServiceTable()[2]};
    EXPECT_TRUE(has(L"Windows updates: only the services Windows Update, Delivery Optimization and Microsoft "
                    L"Defender (not all of svchost)"));
    EXPECT_EQ(texts().back(), L"Everything else stays blocked.");
    // The same lines serve the "Done" step, where the closing sentence is left out.
    w->step = kWizardDone;
    EXPECT_NE(texts().back(), L"Everything else stays blocked.");
}

}  // namespace
