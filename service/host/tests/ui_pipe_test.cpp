// The pipe server of a service started in this process: requests in order
// on one connection, malformed requests, the event stream with its ping and
// its bounded queue, an oversized request, a stop that ends connected
// clients and waiting streams, and what idle clients may hold: the time-out
// of a connection that sends nothing, the cap on connections and streams,
// and that a client is served however slowly idle ones' connections end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/pipes/sim_pipes.h"
#include "service/engine/hooks.h"
#include "service/host/host.h"
#include "service/host/seams.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/pipe_client.h"
#include "service/host/ui_pipe.h"
#include "shared/json.h"

namespace {

bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class UiPipeTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Events go to the streams, not to the fixture's recorder.
        Hooks().PublishEvent = PublishEvent;
        ASSERT_TRUE(Start());
    }
    void TearDown() override {
        winsim::FreezeClock(false);
        HostTest::TearDown();
    }
    // A stream whose serving thread has registered.
    void Subscribe(TestPipeClient& client) {
        const size_t before = UiPipeSubscriberCount();
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Send(R"({"cmd":"subscribe"})"));
        ASSERT_TRUE(WaitFor([&] { return UiPipeSubscriberCount() == before + 1; }));
    }
};

TEST_F(UiPipeTest, RequestsOnOneConnectionAreAnsweredInOrder) {
    TestPipeClient client;
    ASSERT_TRUE(client.Open());
    struct Case {
        std::string request;
        std::string reply;  // exact, or the beginning when it ends in "..."
    } cases[] = {
        {R"({"cmd":"get_modules"})", R"({"ok":true,"modules":[{"id":"lan-messages",...)"},
        {R"({"cmd":"clear_log"})", R"({"ok":true})"},
        {R"([1,2])", R"({"ok":false,"error":"invalid request: "})"},
        {R"(42)", R"({"ok":false,"error":"invalid request: "})"},
        {R"(not json)", R"({"ok":false,"error":"invalid request: ...)"},
        {R"({"cmd":"STATUS"})", R"({"ok":false,"error":"unknown command: STATUS"})"},
        {R"({"cmd":["subscribe"]})", R"({"ok":false,"error":"unknown command: "})"},
        {R"({"cmd":"Subscribe"})", R"({"ok":false,"error":"unknown command: Subscribe"})"},
        {R"({"cmd":"status"})", R"({"ok":true,"version":"1.2.2",...)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string reply = client.Ask(c.request);
        if (c.reply.size() > 3 && c.reply.compare(c.reply.size() - 3, 3, "...") == 0) {
            const std::string start = c.reply.substr(0, c.reply.size() - 3);
            EXPECT_EQ(reply.rfind(start, 0), 0u) << reply;
            EXPECT_GT(reply.size(), start.size() + 2);
        } else {
            EXPECT_EQ(reply, c.reply);
        }
    }
    client.Close();
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == 0; }));
}

// One connection per request, as the user interface makes them: a client
// that finds no pipe at all takes the service for stopped, so the name must
// never be without an instance while the server runs, however quickly each
// connection ends. Threads that served a connection serve later ones.
TEST_F(UiPipeTest, ConnectionsOneAfterAnotherAlwaysFindThePipe) {
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(kUiPipeName, 0) != FALSE; }));
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (;;) {
            pipe = CreateFileW(kUiPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) break;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
            WaitNamedPipeW(kUiPipeName, 5000);
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
        const std::string request = R"({"cmd":"clear_log"})";
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &done, nullptr));
        char reply[256];
        ASSERT_TRUE(ReadFile(pipe, reply, sizeof reply, &done, nullptr));
        EXPECT_EQ(std::string(reply, done), R"({"ok":true})");
        CloseHandle(pipe);
    }
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == 0; }));
}

