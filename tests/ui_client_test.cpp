// The user interface's pipe client against the real BrackmoorSvc on one
// machine: every command's reply reaches the UI thread, the stream carries
// the service's events, a stopped service is reported once per reason and
// found again when it is back, a pipe held by a process outside session 0
// is refused, and a pipe busy under many clients is waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/windows/sim_windows.h"
#include "shared/json.h"
#include "shared/text.h"
#include "tests/support/svc_fixture.h"
#include "ui/app/backend.h"

namespace {

// This program is the user interface: a process of the user's session 1,
// drawing head-less.
const bool kInUsersSession = [] {
    // Set during static initialization, before main runs a test; the final 1 replaces values
    // inherited from the environment.
    setenv("WINSIM_SESSION", "1", 1);
    setenv("WINSIM_DISPLAY", "headless", 1);
    return true;
}();

// A copy of what a Reply held, since the Reply itself is deleted as soon as it is handled. A
// refusal by the service has delivered true and ok false; a request that found no pipe has
// delivered false.
struct SeenReply {
    bool ok;
    bool delivered;
    Json data;
    std::wstring error;
};
// Both lists are filled by MainWindowProc while the test pumps messages, so a test that does not
// pump sees nothing arrive.
std::vector<SeenReply> g_replies;
std::vector<StreamMsg> g_events;

LRESULT CALLBACK MainWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kMsgPipeReply) {
        Reply* reply = reinterpret_cast<Reply*>(l);
        // The callback runs before the reply is recorded, so once g_replies has grown to n, the
        // callbacks of those n replies have run too. Requests made with nullptr have no callback,
        // hence the check.
        if (reply->done) reply->done(*reply);
        g_replies.push_back({reply->ok, reply->delivered, reply->data, reply->error});
        // The window owns the reply it was posted; the fields needed later were copied just above.
        DeleteReply(reply);
        return 0;
    }
    if (m == kMsgStreamEvent) {
        // All at once: these tests look at what the stream delivers, not at
        // the window's slices.
        std::vector<std::unique_ptr<StreamMsg>> records;
        // SIZE_MAX sets no limit on the records taken. Without an inbox, records stays empty and
        // the loop below does nothing.
        if (std::shared_ptr<StreamInbox> inbox = TakeInboxParam(l)) inbox->Take(records, SIZE_MAX);
        for (std::unique_ptr<StreamMsg>& msg : records) g_events.push_back(std::move(*msg));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

Json Cmd(const char* name) {
    Json j = Json::MakeObject();
    j["cmd"] = Json(name);
    return j;
}

// Gives each test its own window and client on top of the base class's service. The tests start
// the client themselves, because some need the service, or a foreign holder of the pipe, in place
// first.
class UiClientTest : public ServiceProgramTest {
protected:
    void SetUp() override {
        ServiceProgramTest::SetUp();
        ASSERT_TRUE(kInUsersSession);
        // A window class lasts for the whole process and registering the same name again fails, so
        // the flag outlives the single test.
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = MainWindowProc;
            wc.lpszClassName = L"Test.UiClient";
            ASSERT_NE(RegisterClassExW(&wc), 0);
            registered = true;
        }
        // The lists are globals and outlive the fixture; the tests compare absolute counts and
        // indexes, so each has to start from empty.
        g_replies.clear();
        g_events.clear();
        window_ = CreateWindowExW(0, L"Test.UiClient", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // The client stops first, then messages still queued are pumped while the window exists,
        // so that MainWindowProc can free the replies they carry. Destroying the window earlier
        // would leave those undispatched.
        client_.Stop();
        winsim::PumpMessages();
        DestroyWindow(window_);
        for (HANDLE process : processes_) {
            // The result is ignored: a test may already have ended the process itself, and its
            // handle is still in the list.
            TerminateProcess(process, 9);
            WaitForSingleObject(process, 30000);
            CloseHandle(process);
        }
        ServiceProgramTest::TearDown();
    }

    void Install() {
        ASSERT_EQ(Run({"--install"}).exitCode, 0);
        // A finished install does not yet mean that the pipe answers, so this waits until a status
        // request gets through.
        ASSERT_TRUE(WaitFor([] {
            Json reply;
            std::wstring error;
            return CallService(Cmd("status"), reply, error, 3000);
        }));
    }
    bool Pump(const std::function<bool()>& condition, int seconds = 60) {
        // Messages are dispatched and the condition checked in the same pass on the test's thread,
        // so the condition can read g_replies and g_events without a lock. It returns false when
        // the time runs out first.
        return WaitFor(
            [&] {
                winsim::PumpMessages();
                return condition();
            },
            seconds);
    }
    // The default code matches any code: Count(kStreamLost) counts every loss, Count(kStreamLost,
    // ERROR_FILE_NOT_FOUND) just those with that code.
    size_t Count(uint32_t kind, uint32_t code = 0xFFFFFFFF) const {
        size_t n = 0;
        for (const StreamMsg& m : g_events) n += m.kind == kind && (code == 0xFFFFFFFF || m.code == code);
        return n;
    }
    // Returns the first message of that type, or null. The pointer leads into g_events, so it is
    // good only until the next Pump, which may append and move the elements.
    const StreamMsg* FindEvent(const std::string& type) const {
        for (const StreamMsg& m : g_events)
            if (m.kind == kStreamMessage && m.message.Get("type").stringValue == type) return &m;
        return nullptr;
    }
    // True means that the request was accepted, not that the service has reached the new state;
    // callers wait on State() for that. If the manager or the service cannot be opened, the result
    // is false.
    bool ControlInstalled(bool start) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, L"BrackmoorSvc", SERVICE_STOP | SERVICE_START) : nullptr;
        SERVICE_STATUS status{};
        const bool ok = service && (start ? StartServiceW(service, 0, nullptr) != FALSE
                                          : ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE);
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return ok;
    }
    // A program of the build started by this user (so in session 1).
    HANDLE Spawn(const std::string& program, const std::wstring& arguments) {
        // The program's path is quoted so that a space in it does not split it. CreateProcessW may
        // write to its command line, which is why a modifiable string is passed.
        std::wstring commandLine = L"\"" + winsim::WindowsPathOf(program) + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info)) {
            ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
            return nullptr;
        }
        // The fixture keeps the handle and closes it in TearDown; callers must not close the one
        // they get.
        processes_.push_back(info.hProcess);
        return info.hProcess;
    }

    HWND window_ = nullptr;
    PipeClient client_;
    std::vector<HANDLE> processes_;
};

