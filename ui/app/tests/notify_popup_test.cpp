// The blocked-program pop-up through its window: blocks arrive on the
// service's stream, the user clicks the card (injected mouse messages, the
// machine's clock for the guards and snoozes), and the decisions reach a
// stand-in service that keeps what it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/popups.h"
#include "ui/app/temporary.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/app/tests/support/keeping_service.h"

namespace {

class Popup : public KeepingTest {
protected:
    NotifyPopup& P() { return *app_->popup; }
    std::string Event(const std::string& app, int port = 443, const std::string& remote = "203.0.113.7") {
        return R"({"time":)" + std::to_string(time_++) + R"(,"app":")" + app + R"(","dir":"out","protocol":6,)" +
               R"("remote_addr":")" + remote + R"(","remote_port":)" + std::to_string(port) +
               R"(,"reason":"default"})";
    }
    std::vector<std::wstring> Queued() {
        std::vector<std::wstring> q;
        for (const auto& e : P().queue) q.push_back(e.event.app);
        return q;
    }
    float W() { return P().ui.width; }
    float H() { return P().ui.height; }
    int Px(float v) { return static_cast<int>(v * P().scale); }
    // A click of the card at logical (x, y), the pointer moved there first.
    void Click(float x, float y) {
        winsim::SendMouseMove(P().hwnd, Px(x), Px(y));
        Pump();
        winsim::SendClick(P().hwnd, Px(x), Px(y));
        Pump();
    }
    // The card has been on screen this long (its frames drawn).
    void Wait(uint64_t ms) { Advance(ms); }
    void ClickAllow() { Click(24, H() - 32); }
    // The Allow button's width on an ordinary program's card.
    float AllowWidth() {
        return std::max(std::ceil(MeasureText(L"Allow permanently", 400, 14) + 28 + 32), (W() - 48) / 3);
    }
    void ClickBlock() { Click(16 + AllowWidth() + 8 + (W() - 48 - AllowWidth()) / 4, H() - 32); }
    void ClickLater() { Click(W() - 24, H() - 32); }
    // Waits for the decision's round trip to end.
    bool Decided() { return Until([&] { return !P().busy; }) && Settle(); }
    int time_ = 1000;
};

TEST_F(Popup, AClickInTheFirst600MsIsIgnoredAndOneAfterAllows) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\fetch.exe"));
    ASSERT_TRUE(P().IsVisible());
    Wait(500);
    ClickAllow();
    EXPECT_FALSE(P().busy);
    EXPECT_EQ(service_->Count("set_config"), 0u);
    Wait(200);
    ClickAllow();
    ASSERT_TRUE(Decided());
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_EQ(Kept().apps[0].path, L"C:\\New\\fetch.exe");
    EXPECT_TRUE(Kept().apps[0].action);
    EXPECT_EQ(Kept().apps[0].expires, 0);
    EXPECT_TRUE(P().queue.empty());
    EXPECT_FALSE(P().IsVisible());
}

TEST_F(Popup, TheNextProgramFollowsAnAcceptedBlockAtOnce) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\one.exe"));
    Blocked(Event("C:\\\\New\\\\two.exe"));
    Blocked(Event("C:\\\\New\\\\ONE.exe", 80));
    Blocked(Event("C:\\\\New\\\\one.exe", 81));
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\one.exe", L"C:\\New\\two.exe"}));
    EXPECT_EQ(P().queue.front().attempts, 3);
    Wait(700);
    ClickBlock();
    ASSERT_TRUE(Decided());
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_FALSE(Kept().apps[0].action);
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\two.exe"}));
    EXPECT_TRUE(P().IsVisible());
}

TEST_F(Popup, LaterSnoozesAProgramForTenMinutes) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Wait(700);
    ClickLater();
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(P().IsVisible());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    Advance(9 * 60 * 1000);
    const uint32_t counter = app_->view.blockedCounter;
    Blocked(Event("C:\\\\NEW\\\\a.exe"));
    EXPECT_TRUE(Queued().empty()) << "snoozed, whatever the spelling";
    EXPECT_EQ(app_->view.blockedCounter, counter + 1) << "still logged";
    Advance(61 * 1000);
    Blocked(Event("C:\\\\New\\\\a.exe"));
    EXPECT_EQ(Queued().size(), 1u);
    EXPECT_TRUE(P().snoozed.empty()) << "the tick forgot the ended snooze";
}