TEST_F(UiPipeTest, QuietStreamGetsAPingAfterFifteenSeconds) {
    winsim::FreezeClock(true);
    PublishEvent(R"({"type":"before"})");  // nobody listens yet: not kept
    TestPipeClient stream;
    Subscribe(stream);

    // An event every ten seconds keeps the stream from pinging.
    std::string message;
    for (int i = 0; i < 3; ++i) {
        winsim::AdvanceClock(10000);
        const std::string event = R"({"type":"blocked","n":)" + std::to_string(i) + "}";
        PublishEvent(event);
        ASSERT_TRUE(stream.Receive(message));
        EXPECT_EQ(message, event);
    }
    // The clock moves on in small steps until the ping comes: never before
    // 15 s after the last message.
    for (int ping = 0; ping < 2; ++ping) {
        std::atomic<bool> got{false};
        std::thread reader([&] {
            EXPECT_TRUE(stream.Receive(message));
            got = true;
        });
        uint64_t advanced = 0;
        EXPECT_TRUE(WaitFor([&] {
            if (got) return true;
            winsim::AdvanceClock(250);
            advanced += 250;
            return false;
        }));
        reader.join();
        EXPECT_EQ(message, R"({"type":"ping"})");
        EXPECT_GE(advanced, 15000u);
    }
}

TEST_F(UiPipeTest, StreamThatIsNotReadKeepsTheNewestThousandEvents) {
    TestPipeClient stream;
    Subscribe(stream);
    // A message far larger than the pipe's buffers holds the serving thread
    // in its write until the client reads.
    const std::string big = R"({"type":"big","pad":")" + std::string(8 << 20, 'x') + "\"}";
    PublishEvent(big);
    ASSERT_TRUE(WaitFor([] { return UiPipeQueuedEvents() == 0; }));
    for (int i = 0; i <= 1000; ++i) PublishEvent(R"({"type":"blocked","n":)" + std::to_string(i) + "}");
    EXPECT_EQ(UiPipeQueuedEvents(), 1000u);

    std::string message;
    ASSERT_TRUE(stream.Receive(message));
    EXPECT_EQ(message.size(), big.size());
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_TRUE(stream.Receive(message));
        ASSERT_EQ(message, R"({"type":"blocked","n":)" + std::to_string(i) + "}");
    }
}

TEST_F(UiPipeTest, ConfigurationChangeReachesTheStream) {
    TestPipeClient stream, requests;
    Subscribe(stream);
    ASSERT_TRUE(requests.Open());
    Json config;
    ASSERT_TRUE(Json::Parse(requests.Ask(R"({"cmd":"get_config"})"), config));
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_config");
    request["config"] = config.Get("config");
    request["config"]["allow_loopback"] = Json(false);
    Json reply;
    ASSERT_TRUE(Json::Parse(requests.Ask(request.Dump()), reply));
    EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    std::string message;
    ASSERT_TRUE(stream.Receive(message));
    EXPECT_EQ(message, R"({"type":"config_changed"})");
}

// A large set_config, whose text and tree the server frees before the apply:
// one that is accepted is in force and one that is refused changes nothing,
// and the connection they came on answers the next request either way.
TEST_F(UiPipeTest, LargeConfigurationsThroughThePipe) {
    TestPipeClient client;
    ASSERT_TRUE(client.Open());
    Json config;
    ASSERT_TRUE(Json::Parse(client.Ask(R"({"cmd":"get_config"})"), config));
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_config");
    request["config"] = config.Get("config");
    Json& apps = request["config"]["apps"];
    const std::wstring folder = L"C:\\Missing\\" + std::wstring(200, L'f') + L"\\program";
    for (int i = 0; i < 300; ++i) {
        Json app = Json::MakeObject();
        app["path"] = Json(folder + std::to_wstring(i) + L".exe");
        app["action"] = Json("block");
        apps.PushBack(std::move(app));
    }
    const std::string accepted = request.Dump();
    ASSERT_GT(accepted.size(), 65536u);
    std::string refused = accepted;
    const size_t first = refused.find(R"("action":"block")");
    ASSERT_NE(first, std::string::npos);
    refused.replace(first, 16, R"("action":"sometimes")");

    Json reply;
    ASSERT_TRUE(Json::Parse(client.Ask(accepted), reply));
    EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump().substr(0, 300);
    ASSERT_TRUE(Json::Parse(client.Ask(refused), reply));
    EXPECT_EQ(reply.Get("error").stringValue.rfind("Invalid configuration: ", 0), 0u) << reply.Dump();
    ASSERT_TRUE(Json::Parse(client.Ask(R"({"cmd":"get_config"})"), config));
    const Json& inForce = config.Get("config").Get("apps");
    ASSERT_EQ(inForce.Size(), 300u);
    EXPECT_EQ(inForce.At(0).Get("action").stringValue, "block");
    EXPECT_EQ(Json(inForce.At(299).Get("path")).Dump(), Json(folder + L"299.exe").Dump());
}

