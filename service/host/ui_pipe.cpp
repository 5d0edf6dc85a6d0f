#include "service/host/ui_pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/engine/logs.h"
#include "service/host/commands.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

constexpr DWORD kPipeBufferSize = 65536;
constexpr DWORD kCreateRetryMs = 1000;
// Waits are cut into slices so that a moved clock is noticed.
constexpr uint64_t kWaitSliceMs = 1000;
constexpr uint64_t kStopSliceMs = 50;
const char kPingEvent[] = "{\"type\":\"ping\"}";

struct Subscriber {
    std::deque<std::string> queue;  // oldest first
};

// Everything below is guarded by `lock` (UiPipeLock) unless atomic.
struct UiPipeState {
    std::mutex lock;
    std::condition_variable signal;  // events queued, connections ended, stop
    std::set<HANDLE> clients;
    size_t clientCount = 0;
    std::set<std::shared_ptr<Subscriber>> subscribers;
    bool listenerDone = false;
    PSECURITY_DESCRIPTOR security = nullptr;
    bool running = false;  // only the start and stop touch it
};

UiPipeState& State() {
    static auto* state = new UiPipeState;
    return *state;
}

std::atomic<bool> UiPipeStopping{false};

// Waits on the signal for at most `ms` of the machine's tick count.
void WaitSlice(std::unique_lock<std::mutex>& lock, uint64_t ms, uint64_t slice) {
    State().signal.wait_for(lock, std::chrono::milliseconds(std::min(ms, slice)));
}

bool WriteMessage(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

void EndConnection(HANDLE pipe) {
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    UiPipeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.clients.erase(pipe);
    CloseHandle(pipe);
    --s.clientCount;
    s.signal.notify_all();
}

}  // namespace

std::string ReplyToRequestText(const std::string& request) {
    Json parsed;
    std::string error;
    if (!Json::Parse(request, parsed, &error) || parsed.kind != Json::Object)
        return ErrorReply(L"invalid request: " + FromUtf8(error)).Dump();
    return HandlePipeCommand(parsed).Dump();
}

namespace {

// The listener's part, which one thread has at a time: making instances and
// waiting in ConnectNamedPipe. The thread whose wait took a connection hands
// the part on and serves that connection itself, so that its request is read
// in the wake-up that took the connection; the thread it hands the part to
// makes the next spare instance and waits. Only the thread that has the part
// touches this, and it passes under a lock.
struct Listening {
    bool created = false;  // FILE_FLAG_FIRST_PIPE_INSTANCE until an instance was made
    bool failed = false;   // the last creation failed: wait before the next
    // A second listening instance beside the one waited on: a connection is
    // then served at once while the next instance is made, and the next
    // client finds one free meanwhile.
    HANDLE next = INVALID_HANDLE_VALUE;
    HANDLE spare = INVALID_HANDLE_VALUE;
};

Listening& TheListening() {
    static auto* listening = new Listening;
    return *listening;
}

// One instance; a failure is logged.
HANDLE CreateInstance(Listening& l) {
    UiPipeState& s = State();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), s.security, FALSE};
    const DWORD openMode = PIPE_ACCESS_DUPLEX | (l.created ? 0u : FILE_FLAG_FIRST_PIPE_INSTANCE);
    HANDLE pipe = CreateNamedPipeW(kUiPipeName, openMode,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE)
        ServiceLog(L"CreateNamedPipe failed: %s", ErrorText(GetLastError()).c_str());
    else
        l.created = true;
    return pipe;
}

