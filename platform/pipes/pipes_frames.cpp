// A connection between a client end and a server instance: the frames a
// write makes, and reading, writing and flushing them.
#include "platform/pipes/pipes_internal.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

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

}  // namespace

std::atomic<uint64_t>& Forks() {
    static std::atomic<uint64_t> forks{0};
    return forks;
}

void ChannelHandleClosed(Channel& c) {
    c.handleClosed = true;
    if (c.users.load() > 0 || Forks().load() != c.forksBefore) shutdown(c.fd, SHUT_RDWR);
}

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

}  // namespace winsim::pipes
