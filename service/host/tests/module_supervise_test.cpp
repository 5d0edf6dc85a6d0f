// Module supervision: instances in every active session as its user, take-over
// after a restart, the user's close, the limit of three ends, turning off,
// changed files, and the module side of get_modules and set_module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/machine/sim_clock.h"
#include "platform/sessions/sim_sessions.h"
#include "service/engine/hooks.h"
#include "service/host/commands.h"
#include "service/host/tests/support/module_host.h"
#include "shared/text.h"

namespace {

class ModuleSupervise : public ModuleHostTest {
protected:
    void SetUp() override {
        ModuleHostTest::SetUp();
        InstallModuleProgram(TEST_MODULE_PROGRAM);
    }
    size_t CountIn(DWORD session) {
        auto r = Records();
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const ModuleProcess& p) {
            return p.session == session;
        }));
    }
    // A program the session's user started: no record of the service.
    DWORD StartByHand(DWORD session, const std::wstring& program) {
        HANDLE token = nullptr;
        EXPECT_TRUE(WTSQueryUserToken(session, &token));
        std::wstring line = L"\"" + program + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The user's own environment, as the user's shell would give it.
        LPVOID environment = nullptr;
        EXPECT_TRUE(CreateEnvironmentBlock(&environment, token, FALSE));
        EXPECT_TRUE(CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                         CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &si, &pi));
        DestroyEnvironmentBlock(environment);
        CloseHandle(token);
        if (pi.hProcess) CloseHandle(pi.hProcess);
        return pi.dwProcessId;
    }
    DWORD PidIn(DWORD session) {
        for (const ModuleProcess& p : Records())
            if (p.session == session) return p.pid;
        return 0;
    }
};

TEST_F(ModuleSupervise, StartsOnceInEachActiveSessionAsThatSessionsUser) {
    const DWORD alice = winsim::SignIn(L"alice");
    const DWORD bob = winsim::SignIn(L"bob");
    winsim::AddEmptySession();  // the sign-in screen: no user, no instance
    const DWORD carol = winsim::SignIn(L"carol");
    ASSERT_TRUE(winsim::SetSessionState(carol, WTSDisconnected));

    const Config config = TurnedOn();
    Supervise(config);
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_TRUE(Logged("Module lan-messages started in session 1 (process " + std::to_string(PidIn(alice)) + ")"));
    EXPECT_TRUE(ModulePipeOpen());
    for (const auto& [session, user] : {std::pair{alice, std::string("alice")}, std::pair{bob, std::string("bob")}}) {
        const DWORD pid = PidIn(session);
        ASSERT_TRUE(WaitUntil([&] { return !StartedText(pid).empty(); })) << user;
        EXPECT_EQ(StartedText(pid), "user=" + user + "\nsession=" + std::to_string(session) +
                                        "\nprofile=C:\\Users\\" + user + "\nargs=--from-service\n");
        EXPECT_EQ(Records()[session == alice ? 0 : 1].permissions, std::vector<std::wstring>{});
    }
    // Steady state: nothing more starts.
    Supervise(config);
    Supervise(config);
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(StartedPids().size(), 2u);
    EXPECT_EQ(CountRunningModules(), 2);

    Json list = ModulesToJson(config);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.At(0).Get("running").AsInt64(), 2);
    EXPECT_TRUE(list.At(0).Get("active").AsBool());
    EXPECT_TRUE(list.At(0).Get("verified").AsBool());
    EXPECT_EQ(list.At(0).Get("grant").stringValue, "net:both/17/47652/lan");
}

TEST_F(ModuleSupervise, AfterAServiceRestartTheRunningInstanceIsTakenOver) {
    const DWORD alice = winsim::SignIn(L"alice");
    const Config config = TurnedOn();
    Supervise(config);
    const DWORD pid = PidIn(alice);
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(WaitUntil([&] { return !StartedText(pid).empty(); }));

    ReleaseModuleProcesses();  // the service stops; the module runs on
    EXPECT_EQ(CountRunningModules(), 0);
    Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages already runs in session 1 (process " + std::to_string(pid) +
                       ") - taken over"));
    EXPECT_EQ(PidIn(alice), pid);
    EXPECT_EQ(StartedPids().size(), 1u);
}

TEST_F(ModuleSupervise, AnInstanceOfAnotherSessionOrFolderIsNotTakenOver) {
    const DWORD alice = winsim::SignIn(L"alice");
    const DWORD bob = winsim::SignIn(L"bob");
    // A copy elsewhere started by hand in alice's session, and the real one in bob's.
    PutFile(L"C:\\Other\\BMMessages.exe", ReadHostFile(kTestModulePath));
    std::string other;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\Other\\BMMessages.exe", other));
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    StartByHand(alice, L"C:\\Other\\BMMessages.exe");
    const DWORD bobsOwn = StartByHand(bob, kTestModulePath);
    ASSERT_TRUE(WaitUntil([&] { return StartedPids().size() == 2; }));

    Supervise(TurnedOn());
    EXPECT_TRUE(Logged("Module lan-messages started in session 1"));
    EXPECT_EQ(PidIn(bob), bobsOwn);
    EXPECT_TRUE(WaitUntil([&] { return StartedPids().size() == 3; }));
}

