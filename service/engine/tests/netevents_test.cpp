// Net events: the subscription and its fallback, drops by own filters turned
// into blocked-event records, and the recording of allowed connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/sim_conntable.h"
#include "platform/scm/service_db.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_testing.h"
#include "service/engine/activity.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/netevent_helpers.h"
#include "service/engine/netevents.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "service/engine/wfp.h"
#include "shared/text.h"

namespace {

using winsim::wfp::Connection;
using winsim::wfp::Verdict;

// UTF-8 lets the comparisons use narrow literals and lets a failed check print readable text.
std::string N(const std::wstring& text) { return ToUtf8(text); }

// Waits for a condition that the net-event thread makes true; the deadline
// only ends a test that would otherwise hang.
bool WaitFor(const std::function<bool()>& done) {
    // The steady clock ignores changes to the system time, so such a change can neither cut the
    // wait short nor stretch it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. Conditions take their own lock on each call, which leaves the event thread free to
    // work during the sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Copies the records under LogLock, because the net-event thread may add one while a test reads.
// The copy can then be indexed without the lock. The mutex is not recursive, so a caller must not
// hold it already.
std::vector<BlockedEvent> Recorded() {
    std::lock_guard<std::mutex> lock(LogLock());
    return {RecentEvents().begin(), RecentEvents().end()};
}

// Takes the place of ActivityFollowQueue during each test and drops what it is given, so recording
// an event triggers no follow-up work through that hook.
void NoFollow(const std::wstring&) {}

// Fixture for code whose state lives in globals: the counters, the layer ids, the tracking set,
// the tables of events and connections and the follow hook. State is reset both before and after a
// test, so neither an earlier test nor a later one is affected.
class NetEvents : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        savedFollow_ = ActivityFollowQueue;
        ActivityFollowQueue = NoFollow;
        ResetState();
    }
    // The order matters. Reports stop first, so that no late event fills the tables after the
    // reset or calls the hook while it is being put back; the base fixture goes last because the
    // steps above still use what it set up.
    void TearDown() override {
        StopNetEvents();
        ResetState();
        ActivityFollowQueue = savedFollow_;
        EngineTest::TearDown();
    }
    // Clears the recorded state but does not end a subscription, so it belongs before
    // StartNetEvents or after StopNetEvents; otherwise a running event thread could refill what
    // was just cleared. The engine's filter map is left alone.
    static void ResetState() {
        NetEventCount = 0;
        NetDropCount = 0;
        AllowedLoggingOn = false;
        // Zero means that a layer id is not known yet. The AllowedConnections fixture checks that
        // StartNetEvents fills each of these again.
        for (auto& id : AleLayerIds) id = 0;
        {
            // The inner block ends the hold on TrackLock before the calls below, so they run
            // without it.
            std::lock_guard<std::mutex> lock(TrackLock());
            AllowedConns().clear();
            Tracking() = TrackingSet{};
        }
        ClearRecentEvents();
        ResetNetEventHelperCaches();
    }

    // ASSERT_TRUE in a helper returns from the helper and not from the test. After a failed apply
    // the test is marked as failed but its remaining steps still run.
    void Apply(Config& config) {
        std::wstring error;
        ASSERT_TRUE(ApplyConfig(config, error)) << N(error);
    }

    // Sends one connection through the simulated filter engine and returns its verdict. The local
    // port is fixed at 50000, which the blocked-event checks rely on; the default protocol 6 is
    // TCP.
    static Verdict Run(const std::wstring& program, const std::wstring& remote, uint16_t port, uint8_t protocol = 6) {
        Connection c;
        c.program = program;
        c.remoteAddress = remote;
        c.remotePort = port;
        c.localPort = 50000;
        c.protocol = protocol;
        Verdict v = winsim::wfp::Classify(c);
        // A classification error would make the verdict meaningless, so it fails the test here,
        // whichever result the caller expects.
        EXPECT_EQ(v.error, 0u);
        return v;
    }

    // Compares whole lines, so an expected text that is just a part of a logged line does not
    // count as found.
    bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }

    // An own filter as the filter map records it.
    static UINT64 OwnFilter(UINT64 id, uint32_t direction, uint32_t kind, const std::wstring& name) {
        // This writes the map entry alone and adds no filter to the engine. That is enough for
        // tests that call the callback themselves, because the id in the event is what ties it to
        // this entry. An entry under the same id is overwritten.
        WfpEngine& engine = TheWfpEngine();
        std::lock_guard<std::mutex> lock(engine.StatsLock);
        engine.filters[id] = FilterInfo{direction, kind, name};
        return id;
    }

    // The hook as SetUp found it; TearDown puts it back.
    void (*savedFollow_)(const std::wstring&) = nullptr;
};

// A hand-made event as the engine hands it to the callback.
struct Event {
    // The header and the record pointers in e refer to the members below. An Event must therefore
    // outlive the callback call that reads it, and a change to appId or sid has to set the pointer
    // again.
    FWPM_NET_EVENT5 e{};
    FWPM_NET_EVENT_CLASSIFY_DROP2 drop{};
    FWPM_NET_EVENT_CLASSIFY_ALLOW0 allow{};
    std::vector<uint8_t> appId;
    std::vector<uint8_t> sid;

