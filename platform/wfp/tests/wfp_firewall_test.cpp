// The Windows Defender Firewall on the simulated machine: its provider,
// sublayer and filters follow the machine's rule store, so classification
// decides as a Windows machine with its firewall on would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
namespace wfp = winsim::wfp;

constexpr GUID kProvider = {0x2f6c8a10, 0x51b3, 0x4e27, {0x8d, 0x0c, 0x63, 0x1a, 0x9e, 0x44, 0x7b, 0x01}};
constexpr GUID kSubLayer = {0x2f6c8a10, 0x51b3, 0x4e27, {0x8d, 0x0c, 0x63, 0x1a, 0x9e, 0x44, 0x7b, 0x02}};

class WfpFirewall : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        PutFile(L"C:\\Apps\\server.exe", "MZ server");
    }
    static wfp::Connection Inbound(UINT16 localPort) {
        wfp::Connection c;
        c.inbound = true;
        c.program = L"C:\\Apps\\server.exe";
        c.remoteAddress = L"198.51.100.7";
        c.remotePort = 50000;
        c.localPort = localPort;
        return c;
    }
    static wfp::Connection Outbound() {
        wfp::Connection c;
        c.program = L"C:\\Apps\\server.exe";
        c.remoteAddress = L"203.0.113.5";
        c.remotePort = 443;
        return c;
    }
    static wfp::FirewallRule ServerRule(bool enabled = true) {
        wfp::FirewallRule r;
        r.name = L"Server on 8080";
        r.protocol = 6;
        r.localPorts = {{8080, 8080}};
        r.program = L"C:\\Apps\\server.exe";
        r.enabled = enabled;
        return r;
    }
    // Our own provider and sublayer with soft permits of server.exe, in and out.
    void AddOurPermits(HANDLE engine, UINT32 flags = 0) {
        ASSERT_EQ(AddProvider(engine, kProvider, L"ours", 0), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"ours", 0xFFFF, 0, &kProvider), 0u);
        for (GUID layer : {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V4}) {
            FilterSpec permit;
            permit.name = L"ours: allow server.exe";
            permit.layer = layer;
            permit.sublayer = kSubLayer;
            permit.hasProvider = true;
            permit.provider = kProvider;
            permit.permit = true;
            permit.flags = flags;
            permit.conditions.App(L"C:\\Apps\\server.exe");
            ASSERT_EQ(AddFilter(engine, permit), 0u);
        }
    }
};

