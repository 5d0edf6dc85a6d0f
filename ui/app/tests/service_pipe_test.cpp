// The service pipe's client end against a stand-in server in the test's
// process: requests on fresh connections, a missing or busy pipe, answers
// that are not JSON, a reply that never comes and a stream that goes silent
// (both cancelled by the watchdog on the machine's clock), and a stop while
// the threads are blocked in connect, read or write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/backend.h"
#include "ui/app/tests/support/client_harness.h"

namespace {

const wchar_t kPipe[] = L"\\\\.\\pipe\\Brackmoor";

Json Cmd(const char* name) {
    Json j = Json::MakeObject();
    j["cmd"] = Json(name);
    return j;
}

// The service pipe's back end, telling when it is freed.
class WatchedPipeBackend : public PipeBackend {
public:
    // The flag is shared with the test, so the destructor can still write to it safely even if the
    // back end were freed after the test's own scope had ended.
    explicit WatchedPipeBackend(std::shared_ptr<std::atomic<bool>> freed) : freed_(std::move(freed)) {}
    ~WatchedPipeBackend() override { *freed_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> freed_;
};

class ServicePipeTest : public UiThreadTest {
protected:
    // A client of the test's own: it holds one instance of the pipe.
    static HANDLE Hold() {
        // Waiting and opening are two steps, and another client may take the instance in between;
        // then the open fails and the loop tries again. The caller closes the handle it gets.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            // The stand-in makes its next instance soon after a connection.
            WaitNamedPipeW(kPipe, 50);
            HANDLE h = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) return h;
        }
        ADD_FAILURE() << "no instance to hold";
        return INVALID_HANDLE_VALUE;
    }
    // Takes the expected wording from the parser itself, so the tests do not depend on how it
    // phrases an error.
    static std::wstring ParserMessage(const std::string& text) {
        Json j;
        std::string error;
        EXPECT_FALSE(Json::Parse(text, j, &error));
        return FromUtf8(error);
    }
    size_t Kinds(uint32_t kind) const {
        size_t n = 0;
        // The comparison adds 0 or 1 for each message.
        for (const StreamMsg& m : events_) n += m.kind == kind;
        return n;
    }
};

// The code is read as hexadecimal after "0x" or "0X", so 6D gives 109 and e7 gives 231. Text
// without that prefix, or as short as "0x1", gives 0. The row 0x8032000D needs the full unsigned
// 32 bits.
TEST(ErrorCodeFromText, ReadsTheCodeAtTheHeadOfAnErrorText) {
    struct Case {
        std::wstring text;
        uint32_t code;
    } cases[] = {
        {L"0x00000005 - Access is denied.", 5},
        {L"0X0000006D - The pipe has been ended.", 109},
        {L"0x000000e7", 231},
        {L"0x8032000D - x", 0x8032000D},
        {L"0x12G45678 - stops at the first other character", 0x12},
        {L"0x1", 0},
        {L"the pipe server is not the Brackmoor service", 0},
        {L"1x00000005 - x", 0},
        {L"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorCodeFromText(c.text), c.code) << std::string(c.text.begin(), c.text.end());
    // The round trip ties the reader to the format that ErrorText really writes.
    EXPECT_EQ(ErrorCodeFromText(ErrorText(ERROR_PIPE_BUSY)), static_cast<uint32_t>(ERROR_PIPE_BUSY));
}

TEST_F(ServicePipeTest, EachRequestIsOneCompactMessageOnAFreshConnection) {
    StandInServer server;
    std::vector<std::string> seen;
    std::mutex m;
    server.answer = [&](const std::string& request) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(request);
        // The reply carries the number of requests seen so far, so the loop below can tell that
        // each call got the answer to its own request: n is 1, then 2.
        return std::string(R"({"ok":true,"n":)") + std::to_string(seen.size()) + "}";
    };
    Json request = Cmd("file_info");
    request["path"] = Json(L"C:\\Program Files\\caf\u00e9.exe");
    for (int i = 1; i <= 2; ++i) {
        Json reply;
        std::wstring error;
        ASSERT_TRUE(CallService(request, reply, error, 3000)) << std::string(error.begin(), error.end());
        EXPECT_EQ(reply.Get("n").AsInt64(), i);
    }
    // Two requests made two connections, so none was reused.
    EXPECT_EQ(server.Connections(), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], request.Dump());
    // Spells out the bytes on the pipe: no spaces, doubled backslashes, and the accented letter as
    // two bytes of UTF-8 instead of an escape.
    EXPECT_EQ(seen[0], "{\"cmd\":\"file_info\",\"path\":\"C:\\\\Program Files\\\\caf\xC3\xA9.exe\"}");
}

