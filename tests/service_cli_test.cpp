// BrackmoorSvc's command line on a simulated machine: help and exit codes,
// installing with the registration's settings, uninstalling, and the
// emergency removal of all filters.
#include <gtest/gtest.h>

#include "platform/testing/other_program.h"
#include "platform/wfp/sim_firewall.h"
#include "service/engine/wfp.h"
#include "shared/config.h"
#include "tests/support/svc_fixture.h"

namespace {

class ServiceCliTest : public ServiceProgramTest {};

const char kUsageStart[] = "Brackmoor service 1.2.2\n\n  --install          register and start the service\n";
const char kAdminOnly[] = "This command must be run as administrator.\n";

TEST_F(ServiceCliTest, HelpAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        const char* identity;
        int exitCode;
        bool usage;
        bool adminMessage;
    };
    const Case cases[] = {
        {{"--help"}, "user:alice", 0, true, false},
        {{"-h"}, "user:alice", 0, true, false},
        {{"/?"}, "user:alice", 0, true, false},
        {{"--HELP"}, "user:alice", 5, false, true},
        {{"--HELP"}, "admin", 1, true, false},
        {{}, "admin", 1, true, false},  // not started by the service manager
        {{"--bogus"}, "admin", 1, true, false},
        {{"--install"}, "user:alice", 5, false, true},
        {{"--apply-update", "setup.exe"}, "admin", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("(none)") : c.args[0]) + " as " + c.identity);
        winsim::ProgramRun run = Run(c.args, c.identity);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out.rfind(kUsageStart, 0) == 0, c.usage) << run.out;
        EXPECT_EQ(run.err == kAdminOnly, c.adminMessage) << run.err;
    }
    winsim::ProgramRun help = Run({"--help"}, "user:alice");
    EXPECT_EQ(help.out,
              "Brackmoor service 1.2.2\n\n"
              "  --install          register and start the service\n"
              "  --uninstall        stop and delete the service, remove all Brackmoor filters\n"
              "  --remove-filters   EMERGENCY: turn protection off and remove all filters\n"
              "  --console          run in the foreground (debugging)\n");
}