TEST_F(UiClientTest, EveryCommandsReplyReachesTheUiThread) {
    Install();
    Json config;
    std::wstring error;
    ASSERT_TRUE(CallService(Cmd("get_config"), config, error, 3000));
    // The configuration just read goes back with one member changed, so the service has no cause
    // to refuse the rest of it.
    Json setConfig = Cmd("set_config");
    setConfig["config"] = config.Get("config");
    setConfig["config"]["log_allowed"] = Json(true);
    Json setModule = Cmd("set_module");
    setModule["id"] = Json("lan-messages");
    setModule["enabled"] = Json(true);
    setModule["grant"] = Json("x");
    Json installUpdate = Cmd("install_update");
    installUpdate["session"] = Json(1);
    installUpdate["lang"] = Json("en");
    Json fileInfo = Cmd("file_info");
    fileInfo["path"] = Json("System");

    // check_update is left out: it would ask the update server.
    struct Case {
        // The error is compared exactly, and member is null for the refused commands. The last
        // case differs from the first just in its capitals, which shows that command names are
        // case-sensitive.
        Json request;
        bool ok;
        std::wstring error;
        const char* member;  // one member an ok reply carries
    } cases[] = {
        {Cmd("status"), true, L"", "version"},
        {Cmd("get_config"), true, L"", "config"},
        {setConfig, true, L"", "warnings"},
        {Cmd("get_modules"), true, L"", "modules"},
        {setModule, false, L"The module cannot be turned on: the module file is missing", nullptr},
        {Cmd("get_log"), true, L"", "events"},
        {Cmd("get_allowed"), true, L"", "connections"},
        {Cmd("update_blocklists"), true, L"", "ok"},
        {installUpdate, false, L"no update is available", nullptr},
        {Cmd("clear_allowed"), true, L"", "ok"},
        {Cmd("clear_log"), true, L"", "ok"},
        {fileInfo, true, L"", "exists"},
        {Cmd("STATUS"), false, L"unknown command: STATUS", nullptr},
    };
    ASSERT_TRUE(client_.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    // Requests are made without waiting between them. order[i] == i then proves that the replies
    // came in the order of the requests, which is also what lets g_replies[i] be checked against
    // cases[i].
    std::vector<size_t> order;
    for (size_t i = 0; i < std::size(cases); ++i)
        client_.Request(cases[i].request, [&order, i](const Reply&) { order.push_back(i); });
    ASSERT_TRUE(Pump([&] { return g_replies.size() == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Cut to 60 characters because the set_config request contains a whole configuration.
        SCOPED_TRACE(cases[i].request.Dump().substr(0, 60));
        EXPECT_EQ(order[i], i);
        // Holds for the refused commands as well: the service did answer them.
        EXPECT_TRUE(g_replies[i].delivered);
        EXPECT_EQ(g_replies[i].ok, cases[i].ok);
        EXPECT_EQ(g_replies[i].error, cases[i].error);
        if (cases[i].member) EXPECT_TRUE(g_replies[i].data.Has(cases[i].member)) << g_replies[i].data.Dump();
    }
    EXPECT_EQ(g_replies[0].data.Get("version").stringValue, "1.2.2");
}

TEST_F(UiClientTest, TheStreamCarriesTheServicesEvents) {
    Install();
    ASSERT_TRUE(client_.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    // The program is blocked only after the stream is up; otherwise the event could come before
    // there is a stream to carry it.
    ASSERT_TRUE(Pump([&] { return Count(kStreamConnected) == 1; }));

    // A blocked program.
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    ASSERT_TRUE(Pump([&] { return FindEvent("blocked") != nullptr; })) << ServiceLogText();
    // Read before the next Pump, since the message lies in g_events.
    const Json& event = FindEvent("blocked")->message.Get("event");
    EXPECT_NE(event.Get("app").stringValue.find("unknown.exe"), std::string::npos) << event.Dump();
    EXPECT_EQ(event.Get("dir").stringValue, "out");
    EXPECT_EQ(event.Get("remote_addr").stringValue, "203.0.113.5");

    // A change of the configuration, with a permission that ends in 2 s.
    Json config;
    std::wstring error;
    ASSERT_TRUE(CallService(Cmd("get_config"), config, error, 3000));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Json entry = Json::MakeObject();
    entry["path"] = Json("C:\\Apps\\temp.exe");
    entry["action"] = Json("allow");
    // File times count in units of 100 ns, so 2000 ms times 10000 gives 20,000,000 units, or 2 s
    // from now.
    entry["expires"] = Json(static_cast<int64_t>(winsim::FileTimeValue(now) + 2000ull * 10000));
    Json setConfig = Cmd("set_config");
    setConfig["config"] = config.Get("config");
    setConfig["config"]["apps"].PushBack(entry);
    Json reply;
    ASSERT_TRUE(CallService(setConfig, reply, error, 3000));
    // CallService returning true says only that a reply came; whether the service took the change
    // is in the reply's ok.
    ASSERT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    ASSERT_TRUE(Pump([&] { return FindEvent("config_changed") != nullptr; }));

    // The main loop's longest wait passes on the machine's clock: its next
    // pass finds the permission ended.
    winsim::AdvanceClock(15000);
    ASSERT_TRUE(Pump([&] { return FindEvent("app_expired") != nullptr; })) << ServiceLogText();
    EXPECT_EQ(FindEvent("app_expired")->message.Get("path").stringValue, "C:\\Apps\\temp.exe");
    EXPECT_EQ(Count(kStreamLost), 0u);
    // Pings belong to the connection and must not reach the window, so the whole record of the
    // test is searched for them.
    for (const StreamMsg& m : g_events) EXPECT_NE(m.message.Get("type").stringValue, "ping");
}

TEST_F(UiClientTest, AStoppedServiceIsReportedOncePerReasonAndFoundAgain) {
    Install();
    ASSERT_TRUE(client_.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    ASSERT_TRUE(Pump([&] { return Count(kStreamConnected) == 1; }));

    ASSERT_TRUE(ControlInstalled(false));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    // The code is part of the condition because the break of the open connection is reported
    // first, under another code.
    ASSERT_TRUE(Pump([&] { return Count(kStreamLost, ERROR_FILE_NOT_FOUND) == 1; }));
    // Several retries later (each after its wait on the machine's clock),
    // still one report of the missing pipe.
    for (int retry = 0; retry < 3; ++retry) {
        winsim::AdvanceClock(kStreamRetryAfterFailureMs);
        // The machine's clock only makes the retry due; 200 ms of real time let the client carry
        // it out and any report arrive. Pump's result does not matter here, as it serves to keep
        // messages moving.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        Pump([&] { return std::chrono::steady_clock::now() > until; });
    }
    // Exactly connected, connection lost and pipe missing, in that order; a repeated report from
    // the three retries would make it more.
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[1].kind, kStreamLost);
    EXPECT_EQ(g_events[1].error, L"connection to the service was lost");
    EXPECT_EQ(g_events[1].code, 109u);
    EXPECT_EQ(g_events[2].error, ErrorText(ERROR_FILE_NOT_FOUND));

    // A request meanwhile fails at once.
    client_.Request(Cmd("status"), nullptr);
    ASSERT_TRUE(Pump([&] { return g_replies.size() == 1; }));
    EXPECT_FALSE(g_replies[0].delivered);
    EXPECT_EQ(g_replies[0].error, ErrorText(ERROR_FILE_NOT_FOUND));

    // Found again at the first retry after the start, on the machine's clock.
    ASSERT_TRUE(ControlInstalled(true));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
    // The retry's wait runs on the machine's clock, so each pass moves it by 100 ms until the
    // retry is due. The count is 2 because the connection before the stop is still in the list.
    ASSERT_TRUE(Pump([&] {
        winsim::AdvanceClock(100);
        return Count(kStreamConnected) == 2;
    }));
    client_.Request(Cmd("status"), nullptr);
    ASSERT_TRUE(Pump([&] { return g_replies.size() == 2; }));
    EXPECT_TRUE(g_replies[1].ok) << ToUtf8(g_replies[1].error);
}

TEST_F(UiClientTest, APipeHeldOutsideSessionZeroIsNotTheService) {
    // The user's own program takes the name before any service does; its one
    // instance serves one client.
    HANDLE holder = Spawn(PIPE_CLIENT, L"--hold");
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) != FALSE; }));
    Json reply;
    std::wstring error;
    EXPECT_FALSE(CallService(Cmd("status"), reply, error, 3000));
    EXPECT_EQ(error, L"the pipe server is not the Brackmoor service");

    TerminateProcess(holder, 9);
    // The first holder's only instance was used up by the call above, so a second one is started
    // for the stream. Waiting for the old pipe to go ensures that the next wait is met by the new
    // holder.
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) == FALSE; }));
    ASSERT_NE(Spawn(PIPE_CLIENT, L"--hold"), nullptr);
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) != FALSE; }));
    ASSERT_TRUE(client_.Start(window_, std::make_unique<PipeBackend>(), kServiceStreamId));
    ASSERT_TRUE(Pump([&] { return !g_events.empty(); }));
    EXPECT_EQ(g_events[0].kind, kStreamLost);
    EXPECT_EQ(g_events[0].error, L"the pipe server is not the Brackmoor service");
    // The code is 0, unlike that of a missing pipe, so the text alone tells the reason.
    EXPECT_EQ(g_events[0].code, 0u);
}

