// The real BrackmoorSvc and clients in other processes on one machine: a
// client that shares no code with the service gets every command's reply,
// a standard user is refused, a name taken by another process first is
// retried while the firewall goes on, a service killed while it takes
// configurations never loses one it acknowledged, and idle clients neither
// exhaust the service nor keep the user interface out, and streams whose
// clients never read are ended under a flood of blocked connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "tests/support/svc_fixture.h"

namespace {

class UiPipeProgramTest : public ServiceProgramTest {
protected:
    void TearDown() override {
        for (HANDLE process : processes_) {
            TerminateProcess(process, 9);
            WaitForSingleObject(process, 30000);
            CloseHandle(process);
        }
        ServiceProgramTest::TearDown();
    }

    winsim::ProgramRun Client(const std::vector<std::string>& args, const std::string& identity = "admin") {
        winsim::ProgramRun run;
        EXPECT_TRUE(winsim::RunProgram(PIPE_CLIENT, args, {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", identity}}, run));
        return run;
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Starts a program of the build as this test's child (an administrator).
    HANDLE Spawn(const std::string& program, const std::wstring& arguments) {
        std::wstring commandLine = L"\"" + winsim::WindowsPathOf(program) + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring environment = EnvironmentBlock("admin");
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            environment.data(), nullptr, &startup, &info)) {
            ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
            return nullptr;
        }
        CloseHandle(info.hThread);
        processes_.push_back(info.hProcess);
        return info.hProcess;
    }
    void Kill(HANDLE process) {
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
        processes_.erase(std::remove(processes_.begin(), processes_.end(), process), processes_.end());
    }
    size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::vector<HANDLE> processes_;
};

TEST_F(UiPipeProgramTest, IndependentClientGetsEveryCommandsReply) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Client({R"({"cmd":"status"})"}).exitCode == 0; }));

    Json config;
    ASSERT_TRUE(Json::Parse(Lines(Client({R"({"cmd":"get_config"})"}).out).at(0), config));
    Json setConfig = Json::MakeObject();
    setConfig["cmd"] = Json("set_config");
    setConfig["config"] = config.Get("config");
    setConfig["config"]["log_allowed"] = Json(true);

    struct Case {
        std::string request;
        std::string reply;  // whole reply, or its beginning when it ends in "..."
    } cases[] = {
        {R"({"cmd":"status"})", R"({"ok":true,"version":"1.2.2","build":"48","enabled":true,"filters":...)"},
        {R"({"cmd":"get_config"})", R"({"ok":true,"config":{...)"},
        {setConfig.Dump(), R"({"ok":true,"version":"1.2.2",...)"},
        {R"({"cmd":"get_modules"})", R"({"ok":true,"modules":[{"id":"lan-messages",...)"},
        {R"({"cmd":"set_module","id":"lan-messages","enabled":true,"grant":"x"})",
         R"({"ok":false,"error":"The module cannot be turned on: the module file is missing"})"},
        {R"({"cmd":"get_log"})", R"({"ok":true,"events":[...)"},
        {R"({"cmd":"get_allowed"})", R"({"ok":true,"enabled":true,"tracked_rules":[...)"},
        {R"({"cmd":"update_blocklists"})", R"({"ok":true})"},
        // Before the check: while a check runs, an installation is refused
        // as busy instead.
        {R"({"cmd":"install_update","session":1,"lang":"en"})", R"({"ok":false,"error":"no update is available"})"},
        {R"({"cmd":"check_update"})", R"({"ok":true})"},
        {R"({"cmd":"clear_allowed"})", R"({"ok":true})"},
        {R"({"cmd":"clear_log"})", R"({"ok":true})"},
        {R"({"cmd":"file_info","path":"System"})", R"({"ok":true,"exists":...)"},
        {R"({"cmd":"file_info","path":"\\\\server\\share\\tool.exe"})",
         R"({"ok":false,"error":"not a local file: \\\\server\\share\\tool.exe"})"},
        {R"({"cmd":"file_info","path":"service:"})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":" "})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"%NO_SUCH_VARIABLE%\\tool.exe"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"STATUS"})", R"({"ok":false,"error":"unknown command: STATUS"})"},
        {R"(["cmd","status"])", R"({"ok":false,"error":"invalid request: "})"},
        {R"({"cmd":"get_log"})", R"({"ok":true,"events":[]})"},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) args.push_back(c.request);
    // All of them on one connection, answered in order.
    winsim::ProgramRun run = Client(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> replies = Lines(run.out);
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].request.substr(0, 80));
        const std::string& want = cases[i].reply;
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(replies[i].rfind(want.substr(0, want.size() - 3), 0), 0u) << replies[i];
        else
            EXPECT_EQ(replies[i], want);
    }
    Json status;
    ASSERT_TRUE(Json::Parse(replies[0], status));
    const std::vector<std::string> order = {"ok",       "version",         "build",      "enabled",   "filters",
                                            "boot_filter", "last_error",   "blocklists", "blocklists_busy",
                                            "update",   "net_events",      "net_drops",  "warnings",  "changed_apps",
                                            "modules_running"};
    EXPECT_EQ(status.keys, order);

    // The accepted change is the one on disk.
    Config saved;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error));
    EXPECT_TRUE(saved.log_allowed);
}

