// Windows, queues, timers, input state and painting.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace {

// Drives the simulated Win32 window layer on its headless display and checks which messages a
// window gets, in what order and with what arguments. RecordingProc logs them in g_seen, and the
// tests compare that log with the expected sequence. The fixture creates its window on the test
// thread, so posted messages and timers arrive when that thread pumps its queue, while sent ones
// can run the procedure at once. The clock is frozen during a test, so time passes only through
// AdvanceClock. Tests clear g_seen between steps so that a count covers just the step before it.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool ctrl;
    bool shift;
};

// No lock guards this log: the procedure runs on the window's own thread, the test thread, even
// for a message sent from another one.
std::vector<Seen> g_seen;
void* g_createParam = nullptr;

// Reads Ctrl and Shift while the message is being handled, so a test can tell the key state that
// belongs to a message from the state at the end of the pump.
LRESULT CALLBACK RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
        // The last argument of CreateWindowExW arrives here. It is kept twice, in the global and
        // in the window's user data, so that a test can compare both with the address it passed.
        g_createParam = reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams;
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(g_createParam));
    }
    // GetKeyState sets the high bit of a SHORT while the key is down, which makes the value
    // negative. Logging comes before handling, so messages sent from inside the default handling
    // appear after the one that caused them.
    g_seen.push_back(Seen{m, w, l, GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0});
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint validates the window. On Windows an area left invalid brings WM_PAINT again
        // on each pass over the queue.
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    // The answer depends on the argument, so a sender can prove that its own call was run and its
    // result came back: 21 gives 42.
    if (m == WM_APP + 9) return static_cast<LRESULT>(w * 2);
    return DefWindowProcW(h, m, w, l);
}

// Gives each test a visible 200x100 window at (10, 20) with an empty log and a stopped clock.
class WindowsTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        // The class outlives a single test, and registering the same name twice fails, so this is
        // done once per process. If the assertion fails, the flag stays false and the next test
        // tries again.
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            // Without this style the second press of a double click arrives as another
            // WM_LBUTTONDOWN.
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = RecordingProc;
            wc.lpszClassName = L"Test.Recorder";
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            ASSERT_NE(RegisterClassExW(&wc), 0);
            registered = true;
        }
        winsim::FreezeClock(true);
        g_seen.clear();
        int param = 0;
        // The class was registered as "Test.Recorder", so this lookup also depends on names being
        // compared without regard to case. A WS_POPUP window has no frame, so its client area is
        // the full 200x100 and starts at screen point (10, 20).
        window_ = CreateWindowExW(0, L"test.recorder", L"Recorder", WS_POPUP | WS_VISIBLE, 10, 20, 200, 100, nullptr,
                                  nullptr, nullptr, &param_);
        (void)param;
        ASSERT_NE(window_, nullptr);
        // Delivers what creating and showing the window left in the queue, the first paint
        // included, so that the clear below leaves nothing of it for the test to count.
        winsim::PumpMessages();
        g_seen.clear();
    }
    void TearDown() override {
        // Some tests destroy the window themselves, and its handle is then no longer valid.
        if (IsWindow(window_)) DestroyWindow(window_);
        winsim::SendMouseAway();
        // Comes after the two calls above so that whatever they queued is delivered before the
        // next test.
        winsim::PumpMessages();
        winsim::FreezeClock(false);
        MachineTest::TearDown();
    }
    std::vector<UINT> Messages() const {
        std::vector<UINT> m;
        for (auto& s : g_seen) m.push_back(s.message);
        return m;
    }
    int Count(UINT message) const {
        int n = 0;
        // The comparison adds 0 or 1.
        for (auto& s : g_seen) n += s.message == message;
        return n;
    }
    HWND window_ = nullptr;
    // Only the address matters to the creation test; the value is not read.
    int param_ = 7;
};

