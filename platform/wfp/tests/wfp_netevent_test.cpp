// Net events: drops (and allowed connections when asked for) reach the
// subscribers of any process while the engine collects them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
namespace wfp = winsim::wfp;

// What a subscriber keeps of each event.
struct Event {
    // Decides which fields below are filled: filterId, layerId, loopback and direction come from
    // the drop or allow part of an event and stay 0 for other types.
    FWPM_NET_EVENT_TYPE type;
    UINT32 flags;
    // The two halves of the FILETIME joined into one number, so that times can be compared
    // directly.
    UINT64 time;
    FWP_IP_VERSION ipVersion;
    UINT8 protocol;
    // IPv4 addresses in host byte order, set only for IPv4 events; for others remote6 is filled
    // instead.
    UINT32 local4, remote4;
    UINT8 remote6[16];
    UINT16 localPort, remotePort;
    // Copies as text, so an Event holds no pointer into the memory of the delivered event.
    std::wstring app, user, package;
    UINT64 filterId;
    UINT16 layerId;
    // Loopback and direction are filled by On5 only; events kept by On1 leave them 0.
    BOOL loopback;
    UINT32 direction;
};

// Gives an empty string for a null SID or one that can't be converted, so callers need no check.
// The text is allocated by the API and must be released with LocalFree, after it has been copied.
std::wstring SidText(const SID* sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(const_cast<SID*>(sid), &text)) return L"";
    std::wstring s = text;
    LocalFree(text);
    return s;
}

// Collects the events of one subscription. Its address is the callback context, so it must outlive
// the subscription. Callbacks append through Keep while the test's thread waits in WaitFor, hence
// the mutex around the list.
struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;

    // A template because the headers of the two event versions are different types with these
    // fields in common. The package SID is missing from the older one, so On5 reads it itself.
    template <class Header>
    static Event Common(const Header& h) {
        Event e{};
        e.flags = h.flags;
        e.time = (static_cast<UINT64>(h.timeStamp.dwHighDateTime) << 32) | h.timeStamp.dwLowDateTime;
        e.ipVersion = h.ipVersion;
        e.protocol = h.ipProtocol;
        // The addresses share a union, so the IP version must be looked at before either form is
        // read.
        if (h.ipVersion == FWP_IP_VERSION_V4) {
            e.local4 = h.localAddrV4;
            e.remote4 = h.remoteAddrV4;
        } else {
            memcpy(e.remote6, h.remoteAddrV6.byteArray16, 16);
        }
        e.localPort = h.localPort;
        e.remotePort = h.remotePort;
        // The application id is a blob of bytes holding UTF-16 text, low byte first: 0x61 0x00
        // becomes 'a'. Zero units are dropped, so the terminator does not spoil comparisons with a
        // literal. Writing i + 1 < size rather than i < size - 1 keeps an empty blob from wrapping
        // around, and skips an odd last byte.
        for (UINT32 i = 0; i + 1 < h.appId.size; i += 2)
            if (wchar_t c = static_cast<wchar_t>(h.appId.data[i] | (h.appId.data[i + 1] << 8))) e.app += c;
        e.user = SidText(h.userId);
        return e;
    }
    void Keep(const Event& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        cv.notify_all();
    }
    // The type says which pointer of the event's union is valid, so the drop and allow parts are
    // read only in their own branch.
    static void CALLBACK On5(void* context, const FWPM_NET_EVENT5* event) {
        Event e = Common(event->header);
        e.type = event->type;
        e.package = SidText(event->header.packageSid);
        if (event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) {
            e.filterId = event->classifyDrop->filterId;
            e.layerId = event->classifyDrop->layerId;
            e.loopback = event->classifyDrop->isLoopback;
            e.direction = event->classifyDrop->msFwpDirection;
        } else if (event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW) {
            e.filterId = event->classifyAllow->filterId;
            e.layerId = event->classifyAllow->layerId;
            e.loopback = event->classifyAllow->isLoopback;
            e.direction = event->classifyAllow->msFwpDirection;
        }
        static_cast<Heard*>(context)->Keep(e);
    }
    // Reads the drop part without asking for the type, since the first version is expected to
    // deliver drops alone.
    static void CALLBACK On1(void* context, const FWPM_NET_EVENT1* event) {
        Event e = Common(event->header);
        e.type = event->type;
        e.filterId = event->classifyDrop->filterId;
        e.layerId = event->classifyDrop->layerId;
        static_cast<Heard*>(context)->Keep(e);
    }
    // The condition is tested before sleeping, so events that came before the call count too. More
    // than n events also satisfy it, which is why tests that need an exact number check Count
    // afterwards. Returns false on timeout.
    bool WaitFor(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
};

