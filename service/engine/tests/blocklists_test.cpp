// The public blocklists against the tests' own HTTPS server: loading at
// start, the refresh with its limits and failures, the schedule on a moved
// clock, the stop during a download, the rules and the status, and what the
// applied configuration then blocks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/sim_http.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/https_server.h"
#include "platform/wfp/sim_wfp.h"
#include "service/engine/apply.h"
#include "service/engine/blocklists.h"
#include "service/engine/hooks.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

using winsim::TestResponse;
using Networks = std::vector<std::wstring>;

const wchar_t kListName[] = L"Blocklist: Malicious networks (Spamhaus DROP)";
constexpr uint64_t kHour = 36000000000ull;  // FILETIME units

// `count` distinct networks of the documentation ranges, IPv4 first.
Networks DocumentationNetworks(size_t count, size_t v6Count = 0) {
    Networks out;
    for (size_t i = 0; out.size() < count - v6Count; ++i) {
        const wchar_t* base = i < 256 ? L"203.0.113." : i < 512 ? L"198.51.100." : L"192.0.2.";
        out.push_back(base + std::to_wstring(i % 256));
    }
    for (size_t i = 0; i < v6Count; ++i) out.push_back(Format(L"2001:db8:%x::/48", static_cast<unsigned>(i + 1)));
    return out;
}

// A body as the list server writes it: one JSON object per network and a
// metadata line.
std::string ServerBody(const Networks& networks) {
    std::string body;
    for (size_t i = 0; i < networks.size(); ++i)
        body += "{\"cidr\":\"" + ToUtf8(networks[i]) + "\",\"sblid\":\"SBL" + std::to_string(100 + i) +
                "\",\"rir\":\"test\"}\n";
    body += "{\"type\":\"metadata\",\"timestamp\":1765670400,\"records\":" + std::to_string(networks.size()) + "}\n";
    return body;
}

TestResponse Answer(int status, std::string body) {
    TestResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

uint64_t FileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return winsim::FileTimeValue(now);
}

class Blocklists : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        ASSERT_TRUE(winsim::SetExtraTrustedRoots(server_.AuthorityPem(), &error)) << error;
        // Names of our own, so the shipped copies of this program stay apart.
        tag_ = "t" + std::to_string(getpid()) + "_";
        v4Path_ = "/drop/" + tag_ + "drop_v4.json";
        v6Path_ = "/drop/" + tag_ + "drop_v6.json";
        BlocklistSource drop;
        drop.id = L"drop";
        drop.name = L"Malicious networks (Spamhaus DROP)";
        drop.direction = 2;
        drop.urls = {FromUtf8(server_.Origin() + v4Path_), FromUtf8(server_.Origin() + v6Path_)};
        SetBlocklistCatalogForTesting({drop});
        ResetBlocklistsForTesting();
        ActiveConfig().blocklists = {L"drop"};
    }
    void TearDown() override {
        ResetBlocklistsForTesting();
        SetBlocklistCatalogForTesting({});
        server_.Stop();
        for (const std::string& path : {v4Path_, v6Path_}) {
            std::string host;
            if (winsim::HostPathOf(ShippedBlocklistPath(FromUtf8(path)), host)) std::filesystem::remove(host);
        }
        EngineTest::TearDown();
    }

    std::wstring V4Url() { return FromUtf8(server_.Origin() + v4Path_); }
    const BlocklistSource& Source() { return BlocklistCatalog().front(); }

    void ServeLists(const Networks& v4, const Networks& v6 = {}) {
        TestResponse a, b;
        a.body = ServerBody(v4);
        b.body = ServerBody(v6);
        server_.Serve(v4Path_, a);
        server_.Serve(v6Path_, b);
    }
    // Waits until the refresh worker has ended.
    void WaitForWorker() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (BlocklistRunning && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(BlocklistRunning) << "the refresh never ended";
    }
    void Refresh(bool force = true) {
        ScheduleBlocklistUpdate(ActiveConfig(), force);
        WaitForWorker();
    }
    bool Woken() { return WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0; }
    std::vector<Rule> Rules(const Config& config) {
        std::vector<Rule> rules;
        BlocklistRules(config, rules);
        return rules;
    }

    winsim::TestHttpsServer server_;
    std::string tag_, v4Path_, v6Path_;
};