TEST_F(WindowsTest, CreationHandsTheParameterToNcCreateAndKeepsUserData) {
    EXPECT_EQ(g_createParam, &param_);
    EXPECT_EQ(GetWindowLongPtrW(window_, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&param_));
    RECT r;
    ASSERT_TRUE(GetClientRect(window_, &r));
    EXPECT_EQ(r.right, 200);
    EXPECT_EQ(r.bottom, 100);
    EXPECT_TRUE(IsWindowVisible(window_));
    EXPECT_EQ(CreateWindowExW(0, L"No.Such.Class", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    // The last error is read right after the failing call, because a later call may overwrite it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    WNDCLASSEXW again{};
    again.cbSize = sizeof(again);
    again.lpfnWndProc = RecordingProc;
    // Differs from the registered name in case alone and still counts as a duplicate.
    again.lpszClassName = L"TEST.RECORDER";
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
}

TEST_F(WindowsTest, PostFromAnotherThreadArrivesAndFailsOnceTheWindowIsGone) {
    // Joining first guarantees that the message is in the queue before the pump looks for it.
    std::thread([&] { EXPECT_TRUE(PostMessageW(window_, WM_APP + 1, 5, 6)); }).join();
    winsim::PumpMessages();
    ASSERT_EQ(Count(WM_APP + 1), 1);
    EXPECT_EQ(g_seen.back().wParam, 5u);

    // Queued but not yet pumped when the window goes, so it must disappear together with the
    // window.
    PostMessageW(window_, WM_APP + 2, 0, 0);
    ASSERT_TRUE(DestroyWindow(window_));
    g_seen.clear();
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_APP + 2), 0) << "a destroyed window's messages are dropped";
    // Starts as the opposite of the expected result, so the check below also proves that the
    // thread ran.
    bool posted = true;
    DWORD error = 0;
    std::thread([&] {
        posted = PostMessageW(window_, WM_APP + 3, 0, 0);
        // The last error is kept per thread, so it has to be fetched on the thread whose call
        // failed.
        error = GetLastError();
    }).join();
    EXPECT_FALSE(posted);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(IsWindow(window_));
}

// A timer and the window's end belong to the window's own thread: another
// thread's SetTimer and DestroyWindow fail and change nothing.
TEST_F(WindowsTest, AnotherThreadCanNeitherSetTimersNorDestroy) {
    // The defaults are values the checks below reject, so a call that did not run cannot pass for
    // one that was refused.
    struct Result {
        UINT_PTR timer = 1;
        DWORD timerError = 0;
        BOOL destroyed = TRUE;
        DWORD destroyError = 0;
    } r;
    std::thread([&] {
        r.timer = SetTimer(window_, 7, 100, nullptr);
        r.timerError = GetLastError();
        r.destroyed = DestroyWindow(window_);
        r.destroyError = GetLastError();
    }).join();
    EXPECT_EQ(r.timer, 0u);
    EXPECT_EQ(r.timerError, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(winsim::TimerPeriod(window_, 7), 0u);
    EXPECT_FALSE(r.destroyed);
    EXPECT_EQ(r.destroyError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(window_));
    // The refusal comes before the window's procedure hears anything of it.
    EXPECT_EQ(Count(WM_DESTROY), 0);
    // The owner may do both.
    EXPECT_EQ(SetTimer(window_, 7, 100, nullptr), 7u);
    EXPECT_TRUE(DestroyWindow(window_));
    window_ = nullptr;
}

TEST_F(WindowsTest, SendFromAnotherThreadWaitsForTheOwnerToRunIt) {
    LRESULT r = 0;
    // The send blocks its thread until the procedure has run on the owner's thread. Joining right
    // here would leave both threads waiting for each other, so the owner first goes through the
    // loop below.
    std::thread sender([&] { r = SendMessageW(window_, WM_APP + 9, 21, 0); });
    MSG msg;
    // The owner answers sent messages while it looks at its queue.
    for (int i = 0; i < 200 && Count(WM_APP + 9) == 0; ++i) {
        // PM_NOREMOVE takes nothing posted from the queue, yet the call still runs sent messages
        // that are waiting. With 5 ms between tries the loop goes on for about a second.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sender.join();
    EXPECT_EQ(r, 42);
    EXPECT_EQ(SendMessageW(window_, WM_APP + 9, 4, 0), 8) << "same thread: called directly";
}

TEST_F(WindowsTest, QuitEndsTheLoopWithItsCode) {
    PostMessageW(window_, WM_APP + 1, 0, 0);
    PostQuitMessage(3);
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
    // GetMessageW returns zero for WM_QUIT, which is what ends an ordinary message loop. The
    // posted message comes out first, and the quit code 3 arrives in wParam.
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(WindowsTest, TimersFireOnTheMachineClockAndStopWhenKilled) {
    ASSERT_EQ(SetTimer(window_, 0xA101, 15, nullptr), 0xA101u);
    EXPECT_EQ(winsim::TimerPeriod(window_, 0xA101), 15u);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_TIMER), 0);
    // One millisecond short of the 15 ms period, so nothing is due; the next single millisecond
    // completes it.
    winsim::AdvanceClock(14);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_TIMER), 0);
    winsim::AdvanceClock(1);
    winsim::PumpMessages();
    ASSERT_EQ(Count(WM_TIMER), 1);
    EXPECT_EQ(g_seen.back().wParam, 0xA101u);
    winsim::AdvanceClock(100);  // many periods missed: one message, as on Windows
    winsim::PumpMessages();
    // 100 ms cover six periods of 15 ms, yet the count rises from 1 to 2.
    EXPECT_EQ(Count(WM_TIMER), 2);
    ASSERT_TRUE(KillTimer(window_, 0xA101));
    // The timer is already gone, so a second kill reports failure.
    EXPECT_FALSE(KillTimer(window_, 0xA101));
    winsim::AdvanceClock(100);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_TIMER), 2);
    EXPECT_EQ(winsim::TimerPeriod(window_, 0xA101), 0u);
}

