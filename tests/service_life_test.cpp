// The service's life on a simulated machine: filters stay in force while it
// is stopped, a killed service is restarted without protection ever
// lapsing, an engine that never opens ends the start with the service's own
// error, and an administrator's console protects too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/wfp/sim_wfp.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "platform/processes/sim_process.h"
#include "tests/support/svc_fixture.h"

namespace {

class ServiceLifeTest : public ServiceProgramTest {
protected:
    SC_HANDLE OpenService(DWORD access) {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        return manager_ ? OpenServiceW(manager_, L"BrackmoorSvc", access) : nullptr;
    }
    void TearDown() override {
        if (manager_) CloseServiceHandle(manager_);
        ServiceProgramTest::TearDown();
    }
    DWORD Pid() {
        winsim::ServiceRecord r;
        return Record(r) ? r.processId : 0;
    }
    // "BrackmoorSvc --console" as an elevated administrator would start it.
    bool StartConsole(PROCESS_INFORMATION& info) {
        std::wstring line = L"\"" + winsim::WindowsPathOf(BRACKMOOR_SVC) + L"\" --console";
        std::wstring env = EnvironmentBlock("admin");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                              nullptr, &startup, &info);
    }
    void EndConsole(PROCESS_INFORMATION& info) {
        TerminateProcess(info.hProcess, 0);
        WaitForSingleObject(info.hProcess, 30000);
        CloseHandle(info.hProcess);
        if (info.hThread) CloseHandle(info.hThread);
    }
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceLifeTest, FiltersStayWhileStoppedAndAKilledServiceComesBackWithoutALapse) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    const std::wstring unknown = L"C:\\Apps\\unknown.exe";
    ASSERT_TRUE(Blocked(unknown));

    // A watcher classifies the unknown program for the whole cycle.
    std::atomic<bool> done{false};
    std::atomic<int> checks{0}, permitted{0};
    std::thread watcher([&] {
        while (!done) {
            if (!Blocked(unknown)) ++permitted;
            ++checks;
        }
    });

    SC_HANDLE service = OpenService(SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    EXPECT_TRUE(ServiceLogText().find("Brackmoor service stopping (filters stay active)") != std::string::npos);
    EXPECT_TRUE(Blocked(unknown));
    EXPECT_GT(OwnFilterCount(), 0u);

    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
    const DWORD first = Pid();
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));  // as kill -9
    EXPECT_EQ(WaitForSingleObject(process, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(process);
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING && Pid() != 0 && Pid() != first; }));

    done = true;
    watcher.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(permitted.load(), 0);
    CloseServiceHandle(service);
}

TEST_F(ServiceLifeTest, EngineThatNeverOpensEndsTheStartAndLeavesTheFiltersInForce) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    SC_HANDLE service = OpenService(SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    const size_t filters = OwnFilterCount();

    winsim::wfp::FailEngineOpen();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    // 60 tries a second apart on the machine's clock, then the service's own
    // error.
    winsim::ServiceRecord r;
    bool sawFailure = false;
    ASSERT_TRUE(AdvanceUntil([&] {
        sawFailure = Record(r) && r.state == SERVICE_STOPPED && r.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
                     r.serviceSpecificExitCode == 1;
        return sawFailure;
    }));
    EXPECT_NE(ServiceLogText().find("Cannot open the WFP engine: FwpmEngineOpen0: "), std::string::npos);
    EXPECT_NE(ServiceLogText().find("(persistent filters stay active)"), std::string::npos);
    winsim::wfp::ClearFaults();
    EXPECT_EQ(OwnFilterCount(), filters);
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    // The failure actions start it again; with the engine back it protects.
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }, 60));
    CloseServiceHandle(service);
}

TEST_F(ServiceLifeTest, AdministratorsConsoleProtectsUnderTheLockedProvider) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    SC_HANDLE service = OpenService(SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));

    // The console applies a configuration that allows one program.
    Config config;
    config.blocklists_auto_update = false;
    AppEntry app;
    app.path = L"C:\\Apps\\allowed.exe";
    config.apps.push_back(app);
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), config, error));
    PutFile(L"C:\\Apps\\allowed.exe", "program");
    ASSERT_TRUE(Blocked(L"C:\\Apps\\allowed.exe"));

    PROCESS_INFORMATION info{};
    ASSERT_TRUE(StartConsole(info));
    const bool applied = WaitFor([&] {
        const std::string log = ServiceLogText();
        return log.find("Filters applied:") != log.rfind("Filters applied:") ||
               log.find("Applying the configuration failed") != std::string::npos;
    });
    EXPECT_TRUE(applied);
    EXPECT_EQ(ServiceLogText().find("Applying the configuration failed"), std::string::npos) << ServiceLogText();
    EXPECT_FALSE(Blocked(L"C:\\Apps\\allowed.exe"));
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    EndConsole(info);

    // The service locks provider and sublayer again at its next start.
    const size_t before = ServiceLogText().size();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
    const std::string log = ServiceLogText().substr(before);
    EXPECT_NE(log.find("WFP provider locked"), std::string::npos) << log;
    EXPECT_NE(log.find("WFP sublayer locked"), std::string::npos) << log;
    EXPECT_FALSE(Blocked(L"C:\\Apps\\allowed.exe"));
    CloseServiceHandle(service);
}

