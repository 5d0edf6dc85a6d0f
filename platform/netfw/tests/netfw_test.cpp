// The firewall's policy objects over the machine's rule store: rules added
// and removed through them are the store's, and the firewall's filters follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/machine_fixture.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/win.h"

namespace {

namespace wfp = winsim::wfp;

class NetFw : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        system_ = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system_);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                   reinterpret_cast<void**>(&policy_)),
                  S_OK);
        ASSERT_EQ(policy_->get_Rules(&rules_), S_OK);
    }
    void TearDown() override {
        if (rules_) rules_->Release();
        if (policy_) policy_->Release();
        CoUninitialize();
        MachineTest::TearDown();
    }
    INetFwRule* NewRule(const wchar_t* name, const wchar_t* grouping) {
        INetFwRule* rule = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                   reinterpret_cast<void**>(&rule)),
                  S_OK);
        BSTR n = SysAllocString(name), g = SysAllocString(grouping), p = SysAllocString(L"47652"),
             r = SysAllocString(L"LocalSubnet"), a = SysAllocString(L"C:\\Apps\\server.exe");
        EXPECT_EQ(rule->put_Name(n), S_OK);
        EXPECT_EQ(rule->put_ApplicationName(a), S_OK);
        EXPECT_EQ(rule->put_Protocol(NET_FW_IP_PROTOCOL_UDP), S_OK);
        EXPECT_EQ(rule->put_LocalPorts(p), S_OK);
        EXPECT_EQ(rule->put_RemoteAddresses(r), S_OK);
        EXPECT_EQ(rule->put_Direction(NET_FW_RULE_DIR_IN), S_OK);
        EXPECT_EQ(rule->put_Action(NET_FW_ACTION_ALLOW), S_OK);
        EXPECT_EQ(rule->put_Grouping(g), S_OK);
        EXPECT_EQ(rule->put_Profiles(NET_FW_PROFILE2_ALL), S_OK);
        EXPECT_EQ(rule->put_Enabled(VARIANT_TRUE), S_OK);
        for (BSTR s : {n, g, p, r, a}) SysFreeString(s);
        return rule;
    }
    std::vector<std::pair<std::wstring, std::wstring>> Enumerate() {
        std::vector<std::pair<std::wstring, std::wstring>> out;
        IUnknown* unknown = nullptr;
        EXPECT_EQ(rules_->get__NewEnum(&unknown), S_OK);
        IEnumVARIANT* e = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
        unknown->Release();
        VARIANT v;
        ULONG fetched = 0;
        while (e->Next(1, &v, &fetched) == S_OK && fetched == 1) {
            EXPECT_EQ(v.vt, VT_DISPATCH);
            INetFwRule* rule = nullptr;
            EXPECT_EQ(v.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(&rule)), S_OK);
            BSTR name = nullptr, group = nullptr;
            rule->get_Name(&name);
            rule->get_Grouping(&group);
            out.emplace_back(std::wstring(name, SysStringLen(name)), std::wstring(group, SysStringLen(group)));
            SysFreeString(name);
            SysFreeString(group);
            rule->Release();
            VariantClear(&v);
        }
        e->Release();
        return out;
    }
    static wfp::Connection Inbound(const wchar_t* remote) {
        wfp::Connection c;
        c.inbound = true;
        c.program = L"C:\\Apps\\server.exe";
        c.protocol = 17;
        c.remoteAddress = remote;
        c.remotePort = 50000;
        c.localPort = 47652;
        return c;
    }
    winsim::Identity system_;
    INetFwPolicy2* policy_ = nullptr;
    INetFwRules* rules_ = nullptr;
};

TEST_F(NetFw, AnAddedRuleIsInTheStoreAndAllowsOnlyTheLocalSubnet) {
    PutFile(L"C:\\Apps\\server.exe", "MZ server");
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.20")).permitted);
    INetFwRule* rule = NewRule(L"Brackmoor - LAN messages", L"Brackmoor");
    ASSERT_EQ(rules_->Add(rule), S_OK);
    rule->Release();

    std::vector<wfp::FirewallRule> stored;
    ASSERT_TRUE(wfp::ReadFirewallRules(stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, L"Brackmoor - LAN messages");
    EXPECT_EQ(stored[0].grouping, L"Brackmoor");
    EXPECT_TRUE(stored[0].localSubnet);
    EXPECT_EQ(stored[0].protocol, 17);
    EXPECT_EQ(stored[0].profiles, 0x7FFFFFFFu);
    EXPECT_EQ(stored[0].localPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{47652, 47652}}));

    EXPECT_TRUE(wfp::Classify(Inbound(L"192.168.1.20")).permitted);
    EXPECT_TRUE(wfp::Classify(Inbound(L"fe80::1")).permitted);
    EXPECT_FALSE(wfp::Classify(Inbound(L"198.51.100.7")).permitted);
    wfp::Connection tcp = Inbound(L"192.168.1.20");
    tcp.protocol = 6;
    EXPECT_FALSE(wfp::Classify(tcp).permitted);

    BSTR name = SysAllocString(L"Brackmoor - LAN messages");
    EXPECT_EQ(rules_->Remove(name), S_OK);
    EXPECT_EQ(rules_->Remove(name), S_OK);  // no such rule is no error
    SysFreeString(name);
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.20")).permitted);
}