// Unlike the enumeration tests, this fixture leaves the Windows Defender Firewall alone; the
// direction test needs its block of inbound connections.
class WfpNetEvents : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        PutFile(L"C:\\Apps\\a.exe", "MZ");
    }
    // Returns the engine's result instead of checking it, because one test expects a refusal.
    static DWORD Option(HANDLE engine, FWPM_ENGINE_OPTION option, UINT32 value) {
        FWP_VALUE0 v{};
        v.type = FWP_UINT32;
        v.uint32 = value;
        return FwpmEngineSetOption0(engine, option, &v);
    }
    // A zeroed template has no conditions and so lets every event through. EXPECT is used because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    static HANDLE Subscribe4(HANDLE engine, Heard& heard) {
        FWPM_NET_EVENT_ENUM_TEMPLATE0 all{};
        FWPM_NET_EVENT_SUBSCRIPTION0 s{};
        s.enumTemplate = &all;
        HANDLE h = nullptr;
        EXPECT_EQ(FwpmNetEventSubscribe4(engine, &s, Heard::On5, &heard, &h), 0u);
        return h;
    }
    // An outbound connection by alice. With the default port it meets the filter of AddBlock443;
    // with port 80 it passes.
    static wfp::Connection Https(UINT16 port = 443) {
        wfp::Connection c;
        c.program = L"C:\\Apps\\a.exe";
        c.user = winsim::UserIdentity(L"alice");
        c.remoteAddress = L"203.0.113.5";
        c.remotePort = port;
        c.localPort = 50123;
        return c;
    }
    // Returns the filter's id, by which tests recognise their own drop among the events, or 0 if
    // the filter could not be added.
    UINT64 AddBlock443(HANDLE engine) {
        FilterSpec block;
        block.name = L"block 443";
        block.conditions.RemotePort(443);
        UINT64 id = 0;
        EXPECT_EQ(AddFilter(engine, block, &id), 0u);
        return id;
    }
};

TEST_F(WfpNetEvents, DropsAreReportedWhileCollectionIsOn) {
    // One session adds the filter and sets the options, another one subscribes, so the test also
    // shows that options and events are not tied to a single session.
    EngineSession engine, events(FWPM_SESSION_FLAG_DYNAMIC);
    UINT64 blockId = AddBlock443(engine);
    Heard heard;
    HANDLE sub = Subscribe4(events, heard);

    // Windows collects net events from the start; switched off, a drop goes unreported.
    ASSERT_EQ(Option(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, 0), 0u);
    // This drop must leave no trace: the first event kept is later checked against values of the
    // second drop, including its time.
    EXPECT_FALSE(wfp::Classify(Https()).eventEmitted);
    ASSERT_EQ(Option(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, 1), 0u);
    FILETIME before;
    // Taken before the connection is classified, so it is a lower bound for the time of the event.
    GetSystemTimeAsFileTime(&before);
    wfp::Verdict v = wfp::Classify(Https());
    ASSERT_FALSE(v.permitted);
    EXPECT_TRUE(v.eventEmitted);
    ASSERT_TRUE(heard.WaitFor(1));
    Event e = heard.events[0];
    EXPECT_EQ(e.type, FWPM_NET_EVENT_TYPE_CLASSIFY_DROP);
    EXPECT_EQ(e.filterId, blockId);
    EXPECT_EQ(e.layerId, 48);
    EXPECT_FALSE(e.loopback);
    UINT32 expectedFlags = FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET | FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET |
                           FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET |
                           FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET | FWPM_NET_EVENT_FLAG_APP_ID_SET |
                           FWPM_NET_EVENT_FLAG_USER_ID_SET | FWPM_NET_EVENT_FLAG_IP_VERSION_SET |
                           FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET;
    // Compared as a whole, so a flag too many fails as well as one too few.
    EXPECT_EQ(e.flags, expectedFlags);
    EXPECT_GE(e.time, (static_cast<UINT64>(before.dwHighDateTime) << 32) | before.dwLowDateTime);
    EXPECT_EQ(e.ipVersion, FWP_IP_VERSION_V4);
    EXPECT_EQ(e.protocol, 6);
    EXPECT_EQ(e.remote4, 0xCB007105u);  // 203.0.113.5 in host byte order
    EXPECT_EQ(e.remotePort, 443);
    EXPECT_EQ(e.localPort, 50123);
    EXPECT_EQ(e.app, L"\\device\\harddiskvolume1\\apps\\a.exe");
    EXPECT_EQ(e.user, winsim::UserIdentity(L"alice").sid);
    // S-1-0-0 is the null SID: the program runs in no app package, yet the package flag is set.
    EXPECT_EQ(e.package, L"S-1-0-0");

    // Allowed connections only when the keywords ask for them.
    wfp::Classify(Https(80));
    ASSERT_EQ(Option(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, 0x13), 0u);
    wfp::Verdict allowed = wfp::Classify(Https(80));
    EXPECT_TRUE(allowed.permitted);
    ASSERT_TRUE(heard.WaitFor(2));
    // An unwanted event can't be waited for, so the test allows 200 ms for stragglers. The exact
    // count of 2 then shows that the port 80 connection made before the keywords were set went
    // unreported.
    usleep(200 * 1000);
    ASSERT_EQ(heard.Count(), 2u);
    EXPECT_EQ(heard.events[1].type, FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW);
    EXPECT_EQ(heard.events[1].remotePort, 80);

    ASSERT_EQ(FwpmNetEventUnsubscribe0(events, sub), 0u);
    // This would be a drop worth reporting, but after the unsubscribe the count must stay at 2.
    wfp::Classify(Https());
    usleep(200 * 1000);
    EXPECT_EQ(heard.Count(), 2u);
}

