// A configuration applied end to end and proved by running simulated
// connections through the engine: programs, a rule, a service, an app
// package and loopback; the trust model; "$dns" and DNS changes; a
// malicious-networks list of "$dns" only; an updated program followed and
// its old entry pruned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/net/sim_net.h"
#include "platform/trust/sim_trust.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "service/engine/apply.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

using winsim::wfp::Connection;
using winsim::wfp::Verdict;

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

const wchar_t kBrowser[] = L"C:\\Program Files\\Browser\\browser.exe";
const wchar_t kServer[] = L"C:\\Apps\\Server\\server.exe";
const wchar_t kBad[] = L"C:\\Apps\\Bad\\bad.exe";
const wchar_t kOther[] = L"C:\\Apps\\Other\\other.exe";
const wchar_t kSync[] = L"C:\\Program Files\\Sync\\syncsvc.exe";
const wchar_t kWeather[] = L"C:\\Program Files\\WindowsApps\\Weather\\weather.exe";
// The configuration names the package by this text behind "package:", while a connection is
// recognised by the SID that PackageSidOf derives from it.
const wchar_t kPackage[] = L"Contoso.Weather_8wekyb3d8bbwe";

// The path can be a file or a "service:" or "package:" name. Without the inbound flag an allowed
// entry permits outbound connections only.
AppEntry Entry(const std::wstring& path, bool allow, bool inbound = false) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    e.inbound = inbound;
    return e;
}

// Empty ports leave the rule without a port limit. Callers pass protocol 0 when the rule is not
// tied to one; such a rule blocks the TCP probes below.
Rule MakeRule(const std::wstring& name, bool allow, int32_t direction, int32_t protocol, const std::wstring& remote,
              const std::wstring& ports = L"") {
    Rule r;
    r.name = name;
    r.action = allow;
    r.direction = direction;
    r.protocol = protocol;
    r.remote = remote;
    r.remote_ports = ports;
    return r;
}

// The custom malicious-networks list made into rules the way the blocklist
// service does it: chunks of 200 items, blocked in both directions.
void CustomListRules(const Config& config, std::vector<Rule>& rules) {
    std::vector<AddressEntry> parsed;
    // The parse result serves only as a validity check: an empty or unreadable list adds no rule
    // at all. The rules are built from the original text, so "$dns" reaches the resolver
    // unexpanded.
    if (Trim(config.custom_blocklist).empty() || !ParseAddressList(config.custom_blocklist, parsed)) return;
    std::vector<std::wstring> parts = Split(config.custom_blocklist, L",;\r\n");
    // A list of 450 items gives three rules of 200, 200 and 50 items, all under the same name.
    for (size_t at = 0; at < parts.size(); at += 200) {
        std::wstring remote;
        for (size_t i = at; i < parts.size() && i < at + 200; ++i) remote += (remote.empty() ? L"" : L", ") + parts[i];
        rules.push_back(MakeRule(L"Blocklist: Your own malicious networks", false, kDirectionBoth, 0, remote));
    }
}