    // Any type other than a classify drop gets the allow record, which includes the IPsec drop
    // used below. The other record pointer stays null.
    Event(FWPM_NET_EVENT_TYPE type, UINT64 filterId, uint64_t time = 132000000000000000ull) {
        e.type = type;
        // FILETIME holds the time as two 32-bit halves: a time of 1000 gives low 1000 and high 0,
        // while the default value needs both halves.
        e.header.timeStamp = FILETIME{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
        if (type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) {
            drop.filterId = filterId;
            e.classifyDrop = &drop;
        } else {
            allow.filterId = filterId;
            e.classifyAllow = &allow;
        }
    }
    // A copy points into its own members.
    Event(const Event& o) : e(o.e), drop(o.drop), allow(o.allow), appId(o.appId), sid(o.sid) {
        // Copying e brings over pointers into the source, so they are set anew here. The null
        // check keeps a record pointer that a test cleared null in the copy as well.
        if (e.type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP && o.e.classifyDrop) e.classifyDrop = &drop;
        if (e.type != FWPM_NET_EVENT_TYPE_CLASSIFY_DROP && o.e.classifyAllow) e.classifyAllow = &allow;
        // The copied vector has its own buffer. This matters for the case tables, where the source
        // is a temporary that is gone once its initializer has been evaluated.
        if (!appId.empty()) e.header.appId.data = appId.data();
        if (!sid.empty()) e.header.packageSid = reinterpret_cast<SID*>(sid.data());
    }
    // A memberwise assignment would leave e pointing into the other object, so assignment is ruled
    // out.
    Event& operator=(const Event&) = delete;

    // Stores the path as an application id blob: UTF-16 units, low byte first, with the
    // terminating null included in the size. A path of the single letter "a" becomes the bytes 61
    // 00 00 00 and the size 4.
    Event& App(const std::wstring& devicePath) {
        appId.clear();
        for (char16_t u : ToUtf16(devicePath + std::wstring(1, L'\0'))) {
            appId.push_back(static_cast<uint8_t>(u));
            appId.push_back(static_cast<uint8_t>(u >> 8));
        }
        e.header.appId.size = static_cast<UINT32>(appId.size());
        e.header.appId.data = appId.data();
        // Flags are added with OR, so the builder calls can be chained in any order without
        // undoing one another.
        e.header.flags |= FWPM_NET_EVENT_FLAG_APP_ID_SET;
        return *this;
    }
    Event& V4(uint8_t protocol, uint32_t local, uint16_t localPort, uint32_t remote, uint16_t remotePort) {
        e.header.flags |= FWPM_NET_EVENT_FLAG_IP_VERSION_SET | FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET |
                          FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET | FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET |
                          FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET | FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET;
        e.header.ipVersion = FWP_IP_VERSION_V4;
        e.header.ipProtocol = protocol;
        e.header.localAddrV4 = local;
        e.header.remoteAddrV4 = remote;
        e.header.localPort = localPort;
        e.header.remotePort = remotePort;
        return *this;
    }
    Event& Package(const wchar_t* sidText) {
        PSID p = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidW(sidText, &p));
        // The SID bytes are copied into the event before LocalFree, because the converted SID is
        // memory that the caller has to release, while the header pointer must stay valid as long
        // as the event.
        sid.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + GetLengthSid(p));
        LocalFree(p);
        e.header.packageSid = reinterpret_cast<SID*>(sid.data());
        e.header.flags |= FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET;
        return *this;
    }
    // Writes to the allow record alone, so it has no effect on an event built as a classify drop.
    Event& Layer(UINT16 id) {
        allow.layerId = id;
        return *this;
    }
};

