// Windows on a real X server (Xvfb): events become the messages Windows
// sends, and the clipboard is the server's CLIPBOARD selection. Skipped
// where Xvfb is not installed.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/xtest_driver.h"
#include "platform/win.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/windows/sim_menus.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/tests/support/loop_thread.h"

namespace {

using winsim::shell::FileDialogAnswer;
// Runs the window layer against a real X server and checks both directions: X events turn into
// window messages, and windows, focus, clipboard, menus and dialogs behave as another X client
// sees them. The suite starts one server and points the environment at it before any window
// exists; if that fails, g_ready stays false and the tests are skipped. Window procedures log into
// g_msgs, while a second connection, or an XTestDriver, plays the other program or the person.
// Events cross between connections with a delay, so the tests pump until a condition holds and do
// not expect it at once.
winsim::XServer g_server;
bool g_ready = false;

std::vector<MSG> g_msgs;

// Paint, cursor and timer messages stay out of the log, since they can turn up at moments a test
// does not control and would disturb the expected order.
LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m != WM_PAINT && m != WM_SETCURSOR && m != WM_TIMER) g_msgs.push_back(MSG{h, m, w, l, 0, {}});
    return DefWindowProcW(h, m, w, l);
}

// A pop-up's procedure: a click never activates it.
LRESULT CALLBACK PopupProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
    return Proc(h, m, w, l);
}

