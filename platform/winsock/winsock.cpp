// Winsock over the BSD sockets of bsd_sockets.cpp: the argument checks and
// error reporting of Windows, the datagram work on the other side.
#include <atomic>
#include <cstring>

#include "platform/base/win_errors.h"
#include "platform/winsock/bsd_sockets.h"
#include "platform/winsock/win_winsock.h"

namespace {

// Successful starts not yet matched by a cleanup; the socket calls work only while it is above
// zero.
std::atomic<int> g_started{0};

bool Started() {
    if (g_started.load() > 0) return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

// Turns a result of the BSD side into a Winsock return value: -10038 sets the last error to 10038
// and gives SOCKET_ERROR, while zero or a byte count passes through.
int Result(long r) {
    if (r < 0) {
        SetLastError(static_cast<DWORD>(-r));
        return SOCKET_ERROR;
    }
    return static_cast<int>(r);
}

// Checks a caller's address and takes it apart. Both outputs stay in network byte order, as the
// BSD side expects, and are left unset on failure. The copy avoids relying on the alignment of the
// caller's pointer.
bool Ipv4(const SOCKADDR* address, int length, uint32_t& ip, uint16_t& port) {
    if (!address || length < static_cast<int>(sizeof(SOCKADDR_IN))) {
        SetLastError(WSAEFAULT);
        return false;
    }
    SOCKADDR_IN in;
    std::memcpy(&in, address, sizeof in);
    if (in.sin_family != AF_INET) {
        SetLastError(WSAEAFNOSUPPORT);
        return false;
    }
    ip = in.sin_addr.S_un.S_addr;
    port = in.sin_port;
    return true;
}

}  // namespace

// Errors are returned directly and not through the last error. A refused call leaves the start
// count alone, so it needs no cleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    BYTE major = static_cast<BYTE>(versionRequested & 0xff), minor = static_cast<BYTE>(versionRequested >> 8);
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    if (major < 2) {
        data->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // The low byte is the major version. A request for 2.1 is granted as 2.1, while 2.5 or 3.0
    // gets 2.2, the highest offered.
    data->wVersion = (major == 2 && minor < 2) ? versionRequested : MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_started;
    return 0;
}

int WSACleanup() {
    int current = g_started.load();
    // A failed exchange reloads the current count, so concurrent cleanups cannot take it below
    // zero. With a count of 1 and two callers, one moves it to 0 and the other sees 0 and fails.
    while (current > 0 && !g_started.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) return INVALID_SOCKET;
    if (af != AF_INET) {
        SetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_DGRAM) {
        SetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_UDP) {
        SetLastError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    long r = winsim::bsd::Open();
    // Result would narrow the handle to int, so the error is set here instead.
    if (r < 0) {
        SetLastError(static_cast<DWORD>(-r));
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(r);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!Started()) return SOCKET_ERROR;
    if (!optval || optlen < 1) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET) {
        SetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    // These numbers are the ones SetFlag understands, not socket option constants.
    int option;
    if (optname == SO_BROADCAST) option = 0;
    else if (optname == SO_REUSEADDR) option = 1;
    else if (optname == SO_RCVBUF) option = 2;
    else {
        SetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    // A BOOL or DWORD; a single byte counts as a boolean, as Windows allows.
    int value = 0;
    // Lengths of 2 or 3 also use just the first byte; beyond 4, the extra bytes are ignored.
    if (optlen >= 4) std::memcpy(&value, optval, 4);
    else value = static_cast<unsigned char>(optval[0]);
    // A boolean option is reduced to 0 or 1, so a DWORD of 256 counts as on. The receive buffer
    // size goes through unchanged.
    return Result(winsim::bsd::SetFlag(s, option, option == 2 ? value : (value != 0)));
}

int bind(SOCKET s, const SOCKADDR* name, int namelen) {
    if (!Started()) return SOCKET_ERROR;
    uint32_t ip;
    uint16_t port;
    if (!Ipv4(name, namelen, ip, port)) return SOCKET_ERROR;
    return Result(winsim::bsd::Bind(s, ip, port));
}

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen) {
    if (!Started()) return SOCKET_ERROR;
    // A null buffer is accepted with length 0, which sends an empty datagram.
    if (len < 0 || (len > 0 && !buf)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (flags != 0) {
        SetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    uint32_t ip;
    uint16_t port;
    // Tested ahead of Ipv4, which would report a null address as WSAEFAULT.
    if (!to) {
        SetLastError(WSAEDESTADDRREQ);
        return SOCKET_ERROR;
    }
    if (!Ipv4(to, tolen, ip, port)) return SOCKET_ERROR;
    return Result(winsim::bsd::SendTo(s, buf, static_cast<size_t>(len), ip, port));
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen) {
    if (!Started()) return SOCKET_ERROR;
    // The sender's address is optional, but a caller who wants it must also pass a length with
    // room for a whole SOCKADDR_IN. Without it, the length pointer is ignored.
    if (len < 0 || (len > 0 && !buf) || (from && (!fromlen || *fromlen < static_cast<int>(sizeof(SOCKADDR_IN))))) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (flags != 0) {
        SetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    bool truncated = false;
    long r = winsim::bsd::ReceiveFrom(s, buf, static_cast<size_t>(len), ip, port, truncated);
    // On failure the caller's address and length stay as they were.
    if (r < 0) return Result(r);
    // Filled in before the truncation check, so a caller who gets WSAEMSGSIZE still learns who
    // sent the datagram.
    if (from) {
        SOCKADDR_IN in;
        std::memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = port;
        in.sin_addr.S_un.S_addr = ip;
        std::memcpy(from, &in, sizeof in);
        *fromlen = sizeof in;
    }
    // Here r is the datagram's full length, for example 3000 for a 2048-byte buffer, so it must
    // not be returned as a count of bytes stored.
    if (truncated) {
        SetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(r);
}

// Closing a handle a second time fails with WSAENOTSOCK, as its table entry is gone.
int closesocket(SOCKET s) {
    if (!Started()) return SOCKET_ERROR;
    return Result(winsim::bsd::Close(s));
}

// One swap serves both directions, since reversing the bytes twice restores the value. These four
// work without a start.
USHORT htons(USHORT value) { return winsim::bsd::Swap16(value); }
USHORT ntohs(USHORT value) { return winsim::bsd::Swap16(value); }
ULONG htonl(ULONG value) { return winsim::bsd::Swap32(value); }
ULONG ntohl(ULONG value) { return winsim::bsd::Swap32(value); }