TEST_F(Popup, LaterForAllSnoozesEveryQueuedProgram) {
    StartKeeping();
    for (const char* p : {"C:\\\\a.exe", "C:\\\\b.exe", "C:\\\\c.exe"}) Blocked(Event(p));
    Wait(700);
    Click(W() - 24, 19);
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(P().IsVisible());
    EXPECT_EQ(P().snoozed.size(), 3u);
    Blocked(Event("C:\\\\b.exe"));
    EXPECT_TRUE(Queued().empty());
}

TEST_F(Popup, ARefusedChangeKeepsTheCardForAnotherTry) {
    StartKeeping();
    Refuse(true);
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Wait(700);
    ClickAllow();
    ASSERT_TRUE(Decided());
    EXPECT_EQ(Queued().size(), 1u);
    EXPECT_TRUE(P().IsVisible());
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    Refuse(false);
    Wait(700);
    ClickAllow();
    ASSERT_TRUE(Decided());
    EXPECT_TRUE(Queued().empty());
}

TEST_F(Popup, TheQueueFollowsTheConfiguration) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Blocked(Event("System"));
    Blocked(Event("C:\\\\Windows\\\\System32\\\\svchost.exe"));
    Blocked(Event("C:\\\\New\\\\b.exe"));
    ASSERT_EQ(Queued().size(), 4u);

    // Allowed in the main window while its card shows: the card moves on.
    std::optional<bool> done;
    app_->AllowApp(L"C:\\New\\a.exe", [&](bool ok) { done = ok; });
    ASSERT_TRUE(Until([&] { return done.has_value(); }) && Settle());
    EXPECT_EQ(Queued().front(), L"System");

    Config c = Kept();
    c.notify_system = false;
    SetKept(c);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\b.exe"})) << "only the Windows components go";

    c.notifications = false;
    SetKept(c);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(P().IsVisible());
}

// The service has already dropped a permission that ran out, but its word
// of it has not come: at the next tick the window drops it from its own copy
// and asks for the configuration, so the program is asked about again and
// Allow sends.
TEST_F(Popup, APermissionThatRanOutIsAskedAboutAgainBeforeTheServiceSaysSo) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    AppEntry temp;
    temp.path = L"C:\\New\\chat.exe";
    temp.action = true;
    temp.added = static_cast<int64_t>(winsim::FileTimeValue(ft));
    temp.expires = temp.added + kFileTimeMinute / 6;  // ten seconds: within the stream's watchdog
    Config c;
    c.apps = {temp};
    StartKeeping(c);
    Blocked(Event("C:\\\\New\\\\chat.exe"));
    EXPECT_TRUE(Queued().empty()) << "allowed for a while";

    SetKept(Config());  // the service's removal, not announced
    const uint32_t revision = app_->view.configRevision;
    const size_t fetches = service_->Count("get_config");
    Advance(11000);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->view.config.apps.empty());
    EXPECT_GT(app_->view.configRevision, revision);
    EXPECT_GT(service_->Count("get_config"), fetches);

    Blocked(Event("C:\\\\New\\\\chat.exe"));
    ASSERT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\chat.exe"}));
    Wait(700);
    ClickAllow();
    ASSERT_TRUE(Decided());
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_EQ(Kept().apps[0].path, L"C:\\New\\chat.exe");
    EXPECT_EQ(Kept().apps[0].expires, 0);
}

// A burst of distinct programs: at most 1,000 wait, the shown one and the
// newest; those that gave way are counted in the pill and come back when they
// are blocked again. Only the shown card and the next one ask for their
// publisher.
TEST_F(Popup, ABurstOfProgramsKeepsTheNewestThousand) {
    StartKeeping();
    // The main window, were it drawn, would ask about the programs it lists.
    ShowWindow(app_->hwnd, SW_HIDE);
    ASSERT_TRUE(Settle());
    service_->Forget();
    const int burst = static_cast<int>(NotifyPopup::kMaxQueued) + 5;
    auto program = [](int i) { return "C:\\\\Burst\\\\p" + std::to_string(i) + ".exe"; };
    for (int i = 0; i < burst; ++i) Blocked(Event(program(i)));
    ASSERT_EQ(P().queue.size(), NotifyPopup::kMaxQueued);
    EXPECT_EQ(P().overflow, 5u);
    EXPECT_EQ(Queued().front(), L"C:\\Burst\\p0.exe") << "the card on screen stays";
    EXPECT_EQ(Queued()[1], L"C:\\Burst\\p6.exe");
    EXPECT_EQ(Queued().back(), L"C:\\Burst\\p1004.exe");
    ASSERT_TRUE(Until([&] { return service_->Count("file_info") >= 2; }));
    ASSERT_TRUE(Settle() && Settle());
    EXPECT_EQ(service_->Count("file_info"), 2u);

    // Known ones count as attempts; one that gave way is the newest again.
    Blocked(Event(program(500), 80));
    Blocked(Event("C:\\\\BURST\\\\P500.EXE", 81));
    EXPECT_EQ(P().queue[500 - 5].attempts, 3);
    Blocked(Event(program(3)));
    EXPECT_EQ(Queued().back(), L"C:\\Burst\\p3.exe");
    EXPECT_EQ(Queued()[1], L"C:\\Burst\\p7.exe");
    EXPECT_EQ(P().overflow, 6u);

    // "Later (all)": nothing waits, nothing is counted.
    Wait(700);
    Click(W() - 24, 19);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(P().overflow, 0u);
}

