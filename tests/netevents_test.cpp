// Blocked and allowed connections through the real BrackmoorSvc: connections
// made by other processes of the machine become "blocked" events on the
// pipe's stream, entries of "get_log" and lines of activity.log; allowed ones
// are counted in "get_allowed" while their recording is on; and the service
// protects whether or not the engine reports anything.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/net/sim_conntable.h"
#include "platform/scm/service_db.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_testing.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "tests/support/svc_fixture.h"

namespace {

constexpr int64_t kMinute = 60000;  // ms

class NetEventsProgramTest : public ServiceProgramTest {
protected:
    void SetUp() override {
        ServiceProgramTest::SetUp();
        // A machine that has been up for a while, so that the first event
        // line opens a rate window of its own.
        winsim::AdvanceClock(2 * kMinute);
    }

    // The service installed and started with this configuration.
    void Install(Config config) {
        config.blocklists_auto_update = false;
        config.updates_auto_check = false;
        std::wstring error;
        ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        ASSERT_EQ(Run({"--install"}).exitCode, 0);
        TestPipeClient probe;
        ASSERT_TRUE(probe.Open(L"\\\\.\\pipe\\Brackmoor", 60)) << ServiceLogText();
        ASSERT_EQ(probe.Ask(R"({"cmd":"status"})").rfind(R"({"ok":true)", 0), 0u);
    }

    static Json Ask(const std::string& request) {
        TestPipeClient client;
        Json reply;
        EXPECT_TRUE(client.Open(L"\\\\.\\pipe\\Brackmoor", 30));
        EXPECT_TRUE(Json::Parse(client.Ask(request), reply)) << request;
        return reply;
    }
    static Json Log() { return Ask(R"({"cmd":"get_log"})").Get("events"); }
    static Json Allowed() { return Ask(R"({"cmd":"get_allowed"})"); }

    // Sends the configuration and expects it accepted.
    static void SetConfig(const Config& config) {
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(config);
        const Json reply = Ask(request.Dump());
        ASSERT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    }

    // Opens an event stream and returns once the service has it registered
    // (a configuration change is seen on it).
    void Subscribe(TestPipeClient& stream) {
        ASSERT_TRUE(stream.Open(L"\\\\.\\pipe\\Brackmoor", 30));
        ASSERT_TRUE(stream.Send(R"({"cmd":"subscribe"})"));
        Json current = Ask(R"({"cmd":"get_config"})");
        Config config;
        std::wstring error;
        ASSERT_TRUE(ConfigFromJson(current.Get("config"), config, &error)) << ToUtf8(error);
        // A change made before the service took the stream is not seen; the
        // ping that follows ends the wait for it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            SetConfig(config);
            Json event;
            if (NextEvent(stream, "config_changed", event, std::chrono::seconds(1))) return;
        }
        FAIL() << "the stream never saw a configuration change";
    }

    // The next event of this type on the stream (others are passed over). A
    // quiet stream pings every 15 s, so a read always ends.
    static bool NextEvent(TestPipeClient& stream, const std::string& type, Json& event,
                          std::chrono::seconds within = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text;
            if (!stream.Receive(text)) return false;
            if (Json::Parse(text, event) && event.Get("type").stringValue == type) return true;
        }
        return false;
    }

    // A connection made by the machine's tool, a process of its own.
    static std::string Connect(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"connect"};
        all.insert(all.end(), args.begin(), args.end());
        std::string output;
        EXPECT_EQ(winsim::wfp::testing::RunWinsim(all, &output), 0) << output;
        return output;
    }

    // An outbound TCP connection of the program, run from this process.
    static winsim::wfp::Verdict Out(const std::wstring& program, const std::wstring& remote, uint16_t port,
                                    uint16_t localPort = 0) {
        winsim::wfp::Connection c;
        c.program = program;
        c.remoteAddress = remote;
        c.remotePort = port;
        c.localPort = localPort;
        return winsim::wfp::Classify(c);
    }

    std::vector<std::string> ActivityLines() {
        std::vector<std::string> lines;
        const std::string text = ReadHostFile(Data(L"activity.log"));
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    // The event's time as activity.log writes it (local time of the machine).
    static std::string LocalTimeOf(int64_t filetime) {
        const FILETIME ft = winsim::MakeFileTime(static_cast<uint64_t>(filetime));
        SYSTEMTIME utc, local;
        if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return "";
        char text[32];
        snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay,
                 local.wHour, local.wMinute, local.wSecond);
        return text;
    }

    static int64_t Now() {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return static_cast<int64_t>(winsim::FileTimeValue(now));
    }

    bool LogHas(const std::string& line) { return ServiceLogText().find(line) != std::string::npos; }
};