TEST_F(ModuleSupervise, ClosedByTheUserStaysClosedUntilTheSessionComesBack) {
    const DWORD alice = winsim::SignIn(L"alice");
    const Config config = TurnedOn();
    Supervise(config);
    const DWORD first = PidIn(alice);
    ExitWith(alice, "0x424D0000");
    ASSERT_TRUE(Ended(first));
    ClearExit(alice);
    Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages closed by the user in session 1"));
    EXPECT_EQ(Records().size(), 0u);
    Supervise(config);
    EXPECT_EQ(Records().size(), 0u);
    EXPECT_EQ(StartedPids().size(), 1u);

    // Signed out and in again: the same session number comes back.
    ASSERT_TRUE(winsim::SignOut(alice));
    Supervise(config);
    ASSERT_EQ(winsim::SignIn(L"alice"), alice);
    Supervise(config);
    EXPECT_EQ(CountIn(alice), 1u);
    EXPECT_NE(PidIn(alice), first);
}

TEST_F(ModuleSupervise, ThreeEndsWithinTenMinutesStopTheRestartsInThatSessionOnly) {
    winsim::FreezeClock(true);
    const DWORD alice = winsim::SignIn(L"alice");
    const DWORD bob = winsim::SignIn(L"bob");
    const Config config = TurnedOn();
    Supervise(config);
    ExitWith(alice, "7");
    // Two ends more than ten minutes apart do not count together.
    ASSERT_TRUE(Ended(PidIn(alice)));
    Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages ended unexpectedly in session 1 (exit code 0x00000007)"));
    ASSERT_TRUE(Ended(PidIn(alice)));  // restarted on the same pass, and ends again
    winsim::AdvanceClock(600001);
    Supervise(config);
    ASSERT_TRUE(Ended(PidIn(alice)));
    winsim::AdvanceClock(1000);
    Supervise(config);
    EXPECT_EQ(CountIn(alice), 1u);
    ASSERT_TRUE(Ended(PidIn(alice)));
    winsim::AdvanceClock(1000);
    Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages ended 3 times within 10 minutes - not started again in session 1 until "
                       "the next sign-in"));
    EXPECT_EQ(CountIn(alice), 0u);
    EXPECT_EQ(CountIn(bob), 1u);
    ClearExit(alice);
    Supervise(config);
    EXPECT_EQ(CountIn(alice), 0u);
    winsim::FreezeClock(false);
}

TEST_F(ModuleSupervise, TurningOffEndsEveryInstanceAndClosesThePipe) {
    winsim::SignIn(L"alice");
    winsim::SignIn(L"bob");
    Config config = TurnedOn();
    Supervise(config);
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    std::vector<HANDLE> handles;
    for (const ModuleProcess& p : records) handles.push_back(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));

    std::wstring error;
    ASSERT_TRUE(SetModule(config, L"lan-messages", false, L"", error, false));
    Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages stopped in session 1 (turned off)"));
    EXPECT_TRUE(Logged("Module lan-messages stopped in session 2 (turned off)"));
    EXPECT_EQ(Records().size(), 0u);
    EXPECT_FALSE(ModulePipeOpen());
    for (HANDLE h : handles) {
        ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        EXPECT_EQ(code, 1u);
        CloseHandle(h);
    }
}

TEST_F(ModuleSupervise, AModuleWhoseFileChangedIsNotStarted) {
    winsim::SignIn(L"alice");
    std::string bytes = ReadHostFile(kTestModulePath);
    PutFile(kTestModulePath, bytes + "changed");
    const Config config = TurnedOn();
    Supervise(config);
    EXPECT_EQ(Records().size(), 0u);
    EXPECT_FALSE(ModulePipeOpen());
    std::vector<std::wstring> warnings;
    std::wstring key;
    ResolutionKey written(&key);
    EXPECT_TRUE(BuildModuleRules(config, warnings, written).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              L"Module lan-messages is off: the module file is not the one shipped with this Brackmoor version");
    EXPECT_EQ(key.rfind(L"mod:lan-messages|", 0), 0u);
}

TEST_F(ModuleSupervise, StartFailuresCountTowardTheLimitWithoutTheLine) {
    const DWORD alice = winsim::SignIn(L"alice");
    // The program cannot run: the start fails on three passes, then is left alone.
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(kTestModulePath, host));
    std::filesystem::permissions(host, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const Config config = TurnedOn();
    for (int i = 0; i < 3; ++i) Supervise(config);
    EXPECT_TRUE(Logged("Module lan-messages could not be started in session 1: 0x00000005"));
    NewLogLines();
    Supervise(config);
    EXPECT_TRUE(NewLogLines().empty());
    EXPECT_EQ(CountIn(alice), 0u);
}