TEST_F(WfpNetEvents, WithoutVersionFourTheFirstVersionDeliversDrops) {
    EngineSession engine;
    UINT64 blockId = AddBlock443(engine);
    ASSERT_EQ(Option(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, 1), 0u);
    // With these keywords allowed connections are reported to version four, as the test above
    // shows. Their absence below is thus due to the older subscription and not to the option.
    ASSERT_EQ(Option(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, 0x13), 0u);
    wfp::SetNetEventSubscribe4Missing();
    FWPM_NET_EVENT_SUBSCRIPTION0 s{};
    Heard heard;
    HANDLE h = nullptr;
    // The subscriber learns from this code that version four can't be had and goes on to the first
    // version with its own callback type.
    EXPECT_EQ(FwpmNetEventSubscribe4(engine, &s, Heard::On5, &heard, &h), wfp::kProcedureMissing);
    ASSERT_EQ(FwpmNetEventSubscribe0(engine, &s, Heard::On1, &heard, &h), 0u);
    wfp::Classify(Https(80));  // allowed: not in the first version
    wfp::Classify(Https(443));
    ASSERT_TRUE(heard.WaitFor(1));
    usleep(200 * 1000);
    // The allowed connection was made before the drop, so it has had at least as much time to
    // arrive.
    ASSERT_EQ(heard.Count(), 1u);
    EXPECT_EQ(heard.events[0].type, FWPM_NET_EVENT_TYPE_CLASSIFY_DROP);
    EXPECT_EQ(heard.events[0].filterId, blockId);
    EXPECT_EQ(heard.events[0].flags & FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET, 0u);
    FwpmNetEventUnsubscribe0(engine, h);
}