TEST_F(NetEventsProgramTest, BlockedConnectionReachesTheStreamTheLogAndActivityLog) {
    // The file exists under its own spelling: the event shows that one.
    PutFile(L"C:\\Apps\\Tools\\Fetch.exe", "fetch");
    Install(Config{});
    TestPipeClient stream;
    Subscribe(stream);

    const int64_t before = Now();
    const std::string verdict =
        Connect({"--program", "c:\\apps\\tools\\fetch.exe", "--remote", "203.0.113.5:443", "--local-port", "50123"});
    EXPECT_NE(verdict.find("verdict: block"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("net event: reported"), std::string::npos) << verdict;

    Json message;
    ASSERT_TRUE(NextEvent(stream, "blocked", message)) << ServiceLogText();
    EXPECT_EQ(message.keys, (std::vector<std::string>{"type", "event"}));
    const Json& event = message.Get("event");
    EXPECT_EQ(event.keys, (std::vector<std::string>{"time", "app", "dir", "protocol", "local_addr", "local_port",
                                                    "remote_addr", "remote_port", "reason"}));
    EXPECT_GE(event.Get("time").AsInt64(), before);
    EXPECT_LE(event.Get("time").AsInt64(), Now());
    EXPECT_EQ(event.Get("app").stringValue, "C:\\Apps\\Tools\\Fetch.exe");
    EXPECT_EQ(event.Get("dir").stringValue, "out");
    EXPECT_EQ(event.Get("protocol").AsInt64(), 6);
    EXPECT_FALSE(event.Get("local_addr").stringValue.empty());
    EXPECT_EQ(event.Get("local_port").AsInt64(), 50123);
    EXPECT_EQ(event.Get("remote_addr").stringValue, "203.0.113.5");
    EXPECT_EQ(event.Get("remote_port").AsInt64(), 443);
    EXPECT_EQ(event.Get("reason").stringValue, "default");

    // The record holds the same event, and activity.log its one line.
    const Json log = Log();
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_EQ(log.At(0).Dump(), event.Dump());
    const std::vector<std::string> lines = ActivityLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], LocalTimeOf(event.Get("time").AsInt64()) +
                            "\tout\t6\tC:\\Apps\\Tools\\Fetch.exe\t203.0.113.5:443\tdefault");

    const Json status = Ask(R"({"cmd":"status"})");
    EXPECT_EQ(status.Get("net_drops").AsInt64(), 1);
    EXPECT_GE(status.Get("net_events").AsInt64(), 1);
    EXPECT_TRUE(LogHas("Subscribed to WFP net events (FwpmNetEventSubscribe4)"));
    EXPECT_TRUE(LogHas("First WFP net event received - blocked-connection reporting is working"));
    EXPECT_TRUE(LogHas("First connection blocked by Brackmoor reported"));

    // "clear_log" empties the record; the file keeps its lines.
    EXPECT_EQ(Ask(R"({"cmd":"clear_log"})").Dump(), R"({"ok":true})");
    EXPECT_EQ(Log().Size(), 0u);
    EXPECT_EQ(ActivityLines().size(), 1u);
}

TEST_F(NetEventsProgramTest, ServicesBehindSvchostAreNamed) {
    // One shared host process whose local port 50600 belongs to exactly one
    // running service, and a per-service block for a service of its own SID.
    PutFile(L"C:\\Windows\\System32\\svchost.exe", "host");
    winsim::ServiceRecord dns;
    ASSERT_TRUE(winsim::FindService(L"Dnscache", dns)) << "the machine seeds the DNS client";
    winsim::ServiceRecord time;
    time.name = L"W32Time";
    time.displayName = L"Windows Time";
    time.commandLine = L"C:\\Windows\\System32\\svchost.exe -k LocalService";
    time.state = SERVICE_RUNNING;
    time.processId = 61500;
    ASSERT_TRUE(winsim::PutService(time));
    winsim::ConnEndpoint endpoint;
    endpoint.protocol = 17;
    endpoint.localAddress = L"0.0.0.0";
    endpoint.localPort = 50600;
    endpoint.pid = 61500;
    std::string error;
    ASSERT_TRUE(winsim::AddEndpoint(endpoint, &error)) << error;
    Install(Config{});

    Connect({"--program", "C:\\Windows\\System32\\svchost.exe", "--service", "Dnscache", "--udp", "--remote",
             "198.51.100.53:53"});
    const std::string shared = Connect({"--program", "C:\\Windows\\System32\\svchost.exe", "--user", "SYSTEM", "--udp",
                                        "--remote", "198.51.100.123:5000", "--local-port", "50600"});
    EXPECT_NE(shared.find("Block all outbound"), std::string::npos) << shared;
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 2; })) << Log().Dump();

    const Json log = Log();
    EXPECT_EQ(log.At(0).Get("service").stringValue, "Dnscache");
    EXPECT_EQ(log.At(0).Get("reason").stringValue, "default");
    EXPECT_EQ(log.At(0).Get("dir").stringValue, "out");
    EXPECT_EQ(log.At(1).Get("service").stringValue, "W32Time");
    EXPECT_EQ(log.At(1).keys.back(), "service");
    const std::vector<std::string> lines = ActivityLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\tout\t17\tC:\\Windows\\System32\\svchost.exe (Dnscache)\t198.51.100.53:53\tdefault"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\tC:\\Windows\\System32\\svchost.exe (W32Time)\t198.51.100.123:5000\tdefault"),
              std::string::npos)
        << lines[1];
}