TEST_F(ModuleSupervise, SetModuleChecksTheGrantAndTheFile) {
    Config config;
    std::wstring error;
    EXPECT_FALSE(SetModule(config, L"LAN-messages", true, L"", error, false));
    EXPECT_EQ(error, L"unknown module: LAN-messages");
    EXPECT_FALSE(SetModule(config, L"lan-messages", true, L"net:in/17/47652/lan", error, false));
    EXPECT_EQ(error, L"The module's permissions differ from what was shown - please look at them again.");
    ASSERT_TRUE(SetModule(config, L"lan-messages", true, L"net:both/17/47652/lan", error, false));
    ASSERT_EQ(config.modules.size(), 1u);
    EXPECT_TRUE(config.modules[0].enabled);
    EXPECT_EQ(config.modules[0].version, L"1.0.0");
    EXPECT_GT(config.modules[0].approved, 0);
    ASSERT_TRUE(SetModule(config, L"lan-messages", false, L"", error, true));
    EXPECT_TRUE(config.modules.empty());

    DeleteFileW(kTestModulePath);
    EXPECT_FALSE(SetModule(config, L"lan-messages", true, L"net:both/17/47652/lan", error, false));
    EXPECT_EQ(error, L"The module cannot be turned on: the module file is missing");
    Json list = ModulesToJson(config);
    EXPECT_FALSE(list.At(0).Get("installed").AsBool());
    EXPECT_FALSE(list.At(0).Has("name"));
    EXPECT_EQ(list.At(0).Get("approved_version").stringValue, "");
    EXPECT_EQ(list.At(0).Get("problem").stringValue, "the module file is missing");
}

TEST_F(ModuleSupervise, AnApprovalOfOtherPermissionsKeepsTheModuleOff) {
    winsim::SignIn(L"alice");
    const Config config = TurnedOn(L"perm:notify|net:both/17/47652/lan");
    Supervise(config);
    EXPECT_EQ(Records().size(), 0u);
    std::vector<std::wstring> warnings;
    ResolutionKey key;
    EXPECT_TRUE(BuildModuleRules(config, warnings, key).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], L"Module LAN messages asks for other permissions than you approved - it stays off until "
                           L"you approve them");
    EXPECT_TRUE(ModulesToJson(config).At(0).Get("needs_approval").AsBool());
    EXPECT_EQ(BuildModuleRules(TurnedOn(), warnings, key).size(), 2u);
}

// The user interface's commands: the grant shown by "get_modules" turns the
// module on and the pass that follows starts it; a grant of what an older
// reply showed is refused with the text the user sees.
TEST_F(ModuleSupervise, SetModuleCommandWithTheShownGrantStartsTheModule) {
    const DWORD alice = winsim::SignIn(L"alice");
    ASSERT_TRUE(Start());
    auto command = [](const std::string& text) {
        Json request;
        EXPECT_TRUE(Json::Parse(text, request)) << text;
        return HandlePipeCommand(request);
    };
    const Json modules = command(R"({"cmd":"get_modules"})");
    ASSERT_TRUE(modules.Get("ok").AsBool());
    const std::string grant = modules.Get("modules").At(0).Get("grant").stringValue;
    EXPECT_EQ(grant, "net:both/17/47652/lan");
    EXPECT_FALSE(modules.Get("modules").At(0).Get("active").AsBool());

    EXPECT_EQ(command(R"({"cmd":"set_module","id":"lan-messages","enabled":true,)"
                      R"("grant":"perm:notify|net:both/17/47652/lan"})")
                  .Dump(),
              R"({"ok":false,"error":"The module's permissions differ from what was shown - please look at them again."})");
    EXPECT_EQ(CountIn(alice), 0u);

    Json on = Json::MakeObject();
    on["cmd"] = Json("set_module");
    on["id"] = Json("lan-messages");
    on["enabled"] = Json(true);
    on["grant"] = Json(grant.c_str());
    ASSERT_TRUE(HandlePipeCommand(on).Get("ok").AsBool());
    EXPECT_TRUE(Logged("Module lan-messages turned ON"));
    EXPECT_EQ(CountIn(alice), 1u);
    EXPECT_TRUE(ModulePipeOpen());
    const Json after = command(R"({"cmd":"get_modules"})").Get("modules").At(0);
    EXPECT_TRUE(after.Get("active").AsBool());
    EXPECT_EQ(after.Get("running").AsInt64(), 1);

    ASSERT_TRUE(command(R"({"cmd":"set_module","id":"lan-messages","enabled":false})").Get("ok").AsBool());
    EXPECT_TRUE(Logged("Module lan-messages stopped in session 1 (turned off)"));
    EXPECT_EQ(CountIn(alice), 0u);
    EXPECT_FALSE(ModulePipeOpen());
}

}  // namespace
