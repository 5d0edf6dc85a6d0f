// Filter building: the exact filters of rules and targets, app ids, the
// warnings of what cannot be expressed, and the precedence of the firewall
// proved by running connections through the simulated engine.
#include "service/engine/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "service/engine/wfp.h"
#include "service/engine/tests/seams/local_system_seam.h"
#include "shared/paths.h"
#include "shared/service_queries.h"
#include "shared/text.h"

namespace {

using winsim::wfp::Connection;
using winsim::wfp::Verdict;

// A well-formed app package SID: the S-1-15-2 prefix followed by seven numbers that each fit in 32
// bits. The same text goes into the filter target and into the simulated connection, so a package
// filter matches only when both carry exactly this value.
const wchar_t kPackageSid[] = L"S-1-15-2-1239072475-3687740317-1842961305-3395936705-4023953123-1525404051-2779347315";

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// Outbound connections are authorized at the connect layers and inbound ones at the receive/accept
// layers, with separate layers for IPv4 and IPv6. A layer outside these four gives "layer?", which
// no expected text contains, so a filter at a wrong layer fails the comparison instead of passing
// unseen.
std::string LayerName(const GUID& layer) {
    if (layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4) return "out4";
    if (layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6) return "out6";
    if (layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) return "in4";
    if (layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) return "in6";
    return "layer?";
}

// WFP holds IPv4 addresses in host byte order, so the top byte is the first part of the address:
// 0x0A000000 becomes 10.0.0.0. Reading the value as network order would print the parts reversed.
std::string V4Text(UINT32 hostOrder) {
    return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 0xFF) + "." +
           std::to_string((hostOrder >> 8) & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

// Formats one end of a range. The type alone decides the form here: 16-bit ends are taken as ports
// and 32-bit ends as IPv4 addresses, so a range of some other 32-bit quantity would also be
// printed as an address.
std::string ScalarText(const FWP_VALUE0& v) {
    if (v.type == FWP_UINT16) return std::to_string(v.uint16);
    if (v.type == FWP_UINT32) return V4Text(v.uint32);
    return "?";
}

// A readable form of one condition, written independently of the builder.
std::string ConditionText(const FWPM_FILTER_CONDITION0& c) {
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    std::string field;
    if (c.fieldKey == FWPM_CONDITION_IP_PROTOCOL)
        field = "proto";
    else if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS)
        field = "remote";
    else if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_PORT)
        field = "rport";
    else if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_PORT)
        field = "lport";
    else if (c.fieldKey == FWPM_CONDITION_ALE_APP_ID)
        field = "app";
    else if (c.fieldKey == FWPM_CONDITION_ALE_USER_ID)
        field = "user";
    else if (c.fieldKey == FWPM_CONDITION_ALE_PACKAGE_ID)
        field = "package";
    else if (c.fieldKey == FWPM_CONDITION_FLAGS)
        field = "flags";
    else
        field = "field?";

    // The spaces belong to the text, giving "proto=6" but "rport in 5000-5010" and "flags all 1".
    // A match type not named here shows up as its number, so a changed operator breaks the
    // expected text.
    std::string op = c.matchType == FWP_MATCH_EQUAL           ? "="
                     : c.matchType == FWP_MATCH_RANGE         ? " in "
                     : c.matchType == FWP_MATCH_FLAGS_ALL_SET ? " all "
                                                              : " m" + std::to_string(c.matchType) + " ";
    std::string value;
    switch (v.type) {
        case FWP_UINT8:
            value = std::to_string(v.uint8);
            break;
        case FWP_UINT16:
            value = std::to_string(v.uint16);
            break;
        case FWP_UINT32:
            value = field == "remote" ? V4Text(v.uint32) : std::to_string(v.uint32);
            break;
        case FWP_RANGE_TYPE:
            value = ScalarText(v.rangeValue->valueLow) + "-" + ScalarText(v.rangeValue->valueHigh);
            break;
        case FWP_V6_ADDR_MASK: {
            wchar_t text[64] = {};
            // The 16 address bytes are already in network order, as InetNtopW wants them. It
            // writes the shortened form, so 2001:db8:: with prefix length 32 reads
            // "2001:db8::/32". The longest plain IPv6 text has 45 characters and fits the buffer
            // with its zero.
            InetNtopW(AF_INET6, v.v6AddrMask->addr, text, 64);
            value = Narrow(text) + "/" + std::to_string(v.v6AddrMask->prefixLength);
            break;
        }
        case FWP_BYTE_BLOB_TYPE: {
            std::u16string units;
            // The app id is a run of bytes holding UTF-16 with the low byte first. The units are
            // put together by hand, so the result does not depend on the width of wchar_t. The
            // bound i + 1 < size leaves out a lone last byte instead of reading past the end.
            for (UINT32 i = 0; i + 1 < v.byteBlob->size; i += 2)
                units.push_back(static_cast<char16_t>(v.byteBlob->data[i] | (v.byteBlob->data[i + 1] << 8)));
            // Drops a single terminating zero, so this text reads the same whether or not the blob
            // had one. The zero itself is checked byte by byte in the app id tests.
            if (!units.empty() && units.back() == 0) units.pop_back();
            value = Narrow(FromUtf16(units));
            break;
        }
        case FWP_SECURITY_DESCRIPTOR_TYPE: {
            LPWSTR sddl = nullptr;
            // Only the owner and the access list are asked for, which gives text such as
            // "O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)": owner O:LS, directly followed by the list D:.
            // The string is allocated by Windows and must be released with LocalFree; after a
            // failed conversion the pointer is still null, which LocalFree accepts.
            ConvertSecurityDescriptorToStringSecurityDescriptorW(
                v.sd->data, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr);
            value = sddl ? Narrow(sddl) : "sd?";
            LocalFree(sddl);
            break;
        }
        case FWP_SID: {
            LPWSTR text = nullptr;
            // As with the descriptor, Windows allocates the string and the caller frees it. The
            // text is copied into value before the release.
            ConvertSidToStringSidW(v.sid, &text);
            value = text ? Narrow(text) : "sid?";
            LocalFree(text);
            break;
        }
        default:
            // An unforeseen value type is printed as its number, so the failure message shows what
            // the builder produced.
            value = "type" + std::to_string(v.type);
    }
    return field + op + value;
}

