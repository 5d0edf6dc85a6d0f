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
//
// What the files of the pipe stand-in share.
#pragma once

#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/files/file_object.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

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

inline BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// This process's id as the kernel gave it once (every pipe operation checks
// it: a forked child's copies of its parent's names are not its own).
inline pid_t OwnPid() { return static_cast<pid_t>(GetCurrentProcessId()); }

// ---- waits ------------------------------------------------------------------

struct PendingRecord {
    DWORD threadId;
    int wakeFd;
    const KObject* object;
    bool cancelled;
};

std::mutex& IoMutex();
std::vector<PendingRecord*>& PendingWaits();
int ThreadWakeFd();
void Drain(int eventFd);
void Signal(int eventFd);

// Unwatched: the thread could not watch the name's socket; it waits otherwise.
enum class WaitResult { Ready, TimedOut, Cancelled, Unwatched };

// One blocking pipe operation of the calling thread on `object` (null for an
// operation without a handle, which only CancelSynchronousIo reaches). It is
// registered as pending only once it actually waits.
class PendingIo {
public:
    explicit PendingIo(const KObject* object) : object_(object) {}
    ~PendingIo();
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;

    // Waits for `events` on `fd` (none when fd < 0), or for input on
    // `alsoFd` (none when < 0), for at most timeoutMs (-1: no limit).
    WaitResult Wait(int fd, short events, int timeoutMs, int alsoFd = -1);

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
    WaitResult WaitForClient(int listenFd, uint64_t serial);

private:
    // The name's socket in the calling thread's epoll set.
    struct ThreadListening {
        uint64_t serial = 0;
        int fd = -1;
    };
    static ThreadListening& WatchedSocket();

    void Register();

    // The calling thread's epoll set, which holds its wake-up descriptor. A
    // forked child makes its own: the parent's set is shared with it.
    static int ThreadEpollFd(bool renew = false);

    const KObject* object_;
    PendingRecord record_{};
    bool registered_ = false;
};

// ---- frames -----------------------------------------------------------------

// Forks of this process so far: a child forked while a socket was open holds
// it too until it ends or runs another program.
std::atomic<uint64_t>& Forks();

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
void ChannelHandleClosed(Channel& c);

// In message read mode a read takes one message (ERROR_MORE_DATA while some
// of it is left); in byte read mode it takes whatever has arrived, running
// queued messages together.
BOOL ChannelRead(Channel& c, const KObject* owner, void* buffer, DWORD size, DWORD* done, bool messageMode);
BOOL ChannelWrite(Channel& c, const KObject* owner, const void* data, DWORD size, DWORD* done);

// Waits until the other end has read everything written (or has gone).
BOOL ChannelFlush(Channel& c, const KObject* owner);
bool PeerHungUp(int fd);

// ---- names and registration -------------------------------------------------

// "\\.\pipe\<name>" -> the lower-case name.
bool LocalPipeName(const std::wstring& text, std::wstring& key);

// Where a pipe name lives on this machine.
struct PipeRoute {
    std::string folder;
};

// Kept per machine and name: a client would otherwise hash the name on every
// open. A machine's folder may change within a process (tests make one after
// another), so it is part of the key.
PipeRoute RouteOf(const std::wstring& key);
bool MakeFolders(const std::string& path);
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address);

// `digits` lower-case hexadecimal digits of `value`, leading zeros kept.
void AppendHex(std::string& out, uint64_t value, int digits);

// Unique among the machine's processes: the process id and a count, with
// random bits drawn once per process (a fork draws its own) so that a reused
// process id cannot meet a name of its predecessor.
std::string UniqueToken();

// What a client's socket name carries: the access it asked for, the slot it
// took and the stamp it wrote there.
struct ClientClaim {
    DWORD access = 0;
    uint32_t slot = kOfferSlots;
    uint64_t stamp = kSlotFree;
};

ClientClaim ClientClaimOf(const sockaddr_un& address, socklen_t length);
bool InstanceAlive(const std::string& path);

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