// Runs the whole chain: applied filters block a connection, the engine emits a drop event, and the
// net-event thread turns it into a record if the filter is one of ours.
TEST_F(NetEvents, DropsByOwnFiltersBecomeBlockedEvents) {
    PutFile(L"C:\\Apps\\Blocked\\no.exe", "blocked");
    PutFile(L"C:\\Apps\\Ok\\ok.exe", "allowed");
    PutFile(L"C:\\Apps\\Unknown\\new.exe", "unknown");
    Config config;
    AppEntry blocked, allowed;
    blocked.path = L"C:\\Apps\\Blocked\\no.exe";
    blocked.action = false;
    allowed.path = L"C:\\Apps\\Ok\\ok.exe";
    config.apps = {blocked, allowed};
    // This rule blocks TCP port 23 for every program. It catches the permitted ok.exe, so the drop
    // must carry the reason "rule" and not "app".
    Rule noTelnet;
    noTelnet.name = L"No telnet";
    noTelnet.action = false;
    noTelnet.protocol = 6;
    noTelnet.remote_ports = L"23";
    config.rules = {noTelnet};
    Apply(config);

    // Someone else's filter in a sublayer of its own drops what we permit.
    winsim::wfp::testing::EngineSession other;
    const GUID foreignSublayer = {0x1f2e3d4c, 0x5b6a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf1}};
    ASSERT_EQ(winsim::wfp::testing::AddSubLayer(other, foreignSublayer, L"other", 100, 0), 0u);
    winsim::wfp::testing::FilterSpec foreign;
    foreign.sublayer = foreignSublayer;
    foreign.conditions.RemotePort(8080);
    ASSERT_EQ(winsim::wfp::testing::AddFilter(other, foreign), 0u);

    StartNetEvents();
    EXPECT_TRUE(HasLine(NewLogLines(), "Subscribed to WFP net events (FwpmNetEventSubscribe4)"));

    // The foreign drop runs first. With events arriving in order, it has been counted by the time
    // the third own record exists, so the event count below needs no wait of its own.
    struct Case {
        std::wstring program, remote;
        uint16_t port;
        bool own;
        std::wstring reason, rule;
    } cases[] = {
        {L"C:\\Apps\\Ok\\ok.exe", L"198.51.100.7", 8080, false, L"", L""},
        {L"C:\\Apps\\Blocked\\no.exe", L"203.0.113.5", 443, true, L"app", L""},
        {L"C:\\Apps\\Ok\\ok.exe", L"203.0.113.6", 23, true, L"rule", L"No telnet"},
        {L"C:\\Apps\\Unknown\\new.exe", L"203.0.113.7", 80, true, L"default", L""},
    };
    // Points into the cases array and keeps its order, so own[i] can be compared with the i-th
    // record.
    std::vector<const Case*> own;
    for (const Case& c : cases) {
        EXPECT_FALSE(Run(c.program, c.remote, c.port).permitted) << N(c.program);
        if (c.own) own.push_back(&c);
    }
    // An assertion rather than an expectation, because the loop below indexes the records and
    // needs all three to be there.
    ASSERT_TRUE(WaitFor([&] { return Recorded().size() == own.size(); }));
    std::vector<BlockedEvent> events = Recorded();
    for (size_t i = 0; i < own.size(); ++i) {
        const BlockedEvent& e = events[i];
        EXPECT_EQ(N(e.app), N(own[i]->program));
        EXPECT_EQ(N(e.remote_addr), N(own[i]->remote));
        EXPECT_EQ(e.remote_port, own[i]->port);
        EXPECT_EQ(e.local_port, 50000);
        EXPECT_FALSE(e.local_addr.empty());
        EXPECT_EQ(e.protocol, 6);
        EXPECT_EQ(e.direction, 0);
        EXPECT_EQ(N(e.reason), N(own[i]->reason));
        EXPECT_EQ(N(e.rule), N(own[i]->rule));
        EXPECT_TRUE(e.service.empty());
        EXPECT_GT(e.time, 0);
    }
    // Four events but three drops: the foreign filter's event is counted on arrival, yet it is not
    // in the filter map and so does not count as a drop of ours.
    EXPECT_EQ(NetEventCount.load(), 4u);
    EXPECT_EQ(NetDropCount.load(), 3u);
    // Each first is told once, whatever follows.
    std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "First WFP net event received - blocked-connection reporting is working"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "First connection blocked by Brackmoor reported"), 1);

    // After the stop no event arrives.
    StopNetEvents();
    EXPECT_EQ(EventsEngine.load(), nullptr);
    Run(L"C:\\Apps\\Blocked\\no.exe", L"203.0.113.5", 443);
    EXPECT_EQ(NetEventCount.load(), 4u);
}