TEST_F(UiPipeTest, RequestOverThirtyTwoMebibytesEndsTheConnection) {
    TestPipeClient client;
    ASSERT_TRUE(client.Open());
    const std::string huge = R"({"cmd":"status","pad":")" + std::string(33 << 20, 'x') + "\"}";
    std::thread writer([&] { client.Send(huge); });
    std::string reply;
    EXPECT_FALSE(client.Receive(reply));
    writer.join();
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == 0; }));

    // Other connections are served as before.
    TestPipeClient next;
    ASSERT_TRUE(next.Open());
    EXPECT_EQ(next.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
}

TEST_F(UiPipeTest, StopEndsIdleClientsAndWaitingStreams) {
    TestPipeClient idle, stream, asked;
    ASSERT_TRUE(idle.Open());
    Subscribe(stream);
    ASSERT_TRUE(asked.Open());
    ASSERT_EQ(asked.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
    ASSERT_TRUE(WaitFor([] { return UiPipeClientCount() == 3; }));

    CoreStop();
    started_ = false;
    // Every connection ended on its own rather than being left after 3 s.
    EXPECT_EQ(UiPipeClientCount(), 0u);
    std::string message;
    EXPECT_FALSE(stream.Receive(message));
    EXPECT_FALSE(idle.Receive(message));
    TestPipeClient late;
    EXPECT_FALSE(late.Open(L"\\\\.\\pipe\\Brackmoor", 0));
}

// Many clients at once, each with a connection per request: every request
// is answered while the server's threads pass the waiting for connections on
// and serve what they took, and a stop in the midst of them leaves no
// connection behind.
TEST_F(UiPipeTest, ManyClientsAtOnceAreServedAndAStopAmongThemEnds) {
    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            while (!done) {
                TestPipeClient client;
                if (!client.Open(kUiPipeName, 1)) continue;
                // A request that meets the stop may be told so, or see its
                // connection end.
                const std::string reply = client.Ask(R"({"cmd":"clear_log"})");
                if (reply == R"({"ok":true})")
                    ++answered;
                else if (!reply.empty() && reply != R"({"ok":false,"error":"the service is stopping"})")
                    ++wrong;
            }
        });
    EXPECT_TRUE(WaitFor([&] { return answered >= 400; }));
    CoreStop();
    started_ = false;
    EXPECT_EQ(UiPipeClientCount(), 0u);
    done = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    TestPipeClient late;
    EXPECT_FALSE(late.Open(kUiPipeName, 0));
}

TEST_F(UiPipeTest, StopWaitsThreeSecondsForABusyCommandAtMost) {
    // The command stays inside the update check until the test lets it go.
    std::atomic<bool> entered{false}, release{false};
    Seams().UpdateTick = [&](const Config&, bool) {
        entered = true;
        WaitFor([&] { return release.load(); });
    };
    TestPipeClient client;
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Send(R"({"cmd":"check_update"})"));
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

    winsim::FreezeClock(true);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopUiPipeServer();
        stopped = true;
    });
    // The stop goes on once three seconds of the machine's clock passed,
    // although the command still runs.
    EXPECT_TRUE(WaitFor([&] {
        winsim::AdvanceClock(500);
        return stopped.load();
    }));
    stopper.join();
    EXPECT_EQ(UiPipeClientCount(), 1u);

    // Released, the command answers and its connection ends.
    release = true;
    std::string reply;
    EXPECT_TRUE(client.Receive(reply));
    EXPECT_EQ(reply, R"({"ok":true})");
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == 0; }));
}

}  // namespace

