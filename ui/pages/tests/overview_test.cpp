// The Overview in the main window: the protection card's state for every
// connection, configuration and protection, its switch, the alert mark for
// three seconds after an unknown program was blocked, the counters and where
// they lead (two by two below 760 units, four across from 760), today's
// count across local midnight, the update offer, the first-start prompt, the
// fallback notice and the service's messages, and the recent list with its
// link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/time_zone.h"
#include "platform/machine/sim_clock.h"
#include "shared/text.h"
#include "ui/app/status.h"
#include "ui/app/temporary.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/ui.h"
#include "ui/pages/overview.h"
#include "ui/pages/tests/support/log_pages.h"

namespace {

using namespace log_pages;
using pages::HeroState;

const std::wstring kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";

// A colour in whole steps from 0 to 255 for each channel, the form in which palette colours and
// window pixels are compared.
struct Rgb {
    int r, g, b;
};

// Adding 0.5 before the cast rounds to the nearest step, as the cast alone cuts off: 0.5 gives
// 127.5 + 0.5 = 128, not 127.
Rgb Of(const D2D1_COLOR_F& c) {
    return Rgb{static_cast<int>(c.r * 255 + 0.5f), static_cast<int>(c.g * 255 + 0.5f), static_cast<int>(c.b * 255 + 0.5f)};
}

// Draws the Overview at 900 units, wide enough for four counters in a row. The helpers hold the
// page's layout as numbers: with no bars the counters begin at 88 + 150 + 12 = 250, and each bar
// shown above them is added to that. A change to the page's layout has to be followed here.
class OverviewTest : public LogPagesTest {
protected:
    void SetUp() override {
        LogPagesTest::SetUp();
        StartIn(L"light");
        PageWidth(900);
    }
    // The share of the emblem's square in that colour.
    double EmblemShare(const Rgb& colour) {
        // Each call draws a new frame, so callers need no Frame() of their own before it, and an
        // Offered() after it speaks of the same state.
        const winsim::WindowImage image = Frame();
        int hits = 0, all = 0;
        // The square is 76 by 76 pixels, from y 125 to 200 and from 28 to 103 right of the page's
        // left edge: 5776 pixels in all. The inner loop counts each of them in all, whether it
        // matches or not.
        for (int y = 88 + 37; y < 88 + 37 + 76; ++y)
            for (int x = static_cast<int>(pageX_) + 28; x < static_cast<int>(pageX_) + 28 + 76; ++x, ++all) {
                const uint32_t p = image.At(x, y);
                // The pixel carries red in bits 16 to 23, green in bits 8 to 15 and blue in the
                // lowest eight.
                const Rgb c{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                            static_cast<int>(p & 0xFF)};
                // Each channel may be off by up to 11 steps, so slightly blended pixels still
                // count, while a difference of 12 in one channel is enough to leave the pixel out.
                if (std::abs(c.r - colour.r) < 12 && std::abs(c.g - colour.g) < 12 && std::abs(c.b - colour.b) < 12)
                    ++hits;
            }
        // A share above 0.2 means at least 1156 of the 5776 pixels. The rest of the square may
        // hold the mark and the card behind it, so the checks never ask for a full square.
        return static_cast<double>(hits) / all;
    }
    // The y at which the counters begin for this many units of bars above.
    float TilesTop(float above = 0) { return 88 + 150 + 12 + above; }
};

TEST_F(OverviewTest, TheCardSaysWhatTheConnectionConfigurationAndSwitchMean) {
    struct Case {
        const char* name;
        int32_t conn;
        bool haveConfig;
        bool enabled;
        HeroState state;
    };
    // The connection outranks the other two: an old configuration does not make a connecting
    // window look protected, and a missing one does not hide that access was denied. The switch
    // matters only when connected with a configuration.
    const Case cases[] = {
        {"connected, protecting", kConnConnected, true, true, HeroState::Protected},
        {"connected, protection off", kConnConnected, true, false, HeroState::ProtectionOff},
        {"connected, no configuration yet", kConnConnected, false, true, HeroState::Connecting},
        {"connected, no configuration, switch off", kConnConnected, false, false, HeroState::Connecting},
        {"connecting with an old copy", kConnConnecting, true, true, HeroState::Connecting},
        {"connecting", kConnConnecting, false, false, HeroState::Connecting},
        {"not running", kConnNotRunning, true, true, HeroState::ServiceProblem},
        {"access denied", kConnAccessDenied, false, true, HeroState::ServiceProblem},
        {"other error", kConnError, true, false, HeroState::ServiceProblem},
    };
    const Palette& p = app_->themePalette;
    // Amber is written out here, while the other emblem colours are read from the current palette.
    const Rgb amber{212, 138, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is checked first as a plain function of its inputs and then through the drawn
        // window, so a failure shows whether the decision or the drawing is wrong.
        EXPECT_EQ(pages::HeroStateOf(c.conn, c.haveConfig, c.enabled), c.state);

        // The same through the window: the emblem's colour and the switch.
        app_->view.connState = c.conn;
        app_->view.haveConfig = c.haveConfig;
        app_->view.config.enabled = c.enabled;
        app_->view.config.apps = {Entry(kFirefox, true)};
        const Rgb emblem = c.state == HeroState::Protected       ? Of(p.brand)
                           : c.state == HeroState::ProtectionOff ? Of(p.alert)
                           : c.state == HeroState::Connecting    ? Of(p.inactive)
                                                                 : amber;
        EXPECT_GT(EmblemShare(emblem), 0.2);
        // The switch is offered in the two states where the service is connected and its
        // configuration known; in the others there is nothing it could change.
        const bool switchable = c.state == HeroState::Protected || c.state == HeroState::ProtectionOff;
        EXPECT_EQ(Offered(Ui::Id("hero.toggle")), switchable);
    }
    // Running, but its configuration did not read: said as such, in amber.
    app_->view.connState = kConnConnected;
    app_->view.haveConfig = false;
    app_->view.configError = L"config.json: line 3: expected a value";
    // The fourth argument tells this state from a configuration that has not arrived yet. The same
    // first three values without it give Connecting, as in the table's third row.
    EXPECT_EQ(pages::HeroStateOf(kConnConnected, false, true, app_->view.ConfigUnreadable()),
              HeroState::ConfigUnreadable);
    EXPECT_GT(EmblemShare(amber), 0.2);
    EXPECT_FALSE(Offered(Ui::Id("hero.toggle")));
    // Without this the error would stay in the view and could colour the check that follows.
    app_->view.configError.clear();

    // Not while a change is in flight.
    Connected({Entry(kFirefox, true)});
    // The state is still Protected here; the change in flight alone takes the switch away.
    app_->view.applyBusy = true;
    Frame();
    EXPECT_FALSE(Offered(Ui::Id("hero.toggle")));
}

// Protection goes on at once; off only after its question.
TEST_F(OverviewTest, TheSwitchTurnsProtectionOnOrAsksFirst) {
    Connected({Entry(kFirefox, true)});
    Frame();
    // The switch is worked by keyboard, which needs no position on the card. Protection is on
    // after Connected, so Return asks to turn it off and must open a dialog.
    app_->ui.SetFocus(Ui::Id("hero.toggle"), true);
    window_input::Key(*app_, VK_RETURN);
    Pump();
    EXPECT_NE(app_->dialog, nullptr) << "turning off asks first";
}

TEST_F(OverviewTest, TheAlertMarkShowsForThreeSecondsAfterAnUnknownProgram) {
    Connected({Entry(kFirefox, true)});
    const Palette& p = app_->themePalette;
    // The brand colour is measured before anything is blocked, so the later change to the alert
    // colour can only come from the blocked program.
    EXPECT_GT(EmblemShare(Of(p.brand)), 0.2);

    // A program on the list: no alert.
    app_->OnBlocked(Blocked(kFirefox, Now(), L"app"));
    EXPECT_GT(EmblemShare(Of(p.brand)), 0.2);
    // Both colours are checked: the emblem must not only keep its brand colour but also show next
    // to nothing of the alert.
    EXPECT_LT(EmblemShare(Of(p.alert)), 0.05);

    app_->OnBlocked(Blocked(L"C:\\Tools\\unknown.exe", Now()));
    EXPECT_GT(EmblemShare(Of(p.alert)), 0.2);
    // 2900 ms is still inside the three seconds. The 150 ms added below make 3050 ms, just past
    // the end, so the two checks close in on the limit from both sides.
    winsim::AdvanceClock(2900);
    Pump();
    EXPECT_GT(EmblemShare(Of(p.alert)), 0.2);
    // No input or new event arrives when the time is up, so the mark can go only if the frame
    // drawn during the alert asks for another.
    EXPECT_TRUE(app_->ui.wantAnimation) << "the frame asks for the next one to return by itself";
    winsim::AdvanceClock(150);
    Pump();
    EXPECT_GT(EmblemShare(Of(p.brand)), 0.2);
    EXPECT_LT(EmblemShare(Of(p.alert)), 0.05);
}

TEST_F(OverviewTest, CountersLeaveOutEndedPermissionsAndShowDashesWithoutData) {
    // Times here count in steps of 100 nanoseconds, 10,000,000 to a second, so an hour is
    // 36,000,000,000.
    const int64_t hour = 3600 * 10000000LL;
    AppEntry ended = Entry(L"C:\\A\\ended.exe", true);
    ended.expires = Now() - hour;
    AppEntry endedBlock = Entry(L"C:\\A\\ended-block.exe", false);
    endedBlock.expires = Now() - hour;
    AppEntry hourly = Entry(L"C:\\A\\hourly.exe", true);
    hourly.expires = Now() + hour;
    AppEntry restart = Entry(L"C:\\A\\restart.exe", true);
    restart.until_reboot = true;
    // A permission until the restart has no end time; when it was added decides. One added now
    // belongs to the running session, while one added at time 0 lies before the last start and has
    // ended.
    restart.added = Now();
    AppEntry restartGone = Entry(L"C:\\A\\before-restart.exe", true);
    restartGone.until_reboot = true;
    restartGone.added = 0;
    // Of the seven entries three have ended: ended, endedBlock and restartGone. That leaves
    // Firefox, hourly and restart as the 3 allowed and b.exe as the 1 blocked; hourly and restart
    // are the 2 temporary ones.
    Connected({Entry(kFirefox, true), ended, endedBlock, hourly, restart, restartGone, Entry(L"C:\\A\\b.exe", false)});
    // Four rules with one switched off give 3 active of 4.
    app_->view.config.rules.resize(4);
    app_->view.config.rules[2].enabled = false;
    const pages::OverviewCounts n = pages::CountersOf(app_->view);
    EXPECT_EQ(n.allowed, 3);
    EXPECT_EQ(n.blocked, 1);
    EXPECT_EQ(n.temporary, 2);
    EXPECT_EQ(n.activeRules, 3);
    EXPECT_EQ(n.rules, 4);

    // The programs and rules are still in the view, but without a configuration they must not be
    // counted. A negative count means unknown, which keeps it apart from a true 0.
    app_->view.haveConfig = false;
    const pages::OverviewCounts none = pages::CountersOf(app_->view);
    EXPECT_LT(none.allowed, 0);
    EXPECT_LT(none.blocked, 0);
    EXPECT_LT(none.activeRules, 0);
}

// One point of the page lies on the fourth counter four across and on the
// second two by two: the width decides where a click leads.
TEST_F(OverviewTest, CountersAreFourAcrossFrom760AndTwoByTwoBelow) {
    // The click goes to x, y; page is where it must lead and appsChip the filter expected on the
    // Applications page, 1 for allowed and 2 for blocked. It is 0 where the click leads to another
    // page.
    struct Case {
        float width;
        float x, y;  // within the page, from the counters' top
        uint32_t page;
        uint32_t appsChip;
    };
    // At 760 the counters follow each other every 193 units, so x = 3 * 193 + 60 = 639 lies on the
    // fourth. At 759 the same point lies on the second of two wider ones. The second row then
    // begins about 120 units lower, so y = 170 reaches the third and fourth counters.
    const Case cases[] = {
        {760, 3 * 193 + 60, 50, kPageActivity, 0},
        {759, 3 * 193 + 60, 50, kPageApplications, 2},
        {759, 100, 50, kPageApplications, 1},
        {760, 100, 50, kPageApplications, 1},
        {759, 100, 120 + 50, kPageRules, 0},
        {759, 400, 120 + 50, kPageActivity, 0},
        {760, 2 * 193 + 60, 50, kPageRules, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        StartIn(L"light");
        PageWidth(c.width);
        Connected({Entry(kFirefox, true)});
        app_->SetPage(kPageOverview);
        Frame();
        Click(pageX_ + c.x, TilesTop() + c.y);
        EXPECT_EQ(app_->page, c.page);
        EXPECT_EQ(app_->appsFilter, c.appsChip);
    }
}

// The four counters' labels are drawn in one size in every language and
// width: a label too long for its line takes two, and one too long for two
// is whole in the tile's tooltip, never drawn smaller than the others.
TEST_F(OverviewTest, TheCountersLabelsShareOneSize) {
    // These are the English texts that serve as keys for Translate; the drawn texts are searched
    // for their translations.
    const wchar_t* labels[] = {L"Allowed applications", L"Blocked applications", L"Active rules", L"Blocked today"};
    for (const LanguageInfo& language : LanguageTable()) {
        InitLanguage(language.code);
        // 820 and 760 draw four counters in a row, 760 being the narrowest width that does; 759 is
        // the widest that draws two by two.
        for (float width : {820.0f, 760.0f, 759.0f}) {
            SCOPED_TRACE(std::string(language.code, language.code + wcslen(language.code)) + " " +
                         std::to_string(static_cast<int>(width)));
            PageWidth(width);
            Connected({Entry(kFirefox, true)});
            app_->SetPage(kPageOverview);
            // The pointer is taken off the page before recording, so that no tooltip from the
            // previous round repeats a label among the drawn texts.
            MoveAway();
            // Recording spans a single frame, so each label is looked up in one drawing and not in
            // leftovers of another width or language.
            RecordDrawnTexts(true);
            Frame();
            const std::vector<DrawnText> drawn = TakeDrawnTexts();
            RecordDrawnTexts(false);
            // 0 stands for not measured yet. The first label sets the size and the other three
            // must match it exactly; it starts again for each language and width, so the size may
            // differ between those.
            float size = 0;
            for (const wchar_t* label : labels) {
                const std::wstring text = Translate(label);
                auto d = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& t) { return t.text == text; });
                // This has to stop the test and not just note a failure, because the lines below
                // read through d.
                ASSERT_NE(d, drawn.end()) << ToUtf8(text);
                if (size == 0) size = d->size;
                EXPECT_EQ(d->size, size) << ToUtf8(text);
                EXPECT_LE(d->lines.size(), 2u) << ToUtf8(text);
                // A label that fits whole needs no tooltip, so the hover steps are for cut ones
                // only.
                if (!d->cut) continue;
                // The hover has to begin before the clock moves: the first Pump takes in the
                // pointer's new place, the 800 ms then pass over the label, and the second Pump
                // and the frame let the tooltip appear.
                window_input::MoveTo(*app_, d->rect.x + 10, d->rect.y + d->rect.h / 2);
                Pump();
                winsim::AdvanceClock(800);
                Pump();
                Frame();
                EXPECT_EQ(app_->ui.tooltipText, text) << "cut, and not whole in the tooltip";
                MoveAway();
            }
        }
    }
    // The language outlives this test's window, and other tests compare English texts, so it is
    // set back.
    InitLanguage(L"en");
}