inline std::atomic_ref<uint32_t> LiveOf(Registration& r) { return std::atomic_ref<uint32_t>(r.live); }
inline std::atomic_ref<uint32_t> WaitingOf(Registration& r) { return std::atomic_ref<uint32_t>(r.waiting); }
inline std::atomic_ref<uint32_t> SlotsUsedOf(Registration& r) { return std::atomic_ref<uint32_t>(r.slotsUsed); }
inline std::atomic_ref<uint64_t> SlotOf(Registration& r, uint32_t i) { return std::atomic_ref<uint64_t>(r.slots[i]); }

// What a client writes into the slot it takes: its process id and start time.
uint64_t OwnStamp();

// Whether the client that wrote `stamp` into a slot has died.
bool StampGone(uint64_t stamp);
std::vector<std::string> InstanceFiles(const std::string& folder);

// What the first instance of a pipe fixed for all of them.
struct PipeInfo {
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    DWORD access = PIPE_ACCESS_DUPLEX;
    DWORD defaultTimeOut = 0;
    DWORD pipeType = PIPE_TYPE_BYTE;
};

bool ReadInfo(const std::string& folder, PipeInfo& info);

// Replaces a file of the pipe's folder whole. Nothing of a pipe outlives the
// machine's run, so the bytes need not reach the disk: a flush to disk here
// would keep the name from being served for milliseconds.
bool WritePipeFile(const std::string& path, const void* data, size_t size);
bool WriteInfo(const std::string& folder, const PipeInfo& info);

// The first instance's security descriptor, which every instance shares.
std::vector<uint8_t> ReadDescriptor(const std::string& folder);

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

InstanceScan ScanInstances(const std::string& folder);
std::mutex& HooksMutex();
PipeSecurityHooks CurrentHooks();
bool DirectionAllows(DWORD pipeAccess, DWORD wanted);

// ---- the names this process serves -----------------------------------------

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
    ~NameEntry();

    // The number of instances, for the machine's other processes. Written
    // through the file so that a watch on the folder sees the change.
    void Publish();

    // An instance begins to listen.
    // The caller that does not `announce` publishes the count itself, once
    // it holds no other lock: a thread taking a client may be waiting for it.
    void InstanceListens(bool announce = true);

    // An instance stops listening without a client (disconnected or closed).
    void InstanceStopsListening();

    // A client comes with the slot it took: false when it holds none (its
    // process was found dead meanwhile, or the name is not this one's).
    bool ClientArrives(uint32_t slot, uint64_t stamp);

    // Gives back the slots taken by clients that died before they connected.
    void ReclaimSlots();

    // A client that had taken a listening instance has one now.
    void ClientTaken();

    // A client that had taken a listening instance is turned away (denied,
    // or no instance listens any more): what it took is offered again.
    void ClientTurnedAway();

    // No client can reach the name any more.
    void Withdraw();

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
    void Announce();

    // With fileMutex held: what a client took is void; its instance, when
    // it still listens, is offered again.
    void TurnedAway();

    // With fileMutex held: one more instance for clients to take. A waiter
    // in WaitNamedPipeW learns of it through the file.
    void Offer(bool announce = true);

    // With fileMutex held: slot `i` became free; an instance that waits for one takes it.
    void FillFreedSlot(uint32_t i);
};

struct Acceptor {
    std::mutex mutex;
    int epollFd = -1;
    pid_t pid = 0;
    uint64_t nextSerial = 1;
    std::unordered_map<uint64_t, std::shared_ptr<NameEntry>> bySerial;
    std::unordered_map<std::string, std::shared_ptr<NameEntry>> byFolder;
};

Acceptor& TheAcceptor();
void ForgetInstance(const std::shared_ptr<NameEntry>& entry, const PipeServer* server);

// With the acceptor's mutex held: the name as this process serves it, or null.
std::shared_ptr<NameEntry> ServedName(Acceptor& a, const std::string& folder);

// With the acceptor's mutex held (and the name's lock): starts serving a
// name in this process. Its socket takes the name's first-server address
// when that is free. Returns null with the error set.
std::shared_ptr<NameEntry> ServeName(Acceptor& a, const PipeRoute& route, const PipeInfo& info,
                                     const std::vector<uint8_t>& descriptor, const PipeSecurityHooks& hooks);