TEST_F(Popup, CardsAreTallEnoughForTheDurationMenu) {
    StartKeeping();
    struct Case {
        const char* program;
        float atLeast;
    };
    const Case cases[] = {{"C:\\\\New\\\\a.exe", 327}, {"C:\\\\Windows\\\\System32\\\\svchost.exe", 375},
                          {"System", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        P().queue.clear();
        ShowWindow(P().hwnd, SW_HIDE);
        Blocked(Event(c.program));
        ASSERT_EQ(P().queue.size(), 1u);
        Pump();
        const float h = P().Height();
        EXPECT_GE(h, c.atLeast);
        EXPECT_EQ(h, std::ceil(h));
        EXPECT_NEAR(H(), h, 1.0f) << "placed at its height";
    }
    EXPECT_LT(P().Height(), 327) << "the kernel has no duration menu";
    EXPECT_NE(P().Describe(P().queue.front()).find(
                  L"Allowing creates a rule just for this service and just for Windows itself."),
              std::wstring::npos);
}

// A hostile or odd event cannot push the card off the screen: the card
// stays inside the work area with its header and "Later (all)", a text cut
// to fit ends with an ellipsis, and the pointer on it shows it whole.
TEST_F(Popup, LongTextsAreCutToTheWorkAreaAndShownWholeInATooltip) {
    StartKeeping();
    const std::string longName = std::string(300, 'n') + ".exe";
    struct Case {
        const char* what;
        std::string program;
        std::string remote;
        float x, y;  // where the pointer rests on the cut text
        std::function<std::wstring()> whole;
    };
    const Case cases[] = {
        {"a 40,000-character address", "C:\\\\New\\\\a.exe", std::string(40000, '7'), 192, 140,
         [&] { return P().Describe(P().queue.front()); }},
        {"a 300-character file name", "C:\\\\New\\\\" + longName, "203.0.113.7", 120, 58,
         [&] { return FromUtf8(longName); }},
        {"a long path", "C:\\\\" + std::string(200, 'd') + "\\\\b.exe", "203.0.113.7", 120, 104,
         [&] { return L"C:\\" + std::wstring(200, L'd') + L"\\b.exe"; }},
    };
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P().queue.clear();
        ShowWindow(P().hwnd, SW_HIDE);
        Blocked(Event(c.program, 443, c.remote));
        ASSERT_TRUE(P().IsVisible());
        Pump();
        RECT card{};
        GetWindowRect(P().hwnd, &card);
        EXPECT_GE(card.top, monitor.rcWork.top) << "the header is on the screen";
        EXPECT_LE(card.bottom, monitor.rcWork.bottom);
        EXPECT_LE(P().Height(), P().MaxHeight());
        winsim::SendMouseMove(P().hwnd, Px(c.x), Px(c.y));
        Pump();
        Wait(1000);
        EXPECT_EQ(P().ui.tooltipText, c.whole());
    }
}

TEST_F(Popup, TheDurationMenuAllowsForAWhile) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Wait(700);
    // The split part beside "Allow permanently".
    float ax = 0, ay = 0;
    P().TempMenuAnchor(L"C:\\New\\a.exe", ax, ay, H());
    Click(16 + AllowWidth() - 15, H() - 32);
    ASSERT_TRUE(P().menuOpen);
    const RectF menu = P().TempMenuRect(ax, ay, W());
    // Row 3 ("For 1 hour") at once: the menu's own guard ignores it.
    Click(menu.x + 20, menu.y + 4 + 36 * 3 + 18);
    EXPECT_FALSE(P().busy);
    Wait(400);
    const int64_t before = [] {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(winsim::FileTimeValue(ft));
    }();
    Click(menu.x + 20, menu.y + 4 + 36 * 3 + 18);
    ASSERT_TRUE(Decided());
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_EQ(Kept().apps[0].expires, before + 60 * kFileTimeMinute);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(Popup, APressOutsideTheMenuOnlyClosesIt) {
    StartKeeping();
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Wait(700);
    Click(16 + AllowWidth() - 15, H() - 32);
    ASSERT_TRUE(P().menuOpen);
    Wait(400);
    ClickLater();  // the Later button lies outside the menu
    EXPECT_FALSE(P().menuOpen);
    EXPECT_EQ(Queued().size(), 1u) << "the press did nothing else";
}