TEST_F(Blocklists, TheCatalogKnowsOneListAtTheEndpointPaths) {
    SetBlocklistCatalogForTesting({});
    ASSERT_EQ(BlocklistCatalog().size(), 1u);
    const BlocklistSource& drop = BlocklistCatalog()[0];
    EXPECT_EQ(drop.id, L"drop");
    EXPECT_EQ(drop.name, L"Malicious networks (Spamhaus DROP)");
    EXPECT_EQ(drop.direction, 2u);
    ASSERT_EQ(drop.urls.size(), 2u);
    EXPECT_EQ(drop.urls[0].rfind(L"https://", 0), 0u);
    EXPECT_EQ(FileNameOf(drop.urls[0]), L"drop_v4.json");
    EXPECT_NE(drop.urls[0].find(L"/drop/drop_v4.json"), std::wstring::npos);
    EXPECT_NE(drop.urls[1].find(L"/drop/drop_v6.json"), std::wstring::npos);
    EXPECT_EQ(FindCatalogEntry(L"DROP"), &drop);
    EXPECT_EQ(FindCatalogEntry(L"drop2"), nullptr);
    EXPECT_EQ(FindCatalogEntry(L""), nullptr);
}

TEST_F(Blocklists, TheShippedCopiesHoldOnlyDocumentationNetworks) {
    SetBlocklistCatalogForTesting({});
    LoadBlocklists();
    const BlocklistState state = BlocklistStateOf(L"drop");
    EXPECT_EQ(state.source, L"bundled");
    EXPECT_GE(state.networks.size(), 10u);
    EXPECT_GT(state.updated, 0u);
    const std::vector<std::wstring> ranges = {L"192.0.2.0/24", L"198.51.100.0/24", L"203.0.113.0/24", L"2001:db8::/32"};
    std::vector<AddressEntry> allowed;
    ASSERT_TRUE(ParseAddressList(L"192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32", allowed));
    for (const std::wstring& network : state.networks) {
        std::vector<AddressEntry> parsed;
        ASSERT_TRUE(ParseAddressList(network, parsed)) << ToUtf8(network);
        bool inside = false;
        for (const AddressEntry& range : allowed) {
            if (range.family != parsed[0].family) continue;
            if (range.family == 4)
                inside = inside || (parsed[0].v4First >= range.v4First && parsed[0].v4Last <= range.v4Last);
            else
                inside = inside || (parsed[0].v6Prefix >= 32 && std::equal(range.v6Addr.begin(),
                                                                           range.v6Addr.begin() + 4,
                                                                           parsed[0].v6Addr.begin()));
        }
        EXPECT_TRUE(inside) << ToUtf8(network);
    }
    EXPECT_EQ(NewLogLines().back(), "Blocklist 'drop': " + std::to_string(state.networks.size()) + " entries (bundled)");
    EXPECT_TRUE(static_cast<bool>(Hooks().BlocklistRules));
}

TEST_F(Blocklists, LoadingTakesTheCacheThenTheShippedCopyThenNothing) {
    // Nothing at all.
    LoadBlocklists();
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 0u);
    EXPECT_EQ(BlocklistStateOf(L"drop").source, L"");
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop': 0 entries (none)"});
    EXPECT_TRUE(Rules(ActiveConfig()).size() == 1);  // only the download rule

    // Shipped copies.
    PutFile(ShippedBlocklistPath(FromUtf8(v4Path_)), ServerBody(DocumentationNetworks(3)));
    PutFile(ShippedBlocklistPath(FromUtf8(v6Path_)), ServerBody({L"2001:db8:1::/48"}));
    LoadBlocklists();
    EXPECT_EQ(BlocklistStateOf(L"drop").networks,
              (Networks{L"203.0.113.0", L"203.0.113.1", L"203.0.113.2", L"2001:db8:1::/48"}));
    EXPECT_EQ(BlocklistStateOf(L"drop").source, L"bundled");
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop': 4 entries (bundled)"});

    // The cache file wins, at its recorded time.
    CreateDirectoryW((DataDir() + L"\\blocklists").c_str(), nullptr);
    std::wstring error;
    ASSERT_TRUE(WriteFileAtomic(BlocklistCachePath(L"drop"),
                                BlocklistCacheText(Source(), DocumentationNetworks(12), 1234567), error));
    LoadBlocklists();
    const BlocklistState cached = BlocklistStateOf(L"drop");
    EXPECT_EQ(cached.networks, DocumentationNetworks(12));
    EXPECT_EQ(cached.updated, 1234567u);
    EXPECT_EQ(cached.source, L"download");
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop': 12 entries (download)"});

    // A cache file without networks falls back to the shipped copies.
    ASSERT_TRUE(WriteFileAtomic(BlocklistCachePath(L"drop"), BlocklistCacheText(Source(), {}, 99), error));
    LoadBlocklists();
    EXPECT_EQ(BlocklistStateOf(L"drop").source, L"bundled");
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 4u);
}