TEST_F(NetEventsProgramTest, ADropByAnotherPartysFilterIsNotReported) {
    PutFile(L"C:\\Apps\\Browser\\browser.exe", "browser");
    Config config;
    AppEntry browser;
    browser.path = L"C:\\Apps\\Browser\\browser.exe";
    config.apps = {browser};
    Install(config);

    // Another firewall blocks one address in a sublayer of its own.
    std::string output;
    ASSERT_EQ(winsim::wfp::testing::RunWinsim({"wfp", "add-filter", "--name", "Other firewall", "--layer",
                                               "connect-v4", "--remote", "198.51.100.77", "--persistent"},
                                              &output),
              0)
        << output;
    const std::string theirs = Connect({"--program", "C:\\Apps\\Browser\\browser.exe", "--remote", "198.51.100.77:443"});
    EXPECT_NE(theirs.find("verdict: block"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("\"Other firewall\""), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("net event: reported"), std::string::npos) << theirs;
    // Our own drop after it: once it is in, the other one has been seen too.
    // A program without a file is named as the engine gives it, lower case.
    Connect({"--program", "C:\\Apps\\Unknown.exe", "--remote", "203.0.113.9:80"});
    ASSERT_TRUE(WaitFor([] { return Log().Size() >= 1; })) << ServiceLogText();

    const Json log = Log();
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_EQ(log.At(0).Get("app").stringValue, "C:\\apps\\unknown.exe");
    const Json status = Ask(R"({"cmd":"status"})");
    EXPECT_EQ(status.Get("net_drops").AsInt64(), 1);
    EXPECT_GE(status.Get("net_events").AsInt64(), 2);
    EXPECT_EQ(ActivityLines().size(), 1u);
}

TEST_F(NetEventsProgramTest, RepeatsMergeWithinTenMinutesOnly) {
    PutFile(L"C:\\Apps\\Chatty\\chatty.exe", "chatty");
    Install(Config{});
    TestPipeClient stream;
    Subscribe(stream);
    const std::wstring app = L"C:\\Apps\\Chatty\\chatty.exe";

    ASSERT_FALSE(Out(app, L"2001:db8::1", 443, 50001).permitted);
    ASSERT_FALSE(Out(app, L"2001:db8::1", 443, 50002).permitted);  // only the local port differs
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 1 && Log().At(0).Get("count").AsInt64() == 2; }))
        << Log().Dump();
    // Each arrival is published as it came: count 1, no "count" member.
    for (int i = 0; i < 2; ++i) {
        Json message;
        ASSERT_TRUE(NextEvent(stream, "blocked", message));
        EXPECT_FALSE(message.Get("event").Has("count"));
        EXPECT_EQ(message.Get("event").Get("local_port").AsInt64(), 50001 + i);
    }

    // 9 minutes on it still merges; 10 minutes and a second after the last
    // one it is a new record.
    winsim::AdvanceClock(9 * kMinute);
    ASSERT_FALSE(Out(app, L"2001:db8::1", 443).permitted);
    ASSERT_TRUE(WaitFor([] { return Log().At(0).Get("count").AsInt64() == 3; })) << Log().Dump();
    winsim::AdvanceClock(10 * kMinute + 1000);
    ASSERT_FALSE(Out(app, L"2001:db8::1", 443).permitted);
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 2; })) << Log().Dump();

    const Json log = Log();
    EXPECT_EQ(log.At(0).Get("count").AsInt64(), 3);
    EXPECT_FALSE(log.At(1).Has("count"));
    EXPECT_GT(log.At(1).Get("time").AsInt64() - log.At(0).Get("time").AsInt64(), 6000000000);
    // One line per record, with the IPv6 address in brackets.
    const std::vector<std::string> lines = ActivityLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("\tout\t6\tC:\\Apps\\Chatty\\chatty.exe\t[2001:db8::1]:443\tdefault"), std::string::npos)
            << line;
}