// "<layer> w<weight> <action> f<flags> <name> [conditions]"
std::string Describe(const FWPM_FILTER0& f) {
    // Flags are printed as a plain number, so a change in any single bit shows in the comparison.
    // A filter without a name is given an empty one, because building a string from a null pointer
    // is undefined. In the expected texts of this file permit filters carry f65 and block filters
    // f73.
    std::string text = LayerName(f.layerKey) + " w" + std::to_string(f.weight.uint8) +
                       (f.action.type == FWP_ACTION_PERMIT  ? " permit"
                        : f.action.type == FWP_ACTION_BLOCK ? " block"
                                                            : " action?") +
                       " f" + std::to_string(f.flags) + " " + Narrow(f.displayData.name ? f.displayData.name : L"");
    text += " [";
    // Conditions are listed in the order the builder stored them, so the expected texts fix that
    // order too, although WFP does not depend on it when matching.
    for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
        if (i) text += ", ";
        text += ConditionText(f.filterCondition[i]);
    }
    return text + "]";
}

// Empties whatever a default Config may bring along and turns loopback off, so that the filters
// beyond the base set come from what the test itself adds.
Config Bare() {
    Config config;
    config.rules.clear();
    config.apps.clear();
    config.modules.clear();
    config.blocklists.clear();
    config.allow_loopback = false;
    return config;
}

// Empty text for the remote, the ports, the program or the user means that the rule sets no
// condition on it. The enabled flag is not a parameter and keeps its default; the disabled case
// below clears it by hand.
Rule MakeRule(const std::wstring& name, bool allow, int32_t direction, int32_t protocol, const std::wstring& remote,
              const std::wstring& remotePorts = L"", const std::wstring& localPorts = L"",
              const std::wstring& app = L"", const std::wstring& user = L"") {
    Rule rule;
    rule.name = name;
    rule.action = allow;
    rule.direction = direction;
    rule.protocol = protocol;
    rule.remote = remote;
    rule.remote_ports = remotePorts;
    rule.local_ports = localPorts;
    rule.app = app;
    rule.user = user;
    return rule;
}

// Builds a target for a program path. Service and package targets start from this too, and then
// set their SID and label, which take the place of the file name in the names of the filters.
FilterTarget App(const std::wstring& path, bool allow, bool inbound = false, bool integrity = false) {
    FilterTarget t;
    t.path = path;
    t.allow = allow;
    t.inbound = inbound;
    t.integrity = integrity;
    return t;
}

// Opens a filter engine before each test and closes it afterwards. Tests call Replace to install a
// configuration and then look at the result in three ways: OwnFilters lists what the engine holds,
// engine_.filters maps filter ids to their meaning, and Run sends a connection through. Replace
// may be called repeatedly in one test, and each successful call supersedes the filters of the one
// before.
class FilterBuilding : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        // The identity is switched to the system account, and the data folder created, before
        // OpenEngine runs. A failure to open ends the setup with the error text, since no test
        // here can do without the engine.
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        ForgetLocalSystemForTesting();
        CreateDirectoryW(DataDir().c_str(), nullptr);
        std::wstring error;
        ASSERT_TRUE(OpenEngine(engine_, error)) << Narrow(error);
    }
    void TearDown() override {
        // The engine is closed while the simulated machine still exists, so before the base class
        // tears down. Clearing the faults keeps a simulated failure from reaching the next test.
        CloseEngine(engine_);
        winsim::wfp::ClearFaults();
        ForgetLocalSystemForTesting();
        MachineTest::TearDown();
    }

    bool Replace(const Config& config, const std::vector<FilterTarget>& targets) {
        // Cleared on each call so that a loop over several cases sees only the warnings of the
        // current build. The result is both checked here, with the error text, and returned, so
        // that callers can stop with ASSERT_TRUE instead of examining filters of an earlier build.
        warnings_.clear();
        std::wstring error;
        bool ok = ReplaceFilters(engine_, config, targets, warnings_, error);
        EXPECT_TRUE(ok) << Narrow(error);
        return ok;
    }

    // Descriptions of the own filters, in the order they were added, leaving
    // out the ones whose name starts with any of `skip`.
    std::vector<std::string> OwnFilters(const std::vector<std::string>& skip = {}) {
        // The filter structures hold raw pointers to names and conditions, and this list keeps
        // that memory alive. It must therefore outlive the loop; Describe copies everything into
        // strings before it goes.
        std::vector<std::shared_ptr<void>> keep;
        std::vector<std::string> out;
        for (const FWPM_FILTER0& f : winsim::wfp::testing::EnumerateFilters(engine_.handle, keep)) {
            // Filters of other sublayers are not the product's own and would make the exact lists
            // depend on what else is on the machine.
            if (f.subLayerKey != kWfpSublayerKey) continue;
            const std::string name = Narrow(f.displayData.name);
            bool skipped = false;
            // rfind with position 0 can only match at the start, which makes it a prefix test:
            // "Brackmoor - Block all" covers both the outbound and the inbound filter of that
            // name.
            for (const std::string& s : skip) skipped |= name.rfind(s, 0) == 0;
            if (!skipped) out.push_back(Describe(f));
        }
        return out;
    }

    Verdict Run(Connection c) {
        Verdict v = winsim::wfp::Classify(c);
        // A failed classification must not pass for a blocked connection, so the error is checked
        // before callers look at the verdict.
        EXPECT_EQ(v.error, 0u);
        return v;
    }

    WfpEngine engine_;
    std::vector<std::wstring> warnings_;
};

