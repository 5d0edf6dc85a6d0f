// What this process serves of a pipe name: its socket, its file, its
// instances and the counts it offers to clients.
#include "platform/pipes/pipes_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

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

}  // namespace

Acceptor& TheAcceptor() {
    static auto* a = new Acceptor;
    return *a;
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

std::shared_ptr<NameEntry> ServedName(Acceptor& a, const std::string& folder) {
    if (a.pid != OwnPid()) return nullptr;
    auto it = a.byFolder.find(folder);
    return it == a.byFolder.end() ? nullptr : it->second;
}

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

NameEntry::~NameEntry() {
    if (listenFd >= 0) close(listenFd);
    if (fileFd >= 0) close(fileFd);
    if (shared) munmap(shared, sizeof(Registration));
    if (security && hooks.release) hooks.release(security);
}

void NameEntry::Publish() {
    std::lock_guard<std::mutex> lock(fileMutex);
    Announce();
}

void NameEntry::InstanceListens(bool announce) {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!Mine()) return;
    ++listeningHere;
    Offer(announce);
}

void NameEntry::InstanceStopsListening() {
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

bool NameEntry::ClientArrives(uint32_t slot, uint64_t stamp) {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!Mine() || !shared || slot >= kOfferSlots || stamp == kSlotFree || stamp == kSlotOffered) return false;
    if (!SlotOf(*shared, slot).compare_exchange_strong(stamp, kSlotFree)) return false;
    FillFreedSlot(slot);
    return true;
}

void NameEntry::ReclaimSlots() {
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

void NameEntry::ClientTaken() {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!Mine()) return;
    --listeningHere;
}

void NameEntry::ClientTurnedAway() {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!Mine()) return;
    TurnedAway();
}

void NameEntry::Withdraw() {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (shared) {
        LiveOf(*shared).store(0);
        for (uint32_t i = 0; i < kOfferSlots; ++i) SlotOf(*shared, i).store(kSlotFree);
    }
}

void NameEntry::Announce() {
    if (fileFd < 0 || !Mine()) return;
    const uint32_t n = live.load();
    if (pwrite(fileFd, &n, sizeof n, offsetof(Registration, live)) != static_cast<ssize_t>(sizeof n)) {
        // Other processes then see a stale count; the instances themselves work on.
    }
}

void NameEntry::TurnedAway() {
    if (owed > 0)
        --owed;
    else if (listeningHere > 0)
        Offer();
}

void NameEntry::Offer(bool announce) {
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

void NameEntry::FillFreedSlot(uint32_t i) {
    if (unoffered == 0) return;
    --unoffered;
    SlotOf(*shared, i).store(kSlotOffered);
    if (WaitingOf(*shared).load() > 0) Announce();
}

}  // namespace winsim::pipes
