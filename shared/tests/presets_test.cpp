#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "shared/paths.h"
#include "shared/presets.h"

namespace {

const std::wstring kSvc = L"%SystemRoot%\\System32\\svchost.exe";
const std::wstring kA = L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fe80::/10, fc00::/7";
const std::wstring kB =
    L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255, fe80::/10, "
    L"fc00::/7, ff00::/8";

const wchar_t* const kDns = L"DNS (Windows DNS Client)";
const wchar_t* const kDhcp = L"DHCP (IPv4 address)";
const wchar_t* const kDhcp6 = L"DHCPv6 (IPv6 address)";
const wchar_t* const kNtp = L"NTP (Windows Time)";
const wchar_t* const kNd = L"IPv6 Neighbor Discovery (ICMPv6)";
const wchar_t* const kSmb = L"Network drives (SMB, local network only)";
const wchar_t* const kLlmnr = L"LLMNR (local name resolution)";
const wchar_t* const kMdns = L"mDNS (local name resolution)";
const wchar_t* const kKernel = L"Windows kernel - local network";
const wchar_t* const kServices = L"Windows services - local network";
const wchar_t* const kDownloads = L"Windows downloads for the signed-in user";
const wchar_t* const kCrl = L"Certificate revocation checks (lsass)";
const wchar_t* const kIke = L"Built-in Windows VPN - IKEv2 and IPsec";
const wchar_t* const kL2tp = L"Built-in Windows VPN - L2TP";
const wchar_t* const kSstp = L"Built-in Windows VPN - SSTP";

TEST(Presets, TheFifteenPredefinedRules) {
    struct Row {
        const wchar_t* name;
        int generation;
        bool on;
        int direction;
        int protocol;
        std::wstring remote, remotePorts, localPorts, app, user;
    };
    const Row rows[] = {
        {kDns, 1, true, 0, 0, L"$dns", L"53", L"", kSvc, L""},
        {kDhcp, 1, true, 2, 17, L"", L"67", L"68", kSvc, L""},
        {kDhcp6, 1, true, 2, 17, L"", L"547", L"546", kSvc, L""},
        {kNtp, 1, true, 0, 17, L"", L"123", L"", kSvc, L""},
        {kNd, 2, true, 2, 58, L"", L"", L"133-136", L"", L""},
        {kSmb, 2, false, 0, 6, kA, L"445", L"", L"System", L""},
        {kLlmnr, 4, false, 2, 17, kA + L", 224.0.0.252, ff02::1:3", L"5355", L"", kSvc, L""},
        {kMdns, 6, false, 2, 17, kA + L", 224.0.0.251, ff02::fb", L"5353", L"", kSvc, L""},
        {kKernel, 4, true, 2, 0, kB, L"", L"", L"System", L""},
        {kServices, 4, true, 2, 0, kB, L"", L"", kSvc, L""},
        {kDownloads, 7, false, 0, 6, L"", L"80, 443", L"", kSvc, L"S-1-5-4"},
        {kCrl, 7, true, 0, 6, L"", L"80", L"", L"%SystemRoot%\\System32\\lsass.exe", L""},
        {kIke, 9, false, 0, 17, L"", L"500, 4500", L"", kSvc,
         L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615"},
        {kL2tp, 9, false, 0, 17, L"", L"1701", L"", L"System", L""},
        {kSstp, 9, false, 0, 6, L"", L"443", L"", kSvc,
         L"S-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314"},
    };
    const std::vector<PresetRule> presets = BuiltinPresets();
    ASSERT_EQ(presets.size(), std::size(rows));
    EXPECT_EQ(kA.size(), 62u);
    for (size_t i = 0; i < presets.size(); ++i) {
        const Row& w = rows[i];
        const PresetRule& p = presets[i];
        SCOPED_TRACE(winsim::Narrow(w.name));
        EXPECT_EQ(p.generation, w.generation);
        EXPECT_EQ(p.defaultOn, w.on);
        Rule expected;
        expected.name = w.name;
        expected.enabled = false;  // stored off; only the default configuration uses the flag
        expected.action = true;
        expected.direction = w.direction;
        expected.protocol = w.protocol;
        expected.remote = w.remote;
        expected.remote_ports = w.remotePorts;
        expected.local_ports = w.localPorts;
        expected.app = w.app;
        expected.user = w.user;
        EXPECT_EQ(p.rule, expected);
    }
}

Rule Named(const wchar_t* name, bool enabled) {
    for (const PresetRule& p : BuiltinPresets()) {
        if (p.rule.name == name) {
            Rule r = p.rule;
            r.enabled = enabled;
            return r;
        }
    }
    Rule r;
    r.name = name;
    r.enabled = enabled;
    return r;
}

using Switches = std::vector<std::pair<std::wstring, bool>>;

Switches SwitchesOf(const Config& c) {
    Switches out;
    for (const Rule& r : c.rules) out.emplace_back(r.name, r.enabled);
    return out;
}

class PresetUpgrade : public winsim::MachineTest {};

TEST_F(PresetUpgrade, EachStartingGenerationEndsWithTheRulesAndSwitchesItsGenerationsBring) {
    struct Case {
        const char* label;
        int from;
        Switches before;
        std::vector<std::wstring> blocklistsBefore;
        Switches after;
        std::vector<std::wstring> blocklistsAfter;
    };
    const Case cases[] = {
        {"generation 0, nothing stored",
         0,
         {},
         {},
         {{kNd, false}, {kSmb, false}, {kLlmnr, false}, {kMdns, false}, {kKernel, false}, {kServices, false},
          {kDownloads, false}, {kCrl, true}, {kIke, false}, {kL2tp, false}, {kSstp, false}},
         {L"drop"}},
        {"generation 1 with its own four rules, one removed by the user",
         1,
         {{kDns, true}, {kDhcp, true}, {kNtp, false}},
         {L"custom"},
         {{kDns, true}, {kDhcp, true}, {kNtp, false}, {kNd, false}, {kSmb, false}, {kLlmnr, false},
          {kMdns, false}, {kKernel, false}, {kServices, false}, {kDownloads, false}, {kCrl, true},
          {kIke, false}, {kL2tp, false}, {kSstp, false}},
         {L"custom", L"drop"}},
        {"generation 5 sharing files: local name resolution comes on",
         5,
         {{kSmb, true}, {kLlmnr, false}},
         {},
         {{kSmb, true}, {kLlmnr, true}, {kMdns, true}, {kDownloads, false}, {kCrl, true}, {kIke, false},
          {kL2tp, false}, {kSstp, false}},
         {L"drop"}},
        {"generation 5 with the kernel rule on",
         5,
         {{kKernel, true}},
         {L"DROP"},
         {{kKernel, true}, {kMdns, true}, {kDownloads, false}, {kCrl, true}, {kIke, false}, {kL2tp, false},
          {kSstp, false}},
         {L"DROP"}},
        {"generation 5 with local network rules off",
         5,
         {{kSmb, false}, {kKernel, false}},
         {},
         {{kSmb, false}, {kKernel, false}, {kMdns, false}, {kDownloads, false}, {kCrl, true}, {kIke, false},
          {kL2tp, false}, {kSstp, false}},
         {L"drop"}},
        {"generation 7: the user's switches of generation 7 stay, the downloads rule goes off",
         7,
         {{kDownloads, true}, {kCrl, false}, {kLlmnr, false}, {kSmb, true}},
         {},
         {{kDownloads, false}, {kCrl, false}, {kLlmnr, false}, {kSmb, true}, {kIke, false}, {kL2tp, false},
          {kSstp, false}},
         {L"drop"}},
        {"generation 8: the blocklists stay as the user left them",
         8,
         {{kDownloads, true}},
         {},
         {{kDownloads, false}, {kIke, false}, {kL2tp, false}, {kSstp, false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Config config;
        config.rules.clear();
        for (const auto& [name, on] : c.before) config.rules.push_back(Named(name.c_str(), on));
        config.blocklists = c.blocklistsBefore;
        config.presets_version = c.from;
        EXPECT_TRUE(UpgradePresets(config));
        EXPECT_EQ(config.presets_version, 9);
        EXPECT_EQ(SwitchesOf(config), c.after);
        EXPECT_EQ(config.blocklists, c.blocklistsAfter);
        // What was added is the predefined rule itself.
        for (const Rule& r : config.rules) {
            Rule expected = Named(r.name.c_str(), r.enabled);
            EXPECT_EQ(r, expected) << winsim::Narrow(r.name);
        }
    }
}

TEST_F(PresetUpgrade, CurrentOrNewerGenerationIsLeftAlone) {
    for (int version : {9, 10, 2147483647}) {
        Config config;
        config.rules.erase(config.rules.begin() + 5, config.rules.end());
        config.blocklists.clear();
        config.rules[0].remote.clear();
        config.presets_version = version;
        const Config before = config;
        EXPECT_FALSE(UpgradePresets(config));
        EXPECT_EQ(config, before);
    }
    Config negative;
    negative.rules.clear();
    negative.presets_version = -3;  // a damaged value counts as very old
    EXPECT_TRUE(UpgradePresets(negative));
    EXPECT_EQ(negative.rules.size(), 11u);
}

TEST_F(PresetUpgrade, OlderDnsAndNetworkDriveRulesAreMended) {
    ASSERT_EQ(ExpandEnv(L"%SystemRoot%"), L"C:\\Windows");
    struct Case {
        const char* label;
        Rule rule;
        std::wstring remote;  // after the upgrade
        std::wstring app;
    };
    auto dns = [](auto change) {
        Rule r;
        r.name = L"dns (windows dns client)";
        r.remote_ports = L"53";
        r.app = L"C:\\Windows\\System32\\SVCHOST.EXE";
        r.protocol = 17;
        r.enabled = false;
        change(r);
        return r;
    };
    auto smb = [](auto change) {
        Rule r;
        r.name = L"Network drives (SMB, local network only)";
        r.protocol = 6;
        r.remote = kA;
        r.remote_ports = L"445";
        change(r);
        return r;
    };
    const std::wstring svcUpper = L"C:\\Windows\\System32\\SVCHOST.EXE";
    const Case cases[] = {
        {"dns rule of any case and spelling of the svchost path", dns([](Rule&) {}), L"$dns", svcUpper},
        {"dns rule with the unexpanded path", dns([](Rule& r) { r.app = kSvc; }), L"$dns", kSvc},
        {"dns rule with a remote", dns([](Rule& r) { r.remote = L"1.1.1.1"; }), L"1.1.1.1", svcUpper},
        {"dns rule on more ports", dns([](Rule& r) { r.remote_ports = L"53, 853"; }), L"", svcUpper},
        {"dns rule of another program", dns([](Rule& r) { r.app = L"C:\\dns.exe"; }), L"", L"C:\\dns.exe"},
        {"dns rule inbound", dns([](Rule& r) { r.direction = 1; }), L"", svcUpper},
        {"dns rule blocking", dns([](Rule& r) { r.action = false; }), L"", svcUpper},
        {"smb rule without a program", smb([](Rule&) {}), kA, L"System"},
        {"smb rule with other spacing", smb([](Rule& r) { r.remote = L"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fe80::/10,fc00::/7"; }),
         L"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fe80::/10,fc00::/7", L""},
        {"smb rule for UDP", smb([](Rule& r) { r.protocol = 17; }), kA, L""},
        {"smb rule with a program", smb([](Rule& r) { r.app = L"C:\\x.exe"; }), kA, L"C:\\x.exe"},
        {"smb rule both ways", smb([](Rule& r) { r.direction = 2; }), kA, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Config config;
        config.rules = {c.rule};
        config.presets_version = 8;
        EXPECT_TRUE(UpgradePresets(config));
        ASSERT_FALSE(config.rules.empty());
        EXPECT_EQ(config.rules[0].remote, c.remote);
        EXPECT_EQ(config.rules[0].app, c.app);
        Rule rest = config.rules[0];
        rest.remote = c.rule.remote;
        rest.app = c.rule.app;
        EXPECT_EQ(rest, c.rule) << "only the mended field may change";
    }
}

TEST_F(PresetUpgrade, AUsersRuleWithThePredefinedNameKeepsItsPlace) {
    Config config;
    Rule own;
    own.name = L"BUILT-IN WINDOWS VPN - L2TP";
    own.action = false;
    own.remote = L"203.0.113.7";
    own.app = L"C:\\mine.exe";
    Rule downloads;
    downloads.name = L"windows downloads for the signed-in user";  // a user's rule of the same name
    downloads.app = L"C:\\fetch.exe";
    config.rules = {own, downloads};
    config.presets_version = 8;
    ASSERT_TRUE(UpgradePresets(config));
    ASSERT_EQ(config.rules.size(), 4u);
    EXPECT_EQ(config.rules[0], own);
    Rule off = downloads;
    off.enabled = false;  // generation 9 switches the rule of this name off, whoever wrote it
    EXPECT_EQ(config.rules[1], off);
    EXPECT_EQ(config.rules[2].name, kIke);
    EXPECT_EQ(config.rules[3].name, kSstp);
}

}  // namespace