// Name prefixes of the filters present in every build, for tests that care only about what is
// added. They hide by name alone: a blocked program called all.exe would get the name "Brackmoor -
// Block all.exe" and vanish from the list as well.
const std::vector<std::string> kBase = {"Brackmoor - Block all", "Brackmoor - Block service"};

// Works out the expected device path apart from the code under test: the drive's first two
// characters are replaced by its device name and the whole is put in lower case. The path must
// begin with a drive letter, which is why expected values for network shares are spelled out in
// full.
std::string DevicePath(const std::wstring& path) {
    wchar_t device[1024] = {};
    EXPECT_NE(QueryDosDeviceW(path.substr(0, 2).c_str(), device, 1024), 0u);
    return Narrow(ToLower(std::wstring(device) + path.substr(2)));
}

TEST_F(FilterBuilding, BaseFiltersAreBlockAllPerServiceBlocksAndLoopback) {
    std::vector<SvchostService> services = SvchostServices();
    ASSERT_FALSE(services.empty());
    for (const ServiceInfo& info : EnumServicesSorted()) {
        // Derives from the plain service list which services should get their own block. SID type
        // 0 means that Windows puts no service SID into the process token, so a filter on that SID
        // could never match. Comparing hosted with listed catches missing services as well as
        // surplus ones.
        const bool hosted = !info.programPath.empty() && !info.sid.empty() && info.sidType != 0 &&
                            EqualsNoCase(FileNameOf(info.programPath), L"svchost.exe");
        const bool listed =
            std::find(services.begin(), services.end(), SvchostService{info.name, info.sid}) != services.end();
        EXPECT_EQ(hosted, listed) << Narrow(info.name);
    }

    const std::string svchost = DevicePath(ExpandEnv(L"%SystemRoot%\\System32\\svchost.exe"));
    // Loopback is switched on in the second round on the same engine. Since the whole list is
    // compared, this also shows that the second build replaces the filters of the first and does
    // not add to them.
    for (bool loopback : {false, true}) {
        Config config = Bare();
        config.allow_loopback = loopback;
        ASSERT_TRUE(Replace(config, {}));
        std::vector<std::string> expected = {
            "out4 w0 block f73 Brackmoor - Block all outbound []",
            "out6 w0 block f73 Brackmoor - Block all outbound []",
            "in4 w0 block f73 Brackmoor - Block all inbound []",
            "in6 w0 block f73 Brackmoor - Block all inbound []",
        };
        // Service blocks are outbound only, one per IP version, and carry weight 1, just above the
        // general block at 0. A blocked service is thereby reported under its own name, while an
        // allow filter at 10 or 11 still wins over it.
        for (const SvchostService& s : services)
            for (const char* layer : {"out4", "out6"})
                expected.push_back(std::string(layer) + " w1 block f73 Brackmoor - Block service " + Narrow(s.name) +
                                   " [app=" + svchost + ", user=O:LSD:(A;;CC;;;" + Narrow(s.sid) + ")]");
        if (loopback)
            for (const char* layer : {"out4", "out6", "in4", "in6"})
                expected.push_back(std::string(layer) + " w14 permit f65 Brackmoor - Loopback [flags all 1]");
        EXPECT_EQ(OwnFilters(), expected) << "loopback " << loopback;
        EXPECT_TRUE(warnings_.empty());
    }
}

TEST_F(FilterBuilding, SvchostServicesAreReadAtMostEveryTenMinutes) {
    // The cache lives for the whole process; an earlier test may have filled
    // it moments ago on its own machine. Ten minutes on, a second read is
    // surely a fresh one, and from then on time moves only when told to.
    winsim::FreezeClock(true);
    winsim::AdvanceClock(600000);
    SvchostServices();
    winsim::AdvanceClock(600000);
    const std::vector<SvchostService> before = SvchostServices();
    // Adds a service that meets the conditions of the list: it is hosted by svchost.exe and has a
    // SID type other than none. It is created after the first read, so its absence or presence
    // shows whether the list came from the cache.
    ASSERT_EQ(winsim::wfp::testing::RunWinsim({"service", "BmTestSvc", "--path",
                                                "%SystemRoot%\\system32\\svchost.exe -k BmTest", "--type",
                                                "share", "--sidtype", "unrestricted"}),
              0);
    const SvchostService added{L"BmTestSvc", ServiceSid(L"BmTestSvc")};
    ASSERT_FALSE(added.sid.empty());

    // One millisecond short of ten minutes the old list must still be returned; one more
    // millisecond makes 600000 and must bring a fresh read. This also shows that reading from the
    // cache does not extend its life, or the second read would still give the old list.
    winsim::AdvanceClock(599999);
    EXPECT_EQ(SvchostServices(), before);
    winsim::AdvanceClock(1);
    std::vector<SvchostService> after = SvchostServices();
    // Exactly one entry more: the fresh read replaces the cached list and does not append to it.
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_NE(std::find(after.begin(), after.end(), added), after.end());
}

