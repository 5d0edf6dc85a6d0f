// Applying a configuration: the order of its effects, what a failed
// replacement leaves alone, warnings logged once, the boot-time retry
// schedule, the tracking set, re-applies and the block-all fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/scm/service_db.h"
#include "platform/trust/sim_trust.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "service/engine/appids.h"
#include "service/engine/apply.h"
#include "service/engine/fileid.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

using winsim::wfp::Connection;

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

class Applying : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Hooks().SetAllowedConnectionLogging = [this](bool on) { logging_.push_back(on); };
    }

    bool Apply(Config& config, bool* changed = nullptr) {
        std::wstring error;
        bool ok = ApplyConfig(config, error, changed);
        EXPECT_TRUE(ok) << Narrow(error);
        return ok;
    }

    // Own filters as another session enumerates them (boot-time ones apart).
    std::vector<std::wstring> OwnFilterNames() {
        winsim::wfp::testing::EngineSession session;
        std::vector<std::shared_ptr<void>> keep;
        std::vector<std::wstring> names;
        for (const FWPM_FILTER0& f : winsim::wfp::testing::EnumerateFilters(session, keep))
            if (f.subLayerKey == kWfpSublayerKey && !(f.flags & FWPM_FILTER_FLAG_BOOTTIME))
                names.push_back(f.displayData.name);
        return names;
    }

    bool Permitted(const std::wstring& program, const std::wstring& remote, bool loopback = false,
                   bool bootTime = false) {
        Connection c;
        c.program = program;
        c.remoteAddress = remote;
        c.remotePort = 443;
        c.loopback = loopback;
        c.bootTime = bootTime;
        winsim::wfp::Verdict v = winsim::wfp::Classify(c);
        EXPECT_EQ(v.error, 0u);
        return v.permitted;
    }

    void Sign(const std::wstring& path, const std::wstring& signer) {
        std::string error;
        ASSERT_TRUE(winsim::SignFile(path, signer, &error)) << error;
    }

    std::vector<bool> logging_;
};

AppEntry Entry(const std::wstring& path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    return e;
}