TEST_F(UiClientTest, ABusyPipeIsWaitedForWhileManyClientsAsk) {
    Install();
    // Each connection makes the service open its next instance; clients that
    // come in between find the pipe busy and wait. Two idle connections keep
    // the name alive throughout, so that a moment without any instance (the
    // service not running) never comes.
    std::vector<HANDLE> idle;
    while (idle.size() < 2) {
        // The result is ignored: another client could take the instance between this wait and the
        // open, so only CreateFileW decides, and a failed open is tried again.
        WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 100);
        HANDLE h = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) idle.push_back(h);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> busySeen{0};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::wstring firstError;
    std::mutex errorLock;
    std::vector<std::thread> threads;
    // Eight threads ask through CallService, which is expected to wait when the pipe is busy, so
    // any failure counts against it. They hold references to this test's locals and must be joined
    // before it returns.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                Json reply;
                std::wstring error;
                if (CallService(Cmd("status"), reply, error, 3000)) {
                    ++answered;
                } else {
                    ++failed;
                    std::lock_guard<std::mutex> g(errorLock);
                    if (firstError.empty()) firstError = error;
                }
            }
        });
    // This thread opens the pipe directly and does not wait, so it sees the busy moments that
    // CallService hides. They prove that the pipe really was contended; without them, no failures
    // would mean little.
    threads.emplace_back([&] {
        while (!stop) {
            HANDLE probe = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            if (probe != INVALID_HANDLE_VALUE)
                CloseHandle(probe);
            else if (GetLastError() == ERROR_PIPE_BUSY)
                ++busySeen;
        }
    });
    // Ends early once both goals are met, or after 120 s. The result is not checked here because
    // the expectations below test the same numbers and print them.
    WaitFor([&] { return busySeen >= 20 && answered >= 200; }, 120);
    stop = true;
    for (std::thread& t : threads) t.join();
    // Closed only after the threads have ended, as the name must last for as long as they ask.
    for (HANDLE h : idle) CloseHandle(h);
    EXPECT_GE(busySeen.load(), 20);
    EXPECT_GE(answered.load(), 200);
    // firstError is read without the lock because the threads that wrote it have been joined.
    EXPECT_EQ(failed.load(), 0) << ToUtf8(firstError);
}

}  // namespace