// The kernel's card: Allow makes the rule for that one connection, and
// "Don't ask about Windows" takes every Windows component off the queue.
TEST_F(Popup, TheKernelsCard) {
    Config noRules;
    noRules.rules.clear();
    StartKeeping(noRules);
    Blocked(Event("System", 445, "192.168.1.20"));
    Blocked(Event("C:\\\\Windows\\\\System32\\\\svchost.exe", 53, "192.168.1.20"));
    Blocked(Event("C:\\\\New\\\\a.exe"));
    Wait(700);
    ClickAllow();
    ASSERT_TRUE(Decided());
    ASSERT_EQ(Kept().rules.size(), 1u);
    EXPECT_EQ(Kept().rules[0].app, L"System");
    EXPECT_EQ(Kept().rules[0].remote_ports, L"445");
    EXPECT_TRUE(Kept().apps.empty()) << "the kernel is never allowed as a whole";
    ASSERT_EQ(Queued().front(), L"C:\\Windows\\System32\\svchost.exe");

    // svchost's card: the link sits alone above "Choose a specific service…".
    Wait(700);
    Click(20, H() - 116);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(Kept().notify_system);
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\a.exe"}));
}

TEST_F(Popup, ASoundWhenTheCardAppearsIfTheUserWantsOne) {
    StartKeeping();
    const int before = winsim::MessageBeeps(MB_ICONEXCLAMATION);
    Blocked(Event("C:\\\\a.exe"));
    EXPECT_EQ(winsim::MessageBeeps(MB_ICONEXCLAMATION), before);
    P().queue.clear();
    ShowWindow(P().hwnd, SW_HIDE);
    app_->notifySound = true;
    Blocked(Event("C:\\\\b.exe"));
    Blocked(Event("C:\\\\c.exe"));  // waits behind the shown one: no sound
    EXPECT_EQ(winsim::MessageBeeps(MB_ICONEXCLAMATION), before + 1);
}

TEST_F(Popup, TheCardNeverTakesTheFocus) {
    StartKeeping();
    HWND front = GetForegroundWindow();
    Blocked(Event("C:\\\\a.exe"));
    Wait(700);
    Click(100, 60);
    EXPECT_EQ(GetForegroundWindow(), front);
    EXPECT_NE(GetForegroundWindow(), P().hwnd);
}

}  // namespace

namespace {

// The card's lines have fixed room; each language's texts must fit it (the
// card is 384 wide). What does not fit would be cut or run off the card.
class PopupTexts : public AppTest {};

TEST_F(PopupTexts, FitTheCardInEveryLanguage) {
    const float W = 384;
    for (const LanguageInfo& lang : LanguageTable()) {
        SCOPED_TRACE(winsim::Narrow(lang.code));
        InitLanguage(lang.code);
        auto width = [](const wchar_t* key, uint32_t weight, float size) {
            return MeasureText(Translate(key), weight, size);
        };
        EXPECT_LE(width(L"Brackmoor blocked a connection", 600, 13), W - 46 - 38);
        // The publisher line beside the icon.
        for (const wchar_t* key : {L"Unknown publisher (not signed)", L"The publisher could not be verified."})
            EXPECT_LE(13 + 6 + width(key, 600, 13), W - 84) << winsim::Narrow(key);
        // svchost's line of links: the service picker, then the duration
        // link with its chevron, inside the card's right margin.
        EXPECT_LE(width(L"Choose a specific service\u2026", 400, 14) + 36 + width(L"Allow temporarily\u2026", 400, 14) +
                      4 + 12,
                  W - 8);
        for (const wchar_t* key : {L"Allow Windows on the local network", L"Don't ask about Windows"})
            EXPECT_LE(16 + width(key, 400, 14), W - 16) << winsim::Narrow(key);
        // Block and Later share what the Allow button leaves.
        const float bw = std::max(std::ceil(width(L"Allow permanently", 400, 14) + 28 + 32), (W - 48) / 3);
        const float other = (W - 48 - bw) / 2;
        for (const wchar_t* key : {L"Block", L"Later"}) EXPECT_LE(width(key, 400, 14) + 12, other) << winsim::Narrow(key);
    }
    InitLanguage(L"en");
}

}  // namespace
