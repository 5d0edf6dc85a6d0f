// Services that run: a program started by StartServiceW connects back through
// its dispatcher, takes controls on its main thread, and is restarted by the
// failure actions when it ends without stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ServiceRunTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        admin_ = winsim::AdminIdentity();
        winsim::SetIdentityForTesting(&admin_);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        for (SC_HANDLE s : services_) {
            // One still starting accepts no control yet: it is stopped once it runs.
            WaitFor([&] { return State(s) != SERVICE_START_PENDING; });
            SERVICE_STATUS status{};
            ControlService(s, SERVICE_CONTROL_STOP, &status);
            WaitFor([&] { return State(s) == SERVICE_STOPPED || State(s) == 0; });
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager_);
        MachineTest::TearDown();
    }

    SC_HANDLE Create(const std::wstring& name, const std::wstring& mode = L"", bool restart = true,
                     bool onErrors = false) {
        std::wstring path = L"\"" + winsim::WindowsPathOf(TEST_SERVICE_PROGRAM) + L"\"";
        if (!mode.empty()) path += L" " + mode;
        SC_HANDLE s = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << GetLastError();
        if (restart) {
            SC_ACTION actions[2] = {{SC_ACTION_RESTART, 50}, {SC_ACTION_RESTART, 100}};
            SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 2, actions};
            EXPECT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
        }
        SERVICE_FAILURE_ACTIONS_FLAG flag{onErrors};
        EXPECT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
        services_.push_back(s);
        return s;
    }

    static DWORD State(SC_HANDLE s) {
        SERVICE_STATUS status{};
        return QueryServiceStatus(s, &status) ? status.dwCurrentState : 0;
    }
    static SERVICE_STATUS Status(SC_HANDLE s) {
        SERVICE_STATUS status{};
        QueryServiceStatus(s, &status);
        return status;
    }
    static DWORD Pid(const std::wstring& name) {
        winsim::ServiceRecord r;
        return winsim::FindService(name, r) ? r.processId : 0;
    }
    std::string Log(const std::wstring& name) { return ReadHostFile(L"C:\\svc-test\\" + name + L".log"); }

    winsim::Identity admin_;
    SC_HANDLE manager_ = nullptr;
    std::vector<SC_HANDLE> services_;
};

TEST_F(ServiceRunTest, DispatcherOutsideTheServiceManagerCannotConnect) {
    SERVICE_TABLE_ENTRYW table[2] = {{const_cast<LPWSTR>(L"X"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"X", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
}

TEST_F(ServiceRunTest, RunsAsLocalSystemWithControlsOnTheMainThread) {
    SC_HANDLE s = Create(L"RunSvc");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(ControlService(s, 200, &status));  // the handler does not know it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SESSIONCHANGE, &status));  // only the system sends it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(winsim::SendServiceControl(L"RunSvc", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, 3, &status),
              0u);

    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(s).dwWin32ExitCode, 0u);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    std::string log = Log(L"RunSvc");
    EXPECT_NE(log.find("user S-1-5-18 off-main"), std::string::npos) << log;
    EXPECT_NE(log.find("control 4 event 0 on-main"), std::string::npos) << log;
    EXPECT_NE(log.find("control 14 event 5 session 3 on-main"), std::string::npos) << log;
    EXPECT_NE(log.find("control 1 event 0 on-main"), std::string::npos) << log;
}

// A service gets the system's environment, never the one of the program
// that started it.
TEST_F(ServiceRunTest, ServiceGetsTheSystemsEnvironmentNotItsStarters) {
    // As a starter that was itself given an environment block.
    setenv("WINSIM_ENVIRONMENT", "BM_STARTER_ONLY=yes\nUSERPROFILE=C:\\Users\\starter", 1);
    SC_HANDLE s = Create(L"EnvSvc");
    const BOOL started = StartServiceW(s, 0, nullptr);
    unsetenv("WINSIM_ENVIRONMENT");
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitFor([&] { return Log(L"EnvSvc").find("environment") != std::string::npos; }));
    EXPECT_NE(Log(L"EnvSvc").find(
                  "environment USERPROFILE=C:\\Windows\\system32\\config\\systemprofile BM_STARTER_ONLY=<unset>"),
              std::string::npos)
        << Log(L"EnvSvc");
}

TEST_F(ServiceRunTest, ServiceRunsInSessionZeroWhateverTheStartersSession) {
    // The starter is a user's process in session 1; its children stay there.
    setenv("WINSIM_SESSION", "1", 1);
    SC_HANDLE s = Create(L"SessionSvc");
    const BOOL started = StartServiceW(s, 0, nullptr);
    const DWORD startError = GetLastError();
    DWORD own = 99;
    const BOOL ownKnown = ProcessIdToSessionId(GetCurrentProcessId(), &own);
    unsetenv("WINSIM_SESSION");
    ASSERT_TRUE(started) << startError;
    ASSERT_TRUE(ownKnown);
    EXPECT_EQ(own, 1u);
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(Pid(L"SessionSvc"), &session));
    EXPECT_EQ(session, 0u);
}

TEST_F(ServiceRunTest, NoControlIsAcceptedBeforeRunningIsReported) {
    SC_HANDLE s = Create(L"HoldSvc", L"hold");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return Log(L"HoldSvc").find("main") != std::string::npos; }));
    ASSERT_EQ(State(s), static_cast<DWORD>(SERVICE_START_PENDING));
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    PutFile(L"C:\\svc-test\\release", "");
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitFor([&] { return State(s) == SERVICE_STOPPED; }));
}