// Each case injects a fault, starts the reports and checks three things: the log lines, whether a
// subscription exists, and that blocking works regardless. The last case has no fault and shows
// that the earlier ones left nothing behind.
TEST_F(NetEvents, StartFallsBackOrRunsOnWithoutReports) {
    PutFile(L"C:\\Apps\\Blocked\\no.exe", "blocked");
    Config config;
    AppEntry blocked;
    blocked.path = L"C:\\Apps\\Blocked\\no.exe";
    blocked.action = false;
    config.apps = {blocked};
    Apply(config);
    // The result is discarded on purpose: this uses up the lines logged by the apply, so the next
    // call returns what the first case logged.
    NewLogLines();

    // The expected messages are built with ErrorText, so they match whatever wording it gives for
    // a code.
    const std::string missing = N(ErrorText(winsim::wfp::kProcedureMissing));
    const std::string noEngine = N(ErrorText(winsim::wfp::kEngineNotRunning));
    const std::string gone = N(ErrorText(winsim::wfp::kServerUnavailable));
    const std::string denied = N(ErrorText(ERROR_ACCESS_DENIED));
    // The lines listed must all appear, but others may be logged too. The value of subscribed
    // decides whether the blocked connection has to show up as a record.
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::vector<std::string> lines;
        bool subscribed;
    } cases[] = {
        // The engine keeps collecting as it did before (Windows' default).
        {"options refused",
         [] { winsim::wfp::FailEngineSetOption(); },
         {"FWPM_ENGINE_COLLECT_NET_EVENTS: " + denied, "FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS: " + denied,
          "Subscribed to WFP net events (FwpmNetEventSubscribe4)"},
         true},
        {"an older system",
         [] { winsim::wfp::SetNetEventSubscribe4Missing(); },
         {"FwpmNetEventSubscribe4 failed (" + missing + ") - falling back to FwpmNetEventSubscribe0",
          "Subscribed to WFP net events (FwpmNetEventSubscribe0)"},
         true},
        {"no engine",
         [] { winsim::wfp::FailEngineOpen(winsim::wfp::kEngineNotRunning, 1); },
         {"Blocked-connection notifications unavailable: FwpmEngineOpen0 (events): " + noEngine},
         false},
        {"both subscribe calls refused",
         [] { winsim::wfp::FailNetEventSubscribe(winsim::wfp::kServerUnavailable); },
         {"FwpmNetEventSubscribe4 failed (" + gone + ") - falling back to FwpmNetEventSubscribe0",
          "Blocked-connection notifications unavailable: FwpmNetEventSubscribe: " + gone},
         false},
        {"a working system", [] {}, {"Subscribed to WFP net events (FwpmNetEventSubscribe4)"}, true},
    };
    for (const Case& c : cases) {
        // Runs while the reports are stopped, since the previous round ended with StopNetEvents.
        // Without it, a record left from that round would satisfy the wait for one record.
        ResetState();
        c.fault();
        StartNetEvents();
        std::vector<std::string> lines = NewLogLines();
        for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, line)) << c.what << ": " << line;
        // Session and subscription must be both present or both null. If both subscribe calls are
        // refused, the session that had already been opened must not be left behind.
        EXPECT_EQ(EventsSubscription.load() != nullptr, c.subscribed) << c.what;
        EXPECT_EQ(EventsEngine.load() != nullptr, c.subscribed) << c.what;
        // Protection never depends on the reports.
        EXPECT_FALSE(Run(L"C:\\Apps\\Blocked\\no.exe", L"203.0.113.5", 443).permitted) << c.what;
        if (c.subscribed) {
            ASSERT_TRUE(WaitFor([] { return Recorded().size() == 1; })) << c.what;
            EXPECT_EQ(N(Recorded()[0].reason), "app");
            EXPECT_EQ(N(Recorded()[0].app), "C:\\Apps\\Blocked\\no.exe");
        } else {
            // No wait is needed here: without a subscription there is nothing that could still
            // deliver an event.
            EXPECT_TRUE(Recorded().empty()) << c.what;
        }
        // Called after failed starts too, so stopping has to cope with a null session and
        // subscription. The faults are cleared afterwards, before the next case sets its own.
        StopNetEvents();
        winsim::wfp::ClearFaults();
    }
}

// An engine option as it stands, read through a session of the test's own.
UINT32 EngineOption(FWPM_ENGINE_OPTION option) {
    FWPM_SESSION0 session{};
    HANDLE engine = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
    FWP_VALUE0* value = nullptr;
    EXPECT_EQ(FwpmEngineGetOption0(engine, option, &value), 0u);
    // The fallback value differs from every option value the tests expect (1, 3 and 0x13), so a
    // failed read cannot pass as a match.
    const UINT32 result = value ? value->uint32 : 0xFFFFFFFFu;
    // The value was allocated by the engine API and has to go back through FwpmFreeMemory0; the
    // number was copied out beforehand.
    if (value) FwpmFreeMemory0(reinterpret_cast<void**>(&value));
    FwpmEngineClose0(engine);
    return result;
}

// The keyword mask is 3 after the start and 0x13 while allowed connections are logged, so
// switching on adds the bit 0x10 and switching off takes it away.
TEST_F(NetEvents, KeywordsFollowAllowedLoggingAndARefusedSwitchIsOnlyLogged) {
    StartNetEvents();
    EXPECT_EQ(EngineOption(FWPM_ENGINE_COLLECT_NET_EVENTS), 1u);
    EXPECT_EQ(EngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS), 3u);
    NewLogLines();

    const std::string refused = N(ErrorText(winsim::wfp::kEngineNotRunning));
    // The steps build on one another and must stay in order. A refused switch still changes the
    // flag: after "off, refused" the flag says off while the mask stays 0x13. The next "off"
    // equals the flag and does nothing, and the following "on" counts as a change and is logged.
    struct Step {
        const char* what;
        bool wish;
        bool refuse;  // the short options session cannot be opened
        UINT32 keywords;
        std::vector<std::string> lines;
    } steps[] = {
        {"on", true, false, 0x13, {"Allowed-connection logging on"}},
        {"same wish again", true, false, 0x13, {}},
        {"off, refused", false, true, 0x13, {"Allowed-connection logging off failed: " + refused}},
        {"off again: the flag already says off", false, false, 0x13, {}},
        {"on once more", true, false, 0x13, {"Allowed-connection logging on"}},
    };
    for (const Step& s : steps) {
        // The injected failure has to be used up by the switch itself, because EngineOption opens
        // a session of its own further down and that must succeed.
        if (s.refuse) winsim::wfp::FailEngineOpen(winsim::wfp::kEngineNotRunning, 1);
        SetAllowedConnectionLogging(s.wish);
        EXPECT_EQ(AllowedLoggingOn.load(), s.wish) << s.what;
        // The whole list is compared, so a repeated wish must log nothing at all.
        EXPECT_EQ(NewLogLines(), s.lines) << s.what;
        EXPECT_EQ(EngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS), s.keywords) << s.what;
    }

    // The stop switches allowed events off before it closes the session.
    StopNetEvents();
    EXPECT_FALSE(AllowedLoggingOn.load());
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Allowed-connection logging off"});
    EXPECT_EQ(EngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS), 3u);
    EXPECT_EQ(EventsEngine.load(), nullptr);
    EXPECT_EQ(EventsSubscription.load(), nullptr);
    StopNetEvents();  // a second stop finds nothing to do
    EXPECT_TRUE(NewLogLines().empty());
}

