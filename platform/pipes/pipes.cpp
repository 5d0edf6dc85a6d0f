// Named pipes over Unix domain sockets.
//
// A process that serves a pipe name listens for it on one socket in the
// abstract namespace, whatever number of instances it has made, and a file
// "<machine>/machine/pipes/<sha-256 of the lower-case name>/<token>"
// announces it to every process of the machine: the owner holds an exclusive
// flock on the file while it has instances of the name (so a crashed owner is
// noticed). The file holds what the first instance fixed, the socket's name
// (never used again by another server) and the pipe's security descriptor,
// and, in a head that every process maps, how many instances the owner has,
// how many processes wait for the name in WaitNamedPipeW and a slot for each
// of its listening instances offered to clients.
//
// A client opens as the kernel does, in its own context: it checks its
// access against the descriptor and the pipe's direction, takes an offered
// slot by compare-and-swap, writing its process's id and start time there
// (none offered: busy), and connects. The server's acceptor thread gives
// back the slots of clients whose process died before they connected. The
// client waits for no answer: the serving process takes the connection up
// when a thread of it waits in ConnectNamedPipe (a client wakes one such
// thread only) or uses the instance, or else on its acceptor thread, and
// hands it to a listening instance. The instance answers 'A' (then the pipe
// type) in front of the first thing it sends, a message or its disconnect,
// so that the client wakes once for both; the client's first read takes
// that answer. The
// client binds its socket to an abstract name that carries the access it
// asked for, which the server checks again, and the slot it took. A client
// keeps the files it mapped and tries the server that took its last client
// first.
//
// On a connection every WriteFile is one frame: a kind byte ('M' message,
// 'D' the server disconnected) and a 32-bit little-endian length, then the
// bytes. A reader keeps its place inside a frame, so a short buffer takes
// part of a message and the next read continues it. A receive takes all the
// socket holds, and the frames are followed as they arrive: a disconnect
// frame throws away what came before it unread (what an earlier receive
// took counts as read, for the reader as for the server's flush). A close
// alone ends a connection that no other thread uses and no forked child
// may hold.
//
// Blocking waits poll the socket together with an eventfd of the waiting
// thread; CancelIoEx and CancelSynchronousIo mark the waits they cancel and
// signal those eventfds.

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/files/file_object.h"
#include "platform/base/fork_gate.h"
#include "platform/base/handles.h"
#include "platform/base/random.h"
#include "platform/base/sha.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/pipes/sim_pipes.h"
#include "platform/pipes/win_pipes.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"
#include "platform/processes/machine_processes.h"
#include "platform/security/win_security.h"

namespace winsim {
namespace {

// Access rights and flags of other areas, by their documented values.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kFileReadData = 0x0001u;
constexpr DWORD kFileWriteData = 0x0002u;
constexpr DWORD kFileAppendData = 0x0004u;
constexpr DWORD kFileWriteAttributes = 0x0100u;
constexpr DWORD kFileCreatePipeInstance = 0x0004u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kAccessSystemSecurity = 0x01000000u;
constexpr DWORD kFileFlagWriteThrough = 0x80000000u;
constexpr DWORD kFileFlagOverlapped = 0x40000000u;
constexpr DWORD kPipeNoWait = 0x00000001u;

constexpr DWORD kReadRights = kGenericRead | kGenericAll | kFileReadData;
constexpr DWORD kWriteRights = kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData;

constexpr size_t kFrameHeader = 5;
constexpr unsigned char kFrameMessage = 'M';
constexpr unsigned char kFrameDisconnect = 'D';

constexpr DWORD kDefaultWaitMs = 50;  // a server's default time-out of 0

// Slots of a pipe's offered instances (see Registration).
constexpr uint32_t kOfferSlots = 256;
constexpr uint64_t kSlotFree = 0;
constexpr uint64_t kSlotOffered = ~uint64_t{0};

const char kServerPrefix[] = "winsim-pipe-";
const char kClientPrefix[] = "winsim-pipe-client-";

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// This process's id as the kernel gave it once (every pipe operation checks
// it: a forked child's copies of its parent's names are not its own).
pid_t OwnPid() { return static_cast<pid_t>(GetCurrentProcessId()); }

// ---------------------------------------------------------------------------
// Waits that CancelIoEx and CancelSynchronousIo can end.

struct PendingRecord {
    DWORD threadId;
    int wakeFd;
    const KObject* object;
    bool cancelled;
};

std::mutex& IoMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<PendingRecord*>& PendingWaits() {
    static auto* v = new std::vector<PendingRecord*>;
    return *v;
}

struct ThreadWakeup {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~ThreadWakeup() {
        if (fd >= 0) close(fd);
    }
};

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

// Unwatched: the thread could not watch the name's socket; it waits otherwise.
enum class WaitResult { Ready, TimedOut, Cancelled, Unwatched };

// One blocking pipe operation of the calling thread on `object` (null for an
// operation without a handle, which only CancelSynchronousIo reaches). It is
// registered as pending only once it actually waits.
class PendingIo {
public:
    explicit PendingIo(const KObject* object) : object_(object) {}
    ~PendingIo() {
        if (!registered_) return;
        std::lock_guard<std::mutex> lock(IoMutex());
        auto& v = PendingWaits();
        v.erase(std::remove(v.begin(), v.end(), &record_), v.end());
    }
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;