TEST_F(NetFw, EnumerationRemovalOfOneOfTwoSameNamesAndCounts) {
    for (const wchar_t* group : {L"Brackmoor", L"brackmoor", L"Brackmoor"}) {
        INetFwRule* rule = NewRule(group[0] == L'b' ? L"Other" : L"Same", group);
        ASSERT_EQ(rules_->Add(rule), S_OK);
        rule->Release();
    }
    auto all = Enumerate();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], (std::pair<std::wstring, std::wstring>{L"Other", L"brackmoor"}));
    BSTR same = SysAllocString(L"Same");
    ASSERT_EQ(rules_->Remove(same), S_OK);
    SysFreeString(same);
    LONG count = 0;
    ASSERT_EQ(rules_->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
}

TEST_F(NetFw, RuleValuesAreChecked) {
    INetFwRule* rule = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                               reinterpret_cast<void**>(&rule)),
              S_OK);
    BSTR ports = SysAllocString(L"80");
    EXPECT_EQ(rule->put_LocalPorts(ports), E_INVALIDARG);  // any protocol takes no ports
    EXPECT_EQ(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP), S_OK);
    EXPECT_EQ(rule->put_LocalPorts(ports), S_OK);
    SysFreeString(ports);
    BSTR bad = SysAllocString(L"0-70000");
    EXPECT_EQ(rule->put_LocalPorts(bad), E_INVALIDARG);
    SysFreeString(bad);
    BSTR remote = SysAllocString(L"10.0.0.0/8");
    EXPECT_EQ(rule->put_RemoteAddresses(remote), E_INVALIDARG);
    SysFreeString(remote);
    EXPECT_EQ(rule->put_Direction(NET_FW_RULE_DIR_MAX), E_INVALIDARG);
    VARIANT_BOOL enabled = VARIANT_TRUE;
    ASSERT_EQ(rule->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    EXPECT_EQ(rules_->Add(rule), E_INVALIDARG);  // no name
    rule->Release();
}

