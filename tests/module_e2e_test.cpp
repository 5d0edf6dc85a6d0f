// The service runs the real LAN-messages module: with the module turned on
// and its shipped, signed file in the program folder, BrackmoorSvc starts
// BMMessages in each active session as that session's user, gives it its
// Windows Defender Firewall exception and its filters, and two sessions chat
// through them. Everything runs inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "platform/net/sim_net.h"
#include "platform/processes/sim_process.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/trust/sim_trust.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "service/host/modules.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "tests/support/lan_netns.h"
#include "tests/support/svc_fixture.h"

namespace {

namespace wfp = winsim::wfp;

const wchar_t kFolder[] = L"C:\\Program Files\\Brackmoor";
const wchar_t kModule[] = L"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe";

// Fixture for the module test. SetUp prepares namespaces, program folder, configuration and
// sign-ins but does not install the service; the test does that itself, so the configuration is on
// disk before the service first starts. Commands run in the namespace Name(0), and Address(1)
// stands for another machine on the same LAN.
class ModuleServiceTest : public ServiceProgramTest {
protected:
    void SetUp() override {
        ServiceProgramTest::SetUp();
        std::string why;
        // A host that cannot make the namespaces skips the test. GTEST_SKIP returns from SetUp
        // here, but TearDown still runs, with service_ left empty.
        if (!net_.Make(2, 0, &why)) GTEST_SKIP() << why;
        // The program folder as the installer leaves it.
        std::string folder, module;
        ASSERT_TRUE(winsim::HostPathOf(kFolder, folder));
        ASSERT_TRUE(winsim::HostPathOf(kModule, module));
        std::filesystem::create_directories(std::filesystem::path(module).parent_path());
        service_ = folder + "/BrackmoorSvc";
        std::filesystem::copy_file(BRACKMOOR_SVC, service_);
        std::filesystem::copy_file(BM_MESSAGES, module);
        std::string error;
        // Signed after the copy, because the signature has to belong to the file that now lies at
        // kModule.
        ASSERT_TRUE(winsim::SignFile(kModule, kMakerPublisherName, &error)) << error;

        // Turned on and approved, as set_module leaves it.
        Config config;
        config.blocklists_auto_update = false;
        ModuleEntry entry;
        entry.id = L"lan-messages";
        entry.enabled = true;
        entry.version = L"1.1.0";
        // Protocol 17 (UDP) and port 47652 are the values Udp() puts in its connections, so the
        // filter checks in the test hold only while the two agree.
        entry.grant = L"net:both/17/47652/lan";
        config.modules.push_back(entry);
        std::wstring failure;
        ASSERT_TRUE(SaveConfigFile(DataDir() + L"\\config.json", config, failure));

        // The test addresses sessions by number, in pipe names and log lines, so alice must get 1
        // and bob 2; the order of the sign-ins matters.
        ASSERT_EQ(winsim::SignIn(L"alice"), 1u);
        ASSERT_EQ(winsim::SignIn(L"bob"), 2u);
        winsim::SetAdaptersFromHost(true);
    }
    void TearDown() override {
        // Module processes outlive the service by design.
        for (pid_t pid : ModulePids()) LanNamespaces::Kill(pid);
        if (!service_.empty()) LanNamespaces::Run(net_.Name(0), Env("admin"), {service_, "--uninstall"});
        // The log is read again: a process the service started after the first pass, while it was
        // still running, is named only now. This has to come before the namespaces are removed.
        for (pid_t pid : ModulePids()) LanNamespaces::Kill(pid);
        net_.Remove();
        ServiceProgramTest::TearDown();
    }
    // Environment for a program started by the test. WINSIM_ROOT gives each of them the same
    // simulated machine; session 0 means that WINSIM_SESSION is not set at all.
    std::map<std::string, std::string> Env(const std::string& identity, int session = 0) {
        std::map<std::string, std::string> env = {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", identity}};
        if (session) env["WINSIM_SESSION"] = std::to_string(session);
        return env;
    }
    // The module's processes the service's log names.
    std::set<pid_t> ModulePids() {
        std::set<pid_t> pids;
        std::string log = ServiceLogText();
        // The second group is the process id: "Module lan-messages started in session 1 (process
        // 4242)" yields 4242. A process named by both kinds of line counts once, since the ids go
        // into a set.
        std::regex started("Module lan-messages (started|already runs) in session [0-9]+ \\(process ([0-9]+)\\)");
        for (std::sregex_iterator i(log.begin(), log.end(), started), end; i != end; ++i)
            pids.insert(static_cast<pid_t>(std::stol((*i)[2])));
        return pids;
    }
    // Runs the pipe client as the user and parses its output line by line. Lines that are not JSON
    // are dropped, so there can be fewer replies than requests. The session selects both the pipe
    // and the client's own session; the client's exit code goes to status.
    std::vector<Json> Ask(const std::string& user, int session, const std::vector<std::string>& requests,
                          int* status = nullptr) {
        std::vector<std::string> args = {PIPE_CLIENT, "--pipe", "Brackmoor.Chat." + std::to_string(session)};
        args.insert(args.end(), requests.begin(), requests.end());
        std::string out;
        int rc = LanNamespaces::Run(net_.Name(0), Env("user:" + user, session), args, &out);
        if (status) *status = rc;
        std::vector<Json> replies;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            Json v;
            if (Json::Parse(line, v)) replies.push_back(v);
        }
        return replies;
    }
    Json AskOne(const std::string& user, int session, const std::string& request) {
        std::vector<Json> r = Ask(user, session, {request});
        return r.empty() ? Json() : r[0];
    }
    // Both ports are fixed at 47652, so between two calls only direction and remote address can
    // change the verdict.
    wfp::Connection Udp(bool inbound, const wchar_t* remote) {
        wfp::Connection c;
        c.inbound = inbound;
        c.program = kModule;
        c.user = winsim::UserIdentity(L"alice");
        c.protocol = 17;
        c.remoteAddress = remote;
        c.remotePort = 47652;
        c.localPort = 47652;
        return c;
    }

