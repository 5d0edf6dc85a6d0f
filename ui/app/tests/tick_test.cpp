// The one-second tick: banners, the pacing of the status poll, blocked
// events that wait, the toast and the notification flag, the first-run
// notice; and the tasks deferred to after a frame, the one open dialog, the
// page switch and whether a change may be sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/registry/sim_registry.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

class TickTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Start());
        // These tests set the service's state by hand; no stream may report
        // the missing service over it.
        app_->service.Stop();
        Pump();
    }
};

TEST_F(TickTest, BannersThatHideThemselvesGoAfterFiveSecondsOthersStay) {
    struct Case {
        uint32_t kind;
        bool autoHide;
        bool visibleAfter6s;
    };
    const Case cases[] = {{kBannerInfo, true, false},
                          {kBannerSuccess, true, false},
                          {kBannerError, false, true},
                          {kBannerWarning, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        app_->ShowBanner(c.kind, L"Title", L"Text", c.autoHide);
        EXPECT_EQ(app_->view.bannerTime, GetTickCount64());
        Advance(5000);
        EXPECT_TRUE(app_->view.bannerVisible) << "not before five seconds have passed";
        Advance(1000);
        EXPECT_EQ(app_->view.bannerVisible, c.visibleAfter6s);
        Advance(60000);
        EXPECT_EQ(app_->view.bannerVisible, c.visibleAfter6s);
    }
    // A new banner replaces the one shown, with its own time.
    app_->ShowBanner(kBannerError, L"First", L"", false);
    Advance(3000);
    app_->ShowBanner(kBannerSuccess, L"Second", L"", true);
    EXPECT_EQ(app_->view.bannerTitle, L"Second");
    Advance(3000);
    EXPECT_TRUE(app_->view.bannerVisible) << "its five seconds count from its own showing";
    Advance(3000);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// Asked every 10 s, and every second while a blocklist download, an update
// check or the service's update runs; never while the service is not
// connected. A busy state of a status never received does not count.
TEST_F(TickTest, TheStatusPollIsPacedByWhatIsBusy) {
    struct Case {
        const char* name;
        int32_t connState;
        bool blocklistBusy, updateCheckBusy;
        const wchar_t* updateState;  // of the last status; null: none known
        uint64_t interval;           // 0: no poll at all
    };
    const Case cases[] = {{"idle", kConnConnected, false, false, nullptr, 10000},
                          {"blocklists", kConnConnected, true, false, nullptr, 1000},
                          {"update check", kConnConnected, false, true, nullptr, 1000},
                          {"the service installs", kConnConnected, false, false, L"installing", 1000},
                          {"the service downloads", kConnConnected, false, false, L"downloading", 1000},
                          {"an update is available", kConnConnected, false, false, L"available", 10000},
                          {"not connected", kConnNotRunning, true, false, nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->view.connState = c.connState;
        app_->blocklistBusy = c.blocklistBusy;
        app_->updateCheckBusy = c.updateCheckBusy;
        app_->view.statusKnown = c.updateState != nullptr;
        app_->view.status.update.state = c.updateState ? c.updateState : L"installing";
        app_->lastStatusPoll = GetTickCount64();
        std::vector<uint64_t> polls;
        uint64_t seen = app_->lastStatusPoll;
        for (int second = 0; second < 31; ++second) {
            Advance(1000);
            if (app_->lastStatusPoll != seen) polls.push_back(seen = app_->lastStatusPoll);
        }
        if (!c.interval) {
            EXPECT_TRUE(polls.empty());
            continue;
        }
        ASSERT_GE(polls.size(), 3u);
        for (size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i] - polls[i - 1], c.interval);
    }
}

// They arrive a second apart (their tick is when they arrived).
TEST_F(TickTest, BlockedEventsWaitFourSecondsAndLeaveInTheirOrder) {
    for (int i = 0; i < 3; ++i) {
        PendingBlocked p;
        p.tick = GetTickCount64();
        p.event.app = L"C:\\Apps\\app" + std::to_wstring(i) + L".exe";
        app_->pendingBlocked.push_back(p);
        if (i < 2) Advance(1000);
    }
    Advance(1000);
    EXPECT_EQ(app_->pendingBlocked.size(), 3u) << "none has waited four seconds";
    Advance(1000);
    ASSERT_EQ(app_->pendingBlocked.size(), 2u);
    EXPECT_EQ(app_->pendingBlocked[0].event.app, L"C:\\Apps\\app1.exe");
    Advance(1000);
    ASSERT_EQ(app_->pendingBlocked.size(), 1u);
    EXPECT_EQ(app_->pendingBlocked[0].event.app, L"C:\\Apps\\app2.exe");
    Advance(1000);
    EXPECT_TRUE(app_->pendingBlocked.empty());
}

// A toast of this test, on a window of its own.
class TestToast : public InfoToast {
public:
    void Draw() override {}
};

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

class ToastTest : public TickTest {
protected:
    void SetUp() override {
        TickTest::SetUp();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = L"Test.Toast";
        RegisterClassExW(&wc);
        auto toast = std::make_unique<TestToast>();
        toast->hwnd = CreateWindowExW(WS_EX_NOACTIVATE, L"Test.Toast", L"", WS_POPUP, 1400, 900, 384, 90, nullptr,
                                      nullptr, nullptr, nullptr);
        ASSERT_NE(toast->hwnd, nullptr);
        toast_ = toast.get();
        app_->toast = std::move(toast);
    }
    void Show(int32_t kind, const std::wstring& key = L"") {
        toast_->kind = kind;
        toast_->key = key;
        toast_->shown = GetTickCount64();
        ShowWindow(toast_->hwnd, SW_SHOWNA);
    }
    TestToast* toast_ = nullptr;
};

TEST_F(ToastTest, NoticesGoAfterSixSecondsUnlessPointedAtChatMessagesStay) {
    winsim::SendMouseAway();
    Show(kToastDone);
    Advance(6000);
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd));
    Advance(1000);
    EXPECT_FALSE(IsWindowVisible(toast_->hwnd));

    Show(kToastAttention);
    winsim::SendMouseMove(toast_->hwnd, 10, 10);
    Advance(20000);
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd)) << "while the user points at it";
    winsim::SendMouseAway();
    Advance(6000);
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd)) << "six seconds from when the pointer left";
    Advance(1000);
    EXPECT_FALSE(IsWindowVisible(toast_->hwnd));

    Show(kToastChat, L"GROUP-1");
    Advance(60000);
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd)) << "a chat message never times out";
    EXPECT_TRUE(app_->notificationShowing);
}