TEST_F(ServiceRunTest, KilledServiceIsRestartedByItsFailureActions) {
    SC_HANDLE s = Create(L"KillSvc");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    DWORD first = Pid(L"KillSvc");
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, first);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));
    EXPECT_EQ(WaitForSingleObject(process, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(process);
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING && Pid(L"KillSvc") != first && Pid(L"KillSvc"); }));
    std::string log = Log(L"KillSvc");
    EXPECT_NE(log.find("main pid", log.find("main pid") + 1), std::string::npos) << log;
}

TEST_F(ServiceRunTest, EndingWithoutFailureActionsLeavesTheServiceStopped) {
    SC_HANDLE s = Create(L"NoRestartSvc", L"", false);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, Pid(L"NoRestartSvc"));
    ASSERT_TRUE(TerminateProcess(process, 1));
    CloseHandle(process);
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(s).dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

// A stop with an error counts as a failure only with the flag set.
TEST_F(ServiceRunTest, StopWithAnErrorRestartsOnlyWithTheFailureFlag) {
    struct Case {
        const wchar_t* name;
        bool flag;
        bool restarted;
    };
    for (const Case& c : {Case{L"FlagOnSvc", true, true}, Case{L"FlagOffSvc", false, false}}) {
        SC_HANDLE s = Create(c.name, L"fail-stop", true, c.flag);
        ASSERT_TRUE(StartServiceW(s, 0, nullptr));
        ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
        auto starts = [&] {
            std::string log = Log(c.name);
            size_t n = 0;
            for (size_t p = log.find("main pid"); p != std::string::npos; p = log.find("main pid", p + 1)) ++n;
            return n;
        };
        if (c.restarted) {
            EXPECT_TRUE(WaitFor([&] { return starts() == 2 && State(s) == SERVICE_RUNNING; })) << c.name;
        } else {
            // The manager's watch has seen the process end once it lets go of it.
            winsim::ServiceRecord r;
            ASSERT_TRUE(WaitFor([&] {
                return winsim::FindService(c.name, r) && r.state == SERVICE_STOPPED && !r.connected;
            }));
            EXPECT_EQ(r.win32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
            EXPECT_EQ(r.serviceSpecificExitCode, 7u);
            EXPECT_EQ(r.failureCount, 0u);
            EXPECT_EQ(starts(), 1u) << c.name;
        }
    }
}

TEST_F(ServiceRunTest, DeletingARunningServiceMarksItUntilItStops) {
    SC_HANDLE s = Create(L"DelSvc");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(CreateServiceW(manager_, L"DelSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\x.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    // Stopped, it still answers while a handle is open; the last close removes it.
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_STOPPED; }));
    winsim::ServiceRecord r;
    EXPECT_TRUE(winsim::FindService(L"DelSvc", r));
    services_.erase(std::find(services_.begin(), services_.end(), s));
    CloseServiceHandle(s);
    EXPECT_FALSE(winsim::FindService(L"DelSvc", r));
}

// A machine removed under a running service takes the service with it.
TEST_F(ServiceRunTest, ServiceEndsWhenItsMachineIsRemoved) {
    SC_HANDLE s = Create(L"GoneSvc", L"hold");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    DWORD pid = 0;
    ASSERT_TRUE(WaitFor([&] { return (pid = Pid(L"GoneSvc")) != 0; }));
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    std::string moved = Root() + "-moved";
    ASSERT_EQ(rename(Root().c_str(), moved.c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(process, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(process);
    ASSERT_EQ(rename(moved.c_str(), Root().c_str()), 0);
    // Nobody was left to record the end: the record goes with the test.
    EXPECT_TRUE(winsim::RemoveService(L"GoneSvc"));
    CloseServiceHandle(services_.back());
    services_.pop_back();
}

TEST_F(ServiceRunTest, StartRefusals) {
    SC_HANDLE missing = CreateServiceW(manager_, L"MissingSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\Nowhere\\svc.exe\"",
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(State(missing), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(ChangeServiceConfigW(missing, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    EXPECT_TRUE(DeleteService(missing));
    CloseServiceHandle(missing);
}

// The manager starts what a service depends on first; a dependency that is
// disabled, fails to start, is missing or marked for deletion fails the
// start with the dependency's error.
TEST_F(ServiceRunTest, DependenciesStartFirstOrFailTheStart) {
    auto dependOn = [&](SC_HANDLE s, const wchar_t* name) {
        std::wstring list = std::wstring(name) + L'\0' + L'\0';
        return ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, list.data(), nullptr, nullptr, nullptr);
    };
    SC_HANDLE bfe = OpenServiceW(manager_, L"BFE", SERVICE_ALL_ACCESS);
    ASSERT_NE(bfe, nullptr);
    SC_HANDLE s = Create(L"DepSvc", L"", false);
    ASSERT_TRUE(dependOn(s, L"BFE"));

    // A stopped dependency is started first.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(bfe, SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(State(bfe), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(bfe), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_RUNNING; }));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State(s) == SERVICE_STOPPED; }));

    // Stopped and disabled, it cannot be.
    ASSERT_TRUE(ControlService(bfe, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(ChangeServiceConfigW(bfe, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DEPENDENCY_FAIL));
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(ChangeServiceConfigW(bfe, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));

    // A dependency that fails to start, one that does not exist.
    SC_HANDLE broken = CreateServiceW(manager_, L"BrokenDep", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\Nowhere\\dep.exe\"", nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(broken, nullptr);
    ASSERT_TRUE(dependOn(s, L"BrokenDep"));
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DEPENDENCY_FAIL));
    ASSERT_TRUE(dependOn(s, L"NoSuchDep"));
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DEPENDENCY_DELETED));
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceW(bfe, 0, nullptr));
    DeleteService(broken);
    CloseServiceHandle(broken);
    CloseServiceHandle(bfe);
}

}  // namespace