// With the service away the Overview's card says so; the empty list under
// it says what it is for instead of saying it again.
TEST_F(OverviewTest, TheServiceAwayIsToldOnce) {
    app_->view.connState = kConnNotRunning;
    app_->SetPage(kPageOverview);
    MoveAway();
    RecordDrawnTexts(true);
    Frame();
    const std::vector<DrawnText> drawn = TakeDrawnTexts();
    RecordDrawnTexts(false);
    // The sentence is taken from StatusOf instead of being written out, so the count follows the
    // wording the window itself uses.
    const std::wstring sentence = StatusOf(app_->view).text;
    // An empty sentence would make the count below meaningless.
    ASSERT_FALSE(sentence.empty());
    const auto told = std::count_if(drawn.begin(), drawn.end(), [&](const DrawnText& d) { return d.text == sentence; });
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const DrawnText& d) {
        return d.text == L"Blocked applications will be listed here.";
    }));
}

TEST_F(OverviewTest, ACounterLeadsByKeyboardToo) {
    Connected({Entry(kFirefox, true)});
    Frame();
    // The counters' ids are numbered from 1, so 2 is the blocked applications, and Space must lead
    // to the same page and filter as a click.
    app_->ui.SetFocus(CombineId(Ui::Id("ov.counter"), 2), true);
    window_input::Key(*app_, VK_SPACE);
    EXPECT_EQ(app_->page, kPageApplications);
    EXPECT_EQ(app_->appsFilter, 2u);
    EXPECT_EQ(app_->ui.focusId, 0u) << "the page change clears the focus";
}

