// The pipe client's threads over a scripted back end: replies and events
// reach the UI thread as records, the worker runs on the request thread
// before `done`, a lost service is reported once per reason, and stopping
// ends both threads, drops what is queued and frees nothing a thread that
// does not end still uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/testing/thread_sleeps.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/backend.h"
#include "ui/app/tests/support/client_harness.h"

namespace {

Json Cmd(const char* name) {
    Json j = Json::MakeObject();
    j["cmd"] = Json(name);
    return j;
}

class PipeClientTest : public UiThreadTest {
protected:
    void SetUp() override {
        UiThreadTest::SetUp();
        script_ = std::make_shared<Script>();
    }
    std::unique_ptr<Backend> Scripted() { return std::make_unique<ScriptedBackend>(script_); }
    template <typename T>
    T Locked(const std::function<T()>& read) {
        std::lock_guard<std::mutex> g(script_->m);
        return read();
    }
    int Opens() {
        return Locked<int>([&] { return script_->openCount; });
    }
    bool Destroyed() {
        return Locked<bool>([&] { return script_->destroyed; });
    }
    std::shared_ptr<Script> script_;
};

TEST_F(PipeClientTest, RepliesReachTheUiThreadInOrderWithTheirOutcome) {
    struct Case {
        Script::CallResult result;
        bool ok;
        bool delivered;
        std::wstring error;
    } cases[] = {
        {{true, R"({"ok":true,"version":"1.2.2"})", L""}, true, true, L""},
        {{true, R"({"ok":1})", L""}, false, true, L"unknown error"},
        {{true, R"({"ok":"true"})", L""}, false, true, L"unknown error"},
        {{true, R"([true])", L""}, false, true, L"unknown error"},
        {{true, R"({"ok":false,"error":"the service is stopping"})", L""}, false, true, L"the service is stopping"},
        {{true, R"({"ok":false,"error":5})", L""}, false, true, L"unknown error"},
        {{true, "{\"ok\":false,\"error\":\"caf\xC3\xA9 \xF0\x9F\x94\xA5\"}", L""}, false, true,
         FromUtf8("caf\xC3\xA9 \xF0\x9F\x94\xA5")},
        {{false, "", L"0x00000002 - The system cannot find the file specified."}, false, false,
         L"0x00000002 - The system cannot find the file specified."},
        {{false, "", L""}, false, false, L"no response from the service"},
    };
    for (const Case& c : cases) script_->calls.push_back(c.result);

    PipeClient client;
    ASSERT_TRUE(client.Start(window_, Scripted(), kServiceStreamId));
    const DWORD uiThread = GetCurrentThreadId();
    std::vector<size_t> doneOrder;
    std::vector<DWORD> workerThreads;
    std::vector<bool> extraSeenByDone;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Json command = Cmd("status");
        command["n"] = Json(static_cast<int>(i));
        client.Request(
            command,
            [&, i](const Reply& r) {
                EXPECT_EQ(GetCurrentThreadId(), uiThread);
                doneOrder.push_back(i);
                extraSeenByDone.push_back(r.extra != nullptr);
            },
            [&](Reply& r) {
                workerThreads.push_back(GetCurrentThreadId());  // the UI thread waits meanwhile
                r.extra = std::make_shared<int>(42);
            });
    }
    ASSERT_TRUE(PumpUntil([&] { return replies_.size() == std::size(cases); }));

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(doneOrder[i], i);
        EXPECT_EQ(replies_[i].ok, cases[i].ok);
        EXPECT_EQ(replies_[i].delivered, cases[i].delivered);
        EXPECT_EQ(replies_[i].error, cases[i].error);
        // The worker runs only for ok replies, before done.
        EXPECT_EQ(extraSeenByDone[i], cases[i].ok);
        if (cases[i].delivered) {
            EXPECT_EQ(replies_[i].data.Dump(), cases[i].result.reply);
        }
    }
    ASSERT_EQ(workerThreads.size(), 1u);
    EXPECT_NE(workerThreads[0], uiThread);
    // Sent unchanged, one at a time, by one thread.
    ASSERT_EQ(script_->requests.size(), std::size(cases));
    EXPECT_EQ(script_->requests[3], R"({"cmd":"status","n":3})");
    for (DWORD t : script_->callThreads) EXPECT_EQ(t, workerThreads[0]);
    client.Stop();
    EXPECT_TRUE(Destroyed());
}