namespace {

// Whether the server has ended this client's connection: a read fails once
// the server disconnected (a connection still served would block).
bool EndedByServer(TestPipeClient& client) {
    std::string message;
    return !client.Receive(message);
}

// A connection that sends nothing is ended once its request has not come in
// ten seconds of the machine's clock, whether it never sent one or stays
// after a reply; one that asks in time is answered, and an event stream,
// which waits by design, stays and gets its pings.
TEST_F(UiPipeTest, ConnectionThatSendsNothingIsEndedAndAStreamStays) {
    winsim::FreezeClock(true);
    TestPipeClient silent, afterReply, late, stream;
    ASSERT_TRUE(silent.Open());
    ASSERT_TRUE(afterReply.Open());
    ASSERT_EQ(afterReply.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
    ASSERT_TRUE(late.Open());
    Subscribe(stream);
    ASSERT_TRUE(WaitFor([] { return UiPipeWaitingCount() == 3; }));

    // Nine seconds on, all are served still: the slow one gets its answer.
    for (int i = 0; i < 18; ++i) winsim::AdvanceClock(500);
    EXPECT_EQ(late.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
    EXPECT_EQ(UiPipeClientCount(), 4u);

    // Well past the time-out of each, the waiting ones end; the stream
    // goes on with its pings.
    std::atomic<bool> pinged{false};
    std::thread reader([&] {
        std::string message;
        while (stream.Receive(message))
            if (message == R"({"type":"ping"})") pinged = true;
    });
    EXPECT_TRUE(WaitFor([&] {
        winsim::AdvanceClock(500);
        return UiPipeClientCount() == 1 && pinged;
    }));
    for (TestPipeClient* ended : {&silent, &afterReply, &late}) EXPECT_TRUE(EndedByServer(*ended));
    EXPECT_EQ(UiPipeSubscriberCount(), 1u);
    stream.Close();
    reader.join();
}

// Idle clients cannot crowd out one that asks: each connection beyond the
// cap ends the one that has waited longest for its request, and the
// request of the newcomer is answered.
TEST_F(UiPipeTest, ConnectionsBeyondTheCapEndTheOneThatWaitedLongest) {
    winsim::FreezeClock(true);  // none of them waits too long meanwhile
    std::vector<std::unique_ptr<TestPipeClient>> idle;
    for (size_t i = 0; i < kMaxUiPipeConnections; ++i) {
        idle.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(idle.back()->Open()) << i;
        ASSERT_TRUE(WaitFor([&] { return UiPipeClientCount() == i + 1; })) << i;
    }
    // Each asking client stays connected, so that every next one finds the
    // server full again.
    std::vector<std::unique_ptr<TestPipeClient>> asking;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        asking.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(asking.back()->Open());
        EXPECT_EQ(asking.back()->Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
        // The oldest idle one made room, in the order they came.
        EXPECT_TRUE(EndedByServer(*idle[round]));
        EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == kMaxUiPipeConnections; }));
    }
    // The others are served still.
    EXPECT_EQ(idle[3]->Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
    EXPECT_EQ(idle.back()->Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
}

// A client is answered however many idle clients came before it and however
// long their connections take to end: the thread that takes a newcomer waits
// on none of the connections it ends to make room, and a thread still ending
// one does not count as waiting for the next client. Here the ends hold in
// the pipe's disconnect and close, as a client slow to hear of them could
// make them.
TEST_F(UiPipeTest, ClientAfterAThousandIdleOnesIsAnsweredWhileTheirEndsHold) {
    winsim::FreezeClock(true);  // none is ended for its silence meanwhile
    std::vector<std::unique_ptr<TestPipeClient>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(idle.back()->Open()) << i;
    }
    ASSERT_TRUE(WaitFor([] { return UiPipeClientCount() == kMaxUiPipeConnections; }));

    winsim::pipes::HoldServerEnds(true);
    struct Released {
        ~Released() { winsim::pipes::HoldServerEnds(false); }
    } releasedAtEnd;
    // Each of these ends an idle one, whose end then holds: in the end every
    // connection served is one of them, and the others are all held.
    // Each counted by the server before the next connects: two connected at
    // once may be counted in either order, and the oldest is the one ended.
    for (size_t i = 0; i < kMaxUiPipeConnections; ++i) {
        const size_t before = UiPipeClientCount();  // only grows while the ends hold
        idle.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(idle.back()->Open(kUiPipeName, 10)) << i;
        ASSERT_TRUE(WaitFor([&] { return UiPipeClientCount() > before; })) << i;
    }
    TestPipeClient asking;
    ASSERT_TRUE(asking.Open(kUiPipeName, 10));
    const std::string reply = asking.Ask(R"({"cmd":"status"})");
    EXPECT_EQ(reply.rfind(R"({"ok":true,)", 0), 0u) << reply;
    EXPECT_EQ(asking.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");

    // Once they may end, the ones held end: the last idle one of the first
    // thousand, and the first of the later ones, which made room for the
    // asking one.
    winsim::pipes::HoldServerEnds(false);
    EXPECT_TRUE(EndedByServer(*idle[999]));
    EXPECT_TRUE(EndedByServer(*idle[1000]));
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == kMaxUiPipeConnections; }));
}