TEST_F(ToastTest, AChatToastGoesOnceItsConversationIsInFront) {
    struct Case {
        const char* name;
        uint32_t page;
        const wchar_t* modulePage;
        const wchar_t* selected;
        bool minimised;
        bool hidden;
    };
    const Case cases[] = {
        {"its conversation in front", kPageModule, L"lan-messages", L"GROUP-1", false, true},
        {"another conversation", kPageModule, L"lan-messages", L"GROUP-2", false, false},
        {"another page", kPageOverview, L"lan-messages", L"GROUP-1", false, false},
        {"minimised", kPageModule, L"lan-messages", L"GROUP-1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->page = c.page;
        app_->modulePage = c.modulePage;
        app_->chat.selected = c.selected;
        app_->ShowMain();
        if (c.minimised) ShowWindow(app_->hwnd, SW_MINIMIZE);
        Show(kToastChat, L"GROUP-1");
        Advance(1000);
        EXPECT_EQ(!IsWindowVisible(toast_->hwnd), c.hidden);
        EXPECT_EQ(app_->notificationShowing, !c.hidden);
        ShowWindow(toast_->hwnd, SW_HIDE);
        Advance(1000);
        EXPECT_FALSE(app_->notificationShowing);
    }
}

// Once per run, once the service is connected with a known configuration
// and no change in flight: the notice about the Store exception, for a
// computer set up before it was turned off.
TEST_F(TickTest, TheStoreNoticeComesOnceAfterSetup) {
    struct Case {
        const char* name;
        int setupDone;    // -1 missing
        int storeNotice;  // -1 missing
        bool ruleOn;
        bool banner;
        bool written;
    };
    const Case cases[] = {
        {"set up, not told", 1, -1, false, true, true},
        {"set up, told", 1, 1, false, false, false},
        {"set up, notice 0", 1, 0, false, true, true},
        {"set up, rule on", 1, -1, true, false, true},
        {"never set up", -1, -1, false, false, false},
        {"setup 0", 0, -1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::reg::DeleteKey(L"HKCU\\Software\\Brackmoor");
        if (c.setupDone >= 0) PutDword(L"SetupDone", static_cast<DWORD>(c.setupDone));
        if (c.storeNotice >= 0) PutDword(L"StoreNotice102", static_cast<DWORD>(c.storeNotice));
        app_ = std::make_unique<App>();
        ASSERT_TRUE(app_->Init(GetModuleHandleW(nullptr), Options()));
        app_->service.Stop();
        Pump();
        Rule store;
        store.name = L"Windows downloads for the signed-in user";
        store.enabled = c.ruleOn;
        app_->view.config.rules.push_back(store);
        app_->view.haveConfig = true;
        app_->view.applyBusy = true;
        app_->view.connState = kConnConnected;
        Advance(3000);
        EXPECT_FALSE(app_->setupChecked) << "not while a change is in flight";
        app_->view.applyBusy = false;
        Advance(1000);
        EXPECT_TRUE(app_->setupChecked);
        EXPECT_EQ(app_->view.bannerVisible, c.banner);
        if (c.banner) {
            EXPECT_EQ(app_->view.bannerKind, kBannerInfo);
            EXPECT_EQ(app_->view.bannerTitle, L"Microsoft Store and Windows add-ons are now off");
            EXPECT_FALSE(app_->view.bannerAutoHide);
        }
        DWORD notice = 0;
        EXPECT_EQ(GetDword(L"StoreNotice102", notice) && notice == 1, c.written || c.storeNotice == 1);
        app_->view.bannerVisible = false;
        Advance(5000);
        EXPECT_FALSE(app_->view.bannerVisible) << "once per run";
    }
}

// A task that defers another: the second runs in a later run of the queue,
// never inside the run that queued it.
TEST_F(TickTest, DeferredTasksRunAfterTheFrameAndTheirOwnTasksOneRunLater) {
    std::vector<std::string> ran;
    auto runQueueOnce = [&] {
        MSG msg;
        if (!PeekMessageW(&msg, app_->hwnd, kMsgRunDeferred, kMsgRunDeferred, PM_REMOVE)) return false;
        DispatchMessageW(&msg);
        return true;
    };
    app_->Defer([&] {
        ran.push_back("first");
        app_->Defer([&] { ran.push_back("second"); });
    });
    app_->Defer([&] { ran.push_back("third"); });
    EXPECT_TRUE(app_->deferredPosted);
    ASSERT_TRUE(runQueueOnce());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
    EXPECT_TRUE(app_->deferredPosted) << "the task queued meanwhile is posted anew";
    ASSERT_TRUE(runQueueOnce());
    EXPECT_EQ(ran.back(), "second");
    EXPECT_FALSE(runQueueOnce()) << "one message per run";

    // A task left queued without a message is posted after the next frame.
    app_->deferred.push_back([&] { ran.push_back("left"); });
    app_->deferredPosted = false;
    app_->Frame();
    EXPECT_TRUE(app_->deferredPosted);
    ASSERT_TRUE(runQueueOnce());
    EXPECT_EQ(ran.back(), "left");
}

TEST_F(TickTest, OneDialogAtATimeAndAClosedOneOutlivesItsFrame) {
    int destroyed = 0;
    app_->ui.activeId = 11;
    app_->ui.focusId = 12;
    app_->OpenDialog(std::make_unique<ProbeDialog>(&destroyed));
    EXPECT_EQ(app_->ui.activeId, 0u);
    EXPECT_EQ(app_->ui.focusId, 0u);
    EXPECT_EQ(app_->ui.inputGuardUntil, GetTickCount64() + 250);
    app_->OpenDialog(std::make_unique<ProbeDialog>(&destroyed, true));
    EXPECT_EQ(destroyed, 1) << "the one it replaces goes at once";

    // It closes itself while it draws: gone from the slot, alive until the
    // deferred task after the frame.
    auto* closing = static_cast<ProbeDialog*>(app_->dialog.get());
    app_->Frame();
    EXPECT_GE(closing->draws, 1);
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(destroyed, 1);
    Pump();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(TickTest, PagesSwitchWithTheirFocusAndMenuReset) {
    app_->page = kPageRules;
    app_->menuOpen = true;
    app_->ui.focusId = 7;
    ClearRepaint();
    app_->SetPage(kPageRules);
    EXPECT_EQ(app_->ui.focusId, 7u) << "the same page keeps the focus";
    EXPECT_TRUE(app_->menuOpen);
    EXPECT_FALSE(RepaintPending());
    app_->SetPage(kPageActivity);
    EXPECT_EQ(app_->page, kPageActivity);
    EXPECT_EQ(app_->ui.focusId, 0u);
    EXPECT_FALSE(app_->menuOpen);
    EXPECT_TRUE(RepaintPending());

    app_->menuOpen = true;
    app_->OpenSettingsFocus();
    EXPECT_EQ(app_->page, kPageSettings);
    EXPECT_TRUE(app_->settingsFocus);
    EXPECT_FALSE(app_->menuOpen);
    app_->settingsFocus = false;
    app_->ui.focusId = 3;
    app_->OpenSettingsFocus();
    EXPECT_TRUE(app_->settingsFocus) << "asked again on the page itself";
    EXPECT_EQ(app_->ui.focusId, 3u);
}

TEST_F(TickTest, ChangesAreSentOnlyWhenConnectedWithAConfigurationAndNoneInFlight) {
    struct Case {
        int32_t connState;
        bool haveConfig, applyBusy, can;
    };
    const Case cases[] = {{kConnConnected, true, false, true},   {kConnConnected, false, false, false},
                          {kConnConnected, true, true, false},   {kConnConnecting, true, false, false},
                          {kConnNotRunning, true, false, false}, {kConnError, true, false, false}};
    for (const auto& c : cases) {
        app_->view.connState = c.connState;
        app_->view.haveConfig = c.haveConfig;
        app_->view.applyBusy = c.applyBusy;
        EXPECT_EQ(app_->CanChange(), c.can) << c.connState << c.haveConfig << c.applyBusy;
    }
}

}  // namespace