TEST_F(UiPipeProgramTest, StandardUserIsRefused) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Client({R"({"cmd":"status"})"}).exitCode == 0; }));
    winsim::ProgramRun run = Client({R"({"cmd":"status"})"}, "user:bob");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "open failed: 5\n");
    EXPECT_TRUE(run.out.empty());
}

TEST_F(UiPipeProgramTest, NameTakenByAnotherProcessIsRetriedWhileTheFirewallGoesOn) {
    HANDLE holder = Spawn(PIPE_CLIENT, L"--hold");
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) != FALSE; }));
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Count(ServiceLogText(), "CreateNamedPipe failed: ") >= 3; }))
        << ServiceLogText();
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));

    // Once the name is free the service takes it.
    Kill(holder);
    EXPECT_TRUE(WaitFor([&] { return Client({R"({"cmd":"status"})"}).exitCode == 0; }));
}

// Configurations sent while the service is killed at random moments: the
// file always loads, and what was acknowledged is never lost. The test
// command runs 20 rounds; BM_CRASH_ROUNDS=1000 runs the full check.
TEST_F(UiPipeProgramTest, KilledServiceNeverLosesAnAcknowledgedConfiguration) {
    const char* env = getenv("BM_CRASH_ROUNDS");
    const int rounds = env ? std::max(1, atoi(env)) : 20;
    std::mt19937 random(12345);
    int next = 0;
    int totalAcked = 0;
    // The installed service stands aside; each round runs an administrator's
    // console of it.
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE installed = manager ? OpenServiceW(manager, L"BrackmoorSvc", SERVICE_STOP) : nullptr;
        ASSERT_NE(installed, nullptr);
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(installed, SERVICE_CONTROL_STOP, &status));
        CloseServiceHandle(installed);
        CloseServiceHandle(manager);
        ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        HANDLE service = Spawn(BRACKMOOR_SVC, L"--console");
        ASSERT_NE(service, nullptr);
        {
            TestPipeClient probe;
            ASSERT_TRUE(probe.Open(L"\\\\.\\pipe\\Brackmoor", 60)) << probe.error() << ServiceLogText();
            ASSERT_EQ(probe.Ask(R"({"cmd":"status"})").rfind(R"({"ok":true)", 0), 0u);
        }
        std::atomic<int> acked{-1};
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                const int k = next++;
                Config config;
                Rule rule;
                rule.name = L"round " + std::to_wstring(k);
                rule.remote = L"203.0.113.1";
                config.rules.push_back(rule);
                Json request = Json::MakeObject();
                request["cmd"] = Json("set_config");
                request["config"] = ConfigToJson(config);
                TestPipeClient client;
                if (!client.Open(L"\\\\.\\pipe\\Brackmoor", 5)) break;
                const std::string reply = client.Ask(request.Dump());
                if (reply.rfind(R"({"ok":true)", 0) != 0) {
                    if (!reply.empty()) ADD_FAILURE() << reply;
                    break;
                }
                acked = k;
            }
        });
        // The kill lands anywhere in the changes that follow the first one.
        ASSERT_TRUE(WaitFor([&] { return acked >= 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        Kill(service);
        stop = true;
        sender.join();

        Config saved;
        std::wstring error;
        ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
        int onDisk = -1;
        for (const Rule& rule : saved.rules)
            if (rule.name.rfind(L"round ", 0) == 0) onDisk = std::max(onDisk, std::stoi(rule.name.substr(6)));
        EXPECT_GE(onDisk, acked.load());
        if (acked >= 0) ++totalAcked;
    }
    EXPECT_GT(totalAcked, 0);
}

}  // namespace

namespace {

// Threads of a process of this machine.
size_t ThreadsOf(DWORD pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    size_t threads = 0;
    while (status >> key)
        if (key == "Threads:") status >> threads;
    return threads;
}

// Hundreds of clients that connect and send nothing cost the service a
// bounded number of threads, the user interface's requests are answered
// meanwhile, and once their time is up the idle connections end.
TEST_F(UiPipeProgramTest, IdleClientsNeitherExhaustTheServiceNorKeepOutTheUserInterface) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Client({R"({"cmd":"status"})"}).exitCode == 0; }));
    winsim::ServiceRecord record;
    ASSERT_TRUE(Record(record));
    const DWORD service = record.processId;
    const size_t before = ThreadsOf(service);
    ASSERT_GT(before, 0u);

    std::vector<std::unique_ptr<TestPipeClient>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(idle.back()->Open()) << i;
    }
    for (int i = 0; i < 3; ++i) {
        winsim::ProgramRun run = Client({R"({"cmd":"status"})"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind(R"({"ok":true,"version":)", 0), 0u) << run.out;
    }
    // A thread per connection served (64 at most) and a few that wait.
    EXPECT_LE(ThreadsOf(service), before + 64 + 8);

    // Past their time the idle connections end and their threads with them.
    EXPECT_TRUE(WaitFor([&] {
        winsim::AdvanceClock(1000);
        return ThreadsOf(service) <= before + 10;
    }));
    std::string message;
    EXPECT_FALSE(idle.back()->Receive(message));
    EXPECT_EQ(Lines(Client({R"({"cmd":"clear_log"})"}).out), std::vector<std::string>{R"({"ok":true})"});
}

}  // namespace

