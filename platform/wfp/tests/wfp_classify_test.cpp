// Classification of simulated connections: sublayer and filter weights,
// block and permit rights, and every kind of condition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/in_child.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
namespace wfp = winsim::wfp;

// The two sublayer keys differ only in their last byte, 0x46 against 0x47. SetUp registers kHigh
// with weight 0xFFFF and kLow with 0x100, so a filter under kHigh is arbitrated before one under
// kLow.
constexpr GUID kHigh = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};
constexpr GUID kLow = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x47}};

// Gives each test an open engine session and the two sublayers above, with no filters of its own.
// Tests add filters through Add, describe traffic with Out and read the result from Classify.
class WfpClassify : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The identity is switched before the session opens, so the engine is opened and changed
        // as LocalSystem. Connections made by Out carry their own user and do not depend on it.
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        PutFile(L"C:\\Apps\\a.exe", "MZ a");
        PutFile(L"C:\\Apps\\b.exe", "MZ b");
        session_ = std::make_unique<EngineSession>();
        engine_ = session_->handle;
        // Fatal, since the sublayers below need a working handle.
        ASSERT_EQ(session_->result, 0u);
        ASSERT_EQ(AddSubLayer(engine_, kHigh, L"high", 0xFFFF, 0), 0u);
        ASSERT_EQ(AddSubLayer(engine_, kLow, L"low", 0x100, 0), 0u);
    }
    // A failed add is reported but does not end the test, because a fatal assertion cannot be used
    // in a function that returns a value. The id then stays 0, the same value a verdict carries
    // when no filter matched.
    UINT64 Add(FilterSpec& spec) {
        UINT64 id = 0;
        EXPECT_EQ(AddFilter(engine_, spec, &id), 0u) << winsim::Narrow(spec.name);
        return id;
    }
    // Describes an outbound connection of alice, TCP unless another protocol is given. The local
    // address and port stay unset, and a test that needs them, or an inbound connection, changes
    // the returned copy.
    static wfp::Connection Out(const wchar_t* program, const wchar_t* remote, UINT16 port, UINT8 protocol = 6) {
        wfp::Connection c;
        c.program = program;
        c.user = winsim::UserIdentity(L"alice");
        c.remoteAddress = remote;
        c.remotePort = port;
        c.protocol = protocol;
        return c;
    }
    void TearDown() override {
        // The session has to close while the simulated machine still exists, so it goes before the
        // base class takes the machine down.
        session_.reset();
        MachineTest::TearDown();
    }
    std::unique_ptr<EngineSession> session_;
    // Borrowed from session_, which owns it; valid only while that session lives.
    HANDLE engine_ = nullptr;
};

TEST_F(WfpClassify, TheHighestMatchingWeightDecidesInsideASublayer) {
    FilterSpec blockAll, allowApp, blockRule, loopback;
    blockAll.sublayer = allowApp.sublayer = blockRule.sublayer = loopback.sublayer = kHigh;
    blockAll.name = L"block all";
    allowApp.name = L"allow a.exe";
    allowApp.weight = 10;
    allowApp.permit = true;
    allowApp.conditions.App(L"C:\\Apps\\a.exe");
    blockRule.name = L"block https";
    blockRule.weight = 13;
    blockRule.conditions.Protocol(6).RemotePort(443);
    loopback.name = L"loopback";
    loopback.weight = 14;
    loopback.permit = true;
    loopback.conditions.Loopback();
    UINT64 idBlockAll = Add(blockAll), idAllow = Add(allowApp), idBlock = Add(blockRule), idLoop = Add(loopback);

    struct Case {
        const char* what;
        wfp::Connection c;
        bool permitted;
        // The expected deciding filter. It is 0 for ::1 because these filters sit on the IPv4
        // connect layer: an IPv6 connection meets none of them and is permitted by default.
        UINT64 filter;
    } cases[] = {
        {"allowed app, blocked port", Out(L"C:\\Apps\\a.exe", L"203.0.113.5", 443), false, idBlock},
        {"allowed app, other port", Out(L"C:\\Apps\\a.exe", L"203.0.113.5", 80), true, idAllow},
        {"same app, other case", Out(L"c:\\apps\\A.EXE", L"203.0.113.5", 80), true, idAllow},
        {"loopback wins over the block", Out(L"C:\\Apps\\a.exe", L"127.0.0.1", 443), true, idLoop},
        {"loopback over IPv6 has its own layer", Out(L"C:\\Apps\\a.exe", L"::1", 443), true, 0},
        {"unknown app", Out(L"C:\\Apps\\b.exe", L"203.0.113.5", 80), false, idBlockAll},
        {"udp to 443", Out(L"C:\\Apps\\b.exe", L"203.0.113.5", 443, 17), false, idBlockAll},
    };
    for (const auto& c : cases) {
        wfp::Verdict v = wfp::Classify(c.c);
        // Checked first because a verdict starts out as permitted with filter id 0. A connection
        // that could not be described could otherwise pass for the ::1 case, which expects exactly
        // those values.
        ASSERT_EQ(v.error, 0u) << c.what;
        EXPECT_EQ(v.permitted, c.permitted) << c.what;
        EXPECT_EQ(v.filterId, c.filter) << c.what;
    }
}