TEST_F(FilterBuilding, RulesBecomeOneFilterPerDirectionAndIpVersion) {
    PutFile(L"C:\\Apps\\tool.exe", "x");
    const std::string tool = DevicePath(L"C:\\Apps\\tool.exe");
    const std::string userSid = "S-1-5-21-1-2-3-1001";
    struct Case {
        const char* what;
        Rule rule;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two networks, TCP, both directions",
         MakeRule(L"nets", true, kDirectionBoth, 6, L"10.0.0.0/8, 2001:db8::/32"),
         {"out4 w11 permit f65 Brackmoor - Rule: nets [proto=6, remote in 10.0.0.0-10.255.255.255]",
          "out6 w11 permit f65 Brackmoor - Rule: nets [proto=6, remote=2001:db8::/32]",
          "in4 w11 permit f65 Brackmoor - Rule: nets [proto=6, remote in 10.0.0.0-10.255.255.255]",
          "in6 w11 permit f65 Brackmoor - Rule: nets [proto=6, remote=2001:db8::/32]"}},
        {"only IPv4 addresses: no IPv6 filter; alternatives in one filter",
         MakeRule(L"v4", false, kDirectionOut, 17, L"192.0.2.7, 198.51.100.1-198.51.100.9", L"53, 5000-5010", L"1024"),
         {"out4 w13 block f73 Brackmoor - Rule: v4 [proto=17, remote=192.0.2.7, "
          "remote in 198.51.100.1-198.51.100.9, rport=53, rport in 5000-5010, lport=1024]"}},
        {"ICMP has no IPv6 filter",
         MakeRule(L"ping", true, kDirectionIn, 1, L""),
         {"in4 w11 permit f65 Brackmoor - Rule: ping [proto=1]"}},
        {"ICMPv6 has no IPv4 filter",
         MakeRule(L"ping6", true, kDirectionOut, 58, L""),
         {"out6 w11 permit f65 Brackmoor - Rule: ping6 [proto=58]"}},
        {"any protocol and address, with program and user",
         MakeRule(L"app", true, kDirectionOut, 0, L"", L"", L"", L"C:\\Apps\\tool.exe", FromUtf8(userSid)),
         {"out4 w11 permit f65 Brackmoor - Rule: app [app=" + tool + ", user=O:LSD:(A;;CC;;;" + userSid + ")]",
          "out6 w11 permit f65 Brackmoor - Rule: app [app=" + tool + ", user=O:LSD:(A;;CC;;;" + userSid + ")]"}},
        {"a disabled rule adds nothing",
         [] {
             Rule r = MakeRule(L"off", true, kDirectionBoth, 6, L"");
             r.enabled = false;
             return r;
         }(),
         {}},
    };
    for (const Case& c : cases) {
        Config config = Bare();
        config.rules = {c.rule};
        ASSERT_TRUE(Replace(config, {}));
        // The base filters are left out here, so the empty list expected for a disabled rule means
        // that it added nothing.
        EXPECT_EQ(OwnFilters(kBase), c.expected) << c.what;
        EXPECT_TRUE(warnings_.empty()) << c.what;
    }
}