    // Waits for `events` on `fd` (none when fd < 0), or for input on
    // `alsoFd` (none when < 0), for at most timeoutMs (-1: no limit).
    WaitResult Wait(int fd, short events, int timeoutMs, int alsoFd = -1) {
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

    // Waits for a client on the listening socket `listenFd`, or for this
    // thread's wake-up: a cancel, or another thread that handed the
    // caller's instance a client. Of several threads waiting for clients
    // of one name, a client wakes one only: the others would wake for
    // nothing, and the one that took the client could be held up by them.
    // Ready may come for nothing; the caller looks again. `serial` names
    // the socket for good (its number may be another's later).
    //
    // The socket stays in the thread's set between waits, as the thread
    // usually waits on it again next: an exclusive wake-up passes over a set
    // that nobody waits on, so the set never takes a client from a waiting
    // thread meanwhile. The set holds one name's socket at a time, lest a
    // client of another wake the thread and be left unanswered.
    WaitResult WaitForClient(int listenFd, uint64_t serial) {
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

private:
    // The name's socket in the calling thread's epoll set.
    struct ThreadListening {
        uint64_t serial = 0;
        int fd = -1;
    };
    static ThreadListening& WatchedSocket() {
        thread_local ThreadListening watched;
        return watched;
    }

    void Register() {
        if (registered_) return;
        record_ = {GetCurrentThreadId(), ThreadWakeFd(), object_, false};
        std::lock_guard<std::mutex> lock(IoMutex());
        PendingWaits().push_back(&record_);
        registered_ = true;
    }

    // The calling thread's epoll set, which holds its wake-up descriptor. A
    // forked child makes its own: the parent's set is shared with it.
    static int ThreadEpollFd(bool renew = false) {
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

    const KObject* object_;
    PendingRecord record_{};
    bool registered_ = false;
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

// ---------------------------------------------------------------------------
// A connection between a client end and a server instance.

// Forks of this process so far: a child forked while a socket was open holds
// it too until it ends or runs another program.
std::atomic<uint64_t>& Forks() {
    static std::atomic<uint64_t> forks{0};
    return forks;
}

struct Channel {
    Channel(int socket, DWORD pid, DWORD uid = 0) : fd(socket), peerPid(pid), peerUid(uid) {}
    ~Channel() { close(fd); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const int fd;
    const DWORD peerPid;
    const DWORD peerUid;  // on a server end: the client's, for its identity
    bool serverSide = false;
    // A client end opens without waiting for the server: the instance that
    // takes the connection answers first of all, and the client's first read
    // takes the answer (under readMutex).
    bool verdictPending = false;
    unsigned char verdict[2] = {};
    size_t verdictGot = 0;
    // A server end answers its client with the first bytes it sends (a
    // message or the disconnect), under writeMutex: an answer of its own
    // would wake the client once more for nothing on every connection.
    bool answerPending = false;
    unsigned char answer[2] = {};

    std::mutex readMutex;  // guards the reader's place below
    unsigned char header[kFrameHeader] = {};
    size_t headerGot = 0;
    bool inMessage = false;
    uint32_t left = 0;  // bytes of the current message not yet received
    // The start of the current message, taken by a read that was cancelled:
    // a cancelled read takes nothing, so the next read begins with these.
    std::string stash;
    bool peerDisconnected = false;

    // What was received and not yet read: a receive takes all there is,
    // the frame header with its message and whatever follows.
    std::unique_ptr<unsigned char[]> ahead;
    size_t aheadSize = 0, aheadBegin = 0, aheadEnd = 0;
    // The frames are followed as they arrive, so that the server's
    // disconnect is seen in the receive that brings it: the bytes still to
    // come of the current frame (first, on a client end, the server's
    // answer), and the part of a header received.
    size_t scanLeft = 0;
    unsigned char scanHeader[kFrameHeader] = {};
    size_t scanHeaderGot = 0;

    std::mutex writeMutex;  // one frame at a time
    bool writeBroken = false;

    std::atomic<bool> locallyDisconnected{false};

    // This end's last act was a write: the next read waits before it
    // receives, as the answer to what was written cannot be there yet.
    std::atomic<bool> awaitingAnswer{false};
    // On a server end: the client closed its end (its frames ended cleanly
    // with the connection), so a disconnect has nobody left to tell.
    std::atomic<bool> clientClosed{false};

    // Threads in an operation on this end, and whether its last handle was
    // closed: the close shuts the socket down only for one that another
    // thread still uses (a close alone ends the connection otherwise).
    std::atomic<int> users{0};
    std::atomic<bool> handleClosed{false};
    const uint64_t forksBefore = Forks().load();
};

// Counts an operation on a channel's end; one that begins after the end's
// last handle was closed finds the socket shut down, as it would have been.
class ChannelUse {
public:
    explicit ChannelUse(Channel& c) : c_(c) {
        ++c_.users;
        if (c_.handleClosed.load()) shutdown(c_.fd, SHUT_RDWR);
    }
    ~ChannelUse() { --c_.users; }
    ChannelUse(const ChannelUse&) = delete;
    ChannelUse& operator=(const ChannelUse&) = delete;

private:
    Channel& c_;
};

// The last handle of an end was closed: the peer learns of it when the
// socket closes with the channel, at once unless a thread still uses it.
void ChannelHandleClosed(Channel& c) {
    c.handleClosed = true;
    if (c.users.load() > 0 || Forks().load() != c.forksBefore) shutdown(c.fd, SHUT_RDWR);
}

DWORD EndError(Channel& c) {
    return (c.locallyDisconnected || c.peerDisconnected) ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

// Disconnected: the server disconnected the connection.
enum class IoStatus { Ok, Eof, Cancelled, WouldBlock, Disconnected };
// How much a receive waits for: all it wants, anything at all, or only what
// is there already (never waiting).
enum class Amount { All, Any, Available };

uint32_t FrameLength(const unsigned char* header) {
    return static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8) |
           (static_cast<uint32_t>(header[3]) << 16) | (static_cast<uint32_t>(header[4]) << 24);
}

// What a receive takes at least, and how much may wait unread before a
// receive stops taking more.
constexpr size_t kReceiveChunk = 16 * 1024;
constexpr size_t kReceivedMost = 1024 * 1024;

// With readMutex held: follows the frames of the bytes received from
// `from` on. A disconnect frame means the server disconnected before this
// end read them: what it had not read is gone with the connection, as
// Windows discards it. (What an earlier receive took counts as read, as it
// does for the server's FlushFileBuffers.)
void FollowFrames(Channel& c, size_t from) {
    size_t p = from;
    while (p < c.aheadEnd) {
        if (c.scanLeft > 0) {
            const size_t n = std::min(c.scanLeft, c.aheadEnd - p);
            p += n;
            c.scanLeft -= n;
            continue;
        }
        c.scanHeader[c.scanHeaderGot++] = c.ahead[p++];
        if (c.scanHeaderGot < kFrameHeader) continue;
        c.scanHeaderGot = 0;
        if (c.scanHeader[0] == kFrameDisconnect) {
            c.aheadBegin = c.aheadEnd = 0;
            c.headerGot = 0;
            c.inMessage = false;
            c.left = 0;
            c.stash.clear();
            c.peerDisconnected = true;
            return;
        }
        c.scanLeft = FrameLength(c.scanHeader);
    }
}

// With readMutex held: receives what the socket holds, without waiting.
// Ok when something came (or the server's disconnect), Eof at the end of
// the connection, WouldBlock when nothing is there.
IoStatus Receive(Channel& c) {
    if (c.aheadBegin == c.aheadEnd) c.aheadBegin = c.aheadEnd = 0;
    bool any = false;
    for (;;) {
        if (c.aheadSize - c.aheadEnd < kReceiveChunk) {
            if (c.aheadBegin > 0) {
                memmove(c.ahead.get(), c.ahead.get() + c.aheadBegin, c.aheadEnd - c.aheadBegin);
                c.aheadEnd -= c.aheadBegin;
                c.aheadBegin = 0;
            }
            if (c.aheadSize - c.aheadEnd < kReceiveChunk) {
                const size_t size = std::max(c.aheadSize * 2, c.aheadEnd + kReceiveChunk);
                std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
                if (c.aheadEnd > 0) memcpy(bigger.get(), c.ahead.get(), c.aheadEnd);
                c.ahead = std::move(bigger);
                c.aheadSize = size;
            }
        }
        const size_t room = c.aheadSize - c.aheadEnd;
        const ssize_t r = recv(c.fd, c.ahead.get() + c.aheadEnd, room, MSG_DONTWAIT);
        if (r > 0) {
            any = true;
            const size_t from = c.aheadEnd;
            c.aheadEnd += static_cast<size_t>(r);
            FollowFrames(c, from);
            // Taken to the last byte: the server may have disconnected after
            // what is still there.
            if (c.peerDisconnected || static_cast<size_t>(r) < room || c.aheadEnd - c.aheadBegin >= kReceivedMost)
                return IoStatus::Ok;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (any) return IoStatus::Ok;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoStatus::WouldBlock;
        return IoStatus::Eof;  // ended, or reset by the other end
    }
}

// With readMutex held: the server's answer to a client end, which comes
// before anything else on the connection. ERROR_SUCCESS once accepted. The
// first read waits before it receives: it usually follows the client's
// request, whose answer cannot be there yet.
DWORD ReceiveVerdict(Channel& c, PendingIo& io) {
    bool waited = false;
    while (c.verdictPending) {
        if (c.peerDisconnected) {
            // Answered and disconnected before anything was read.
            c.verdictPending = false;
            return ERROR_PIPE_NOT_CONNECTED;
        }
        if (c.aheadBegin < c.aheadEnd) {
            const size_t n = std::min(c.aheadEnd - c.aheadBegin, sizeof c.verdict - c.verdictGot);
            memcpy(c.verdict + c.verdictGot, c.ahead.get() + c.aheadBegin, n);
            c.aheadBegin += n;
            c.verdictGot += n;
            if (c.verdictGot < sizeof c.verdict) continue;
            c.verdictPending = false;
            if (c.verdict[0] == 'A') return ERROR_SUCCESS;
            c.peerDisconnected = true;
            return c.verdict[0] == 'D' ? ERROR_ACCESS_DENIED : ERROR_BROKEN_PIPE;
        }
        if (!waited) {
            waited = true;
            if (io.Wait(c.fd, POLLIN, -1) == WaitResult::Cancelled) return ERROR_OPERATION_ABORTED;
        }
        const IoStatus s = Receive(c);
        if (s == IoStatus::Ok) continue;
        if (s == IoStatus::WouldBlock) {
            if (io.Wait(c.fd, POLLIN, -1) == WaitResult::Cancelled) return ERROR_OPERATION_ABORTED;
            continue;
        }
        // Ended unanswered: the instance went before it took the client.
        c.verdictPending = false;
        return ERROR_BROKEN_PIPE;
    }
    return ERROR_SUCCESS;
}

IoStatus RecvExact(Channel& c, PendingIo& io, unsigned char* dst, size_t want, size_t& got,
                   Amount amount = Amount::All) {
    while (got < want) {
        if (c.peerDisconnected) return IoStatus::Disconnected;
        if (c.aheadBegin < c.aheadEnd) {
            const size_t n = std::min(want - got, c.aheadEnd - c.aheadBegin);
            memcpy(dst + got, c.ahead.get() + c.aheadBegin, n);
            c.aheadBegin += n;
            got += n;
            continue;
        }
        IoStatus s;
        if (want - got >= kReceiveChunk && c.scanHeaderGot == 0 && c.scanLeft >= want - got) {
            // A large part of one message goes to the caller's buffer at once.
            const ssize_t r = recv(c.fd, dst + got, want - got, MSG_DONTWAIT);
            if (r > 0) {
                got += static_cast<size_t>(r);
                c.scanLeft -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            s = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::WouldBlock : IoStatus::Eof;
        } else {
            s = Receive(c);
        }
        if (s == IoStatus::Ok) continue;
        if (s == IoStatus::Eof) return IoStatus::Eof;
        if (amount == Amount::Any && got > 0) return IoStatus::Ok;
        if (amount == Amount::Available) return IoStatus::WouldBlock;
        if (io.Wait(c.fd, POLLIN, -1) == WaitResult::Cancelled) return IoStatus::Cancelled;
    }
    return IoStatus::Ok;
}

// In message read mode a read takes one message (ERROR_MORE_DATA while some
// of it is left); in byte read mode it takes whatever has arrived, running
// queued messages together.
BOOL ChannelRead(Channel& c, const KObject* owner, void* buffer, DWORD size, DWORD* done, bool messageMode) {
    *done = 0;
    ChannelUse use(c);
    std::lock_guard<std::mutex> lock(c.readMutex);
    PendingIo io(owner);
    // Waited for already when the verdict is received.
    const bool awaiting = c.awaitingAnswer.exchange(false) && !c.verdictPending;
    if (c.verdictPending && !c.locallyDisconnected) {
        if (DWORD error = ReceiveVerdict(c, io)) return Fail(error);
    }
    if (c.locallyDisconnected || c.peerDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (awaiting && !c.inMessage && c.headerGot == 0 && c.stash.empty() && c.aheadBegin == c.aheadEnd) {
        if (io.Wait(c.fd, POLLIN, -1) == WaitResult::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    for (;;) {
        if (!c.inMessage) {
            // Only the first message of a read is waited for.
            IoStatus s = RecvExact(c, io, c.header, kFrameHeader, c.headerGot, total > 0 ? Amount::Available : Amount::All);
            if (s == IoStatus::WouldBlock) break;
            if (s == IoStatus::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
            if (s == IoStatus::Disconnected) {
                if (total > 0) break;
                return Fail(ERROR_PIPE_NOT_CONNECTED);
            }
            if (s == IoStatus::Eof) {
                if (c.serverSide && c.headerGot == 0) c.clientClosed = true;
                if (total > 0) break;
                return Fail(EndError(c));
            }
            c.headerGot = 0;
            const uint32_t length = FrameLength(c.header);
            if (c.header[0] == kFrameDisconnect) {
                c.peerDisconnected = true;
                if (total > 0) break;
                return Fail(ERROR_PIPE_NOT_CONNECTED);
            }
            if (c.header[0] != kFrameMessage) {
                shutdown(c.fd, SHUT_RDWR);
                return Fail(ERROR_BROKEN_PIPE);
            }
            c.inMessage = true;
            c.left = length;
        }
        size_t room = size - total;
        if (!c.stash.empty()) {
            size_t n = std::min(room, c.stash.size());
            memcpy(out + total, c.stash.data(), n);
            c.stash.erase(0, n);
            total += n;
            room -= n;
        }
        size_t want = std::min<size_t>(room, c.left);
        size_t got = 0;
        Amount amount = messageMode ? Amount::All : total > 0 ? Amount::Available : Amount::Any;
        IoStatus s = RecvExact(c, io, out + total, want, got, amount);
        total += got;
        if (s == IoStatus::Disconnected) {
            // The rest of the message is gone. What this read took before
            // had been received before the disconnect: in byte mode it is
            // the caller's.
            if (!messageMode && total > 0) break;
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        c.left -= static_cast<uint32_t>(got);
        if (s == IoStatus::Cancelled) {
            // Only a read within one message waits with bytes in hand; they
            // stay the start of that message.
            c.stash.assign(reinterpret_cast<const char*>(out), total);
            return Fail(ERROR_OPERATION_ABORTED);
        }
        if (s == IoStatus::Eof) {
            if (!messageMode && total > 0) break;
            return Fail(EndError(c));
        }
        if (c.left == 0 && c.stash.empty()) c.inMessage = false;
        if (messageMode) {
            *done = static_cast<DWORD>(total);
            if (!c.inMessage) return TRUE;
            return Fail(ERROR_MORE_DATA);
        }
        if (s == IoStatus::WouldBlock || total == size || c.inMessage) break;
    }
    *done = static_cast<DWORD>(total);
    return TRUE;
}

BOOL ChannelWrite(Channel& c, const KObject* owner, const void* data, DWORD size, DWORD* done) {
    *done = 0;
    ChannelUse use(c);
    std::lock_guard<std::mutex> lock(c.writeMutex);
    if (c.locallyDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (c.writeBroken) return Fail(ERROR_NO_DATA);
    // The frame's header, after the server's answer while that is pending.
    unsigned char header[sizeof c.answer + kFrameHeader];
    const size_t answerLength = c.answerPending ? sizeof c.answer : 0;
    memcpy(header, c.answer, answerLength);
    const unsigned char frame[kFrameHeader] = {kFrameMessage, static_cast<unsigned char>(size),
                                               static_cast<unsigned char>(size >> 8),
                                               static_cast<unsigned char>(size >> 16),
                                               static_cast<unsigned char>(size >> 24)};
    memcpy(header + answerLength, frame, kFrameHeader);
    const size_t headerLength = answerLength + kFrameHeader;
    const size_t total = headerLength + size;
    size_t sent = 0;
    PendingIo io(owner);
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < headerLength) {
            iov[count++] = {header + sent, headerLength - sent};
            if (size > 0) iov[count++] = {const_cast<void*>(data), size};
        } else {
            iov[count++] = {const_cast<char*>(static_cast<const char*>(data)) + (sent - headerLength), total - sent};
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t r = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) c.answerPending = false;
        if (r >= 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (io.Wait(c.fd, POLLOUT, -1) == WaitResult::Cancelled) {
                if (sent > 0) {
                    // Half a message is on its way: end it with the connection
                    // rather than let the reader take garbage for a message.
                    c.writeBroken = true;
                    shutdown(c.fd, SHUT_WR);
                }
                return Fail(ERROR_OPERATION_ABORTED);
            }
            continue;
        }
        if (sent > 0) c.writeBroken = true;
        return Fail(c.locallyDisconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA);
    }
    *done = size;
    c.awaitingAnswer = true;
    return TRUE;
}

// Waits until the other end has read everything written (or has gone).
BOOL ChannelFlush(Channel& c, const KObject* owner) {
    ChannelUse use(c);
    PendingIo io(owner);
    for (;;) {
        if (c.locallyDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
        // A client that closed its end has nothing more to read.
        if (c.clientClosed) return TRUE;
        int queued = 0;
        if (ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return TRUE;
        if (io.Wait(-1, 0, 2) == WaitResult::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
    }
}

bool PeerHungUp(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// ---------------------------------------------------------------------------
// Names, the machine's pipe folder and abstract socket addresses.

size_t Utf16Units(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return n;
}

// Names are mostly ASCII, whose case mapping needs no table.
wchar_t LowerOf(wchar_t c) {
    if (c < 0x80) return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
    return ToLowerChar(c);
}

// "\\.\pipe\<name>" -> the lower-case name.
bool LocalPipeName(const std::wstring& text, std::wstring& key) {
    static const wchar_t kPrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    if (text.size() <= prefixLength || Utf16Units(text) > 256) return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (LowerOf(text[i]) != kPrefix[i]) return false;
    key.clear();
    key.reserve(text.size() - prefixLength);
    for (size_t i = prefixLength; i < text.size(); ++i) key += LowerOf(text[i]);
    return true;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[Sha256::kDigestSize];
    Sha256Of(data.data(), data.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Where a pipe name lives on this machine.
struct PipeRoute {
    std::string folder;
};

// Kept per machine and name: a client would otherwise hash the name on every
// open. A machine's folder may change within a process (tests make one after
// another), so it is part of the key.
PipeRoute RouteOf(const std::wstring& key) {
    static auto* mutex = new std::mutex;
    static auto* routes = new std::unordered_map<std::string, PipeRoute>;
    constexpr size_t kRoutesKept = 256;
    const std::string base = StatePath("pipes/");
    std::string id = base;
    id += '\0';
    id += Narrow(key);
    {
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = routes->find(id);
        if (it != routes->end()) return it->second;
    }
    PipeRoute route;
    route.folder = base + Sha256Hex(Narrow(key));
    std::lock_guard<std::mutex> lock(*mutex);
    if (routes->size() >= kRoutesKept) routes->clear();
    routes->emplace(std::move(id), route);
    return route;
}

bool MakeFolders(const std::string& path) {
    // The pipe's folder usually exists already: one call then.
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string partial = path.substr(0, pos);
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    memcpy(address.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// `digits` lower-case hexadecimal digits of `value`, leading zeros kept.
void AppendHex(std::string& out, uint64_t value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 15];
}

uint64_t RandomBits() {
    uint64_t value = 0;
    if (!winsim::RandomBytes(&value, sizeof value))
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<uintptr_t>(&value);
    return value;
}

// Unique among the machine's processes: the process id and a count, with
// random bits drawn once per process (a fork draws its own) so that a reused
// process id cannot meet a name of its predecessor.
std::string UniqueToken() {
    static std::atomic<uint64_t> counter{0};
    static std::atomic<uint64_t> bits{0};
    static std::atomic<pid_t> bitsPid{0};
    const pid_t pid = OwnPid();
    if (bitsPid.load() != pid) {
        bits = RandomBits();
        bitsPid = pid;
    }
    std::string text = std::to_string(pid);
    text += '-';
    text += std::to_string(++counter);
    text += '-';
    AppendHex(text, bits.load(), 16);
    return text;
}

// What a client's socket name carries: the access it asked for, the slot it
// took and the stamp it wrote there.
struct ClientClaim {
    DWORD access = 0;
    uint32_t slot = kOfferSlots;
    uint64_t stamp = kSlotFree;
};

ClientClaim ClientClaimOf(const sockaddr_un& address, socklen_t length) {
    ClientClaim claim;
    const size_t prefix = sizeof kClientPrefix - 1;
    constexpr size_t kFields = 8 + 1 + 4 + 1 + 16;
    size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength < 1 + prefix + kFields || address.sun_path[0] != '\0') return claim;
    if (memcmp(address.sun_path + 1, kClientPrefix, prefix) != 0) return claim;
    const std::string fields(address.sun_path + 1 + prefix, kFields);
    if (fields[8] != '-' || fields[13] != '-') return claim;
    const std::string access = fields.substr(0, 8), slot = fields.substr(9, 4), stamp = fields.substr(14, 16);
    for (const std::string* hex : {&access, &slot, &stamp})
        if (hex->find_first_not_of("0123456789abcdef") != std::string::npos) return claim;
    claim.access = static_cast<DWORD>(strtoul(access.c_str(), nullptr, 16));
    claim.slot = static_cast<uint32_t>(strtoul(slot.c_str(), nullptr, 16));
    claim.stamp = strtoull(stamp.c_str(), nullptr, 16);
    return claim;
}

bool InstanceAlive(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return alive;
}

// The head of a serving process's file of a pipe name, which every process
// of the machine maps: how many instances it has, what the first instance
// fixed, the socket name it accepts clients on, and one slot per listening
// instance offered to clients. A client takes an offered slot by
// compare-and-swap before it connects, as the kernel takes a listening
// instance within the caller's open, and writes its process's stamp there,
// so that the server can give back what a client that died on its way had
// taken. The slot's number and the stamp travel in the name the client's
// socket is bound to. The pipe's security descriptor follows. Only the
// slots change under other processes' hands.

struct Registration {
    char magic[4];
    uint32_t slotsUsed;  // slots at or above it are free
    uint32_t live;
    uint32_t ownerPid;
    uint32_t maxInstances;
    uint32_t access;
    uint32_t defaultTimeOut;
    uint32_t pipeType;
    uint32_t descriptorLength;
    // Processes in WaitNamedPipeW watching the file: while there are none,
    // an instance that listens again needs no write to the file to be seen.
    uint32_t waiting;
    char address[88];
    uint64_t slots[kOfferSlots];  // kSlotFree, kSlotOffered or a client's stamp
};
constexpr char kRegistrationMagic[4] = {'W', 'P', 'R', '4'};
static_assert(offsetof(Registration, slots) % alignof(uint64_t) == 0);

std::atomic_ref<uint32_t> LiveOf(Registration& r) { return std::atomic_ref<uint32_t>(r.live); }
std::atomic_ref<uint32_t> WaitingOf(Registration& r) { return std::atomic_ref<uint32_t>(r.waiting); }
std::atomic_ref<uint32_t> SlotsUsedOf(Registration& r) { return std::atomic_ref<uint32_t>(r.slotsUsed); }
std::atomic_ref<uint64_t> SlotOf(Registration& r, uint32_t i) { return std::atomic_ref<uint64_t>(r.slots[i]); }

uint32_t OfferedSlots(Registration& r) {
    const uint32_t used = std::min(SlotsUsedOf(r).load(), kOfferSlots);
    uint32_t n = 0;
    for (uint32_t i = 0; i < used; ++i) n += SlotOf(r, i).load() == kSlotOffered ? 1 : 0;
    return n;
}

// A process's start time in clock ticks since boot (0 when it has gone or
// is a zombie): with the process id, it names the process for good.
uint32_t ProcessStartTime(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char* p = strrchr(text, ')');
    if (!p || p[1] != ' ') return 0;
    p += 2;
    if (*p == 'Z' || *p == 'X') return 0;
    // The start time is the 22nd field; the state was the 3rd.
    for (int field = 3; field < 22 && p; ++field) {
        p = strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return 0;
    const uint32_t start = static_cast<uint32_t>(strtoull(p, nullptr, 10));
    return start == 0 ? 1 : start;
}

// What a client writes into the slot it takes: its process id and start time.
uint64_t OwnStamp() {
    static std::atomic<uint64_t> stamp{0};
    const pid_t pid = OwnPid();
    uint64_t s = stamp.load();
    if (static_cast<pid_t>(s >> 32) != pid) {
        // The first open of this process (or of a fork of it).
        uint32_t start = ProcessStartTime(pid);
        s = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | (start == 0 ? 1 : start);
        stamp.store(s);
    }
    return s;
}

// Whether the client that wrote `stamp` into a slot has died.
bool StampGone(uint64_t stamp) {
    const pid_t pid = static_cast<pid_t>(stamp >> 32);
    return ProcessStartTime(pid) != static_cast<uint32_t>(stamp);
}

bool ReadRegistration(const std::string& path, Registration& r) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r) &&
                    memcmp(r.magic, kRegistrationMagic, sizeof r.magic) == 0;
    close(fd);
    r.address[sizeof r.address - 1] = 0;
    return ok;
}

std::vector<std::string> InstanceFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// What the first instance of a pipe fixed for all of them.
struct PipeInfo {
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    DWORD access = PIPE_ACCESS_DUPLEX;
    DWORD defaultTimeOut = 0;
    DWORD pipeType = PIPE_TYPE_BYTE;
};

bool ReadInfo(const std::string& folder, PipeInfo& info) {
    FILE* f = fopen((folder + "/.info").c_str(), "re");
    if (!f) return false;
    unsigned long m = 0, a = 0, t = 0, type = 0;
    bool ok = fscanf(f, "%lu %lu %lu %lu", &m, &a, &t, &type) == 4;
    fclose(f);
    if (ok) info = {static_cast<DWORD>(m), static_cast<DWORD>(a), static_cast<DWORD>(t), static_cast<DWORD>(type)};
    return ok;
}

// Replaces a file of the pipe's folder whole. Nothing of a pipe outlives the
// machine's run, so the bytes need not reach the disk: a flush to disk here
// would keep the name from being served for milliseconds.
bool WritePipeFile(const std::string& path, const void* data, size_t size) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = path + ".tmp." + std::to_string(OwnPid()) + "." + std::to_string(counter++);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = close(fd) == 0 && done == size;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool WriteInfo(const std::string& folder, const PipeInfo& info) {
    char text[128];
    int n = snprintf(text, sizeof text, "%lu %lu %lu %lu\n", static_cast<unsigned long>(info.maxInstances),
                     static_cast<unsigned long>(info.access), static_cast<unsigned long>(info.defaultTimeOut),
                     static_cast<unsigned long>(info.pipeType));
    return WritePipeFile(folder + "/.info", text, static_cast<size_t>(n));
}

// The first instance's security descriptor, which every instance shares.
std::vector<uint8_t> ReadDescriptor(const std::string& folder) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen((folder + "/.sd").c_str(), "rbe");
    if (!f) return bytes;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

// Changes to the files of a pipe's folder, as a descriptor to wait on (-1
// when no watch could be made: the waiter then polls).
class FolderWatch {
public:
    explicit FolderWatch(const std::string& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0) return;
        if (inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    int fd() const { return fd_; }
    void Drain() {
        if (fd_ < 0) return;
        alignas(inotify_event) char buffer[4096];
        while (read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int fd_;
};

// Live instances of a pipe in all processes; files of processes that died
// are removed.
struct InstanceScan {
    int live = 0;
    int listening = 0;
};

InstanceScan ScanInstances(const std::string& folder) {
    InstanceScan scan;
    for (const std::string& name : InstanceFiles(folder)) {
        std::string path = folder + "/" + name;
        if (!InstanceAlive(path)) {
            unlink(path.c_str());
            continue;
        }
        Registration r;
        if (!ReadRegistration(path, r)) continue;
        scan.live += static_cast<int>(r.live);
        scan.listening += static_cast<int>(OfferedSlots(r));
    }
    return scan;
}

// ---------------------------------------------------------------------------
// Security hooks.

std::mutex& HooksMutex() {
    static auto* m = new std::mutex;
    return *m;
}

PipeSecurityHooks& Hooks() {
    static auto* h = new PipeSecurityHooks{nullptr, nullptr, nullptr};
    return *h;
}

PipeSecurityHooks CurrentHooks() {
    std::lock_guard<std::mutex> lock(HooksMutex());
    return Hooks();
}

bool DirectionAllows(DWORD pipeAccess, DWORD wanted) {
    if ((wanted & kReadRights) && !(pipeAccess & PIPE_ACCESS_OUTBOUND)) return false;
    if ((wanted & kWriteRights) && !(pipeAccess & PIPE_ACCESS_INBOUND)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The server end: this process's side of a pipe name, and its instances.

class PipeServer;

// What this process serves of one pipe name: the socket its clients connect
// to, the file that announces it, what the first instance fixed and the
// descriptor that every instance shares. The acceptor's mutex guards the
// instance list and the socket; the file and the counts of listening
// instances are kept under fileMutex, taken last of all locks.
//
// Clients take listening instances from the offered slots themselves, so
// those are the instances listening here less the clients on their way. An
// instance that stops listening while every listening one is promised leaves
// a client without one: `owed` counts those, and the next instance to listen
// serves such a client instead of being offered anew. Instances that find no
// free slot wait in `unoffered` for one.
struct NameEntry {
    NameEntry() = default;
    NameEntry(const NameEntry&) = delete;
    NameEntry& operator=(const NameEntry&) = delete;
    ~NameEntry() {
        if (listenFd >= 0) close(listenFd);
        if (fileFd >= 0) close(fileFd);
        if (shared) munmap(shared, sizeof(Registration));
        if (security && hooks.release) hooks.release(security);
    }

    // The number of instances, for the machine's other processes. Written
    // through the file so that a watch on the folder sees the change.
    void Publish() {
        std::lock_guard<std::mutex> lock(fileMutex);
        Announce();
    }

    // An instance begins to listen.
    // The caller that does not `announce` publishes the count itself, once
    // it holds no other lock: a thread taking a client may be waiting for it.
    void InstanceListens(bool announce = true) {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine()) return;
        ++listeningHere;
        Offer(announce);
    }

    // An instance stops listening without a client (disconnected or closed).
    void InstanceStopsListening() {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine()) return;
        --listeningHere;
        if (unoffered > 0) {
            --unoffered;
            return;
        }
        if (!shared) return;
        const uint32_t used = SlotsUsedOf(*shared).load();
        for (uint32_t i = 0; i < used; ++i) {
            uint64_t offered = kSlotOffered;
            if (SlotOf(*shared, i).compare_exchange_strong(offered, kSlotFree)) {
                FillFreedSlot(i);
                return;
            }
        }
        ++owed;  // a client is on its way to it
    }

    // A client comes with the slot it took: false when it holds none (its
    // process was found dead meanwhile, or the name is not this one's).
    bool ClientArrives(uint32_t slot, uint64_t stamp) {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine() || !shared || slot >= kOfferSlots || stamp == kSlotFree || stamp == kSlotOffered) return false;
        if (!SlotOf(*shared, slot).compare_exchange_strong(stamp, kSlotFree)) return false;
        FillFreedSlot(slot);
        return true;
    }

    // Gives back the slots taken by clients that died before they connected.
    void ReclaimSlots() {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine() || !shared) return;
        const uint32_t used = SlotsUsedOf(*shared).load();
        for (uint32_t i = 0; i < used; ++i) {
            uint64_t stamp = SlotOf(*shared, i).load();
            if (stamp == kSlotFree || stamp == kSlotOffered || !StampGone(stamp)) continue;
            if (!SlotOf(*shared, i).compare_exchange_strong(stamp, kSlotFree)) continue;
            FillFreedSlot(i);
            TurnedAway();
        }
    }

    // A client that had taken a listening instance has one now.
    void ClientTaken() {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine()) return;
        --listeningHere;
    }

    // A client that had taken a listening instance is turned away (denied,
    // or no instance listens any more): what it took is offered again.
    void ClientTurnedAway() {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!Mine()) return;
        TurnedAway();
    }

    // No client can reach the name any more.
    void Withdraw() {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (shared) {
            LiveOf(*shared).store(0);
            for (uint32_t i = 0; i < kOfferSlots; ++i) SlotOf(*shared, i).store(kSlotFree);
        }
    }

    std::string folder;
    std::string address;
    std::string file;
    PipeInfo info;
    void* security = nullptr;
    PipeSecurityHooks hooks{nullptr, nullptr, nullptr};
    pid_t owner = 0;
    int listenFd = -1;  // changed under the acceptor's mutex and listenGuard
    std::shared_mutex listenGuard;  // held (shared) while a client is taken off the socket
    // Clients taken off the socket (or being taken) and not yet handed to an
    // instance; a listening instance that settles waits for them on
    // `arrived` (with the acceptor's mutex), counted in `settling`.
    std::atomic<int> arriving{0};
    std::atomic<int> settling{0};
    std::condition_variable arrived;
    int fileFd = -1;
    Registration* shared = nullptr;  // the head of the file, mapped
    uint64_t serial = 0;
    // Threads in ConnectNamedPipe on the name, which take its clients
    // themselves; the acceptor thread takes them while there are none.
    int waiters = 0;
    std::vector<std::pair<const PipeServer*, std::weak_ptr<PipeServer>>> instances;
    std::atomic<uint32_t> live{0};
    uint32_t listeningHere = 0;  // under fileMutex
    uint32_t owed = 0;           // under fileMutex
    uint32_t unoffered = 0;      // under fileMutex
    std::mutex fileMutex;

    // The access check's answers for clients of other processes, under the
    // acceptor's mutex: a process keeps its identity for its life (its id
    // with its start time names it for good) and the name keeps its
    // descriptor, so one client asks it once, not on every connection.
    struct AdmitKey {
        uint64_t stamp;
        DWORD userId, groupId, access;
        bool operator==(const AdmitKey& o) const {
            return stamp == o.stamp && userId == o.userId && groupId == o.groupId && access == o.access;
        }
    };
    struct AdmitHash {
        size_t operator()(const AdmitKey& k) const {
            return std::hash<uint64_t>()(k.stamp ^ (static_cast<uint64_t>(k.userId) << 32) ^
                                         (static_cast<uint64_t>(k.groupId) << 16) ^ k.access);
        }
    };
    std::unordered_map<AdmitKey, bool, AdmitHash> admitted;

private:
    // A forked child's copy of its parent's name counts nothing: the
    // instances and the file are the parent's.
    bool Mine() const { return owner == OwnPid(); }

    // With fileMutex held.
    void Announce() {
        if (fileFd < 0 || !Mine()) return;
        const uint32_t n = live.load();
        if (pwrite(fileFd, &n, sizeof n, offsetof(Registration, live)) != static_cast<ssize_t>(sizeof n)) {
            // Other processes then see a stale count; the instances themselves work on.
        }
    }

    // With fileMutex held: what a client took is void; its instance, when
    // it still listens, is offered again.
    void TurnedAway() {
        if (owed > 0)
            --owed;
        else if (listeningHere > 0)
            Offer();
    }

    // With fileMutex held: one more instance for clients to take. A waiter
    // in WaitNamedPipeW learns of it through the file.
    void Offer(bool announce = true) {
        if (owed > 0) {
            --owed;
            return;
        }
        if (!shared) return;
        // Offered slots gather at the front, so that clients look at few.
        for (uint32_t i = 0; i < kOfferSlots; ++i) {
            uint64_t free = kSlotFree;
            if (SlotOf(*shared, i).compare_exchange_strong(free, kSlotOffered)) {
                if (SlotsUsedOf(*shared).load() <= i) SlotsUsedOf(*shared).store(i + 1);
                // A waiter counts itself in before it looks at the slots.
                if (announce && WaitingOf(*shared).load() > 0) Announce();
                return;
            }
        }
        ++unoffered;
    }

    // With fileMutex held: slot `i` became free; an instance that waits for one takes it.
    void FillFreedSlot(uint32_t i) {
        if (unoffered == 0) return;
        --unoffered;
        SlotOf(*shared, i).store(kSlotOffered);
        if (WaitingOf(*shared).load() > 0) Announce();
    }
};

struct Acceptor {
    std::mutex mutex;
    int epollFd = -1;
    pid_t pid = 0;
    uint64_t nextSerial = 1;
    std::unordered_map<uint64_t, std::shared_ptr<NameEntry>> bySerial;
    std::unordered_map<std::string, std::shared_ptr<NameEntry>> byFolder;
};

Acceptor& TheAcceptor() {
    static auto* a = new Acceptor;
    return *a;
}

void SendVerdict(int fd, unsigned char verdict, DWORD pipeType) {
    unsigned char reply[2] = {verdict, static_cast<unsigned char>(pipeType)};
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A client that left at once still counts as connected, as on Windows.
    }
}

void ForgetInstance(const std::shared_ptr<NameEntry>& entry, const PipeServer* server);
int WaitForClients(NameEntry& entry, bool start);
void TakeClients(NameEntry& entry, PipeServer* preferred, bool preferredWaits = false, bool settle = false);

class PipeServer : public IoObject {
public:
    enum class State { Listening, Connected, Disconnected, Closed };

    PipeServer(std::shared_ptr<NameEntry> entry, DWORD readMode)
        : entry_(std::move(entry)), access_(entry_->info.access), pipeType_(entry_->info.pipeType),
          readMode_(readMode) {}

    ~PipeServer() override {
        Release();
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    bool Init() { return wakeFd_ >= 0; }

    // Makes the instance one of its name's, listening. With the acceptor's
    // mutex held; the caller publishes the new count once it has let go.
    void Register(const std::shared_ptr<PipeServer>& self) {
        entry_->instances.emplace_back(this, self);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            registered_ = true;
        }
        ++entry_->live;
        entry_->InstanceListens(false);
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & PIPE_ACCESS_INBOUND)) return Fail(ERROR_ACCESS_DENIED);
        Settle();
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelRead(*c, this, buffer, size, done, readMode_ == PIPE_READMODE_MESSAGE);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
        Settle();
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelWrite(*c, this, buffer, size, done);
    }

    BOOL Flush() override {
        if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
        Settle();
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelFlush(*c, this);
    }

    void LastHandleClosed() override {
        std::shared_ptr<Channel> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c = std::move(channel_);
        }
        Release();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            WakeWaiter();
        }
        if (c) ChannelHandleClosed(*c);
    }

    BOOL Connect() {
        Settle();
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == State::Closed) return Fail(ERROR_INVALID_HANDLE);
        if (state_ == State::Connected) {
            // A client came before this call, or is still connected from the last one.
            return Fail(PeerHungUp(channel_->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        }
        if (state_ == State::Disconnected) SetState(State::Listening);
        PendingIo io(this);
        // The waiting thread takes its clients itself while it waits: the
        // acceptor thread would add a thread switch to every connection.
        lock.unlock();
        const int listenFd = WaitForClients(*entry_, true);
        lock.lock();
        BOOL result = TRUE;
        for (;;) {
            if (state_ == State::Connected) break;
            if (state_ == State::Closed || state_ == State::Disconnected) {
                result = Fail(state_ == State::Closed ? ERROR_INVALID_HANDLE : ERROR_PIPE_NOT_CONNECTED);
                break;
            }
            // The wait watches the thread's own wake-up rather than the
            // instance's: a hand-over wakes it through that.
            if (listenFd >= 0) waiterWakeFd_ = ThreadWakeFd();
            lock.unlock();
            WaitResult r = listenFd >= 0 ? io.WaitForClient(listenFd, entry_->serial) : WaitResult::Unwatched;
            if (r == WaitResult::Unwatched) r = io.Wait(wakeFd_, POLLIN, -1, listenFd);
            if (r == WaitResult::Ready && listenFd >= 0) TakeClients(*entry_, this, true);
            lock.lock();
            waiterWakeFd_ = -1;
            if (signaled_.exchange(false)) Drain(wakeFd_);
            if (state_ != State::Connected && r == WaitResult::Cancelled) {
                result = Fail(ERROR_OPERATION_ABORTED);
                break;
            }
        }
        lock.unlock();
        if (listenFd >= 0) WaitForClients(*entry_, false);
        return result;
    }

    BOOL Disconnect() {
        Settle();
        std::shared_ptr<Channel> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            switch (state_) {
                case State::Closed:
                    return Fail(ERROR_INVALID_HANDLE);
                case State::Disconnected:
                    return Fail(ERROR_PIPE_NOT_CONNECTED);
                case State::Listening:
                    SetState(State::Disconnected);
                    return TRUE;
                case State::Connected:
                    c = std::move(channel_);
                    SetState(State::Disconnected);
                    break;
            }
        }
        if (!c) return TRUE;  // a connected instance always has its channel
        c->locallyDisconnected = true;
        // A client that closed its end hears nothing more: the close of the
        // socket with the channel is all that is left to do.
        if (c->clientClosed && c->users.load() == 0 && Forks().load() == c->forksBefore) return TRUE;
        // Tell the client it was disconnected rather than abandoned, unless a
        // writer is stuck mid-message (the client then sees a broken pipe):
        // the client drops what it had not read once it receives this.
        if (c->writeMutex.try_lock()) {
            if (!c->writeBroken) {
                // The answer first when nothing was written yet.
                unsigned char frame[sizeof c->answer + kFrameHeader] = {};
                const size_t answerLength = c->answerPending ? sizeof c->answer : 0;
                memcpy(frame, c->answer, answerLength);
                frame[answerLength] = kFrameDisconnect;
                const size_t length = answerLength + kFrameHeader;
                ssize_t sent = send(c->fd, frame, length, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // The pipe is full of what the client has not read: room
                    // for the few bytes that tell it to drop that.
                    int buffer = 0;
                    socklen_t size = sizeof buffer;
                    if (getsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) == 0) {
                        buffer += 4096;
                        setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
                        sent = send(c->fd, frame, length, MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
                if (sent > 0) c->answerPending = false;
            }
            c->writeMutex.unlock();
        }
        shutdown(c->fd, SHUT_RDWR);
        return TRUE;
    }

    BOOL SetReadMode(DWORD mode) {
        if (mode == PIPE_READMODE_MESSAGE && pipeType_ != PIPE_TYPE_MESSAGE) return Fail(ERROR_INVALID_PARAMETER);
        readMode_ = mode;
        return TRUE;
    }

    BOOL ClientProcessId(ULONG* pid, DWORD* uid = nullptr) {
        Settle();
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Connected || !channel_) return Fail(ERROR_PIPE_NOT_CONNECTED);
        *pid = channel_->peerPid;
        if (uid) *uid = channel_->peerUid;
        return TRUE;
    }

    // The acceptor's hand-over of an admitted client, with the acceptor's
    // mutex held: a listening instance takes it and tells the client so.
    // `byWaiter`: the thread that waits in ConnectNamedPipe on this instance
    // takes it itself, and needs no wake-up.
    bool Claim(const std::shared_ptr<Channel>& c, bool byWaiter = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Listening) return false;
        // Taken before the client hears of it, so that it never sees the
        // instance free, and answered before the server can write to it.
        // The machine learns of it first: once the client's open returns,
        // nobody may take the instance for a listening one.
        c->answer[0] = 'A';
        c->answer[1] = static_cast<unsigned char>(pipeType_);
        c->answerPending = true;
        channel_ = c;
        SetState(State::Connected, true);
        if (!byWaiter) WakeWaiter();
        return true;
    }

private:
    // With mutex_ held: wakes a thread waiting in ConnectNamedPipe on this
    // instance. The flag follows the signal: a waiter that sees it drains
    // what is there, and one that misses it wakes again at once and sees it
    // then.
    void WakeWaiter() {
        Signal(wakeFd_);
        signaled_ = true;
        if (waiterWakeFd_ >= 0) Signal(waiterWakeFd_);
    }

    // A client whose open has returned is connected to an instance, as on
    // Windows, though the server has not yet taken up the connection: a
    // listening instance takes up those waiting before it acts.
    void Settle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state_ != State::Listening) return;
        }
        TakeClients(*entry_, this, false, true);
    }

    std::shared_ptr<Channel> ConnectedChannel() {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (state_) {
            case State::Listening:
                SetLastError(ERROR_PIPE_LISTENING);
                return nullptr;
            case State::Disconnected:
                SetLastError(ERROR_PIPE_NOT_CONNECTED);
                return nullptr;
            case State::Closed:
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            case State::Connected:
                break;
        }
        return channel_;
    }

    // With mutex_ held. Other processes learn of a change in the number of
    // listening instances at once (a client may be waiting for one); a
    // client that connects had taken its instance from that number already.
    void SetState(State s, bool byClient = false) {
        const bool was = state_ == State::Listening;
        const bool is = s == State::Listening;
        state_ = s;
        if (!registered_ || was == is) return;
        if (is)
            entry_->InstanceListens();
        else if (byClient)
            entry_->ClientTaken();
        else
            entry_->InstanceStopsListening();
    }

    // Withdraws the instance: no new client can reach it.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!registered_) {
                state_ = State::Closed;
                return;
            }
            SetState(State::Closed);
            registered_ = false;
        }
        ForgetInstance(entry_, this);
    }

    const std::shared_ptr<NameEntry> entry_;
    const DWORD access_;
    const DWORD pipeType_;
    std::atomic<DWORD> readMode_;
    std::mutex mutex_;
    State state_ = State::Listening;
    bool registered_ = false;
    std::shared_ptr<Channel> channel_;
    int wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> signaled_{false};  // wakeFd_ may hold a wake-up
    // The wake-up of the thread that waits in Connect watching the name's
    // socket, whose epoll set does not hold wakeFd_; -1 while none does.
    // Under mutex_, so that it is never signalled once that thread has left.
    int waiterWakeFd_ = -1;
};

// With the acceptor's mutex held: the name's socket and file are withdrawn.
void WithdrawName(Acceptor& a, const std::shared_ptr<NameEntry>& entry) {
    // Clients stop taking instances first, then the socket goes: a client
    // that took one just before finds its connection refused or ended,
    // never handed to an instance that has gone.
    entry->Withdraw();
    if (entry->listenFd >= 0) {
        epoll_ctl(a.epollFd, EPOLL_CTL_DEL, entry->listenFd, nullptr);
        // Not while a thread takes a client off it: the number could be another file's by then.
        std::unique_lock<std::shared_mutex> guard(entry->listenGuard);
        close(entry->listenFd);
        entry->listenFd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(entry->fileMutex);
        if (entry->fileFd >= 0) {
            unlink(entry->file.c_str());
            close(entry->fileFd);
            entry->fileFd = -1;
        }
    }
    a.bySerial.erase(entry->serial);
    auto it = a.byFolder.find(entry->folder);
    if (it != a.byFolder.end() && it->second == entry) a.byFolder.erase(it);
}

void ForgetInstance(const std::shared_ptr<NameEntry>& entry, const PipeServer* server) {
    Acceptor& a = TheAcceptor();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        // A forked child's copy of its parent's instance: the name stays the parent's.
        if (entry->owner != OwnPid() || a.pid != OwnPid()) return;
        auto& v = entry->instances;
        v.erase(std::remove_if(v.begin(), v.end(), [server](const auto& i) { return i.first == server; }), v.end());
        if (--entry->live == 0) {
            WithdrawName(a, entry);
            return;
        }
    }
    // The file is written outside the acceptor's lock, which a thread
    // taking a client may be waiting for. The count is read when written,
    // so the last write carries the last count.
    entry->Publish();
}

// With the acceptor's mutex held: the access check of a connecting client,
// asked once per client process (a client of this process is asked every
// time: a test may change what this process is).
bool Admitted(NameEntry& entry, const PipePeer& peer, uint64_t stamp, DWORD wanted) {
    if (!entry.hooks.admit) return true;
    if (static_cast<pid_t>(peer.processId) == OwnPid()) return entry.hooks.admit(entry.security, peer, wanted);
    const NameEntry::AdmitKey key{stamp, peer.userId, peer.groupId, wanted};
    auto it = entry.admitted.find(key);
    if (it != entry.admitted.end()) return it->second;
    const bool admitted = entry.hooks.admit(entry.security, peer, wanted);
    constexpr size_t kAnswersKept = 256;
    if (entry.admitted.size() >= kAnswersKept) entry.admitted.clear();
    entry.admitted.emplace(key, admitted);
    return admitted;
}

// A client taken off the name's socket, with what its socket tells of it.
struct Arrival {
    int fd = -1;
    ClientClaim claim;
    PipePeer peer{};
};

// One client (or attempt) less on its way to an instance; `locked`: the
// caller holds the acceptor's mutex. A thread that settles is woken once
// none is left.
void Arrived(NameEntry& entry, bool locked) {
    if (--entry.arriving != 0 || entry.settling.load() == 0) return;
    if (locked) {
        entry.arrived.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(TheAcceptor().mutex);
    entry.arrived.notify_all();
}

// The next client waiting for the name, taken without the acceptor's mutex:
// of the threads that wake for one client, the kernel gives it to one, and
// the others find nothing at once rather than wait for that one's lock
// (and have it wake them when it lets go). False when none waits.
bool NextArrival(NameEntry& entry, Arrival& arrival) {
    for (;;) {
        sockaddr_un peerAddress{};
        socklen_t length = sizeof peerAddress;
        int fd;
        {
            std::shared_lock<std::shared_mutex> guard(entry.listenGuard);
            if (entry.listenFd < 0) return false;
            ++entry.arriving;
            fd = accept4(entry.listenFd, reinterpret_cast<sockaddr*>(&peerAddress), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (fd < 0) {
            const int error = errno;
            Arrived(entry, false);
            if (error == EINTR || error == ECONNABORTED) continue;
            return false;
        }
        arrival.fd = fd;
        arrival.claim = ClientClaimOf(peerAddress, length);
        ucred cred{};
        socklen_t credLength = sizeof cred;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength);
        arrival.peer = {static_cast<DWORD>(cred.pid), static_cast<DWORD>(cred.uid), static_cast<DWORD>(cred.gid)};
        return true;
    }
}

// With the acceptor's mutex held: an arrived client is admitted to a
// listening instance (`preferred` first), or told why not.
void AdmitArrival(NameEntry& entry, const Arrival& arrival, PipeServer* preferred, bool preferredWaits) {
    const int fd = arrival.fd;
    const ClientClaim& claim = arrival.claim;
    const PipePeer& peer = arrival.peer;
    const DWORD wanted = claim.access;
    // Only a client holding the slot it names is served: one whose
    // process died on its way had its slot given back already.
    if (static_cast<pid_t>(claim.stamp >> 32) != static_cast<pid_t>(peer.processId) ||
        !entry.ClientArrives(claim.slot, claim.stamp)) {
        close(fd);
        return;
    }
    // Clients check themselves before they connect; this only turns away
    // one that did not.
    if (!DirectionAllows(entry.info.access, wanted) || !Admitted(entry, peer, claim.stamp, wanted)) {
        SendVerdict(fd, 'D', entry.info.pipeType);
        close(fd);
        entry.ClientTurnedAway();
        return;
    }
    auto channel = std::make_shared<Channel>(fd, peer.processId, peer.userId);  // owns the socket from here
    channel->serverSide = true;
    bool taken = preferred && preferred->Claim(channel, preferredWaits);
    for (const auto& instance : entry.instances) {
        if (taken) break;
        std::shared_ptr<PipeServer> server = instance.second.lock();
        if (server && server->Claim(channel)) {
            taken = true;
            break;
        }
    }
    if (!taken) {
        // Its instance stopped listening after the client took it: the
        // client finds the pipe ended, as when a server closes at once.
        channel.reset();
        entry.ClientTurnedAway();
    }
}

// Starts (returning the socket to wait on, or -1) or ends a thread's wait in
// ConnectNamedPipe. While one waits, the acceptor thread leaves the name to it.
int WaitForClients(NameEntry& entry, bool start) {
    Acceptor& a = TheAcceptor();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (entry.owner != OwnPid() || a.pid != OwnPid() || entry.listenFd < 0) return -1;
    if (start) {
        if (entry.waiters++ == 0) epoll_ctl(a.epollFd, EPOLL_CTL_DEL, entry.listenFd, nullptr);
        return entry.listenFd;
    }
    if (entry.waiters > 0 && --entry.waiters == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = entry.serial;
        if (epoll_ctl(a.epollFd, EPOLL_CTL_ADD, entry.listenFd, &ev) != 0) {
            // Only clients that come while no thread waits in ConnectNamedPipe are then left waiting.
        }
    }
    return -1;
}

void TakeClients(NameEntry& entry, PipeServer* preferred, bool preferredWaits, bool settle) {
    // A forked child's copy of its parent's name: the clients are the parent's.
    if (entry.owner != OwnPid()) return;
    Acceptor& a = TheAcceptor();
    Arrival arrival;
    while (NextArrival(entry, arrival)) {
        std::lock_guard<std::mutex> lock(a.mutex);
        AdmitArrival(entry, arrival, preferred, preferredWaits);
        Arrived(entry, true);
    }
    if (!settle) return;
    // A client that another thread took off the socket reaches its instance
    // before this one acts: it may be this one's.
    std::unique_lock<std::mutex> lock(a.mutex);
    ++entry.settling;
    entry.arrived.wait(lock, [&] { return entry.arriving.load() == 0; });
    --entry.settling;
}

// How often the acceptor thread looks for slots taken by clients that died
// before they connected.
constexpr int kReclaimEveryMs = 250;

void AcceptLoop(int epollFd) {
    epoll_event events[16];
    auto lastReclaim = std::chrono::steady_clock::now();
    for (;;) {
        int n = epoll_wait(epollFd, events, 16, kReclaimEveryMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Acceptor& a = TheAcceptor();
        std::vector<std::shared_ptr<NameEntry>> served, waited;
        {
            std::lock_guard<std::mutex> lock(a.mutex);
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: the key is copied out before a
                // reference to it is taken.
                const uint64_t key = events[i].data.u64;
                auto it = a.bySerial.find(key);
                if (it != a.bySerial.end()) waited.push_back(it->second);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReclaim >= std::chrono::milliseconds(kReclaimEveryMs)) {
                lastReclaim = now;
                for (const auto& entry : a.bySerial) served.push_back(entry.second);
            }
        }
        for (const auto& entry : waited) TakeClients(*entry, nullptr);
        waited.clear();
        // Outside the acceptor's lock: a look at another process is no
        // reason to hold up a thread that takes a client. Inside the fork
        // gate, as it uses the heap.
        if (!served.empty()) {
            std::lock_guard<std::mutex> gate(ForkGate());
            for (const auto& entry : served) entry->ReclaimSlots();
            served.clear();
            served.shrink_to_fit();
        }
    }
}

// With the acceptor's mutex held: the acceptor thread of this process (a
// forked child has none of its parent's, nor its names).
bool EnsureAcceptor(Acceptor& a) {
    if (a.pid == OwnPid()) return true;
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return false;
    try {
        StartDetachedThread([epollFd] { AcceptLoop(epollFd); });
    } catch (...) {
        close(epollFd);
        return false;
    }
    a.epollFd = epollFd;
    a.pid = OwnPid();
    a.bySerial.clear();
    a.byFolder.clear();
    return true;
}

// With the acceptor's mutex held: the name as this process serves it, or null.
std::shared_ptr<NameEntry> ServedName(Acceptor& a, const std::string& folder) {
    if (a.pid != OwnPid()) return nullptr;
    auto it = a.byFolder.find(folder);
    return it == a.byFolder.end() ? nullptr : it->second;
}

// With the acceptor's mutex held (and the name's lock): starts serving a
// name in this process. Its socket takes the name's first-server address
// when that is free. Returns null with the error set.
std::shared_ptr<NameEntry> ServeName(Acceptor& a, const PipeRoute& route, const PipeInfo& info,
                                     const std::vector<uint8_t>& descriptor, const PipeSecurityHooks& hooks) {
    if (!EnsureAcceptor(a)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto entry = std::make_shared<NameEntry>();
    entry->folder = route.folder;
    entry->info = info;
    entry->hooks = hooks;
    entry->owner = OwnPid();
    const std::string token = UniqueToken();
    entry->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (entry->listenFd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    // A socket name of its own, never used again: a client that kept this
    // server's file cannot reach a later server by it.
    sockaddr_un address;
    entry->address = kServerPrefix + token;
    socklen_t addressLength = AbstractAddress(entry->address, address);
    if (bind(entry->listenFd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 ||
        listen(entry->listenFd, SOMAXCONN) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The file appears under its final name only once its lock is held, so
    // nobody takes a live name for a dead one.
    entry->file = route.folder + "/" + token;
    const std::string pending = route.folder + "/.new-" + token;
    entry->fileFd = open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (entry->fileFd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Clients of every user map the file and take instances in it.
    fchmod(entry->fileFd, 0666);
    Registration head{};
    memcpy(head.magic, kRegistrationMagic, sizeof head.magic);
    head.ownerPid = static_cast<uint32_t>(OwnPid());
    head.maxInstances = info.maxInstances;
    head.access = info.access;
    head.defaultTimeOut = info.defaultTimeOut;
    head.pipeType = info.pipeType;
    head.descriptorLength = static_cast<uint32_t>(descriptor.size());
    memcpy(head.address, entry->address.data(), std::min(entry->address.size(), sizeof head.address - 1));
    iovec parts[2] = {{&head, sizeof head}, {const_cast<uint8_t*>(descriptor.data()), descriptor.size()}};
    const ssize_t fileSize = static_cast<ssize_t>(sizeof head + descriptor.size());
    void* mapped = MAP_FAILED;
    if (pwritev(entry->fileFd, parts, 2, 0) == fileSize)
        mapped = mmap(nullptr, sizeof(Registration), PROT_READ | PROT_WRITE, MAP_SHARED, entry->fileFd, 0);
    if (mapped == MAP_FAILED) {
        unlink(pending.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    entry->shared = static_cast<Registration*>(mapped);
    if (flock(entry->fileFd, LOCK_EX | LOCK_NB) != 0 || rename(pending.c_str(), entry->file.c_str()) != 0) {
        unlink(pending.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    entry->security = hooks.capture ? hooks.capture(const_cast<uint8_t*>(descriptor.data())) : nullptr;
    entry->serial = a.nextSerial++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = entry->serial;
    if (epoll_ctl(a.epollFd, EPOLL_CTL_ADD, entry->listenFd, &ev) != 0) {
        unlink(entry->file.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    a.bySerial[entry->serial] = entry;
    a.byFolder[entry->folder] = entry;
    return entry;
}

// With the acceptor's mutex held: whether this process may make a further
// instance of a name it serves (0), or the error.
DWORD FurtherInstanceError(const NameEntry& entry, DWORD openMode, const PipeInfo& wanted) {
    if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return ERROR_ACCESS_DENIED;
    // A further instance is created under the first one's descriptor (any
    // descriptor given now is not used), which must grant the right to.
    if (entry.security && entry.hooks.admit) {
        PipePeer self{static_cast<DWORD>(OwnPid()), static_cast<DWORD>(getuid()), static_cast<DWORD>(getgid())};
        if (!entry.hooks.admit(entry.security, self, kFileCreatePipeInstance)) return ERROR_ACCESS_DENIED;
    }
    // What the first instance fixed holds for all of them.
    const PipeInfo& info = entry.info;
    if (info.access != wanted.access || info.pipeType != wanted.pipeType ||
        info.maxInstances != wanted.maxInstances || info.defaultTimeOut != wanted.defaultTimeOut)
        return ERROR_ACCESS_DENIED;
    return 0;
}

// With the acceptor's mutex held: a new listening instance of a served name,
// or null with the error set (a name left without instances is withdrawn).
std::shared_ptr<PipeServer> NewInstance(Acceptor& a, const std::shared_ptr<NameEntry>& entry, DWORD readMode) {
    auto server = std::make_shared<PipeServer>(entry, readMode);
    if (!server->Init()) {
        if (entry->live == 0) WithdrawName(a, entry);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    server->Register(server);
    return server;
}

// A forked child must not inherit locks held by threads that do not exist in it.
std::mutex& ClientCacheMutex();

void EnsureForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(
            [] {
                TheAcceptor().mutex.lock();
                IoMutex().lock();
                HooksMutex().lock();
                ClientCacheMutex().lock();
            },
            [] {
                ++Forks();
                ClientCacheMutex().unlock();
                HooksMutex().unlock();
                IoMutex().unlock();
                TheAcceptor().mutex.unlock();
            },
            [] {
                PendingWaits().clear();
                ClientCacheMutex().unlock();
                HooksMutex().unlock();
                IoMutex().unlock();
                TheAcceptor().mutex.unlock();
            });
    });
}

// ---------------------------------------------------------------------------
// The client end.

class PipeClientEnd : public IoObject {
public:
    PipeClientEnd(std::shared_ptr<Channel> channel, DWORD access, DWORD pipeType, DWORD serverPid)
        : channel_(std::move(channel)), access_(access), pipeType_(pipeType), serverPid_(serverPid) {}

    BOOL Read(void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & kReadRights)) return Fail(ERROR_ACCESS_DENIED);
        return ChannelRead(*channel_, this, buffer, size, done, readMode_ == PIPE_READMODE_MESSAGE);
    }
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & kWriteRights)) return Fail(ERROR_ACCESS_DENIED);
        return ChannelWrite(*channel_, this, buffer, size, done);
    }
    BOOL Flush() override {
        if (!(access_ & kWriteRights)) return Fail(ERROR_ACCESS_DENIED);
        return ChannelFlush(*channel_, this);
    }
    void LastHandleClosed() override { ChannelHandleClosed(*channel_); }

    BOOL SetReadMode(DWORD mode) {
        if (!(access_ & (kWriteRights | kFileWriteAttributes))) return Fail(ERROR_ACCESS_DENIED);
        if (mode == PIPE_READMODE_MESSAGE && pipeType_ != PIPE_TYPE_MESSAGE) return Fail(ERROR_INVALID_PARAMETER);
        readMode_ = mode;
        return TRUE;
    }
    DWORD ServerPid() const { return serverPid_; }

private:
    std::shared_ptr<Channel> channel_;
    const DWORD access_;
    const DWORD pipeType_;
    const DWORD serverPid_;
    std::atomic<DWORD> readMode_{PIPE_READMODE_BYTE};  // clients start in byte read mode
};

enum class Attempt { Accepted, Busy, Denied, Gone };

struct AttemptResult {
    Attempt attempt = Attempt::Gone;
    int fd = -1;
    DWORD pipeType = PIPE_TYPE_BYTE;
    DWORD serverPid = 0;
};

// A serving process's file of a pipe name as a client maps it, with what
// the file says for good: the pipe's settings, the server's socket name and
// its descriptor, captured once for the access checks of every open.
struct MappedServer {
    MappedServer() = default;
    MappedServer(const MappedServer&) = delete;
    MappedServer& operator=(const MappedServer&) = delete;
    ~MappedServer() {
        if (head) munmap(head, size);
        if (security && release) release(security);
    }

    Registration* head = nullptr;
    size_t size = 0;
    PipeInfo info;
    DWORD ownerPid = 0;
    std::string address;
    void* security = nullptr;
    void (*release)(void*) = nullptr;
    bool (*admit)(const void*, const PipePeer&, DWORD) = nullptr;

    // The last access check of this process against the descriptor.
    mutable std::mutex answerMutex;
    mutable bool answered = false;
    mutable DWORD answerAccess = 0, answerUid = 0, answerGid = 0;
    mutable Identity answerWho;
    mutable Attempt answer = Attempt::Denied;
};

// Every file a client of this process has mapped, and per pipe the file of
// the server that took its last client, tried first next time.
struct ClientCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<MappedServer>> byPath;
    std::unordered_map<std::string, std::string> lastByFolder;
};

ClientCache& TheClientCache() {
    static auto* c = new ClientCache;
    return *c;
}

std::mutex& ClientCacheMutex() { return TheClientCache().mutex; }

std::shared_ptr<MappedServer> MapServer(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Registration))
        mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    auto m = std::make_shared<MappedServer>();
    m->head = static_cast<Registration*>(mapped);
    m->size = static_cast<size_t>(st.st_size);
    const Registration& r = *m->head;
    if (memcmp(r.magic, kRegistrationMagic, sizeof r.magic) != 0 ||
        r.descriptorLength > m->size - sizeof(Registration))
        return nullptr;
    m->info = {r.maxInstances, r.access, r.defaultTimeOut, r.pipeType};
    m->ownerPid = r.ownerPid;
    m->address.assign(r.address, strnlen(r.address, sizeof r.address));
    const PipeSecurityHooks hooks = CurrentHooks();
    if (hooks.capture && r.descriptorLength > 0) {
        // A copy: what the capture keeps must not change under it.
        std::vector<uint8_t> descriptor(reinterpret_cast<const uint8_t*>(m->head + 1),
                                        reinterpret_cast<const uint8_t*>(m->head + 1) + r.descriptorLength);
        m->security = hooks.capture(descriptor.data());
        m->release = hooks.release;
    }
    m->admit = hooks.admit;
    return m;
}

std::shared_ptr<MappedServer> CachedServer(const std::string& path) {
    ClientCache& c = TheClientCache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.byPath.find(path);
        if (it != c.byPath.end()) return it->second;
    }
    std::shared_ptr<MappedServer> m = MapServer(path);
    if (!m) return nullptr;
    constexpr size_t kServersKept = 256;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.byPath.size() >= kServersKept) {
        c.byPath.clear();
        c.lastByFolder.clear();
    }
    return c.byPath.emplace(path, m).first->second;
}

void ForgetServer(const std::string& path) {
    ClientCache& c = TheClientCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.byPath.erase(path);
}

std::string LastServerPath(const std::string& folder) {
    ClientCache& c = TheClientCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.lastByFolder.find(folder);
    return it == c.lastByFolder.end() ? std::string() : it->second;
}

void RememberServer(const std::string& folder, const std::string& path) {
    ClientCache& c = TheClientCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lastByFolder[folder] = path;
}

// The caller's access check against the pipe, as the kernel makes it within
// the open. A pipe served by this very process is checked with what its
// server captured.
Attempt CheckAccess(const MappedServer& m, const std::string& folder, DWORD access) {
    if (!DirectionAllows(m.info.access, access)) return Attempt::Denied;
    const PipePeer self{static_cast<DWORD>(OwnPid()), static_cast<DWORD>(getuid()), static_cast<DWORD>(getgid())};
    if (m.ownerPid == self.processId) {
        Acceptor& a = TheAcceptor();
        std::lock_guard<std::mutex> lock(a.mutex);
        std::shared_ptr<NameEntry> entry = ServedName(a, folder);
        if (!entry || entry->address != m.address) return Attempt::Gone;
        if (entry->hooks.admit && !entry->hooks.admit(entry->security, self, access)) return Attempt::Denied;
        return Attempt::Accepted;
    }
    if (!m.admit) return Attempt::Accepted;
    // The same process with the same identity asks the same descriptor the
    // same question on every open: the last answer is kept.
    const Identity who = CurrentIdentity();
    {
        std::lock_guard<std::mutex> lock(m.answerMutex);
        if (m.answered && m.answerAccess == access && m.answerUid == self.userId && m.answerGid == self.groupId &&
            m.answerWho.account == who.account && m.answerWho.elevated == who.elevated && m.answerWho.sid == who.sid &&
            m.answerWho.userName == who.userName)
            return m.answer;
    }
    const Attempt answer = m.admit(m.security, self, access) ? Attempt::Accepted : Attempt::Denied;
    std::lock_guard<std::mutex> lock(m.answerMutex);
    m.answered = true;
    m.answerAccess = access;
    m.answerUid = self.userId;
    m.answerGid = self.groupId;
    m.answerWho = who;
    m.answer = answer;
    return answer;
}

// The exit code of a client told to die once it has taken an instance, or -1.
std::atomic<int>& DieAfterTaking() {
    static std::atomic<int> code{-1};
    return code;
}

// Opens the client end on one serving process: the access check, a listening
// instance taken from the shared count, then the connection, which that
// instance takes up without answering.
AttemptResult TryServer(const MappedServer& m, const std::string& folder, DWORD access) {
    AttemptResult result;
    if (LiveOf(*m.head).load() == 0) return result;  // withdrawn
    result.attempt = CheckAccess(m, folder, access);
    if (result.attempt != Attempt::Accepted) return result;
    const uint64_t stamp = OwnStamp();
    const uint32_t used = std::min(SlotsUsedOf(*m.head).load(), kOfferSlots);
    uint32_t slot = used;
    for (uint32_t i = 0; i < used && slot == used; ++i) {
        uint64_t offered = kSlotOffered;
        if (SlotOf(*m.head, i).compare_exchange_strong(offered, stamp)) slot = i;
    }
    if (slot == used) {
        result.attempt = Attempt::Busy;
        return result;
    }
    if (const int code = DieAfterTaking().exchange(-1); code >= 0) _exit(code);
    // Given back when no connection follows. A server that has died or
    // withdrawn the name never reads the slot again.
    auto giveBack = [&](Attempt why) {
        uint64_t mine = stamp;
        SlotOf(*m.head, slot).compare_exchange_strong(mine, kSlotOffered);
        result.attempt = why;
        return result;
    };
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return giveBack(Attempt::Busy);
    // The socket's name carries the access asked for, which the server
    // checks again, and the slot taken with the stamp written there.
    std::string claim = kClientPrefix;
    AppendHex(claim, access, 8);
    claim += '-';
    AppendHex(claim, slot, 4);
    claim += '-';
    AppendHex(claim, stamp, 16);
    claim += '-';
    claim += UniqueToken();
    sockaddr_un self, server;
    socklen_t selfLength = AbstractAddress(claim, self);
    socklen_t serverLength = AbstractAddress(m.address, server);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), selfLength) != 0) {
        close(fd);
        return giveBack(Attempt::Busy);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), serverLength) != 0) {
        const int error = errno;
        close(fd);
        return giveBack(error == EAGAIN ? Attempt::Busy : Attempt::Gone);
    }
    // The serving process is the one whose file this is: only it accepts on
    // the socket the file names.
    result.attempt = Attempt::Accepted;
    result.fd = fd;
    result.pipeType = m.info.pipeType & PIPE_TYPE_MESSAGE;
    result.serverPid = m.ownerPid;
    return result;
}

// ---------------------------------------------------------------------------
// Thread handles.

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

void pipes::DieAfterTakingInstance(int exitCode) { DieAfterTaking().store(exitCode); }

void SetPipeSecurityHooks(const PipeSecurityHooks& hooks) {
    std::lock_guard<std::mutex> lock(HooksMutex());
    Hooks() = hooks;
}

HANDLE OpenPipeClient(const std::wstring& pipeName, DWORD access) {
    std::wstring key;
    if (!pipeName.empty() && pipeName[0] == L'\\') {
        if (!LocalPipeName(pipeName, key)) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
    } else {
        for (wchar_t c : pipeName) key += ToLowerChar(c);
    }
    if (key.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    EnsureForkHandlers();
    if (access & kMaximumAllowed) access |= kGenericRead | kGenericWrite;
    const PipeRoute route = RouteOf(key);
    const std::string& folder = route.folder;
    auto accepted = [&](const AttemptResult& a) {
        auto channel = std::make_shared<Channel>(a.fd, a.serverPid);
        channel->verdictPending = true;
        channel->scanLeft = sizeof channel->verdict;  // the answer comes before the frames
        return NewHandle(std::make_shared<PipeClientEnd>(channel, access, a.pipeType, a.serverPid));
    };
    // The server that took the last client usually takes this one; the
    // folder names the others (and says whether that server still lives:
    // a busy answer from it is not taken for the name's).
    const std::string last = LastServerPath(folder);
    if (!last.empty()) {
        if (std::shared_ptr<MappedServer> m = CachedServer(last)) {
            AttemptResult a = TryServer(*m, folder, access);
            switch (a.attempt) {
                case Attempt::Accepted:
                    return accepted(a);
                case Attempt::Denied:
                    SetLastError(ERROR_ACCESS_DENIED);
                    return nullptr;
                case Attempt::Busy:
                    break;
                case Attempt::Gone:
                    ForgetServer(last);
                    break;
            }
        }
    }
    bool busy = false;
    for (const std::string& name : InstanceFiles(folder)) {
        std::string path = folder + "/" + name;
        if (!InstanceAlive(path)) {
            unlink(path.c_str());
            ForgetServer(path);
            continue;
        }
        std::shared_ptr<MappedServer> m = CachedServer(path);
        if (!m) continue;
        AttemptResult a = TryServer(*m, folder, access);
        switch (a.attempt) {
            case Attempt::Accepted:
                RememberServer(folder, path);
                return accepted(a);
            case Attempt::Denied:
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            case Attempt::Busy:
                busy = true;
                break;
            case Attempt::Gone:
                ForgetServer(path);
                if (InstanceAlive(path))
                    busy = true;
                else
                    unlink(path.c_str());
                break;
        }
    }
    SetLastError(busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    return nullptr;
}

}  // namespace winsim

using namespace winsim;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD /*outBufferSize*/,
                        DWORD /*inBufferSize*/, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes) {
    // The buffer sizes are advisory on Windows too; the kernel's socket buffers stand in for them.
    std::wstring key;
    if (!name || !LocalPipeName(name, key)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    const DWORD knownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | kFileFlagWriteThrough |
                            kFileFlagOverlapped | kWriteDac | kAccessSystemSecurity;
    const DWORD knownPipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | kPipeNoWait | PIPE_REJECT_REMOTE_CLIENTS;
    if (access == 0 || (openMode & ~knownOpen) || (pipeMode & ~knownPipe) || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES ||
        ((pipeMode & PIPE_READMODE_MESSAGE) && !(pipeMode & PIPE_TYPE_MESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((openMode & kFileFlagOverlapped) || (pipeMode & kPipeNoWait)) {
        // Every pipe here is synchronous and blocking.
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    EnsureForkHandlers();

    const PipeRoute route = RouteOf(key);
    const DWORD readMode = pipeMode & PIPE_READMODE_MESSAGE;
    const PipeInfo wanted{maxInstances, access, defaultTimeOut, pipeMode & PIPE_TYPE_MESSAGE};
    Acceptor& a = TheAcceptor();
    std::shared_ptr<PipeServer> server;
    std::shared_ptr<NameEntry> served;  // publishes its new count once no lock is held
    auto made = [&] {
        if (!server) return INVALID_HANDLE_VALUE;
        served->Publish();
        return NewHandle(server);
    };
    // A further instance of a name this process serves without a limit
    // needs nothing of the machine's folder.
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        std::shared_ptr<NameEntry> entry = ServedName(a, route.folder);
        if (entry && entry->info.maxInstances == PIPE_UNLIMITED_INSTANCES) {
            if (DWORD error = FurtherInstanceError(*entry, openMode, wanted)) {
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
            server = NewInstance(a, entry, readMode);
            served = entry;
        }
    }
    if (server) return made();

    if (!MakeFolders(route.folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Creations of one name are serialised across processes, so that the
    // instance count and the first-instance rule hold.
    int nameLock = open((route.folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (nameLock < 0 || flock(nameLock, LOCK_EX) != 0) {
        if (nameLock >= 0) close(nameLock);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    struct NameLock {
        int fd;
        ~NameLock() { close(fd); }
    } nameLockHeld{nameLock};
    auto fail = [](DWORD code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };

    const std::string& folder = route.folder;
    PipeSecurityHooks hooks = CurrentHooks();
    std::unique_lock<std::mutex> lock(a.mutex);
    std::shared_ptr<NameEntry> entry = ServedName(a, folder);
    InstanceScan scan = ScanInstances(folder);
    PipeInfo info;
    std::vector<uint8_t> descriptor;
    if (entry) {
        if (DWORD error = FurtherInstanceError(*entry, openMode, wanted)) return fail(error);
        info = entry->info;
    } else if (scan.live > 0) {
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return fail(ERROR_ACCESS_DENIED);
        ReadInfo(folder, info);
        // A further instance is created under the first one's descriptor (any
        // descriptor given now is not used), which must grant the right to.
        descriptor = ReadDescriptor(folder);
        if (!descriptor.empty() && hooks.capture && hooks.admit) {
            void* first = hooks.capture(descriptor.data());
            PipePeer self{static_cast<DWORD>(OwnPid()), static_cast<DWORD>(getuid()), static_cast<DWORD>(getgid())};
            bool allowed = !first || hooks.admit(first, self, kFileCreatePipeInstance);
            if (first && hooks.release) hooks.release(first);
            if (!allowed) return fail(ERROR_ACCESS_DENIED);
        }
        // What the first instance fixed holds for all of them.
        if (info.access != wanted.access || info.pipeType != wanted.pipeType ||
            info.maxInstances != wanted.maxInstances || info.defaultTimeOut != wanted.defaultTimeOut)
            return fail(ERROR_ACCESS_DENIED);
    } else {
        descriptor = PipeDescriptorBytes(securityAttributes ? securityAttributes->lpSecurityDescriptor : nullptr);
        if (descriptor.empty()) return fail(ERROR_INVALID_SECURITY_DESCR);
        info = wanted;
        // A server that makes its first instance again (its last one ended
        // before the next was made) usually finds its own files there.
        PipeInfo before;
        const bool sameInfo = ReadInfo(folder, before) && before.maxInstances == info.maxInstances &&
                              before.access == info.access && before.defaultTimeOut == info.defaultTimeOut &&
                              before.pipeType == info.pipeType;
        if ((!sameInfo && !WriteInfo(folder, info)) ||
            (ReadDescriptor(folder) != descriptor &&
             !WritePipeFile(folder + "/.sd", descriptor.data(), descriptor.size())))
            return fail(ERROR_ACCESS_DENIED);
    }
    if (info.maxInstances != PIPE_UNLIMITED_INSTANCES && static_cast<DWORD>(scan.live) >= info.maxInstances)
        return fail(ERROR_PIPE_BUSY);
    if (!entry) entry = ServeName(a, route, info, descriptor, hooks);
    if (!entry) return INVALID_HANDLE_VALUE;
    server = NewInstance(a, entry, readMode);
    served = entry;
    lock.unlock();
    return made();
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    auto server = ObjectAs<PipeServer>(pipe);
    if (!server) return Fail(ObjectOf(pipe) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    return server->Connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto server = ObjectAs<PipeServer>(pipe);
    if (!server) return Fail(ObjectOf(pipe) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return server->Disconnect();
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    std::wstring key;
    if (!name || !LocalPipeName(name, key)) return Fail(ERROR_INVALID_NAME);
    const std::string folder = RouteOf(key).folder;
    if (timeOut == NMPWAIT_USE_DEFAULT_WAIT) {
        PipeInfo info;
        ReadInfo(folder, info);
        timeOut = info.defaultTimeOut == 0 ? kDefaultWaitMs : info.defaultTimeOut;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOut);
    PendingIo io(nullptr);
    // A new instance appears as a file of the folder and a listening one
    // writes its state there, so a watch on the folder ends the wait as soon
    // as one listens. The rescan every 10 ms remains for what no watch sees
    // (an owner that died).
    FolderWatch watch(folder);
    // Counted in with every serving process, so that an instance listening
    // again writes to its file (and wakes the watch); a new file wakes it
    // by appearing.
    struct Counted {
        std::unordered_map<std::string, std::shared_ptr<MappedServer>> files;
        ~Counted() {
            for (const auto& file : files) WaitingOf(*file.second->head).fetch_sub(1);
        }
    } counted;
    for (;;) {
        for (const std::string& name : InstanceFiles(folder)) {
            std::string path = folder + "/" + name;
            if (counted.files.count(path)) continue;
            if (std::shared_ptr<MappedServer> m = CachedServer(path)) {
                WaitingOf(*m->head).fetch_add(1);
                counted.files.emplace(std::move(path), std::move(m));
            }
        }
        InstanceScan scan = ScanInstances(folder);
        if (scan.listening > 0) return TRUE;
        if (scan.live == 0) return Fail(ERROR_FILE_NOT_FOUND);
        int step = 10;
        if (timeOut != NMPWAIT_WAIT_FOREVER) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return Fail(ERROR_SEM_TIMEOUT);
            step = static_cast<int>(std::min<long long>(step, left));
        }
        if (io.Wait(watch.fd(), POLLIN, step) == WaitResult::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
        watch.Drain();
    }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    auto server = std::dynamic_pointer_cast<PipeServer>(object);
    auto client = std::dynamic_pointer_cast<PipeClientEnd>(object);
    if (!server && !client) return Fail(ERROR_INVALID_FUNCTION);
    // Collection settings exist only for remote byte pipes.
    if (maxCollectionCount || collectDataTimeout) return Fail(ERROR_INVALID_PARAMETER);
    if (!mode) return TRUE;
    if (*mode & ~(PIPE_READMODE_MESSAGE | kPipeNoWait)) return Fail(ERROR_INVALID_PARAMETER);
    if (*mode & kPipeNoWait) return Fail(ERROR_NOT_SUPPORTED);
    DWORD readMode = *mode & PIPE_READMODE_MESSAGE;
    return server ? server->SetReadMode(readMode) : client->SetReadMode(readMode);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!clientProcessId) return Fail(ERROR_INVALID_PARAMETER);
    if (auto server = std::dynamic_pointer_cast<PipeServer>(object)) return server->ClientProcessId(clientProcessId);
    if (std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        *clientProcessId = GetCurrentProcessId();
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* clientSessionId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!clientSessionId) return Fail(ERROR_INVALID_PARAMETER);
    ULONG pid = 0;
    if (auto server = std::dynamic_pointer_cast<PipeServer>(object)) {
        if (!server->ClientProcessId(&pid)) return FALSE;
    } else if (std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        pid = GetCurrentProcessId();
    } else {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    // Windows records it with the connection; here it is read from the client
    // process, needing no access to it. One that has gone has none to tell.
    MachineProcess client;
    if (!ReadMachineProcess(static_cast<pid_t>(pid), client)) return Fail(ERROR_PIPE_NOT_CONNECTED);
    *clientSessionId = client.session;
    return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    auto server = std::dynamic_pointer_cast<PipeServer>(ObjectOf(pipe));
    if (!server) return Fail(ERROR_INVALID_HANDLE);
    ULONG pid = 0;
    DWORD uid = 0;
    if (!server->ClientProcessId(&pid, &uid)) return FALSE;
    if (!ImpersonatePipeClient(pid, uid)) return Fail(ERROR_CANNOT_IMPERSONATE);
    return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!serverProcessId) return Fail(ERROR_INVALID_PARAMETER);
    if (auto client = std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        *serverProcessId = client->ServerPid();
        return TRUE;
    }
    if (std::dynamic_pointer_cast<PipeServer>(object)) {
        *serverProcessId = GetCurrentProcessId();
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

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