// Clients that asked, never read their replies and went quiet: their
// connections end at the time-out without waiting for the replies to be
// read (which would hold their threads, and their places, for good), and a
// client after them is served.
TEST_F(UiPipeTest, ClientsThatNeverReadTheirRepliesAreEndedAndOthersServed) {
    winsim::FreezeClock(true);
    std::vector<std::unique_ptr<TestPipeClient>> unread;
    for (size_t i = 0; i < kMaxUiPipeConnections; ++i) {
        unread.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(unread.back()->Open()) << i;
        ASSERT_TRUE(unread.back()->Send(R"({"cmd":"status"})")) << i;
    }
    EXPECT_TRUE(WaitFor([] {
        winsim::AdvanceClock(500);
        return UiPipeClientCount() == 0;
    }));
    for (auto& client : unread) EXPECT_TRUE(EndedByServer(*client));
    TestPipeClient asking;
    ASSERT_TRUE(asking.Open(kUiPipeName, 10));
    const std::string reply = asking.Ask(R"({"cmd":"status"})");
    EXPECT_EQ(reply.rfind(R"({"ok":true,)", 0), 0u) << reply;
}

// Clients that asked for a configuration too large for the pipe's buffers
// and never read it keep their replies' writes waiting. They hold no place
// for it: each newcomer beyond the cap ends the one that has waited longest
// for its client, and the rest end once their replies have not been taken
// in the time a request may take.
TEST_F(UiPipeTest, ClientsThatNeverTakeALargeReplyMakeRoomAndAreEnded) {
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        for (int i = 0; i < 4096; ++i) {
            AppEntry entry;
            entry.path = L"C:\\Bench\\F" + std::to_wstring(i / 64) + L"\\app" + std::to_wstring(i) + L".exe";
            ActiveConfig().apps.push_back(std::move(entry));
        }
    }
    winsim::FreezeClock(true);  // none is ended for its silence meanwhile
    std::vector<std::unique_ptr<TestPipeClient>> unread;
    for (size_t i = 0; i < kMaxUiPipeConnections; ++i) {
        unread.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(unread.back()->Open()) << i;
        ASSERT_TRUE(unread.back()->Send(R"({"cmd":"get_config"})")) << i;
        // Each reply is under way before the next request: they wait in
        // the order they asked.
        ASSERT_TRUE(WaitFor([&] { return UiPipeWritingCount() == i + 1; })) << i;
    }

    // Each asking client stays connected, so that every next one finds the
    // server full again.
    std::vector<std::unique_ptr<TestPipeClient>> asking;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        asking.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(asking.back()->Open(kUiPipeName, 10));
        const std::string reply = asking.back()->Ask(R"({"cmd":"status"})");
        EXPECT_EQ(reply.rfind(R"({"ok":true,)", 0), 0u) << reply.substr(0, 200);
        // The oldest one not reading made room, in the order they asked.
        EXPECT_TRUE(EndedByServer(*unread[i]));
    }
    // A connection's thread leaves its write just after its client saw the
    // end or took the reply, so the count may lag a moment behind.
    EXPECT_TRUE(WaitFor([] { return UiPipeWritingCount() == kMaxUiPipeConnections - 3; })) << UiPipeWritingCount();

    // Past the time-out, the others end too (and the silent asking ones).
    EXPECT_TRUE(WaitFor([] {
        winsim::AdvanceClock(500);
        return UiPipeClientCount() == 0;
    }));
    for (auto& client : unread) EXPECT_TRUE(EndedByServer(*client));
}