// Holds one window of the layer under test and a connection of its own to the same server, which
// acts as a foreign program.
class X11Test : public winsim::MachineTest {
protected:
    static void SetUpTestSuite() {
        if (!winsim::StartXServer("800x600x24", g_server)) return;
        std::string display = g_server.display;
        // XOpenDisplay(nullptr) in SetUp reads this variable, so it has to be set before any test
        // runs.
        setenv("DISPLAY", display.c_str(), 1);
        setenv("WINSIM_DISPLAY", "x11", 1);
        g_ready = true;
    }
    static void TearDownTestSuite() {
        winsim::StopXServer(g_server);
    }
    void SetUp() override {
        MachineTest::SetUp();
        // A skip returns from SetUp, but TearDown still runs; its null checks cover the members
        // that were not set by then.
        if (!g_ready) GTEST_SKIP() << "no Xvfb";
        ASSERT_EQ(winsim::ActiveDisplay(), winsim::DisplayKind::X11);
        // The initializer runs once per process, because the class names can be registered only
        // once. Its result is kept, so a failed registration fails each later test too.
        static bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = L"X11.Test";
            // Starts as a copy and then replaces the style, procedure and name. Without the
            // double-click style, two quick clicks on a pop-up stay two plain presses.
            WNDCLASSEXW popup = wc;
            popup.style = 0;
            popup.lpfnWndProc = PopupProc;
            popup.lpszClassName = L"X11.Popup";
            return RegisterClassExW(&wc) != 0 && RegisterClassExW(&popup) != 0;
        }();
        ASSERT_TRUE(registered);
        other_ = XOpenDisplay(nullptr);
        ASSERT_NE(other_, nullptr);
    }
    void TearDown() override {
        if (window_) DestroyWindow(window_);
        if (other_) XCloseDisplay(other_);
        MachineTest::TearDown();
    }
    // Pumps until `done` or a generous deadline (a loaded machine is slow).
    template <typename F>
    bool Until(F done) {
        // 4000 rounds with 5 ms of sleep make at least 20 seconds. The condition is tested right
        // after each pump, so a quick result costs no sleep.
        for (int i = 0; i < 4000; ++i) {
            winsim::PumpMessages();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    ::Window XWindowTitled(const char* title) {
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        ::Window found = 0;
        // Lists just the direct children of the root, where a top-level window sits when no window
        // manager has put it inside a frame. The result is 0 while no child bears the title, so
        // callers ask repeatedly.
        XQueryTree(other_, DefaultRootWindow(other_), &root, &parent, &children, &n);
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            // A window without a name makes XFetchName return zero and is passed over. A returned
            // name is allocated by Xlib and must be freed whether it matches or not.
            if (XFetchName(other_, children[i], &name) && name) {
                if (!strcmp(name, title)) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    // Lets the server and the windows handle what is under way.
    void Settle() {
        for (int i = 0; i < 20; ++i) {
            // Waits until the server has processed everything this connection sent; the pump then
            // handles what that caused. The 20 rounds take at least 100 ms, which leaves time for
            // effects that set off further ones.
            XSync(other_, False);
            winsim::PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool Seen(UINT message) {
        for (auto& m : g_msgs)
            if (m.message == message) return true;
        return false;
    }
    // A click on the window manager's close button of `xw`, as it tells the
    // window's client.
    void SendCloseButton(::Window xw) {
        XEvent c{};
        c.type = ClientMessage;
        c.xclient.window = xw;
        c.xclient.message_type = XInternAtom(other_, "WM_PROTOCOLS", False);
        // Format 32 means that the data is read as longs, so the atom goes into data.l.
        c.xclient.format = 32;
        c.xclient.data.l[0] = static_cast<long>(XInternAtom(other_, "WM_DELETE_WINDOW", False));
        // With an empty event mask the server delivers the event to the client that created the
        // window, which is how a window manager addresses it.
        XSendEvent(other_, xw, False, NoEventMask, &c);
        XFlush(other_);
    }
    Display* other_ = nullptr;
    HWND window_ = nullptr;
};

TEST_F(X11Test, EventsBecomeWindowMessages) {
    window_ = CreateWindowExW(0, L"X11.Test", L"x11 events", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    ::Window xw = 0;
    // The assignment inside the condition keeps the X window id for the events sent below.
    ASSERT_TRUE(Until([&] { return (xw = XWindowTitled("x11 events")) != 0; }));
    g_msgs.clear();
    auto send = [&](int type, unsigned button, int x, int y) {
        XEvent e{};
        e.type = type;
        // Motion events are filled through xbutton as well, because window, position and
        // same_screen lie at the same offsets in both structures.
        e.xbutton.window = xw;
        e.xbutton.display = other_;
        e.xbutton.button = button;
        e.xbutton.x = x;
        e.xbutton.y = y;
        e.xbutton.same_screen = True;
        // The server passes a sent event to clients that selected this mask on the window, so the
        // mask has to match the event type.
        long mask = type == MotionNotify ? PointerMotionMask : (type == ButtonPress ? ButtonPressMask : ButtonReleaseMask);
        XSendEvent(other_, xw, False, mask, &e);
        XFlush(other_);
    };
    send(MotionNotify, 0, 30, 40);
    send(ButtonPress, Button1, 30, 40);
    send(ButtonRelease, Button1, 30, 40);
    // X reports the wheel as button presses, and Button4 is one notch up, which becomes a delta of
    // 120.
    send(ButtonPress, Button4, 30, 40);
    // The wheel was sent last and events of one connection keep their order, so once it is seen
    // the move and the click have arrived too.
    ASSERT_TRUE(Until([&] { return Seen(WM_MOUSEWHEEL); }));
    std::vector<UINT> order;
    for (auto& m : g_msgs)
        if (m.message != WM_MOUSEMOVE) order.push_back(m.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEWHEEL}));
    for (auto& m : g_msgs) {
        if (m.message == WM_LBUTTONDOWN) {
            EXPECT_EQ(GET_X_LPARAM(m.lParam), 30);
            EXPECT_EQ(GET_Y_LPARAM(m.lParam), 40);
        }
        if (m.message == WM_MOUSEWHEEL) {
            EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(m.wParam), 120);
        }
    }

    g_msgs.clear();
    XEvent k{};
    k.type = KeyPress;
    k.xkey.window = xw;
    k.xkey.display = other_;
    // Key codes depend on the server's keyboard map, so the code is looked up and not written as a
    // number. The same press gives the virtual key 'A' in WM_KEYDOWN and, without Shift, the
    // character 'a' in WM_CHAR.
    k.xkey.keycode = XKeysymToKeycode(other_, XK_a);
    k.xkey.same_screen = True;
    XSendEvent(other_, xw, False, KeyPressMask, &k);
    XFlush(other_);
    ASSERT_TRUE(Until([&] { return Seen(WM_CHAR); }));
    for (auto& m : g_msgs) {
        if (m.message == WM_KEYDOWN) {
            EXPECT_EQ(m.wParam, static_cast<WPARAM>('A'));
        }
        if (m.message == WM_CHAR) {
            EXPECT_EQ(m.wParam, static_cast<WPARAM>('a'));
        }
    }

    // The window manager's close button.
    g_msgs.clear();
    SendCloseButton(xw);
    ASSERT_TRUE(Until([&] { return Seen(WM_DESTROY); }));
    EXPECT_FALSE(IsWindow(window_));
    // The close button already destroyed the window, so TearDown must not do it again.
    window_ = nullptr;
}

TEST_F(X11Test, TheClipboardIsTheServersSelection) {
    Atom clipboard = XInternAtom(other_, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(other_, "UTF8_STRING", False);
    Atom prop = XInternAtom(other_, "TEST_PASTE", False);
    ::Window me = XCreateSimpleWindow(other_, DefaultRootWindow(other_), 0, 0, 1, 1, 0, 0, 0);

    // We copy; another X program pastes.
    std::wstring copied = L"caf\u00e9 \U0001F600";
    window_ = CreateWindowExW(0, L"X11.Test", L"x11 copier", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(OpenClipboard(window_));
    // Clears the old content and makes window_ the clipboard's owner, which has to happen before
    // data is set.
    EmptyClipboard();
    // One character more than the text, for the terminating null that CF_UNICODETEXT requires.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (copied.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(h), copied.c_str(), (copied.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    // After success the memory belongs to the clipboard, so this test does not free it.
    ASSERT_NE(SetClipboardData(CF_UNICODETEXT, h), nullptr);
    CloseClipboard();
    // Asks the selection's owner, which is this very process, to write the text into a property of
    // the foreign window. The answer can be made only while this thread pumps, which is why the
    // wait below goes through Until.
    XConvertSelection(other_, clipboard, utf8, prop, me, CurrentTime);
    XFlush(other_);
    std::string got;
    ASSERT_TRUE(Until([&] {
        while (XPending(other_)) {
            XEvent e;
            XNextEvent(other_, &e);
            // An owner that refuses answers with no property, so a refusal does not count here and
            // the wait runs out.
            if (e.type == SelectionNotify && e.xselection.property == prop) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                // The length is in units of four bytes, so this reads up to 4 MiB, and True
                // deletes the property after reading.
                XGetWindowProperty(other_, me, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data);
                if (data) {
                    // The length comes from the server's count, so the text needs no terminator in
                    // the property.
                    got.assign(reinterpret_cast<char*>(data), count);
                    XFree(data);
                }
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(got, winsim::Narrow(copied));

    // Another X program copies; we paste.
    std::atomic<bool> stop{false};
    XSetSelectionOwner(other_, clipboard, me, CurrentTime);
    // Wait until the server has made the other program the owner; a flush
    // alone lets our paste ask the server first and find ourselves.
    XSync(other_, False);
    // GetClipboardData waits for the owner's answer, so the foreign program has to answer from
    // another thread. Until the join, other_ is used by this thread alone.
    std::thread owner([&] {
        while (!stop) {
            while (XPending(other_)) {
                XEvent e;
                XNextEvent(other_, &e);
                if (e.type != SelectionRequest) continue;
                auto& r = e.xselectionrequest;
                const char text[] = "from another program";
                // The data must be in the requestor's property before the notification goes out,
                // as the requestor reads it as soon as it is told.
                XChangeProperty(other_, r.requestor, r.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = r.requestor;
                reply.selection = r.selection;
                reply.target = r.target;
                reply.property = r.property;
                reply.time = r.time;
                XSendEvent(other_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(other_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE pasted = GetClipboardData(CF_UNICODETEXT);
    // The text is copied while the memory is locked, since the handle belongs to the clipboard and
    // must not be used once it is closed.
    std::wstring text = pasted ? static_cast<const wchar_t*>(GlobalLock(pasted)) : L"";
    if (pasted) GlobalUnlock(pasted);
    CloseClipboard();
    stop = true;
    owner.join();
    EXPECT_EQ(text, L"from another program");
    XDestroyWindow(other_, me);
}

// Pop-ups never take the foreground: the window the user types into keeps
// the keyboard focus when one shows and when it is clicked, through the
// server, while an ordinary window takes it on both counts.
TEST_F(X11Test, NoActivatePopupsLeaveTheKeyboardFocusWhereItIs) {
    winsim::testing::XTestDriver driver;
    ASSERT_TRUE(driver.Ready());
    // Another program's window, with the keyboard focus.
    ::Window editor = XCreateSimpleWindow(other_, DefaultRootWindow(other_), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow(other_, editor);
    // The server refuses focus to a window that is not yet viewable, so the mapping has to be done
    // first.
    XSync(other_, False);
    ASSERT_TRUE(driver.Focus(editor));

    HWND popup = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"X11.Popup", L"x11 popup",
                                 WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(popup, nullptr);
    // Kept in the fixture so that TearDown destroys the pop-up even if an assertion ends the test
    // early.
    window_ = popup;
    // As a pop-up places and shows itself.
    SetWindowPos(popup, HWND_TOPMOST, 400, 300, 300, 120, SWP_NOACTIVATE);
    ShowWindow(popup, SW_SHOWNOACTIVATE);
    winsim::testing::XWindow shown;
    ASSERT_TRUE(driver.WaitForWindow({"X11.Popup", "x11 popup", 0}, shown));
    // Focus that was wrongly taken might show a little later, so the check waits until things are
    // quiet.
    Settle();
    EXPECT_EQ(driver.FocusedWindow(), editor);
    g_msgs.clear();
    ASSERT_TRUE(driver.Click(shown, 20, 20));
    // The release comes last in a click, so the press must have been logged by now.
    ASSERT_TRUE(Until([&] { return Seen(WM_LBUTTONUP); }));
    EXPECT_TRUE(Seen(WM_LBUTTONDOWN)) << "the pop-up gets the click";
    EXPECT_EQ(driver.FocusedWindow(), editor);
    EXPECT_NE(GetForegroundWindow(), popup);

    // An ordinary window takes the focus when shown, and back by a click.
    HWND plain = CreateWindowExW(0, L"X11.Test", L"x11 plain", WS_POPUP, 100, 300, 200, 100, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(plain, nullptr);
    ShowWindow(plain, SW_SHOW);
    winsim::testing::XWindow plainShown;
    ASSERT_TRUE(driver.WaitForWindow({"X11.Test", "x11 plain", 0}, plainShown));
    EXPECT_EQ(driver.FocusedWindow(), plainShown.id);
    // Takes the focus away again, so that the click below has something to win back.
    ASSERT_TRUE(driver.Focus(editor));
    // The layer reports no foreground window while another client holds the focus. Waiting for
    // that proves it has noticed the loss before the click.
    EXPECT_TRUE(Until([&] { return GetForegroundWindow() == nullptr; })) << "the focus went to another program";
    ASSERT_TRUE(driver.Click(plainShown, 10, 10));
    EXPECT_TRUE(Until([&] { return driver.FocusedWindow() == plainShown.id; }));
    EXPECT_EQ(GetForegroundWindow(), plain);
    // window_ holds the pop-up, so this second window has to be destroyed here.
    DestroyWindow(plain);
    XDestroyWindow(other_, editor);
    XSync(other_, False);
}

// The tray menu on a real server: the pointer and keys of a person reach
// it through the server (it grabs them while open, the focus staying where it
// was), and a click on another program dismisses it.
TEST_F(X11Test, AMenuTakesRealClicksAndKeysAndGoesWithAClickElsewhere) {
    winsim::testing::XTestDriver driver;
    ASSERT_TRUE(driver.Ready());
    ::Window editor = XCreateSimpleWindow(other_, DefaultRootWindow(other_), 500, 0, 200, 200, 0, 0, 0);
    XMapWindow(other_, editor);
    XSync(other_, False);
    ASSERT_TRUE(driver.Focus(editor));
    // The tray's owner window is hidden, as the program's main window is.
    window_ = CreateWindowExW(0, L"X11.Test", L"x11 owner", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 1, L"Open Brackmoor");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, 3, L"Exit (protection keeps running)");
    // One way to close the menu: act performs the input, and expected is the id of the chosen
    // item, or 0 when the menu is dismissed.
    struct Case {
        const char* name;
        std::function<void(const winsim::MenuShown&)> act;
        UINT expected;
    };
    const Case cases[] = {
        {"a click on an item",
         [&](const winsim::MenuShown& m) {
             // Item rectangles are in screen coordinates, so their middle can be clicked as it is.
             const RECT& r = m.items[0].rect;
             driver.ClickScreen((r.left + r.right) / 2, (r.top + r.bottom) / 2);
         },
         1},
        {"keys (the pointer away from the menu)",
         [&](const winsim::MenuShown&) {
             driver.MoveTo(900, 700);
             // The first Down marks item 1 and the second passes over the separator to item 3,
             // which Return then chooses.
             driver.Key("Down"), driver.Key("Down"), driver.Key("Return");
         },
         3},
        {"a click on another program", [&](const winsim::MenuShown&) { driver.ClickScreen(600, 100); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied into the script, so the counter lives as long as the script does, and each case
        // starts from zero.
        auto passes = std::make_shared<int>(0);
        winsim::SetMenuScript([&, passes](const winsim::MenuShown& m) {
            // The script is called again and again while the menu is open. The input must be made
            // once, on the first pass, when the menu is known to be showing; later passes return
            // an empty answer that leaves the choice to the real input.
            if ((*passes)++ == 0) c.act(m);
            // A menu the input did not reach is given up after half a minute.
            if (*passes > 1500) return winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L"nothing reached it"};
            return winsim::MenuAnswer{};
        });
        SetForegroundWindow(window_);
        // Blocks until the menu closes. TPM_RETURNCMD makes it return the chosen id directly
        // instead of sending WM_COMMAND.
        UINT chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, 300, 400, window_,
                                       nullptr);
        // Together with SetForegroundWindow above, this is the usual sequence around a tray menu
        // on Windows; without it such a menu may fail to close on a click elsewhere.
        PostMessageW(window_, WM_NULL, 0, 0);
        EXPECT_EQ(chosen, c.expected);
        EXPECT_EQ(driver.FocusedWindow(), editor);
    }
    // The script refers to local variables of this test, so it has to be removed before they go
    // out of scope.
    winsim::SetMenuScript(nullptr);
    DestroyMenu(menu);
    XDestroyWindow(other_, editor);
    XSync(other_, False);
}


// A file dialog on a real server is a mapped window of its real size, in
// front of its owner, which takes no click while it shows; what a person
// types through the server goes into its name box, and Enter saves.
TEST_F(X11Test, AFileDialogIsAWindowOfItsOwnAndItsOwnerWaits) {
    winsim::testing::XTestDriver driver;
    ASSERT_TRUE(driver.Ready());
    // The dialog is a COM object, so COM has to be ready on this thread first; CoUninitialize at
    // the end balances the call after the last interface is released.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Exports", nullptr));
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Exports\\Older", nullptr));
    HANDLE f = CreateFileW(L"C:\\Exports\\settings-2026-11-02.json", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    window_ = CreateWindowExW(0, L"X11.Test", L"x11 dialog owner", WS_POPUP | WS_VISIBLE, 0, 0, 760, 560, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    winsim::testing::XWindow owner;
    ASSERT_TRUE(driver.WaitForWindow({"", "x11 dialog owner", 0}, owner));

    IFileDialog* d = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                           reinterpret_cast<void**>(&d))));
    // The first filter is the one in effect, so the typed name "mine" is saved as mine.json.
    const COMDLG_FILTERSPEC types[] = {{L"Brackmoor settings", L"*.json"}, {L"All files", L"*.*"}};
    d->SetFileTypes(2, types);
    d->SetTitle(L"Export settings");
    IShellItem* folder = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHCreateItemFromParsingName(L"C:\\Exports", nullptr, IID_IShellItem,
                                                      reinterpret_cast<void**>(&folder))));
    d->SetFolder(folder);
    // SetFolder holds its own reference if it needs one, as COM requires, so the caller's can go
    // at once.
    folder->Release();

    winsim::testing::XWindow shown;
    // Starts as the value the test rejects, so a script that never reached the dialog cannot pass.
    bool ownerEnabled = true;
    size_t ownerClicks = 0;
    auto passes = std::make_shared<int>(0);
    winsim::shell::SetFileDialogScript([&, passes](const winsim::shell::FileDialogShown&) {
        // Show blocks this thread, so all input is made from inside the script, on its first pass.
        // Results go into the locals outside and are checked after Show returns.
        if ((*passes)++ == 0) {
            if (driver.WaitForWindow({"#32770", "Export settings", 0}, shown)) {
                ownerEnabled = IsWindowEnabled(window_) != FALSE;
                // A picture is written only when this variable names a directory. The window may
                // not have its image yet, hence up to 200 tries with a pump between them.
                if (const char* dir = std::getenv("BM_SCREENSHOT_DIR")) {
                    winsim::WindowImage image;
                    for (int i = 0; i < 200 && !winsim::GetScreenImage(FindWindowW(L"#32770", L"Export settings"), image);
                         ++i)
                        winsim::PumpMessages();
                    winsim::WritePng(image, std::string(dir) + "/file-dialog-x11.png");
                }
                // Cleared right before the click, so that the count below covers this click alone.
                g_msgs.clear();
                // A click on the owner beside the dialog.
                driver.ClickScreen(owner.x + 5, owner.y + 5);
                driver.Sync();
                // Pumps for about 100 ms, so that a click the owner wrongly received would have
                // reached the log before it is counted.
                for (int i = 0; i < 50; ++i) winsim::PumpMessages(), usleep(2000);
                for (const MSG& m : g_msgs) ownerClicks += m.hwnd == window_ && m.message == WM_LBUTTONDOWN;
                driver.Type("mine");
                driver.Key("Return");
            }
        }
        // Cancels after many passes, so input that never arrives ends in a failed assertion and
        // not in an endless wait.
        if (*passes > 1500) return FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0};
        return FileDialogAnswer{};
    });
    HRESULT hr = d->Show(window_);
    winsim::shell::SetFileDialogScript(nullptr);
    ASSERT_EQ(hr, S_OK) << "the typed name and Enter did not reach the dialog";
    IShellItem* result = nullptr;
    ASSERT_TRUE(SUCCEEDED(d->GetResult(&result)));
    LPWSTR path = nullptr;
    result->GetDisplayName(SIGDN_FILESYSPATH, &path);
    EXPECT_EQ(std::wstring(path), L"C:\\Exports\\mine.json");
    // GetDisplayName allocates the string with the COM allocator and leaves it to the caller to
    // free.
    CoTaskMemFree(path);
    result->Release();
    d->Release();
    CoUninitialize();

    EXPECT_TRUE(shown.mapped);
    EXPECT_GE(shown.width, 600);
    EXPECT_GE(shown.height, 460);
    EXPECT_FALSE(ownerEnabled);
    EXPECT_EQ(ownerClicks, 0u);
    // Disabled only while the dialog was showing: the owner has to accept input again once Show
    // has returned.
    EXPECT_TRUE(IsWindowEnabled(window_));
    EXPECT_TRUE(driver.WaitForNoWindow({"#32770", "Export settings", 0}));
}

// A shown window reading its queue sleeps on the server's connection: an
// idle one wakes only for its timer (before, every 5 ms), and an event from
// the server wakes it at once.
TEST_F(X11Test, AShownIdleWindowSleepsUntilTheServerOrItsTimerWakesIt) {
    // The window lives on a thread of its own with a 250 ms timer, so its loop can really sleep
    // while this thread watches from outside.
    winsim::testing::LoopThread loop(L"x11 idle", 250);
    ASSERT_NE(loop.Window(), nullptr);
    ::Window xw = 0;
    // Does not use Until, because the window belongs to the other thread and pumping here would do
    // nothing for it.
    for (int i = 0; i < 4000 && !(xw = XWindowTitled("x11 idle")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(xw, 0u);
    ASSERT_TRUE(loop.WaitFor(WM_PAINT));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped, exposed, drawn
    // The baseline is taken after start-up has settled, so the wake-ups for mapping and drawing
    // are not counted.
    uint64_t wakes = loop.WakeUps();
    int ticks = loop.Count(WM_TIMER);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int ticked = loop.Count(WM_TIMER) - ticks;
    // 1500 ms hold about six ticks of 250 ms; asking for two leaves room for a slow machine.
    EXPECT_GE(ticked, 2);
    // Each tick may cost one wake-up, with two to spare. Polling every 5 ms would give about 300
    // in the same time.
    EXPECT_LE(loop.WakeUps() - wakes, static_cast<uint64_t>(ticked) + 2) << ticked << " ticks";

    XEvent e{};
    e.type = ButtonPress;
    e.xbutton.window = xw;
    e.xbutton.display = other_;
    e.xbutton.button = Button1;
    e.xbutton.x = 30;
    e.xbutton.y = 40;
    e.xbutton.same_screen = True;
    XSendEvent(other_, xw, False, ButtonPressMask, &e);
    XFlush(other_);
    // The loop was asleep, so this arrives only if the event on the server's connection wakes it.
    ASSERT_TRUE(loop.WaitFor(WM_LBUTTONDOWN));
    // The window manager's close button ends the loop as WM_CLOSE does.
    SendCloseButton(xw);
    ASSERT_TRUE(loop.WaitFor(WM_DESTROY));
    EXPECT_TRUE(loop.CloseAndJoin());
}

}  // namespace