TEST_F(FilterBuilding, TargetsBecomeApplicationServiceAndPackageFilters) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    const std::string a = DevicePath(L"C:\\Apps\\a.exe");
    const std::wstring svchost = ExpandEnv(L"%SystemRoot%\\System32\\svchost.exe");
    const std::string svchostId = DevicePath(svchost);
    const std::wstring dnsSid = ServiceSid(L"Dnscache");
    ASSERT_FALSE(dnsSid.empty());

    // Many services share the program svchost.exe, so the path alone would allow all of them. The
    // service SID narrows the filter to one, and the label gives it a name that tells it apart.
    FilterTarget service = App(svchost, true);
    service.service_sid = dnsSid;
    service.label = L"service DNS Client";
    // The path of a package target is a made-up name and no file, so the filter must rest on the
    // package SID alone, without an app condition.
    FilterTarget package = App(L"package:contoso.app", true, true);
    package.package_sid = kPackageSid;
    package.label = L"app package contoso.app";

    struct Case {
        const char* what;
        FilterTarget target;
        std::vector<std::string> expected;
    };
    const std::string appCond = " [app=" + a + "]";
    // The inbound flag matters only for allowed targets: blocked ones get all four layers even
    // with the flag off. The weights set the ranking, 10 for an allowed application, 12 for a
    // blocked one and 15 for an integrity block, which is above the loopback permit at 14.
    const Case cases[] = {
        {"allowed, outbound only",
         App(L"C:\\Apps\\a.exe", true),
         {"out4 w10 permit f65 Brackmoor - Allow a.exe" + appCond,
          "out6 w10 permit f65 Brackmoor - Allow a.exe" + appCond}},
        {"allowed with inbound",
         App(L"C:\\Apps\\a.exe", true, true),
         {"out4 w10 permit f65 Brackmoor - Allow a.exe" + appCond,
          "out6 w10 permit f65 Brackmoor - Allow a.exe" + appCond,
          "in4 w10 permit f65 Brackmoor - Allow a.exe" + appCond,
          "in6 w10 permit f65 Brackmoor - Allow a.exe" + appCond}},
        {"blocked: both directions",
         App(L"C:\\Apps\\a.exe", false),
         {"out4 w12 block f73 Brackmoor - Block a.exe" + appCond,
          "out6 w12 block f73 Brackmoor - Block a.exe" + appCond, "in4 w12 block f73 Brackmoor - Block a.exe" + appCond,
          "in6 w12 block f73 Brackmoor - Block a.exe" + appCond}},
        {"integrity block",
         App(L"C:\\Apps\\a.exe", false, false, true),
         {"out4 w15 block f73 Brackmoor - Integrity block a.exe" + appCond,
          "out6 w15 block f73 Brackmoor - Integrity block a.exe" + appCond,
          "in4 w15 block f73 Brackmoor - Integrity block a.exe" + appCond,
          "in6 w15 block f73 Brackmoor - Integrity block a.exe" + appCond}},
        {"service: program and service SID",
         service,
         {"out4 w10 permit f65 Brackmoor - Allow service DNS Client [app=" + svchostId + ", user=O:LSD:(A;;CC;;;" +
              Narrow(dnsSid) + ")]",
          "out6 w10 permit f65 Brackmoor - Allow service DNS Client [app=" + svchostId + ", user=O:LSD:(A;;CC;;;" +
              Narrow(dnsSid) + ")]"}},
        {"app package: package SID, no program",
         package,
         {"out4 w10 permit f65 Brackmoor - Allow app package contoso.app [package=" + Narrow(kPackageSid) + "]",
          "out6 w10 permit f65 Brackmoor - Allow app package contoso.app [package=" + Narrow(kPackageSid) + "]",
          "in4 w10 permit f65 Brackmoor - Allow app package contoso.app [package=" + Narrow(kPackageSid) + "]",
          "in6 w10 permit f65 Brackmoor - Allow app package contoso.app [package=" + Narrow(kPackageSid) + "]"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Replace(Bare(), {c.target}));
        EXPECT_EQ(OwnFilters(kBase), c.expected) << c.what;
        EXPECT_TRUE(warnings_.empty()) << c.what;
    }

    // The filter map tells the net events what each filter stands for.
    ASSERT_TRUE(Replace(Bare(), {App(L"C:\\Apps\\a.exe", true), service}));
    std::vector<FilterInfo> infos;
    // Base filters are in the same map, so only those of the application kind are collected. Each
    // of the two targets counts twice, for IPv4 and IPv6 outbound. A program is recorded by its
    // path, a service by its label, since its path would name only svchost.exe.
    for (const auto& [id, info] : engine_.filters)
        if (info.kind == kFilterKindApp) infos.push_back(info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), FilterInfo{kFilterOutbound, kFilterKindApp, L"C:\\Apps\\a.exe"}),
              2);
    EXPECT_EQ(
        std::count(infos.begin(), infos.end(), FilterInfo{kFilterOutbound, kFilterKindApp, L"service DNS Client"}), 2);
}

TEST_F(FilterBuilding, WhatCannotBeExpressedIsSkippedWithItsWarning) {
    Config config = Bare();
    // Three rules that cannot be built stand before a good one: 300 does not fit into one part of
    // an address, 70000 is above the highest port 65535, and tool.exe names no folder. The good
    // rule must still get its filter.
    config.rules = {
        MakeRule(L"bad address", true, kDirectionOut, 6, L"10.0.0.300"),
        MakeRule(L"bad port", true, kDirectionOut, 6, L"", L"70000"),
        MakeRule(L"relative program", true, kDirectionOut, 6, L"", L"", L"", L"tool.exe"),
        MakeRule(L"good", true, kDirectionOut, 6, L"192.0.2.1"),
    };
    FilterTarget badPackage = App(L"package:x", true);
    badPackage.package_sid = L"S-1-15-2-junk";
    badPackage.label = L"app package x";
    FilterTarget badService = App(L"C:\\Windows\\System32\\svchost.exe", true);
    // This text would close the access entry and open a second one. Put unchecked into
    // "O:LSD:(A;;CC;;;" + SID + ")", it would give a valid descriptor that also admits WD, which
    // is everyone, so the allow filter would hold for every service in svchost.exe. The SID must
    // be validated before the descriptor is built.
    badService.service_sid = L"S-1-5-80-1)(A;;CC;;;WD";
    badService.label = L"service Evil";
    ASSERT_TRUE(Replace(config, {App(L"relative.exe", true), badPackage, badService}));
    // The order is part of the check: rules come first in the order of the configuration, then
    // targets in the order given. A skipped entry adds its warning without making the build fail,
    // which Replace has already confirmed.
    EXPECT_EQ(warnings_, (std::vector<std::wstring>{
                             L"Rule 'bad address' skipped: invalid IP address: 10.0.0.300",
                             L"Rule 'bad port' skipped: invalid port or port range: 70000",
                             L"Rule 'relative program' skipped: cannot resolve application tool.exe",
                             L"Cannot resolve application path: relative.exe",
                             L"App package rule skipped (invalid package SID): app package x",
                             L"Service rule skipped (invalid service SID): service Evil",
                         }));
    EXPECT_EQ(OwnFilters(kBase),
              (std::vector<std::string>{"out4 w11 permit f65 Brackmoor - Rule: good [proto=6, remote=192.0.2.1]"}));
}

