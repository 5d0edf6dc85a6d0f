// Clients arriving on the socket of a name this process serves: taken off
// it by a waiting thread or the acceptor thread, checked, and handed to a
// listening instance.
#include "platform/pipes/pipes_internal.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/fork_gate.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

void SendVerdict(int fd, unsigned char verdict, DWORD pipeType) {
    unsigned char reply[2] = {verdict, static_cast<unsigned char>(pipeType)};
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A client that left at once still counts as connected, as on Windows.
    }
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

}  // namespace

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

}  // namespace winsim::pipes