TEST_F(Blocklists, AServedListOf450BecomesThreeRulesAndACacheThatReadsBack) {
    const Networks served = DocumentationNetworks(450, 50);
    ServeLists(Networks(served.begin(), served.begin() + 400), Networks(served.begin() + 400, served.end()));
    LoadBlocklists();
    NewLogLines();
    Refresh();

    const BlocklistState state = BlocklistStateOf(L"drop");
    EXPECT_EQ(state.networks, served);
    EXPECT_EQ(state.source, L"download");
    EXPECT_TRUE(state.error.empty()) << ToUtf8(state.error);
    EXPECT_NEAR(static_cast<double>(state.updated), static_cast<double>(FileTimeNow()), 600e7);
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop' downloaded: 450 entries"});
    EXPECT_TRUE(BlocklistsUpdated.exchange(false));
    EXPECT_TRUE(Woken());
    EXPECT_NE(server_.LastRequest(v4Path_).find("User-Agent: Brackmoor blocklist update\r\n"), std::string::npos);

    // The cache file: header, then the networks; it reads back the same.
    const std::string cache = ReadHostFile(BlocklistCachePath(L"drop"));
    EXPECT_EQ(cache, BlocklistCacheText(Source(), served, state.updated));
    EXPECT_EQ(cache.rfind("# Brackmoor blocklist drop\r\n# source: https://127.0.0.1:", 0), 0u);
    BlocklistState reread;
    ASSERT_TRUE(LoadCachedBlocklist(Source(), reread));
    EXPECT_EQ(reread.networks, served);
    EXPECT_EQ(reread.updated, state.updated);

    std::vector<Rule> rules = Rules(ActiveConfig());
    ASSERT_EQ(rules.size(), 4u);
    const size_t sizes[] = {200, 200, 50};
    size_t next = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rules[i].name, kListName);
        EXPECT_TRUE(rules[i].enabled);
        EXPECT_FALSE(rules[i].action);
        EXPECT_EQ(rules[i].direction, kDirectionBoth);
        EXPECT_EQ(rules[i].protocol, 0);
        EXPECT_TRUE(rules[i].remote_ports.empty() && rules[i].local_ports.empty() && rules[i].app.empty() &&
                    rules[i].user.empty());
        const std::vector<std::wstring> parts = Split(rules[i].remote, L",");
        ASSERT_EQ(parts.size(), sizes[i]);
        for (const std::wstring& part : parts) EXPECT_EQ(part, served[next++]);
        EXPECT_EQ(rules[i].remote.find(L", "), served[next - sizes[i]].size());
    }
    const Rule& own = rules[3];
    EXPECT_EQ(own.name, L"Brackmoor blocklist updates");
    EXPECT_TRUE(own.action);
    EXPECT_EQ(own.direction, kDirectionOut);
    EXPECT_EQ(own.protocol, 6);
    EXPECT_EQ(own.remote, L"");
    EXPECT_EQ(own.remote_ports, L"443");
    EXPECT_EQ(own.app, ProgramPath());

    // The status reply's members, in order.
    EXPECT_EQ(BlocklistStatusJson().Dump(),
              "[{\"id\":\"drop\",\"entries\":450,\"updated\":" + std::to_string(state.updated) +
                  ",\"source\":\"download\"}]");

    // The same list again: the time moves, nothing else.
    winsim::AdvanceClock(5000);
    Refresh();
    const BlocklistState again = BlocklistStateOf(L"drop");
    EXPECT_EQ(again.networks, served);
    EXPECT_GT(again.updated, state.updated);
    EXPECT_EQ(ReadHostFile(BlocklistCachePath(L"drop")), BlocklistCacheText(Source(), served, again.updated));
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop' downloaded: 450 entries (unchanged)"});
    EXPECT_FALSE(BlocklistsUpdated);
    EXPECT_FALSE(Woken());
}