// Sets up six programs, a service and a configuration of two rules and five entries. Tests change
// files, DNS servers or entries, call Reapply and then classify connections to see which filter
// decides.
class EndToEnd : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The Windows Defender Firewall's own inbound block is tested apart.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        // The hooks replace the outside world with something a test can read: a save counter, a
        // list of event texts and the rule builder above. Without the last one custom_blocklist
        // would not reach the applied rules.
        Hooks().SaveActiveConfig = [this] { ++saved_; };
        Hooks().PublishEvent = [this](const std::string& text) { events_.push_back(text); };
        Hooks().BlocklistRules = CustomListRules;

        // The signed browser with version data, the signed service file and the unsigned server
        // give the trust model different things to pin: signer and product, signer alone, or a
        // hash.
        Install(kBrowser, "browser 1", L"Browser Makers", L"Browser");
        Install(kServer, "server", nullptr);
        Install(kBad, "bad", nullptr);
        Install(kOther, "other", nullptr);
        Install(kSync, "sync service", L"Sync Corp");
        Install(kWeather, "weather app", nullptr);
        winsim::ServiceRecord sync;
        sync.name = L"SyncSvc";
        sync.displayName = L"Sync Service";
        // The path contains a space, so it is quoted to keep the executable recognisable as one
        // argument of the service command line.
        sync.commandLine = std::wstring(L"\"") + kSync + L"\"";
        sync.sidType = 1;
        ASSERT_TRUE(winsim::PutService(sync));

        Config& config = ActiveConfig();
        config = Config();
        config.allow_loopback = true;
        // One rule holds an IPv4 address and an IPv6 prefix, so it has to produce filters for both
        // families. The probe address 2001:db8:bad::1 lies inside the /48.
        config.rules = {MakeRule(L"No telemetry", false, kDirectionBoth, 0, L"203.0.113.66, 2001:db8:bad::/48"),
                        MakeRule(L"DNS", true, kDirectionOut, 17, L"$dns", L"53")};
        // Tests rely on this order: apps[0] is the browser, apps[1] the server and apps[3] the
        // service. The count of five is the base of the sizes checked in the update test.
        config.apps = {Entry(kBrowser, true), Entry(kServer, true, true), Entry(kBad, false),
                       Entry(L"service:SyncSvc", true), Entry(std::wstring(L"package:") + kPackage, true)};
    }
    // Writes or replaces a program file, signing it and adding version data only when asked. A
    // failed ASSERT leaves just this helper, so the calling test would run on.
    void Install(const std::wstring& path, const std::string& content, const wchar_t* signer,
                 const wchar_t* product = nullptr) {
        PutFile(path, content);
        std::string error;
        if (signer) {
            ASSERT_TRUE(winsim::SignFile(path, signer, &error)) << error;
        }
        if (product) {
            winsim::VersionInfo info;
            // The strings must use the language and code page pair announced in the translation
            // list, otherwise a reader that follows the list would not find them.
            info.translations = {{0x0409, 0x04B0}};
            info.strings = {{0x0409, 0x04B0, L"ProductName", product},
                            {0x0409, 0x04B0, L"OriginalFilename", FileNameOf(path)}};
            ASSERT_TRUE(winsim::AttachVersionInfo(path, info, &error)) << error;
        }
    }

    // The main loop's check: a fresh key on a copy differs from the applied one.
    bool ResolutionChanged() {
        Config copy = ActiveConfig();
        std::vector<FilterTarget> targets;
        std::vector<std::wstring> warnings;
        ResolutionKey key;
        bool changed = false;
        ResolveRules(targets, copy, changed, warnings, key);
        // The DNS part must have exactly the form used in the applied key. With any other text the
        // two keys would never match and every check would report a change.
        key += L"|dns:" + DnsServers();
        return changed || key != AppliedResolutionKey();
    }

    int saved_ = 0;
    // In the update test the follow thread appends here while the test waits, so reads during that
    // time must hold the configuration lock.
    std::vector<std::string> events_;
};

// Naming the deciding filter makes a probe stricter than the verdict alone: a connection blocked
// by the default block instead of the intended rule fails.
struct Probe {
    const char* what;
    Connection connection;
    bool permitted;
    std::wstring filter;
};

// The port belongs to the side that is connected to: local for inbound, remote for outbound.
// Conn(kServer, true, ..., 8443) gives local port 8443 and remote port 50000. The defaults stand
// for TCP to port 443.
Connection Conn(const std::wstring& program, bool inbound, const std::wstring& remote, uint16_t port = 443,
                uint8_t protocol = 6) {
    Connection c;
    c.program = program;
    c.inbound = inbound;
    c.remoteAddress = remote;
    c.protocol = protocol;
    if (inbound) {
        c.localPort = port;
        c.remotePort = 50000;
    } else {
        c.remotePort = port;
    }
    return c;
}