// When every connection is busy in a command, nothing can make room: a
// further connection is ended at once rather than given a thread.
TEST_F(UiPipeTest, ConnectionBeyondTheCapWhileAllAreBusyIsEndedAtOnce) {
    winsim::FreezeClock(true);
    // The update check holds the configuration lock: one command waits in
    // it, the others for the lock, all of them busy.
    auto release = std::make_shared<std::atomic<bool>>(false);
    Seams().UpdateTick = [release](const Config&, bool) { WaitFor([&] { return release->load(); }); };
    struct Released {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Released() { *flag = true; }
    } releasedAtEnd{release};
    std::vector<std::unique_ptr<TestPipeClient>> busy;
    for (size_t i = 0; i < kMaxUiPipeConnections; ++i) {
        busy.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(busy.back()->Open()) << i;
        ASSERT_TRUE(busy.back()->Send(R"({"cmd":"check_update"})")) << i;
    }
    ASSERT_TRUE(WaitFor([] { return UiPipeClientCount() == kMaxUiPipeConnections && UiPipeWaitingCount() == 0; }));

    TestPipeClient refused;
    ASSERT_TRUE(refused.Open());
    EXPECT_TRUE(EndedByServer(refused));
    EXPECT_TRUE(WaitFor([] { return UiPipeClientCount() == kMaxUiPipeConnections; }));

    *release = true;
    std::string reply;
    for (auto& client : busy) {
        ASSERT_TRUE(client->Receive(reply));
        EXPECT_EQ(reply, R"({"ok":true})");
    }
    TestPipeClient after;
    ASSERT_TRUE(after.Open());
    EXPECT_EQ(after.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
}

// Streams are capped on their own: one more "subscribe" is refused with an
// error, on a connection that stays usable, and a stream that ends makes
// room for the next.
TEST_F(UiPipeTest, StreamsBeyondTheirCapAreRefused) {
    winsim::FreezeClock(true);
    std::vector<std::unique_ptr<TestPipeClient>> streams;
    for (size_t i = 0; i < kMaxUiPipeStreams; ++i) {
        streams.push_back(std::make_unique<TestPipeClient>());
        Subscribe(*streams.back());
    }
    TestPipeClient extra;
    ASSERT_TRUE(extra.Open());
    EXPECT_EQ(extra.Ask(R"({"cmd":"subscribe"})"), R"({"ok":false,"error":"too many event streams"})");
    EXPECT_EQ(extra.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");

    // A stream learns that its client left when it next writes: its ping.
    // The refused connection asks meanwhile, or its silence would end it.
    streams.front()->Close();
    ASSERT_TRUE(WaitFor([&] {
        winsim::AdvanceClock(500);
        EXPECT_EQ(extra.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
        return UiPipeSubscriberCount() == kMaxUiPipeStreams - 1;
    }));
    ASSERT_TRUE(extra.Send(R"({"cmd":"subscribe"})"));
    ASSERT_TRUE(WaitFor([] { return UiPipeSubscriberCount() == kMaxUiPipeStreams; }));
    PublishEvent(R"({"type":"config_changed"})");
    std::string message;
    ASSERT_TRUE(extra.Receive(message));
    EXPECT_EQ(message, R"({"type":"config_changed"})");
}

// Streams whose clients subscribed and never read: once a stream's queue is
// full and its client has taken nothing for the time a request may take, it
// is ended, its thread freed and its place given back. A stream whose write
// waits with room left in its queue loses nothing and stays, and a stream
// that reads, and requests, are served all along.
TEST_F(UiPipeTest, StreamsThatNeverReadAreEndedOnceTheirQueuesStayFull) {
    winsim::FreezeClock(true);
    std::vector<std::unique_ptr<TestPipeClient>> unread;
    for (size_t i = 0; i + 2 < kMaxUiPipeStreams; ++i) {
        unread.push_back(std::make_unique<TestPipeClient>());
        Subscribe(*unread.back());
    }
    TestPipeClient reading;
    Subscribe(reading);
    std::string lastRead;
    std::mutex lastLock;
    std::thread reader([&] {
        std::string message;
        while (reading.Receive(message)) {
            std::lock_guard<std::mutex> lock(lastLock);
            lastRead = message;
        }
    });
    struct Joined {
        TestPipeClient& client;
        std::thread& thread;
        ~Joined() {
            client.Close();
            thread.join();
        }
    } joined{reading, reader};
    auto readUpTo = [&](const std::string& event) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(lastLock);
            return lastRead == event;
        });
    };
    // A message far larger than the pipe's buffers holds each unread
    // stream's write; the thousand after it fill their queues.
    const std::string big = R"({"type":"big","pad":")" + std::string(4 << 20, 'x') + "\"}";
    PublishEvent(big);
    ASSERT_TRUE(readUpTo(big));
    for (int i = 0; i < 1000; ++i) PublishEvent(R"({"type":"blocked","n":)" + std::to_string(i) + "}");
    ASSERT_TRUE(readUpTo(R"({"type":"blocked","n":999})"));

    // A stream that came later waits in its write with room in its queue.
    TestPipeClient slow;
    Subscribe(slow);
    PublishEvent(big);
    ASSERT_TRUE(readUpTo(big));

    // Nine seconds on, nothing has ended, and requests are answered.
    for (int i = 0; i < 18; ++i) winsim::AdvanceClock(500);
    EXPECT_EQ(UiPipeSubscriberCount(), kMaxUiPipeStreams + 0);
    TestPipeClient asking;
    ASSERT_TRUE(asking.Open());
    EXPECT_EQ(asking.Ask(R"({"cmd":"status"})").rfind(R"({"ok":true,)", 0), 0u);

    // Past the time, the unread ones end, without waiting for their clients.
    ASSERT_TRUE(WaitFor([] {
        winsim::AdvanceClock(500);
        return UiPipeSubscriberCount() == 2;
    }));
    for (auto& client : unread) {
        std::string message;
        int taken = 0;
        while (taken < 2000 && client->Receive(message)) ++taken;
        EXPECT_LT(taken, 2000);
    }
    // Their places are free again; the reading stream goes on, and the slow
    // one has lost nothing.
    std::vector<std::unique_ptr<TestPipeClient>> again;
    for (size_t i = 0; i + 2 < kMaxUiPipeStreams; ++i) {
        again.push_back(std::make_unique<TestPipeClient>());
        Subscribe(*again.back());
    }
    PublishEvent(R"({"type":"config_changed"})");
    EXPECT_TRUE(readUpTo(R"({"type":"config_changed"})"));
    std::string message;
    for (const std::string& expected : {big, std::string(R"({"type":"config_changed"})")}) {
        ASSERT_TRUE(slow.Receive(message));
        EXPECT_EQ(message.size(), expected.size());
    }
    TestPipeClient after;
    ASSERT_TRUE(after.Open());
    EXPECT_EQ(after.Ask(R"({"cmd":"clear_log"})"), R"({"ok":true})");
}

}  // namespace
