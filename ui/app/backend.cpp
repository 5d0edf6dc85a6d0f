/*
 * Carries a window's traffic with a local service over a named pipe, using one thread for queued
 * requests and one for a subscribed event stream. Request queues calls by priority; the request
 * thread runs them one at a time and posts a reply to the window. The stream thread reconnects
 * until stopped and puts records in an inbox, which the window is told about by a single posted
 * message until it has been emptied. Both threads hold the same reference-counted state, so a
 * thread given up on at Stop still has valid memory. Watchdog cancels a pipe operation that has
 * been blocked too long.
 */
#include "ui/app/backend.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "shared/latch.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

const wchar_t kServicePipeName[] = L"\\\\.\\pipe\\Brackmoor";
const wchar_t kNotTheService[] = L"the pipe server is not the Brackmoor service";
const wchar_t kStreamLostText[] = L"connection to the service was lost";
const wchar_t kNoResponse[] = L"no response from the service";
const wchar_t kUnknownError[] = L"unknown error";
constexpr uint32_t kStreamLostCode = 109;  // ERROR_BROKEN_PIPE
// A full inbox is looked at again this often, so that a stop set without a
// wake-up is still seen.
constexpr DWORD kWaitSliceMs = 50;

HANDLE OpenServicePipe() {
    // Identification only: the service may learn who asks, never act as us.
    return CreateFileW(kServicePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// The text goes out in a single write because each write to a message pipe is one message. A short
// write counts as failure.
bool WriteWhole(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// Clamped at 0: with a stamp of 1000 and a clock at 990, the unsigned difference would wrap to a
// huge age and trip the watchdog.
uint64_t Elapsed(uint64_t since) {
    const uint64_t now = GetTickCount64();
    return now >= since ? now - since : 0;
}

}  // namespace

// Held by the client and by both threads; whichever lets go last closes the stop event and frees
// the back end.
struct PipeClient::Shared {
    ~Shared() {
        if (stopEvent) CloseHandle(stopEvent);
    }

    HWND window = nullptr;
    uint32_t streamId = 0;
    std::unique_ptr<Backend> backend;
    std::mutex queueLock;
    std::condition_variable queueSignal;
    // Indexed by priority, with index 0 served first. Guarded by queueLock.
    std::array<std::deque<::Request>, kRequestPriorities> queues;
    std::atomic<bool> stop{false};
    // Tick count at which the current call began; 0 means no call is running.
    std::atomic<uint64_t> requestStart{0};
    std::atomic<uint64_t> lastStreamActivity{0};
    std::atomic<bool> streaming{false};
    std::shared_ptr<StreamInbox> inbox = std::make_shared<StreamInbox>();
    HANDLE stopEvent = nullptr;
    // Each thread's id, set before it counts its latch down, so that Start
    // can open its handle.
    struct Started {
        DWORD id = 0;
        Latch running{1};
    };
    Started request;
    Started stream;

    // Waits on the stop event for `ms` of the machine's tick count; true when
    // stopped. The wait itself ends early when the clock is moved.
    bool WaitStop(uint64_t ms) {
        const uint64_t start = GetTickCount64();
        for (;;) {
            // If the wait returns after 1500 of 2000 ms, the next round waits for the remaining
            // 500.
            if (stop) return true;
            const uint64_t waited = Elapsed(start);
            if (waited >= ms) return stop;
            if (WaitForSingleObject(stopEvent, static_cast<DWORD>(ms - waited)) == WAIT_OBJECT_0) return true;
        }
    }

    // Takes ownership of msg. The window is messaged only when Put says it has not been told yet,
    // so a burst of records costs one window message.
    void Post(StreamMsg* msg) {
        std::unique_ptr<StreamMsg> record(msg);
        if (stop) return;
        record->stream = streamId;
        if (!inbox->Put(std::move(record))) return;
        const LPARAM param = InboxParam(inbox);
        if (PostMessageW(window, kMsgStreamEvent, 0, param)) return;
        // The message was not posted, so nobody else will free the holder behind param. The record
        // stays in the inbox, and clearing the told mark lets the next Post try again.
        TakeInboxParam(param);
        inbox->Untold();
    }

    // The caller holds queueLock, as for TakeFirst and Clear.
    bool Queued() const {
        return std::any_of(queues.begin(), queues.end(), [](const std::deque<::Request>& q) { return !q.empty(); });
    }
    ::Request TakeFirst() {
        // Strict priority, first in first out within a queue: a request at index 1 waits as long
        // as index 0 has any. Empty queues give a default request, which the request thread avoids
        // by waiting on Queued first.
        for (std::deque<::Request>& q : queues) {
            if (q.empty()) continue;
            ::Request request = std::move(q.front());
            q.pop_front();
            return request;
        }
        return ::Request();
    }
    void Clear() {
        for (std::deque<::Request>& q : queues) q.clear();
    }

    void PostLost(const std::wstring& error, uint32_t code) {
        auto* msg = new StreamMsg;
        msg->kind = kStreamLost;
        msg->error = error;
        msg->code = code;
        Post(msg);
    }
};

namespace {

class ComApartment {
public:
    ComApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment() {
        // Only a successful initialisation may be balanced by CoUninitialize.
        if (initialised_) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool initialised_;
};

void Announce(PipeClient::Shared::Started& started) {
    // The id is written before the count-down, so Launch reads it only once it is set.
    started.id = GetCurrentThreadId();
    started.running.CountDown();
}

void RequestThread(std::shared_ptr<PipeClient::Shared> s) {
    Announce(s->request);
    ComApartment com;
    std::unique_lock<std::mutex> lock(s->queueLock);
    for (;;) {
        s->queueSignal.wait(lock, [&] { return s->stop || s->Queued(); });
        if (s->stop) break;  // what is still queued is dropped with the queue
        ::Request request = s->TakeFirst();
        // The call may block for long; without the lock, Request can go on queueing and Stop can
        // set its flag meanwhile.
        lock.unlock();

        auto reply = std::make_unique<Reply>();
        // The completion callback is not run here; it travels to the window inside the reply.
        reply->done = std::move(request.done);
        std::wstring error;
        // At least 1, because a tick count of 0 would read as no call running.
        s->requestStart = std::max<uint64_t>(GetTickCount64(), 1);
        reply->delivered = s->backend->Call(request.command, reply->data, error);
        // Cleared before the worker runs, so the watchdog times the pipe call alone.
        s->requestStart = 0;
        if (reply->delivered) {
            const Json& ok = reply->data.Get("ok");
            if (ok.kind == Json::Bool && ok.boolValue) {
                reply->ok = true;
                // Runs on this thread, only for a reply whose "ok" is true, and may change the
                // reply before the window sees it.
                if (request.worker) request.worker(*reply);
            } else {
                const Json& text = reply->data.Get("error");
                reply->error = text.kind == Json::String ? FromUtf8(text.stringValue) : kUnknownError;
            }
        } else {
            reply->error = error.empty() ? kNoResponse : error;
        }
        if (!s->stop && PostMessageW(s->window, kMsgPipeReply, 0, reinterpret_cast<LPARAM>(reply.get())))
            reply.release();  // the window owns it now
        // Frees a reply that could not be posted, then the request. Both go before the lock is
        // taken again, so destructors of whatever the callbacks captured run without it.
        reply.reset();
        request = ::Request();
        lock.lock();
    }
}

void StreamThread(std::shared_ptr<PipeClient::Shared> s) {
    Announce(s->stream);
    ComApartment com;
    // A text no real error equals: the first failure is always reported.
    const std::wstring nothingReported(1, L'\x0001');
    std::wstring lastReported = nothingReported;
    while (!s->stop) {
        std::wstring error;
        uint32_t code = 0;
        if (s->backend->OpenStream(error, code)) {
            lastReported = nothingReported;
            s->lastStreamActivity = GetTickCount64();
            s->streaming = true;
            // A default record is the first one out after each successful opening, ahead of that
            // connection's messages.
            s->Post(new StreamMsg);
            std::string line;
            while (!s->stop) {
                // Reading pauses while the inbox is at the backlog limit, so a slow window cannot
                // make it grow without bound from the stream.
                if (!s->inbox->WaitForRoom(kStreamBacklog, s->stop)) break;
                if (!s->backend->ReadStream(line)) break;
                // Stamped before parsing, so pings and lines that are skipped also count as signs
                // of life.
                s->lastStreamActivity = GetTickCount64();
                Json event;
                if (!Json::Parse(line, event) || event.kind != Json::Object) continue;
                const Json& type = event.Get("type");
                if (type.kind == Json::String && type.stringValue == "ping") continue;
                auto* msg = new StreamMsg;
                msg->kind = kStreamMessage;
                msg->message = std::move(event);
                s->Post(msg);
            }
            // Lowered before the close, so the watchdog stops timing a stream that is no longer
            // read.
            s->streaming = false;
            s->backend->CloseStream();
            if (s->stop) break;
            s->PostLost(kStreamLostText, kStreamLostCode);
            // If reopening then fails with A, A and B, the window gets the loss, A once and B
            // once. A successful opening resets this.
            lastReported = kStreamLostText;
            if (s->WaitStop(kStreamRetryAfterLossMs)) break;
        } else {
            // Each reason once, however long the service stays away.
            if (error != lastReported) {
                s->PostLost(error, code);
                lastReported = error;
            }
            if (s->WaitStop(kStreamRetryAfterFailureMs)) break;
        }
    }
}

// Runs `body` on a new thread and opens a handle to it; false when either
// cannot be made.
bool Launch(std::thread& thread, HANDLE& handle, PipeClient::Shared::Started& started,
            void (*body)(std::shared_ptr<PipeClient::Shared>), const std::shared_ptr<PipeClient::Shared>& s) {
    try {
        thread = std::thread(body, s);
    } catch (const std::system_error&) {
        return false;
    }
    // Both threads run until stopped, so the id names a live thread.
    started.running.Wait();
    // SYNCHRONIZE is for the wait in JoinThreadWithCancel, THREAD_TERMINATE is the right
    // CancelSynchronousIo requires. If this fails the thread is already running, and the caller's
    // Stop has to end it.
    handle = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, started.id);
    return handle != nullptr;
}

}  // namespace

void DeleteReply(Reply* reply) { delete reply; }

// True means the caller must now tell the receiver. Three calls on a fresh inbox give true, false,
// false.
bool StreamInbox::Put(std::unique_ptr<StreamMsg> msg) {
    std::lock_guard<std::mutex> guard(m_);
    records_.push_back(std::move(msg));
    if (told_) return false;
    told_ = true;
    return true;
}

void StreamInbox::Untold() {
    std::lock_guard<std::mutex> guard(m_);
    told_ = false;
}

// Appends up to max records to out. While it returns true the told mark stays set and Put asks for
// no new message, so the receiver must come back by itself: five records with max 2 give true,
// true, false.
bool StreamInbox::Take(std::vector<std::unique_ptr<StreamMsg>>& out, size_t max) {
    bool more;
    {
        std::lock_guard<std::mutex> guard(m_);
        const size_t n = std::min(max, records_.size());
        for (size_t i = 0; i < n; ++i) {
            out.push_back(std::move(records_.front()));
            records_.pop_front();
        }
        more = !records_.empty();
        if (!more) told_ = false;
    }
    room_.notify_all();
    return more;
}

size_t StreamInbox::Waiting() const {
    std::lock_guard<std::mutex> guard(m_);
    return records_.size();
}

// True when there is room, false when stopped; stop wins even if there is room.
bool StreamInbox::WaitForRoom(size_t limit, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(m_);
    // In slices, so that a stop set without a wake-up is still seen.
    while (!stop && records_.size() >= limit) room_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    return !stop;
}

// Passing through the lock after the stop flag is set means a waiter has either yet to test the
// flag or is already waiting, so the notification is not lost between the two.
void StreamInbox::Wake() {
    { std::lock_guard<std::mutex> guard(m_); }
    room_.notify_all();
}

// The parameter is a heap-allocated reference that keeps the inbox alive while the message is in
// the queue. Each one must go to TakeInboxParam exactly once, which frees it.
LPARAM InboxParam(std::shared_ptr<StreamInbox> inbox) {
    return reinterpret_cast<LPARAM>(new std::shared_ptr<StreamInbox>(std::move(inbox)));
}

std::shared_ptr<StreamInbox> TakeInboxParam(LPARAM param) {
    auto* holder = reinterpret_cast<std::shared_ptr<StreamInbox>*>(param);
    if (!holder) return nullptr;
    std::shared_ptr<StreamInbox> inbox = std::move(*holder);
    delete holder;
    return inbox;
}

HANDLE ConnectServicePipe(DWORD timeoutMs, std::wstring& error) {
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    HANDLE pipe = OpenServicePipe();
    while (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Read once for both the test and the wait, so the wait is at least 1 ms; WaitNamedPipe
        // takes 0 to mean the pipe's own default timeout.
        const uint64_t now = GetTickCount64();
        // A missing pipe (the service does not run) fails at once; only a busy
        // one is waited for.
        if (code != ERROR_PIPE_BUSY || now >= deadline) {
            error = ErrorText(code);
            return INVALID_HANDLE_VALUE;
        }
        // A cancelled wait means the caller is being stopped: give up.
        if (!WaitNamedPipeW(kServicePipeName, static_cast<DWORD>(deadline - now)) &&
            GetLastError() == ERROR_OPERATION_ABORTED) {
            error = ErrorText(ERROR_OPERATION_ABORTED);
            return INVALID_HANDLE_VALUE;
        }
        // A successful wait reserves nothing: another client may take the free instance first, and
        // the loop then waits again. After a timed-out wait this is the last try before the
        // deadline test fails it.
        pipe = OpenServicePipe();
    }
    // A client handle starts in byte mode; message mode makes reads stop at message boundaries.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    // Anyone may create the name first; only the service runs in session 0.
    ULONG serverPid = 0;
    DWORD session = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverPid) || !ProcessIdToSessionId(serverPid, &session) ||
        session != 0) {
        CloseHandle(pipe);
        error = kNotTheService;
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

// Uses a fresh connection per call. The timeout covers connecting only; on the request thread, a
// blocked write or read is ended by Watchdog or Stop. The reply is changed only on success.
bool CallService(const Json& request, Json& reply, std::wstring& error, DWORD timeoutMs) {
    HANDLE pipe = ConnectServicePipe(timeoutMs, error);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    std::string answer;
    if (!WriteWhole(pipe, request.Dump()) || !ReadPipeMessage(pipe, answer)) {
        // Read before CloseHandle, which may overwrite the last error.
        error = ErrorText(GetLastError());
        CloseHandle(pipe);
        return false;
    }
    CloseHandle(pipe);
    Json parsed;
    std::string parseError;
    if (!Json::Parse(answer, parsed, &parseError)) {
        error = L"invalid response from service: " + FromUtf8(parseError);
        return false;
    }
    reply = std::move(parsed);
    return true;
}

// Reads a code from text that begins with "0x" and up to eight hex digits. "0x0000006D" gives 6,
// then 6 * 16 + 13 = 109. Other text, or text under ten characters, gives 0; eight digits just
// fill 32 bits.
uint32_t ErrorCodeFromText(const std::wstring& text) {
    if (text.size() < 10 || text[0] != L'0' || (text[1] != L'x' && text[1] != L'X')) return 0;
    uint32_t value = 0;
    for (size_t i = 2; i < 10; ++i) {
        const wchar_t c = text[i];
        uint32_t digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<uint32_t>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<uint32_t>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            digit = static_cast<uint32_t>(c - L'A' + 10);
        else
            break;
        value = value * 16 + digit;
    }
    return value;
}

// The handle stays the caller's to close.
void JoinThreadWithCancel(std::thread& thread, HANDLE handle) {
    if (!thread.joinable()) return;
    const uint64_t deadline = GetTickCount64() + kJoinGiveUpMs;
    while (WaitForSingleObject(handle, 50) == WAIT_TIMEOUT) {
        // Repeated every 50 ms, since a cancel only hits an operation in progress and misses a
        // thread that is between two of them.
        CancelSynchronousIo(handle);
        if (GetTickCount64() > deadline) {
            // It holds what it uses; it frees the rest when it ends.
            thread.detach();
            return;
        }
    }
    thread.join();
}

PipeBackend::~PipeBackend() { PipeBackend::CloseStream(); }

bool PipeBackend::Call(const Json& request, Json& reply, std::wstring& error) {
    return CallService(request, reply, error, kServiceCallTimeoutMs);
}

bool PipeBackend::OpenStream(std::wstring& error, uint32_t& code) {
    code = 0;
    stream_ = ConnectServicePipe(kStreamOpenTimeoutMs, error);
    if (stream_ == INVALID_HANDLE_VALUE) {
        // The code comes from the text, so it is 0 when the text has no number, as with
        // kNotTheService.
        code = ErrorCodeFromText(error);
        return false;
    }
    Json subscribe = Json::MakeObject();
    subscribe["cmd"] = Json("subscribe");
    if (!WriteWhole(stream_, subscribe.Dump())) {
        error = ErrorText(GetLastError());
        code = ErrorCodeFromText(error);
        CloseStream();
        return false;
    }
    return true;
}

bool PipeBackend::ReadStream(std::string& message) {
    if (stream_ == INVALID_HANDLE_VALUE) return false;
    return ReadPipeMessage(stream_, message);
}

// Harmless to repeat: the handle is marked invalid once closed.
void PipeBackend::CloseStream() {
    if (stream_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(stream_);
    stream_ = INVALID_HANDLE_VALUE;
}

// Nothing to do here: Stop cancels blocked pipe operations through the thread handles.
void PipeBackend::Interrupt() {}

PipeClient::PipeClient() = default;

PipeClient::~PipeClient() {
    Stop();
    // State is still here only if requests were queued and no Start followed; Stop drops it
    // otherwise.
    if (shared_) {
        std::lock_guard<std::mutex> guard(shared_->queueLock);
        shared_->Clear();
    }
}

// Ends an earlier run first, even if the new back end is null. On failure nothing is left running
// under this client, and the back end is given up.
bool PipeClient::Start(HWND window, std::unique_ptr<Backend> backend, uint32_t streamId) {
    Stop();
    if (!backend) return false;
    // State made by an earlier Request is kept, so what was queued before Start is sent once the
    // thread runs.
    if (!shared_) shared_ = std::make_shared<Shared>();
    Shared& s = *shared_;
    s.window = window;
    s.streamId = streamId;
    s.backend = std::move(backend);
    s.stop = false;
    s.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Set before the launches, because Stop does nothing without it and has to clean up after a
    // partial start.
    started_ = true;
    if (!s.stopEvent || !Launch(requestThread_, requestHandle_, s.request, RequestThread, shared_) ||
        !Launch(streamThread_, streamHandle_, s.stream, StreamThread, shared_)) {
        Stop();
        return false;
    }
    return true;
}

void PipeClient::Request(Json command, std::function<void(const Reply&)> done, std::function<void(Reply&)> worker,
                         RequestPriority priority) {
    if (!shared_) shared_ = std::make_shared<Shared>();
    {
        std::lock_guard<std::mutex> guard(shared_->queueLock);
        shared_->queues[static_cast<size_t>(priority)].push_back(
            ::Request{std::move(command), std::move(done), std::move(worker)});
    }
    shared_->queueSignal.notify_one();
}

// Signals both threads before waiting for either, so they wind down side by side. A second call
// does nothing.
void PipeClient::Stop() {
    if (!started_) return;
    started_ = false;
    Shared& s = *shared_;
    {
        // Under the lock, so the request thread cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(s.queueLock);
        s.stop = true;
        s.Clear();
    }
    if (s.stopEvent) SetEvent(s.stopEvent);
    s.queueSignal.notify_all();
    s.inbox->Wake();
    s.backend->Interrupt();
    // A thread without a handle cannot be cancelled or waited for in bounds;
    // it holds what it uses and ends at its next look at the stop flag.
    for (auto [thread, handle] : {std::pair{&requestThread_, requestHandle_}, std::pair{&streamThread_, streamHandle_}}) {
        if (handle)
            JoinThreadWithCancel(*thread, handle);
        else if (thread->joinable())
            thread->detach();
    }
    // Closed only after the joins, which wait and cancel through these handles.
    for (HANDLE* h : {&requestHandle_, &streamHandle_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    // The back end goes with the last holder: now, or when a thread given up
    // on ends.
    shared_.reset();
}

void PipeClient::Watchdog() {
    if (!started_) return;
    const Shared& s = *shared_;
    // Copied once, so the zero test and the age use the same value even if the call ends in
    // between.
    const uint64_t start = s.requestStart;
    if (start != 0 && Elapsed(start) > kRequestWatchdogMs && requestHandle_) CancelSynchronousIo(requestHandle_);
    if (s.streaming && Elapsed(s.lastStreamActivity) > kStreamWatchdogMs && streamHandle_)
        CancelSynchronousIo(streamHandle_);
}

size_t PipeClient::StreamRecordsWaiting() const { return shared_ ? shared_->inbox->Waiting() : 0; }

// Takes ownership of msg and sends it the same way as the stream thread's records; when not
// started it is deleted.
void PipeClient::PostStreamMsg(StreamMsg* msg) {
    if (!started_) {
        delete msg;
        return;
    }
    shared_->Post(msg);
}