TEST_F(WindowsTest, PaintComesOnceAfterInvalidationAndAfterPostedMessages) {
    // Invalidated before the post, yet painted after it: WM_PAINT is produced when no posted
    // message is left.
    InvalidateRect(window_, nullptr, FALSE);
    PostMessageW(window_, WM_APP + 1, 0, 0);
    winsim::PumpMessages();
    ASSERT_EQ(Messages(), (std::vector<UINT>{WM_APP + 1, WM_PAINT}));
    // RecordingProc validated the window while painting, so a second pump finds nothing to draw.
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_PAINT), 1);
}

TEST_F(WindowsTest, CaptureAndLeaveTracking) {
    // The pointer has to be inside before tracking starts, or the leave would come at once, as the
    // last step shows.
    winsim::SendMouseMove(window_, 50, 50);
    winsim::PumpMessages();
    TRACKMOUSEEVENT t{sizeof(t), TME_LEAVE, window_, 0};
    ASSERT_TRUE(TrackMouseEvent(&t));
    EXPECT_TRUE(winsim::TrackingLeave(window_));

    // Held by capture, the pointer leaving goes on as moves to this window.
    SetCapture(window_);
    // The window is 200 wide, so x = 250 lies outside it; capture still routes the move here, in
    // client coordinates.
    winsim::SendMouseMove(window_, 250, 50);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_MOUSELEAVE), 0);
    ASSERT_EQ(g_seen.back().message, static_cast<UINT>(WM_MOUSEMOVE));
    EXPECT_EQ(GET_X_LPARAM(g_seen.back().lParam), 250);
    g_seen.clear();
    ReleaseCapture();
    winsim::PumpMessages();
    // With the capture gone the pointer counts as outside, so the leave held back until now is
    // delivered. A leave uses up the request, and the last step has to ask again.
    EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CAPTURECHANGED, WM_MOUSELEAVE}));
    EXPECT_FALSE(winsim::TrackingLeave(window_));

    // Tracking asked while the pointer is elsewhere: the leave comes at once.
    g_seen.clear();
    ASSERT_TRUE(TrackMouseEvent(&t));
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_MOUSELEAVE), 1);
}

TEST_F(WindowsTest, KeysTranslateToCharactersWithTheStateOfTheirTime) {
    // All three inputs are queued before the pump. Ctrl has therefore been pressed and released
    // twice by the time V is read, and the state must follow the messages rather than the latest
    // input.
    winsim::SendKeyPress(window_, 'V', true);
    winsim::SendText(window_, L"a\U0001F600");
    winsim::SendKeyPress(window_, VK_BACK, true);
    winsim::PumpMessages();
    std::vector<Seen> keys, chars;
    for (auto& s : g_seen) {
        // Ctrl sends a key-down of its own, which is left out so that keys[0] is V.
        if (s.message == WM_KEYDOWN && s.wParam != VK_CONTROL) keys.push_back(s);
        if (s.message == WM_CHAR) chars.push_back(s);
    }
    ASSERT_GE(keys.size(), 1u);
    EXPECT_EQ(keys[0].wParam, static_cast<WPARAM>('V'));
    EXPECT_TRUE(keys[0].ctrl) << "Ctrl was down when V was read";
    // One for Ctrl+V, one for the letter, two for the emoji and one for Ctrl+Backspace.
    ASSERT_EQ(chars.size(), 5u);
    EXPECT_EQ(chars[0].wParam, 0x16u) << "Ctrl+V types SYN";
    EXPECT_EQ(chars[1].wParam, static_cast<WPARAM>('a'));
    EXPECT_FALSE(chars[1].ctrl);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give 0xD83D, and
    // its lower ten bits, 0x200, added to 0xDC00 give 0xDE00.
    EXPECT_EQ(chars[2].wParam, 0xD83Du) << "outside the BMP: two UTF-16 units";
    EXPECT_EQ(chars[3].wParam, 0xDE00u);
    EXPECT_EQ(chars[4].wParam, 0x7Fu) << "Ctrl+Backspace";
    EXPECT_GE(GetKeyState(VK_CONTROL), 0);
}