TEST_F(Blocklists, TranslatedAddressFormsOfAServedListAreLeftOut) {
    // Each would block IPv4 hosts reached through a translator, or IPv4
    // addresses written in IPv6 form, for every program.
    const Networks kept = DocumentationNetworks(20, 5);
    Networks v6(kept.begin() + 15, kept.end());
    v6.insert(v6.begin() + 2, {L"64:ff9b:1::/48", L"::1.2.3.4", L"64:ff9b:1::203.0.113.9", L"::/96"});
    ServeLists(Networks(kept.begin(), kept.begin() + 15), v6);
    LoadBlocklists();
    NewLogLines();
    Refresh();
    EXPECT_EQ(BlocklistStateOf(L"drop").networks, kept);
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop' downloaded: 20 entries"});
    const std::vector<Rule> rules = Rules(ActiveConfig());
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(Split(rules[0].remote, L","), kept);
}

TEST_F(Blocklists, AFailedRefreshKeepsThePreviousListWithItsReason) {
    const Networks previous = DocumentationNetworks(12, 2);
    ServeLists(Networks(previous.begin(), previous.begin() + 10), Networks(previous.begin() + 10, previous.end()));
    LoadBlocklists();
    Refresh();
    ASSERT_EQ(BlocklistStateOf(L"drop").networks, previous);
    const uint64_t updated = BlocklistStateOf(L"drop").updated;
    const std::string cache = ReadHostFile(BlocklistCachePath(L"drop"));
    BlocklistsUpdated = false;
    NewLogLines();

    TestResponse nine;
    nine.body = ServerBody(DocumentationNetworks(9));
    TestResponse missing;
    missing.status = 404;
    missing.body = ServerBody(DocumentationNetworks(20));
    TestResponse cut;
    cut.kind = TestResponse::Kind::CutOff;
    cut.body = ServerBody(DocumentationNetworks(40));
    cut.cutAt = cut.body.size() / 2;
    TestResponse large;
    large.body = ServerBody(DocumentationNetworks(20)) + std::string(kBlocklistDownloadLimit, ' ');
    TestResponse ok;
    ok.body = ServerBody(DocumentationNetworks(30));
    const std::wstring url = V4Url() + L": ";

    struct Case {
        const char* what;
        TestResponse v4;
        winsim::TestCertificate certificate;
        std::wstring error;
    };
    const std::vector<Case> cases = {
        {"nine networks", nine, winsim::TestCertificate::Trusted,
         L"the downloaded list has only 9 usable entries - kept the previous one"},
        {"not found", missing, winsim::TestCertificate::Trusted, url + L"HTTP 404"},
        {"cut off", cut, winsim::TestCertificate::Trusted,
         url + L"0x00002EFE - The connection with the server was terminated abnormally"},
        {"above 8 MiB", large, winsim::TestCertificate::Trusted, url + L"the list is too large"},
        {"certificate of nobody trusted", ok, winsim::TestCertificate::SelfSigned,
         url + L"0x00002F8F - A security error occurred"},
        {"expired certificate", ok, winsim::TestCertificate::Expired, url + L"0x00002F8F - A security error occurred"},
    };
    for (const Case& c : cases) {
        server_.Serve(v4Path_, c.v4);
        server_.Serve(v6Path_, TestResponse{});
        server_.UseCertificate(c.certificate);
        Refresh();
        const BlocklistState state = BlocklistStateOf(L"drop");
        EXPECT_EQ(state.networks, previous) << c.what;
        EXPECT_EQ(state.updated, updated) << c.what;
        EXPECT_EQ(state.source, L"download") << c.what;
        EXPECT_EQ(state.error, c.error) << c.what;
        EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop' was not updated: " + ToUtf8(c.error)})
            << c.what;
        EXPECT_EQ(ReadHostFile(BlocklistCachePath(L"drop")), cache) << c.what;
        EXPECT_FALSE(BlocklistsUpdated) << c.what;
        EXPECT_EQ(BlocklistStatusJson().At(0).Get("error").AsWString(), c.error) << c.what;
        EXPECT_EQ(Rules(ActiveConfig()).size(), 2u) << c.what;  // the previous list and the download rule
    }

    // The next good refresh clears the reason.
    server_.UseCertificate(winsim::TestCertificate::Trusted);
    server_.Serve(v4Path_, ok);
    Refresh();
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 30u);
    EXPECT_EQ(BlocklistStateOf(L"drop").error, L"");
    EXPECT_FALSE(BlocklistStatusJson().At(0).Has("error"));
}