// However large an accepted configuration, one build adds a bounded number of
// filters: allow filters over the limit are left out (fail closed), and a
// build that would need more block filters fails as a whole.
TEST_F(FilterBuilding, FilterCountsAreBounded) {
    Config config = Bare();
    std::vector<FilterTarget> allowed;
    // Each allowed program needs two filters, so with a limit of 20000 this makes 10001 programs
    // and a need of 20002. The programs a0 to a9999 fill the limit exactly, and a10000 is the
    // first left out, as the warning says.
    for (size_t i = 0; i < kMaxPermitFilters / 2 + 1; ++i)
        allowed.push_back(App(L"C:\\Apps\\a" + std::to_wstring(i) + L".exe", true));
    ASSERT_TRUE(Replace(config, allowed));
    size_t permits = 0;
    for (const auto& [id, info] : engine_.filters) permits += info.kind == kFilterKindApp;
    EXPECT_EQ(permits, kMaxPermitFilters);
    EXPECT_EQ(warnings_, std::vector<std::wstring>{L"Allow filter limit of 20000 reached: 'Allow a10000.exe' and the "
                                                   L"allow rules and allowed applications after it get no filters, so "
                                                   L"they stay blocked"});
    const size_t inForce = engine_.filters.size();

    std::vector<FilterTarget> blocked;
    // Each blocked program needs four filters, so 5000 of them come to exactly 20000. The build
    // still fails, because the block filters of the base set count towards the same limit.
    for (size_t i = 0; i < kMaxBlockFilters / 4; ++i)
        blocked.push_back(App(L"C:\\Apps\\b" + std::to_wstring(i) + L".exe", false));
    // Calls ReplaceFilters directly, since the helper Replace would report the expected failure as
    // a test error.
    std::vector<std::wstring> warnings;
    std::wstring error;
    EXPECT_FALSE(ReplaceFilters(engine_, config, blocked, warnings, error));
    EXPECT_EQ(error, L"too many block filters: the block rules and blocked applications need more than 20000");
    // The filters in force stay as they were.
    EXPECT_EQ(engine_.filters.size(), inForce);
    // Compares the engine itself with the map: neither may have changed after the failed build,
    // and both must hold the same number of filters.
    EXPECT_EQ(OwnFilters().size(), inForce);
}

TEST_F(FilterBuilding, AppIdsAreDevicePathsAlsoForMissingFiles) {
    PutFile(L"C:\\Program Files\\Present\\P.exe", "p");
    struct Case {
        std::wstring path;
        bool ok;
        std::string expected;  // the UTF-16 text without its terminating zero
    };
    // System is a name and not a path, so it is kept without a device and always in this spelling.
    // Drive paths become lower-case device paths and shares go under \device\mup, whether or not
    // the file exists. Paths that depend on a current folder are refused, because the filter would
    // then stand for a different program depending on where it was built.
    const Case cases[] = {
        {L"System", true, "System"},
        {L"system", true, "System"},
        {L"%ProgramFiles%\\Present\\P.exe", true, DevicePath(L"C:\\Program Files\\Present\\P.exe")},
        {L"C:\\Tools\\X.exe", true, DevicePath(L"C:\\Tools\\X.exe")},
        {L"\\\\Server\\Share\\Missing.exe", true, "\\device\\mup\\server\\share\\missing.exe"},
        {L"X.exe", false, ""},
        {L"", false, ""},
        // A missing file is named as Windows will resolve it once it exists.
        {L"C:\\nothere\\..\\c.exe", true, DevicePath(L"C:\\c.exe")},
        {L"C:/Tools/./sub/../Y.exe", true, DevicePath(L"C:\\Tools\\Y.exe")},
        {L"C:\\Program Files\\Gone\\..\\Present\\P.exe", true,
         DevicePath(L"C:\\Program Files\\Present\\P.exe")},
        {L"\\\\?\\C:\\New\\n.exe", true, DevicePath(L"C:\\New\\n.exe")},
        {L"\\\\?\\UNC\\Server\\Share\\m.exe", true, "\\device\\mup\\server\\share\\m.exe"},
        // Relative to whatever folder drive C: is in at the moment: nothing fixed.
        {L"C:b.exe", false, ""},
        {L"C:", false, ""},
        {L"%BM_HUGE%%BM_HUGE%\\x.exe", false, ""},
    };
    // A single variable of 20000 characters is allowed, but the path uses it twice. The expanded
    // text of over 40000 characters exceeds the 32767 that a Windows path can have, so it has to
    // be refused and not cut short.
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_HUGE", std::wstring(20000, L'x').c_str()));
    for (const Case& c : cases) {
        std::vector<UINT8> id;
        ASSERT_EQ(AppIdFromPath(c.path, id), c.ok) << Narrow(c.path);
        if (!c.ok) continue;
        std::u16string units = ToUtf16(FromUtf8(c.expected));
        std::vector<UINT8> expected;
        for (char16_t u : units) {
            // Low byte first, the order in which Windows stores UTF-16 in memory. The two zero
            // bytes added after the loop are one terminating unit and count towards the length of
            // the id.
            expected.push_back(static_cast<UINT8>(u & 0xFF));
            expected.push_back(static_cast<UINT8>(u >> 8));
        }
        expected.push_back(0);
        expected.push_back(0);
        EXPECT_EQ(id, expected) << Narrow(c.path);
    }
    // The hand-built form of a missing file is what the engine reports once it exists.
    std::vector<UINT8> before, after;
    ASSERT_TRUE(AppIdFromPath(L"C:\\Tools\\Later.exe", before));
    PutFile(L"C:\\Tools\\Later.exe", "l");
    ASSERT_TRUE(AppIdFromPath(L"C:\\Tools\\Later.exe", after));
    // A rule may be set up before its program is installed. If the id changed once the file
    // appeared, the filter already in place would no longer match it.
    EXPECT_EQ(before, after);
    // Guards the helper itself: were DevicePath to return something other than a volume path, the
    // comparisons above would be made against a wrong expectation.
    EXPECT_EQ(DevicePath(L"C:\\Tools\\X.exe").rfind("\\device\\harddiskvolume", 0), 0u);
}