// A disabled window, and a child of it, gets neither the mouse nor the
// keyboard; disabling sends WM_CANCELMODE (which ends its capture) and
// WM_ENABLE, enabling WM_ENABLE, and a call that changes nothing sends
// nothing. A window it owns is no child and keeps its input.
TEST_F(WindowsTest, ADisabledWindowGetsNoInput) {
    HWND child = CreateWindowExW(0, L"test.recorder", L"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, window_, nullptr,
                                 nullptr, nullptr);
    HWND owned = CreateWindowExW(0, L"test.recorder", L"", WS_POPUP | WS_VISIBLE, 300, 300, 50, 50, window_, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(child && owned);
    winsim::PumpMessages();
    // Capture and focus are taken first so that disabling has both to take away.
    SetCapture(window_);
    SetFocus(window_);
    g_seen.clear();

    EXPECT_TRUE(IsWindowEnabled(window_));
    // The return value tells whether the window was disabled before the call, not whether the call
    // succeeded.
    EXPECT_FALSE(EnableWindow(window_, FALSE)) << "it was enabled";
    // No pump is needed, as these are sent directly. The capture change follows WM_CANCELMODE
    // because the default handling of that message releases the capture.
    EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CANCELMODE, WM_CAPTURECHANGED, WM_KILLFOCUS, WM_ENABLE}));
    EXPECT_EQ(g_seen.back().wParam, static_cast<WPARAM>(FALSE));
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_FALSE(IsWindowEnabled(window_));
    EXPECT_FALSE(IsWindowEnabled(child)) << "a child of a disabled window";
    EXPECT_TRUE(IsWindowEnabled(owned)) << "an owned window is no child";
    g_seen.clear();
    EXPECT_TRUE(EnableWindow(window_, FALSE)) << "it was disabled";
    EXPECT_TRUE(g_seen.empty()) << "nothing sent without a change";

    struct Input {
        const char* what;
        void (*send)(HWND h);
    } inputs[] = {
        {"a click", [](HWND h) { winsim::SendClick(h, 5, 5); }},
        {"a move", [](HWND h) { winsim::SendMouseMove(h, 6, 6); }},
        {"the wheel", [](HWND h) { winsim::SendWheel(h, 5, 5, 120); }},
        {"a key", [](HWND h) { winsim::SendKeyPress(h, VK_RETURN); }},
        {"text", [](HWND h) { winsim::SendText(h, L"a\U0001F600"); }},
    };
    for (const Input& in : inputs) {
        for (HWND target : {window_, child}) {
            g_seen.clear();
            in.send(target);
            winsim::PumpMessages();
            EXPECT_TRUE(g_seen.empty()) << in.what << " reached a disabled window";
        }
        g_seen.clear();
        // The same input sent to the enabled window proves that the helper works, so the silence
        // above comes from disabling and not from input that was never made.
        in.send(owned);
        winsim::PumpMessages();
        EXPECT_FALSE(g_seen.empty()) << in.what << " missed the enabled owned window";
    }
    EXPECT_FALSE(IsWindowEnabled(nullptr));
    EXPECT_FALSE(EnableWindow(nullptr, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    g_seen.clear();
    EXPECT_TRUE(EnableWindow(window_, TRUE));
    // Enabling gives back neither capture nor focus; WM_ENABLE is the whole effect.
    EXPECT_EQ(Messages(), std::vector<UINT>{WM_ENABLE});
    EXPECT_EQ(g_seen.back().wParam, static_cast<WPARAM>(TRUE));
    g_seen.clear();
    // The child covers (0, 0) to (50, 50), so this point falls on the parent itself.
    winsim::SendClick(window_, 100, 60);
    winsim::SendKeyPress(child, 'A');
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_LBUTTONDOWN), 1);
    EXPECT_EQ(Count(WM_KEYDOWN), 1);
    DestroyWindow(owned);
    DestroyWindow(child);
}