TEST_F(PipeClientTest, StreamObjectsArriveAsMessagesAndOnlyPingIsDropped) {
    script_->opens.push_back({true, L"", 0});
    for (const char* line : {R"({"type":"ping"})", R"({"type":"blocked","event":{"app":"C:\\a.exe"}})", R"({"x":1})",
                             R"({"type":5})", R"([1,2])", "7", "not json", R"({"type":"PING"})",
                             R"({"type":"config_changed"})", "<break>"})
        script_->Push(line);

    PipeClient client;
    ASSERT_TRUE(client.Start(window_, Scripted(), kChatStreamId));
    ASSERT_TRUE(PumpUntil([&] { return events_.size() >= 7; }));
    const std::vector<std::string> messages = {R"({"type":"blocked","event":{"app":"C:\\a.exe"}})", R"({"x":1})",
                                               R"({"type":5})", R"({"type":"PING"})", R"({"type":"config_changed"})"};
    EXPECT_EQ(events_[0].kind, kStreamConnected);
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events_[1 + i].kind, kStreamMessage);
        EXPECT_EQ(events_[1 + i].message.Dump(), messages[i]);
    }
    EXPECT_EQ(events_[6].kind, kStreamLost);
    EXPECT_EQ(events_[6].error, L"connection to the service was lost");
    EXPECT_EQ(events_[6].code, 109u);
    for (const StreamMsg& m : events_) EXPECT_EQ(m.stream, kChatStreamId);
    client.Stop();
}

// A burst on the stream tells the window once for what arrived while it was
// busy, not once per record, and the stream thread reads no further ahead of
// the window than its backlog; taken, the rest follows, in order.
TEST_F(PipeClientTest, ABurstTellsTheWindowOnceAndReadsNoFurtherThanTheBacklog) {
    const size_t burst = kStreamBacklog + 900;
    script_->opens.push_back({true, L"", 0});
    for (size_t i = 0; i < burst; ++i) script_->Push(R"({"type":"blocked","n":)" + std::to_string(i) + "}");
    PipeClient client;
    ASSERT_TRUE(client.Start(window_, Scripted(), kServiceStreamId));
    // Not pumped: the window is busy. With the record of the connection,
    // the backlog is full one line short of it.
    const size_t unread = burst - (kStreamBacklog - 1);
    auto left = [&] { return Locked<size_t>([&] { return script_->lines.size(); }); };
    // A line leaves the script a moment before its record joins the backlog.
    for (int i = 0; i < 6000 && (left() > unread || client.StreamRecordsWaiting() < kStreamBacklog); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(left(), unread);
    EXPECT_EQ(client.StreamRecordsWaiting(), kStreamBacklog);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(left(), unread) << "nothing more is read while the window takes nothing";

    std::vector<MSG> told;
    for (MSG msg; PeekMessageW(&msg, window_, kMsgStreamEvent, kMsgStreamEvent, PM_REMOVE);) told.push_back(msg);
    EXPECT_EQ(told.size(), 1u) << "one message for the whole backlog";
    for (const MSG& msg : told) DispatchMessageW(&msg);
    ASSERT_TRUE(PumpUntil([&] { return events_.size() == burst + 1; }));
    EXPECT_EQ(events_[0].kind, kStreamConnected);
    for (size_t i = 0; i < burst; ++i)
        ASSERT_EQ(events_[1 + i].message.Get("n").AsInt64Plain(), static_cast<int64_t>(i));
    EXPECT_EQ(client.StreamRecordsWaiting(), 0u);
    client.Stop();
}

TEST_F(PipeClientTest, AnUnreachableServiceIsReportedOncePerReason) {
    const std::wstring missing = L"0x00000002 - The system cannot find the file specified.";
    const std::wstring denied = L"0x00000005 - Access is denied.";
    for (int i = 0; i < 4; ++i) script_->opens.push_back({false, missing, 2});
    for (int i = 0; i < 3; ++i) script_->opens.push_back({false, denied, 5});
    script_->opens.push_back({true, L"", 0});
    script_->opens.push_back({false, missing, 2});  // after the connection: reported again
    script_->Push("<break>");

    PipeClient client;
    ASSERT_TRUE(client.Start(window_, Scripted(), kServiceStreamId));
    // The retries wait on the machine's clock, which the test moves.
    ASSERT_TRUE(DriveUntil([&] { return Opens() >= 9; }));
    ASSERT_TRUE(PumpUntil([&] { return events_.size() >= 5; }));
    PumpFor(20);
    struct Want {
        uint32_t kind;
        std::wstring error;
        uint32_t code;
    } want[] = {{kStreamLost, missing, 2},
                {kStreamLost, denied, 5},
                {kStreamConnected, L"", 0},
                {kStreamLost, L"connection to the service was lost", 109},
                {kStreamLost, missing, 2}};
    ASSERT_EQ(events_.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events_[i].kind, want[i].kind);
        EXPECT_EQ(events_[i].error, want[i].error);
        EXPECT_EQ(events_[i].code, want[i].code);
    }
    client.Stop();
}

