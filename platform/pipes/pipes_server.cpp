// The server end: an instance of a pipe name and the calls that make,
// connect and disconnect one.
#include "platform/pipes/pipes_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/files/file_object.h"
#include "platform/pipes/win_pipes.h"
#include "platform/security/win_security.h"

namespace winsim::pipes {

namespace {

struct EndHold {
    std::mutex lock;
    std::condition_variable released;
    bool held = false;
};

EndHold& TheEndHold() {
    static auto* hold = new EndHold;
    return *hold;
}

// A connected instance's end waits while a test holds it.
void AwaitEndRelease() {
    EndHold& h = TheEndHold();
    std::unique_lock<std::mutex> lock(h.lock);
    h.released.wait(lock, [&] { return !h.held; });
}

}  // namespace

void HoldServerEnds(bool hold) {
    EndHold& h = TheEndHold();
    {
        std::lock_guard<std::mutex> lock(h.lock);
        h.held = hold;
    }
    h.released.notify_all();
}

PipeServer::PipeServer(std::shared_ptr<NameEntry> entry, DWORD readMode)
    : entry_(std::move(entry)), access_(entry_->info.access), pipeType_(entry_->info.pipeType),
      readMode_(readMode) {}

PipeServer::~PipeServer() {
    Release();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void PipeServer::Register(const std::shared_ptr<PipeServer>& self) {
    entry_->instances.emplace_back(this, self);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        registered_ = true;
    }
    ++entry_->live;
    entry_->InstanceListens(false);
}

BOOL PipeServer::Read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(access_ & PIPE_ACCESS_INBOUND)) return Fail(ERROR_ACCESS_DENIED);
    Settle();
    auto c = ConnectedChannel();
    if (!c) return FALSE;
    return ChannelRead(*c, this, buffer, size, done, readMode_ == PIPE_READMODE_MESSAGE);
}

BOOL PipeServer::Write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
    Settle();
    auto c = ConnectedChannel();
    if (!c) return FALSE;
    return ChannelWrite(*c, this, buffer, size, done);
}

BOOL PipeServer::Flush() {
    if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
    Settle();
    auto c = ConnectedChannel();
    if (!c) return FALSE;
    return ChannelFlush(*c, this);
}

void PipeServer::LastHandleClosed() {
    std::shared_ptr<Channel> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c = std::move(channel_);
    }
    if (c) AwaitEndRelease();
    Release();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WakeWaiter();
    }
    if (c) ChannelHandleClosed(*c);
}

BOOL PipeServer::Connect() {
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

BOOL PipeServer::Disconnect() {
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
    AwaitEndRelease();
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

BOOL PipeServer::SetReadMode(DWORD mode) {
    if (mode == PIPE_READMODE_MESSAGE && pipeType_ != PIPE_TYPE_MESSAGE) return Fail(ERROR_INVALID_PARAMETER);
    readMode_ = mode;
    return TRUE;
}

BOOL PipeServer::ClientProcessId(ULONG* pid, DWORD* uid) {
    Settle();
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connected || !channel_) return Fail(ERROR_PIPE_NOT_CONNECTED);
    *pid = channel_->peerPid;
    if (uid) *uid = channel_->peerUid;
    return TRUE;
}

bool PipeServer::Claim(const std::shared_ptr<Channel>& c, bool byWaiter) {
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

void PipeServer::WakeWaiter() {
    Signal(wakeFd_);
    signaled_ = true;
    if (waiterWakeFd_ >= 0) Signal(waiterWakeFd_);
}

void PipeServer::Settle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Listening) return;
    }
    TakeClients(*entry_, this, false, true);
}

std::shared_ptr<Channel> PipeServer::ConnectedChannel() {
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

void PipeServer::SetState(State s, bool byClient) {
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

void PipeServer::Release() {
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

}  // namespace winsim::pipes

using namespace winsim;
using namespace winsim::pipes;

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

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    auto server = std::dynamic_pointer_cast<PipeServer>(ObjectOf(pipe));
    if (!server) return Fail(ERROR_INVALID_HANDLE);
    ULONG pid = 0;
    DWORD uid = 0;
    if (!server->ClientProcessId(&pid, &uid)) return FALSE;
    if (!ImpersonatePipeClient(pid, uid)) return Fail(ERROR_CANNOT_IMPERSONATE);
    return TRUE;
}