// App id bytes are written in place: the same units as ToUtf16 gives, with
// the terminating zero, also for characters past 16 bits and past Unicode
// (which a 32-bit wchar_t can hold).
TEST(AppIdBytes, AreTheUtf16UnitsWithTheirTerminatingZero) {
    std::vector<std::wstring> texts = {L"", L"a", L"\\device\\harddiskvolume1\\x.exe", L"\u00e9\u4e2d\uffff"};
    // Only a wchar_t wider than 16 bits can hold these characters in one element. 0x1F600 has to
    // be split into the units D83D and DE00, so its bytes are 3D D8 00 DE. For 0x110000, which
    // lies beyond Unicode, the test only demands the same outcome as ToUtf16.
    if constexpr (sizeof(wchar_t) > 2) {
        texts.push_back(std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"x" +
                        std::wstring(1, static_cast<wchar_t>(0x10FFFF)));
        texts.push_back(L"a" + std::wstring(1, static_cast<wchar_t>(0x110000)) + L"b");
    }
    // The first text is empty and needs two bytes, so a buffer that was not shrunk would show a
    // leftover third one. The same buffer then serves all the texts and must be replaced each
    // time, not appended to.
    std::vector<UINT8> bytes(3, 0xAA);  // a buffer holding something already
    for (const std::wstring& text : texts) {
        std::vector<UINT8> expected;
        for (char16_t unit : ToUtf16(text)) {
            expected.push_back(static_cast<UINT8>(unit & 0xFF));
            expected.push_back(static_cast<UINT8>(unit >> 8));
        }
        expected.push_back(0);
        expected.push_back(0);
        Utf16Bytes(text, bytes);
        EXPECT_EQ(bytes, expected) << text.size();
    }
}

