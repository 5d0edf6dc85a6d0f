#include "service/host/ui_pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "service/engine/logs.h"
#include "service/host/commands.h"
#include "service/host/store.h"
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
    bool writing = false;  // its thread is in a write to its client
    // Its client takes nothing while its write waits and its queue is full:
    // events are being lost, and only its client can end that.
    bool Stuck() const { return writing && queue.size() >= kSubscriberQueueLimit; }
};

// What a connection being served is doing, for the cap and the time-out.
struct Connection {
    // Waiting for its client's request, or for its client to take its reply
    // (Writing): either way its client holds it up.
    enum Phase { Waiting, Busy, Writing, Streaming } phase = Waiting;
    const Subscriber* stream = nullptr;  // while it streams
    uint64_t order = 0;    // when it began to wait, in the order of all waits
    // The tick by which its request must have come, or its reply have been
    // taken, set by the watchdog when it first sees the wait (0 until then):
    // a request needs no clock read.
    uint64_t deadline = 0;
    bool evicted = false;  // ended to make room for a newer one
    bool timedOut = false;  // ended as its client kept it waiting too long
    // A stream waits for its client once that keeps its write waiting with
    // the queue full; until then it waits by design.
    bool WaitsForClient() const {
        return phase == Waiting || phase == Writing || (phase == Streaming && stream && stream->Stuck());
    }
    bool Ending() const { return evicted || timedOut; }
};

// Everything below is guarded by `lock` (UiPipeLock) unless atomic.
struct UiPipeState {
    std::mutex lock;
    std::condition_variable signal;  // events queued, connections ended, stop
    std::map<HANDLE, Connection> clients;
    size_t clientCount = 0;
    size_t streams = 0;
    std::set<std::shared_ptr<Subscriber>> subscribers;
    bool listenerDone = false;
    PSECURITY_DESCRIPTOR security = nullptr;
    bool running = false;  // only the start and stop touch it
    std::condition_variable watch;  // wakes the watchdog early (an eviction, the stop)
    // The watchdog waits with no time limit, as no connection waits for its
    // client: it is woken when one begins to.
    bool watchdogIdle = false;
    bool watchdogDone = false;
};

UiPipeState& State() {
    static auto* state = new UiPipeState;
    return *state;
}

std::atomic<bool> UiPipeStopping{false};

// With the lock held: a connection began to wait for its client.
void WakeIdleWatchdog(UiPipeState& s) {
    if (!s.watchdogIdle) return;
    s.watchdogIdle = false;
    s.watch.notify_all();
}

// Waits on the signal for at most `ms` of the machine's tick count.
void WaitSlice(std::unique_lock<std::mutex>& lock, uint64_t ms, uint64_t slice) {
    State().signal.wait_for(lock, std::chrono::milliseconds(std::min(ms, slice)));
}

bool WriteMessage(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Ends a connection: its client is told, and the server forgets it. The
// instance stays the caller's, to wait on again or to close; no call on it
// is made under the lock, as a newcomer's thread takes the lock and a
// client can keep the end of its connection waiting.
void EndConnection(HANDLE pipe) {
    UiPipeState& s = State();
    bool endedHere = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.clients.find(pipe);
        endedHere = it != s.clients.end() && it->second.Ending();
    }
    // The client of a connection the server ends is owed nothing more: it
    // had its time to read its last reply, and one that never reads it
    // would keep the flush, and this thread, waiting for good.
    if (!endedHere) FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    std::lock_guard<std::mutex> guard(s.lock);
    s.clients.erase(pipe);
    --s.clientCount;
    s.signal.notify_all();
}

// With the lock held: a new connection makes room for itself by ending the
// one that has waited longest for its client, for a request or to take a
// reply (a client that never reads would otherwise hold its place for
// good); connections being ended count no more, however long their ends
// take. False when every other one is busy or streaming.
bool MakeRoom(UiPipeState& s, HANDLE newcomer) {
    size_t served = 0;
    auto oldest = s.clients.end();
    for (auto it = s.clients.begin(); it != s.clients.end(); ++it) {
        const Connection& c = it->second;
        if (c.Ending()) continue;
        ++served;
        if (it->first == newcomer || !c.WaitsForClient()) continue;
        if (oldest == s.clients.end() || c.order < oldest->second.order) oldest = it;
    }
    if (served <= kMaxUiPipeConnections) return true;
    if (oldest == s.clients.end()) return false;
    oldest->second.evicted = true;
    CancelIoEx(oldest->first, nullptr);
    // To cancel again should the read not have begun yet.
    s.watchdogIdle = false;
    s.watch.notify_all();
    return true;
}

