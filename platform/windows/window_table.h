// Inside the windows area only: the table of windows and their message
// queues that its files share. Every window belongs to the thread that made
// it; its queue holds posted messages and input.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/windows/sim_windows.h"
#include "platform/windows/win_user.h"

namespace winsim::windows {

struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HCURSOR cursor = nullptr;
    int windows = 0;
};

struct Timer {
    UINT period = 0;
    ULONGLONG due = 0;
};

struct Queue;

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    std::wstring title;
    RECT rect{};    // screen coordinates, the frame included
    RECT insets{};  // the frame around the client area, as WM_NCCALCSIZE left it
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    RECT normalRect{};  // where a maximised window returns to
    DWORD threadId = 0;
    bool invalid = false;
    bool destroying = false;
    bool trackingLeave = false;
    bool sized = false;  // WM_SIZE was sent
    SIZE lastSize{};     // the client size it last told
    std::map<UINT_PTR, Timer> timers;
    std::shared_ptr<Queue> queue;
    winsim::WindowImage image;
    // The image still to be put over the backdrop of this colour: done
    // when the image is next looked at, as most frames never are head-less.
    bool backdropPending = false;
    uint32_t backdrop = 0;
    uint64_t presents = 0;
    void* native = nullptr;  // the display back end's window
};

struct SentMessage {
    MSG msg{};
    LRESULT result = 0;
    bool done = false;
};

struct Queue {
    std::thread::id owner;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // A sender waiting for its answer sleeps on the condition; the owner
    // reading its queue sleeps in poll() on its wake-up descriptor (an
    // eventfd the thread makes at its first wait and closes at its end), so
    // that the X server's connection and the machine's clock wake it too.
    std::condition_variable wake;
    int wakeFd = -1;
    bool sleeping = false;  // the owner is in poll(): a wake-up must be written
    uint64_t waits = 0;     // how many times the owner's sleep ended
    // Wakes the threads waiting on this queue. Lock held.
    void Notify();
    bool quit = false;
    int quitCode = 0;
    uint8_t keys[256] = {};  // bit 0x80 down, bit 0x01 toggled: as the thread has read them
};

struct State {
    std::mutex m;
    std::unordered_map<std::wstring, std::shared_ptr<WindowClass>> classes;  // lower-case name
    ATOM nextAtom = 0xC000;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::unordered_map<std::thread::id, std::shared_ptr<Queue>> queues;
    uint64_t nextWindow = 1;
    HWND capture = nullptr;
    HWND focus = nullptr;  // the window with the keyboard focus
    HWND pointerWindow = nullptr;  // window under the simulated pointer
    POINT pointer{-32000, -32000};  // screen
    bool buttons[3] = {};  // left, right, middle as the hardware has them
    bool hardKeys[256] = {};
    HCURSOR cursor = nullptr;
    UINT monitorDpi = 0;
    int nextX = 80;
};

// The one table, under its mutex m. Never destroyed: it outlives every
// static destructor that may still touch windows.
State& S();
// The queue of a thread, made at its first use. Lock held.
std::shared_ptr<Queue> QueueOfLocked(std::thread::id id);
// A window of this process that is not being destroyed, else null; Find
// takes the lock itself.
std::shared_ptr<Window> FindLocked(HWND h);
std::shared_ptr<Window> Find(HWND h);
// Whether a window takes mouse and keyboard input: neither it nor a parent
// of which it is a child (WS_CHILD) is disabled. Lock held.
bool TakesInputLocked(const Window& w);
// The time stamp of a message: the machine's tick count.
DWORD Now32();
// Wakes every thread of the process that waits on its queue, so that each
// looks again: the machine's clock moved, or events of the X server were read
// by another thread than the one that will move them into the queues.
// Takes the lock itself.
void NotifyAll();
// Adds a message to a queue and wakes its thread. Lock held.
void PostLocked(const std::shared_ptr<Queue>& q, HWND h, UINT message, WPARAM w, LPARAM l);
// Runs sent messages waiting for this thread. Called without the lock.
bool RunSent(const std::shared_ptr<Queue>& q);
// Calls a window's procedure (DefWindowProcW when it has none) without the
// lock; ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
LRESULT CallProc(HWND h, UINT message, WPARAM w, LPARAM l);
// The client area in screen coordinates.
RECT ClientLocked(const Window& w);
// ClientLocked, taking the lock itself.
RECT ClientOf(const Window& w);
// Asks the window where its client area lies in its new rectangle
// (WM_NCCALCSIZE, whose default answer leaves out the frame).
void CalcClient(HWND h, Window& w, bool created);
// The window's limits (WM_GETMINMAXINFO), as it answers them.
MINMAXINFO AskMinMax(HWND h, const Window& w, MINMAXINFO* defaults = nullptr);
// A length kept within a window's limits; a maximum below the minimum
// gives the minimum.
LONG Clamp(LONG v, LONG lo, LONG hi);

}  // namespace winsim::windows