// With the listener's part: waits for the next connection. The connected
// instance, counted as a client, or null once the server stops.
HANDLE ListenForConnection() {
    UiPipeState& s = State();
    Listening& l = TheListening();
    while (!UiPipeStopping) {
        if (l.failed) {
            std::unique_lock<std::mutex> lock(s.lock);
            s.signal.wait_for(lock, std::chrono::milliseconds(kCreateRetryMs), [] { return UiPipeStopping.load(); });
            l.failed = false;
            continue;
        }
        HANDLE pipe = l.next != INVALID_HANDLE_VALUE ? l.next : CreateInstance(l);
        l.next = INVALID_HANDLE_VALUE;
        if (pipe == INVALID_HANDLE_VALUE) {
            l.failed = true;
            continue;
        }
        if (l.spare == INVALID_HANDLE_VALUE) l.spare = CreateInstance(l);
        const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (UiPipeStopping || !connected) {
            CloseHandle(pipe);
            continue;
        }
        // Another instance exists before this connection is served, so that
        // a client that ends quickly never leaves the name without one (its
        // next request would find no pipe at all).
        if (l.spare != INVALID_HANDLE_VALUE) {
            l.next = l.spare;
            l.spare = INVALID_HANDLE_VALUE;
        } else {
            l.next = CreateInstance(l);
            if (l.next == INVALID_HANDLE_VALUE) l.failed = true;
        }
        std::lock_guard<std::mutex> guard(s.lock);
        s.clients.insert(pipe);
        ++s.clientCount;
        return pipe;
    }
    return nullptr;
}

// Threads of the server that wait to serve or to take the listener's part:
// one that waits is woken at once, while a new thread may wait long for a
// processor on a busy machine, and a client waits meanwhile.
constexpr size_t kIdleServersKept = 8;

struct IdleServer {
    std::mutex lock;
    std::condition_variable wake;
    bool listen = false;
    bool quit = false;
};

std::mutex& IdleLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<std::shared_ptr<IdleServer>>& IdleServers() {
    static auto* idle = new std::vector<std::shared_ptr<IdleServer>>;
    return *idle;
}

void ServerThread(bool listen);

// Hands the listener's part to a waiting thread, or to a new one. False when
// no thread took it.
bool PassListening() {
    std::shared_ptr<IdleServer> idle;
    {
        std::lock_guard<std::mutex> lock(IdleLock());
        if (!IdleServers().empty()) {
            idle = std::move(IdleServers().back());
            IdleServers().pop_back();
        }
    }
    if (idle) {
        {
            std::lock_guard<std::mutex> lock(idle->lock);
            idle->listen = true;
        }
        idle->wake.notify_one();
        return true;
    }
    try {
        std::thread(ServerThread, true).detach();
    } catch (...) {
        return false;
    }
    return true;
}

// After a connection ended: waits to be handed the listener's part; false
// when the thread is to end (enough wait already, or the server stops).
bool WaitToListen() {
    auto self = std::make_shared<IdleServer>();
    {
        std::lock_guard<std::mutex> lock(IdleLock());
        if (UiPipeStopping || IdleServers().size() >= kIdleServersKept) return false;
        IdleServers().push_back(self);
    }
    std::unique_lock<std::mutex> lock(self->lock);
    self->wake.wait(lock, [&] { return self->listen || self->quit; });
    return self->listen;
}

// The stop: waiting threads end.
void EndIdleServers() {
    std::vector<std::shared_ptr<IdleServer>> idle;
    {
        std::lock_guard<std::mutex> lock(IdleLock());
        idle.swap(IdleServers());
    }
    for (const auto& server : idle) {
        {
            std::lock_guard<std::mutex> lock(server->lock);
            server->quit = true;
        }
        server->wake.notify_one();
    }
}

// With the listener's part, once the server stops: the part ends with it.
void EndListening() {
    Listening& l = TheListening();
    if (l.next != INVALID_HANDLE_VALUE) CloseHandle(l.next);
    if (l.spare != INVALID_HANDLE_VALUE) CloseHandle(l.spare);
    l.next = l.spare = INVALID_HANDLE_VALUE;
    EndIdleServers();
    UiPipeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.listenerDone = true;
    s.signal.notify_all();
}

void ServerThread(bool listen) {
    while (listen) {
        HANDLE pipe = ListenForConnection();
        if (!pipe) {
            EndListening();
            return;
        }
        // No thread to listen meanwhile: this one keeps listening, and the
        // client sees its connection end.
        if (!PassListening()) {
            EndConnection(pipe);
            continue;
        }
        UiPipeClientThread(pipe);
        listen = WaitToListen();
    }
}

}  // namespace

void UiPipeListenThread() { ServerThread(true); }