TEST_F(Applying, AnApplyBringsEverythingThatFollowsThePolicyInLine) {
    const std::wstring app = L"C:\\Apps\\Signed\\app.exe";
    PutFile(app, "signed program");
    Sign(app, L"Contoso Ltd");
    PutFile(L"C:\\Apps\\Plain\\plain.exe", "unsigned program");
    Config config;
    config.apps = {Entry(app), Entry(L"C:\\Apps\\Plain\\plain.exe"), Entry(L"C:\\Apps\\Blocked\\no.exe", false)};
    config.log_allowed = true;

    bool changed = false;
    ASSERT_TRUE(Apply(config, &changed));
    EXPECT_TRUE(changed);  // signer and hash recorded
    EXPECT_EQ(config.apps[0].signer, L"Contoso Ltd");
    EXPECT_EQ(config.apps[1].sha256.size(), 1u);
    {
        // The applied key: the resolution's items, then the DNS servers.
        Config copy = config;
        std::vector<FilterTarget> targets;
        std::vector<std::wstring> warnings;
        ResolutionKey items;
        bool recorded = false;
        ResolveRules(targets, copy, recorded, warnings, items);
        ResolutionKey expected = items, otherDns = items;
        expected += L"|dns:192.168.1.1";
        otherDns += L"|dns:192.168.1.2";
        EXPECT_EQ(AppliedResolutionKey(), expected);
        EXPECT_NE(AppliedResolutionKey(), otherDns);
    }
    {
        std::lock_guard<std::mutex> lock(WatchLock());
        EXPECT_EQ(WatchedFiles(), (std::vector<WatchedFile>{
                                      {app, L"c:\\apps\\signed", GetFileUsn(app)},
                                      {L"C:\\Apps\\Plain\\plain.exe", L"c:\\apps\\plain",
                                       GetFileUsn(L"C:\\Apps\\Plain\\plain.exe")}}));
    }
    // Blocked programs are not watched; allowed ones are, whether they exist or not.
    EXPECT_EQ(CurrentFolderWatch().folders, (std::vector<std::wstring>{L"c:\\apps\\plain", L"c:\\apps\\signed"}));
    EXPECT_TRUE(BootFilters().BootFiltersPresent);
    EXPECT_EQ(CountBootFilters(), 8);
    EXPECT_EQ(logging_, std::vector<bool>{true});
    EXPECT_TRUE(Permitted(app, L"203.0.113.5"));
    EXPECT_FALSE(Permitted(L"C:\\Apps\\Blocked\\no.exe", L"203.0.113.5"));

    // A second apply of the same configuration records nothing new.
    changed = true;
    ASSERT_TRUE(Apply(config, &changed));
    EXPECT_FALSE(changed);

    // Protection off: nothing of the firewall is left.
    config.enabled = false;
    ASSERT_TRUE(Apply(config));
    EXPECT_TRUE(OwnFilterNames().empty());
    EXPECT_EQ(FilterCount(), 0u);
    {
        std::lock_guard<std::mutex> lock(WatchLock());
        EXPECT_TRUE(WatchedFiles().empty());
    }
    EXPECT_TRUE(CurrentFolderWatch().folders.empty());
    EXPECT_EQ(CountBootFilters(), 0);
    EXPECT_FALSE(BootFilters().BootFiltersPresent);
    EXPECT_EQ(logging_, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(Permitted(L"C:\\Apps\\Blocked\\no.exe", L"203.0.113.5"));
}

// The two configurations that once took minutes and gigabytes: copies of one
// blocked path, and copies of one wildcard pattern over many files.
// The watch list is rewritten in place from apply to apply; whatever it
// held before, it then holds exactly the pinned programs of the last one.
TEST_F(Applying, TheWatchListHoldsExactlyTheLastApplysPinnedPrograms) {
    const std::wstring a = L"C:\\Apps\\A\\a.exe";
    const std::wstring b = L"C:\\Apps\\B\\b.exe";
    const std::wstring deep = L"C:\\Program Files\\A Rather Long Vendor Name\\Its Product\\bin\\x64\\tool.exe";
    PutFile(a, "program a");
    PutFile(b, "program b");
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_WATCHED", L"C:\\Apps\\Env"));
    auto target = [](const std::wstring& path, bool allow = true, bool pinned = true) {
        FilterTarget t;
        t.path = path;
        t.allow = allow;
        t.pinned = pinned;
        return t;
    };
    const WatchedFile wa{a, L"c:\\apps\\a", GetFileUsn(a)};
    const WatchedFile wb{b, L"c:\\apps\\b", GetFileUsn(b)};
    const WatchedFile wdeep{deep, L"c:\\program files\\a rather long vendor name\\its product\\bin\\x64", -1};
    const WatchedFile wenv{L"%BM_WATCHED%\\Tool.exe", L"c:\\apps\\env", -1};
    struct Step {
        std::vector<FilterTarget> targets;
        std::vector<WatchedFile> watched;
    } steps[] = {
        {{target(a), target(b), target(deep)}, {wa, wb, wdeep}},
        {{target(b)}, {wb}},
        {{target(a, true, false), target(L"%BM_WATCHED%\\Tool.exe"), target(b, false), target(deep), target(a)},
         {wenv, wdeep, wa}},
        {{target(L"System"), target(L"nofolder.exe")}, {}},
        {{target(deep), target(b)}, {wdeep, wb}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        UpdateWatchList(steps[i].targets);
        std::lock_guard<std::mutex> lock(WatchLock());
        EXPECT_EQ(WatchedFiles(), steps[i].watched) << i;
    }
    SetEnvironmentVariableW(L"BM_WATCHED", nullptr);
}

TEST_F(Applying, CopiesOfEntriesGiveOneSetOfFilters) {
    for (int i = 0; i < 64; ++i) PutFile(L"C:\\Lots\\f" + std::to_wstring(100 + i) + L".exe", "f");
    Config config;
    config.rules.clear();
    config.apps.assign(100000, Entry(L"C:\\Apps\\Blocked\\no.exe", false));
    for (int i = 0; i < 8000; ++i) {
        AppEntry e = Entry(L"C:\\Lots\\*.exe", false);
        e.added = i + 1;
        config.apps.push_back(e);
    }
    ASSERT_TRUE(Apply(config));
    size_t blocks = 0;
    for (const std::wstring& name : OwnFilterNames()) blocks += name.rfind(L"Brackmoor - Block ", 0) == 0 &&
                                                                 name.rfind(L"Brackmoor - Block all", 0) != 0 &&
                                                                 name.rfind(L"Brackmoor - Block service", 0) != 0;
    EXPECT_EQ(blocks, 4u * 65);
    EXPECT_EQ(config.apps.size(), 108000u);
    EXPECT_EQ(ApplyWarnings().size(), 1u);
    EXPECT_EQ(ApplyWarnings()[0].rfind(L"Wildcard limit reached", 0), 0u);
}

// A configuration large enough that its files and app ids are looked at
// side by side: every program gets the filters of its own entry, a program
// not there yet too (by the app id its path will have).
TEST_F(Applying, EveryProgramOfALargeConfigurationGetsItsOwnEntrysFilters) {
    const int kN = 600;
    Config config;
    std::vector<std::wstring> programs;
    for (int i = 0; i < kN; ++i) {
        programs.push_back(L"C:\\Many\\F" + std::to_wstring(i / 64) + L"\\p" + std::to_wstring(i) + L".exe");
        if (i % 3 != 2) PutFile(programs.back(), "program " + std::to_string(i));  // every third is missing
        config.apps.push_back(Entry(programs.back(), i % 2 == 0));
    }
    ASSERT_TRUE(Apply(config));
    for (int i = 0; i < kN; ++i) EXPECT_EQ(Permitted(programs[i], L"203.0.113.5"), i % 2 == 0) << Narrow(programs[i]);
    // The files' identities were recorded as each entry's own.
    for (int i : {0, 4, 6}) {
        ASSERT_EQ(config.apps[i].sha256.size(), 1u) << i;
        EXPECT_EQ(config.apps[i].sha256[0], GetFileIdentity(programs[i]).sha256) << i;
    }
    EXPECT_TRUE(config.apps[2].sha256.empty());
}

// A large configuration keeps its programs' app ids from one apply to the
// next; a path that leads elsewhere since gets the app id of where it leads
// now, even when it reaches the very same file by another name.
TEST_F(Applying, AProgramWhosePathLeadsElsewhereGetsTheAppIdOfWhereItLeads) {
    auto host = [](const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return std::filesystem::path(host);
    };
    // Enough programs for the files to be checked side by side.
    Config config;
    std::vector<std::wstring> programs;
    for (int i = 0; i < 300; ++i) {
        programs.push_back(L"C:\\Many\\F" + std::to_wstring(i / 64) + L"\\p" + std::to_wstring(i) + L".exe");
        PutFile(programs.back(), "program " + std::to_string(i));
        config.apps.push_back(Entry(programs.back()));
    }
    const std::wstring a = L"C:\\Versions\\A\\app.exe", b = L"C:\\Versions\\B\\app.exe",
                       same = L"C:\\Versions\\Same\\app.exe", current = L"C:\\Current\\app.exe";
    // One content throughout: the allowed program's recorded hash holds
    // for every file the path leads to.
    const std::string program = "the same program";
    PutFile(a, program);
    PutFile(b, program);
    std::filesystem::create_directories(host(L"C:\\Versions") / "Same");
    std::filesystem::create_hard_link(host(b), host(L"C:\\Versions") / "Same" / "app.exe");
    const std::filesystem::path link = host(L"C:\\Versions").parent_path() / "Current";
    auto linkCurrentTo = [&](const std::wstring& folder) {
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(host(folder), link);
    };
    linkCurrentTo(L"C:\\Versions\\A");
    config.apps.push_back(Entry(current));
    ASSERT_TRUE(Apply(config));
    EXPECT_TRUE(Permitted(a, L"203.0.113.5"));
    EXPECT_FALSE(Permitted(b, L"203.0.113.5"));

    struct Step {
        const char* change;
        std::function<void()> make;
        std::wstring permitted, blocked;
    };
    const std::vector<Step> steps = {
        {"the folder link points at another file", [&] { linkCurrentTo(L"C:\\Versions\\B"); }, b, a},
        // The same volume and file id as the apply before: only the final
        // path tells.
        {"the folder link points at the same file by another name",
         [&] { linkCurrentTo(L"C:\\Versions\\Same"); }, same, b},
        {"the link is replaced by a folder with a file of its own",
         [&] {
             std::filesystem::remove(link);
             PutFile(current, program);
         },
         current, same},
        {"the file is replaced by another",
         [&] {
             std::filesystem::remove(host(current));
             PutFile(current, program);
         },
         current, same},
        {"nothing changed", [] {}, current, same},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        ASSERT_TRUE(Apply(config));
        EXPECT_TRUE(Permitted(step.permitted, L"203.0.113.5"));
        EXPECT_FALSE(Permitted(step.blocked, L"203.0.113.5"));
        for (int i : {0, 150, 299}) EXPECT_TRUE(Permitted(programs[i], L"203.0.113.5")) << i;
    }
}

// An app id kept from an earlier apply counts only once this apply has
// confirmed it: a program the apply names in a way it does not refresh
// (through a pattern or a variable) gets the app id of where its path leads
// now, not the one kept from when a plain path named it.
TEST_F(Applying, AnAppIdKeptFromAnEarlierApplyIsTakenOnlyWhenThisApplyConfirmedIt) {
    auto host = [](const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return std::filesystem::path(host);
    };
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_KEPT_CURRENT", L"C:\\Kept\\Current"));
    struct Case {
        const char* how;
        std::wstring later;  // how the second apply names the program
    } cases[] = {
        {"by a pattern", L"C:\\Kept\\Current\\*.exe"},
        {"by a variable", L"%BM_KEPT_CURRENT%\\app.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Enough programs for the files and app ids to be looked at side by side.
        Config config;
        for (int i = 0; i < 300; ++i) {
            const std::wstring program = L"C:\\Kept\\F" + std::to_wstring(i / 64) + L"\\p" + std::to_wstring(i) + L".exe";
            PutFile(program, "program " + std::to_string(i));
            config.apps.push_back(Entry(program));
        }
        const std::wstring a = L"C:\\Kept\\A\\app.exe", b = L"C:\\Kept\\B\\app.exe";
        const std::wstring current = L"C:\\Kept\\Current\\app.exe";
        PutFile(a, "one program");
        PutFile(b, "one program");
        const std::filesystem::path link = host(L"C:\\Kept\\A").parent_path() / "Current";
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(host(L"C:\\Kept\\A"), link);
        config.apps.push_back(Entry(current));
        ASSERT_TRUE(Apply(config));
        ASSERT_TRUE(Permitted(a, L"203.0.113.5"));
        ASSERT_FALSE(Permitted(b, L"203.0.113.5"));

        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(host(L"C:\\Kept\\B"), link);
        config.apps.back() = Entry(c.later);
        ASSERT_TRUE(Apply(config));
        EXPECT_TRUE(Permitted(b, L"203.0.113.5"));
        EXPECT_FALSE(Permitted(a, L"203.0.113.5"));
        std::filesystem::remove(link);
    }
    SetEnvironmentVariableW(L"BM_KEPT_CURRENT", nullptr);
}

// What the engine holds of ours after applies one after another, each with
// a change, is what one apply of the last configuration gives on an engine
// that held nothing of ours and with nothing kept from earlier applies:
// every filter's name and content, the keys and ids apart.
TEST_F(Applying, AppliesWithChangesLeaveWhatAFreshApplyOfTheLastOneGives) {
    auto content = [] {
        winsim::wfp::testing::EngineSession session;
        std::vector<std::shared_ptr<void>> keep;
        std::vector<std::string> filters;
        for (const FWPM_FILTER0& f : winsim::wfp::testing::EnumerateFilters(session, keep))
            if (f.subLayerKey == kWfpSublayerKey && !(f.flags & FWPM_FILTER_FLAG_BOOTTIME))
                filters.push_back(Narrow(f.displayData.name) + " " + FilterFingerprint(f));
        std::sort(filters.begin(), filters.end());
        return filters;
    };
    // Enough programs for their files and app ids to be looked at side by
    // side; every fifth missing, every fourth blocked, every third inbound.
    const int kN = 320;
    std::vector<std::wstring> programs;
    Config config;
    for (int i = 0; i < kN; ++i) {
        programs.push_back(L"C:\\Seq\\F" + std::to_wstring(i / 64) + L"\\p" + std::to_wstring(i) + L".exe");
        if (i % 5 != 4) PutFile(programs.back(), "program " + std::to_string(i));
        AppEntry e = Entry(programs.back(), i % 4 != 0);
        e.inbound = i % 3 == 0;
        config.apps.push_back(e);
    }
    Sign(programs[1], L"Seq Co");
    ASSERT_TRUE(Apply(config));

    struct Step {
        const char* change;
        std::function<void()> make;
    };
    const std::vector<Step> steps = {
        {"entries removed", [&] { config.apps.erase(config.apps.begin() + 10, config.apps.begin() + 20); }},
        {"entries added, one of them a copy",
         [&] {
             for (int i = kN; i < kN + 8; ++i) {
                 programs.push_back(L"C:\\Seq\\New\\p" + std::to_wstring(i) + L".exe");
                 PutFile(programs.back(), "program " + std::to_string(i));
                 config.apps.push_back(Entry(programs.back()));
             }
             config.apps.push_back(config.apps[40]);
         }},
        {"actions and inbound flipped",
         [&] {
             for (size_t i = 30; i < 60; ++i) {
                 config.apps[i].action = !config.apps[i].action;
                 config.apps[i].inbound = !config.apps[i].inbound;
             }
         }},
        {"an allowed program's content changed", [&] { PutFile(programs[2], "another program"); }},
        {"a missing program appears", [&] { PutFile(programs[4], "now here"); }},
        {"a signed program signed by another", [&] { Sign(programs[1], L"Other Co"); }},
        {"loopback no longer allowed", [&] { config.allow_loopback = false; }},
        {"a rule added",
         [&] {
             Rule rule;
             rule.name = L"Seq rule";
             rule.action = true;
             rule.app = programs[70];
             rule.remote = L"198.51.100.0/24";
             config.rules.push_back(rule);
         }},
        {"protection turned off", [&] { config.enabled = false; }},
        {"protection on again", [&] { config.enabled = true; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        ASSERT_TRUE(Apply(config));
    }
    const std::vector<std::string> afterSteps = content();
    ASSERT_GT(afterSteps.size(), size_t{4} * kN / 2);

    std::wstring error;
    ASSERT_TRUE(RemoveAllFilters(false, error)) << Narrow(error);
    ASSERT_TRUE(content().empty());
    // Nothing the applies kept: app ids, file identities, the filters' records.
    { AppIdRefresh forgetAppIds; }
    for (const std::wstring& program : programs) MarkFolderStale(ToLower(ParentFolder(program)));
    Config fresh = config;
    ASSERT_TRUE(Apply(fresh));
    EXPECT_EQ(content(), afterSteps);
}

TEST_F(Applying, WarningsAreLoggedOncePerAppearance) {
    Config config;
    config.apps = {Entry(L"service:NoSuchService")};
    const std::string line = "Warning: Service not found (rule inactive): NoSuchService";
    ASSERT_TRUE(Apply(config));
    ASSERT_TRUE(Apply(config));
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{line});
    EXPECT_EQ(ApplyWarnings(), std::vector<std::wstring>{FromUtf8(line.substr(9))});

    Config without = config;
    without.apps.clear();
    ASSERT_TRUE(Apply(without));
    EXPECT_TRUE(ApplyWarnings().empty());
    ASSERT_TRUE(Apply(config));
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{line});
}

// Compacting after every apply would fault the freed memory in again at the
// next one; a burst of applies keeps it until they pause.
TEST_F(Applying, TheHeapIsCompactedOnceAppliesHavePaused) {
    Config config;
    config.apps = {Entry(L"C:\\Apps\\a.exe")};
    PutFile(L"C:\\Apps\\a.exe", "a");
    CompactHeapAfterApplies(0);
    EXPECT_FALSE(HeapCompactionDue());
    EXPECT_FALSE(CompactHeapAfterApplies(0)) << "nothing was freed since";

    ASSERT_TRUE(Apply(config));
    EXPECT_TRUE(HeapCompactionDue());
    EXPECT_FALSE(CompactHeapAfterApplies());
    winsim::AdvanceClock(kHeapCompactQuietMs - 100);
    ASSERT_TRUE(Apply(config));
    winsim::AdvanceClock(kHeapCompactQuietMs - 100);
    EXPECT_FALSE(CompactHeapAfterApplies()) << "the pause counts from the latest apply";
    EXPECT_TRUE(HeapCompactionDue());
    winsim::AdvanceClock(100);
    EXPECT_TRUE(CompactHeapAfterApplies());
    EXPECT_FALSE(HeapCompactionDue());
    EXPECT_FALSE(CompactHeapAfterApplies());
}

TEST_F(Applying, AFailedReplacementLeavesTheLastApplyInForce) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    ActiveConfig().apps = {Entry(L"C:\\Apps\\a.exe"), Entry(L"service:Missing")};
    Reapply(L"start");
    ASSERT_TRUE(LastError().empty());
    const ResolutionKey key = AppliedResolutionKey();
    const std::vector<std::wstring> warnings = ApplyWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    NewLogLines();
    const uint32_t applies = ReapplyCount.load(), failures = ReapplyFailCount.load();

    // A new configuration whose replacement fails changes nothing.
    Config other;
    other.apps = {Entry(L"C:\\Apps\\b.exe", false)};
    winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 3);
    std::wstring error;
    bool changed = true;
    EXPECT_FALSE(ApplyConfig(other, error, &changed));
    EXPECT_EQ(error.rfind(L"FwpmTransactionBegin0: 0x80320", 0), 0u) << Narrow(error);
    EXPECT_TRUE(changed);  // not reported
    EXPECT_EQ(AppliedResolutionKey(), key);
    EXPECT_EQ(ApplyWarnings(), warnings);
    EXPECT_TRUE(Permitted(L"C:\\Apps\\a.exe", L"203.0.113.5"));

    // Re-applies fail with the same text: one log line, the text kept.
    Reapply(L"retry");
    Reapply(L"retry");
    EXPECT_EQ(ReapplyCount.load(), applies + 2);
    EXPECT_EQ(ReapplyFailCount.load(), failures + 2);
    EXPECT_EQ(LastError(), error);
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Re-apply (retry) failed: " + Narrow(error)});

    // Success clears the error; recorded details are saved and announced.
    int saved = 0;
    std::vector<std::string> notes;
    Hooks().SaveActiveConfig = [&] { ++saved; };
    Hooks().NotifyUi = [&](const char* name) { notes.push_back(name); };
    PutFile(L"C:\\Apps\\new.exe", "new");
    ActiveConfig().apps.push_back(Entry(L"C:\\Apps\\new.exe"));
    Reapply(L"retry");
    EXPECT_TRUE(LastError().empty());
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(notes, std::vector<std::string>{"config_changed"});
    EXPECT_EQ(ActiveConfig().apps[2].sha256.size(), 1u);
}

TEST_F(Applying, BootTimeRetriesWaitLongerEachTime) {
    struct Step {
        uint64_t current, next;
    } steps[] = {{0, 60000},        {60000, 120000},    {120000, 240000},   {240000, 480000},
                 {480000, 960000},  {960000, 1800000},  {1800000, 1800000}};
    for (const Step& s : steps) EXPECT_EQ(NextBootRetryDelay(s.current), s.next) << s.current;

    // The engine refuses the boot-time transaction (after the filters were replaced).
    bool refuse = true;
    Hooks().SetAllowedConnectionLogging = [&](bool) {
        if (refuse) winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 1);
    };
    Config config;
    for (uint64_t expected : {60000ull, 120000ull, 240000ull}) {
        const uint64_t before = GetTickCount64();
        ASSERT_TRUE(Apply(config));  // a boot-time failure never fails the apply
        const uint64_t after = GetTickCount64();
        EXPECT_FALSE(BootFilters().BootFiltersPresent);
        EXPECT_EQ(BootFilters().BootRetryDelay, expected);
        EXPECT_GE(BootFilters().BootRetryAt, before + expected);
        EXPECT_LE(BootFilters().BootRetryAt, after + expected);
        ASSERT_EQ(ApplyWarnings().size(), 1u);
        EXPECT_EQ(ApplyWarnings()[0].rfind(L"Boot-time filter could not be installed: FwpmTransactionBegin0: ", 0), 0u);
    }
    refuse = false;
    ASSERT_TRUE(Apply(config));
    EXPECT_TRUE(BootFilters().BootFiltersPresent);
    EXPECT_EQ(BootFilters().BootRetryDelay, 0u);
    EXPECT_EQ(BootFilters().BootRetryAt, 0u);
    EXPECT_TRUE(ApplyWarnings().empty());
}

