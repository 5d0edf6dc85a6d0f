// The confirmation dialog in the main window, driven as the user drives it:
// its confirm button arms after the caller's delay (or after the live check
// of the file and then the whole delay again), Enter on opening cancels, the
// choice reaches the callback, Cancel and Escape close without one, and the
// callbacks run after the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/backend.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/render.h"

namespace {

// Where the dialog puts its parts in the 1180 x 760 window once it has slid
// in, by the measures of its layout.
struct Layout {
    RectF confirm, cancel;
    std::vector<RectF> segments;
    RectF publisher;  // the file block's publisher row
};

Layout LayoutOf(const ConfirmSpec& s) {
    float th = s.title.empty() ? 0 : MeasureTextHeight(s.title, 600, 20, 400);
    float tx = s.text.empty() ? 0 : MeasureTextHeight(s.text, 400, 14, 452);
    float fb = 0, dh = 0;
    if (!s.path.empty()) {
        std::wstring description = AppDescription(s.path);
        dh = description.empty() ? 0 : MeasureTextHeight(description, 400, 12, 364);
        fb = dh + 86 + 24;
    }
    float content = 24 + std::max(th, 40.0f) + 16 + tx + fb + (s.options.empty() ? 0 : 78) + 24;
    float h = std::min(760.0f - 48, content + 80);
    float y = std::floor((760 - h) / 2);
    Layout l;
    l.confirm = RectF{340 + 500 - 24 - 320 - 8, y + h - 80 + 24, 160, 32};
    l.cancel = RectF{l.confirm.x + 168, l.confirm.y, 160, 32};
    float yo = y + 24 + std::max(th, 40.0f) + 16 + tx + fb;
    float sw = s.options.empty() ? 0 : 452.0f / static_cast<float>(s.options.size());
    for (size_t i = 0; i < s.options.size(); ++i)
        l.segments.push_back(RectF{364 + static_cast<float>(i) * sw, yo + 46, sw, 32});
    const float yb = y + 24 + std::max(th, 40.0f) + 16 + tx + 24;
    l.publisher = RectF{364 + 72, yb + 40 + dh + 18 - 10, 364, 20};
    return l;
}

class ConfirmTest : public AppTest {
protected:
    // Behaviour only: the frames run whole but fill no pixels.
    void SetUp() override {
        AppTest::SetUp();
        winsim::SetPixelsDrawn(false);
        ASSERT_TRUE(Start());
    }
    void TearDown() override {
        winsim::SetPixelsDrawn(true);
        AppTest::TearDown();
    }

    ConfirmSpec Spec(uint32_t delay) {
        ConfirmSpec s;
        s.title = L"Turn off protection?";
        s.text = L"Every program will be able to connect until protection is turned on again.";
        s.confirmText = L"Turn off";
        s.confirmDelay = delay;
        s.onConfirm = [this] { ++confirmed_; };
        return s;
    }
    // Makes the dialog and opens it; its layout.
    Layout Open(ConfirmSpec&& spec) {
        Layout l = LayoutOf(spec);
        app_->OpenDialog(MakeConfirmDialog(*app_, std::move(spec)));
        Pump();
        return l;
    }
    void Click(const RectF& r) {
        winsim::SendClick(app_->hwnd, static_cast<int>(r.CenterX()), static_cast<int>(r.CenterY()));
        Pump();
    }
    void Key(UINT vk, bool ctrl = false, bool shift = false) {
        winsim::SendKeyPress(app_->hwnd, vk, ctrl, shift);
        Pump();
    }
    bool Open() const { return app_->dialog != nullptr; }
    // The service's state is the test's to set, as its replies would: here
    // one that runs and answers the check.
    void ServiceRuns() {
        app_->service.Stop();
        Pump();
        app_->view.connState = kConnConnected;
    }

