// The module pipe: only supervised module instances are served, each with
// its permissions, at most 20 requests a second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "service/host/tests/support/module_host.h"
#include "service/engine/hooks.h"
#include "shared/json.h"

namespace {

class ModulePipe : public ModuleHostTest {
protected:
    void SetUp() override {
        ModuleHostTest::SetUp();
        winsim::FreezeClock(true);
        OpenModulePipe();
    }
    void TearDown() override {
        if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
        winsim::FreezeClock(false);
        ModuleHostTest::TearDown();
    }
    // This process as a supervised instance with these permissions.
    void BeAModule(std::vector<std::wstring> permissions) {
        std::lock_guard<std::mutex> lock(ModulesLock());
        Modules().processes.push_back(ModuleProcess{L"lan-messages", 1, GetCurrentProcessId(),
                                                    OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()),
                                                    std::move(permissions)});
    }
    bool Connect() {
        for (int i = 0; i < 200; ++i) {
            client_ = CreateFileW(kModulePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (client_ != INVALID_HANDLE_VALUE) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (client_ == INVALID_HANDLE_VALUE) {
            for (const std::string& line : NewLogLines()) ADD_FAILURE() << line;
            return false;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        return SetNamedPipeHandleState(client_, &mode, nullptr, nullptr);
    }
    // The reply's text, or "<closed>" when the connection ended.
    std::string Ask(const std::string& request) {
        DWORD written = 0;
        if (!WriteFile(client_, request.data(), static_cast<DWORD>(request.size()), &written, nullptr))
            return "<closed>";
        char buffer[65536];
        DWORD read = 0;
        if (!ReadFile(client_, buffer, sizeof buffer, &read, nullptr)) return "<closed>";
        return std::string(buffer, read);
    }
    HANDLE client_ = INVALID_HANDLE_VALUE;
};

TEST_F(ModulePipe, AProcessThatIsNoModuleIsDisconnectedAndLogged) {
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}"), "<closed>");
    EXPECT_TRUE(WaitUntil([&] {
        return Logged("Module pipe: process " + std::to_string(GetCurrentProcessId()) +
                      " is not a module started by Brackmoor - disconnected");
    }));
}

TEST_F(ModulePipe, HelloStatusAndPermissions) {
    BeAModule({});
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Ask("{\"cmd\":\"hello\",\"extra\":1}"),
              "{\"ok\":true,\"module\":\"lan-messages\",\"permissions\":[],\"brackmoor\":\"1.2.2\"}");
    EXPECT_EQ(Ask("{\"cmd\":\"status\"}"), "{\"ok\":false,\"error\":\"not permitted\"}");
    EXPECT_TRUE(Logged("Module lan-messages asked for \"status\" without permission - refused"));
    EXPECT_EQ(Ask("{\"cmd\":\"Hello\"}"), "{\"ok\":false,\"error\":\"not permitted\"}");
    EXPECT_EQ(Ask("[\"hello\"]"), "{\"ok\":false,\"error\":\"invalid request\"}");
    EXPECT_EQ(Ask("not json"), "{\"ok\":false,\"error\":\"invalid request\"}");
    // Still usable after the refusals.
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}").rfind("{\"ok\":true", 0), 0u);
}

TEST_F(ModulePipe, StatusForAModuleThatMayReadIt) {
    BeAModule({L"notify", L"status.read"});
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Ask("{\"cmd\":\"status\"}"), "{\"ok\":false,\"error\":\"unavailable\"}");
    InstallModuleStatusProvider();
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ActiveConfig().enabled = false;
    }
    EXPECT_EQ(Ask("{\"cmd\":\"status\"}"), "{\"ok\":true,\"protection\":false,\"brackmoor\":\"1.2.2\"}");
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}"), "{\"ok\":true,\"module\":\"lan-messages\",\"permissions\":[\"notify\","
                                          "\"status.read\"],\"brackmoor\":\"1.2.2\"}");
}

TEST_F(ModulePipe, TheTwentyFirstRequestWithinASecondDisconnects) {
    BeAModule({});
    ASSERT_TRUE(Connect());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Ask("{\"cmd\":\"hello\"}").rfind("{\"ok\":true", 0), 0u) << i;
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}"), "<closed>");
    EXPECT_TRUE(WaitUntil([&] { return Logged("Module lan-messages: too many requests - disconnected"); }));

    // A new second opens a new window.
    CloseHandle(client_);
    ASSERT_TRUE(Connect());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Ask("{\"cmd\":\"hello\"}").rfind("{\"ok\":true", 0), 0u) << i;
    winsim::AdvanceClock(1000);
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}").rfind("{\"ok\":true", 0), 0u);
}

TEST_F(ModulePipe, ClosedThePipeIsGoneAndOpensAgain) {
    CloseModulePipe();
    EXPECT_TRUE(Logged("Module pipe closed"));
    EXPECT_FALSE(ModulePipeOpen());
    HANDLE h = CreateFileW(kModulePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    OpenModulePipe();
    BeAModule({});
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Ask("{\"cmd\":\"hello\"}").rfind("{\"ok\":true", 0), 0u);
}

}  // namespace