TEST_F(ServicePipeTest, AnAnswerThatIsNotJsonIsNotDelivered) {
    StandInServer server;
    server.answer = [](const std::string&) { return std::string("hello"); };
    const std::wstring want = L"invalid response from service: " + ParserMessage("hello");
    // Filled beforehand to show that a failed call leaves the caller's reply as it was.
    Json reply = Json("untouched");
    std::wstring error;
    EXPECT_FALSE(CallService(Cmd("status"), reply, error, 3000));
    EXPECT_EQ(error, want);
    EXPECT_EQ(reply.stringValue, "untouched");

    // The same bad answer through the threaded client: a reply still arrives, marked as not
    // delivered and with the same error text.
    PipeClient client;
    ASSERT_TRUE(client.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    client.Request(Cmd("status"), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return replies_.size() == 1; }));
    EXPECT_FALSE(replies_[0].delivered);
    EXPECT_FALSE(replies_[0].ok);
    EXPECT_EQ(replies_[0].error, want);
    client.Stop();
}

TEST_F(ServicePipeTest, AMissingPipeFailsAtOnceAndTheStreamSaysSoOnce) {
    // The clock stands still: a wait for the pipe would never end.
    Json reply;
    std::wstring error;
    EXPECT_FALSE(CallService(Cmd("status"), reply, error, 3000));
    EXPECT_EQ(error, ErrorText(ERROR_FILE_NOT_FOUND));

    PipeClient client;
    ASSERT_TRUE(client.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
    // The condition is never true, so this runs to its limit and its result is ignored.
    DriveUntil([&] { return false; }, 1);  // several retries
    // The failed attempts after the first add no further message: the loss is reported once, not
    // once per retry.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, kStreamLost);
    EXPECT_EQ(events_[0].error, ErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(events_[0].code, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    // Once the server is there the stream connects.
    StandInServer server;
    ASSERT_TRUE(DriveUntil([&] { return Kinds(kStreamConnected) == 1; }));
    // The server was declared after the client and is destroyed before it, so the client is
    // stopped explicitly while the server is still there.
    client.Stop();
}

TEST_F(ServicePipeTest, ABusyPipeIsWaitedForUntilTheTimeOut) {
    // Two instances, both taken: the name stays while one of them ends.
    StandInServer server(2);
    HANDLE holder = Hold();
    HANDLE other = Hold();
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // A third open has to fail, and with "busy" rather than "not found". That proves both
    // instances are taken and the name still exists, which is the state the rest of the test
    // relies on.
    ASSERT_EQ(CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // Busy past the time-out (the machine's clock moves it).
    std::atomic<bool> done{false};
    std::wstring error;
    // CallService blocks its caller, so it runs on a thread while this one moves the clock. The
    // error text is read after the join.
    std::thread late([&] {
        Json reply;
        EXPECT_FALSE(CallService(Cmd("status"), reply, error, 200));
        done = true;
    });
    while (!done) {
        // Four steps of 50 cover the 200 ms time-out; the real pause lets the waiting thread
        // notice each step.
        winsim::AdvanceClock(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    late.join();
    EXPECT_EQ(error, ErrorText(ERROR_PIPE_BUSY));

    // Busy for a while, then free: the request waits and gets its answer.
    bool ok = false;
    std::thread waiting([&] {
        Json reply;
        std::wstring e;
        ok = CallService(Cmd("status"), reply, e, 3000) && reply.Get("ok").AsBool();
    });
    // Gives the request real time to start waiting before an instance is freed. The clock is not
    // moved here, so its 3000 ms cannot run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseHandle(holder);
    waiting.join();
    EXPECT_TRUE(ok);
    CloseHandle(other);
}

TEST_F(ServicePipeTest, AReplyThatNeverComesIsCancelledAfterTenSeconds) {
    StandInServer server;
    server.mode = StandInServer::Mode::NeverAnswer;
    PipeClient client;
    ASSERT_TRUE(client.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    client.Request(Cmd("status"), nullptr);
    // The stream's subscription counts as a request too, so the difference of 1 means that the
    // status request itself has arrived.
    ASSERT_TRUE(PumpUntil([&] { return server.Requests() - server.Subscribes() == 1; }));

    // 9990 ms is just short of the limit; the 20 ms added below make 10010 and cross it.
    winsim::AdvanceClock(9990);
    for (int i = 0; i < 5; ++i) {
        client.Watchdog();
        PumpFor(10);
    }
    EXPECT_TRUE(replies_.empty()) << "not yet 10 s";
    winsim::AdvanceClock(20);
    ASSERT_TRUE(PumpUntil([&] {
        client.Watchdog();
        return !replies_.empty();
    }));
    EXPECT_FALSE(replies_[0].delivered);
    // The cancelled read ends with the system's code for an aborted operation, and that is what
    // the reply reports.
    EXPECT_EQ(replies_[0].error, ErrorText(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(Kinds(kStreamLost), 0u) << "the stream was not silent for 45 s";
    client.Stop();
}

TEST_F(ServicePipeTest, AStreamSilentForFortyFiveSecondsIsCancelledAndOpenedAgain) {
    StandInServer server;
    // Once the event arrives the ping before it was read: nothing more comes.
    server.streamEvents = {R"({"type":"ping"})", R"({"type":"config_changed"})"};
    PipeClient client;
    ASSERT_TRUE(client.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    // Two events for three things received: the connection and config_changed are passed on, the
    // ping is not.
    ASSERT_TRUE(PumpUntil([&] { return events_.size() == 2; }));
    EXPECT_EQ(events_[0].kind, kStreamConnected);
    EXPECT_EQ(events_[1].message.Dump(), R"({"type":"config_changed"})");

    // 44000 ms stays below the limit; the further 1100 bring the silence to 45100.
    winsim::AdvanceClock(44000);
    for (int i = 0; i < 5; ++i) {
        client.Watchdog();
        PumpFor(10);
    }
    EXPECT_EQ(events_.size(), 2u) << "not yet 45 s of silence";
    winsim::AdvanceClock(1100);
    ASSERT_TRUE(PumpUntil([&] {
        client.Watchdog();
        return events_.size() >= 3;
    }));
    EXPECT_EQ(events_[2].kind, kStreamLost);
    EXPECT_EQ(events_[2].error, L"connection to the service was lost");
    // 109 is ERROR_BROKEN_PIPE. A cancelled stream is thus reported as a lost connection, not as
    // an aborted operation like the cancelled reply.
    EXPECT_EQ(events_[2].code, 109u);
    // Reconnects after a second of the machine's clock.
    ASSERT_TRUE(DriveUntil([&] { return events_.size() >= 5; }));
    EXPECT_EQ(events_[3].kind, kStreamConnected);
    EXPECT_EQ(events_[4].kind, kStreamMessage);
    EXPECT_EQ(server.Subscribes(), 2);
    client.Stop();
}

TEST_F(ServicePipeTest, StopEndsThreadsBlockedInConnectReadOrWrite) {
    enum class Blocked { Connect, Read, Write };
    for (Blocked where : {Blocked::Connect, Blocked::Read, Blocked::Write}) {
        SCOPED_TRACE(static_cast<int>(where));
        // Both lists belong to the fixture and would carry over from the round before.
        replies_.clear();
        events_.clear();
        // For the connect round the server has a single instance, which Hold takes, so the client
        // finds no free one.
        StandInServer server(where == Blocked::Connect ? 1 : PIPE_UNLIMITED_INSTANCES);
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (where == Blocked::Connect) holder = Hold();
        if (where == Blocked::Read) server.mode = StandInServer::Mode::NeverAnswer;
        if (where == Blocked::Write) server.mode = StandInServer::Mode::NeverRead;

        auto freed = std::make_shared<std::atomic<bool>>(false);
        bool doneRan = false;
        {
            PipeClient client;
            ASSERT_TRUE(client.Start(window_, std::make_unique<WatchedPipeBackend>(freed), kServiceStreamId));
            Json request = Cmd("set_config");
            // 16 << 20 is 16777216 characters, far more than a pipe buffers, so the write blocks
            // while the server does not read.
            if (where == Blocked::Write) request["config"] = Json(std::string(16 << 20, 'x').c_str());
            client.Request(request, [&](const Reply&) { doneRan = true; });
            // Each round waits for the sign its server can give. In the read round both the
            // subscription and the request have been read; in the write round nothing is read, so
            // two connections are the most that can be seen. For a blocked connect there is no
            // sign, just the pause below.
            if (where == Blocked::Read)
                ASSERT_TRUE(PumpUntil([&] { return server.Requests() == 2 && server.Subscribes() == 1; }));
            else if (where == Blocked::Write)
                ASSERT_TRUE(PumpUntil([&] { return server.Connections() == 2; }));
            PumpFor(100);
            // The clock stands still, so Stop cannot give up on a thread: it
            // returns only once both have ended.
            client.Stop();
            // The back end is already freed when Stop returns, so no thread can still be using it.
            EXPECT_TRUE(*freed);
        }
        // Pumps once more after the client is gone, so that a reply posted late would show up in
        // the checks below.
        PumpFor(20);
        EXPECT_FALSE(doneRan);
        EXPECT_TRUE(replies_.empty());
        // Closed after the client has ended, so that the connect stays blocked right up to Stop.
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    }
}

}  // namespace