// The engine alone (no host) switches recording by the configuration.
TEST_F(NetEvents, ApplyingLogAllowedStartsAndStopsRecording) {
    PutFile(L"C:\\Apps\\Ok\\ok.exe", "allowed");
    // The reports start before the configuration is applied, because the switch needs an open
    // session; without one it does nothing.
    StartNetEvents();
    NewLogLines();
    Config config;
    AppEntry allowed;
    allowed.path = L"C:\\Apps\\Ok\\ok.exe";
    config.apps = {allowed};
    config.log_allowed = true;
    Apply(config);
    EXPECT_TRUE(AllowedLoggingOn.load());
    EXPECT_EQ(EngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS), 0x13u);
    EXPECT_TRUE(HasLine(NewLogLines(), "Allowed-connection logging on"));
    EXPECT_TRUE(Run(L"C:\\Apps\\Ok\\ok.exe", L"203.0.113.9", 443).permitted);
    // The lock is taken anew on every poll, so the event thread can add the connection in between.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(TrackLock());
        return AllowedConns().size() == 1;
    }));

    config.log_allowed = false;
    Apply(config);
    EXPECT_FALSE(AllowedLoggingOn.load());
    EXPECT_EQ(EngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS), 3u);
    EXPECT_TRUE(HasLine(NewLogLines(), "Allowed-connection logging off"));
    {
        // Applying the configuration with logging off also empties the table, and does so before
        // Apply returns, so no wait is needed.
        std::lock_guard<std::mutex> lock(TrackLock());
        EXPECT_TRUE(AllowedConns().empty());
    }
    Verdict v = Run(L"C:\\Apps\\Ok\\ok.exe", L"203.0.113.9", 443);
    EXPECT_TRUE(v.permitted);
    // With the mask back at 3, the engine does not even emit an event for the permitted
    // connection; it is not merely ignored on arrival.
    EXPECT_FALSE(v.eventEmitted);
}

