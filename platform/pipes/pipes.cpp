// Named pipes over Unix domain sockets.
//
// Every pipe instance is a listening socket in the abstract namespace, and a
// file "<machine>/machine/pipes/<sha-256 of the lower-case name>/<token>"
// announces it to every process of the machine: the owner holds an exclusive
// flock on the file for the instance's life (so a crashed owner is noticed)
// and keeps the instance's state in its first byte ('L' listening, 'C'
// connected, 'D' disconnected). A per-process acceptor thread accepts
// connections on all instances, so a client can open a fresh instance before
// the server calls ConnectNamedPipe, as on Windows. It answers each client
// with two bytes: 'A' (accepted; then the pipe type), 'B' (busy) or 'D'
// (denied). The client binds its socket to an abstract name that carries the
// access it asked for, which the acceptor checks against the pipe's direction
// and security.
//
// On a connection every WriteFile is one frame: a kind byte ('M' message,
// 'D' the server disconnected) and a 32-bit little-endian length, then the
// bytes. A reader keeps its place inside a frame, so a short buffer takes
// part of a message and the next read continues it.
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
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/files/file_object.h"
#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/pipes/win_pipes.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"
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

constexpr int kAcceptReplyTimeoutMs = 5000;
constexpr DWORD kDefaultWaitMs = 50;  // a server's default time-out of 0

const char kServerPrefix[] = "winsim-pipe-";
const char kClientPrefix[] = "winsim-pipe-client-";

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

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