// A Windows path as it appears inside a JSON string.
std::string JsonEscapedPath(const std::wstring& path) {
    std::string out;
    for (char c : Narrow(path)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// Uses EXPECT throughout, so one wrong verdict does not hide the results of the remaining probes.
void Check(const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
        Verdict v = winsim::wfp::Classify(p.connection);
        EXPECT_EQ(v.error, 0u) << p.what;
        EXPECT_EQ(v.permitted, p.permitted) << p.what;
        EXPECT_EQ(v.filterName, p.filter) << p.what;
    }
}

TEST_F(EndToEnd, TheAppliedConfigurationDecidesEveryConnection) {
    Reapply(L"start");
    // The probes mean nothing if applying failed, so the test stops here in that case.
    ASSERT_TRUE(LastError().empty()) << Narrow(LastError());
    EXPECT_TRUE(ApplyWarnings().empty());

    Connection service = Conn(kSync, false, L"198.51.100.7");
    // The service is recognised by its SID among the connection's groups. The next connection uses
    // the same file without that SID and must fall to the default block.
    service.groups = {winsim::ServiceSidOf(L"SyncSvc")};
    Connection sameFileNoService = Conn(kSync, false, L"198.51.100.7");
    Connection weather4 = Conn(kWeather, false, L"198.51.100.8");
    weather4.packageSid = PackageSidOf(kPackage);
    Connection weather6 = Conn(kWeather, false, L"2001:db8:77::8");
    weather6.packageSid = weather4.packageSid;
    Connection weatherIn = Conn(kWeather, true, L"198.51.100.8", 8080);
    weatherIn.packageSid = weather4.packageSid;
    // The loopback probes use a program that is blocked and one that is not listed, so neither
    // could pass without the loopback filter.
    Connection loop4 = Conn(kBad, false, L"127.0.0.1", 8080);
    Connection loop6 = Conn(kOther, true, L"::1", 8080);

    // The rows cover both directions and both IP families, then the precedence: a block rule beats
    // an allowed program, and loopback beats a blocked one. The DNS rows use an unlisted program,
    // since that rule is not tied to any program.
    Check({
        {"allowed program out, IPv4", Conn(kBrowser, false, L"198.51.100.5"), true, L"Brackmoor - Allow browser.exe"},
        {"allowed program out, IPv6", Conn(kBrowser, false, L"2001:db8::5"), true, L"Brackmoor - Allow browser.exe"},
        {"allowed program, not inbound", Conn(kBrowser, true, L"198.51.100.5", 8080), false,
         L"Brackmoor - Block all inbound"},
        {"inbound program in, IPv4", Conn(kServer, true, L"198.51.100.9", 8443), true, L"Brackmoor - Allow server.exe"},
        {"inbound program in, IPv6", Conn(kServer, true, L"2001:db8::9", 8443), true, L"Brackmoor - Allow server.exe"},
        {"inbound program out", Conn(kServer, false, L"2001:db8::9"), true, L"Brackmoor - Allow server.exe"},
        {"blocked program out", Conn(kBad, false, L"198.51.100.5"), false, L"Brackmoor - Block bad.exe"},
        {"blocked program in, IPv6", Conn(kBad, true, L"2001:db8::5", 8080), false, L"Brackmoor - Block bad.exe"},
        {"unknown program out", Conn(kOther, false, L"198.51.100.5"), false, L"Brackmoor - Block all outbound"},
        {"unknown program in, IPv6", Conn(kOther, true, L"2001:db8::5", 22), false, L"Brackmoor - Block all inbound"},
        {"block rule beats an allowed program, IPv4", Conn(kBrowser, false, L"203.0.113.66"), false,
         L"Brackmoor - Rule: No telemetry"},
        {"block rule beats an allowed program, IPv6 in", Conn(kServer, true, L"2001:db8:bad::1", 8443), false,
         L"Brackmoor - Rule: No telemetry"},
        {"loopback beats a blocked program", loop4, true, L"Brackmoor - Loopback"},
        {"loopback, IPv6 in", loop6, true, L"Brackmoor - Loopback"},
        {"the service under its SID", service, true, L"Brackmoor - Allow service Sync Service"},
        {"the service's file without its SID", sameFileNoService, false, L"Brackmoor - Block all outbound"},
        {"the app package, IPv4", weather4, true, L"Brackmoor - Allow app package " + std::wstring(kPackage)},
        {"the app package, IPv6", weather6, true, L"Brackmoor - Allow app package " + std::wstring(kPackage)},
        {"the app package, not inbound", weatherIn, false, L"Brackmoor - Block all inbound"},
        {"DNS to the configured server", Conn(kOther, false, L"192.168.1.1", 53, 17), true, L"Brackmoor - Rule: DNS"},
        {"DNS to another server", Conn(kOther, false, L"10.9.9.9", 53, 17), false, L"Brackmoor - Block all outbound"},
    });
}

TEST_F(EndToEnd, TheTrustModelKeepsAReplacedProgramBlocked) {
    Reapply(L"start");
    // The entries were configured with a path only; signer, product and hash were filled in by the
    // first Reapply. The expected product joins product name and original file name in lower case.
    const AppEntry& browser = ActiveConfig().apps[0];
    EXPECT_EQ(browser.signer, L"Browser Makers");
    EXPECT_EQ(browser.product, L"browser|browser.exe");
    EXPECT_EQ(ActiveConfig().apps[1].sha256.size(), 1u);  // the unsigned inbound program
    EXPECT_EQ(ActiveConfig().apps[3].signer, L"Sync Corp");
    // Several entries were pinned in that one pass, yet the configuration is saved only once.
    EXPECT_EQ(saved_, 1);

    // The path stays the same while content and signer change, so an allow decision based on the
    // path alone would let this file out.
    Install(kBrowser, "browser from someone else", L"Mallory Software");
    Reapply(L"files changed");
    EXPECT_EQ(ApplyWarnings(),
              std::vector<std::wstring>{std::wstring(L"Kept blocked: ") + kBrowser +
                                        L" is no longer signed by \"Browser Makers\" (signed by \"Mallory Software\")"});
    EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{kBrowser});
    // The integrity block outranks even loopback, unlike the ordinary block of bad.exe, which
    // loses to loopback in the test above.
    Check({{"the replaced program", Conn(kBrowser, false, L"198.51.100.5"), false,
            L"Brackmoor - Integrity block browser.exe"},
           {"even on loopback", Conn(kBrowser, false, L"127.0.0.1", 8080), false,
            L"Brackmoor - Integrity block browser.exe"}});

    // The rightful publisher's build is allowed again.
    Install(kBrowser, "browser 2", L"Browser Makers", L"Browser");
    Reapply(L"files changed");
    EXPECT_TRUE(ApplyWarnings().empty());
    EXPECT_TRUE(ChangedApps().empty());
    Check({{"the new build", Conn(kBrowser, false, L"198.51.100.5"), true, L"Brackmoor - Allow browser.exe"}});
}