// Hands events straight to the callback, so each record is there as soon as the call returns and
// nothing has to be waited for.
TEST_F(NetEvents, DropFieldsFollowTheFilterAndTheHeader) {
    PutFile(L"C:\\Windows\\System32\\svchost.exe", "host");
    // The service and the endpoint share process id 62001. A drop of svchost.exe from UDP port
    // 53000 can thus be traced from the port to the process and on to Dnscache.
    winsim::ServiceRecord dns;
    dns.name = L"Dnscache";
    dns.displayName = L"DNS Client";
    dns.state = 4;
    dns.processId = 62001;
    ASSERT_TRUE(winsim::PutService(dns));
    winsim::ConnEndpoint port;
    port.protocol = 17;
    port.localPort = 53000;
    port.pid = 62001;
    ASSERT_TRUE(winsim::AddEndpoint(port, nullptr));
    // Application ids in events name the NT device and not the drive letter. Building the paths
    // from the device behind C: lets the callback map them back to C: paths.
    WCHAR device[1024];
    ASSERT_NE(QueryDosDeviceW(L"C:", device, 1024), 0u);
    const std::wstring svchost = std::wstring(device) + L"\\Windows\\System32\\svchost.exe";
    const std::wstring other = std::wstring(device) + L"\\Apps\\a.exe";

    // The meaning of the name depends on the kind: for a default filter it is the service, for a
    // rule filter the rule, and for an app filter it is the program path, which must not turn up
    // as a rule.
    const UINT64 blockAll = OwnFilter(9001, 0, kFilterKindDefault, L"");
    const UINT64 perService = OwnFilter(9002, 0, kFilterKindDefault, L"Spooler");
    const UINT64 rule = OwnFilter(9003, 1, kFilterKindRule, L"Block SMB");
    const UINT64 integrity = OwnFilter(9004, 0, kFilterKindApp, L"C:\\Apps\\a.exe");

    // The second case uses port 53000 as well but expects no service, because the program is not
    // svchost.exe. In the third the service comes from the filter's name. A SID starting S-1-15-2
    // names an app container and is kept as the package; S-1-15-3 is a capability and leaves the
    // package empty.
    struct Case {
        const char* what;
        Event event;
        std::wstring app, service, reason, rule, package;
        int direction;
    } cases[] = {
        {"block-all, svchost", Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, blockAll).App(svchost).V4(17, 0x0A000002, 53000,
                                                                                                  0x08080808, 53),
         L"C:\\Windows\\System32\\svchost.exe", L"Dnscache", L"default", L"", L"", 0},
        {"block-all, other program", Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, blockAll).App(other).V4(17, 1, 53000, 2, 53),
         L"C:\\Apps\\a.exe", L"", L"default", L"", L"", 0},
        {"per-service block", Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, perService).App(svchost).V4(6, 1, 1, 2, 2),
         L"C:\\Windows\\System32\\svchost.exe", L"Spooler", L"default", L"", L"", 0},
        {"rule, inbound, app container",
         Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, rule).V4(6, 1, 445, 2, 40000).Package(L"S-1-15-2-1-2-3-4-5-6-7"),
         L"", L"", L"rule", L"Block SMB", L"S-1-15-2-1-2-3-4-5-6-7", 1},
        {"integrity block, capability SID is no package",
         Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, integrity).App(other).V4(6, 1, 1, 2, 2).Package(L"S-1-15-3-1"),
         L"C:\\Apps\\a.exe", L"", L"app", L"", L"", 0},
    };
    for (Case& c : cases) {
        // Leaves exactly one record for the case, so events[0] cannot be an earlier one.
        ClearRecentEvents();
        OnNetEvent5(nullptr, &c.event.e);
        std::vector<BlockedEvent> events = Recorded();
        ASSERT_EQ(events.size(), 1u) << c.what;
        const BlockedEvent& e = events[0];
        EXPECT_EQ(N(e.app), N(c.app)) << c.what;
        EXPECT_EQ(N(e.service), N(c.service)) << c.what;
        EXPECT_EQ(N(e.reason), N(c.reason)) << c.what;
        EXPECT_EQ(N(e.rule), N(c.rule)) << c.what;
        EXPECT_EQ(N(e.package_sid), N(c.package)) << c.what;
        EXPECT_EQ(e.direction, c.direction) << c.what;
        EXPECT_EQ(e.time, 132000000000000000ll) << c.what;
    }

    // Addresses as the header gives them; without the version flag none.
    Event v6(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, blockAll);
    // Just the version and the remote address are marked as set, so the local address must stay
    // empty and the protocol 0.
    v6.e.header.flags = FWPM_NET_EVENT_FLAG_IP_VERSION_SET | FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET;
    v6.e.header.ipVersion = FWP_IP_VERSION_V6;
    // The array is in network byte order: 20 01 at the front and 09 at the end read as 2001::9.
    v6.e.header.remoteAddrV6.byteArray16[0] = 0x20;
    v6.e.header.remoteAddrV6.byteArray16[1] = 0x01;
    v6.e.header.remoteAddrV6.byteArray16[15] = 0x09;
    Event noVersion = Event(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, blockAll).V4(6, 1, 1, 2, 2);
    // The address flags stay set, but without the version the callback cannot tell IPv4 from IPv6
    // and gives no address. The port does not depend on the version and is still reported as 2.
    noVersion.e.header.flags &= ~FWPM_NET_EVENT_FLAG_IP_VERSION_SET;
    ClearRecentEvents();
    OnNetEvent5(nullptr, &v6.e);
    OnNetEvent5(nullptr, &noVersion.e);
    std::vector<BlockedEvent> events = Recorded();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(N(events[0].remote_addr), "2001::9");
    EXPECT_EQ(events[0].local_addr, L"");
    EXPECT_EQ(events[0].protocol, 0);
    EXPECT_EQ(events[1].remote_addr, L"");
    EXPECT_EQ(events[1].remote_port, 2);

    // Not one of ours, another type, no drop record, no event: nothing kept.
    ClearRecentEvents();
    Event foreign(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, 424242);
    Event ipsec(FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP, blockAll);
    Event bare(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP, blockAll);
    // The type announces a drop but the record pointer is null, so the callback has to check the
    // pointer and not trust the type.
    bare.e.classifyDrop = nullptr;
    // Taken beforehand because the earlier events already raised the counter; none of the events
    // below may change it.
    uint64_t drops = NetDropCount.load();
    for (Event* e : {&foreign, &ipsec, &bare}) OnNetEvent5(nullptr, &e->e);
    OnNetEvent5(nullptr, nullptr);
    // The second callback takes the older event structure. An allow event arriving there must not
    // be recorded as a drop.
    FWPM_NET_EVENT1 old{};
    old.type = FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW;
    OnNetEvent1(nullptr, &old);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(NetDropCount.load(), drops);
}