enum class WaitResult { Ready, TimedOut, Cancelled };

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

    // Waits for `events` on `fd` (none when fd < 0) for at most timeoutMs
    // (-1: no limit).
    WaitResult Wait(int fd, short events, int timeoutMs) {
        if (!registered_) {
            record_ = {GetCurrentThreadId(), ThreadWakeFd(), object_, false};
            std::lock_guard<std::mutex> lock(IoMutex());
            PendingWaits().push_back(&record_);
            registered_ = true;
        }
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
            pollfd p[2] = {{fd, events, 0}, {record_.wakeFd, POLLIN, 0}};
            int r = poll(p, 2, left);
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

private:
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

struct Channel {
    Channel(int socket, DWORD pid) : fd(socket), peerPid(pid) {}
    ~Channel() {
        close(fd);
        if (disconnectFd >= 0) close(disconnectFd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const int fd;
    const DWORD peerPid;
    // An eventfd shared by the two ends of one connection: the server's
    // DisconnectNamedPipe signals it, and the client then drops what it had
    // not read yet, as Windows discards a disconnected pipe's data.
    int disconnectFd = -1;
    bool serverSide = false;

    std::mutex readMutex;  // guards the reader's place below
    unsigned char header[kFrameHeader] = {};
    size_t headerGot = 0;
    bool inMessage = false;
    uint32_t left = 0;  // bytes of the current message not yet received
    // The start of the current message, taken by a read that was cancelled:
    // a cancelled read takes nothing, so the next read begins with these.
    std::string stash;
    bool peerDisconnected = false;

    std::mutex writeMutex;  // one frame at a time
    bool writeBroken = false;

    std::atomic<bool> locallyDisconnected{false};
};

// Whether the server has disconnected this client end.
bool DisconnectedByServer(Channel& c) {
    if (c.serverSide || c.disconnectFd < 0) return false;
    pollfd p = {c.disconnectFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

DWORD EndError(Channel& c) {
    if (DisconnectedByServer(c)) c.peerDisconnected = true;
    return (c.locallyDisconnected || c.peerDisconnected) ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

enum class IoStatus { Ok, Eof, Cancelled, WouldBlock };
// How much a receive waits for: all it wants, anything at all, or only what
// is there already (never waiting).
enum class Amount { All, Any, Available };

IoStatus RecvExact(Channel& c, PendingIo& io, unsigned char* dst, size_t want, size_t& got,
                   Amount amount = Amount::All) {
    while (got < want) {
        ssize_t r = recv(c.fd, dst + got, want - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return IoStatus::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (amount == Amount::Any && got > 0) return IoStatus::Ok;
            if (amount == Amount::Available) return IoStatus::WouldBlock;
            if (io.Wait(c.fd, POLLIN, -1) == WaitResult::Cancelled) return IoStatus::Cancelled;
            continue;
        }
        return IoStatus::Eof;  // reset by the other end
    }
    return IoStatus::Ok;
}

// In message read mode a read takes one message (ERROR_MORE_DATA while some
// of it is left); in byte read mode it takes whatever has arrived, running
// queued messages together.
BOOL ChannelRead(Channel& c, const KObject* owner, void* buffer, DWORD size, DWORD* done, bool messageMode) {
    *done = 0;
    std::lock_guard<std::mutex> lock(c.readMutex);
    if (c.locallyDisconnected || c.peerDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (DisconnectedByServer(c)) {
        c.peerDisconnected = true;
        c.stash.clear();
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    }
    PendingIo io(owner);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    for (;;) {
        if (!c.inMessage) {
            // Only the first message of a read is waited for.
            IoStatus s = RecvExact(c, io, c.header, kFrameHeader, c.headerGot, total > 0 ? Amount::Available : Amount::All);
            if (s == IoStatus::WouldBlock) break;
            if (s == IoStatus::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
            if (s == IoStatus::Eof) {
                if (total > 0) break;
                return Fail(EndError(c));
            }
            c.headerGot = 0;
            uint32_t length = static_cast<uint32_t>(c.header[1]) | (static_cast<uint32_t>(c.header[2]) << 8) |
                              (static_cast<uint32_t>(c.header[3]) << 16) | (static_cast<uint32_t>(c.header[4]) << 24);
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
        c.left -= static_cast<uint32_t>(got);
        total += got;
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
    std::lock_guard<std::mutex> lock(c.writeMutex);
    if (c.locallyDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (c.writeBroken) return Fail(ERROR_NO_DATA);
    unsigned char header[kFrameHeader] = {kFrameMessage, static_cast<unsigned char>(size),
                                          static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size >> 16),
                                          static_cast<unsigned char>(size >> 24)};
    const size_t total = kFrameHeader + size;
    size_t sent = 0;
    PendingIo io(owner);
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < kFrameHeader) {
            iov[count++] = {header + sent, kFrameHeader - sent};
            if (size > 0) iov[count++] = {const_cast<void*>(data), size};
        } else {
            iov[count++] = {const_cast<char*>(static_cast<const char*>(data)) + (sent - kFrameHeader), total - sent};
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t r = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    return TRUE;
}

// Waits until the other end has read everything written (or has gone).
BOOL ChannelFlush(Channel& c, const KObject* owner) {
    PendingIo io(owner);
    for (;;) {
        if (c.locallyDisconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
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

// "\\.\pipe\<name>" -> the lower-case name.
bool LocalPipeName(const std::wstring& text, std::wstring& key) {
    static const wchar_t kPrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    if (text.size() <= prefixLength || Utf16Units(text) > 256) return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (ToLowerChar(text[i]) != kPrefix[i]) return false;
    key.clear();
    for (size_t i = prefixLength; i < text.size(); ++i) key += ToLowerChar(text[i]);
    return true;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string PipeFolder(const std::wstring& key) { return StatePath("pipes/" + Sha256Hex(Narrow(key))); }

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

uint64_t RandomBits() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<uintptr_t>(&value);
    return value;
}

std::string UniqueToken() {
    static std::atomic<uint64_t> counter{0};
    char text[80];
    snprintf(text, sizeof text, "%d-%llu-%016llx", static_cast<int>(getpid()),
             static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(RandomBits()));
    return text;
}

// The access a client asked for, carried in the name its socket is bound to.
DWORD ClientAccessOf(const sockaddr_un& address, socklen_t length) {
    const size_t prefix = sizeof kClientPrefix - 1;
    size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength < 1 + prefix + 8 || address.sun_path[0] != '\0') return 0;
    if (memcmp(address.sun_path + 1, kClientPrefix, prefix) != 0) return 0;
    std::string hex(address.sun_path + 1 + prefix, 8);
    return static_cast<DWORD>(strtoul(hex.c_str(), nullptr, 16));
}

bool InstanceAlive(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return alive;
}

char InstanceState(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char state = 0;
    if (pread(fd, &state, 1, 0) != 1) state = 0;
    close(fd);
    return state;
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
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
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

// Live instances of a pipe; files of instances whose owner died are removed.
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
        ++scan.live;
        if (InstanceState(path) == 'L') ++scan.listening;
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
// The server end: one instance of a pipe.

class PipeServer;

struct Acceptor {
    std::mutex mutex;
    int epollFd = -1;
    pid_t pid = 0;
    uint64_t nextSerial = 1;
    std::unordered_map<uint64_t, std::weak_ptr<PipeServer>> instances;
};

Acceptor& TheAcceptor() {
    static auto* a = new Acceptor;
    return *a;
}

void AcceptLoop(int epollFd);

class PipeServer : public IoObject {
public:
    enum class State { Listening, Connected, Disconnected, Closed };

    PipeServer(DWORD access, DWORD pipeType, DWORD readMode, int listenFd, int fileFd, std::string file,
               void* security, PipeSecurityHooks hooks)
        : access_(access), pipeType_(pipeType), readMode_(readMode), listenFd_(listenFd), fileFd_(fileFd),
          file_(std::move(file)), security_(security), hooks_(hooks) {}

    ~PipeServer() override {
        Release();
        if (wakeFd_ >= 0) close(wakeFd_);
        if (security_ && hooks_.release) hooks_.release(security_);
    }

    bool Init() { return wakeFd_ >= 0; }
    void SetSerial(uint64_t serial) {
        std::lock_guard<std::mutex> lock(mutex_);
        serial_ = serial;
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & PIPE_ACCESS_INBOUND)) return Fail(ERROR_ACCESS_DENIED);
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelRead(*c, this, buffer, size, done, readMode_ == PIPE_READMODE_MESSAGE);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelWrite(*c, this, buffer, size, done);
    }

    BOOL Flush() override {
        if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
        auto c = ConnectedChannel();
        if (!c) return FALSE;
        return ChannelFlush(*c, this);
    }

    void LastHandleClosed() override {
        std::shared_ptr<Channel> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::Closed;
            c = std::move(channel_);
        }
        Release();
        Signal(wakeFd_);
        if (c) shutdown(c->fd, SHUT_RDWR);
    }

    BOOL Connect() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == State::Closed) return Fail(ERROR_INVALID_HANDLE);
        if (state_ == State::Connected) {
            // A client came before this call, or is still connected from the last one.
            return Fail(PeerHungUp(channel_->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        }
        if (state_ == State::Disconnected) SetState(State::Listening);
        PendingIo io(this);
        for (;;) {
            if (state_ == State::Connected) return TRUE;
            if (state_ == State::Closed) return Fail(ERROR_INVALID_HANDLE);
            if (state_ == State::Disconnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
            lock.unlock();
            WaitResult r = io.Wait(wakeFd_, POLLIN, -1);
            lock.lock();
            Drain(wakeFd_);
            if (state_ != State::Connected && r == WaitResult::Cancelled) return Fail(ERROR_OPERATION_ABORTED);
        }
    }

    BOOL Disconnect() {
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
        c->locallyDisconnected = true;
        // What the client has not read yet is gone with the connection.
        if (c->disconnectFd >= 0) Signal(c->disconnectFd);
        // Tell the client it was disconnected rather than abandoned, unless a
        // writer is stuck mid-message (the client then sees a broken pipe).
        if (c->writeMutex.try_lock()) {
            if (!c->writeBroken) {
                unsigned char frame[kFrameHeader] = {kFrameDisconnect, 0, 0, 0, 0};
                if (send(c->fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    // The client has gone already.
                }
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

    BOOL ClientProcessId(ULONG* pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Connected || !channel_) return Fail(ERROR_PIPE_NOT_CONNECTED);
        *pid = channel_->peerPid;
        return TRUE;
    }

    // Called on the acceptor thread when clients are waiting in the backlog.
    void AcceptPending() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listenFd_ < 0) return;
        for (;;) {
            sockaddr_un peerAddress{};
            socklen_t length = sizeof peerAddress;
            int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peerAddress), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            DWORD wanted = ClientAccessOf(peerAddress, length);
            ucred cred{};
            socklen_t credLength = sizeof cred;
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength);
            PipePeer peer{static_cast<DWORD>(cred.pid), static_cast<DWORD>(cred.uid), static_cast<DWORD>(cred.gid)};
            unsigned char verdict = 'A';
            if (!DirectionAllows(access_, wanted) || (hooks_.admit && !hooks_.admit(security_, peer, wanted)))
                verdict = 'D';
            else if (state_ != State::Listening)
                verdict = 'B';
            int disconnectFd = -1;
            if (verdict == 'A') {
                disconnectFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                // Taken before the client hears of it, so that it never sees the instance free.
                channel_ = std::make_shared<Channel>(fd, peer.processId);
                channel_->disconnectFd = disconnectFd;
                channel_->serverSide = true;
                SetState(State::Connected);
                Signal(wakeFd_);
            }
            unsigned char reply[2] = {verdict, static_cast<unsigned char>(pipeType_)};
            // The accepted client gets the connection's disconnect signal with the reply.
            iovec iov = {reply, sizeof reply};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            if (disconnectFd >= 0) {
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                cmsghdr* cm = CMSG_FIRSTHDR(&m);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(cm), &disconnectFd, sizeof(int));
            }
            if (sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // A client that left at once still counts as connected, as on Windows.
            }
            if (verdict != 'A') close(fd);
        }
    }

private:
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

    // With mutex_ held (or before the object is shared).
    void SetState(State s) {
        state_ = s;
        char byte = s == State::Listening ? 'L' : s == State::Connected ? 'C' : 'D';
        if (fileFd_ >= 0 && pwrite(fileFd_, &byte, 1, 0) != 1) {
            // Other processes then see a stale state; the instance itself works on.
        }
    }

    // Withdraws the instance from the machine: no new client can reach it.
    void Release() {
        int listenFd, fileFd;
        uint64_t serial;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listenFd = listenFd_;
            fileFd = fileFd_;
            serial = serial_;
            listenFd_ = -1;
            fileFd_ = -1;
        }
        if (listenFd >= 0) {
            Acceptor& a = TheAcceptor();
            {
                std::lock_guard<std::mutex> lock(a.mutex);
                a.instances.erase(serial);
                if (a.pid == getpid()) epoll_ctl(a.epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            }
            close(listenFd);
        }
        if (fileFd >= 0) {
            unlink(file_.c_str());
            close(fileFd);
        }
    }

    const DWORD access_;
    const DWORD pipeType_;
    std::atomic<DWORD> readMode_;
    std::mutex mutex_;
    State state_ = State::Listening;
    std::shared_ptr<Channel> channel_;
    int listenFd_;
    int fileFd_;
    const std::string file_;
    int wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t serial_ = 0;
    void* security_;
    const PipeSecurityHooks hooks_;
};

void AcceptLoop(int epollFd) {
    epoll_event events[16];
    for (;;) {
        int n = epoll_wait(epollFd, events, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<PipeServer> server;
            {
                Acceptor& a = TheAcceptor();
                std::lock_guard<std::mutex> lock(a.mutex);
                // epoll_event is packed: the key is copied out before a
                // reference to it is taken.
                const uint64_t key = events[i].data.u64;
                auto it = a.instances.find(key);
                if (it != a.instances.end()) server = it->second.lock();
            }
            if (server) server->AcceptPending();
        }
    }
}

bool RegisterInstance(const std::shared_ptr<PipeServer>& server, int listenFd) {
    Acceptor& a = TheAcceptor();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.pid != getpid()) {
        // First instance of this process (or of a forked child, which has no acceptor thread).
        int epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) return false;
        try {
            std::thread(AcceptLoop, epollFd).detach();
        } catch (...) {
            close(epollFd);
            return false;
        }
        a.epollFd = epollFd;
        a.pid = getpid();
        a.instances.clear();
    }
    uint64_t serial = a.nextSerial++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = serial;
    if (epoll_ctl(a.epollFd, EPOLL_CTL_ADD, listenFd, &ev) != 0) return false;
    a.instances[serial] = server;
    server->SetSerial(serial);
    return true;
}

// A forked child must not inherit locks held by threads that do not exist in it.
void EnsureForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(
            [] {
                TheAcceptor().mutex.lock();
                IoMutex().lock();
                HooksMutex().lock();
            },
            [] {
                HooksMutex().unlock();
                IoMutex().unlock();
                TheAcceptor().mutex.unlock();
            },
            [] {
                PendingWaits().clear();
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
    void LastHandleClosed() override { shutdown(channel_->fd, SHUT_RDWR); }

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
    int disconnectFd = -1;
};

AttemptResult TryInstance(const std::string& token, DWORD access) {
    AttemptResult result;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return result;
    char accessHex[16];
    snprintf(accessHex, sizeof accessHex, "%08x-", static_cast<unsigned>(access));
    sockaddr_un self, server;
    socklen_t selfLength = AbstractAddress(kClientPrefix + std::string(accessHex) + UniqueToken(), self);
    socklen_t serverLength = AbstractAddress(kServerPrefix + token, server);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), selfLength) != 0) {
        close(fd);
        return result;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), serverLength) != 0) {
        result.attempt = errno == EAGAIN ? Attempt::Busy : Attempt::Gone;
        close(fd);
        return result;
    }
    unsigned char reply[2];
    size_t got = 0;
    int disconnectFd = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptReplyTimeoutMs);
    while (got < sizeof reply) {
        iovec iov = {reply + got, sizeof reply - got};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t r = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        for (cmsghdr* cm = r > 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && disconnectFd < 0)
                memcpy(&disconnectFd, CMSG_DATA(cm), sizeof(int));
        }
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.attempt = Attempt::Busy;  // the server does not answer
            close(fd);
            if (disconnectFd >= 0) close(disconnectFd);
            return result;
        }
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    if (got < sizeof reply) {
        close(fd);
        if (disconnectFd >= 0) close(disconnectFd);
        return result;
    }
    if (reply[0] != 'A') {
        result.attempt = reply[0] == 'D' ? Attempt::Denied : Attempt::Busy;
        close(fd);
        if (disconnectFd >= 0) close(disconnectFd);
        return result;
    }
    ucred cred{};
    socklen_t credLength = sizeof cred;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength);
    result.attempt = Attempt::Accepted;
    result.fd = fd;
    result.disconnectFd = disconnectFd;
    result.pipeType = reply[1] & PIPE_TYPE_MESSAGE;
    result.serverPid = static_cast<DWORD>(cred.pid);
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
    const std::string folder = PipeFolder(key);
    bool busy = false;
    for (const std::string& name : InstanceFiles(folder)) {
        std::string path = folder + "/" + name;
        if (InstanceState(path) != 'L') {
            if (InstanceAlive(path))
                busy = true;
            else
                unlink(path.c_str());
            continue;
        }
        AttemptResult a = TryInstance(name, access);
        switch (a.attempt) {
            case Attempt::Accepted: {
                auto channel = std::make_shared<Channel>(a.fd, a.serverPid);
                channel->disconnectFd = a.disconnectFd;
                return NewHandle(std::make_shared<PipeClientEnd>(channel, access, a.pipeType, a.serverPid));
            }
            case Attempt::Denied:
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            case Attempt::Busy:
                busy = true;
                break;
            case Attempt::Gone:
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

    const std::string folder = PipeFolder(key);
    if (!MakeFolders(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Creations of one name are serialised across processes, so that the
    // instance count and the first-instance rule hold.
    int nameLock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (nameLock < 0 || flock(nameLock, LOCK_EX) != 0) {
        if (nameLock >= 0) close(nameLock);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto fail = [&](DWORD code, int fd1 = -1, int fd2 = -1) {
        if (fd1 >= 0) close(fd1);
        if (fd2 >= 0) close(fd2);
        close(nameLock);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };

    const DWORD pipeType = pipeMode & PIPE_TYPE_MESSAGE;
    PipeSecurityHooks hooks = CurrentHooks();
    InstanceScan scan = ScanInstances(folder);
    PipeInfo info;
    std::vector<uint8_t> descriptor;
    if (scan.live > 0) {
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return fail(ERROR_ACCESS_DENIED);
        ReadInfo(folder, info);
        // A further instance is created under the first one's descriptor (any
        // descriptor given now is not used), which must grant the right to.
        descriptor = ReadDescriptor(folder);
        if (!descriptor.empty() && hooks.capture && hooks.admit) {
            void* first = hooks.capture(descriptor.data());
            PipePeer self{static_cast<DWORD>(getpid()), static_cast<DWORD>(getuid()), static_cast<DWORD>(getgid())};
            bool allowed = !first || hooks.admit(first, self, kFileCreatePipeInstance);
            if (first && hooks.release) hooks.release(first);
            if (!allowed) return fail(ERROR_ACCESS_DENIED);
        }
        // What the first instance fixed holds for all of them.
        if (info.access != access || info.pipeType != pipeType || info.maxInstances != maxInstances ||
            info.defaultTimeOut != defaultTimeOut)
            return fail(ERROR_ACCESS_DENIED);
        if (info.maxInstances != PIPE_UNLIMITED_INSTANCES && static_cast<DWORD>(scan.live) >= info.maxInstances)
            return fail(ERROR_PIPE_BUSY);
    } else {
        descriptor = PipeDescriptorBytes(securityAttributes ? securityAttributes->lpSecurityDescriptor : nullptr);
        if (descriptor.empty()) return fail(ERROR_INVALID_SECURITY_DESCR);
        info = {maxInstances, access, defaultTimeOut, pipeType};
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

    const std::string token = UniqueToken();
    int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return fail(ERROR_TOO_MANY_OPEN_FILES);
    sockaddr_un address;
    socklen_t addressLength = AbstractAddress(kServerPrefix + token, address);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 || listen(listenFd, SOMAXCONN) != 0)
        return fail(ERROR_ACCESS_DENIED, listenFd);

    // The file appears under its final name only once its lock is held, so
    // nobody takes a new instance for a dead one.
    const std::string file = folder + "/" + token;
    const std::string pending = folder + "/.new-" + token;
    int fileFd = open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fileFd < 0) return fail(ERROR_ACCESS_DENIED, listenFd);
    if (flock(fileFd, LOCK_EX | LOCK_NB) != 0 || pwrite(fileFd, "L", 1, 0) != 1 ||
        rename(pending.c_str(), file.c_str()) != 0) {
        unlink(pending.c_str());
        return fail(ERROR_ACCESS_DENIED, listenFd, fileFd);
    }

    void* security = hooks.capture ? hooks.capture(descriptor.data()) : nullptr;
    const DWORD readMode = pipeMode & PIPE_READMODE_MESSAGE;
    auto server = std::make_shared<PipeServer>(access, pipeType, readMode, listenFd, fileFd, file, security, hooks);
    if (!server->Init() || !RegisterInstance(server, listenFd)) {
        server.reset();  // withdraws the instance again
        close(nameLock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    close(nameLock);
    return NewHandle(server);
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
    const std::string folder = PipeFolder(key);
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
    for (;;) {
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