// Today's count moves on at local midnight while the page is shown,
// without a new record.
TEST_F(OverviewTest, BlockedTodayFollowsLocalMidnight) {
    // In July Berlin is two hours ahead of UTC, so local midnight falls at 22:00 UTC. A count that
    // turned over at UTC midnight would fail here.
    const winsim::testing::ScopedTimeZone zone("Europe/Berlin");
    SYSTEMTIME t{};
    t.wYear = 2024;
    t.wMonth = 7;
    t.wDay = 14;
    t.wHour = 21;  // 23:50 in Berlin
    t.wMinute = 50;
    FILETIME ft;
    // SystemTimeToFileTime applies no time zone, so the fields above are read as UTC: 21:50 is
    // 23:50 in Berlin.
    ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
    winsim::SetClockTo(ft);
    Connected({Entry(kFirefox, true)});
    // With the log not loaded, the count must be 0 and not a leftover.
    app_->view.logLoaded = false;
    Frame();
    EXPECT_EQ(app_->overviewStats.blockedToday, 0u);
    // The two records lie at 23:10 and 23:49 local time, both still today. Their repeat counts are
    // added, 4 + 2 = 6, rather than the records being counted as 2.
    SetLog({Blocked(L"C:\\A\\a.exe", Ago(40 * 60), L"default", 4), Blocked(L"C:\\A\\b.exe", Ago(60), L"rule", 2)});
    Frame();
    EXPECT_EQ(app_->overviewStats.blockedToday, 6u);
    // Ten minutes from 23:50 reach 00:00 exactly, so the first moment of the new day must already
    // leave out both records, which stay in the log.
    winsim::AdvanceClock(10 * 60 * 1000);  // 00:00
    Pump();
    Frame();
    EXPECT_EQ(app_->overviewStats.blockedToday, 0u);
    // The first block after midnight counts alone: 3, not 6 + 3 = 9.
    app_->OnBlocked(Blocked(L"C:\\A\\c.exe", Now(), L"default", 3));
    Frame();
    EXPECT_EQ(app_->overviewStats.blockedToday, 3u);
}