TEST_F(ServiceCliTest, InstallRegistersTheSettingsAndStarts) {
    winsim::ProgramRun run = Run({"--install"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Brackmoor service installed and running.\n");
    winsim::ServiceRecord r;
    ASSERT_TRUE(Record(r));
    EXPECT_EQ(r.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(r.controlsAccepted, 0x85u);
    EXPECT_EQ(r.displayName, L"Brackmoor Firewall");
    EXPECT_EQ(r.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(r.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(r.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(r.commandLine, L"\"" + winsim::WindowsPathOf(BRACKMOOR_SVC) + L"\"");
    EXPECT_EQ(r.dependencies, std::vector<std::wstring>{L"BFE"});
    EXPECT_EQ(r.account, L"LocalSystem");
    EXPECT_EQ(r.description,
              L"Brackmoor strict whitelist firewall. Blocks all inbound and outbound network traffic except "
              L"explicitly allowed applications and rules.");
    EXPECT_EQ(r.resetPeriod, 86400u);
    EXPECT_TRUE(r.rebootMessage.empty());
    EXPECT_TRUE(r.failureCommand.empty());
    std::vector<std::pair<DWORD, DWORD>> actions{{1, 1000}, {1, 2000}, {1, 5000}};
    EXPECT_EQ(r.failureActions, actions);
    EXPECT_TRUE(r.failureOnNonCrash);
    EXPECT_EQ(r.sidType, 0u);
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));

    // Over an installed, running service every setting is written again.
    ASSERT_TRUE(winsim::UpdateServices([](std::vector<winsim::ServiceRecord>& all) {
        for (auto& s : all)
            if (s.name == L"BrackmoorSvc") {
                s.startType = SERVICE_DEMAND_START;
                s.description = L"changed";
                s.failureActions.clear();
                s.dependencies.clear();
            }
        return true;
    }));
    run = Run({"--install"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Brackmoor service installed and running.\n");
    ASSERT_TRUE(Record(r));
    EXPECT_EQ(r.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(r.failureActions, actions);
    EXPECT_EQ(r.dependencies, std::vector<std::wstring>{L"BFE"});
    EXPECT_EQ(r.description.rfind(L"Brackmoor strict whitelist firewall.", 0), 0u);
}

TEST_F(ServiceCliTest, UninstallRemovesServiceFiltersProviderAndSublayer) {
    // Never installed: leftovers go and the exit code is 0.
    winsim::ProgramRun run = Run({"--uninstall"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Brackmoor service and all of its filters were removed (0 Windows Defender Firewall "
                       "exception(s)).\n");

    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_GT(OwnFilterCount(), 0u);
    run = Run({"--uninstall"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    winsim::ServiceRecord r;
    EXPECT_TRUE(WaitFor([&] { return !Record(r); }));
    EXPECT_EQ(OwnFilterCount(), 0u);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\unknown.exe"));
    HANDLE engine = nullptr;
    FWPM_SESSION0 session = {};
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
    FWPM_PROVIDER0* provider = nullptr;
    FWPM_SUBLAYER0* sublayer = nullptr;
    EXPECT_NE(FwpmProviderGetByKey0(engine, &kWfpProviderKey, &provider), 0u);
    EXPECT_NE(FwpmSubLayerGetByKey0(engine, &kWfpSublayerKey, &sublayer), 0u);
    FwpmEngineClose0(engine);
    // The data folder stays.
    EXPECT_FALSE(ReadHostFile(Data(L"config.json")).empty());
}

// After --uninstall the manager keeps the service, marked for deletion,
// while another program (the Services window, the user interface) still has
// it open: --install then says so instead of a bare error, and works once the
// other program lets go.
TEST_F(ServiceCliTest, InstallAfterUninstallWhileAnotherProgramHoldsTheService) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    winsim::testing::OtherProgram holder({"sc", "query", "BrackmoorSvc", "--hold"});
    ASSERT_NE(holder.Line().find("BrackmoorSvc"), std::string::npos);
    for (std::string line = holder.Line(); line != "holding"; line = holder.Line())
        ASSERT_FALSE(line.empty()) << "the holder ended";

    winsim::ProgramRun run = Run({"--uninstall"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    winsim::ServiceRecord r;
    ASSERT_TRUE(Record(r));
    EXPECT_TRUE(r.deletePending);
    EXPECT_EQ(r.state, static_cast<DWORD>(SERVICE_STOPPED));

    run = Run({"--install"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("CreateService failed: 0x00000430 - The specified service has been marked for deletion.\n"
                            "The Brackmoor service removed before is still held open by another program",
                            0),
              0u)
        << run.err;

    holder.Release();
    EXPECT_FALSE(Record(r));
    run = Run({"--install"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Brackmoor service installed and running.\n");
}

TEST_F(ServiceCliTest, UninstallRemovesTheModulesFirewallExceptions) {
    winsim::wfp::FirewallRule ours;
    ours.name = L"Brackmoor - LAN messages";
    ours.grouping = L"Brackmoor";
    ours.localSubnet = true;
    winsim::wfp::FirewallRule second = ours;
    second.name = L"Brackmoor - Other";
    winsim::wfp::FirewallRule foreign = ours;
    foreign.name = L"Someone else's";
    foreign.grouping = L"Other";
    ASSERT_TRUE(winsim::wfp::WriteFirewallRules({ours, foreign, second}));
    winsim::ProgramRun run = Run({"--uninstall"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Brackmoor service and all of its filters were removed (2 Windows Defender Firewall "
                       "exception(s)).\n");
    std::vector<winsim::wfp::FirewallRule> rules;
    ASSERT_TRUE(winsim::wfp::ReadFirewallRules(rules));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"Someone else's");
}

TEST_F(ServiceCliTest, RemoveFiltersTurnsProtectionOffAndRestartsTheService) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    const DWORD firstPid = [&] {
        winsim::ServiceRecord r;
        return Record(r) ? r.processId : 0u;
    }();
    winsim::ProgramRun run = Run({"--remove-filters"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "Protection is OFF: all Brackmoor filters were removed. Turn it back on in the Brackmoor app.\n");
    Config config;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), config, error));
    EXPECT_FALSE(config.enabled);
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json.lastgood"), config, error));
    EXPECT_FALSE(config.enabled);
    winsim::ServiceRecord r;
    ASSERT_TRUE(WaitFor([&] { return Record(r) && r.state == SERVICE_RUNNING && r.processId != firstPid; }));
    ASSERT_TRUE(WaitFor([&] { return ServiceLogText().find("(protection OFF)") != std::string::npos; }));
    EXPECT_EQ(OwnFilterCount(), 0u);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\unknown.exe"));
}

// When config.json cannot be turned off, a restarted service would put every
// filter back: the command leaves it stopped and says so.
TEST_F(ServiceCliTest, RemoveFiltersWithAnUnreadableConfigurationLeavesTheServiceStopped) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    PutFile(Data(L"config.json"), "{not json");
    winsim::ProgramRun run = Run({"--remove-filters"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(run.err.rfind("Warning: could not update config.json: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Protection is OFF until the service is started again."), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Protection is OFF: all"), std::string::npos);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(OwnFilterCount(), 0u);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\unknown.exe"));
}

}  // namespace