TEST_F(WfpNetEvents, SubscribeAndOptionFaultsCountTheirCallsAndClear) {
    EngineSession engine;
    FWPM_NET_EVENT_ENUM_TEMPLATE0 all{};
    FWPM_NET_EVENT_SUBSCRIPTION0 s{};
    s.enumTemplate = &all;
    Heard heard;
    HANDLE h = nullptr;

    // Both versions of the subscribe call fail; each call uses up one.
    wfp::FailNetEventSubscribe(wfp::kServerUnavailable, 2);
    EXPECT_EQ(FwpmNetEventSubscribe4(engine, &s, Heard::On5, &heard, &h), wfp::kServerUnavailable);
    EXPECT_EQ(FwpmNetEventSubscribe0(engine, &s, Heard::On1, &heard, &h), wfp::kServerUnavailable);
    // Failed calls leave the handle untouched, so null still means no subscription.
    EXPECT_EQ(h, nullptr);
    // The two faults are used up, so the third call goes through.
    ASSERT_EQ(FwpmNetEventSubscribe0(engine, &s, Heard::On1, &heard, &h), 0u);
    FwpmNetEventUnsubscribe0(engine, h);

    // A refused option leaves the value it had.
    ASSERT_EQ(Option(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, 3), 0u);
    std::string out;
    // The fault is set by the machine's tool, not by this process, and still affects the option
    // call made here.
    ASSERT_EQ(RunWinsim({"wfp", "fault", "set-option"}, &out), 0) << out;
    EXPECT_EQ(Option(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, 0x13), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    FWP_VALUE0* value = nullptr;
    ASSERT_EQ(FwpmEngineGetOption0(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, &value), 0u);
    EXPECT_EQ(value->uint32, 3u);
    // The value was allocated by the engine and is the caller's to free.
    FwpmFreeMemory0(reinterpret_cast<void**>(&value));
    ASSERT_EQ(RunWinsim({"wfp", "fault", "netevent-subscribe", "--times", "1"}, &out), 0) << out;
    // The old handle was already unsubscribed; clearing it keeps a stale value from being taken
    // for a new subscription.
    h = nullptr;
    EXPECT_EQ(FwpmNetEventSubscribe4(engine, &s, Heard::On5, &heard, &h), wfp::kServerUnavailable);

    ASSERT_EQ(RunWinsim({"wfp", "fault", "clear"}, &out), 0) << out;
    EXPECT_EQ(Option(engine, FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, 0x13), 0u);
    // Sets a new fault and clears it from within the process without a call using it up, after the
    // tool's own clear was tried above.
    wfp::FailNetEventSubscribe();
    wfp::ClearFaults();
    ASSERT_EQ(FwpmNetEventSubscribe4(engine, &s, Heard::On5, &heard, &h), 0u);
    FwpmNetEventUnsubscribe0(engine, h);
}

TEST_F(WfpNetEvents, ADropMadeByTheToolReachesThisProcess) {
    EngineSession engine;
    UINT64 blockId = AddBlock443(engine);
    ASSERT_EQ(Option(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, 1), 0u);
    Heard heard;
    // The subscription must exist before the tool runs, since the drop is made within that run.
    HANDLE sub = Subscribe4(engine, heard);
    std::string out;
    ASSERT_EQ(RunWinsim({"connect", "--program", "C:\\Apps\\a.exe", "--user", "alice", "--out", "--tcp", "--remote",
                         "203.0.113.5:443"},
                        &out),
              0)
        << out;
    EXPECT_NE(out.find("verdict: block"), std::string::npos) << out;
    // The verdict printed by the tool only shows the drop there; this wait shows that its event
    // crossed over to the subscriber here.
    ASSERT_TRUE(heard.WaitFor(1)) << out;
    EXPECT_EQ(heard.events[0].filterId, blockId);
    EXPECT_EQ(heard.events[0].remotePort, 443);
    EXPECT_EQ(heard.events[0].app, L"\\device\\harddiskvolume1\\apps\\a.exe");
    FwpmNetEventUnsubscribe0(engine, sub);
}

// Drops give their direction in the documented MS_FWP form (outbound 0x3900,
// inbound 0x3901); an unsolicited inbound connection is dropped by the
// Windows Defender Firewall of a machine where it is on.
TEST_F(WfpNetEvents, DropsGiveTheirDirection) {
    EngineSession engine;
    UINT64 blockId = AddBlock443(engine);
    Heard heard;
    HANDLE sub = Subscribe4(engine, heard);
    ASSERT_FALSE(wfp::Classify(Https()).permitted);
    // Port 0 is only a placeholder, replaced below. The remote port 50000 keeps the connection
    // clear of the port 443 filter, so another filter has to be the one that drops it.
    wfp::Connection in = Https(0);
    in.inbound = true;
    in.localPort = 8080;
    in.remotePort = 50000;
    wfp::Verdict inbound = wfp::Classify(in);
    ASSERT_FALSE(inbound.permitted);
    ASSERT_TRUE(heard.WaitFor(2));
    EXPECT_EQ(heard.events[0].filterId, blockId);
    EXPECT_EQ(heard.events[0].direction, 0x3900u);
    // The test did not add this filter and can't know its id beforehand, so it compares the event
    // with the id the verdict reported.
    EXPECT_EQ(heard.events[1].filterId, inbound.filterId);
    EXPECT_EQ(heard.events[1].direction, 0x3901u);
    FwpmNetEventUnsubscribe0(engine, sub);
}

}  // namespace