// With the acceptor's mutex held: whether this process may make a further
// instance of a name it serves (0), or the error.
DWORD FurtherInstanceError(const NameEntry& entry, DWORD openMode, const PipeInfo& wanted);

// With the acceptor's mutex held: a new listening instance of a served name,
// or null with the error set (a name left without instances is withdrawn).
std::shared_ptr<PipeServer> NewInstance(Acceptor& a, const std::shared_ptr<NameEntry>& entry, DWORD readMode);

// A forked child must not inherit locks held by threads that do not exist in it.
void EnsureForkHandlers();

// ---- arriving clients ------------------------------------------------------

// Starts (returning the socket to wait on, or -1) or ends a thread's wait in
// ConnectNamedPipe. While one waits, the acceptor thread leaves the name to it.
int WaitForClients(NameEntry& entry, bool start);
void TakeClients(NameEntry& entry, PipeServer* preferred, bool preferredWaits = false, bool settle = false);

// With the acceptor's mutex held: the acceptor thread of this process (a
// forked child has none of its parent's, nor its names).
bool EnsureAcceptor(Acceptor& a);

// ---- the server end --------------------------------------------------------

class PipeServer : public IoObject {
public:
    enum class State { Listening, Connected, Disconnected, Closed };

    PipeServer(std::shared_ptr<NameEntry> entry, DWORD readMode);

    ~PipeServer() override;

    bool Init() { return wakeFd_ >= 0; }

    // Makes the instance one of its name's, listening. With the acceptor's
    // mutex held; the caller publishes the new count once it has let go.
    void Register(const std::shared_ptr<PipeServer>& self);

    BOOL Read(void* buffer, DWORD size, DWORD* done) override;

    BOOL Write(const void* buffer, DWORD size, DWORD* done) override;

    BOOL Flush() override;

    void LastHandleClosed() override;

    BOOL Connect();

    BOOL Disconnect();

    BOOL SetReadMode(DWORD mode);

    BOOL ClientProcessId(ULONG* pid, DWORD* uid = nullptr);

    // The acceptor's hand-over of an admitted client, with the acceptor's
    // mutex held: a listening instance takes it and tells the client so.
    // `byWaiter`: the thread that waits in ConnectNamedPipe on this instance
    // takes it itself, and needs no wake-up.
    bool Claim(const std::shared_ptr<Channel>& c, bool byWaiter = false);

private:
    // With mutex_ held: wakes a thread waiting in ConnectNamedPipe on this
    // instance. The flag follows the signal: a waiter that sees it drains
    // what is there, and one that misses it wakes again at once and sees it
    // then.
    void WakeWaiter();

    // A client whose open has returned is connected to an instance, as on
    // Windows, though the server has not yet taken up the connection: a
    // listening instance takes up those waiting before it acts.
    void Settle();

    std::shared_ptr<Channel> ConnectedChannel();

    // With mutex_ held. Other processes learn of a change in the number of
    // listening instances at once (a client may be waiting for one); a
    // client that connects had taken its instance from that number already.
    void SetState(State s, bool byClient = false);

    // Withdraws the instance: no new client can reach it.
    void Release();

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

// ---- the client end --------------------------------------------------------

class PipeClientEnd : public IoObject {
public:
    PipeClientEnd(std::shared_ptr<Channel> channel, DWORD access, DWORD pipeType, DWORD serverPid);

    BOOL Read(void* buffer, DWORD size, DWORD* done) override;
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override;
    BOOL Flush() override;
    void LastHandleClosed() override { ChannelHandleClosed(*channel_); }

    BOOL SetReadMode(DWORD mode);
    DWORD ServerPid() const { return serverPid_; }

private:
    std::shared_ptr<Channel> channel_;
    const DWORD access_;
    const DWORD pipeType_;
    const DWORD serverPid_;
    std::atomic<DWORD> readMode_{PIPE_READMODE_BYTE};  // clients start in byte read mode
};

std::mutex& ClientCacheMutex();

}  // namespace winsim::pipes