// Takes the DNS servers from one to none to two, checking each time that the change is noticed
// before Reapply and no longer reported afterwards.
TEST_F(EndToEnd, DnsRulesFollowTheDnsServers) {
    Reapply(L"start");
    EXPECT_FALSE(ResolutionChanged());
    std::string error;

    // No DNS server at all: the "$dns"-only rule is switched off.
    ASSERT_TRUE(winsim::SetAdapterDnsServers("{A1E4B7C2-5D38-4F69-9B0A-3C6D8E2F7140}", {}, &error)) << error;
    ASSERT_TRUE(ResolutionChanged());
    Reapply(L"files changed");
    EXPECT_EQ(ApplyWarnings(),
              std::vector<std::wstring>{L"Rule 'DNS' is inactive: no DNS server is configured right now"});
    // With no server left, "$dns" must not come to mean any address: port 53 stays closed even to
    // the server that was allowed before.
    Check({{"no DNS rule", Conn(kOther, false, L"192.168.1.1", 53, 17), false, L"Brackmoor - Block all outbound"}});
    EXPECT_FALSE(ResolutionChanged());

    // A new server appears: the change is noticed and applied.
    ASSERT_TRUE(winsim::SetAdapterDnsServers("{A1E4B7C2-5D38-4F69-9B0A-3C6D8E2F7140}", {L"10.0.0.53", L"2001:db8::53"},
                                             &error))
        << error;
    ASSERT_TRUE(ResolutionChanged());
    Reapply(L"files changed");
    EXPECT_TRUE(ApplyWarnings().empty());
    // One rule now covers an IPv4 and an IPv6 server. The old server is probed again because its
    // permit must not linger.
    Check({{"the new server", Conn(kOther, false, L"10.0.0.53", 53, 17), true, L"Brackmoor - Rule: DNS"},
           {"the new server, IPv6", Conn(kOther, false, L"2001:db8::53", 53, 17), true, L"Brackmoor - Rule: DNS"},
           {"the old server", Conn(kOther, false, L"192.168.1.1", 53, 17), false, L"Brackmoor - Block all outbound"}});
}

