// Messages posted and sent to a window, dispatched to its procedure, and what
// a window does with those its procedure leaves to Windows.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/base/win_errors.h"
#include "platform/windows/activation.h"
#include "platform/windows/session.h"
#include "platform/windows/win_activate.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace winsim::windows {

// Carries messages to window procedures by two routes. PostMessageW appends to the target queue's
// posted list and returns; SendMessageW calls the procedure directly on its own thread, or puts an
// entry on the other thread's sent list and waits until that thread's RunSent has filled in the
// result. The lists and the done flag are shared under S().m, which is released before a procedure
// runs, because procedures call back into these functions and the mutex is not recursive.
bool RunSent(const std::shared_ptr<Queue>& q) {
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard<std::mutex> lock(S().m);
            if (q->sent.empty()) break;
            s = q->sent.front();
            // Taken off before it runs, so a RunSent nested inside the procedure does not run it a
            // second time.
            q->sent.pop_front();
        }
        // If the window has gone by now, the result stays 0 and the entry is still marked done,
        // which releases the sender.
        LRESULT r = 0;
        auto w = Find(s->msg.hwnd);
        if (w && w->proc) r = w->proc(s->msg.hwnd, s->msg.message, s->msg.wParam, s->msg.lParam);
        {
            std::lock_guard<std::mutex> lock(S().m);
            s->result = r;
            s->done = true;
            // The sender waits on its own queue's condition.
            for (auto& [id, other] : S().queues) other->wake.notify_all();
        }
        any = true;
    }
    return any;
}

}  // namespace winsim::windows

LRESULT DefWindowProcW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_NCCALCSIZE: {
        // The client area is what the frame of the window's styles leaves.
        auto w = Find(h);
        if (!w || !lParam) return 0;
        RECT in = winsim::frame::Insets(w->style, w->exStyle, w->dpi);
        // With wParam set, lParam points to NCCALCSIZE_PARAMS and the first rectangle is the one
        // to shrink; otherwise it points to a bare RECT.
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        r->left += in.left;
        r->top += in.top;
        // Never left of the new left edge: a window 10 wide with insets of 8 and 8 gets left 8 and
        // right max(8, 2) = 8, an empty client area rather than an inverted one.
        r->right = std::max(r->left, r->right - in.right);
        r->bottom = std::max(r->top, r->bottom - in.bottom);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(h);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    // BeginPaint validates the window even though nothing is drawn; without it NextLocked would
    // hand out WM_PAINT again and again.
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_SETCURSOR: {
        if (LOWORD(lParam) == HTCLIENT) {
            auto w = Find(h);
            if (w && w->cls->cursor) SetCursor(w->cls->cursor);
            return TRUE;
        }
        return FALSE;
    }
    case WM_SETTEXT:
        SetWindowTextW(h, reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_SYSCOMMAND:
        // The low four bits of the command are not part of its identity: 0xF063 masks to 0xF060,
        // SC_CLOSE.
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
            ShowWindow(h, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(h, SW_SHOWMAXIMIZED);
            break;
        case SC_RESTORE:
            ShowWindow(h, SW_RESTORE);
            break;
        case SC_CLOSE:
            // Sent as WM_CLOSE instead of destroying at once, so that the window's own procedure
            // can decide.
            SendMessageW(h, WM_CLOSE, 0, 0);
            break;
        default:
            break;
        }
        return 0;
    case WM_MOUSEACTIVATE:
        return MA_ACTIVATE;
    case WM_CANCELMODE:
        // Ends what the window holds the mouse for.
        if (GetCapture() == h) ReleaseCapture();
        return 0;
    case WM_NCACTIVATE:
        return TRUE;
    case WM_ACTIVATE:
        // An activated window that is not minimised takes the keyboard focus
        // (https://learn.microsoft.com/en-us/windows/win32/inputdev/wm-activate).
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) SetFocus(h);
        return 0;
    default:
        return 0;
    }
}

BOOL PostMessageW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lock(S().m);
    if (!h) {
        // Without a window the message goes to the calling thread's own queue; DispatchMessageW
        // later ignores it, so the loop has to handle it itself.
        PostLocked(QueueOfLocked(std::this_thread::get_id()), nullptr, message, wParam, lParam);
        return TRUE;
    }
    auto w = FindLocked(h);
    if (!w) {
        // The window is not in this process's table, so the session is asked, without holding up
        // this process's other threads.
        lock.unlock();
        switch (winsim::session::PostToOtherProcess(h, message, wParam, lParam)) {
        case winsim::session::PostResult::Posted:
            return TRUE;
        case winsim::session::PostResult::Denied:
            // Privilege isolation: the message is dropped.
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        default:
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    // A thread that stops reading fills its queue up to 10000 messages; from then on the post
    // fails.
    if (w->queue->posted.size() >= 10000) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    PostLocked(w->queue, h, message, wParam, lParam);
    return TRUE;
}

LRESULT SendMessageW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w;
    std::shared_ptr<Queue> mine;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        mine = QueueOfLocked(std::this_thread::get_id());
    }
    // On the same thread the procedure is called at once, ahead of anything already posted.
    if (w->queue == mine) return w->proc ? w->proc(h, message, wParam, lParam) : DefWindowProcW(h, message, wParam, lParam);
    // Another thread's window: its thread runs the message and this one waits,
    // still answering messages sent to it so two threads cannot deadlock.
    auto s = std::make_shared<SentMessage>();
    s->msg = MSG{h, message, wParam, lParam, Now32(), {}};
    {
        std::lock_guard<std::mutex> lock(S().m);
        w->queue->sent.push_back(s);
        w->queue->Notify();
    }
    for (;;) {
        RunSent(mine);
        std::unique_lock<std::mutex> lock(S().m);
        if (s->done) return s->result;
        // The window was destroyed before an answer came, so the send gives up with 0.
        if (!FindLocked(h)) return 0;
        // The time limit makes the loop look again for a vanished window or newly sent messages
        // even when no wake-up arrives.
        mine->wake.wait_for(lock, std::chrono::milliseconds(20));
    }
}

namespace winsim {

// Like SendMessageW, but for another thread's window it queues the entry and returns, and nobody
// reads the result. For the caller's own window the procedure has run by the time this returns.
void SendNotify(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) return;
        if (w->queue != QueueOfLocked(std::this_thread::get_id())) {
            auto s = std::make_shared<SentMessage>();
            s->msg = MSG{h, message, wParam, lParam, Now32(), {}};
            w->queue->sent.push_back(s);
            w->queue->Notify();
            return;
        }
    }
    CallProc(h, message, wParam, lParam);
}

}  // namespace winsim

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    // A timer message with a callback in lParam calls it in place of the window procedure; those
    // NextLocked makes carry 0 there and go to the procedure.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

namespace winsim {

// Posted, not sent, so the caller does not wait for the window to deal with it.
void DeliverClose(HWND h) { PostMessageW(h, WM_CLOSE, 0, 0); }

}  // namespace winsim