uint64_t g_waits = 0;  // under the lock

// With the lock held: the connection waits for its next request from now
// (for its first, from when it was made). False when it was ended meanwhile
// to make room.
bool AwaitRequest(UiPipeState& s, HANDLE pipe, bool first) {
    Connection& c = s.clients[pipe];
    c.phase = Connection::Waiting;
    if (!first) {
        c.order = ++g_waits;
        c.deadline = 0;
        c.timedOut = false;  // a request came after all
    }
    WakeIdleWatchdog(s);
    return !c.evicted;
}

// With the lock held: the connection waits for its client to take its reply
// from now.
void AwaitReplyTaken(UiPipeState& s, HANDLE pipe) {
    Connection& c = s.clients[pipe];
    c.phase = Connection::Writing;
    c.order = ++g_waits;
    c.deadline = 0;
    WakeIdleWatchdog(s);
}

// Connections that sent no request in time, or whose client did not take
// its reply (or, for a stream with a full queue, its next event) in as long,
// or that were ended to make room, get their read or write cancelled; again
// on every round, as a cancel reaches only a call that has begun. Runs from
// the start to the stop of the server.
void WatchdogThread() {
    UiPipeState& s = State();
    std::unique_lock<std::mutex> lock(s.lock);
    while (!UiPipeStopping) {
        const uint64_t now = GetTickCount64();
        uint64_t wait = kWaitSliceMs;
        bool any = false;
        for (auto& [pipe, c] : s.clients) {
            if (!c.WaitsForClient()) continue;
            any = true;
            if (c.deadline == 0) c.deadline = now + kRequestWaitMs;
            if (c.evicted || now >= c.deadline) {
                c.timedOut = !c.evicted;
                CancelIoEx(pipe, nullptr);
                wait = std::min(wait, kStopSliceMs);
            } else {
                wait = std::min(wait, c.deadline - now);
            }
        }
        if (any) {
            s.watch.wait_for(lock, std::chrono::milliseconds(wait));
        } else {
            // Nothing to time: an idle service does not wake for it.
            s.watchdogIdle = true;
            s.watch.wait(lock, [&] { return !s.watchdogIdle || UiPipeStopping; });
            s.watchdogIdle = false;
        }
    }
    s.watchdogDone = true;
    s.signal.notify_all();
}

}  // namespace

namespace {

std::string InvalidRequestReply(const std::string& error) {
    return ErrorReply(L"invalid request: " + FromUtf8(error)).Dump();
}

}  // namespace

std::string ReplyToRequestText(const std::string& request) {
    PipeRequest parsed;
    std::string error;
    if (!ParsePipeRequest(request, parsed, &error) || parsed.json.kind != Json::Object)
        return InvalidRequestReply(error);
    return HandlePipeCommand(std::move(parsed)).Dump();
}