// Each case puts at most one filter in each sublayer, both matching the same connection, so the
// outcome depends only on the sublayer order and on whether the higher action can still be
// overruled.
TEST_F(WfpClassify, SublayersArbitrateByTheirWeightAndTheActionRight) {
    struct Case {
        const char* what;
        int high;  // 0 none, 1 permit, 2 permit clearing the action right, 3 block
        int low;
        bool permitted;
        // Also the index into ids below, where slot 0 is never written. "None" therefore compares
        // against 0, the id a verdict has when nothing matched.
        int decider;  // 0 none, 1 high, 2 low
    } cases[] = {
        {"a lower block overrules a soft permit", 1, 3, false, 2},
        {"a permit that cleared the right stands", 2, 3, true, 1},
        {"a higher block is final", 3, 1, false, 1},
        {"the lower sublayer decides alone", 0, 1, true, 2},
        {"permits in both: the higher names it", 1, 1, true, 1},
        {"nothing matches: permitted", 0, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<void>> keep;
        // Starts every case from an empty engine; a filter left from the previous case would match
        // port 443 again and could decide this one.
        for (const FWPM_FILTER0& f : EnumerateFilters(engine_, keep)) FwpmFilterDeleteById0(engine_, f.filterId);
        UINT64 ids[3] = {};
        for (int side = 1; side <= 2; ++side) {
            int kind = side == 1 ? c.high : c.low;
            if (!kind) continue;
            FilterSpec spec;
            spec.sublayer = side == 1 ? kHigh : kLow;
            // Kinds 1 and 2 are both permits and differ only in the flag set next. A block needs
            // no flag to be final, as the third case shows.
            spec.permit = kind != 3;
            if (kind == 2) spec.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
            spec.conditions.RemotePort(443);
            ids[side] = Add(spec);
        }
        wfp::Verdict v = wfp::Classify(Out(L"C:\\Apps\\a.exe", L"198.51.100.7", 443));
        EXPECT_EQ(v.permitted, c.permitted);
        EXPECT_EQ(v.filterId, ids[c.decider]);
    }
}

// Conditions are grouped by field: any one of a field's values is enough, but each field named
// must be satisfied. Here that reads (protocol 6 or 17) and (port 80 or 443) and an address in the
// range.
TEST_F(WfpClassify, ConditionsOnOneFieldAreAlternativesAcrossFieldsAllMustHold) {
    FilterSpec spec;
    spec.sublayer = kHigh;
    spec.conditions.Protocol(6).Protocol(17).RemotePort(80).RemotePort(443).RemoteV4Range(0x0A000000, 0x0AFFFFFF);
    UINT64 id = Add(spec);
    struct Case {
        const wchar_t* remote;
        UINT16 port;
        UINT8 protocol;
        bool matches;
    } cases[] = {
        {L"10.1.2.3", 443, 6, true},  {L"10.1.2.3", 80, 17, true},   {L"10.1.2.3", 22, 6, false},
        {L"10.1.2.3", 443, 1, false}, {L"11.0.0.1", 443, 6, false},  {L"10.255.255.255", 80, 6, true},
    };
    for (const auto& c : cases) {
        wfp::Verdict v = wfp::Classify(Out(L"C:\\Apps\\a.exe", c.remote, c.port, c.protocol));
        EXPECT_EQ(v.filterId == id, c.matches) << winsim::Narrow(c.remote) << ":" << c.port << "/" << int(c.protocol);
    }
}

TEST_F(WfpClassify, AddressesPortsAndDirections) {
    // The remaining twelve bytes are zero and play no part: with a prefix length of 32 only
    // 2001:0db8 is compared, so 2001:db8:5::1 matches and 2001:db9::1 does not.
    const UINT8 docs6[16] = {0x20, 0x01, 0x0d, 0xb8};
    FilterSpec net, v6, inbound, local;
    net.sublayer = v6.sublayer = inbound.sublayer = local.sublayer = kHigh;
    net.conditions.RemoteV4Mask(0xC0A80000, 0xFFFF0000);  // 192.168.0.0/16
    v6.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    v6.conditions.RemoteV6(docs6, 32);
    inbound.layer = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    inbound.conditions.LocalPort(3389);
    // Add returns the condition's value to be filled in. The address is a number with its first
    // octet highest, so 0x0A000005 is 10.0.0.5.
    local.conditions.Add(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, FWP_UINT32).uint32 = 0x0A000005;
    UINT64 idNet = Add(net), idV6 = Add(v6), idIn = Add(inbound), idLocal = Add(local);

    // For an inbound connection the remote port is the peer's, 51000 here, and 3389 is the port on
    // this machine that the filter tests.
    wfp::Connection rdp = Out(L"C:\\Apps\\a.exe", L"203.0.113.9", 51000);
    rdp.inbound = true;
    rdp.localPort = 3389;
    wfp::Connection fromLocal = Out(L"C:\\Apps\\a.exe", L"203.0.113.9", 80);
    fromLocal.localAddress = L"10.0.0.5";
    struct Case {
        const char* what;
        wfp::Connection c;
        UINT64 filter;
        // The layer follows from the direction and the remote address's IP version, and is
        // reported even when no filter matched: 48 for outbound IPv4, 50 for outbound IPv6, 44 for
        // inbound IPv4.
        UINT16 layerId;
    } cases[] = {
        {"inside the mask", Out(L"C:\\Apps\\a.exe", L"192.168.7.7", 80), idNet, 48},
        {"outside the mask", Out(L"C:\\Apps\\a.exe", L"192.169.0.1", 80), 0, 48},
        {"inside the prefix", Out(L"C:\\Apps\\a.exe", L"2001:db8:5::1", 80), idV6, 50},
        {"outside the prefix", Out(L"C:\\Apps\\a.exe", L"2001:db9::1", 80), 0, 50},
        {"inbound to the local port", rdp, idIn, 44},
        {"from a local address", fromLocal, idLocal, 48},
    };
    for (const auto& c : cases) {
        wfp::Verdict v = wfp::Classify(c.c);
        EXPECT_EQ(v.filterId, c.filter) << c.what;
        EXPECT_EQ(v.layerId, c.layerId) << c.what;
    }
    // Text that is not an address is reported through the error field, not as a block.
    wfp::Connection bad = Out(L"C:\\Apps\\a.exe", L"not an address", 80);
    EXPECT_EQ(wfp::Classify(bad).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(WfpClassify, UsersServicesPackagesAndPrograms) {
    winsim::Identity alice = winsim::UserIdentity(L"alice");
    std::wstring serviceSid = L"S-1-5-80-1-2-3-4-5";
    std::wstring package = L"S-1-15-2-11-22-33-44-55-66-77";
    FilterSpec forAlice, forService, forUsers, forPackage, forMissing;
    // The filters share a sublayer and weight but each tests a different remote port, 1 to 5. At
    // most one can match a given connection, so a case shows whether its own user, program or
    // package condition held.
    for (FilterSpec* s : {&forAlice, &forService, &forUsers, &forPackage, &forMissing}) s->sublayer = kHigh;
    forAlice.weight = 5;
    forAlice.conditions.User(alice.sid).RemotePort(1);
    forService.weight = 5;
    forService.conditions.App(L"C:\\Windows\\System32\\svchost.exe").User(serviceSid).RemotePort(2);
    forUsers.weight = 5;
    // "BU" is the SDDL alias of the built-in Users group, so this matches through membership and
    // not through the user's own SID.
    forUsers.conditions.User(L"BU").RemotePort(3);
    forPackage.weight = 5;
    forPackage.conditions.Package(package).RemotePort(4);
    forMissing.weight = 5;
    // No such file is created by this test; the filter and the connection can still meet because a
    // missing file is named by its path.
    forMissing.conditions.App(L"C:\\Tools\\not-yet-installed.exe").RemotePort(5);
    UINT64 idAlice = Add(forAlice), idService = Add(forService), idUsers = Add(forUsers), idPackage = Add(forPackage),
           idMissing = Add(forMissing);

    auto conn = [](UINT16 port, winsim::Identity who, const wchar_t* program = L"C:\\Apps\\a.exe") {
        wfp::Connection c;
        c.program = program;
        c.user = who;
        c.remoteAddress = L"198.51.100.1";
        c.remotePort = port;
        return c;
    };
    wfp::Connection service = conn(2, winsim::SystemIdentity(), L"C:\\Windows\\System32\\svchost.exe");
    // The service runs as LocalSystem and its own SID is only a further group of the token, so the
    // user condition has to look at groups as well.
    service.groups.push_back(serviceSid);
    wfp::Connection otherService = service;
    otherService.groups = {L"S-1-5-80-9-9-9-9-9"};
    wfp::Connection app = conn(4, alice);
    app.packageSid = package;
    struct Case {
        const char* what;
        wfp::Connection c;
        UINT64 filter;
    } cases[] = {
        {"alice", conn(1, alice), idAlice},
        {"bob is not alice", conn(1, winsim::UserIdentity(L"bob")), 0},
        {"the service's SID", service, idService},
        {"another service", otherService, 0},
        {"a member of Users", conn(3, winsim::UserIdentity(L"bob")), idUsers},
        {"LocalSystem is no member of Users", conn(3, winsim::SystemIdentity()), 0},
        {"the package", app, idPackage},
        {"outside any package", conn(4, alice), 0},
        {"a program not yet installed", conn(5, alice, L"C:\\Tools\\not-yet-installed.exe"), idMissing},
    };
    for (const auto& c : cases) EXPECT_EQ(wfp::Classify(c.c).filterId, c.filter) << c.what;
}

// A boot-time filter counts only before the engine runs, and a normal one only afterwards. The
// same connection is therefore permitted by one filter and blocked by the other, depending on
// bootTime alone.
TEST_F(WfpClassify, BootTimeAndDisabledFilters) {
    FilterSpec boot, disabled, normal;
    boot.flags = FWPM_FILTER_FLAG_BOOTTIME;
    boot.weight = 0;
    disabled.sublayer = normal.sublayer = kHigh;
    disabled.flags = FWPM_FILTER_FLAG_DISABLED;
    // Heavier than the permit in the same sublayer, so it would block the connection if disabled
    // filters were considered.
    disabled.weight = 15;
    normal.permit = true;
    UINT64 idBoot = Add(boot);
    Add(disabled);
    UINT64 idNormal = Add(normal);
    wfp::Connection c = Out(L"C:\\Apps\\a.exe", L"203.0.113.5", 443);
    wfp::Verdict running = wfp::Classify(c);
    EXPECT_TRUE(running.permitted);
    EXPECT_EQ(running.filterId, idNormal);
    c.bootTime = true;
    wfp::Verdict booting = wfp::Classify(c);
    EXPECT_FALSE(booting.permitted);
    EXPECT_EQ(booting.filterId, idBoot);
}

// Filters of equal 8-bit weight: the engine fills the low weight bits by how
// specific a filter is, so the one with more conditions is tried first,
// whichever was added first; the report names it.
TEST_F(WfpClassify, EqualEightBitWeightsAreOrderedBySpecificity) {
    struct Case {
        bool specificFirst;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        // A new sublayer for each order of adding, so the two filters compete only with each
        // other.
        GUID sublayer;
        CoCreateGuid(&sublayer);
        ASSERT_EQ(AddSubLayer(engine_, sublayer, L"ties", 0x200, 0), 0u);
        FilterSpec broad, specific;
        broad.name = L"block port 443";
        broad.conditions.RemotePort(443);
        specific.name = L"allow a.exe to port 443";
        specific.permit = true;
        specific.conditions.RemotePort(443).App(L"C:\\Apps\\a.exe");
        broad.sublayer = specific.sublayer = sublayer;
        broad.weight = specific.weight = 7;
        std::vector<UINT64> ids;
        if (c.specificFirst) {
            ids = {Add(specific), Add(broad)};
        } else {
            ids = {Add(broad), Add(specific)};
        }
        // Both filters match a.exe, and the permit with two conditions must win in either order.
        // For b.exe only the port condition holds, so the broad block decides.
        wfp::Verdict v = wfp::Classify(Out(L"C:\\Apps\\a.exe", L"203.0.113.5", 443));
        EXPECT_TRUE(v.permitted) << c.specificFirst;
        EXPECT_EQ(v.filterName, L"allow a.exe to port 443") << c.specificFirst;
        EXPECT_FALSE(wfp::Classify(Out(L"C:\\Apps\\b.exe", L"203.0.113.5", 443)).permitted);
        // Removes this round's filters so that they cannot take part in the next round's verdicts.
        for (UINT64 id : ids) EXPECT_EQ(FwpmFilterDeleteById0(engine_, id), 0u);
    }
}

// A process that holds the state and its classification index follows a
// writer in another process that replaces a whole policy, as a firewall
// service does for one program more: every filter deleted and added again
// under a key and id of its own, most of them unchanged, one outweighed by
// a new block, one program allowed anew. The verdicts follow what changed
// and name the filters as they are now; the policy is large enough that the
// state replaced is freed aside.
TEST_F(WfpClassify, AReaderHoldingTheStateFollowsAPolicyReplacedInAnotherProcess) {
    // Keeps this process's copy of the state however long the child processes take; otherwise an
    // idle release would make it read afresh instead of following the changes.
    wfp::ReleaseCommittedStateAfter(0);
    struct Rule {
        std::wstring program;
        bool permit;
        UINT8 weight;
    };
    // Yields 1202 rules, or 1204 when grown. The grown policy keeps the permit for b.exe at weight
    // 5 and adds a block at 9 that outweighs it.
    auto policy = [](bool grown) {
        std::vector<Rule> rules;
        for (int i = 0; i < 1200; ++i) rules.push_back({L"C:\\Apps\\f" + std::to_wstring(i) + L".exe", true, 5});
        rules.push_back({L"C:\\Apps\\b.exe", true, 5});
        if (grown) {
            rules.push_back({L"C:\\Apps\\b.exe", false, 9});
            rules.push_back({L"C:\\Apps\\a.exe", true, 5});
        }
        // An empty program gives a filter without an app condition, which matches every program;
        // weight 0 leaves it behind all the others.
        rules.push_back({L"", false, 0});  // everything else
        return rules;
    };
    // Deletes the sublayer's filters and adds the rules, in one transaction.
    auto replace = [](HANDLE engine, const std::vector<Rule>& rules) -> DWORD {
        std::vector<std::shared_ptr<void>> keep;
        // The keys are collected before the transaction begins and deleted within it, so a reader
        // sees either the old policy or the new one, never the gap between.
        std::vector<GUID> old;
        for (const FWPM_FILTER0& f : EnumerateFilters(engine, keep))
            if (f.subLayerKey == kHigh) old.push_back(f.filterKey);
        if (DWORD e = FwpmTransactionBegin0(engine, 0)) return e;
        for (const GUID& key : old)
            if (DWORD e = FwpmFilterDeleteByKey0(engine, &key)) return e;
        for (const Rule& r : rules) {
            FilterSpec spec;
            // A fresh key even for an unchanged rule, so the reader cannot carry on naming the
            // filters it knew before.
            CoCreateGuid(&spec.key);
            spec.name = L"rule " + r.program + (r.permit ? L" permit" : L" block");
            spec.sublayer = kHigh;
            spec.permit = r.permit;
            spec.weight = r.weight;
            if (!r.program.empty()) spec.conditions.App(r.program);
            if (DWORD e = AddFilter(engine, spec)) return e;
        }
        return FwpmTransactionCommit0(engine);
    };
    auto verdict = [](const wchar_t* program) { return wfp::Classify(Out(program, L"203.0.113.5", 443)); };
    // The filter a verdict names, as the engine holds it now.
    auto named = [this](const wfp::Verdict& v) -> std::wstring {
        FWPM_FILTER0* f = nullptr;
        if (FwpmFilterGetByKey0(engine_, &v.filterKey, &f) != ERROR_SUCCESS) return L"(no such filter)";
        // The key must lead to a filter with the same id, which catches a verdict that mixes old
        // and new. The name is copied before the engine's memory is freed.
        std::wstring name = f->filterId == v.filterId ? f->displayData.name : L"(another id)";
        FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        return name;
    };

    ASSERT_EQ(replace(engine_, policy(false)), 0u);
    // These verdicts also make this process load the state, which the check below confirms before
    // another process changes it.
    EXPECT_TRUE(verdict(L"C:\\Apps\\b.exe").permitted);
    EXPECT_FALSE(verdict(L"C:\\Apps\\a.exe").permitted);
    ASSERT_TRUE(wfp::Engine::Current().HoldsWholeState());

    struct Step {
        bool grown;
        bool aPermitted, bPermitted;
        const wchar_t* bDecidedBy;
    } steps[] = {
        {true, true, false, L"rule C:\\Apps\\b.exe block"},
        {false, false, true, L"rule C:\\Apps\\b.exe permit"},
    };
    for (const Step& step : steps) {
        // The exit code tells the failures apart: 1 when the session did not open, 2 when the
        // replacement failed, 0 on success.
        ASSERT_EQ(winsim::InChild([&] {
                      EngineSession writer;
                      return writer.result ? 1 : replace(writer.handle, policy(step.grown)) ? 2 : 0;
                  }),
                  0)
            << step.grown;
        const wfp::Verdict a = verdict(L"C:\\Apps\\a.exe"), b = verdict(L"C:\\Apps\\b.exe");
        // f7.exe stands for the rules that stay the same in content but get new keys and ids;
        // c.exe has no rule and falls to the last one.
        const wfp::Verdict f7 = verdict(L"C:\\Apps\\f7.exe"), other = verdict(L"C:\\Apps\\c.exe");
        EXPECT_EQ(a.permitted, step.aPermitted) << step.grown;
        EXPECT_EQ(b.permitted, step.bPermitted) << step.grown;
        EXPECT_EQ(named(b), step.bDecidedBy) << step.grown;
        EXPECT_TRUE(f7.permitted) << step.grown;
        EXPECT_EQ(named(f7), L"rule C:\\Apps\\f7.exe permit") << step.grown;
        EXPECT_FALSE(other.permitted) << step.grown;
        // Two spaces, because the program between "rule " and " block" is empty.
        EXPECT_EQ(named(other), L"rule  block") << step.grown;
        EXPECT_EQ(named(a), step.aPermitted ? L"rule C:\\Apps\\a.exe permit" : L"rule  block") << step.grown;
        // The reader still holds the state it followed.
        EXPECT_TRUE(wfp::Engine::Current().HoldsWholeState()) << step.grown;
    }
    // Back to the default of half a second, since the setting belongs to the process and not to
    // the test.
    wfp::ReleaseCommittedStateAfter(500);
}

}  // namespace