TEST_F(WindowsTest, DoubleClickFollowsTheClassStyle) {
    winsim::SendDoubleClick(window_, 5, 5);
    winsim::PumpMessages();
    std::vector<UINT> buttons;
    // Pointer moves that come with the clicks are dropped; only the order of the button messages
    // matters here.
    for (auto m : Messages())
        if (m != WM_MOUSEMOVE) buttons.push_back(m);
    EXPECT_EQ(buttons, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
}

TEST_F(WindowsTest, WheelCarriesScreenCoordinatesAndDelta) {
    winsim::SendWheel(window_, 30, 40, -240);
    winsim::PumpMessages();
    ASSERT_EQ(g_seen.back().message, static_cast<UINT>(WM_MOUSEWHEEL));
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(g_seen.back().wParam), -240);
    // A wheel message carries screen coordinates: client (30, 40) in a window at (10, 20) becomes
    // (40, 60), and ScreenToClient undoes it.
    POINT p{GET_X_LPARAM(g_seen.back().lParam), GET_Y_LPARAM(g_seen.back().lParam)};
    EXPECT_EQ(p.x, 40);
    EXPECT_EQ(p.y, 60);
    ScreenToClient(window_, &p);
    EXPECT_EQ(p.x, 30);
    EXPECT_EQ(p.y, 40);
}

TEST_F(WindowsTest, DpiChangeIsSentWithTheSuggestedRectangle) {
    EXPECT_EQ(GetDpiForWindow(window_), 96u);
    // The message is sent within this call, so the log can be read without pumping. 144 is one and
    // a half times the default of 96.
    winsim::SetWindowDpi(window_, 144);
    ASSERT_EQ(g_seen.back().message, static_cast<UINT>(WM_DPICHANGED));
    EXPECT_EQ(LOWORD(g_seen.back().wParam), 144);
    EXPECT_EQ(GetDpiForWindow(window_), 144u);
}

TEST_F(WindowsTest, CursorsAreSharedHandles) {
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    EXPECT_EQ(arrow, LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_NE(arrow, LoadCursorW(nullptr, IDC_IBEAM));
    SetCursor(LoadCursorW(nullptr, IDC_HAND));
    EXPECT_EQ(winsim::ShownCursorId(), 32649u);
}

TEST_F(WindowsTest, PresentedPixelsBecomeTheWindowImage) {
    std::vector<uint32_t> pixels(4 * 3, 0xFF112233u);
    // The last argument is the row length in bytes: 4 pixels of 4 bytes make 16.
    winsim::PresentWindowImage(window_, pixels.data(), 4, 3, 16);
    winsim::WindowImage img;
    ASSERT_TRUE(winsim::GetWindowImage(window_, img));
    EXPECT_EQ(img.width, 4);
    // The last column of the last row; it would differ if width, height or row length were mixed
    // up.
    EXPECT_EQ(img.At(3, 2), 0xFF112233u);
}

// Registered messages and window lookup reach across the session's processes.
TEST_F(WindowsTest, RegisteredMessagesAndWindowsAreSharedBySessionProcesses) {
    UINT show = RegisterWindowMessageW(L"Brackmoor.ShowMain");
    // Registered messages start at 0xC000, above the WM_APP range that programs number themselves.
    EXPECT_GE(show, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(L"brackmoor.showmain"), show);
    EXPECT_NE(RegisterWindowMessageW(L"TaskbarCreated"), show);
    EXPECT_EQ(FindWindowW(L"TEST.RECORDER", nullptr), window_);
    // A null title matches any window of the class, but a given title has to match as well.
    EXPECT_EQ(FindWindowW(L"Test.Recorder", L"Other title"), nullptr);

    // Another process of the session finds the window and posts to it.
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    // The checks within this process have already run; only the part that needs the tool is
    // skipped.
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    // The quotes keep a directory with spaces as one word for the shell. The upper-case names must
    // lead to the same window and message number as above, and 77 comes back as wParam.
    std::string cmd = "'" + std::string(tools) + "/winsim' post-message TEST.RECORDER BRACKMOOR.SHOWMAIN 77 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bool arrived = false;
    // The tool has finished by now, but its message may still be on the way, so this pumps for up
    // to about two seconds.
    for (int i = 0; i < 400 && !arrived; ++i) {
        winsim::PumpMessages();
        for (auto& s : g_seen) arrived |= s.message == show && s.wParam == 77;
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(arrived);
}

}  // namespace
