/*
 * Checks the helpers that turn rule data into text for people: protocol and port names, local
 * address lists, application specs, one-line rule summaries, block reasons and blocklist names.
 * Most tests walk a table of inputs with the exact text expected, and print the input when a case
 * fails. The helpers read the chosen language from the global CurrentLanguage, where 0 gives the
 * English texts of the tables. A test that switches it must set it back to 0, or the tests after
 * it would compare against the wrong language.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/machine_fixture.h"
#include "shared/presets.h"
#include "ui/foundation/blocklist_catalog.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"

namespace {

// Used where a result depends on the machine, such as the folders behind %SystemRoot% and
// %SystemDrive%. The language is reset before the base class takes the machine down, even if a
// test left early.
class RuleHelpersTest : public winsim::MachineTest {
protected:
    void TearDown() override {
        CurrentLanguage = 0;
        winsim::MachineTest::TearDown();
    }
};

// Protocol 0 stands for no particular protocol and gives an empty name. A number without a name,
// such as 132, is shown as its digits, so a rule never loses its protocol.
TEST(ProtocolNames, KnownNamesElseTheNumber) {
    struct {
        uint32_t protocol;
        const wchar_t* name;
    } cases[] = {{0, L""},     {1, L"ICMP"},  {2, L"IGMP"}, {6, L"TCP"}, {17, L"UDP"},   {41, L"IPv6"},
                 {47, L"GRE"}, {50, L"ESP"},  {51, L"AH"},  {58, L"ICMPv6"}, {132, L"132"}, {255, L"255"}};
    for (const auto& c : cases) EXPECT_EQ(ProtocolName(c.protocol), c.name) << c.protocol;
}

// A port has a meaning only together with its protocol: 443 is HTTPS over TCP but QUIC over UDP,
// and 67 means DHCP over UDP and nothing over TCP. Protocol 0 still finds port 53. Zero, negative
// and unlisted ports give an empty text.
TEST(DescribePort, WellKnownPortsByProtocol) {
    struct {
        uint32_t protocol;
        int32_t port;
        const wchar_t* text;
    } cases[] = {
        {6, 53, L"Name resolution (DNS)"},       {17, 53, L"Name resolution (DNS)"},
        {0, 53, L"Name resolution (DNS)"},       {17, 67, L"Automatic IP address (DHCP)"},
        {17, 68, L"Automatic IP address (DHCP)"}, {6, 67, L""},
        {6, 80, L"Web (HTTP)"},                  {17, 80, L""},
        {6, 88, L"Windows sign-in (Kerberos)"},  {17, 88, L"Windows sign-in (Kerberos)"},
        {17, 123, L"Time synchronization (NTP)"}, {6, 123, L""},
        {17, 137, L"NetBIOS name service"},      {17, 138, L"NetBIOS datagram service"},
        {6, 139, L"File sharing (NetBIOS session)"}, {17, 389, L"Directory (LDAP)"},
        {6, 443, L"Web (HTTPS)"},                {17, 443, L"Web (HTTP/3 QUIC)"},
        {6, 445, L"Network drives and file sharing (SMB)"}, {17, 445, L""},
        {17, 546, L"Automatic IPv6 address (DHCPv6)"}, {17, 547, L"Automatic IPv6 address (DHCPv6)"},
        {17, 1900, L"Device discovery (SSDP/UPnP)"}, {6, 2049, L"Network drives (NFS)"},
        {17, 3389, L"Remote Desktop (RDP)"},     {17, 3702, L"Network discovery (WS-Discovery)"},
        {17, 5353, L"Local device discovery (mDNS)"}, {17, 5355, L"Local name resolution (LLMNR)"},
        {6, 5355, L""},                          {6, 0, L""}, {6, -443, L""}, {6, 8080, L""},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribePort(c.protocol, c.port), c.text) << c.protocol << "/" << c.port;
}

TEST(IsLocalOnlyList, OneAddressInsideALocalNetwork) {
    struct {
        const wchar_t* text;
        bool local;
    } cases[] = {
        {L"192.168.1.20", true}, {L"10.1.2.3", true},       {L"fe80::1", true},      {L"::1", true},
        {L"127.0.0.1", true},    {L"172.16.0.1", true},     {L"172.31.255.255", true}, {L"fd00::5", true},
        {L"8.8.8.8", false},     {L"172.32.0.1", false},    {L"169.254.1.1", false},  {L"::2", false},
        {L"2001:db8::1", false}, {L"febf::1", true},        {L"fec0::1", false},
        {L"10.0.0.1, 10.0.0.2", false},  // two addresses are not one, even when both are local
        {L"10.0.0.0/8", true},   {L"", false},              {L"$dns", false},         {L"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLocalOnlyList(c.text), c.local) << c.text;
}

TEST(AppPaths, VpnServicesAndServicePaths) {
    EXPECT_EQ(VpnServiceNameForSid(L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615"), L"IKEEXT");
    // The lower-case "s" shows that the SID is compared without regard to case. An unknown or
    // empty SID gives an empty name, not an error.
    EXPECT_EQ(VpnServiceNameForSid(L"s-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314"), L"SstpSvc");
    EXPECT_EQ(VpnServiceNameForSid(L"S-1-5-4"), L"");
    EXPECT_EQ(VpnServiceNameForSid(L""), L"");
    // White space around the name is trimmed, line ends included; an empty name leaves the bare
    // prefix.
    EXPECT_EQ(MakeServiceSpec(L" \tDnscache\r\n"), L"service:Dnscache");
    EXPECT_EQ(MakeServiceSpec(L""), L"service:");
}

// Paths are compared after the variables are expanded and without regard to case, but otherwise
// exactly: the svchost.exe in SysWOW64 and a trailing space both fail. A profile path has to lie
// on the system drive and go on after "Users\".
TEST_F(RuleHelpersTest, SystemSvchostAndUserProfiles) {
    struct {
        const wchar_t* spec;
        bool systemOrSvchost, inProfile;
    } cases[] = {
        {L"System", true, false},
        {L"SYSTEM", true, false},
        {L"%SystemRoot%\\System32\\svchost.exe", true, false},
        {L"c:\\windows\\system32\\SVCHOST.EXE", true, false},
        {L"C:\\Windows\\SysWOW64\\svchost.exe", false, false},
        {L"C:\\Windows\\System32\\svchost.exe ", false, false},
        {L"%SystemDrive%\\Users\\", false, false},  // the folder itself is no program in it
        {L"%SystemDrive%\\Users\\bob\\app.exe", false, true},
        {L"c:\\USERS\\bob\\AppData\\Local\\app.exe", false, true},
        {L"C:\\Users", false, false},
        {L"D:\\Users\\bob\\app.exe", false, false},
        {L"service:Dnscache", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSystemOrSvchost(c.spec), c.systemOrSvchost) << c.spec;
        EXPECT_EQ(IsUserProfilePath(c.spec), c.inProfile) << c.spec;
    }
}

TEST(SpecialAppName, StoreDownloadsAndTranslatedPresetNames) {
    EXPECT_EQ(SpecialAppName(L"Windows downloads for the signed-in user"), L"Microsoft Store and Windows add-ons");
    EXPECT_EQ(SpecialAppName(L"WINDOWS DOWNLOADS FOR THE SIGNED-IN USER"), L"Microsoft Store and Windows add-ons");
    EXPECT_EQ(SpecialAppName(L"My rule"), L"My rule");
    // The lookup still goes by the English name stored in the rule; only the result is translated.
    // A name the user chose comes back unchanged in each language.
    CurrentLanguage = FindLanguage(L"de");
    EXPECT_EQ(SpecialAppName(L"Windows downloads for the signed-in user"), L"Microsoft Store und Windows-Erweiterungen");
    EXPECT_EQ(SpecialAppName(L"NTP (Windows Time)"), L"NTP (Windows-Zeitdienst)");
    EXPECT_EQ(SpecialAppName(L"My rule"), L"My rule");
    // Every predefined rule has its name translated.
    for (const auto& p : BuiltinPresets()) EXPECT_NE(SpecialAppName(p.rule.name), p.rule.name) << p.rule.name.c_str();
    // Only EXPECT_ checks stand above, and they do not leave the test, so this reset is reached
    // even when one of them fails.
    CurrentLanguage = 0;
}

// The remote ports come before the local ones. For the ICMP protocols the two fields carry other
// things: the local one the type and the remote one the code, so "0" and "8" with protocol 1 read
// "ICMP type 8 code 0".
Rule MakeRule(bool allow, int32_t direction, int32_t protocol, const wchar_t* remotePorts, const wchar_t* localPorts,
              const wchar_t* remote, const wchar_t* app, const wchar_t* user) {
    Rule r;
    r.action = allow;
    r.direction = direction;
    r.protocol = protocol;
    r.remote_ports = remotePorts;
    r.local_ports = localPorts;
    r.remote = remote;
    r.app = app;
    r.user = user;
    return r;
}

TEST(RuleSummary, OneLinePerRule) {
    const wchar_t* ikeext = L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615";
    // The parts follow a fixed order: action, direction, protocol with ports, remote addresses,
    // application, user. Direction 0 is outbound, 1 inbound and 2 both. Empty ports, addresses and
    // user leave their part out, but an empty application is spelled out as "all applications".
    // "$dns" is replaced inside a longer list too and in either case, and a list of the local
    // ranges shrinks to "local network only", even with the two multicast addresses added.
    struct {
        Rule rule;
        const wchar_t* summary;
    } cases[] = {
        {MakeRule(false, 0, 6, L"443", L"", L"", L"", L""), L"Blocks \u00B7 Outbound \u00B7 TCP 443 \u00B7 all applications"},
        {MakeRule(true, 1, 0, L"", L"", L"", L"System", L""), L"Allows \u00B7 Inbound \u00B7 any protocol \u00B7 Windows kernel"},
        {MakeRule(true, 2, 0, L"53", L"", L"", L"", L""), L"Allows \u00B7 In + out \u00B7 port 53 \u00B7 all applications"},
        {MakeRule(true, 2, 58, L"", L"135", L"", L"", L""), L"Allows \u00B7 In + out \u00B7 ICMPv6 type 135 \u00B7 all applications"},
        {MakeRule(true, 0, 1, L"0", L"8", L"", L"", L""), L"Allows \u00B7 Outbound \u00B7 ICMP type 8 code 0 \u00B7 all applications"},
        {MakeRule(true, 0, 17, L"", L"68", L"", L"", L""), L"Allows \u00B7 Outbound \u00B7 UDP \u00B7 local port 68 \u00B7 all applications"},
        {MakeRule(true, 0, 17, L"53", L"", L"$dns", L"C:\\Apps\\tool.exe", L""),
         L"Allows \u00B7 Outbound \u00B7 UDP 53 \u00B7 DNS servers of Windows \u00B7 tool.exe"},
        {MakeRule(true, 0, 17, L"53", L"", L"$DNS, 1.1.1.1", L"service:Dnscache", L""),
         L"Allows \u00B7 Outbound \u00B7 UDP 53 \u00B7 DNS servers of Windows, 1.1.1.1 \u00B7 service:Dnscache"},
        {MakeRule(true, 2, 0, L"", L"", kLocalSegmentList, L"System", L""),
         L"Allows \u00B7 In + out \u00B7 any protocol \u00B7 local network only \u00B7 Windows kernel"},
        {MakeRule(true, 2, 17, L"5355", L"", L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fe80::/10, fc00::/7, 224.0.0.252, ff02::1:3",
                  L"%SystemRoot%\\System32\\svchost.exe", L""),
         L"Allows \u00B7 In + out \u00B7 UDP 5355 \u00B7 local network only \u00B7 svchost.exe"},
        {MakeRule(false, 0, 6, L"", L"", L"203.0.113.0/24", L"", L""),
         L"Blocks \u00B7 Outbound \u00B7 TCP \u00B7 203.0.113.0/24 \u00B7 all applications"},
        {MakeRule(true, 0, 6, L"80, 443", L"", L"", L"%SystemRoot%\\System32\\svchost.exe", L"S-1-5-4"),
         L"Allows \u00B7 Outbound \u00B7 TCP 80, 443 \u00B7 svchost.exe \u00B7 only on behalf of the signed-in user"},
        {MakeRule(true, 0, 17, L"500, 4500", L"", L"", L"%SystemRoot%\\System32\\svchost.exe", ikeext),
         L"Allows \u00B7 Outbound \u00B7 UDP 500, 4500 \u00B7 svchost.exe \u00B7 only the Windows service IKEEXT"},
        {MakeRule(true, 0, 47, L"", L"", L"", L"package:Microsoft.App_8wekyb3d8bbwe", L"S-1-5-21-1-2-3-1001"),
         L"Allows \u00B7 Outbound \u00B7 GRE \u00B7 package:Microsoft.App_8wekyb3d8bbwe \u00B7 only for S-1-5-21-1-2-3-1001"},
    };
    for (const auto& c : cases) EXPECT_EQ(RuleSummary(c.rule), c.summary);

    // One rule that touches the translated parts together: action, direction, DNS servers,
    // application and service. The protocol, the port and the service name stay as they are.
    CurrentLanguage = FindLanguage(L"sk");
    EXPECT_EQ(RuleSummary(MakeRule(false, 0, 6, L"443", L"", L"$dns", L"", ikeext)),
              L"Blokuje \u00B7 Odch\u00E1dzaj\u00FAce \u00B7 TCP 443 \u00B7 DNS servery Windowsu \u00B7 v\u0161etky "
              L"aplik\u00E1cie \u00B7 iba slu\u017Eba Windowsu IKEEXT");
    CurrentLanguage = 0;
}

// The reason is compared exactly, so "App" falls through to the default text. With "app" the
// rule's name is ignored. The prefix "Blocklist: " has to match with its case and its colon;
// otherwise the name is shown as that of an ordinary rule, and an empty name gives a general text.
TEST(BlockReasonText, ByReasonAndRule) {
    struct {
        const wchar_t* reason;
        const wchar_t* rule;
        const wchar_t* text;
    } cases[] = {
        {L"app", L"whatever", L"Application blocked"},
        {L"rule", L"Blocklist: Malicious networks (Spamhaus DROP)", L"Dangerous address: Malicious networks (Spamhaus DROP)"},
        {L"rule", L"Blocklist: My own list", L"Dangerous address: My own list"},
        {L"rule", L"Blocklist", L"Rule: Blocklist"},
        {L"rule", L"blocklist: x", L"Rule: blocklist: x"},
        {L"rule", L"Block telemetry", L"Rule: Block telemetry"},
        {L"rule", L"", L"Blocked by a rule"},
        {L"default", L"", L"Not on the allowed list"},
        {L"", L"", L"Not on the allowed list"},
        {L"App", L"", L"Not on the allowed list"},
    };
    for (const auto& c : cases) {
        BlockedEvent e;
        e.reason = c.reason;
        e.rule = c.rule;
        EXPECT_EQ(BlockReasonText(e), c.text) << c.reason << " / " << c.rule;
    }
    CurrentLanguage = FindLanguage(L"fr");
    BlockedEvent e;
    e.reason = L"rule";
    // The event carries the English list name. It is cut from its prefix and translated on its
    // own, and the French text has a no-break space before the colon.
    e.rule = L"Blocklist: Malicious networks (Spamhaus DROP)";
    EXPECT_EQ(BlockReasonText(e), L"Adresse dangereuse\u00A0: R\u00E9seaux malveillants (Spamhaus DROP)");
    CurrentLanguage = 0;
}

TEST(BlocklistCatalog, NamesAListOrShowsItsId) {
    // The exact size is checked, so adding a list to the catalog means changing this number too.
    ASSERT_EQ(BlocklistCatalog().size(), 1u);
    ASSERT_NE(FindBlocklist(L"DROP"), nullptr);
    EXPECT_STREQ(FindBlocklist(L"drop")->name, L"Malicious networks (Spamhaus DROP)");
    // An id the catalog lacks gives null, which callers have to expect; the display name falls
    // back to the id as written, as "my-list" shows below.
    EXPECT_EQ(FindBlocklist(L"custom"), nullptr);
    EXPECT_EQ(BlocklistDisplayName(L"Drop"), L"Malicious networks (Spamhaus DROP)");
    EXPECT_EQ(BlocklistDisplayName(L"my-list"), L"my-list");
    CurrentLanguage = FindLanguage(L"pl");
    EXPECT_EQ(BlocklistDisplayName(L"drop"), L"Z\u0142o\u015Bliwe sieci (Spamhaus DROP)");
    CurrentLanguage = 0;
}

}  // namespace