namespace {

// Threads wait for connections in ConnectNamedPipe, each on an instance of
// its own, two of them while the server is idle. The one a client wakes
// serves that connection itself, so that its request is read in the wake-up
// that took the connection, while the other goes on waiting; a thread whose
// connection ended waits again on the same instance while fewer than two do.
// A connection that stays (a second request, a stream) brings another thread
// to wait meanwhile. A thread that takes a connection while no other waits
// first makes the next instance and hands it to another thread: the name
// never lacks an instance, and no client waits for another's command.
constexpr int kWaitingThreads = 2;

struct Listening {
    std::mutex lock;  // guards the two below, and the making of the first instance
    std::condition_variable retry;
    bool created = false;  // FILE_FLAG_FIRST_PIPE_INSTANCE until an instance was made
    std::chrono::steady_clock::time_point nextAttempt;  // a second after a failure
    // Threads waiting for a connection, or handed the part to. Not under the
    // lock: a thread that took a client must not wait for one making an
    // instance.
    std::atomic<int> listeners{0};
};

Listening& TheListening() {
    static auto* listening = new Listening;
    return *listening;
}

// Adds one listener unless there are `most` already (or the server stops).
bool AddListener(int most) {
    std::atomic<int>& n = TheListening().listeners;
    int now = n.load();
    do {
        if (UiPipeStopping || now >= most) return false;
    } while (!n.compare_exchange_weak(now, now + 1));
    return true;
}

// One instance, or INVALID_HANDLE_VALUE once the server stops. After a
// failure (logged) the next attempt of any thread waits a second.
HANDLE CreateInstance() {
    UiPipeState& s = State();
    Listening& l = TheListening();
    std::unique_lock<std::mutex> lock(l.lock);
    if (std::chrono::steady_clock::now() < l.nextAttempt)
        l.retry.wait_until(lock, l.nextAttempt, [] { return UiPipeStopping.load(); });
    if (UiPipeStopping) return INVALID_HANDLE_VALUE;
    // Only the first instance is made under the lock; further ones are made
    // side by side, as a thread bringing a waiter must not wait for another.
    const bool first = !l.created;
    if (!first) lock.unlock();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), s.security, FALSE};
    const DWORD openMode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0u);
    HANDLE pipe = CreateNamedPipeW(kUiPipeName, openMode,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
    if (pipe != INVALID_HANDLE_VALUE) {
        if (first) l.created = true;
        return pipe;
    }
    const DWORD error = GetLastError();
    if (!lock.owns_lock()) lock.lock();
    ServiceLog(L"CreateNamedPipe failed: %s", ErrorText(error).c_str());
    l.nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreateRetryMs);
    return pipe;
}

// The stop: threads waiting before their next attempt give up.
void EndCreationWaits() {
    Listening& l = TheListening();
    std::lock_guard<std::mutex> lock(l.lock);
    l.retry.notify_all();
}

// With the listener's part: waits for the next connection on `pipe` (made
// here when INVALID_HANDLE_VALUE). The connected instance, counted as a
// client, or null once the server stops; `alone` tells that no other thread
// waits now, and the part stays counted for the thread it is handed to.
// `refused`: the server is full of busy connections; the caller ends this one.
HANDLE ListenForConnection(HANDLE pipe, bool& alone, bool& refused) {
    UiPipeState& s = State();
    Listening& l = TheListening();
    while (!UiPipeStopping) {
        if (pipe == INVALID_HANDLE_VALUE) pipe = CreateInstance();
        if (pipe == INVALID_HANDLE_VALUE) continue;
        const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (UiPipeStopping || !connected) {
            CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
            continue;
        }
        int now = l.listeners.load();
        do {
            alone = now <= 1;
        } while (!alone && !l.listeners.compare_exchange_weak(now, now - 1));
        std::lock_guard<std::mutex> guard(s.lock);
        Connection& c = s.clients[pipe];
        c = Connection{};
        c.order = ++g_waits;
        ++s.clientCount;
        refused = !MakeRoom(s, pipe);
        WakeIdleWatchdog(s);
        return pipe;
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    return nullptr;
}

// Threads of the server that wait to be handed the listener's part: one
// that waits is woken at once, while a new thread may wait long for a
// processor on a busy machine, and a client waits meanwhile.
constexpr size_t kIdleServersKept = 8;

struct IdleServer {
    std::mutex lock;
    std::condition_variable wake;
    bool listen = false;
    bool quit = false;
    HANDLE pipe = INVALID_HANDLE_VALUE;  // the instance to wait on, if made already
};

std::mutex& IdleLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<std::shared_ptr<IdleServer>>& IdleServers() {
    static auto* idle = new std::vector<std::shared_ptr<IdleServer>>;
    return *idle;
}

void ServerThread(HANDLE pipe);

// Hands the listener's part (counted already) with `pipe` to a waiting
// thread, or to a new one. False when no thread took it.
bool HandOver(HANDLE pipe) {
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
            idle->pipe = pipe;
        }
        idle->wake.notify_one();
        return true;
    }
    try {
        std::thread(ServerThread, pipe).detach();
    } catch (...) {
        return false;
    }
    return true;
}

// One listener less; the last one to go once the server stops tells the stop.
void DropListener() {
    if (--TheListening().listeners != 0 || !UiPipeStopping) return;
    UiPipeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.listenerDone = true;
    s.signal.notify_all();
}