// Fixture for tests that need allowed-connection logging to be on already. Most of them set the
// tracking set by hand and feed events to the callback, which leaves no timing to wait for.
class AllowedConnections : public NetEvents {
protected:
    void SetUp() override {
        NetEvents::SetUp();
        StartNetEvents();
        SetAllowedConnectionLogging(true);
        ASSERT_TRUE(AllowedLoggingOn.load());
        // Allowed events are matched by layer id, and a zero would mean that the start did not
        // look one up. A fatal failure in SetUp keeps the test body from running.
        for (auto& id : AleLayerIds) ASSERT_NE(id.load(), 0);
        NewLogLines();
    }
    // Replaces the whole tracking set, so nothing from an earlier case remains. It bypasses the
    // configuration, and a later Apply may rebuild the set.
    static void Track(TrackingSet set) {
        std::lock_guard<std::mutex> lock(TrackLock());
        Tracking() = std::move(set);
    }
    static std::vector<AllowedConn> Conns() {
        std::lock_guard<std::mutex> lock(TrackLock());
        std::vector<AllowedConn> all;
        for (const auto& [key, c] : AllowedConns()) all.push_back(c);
        // The table is ordered by its key, which says nothing about time. Sorting by the first
        // sighting gives tests with distinct timestamps a predictable order.
        std::sort(all.begin(), all.end(), [](const AllowedConn& a, const AllowedConn& b) { return a.first < b.first; });
        return all;
    }
    // The layer is an index into AleLayerIds, not an id: events from index 0 are expected as
    // outbound and from index 3 as inbound. An empty app leaves the event without an application
    // id.
    Event Allowed(int layer, UINT64 filterId, uint64_t time, const std::wstring& app = L"") {
        Event e(FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW, filterId, time);
        e.Layer(AleLayerIds[layer].load()).V4(6, 0x0A000002, 3389, 0xCB007105, 50123);
        if (!app.empty()) e.App(app);
        return e;
    }
};

// Six events leave two records. The three outbound ones share a key and merge, the inbound one
// gets its own, and the loopback event and the one from an unknown layer are dropped.
TEST_F(AllowedConnections, RecordedByKeyWithDirectionAndCounts) {
    Track({{}, {}, true, {}});
    Event out = Allowed(0, 0, 1000);
    Event outLater = Allowed(0, 0, 3000);
    Event outEarlier = Allowed(0, 0, 2000);
    Event in = Allowed(3, 0, 4000);
    Event loop = Allowed(0, 0, 5000);
    loop.allow.isLoopback = TRUE;
    Event otherLayer = Allowed(0, 0, 6000);
    otherLayer.allow.layerId = 9999;
    for (Event* e : {&out, &outLater, &outEarlier, &in, &loop, &otherLayer}) OnNetEvent5(nullptr, &e->e);

    std::vector<AllowedConn> conns = Conns();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].direction, 0);
    EXPECT_EQ(conns[0].remote_port, 50123);  // outbound: the remote port
    EXPECT_EQ(conns[0].count, 3);
    EXPECT_EQ(conns[0].first, 1000);
    EXPECT_EQ(conns[0].last, 3000);  // never moved back by an older event
    EXPECT_EQ(N(conns[0].remote_addr), "203.0.113.5");
    EXPECT_EQ(conns[0].protocol, 6);
    EXPECT_EQ(conns[1].direction, 1);
    EXPECT_EQ(conns[1].remote_port, 3389);  // inbound: the local port
    EXPECT_EQ(conns[1].count, 1);

    // Logging off: nothing more is recorded.
    SetAllowedConnectionLogging(false);
    Event after = Allowed(1, 0, 7000);
    OnNetEvent5(nullptr, &after.e);
    EXPECT_EQ(Conns().size(), 2u);
}

TEST_F(AllowedConnections, TrackingDecidesWhatIsRecorded) {
    PutFile(L"C:\\Apps\\Tracked\\t.exe", "t");
    PutFile(L"C:\\Apps\\Other\\o.exe", "o");
    WCHAR device[1024];
    ASSERT_NE(QueryDosDeviceW(L"C:", device, 1024), 0u);
    const std::wstring tracked = std::wstring(device) + L"\\Apps\\Tracked\\t.exe";
    const std::wstring untracked = std::wstring(device) + L"\\Apps\\Other\\o.exe";
    const UINT64 ruleFilter = OwnFilter(9100, 0, kFilterKindRule, L"Web");
    const UINT64 appFilter = OwnFilter(9101, 0, kFilterKindApp, L"C:\\Apps\\Tracked\\t.exe");
    const wchar_t* package = L"S-1-15-2-11-22-33-44-55-66-77";

    struct Case {
        // Names and paths match without regard to case. A chosen program or package narrows the
        // selection even though the third member asks for everything: with t.exe chosen, just the
        // first event is kept. The record "|" is the package event, which has neither a program
        // nor a rule.
        const char* what;
        TrackingSet set;
        std::vector<std::string> recorded;  // app|rule of each record
    } cases[] = {
        {"only a tracked rule", {{}, {}, false, {L"web"}}, {"|Web"}},
        {"everything", {{}, {}, true, {}}, {"C:\\Apps\\Tracked\\t.exe|", "C:\\Apps\\Other\\o.exe|", "|Web", "|"}},
        {"chosen program", {{L"c:\\apps\\tracked\\t.exe"}, {}, true, {}}, {"C:\\Apps\\Tracked\\t.exe|"}},
        {"chosen package", {{}, {L"s-1-15-2-11-22-33-44-55-66-77"}, true, {}}, {"|"}},
        {"nothing", {{}, {}, false, {}}, {}},
    };
    for (const Case& c : cases) {
        {
            // The block releases the lock before Track takes it again; the mutex is not recursive.
            std::lock_guard<std::mutex> lock(TrackLock());
            AllowedConns().clear();
        }
        Track(c.set);
        // The timestamps 1 to 4 fix the order in which Conns returns the records, and the expected
        // lists follow that order. The first event's filter is of the app kind, so its record has
        // a program but no rule.
        Event a = Allowed(0, appFilter, 1, tracked);
        Event b = Allowed(0, 0, 2, untracked);
        Event r = Allowed(0, ruleFilter, 3);
        Event p = Allowed(0, 0, 4);
        p.Package(package);
        for (Event* e : {&a, &b, &r, &p}) OnNetEvent5(nullptr, &e->e);
        std::vector<std::string> got;
        for (const AllowedConn& conn : Conns()) got.push_back(N(conn.app) + "|" + N(conn.rule));
        EXPECT_EQ(got, c.recorded) << c.what;
    }
}