    LanNamespaces net_;
    // Host path of the copied service program. It stays empty until SetUp has its namespaces, and
    // TearDown uninstalls only when it is set.
    std::string service_;
};

TEST_F(ModuleServiceTest, TheServiceRunsTheModuleInEverySessionAndTwoSessionsChatThroughTheFilters) {
    ASSERT_EQ(LanNamespaces::Run(net_.Name(0), Env("admin"), {service_, "--install"}), 0);
    // Both lines are awaited together, so the sessions may start in either order.
    ASSERT_TRUE(WaitFor([&] {
        std::string log = ServiceLogText();
        return log.find("Module lan-messages started in session 1") != std::string::npos &&
               log.find("Module lan-messages started in session 2") != std::string::npos;
    })) << ServiceLogText();
    EXPECT_NE(ServiceLogText().find("Windows Defender Firewall exception for module lan-messages added\r\n"),
              std::string::npos);

    // Its inbound exception, and the service's own filters for its network use.
    std::vector<wfp::FirewallRule> rules;
    ASSERT_TRUE(wfp::ReadFirewallRules(rules));
    // One rule serves both instances, as they run the same program file.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"Brackmoor - LAN Chat");
    EXPECT_EQ(rules[0].program, kModule);
    EXPECT_TRUE(rules[0].localSubnet);
    const std::wstring peer = winsim::Widen(net_.Address(1));
    const std::wstring broadcast = winsim::Widen(net_.Subnet() + "255");
    EXPECT_TRUE(wfp::Classify(Udp(true, peer.c_str())).permitted);
    EXPECT_TRUE(wfp::Classify(Udp(false, broadcast.c_str())).permitted);
    // Same port and protocol as the permitted peer; only the address, outside the subnet, makes
    // the difference.
    EXPECT_FALSE(wfp::Classify(Udp(true, L"203.0.113.9")).permitted);
    EXPECT_FALSE(wfp::Classify(Udp(false, L"203.0.113.9")).permitted);

    // Each session's module serves its own user only.
    Json created = AskOne("alice", 1, R"({"cmd":"create","name":"Team"})");
    ASSERT_TRUE(created.Get("ok").AsBool()) << created.Dump();
    const std::string code = created.Get("code").stringValue;
    int status = 0;
    EXPECT_TRUE(Ask("bob", 1, {R"({"cmd":"state"})"}, &status).empty());
    EXPECT_EQ(status, 2);  // the pipe did not open for him
    // Both names are set before the message is sent, because the checks below look for "Bob" as
    // sender and "Alice" as receiver.
    ASSERT_TRUE(AskOne("bob", 2, R"({"cmd":"rename","name":"Bob"})").Get("ok").AsBool());
    ASSERT_TRUE(AskOne("alice", 1, R"({"cmd":"rename","name":"Alice"})").Get("ok").AsBool());
    // The raw string ends just after the opening quote of the code, so a code X gives "code":"X"}.
    ASSERT_TRUE(AskOne("bob", 2, R"({"cmd":"join","name":"Team","code":")" + code + "\"}").Get("ok").AsBool());