// Another thread to wait for connections when fewer than two do. Its
// instance is made here, so that clients find it before that thread runs.
void BringWaiter() {
    if (!AddListener(kWaitingThreads)) return;
    HANDLE pipe = CreateInstance();
    if (HandOver(pipe)) return;
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    DropListener();
}

// After a connection ended: whether to wait for connections again.
bool RejoinListening() { return AddListener(kWaitingThreads); }

// Waits to be handed the listener's part (with an instance to wait on, or
// INVALID_HANDLE_VALUE); false when the thread is to end (enough wait
// already, or the server stops).
bool WaitToListen(HANDLE& pipe) {
    auto self = std::make_shared<IdleServer>();
    {
        std::lock_guard<std::mutex> lock(IdleLock());
        if (UiPipeStopping || IdleServers().size() >= kIdleServersKept) return false;
        IdleServers().push_back(self);
    }
    std::unique_lock<std::mutex> lock(self->lock);
    self->wake.wait(lock, [&] { return self->listen || self->quit; });
    pipe = self->pipe;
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

// With the listener's part, once the server stops: the last one to leave
// tells the stop.
void LeaveListening() {
    EndIdleServers();
    DropListener();
}

void ServeConnection(HANDLE pipe);

// `pipe`: an instance made for this thread to wait on, or INVALID_HANDLE_VALUE.
void ServerThread(HANDLE pipe) {
    for (;;) {
        bool alone = false, refused = false;
        HANDLE connected = ListenForConnection(pipe, alone, refused);
        pipe = INVALID_HANDLE_VALUE;
        if (!connected) {
            LeaveListening();
            return;
        }
        if (alone) {
            // The next instance exists before this connection is served, so
            // that a client that ends quickly never leaves the name without
            // one (its next request would find no pipe at all).
            HANDLE next = CreateInstance();
            if (!HandOver(next)) {
                // No thread to wait meanwhile: this one goes on waiting, and
                // the client sees its connection end.
                EndConnection(connected);
                CloseHandle(connected);
                pipe = next;
                continue;
            }
        }
        if (!refused) ServeConnection(connected);
        // The connection has ended before this thread counts as waiting
        // again: counted while its client was slow to hear of the end, it
        // would keep the thread that takes the next client from making the
        // instance that a client after that needs.
        EndConnection(connected);
        // The instance waits for the next client unless enough threads wait
        // already: making and closing one per connection would cost more
        // than the connection's request.
        if (RejoinListening()) {
            pipe = connected;
            continue;
        }
        CloseHandle(connected);
        if (!WaitToListen(pipe)) {
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            return;
        }
    }
}

// Requests on one connection until it ends (the caller ends the connection
// then). A connection that stays for more than one request, or becomes a
// stream, brings another thread to wait for connections meanwhile.
void ServeConnection(HANDLE pipe) {
    UiPipeState& s = State();
    std::string request;
    bool brought = false;
    for (int served = 0; !UiPipeStopping; ++served) {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            if (!AwaitRequest(s, pipe, served == 0)) break;
        }
        const bool read = ReadPipeMessage(pipe, request);
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.clients[pipe].phase = Connection::Busy;
        }
        if (!read) break;
        if (served > 0 && !brought) {
            BringWaiter();
            brought = true;
        }
        // The reply does not wait for what a change can do after it.
        LastGoodAfterReply later;
        PipeRequest parsed;
        std::string reply, error;
        const bool object = ParsePipeRequest(request, parsed, &error) && parsed.json.kind == Json::Object;
        // A large request's text goes before it is handled: a configuration's
        // is megabytes, and its apply needs the memory most.
        if (object && request.capacity() > kPipeBufferSize) std::string().swap(request);
        if (object) {
            const Json& cmd = parsed.json.Get("cmd");
            if (cmd.kind == Json::String && cmd.stringValue == "subscribe") {
                bool room = false;
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    if (s.streams < kMaxUiPipeStreams) {
                        ++s.streams;
                        s.clients[pipe].phase = Connection::Streaming;
                        room = true;
                    }
                }
                if (room) {
                    if (!brought) BringWaiter();
                    ServeSubscriber(pipe);
                    break;
                }
                reply = ErrorReply(L"too many event streams").Dump();
            } else {
                reply = HandlePipeCommand(std::move(parsed)).Dump();
            }
        } else {
            reply = InvalidRequestReply(error);
        }
        request.clear();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            AwaitReplyTaken(s, pipe);
        }
        if (!WriteMessage(pipe, reply)) break;
    }
}

}  // namespace

