// The datagram work of Winsock on Linux sockets. Every Windows SOCKET is a
// handle into a table; the Linux descriptor closes only when the last call
// using it has returned, so a closed socket's number can never reach a newly
// opened one while another thread still waits on it. A receive waits on the
// socket and on the handle's close event, which closesocket signals.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/winsock/bsd_sockets.h"

namespace winsim::bsd {
namespace {

// Winsock's numbers for the errors a datagram socket meets.
long WsaError(int error) {
    switch (error) {
        case EINTR: return 10004;
        case EACCES:
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE:
        case ENFILE: return 10024;
        case EAGAIN: return 10035;
        case EBADF:
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case EOPNOTSUPP: return 10045;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        // Windows reports an ICMP "port unreachable" on a datagram socket as
        // a reset connection.
        case ECONNREFUSED:
        case ECONNRESET: return 10054;
        case ENOBUFS:
        case ENOMEM: return 10055;
        case EHOSTUNREACH: return 10065;
        default: return 10022;
    }
}

constexpr long kNotSocket = 10038;
constexpr long kInterrupted = 10004;

struct Sock {
    int fd = -1;
    int closeEvent = -1;
    std::atomic<bool> closed{false};
    ~Sock() {
        if (fd >= 0) ::close(fd);
        if (closeEvent >= 0) ::close(closeEvent);
    }
};

std::mutex& TableMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<uintptr_t, std::shared_ptr<Sock>>& Table() {
    static auto* t = new std::map<uintptr_t, std::shared_ptr<Sock>>;
    return *t;
}
std::atomic<uintptr_t> g_next{0x1000};

std::shared_ptr<Sock> Find(uintptr_t handle) {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto it = Table().find(handle);
    return it == Table().end() ? nullptr : it->second;
}

// Reads the socket's queued ICMP errors (and its pending error) and gives
// the first; 0 when there was none.
int TakeErrors(int fd) {
    int first = 0;
    while (true) {
        char control[512];
        char spare[64];
        iovec io{spare, sizeof spare};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR && !first) {
                auto* e = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
                first = static_cast<int>(e->ee_errno);
            }
        }
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending && !first) first = pending;
    return first;
}

sockaddr_in Address(uint32_t address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    in.sin_addr.s_addr = address;
    return in;
}

}  // namespace

long Open() {
    auto s = std::make_shared<Sock>();
    s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s->fd < 0) return -WsaError(errno);
    s->closeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->closeEvent < 0) return -WsaError(errno);
    // Windows tells a datagram socket that its last destination had no
    // listener; Linux does so only when asked for the ICMP errors.
    int on = 1;
    ::setsockopt(s->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    uintptr_t handle = g_next.fetch_add(4);
    std::lock_guard<std::mutex> lock(TableMutex());
    Table()[handle] = std::move(s);
    return static_cast<long>(handle);
}

long Close(uintptr_t handle) {
    std::shared_ptr<Sock> s;
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Table().find(handle);
        if (it == Table().end()) return -kNotSocket;
        s = std::move(it->second);
        Table().erase(it);
    }
    s->closed = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(s->closeEvent, &one, sizeof one);
    (void)ignored;
    return 0;
}

long SetFlag(uintptr_t handle, int option, int value) {
    auto s = Find(handle);
    if (!s) return -kNotSocket;
    int name = option == 0 ? SO_BROADCAST : option == 1 ? SO_REUSEADDR : SO_RCVBUF;
    if (::setsockopt(s->fd, SOL_SOCKET, name, &value, sizeof value) != 0) return -WsaError(errno);
    return 0;
}

long Bind(uintptr_t handle, uint32_t address, uint16_t port) {
    auto s = Find(handle);
    if (!s) return -kNotSocket;
    sockaddr_in in = Address(address, port);
    if (::bind(s->fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return -WsaError(errno);
    return 0;
}

long SendTo(uintptr_t handle, const void* data, size_t size, uint32_t address, uint16_t port) {
    auto s = Find(handle);
    if (!s) return -kNotSocket;
    sockaddr_in in = Address(address, port);
    ssize_t n;
    do {
        n = ::sendto(s->fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -WsaError(errno);
    return static_cast<long>(n);
}

long ReceiveFrom(uintptr_t handle, void* data, size_t size, uint32_t& address, uint16_t& port, bool& truncated) {
    auto s = Find(handle);
    if (!s) return -kNotSocket;
    char spare;
    if (size == 0) data = &spare;
    while (true) {
        if (s->closed) return -kInterrupted;
        pollfd waits[2] = {{s->fd, POLLIN, 0}, {s->closeEvent, POLLIN, 0}};
        int r = ::poll(waits, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -WsaError(errno);
        }
        if (s->closed || (waits[1].revents & POLLIN)) return -kInterrupted;
        if (waits[0].revents & POLLERR) {
            if (int error = TakeErrors(s->fd)) return -WsaError(error);
        }
        sockaddr_in in{};
        socklen_t length = sizeof in;
        // MSG_TRUNC gives the datagram's real length, so a cut is reported
        // rather than passed on as a shorter datagram.
        ssize_t n = ::recvfrom(s->fd, data, size, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&in),
                               &length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            int error = errno;
            TakeErrors(s->fd);
            return -WsaError(error);
        }
        address = in.sin_addr.s_addr;
        port = in.sin_port;
        truncated = static_cast<size_t>(n) > size;
        return static_cast<long>(n);
    }
}

uint16_t Swap16(uint16_t value) { return htons(value); }
uint32_t Swap32(uint32_t value) { return htonl(value); }

}  // namespace winsim::bsd