TEST_F(Blocklists, AListThatCannotBeSavedStaysInForceForThisRun) {
    PutFile(DataDir() + L"\\blocklists", "a file where the folder belongs");
    ServeLists(DocumentationNetworks(11));
    LoadBlocklists();
    NewLogLines();
    Refresh();
    EXPECT_EQ(BlocklistStateOf(L"drop").networks, DocumentationNetworks(11));
    EXPECT_EQ(BlocklistStateOf(L"drop").source, L"download");
    const std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Cannot save blocklist 'drop': cannot create ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Blocklist 'drop' downloaded: 11 entries");
    EXPECT_TRUE(BlocklistsUpdated);
}

TEST_F(Blocklists, ADownloadThatStallsTimesOutOnTheMachineClock) {
    winsim::FreezeClock(true);
    TestResponse stall;
    stall.kind = TestResponse::Kind::Stall;
    server_.Serve(v4Path_, stall);
    LoadBlocklists();
    NewLogLines();
    ScheduleBlocklistUpdate(ActiveConfig(), true);
    ASSERT_TRUE(server_.WaitForRequests(v4Path_, 1));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (BlocklistRunning && std::chrono::steady_clock::now() < limit) {
        winsim::AdvanceClock(31000);  // past the 30 s receive time-out
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    WaitForWorker();
    const std::wstring error = V4Url() + L": 0x00002EE2 - The operation timed out";
    EXPECT_EQ(BlocklistStateOf(L"drop").error, error);
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Blocklist 'drop' was not updated: " + ToUtf8(error)});
}

TEST_F(Blocklists, TheScheduleRefreshesADayOldListAtMostOnceAnHour) {
    winsim::FreezeClock(true);
    Config& config = ActiveConfig();
    config.blocklists_auto_update = true;
    CreateDirectoryW((DataDir() + L"\\blocklists").c_str(), nullptr);
    std::wstring error;
    ASSERT_TRUE(WriteFileAtomic(BlocklistCachePath(L"drop"),
                                BlocklistCacheText(Source(), DocumentationNetworks(12), FileTimeNow() - 23 * kHour),
                                error));
    LoadBlocklists();
    server_.Serve(v4Path_, Answer(503, "busy"));
    auto attempts = [&] { return server_.Requests(v4Path_); };

    Refresh(false);
    EXPECT_EQ(attempts(), 0u) << "23 hours old";
    EXPECT_EQ(LastBlocklistAttempt, 0u);

    winsim::AdvanceClock(2 * 3600 * 1000);
    Refresh(false);
    EXPECT_EQ(attempts(), 1u) << "25 hours old";
    EXPECT_EQ(BlocklistStateOf(L"drop").error, V4Url() + L": HTTP 503");
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 12u);

    // Failed, still old: no second attempt within the hour.
    Refresh(false);
    winsim::AdvanceClock(59 * 60 * 1000);
    Refresh(false);
    EXPECT_EQ(attempts(), 1u);
    winsim::AdvanceClock(61 * 1000);
    Refresh(false);
    EXPECT_EQ(attempts(), 2u) << "an hour after the failed attempt";

    // The user's request starts at once, within the hour too.
    Refresh(true);
    EXPECT_EQ(attempts(), 3u);

    // Automatic updates off: only the user's request; protection off: nothing.
    winsim::AdvanceClock(2 * 3600 * 1000);
    config.blocklists_auto_update = false;
    Refresh(false);
    EXPECT_EQ(attempts(), 3u);
    Refresh(true);
    EXPECT_EQ(attempts(), 4u);
    config.blocklists_auto_update = true;
    config.enabled = false;
    Refresh(true);
    EXPECT_EQ(attempts(), 4u);
    config.enabled = true;

    // Unknown ids are ignored; with none known nothing is due.
    config.blocklists = {L"unknown"};
    Refresh(true);
    EXPECT_EQ(attempts(), 4u);
    config.blocklists = {L"DROP", L"unknown"};

    // A fresh download is not due again for a day.
    ServeLists(DocumentationNetworks(15));
    Refresh(true);
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 15u);
    winsim::AdvanceClock(23 * 3600 * 1000);
    Refresh(false);
    EXPECT_EQ(attempts(), 5u);
    winsim::AdvanceClock(2 * 3600 * 1000);
    Refresh(false);
    EXPECT_EQ(attempts(), 6u);
}

