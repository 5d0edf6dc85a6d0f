// Creating and configuring services: the settings a program registers, what
// a reinstall rewrites, and who may do it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/win.h"

namespace {

class ServiceConfigTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        admin_ = winsim::AdminIdentity();
        winsim::SetIdentityForTesting(&admin_);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        CloseServiceHandle(manager_);
        MachineTest::TearDown();
    }
    template <class T>
    std::vector<BYTE> Query(SC_HANDLE s, DWORD level) {
        DWORD needed = 0;
        EXPECT_FALSE(QueryServiceConfig2W(s, level, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(QueryServiceConfig2W(s, level, buffer.data(), needed, &needed));
        return buffer;
    }
    winsim::Identity admin_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceConfigTest, CreateDescribeAndFailureActionsReadBack) {
    SC_HANDLE s = CreateServiceW(manager_, L"CfgSvc", L"Config Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, L"\"C:\\Apps\\svc.exe\"", nullptr, nullptr,
                                 L"BFE\0", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::wstring text = L"What it does.";
    SERVICE_DESCRIPTIONW description{text.data()};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &description));
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));

    auto d = Query<SERVICE_DESCRIPTIONW>(s, SERVICE_CONFIG_DESCRIPTION);
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription, L"What it does.");
    auto f = Query<SERVICE_FAILURE_ACTIONSW>(s, SERVICE_CONFIG_FAILURE_ACTIONS);
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    EXPECT_EQ(fa->lpRebootMsg, nullptr);
    EXPECT_EQ(fa->lpCommand, nullptr);
    ASSERT_EQ(fa->cActions, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(fa->lpsaActions[i].Delay, actions[i].Delay);
    }
    auto g = Query<SERVICE_FAILURE_ACTIONS_FLAG>(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(g.data())->fFailureActionsOnNonCrashFailures);

    DWORD needed = 0;
    QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(s, config, needed, &needed));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_STREQ(config->lpDependencies, L"BFE");
    EXPECT_EQ(config->lpDependencies[4], L'\0');
    EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");
    EXPECT_STREQ(config->lpDisplayName, L"Config Service");
    CloseServiceHandle(s);
}

TEST_F(ServiceConfigTest, ExistingServiceIsReportedAndRewrittenByChangeServiceConfig) {
    SC_HANDLE s = CreateServiceW(manager_, L"ReSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, L"C:\\old.exe", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CreateServiceW(manager_, L"resvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\new.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     L"\"C:\\new.exe\"", L"", nullptr, L"BFE\0", nullptr, nullptr, L"New Name"));
    DWORD needed = 0;
    QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(s, config, needed, &needed));
    EXPECT_STREQ(config->lpBinaryPathName, L"\"C:\\new.exe\"");
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_STREQ(config->lpDisplayName, L"New Name");
    EXPECT_STREQ(config->lpDependencies, L"BFE");
    ASSERT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
}

// DeleteService only marks a service: it goes once it has stopped and every
// handle to it, in any program, is closed. Until then it still answers
// queries, and its name cannot be created again. A program that ends
// without closing its handle lets go of it too.
TEST_F(ServiceConfigTest, ADeletedServiceStaysMarkedUntilItsLastHandleCloses) {
    auto create = [&] {
        return CreateServiceW(manager_, L"HeldSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\held.exe", nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    };
    auto exists = [] {
        winsim::ServiceRecord r;
        return winsim::FindService(L"HeldSvc", r);
    };
    for (bool holderEnds : {false, true}) {
        SCOPED_TRACE(holderEnds ? "the holder is killed" : "the holder closes its handle");
        SC_HANDLE s = create();
        ASSERT_NE(s, nullptr) << GetLastError();
        winsim::testing::OtherProgram holder({"sc", "query", "HeldSvc", "--hold"});
        ASSERT_NE(holder.Line().find("HeldSvc"), std::string::npos);
        for (std::string line = holder.Line(); line != "holding"; line = holder.Line())
            ASSERT_FALSE(line.empty()) << "the holder ended";

        ASSERT_TRUE(DeleteService(s));
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(s, &status));
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_FALSE(DeleteService(s));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
        EXPECT_FALSE(StartServiceW(s, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

        // The own handle closed, the other program's still holds it.
        CloseServiceHandle(s);
        EXPECT_TRUE(exists());
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

        if (holderEnds) {
            holder.Kill();
        } else {
            holder.Release();
            EXPECT_FALSE(exists());
        }
        s = create();
        ASSERT_NE(s, nullptr) << GetLastError();
        ASSERT_TRUE(DeleteService(s));
        CloseServiceHandle(s);
        EXPECT_FALSE(exists());
    }
}

TEST_F(ServiceConfigTest, StandardUserCannotCreateOrChange) {
    SC_HANDLE s = CreateServiceW(manager_, L"UserSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\svc.exe", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    winsim::Identity user = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&user);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceW(manager, L"UserSvc", SERVICE_CHANGE_CONFIG), nullptr);
    EXPECT_EQ(OpenServiceW(manager, L"UserSvc", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE query = OpenServiceW(manager, L"UserSvc", SERVICE_QUERY_STATUS);
    ASSERT_NE(query, nullptr);
    std::wstring text = L"x";
    SERVICE_DESCRIPTIONW description{text.data()};
    EXPECT_FALSE(ChangeServiceConfig2W(query, SERVICE_CONFIG_DESCRIPTION, &description));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(query);
    CloseServiceHandle(manager);
}

}  // namespace
