// The firewall's main road for a user, end to end on a real X server: the
// real BrackmoorSvc blocks a program that connects (a process of the
// machine's tool), the pop-up appears on Xvfb, a person's click sent through
// the server's XTEST extension answers it, and the service's filters then let
// exactly that program through (or, blocked, keep it out), while another
// program stays blocked. A permission for an hour ends when the machine's
// clock passes the hour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/testing/xtest_driver.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/app/popups.h"
#include "ui/app/temporary.h"
#include "ui/foundation/render.h"

namespace {

winsim::XServer g_server;
bool g_ready = false;

constexpr char kProgram[] = "C:\\Apps\\Tools\\fetch.exe";
constexpr char kOther[] = "C:\\Apps\\Other\\other.exe";

class BlockedPopupOnX : public UiAppTest {
protected:
    static void SetUpTestSuite() {
        if (!winsim::StartXServer("1024x768x24", g_server)) return;
        setenv("DISPLAY", g_server.display.c_str(), 1);
        g_ready = true;
    }
    static void TearDownTestSuite() { winsim::StopXServer(g_server); }

    void SetUp() override {
        UiAppTest::SetUp();
        if (!g_ready) GTEST_SKIP() << "no Xvfb";
        setenv("WINSIM_DISPLAY", "x11", 1);
        ASSERT_EQ(winsim::ActiveDisplay(), winsim::DisplayKind::X11);
        x_ = std::make_unique<winsim::testing::XTestDriver>(g_server.display);
        ASSERT_TRUE(x_->Ready());
        PutFile(L"C:\\Apps\\Tools\\fetch.exe", "fetch");
        PutFile(L"C:\\Apps\\Other\\other.exe", "other");
        Config config;
        Install(config);
        ASSERT_TRUE(StartUi());
        ASSERT_TRUE(UntilMirrored());
    }
    void TearDown() override {
        x_.reset();
        UiAppTest::TearDown();
    }

    // The machine's tool connects as the program; its verdict.
    static bool Permitted(const char* program) {
        std::string output;
        EXPECT_EQ(winsim::wfp::testing::RunWinsim({"connect", "--program", program, "--remote", "203.0.113.5:443"},
                                                  &output),
                  0)
            << output;
        return output.find("verdict: permit") != std::string::npos;
    }

    // The pop-up, as the X server shows it, once its card is up and its
    // input guard has passed on the machine's clock.
    winsim::testing::XWindow PopupOnScreen() {
        winsim::testing::XWindow w;
        EXPECT_TRUE(Until([&] { return app_->popup->IsVisible() && !app_->popup->queue.empty(); }))
            << ServiceLogText();
        EXPECT_TRUE(x_->WaitForWindow({"Brackmoor.Popup", "", 0}, w));
        winsim::AdvanceClock(700);
        Until([&] { return true; });
        return w;
    }
    // A click of the card at a point in its logical units, through the server.
    void Click(const winsim::testing::XWindow& w, float x, float y) {
        const float s = app_->popup->scale;
        ASSERT_TRUE(x_->Click(w, static_cast<int>(x * s), static_cast<int>(y * s)));
        x_->Sync();
    }
    float AllowWidth() {
        const float W = app_->popup->ui.width;
        return std::max(std::ceil(MeasureText(L"Allow permanently", 400, 14) + 28 + 32), (W - 48) / 3);
    }
    // The configuration the service holds now.
    Config ServiceConfig() {
        Config c;
        std::wstring error;
        EXPECT_TRUE(ConfigFromJson(Ask(R"({"cmd":"get_config"})").Get("config"), c, &error)) << ToUtf8(error);
        return c;
    }
    const AppEntry* EntryOf(const Config& c, const std::wstring& path) {
        for (const AppEntry& e : c.apps)
            if (EqualsNoCase(e.path, path)) return &e;
        return nullptr;
    }
    // Blocked first: the pop-up asks about it.
    winsim::testing::XWindow BlockAndAsk() {
        EXPECT_FALSE(Permitted(kProgram));
        winsim::testing::XWindow w = PopupOnScreen();
        EXPECT_EQ(app_->popup->queue.front().event.app, L"C:\\Apps\\Tools\\fetch.exe");
        return w;
    }
    bool UntilAnswered() {
        return Until([&] { return app_->popup->queue.empty() && !app_->popup->IsVisible(); }) && Settle();
    }

