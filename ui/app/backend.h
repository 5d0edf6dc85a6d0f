// The user interface's pipe clients: one request and one event stream per
// channel, each on a thread of its own, handing results to the UI thread as
// heap records posted to its window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win.h"
#include "shared/json.h"

// Messages to the main window. kMsgPipeReply: lParam points to a heap
// `Reply` that the window procedure takes over. kMsgStreamEvent: lParam
// names a `StreamInbox` (see `TakeInboxParam`) whose records the window
// takes.
constexpr UINT kMsgPipeReply = WM_APP + 1;
constexpr UINT kMsgStreamEvent = WM_APP + 2;

constexpr DWORD kServiceCallTimeoutMs = 3000;
constexpr DWORD kStreamOpenTimeoutMs = 2000;
constexpr uint64_t kRequestWatchdogMs = 10000;
constexpr uint64_t kStreamWatchdogMs = 45000;
constexpr uint64_t kJoinGiveUpMs = 2000;
constexpr uint64_t kStreamRetryAfterLossMs = 1000;
constexpr uint64_t kStreamRetryAfterFailureMs = 2000;
// Stream records read ahead of the window at most: beyond them the stream
// thread stops reading, and the service holds what follows within its own
// bound.
constexpr size_t kStreamBacklog = 4096;

// Stream ids of the two clients.
constexpr uint32_t kServiceStreamId = 0;
constexpr uint32_t kChatStreamId = 1;

// Kinds of a `StreamMsg`.
constexpr uint32_t kStreamConnected = 0;
constexpr uint32_t kStreamLost = 1;
constexpr uint32_t kStreamMessage = 2;

// An abstract request and stream channel. The request operation and the
// stream operations are called from two threads at once.
class Backend {
public:
    virtual ~Backend() = default;
    // One request and its reply; false with the reason in `error`.
    virtual bool Call(const Json& request, Json& reply, std::wstring& error) = 0;
    // Opens the subscription; false with the reason and its Win32 code (0
    // when none is known).
    virtual bool OpenStream(std::wstring& error, uint32_t& code) = 0;
    // Blocks until one whole message has arrived on the open subscription.
    virtual bool ReadStream(std::string& message) = 0;
    virtual void CloseStream() = 0;
    // Called by `PipeClient::Stop` before it joins the threads.
    virtual void Interrupt() = 0;
};

// The service pipe as a `Backend`. Other pipe back ends (the chat module's)
// derive from it and keep its subscription handle, close and interrupt.
class PipeBackend : public Backend {
public:
    PipeBackend() = default;
    ~PipeBackend() override;
    PipeBackend(const PipeBackend&) = delete;
    PipeBackend& operator=(const PipeBackend&) = delete;

    bool Call(const Json& request, Json& reply, std::wstring& error) override;
    bool OpenStream(std::wstring& error, uint32_t& code) override;
    bool ReadStream(std::string& message) override;
    void CloseStream() override;
    void Interrupt() override;

protected:
    HANDLE stream_ = INVALID_HANDLE_VALUE;  // the open subscription, owned by the stream thread
};

struct Reply;

// Which queued request the request thread takes first: what a user's click
// sends and the status before the fetches of data, and those before the
// look-ups made for drawing, so that a flood of look-ups never delays a
// decision. Requests of one priority keep their order.
enum class RequestPriority : uint8_t { First = 0, Normal = 1, Background = 2 };
constexpr size_t kRequestPriorities = 3;

// One queued request.
struct Request {
    Json command;
    std::function<void(const Reply&)> done;  // on the UI thread; may be empty
    std::function<void(Reply&)> worker;      // on the request thread, ok replies only; may be empty
};

// The result of one request: made by the request thread, freed by the window
// procedure with `DeleteReply` after it ran `done`.
struct Reply {
    bool ok = false;         // delivered and the reply's "ok" is the JSON boolean true
    bool delivered = false;  // the back end's call succeeded
    Json data;               // the parsed reply; meaningful only when delivered
    std::wstring error;      // empty when ok
    std::shared_ptr<void> extra;  // what the worker computed
    std::function<void(const Reply&)> done;
};

