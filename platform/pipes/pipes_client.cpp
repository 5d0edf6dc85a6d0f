// The client end: opening a pipe name on one of its serving processes, and
// waiting for a listening instance.
#include "platform/pipes/pipes_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/files/file_object.h"
#include "platform/machine/machine.h"
#include "platform/pipes/sim_pipes.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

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

}  // namespace

std::mutex& ClientCacheMutex() { return TheClientCache().mutex; }

PipeClientEnd::PipeClientEnd(std::shared_ptr<Channel> channel, DWORD access, DWORD pipeType, DWORD serverPid)
    : channel_(std::move(channel)), access_(access), pipeType_(pipeType), serverPid_(serverPid) {}

BOOL PipeClientEnd::Read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(access_ & kReadRights)) return Fail(ERROR_ACCESS_DENIED);
    return ChannelRead(*channel_, this, buffer, size, done, readMode_ == PIPE_READMODE_MESSAGE);
}

BOOL PipeClientEnd::Write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(access_ & kWriteRights)) return Fail(ERROR_ACCESS_DENIED);
    return ChannelWrite(*channel_, this, buffer, size, done);
}

BOOL PipeClientEnd::Flush() {
    if (!(access_ & kWriteRights)) return Fail(ERROR_ACCESS_DENIED);
    return ChannelFlush(*channel_, this);
}

BOOL PipeClientEnd::SetReadMode(DWORD mode) {
    if (!(access_ & (kWriteRights | kFileWriteAttributes))) return Fail(ERROR_ACCESS_DENIED);
    if (mode == PIPE_READMODE_MESSAGE && pipeType_ != PIPE_TYPE_MESSAGE) return Fail(ERROR_INVALID_PARAMETER);
    readMode_ = mode;
    return TRUE;
}

void DieAfterTakingInstance(int exitCode) { DieAfterTaking().store(exitCode); }

}  // namespace winsim::pipes

using namespace winsim;
using namespace winsim::pipes;

HANDLE winsim::OpenPipeClient(const std::wstring& pipeName, DWORD access) {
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