// The precedence of the firewall, shown by what the engine lets through.
TEST_F(FilterBuilding, PrecedenceDecidesWhatGetsThrough) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    PutFile(L"C:\\Apps\\b.exe", "b");
    const std::wstring svchost = ExpandEnv(L"%SystemRoot%\\System32\\svchost.exe");
    // An outbound TCP connection to port 443 unless told otherwise. The two helpers after it start
    // from this one and change only what makes a connection inbound or local.
    auto out = [](const std::wstring& program, const std::wstring& remote, UINT16 port = 443, UINT8 protocol = 6) {
        Connection c;
        c.program = program;
        c.remoteAddress = remote;
        c.remotePort = port;
        c.protocol = protocol;
        return c;
    };
    auto in = [&](const std::wstring& program, const std::wstring& remote, UINT16 localPort = 8080) {
        // For an inbound connection the remote port is merely the caller's own, here 40000, while
        // the local port is the one being reached.
        Connection c = out(program, remote, 40000);
        c.inbound = true;
        c.localPort = localPort;
        return c;
    };
    auto loop = [&](const std::wstring& program) {
        Connection c = out(program, L"127.0.0.1", 8080);
        // The simulated connection states loopback separately from its address, so it is set here
        // along with 127.0.0.1. The loopback filter tests the flag, whereas the "no local" rule
        // tests the address.
        c.loopback = true;
        return c;
    };
    FilterTarget dns = App(svchost, true);
    dns.service_sid = ServiceSid(L"Dnscache");
    dns.label = L"service DNS Client";
    FilterTarget package = App(L"package:contoso.app", true);
    package.package_sid = kPackageSid;
    package.label = L"app package contoso.app";
    // Uses the same program and address as the last probe of the services and packages case, which
    // is blocked. Only the package SID differs, so the permit can come from nothing else.
    Connection packaged = out(L"C:\\Apps\\b.exe", L"203.0.113.9");
    packaged.packageSid = kPackageSid;
    Connection dnsQuery = out(svchost, L"192.0.2.53", 53, 17);
    // The service SID is among the groups of the process token, and the user condition of the
    // filter is checked against it. The DNS and time queries both come from svchost.exe over UDP,
    // and this group is what separates them.
    dnsQuery.groups = {ServiceSid(L"Dnscache")};
    Connection timeQuery = out(svchost, L"192.0.2.123", 123, 17);
    timeQuery.groups = {ServiceSid(L"W32Time")};

    struct Probe {
        Connection connection;
        bool permitted;
        std::wstring filter;
    };
    struct Case {
        const char* what;
        bool loopback;
        std::vector<Rule> rules;
        std::vector<FilterTarget> targets;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"nothing allowed means blocked, in and out",
         false,
         {},
         {},
         {{out(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Block all outbound"},
          {out(L"C:\\Apps\\a.exe", L"2001:db8::5"), false, L"Brackmoor - Block all outbound"},
          {in(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Block all inbound"},
          {in(L"C:\\Apps\\a.exe", L"2001:db8::5"), false, L"Brackmoor - Block all inbound"},
          {timeQuery, false, L"Brackmoor - Block service W32Time"}}},
        {"an allowed application gets out, not in",
         false,
         {},
         {App(L"C:\\Apps\\a.exe", true)},
         {{out(L"C:\\Apps\\a.exe", L"203.0.113.5"), true, L"Brackmoor - Allow a.exe"},
          {out(L"C:\\Apps\\a.exe", L"2001:db8::5"), true, L"Brackmoor - Allow a.exe"},
          {in(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Block all inbound"},
          {out(L"C:\\Apps\\b.exe", L"203.0.113.5"), false, L"Brackmoor - Block all outbound"}}},
        {"a block rule beats an allowed application",
         false,
         {MakeRule(L"bad net", false, kDirectionBoth, 0, L"203.0.113.0/24")},
         {App(L"C:\\Apps\\a.exe", true, true)},
         {{out(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Rule: bad net"},
          {in(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Rule: bad net"},
          {out(L"C:\\Apps\\a.exe", L"198.51.100.5"), true, L"Brackmoor - Allow a.exe"},
          {in(L"C:\\Apps\\a.exe", L"198.51.100.5"), true, L"Brackmoor - Allow a.exe"}}},
        {"a blocked application beats an allow rule",
         false,
         {MakeRule(L"web", true, kDirectionOut, 6, L"", L"443")},
         {App(L"C:\\Apps\\b.exe", false)},
         {{out(L"C:\\Apps\\b.exe", L"203.0.113.5"), false, L"Brackmoor - Block b.exe"},
          {out(L"C:\\Apps\\a.exe", L"203.0.113.5"), true, L"Brackmoor - Rule: web"},
          {out(L"C:\\Apps\\a.exe", L"203.0.113.5", 80), false, L"Brackmoor - Block all outbound"}}},
        {"loopback beats a block rule while on",
         true,
         {MakeRule(L"no local", false, kDirectionBoth, 0, L"127.0.0.0/8")},
         {App(L"C:\\Apps\\b.exe", false)},
         {{loop(L"C:\\Apps\\a.exe"), true, L"Brackmoor - Loopback"},
          {loop(L"C:\\Apps\\b.exe"), true, L"Brackmoor - Loopback"}}},
        {"without loopback the block rule decides",
         false,
         {MakeRule(L"no local", false, kDirectionBoth, 0, L"127.0.0.0/8")},
         {},
         {{loop(L"C:\\Apps\\a.exe"), false, L"Brackmoor - Rule: no local"}}},
        {"an integrity block beats everything",
         true,
         {MakeRule(L"all", true, kDirectionBoth, 0, L"")},
         {App(L"C:\\Apps\\a.exe", false, false, true)},
         {{loop(L"C:\\Apps\\a.exe"), false, L"Brackmoor - Integrity block a.exe"},
          {out(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Integrity block a.exe"},
          {in(L"C:\\Apps\\a.exe", L"203.0.113.5"), false, L"Brackmoor - Integrity block a.exe"},
          {out(L"C:\\Apps\\b.exe", L"203.0.113.5"), true, L"Brackmoor - Rule: all"}}},
        {"services and packages are told apart by their SIDs",
         false,
         {},
         {dns, package},
         {{dnsQuery, true, L"Brackmoor - Allow service DNS Client"},
          {timeQuery, false, L"Brackmoor - Block service W32Time"},
          {packaged, true, L"Brackmoor - Allow app package contoso.app"},
          {out(L"C:\\Apps\\b.exe", L"203.0.113.9"), false, L"Brackmoor - Block all outbound"}}},
    };
    for (const Case& c : cases) {
        Config config = Bare();
        config.allow_loopback = c.loopback;
        config.rules = c.rules;
        // All probes of a case run against this one build. A failed build ends the test, since the
        // verdicts would otherwise come from the filters of the previous case.
        ASSERT_TRUE(Replace(config, c.targets)) << c.what;
        for (size_t i = 0; i < c.probes.size(); ++i) {
            const Probe& p = c.probes[i];
            Verdict v = Run(p.connection);
            EXPECT_EQ(v.permitted, p.permitted) << c.what << ", probe " << i;
            // The name of the deciding filter is compared as well as the verdict, because a
            // connection can be blocked for the wrong reason: without its service block, the time
            // query would still be stopped by the general one.
            EXPECT_EQ(v.filterName, p.filter) << c.what << ", probe " << i;
            // The id must also be found in the map, as that is how an event reported with a filter
            // id is traced back to a rule or application.
            EXPECT_TRUE(engine_.filters.count(v.filterId)) << c.what << ", probe " << i;
        }
    }
}

}  // namespace