    LineReader stream(net_.Name(0), Env("user:alice", 1),
                      {PIPE_CLIENT, "--pipe", "Brackmoor.Chat.1", "--read", "100", R"({"cmd":"subscribe"})"});
    std::string line;
    bool inPlace = false;
    // The subscriber is a separate process and may not be registered yet. The rename is repeated
    // until a line arrives on the stream; without this wait the message could be sent before
    // anyone listens.
    for (int i = 0; i < 60 && !inPlace; ++i) {
        AskOne("alice", 1, R"({"cmd":"rename","name":"Alice"})");
        inPlace = stream.Next(line, 2);
    }
    ASSERT_TRUE(inPlace);
    Json sent = AskOne("bob", 2, R"({"cmd":"send","code":")" + code + R"(","text":"over the LAN"})");
    ASSERT_TRUE(sent.Get("ok").AsBool()) << sent.Dump();
    Json event;
    ASSERT_TRUE(stream.Next(line));
    ASSERT_TRUE(Json::Parse(line, event)) << line;
    EXPECT_EQ(event.Get("type").stringValue, "message");
    EXPECT_EQ(event.Get("msg").Get("from").stringValue, "Bob");
    EXPECT_EQ(event.Get("msg").Get("text").stringValue, "over the LAN");
    // Alice's module acknowledged it: Bob's message shows her as a receiver.
    ASSERT_TRUE(WaitFor([&] {
        // Polled, since the acknowledgement can arrive after the send was answered. Comparing the
        // dumped array also rules out a second receiver.
        Json state = AskOne("bob", 2, R"({"cmd":"state"})");
        return state.Get("groups").At(0).Get("messages").At(0).Get("delivered").Dump() == R"(["Alice"])";
    }));

    // Turned off: the service ends both instances and takes the exception away.
    std::set<pid_t> pids = ModulePids();
    // Two ids over the whole log also show that neither instance was replaced during the chat.
    EXPECT_EQ(pids.size(), 2u);
    std::string out;
    // Sent as admin and without --pipe, unlike the chat requests, which name a session's pipe.
    EXPECT_EQ(LanNamespaces::Run(net_.Name(0), Env("admin"),
                                 {PIPE_CLIENT, R"({"cmd":"set_module","id":"lan-messages","enabled":false})"}, &out),
              0);
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    for (pid_t pid : pids) EXPECT_TRUE(WaitFor([&] { return !winsim::ProcessAlive(pid); })) << pid;
    EXPECT_NE(ServiceLogText().find("Module lan-messages stopped in session 1 (turned off)"), std::string::npos);
    ASSERT_TRUE(wfp::ReadFirewallRules(rules));
    EXPECT_TRUE(rules.empty());
    // The peer that was let in earlier is now refused, so the module's permission went along with
    // the firewall exception.
    EXPECT_FALSE(wfp::Classify(Udp(true, peer.c_str())).permitted);
}

}  // namespace
