// The XTEST driver on Xvfb: it finds a program's window by class, title and
// process, and its clicks, wheel turns, keys and typed text reach the window
// as the messages Windows sends. Skipped where Xvfb is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/xtest_driver.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

winsim::XServer g_server;
bool g_ready = false;

struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool ctrl;
};
std::vector<Seen> g_seen;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m != WM_PAINT && m != WM_TIMER && m != WM_SETCURSOR) g_seen.push_back({m, w, l, GetKeyState(VK_CONTROL) < 0});
    return DefWindowProcW(h, m, w, l);
}

class XTestDriverTest : public winsim::MachineTest {
protected:
    static void SetUpTestSuite() {
        if (!winsim::StartXServer("1024x768x24", g_server)) return;
        setenv("DISPLAY", g_server.display.c_str(), 1);
        setenv("WINSIM_DISPLAY", "x11", 1);
        g_ready = true;
    }
    static void TearDownTestSuite() { winsim::StopXServer(g_server); }
    void SetUp() override {
        MachineTest::SetUp();
        if (!g_ready) GTEST_SKIP() << "no Xvfb";
        static ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = L"XTest.Target";
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(atom, 0);
        driver_ = std::make_unique<winsim::testing::XTestDriver>();
        ASSERT_TRUE(driver_->Ready()) << "XTEST missing on the server";
        window_ = CreateWindowExW(0, L"XTest.Target", L"xtest target", WS_POPUP, 100, 50, 300, 200, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOW);
        ASSERT_TRUE(driver_->WaitForWindow({"XTest.Target", "", 0}, found_));
        Until([] { return false; }, 100);  // the map and focus settle
        g_seen.clear();
    }
    void TearDown() override {
        if (IsWindow(window_)) DestroyWindow(window_);
        driver_.reset();
        MachineTest::TearDown();
    }
    // Pumps until `done`, or `ms` of real time: the server works apart.
    template <typename F>
    bool Until(F done, int ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            winsim::PumpMessages();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    static const Seen* First(UINT message) {
        for (const auto& s : g_seen)
            if (s.message == message) return &s;
        return nullptr;
    }
    std::unique_ptr<winsim::testing::XTestDriver> driver_;
    HWND window_ = nullptr;
    winsim::testing::XWindow found_;
};

TEST_F(XTestDriverTest, FindsAProgramsWindowByClassTitleAndProcess) {
    EXPECT_EQ(found_.x, 100);
    EXPECT_EQ(found_.y, 50);
    EXPECT_EQ(found_.width, 300);
    EXPECT_EQ(found_.title, "xtest target");
    EXPECT_EQ(found_.pid, static_cast<long>(getpid()));
    winsim::testing::XWindow w;
    EXPECT_TRUE(driver_->WaitForWindow({"", "xtest target", static_cast<long>(getpid())}, w, 1000));
    EXPECT_FALSE(driver_->WaitForWindow({"XTest.Target", "", static_cast<long>(getpid()) + 1}, w, 200));
    EXPECT_FALSE(driver_->WaitForWindow({"No.Such.Class", "", 0}, w, 200));
    // Hidden windows are not found; gone ones neither.
    ShowWindow(window_, SW_HIDE);
    EXPECT_TRUE(driver_->WaitForNoWindow({"XTest.Target", "", 0}, 5000));
    ShowWindow(window_, SW_SHOWNA);
    EXPECT_TRUE(driver_->WaitForWindow({"XTest.Target", "", 0}, w));
    DestroyWindow(window_);
    EXPECT_TRUE(driver_->WaitForNoWindow({"XTest.Target", "", 0}, 5000));
}

TEST_F(XTestDriverTest, ClicksAndWheelTurnsArriveAtTheirPoint) {
    ASSERT_TRUE(driver_->Click(found_, 30, 40));
    ASSERT_TRUE(Until([] { return First(WM_LBUTTONUP) != nullptr; }));
    const Seen* down = First(WM_LBUTTONDOWN);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(GET_X_LPARAM(down->lParam), 30);
    EXPECT_EQ(GET_Y_LPARAM(down->lParam), 40);
    g_seen.clear();
    ASSERT_TRUE(driver_->Click(found_, 200, 150, 3));
    ASSERT_TRUE(Until([] { return First(WM_RBUTTONUP) != nullptr; }));
    EXPECT_EQ(GET_X_LPARAM(First(WM_RBUTTONDOWN)->lParam), 200);
    g_seen.clear();
    ASSERT_TRUE(driver_->Press(4));
    ASSERT_TRUE(driver_->Release(4));
    ASSERT_TRUE(Until([] { return First(WM_MOUSEWHEEL) != nullptr; }));
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(First(WM_MOUSEWHEEL)->wParam), WHEEL_DELTA);
}

TEST_F(XTestDriverTest, TypedTextAndKeysWithModifiersArriveAsCharactersAndKeys) {
    ASSERT_EQ(driver_->FocusedWindow(), found_.id) << "a shown window takes the keyboard";
    const std::string text = "Ab1! \xC3\xA9\xE2\x82\xAC\xC5\xBE";  // "Ab1! é€ž": the last three have no key
    ASSERT_TRUE(driver_->Type(text));
    const std::wstring expected = L"Ab1! \u00E9\u20AC\u017E";
    std::wstring typed;
    ASSERT_TRUE(Until([&] {
        typed.clear();
        for (const auto& s : g_seen)
            if (s.message == WM_CHAR) typed += static_cast<wchar_t>(s.wParam);
        return typed.size() >= expected.size();
    }, 3000)) << winsim::Narrow(typed);
    EXPECT_EQ(winsim::Narrow(typed), winsim::Narrow(expected));
    g_seen.clear();
    ASSERT_TRUE(driver_->Key("f", {"Control_L"}));
    ASSERT_TRUE(Until([] {
        for (const auto& s : g_seen)
            if (s.message == WM_KEYUP && s.wParam == VK_CONTROL) return true;
        return false;
    }));
    bool ctrlF = false;
    for (const auto& s : g_seen) ctrlF = ctrlF || (s.message == WM_KEYDOWN && s.wParam == 'F' && s.ctrl);
    EXPECT_TRUE(ctrlF);
    EXPECT_FALSE(driver_->Key("NoSuchKeyName"));
}

}  // namespace
