// Blocking waits of the pipe stand-in that CancelIoEx and CancelSynchronousIo
// can end, and the thread handles CancelSynchronousIo takes.
#include "platform/pipes/pipes_internal.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/files/file_object.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

struct ThreadWakeup {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~ThreadWakeup() {
        if (fd >= 0) close(fd);
    }
};

bool CancelWaits(const std::function<bool(const PendingRecord&)>& match) {
    std::lock_guard<std::mutex> lock(IoMutex());
    bool found = false;
    for (PendingRecord* r : PendingWaits()) {
        if (!match(*r)) continue;
        found = true;
        if (!r->cancelled) {
            r->cancelled = true;
            Signal(r->wakeFd);
        }
    }
    return found;
}

bool ThreadExists(DWORD threadId) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u", static_cast<unsigned>(threadId));
    return access(path, F_OK) == 0;
}

class ThreadObject : public KObject {
public:
    ThreadObject(DWORD threadId, DWORD access) : threadId_(threadId), access_(access) {}
    // Signalled once the thread has ended (seen when a wait looks, not pushed).
    bool Signaled() const override { return !ThreadExists(threadId_); }
    DWORD ThreadId() const { return threadId_; }
    DWORD Access() const { return access_; }

private:
    DWORD threadId_;
    DWORD access_;
};

}  // namespace

std::mutex& IoMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<PendingRecord*>& PendingWaits() {
    static auto* v = new std::vector<PendingRecord*>;
    return *v;
}

int ThreadWakeFd() {
    thread_local ThreadWakeup wakeup;
    return wakeup.fd;
}

void Drain(int eventFd) {
    uint64_t value;
    while (read(eventFd, &value, sizeof value) > 0) {
    }
}

void Signal(int eventFd) {
    uint64_t one = 1;
    if (write(eventFd, &one, sizeof one) < 0) {
        // The counter cannot overflow in practice; a failed signal leaves the waiter as it was.
    }
}

PendingIo::~PendingIo() {
    if (!registered_) return;
    std::lock_guard<std::mutex> lock(IoMutex());
    auto& v = PendingWaits();
    v.erase(std::remove(v.begin(), v.end(), &record_), v.end());
}

WaitResult PendingIo::Wait(int fd, short events, int timeoutMs, int alsoFd) {
    Register();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(IoMutex());
            if (record_.cancelled) return WaitResult::Cancelled;
        }
        int left = -1;
        if (timeoutMs >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            left = ms < 0 ? 0 : static_cast<int>(ms);
        }
        pollfd p[3] = {{fd, events, 0}, {record_.wakeFd, POLLIN, 0}, {alsoFd, POLLIN, 0}};
        int r = poll(p, alsoFd >= 0 ? 3 : 2, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Ready;  // the caller's next call reports the fault
        }
        if (r == 0) return WaitResult::TimedOut;
        if (p[1].revents) {
            Drain(record_.wakeFd);
            continue;  // cancelled, or a stale wake-up of an earlier operation
        }
        return WaitResult::Ready;
    }
}

WaitResult PendingIo::WaitForClient(int listenFd, uint64_t serial) {
    Register();
    ThreadListening& watched = WatchedSocket();
    // Another name's socket leaves with the set: its number may have
    // been closed meanwhile, and its entry could not be removed by it.
    if (watched.fd >= 0 && (watched.serial != serial || watched.fd != listenFd)) ThreadEpollFd(true);
    const int ep = ThreadEpollFd();
    if (ep < 0) return WaitResult::Unwatched;
    if (watched.fd < 0) {
        epoll_event listening{};
        listening.events = EPOLLIN | EPOLLEXCLUSIVE;
        listening.data.u32 = 2;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &listening) != 0) return WaitResult::Unwatched;
        watched = {serial, listenFd};
    }
    WaitResult result = WaitResult::Ready;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(IoMutex());
            if (record_.cancelled) {
                result = WaitResult::Cancelled;
                break;
            }
        }
        epoll_event events[2];
        const int n = epoll_wait(ep, events, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        bool woken = false;
        for (int i = 0; i < n; ++i)
            if (events[i].data.u32 == 0) woken = true;
        if (!woken) break;  // a client, or a fault the caller's next call reports
        Drain(record_.wakeFd);
        std::lock_guard<std::mutex> lock(IoMutex());
        if (record_.cancelled) result = WaitResult::Cancelled;
        break;
    }
    return result;
}

PendingIo::ThreadListening& PendingIo::WatchedSocket() {
    thread_local ThreadListening watched;
    return watched;
}

void PendingIo::Register() {
    if (registered_) return;
    record_ = {GetCurrentThreadId(), ThreadWakeFd(), object_, false};
    std::lock_guard<std::mutex> lock(IoMutex());
    PendingWaits().push_back(&record_);
    registered_ = true;
}

int PendingIo::ThreadEpollFd(bool renew) {
    struct ThreadEpoll {
        int fd = -1;
        pid_t pid = 0;
        ~ThreadEpoll() {
            if (fd >= 0) close(fd);
        }
    };
    thread_local ThreadEpoll epoll;
    if (epoll.pid == OwnPid() && !renew) return epoll.fd;
    if (epoll.fd >= 0) close(epoll.fd);
    WatchedSocket() = {};
    epoll.pid = OwnPid();
    epoll.fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = 0;
    if (epoll.fd >= 0 && epoll_ctl(epoll.fd, EPOLL_CTL_ADD, ThreadWakeFd(), &wake) != 0) {
        close(epoll.fd);
        epoll.fd = -1;
    }
    return epoll.fd;
}

}  // namespace winsim::pipes

using namespace winsim;
using namespace winsim::pipes;

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto object = ObjectOf(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    // No overlapped operation is ever pending here.
    if (overlapped) return Fail(ERROR_NOT_FOUND);
    const KObject* target = object.get();
    if (!CancelWaits([target](const PendingRecord& r) { return r.object == target; })) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

BOOL CancelSynchronousIo(HANDLE thread) {
    auto t = ObjectAs<ThreadObject>(thread);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (!(t->Access() & THREAD_TERMINATE)) return Fail(ERROR_ACCESS_DENIED);
    const DWORD id = t->ThreadId();
    if (!CancelWaits([id](const PendingRecord& r) { return r.threadId == id; })) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

HANDLE OpenThread(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD threadId) {
    // Only threads of this process can be reached.
    if (threadId == 0 || !ThreadExists(threadId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewHandle(std::make_shared<ThreadObject>(threadId, desiredAccess));
}
