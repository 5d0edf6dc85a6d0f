// Windows Defender Firewall exceptions of active modules: added and removed
// by the supervision pass, all of the grouping removed at start.
#include <gtest/gtest.h>

#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "service/host/tests/support/module_host.h"

namespace {

namespace wfp = winsim::wfp;

class ModuleExceptions : public ModuleHostTest {
protected:
    void SetUp() override {
        ModuleHostTest::SetUp();
        InstallModuleProgram(TEST_MODULE_PROGRAM);
    }
    std::vector<wfp::FirewallRule> Stored() {
        std::vector<wfp::FirewallRule> rules;
        EXPECT_TRUE(wfp::ReadFirewallRules(rules));
        return rules;
    }
    static wfp::Connection Inbound(const wchar_t* remote, uint8_t protocol = 17) {
        wfp::Connection c;
        c.inbound = true;
        c.program = kTestModulePath;
        c.protocol = protocol;
        c.remoteAddress = remote;
        c.remotePort = 50000;
        c.localPort = 47652;
        return c;
    }
};

TEST_F(ModuleExceptions, AnActiveModuleGetsOneInboundLocalSubnetRule) {
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.5")).permitted);
    Config config = TurnedOn();
    Supervise(config);
    EXPECT_TRUE(Logged("Windows Defender Firewall exception for module lan-messages added"));
    auto rules = Stored();
    ASSERT_EQ(rules.size(), 1u);
    const wfp::FirewallRule& r = rules[0];
    EXPECT_EQ(r.name, L"Brackmoor - LAN messages");
    EXPECT_EQ(r.description, L"Added by Brackmoor while this module is turned on (Brackmoor > Modules).");
    EXPECT_EQ(r.program, kTestModulePath);
    EXPECT_EQ(r.protocol, 17);
    EXPECT_EQ(r.localPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{47652, 47652}}));
    EXPECT_TRUE(r.localSubnet);
    EXPECT_TRUE(r.inbound);
    EXPECT_TRUE(r.allow);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.grouping, L"Brackmoor");
    EXPECT_EQ(r.profiles, 0x7FFFFFFFu);

    EXPECT_TRUE(wfp::Classify(Inbound(L"192.168.1.5")).permitted);
    EXPECT_TRUE(wfp::Classify(Inbound(L"fe80::2")).permitted);
    EXPECT_FALSE(wfp::Classify(Inbound(L"203.0.113.9")).permitted);
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.5", 6)).permitted);

    // A second pass changes nothing; turning off removes the rule.
    Supervise(config);
    EXPECT_EQ(Stored().size(), 1u);
    std::wstring error;
    ASSERT_TRUE(SetModule(config, L"lan-messages", false, L"", error, false));
    Supervise(config);
    EXPECT_TRUE(Logged("Windows Defender Firewall exception for module lan-messages removed"));
    EXPECT_TRUE(Stored().empty());
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.5")).permitted);
}

TEST_F(ModuleExceptions, WithoutTheFirewallsObjectsTheAddFailsOnceAndTheModuleStillRuns) {
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(false));
    const Config config = TurnedOn();
    Supervise(config);
    EXPECT_TRUE(Logged("Windows Defender Firewall exception for module lan-messages added - FAILED"));
    EXPECT_TRUE(ModulePipeOpen());
    NewLogLines();
    Supervise(config);
    for (const std::string& line : NewLogLines()) EXPECT_EQ(line.find("Windows Defender Firewall"), std::string::npos);
    EXPECT_EQ(RemoveAllModuleFirewallExceptions(), 0);
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(true));
}

TEST_F(ModuleExceptions, EveryRuleOfTheGroupingIsRemovedAtStart) {
    wfp::FirewallRule mine;
    mine.name = L"Made by hand";
    mine.grouping = L"Brackmoor";
    wfp::FirewallRule second = mine;
    second.name = L"Brackmoor - LAN messages";
    wfp::FirewallRule other = mine;
    other.name = L"Other case";
    other.grouping = L"brackmoor";
    ASSERT_TRUE(wfp::WriteFirewallRules({mine, other, second}));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Logged("Windows Defender Firewall: 2 Brackmoor exception(s) from the previous start removed"));
    auto rules = Stored();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"Other case");
}

// Several inbound entries give several rules of one name; the firewall
// removes one rule per call by name, so every one of them must go before
// the new ones come, or each pass would leave another copy behind.
TEST_F(ModuleExceptions, SeveralInboundEntriesAreReplacedWholeAndOutboundOnesGetNone) {
    ModuleInfo info;
    info.id = L"lan-messages";
    info.path = kTestModulePath;
    info.manifest.name = L"LAN messages";
    ModuleNetworkEntry in;
    in.dir = 1;
    in.protocol = 6;
    in.port = 8080;
    ModuleNetworkEntry both = in;
    both.dir = 2;
    both.protocol = 17;
    both.port = 47652;
    ModuleNetworkEntry out = in;
    out.dir = 0;
    out.port = 443;
    info.manifest.network = {in, out, both};
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(SetModuleFirewallException(info, true));
    auto rules = Stored();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].protocol, 6);
    EXPECT_EQ(rules[0].localPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{8080, 8080}}));
    EXPECT_EQ(rules[1].protocol, 17);
    for (const auto& r : rules) EXPECT_EQ(r.name, L"Brackmoor - LAN messages");
    ASSERT_TRUE(SetModuleFirewallException(info, false));
    EXPECT_TRUE(Stored().empty());

    info.manifest.network = {out};
    ASSERT_TRUE(SetModuleFirewallException(info, true));
    EXPECT_TRUE(Stored().empty());
}

}  // namespace