TEST_F(Applying, TheTrackingSetFollowsTheConfiguration) {
    PutFile(L"C:\\Tools\\One\\t.exe", "1");
    PutFile(L"C:\\Tools\\Two\\t.exe", "2");
    winsim::ServiceRecord svc;
    svc.name = L"TrackedSvc";
    svc.displayName = L"Tracked";
    svc.commandLine = L"C:\\Services\\Tracked.exe";
    svc.sidType = 1;
    ASSERT_TRUE(winsim::PutService(svc));
    Rule downloads;
    downloads.name = L"Windows downloads for the signed-in user";
    const std::wstring package = PackageSidOf(L"Contoso.Reader_x1");

    struct Trim {
        bool logging, trackAll;
        bool operator==(const Trim&) const = default;
    };
    struct Case {
        const char* what;
        bool enabled, logAllowed;
        std::vector<std::wstring> apps;
        std::vector<Rule> rules;
        TrackingSet expected;
        bool logging;
    } cases[] = {
        {"everything", true, true, {}, {}, {{}, {}, true, {}}, true},
        {"chosen programs",
         true,
         true,
         {L"C:\\Tools\\*\\T.exe", L"package:Contoso.Reader_x1", L"package:not valid!", L"service:TrackedSvc",
          L"service:NoSuchService"},
         {},
         {{L"c:\\tools\\one\\t.exe", L"c:\\tools\\two\\t.exe", L"c:\\services\\tracked.exe"}, {package}, true, {}},
         true},
        {"only the downloads rule", true, false, {}, {downloads}, {{}, {}, false, {downloads.name}}, true},
        {"a switched-off or blocking downloads rule", true, false, {},
         {[&] { Rule r = downloads; r.enabled = false; return r; }(),
          [&] { Rule r = downloads; r.action = false; return r; }()},
         {{}, {}, false, {}}, false},
        {"protection off", false, true, {}, {downloads}, {{}, {}, false, {downloads.name}}, false},
    };
    for (const Case& c : cases) {
        Config config;
        config.enabled = c.enabled;
        config.log_allowed = c.logAllowed;
        config.log_allowed_apps = c.apps;
        config.rules = c.rules;
        std::vector<Trim> trims;
        Hooks().TrimAllowedConnections = [&](bool logging, bool trackAll) {
            EXPECT_FALSE(TrackLock().try_lock());  // called under TrackLock
            trims.push_back({logging, trackAll});
        };
        logging_.clear();
        RebuildTracking(config);
        {
            std::lock_guard<std::mutex> lock(TrackLock());
            EXPECT_EQ(Tracking().TrackedPaths, c.expected.TrackedPaths) << c.what;
            EXPECT_EQ(Tracking().TrackedPackageSids, c.expected.TrackedPackageSids) << c.what;
            EXPECT_EQ(Tracking().TrackAllAllowed, c.expected.TrackAllAllowed) << c.what;
            EXPECT_EQ(Tracking().TrackedRules, c.expected.TrackedRules) << c.what;
        }
        EXPECT_EQ(trims, (std::vector<Trim>{{c.logging, c.expected.TrackAllAllowed}})) << c.what;
        EXPECT_EQ(logging_, std::vector<bool>{c.logging}) << c.what;
    }
}