void UiPipeListenThread() {
    ++TheListening().listeners;
    ServerThread(INVALID_HANDLE_VALUE);
}

void UiPipeClientThread(HANDLE pipe) {
    ServeConnection(pipe);
    EndConnection(pipe);
    CloseHandle(pipe);
}

void ServeSubscriber(HANDLE pipe) {
    UiPipeState& s = State();
    auto self = std::make_shared<Subscriber>();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.subscribers.insert(self);
        s.clients[pipe].stream = self.get();
    }
    // Silence is timed from before each write: the reader may act on a
    // message (and time move on) before the write call returns here.
    uint64_t lastWrite = GetTickCount64();
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(s.lock);
            self->writing = false;
            Connection& c = s.clients[pipe];
            // Ended for a full queue its client did not take from in time
            // (or to make room), though its last write got through.
            if (c.Ending()) break;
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
            // Its client's time to take something counts from each write.
            self->writing = true;
            c.order = ++g_waits;
            c.deadline = 0;
        }
        lastWrite = GetTickCount64();
        if (!WriteMessage(pipe, text)) break;
    }
    // The stream's place is given back with its subscriber, in one step: a
    // client that saw the stream gone may take the place at once.
    std::lock_guard<std::mutex> guard(s.lock);
    s.clients[pipe].stream = nullptr;
    s.subscribers.erase(self);
    --s.streams;
}

void PublishEvent(const std::string& text) {
    UiPipeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& subscriber : s.subscribers) {
        if (subscriber->queue.size() >= kSubscriberQueueLimit) subscriber->queue.pop_front();
        subscriber->queue.push_back(text);
        // Full now while its client keeps the write waiting: the watchdog
        // times how long it takes nothing more.
        if (subscriber->Stuck()) WakeIdleWatchdog(s);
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
        s.watchdogDone = true;
    }
    {
        Listening& l = TheListening();
        std::lock_guard<std::mutex> lock(l.lock);
        l.created = false;
        l.nextAttempt = {};
    }
    UiPipeStopping = false;
    try {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.watchdogDone = false;
        }
        std::thread(WatchdogThread).detach();
    } catch (...) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.watchdogDone = true;
    }
    try {
        std::thread(UiPipeListenThread).detach();
    } catch (...) {
        ServiceLog(L"Pipe server failed: %s", L"no thread for the listener");
        UiPipeStopping = true;
        std::unique_lock<std::mutex> lock(s.lock);
        s.watch.notify_all();
        s.signal.wait(lock, [&] { return s.watchdogDone; });
        s.security = nullptr;
        return;
    }
    s.running = true;
}

void StopUiPipeServer() {
    UiPipeState& s = State();
    if (!s.running) return;
    UiPipeStopping = true;

    // ConnectNamedPipe returns once a client comes. A waiting thread may be
    // between two instances when the first attempt comes, and each knock
    // wakes one, so knock until all have gone.
    for (;;) {
        HANDLE knock = CreateFileW(kUiPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (knock != INVALID_HANDLE_VALUE) CloseHandle(knock);
        EndCreationWaits();
        std::unique_lock<std::mutex> lock(s.lock);
        s.signal.notify_all();
        if (s.signal.wait_for(lock, std::chrono::milliseconds(kStopSliceMs), [&] { return s.listenerDone; })) break;
    }

    {
        std::unique_lock<std::mutex> lock(s.lock);
        s.watch.notify_all();
        s.signal.wait(lock, [&] { return s.watchdogDone; });
        const uint64_t start = GetTickCount64();
        for (;;) {
            // Cancelled again on every slice: a thread that was between two
            // operations at the first cancel may be blocked by now.
            for (const auto& client : s.clients) CancelIoEx(client.first, nullptr);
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

size_t UiPipeWaitingCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    size_t waiting = 0;
    for (const auto& client : State().clients) waiting += client.second.phase == Connection::Waiting ? 1 : 0;
    return waiting;
}

size_t UiPipeWritingCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    size_t writing = 0;
    for (const auto& client : State().clients) writing += client.second.phase == Connection::Writing ? 1 : 0;
    return writing;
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