// The table holds 5000 connections. A new one beyond that pushes out the one whose last sighting
// is the oldest.
TEST_F(AllowedConnections, TheTableKeepsTheMostRecentlySeen) {
    Track({{}, {}, true, {}});
    // 5000 connections to different ports; the one seen longest ago is not
    // the first added.
    for (int i = 0; i < 5000; ++i) {
        Event e = Allowed(0, 0, 10000 + i);
        e.e.header.remotePort = static_cast<UINT16>(i + 1);
        // Port 2 gets time 5 while the others start at 10000. The oldest entry is therefore not
        // the first one added, so eviction by insertion order would remove port 1 and fail the
        // test.
        if (i == 1) e.e.header.timeStamp = FILETIME{5, 0};
        OnNetEvent5(nullptr, &e.e);
    }
    ASSERT_EQ(Conns().size(), 5000u);
    // A repeat never evicts.
    Event repeat = Allowed(0, 0, 20000);
    // Port 1 is already in the table, so this updates its record and the size stays at 5000.
    repeat.e.header.remotePort = 1;
    OnNetEvent5(nullptr, &repeat.e);
    ASSERT_EQ(Conns().size(), 5000u);
    Event fresh = Allowed(0, 0, 30000);
    // The loop used ports 1 to 5000, so 60000 is a new key and forces an eviction.
    fresh.e.header.remotePort = 60000;
    OnNetEvent5(nullptr, &fresh.e);
    std::vector<AllowedConn> conns = Conns();
    ASSERT_EQ(conns.size(), 5000u);
    for (const AllowedConn& c : conns) EXPECT_NE(c.remote_port, 2) << "the oldest stays";
    // Sorted by first sighting, the new connection at time 30000 comes last. The repeat at 20000
    // did not change when port 1 was first seen.
    EXPECT_EQ(conns.back().remote_port, 60000);
}

TEST_F(AllowedConnections, TrimmingFollowsTheTrackingSet) {
    // With logging on and everything tracked, both records stay; without tracking everything, just
    // the one with a rule stays; with logging off, none does.
    struct Case {
        bool logging, trackAll;
        std::vector<std::string> left;
    } cases[] = {
        {true, true, {"", "Web"}},
        {true, false, {"Web"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        // The lock is held across TrimAllowedConnections, so that function must not take TrackLock
        // itself.
        std::lock_guard<std::mutex> lock(TrackLock());
        AllowedConns().clear();
        AllowedConn plain, byRule;
        plain.first = 1;
        byRule.first = 2;
        byRule.rule = L"Web";
        AllowedConns()[L"a"] = plain;
        AllowedConns()[L"b"] = byRule;
        TrimAllowedConnections(c.logging, c.trackAll);
        std::vector<std::string> left;
        for (const auto& [key, conn] : AllowedConns()) left.push_back(N(conn.rule));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.logging << c.trackAll;
    }
}

// The same path with real events: the configuration sets up the tracking, the engine emits the
// allow event and the net-event thread records it.
TEST_F(AllowedConnections, EngineReportsAllowedConnectionsWhileSwitchedOn) {
    PutFile(L"C:\\Apps\\Ok\\ok.exe", "allowed");
    Config config;
    AppEntry allowed;
    allowed.path = L"C:\\Apps\\Ok\\ok.exe";
    config.apps = {allowed};
    config.log_allowed = true;
    Apply(config);  // rebuilds tracking: everything
    EXPECT_TRUE(Run(L"C:\\Apps\\Ok\\ok.exe", L"203.0.113.9", 443).permitted);
    ASSERT_TRUE(WaitFor([] { return Conns().size() == 1; }));
    AllowedConn c = Conns()[0];
    EXPECT_EQ(N(c.app), "C:\\Apps\\Ok\\ok.exe");
    EXPECT_EQ(N(c.remote_addr), "203.0.113.9");
    EXPECT_EQ(c.remote_port, 443);
    EXPECT_EQ(c.direction, 0);

    // Switching is logged once per change, and the stop switches it off.
    SetAllowedConnectionLogging(true);
    SetAllowedConnectionLogging(false);
    StopNetEvents();
    std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Allowed-connection logging off"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Allowed-connection logging on"), 0);
    SetAllowedConnectionLogging(true);  // closed session: nothing happens
    EXPECT_FALSE(AllowedLoggingOn.load());
}

}  // namespace