// The store keeps no such conditions: a rule takes only the value that
// leaves each out, so nothing set on it is lost when it is added.
TEST_F(NetFw, ConditionsTheStoreDoesNotKeepTakeOnlyTheirDefault) {
    INetFwRule* rule = NewRule(L"Plain", L"");
    struct Text {
        HRESULT (INetFwRule::*put)(BSTR);
        HRESULT (INetFwRule::*get)(BSTR*);
        const wchar_t* fresh;  // what a new rule reports; null for no text
        const wchar_t* accepted;
        const wchar_t* refused;
    };
    const Text texts[] = {
        {&INetFwRule::put_ServiceName, &INetFwRule::get_ServiceName, nullptr, L"", L"Dnscache"},
        {&INetFwRule::put_RemotePorts, &INetFwRule::get_RemotePorts, L"*", L"*", L"53"},
        {&INetFwRule::put_LocalAddresses, &INetFwRule::get_LocalAddresses, L"*", L"*", L"10.0.0.1"},
        {&INetFwRule::put_IcmpTypesAndCodes, &INetFwRule::get_IcmpTypesAndCodes, nullptr, L"", L"8:*"},
        {&INetFwRule::put_InterfaceTypes, &INetFwRule::get_InterfaceTypes, L"All", L"all", L"Wireless"},
    };
    for (const Text& t : texts) {
        BSTR got = nullptr;
        ASSERT_EQ((rule->*t.get)(&got), S_OK);
        if (t.fresh) {
            EXPECT_EQ(std::wstring(got, SysStringLen(got)), t.fresh);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        SysFreeString(got);
        BSTR ok = SysAllocString(t.accepted), refused = SysAllocString(t.refused);
        EXPECT_EQ((rule->*t.put)(ok), S_OK) << t.accepted;
        EXPECT_EQ((rule->*t.put)(refused), E_INVALIDARG) << t.refused;
        SysFreeString(ok);
        SysFreeString(refused);
    }
    VARIANT interfaces;
    ASSERT_EQ(rule->get_Interfaces(&interfaces), S_OK);
    EXPECT_EQ(interfaces.vt, VT_EMPTY);
    EXPECT_EQ(rule->put_Interfaces(interfaces), S_OK);
    interfaces.vt = VT_I4;
    EXPECT_EQ(rule->put_Interfaces(interfaces), E_INVALIDARG);
    VARIANT_BOOL edge = VARIANT_TRUE;
    ASSERT_EQ(rule->get_EdgeTraversal(&edge), S_OK);
    EXPECT_EQ(edge, VARIANT_FALSE);
    EXPECT_EQ(rule->put_EdgeTraversal(VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(rules_->Add(rule), S_OK);
    rule->Release();

    // Automation finds nothing to bind to late.
    UINT infos = 7;
    EXPECT_EQ(policy_->GetTypeInfoCount(&infos), S_OK);
    EXPECT_EQ(infos, 0u);
    EXPECT_EQ(policy_->Invoke(1, IID_IDispatch, 0, 0, nullptr, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(NetFw, RuleGroupsAreTurnedOnAndOffForTheirProfiles) {
    INetFwRule* a = NewRule(L"A", L"Games");
    INetFwRule* b = NewRule(L"B", L"Games");
    ASSERT_EQ(b->put_Profiles(NET_FW_PROFILE2_PUBLIC), S_OK);
    ASSERT_EQ(b->put_Enabled(VARIANT_FALSE), S_OK);
    ASSERT_EQ(rules_->Add(a), S_OK);
    ASSERT_EQ(rules_->Add(b), S_OK);
    a->Release();
    b->Release();
    BSTR games = SysAllocString(L"Games"), none = SysAllocString(L"None");
    VARIANT_BOOL on = VARIANT_FALSE;
    ASSERT_EQ(policy_->IsRuleGroupEnabled(NET_FW_PROFILE2_PRIVATE, games, &on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);  // B is for public networks only
    ASSERT_EQ(policy_->IsRuleGroupEnabled(NET_FW_PROFILE2_ALL, games, &on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);
    ASSERT_EQ(policy_->get_IsRuleGroupCurrentlyEnabled(none, &on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);  // a group without rules

    PutFile(L"C:\\Apps\\server.exe", "MZ server");
    EXPECT_TRUE(wfp::Classify(Inbound(L"192.168.1.20")).permitted);
    ASSERT_EQ(policy_->EnableRuleGroup(NET_FW_PROFILE2_PRIVATE, games, VARIANT_FALSE), S_OK);
    EXPECT_FALSE(wfp::Classify(Inbound(L"192.168.1.20")).permitted);  // the filters follow
    ASSERT_EQ(policy_->EnableRuleGroup(NET_FW_PROFILE2_ALL, games, VARIANT_TRUE), S_OK);
    ASSERT_EQ(policy_->IsRuleGroupEnabled(NET_FW_PROFILE2_ALL, games, &on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    EXPECT_EQ(policy_->EnableRuleGroup(0, games, VARIANT_TRUE), E_INVALIDARG);
    SysFreeString(games);
    SysFreeString(none);
}

TEST_F(NetFw, PolicyStateFollowsTheMachine) {
    LONG current = 0;
    ASSERT_EQ(policy_->get_CurrentProfileTypes(&current), S_OK);
    EXPECT_EQ(current, NET_FW_PROFILE2_PRIVATE);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    ASSERT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    ASSERT_TRUE(wfp::SetFirewallOn(false));
    ASSERT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    EXPECT_EQ(policy_->get_FirewallEnabled(NET_FW_PROFILE2_ALL, &enabled), E_INVALIDARG);  // one profile only
    NET_FW_ACTION inbound = NET_FW_ACTION_ALLOW, outbound = NET_FW_ACTION_BLOCK;
    ASSERT_EQ(policy_->get_DefaultInboundAction(NET_FW_PROFILE2_DOMAIN, &inbound), S_OK);
    ASSERT_EQ(policy_->get_DefaultOutboundAction(NET_FW_PROFILE2_DOMAIN, &outbound), S_OK);
    EXPECT_EQ(inbound, NET_FW_ACTION_BLOCK);
    EXPECT_EQ(outbound, NET_FW_ACTION_ALLOW);
    NET_FW_MODIFY_STATE state = NET_FW_MODIFY_STATE_GP_OVERRIDE;
    ASSERT_EQ(policy_->get_LocalPolicyModifyState(&state), S_OK);
    EXPECT_EQ(state, NET_FW_MODIFY_STATE_OK);
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(false));
    EXPECT_TRUE(FAILED(policy_->get_LocalPolicyModifyState(&state)));
    EXPECT_TRUE(FAILED(policy_->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled)));
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(true));
}

TEST(Com, ApartmentsAndCreation) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    const CLSID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
    CoUninitialize();

    BSTR s = SysAllocString(L"Brackmoor");
    EXPECT_EQ(SysStringLen(s), 9u);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

class NetFwUnavailable : public winsim::MachineTest {};

TEST_F(NetFwUnavailable, ThePolicyCannotBeCreated) {
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(false));
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    void* object = nullptr;
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &object)));
    EXPECT_EQ(object, nullptr);
    ASSERT_TRUE(wfp::SetFirewallPolicyAvailable(true));
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &object), S_OK);
    static_cast<INetFwPolicy2*>(object)->Release();
    CoUninitialize();
}

}  // namespace