TEST_F(Blocklists, AListWithoutAnySourceIsDueAtOnce) {
    LoadBlocklists();
    ServeLists(DocumentationNetworks(11));
    Refresh(false);
    EXPECT_EQ(server_.Requests(v4Path_), 1u);
    EXPECT_EQ(BlocklistStateOf(L"drop").networks.size(), 11u);
    // A shipped copy counts as no download either.
    ResetBlocklistsForTesting();
    PutFile(ShippedBlocklistPath(FromUtf8(v4Path_)), ServerBody(DocumentationNetworks(3)));
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(BlocklistCachePath(L"drop"), host));
    std::filesystem::remove(host);
    LoadBlocklists();
    ASSERT_EQ(BlocklistStateOf(L"drop").source, L"bundled");
    Refresh(false);
    EXPECT_EQ(server_.Requests(v4Path_), 2u);
}

// A stop ends a download at any step, whether the answer never comes or its
// body trickles. The machine's clock stands still: no time-out can end the
// download instead.
TEST_F(Blocklists, AStopDuringADownloadEndsItAtOnce) {
    winsim::FreezeClock(true);
    const Networks shipped = DocumentationNetworks(3);
    PutFile(ShippedBlocklistPath(FromUtf8(v4Path_)), ServerBody(shipped));
    TestResponse slow;
    slow.kind = TestResponse::Kind::Slow;
    slow.body = ServerBody(DocumentationNetworks(500));  // a byte every 50 ms: hours
    TestResponse stall;
    stall.kind = TestResponse::Kind::Stall;
    size_t requests = 0;
    for (const TestResponse& answer : {slow, stall}) {
        SCOPED_TRACE(answer.kind == TestResponse::Kind::Slow ? "slow body" : "no answer");
        ResetBlocklistsForTesting();
        LoadBlocklists();
        server_.Serve(v4Path_, answer);
        ScheduleBlocklistUpdate(ActiveConfig(), true);
        ASSERT_TRUE(server_.WaitForRequests(v4Path_, ++requests));
        ASSERT_TRUE(BlocklistRunning);
        NewLogLines();
        // One refresh at a time, even when the user asks.
        const uint64_t attempt = LastBlocklistAttempt;
        ScheduleBlocklistUpdate(ActiveConfig(), true);
        EXPECT_EQ(LastBlocklistAttempt, attempt);
        EXPECT_EQ(server_.Requests(v4Path_), requests);

        StopBlocklistUpdate();
        EXPECT_FALSE(BlocklistRunning);
        const BlocklistState state = BlocklistStateOf(L"drop");
        EXPECT_EQ(state.networks, shipped);
        EXPECT_EQ(state.source, L"bundled");
        EXPECT_EQ(state.error, V4Url() + L": stopped");
        EXPECT_EQ(NewLogLines(),
                  std::vector<std::string>{"Blocklist 'drop' was not updated: " + ToUtf8(state.error)});
    }

    // Nothing starts any more.
    ServeLists(DocumentationNetworks(20));
    ScheduleBlocklistUpdate(ActiveConfig(), true);
    EXPECT_FALSE(BlocklistRunning);
    EXPECT_EQ(server_.Requests(v4Path_), requests);
    std::string body;
    std::wstring error;
    EXPECT_FALSE(DownloadBlocklist(V4Url(), body, error));
    EXPECT_EQ(error, L"stopped");
}

TEST_F(Blocklists, DownloadsRefuseAnythingButHttps) {
    for (const wchar_t* url : {L"http://127.0.0.1/drop/drop_v4.json", L"ftp://host/x", L"not a url",
                               L"https://host:70000/x"}) {
        std::string body = "old";
        std::wstring error;
        EXPECT_FALSE(DownloadBlocklist(url, body, error)) << ToUtf8(url);
        EXPECT_EQ(error, L"invalid URL") << ToUtf8(url);
    }
    ServeLists(DocumentationNetworks(2));
    std::string body;
    std::wstring error;
    ASSERT_TRUE(DownloadBlocklist(V4Url(), body, error)) << ToUtf8(error);
    EXPECT_EQ(body, ServerBody(DocumentationNetworks(2)));
    // Exactly 8 MiB is still a list.
    server_.Serve(v4Path_, Answer(200, std::string(kBlocklistDownloadLimit, '#')));
    ASSERT_TRUE(DownloadBlocklist(V4Url(), body, error)) << ToUtf8(error);
    EXPECT_EQ(body.size(), kBlocklistDownloadLimit);
}

