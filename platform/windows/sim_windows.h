// Simulation controls of windows and input, for tests and the winsim tool.
// The system's code never includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/win_dwm.h"
#include "platform/windows/win_user.h"

namespace winsim {

// Where windows appear. Chosen once, when the first window is made:
// $WINSIM_DISPLAY "headless" or "x11" decides; otherwise X11 when $DISPLAY
// names a server that opens, head-less when not.
enum class DisplayKind { Headless, X11 };
DisplayKind ActiveDisplay();

// Input as Windows delivers it: the messages are posted to the window's
// queue in the order a real mouse or keyboard would produce them.
// Coordinates are client coordinates in physical pixels.
void SendMouseMove(HWND window, int x, int y);
void SendMouseDown(HWND window, int x, int y);
void SendMouseUp(HWND window, int x, int y);
void SendClick(HWND window, int x, int y);        // down, up
void SendDoubleClick(HWND window, int x, int y);  // down, up, double-click (or down), up
void SendWheel(HWND window, int x, int y, int delta);
// The pointer leaves every window (to the desktop).
void SendMouseAway();
// One key pressed or released; GetKeyState follows as the messages are read.
void SendKey(HWND window, UINT vk, bool down);
// A key pressed and released, with Ctrl and/or Shift held around it.
void SendKeyPress(HWND window, UINT vk, bool ctrl = false, bool shift = false);
// Typed text: keys of a US layout where one exists, Unicode packets
// (VK_PACKET, one per UTF-16 unit) for everything else.
void SendText(HWND window, const std::wstring& text);

// Runs the calling thread's ready messages (posted, input, paint, timers due
// on the machine's tick count) through TranslateMessage and
// DispatchMessageW; returns how many ran. Never blocks.
int PumpMessages();

// What a window shows: premultiplied BGRA pixels, row by row.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
bool GetWindowImage(HWND window, WindowImage& image);
bool WritePng(const WindowImage& image, const std::string& path);
// An Xvfb for tests, on the first free display number, with a screen such
// as "800x600x24". StartXServer is false (and starts nothing lasting) when
// Xvfb is not installed or takes no connections within 20 s.
struct XServer {
    int pid = 0;
    std::string display;  // ":<n>"
    int numberFd = -1;    // where the server wrote its number
};
bool StartXServer(const std::string& screen, XServer& server);
void StopXServer(XServer& server);
// On X11: the window's pixels as the X server shows them (false head-less).
bool GetScreenImage(HWND window, WindowImage& image);

// The cursor last set with SetCursor: its resource number (32512 arrow...).
unsigned ShownCursorId();
// The period of a window timer, 0 when it is not set.
UINT TimerPeriod(HWND window, UINT_PTR id);
// Whether a window has the mouse-leave tracking armed.
bool TrackingLeave(HWND window);
// Moves the window to a monitor of another DPI: WM_DPICHANGED with the
// suggested rectangle, as Windows sends it.
void SetWindowDpi(HWND window, UINT dpi);
// DPI of the monitor new windows open on (96 unless $WINSIM_DPI says else).
void SetMonitorDpi(UINT dpi);
// How many times this process called MessageBeep with this type.
int MessageBeeps(UINT type);
// The session whose windows FindWindowW and registered messages share:
// $WINSIM_SESSION, else 1.
DWORD CurrentSessionId();

}  // namespace winsim

namespace winsim {

// The session's clipboard text, as another program would put it there
// (empty: the clipboard holds nothing).
void SetClipboardText(const std::wstring& text);
std::wstring ClipboardText();
bool ClipboardHoldsText();
// Another program keeps the clipboard open: OpenClipboard fails.
void SetClipboardBusy(bool busy);

// The colorization colour DwmGetColorizationColor reports (0xAARRGGBB); with
// none set the call fails, as with composition off.
void SetColorizationColor(const uint32_t* argb);

// What a window of this process asked of the Desktop Window Manager.
struct DwmWindowState {
    bool darkMode = false;  // DWMWA_USE_IMMERSIVE_DARK_MODE
    DWORD corner = 0;       // DWMWA_WINDOW_CORNER_PREFERENCE
    DWORD backdrop = 0;     // DWMWA_SYSTEMBACKDROP_TYPE
    MARGINS margins{};      // the last DwmExtendFrameIntoClientArea
    bool sheetOfGlass = false;  // the frame covers the whole client area
};
bool GetDwmState(HWND window, DwmWindowState& state);
// The colour the compositor shows behind a window with the system backdrop.
uint32_t BackdropColor(bool dark);

}  // namespace winsim
