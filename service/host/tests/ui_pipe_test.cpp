// The pipe server of a service started in this process: requests in order
// on one connection, malformed requests, the event stream with its ping and
// its bounded queue, an oversized request, and a stop that ends connected
// clients and waiting streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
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