void UiPipeClientThread(HANDLE pipe) {
    std::string request;
    while (!UiPipeStopping) {
        if (!ReadPipeMessage(pipe, request)) break;
        Json parsed;
        std::string reply;
        if (Json::Parse(request, parsed) && parsed.kind == Json::Object) {
            const Json& cmd = parsed.Get("cmd");
            if (cmd.kind == Json::String && cmd.stringValue == "subscribe") {
                ServeSubscriber(pipe);
                break;
            }
            reply = HandlePipeCommand(parsed).Dump();
        } else {
            reply = ReplyToRequestText(request);
        }
        request.clear();
        if (!WriteMessage(pipe, reply)) break;
    }
    EndConnection(pipe);
}

void ServeSubscriber(HANDLE pipe) {
    UiPipeState& s = State();
    auto self = std::make_shared<Subscriber>();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.subscribers.insert(self);
    }
    // Silence is timed from before each write: the reader may act on a
    // message (and time move on) before the write call returns here.
    uint64_t lastWrite = GetTickCount64();
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(s.lock);
            const uint64_t deadline = lastWrite + kPingAfterMs;
            for (;;) {
                if (UiPipeStopping || !self->queue.empty()) break;
                const uint64_t now = GetTickCount64();
                if (now >= deadline) break;
                WaitSlice(lock, deadline - now, kWaitSliceMs);
            }
            if (UiPipeStopping) break;
            if (!self->queue.empty()) {
                text = std::move(self->queue.front());
                self->queue.pop_front();
            } else {
                text = kPingEvent;
            }
        }
        lastWrite = GetTickCount64();
        if (!WriteMessage(pipe, text)) break;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    s.subscribers.erase(self);
}

void PublishEvent(const std::string& text) {
    UiPipeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& subscriber : s.subscribers) {
        if (subscriber->queue.size() >= kSubscriberQueueLimit) subscriber->queue.pop_front();
        subscriber->queue.push_back(text);
    }
    s.signal.notify_all();
}

void StartUiPipeServer(PSECURITY_DESCRIPTOR security) {
    UiPipeState& s = State();
    if (s.running) return;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.security = security;
        s.listenerDone = false;
    }
    TheListening() = Listening{};
    UiPipeStopping = false;
    try {
        std::thread(UiPipeListenThread).detach();
    } catch (...) {
        ServiceLog(L"Pipe server failed: %s", L"no thread for the listener");
        std::lock_guard<std::mutex> guard(s.lock);
        s.security = nullptr;
        return;
    }
    s.running = true;
}

void StopUiPipeServer() {
    UiPipeState& s = State();
    if (!s.running) return;
    UiPipeStopping = true;

    // ConnectNamedPipe returns once a client comes. The listener may be between
    // two instances when the first attempt comes, so knock until it has gone.
    for (;;) {
        HANDLE knock = CreateFileW(kUiPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (knock != INVALID_HANDLE_VALUE) CloseHandle(knock);
        std::unique_lock<std::mutex> lock(s.lock);
        s.signal.notify_all();
        if (s.signal.wait_for(lock, std::chrono::milliseconds(kStopSliceMs), [&] { return s.listenerDone; })) break;
    }

    {
        std::unique_lock<std::mutex> lock(s.lock);
        const uint64_t start = GetTickCount64();
        for (;;) {
            // Cancelled again on every slice: a thread that was between two
            // operations at the first cancel may be blocked by now.
            for (HANDLE pipe : s.clients) CancelIoEx(pipe, nullptr);
            s.signal.notify_all();
            if (s.clientCount == 0) break;
            const uint64_t waited = GetTickCount64() - start;
            if (waited >= kStopWaitMs) break;
            WaitSlice(lock, kStopWaitMs - waited, kStopSliceMs);
        }
        s.security = nullptr;
    }
    s.running = false;
}

size_t UiPipeClientCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().clientCount;
}

size_t UiPipeSubscriberCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().subscribers.size();
}

size_t UiPipeQueuedEvents() {
    std::lock_guard<std::mutex> guard(State().lock);
    size_t total = 0;
    for (const auto& subscriber : State().subscribers) total += subscriber->queue.size();
    return total;
}