// One stream event: made by the stream thread, freed by the window procedure.
struct StreamMsg {
    uint32_t kind = kStreamConnected;
    uint32_t stream = 0;
    Json message;        // kind 2: the event object
    std::wstring error;  // kind 1: the reason
    uint32_t code = 0;   // kind 1: the Win32 code (109 when an open stream broke)
};

void DeleteReply(Reply* reply);

// The stream records that arrived and wait for the window, in order. The
// window is told by one kMsgStreamEvent when the first arrives after it found
// none left, so a burst never floods its queue: it takes them in slices, as
// many as it can handle without keeping the user waiting.
class StreamInbox {
public:
    // True when the window must be told: nothing waited before.
    bool Put(std::unique_ptr<StreamMsg> msg);
    // The telling could not be posted: the next record tries again.
    void Untold();
    // Moves up to `max` of the oldest records to `out`; true when more wait
    // (the window comes back for them on its own; no message tells it).
    bool Take(std::vector<std::unique_ptr<StreamMsg>>& out, size_t max);
    size_t Waiting() const;
    // Blocks while `limit` records wait, until the window takes some or
    // `stop` is set; false when stopped.
    bool WaitForRoom(size_t limit, const std::atomic<bool>& stop);
    // Wakes a thread waiting for room, to see the stop flag.
    void Wake();

private:
    mutable std::mutex m_;
    std::condition_variable room_;
    std::deque<std::unique_ptr<StreamMsg>> records_;
    bool told_ = false;
};

// The lParam of a kMsgStreamEvent naming `inbox`, and the inbox it names
// (freeing the parameter; empty for 0). A parameter posted and never taken
// is freed by `TakeInboxParam` too.
LPARAM InboxParam(std::shared_ptr<StreamInbox> inbox);
std::shared_ptr<StreamInbox> TakeInboxParam(LPARAM param);

// The client end of "\\.\pipe\Brackmoor", waiting while all instances are
// busy, and only when the server runs in session 0 (the service's).
HANDLE ConnectServicePipe(DWORD timeoutMs, std::wstring& error);
// One request on a fresh connection; on true `reply` holds the parsed reply,
// whatever its "ok" says.
bool CallService(const Json& request, Json& reply, std::wstring& error, DWORD timeoutMs);
// The Win32 code at the head of an `ErrorText`, 0 for any other text.
uint32_t ErrorCodeFromText(const std::wstring& text);
// Joins a thread that may hang in synchronous I/O: cancels its I/O until it
// ends, and detaches it when it has not ended within 2 s of the machine's
// tick count. `handle` is the thread's handle (THREAD_TERMINATE, SYNCHRONIZE).
void JoinThreadWithCancel(std::thread& thread, HANDLE handle);

// One channel: a request thread and a stream thread over one back end. All
// operations are called on the UI thread.
class PipeClient {
public:
    PipeClient();
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // False (holding nothing) when the stop event or a thread could not be
    // made; a client that runs is stopped first.
    bool Start(HWND window, std::unique_ptr<Backend> backend, uint32_t streamId);
    void Request(Json command, std::function<void(const Reply&)> done,
                 std::function<void(Reply&)> worker = std::function<void(Reply&)>(),
                 RequestPriority priority = RequestPriority::Normal);
    // Ends both threads and lets the back end go; nothing when none is held.
    void Stop();
    // Once a second: cancels a request hanging over 10 s and a stream silent
    // over 45 s.
    void Watchdog();
    // Puts a heap record in this client's stream inbox, or frees it.
    void PostStreamMsg(StreamMsg* msg);
    // Stream records read and not yet taken by the window.
    size_t StreamRecordsWaiting() const;

    // Everything the threads touch. They hold it too, so that a thread given
    // up on by `Stop` never finds its back end, queue or stop event freed.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread requestThread_;
    std::thread streamThread_;
    HANDLE requestHandle_ = nullptr;
    HANDLE streamHandle_ = nullptr;
    bool started_ = false;
};