// Ctrl+C, closing the console window and a shutdown all stop the console
// run in order. After a close or a shutdown Windows ends the process as soon
// as the control handler returns, so the stop finishes before it does; the
// filters stay.
TEST_F(ServiceLifeTest, ConsoleRunStopsInOrderWhenItsWindowCloses) {
    // The installed service made and locked its WFP objects; it stands still
    // while the console runs.
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    SC_HANDLE service = OpenService(SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    CloseServiceHandle(service);
    const std::wstring line = L"\"" + winsim::WindowsPathOf(BRACKMOOR_SVC) + L"\" --console";
    for (DWORD event : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}, DWORD{CTRL_C_EVENT}}) {
        SCOPED_TRACE(event);
        const size_t before = ServiceLogText().size();
        std::wstring env = EnvironmentBlock("admin");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring command = line;
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   env.data(), nullptr, &startup, &info));
        ASSERT_TRUE(WaitFor([&] {
            return ServiceLogText().substr(before).find("Filters applied:") != std::string::npos;
        })) << ServiceLogText().substr(before);
        ASSERT_TRUE(WaitFor([&] {
            return ServiceLogText().substr(before).find("Subscribed to WFP net events") != std::string::npos ||
                   ServiceLogText().substr(before).find("Blocked-connection notifications unavailable") !=
                       std::string::npos;
        }));
        ASSERT_TRUE(winsim::SendConsoleEvent(static_cast<int>(info.dwProcessId), event));
        ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(info.hProcess);
        const std::string log = ServiceLogText().substr(before);
        EXPECT_NE(log.find("Brackmoor service stopping (filters stay active)"), std::string::npos) << log;
        EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    }
}

// The usage text offers the console for debugging: it must work on a
// computer where the service never ran, and leave nothing the service
// cannot lock.
TEST_F(ServiceLifeTest, AdministratorsConsoleProtectsWhereTheServiceNeverRan) {
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(StartConsole(info));
    const bool started = WaitFor([&] {
        const std::string log = ServiceLogText();
        return log.find("Filters applied:") != std::string::npos ||
               log.find("Cannot open the WFP engine") != std::string::npos;
    }, 90);
    EXPECT_TRUE(started);
    EXPECT_EQ(ServiceLogText().find("Cannot open the WFP engine"), std::string::npos) << ServiceLogText();
    EXPECT_EQ(ServiceLogText().find("Applying the configuration failed"), std::string::npos) << ServiceLogText();
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    EXPECT_GT(OwnFilterCount(), 0u);
    EndConsole(info);

    const size_t before = ServiceLogText().size();
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    const std::string log = ServiceLogText().substr(before);
    EXPECT_NE(log.find("WFP provider locked"), std::string::npos) << log;
    EXPECT_NE(log.find("WFP sublayer locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("Locking the WFP"), std::string::npos) << log;
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
}

// A damaged configuration leaves the strict one in force, which keeps the
// public blocklist on: the list's download of a test build goes to a closed
// loopback port and fails there, never to a server of the internet.
TEST_F(ServiceLifeTest, TheStrictFallbacksListDownloadStaysOnTheLoopback) {
    PutFile(Data(L"config.json"), "{\"apps\": [");
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    const std::string failed = "Blocklist 'drop' was not updated: ";
    // The main loop's first pass, moments after the start on the machine's clock.
    ASSERT_TRUE(AdvanceUntil([&] { return ServiceLogText().find(failed) != std::string::npos; })) << ServiceLogText();
    const std::string log = ServiceLogText();
    EXPECT_NE(log.find("Strict fallback: all traffic blocked except loopback"), std::string::npos) << log;
    EXPECT_EQ(log.compare(log.find(failed) + failed.size(), 38, "https://127.0.0.1:9/drop/drop_v4.json:"), 0) << log;
}

}  // namespace