TEST_F(WfpFirewall, ASeededEngineHoldsTheFirewallsProviderSublayerAndFilters) {
    EngineSession engine;
    FWPM_PROVIDER0* provider = nullptr;
    ASSERT_EQ(FwpmProviderGetByKey0(engine, &wfp::kFirewallProvider, &provider), 0u);
    EXPECT_TRUE(provider->flags & FWPM_PROVIDER_FLAG_PERSISTENT);
    FwpmFreeMemory0(reinterpret_cast<void**>(&provider));
    FWPM_SUBLAYER0* sublayer = nullptr;
    ASSERT_EQ(FwpmSubLayerGetByKey0(engine, &wfp::kFirewallSubLayer, &sublayer), 0u);
    EXPECT_EQ(sublayer->weight, 0x8000);
    ASSERT_NE(sublayer->providerKey, nullptr);
    EXPECT_EQ(*sublayer->providerKey, wfp::kFirewallProvider);
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));

    std::vector<std::shared_ptr<void>> keep;
    std::vector<FWPM_FILTER0> filters = EnumerateFilters(engine, keep);
    ASSERT_FALSE(filters.empty());
    for (const FWPM_FILTER0& f : filters) {
        EXPECT_EQ(f.subLayerKey, wfp::kFirewallSubLayer);
        // They are the firewall service's: an administrator may read but not delete them.
        winsim::Identity admin = winsim::AdminIdentity();
        winsim::SetIdentityForTesting(&admin);
        EngineSession asAdmin;
        EXPECT_EQ(FwpmFilterDeleteByKey0(asAdmin, &f.filterKey), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }

    // Switched off, the engine is empty of them.
    ASSERT_TRUE(wfp::SetFirewallOn(false));
    EXPECT_TRUE(EnumerateFilters(engine, keep).empty());
    EXPECT_EQ(FwpmSubLayerGetByKey0(engine, &wfp::kFirewallSubLayer, &sublayer),
              static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
    ASSERT_TRUE(wfp::SetFirewallOn(true));
    EXPECT_EQ(EnumerateFilters(engine, keep).size(), filters.size());
}

// Our permits carry no cleared action right: an inbound connection they
// permit is dropped by the firewall's sublayer until a rule of its store
// allows it. Outbound permits are unaffected.
TEST_F(WfpFirewall, InboundPermitsOfOursNeedAFirewallRule) {
    EngineSession engine;
    AddOurPermits(engine);

    wfp::Verdict in = wfp::Classify(Inbound(8080));
    EXPECT_FALSE(in.permitted);
    EXPECT_EQ(in.filterName, L"Windows Defender Firewall: block inbound");
    wfp::Verdict out = wfp::Classify(Outbound());
    EXPECT_TRUE(out.permitted);
    EXPECT_EQ(out.filterName, L"ours: allow server.exe");

    struct Case {
        std::vector<wfp::FirewallRule> rules;
        UINT16 port;
        bool permitted;
    } cases[] = {
        {{ServerRule()}, 8080, true},
        {{ServerRule()}, 8081, false},       // another port than the rule's
        {{ServerRule(false)}, 8080, false},  // a disabled rule allows nothing
        {{}, 8080, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(wfp::WriteFirewallRules(c.rules));
        wfp::Verdict v = wfp::Classify(Inbound(c.port));
        EXPECT_EQ(v.permitted, c.permitted) << c.rules.size() << " " << c.port;
        EXPECT_TRUE(wfp::Classify(Outbound()).permitted);
    }

    // Loopback traffic is not the firewall's business.
    wfp::Connection loop = Inbound(8080);
    loop.remoteAddress = L"127.0.0.1";
    EXPECT_TRUE(wfp::Classify(loop).permitted);
}

// A permit that clears the action right in a higher sublayer overrules the
// firewall's block; that is what the right is for.
TEST_F(WfpFirewall, AHardPermitOverrulesTheFirewallsBlock) {
    EngineSession engine;
    AddOurPermits(engine, FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT);
    wfp::Verdict in = wfp::Classify(Inbound(8080));
    EXPECT_TRUE(in.permitted);
    EXPECT_EQ(in.filterName, L"ours: allow server.exe");
}

// A change of the rule store changes the engine's filters as the firewall
// service does: other sessions hear of it.
TEST_F(WfpFirewall, RuleChangesAreHeardAsFilterChanges) {
    EngineSession engine;
    struct Heard {
        std::atomic<int> adds{0}, deletes{0};
        static void CALLBACK Callback(void* context, const FWPM_FILTER_CHANGE0* change) {
            auto* self = static_cast<Heard*>(context);
            (change->changeType == FWPM_CHANGE_ADD ? self->adds : self->deletes)++;
        }
    } heard;
    FWPM_FILTER_SUBSCRIPTION0 s{};
    HANDLE sub = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(engine, &s, Heard::Callback, &heard, &sub), 0u);
    ASSERT_TRUE(wfp::WriteFirewallRules({ServerRule()}));
    for (int i = 0; i < 1000 && heard.adds < 2; ++i) Sleep(10);
    EXPECT_EQ(heard.adds, 2);  // one permit per IP version
    ASSERT_TRUE(wfp::WriteFirewallRules({}));
    for (int i = 0; i < 1000 && heard.deletes < 2; ++i) Sleep(10);
    EXPECT_EQ(heard.deletes, 2);
    FwpmFilterUnsubscribeChanges0(engine, sub);
}

// The machine's tool lists and changes the store and switches the firewall,
// as another program of the machine.
TEST_F(WfpFirewall, TheToolKeepsTheRuleStore) {
    EngineSession engine;
    AddOurPermits(engine);
    std::string out;
    ASSERT_EQ(RunWinsim({"firewall", "add-rule", "Server on 8080", "--protocol", "tcp", "--local-port", "8080",
                         "--program", "C:\\Apps\\server.exe"},
                        &out),
              0)
        << out;
    EXPECT_TRUE(wfp::Classify(Inbound(8080)).permitted);
    ASSERT_EQ(RunWinsim({"firewall", "list"}, &out), 0);
    EXPECT_NE(out.find("Windows Defender Firewall: on"), std::string::npos) << out;
    EXPECT_NE(out.find("Server on 8080\tin\tallow\tyes\ttcp\t8080\tC:\\Apps\\server.exe"), std::string::npos) << out;
    std::vector<wfp::FirewallRule> rules;
    ASSERT_TRUE(wfp::ReadFirewallRules(rules));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"Server on 8080");

    ASSERT_EQ(RunWinsim({"firewall", "delete-rule", "Server on 8080"}, &out), 0) << out;
    EXPECT_FALSE(wfp::Classify(Inbound(8080)).permitted);
    ASSERT_EQ(RunWinsim({"firewall", "off"}, &out), 0) << out;
    EXPECT_TRUE(wfp::Classify(Inbound(8080)).permitted);
    EXPECT_FALSE(wfp::FirewallOn());
    EXPECT_EQ(RunWinsim({"firewall", "add-rule", "bad\tname"}, &out), 2);
}

TEST_F(WfpFirewall, RuleLinesAndTheirParts) {
    struct Case {
        std::string line;
        bool valid;
    } cases[] = {
        {"Web\tin\tallow\tyes\ttcp\t80,8000-8080\tC:\\Apps\\web.exe", true},
        {"Any\tout\tblock\tno\tany\tany\tany", true},
        {"Proto\tin\tallow\tyes\t47\tany\tany", true},
        {"Short\tin\tallow\tyes\ttcp\t80", false},
        {"Module\tin\tallow\tyes\tudp\t47652\tC:\\m.exe\tBrackmoor\tLocalSubnet\t2147483647\tAdded", true},
        {"Grouped\tin\tallow\tyes\tudp\t1\tany\tG\tany\t7\t", true},
        {"Remote\tin\tallow\tyes\tudp\t1\tany\tG\t10.0.0.0/8\t7\t", false},
        {"Eight\tin\tallow\tyes\tudp\t1\tany\tG", false},
        {"Dir\tsideways\tallow\tyes\ttcp\t80\tany", false},
        {"Port\tin\tallow\tyes\ttcp\t0\tany", false},
        {"Range\tin\tallow\tyes\ttcp\t90-80\tany", false},
        {"\tin\tallow\tyes\ttcp\t80\tany", false},
    };
    for (const Case& c : cases) {
        wfp::FirewallRule r;
        EXPECT_EQ(wfp::ParseFirewallRule(c.line, r), c.valid) << c.line;
        if (c.valid) {
            EXPECT_EQ(wfp::FirewallRuleLine(r), c.line);
        }
    }
}

}  // namespace