struct RulesCase {
    const char* what;
    std::vector<std::wstring> lists;
    bool autoUpdate;
    std::wstring custom;
    std::vector<std::pair<std::wstring, size_t>> rules;  // name and number of networks (0: the download rule)
};

TEST_F(Blocklists, RulesOfTheConfiguredListsTheUsersListAndTheDownloadRule) {
    CreateDirectoryW((DataDir() + L"\\blocklists").c_str(), nullptr);
    std::wstring error;
    ASSERT_TRUE(WriteFileAtomic(BlocklistCachePath(L"drop"),
                                BlocklistCacheText(Source(), DocumentationNetworks(450), FileTimeNow()), error));
    LoadBlocklists();
    std::wstring many;
    for (int i = 0; i < 1001; ++i) many += L"198.51.100." + std::to_wstring(i % 250) + L"/32;";
    const std::wstring own = L"Blocklist: Your own malicious networks";
    const std::wstring download = L"Brackmoor blocklist updates";
    const std::vector<RulesCase> cases = {
        {"list on", {L"drop"}, true, L"", {{kListName, 200}, {kListName, 200}, {kListName, 50}, {download, 0}}},
        {"automatic updates off", {L"Drop"}, false, L"", {{kListName, 200}, {kListName, 200}, {kListName, 50}}},
        {"no list", {}, true, L"", {}},
        {"unknown list only", {L"other"}, true, L"", {}},
        {"custom list", {}, true, L"1.2.3.4, ,5.6.7.0/24;", {{own, 2}}},
        {"custom list of 1001", {}, false, many, {{own, 200}, {own, 200}, {own, 200}, {own, 200}, {own, 200}, {own, 1}}},
        {"custom list that does not parse", {}, true, L"1.2.3.4, nonsense", {}},
        {"blank custom list", {}, true, L"  \r\n ", {}},
    };
    for (const RulesCase& c : cases) {
        Config config;
        config.blocklists = c.lists;
        config.blocklists_auto_update = c.autoUpdate;
        config.custom_blocklist = c.custom;
        std::vector<Rule> rules = Rules(config);
        ASSERT_EQ(rules.size(), c.rules.size()) << c.what;
        for (size_t i = 0; i < rules.size(); ++i) {
            EXPECT_EQ(rules[i].name, c.rules[i].first) << c.what;
            if (c.rules[i].second) {
                EXPECT_EQ(Split(rules[i].remote, L",").size(), c.rules[i].second) << c.what;
                EXPECT_EQ(rules[i].direction, kDirectionBoth) << c.what;
                EXPECT_FALSE(rules[i].action) << c.what;
            }
        }
    }
    Config custom;
    custom.blocklists.clear();
    custom.custom_blocklist = L"1.2.3.4, ,5.6.7.0/24;";
    EXPECT_EQ(Rules(custom).at(0).remote, L"1.2.3.4, 5.6.7.0/24");

    std::vector<Rule> none;
    BlocklistRuleChunks(L"x", 1, {}, none);
    EXPECT_TRUE(none.empty());
    BlocklistRuleChunks(L"x", 1, Networks(1001, L"192.0.2.1"), none);
    ASSERT_EQ(none.size(), 6u);
    EXPECT_EQ(none[5].remote, L"192.0.2.1");
    EXPECT_EQ(none[0].direction, kDirectionIn);
}