    int confirmed_ = 0;
};

TEST_F(ConfirmTest, EnterRightAfterOpeningPressesCancel) {
    Open(Spec(0));
    ASSERT_TRUE(Open());
    Key(VK_RETURN);
    EXPECT_FALSE(Open());
    EXPECT_EQ(confirmed_, 0) << "the focus starts on Cancel, even with a button usable at once";
}

// The callers' delays: installing an update (0), removals and clearing
// (600), boot-time protection (1000), a blocked program (1200), the default.
TEST_F(ConfirmTest, TheConfirmButtonIsUsableExactlyWhenItsDelayHasPassed) {
    for (uint32_t delay : {600u, 1000u, 1200u, 1500u, 4000u}) {
        SCOPED_TRACE(delay);
        confirmed_ = 0;
        Layout l = Open(Spec(delay));
        Advance(delay - 1);
        Click(l.confirm);
        EXPECT_TRUE(Open()) << "pressed 1 ms early";
        Advance(1);
        Click(l.confirm);
        EXPECT_FALSE(Open());
        EXPECT_EQ(confirmed_, 1);
    }
}

TEST_F(ConfirmTest, KeyboardReachesTheConfirmButtonOnlyOnceItIsUsable) {
    struct Case {
        const char* name;
        uint32_t delay;
        uint64_t wait;
        bool shift;
        int confirmed;
    };
    const Case cases[] = {
        {"no delay: usable on the first frame", 0, 0, true, 1},
        {"before the delay Shift+Tab stays on Cancel", 1500, 1000, true, 0},
        {"before the delay Tab stays on Cancel", 1500, 1499, false, 0},
        {"after the delay Shift+Tab", 1500, 1500, true, 1},
        {"after the delay Tab", 1500, 2000, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        confirmed_ = 0;
        Open(Spec(c.delay));
        Advance(c.wait);
        Key(VK_TAB, false, c.shift);
        Key(VK_RETURN);
        EXPECT_FALSE(Open()) << "Enter pressed one of the two buttons";
        EXPECT_EQ(confirmed_, c.confirmed);
    }
}

TEST_F(ConfirmTest, TheDelayCountsFromTheMakingNotFromTheFirstFrame) {
    ConfirmSpec spec = Spec(1500);
    Layout l = LayoutOf(spec);
    std::unique_ptr<Dialog> dialog = MakeConfirmDialog(*app_, std::move(spec));
    Advance(1000);
    app_->OpenDialog(std::move(dialog));
    Pump();
    Advance(499);
    Click(l.confirm);
    EXPECT_TRUE(Open());
    Advance(1);
    Click(l.confirm);
    EXPECT_EQ(confirmed_, 1);
}

// The publisher is checked live: the button stays at nothing while the
// answer is out, then needs its whole delay.
TEST_F(ConfirmTest, ALiveFileCheckHoldsTheButtonAndThenTheWholeDelay) {
    ServiceRuns();
    ConfirmSpec spec = Spec(1200);
    spec.path = L"C:\\Apps\\Fabrikam\\tool.exe";
    spec.verifyFile = true;
    const std::wstring key = ToLower(spec.path);
    app_->publishers[key] = PubInfo{};  // asked, not answered
    Layout l = Open(std::move(spec));
    Advance(5000);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "no answer yet";
    PubInfo answer;
    answer.done = answer.ok = answer.exists = answer.signed_ = true;
    answer.signer = L"Fabrikam Ltd";
    app_->publishers[key] = answer;
    Advance(50);  // the next animation frame sees the answer
    Advance(1200 - 100);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "the delay counts from the answer";
    Advance(100);
    Click(l.confirm);
    EXPECT_FALSE(Open());
    EXPECT_EQ(confirmed_, 1);
}

// Answered before the dialog opened (on this machine the clock may still
// read 0): the delay counts from the first frame.
TEST_F(ConfirmTest, AFileCheckAnsweredBeforeOpeningCountsFromTheFirstFrame) {
    ServiceRuns();
    ConfirmSpec spec = Spec(600);
    spec.path = L"C:\\Apps\\Fabrikam\\tool.exe";
    spec.verifyFile = true;
    PubInfo answer;
    answer.done = answer.ok = true;
    app_->publishers[ToLower(spec.path)] = answer;
    Layout l = Open(std::move(spec));
    Advance(599);
    Click(l.confirm);
    EXPECT_TRUE(Open());
    Advance(1);
    Click(l.confirm);
    EXPECT_EQ(confirmed_, 1);
}

TEST_F(ConfirmTest, TheChoiceGoesToTheOptionCallbackWhichWinsOverTheOther) {
    struct Case {
        const char* name;
        bool options, onOption, onConfirm;
        int pick;  // segment clicked, -1 none
        int optionCalls, lastIndex, confirmCalls;
    };
    const Case cases[] = {
        {"both callbacks: only the option one, with the choice", true, true, true, 2, 1, 2, 0},
        {"the first choice unless another is picked", true, true, false, -1, 1, 0, 0},
        {"options without their callback: the choice is lost", true, false, true, 3, 0, -1, 1},
        {"no options: index 0", false, true, true, -1, 1, 0, 0},
        {"no callback at all: only closes", true, false, false, 1, 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int optionCalls = 0, lastIndex = -1;
        confirmed_ = 0;
        ConfirmSpec spec = Spec(600);
        spec.danger = false;
        if (c.options) {
            spec.optionsTitle = L"How long";
            spec.options = {L"Permanently", L"1 hour", L"Until restart", L"5 minutes"};
        }
        if (c.onOption)
            spec.onOption = [&](int index) {
                ++optionCalls;
                lastIndex = index;
            };
        if (!c.onConfirm) spec.onConfirm = nullptr;
        Layout l = Open(std::move(spec));
        Advance(300);
        if (c.pick >= 0) Click(l.segments[static_cast<size_t>(c.pick)]);
        Advance(300);
        Click(l.confirm);
        EXPECT_FALSE(Open());
        EXPECT_EQ(optionCalls, c.optionCalls);
        EXPECT_EQ(lastIndex, c.lastIndex);
        EXPECT_EQ(confirmed_, c.confirmCalls);
    }
}

TEST_F(ConfirmTest, CancelAndEscapeCloseWithoutACallbackCtrlEscapeDoesNot) {
    struct Case {
        const char* name;
        int how;  // 0 Cancel, 1 Escape, 2 Ctrl+Escape
        bool open;
    };
    const Case cases[] = {{"Cancel", 0, false}, {"Escape", 1, false}, {"Ctrl+Escape", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        confirmed_ = 0;
        int optionCalls = 0;
        ConfirmSpec spec = Spec(0);
        spec.options = {L"A", L"B"};
        spec.onOption = [&](int) { ++optionCalls; };
        Layout l = Open(std::move(spec));
        Advance(300);
        if (c.how == 0) Click(l.cancel);
        if (c.how > 0) Key(VK_ESCAPE, c.how == 2);
        EXPECT_EQ(Open(), c.open);
        Advance(1000);
        EXPECT_EQ(confirmed_ + optionCalls, 0);
        app_->dialog.reset();
    }
}

// The callback runs from the deferred tasks, after the frame that closed the
// dialog, and may open the next dialog, which stays.
TEST_F(ConfirmTest, TheCallbackRunsAfterTheFrameAndMayOpenTheNextDialog) {
    bool dialogGoneWhenRun = false;
    Dialog* second = nullptr;
    ConfirmSpec spec = Spec(0);
    spec.onConfirm = [&] {
        dialogGoneWhenRun = app_->dialog == nullptr;
        ConfirmSpec next = Spec(0);
        next.title = L"And this one?";
        std::unique_ptr<Dialog> d = MakeConfirmDialog(*app_, std::move(next));
        second = d.get();
        app_->OpenDialog(std::move(d));
    };
    Layout l = Open(std::move(spec));
    Advance(300);
    Click(l.confirm);
    EXPECT_TRUE(dialogGoneWhenRun);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(app_->dialog.get(), second);
    Advance(1000);
    EXPECT_EQ(app_->dialog.get(), second) << "the closed dialog's end did not take the new one";
}

// With the service away nothing can check the file, and nothing can allow
// it: the button waits past its delay, disabled, with that said in the
// publisher row in the warning colour, instead of a check that never ends
// or a button whose click only earns an error.
TEST_F(ConfirmTest, WithTheServiceAwayTheButtonWaitsWithTheReasonShown) {
    ASSERT_NE(app_->view.connState, kConnConnected);
    winsim::SetPixelsDrawn(true);
    ConfirmSpec spec = Spec(1200);
    spec.path = L"C:\\Apps\\Fabrikam\\tool.exe";
    spec.verifyFile = true;
    Layout l = Open(std::move(spec));
    Advance(1200);
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    const D2D1_COLOR_F caution = app_->ui.palette->caution;
    auto near = [](uint32_t pixel, const D2D1_COLOR_F& c) {
        auto channel = [](uint32_t v, float f) { return std::abs(static_cast<int>(v & 0xFF) - std::lround(f * 255)); };
        return channel(pixel >> 16, c.r) < 40 && channel(pixel >> 8, c.g) < 40 && channel(pixel, c.b) < 40;
    };
    int warned = 0;
    for (int y = static_cast<int>(l.publisher.y); y < static_cast<int>(l.publisher.y + l.publisher.h); ++y)
        for (int x = static_cast<int>(l.publisher.x); x < static_cast<int>(l.publisher.x + 200); ++x)
            if (near(image.At(x, y), caution)) ++warned;
    EXPECT_GT(warned, 40) << "the reason, in the warning colour";
    Advance(5000);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "the button stays off while the service is away";
    EXPECT_EQ(confirmed_, 0);
}

class ConfirmLiveCheck : public MirrorTest {
protected:
    void Click(const RectF& r) {
        winsim::SendClick(app_->hwnd, static_cast<int>(r.CenterX()), static_cast<int>(r.CenterY()));
        Pump();
    }
    bool Open() const { return app_->dialog != nullptr; }
    // The question about a signed program whose file the dialog verifies,
    // its button armed 1200 ms after the answer; each confirm counts.
    static ConfirmSpec VerifiedAllow(int& confirmed) {
        ConfirmSpec spec;
        spec.title = L"Allow this application?";
        spec.confirmText = L"Allow";
        spec.confirmDelay = 1200;
        spec.path = L"C:\\Apps\\Fabrikam\\tool.exe";
        spec.verifyFile = true;
        spec.onConfirm = [&confirmed] { ++confirmed; };
        return spec;
    }
};

// A reconnect drops a look-up that never got its answer; the dialog asks
// again and the whole delay counts from that answer, not from the moment
// the look-up was dropped.
TEST_F(ConfirmLiveCheck, AReconnectDoesNotCutTheDelayShort) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":true,"signer":"Fabrikam Ltd"})");
    service_->Hold("file_info");
    int confirmed = 0;
    ConfirmSpec spec = VerifiedAllow(confirmed);
    const Layout l = LayoutOf(spec);
    app_->OpenDialog(MakeConfirmDialog(*app_, std::move(spec)));
    Pump();
    ASSERT_TRUE(Until([&] { return service_->Count("file_info") == 1; }));
    Advance(1000);

    // The stream comes back while the look-up waits: it is dropped, and the
    // dialog asks again behind it.
    Post(kStreamConnected);
    Pump();
    Advance(1500);  // both look-ups out, the first well short of its time-out
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "no answer yet";

    // The dropped look-up answers first; only the answer to the one asked
    // again ends the wait, and the whole delay counts from there.
    service_->Release();
    const std::wstring key = L"c:\\apps\\fabrikam\\tool.exe";
    ASSERT_TRUE(Until([&] { return service_->Count("file_info") == 2 && app_->publishers[key].done; }));
    ASSERT_TRUE(Settle());
    Pump();
    Advance(100);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "the delay counts from the answer; confirmed " << confirmed;
    Advance(1200);
    Click(l.confirm);
    EXPECT_FALSE(Open());
    EXPECT_EQ(confirmed, 1);
}

// The service leaves while the question is open: an answer it gave earlier
// no longer arms the button; once it is back and has answered again, the
// whole delay counts anew.
TEST_F(ConfirmLiveCheck, TheButtonWaitsWhileTheServiceIsAwayAndArmsAnewOnItsReturn) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":true,"signer":"Fabrikam Ltd"})");
    int confirmed = 0;
    ConfirmSpec spec = VerifiedAllow(confirmed);
    const Layout l = LayoutOf(spec);
    app_->OpenDialog(MakeConfirmDialog(*app_, std::move(spec)));
    Pump();
    const std::wstring key = L"c:\\apps\\fabrikam\\tool.exe";
    ASSERT_TRUE(Until([&] { return app_->publishers[key].done; }));
    Pump();
    Advance(1300);

    Post(kStreamLost, ERROR_FILE_NOT_FOUND, L"gone");
    ASSERT_EQ(app_->view.connState, kConnNotRunning);
    Pump();
    Advance(3000);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "armed by an answer of a service that is gone";

    Post(kStreamConnected);
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(Until([&] { return app_->publishers[key].done; }));
    Pump();
    Advance(600);
    Click(l.confirm);
    EXPECT_TRUE(Open()) << "the delay counts from the return";
    Advance(700);
    Click(l.confirm);
    EXPECT_FALSE(Open());
    EXPECT_EQ(confirmed, 1);
}

}  // namespace