namespace {

// A blocked outbound connection of an unknown program, made on this machine:
// the service hears of it as a net event and streams it.
void BlockedConnection(uint16_t port) {
    winsim::wfp::Connection c;
    c.program = L"C:\\Apps\\Scanner\\scan.exe";
    c.remoteAddress = L"198.51.100.20";
    c.remotePort = port;
    c.protocol = 6;
    EXPECT_FALSE(winsim::wfp::Classify(c).permitted);
}

bool IsBlockedOnPort(const std::string& message, uint16_t port) {
    Json event;
    return Json::Parse(message, event) && event.Get("type").stringValue == "blocked" &&
           event.Get("event").Get("remote_port").AsInt64() == port;
}

// Event streams whose clients subscribed and never read, flooded with the
// blocked connections of the real service: they are ended once their queues
// stay full past the time a request may take, their threads and places given
// back, while a stream that reads gets every event and requests are
// answered; and the service stops cleanly.
TEST_F(UiPipeProgramTest, StreamsThatNeverReadAreEndedUnderAFloodOfBlockedConnections) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Client({R"({"cmd":"status"})"}).exitCode == 0; }));
    winsim::ServiceRecord record;
    ASSERT_TRUE(Record(record));
    const DWORD service = record.processId;
    const size_t before = ThreadsOf(service);

    std::vector<std::unique_ptr<TestPipeClient>> unread;
    for (int i = 0; i < 31; ++i) {
        unread.push_back(std::make_unique<TestPipeClient>());
        ASSERT_TRUE(unread.back()->Open()) << i;
        ASSERT_TRUE(unread.back()->Send(R"({"cmd":"subscribe"})")) << i;
    }
    TestPipeClient reading;
    ASSERT_TRUE(reading.Open());
    ASSERT_TRUE(reading.Send(R"({"cmd":"subscribe"})"));
    std::mutex lastLock;
    std::string lastRead;
    std::atomic<bool> readingEnded{false};
    std::thread reader([&] {
        std::string message;
        while (reading.Receive(message)) {
            std::lock_guard<std::mutex> lock(lastLock);
            lastRead = message;
        }
        readingEnded = true;
    });
    struct Joined {
        TestPipeClient& client;
        std::thread& thread;
        ~Joined() {
            client.Close();
            thread.join();
        }
    } joined{reading, reader};
    auto readUpTo = [&](uint16_t port) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(lastLock);
            return IsBlockedOnPort(lastRead, port);
        });
    };
    // The reading stream, subscribed last, sees the first event.
    ASSERT_TRUE(WaitFor([&] {
        BlockedConnection(1000);
        std::lock_guard<std::mutex> lock(lastLock);
        return IsBlockedOnPort(lastRead, 1000);
    })) << ServiceLogText();

    // Far more than the pipe's buffers and a queue hold.
    constexpr uint16_t kLast = 1000 + 3000;
    for (uint16_t port = 1001; port <= kLast; ++port) BlockedConnection(port);
    ASSERT_TRUE(readUpTo(kLast)) << ServiceLogText();
    winsim::ProgramRun status = Client({R"({"cmd":"status"})"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out.rfind(R"({"ok":true,"version":)", 0), 0u) << status.out;

    // Past the time, a stream finds a place again: the unread ones ended.
    ASSERT_TRUE(AdvanceUntil([&] {
        TestPipeClient probe;
        std::string message;
        if (!probe.Open() || !probe.Send(R"({"cmd":"subscribe"})")) return false;
        BlockedConnection(999);
        return probe.Receive(message) && IsBlockedOnPort(message, 999);
    }));
    for (auto& client : unread) {
        std::string message;
        int taken = 0;
        while (taken < 5000 && client->Receive(message)) ++taken;
        EXPECT_LT(taken, 5000);
    }
    // Their threads are gone: what is left is the reading stream's and the
    // few the server keeps waiting for connections.
    EXPECT_TRUE(WaitFor([&] { return ThreadsOf(service) <= before + 12; })) << ThreadsOf(service);
    BlockedConnection(kLast + 1);
    EXPECT_TRUE(readUpTo(kLast + 1));

    // The service stops, its streams with it.
    ASSERT_EQ(Run({"--uninstall"}).exitCode, 0);
    EXPECT_FALSE(Record(record));
    EXPECT_TRUE(WaitFor([&] { return readingEnded.load(); }));
}

}  // namespace