TEST_F(Blocklists, TheAppliedConfigurationDropsListedNetworksForEveryProgram) {
    using winsim::wfp::Connection;
    const std::wstring browser = L"C:\\Program Files\\Browser\\browser.exe";
    const std::wstring server = L"C:\\Apps\\Server\\server.exe";
    const std::wstring other = L"C:\\Apps\\Other\\other.exe";
    PutFile(browser, "browser");
    PutFile(server, "server");
    PutFile(other, "other");
    PutFile(ShippedBlocklistPath(FromUtf8(v4Path_)), ServerBody({L"203.0.113.0/24", L"192.0.2.128/25"}));
    PutFile(ShippedBlocklistPath(FromUtf8(v6Path_)), ServerBody({L"2001:db8:bad::/48"}));
    LoadBlocklists();

    Config& config = ActiveConfig();
    AppEntry b;
    b.path = browser;
    AppEntry s;
    s.path = server;
    s.inbound = true;
    config.apps = {b, s};
    config.blocklists = {L"drop"};
    config.blocklists_auto_update = true;
    Reapply(L"start");
    ASSERT_TRUE(LastError().empty()) << ToUtf8(LastError());

    auto conn = [](const std::wstring& program, bool inbound, const std::wstring& remote, uint16_t port = 443) {
        Connection c;
        c.program = program;
        c.inbound = inbound;
        c.remoteAddress = remote;
        c.protocol = 6;
        if (inbound) {
            c.localPort = port;
            c.remotePort = 50000;
        } else {
            c.remotePort = port;
        }
        return c;
    };
    const std::wstring listFilter = std::wstring(L"Brackmoor - Rule: ") + kListName;
    const std::wstring ownFilter = L"Brackmoor - Rule: Brackmoor blocklist updates";
    const std::wstring self = ProgramPath();
    struct Probe {
        const char* what;
        Connection connection;
        bool permitted;
        std::wstring filter;
    };
    auto check = [](const std::vector<Probe>& probes) {
        for (const Probe& p : probes) {
            const winsim::wfp::Verdict v = winsim::wfp::Classify(p.connection);
            EXPECT_EQ(v.error, 0u) << p.what;
            EXPECT_EQ(v.permitted, p.permitted) << p.what;
            EXPECT_EQ(v.filterName, p.filter) << p.what;
        }
    };
    check({
        {"allowed program out to a listed network", conn(browser, false, L"203.0.113.9"), false, listFilter},
        {"allowed program out, IPv6", conn(browser, false, L"2001:db8:bad::1"), false, listFilter},
        {"allowed inbound program from a listed network", conn(server, true, L"192.0.2.200", 8080), false,
         listFilter},
        {"unknown program to a listed network", conn(other, false, L"203.0.113.9"), false, listFilter},
        {"the service itself to a listed network", conn(self, false, L"203.0.113.9"), false, listFilter},
        {"allowed program elsewhere", conn(browser, false, L"198.51.100.5"), true,
         L"Brackmoor - Allow browser.exe"},
        {"the service to the list server", conn(self, false, L"198.51.100.5"), true, ownFilter},
        {"the service over IPv6", conn(self, false, L"2001:db8:1::5"), true, ownFilter},
        {"the service to another port", conn(self, false, L"198.51.100.5", 80), false,
         L"Brackmoor - Block all outbound"},
        {"the service inbound on 443", conn(self, true, L"198.51.100.5", 443), false,
         L"Brackmoor - Block all inbound"},
        {"another program to 443", conn(other, false, L"198.51.100.5"), false, L"Brackmoor - Block all outbound"},
    });

    // A refresh that adds a network reaches the filters with the next apply.
    ServeLists({L"203.0.113.0/24", L"192.0.2.128/25", L"198.51.100.0/28", L"192.0.2.0/28", L"192.0.2.16/28",
                L"192.0.2.32/28", L"192.0.2.48/28", L"192.0.2.64/28", L"192.0.2.80/28", L"192.0.2.96/28"},
               {L"2001:db8:bad::/48"});
    Refresh();
    ASSERT_EQ(BlocklistStateOf(L"drop").networks.size(), 11u);
    ASSERT_TRUE(BlocklistsUpdated.exchange(false));
    Reapply(L"blocklists updated");
    ASSERT_TRUE(LastError().empty()) << ToUtf8(LastError());
    check({{"newly listed", conn(browser, false, L"198.51.100.5"), false, listFilter},
           {"still elsewhere", conn(browser, false, L"198.51.100.50"), true, L"Brackmoor - Allow browser.exe"}});

    // Protection off: no list, no download rule.
    config.enabled = false;
    Reapply(L"off");
    EXPECT_TRUE(winsim::wfp::Classify(conn(browser, false, L"203.0.113.9")).permitted);
}

}  // namespace