// While the service is away the stream thread sleeps until its retry is due
// or the client stops: it does not wake to look at the clock, and a stop
// ends it without another attempt. Its sleeps are counted by the kernel.
TEST_F(PipeClientTest, WithTheServiceAwayTheStreamThreadSleepsUntilItsRetryOrTheStop) {
    PipeClient client;
    ASSERT_TRUE(client.Start(window_, Scripted(), kServiceStreamId));
    ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
    EXPECT_EQ(events_[0].kind, kStreamLost);
    const DWORD thread = Locked<DWORD>([&] { return script_->openThread; });
    ASSERT_NE(thread, 0u);
    const int opens = Opens();
    // A second of the host's clock, in which slices of 50 ms woke it twenty
    // times and more; the machine's clock stands still, so no retry is due.
    const unsigned long before = winsim::SleepsOfThread(thread);
    PumpFor(1000);
    EXPECT_LE(winsim::SleepsOfThread(thread) - before, 2ul);
    client.Stop();
    EXPECT_TRUE(Destroyed()) << "both threads ended";
    EXPECT_EQ(Opens(), opens) << "stopped while it waited, not after another attempt";
}

TEST_F(PipeClientTest, StopEndsBothThreadsAndDropsWhatIsQueued) {
    PipeClient never;
    never.Stop();  // never started: nothing happens
    never.Stop();

    script_->holdCalls = true;
    script_->calls.push_back({true, R"({"ok":true})", L""});
    auto token = std::make_shared<int>(0);
    int doneRuns = 0;
    {
        PipeClient client;
        // A second start replaces the first back end.
        auto first = std::make_shared<Script>();
        ASSERT_TRUE(client.Start(window_, std::make_unique<ScriptedBackend>(first), kServiceStreamId));
        ASSERT_TRUE(client.Start(window_, Scripted(), kServiceStreamId));
        EXPECT_TRUE(first->destroyed);

        for (int i = 0; i < 3; ++i) client.Request(Cmd("status"), [&, token](const Reply&) { ++doneRuns; });
        ASSERT_TRUE(PumpUntil([&] { return Locked<bool>([&] { return script_->inCall; }); }));
        client.Stop();  // the clock stands still: it returns only once both threads ended
        EXPECT_TRUE(Destroyed());
        EXPECT_TRUE(script_->interrupted);
        client.Stop();
        client.Request(Cmd("status"), [&, token](const Reply&) { ++doneRuns; });
        client.Watchdog();
    }
    PumpFor(20);
    EXPECT_EQ(doneRuns, 0);
    EXPECT_TRUE(replies_.empty());
    EXPECT_EQ(script_->requests.size(), 1u) << "queued requests are never sent";
    EXPECT_EQ(token.use_count(), 1) << "every dropped request and reply was freed";
}

TEST_F(PipeClientTest, AThreadThatOutlivesStopKeepsItsBackendUntilItEnds) {
    script_->holdCalls = true;
    script_->holdPastInterrupt = true;  // the call ignores every request to end
    script_->calls.push_back({true, R"({"ok":true})", L""});
    auto token = std::make_shared<int>(0);
    bool doneRan = false;
    auto client = std::make_unique<PipeClient>();
    ASSERT_TRUE(client->Start(window_, Scripted(), kServiceStreamId));
    client->Request(Cmd("status"), [&doneRan, token](const Reply&) { doneRan = true; });
    ASSERT_TRUE(PumpUntil([&] { return Locked<bool>([&] { return script_->inCall; }); }));

    // Stop gives up on the request thread after 2 s of the machine's clock.
    std::atomic<bool> stopped{false};
    std::thread clock([&] {
        while (!stopped) {
            winsim::AdvanceClock(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    client->Stop();
    stopped = true;
    clock.join();
    EXPECT_FALSE(Destroyed()) << "the thread still inside Call holds its back end";
    client.reset();
    EXPECT_FALSE(Destroyed());

    {
        std::lock_guard<std::mutex> g(script_->m);
        script_->holdCalls = false;
        script_->cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(script_->m);
        ASSERT_TRUE(script_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return script_->destroyed; }));
    }
    PumpFor(20);
    EXPECT_FALSE(doneRan) << "a reply made after stop is freed by its thread";
    EXPECT_TRUE(replies_.empty());
    for (int i = 0; i < 6000 && token.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(PipeClientTest, RecordsForAWindowThatIsGoneAreFreedByTheirThread) {
    HWND gone = CreateWindowExW(0, L"Test.PipeClients", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(DestroyWindow(gone));
    script_->calls.push_back({true, R"({"ok":true})", L""});
    script_->opens.push_back({true, L"", 0});
    script_->Push(R"({"type":"config_changed"})");
    auto token = std::make_shared<int>(0);
    PipeClient client;
    ASSERT_TRUE(client.Start(gone, Scripted(), kServiceStreamId));
    client.Request(Cmd("status"), [token](const Reply&) { ADD_FAILURE() << "no window ran it"; });
    ASSERT_TRUE(PumpUntil([&] {
        return token.use_count() == 1 && Locked<bool>([&] { return script_->lines.empty(); });
    }));
    client.Stop();
    EXPECT_TRUE(replies_.empty());
    EXPECT_TRUE(events_.empty());
}

}  // namespace