TEST_F(NetEventsProgramTest, ActivityLogHoldsBackTheFloodAndRotates) {
    Install(Config{});
    const std::wstring app = L"C:\\Apps\\Scanner\\scan.exe";
    // 301 different connections in one minute: 300 lines.
    for (uint16_t port = 1000; port <= 1300; ++port) ASSERT_FALSE(Out(app, L"198.51.100.20", port).permitted);
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 301; })) << Log().Size();
    std::vector<std::string> lines = ActivityLines();
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_NE(lines.back().find("198.51.100.20:1299\t"), std::string::npos) << lines.back();

    // The next line after the minute comes with the notice of the one held back.
    winsim::AdvanceClock(kMinute);
    const std::string before = LocalTimeOf(Now());
    ASSERT_FALSE(Out(app, L"198.51.100.20", 2000).permitted);
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 302; }));
    lines = ActivityLines();
    ASSERT_EQ(lines.size(), 302u);
    EXPECT_EQ(lines[300].substr(19), "\t(1 more events in the last minute not written)");
    // Written when the line came, in the time column's form.
    EXPECT_GE(lines[300].substr(0, 19), before);
    EXPECT_LE(lines[300].substr(0, 19), LocalTimeOf(Now()));
    EXPECT_NE(lines[301].find("198.51.100.20:2000\tdefault"), std::string::npos) << lines[301];

    // A file past 4 MiB moves to activity.log.old before the next line.
    PutFile(Data(L"activity.log.old"), "an older generation\r\n");
    PutFile(Data(L"activity.log"), std::string(4194305, 'x'));
    ASSERT_FALSE(Out(app, L"198.51.100.20", 3000).permitted);
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 303; }));
    EXPECT_EQ(ReadHostFile(Data(L"activity.log.old")).size(), 4194305u);
    lines = ActivityLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("198.51.100.20:3000\tdefault"), std::string::npos) << lines[0];
}

TEST_F(NetEventsProgramTest, AllowedConnectionsAreCountedWhileRecordingIsOn) {
    PutFile(L"C:\\Apps\\Browser\\browser.exe", "browser");
    const std::wstring browser = L"C:\\Apps\\Browser\\browser.exe";
    Config config;
    AppEntry entry;
    entry.path = browser;
    config.apps = {entry};
    config.log_allowed = true;
    Install(config);
    EXPECT_TRUE(LogHas("Allowed-connection logging on"));

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Out(browser, L"198.51.100.5", 443).permitted);
    ASSERT_TRUE(WaitFor([] {
        const Json c = Allowed().Get("connections");
        return c.Size() == 1 && c.At(0).Get("count").AsInt64() == 2;
    })) << Allowed().Dump();
    Json reply = Allowed();
    EXPECT_EQ(reply.keys, (std::vector<std::string>{"ok", "enabled", "tracked_rules", "connections"}));
    EXPECT_TRUE(reply.Get("enabled").AsBool());
    const Json& c = reply.Get("connections").At(0);
    EXPECT_EQ(c.keys, (std::vector<std::string>{"app", "dir", "protocol", "remote_addr", "remote_port", "first",
                                                "last", "count"}));
    EXPECT_EQ(c.Get("app").stringValue, "C:\\Apps\\Browser\\browser.exe");
    EXPECT_EQ(c.Get("dir").stringValue, "out");
    EXPECT_EQ(c.Get("protocol").AsInt64(), 6);
    EXPECT_EQ(c.Get("remote_addr").stringValue, "198.51.100.5");
    EXPECT_EQ(c.Get("remote_port").AsInt64(), 443);
    EXPECT_LE(c.Get("first").AsInt64(), c.Get("last").AsInt64());
    // Allowed connections never enter the blocked record.
    EXPECT_EQ(Log().Size(), 0u);

    EXPECT_EQ(Ask(R"({"cmd":"clear_allowed"})").Dump(), R"({"ok":true})");
    EXPECT_EQ(Allowed().Get("connections").Size(), 0u);

    // At most 5000 kinds: the least recently seen one goes.
    ASSERT_TRUE(Out(browser, L"198.51.100.6", 1).permitted);
    winsim::AdvanceClock(1000);
    for (uint16_t port = 2; port <= 5001; ++port) ASSERT_TRUE(Out(browser, L"198.51.100.6", port).permitted);
    ASSERT_TRUE(WaitFor([] {
        const Json c = Allowed().Get("connections");
        for (size_t i = 0; i < c.Size(); ++i)
            if (c.At(i).Get("remote_port").AsInt64() == 5001) return true;
        return false;
    })) << Allowed().Get("connections").Size();
    const Json all = Allowed().Get("connections");
    EXPECT_EQ(all.Size(), 5000u);
    for (size_t i = 0; i < all.Size(); ++i) EXPECT_NE(all.At(i).Get("remote_port").AsInt64(), 1);

    // Switched off, the record goes and nothing more is counted.
    config.log_allowed = false;
    config.blocklists_auto_update = false;
    config.updates_auto_check = false;
    SetConfig(config);
    reply = Allowed();
    EXPECT_FALSE(reply.Get("enabled").AsBool());
    EXPECT_EQ(reply.Get("connections").Size(), 0u);
    EXPECT_TRUE(LogHas("Allowed-connection logging off"));
    const winsim::wfp::Verdict v = Out(browser, L"198.51.100.5", 443);
    EXPECT_TRUE(v.permitted);
    EXPECT_FALSE(v.eventEmitted);
}

