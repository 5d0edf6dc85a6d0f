// A window on a thread of its own that reads its queue with GetMessageW, as
// a program's window thread does, while the test acts from outside.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace winsim::testing {

class LoopThread {
public:
    // A visible pop-up with a timer of `timerMs` (none when 0).
    LoopThread(const std::wstring& title, UINT timerMs) {
        static const bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = L"Loop.Thread.Test";
            return RegisterClassExW(&wc) != 0;
        }();
        if (!registered) return;
        thread_ = std::thread([this, title, timerMs] {
            HWND h = CreateWindowExW(0, L"Loop.Thread.Test", title.c_str(), WS_POPUP | WS_VISIBLE, 20, 20, 240, 120,
                                     nullptr, nullptr, nullptr, this);
            if (h && timerMs) SetTimer(h, 1, timerMs, nullptr);
            window_ = h;
            MSG msg;
            while (h && GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            ended_ = true;
        });
        while (!window_ && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopThread() {
        if (window_ && !ended_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    HWND Window() const { return window_; }
    // How many times the thread woke from its sleeps so far.
    uint64_t WakeUps() const { return winsim::WakeUpsOf(window_); }
    // How many of a message the window received.
    int Count(UINT message) {
        std::lock_guard<std::mutex> lock(m_);
        int n = 0;
        for (UINT seen : seen_) n += seen == message;
        return n;
    }
    // Waits (at most a generous 20 s, a loaded machine is slow) until the
    // window has received `n` of a message.
    bool WaitFor(UINT message, int n = 1) {
        for (int i = 0; i < 4000; ++i) {
            if (Count(message) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Asks the window to close and waits for its loop to end.
    bool CloseAndJoin() {
        PostMessageW(window_, WM_CLOSE, 0, 0);
        for (int i = 0; i < 4000 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended_) return false;
        thread_.join();
        return true;
    }

private:
    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_NCCREATE)
            SetWindowLongPtrW(h, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        auto* self = reinterpret_cast<LoopThread*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self) {
            std::lock_guard<std::mutex> lock(self->m_);
            self->seen_.push_back(m);
        }
        if (m == WM_PAINT) {
            PAINTSTRUCT ps;
            BeginPaint(h, &ps);
            EndPaint(h, &ps);
            return 0;
        }
        if (m == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(h, m, w, l);
    }

    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> ended_{false};
    std::mutex m_;
    std::vector<UINT> seen_;
};

}  // namespace winsim::testing
