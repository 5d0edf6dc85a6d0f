// The pop-ups on a real X server: the window the user types into keeps the
// keyboard focus when the toast or the pop-up shows and when a person clicks
// them through the server, and the toast's click still does its work.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/xtest_driver.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

winsim::XServer g_server;
bool g_ready = false;

class Popup : public NotifyPopup {
public:
    void Draw() override {}
};

class PopupsOnX11 : public AppTest {
protected:
    static void SetUpTestSuite() {
        if (!winsim::StartXServer("1280x800x24", g_server)) return;
        setenv("DISPLAY", g_server.display.c_str(), 1);
        g_ready = true;
    }
    static void TearDownTestSuite() { winsim::StopXServer(g_server); }
    void SetUp() override {
        AppTest::SetUp();
        if (!g_ready) GTEST_SKIP() << "no Xvfb";
        // Before the first window: the process shows its windows there.
        setenv("WINSIM_DISPLAY", "x11", 1);
        driver_ = std::make_unique<winsim::testing::XTestDriver>(g_server.display);
        ASSERT_TRUE(driver_->Ready());
    }
    void TearDown() override {
        driver_.reset();
        AppTest::TearDown();
    }
    // Pumps until `done` or a generous deadline (a loaded machine is slow).
    template <typename F>
    bool Until(F done) {
        for (int i = 0; i < 4000; ++i) {
            Pump();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Lets the server and the windows handle what is under way.
    void Settle() {
        for (int i = 0; i < 20; ++i) {
            driver_->Sync();
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_ptr<winsim::testing::XTestDriver> driver_;
};

TEST_F(PopupsOnX11, TheFocusStaysWithTheWindowInFront) {
    ASSERT_EQ(winsim::ActiveDisplay(), winsim::DisplayKind::X11);
    ASSERT_TRUE(Start());
    app_->service.Stop();
    winsim::testing::XWindow main;
    ASSERT_TRUE(driver_->WaitForWindow({"Brackmoor.Main", "", 0}, main));
    ASSERT_TRUE(driver_->Focus(main.id));
    ASSERT_TRUE(Until([&] { return GetForegroundWindow() == app_->hwnd; }));

    // The toast shows: the focus stays.
    int runs = 0;
    ASSERT_TRUE(app_->toast->Show(L"Tool.exe was updated", L"New version at C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool.exe",
                                  kToastDone, [&] { ++runs; }));
    winsim::testing::XWindow toast;
    ASSERT_TRUE(driver_->WaitForWindow({"Brackmoor.Toast", "", 0}, toast));
    Settle();
    EXPECT_EQ(driver_->FocusedWindow(), main.id);
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);

    // The pop-up shows above it: the focus stays.
    auto popup = std::make_unique<Popup>();
    ASSERT_TRUE(popup->Create(*app_, L"Brackmoor.Popup"));
    popup->Place(360, 200, 0);
    ShowWindow(popup->hwnd, SW_SHOWNOACTIVATE);
    HWND popupWindow = popup->hwnd;
    app_->popup = std::move(popup);
    winsim::testing::XWindow shownPopup;
    ASSERT_TRUE(driver_->WaitForWindow({"Brackmoor.Popup", "", 0}, shownPopup));
    Settle();
    EXPECT_EQ(driver_->FocusedWindow(), main.id);

    // A person clicks the pop-up: it gets the click, not the focus.
    ASSERT_TRUE(driver_->Click(shownPopup, 30, 30));
    Settle();
    EXPECT_EQ(driver_->FocusedWindow(), main.id);
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    EXPECT_NE(GetForegroundWindow(), popupWindow);

    // ... and the toast's body: its action runs, the focus stays.
    app_->toast->Place();
    driver_->Sync();
    ASSERT_TRUE(driver_->WaitForWindow({"Brackmoor.Toast", "", 0}, toast));
    driver_->MoveTo(toast.x + toast.width / 3, toast.y + toast.height / 2);
    Settle();
    ASSERT_TRUE(driver_->Click(toast, toast.width / 3, toast.height / 2));
    ASSERT_TRUE(Until([&] { return runs == 1; })) << "the click reached the toast through the server";
    EXPECT_FALSE(IsWindowVisible(app_->toast->hwnd));
    Settle();
    EXPECT_EQ(driver_->FocusedWindow(), main.id);
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
}

}  // namespace