TEST_F(NetEventsProgramTest, ATrackedRuleIsRecordedFromTheStartWithLogAllowedOff) {
    Config config;
    Rule downloads;
    downloads.name = L"Windows downloads for the signed-in user";
    downloads.protocol = 6;
    downloads.remote = L"198.51.100.40";
    config.rules = {downloads};
    Install(config);
    EXPECT_TRUE(LogHas("Allowed-connection logging on")) << ServiceLogText();

    ASSERT_TRUE(Out(L"C:\\Apps\\updater.exe", L"198.51.100.40", 443).permitted);
    ASSERT_TRUE(WaitFor([] { return Allowed().Get("connections").Size() == 1; })) << ServiceLogText();
    const Json reply = Allowed();
    EXPECT_FALSE(reply.Get("enabled").AsBool());
    EXPECT_EQ(reply.Get("tracked_rules").Dump(), R"(["Windows downloads for the signed-in user"])");
    EXPECT_EQ(reply.Get("connections").At(0).Get("rule").stringValue, "Windows downloads for the signed-in user");
}

TEST_F(NetEventsProgramTest, WithoutTheNewerSubscriptionTheFallbackReportsDrops) {
    winsim::wfp::SetNetEventSubscribe4Missing();
    Install(Config{});
    EXPECT_TRUE(LogHas("FwpmNetEventSubscribe4 failed (" + ToUtf8(ErrorText(winsim::wfp::kProcedureMissing)) +
                       ") - falling back to FwpmNetEventSubscribe0"))
        << ServiceLogText();
    EXPECT_TRUE(LogHas("Subscribed to WFP net events (FwpmNetEventSubscribe0)"));

    Connect({"--program", "C:\\Apps\\unknown.exe", "--remote", "203.0.113.5:443"});
    ASSERT_TRUE(WaitFor([] { return Log().Size() == 1; })) << ServiceLogText();
    EXPECT_EQ(Log().At(0).Get("app").stringValue, "C:\\apps\\unknown.exe");
    EXPECT_EQ(ActivityLines().size(), 1u);
}

TEST_F(NetEventsProgramTest, WithoutAnySubscriptionTheServiceStillProtects) {
    winsim::wfp::FailNetEventSubscribe();
    Install(Config{});
    EXPECT_TRUE(LogHas("Blocked-connection notifications unavailable: FwpmNetEventSubscribe: " +
                       ToUtf8(ErrorText(winsim::wfp::kServerUnavailable))))
        << ServiceLogText();
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));

    const std::string verdict = Connect({"--program", "C:\\Apps\\unknown.exe", "--remote", "203.0.113.5:443"});
    EXPECT_NE(verdict.find("verdict: block"), std::string::npos) << verdict;
    const Json status = Ask(R"({"cmd":"status"})");
    EXPECT_TRUE(status.Get("ok").AsBool());
    EXPECT_EQ(status.Get("net_events").AsInt64(), 0);
    EXPECT_EQ(Log().Size(), 0u);
}

}  // namespace