TEST_F(OverviewTest, TheSetupPromptOnlyForAConfigurationWithoutPrograms) {
    struct Case {
        const char* name;
        int32_t conn;
        bool haveConfig;
        size_t apps;
        bool busy;
        bool offered;
    };
    // The first row meets all the conditions, and each later row breaks just one of them, so a
    // failure points at the condition that was missed.
    const Case cases[] = {
        {"no program on the list", kConnConnected, true, 0, false, true},
        {"a program on the list", kConnConnected, true, 1, false, false},
        {"no configuration yet", kConnConnected, false, 0, false, false},
        {"service away", kConnNotRunning, true, 0, false, false},
        {"a change in flight", kConnConnected, true, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connected comes first because it sets up a working connection; the lines below then
        // overwrite the parts that the case changes.
        Connected(c.apps ? std::vector<AppEntry>{Entry(kFirefox, true)} : std::vector<AppEntry>{});
        app_->view.connState = c.conn;
        app_->view.haveConfig = c.haveConfig;
        app_->view.applyBusy = c.busy;
        Frame();
        EXPECT_EQ(Offered(Ui::Id("ov.wizard")), c.offered);
    }
}

TEST_F(OverviewTest, EmergencyModeOffersTheRestoreAndRepairsDoNot) {
    struct Case {
        const char* fallback;
        bool restore;
    };
    const Case cases[] = {{"strict", true}, {"lastgood", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fallback);
        Connected({Entry(kFirefox, true)});
        // Widens the plain ASCII name character by character; the length comes from a std::string,
        // so the empty name gives an empty text.
        app_->view.status.fallback = std::wstring(c.fallback, c.fallback + std::string(c.fallback).size());
        // Set in all three cases, so that only the kind of fallback can decide whether the restore
        // is offered.
        app_->view.status.fallback_from = L"lastgood";
        Frame();
        EXPECT_EQ(Offered(Ui::Id("ov.strict.restore")), c.restore);
    }
    // Only with the service there: without it there is no status to trust.
    Connected({Entry(kFirefox, true)});
    // This is the state that offered the restore above; only the connection differs.
    app_->view.status.fallback = L"strict";
    app_->view.connState = kConnNotRunning;
    Frame();
    EXPECT_FALSE(Offered(Ui::Id("ov.strict.restore")));
}

// The bars above the counters move them down by their heights: a click on
// the counters' first row finds them where the bars shown leave them.
TEST_F(OverviewTest, KeptBlockedWarningsGiveWayToTheChangedProgramsBars) {
    const std::wstring kept = L"Kept blocked: firefox.exe";
    const wchar_t* changedText =
        L"The program is no longer the one you allowed. If you have just updated it yourself, open it under "
        L"Applications and choose Allow this version. If not, leave it blocked.";
    // The same width as the fixture's page. The bars wrap their text, so heights measured for
    // another width or wording would put the counters in the wrong place.
    const float w = 900;
    // Each bar takes its own height and a gap of 12 units. Measuring with the page's own function
    // keeps the test free of fixed bar heights.
    const float warning = InfoBarHeight(L"", kept, false, w) + 12;
    const float changed = InfoBarHeight(L"firefox.exe has changed and is blocked", changedText, false, w) + 12;
    // The service's words stand under the sentence that says what they mean.
    const float error = InfoBarHeight(L"Last error:",
                                      L"The service could not finish a task. If this message stays, restart the "
                                      L"computer; if it comes back, create a diagnostic file under Settings.\nit failed",
                                      false, w) +
                        12;
    struct Case {
        const char* name;
        bool changedApp;
        bool lastError;
        float above;
    };
    // In the second case the warning is set as well, but above holds the changed program's bar
    // alone: if both were drawn, the counters would stand lower and the click meant for them would
    // miss. In the third, both bars show and their heights add up.
    const Case cases[] = {
        {"the warning alone", false, false, warning},
        {"the changed program instead of the warning", true, false, changed},
        {"the last error, then the warning", false, true, error + warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartIn(L"light");
        Connected({Entry(kFirefox, true)});
        ServiceStatus& s = app_->view.status;
        s.warnings = {kept};
        if (c.changedApp) s.changed_apps = {kFirefox};
        if (c.lastError) s.last_error = L"it failed";
        Frame();
        // Just inside the counters' top and just above it.
        Click(pageX_ + 400, TilesTop(c.above) - 4);
        EXPECT_EQ(app_->page, kPageOverview);
        // The click above the edge has to come first, since this one leaves the Overview. Together
        // they place the counters' top within 4 units either way.
        Click(pageX_ + 400, TilesTop(c.above) + 4);
        EXPECT_EQ(app_->page, kPageApplications);
    }
}

TEST_F(OverviewTest, SixRecentProgramsWithoutALinkAndTheSeventhLeadsToTheLog) {
    for (size_t programs : {6u, 7u}) {
        SCOPED_TRACE(programs);
        StartIn(L"light");
        PageWidth(900, 1400);
        Connected({Entry(kFirefox, true)});
        std::vector<BlockedEvent> log;
        // Later programs are newer by a second each: p0 was blocked 600 seconds ago and p5 595.
        // Different paths keep them as separate rows.
        for (size_t i = 0; i < programs; ++i)
            log.push_back(Blocked(L"C:\\Apps\\p" + std::to_wstring(i) + L".exe", Ago(600 - i)));
        log.push_back(Blocked(kFirefox, Now()));  // on the list: left out
        SetLog(log);
        Frame();
        // The statistics keep all the programs, seven in the second round, though the page draws
        // six rows. Firefox is the newest record but is on the list, so it adds no row.
        ASSERT_EQ(app_->overviewStats.rows.size(), programs);
        const uint64_t base = Ui::Id("ov.recent");
        // Rows are numbered from 1, and parts 1 and 2 are a row's two buttons, the first of which
        // allows the program.
        for (size_t row = 1; row <= 6; ++row) {
            EXPECT_TRUE(Offered(CombineId(CombineId(base, row), 1)));
            EXPECT_TRUE(Offered(CombineId(CombineId(base, row), 2)));
        }
        EXPECT_FALSE(Offered(CombineId(CombineId(base, 7), 1)));
        // The link appears only when there is more than the six rows can show: not for 6 programs,
        // but for 7.
        EXPECT_EQ(Offered(Ui::Id("ov.more")), programs > 6);
        if (programs > 6) {
            app_->ui.SetFocus(Ui::Id("ov.more"), true);
            window_input::Key(*app_, VK_RETURN);
            EXPECT_EQ(app_->page, kPageActivity);
            // The link must also set the log's filter, so that the reader lands on the blocked
            // programs.
            EXPECT_EQ(app_->logView.blockedFilter, 1u);
        }
    }
}

TEST_F(OverviewTest, RecentRowsCannotDecideWithoutTheService) {
    Connected({Entry(kFirefox, true)});
    SetLog({Blocked(L"C:\\Apps\\a.exe", Now())});
    const uint64_t allow = CombineId(CombineId(Ui::Id("ov.recent"), 1), 1);
    Frame();
    EXPECT_TRUE(Offered(allow));
    app_->view.applyBusy = true;
    Frame();
    EXPECT_FALSE(Offered(allow));
    // The busy mark is taken back before the connection is cut, so each of the two reasons is seen
    // to disable the button by itself.
    app_->view.applyBusy = false;
    app_->view.connState = kConnNotRunning;
    Frame();
    EXPECT_FALSE(Offered(allow));
}

TEST_F(OverviewTest, TheUpdateOfferUntilLaterAndWhileItInstalls) {
    struct Case {
        const char* name;
        bool hasUpdate;
        const wchar_t* state;
        bool hasLatest;
        bool later;
        bool buttons;
        bool banner;
    };
    // Putting the update off hides the offer while it is merely available, but not an update under
    // way: downloading with later set still shows the banner. The buttons go with the offer alone,
    // so from the download on the banner stands without them.
    const Case cases[] = {
        {"a newer version", true, L"available", true, false, true, true},
        {"put off", true, L"available", true, true, false, false},
        {"idle without a newer version", true, L"idle", false, false, false, false},
        {"no update part", false, L"available", true, false, false, false},
        {"downloading though put off", true, L"downloading", true, true, false, true},
        {"verifying", true, L"verifying", true, false, false, true},
        {"installing", true, L"installing", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartIn(L"light");
        Connected({Entry(kFirefox, true)});
        ServiceStatus& s = app_->view.status;
        s.hasUpdate = c.hasUpdate;
        s.update.state = c.state;
        s.update.hasLatest = c.hasLatest;
        // The version is filled in even for cases without a newer one, so that the flags decide
        // and not an empty version.
        s.update.latest.version = L"1.3.0";
        s.update.progress = 40;
        app_->updateLater = c.later;
        Frame();
        EXPECT_EQ(Offered(Ui::Id("ov.upd.install")), c.buttons);
        EXPECT_EQ(Offered(Ui::Id("ov.upd.later")), c.buttons);
        // Where the counters begin without it, the banner stands when shown.
        Click(pageX_ + 400, TilesTop() + 4);
        // The click falls 4 units below where the counters begin without bars. With the banner
        // there it hits the banner and the page stays; without it, it hits a counter and leads to
        // Applications.
        EXPECT_EQ(app_->page, c.banner ? kPageOverview : kPageApplications);
    }

    // Later puts it off for this run.
    StartIn(L"light");
    Connected({Entry(kFirefox, true)});
    app_->view.status.hasUpdate = true;
    app_->view.status.update.state = L"available";
    app_->view.status.update.hasLatest = true;
    app_->view.status.update.latest.version = L"1.3.0";
    Frame();
    // Install asks first.
    app_->ui.SetFocus(Ui::Id("ov.upd.install"), true);
    window_input::Key(*app_, VK_RETURN);
    Pump();
    ASSERT_NE(app_->dialog, nullptr);
    // The question is removed without an answer, so nothing is installed and the next key press
    // reaches the page's Later button instead of the dialog.
    app_->dialog.reset();
    Frame();
    app_->ui.SetFocus(Ui::Id("ov.upd.later"), true);
    window_input::Key(*app_, VK_RETURN);
    EXPECT_TRUE(app_->updateLater);
    Frame();
    EXPECT_FALSE(Offered(Ui::Id("ov.upd.install")));
}

}  // namespace