TEST_F(Applying, TheBlockAllFallbackBlocksEverythingButLoopback) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    for (bool loopback : {false, true}) {
        ActiveConfig() = Config();
        ActiveConfig().allow_loopback = loopback;
        ActiveConfig().apps = {Entry(L"C:\\Apps\\a.exe")};
        ActiveConfig().log_allowed = true;
        LastError() = L"earlier failure";
        const Config before = ActiveConfig();
        NewLogLines();
        BlockAllFallback();
        EXPECT_EQ(NewLogLines(), std::vector<std::string>{"Block-all fallback is active"});
        EXPECT_FALSE(Permitted(L"C:\\Apps\\a.exe", L"203.0.113.5"));
        EXPECT_EQ(Permitted(L"C:\\Apps\\a.exe", L"127.0.0.1", true), loopback);
        EXPECT_EQ(Permitted(L"C:\\Apps\\a.exe", L"127.0.0.1", true, true), loopback);  // at boot
        EXPECT_EQ(CountBootFilters(), loopback ? 8 : 4);
        EXPECT_EQ(ActiveConfig(), before);
        EXPECT_EQ(LastError(), L"earlier failure");
        EXPECT_EQ(logging_.back(), false);
        std::lock_guard<std::mutex> lock(WatchLock());
        EXPECT_TRUE(WatchedFiles().empty());
    }
    winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 1);
    BlockAllFallback();
    std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("CRITICAL: block-all fallback failed: FwpmTransactionBegin0: ", 0), 0u) << lines[0];
}

}  // namespace