// Guards against a block rule whose address list resolves to nothing turning into a block of
// everything. The first list holds only "$dns" and must add no filters but a warning; the second
// also names an address, which is blocked without a warning.
TEST_F(EndToEnd, AMaliciousNetworksListOfDnsOnlyBlocksNothingElse) {
    struct Case {
        std::wstring list;
        std::vector<Probe> probes;
        bool warned;
    } cases[] = {
        {L"$dns",
         {{"an allowed program still gets out", Conn(kBrowser, false, L"198.51.100.5"), true,
           L"Brackmoor - Allow browser.exe"},
          {"the DNS rule still works", Conn(kOther, false, L"192.168.1.1", 53, 17), true, L"Brackmoor - Rule: DNS"}},
         true},
        {L"$dns; 198.51.100.99",
         {{"the listed address is blocked", Conn(kBrowser, false, L"198.51.100.99"), false,
           L"Brackmoor - Rule: Blocklist: Your own malicious networks"},
          {"other addresses are not", Conn(kBrowser, false, L"198.51.100.5"), true, L"Brackmoor - Allow browser.exe"}},
         false},
    };
    for (const Case& c : cases) {
        // Each round overwrites the previous list in the active configuration, so the second also
        // shows that the earlier warning disappears.
        ActiveConfig().custom_blocklist = c.list;
        Reapply(L"blocklists updated");
        ASSERT_TRUE(LastError().empty());
        const std::wstring warning =
            L"Rule 'Blocklist: Your own malicious networks' adds no filters: its list names no network address";
        EXPECT_EQ(ApplyWarnings(), c.warned ? std::vector<std::wstring>{warning} : std::vector<std::wstring>{});
        Check(c.probes);
    }
}

TEST_F(EndToEnd, AnUpdatedProgramIsFollowedAndItsOldEntryPruned) {
    const std::wstring v1 = L"C:\\Program Files\\Chat\\1.0.1\\chat.exe";
    const std::wstring v2 = L"C:\\Program Files\\Chat\\1.0.2\\chat.exe";
    Install(v1, "chat 1.0.1", L"Chat Inc", L"Chat");
    // This is the sixth entry and the last one, which is why the checks below use back().
    ActiveConfig().apps.push_back(Entry(v1, true));
    Reapply(L"start");
    ASSERT_EQ(ActiveConfig().apps.back().signer, L"Chat Inc");

    // The new version's first connection is dropped by the default block and
    // handed to the follow thread.
    Install(v2, "chat 1.0.2", L"Chat Inc", L"Chat");
    // Classify only returns the verdict here; the test itself passes the dropped path on through
    // QueueFollowPath.
    Verdict dropped = winsim::wfp::Classify(Conn(v2, false, L"198.51.100.20"));
    ASSERT_FALSE(dropped.permitted);
    ASSERT_EQ(dropped.filterName, L"Brackmoor - Block all outbound");
    // The stop flag is cleared before the thread starts, so that an earlier stop request cannot
    // end it at once.
    SetFollowStop(false);
    std::thread follower(FollowThread);
    QueueFollowPath(v2);
    // Events are published under the configuration lock; the deadline only
    // ends a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The lock is held only for the look at the list and released before each sleep. Holding it
    // while waiting would keep the follower from publishing.
    auto published = [this] {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        return !events_.empty();
    };
    while (!published() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetFollowStop(true);
    // The thread must be joined on every path, because destroying a joinable std::thread ends the
    // process. That is why no ASSERT stands between its start and this line.
    follower.join();

    // Held to the end of the test. The mutex is recursive, so functions called below on this
    // thread can lock it again.
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    ASSERT_EQ(events_.size(), 1u);
    // The whole text is compared, so the order of the fields and the escaping of both paths are
    // part of what is checked.
    EXPECT_EQ(events_[0], "{\"type\":\"app_updated\",\"old_path\":\"" + JsonEscapedPath(v1) + "\",\"new_path\":\"" +
                              JsonEscapedPath(v2) + "\",\"signer\":\"Chat Inc\"}");
    Check({{"the new version", Conn(v2, false, L"198.51.100.20"), true, L"Brackmoor - Allow chat.exe"}});
    EXPECT_EQ(ActiveConfig().apps.size(), 7u);  // the old file is still there: both entries

    // Once the old file is gone, its entry goes.
    ASSERT_TRUE(DeleteFileW(v1.c_str()));
    // Pruning has to report that it changed something now that the file of the old version is
    // missing; the sizes go from 7 back to 6.
    ASSERT_TRUE(PruneOldVersions());
    Reapply(L"prune");
    ASSERT_EQ(ActiveConfig().apps.size(), 6u);
    // The entry that remains must be the one added for the new version, and it must still let the
    // program out after the old one is gone.
    EXPECT_EQ(ActiveConfig().apps.back().path, v2);
    Check({{"the new version after pruning", Conn(v2, false, L"198.51.100.20"), true, L"Brackmoor - Allow chat.exe"}});
}

}  // namespace