    std::unique_ptr<winsim::testing::XTestDriver> x_;
};

TEST_F(BlockedPopupOnX, AllowLetsExactlyThatProgramThrough) {
    const unsigned long focusBefore = x_->FocusedWindow();
    const winsim::testing::XWindow w = BlockAndAsk();
    Click(w, 24, app_->popup->ui.height - 32);
    ASSERT_TRUE(UntilAnswered()) << ServiceLogText();
    EXPECT_EQ(x_->FocusedWindow(), focusBefore) << "the card never takes the keyboard";

    const Config c = ServiceConfig();
    const AppEntry* e = EntryOf(c, L"C:\\Apps\\Tools\\fetch.exe");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->action);
    EXPECT_EQ(e->expires, 0);
    ASSERT_TRUE(WaitFor([] { return Permitted(kProgram); })) << ServiceLogText();
    EXPECT_FALSE(Permitted(kOther));
    EXPECT_TRUE(x_->WaitForNoWindow({"Brackmoor.Popup", "", 0}));
}

TEST_F(BlockedPopupOnX, AllowForOneHourEndsWhenTheHourHasPassed) {
    const winsim::testing::XWindow w = BlockAndAsk();
    const float H = app_->popup->ui.height;
    Click(w, 16 + AllowWidth() - 15, H - 32);  // the chevron beside "Allow permanently"
    ASSERT_TRUE(Until([&] { return app_->popup->menuOpen; }));
    winsim::AdvanceClock(400);  // the menu's own guard
    float ax = 0, ay = 0;
    app_->popup->TempMenuAnchor(L"C:\\Apps\\Tools\\fetch.exe", ax, ay, H);
    const RectF menu = app_->popup->TempMenuRect(ax, ay, app_->popup->ui.width);
    Click(w, menu.x + 20, menu.y + 4 + 36 * 3 + 18);  // "For 1 hour"
    ASSERT_TRUE(UntilAnswered()) << ServiceLogText();

    const Config c = ServiceConfig();
    const AppEntry* e = EntryOf(c, L"C:\\Apps\\Tools\\fetch.exe");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->action);
    EXPECT_NEAR(static_cast<double>(e->expires - e->added), 60.0 * kFileTimeMinute, 1e7);
    ASSERT_TRUE(WaitFor([] { return Permitted(kProgram); })) << ServiceLogText();
    EXPECT_FALSE(Permitted(kOther));

    winsim::AdvanceClock(61 * 60 * 1000);
    EXPECT_TRUE(WaitFor([] { return !Permitted(kProgram); })) << "blocked again once the hour is over";
}

TEST_F(BlockedPopupOnX, BlockKeepsItOutWithoutAskingAgain) {
    const winsim::testing::XWindow w = BlockAndAsk();
    const float W = app_->popup->ui.width;
    Click(w, 16 + AllowWidth() + 8 + (W - 48 - AllowWidth()) / 4, app_->popup->ui.height - 32);
    ASSERT_TRUE(UntilAnswered()) << ServiceLogText();

    const Config c = ServiceConfig();
    const AppEntry* e = EntryOf(c, L"C:\\Apps\\Tools\\fetch.exe");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->action);
    EXPECT_FALSE(Permitted(kProgram));
    EXPECT_FALSE(Permitted(kOther));
    // The other program is asked about; the blocked one is not again.
    ASSERT_TRUE(Until([&] { return app_->popup->queue.size() == 1; }));
    EXPECT_EQ(app_->popup->queue.front().event.app, L"C:\\Apps\\Other\\other.exe");
}

}  // namespace
