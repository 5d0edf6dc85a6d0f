/*
 * Gives pipe client tests both ends of the conversation. On the test thread, a window collects
 * replies and stream records into static lists, which fill only while one of the pump helpers
 * runs. Behind a client stands either ScriptedBackend, which takes its answers from a Script
 * shared with the test under the Script's mutex, or StandInServer, which serves a real named pipe
 * with one listener thread and one thread per connection. The server's threads share its handles,
 * counters and release generation under m_, and its destructor returns only after all of them have
 * been joined.
 */
#include "ui/app/tests/support/client_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/paths.h"

// Static because WindowProc has no fixture to reach; SetUp and TearDown empty both lists so that
// no test sees another's records.
std::vector<SeenReply> UiThreadTest::replies_;
std::vector<StreamMsg> UiThreadTest::events_;

namespace {

const wchar_t kPipe[] = L"\\\\.\\pipe\\Brackmoor";

}  // namespace

LRESULT CALLBACK UiThreadTest::WindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kMsgPipeReply) {
        Reply* reply = reinterpret_cast<Reply*>(l);
        // The callback runs before the reply is listed, so a test waiting for replies_ to grow
        // also knows that the callback has returned.
        if (reply->done) reply->done(*reply);
        // The test's copy of what was delivered; callbacks go with the record.
        replies_.push_back(SeenReply{reply->ok, reply->delivered, reply->data, reply->error, reply->extra});
        DeleteReply(reply);
        return 0;
    }
    if (m == kMsgStreamEvent) {
        // All at once: these tests look at what the stream delivers, not at
        // the window's slices.
        std::vector<std::unique_ptr<StreamMsg>> records;
        if (std::shared_ptr<StreamInbox> inbox = TakeInboxParam(l)) inbox->Take(records, SIZE_MAX);
        for (std::unique_ptr<StreamMsg>& msg : records) events_.push_back(std::move(*msg));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

void UiThreadTest::SetUp() {
    MachineTest::SetUp();
    setenv("WINSIM_DISPLAY", "headless", 1);
    // A window class stays registered for the life of the process, and registering the same name
    // again would fail, so only the first test does it.
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.lpszClassName = L"Test.PipeClients";
        ASSERT_NE(RegisterClassExW(&wc), 0);
        registered = true;
    }
    replies_.clear();
    events_.clear();
    window_ = CreateWindowExW(0, L"Test.PipeClients", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                              nullptr);
    ASSERT_NE(window_, nullptr);
    winsim::FreezeClock(true);
}

void UiThreadTest::TearDown() {
    // Replies already queued must reach WindowProc, which frees them; destroying the window first
    // would drop the messages and leak their records.
    winsim::PumpMessages();
    if (IsWindow(window_)) DestroyWindow(window_);
    replies_.clear();
    events_.clear();
    winsim::FreezeClock(false);
    MachineTest::TearDown();
}

bool UiThreadTest::PumpUntil(const std::function<bool()>& condition, int seconds) {
    // Real time, not the machine clock: that one is frozen by SetUp and would never reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        winsim::PumpMessages();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void UiThreadTest::PumpFor(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        winsim::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool UiThreadTest::DriveUntil(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        winsim::PumpMessages();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Each round moves the machine 100 ms for about 2 ms of real sleep, so a thread waiting
        // 3000 ms of machine time is due after 30 rounds. The condition is tested first, so the
        // clock stays put if it already holds.
        winsim::AdvanceClock(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---------------------------------------------------------------------------

void Script::Push(std::string line) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(line));
    cv.notify_all();
}

ScriptedBackend::~ScriptedBackend() {
    // The guard is released when this body ends, before the member s_ lets go of the Script, so
    // the mutex outlives its lock.
    std::lock_guard<std::mutex> g(s_->m);
    s_->destroyed = true;
    s_->cv.notify_all();
}

bool ScriptedBackend::Call(const Json& request, Json& reply, std::wstring& error) {
    std::unique_lock<std::mutex> lock(s_->m);
    // Recorded and announced before the wait, so a test can see that a held call has begun and on
    // which thread.
    s_->requests.push_back(request.Dump());
    s_->callThreads.push_back(GetCurrentThreadId());
    s_->inCall = true;
    s_->cv.notify_all();
    // With holdCalls set, Interrupt ends the wait unless holdPastInterrupt is set too; then only
    // clearing holdCalls does. Whoever clears it must also notify cv. An interrupted call does not
    // fail by itself: it goes on to use the next scripted answer.
    s_->cv.wait(lock, [&] { return !s_->holdCalls || (s_->interrupted && !s_->holdPastInterrupt); });
    s_->inCall = false;
    if (s_->calls.empty()) {
        error = L"nothing scripted";
        return false;
    }
    Script::CallResult r = s_->calls.front();
    s_->calls.pop_front();
    if (!r.delivered) {
        error = r.error;
        return false;
    }
    std::string parseError;
    if (!Json::Parse(r.reply, reply, &parseError)) {
        error = L"invalid response from service: " + std::wstring(parseError.begin(), parseError.end());
        return false;
    }
    return true;
}

bool ScriptedBackend::OpenStream(std::wstring& error, uint32_t& code) {
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->openCount;
    s_->openThread = GetCurrentThreadId();
    s_->cv.notify_all();
    Script::OpenResult r{false, L"no stream", 0};
    if (!s_->opens.empty()) {
        r = s_->opens.front();
        s_->opens.pop_front();
    }
    error = r.error;
    code = r.code;
    // A failed opening leaves this false, so a ReadStream with no lines queued returns false
    // instead of blocking.
    s_->streamOpen = r.ok;
    return r.ok;
}

