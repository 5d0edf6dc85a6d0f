// Real input on a real X server, for tests only: finds a program's window on
// the server (by its class, title or process) and moves, clicks and types
// through the XTEST extension, so the input reaches the program the way a
// person's would, through the server, not through the program's own
// injection. Waiting is polling the server with a deadline: a program under
// test runs in its own process.
#pragma once

#include <string>
#include <vector>

namespace winsim::testing {

struct XWindow {
    unsigned long id = 0;  // the X window
    int x = 0, y = 0;      // on the screen
    int width = 0, height = 0;
    std::string title;
    std::string className;  // WM_CLASS: a window's Windows class name
    long pid = 0;           // _NET_WM_PID, 0 when the window has none
    bool mapped = false;
};

// What a wanted window has; empty or 0 fields match anything. Only mapped
// top-level windows are found.
struct XWindowQuery {
    std::string className;
    std::string title;
    long pid = 0;
};

class XTestDriver {
public:
    // Connects to `display` (":5"), or $DISPLAY when empty.
    explicit XTestDriver(const std::string& display = "");
    ~XTestDriver();
    XTestDriver(const XTestDriver&) = delete;
    XTestDriver& operator=(const XTestDriver&) = delete;

    // Connected to a server that has the XTEST extension.
    bool Ready() const;

    std::vector<XWindow> TopLevelWindows();
    // The first mapped top-level window that matches, waiting up to
    // `timeoutMs` for it to appear.
    bool WaitForWindow(const XWindowQuery& query, XWindow& found, int timeoutMs = 10000);
    // Waits until no mapped top-level window matches.
    bool WaitForNoWindow(const XWindowQuery& query, int timeoutMs = 10000);

    // The pointer, in screen coordinates.
    bool MoveTo(int x, int y);
    // Button 1 left, 2 middle, 3 right; 4 and 5 turn the wheel.
    bool Press(int button);
    bool Release(int button);
    // Moves to a point of the window (window coordinates), presses and releases.
    bool Click(const XWindow& window, int x, int y, int button = 1);
    bool ClickScreen(int x, int y, int button = 1);

    // A key by its X name ("Return", "Tab", "Escape", "Down", "F5", "a"),
    // pressed and released with the named modifiers ("Control_L", "Shift_L")
    // held around it.
    bool Key(const std::string& name, const std::vector<std::string>& modifiers = {});
    // Types UTF-8 text: characters of the keyboard as their keys (with Shift
    // where the layout needs it), others through a spare key mapped to them
    // for the moment.
    bool Type(const std::string& utf8);

    // The window that has the keyboard focus (0: none, 1: the pointer's).
    unsigned long FocusedWindow();
    // Gives the keyboard focus to a window, as a window manager would.
    bool Focus(unsigned long window);

    // Waits until the server has handled every request sent so far.
    void Sync();

private:
    unsigned char SpareKeyFor(unsigned long keysym);
    struct State;
    State* s_ = nullptr;
};

}  // namespace winsim::testing