bool ScriptedBackend::ReadStream(std::string& message) {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->cv.wait(lock, [&] { return !s_->lines.empty() || s_->interrupted || !s_->streamOpen; });
    // Queued lines are delivered even after an interrupt or a close: with two ordinary lines
    // waiting, two reads succeed and the third returns false.
    if (s_->lines.empty()) return false;
    message = std::move(s_->lines.front());
    s_->lines.pop_front();
    return message != "<break>";
}

void ScriptedBackend::CloseStream() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->streamOpen = false;
}

void ScriptedBackend::Interrupt() {
    std::lock_guard<std::mutex> g(s_->m);
    // Nothing here resets this, so later reads on an empty queue return at once too.
    s_->interrupted = true;
    s_->cv.notify_all();
}

// ---------------------------------------------------------------------------

StandInServer::StandInServer(DWORD maxInstances) : maxInstances_(maxInstances) {
    listener_ = std::thread([this] { Listen(); });
    // Clients come once the first instance listens.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (listening_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StandInServer::~StandInServer() {
    stopping_ = true;
    // Ends the listener's wait for a client and every connection's I/O,
    // again until they are gone (one may be between two operations).
    for (;;) {
        bool listenerDone;
        {
            std::lock_guard<std::mutex> g(m_);
            if (listening_) CancelIoEx(listening_, nullptr);
            for (HANDLE h : open_) CancelIoEx(h, nullptr);
            released_.notify_all();
            if (listenerDone_ && open_.empty()) break;
            listenerDone = listenerDone_;
        }
        if (!listenerDone) {
            // A client's arrival also ends the listener's wait, after which it sees stopping_ and
            // closes the pipe. Done without m_, which the listener needs to get on.
            HANDLE knock = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (knock != INVALID_HANDLE_VALUE) CloseHandle(knock);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The listener goes first because it alone adds to handlers_; once it has ended, the list can
    // be walked without the lock.
    listener_.join();
    for (std::thread& t : handlers_) t.join();
}

int StandInServer::Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
}

int StandInServer::Subscribes() {
    std::lock_guard<std::mutex> g(m_);
    return subscribes_;
}

int StandInServer::Connections() {
    std::lock_guard<std::mutex> g(m_);
    return connections_;
}

void StandInServer::ReleaseWaiting() {
    std::lock_guard<std::mutex> g(m_);
    // Each connection remembers the number it started with and waits for another. One that began
    // at 0 ends when this becomes 1, while one that begins at 1 waits for the next release.
    ++generation_;
    released_.notify_all();
}

void StandInServer::Listen() {
    while (!stopping_) {
        HANDLE pipe = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       maxInstances_, 65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            // All instances are taken: another comes once one ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            listening_ = pipe;
            released_.notify_all();
        }
        // A client may connect between the creation of the pipe and this call; the call then fails
        // with ERROR_PIPE_CONNECTED, which is a success here.
        const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        std::lock_guard<std::mutex> g(m_);
        // Cleared under the lock before the handle is closed or handed over, so the destructor
        // never cancels I/O on a stale handle.
        listening_ = nullptr;
        if (stopping_ || !connected) {
            CloseHandle(pipe);
            continue;
        }
        ++connections_;
        open_.push_back(pipe);
        handlers_.emplace_back([this, pipe] { Serve(pipe); });
    }
    std::lock_guard<std::mutex> g(m_);
    listenerDone_ = true;
}

void StandInServer::Serve(HANDLE pipe) {
    int generation;
    {
        std::lock_guard<std::mutex> g(m_);
        generation = generation_;
    }
    auto waitForRelease = [&] {
        std::unique_lock<std::mutex> lock(m_);
        released_.wait(lock, [&] { return stopping_ || generation_ != generation; });
    };
    // Read once per connection, so a later change of mode affects only connections not yet at this
    // point.
    const Mode now = mode;
    std::string request;
    if (now == Mode::NeverRead) {
        waitForRelease();
    } else if (ReadPipeMessage(pipe, request)) {
        const bool subscribe = request.find("\"subscribe\"") != std::string::npos;
        {
            std::lock_guard<std::mutex> g(m_);
            // Counted before the answer is written, so a client holding its answer is already
            // included in Requests.
            ++requests_;
            if (subscribe) ++subscribes_;
        }
        // Comes before the check for NeverAnswer: a subscriber gets its events in that mode as
        // well.
        if (subscribe) {
            for (const std::string& e : streamEvents) {
                DWORD written = 0;
                WriteFile(pipe, e.data(), static_cast<DWORD>(e.size()), &written, nullptr);
            }
            waitForRelease();
        } else if (now == Mode::NeverAnswer) {
            waitForRelease();
        } else {
            const std::string text = answer(request);
            DWORD written = 0;
            WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            // Waits until the client has read the answer, since disconnecting discards whatever is
            // still unread in the pipe.
            FlushFileBuffers(pipe);
        }
    }
    std::unique_lock<std::mutex> lock(m_);
    // As the service's pipe, the name never goes while the server runs: the
    // next instance comes before this one ends (unless the limit forbids it).
    released_.wait(lock, [&] { return stopping_ || listening_ || open_.size() >= maxInstances_; });
    lock.unlock();
    DisconnectNamedPipe(pipe);
    std::lock_guard<std::mutex> g(m_);
    // Removal and closing share one lock, so the destructor finds either an open handle in the
    // list or none.
    open_.erase(std::remove(open_.begin(), open_.end(), pipe), open_.end());
    CloseHandle(pipe);
    released_.notify_all();
}
