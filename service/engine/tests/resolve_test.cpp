// Rule resolution: targets, the trust model, the resolution key, the DNS
// servers and the effective configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/machine/sim_clock.h"
#include "platform/net/sim_net.h"
#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/side_by_side.h"

namespace {

// Wide paths go through UTF-8 here because file contents and test failure messages are built as
// byte strings.
std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// A process allowed fewer processors than the machine has (a job's or an
// administrator's affinity) looks at files on no more threads than those.
TEST(SideBySide, NoMoreThreadsThanTheProcessorsTheProcessMayRunOn) {
    DWORD_PTR before = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system));
    // The mask is cut to two processors below, so with fewer than three the cut would change
    // nothing and the test would prove nothing.
    if (std::popcount(static_cast<unsigned long long>(before)) < 3) GTEST_SKIP() << "fewer than 3 processors";
    // A mask ANDed with its own two's complement keeps just its lowest set bit: for binary 11100,
    // ~before + 1 ends in 00100, which leaves 00100.
    const DWORD_PTR lowest = before & (~before + 1);
    const DWORD_PTR rest = before & ~lowest;
    // The same step on the remaining bits finds the second lowest, so 11100 gives 01100. Taking
    // both bits from the present mask names only processors the process may already run on.
    const DWORD_PTR two = lowest | (rest & (~rest + 1));
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
    EXPECT_EQ(SideBySideThreads(100000, 1), 2u);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Sized before the threads start, and each item writes only its own element, so the sums need
    // no lock; the set of thread ids is shared and does.
    std::vector<unsigned> sums(20000);
    ForEachSideBySide(sums.size(), 1, [&](size_t i) {
        for (unsigned k = 0; k < 2000; ++k) sums[i] += static_cast<unsigned>(i * k) >> 3;
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    // An upper bound, not an equality: one thread may finish all the items before a second one
    // takes any.
    EXPECT_LE(threads.size(), 2u);
    // The affinity belongs to the whole process, so it is put back for the tests that follow. The
    // checks since the cut are EXPECTs, which carry on after a failure and so still reach this
    // line.
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), before));
    // With the full mask the count follows the processors up to a ceiling of 8: 4 processors give
    // 4 threads, 16 give 8.
    EXPECT_EQ(SideBySideThreads(100000, 1), std::min<size_t>(8, std::popcount(static_cast<unsigned long long>(before))));
    // Few items are not spread out: 3 items with a second argument of 2 stay on one thread,
    // however many processors there are.
    EXPECT_EQ(SideBySideThreads(3, 2), 1u);
}

// Callers on several threads at once (an apply's resolution beside a save
// of the configuration) each get every item of theirs done exactly once,
// whether they are served by the threads kept from an earlier call or start
// their own; a call after a burst is served as well.
TEST(SideBySide, CallsFromSeveralThreadsAtOnceEachDoEveryItemOnce) {
    constexpr size_t kCallers = 4, kItems = 3000;
    // Later rounds start after earlier calls have ended, so they can meet threads kept from those
    // calls as well as newly started ones.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::atomic<int>>> done(kCallers);
        // Atomics can be neither copied nor moved, so a vector of them cannot be resized; each one
        // is built at full length, all zeros, and moved into place as a whole.
        for (auto& items : done) items = std::vector<std::atomic<int>>(kItems);
        std::vector<std::thread> callers;
        // The caller's number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and stays alive until the joins below.
        for (size_t c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                for (int call = 0; call < 5; ++call)
                    ForEachSideBySide(kItems, 1, [&](size_t i) { done[c][i].fetch_add(1); });
            });
        // Joining comes before the counts are read, so a failing ASSERT below cannot return while
        // a thread is still joinable, which would end the process.
        for (std::thread& caller : callers) caller.join();
        // Five calls per caller make 5 the only right count: 4 would be an item missed, 6 an item
        // done twice or done for another caller.
        for (size_t c = 0; c < kCallers; ++c)
            for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(done[c][i].load(), 5) << "caller " << c << ", item " << i;
    }
    std::atomic<size_t> alone{0};
    ForEachSideBySide(kItems, 1, [&](size_t) { alone.fetch_add(1); });
    EXPECT_EQ(alone.load(), kItems);
}

// All that one resolution gives back, gathered so that tests can compare two runs. The key is held
// twice: as readable text for checking single items, and as the digest for checking that the text
// and the text-free form agree.
struct Resolution {
    std::vector<FilterTarget> targets;
    std::vector<std::wstring> warnings;
    std::wstring key;
    ResolutionKey digest;  // the key made of it
    bool changed = false;
};

// Takes the configuration by reference because resolving writes to it: signers, products and
// hashes found for the first time are recorded in its entries. Calling this twice on one
// configuration is therefore how a test plays a first and a later apply.
Resolution Resolve(Config& config) {
    Resolution r;
    // Given the address of r.key, the key writes its items out there as text while it digests
    // them.
    ResolutionKey written(&r.key);
    ResolveRules(r.targets, config, r.changed, r.warnings, written);
    r.digest = written;
    return r;
}

// Entries allow by default and carry no signer or hash, so the first resolution of an allowed one
// records what it finds.
AppEntry Entry(const std::wstring& path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    return e;
}

Config With(std::vector<AppEntry> apps) {
    Config config;
    config.apps = std::move(apps);
    return config;
}

// The target expected for a file. Service SID, package SID and label stay unset; tests for
// services and packages fill them in afterwards. The usual forms are File(p, true, true) for an
// allowed program held to its signer or hashes, and File(p, false, false, true) for one kept
// blocked because it changed.
FilterTarget File(const std::wstring& path, bool allow, bool pinned, bool integrity = false, bool inbound = false) {
    FilterTarget t;
    t.path = path;
    t.allow = allow;
    t.inbound = inbound;
    t.integrity = integrity;
    t.pinned = pinned;
    return t;
}

// The time as one FILETIME number, counted in steps of 100 nanoseconds, the unit used by an
// entry's expires and added fields.
int64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>(winsim::FileTimeValue(now));
}

// Runs each test on a simulated machine under the system identity and with empty service hooks.
// Identity and hooks are global state, so both are set before a test and put back after it.
class Resolving : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        system_ = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system_);
        // Starts from no hooks, so a test sees only the rules, warnings and key items that it
        // installs a source for.
        Hooks() = ServiceHooks{};
    }
    void TearDown() override {
        Hooks() = ServiceHooks{};
        // Takes back the pointer to system_ before the fixture that owns it is destroyed.
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
    // A failed ASSERT leaves only this helper, not the test that called it, but the test still
    // counts as failed and the error text says why.
    void Sign(const std::wstring& path, const std::wstring& signer) {
        std::string error;
        ASSERT_TRUE(winsim::SignFile(path, signer, &error)) << error;
    }
    void Version(const std::wstring& path, const std::wstring& product, const std::wstring& original) {
        winsim::VersionInfo info;
        // The strings below carry the same pair of numbers as this translation, which ties them to
        // it; change them together.
        info.translations = {{0x0409, 0x04B0}};
        info.strings = {{0x0409, 0x04B0, L"ProductName", product}, {0x0409, 0x04B0, L"OriginalFilename", original}};
        std::string error;
        ASSERT_TRUE(winsim::AttachVersionInfo(path, info, &error)) << error;
    }
    // Hashes the file as it is at the moment of the call. A test that replaces a file has to take
    // the old hash first, and call this again for the new one. The checks are EXPECTs because
    // ASSERT cannot be used in a function that returns a value.
    std::wstring Sha(const std::wstring& path) {
        unsigned char digest[32];
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        EXPECT_TRUE(winsim::Sha256OfHostFile(host, digest));
        return FromUtf8(winsim::HexOf(digest, 32));
    }
    void Adapters(const std::vector<winsim::NetAdapter>& adapters) {
        std::string error;
        ASSERT_TRUE(winsim::SaveAdapters(adapters, &error)) << error;
    }

    // A member and not a local of SetUp, because its address is handed out there and has to stay
    // valid until TearDown.
    winsim::Identity system_;
};

TEST_F(Resolving, EndedTemporaryPermissionsYieldNothingAtAll) {
    PutFile(L"C:\\Apps\\temp.exe", "temporary");
    // In steps of 100 nanoseconds, now + 600000000 in the table is a minute ahead and now - 10 is
    // one microsecond past.
    const int64_t now = Now();
    // A permission until reboot is judged by comparing the time it was added with this one. The
    // table adds and subtracts 10000000, one second either side of the boot; an unknown time of 0
    // lies before any boot and so counts as ended.
    const int64_t boot = static_cast<int64_t>(winsim::FileTimeValue(winsim::BootTime()));
    struct Case {
        const char* what;
        int64_t expires;
        bool untilReboot;
        int64_t added;
        bool resolved;
    } cases[] = {
        {"permanent", 0, false, 0, true},
        {"expires later", now + 600000000, false, now, true},
        {"expired a moment ago", now - 10, false, now - 1000, false},
        {"until reboot, added after the boot", 0, true, boot + 10000000, true},
        {"until reboot, added before the boot", 0, true, boot - 10000000, false},
        {"until reboot, time unknown", 0, true, 0, false},
    };
    for (const Case& c : cases) {
        AppEntry e = Entry(L"C:\\Apps\\temp.exe", false);
        e.expires = c.expires;
        e.until_reboot = c.untilReboot;
        e.added = c.added;
        Config config = With({e});
        Resolution r = Resolve(config);
        EXPECT_EQ(r.targets.size(), c.resolved ? 1u : 0u) << c.what;
        // An ended permission leaves no key item either, so the key after its end differs from the
        // key while it held.
        EXPECT_EQ(r.key.empty(), !c.resolved) << c.what;
        EXPECT_TRUE(r.warnings.empty()) << c.what;
    }
}

TEST_F(Resolving, ASignedProgramIsRecordedOnceAndKeptBlockedWhenItsPublisherChanges) {
    const std::wstring app = L"C:\\Program Files\\Contoso\\app.exe";
    PutFile(app, "contoso build 1");
    Sign(app, L"Contoso Ltd");
    Version(app, L"Contoso App", L"app.exe");
    // The path is given through a variable on purpose: targets, key and warnings show it expanded,
    // while the changed programs are listed with the text of the entry.
    Config config = With({Entry(L"%ProgramFiles%\\Contoso\\app.exe")});
    config.apps[0].inbound = true;

    Resolution first = Resolve(config);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(config.apps[0].signer, L"Contoso Ltd");
    // The recorded product joins the product name in lower case and the original file name with a
    // bar, so "Contoso App" and "app.exe" become "contoso app|app.exe".
    EXPECT_EQ(config.apps[0].product, L"contoso app|app.exe");
    // A signed program is held to its signer alone. A recorded hash would tie the entry to this
    // one build.
    EXPECT_TRUE(config.apps[0].sha256.empty());
    EXPECT_EQ(first.targets, std::vector<FilterTarget>{File(app, true, true, false, true)});
    EXPECT_TRUE(first.warnings.empty());
    // A file's key item is its path, 1 or 0 for whether it exists, its signer and its hash, parted
    // by bars and closed by a semicolon. The hash is part of it for signed files too, so a new
    // build changes the key even when the verdict stays the same.
    EXPECT_EQ(first.key, app + L"|1|Contoso Ltd|" + Sha(app) + L";");

    Resolution second = Resolve(config);
    // The signer is already recorded, so nothing is written this time; a true here would report a
    // change to the configuration at every apply.
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(second.targets, first.targets);
    EXPECT_EQ(second.key, first.key);

    // The same entry once the file is replaced: by another publisher, unsigned.
    struct Case {
        const char* content;
        const wchar_t* signer;
        std::wstring suffix;
    } cases[] = {
        {"fabrikam build", L"Fabrikam Inc", L" (signed by \"Fabrikam Inc\")"},
        {"unsigned build", nullptr, L" (unsigned)"},
    };
    for (const Case& c : cases) {
        // Writing new content also drops the signature the file had, so the unsigned case only has
        // to leave out the call to Sign.
        PutFile(app, c.content);
        if (c.signer) Sign(app, c.signer);
        Resolution r = Resolve(config);
        EXPECT_FALSE(r.changed);
        // The entry allows inbound too, but a target kept blocked carries neither that nor the
        // pin, only the integrity mark.
        EXPECT_EQ(r.targets, std::vector<FilterTarget>{File(app, false, false, true)});
        EXPECT_EQ(r.warnings, std::vector<std::wstring>{L"Kept blocked: " + app +
                                                        L" is no longer signed by \"Contoso Ltd\"" + c.suffix});
        EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{L"%ProgramFiles%\\Contoso\\app.exe"});
    }

    // A blocked entry is blocked anyway: no warning, no changed program.
    config.apps[0].action = false;
    Resolution blocked = Resolve(config);
    // Still pinned although it blocks, since the entry keeps its recorded signer, and without the
    // integrity mark, since the block is what the entry asks for.
    EXPECT_EQ(blocked.targets, std::vector<FilterTarget>{File(app, false, true, false, true)});
    EXPECT_TRUE(blocked.warnings.empty());
    // The list describes the latest resolution only: the program named in it a moment ago is gone
    // again.
    EXPECT_TRUE(ChangedApps().empty());
}

TEST_F(Resolving, UnsignedProgramsArePinnedToTheirHashes) {
    const std::wstring tool = L"C:\\Tools\\tool.exe";
    PutFile(tool, "tool v1");
    // Taken now because the file is overwritten below and Sha reads the current content.
    const std::wstring v1 = Sha(tool);
    Config config = With({Entry(tool)});

    Resolution first = Resolve(config);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(config.apps[0].sha256, std::vector<std::wstring>{v1});
    EXPECT_EQ(first.targets, std::vector<FilterTarget>{File(tool, true, true)});

    PutFile(tool, "tool v2");
    Resolution changed = Resolve(config);
    // The new hash is not recorded. If it were, a replaced program would approve itself on the
    // next apply.
    EXPECT_FALSE(changed.changed);
    EXPECT_EQ(changed.targets, std::vector<FilterTarget>{File(tool, false, false, true)});
    EXPECT_EQ(changed.warnings,
              std::vector<std::wstring>{L"Kept blocked: " + tool + L" has changed since it was allowed (unsigned program)"});
    EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{tool});

    // Accepting a new build adds its hash beside the old one; a file that matches any recorded
    // hash is allowed.
    config.apps[0].sha256.push_back(Sha(tool));
    Resolution accepted = Resolve(config);
    EXPECT_EQ(accepted.targets, std::vector<FilterTarget>{File(tool, true, true)});
    EXPECT_TRUE(accepted.warnings.empty());
    EXPECT_TRUE(ChangedApps().empty());

    // Signed later: the entry stays on its hashes and never takes the signer.
    Sign(tool, L"Late Signer");
    Resolution signedLater = Resolve(config);
    EXPECT_EQ(config.apps[0].signer, L"");
    EXPECT_EQ(signedLater.targets, std::vector<FilterTarget>{File(tool, true, true)});
    EXPECT_FALSE(signedLater.changed);
}

// A configuration large enough that its files are looked at side by side
// resolves each entry exactly as a configuration of that entry alone does:
// the same targets, warnings, recorded signers and hashes, and key items in
// the entries' order.
TEST_F(Resolving, ALargeConfigurationJudgesEachEntryAsItWouldAlone) {
    std::vector<AppEntry> apps;
    // The remainder of i by 5 picks the kind, which gives 64 entries of each. The folders hold 40
    // numbers each, so 320 entries spread over 8 folders.
    for (int i = 0; i < 320; ++i) {
        const std::wstring path = L"C:\\Many\\F" + std::to_wstring(i / 40) + L"\\p" + std::to_wstring(i) + L".exe";
        // Only the last kind, remainder 4, blocks; the other four allow and so go through the
        // trust checks.
        AppEntry e = Entry(path, i % 5 != 4);
        switch (i % 5) {
        case 0:  // signed
            // The number in the content gives every file its own hash, so a result handed to the
            // wrong entry would show up.
            PutFile(path, "signed " + std::to_string(i));
            Sign(path, i % 10 == 0 ? L"Contoso Ltd" : L"Fabrikam Inc");
            break;
        case 1:  // unsigned, its hash recorded now
            PutFile(path, "unsigned " + std::to_string(i));
            break;
        case 2:  // pinned to a hash the file no longer has
            PutFile(path, "changed " + std::to_string(i));
            e.sha256.push_back(std::wstring(64, L'0'));
            break;
        case 3:  // missing
            break;
        default:  // blocked
            PutFile(path, "blocked " + std::to_string(i));
        }
        apps.push_back(e);
        // Among them, entries that name their files by a pattern.
        if (i % 100 == 50) {
            // This happens for i = 50, 150 and 250. Each time one more entry goes in, so from here
            // on an entry's index runs ahead of its i: entry 51 is the first pattern.
            const std::wstring folder = L"C:\\Many\\W" + std::to_wstring(i);
            for (int f = 0; f < 3; ++f) PutFile(folder + L"\\w" + std::to_wstring(f) + L".exe", "w " + std::to_string(i + f));
            apps.push_back(Entry(folder + L"\\*.exe"));
        }
    }
    // Works on a copy. The entries in apps must stay as they were, with nothing recorded, for the
    // single runs below.
    Config large = With(apps);
    Resolution all = Resolve(large);
    // The comparison below goes by index, so it is only meaningful while both lists have the same
    // length.
    ASSERT_EQ(large.apps.size(), apps.size());

    Resolution alone;
    for (size_t i = 0; i < apps.size(); ++i) {
        Config one = With({apps[i]});
        Resolution r = Resolve(one);
        // Plain concatenation is the right expectation because no two entries name the same text
        // or file, so the large run has nothing to fold.
        alone.targets.insert(alone.targets.end(), r.targets.begin(), r.targets.end());
        alone.warnings.insert(alone.warnings.end(), r.warnings.begin(), r.warnings.end());
        alone.key += r.key;
        EXPECT_EQ(large.apps[i].signer, one.apps[0].signer) << i;
        EXPECT_EQ(large.apps[i].sha256, one.apps[0].sha256) << i;
    }
    EXPECT_EQ(all.targets, alone.targets);
    EXPECT_EQ(all.warnings, alone.warnings);
    // The single keys joined in order must equal the large key character for character; items
    // added in the order the threads finished would fail here.
    EXPECT_EQ(all.key, alone.key);
    // Every kind is among them.
    EXPECT_EQ(large.apps[10].signer, L"Contoso Ltd");
    EXPECT_EQ(large.apps[1].sha256.size(), 1u);
    // The entry for the first pattern, made at i = 50, matches three files with different contents
    // and so records three hashes.
    EXPECT_EQ(large.apps[51].sha256.size(), 3u) << Narrow(large.apps[51].path);
    // One warning for each entry pinned to a hash its file does not have: 320 / 5 = 64.
    EXPECT_EQ(std::count_if(all.warnings.begin(), all.warnings.end(),
                            [](const std::wstring& w) { return w.find(L"has changed since it was allowed") != std::wstring::npos; }),
              64);
}

TEST_F(Resolving, AWildcardEntryRecordsTheHashesOfEveryMatchingFile) {
    const std::vector<std::wstring> files = {L"C:\\Games\\A\\game.exe", L"C:\\Games\\B\\game.exe",
                                             L"C:\\Games\\C\\game.exe"};
    // Compared as sets, so the test does not depend on the order in which the files are found.
    std::set<std::wstring> hashes;
    for (const std::wstring& f : files) {
        // The path in the content makes the three hashes differ; with equal contents the set would
        // shrink to one and prove less.
        PutFile(f, "game in " + Narrow(f));
        hashes.insert(Sha(f));
    }
    PutFile(L"C:\\Games\\D\\other.exe", "another program");
    Config config = With({Entry(L"C:\\Games\\*\\game.exe")});
    Resolution r = Resolve(config);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(std::set<std::wstring>(config.apps[0].sha256.begin(), config.apps[0].sha256.end()), hashes);
    ASSERT_EQ(r.targets.size(), 3u);
    for (const FilterTarget& t : r.targets) {
        // The targets are pinned already in the run that recorded the hashes, not just from the
        // next one on.
        EXPECT_TRUE(t.allow && t.pinned && !t.integrity);
        EXPECT_NE(std::find(files.begin(), files.end(), t.path), files.end());
    }
}

TEST_F(Resolving, KeyItemsRecordWhatTheResolutionDependedOn) {
    PutFile(L"C:\\Apps\\there.exe", "present");
    const std::wstring sid = PackageSidOf(L"Contoso.Notes_abc123");
    // Looking backwards from position 0 can only match at the start, so this tests the prefix. It
    // also makes sure the SID is not empty, which would make the package case look like the one
    // for a name that gives no SID.
    ASSERT_EQ(sid.rfind(L"S-1-15-2-", 0), 0u);
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_BIG", std::wstring(32000, L'x').c_str()));
    std::wstring tooLong = L"C:\\";  // 64 million characters once expanded
    for (int i = 0; i < 2000; ++i) tooLong += L"%BM_BIG%";
    tooLong += L"\\a.exe";
    struct Case {
        const char* what;
        AppEntry entry;
        std::wstring key;
        std::vector<FilterTarget> targets;
        std::vector<std::wstring> warnings;
    } cases[] = {
        {"an existing unsigned file", Entry(L"C:\\Apps\\there.exe", false),
         L"C:\\Apps\\there.exe|1||" + Sha(L"C:\\Apps\\there.exe") + L";",
         {File(L"C:\\Apps\\there.exe", false, false)}, {}},
        {"a missing plain path still gives its target", Entry(L"C:\\Apps\\later.exe"), L"C:\\Apps\\later.exe|0||;",
         {File(L"C:\\Apps\\later.exe", true, false)}, {}},
        {"a wildcard that matches nothing", Entry(L"C:\\Nowhere\\*\\x.exe"), L"none:C:\\Nowhere\\*\\x.exe;", {}, {}},
        {"an app package", Entry(L"package: Contoso.Notes_abc123 "), L"pkg:Contoso.Notes_abc123|" + sid + L";",
         {[&] {
             // The target's path keeps the entry's text with its blanks, while the label and the
             // key item hold the trimmed name.
             FilterTarget t = File(L"package: Contoso.Notes_abc123 ", true, false);
             t.label = L"app package Contoso.Notes_abc123";
             t.package_sid = sid;
             return t;
         }()},
         {}},
        {"a package name that gives no SID", Entry(L"package:Not/A/Package"), L"pkg:Not/A/Package|;", {},
         {L"App package not recognised (rule inactive): Not/A/Package"}},
        {"a path too long once expanded", Entry(tooLong, false), L"none:" + tooLong + L";", {},
         {L"Application path skipped (too long once its environment variables are expanded): " + tooLong}},
        {"a missing file named with the \\\\?\\ prefix", Entry(L"\\\\?\\C:\\Apps\\new.exe", false),
         L"\\\\?\\C:\\Apps\\new.exe|0||;", {File(L"\\\\?\\C:\\Apps\\new.exe", false, false)}, {}},
    };
    for (const Case& c : cases) {
        // A fresh configuration per case, so that no signer, hash or key item carries over from
        // the one before.
        Config config = With({c.entry});
        Resolution r = Resolve(config);
        // The items tell states apart that would otherwise look alike: a missing file is written
        // with 0 and a pattern without matches as "none:", so a file that turns up later changes
        // the key.
        EXPECT_EQ(r.key, c.key) << c.what;
        EXPECT_EQ(r.targets, c.targets) << c.what;
        EXPECT_EQ(r.warnings, c.warnings) << c.what;
    }
}

// The main loop's resolution keeps no targets; everything else it does is
// the same: the key, what it records in the configuration, the warnings and
// the changed programs.
TEST_F(Resolving, TheKeyAloneIsTheSameResolution) {
    const std::wstring app = L"C:\\Apps\\signed.exe";
    const std::wstring tool = L"C:\\Apps\\tool.exe";
    PutFile(app, "signed build");
    Sign(app, L"Contoso Ltd");
    PutFile(tool, "tool v2");
    AppEntry pinned = Entry(tool);
    // No SHA-256 is two digits long, so this entry is sure to count as changed. Together with the
    // wrong signer below, it gives both reasons for keeping a program blocked.
    pinned.sha256 = {L"00"};
    AppEntry moved = Entry(app);
    moved.signer = L"Fabrikam Inc";
    // Chosen to use many paths at once: a signer to record, two mismatches, a pattern over both
    // files, a service that does not exist and a pattern without matches.
    const Config original = With({Entry(app), pinned, moved, Entry(L"C:\\Apps\\*.exe"), Entry(L"service:Gone"),
                                  Entry(L"C:\\Nowhere\\*.exe", false)});

    Config full = original;
    Resolution r = Resolve(full);
    // Copied now, because the list is shared state that the second resolution replaces.
    const std::vector<std::wstring> changedApps = ChangedApps();
    // Were the list empty, the comparison at the end would hold even if the second run recorded
    // nothing.
    ASSERT_FALSE(changedApps.empty());
    ASSERT_TRUE(r.changed);

    Config keyOnly = original;
    ResolutionKey key;
    std::vector<std::wstring> warnings;
    bool changed = false;
    ResolveKey(keyOnly, changed, warnings, key);
    // This key was made without a text to write to, so the digests are compared; the two must
    // agree whether or not the text is written out.
    EXPECT_EQ(key, r.digest);
    EXPECT_EQ(changed, r.changed);
    // Both started as copies of the same configuration, so equality means they recorded the same
    // signers and hashes.
    EXPECT_EQ(keyOnly, full);
    EXPECT_EQ(warnings, r.warnings);
    EXPECT_EQ(ChangedApps(), changedApps);
}

// Copies of one entry once gave one set of filters each: 100,000 of them took
// 400,000 filters and half a minute.
TEST_F(Resolving, EqualEntriesAndEqualTargetsAreFolded) {
    PutFile(L"C:\\Apps\\tool.exe", "unsigned tool");
    Config config = With({});
    // These copies are equal in every field, so a single lookup and a single target have to serve
    // all of them.
    config.apps.assign(100000, Entry(L"C:\\Apps\\blocked.exe", false));
    for (int i = 0; i < 3; ++i) {
        AppEntry allowed = Entry(L"C:\\Apps\\tool.exe");
        // With another time added, the entries are no longer equal and cannot be folded as
        // entries; their targets still are equal and fold at that stage.
        allowed.added = 1000 + i;  // different entries naming the same file
        config.apps.push_back(allowed);
        config.apps.push_back(Entry(L"C:\\Apps\\tool.exe"));
    }
    Resolution r = Resolve(config);
    EXPECT_EQ(r.targets, (std::vector<FilterTarget>{File(L"C:\\Apps\\blocked.exe", false, false),
                                                    File(L"C:\\Apps\\tool.exe", true, true)}));
    EXPECT_EQ(r.key, L"C:\\Apps\\blocked.exe|0||;C:\\Apps\\tool.exe|1||" + Sha(L"C:\\Apps\\tool.exe") + L";");
    EXPECT_TRUE(r.warnings.empty());
    // Every copy records what its first resolution recorded.
    EXPECT_TRUE(r.changed);
    // The six entries for tool.exe start after the 100000 blocked ones. Each must hold the hash,
    // or a folded copy would look unrecorded at the next apply.
    for (size_t i = 100000; i < config.apps.size(); ++i)
        EXPECT_EQ(config.apps[i].sha256, std::vector<std::wstring>{Sha(L"C:\\Apps\\tool.exe")}) << i;
    // Folding is limited to the targets and the key; the stored list keeps all its 100000 + 3 * 2
    // entries.
    EXPECT_EQ(config.apps.size(), 100006u);
}

// Entries that differ only deep inside a recorded digest are different
// entries: each is judged on its own digests.
TEST_F(Resolving, EntriesDifferingInOneDigitOfADigestAreNotFolded) {
    const std::wstring tool = L"C:\\Apps\\tool.exe";
    PutFile(tool, "tool v1");
    const std::wstring digest = Sha(tool);
    std::wstring other = digest;
    // Only the last digit is altered, so a comparison that looked at the start of a digest alone
    // would take the two entries for one.
    other.back() = other.back() == L'0' ? L'1' : L'0';
    Config config = With({Entry(tool), Entry(tool), Entry(tool)});
    // The first and third entries are equal and the one between them is not, so folding must also
    // work across a different entry.
    config.apps[0].sha256 = {digest};
    config.apps[1].sha256 = {other};
    config.apps[2].sha256 = {digest};
    Resolution r = Resolve(config);
    // Three entries give two targets: one allowed for the matching hash and one kept blocked for
    // the other. Both stand, since they differ.
    EXPECT_EQ(r.targets, (std::vector<FilterTarget>{File(tool, true, true), File(tool, false, false, true)}));
    EXPECT_EQ(r.warnings,
              std::vector<std::wstring>{L"Kept blocked: " + tool + L" has changed since it was allowed (unsigned program)"});
    EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{tool});
    EXPECT_FALSE(r.changed);
    // The mismatching hash is neither replaced nor joined by the real one, so the entry stays
    // blocked at the next apply too.
    EXPECT_EQ(config.apps[1].sha256, std::vector<std::wstring>{other});
}

// One resolution evaluates many files in a row; nothing one file gave may
// show up for the next, and a program named in several ways is the same
// program under each name, in this resolution and the next.
TEST_F(Resolving, EveryFileOfOneResolutionIsJudgedOnItsOwn) {
    const std::wstring app = L"C:\\Apps\\signed.exe";
    const std::wstring plain = L"C:\\Apps\\plain.exe";
    const std::wstring missing = L"C:\\Apps\\missing.exe";
    PutFile(app, "signed build");
    Sign(app, L"Contoso Ltd");
    PutFile(plain, "unsigned build");
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_APPS", L"C:\\Apps"));
    // The part of the key item that depends on the file and not on its name. It is shared by the
    // three spellings, each of which puts its own path in front.
    const std::wstring signedItem = L"|1|Contoso Ltd|" + Sha(app) + L";";
    Config config = With({Entry(app), Entry(missing), Entry(plain, false), Entry(L"%BM_APPS%\\SIGNED.EXE"),
                          Entry(L"c:\\apps\\signed.exe", false)});

    Resolution first = Resolve(config);
    // Names are not unified: the same file appears three times, each time in the spelling its
    // entry gave after expansion.
    EXPECT_EQ(first.key, app + signedItem + missing + L"|0||;" + plain + L"|1||" + Sha(plain) + L";" +
                             L"C:\\Apps\\SIGNED.EXE" + signedItem + L"c:\\apps\\signed.exe" + signedItem);
    EXPECT_EQ(first.targets,
              (std::vector<FilterTarget>{File(app, true, true), File(missing, true, false), File(plain, false, false),
                                         File(L"C:\\Apps\\SIGNED.EXE", true, true),
                                         File(L"c:\\apps\\signed.exe", false, true)}));
    EXPECT_TRUE(first.warnings.empty());
    // The blocked entry in lower case records the signer as well. The missing file and the
    // unsigned one have none to record.
    const std::vector<std::wstring> signers = {L"Contoso Ltd", L"", L"", L"Contoso Ltd", L"Contoso Ltd"};
    for (size_t i = 0; i < signers.size(); ++i) EXPECT_EQ(config.apps[i].signer, signers[i]) << i;
    EXPECT_TRUE(config.apps[1].sha256.empty());

    // Replaced by an unsigned build: every allowing name of it is kept blocked.
    PutFile(app, "unsigned build of the same program");
    Resolution second = Resolve(config);
    EXPECT_EQ(second.targets,
              (std::vector<FilterTarget>{File(app, false, false, true), File(missing, true, false),
                                         File(plain, false, false), File(L"C:\\Apps\\SIGNED.EXE", false, false, true),
                                         File(L"c:\\apps\\signed.exe", false, true)}));
    // Sha reads the replaced file here, so this hash differs from the one in signedItem.
    const std::wstring unsignedItem = L"|1||" + Sha(app) + L";";
    // Only the first item is compared; its missing signer and new hash are enough to show that
    // nothing was kept from the first resolution.
    EXPECT_EQ(second.key.substr(0, app.size() + unsignedItem.size()), app + unsignedItem);
    EXPECT_EQ(second.warnings,
              (std::vector<std::wstring>{
                  L"Kept blocked: " + app + L" is no longer signed by \"Contoso Ltd\" (unsigned)",
                  L"Kept blocked: C:\\Apps\\SIGNED.EXE is no longer signed by \"Contoso Ltd\" (unsigned)"}));
    EXPECT_EQ(ChangedApps(), (std::vector<std::wstring>{app, L"%BM_APPS%\\SIGNED.EXE"}));
    SetEnvironmentVariableW(L"BM_APPS", nullptr);
}

// 8,000 copies of one pattern over 64 files once gave a million filters; the
// wildcard work of one resolution is bounded and says so when it stops.
TEST_F(Resolving, WildcardWorkIsBoundedWithAWarning) {
    // Adding 100 keeps the numbers at three digits, f100 to f163, so f100 is the first name in
    // sorted order too.
    for (int i = 0; i < 64; ++i) PutFile(L"C:\\Lots\\f" + std::to_wstring(100 + i) + L".exe", "f");
    Config config = With({});
    for (int i = 0; i < 100; ++i) {
        AppEntry e = Entry(L"C:\\Lots\\*.exe", false);
        // A different time for each keeps the entries from being folded as equal ones, so every
        // one of them counts towards the limit.
        e.added = i + 1;
        config.apps.push_back(e);
    }
    config.apps.push_back(Entry(L"C:\\Lots\\f100.exe", false));  // no wildcard: not limited
    Resolution r = Resolve(config);
    // 64 entries with 64 files each make exactly 4096 matches, so the 65th entry meets the limit.
    // The matches before it all name the same 64 files, and so does the entry without a wildcard,
    // which leaves 64 targets.
    ASSERT_EQ(r.targets.size(), 64u);
    EXPECT_EQ(r.targets.front(), File(L"C:\\Lots\\f100.exe", false, false));
    EXPECT_EQ(r.warnings, std::vector<std::wstring>{L"Wildcard limit reached (1024 paths or 4096 matching files in "
                                                    L"one apply): C:\\Lots\\*.exe and the wildcard entries after "
                                                    L"it are inactive"});
    // An entry stopped by the limit is written like a pattern without matches, so the key does not
    // claim that it took effect.
    EXPECT_NE(r.key.find(L"none:C:\\Lots\\*.exe;"), std::wstring::npos);

    // Distinct patterns are walked at most 1024 times, whatever they match.
    config = With({});
    // The patterns are numbered from 0, so the first 1024 end at Empty1023, and Empty1024 is the
    // one named in the warning.
    for (int i = 0; i < 1030; ++i) config.apps.push_back(Entry(L"C:\\Empty" + std::to_wstring(i) + L"\\*.exe", false));
    r = Resolve(config);
    EXPECT_TRUE(r.targets.empty());
    EXPECT_EQ(r.warnings, std::vector<std::wstring>{L"Wildcard limit reached (1024 paths or 4096 matching files in "
                                                    L"one apply): C:\\Empty1024\\*.exe and the wildcard entries "
                                                    L"after it are inactive"});
}

TEST_F(Resolving, ServicesResolveToTheirImageAndServiceSid) {
    const std::wstring image = L"C:\\Program Files\\Backup\\backupsvc.exe";
    PutFile(image, "backup service");
    Sign(image, L"Backup Corp");
    winsim::ServiceRecord backup;
    backup.name = L"BackupSvc";
    backup.displayName = L"Backup Service";
    // Quotes, a path with a blank and an argument: the image has to be cut out of this before it
    // can be looked at.
    backup.commandLine = L"\"" + image + L"\" -service";
    backup.account = L"LocalSystem";
    backup.sidType = 1;
    ASSERT_TRUE(winsim::PutService(backup));
    // A copy that differs only in its names and SID type, so the missing service SID is the one
    // reason its rule is inactive.
    winsim::ServiceRecord nosid = backup;
    nosid.name = L"NoSidSvc";
    nosid.displayName = L"Service Without SID";
    nosid.sidType = 0;
    ASSERT_TRUE(winsim::PutService(nosid));

    Config config = With({Entry(L"service:BackupSvc"), Entry(L"service:NoSidSvc"), Entry(L"service:GoneSvc")});
    config.apps[0].inbound = true;
    Resolution r = Resolve(config);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(config.apps[0].signer, L"Backup Corp");
    FilterTarget expected = File(image, true, true, false, true);
    expected.service_sid = winsim::ServiceSidOf(L"BackupSvc");
    expected.label = L"service Backup Service";
    EXPECT_EQ(r.targets, std::vector<FilterTarget>{expected});
    EXPECT_EQ(r.warnings, (std::vector<std::wstring>{
                              L"Service \"Service Without SID\" has no service SID, so it cannot be filtered on its "
                              L"own (rule inactive)",
                              L"Service not found (rule inactive): GoneSvc"}));
    // A service's item holds its name, image and signer but no hash, and the two failures have
    // prefixes of their own. A service that appears or gains a SID therefore changes the key.
    EXPECT_EQ(r.key, L"svc:BackupSvc|" + image + L"|Backup Corp;svc-nosid:NoSidSvc;svc-missing:GoneSvc;");

    PutFile(image, "backup service from elsewhere");
    Sign(image, L"Mallory");
    Resolution changed = Resolve(config);
    // The service SID and label stay as they were, so the block still applies to this service and
    // not to every user of the image.
    expected.allow = expected.inbound = expected.pinned = false;
    expected.integrity = true;
    expected.pinned = true;  // pinned follows the recorded signer, not the outcome
    EXPECT_EQ(changed.targets, std::vector<FilterTarget>{expected});
    // Only the first warning is new; those for the other two services follow it as before.
    EXPECT_EQ(changed.warnings[0], L"Kept blocked: service Backup Service - " + image +
                                       L" is no longer signed by \"Backup Corp\"");
    EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{L"service:BackupSvc"});
}

// Entries naming the same text are looked up once: the later ones take over
// what the first found (files, service, package) and add no key item of
// their own, but each is judged by its own action, signer and hashes.
TEST_F(Resolving, EntriesNamingTheSameTextAreLookedUpOnceAndJudgedEachOnItsOwn) {
    const std::wstring tool = L"C:\\Apps\\tool.exe";
    PutFile(tool, "signed tool");
    Sign(tool, L"Contoso Ltd");
    PutFile(L"C:\\Apps\\Many\\a.exe", "plain a");
    PutFile(L"C:\\Apps\\Many\\b.exe", "plain b");
    winsim::ServiceRecord service;
    service.name = L"BackupSvc";
    service.displayName = L"Backup Service";
    service.commandLine = L"\"" + tool + L"\" -service";
    service.account = L"LocalSystem";
    service.sidType = 1;
    ASSERT_TRUE(winsim::PutService(service));
    const std::wstring sid = PackageSidOf(L"Contoso.Notes_abc123");

    // Same text as the entry before but another recorded signer, so sharing the lookup must not
    // share the verdict.
    AppEntry otherSigner = Entry(tool);
    otherSigner.signer = L"Fabrikam Inc";
    AppEntry serviceBlocked = Entry(L"service:BackupSvc", false);
    AppEntry wildcardInbound = Entry(L"C:\\Apps\\Many\\*.exe");
    wildcardInbound.inbound = true;
    // The order matters: the checks below go by index, and each later entry of a pair takes over
    // what the earlier one found. In the last pair the blocking entry comes first, so the allowing
    // one takes over from an entry that records no hashes.
    Config config = With({Entry(tool), otherSigner, Entry(tool, false), Entry(L"service:BackupSvc"), serviceBlocked,
                          Entry(L"service:Gone"), Entry(L"service:Gone", false), Entry(L"package:Contoso.Notes_abc123"),
                          Entry(L"package:Contoso.Notes_abc123", false), Entry(L"C:\\Apps\\Many\\*.exe", false),
                          wildcardInbound});
    Resolution r = Resolve(config);

    const std::wstring toolItem = tool + L"|1|Contoso Ltd|" + Sha(tool) + L";";
    // Eleven entries name five texts. The pattern stands for two files, so there are six items,
    // each written where its text first occurs.
    EXPECT_EQ(r.key, toolItem + L"svc:BackupSvc|" + tool + L"|Contoso Ltd;svc-missing:Gone;pkg:Contoso.Notes_abc123|" +
                         sid + L";C:\\Apps\\Many\\a.exe|1||" + Sha(L"C:\\Apps\\Many\\a.exe") +
                         L";C:\\Apps\\Many\\b.exe|1||" + Sha(L"C:\\Apps\\Many\\b.exe") + L";");
    EXPECT_EQ(config.apps[0].signer, L"Contoso Ltd");
    EXPECT_EQ(config.apps[1].signer, L"Fabrikam Inc");
    EXPECT_EQ(config.apps[2].signer, L"Contoso Ltd");  // blocked entries record their signer too
    EXPECT_EQ(config.apps[4].signer, L"Contoso Ltd");
    // The allowing pattern records both hashes although its files were looked up for the blocking
    // entry before it, which records none.
    EXPECT_EQ(config.apps[10].sha256,
              (std::vector<std::wstring>{Sha(L"C:\\Apps\\Many\\a.exe"), Sha(L"C:\\Apps\\Many\\b.exe")}));
    EXPECT_TRUE(config.apps[9].sha256.empty());

    FilterTarget serviceAllowed = File(tool, true, true);
    serviceAllowed.service_sid = winsim::ServiceSidOf(L"BackupSvc");
    serviceAllowed.label = L"service Backup Service";
    FilterTarget serviceBlock = serviceAllowed;
    serviceBlock.allow = false;
    FilterTarget package = File(L"package:Contoso.Notes_abc123", true, false);
    package.label = L"app package Contoso.Notes_abc123";
    package.package_sid = sid;
    FilterTarget packageBlocked = package;
    packageBlocked.path = L"package:Contoso.Notes_abc123";
    packageBlocked.allow = false;
    // The entries in order: three for the tool with three verdicts, two for the service, none for
    // the missing service, two for the package, then two files for each pattern. That makes 3 + 2
    // + 2 + 4 = 11 targets, none of them equal.
    EXPECT_EQ(r.targets,
              (std::vector<FilterTarget>{File(tool, true, true), File(tool, false, false, true), File(tool, false, true),
                                         serviceAllowed, serviceBlock, package, packageBlocked,
                                         File(L"C:\\Apps\\Many\\a.exe", false, false),
                                         File(L"C:\\Apps\\Many\\b.exe", false, false),
                                         File(L"C:\\Apps\\Many\\a.exe", true, true, false, true),
                                         File(L"C:\\Apps\\Many\\b.exe", true, true, false, true)}));
    // The lookup of the missing service is shared but the warning is not: each entry that names it
    // gives one, the blocking entry too.
    EXPECT_EQ(r.warnings, (std::vector<std::wstring>{
                              L"Kept blocked: " + tool + L" is no longer signed by \"Fabrikam Inc\" (signed by "
                                                         L"\"Contoso Ltd\")",
                              L"Service not found (rule inactive): Gone", L"Service not found (rule inactive): Gone"}));
    EXPECT_EQ(ChangedApps(), std::vector<std::wstring>{tool});

    // The same configuration again gives the same key: nothing was taken over
    // from the resolution before.
    Resolution again = Resolve(config);
    EXPECT_EQ(again.key, r.key);
}

// A variable can hold 32,767 characters: thousands of entries naming one
// once took a minute and gigabytes at every apply. One resolution expands
// a bounded number of characters; the entries past the bound are skipped as
// a path too long once expanded is.
TEST_F(Resolving, EnvironmentVariablesAreExpandedWithinABoundForTheWholeResolution) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_BIG", std::wstring(32000, L'x').c_str()));
    PutFile(L"C:\\Apps\\plain.exe", "plain");
    Config config = With({});
    for (int i = 0; i < 300; ++i)
        config.apps.push_back(Entry(L"C:\\%BM_BIG%\\" + std::to_wstring(1000 + i) + L".exe", false));
    config.apps.push_back(Entry(L"C:\\Apps\\plain.exe", false));  // names no variable: not bounded
    config.apps.push_back(config.apps.front());                   // already expanded: takes it over
    Resolution r = Resolve(config);

    ASSERT_FALSE(r.warnings.empty());
    // Each entry past the bound gives one warning and nothing else here does, so the rest of the
    // 300 were expanded.
    const size_t expanded = 300 - r.warnings.size();
    // 4 Mi characters: 131 expansions of this length fit.
    EXPECT_EQ(expanded, (size_t{1} << 22) / (3 + 32000 + 9));
    // The skipped entries are the ones right after the expanded ones, in order, and the warning
    // quotes the short text of the entry and not the expansion.
    for (size_t i = 0; i < r.warnings.size(); ++i)
        EXPECT_EQ(r.warnings[i], L"Application path skipped (too long once its environment variables are "
                                 L"expanded): " + config.apps[expanded + i].path);
    // The extra one is plain.exe, which comes after the bound was met but needs no expansion. The
    // repeated first entry takes over its earlier expansion and folds into the same target.
    ASSERT_EQ(r.targets.size(), expanded + 1);
    EXPECT_EQ(r.targets[0].path, L"C:\\" + std::wstring(32000, L'x') + L"\\1000.exe");
    EXPECT_EQ(r.targets.back(), File(L"C:\\Apps\\plain.exe", false, false));
    // The semicolon in front makes sure that the match starts at an item and not inside a path.
    EXPECT_NE(r.key.find(L";none:" + config.apps[expanded].path + L";"), std::wstring::npos);
    SetEnvironmentVariableW(L"BM_BIG", nullptr);
}

TEST_F(Resolving, DnsServersOfTheAdaptersThatAreUp) {
    auto adapter = [](const char* name, DWORD status, std::vector<std::wstring> dns) {
        winsim::NetAdapter a;
        a.name = name;
        a.friendlyName = winsim::Widen(name);
        a.operStatus = status;
        a.dnsServers = std::move(dns);
        return a;
    };
    // The first row loads the adapters while the table is being built, before the loop replaces
    // them, so it sees the machine as it was set up.
    struct Case {
        const char* what;
        std::vector<winsim::NetAdapter> adapters;
        std::wstring expected;
    } cases[] = {
        {"a fresh machine: the loopback placeholders are left out", winsim::LoadAdapters(), L"192.168.1.1"},
        {"two adapters with the same server give it once",
         {adapter("eth", 1, {L"10.0.0.53", L"2001:DB8::53"}), adapter("wifi", 1, {L"2001:db8::53", L"10.0.0.53", L"9.9.9.9"})},
         L"10.0.0.53, 2001:db8::53, 9.9.9.9"},
        {"an adapter that is not up contributes nothing",
         {adapter("down", 2, {L"10.1.1.1"}), adapter("dormant", 5, {L"10.2.2.2"}), adapter("up", 1, {L"10.3.3.3"})},
         L"10.3.3.3"},
        {"a scoped server loses its zone", {adapter("eth", 1, {L"fe80::1%12", L"fec0:0:0:ffff::1%1"})}, L"fe80::1"},
        {"no adapter", {}, L""},
    };
    for (const Case& c : cases) {
        Adapters(c.adapters);
        // Addresses are compared in one form, so 2001:DB8::53 and 2001:db8::53 count as the same
        // server, and the list keeps the order in which they were first met.
        EXPECT_EQ(DnsServers(), c.expected) << c.what;
    }

    // More adapters than the first 32768-byte buffer holds.
    std::vector<winsim::NetAdapter> many;
    std::wstring expected;
    for (int i = 0; i < 150; ++i) {
        std::wstring server = L"10.9." + std::to_wstring(i / 200) + L"." + std::to_wstring(i % 200 + 1);
        many.push_back(adapter(("adapter" + std::to_string(i)).c_str(), 1, {server}));
        // At two bytes or more a character, 150 descriptions alone take at least 30000 bytes; the
        // names and addresses carry the total past the first buffer.
        many.back().description = std::wstring(100, L'd');
        expected += (expected.empty() ? L"" : L", ") + server;
    }
    Adapters(many);
    EXPECT_EQ(DnsServers(), expected);

    winsim::SetAdapterQueryFailure(ERROR_NOT_ENOUGH_MEMORY);
    // A failed query gives an empty list and not the one from the call before.
    EXPECT_EQ(DnsServers(), L"");
    winsim::SetAdapterQueryFailure(0);
}

Rule DnsRule(const std::wstring& name, const std::wstring& remote, bool enabled = true) {
    Rule r;
    r.name = name;
    r.enabled = enabled;
    r.protocol = 17;
    r.remote = remote;
    r.remote_ports = L"53";
    return r;
}

TEST_F(Resolving, DnsTokensExpandAndARuleLeftWithoutAddressesIsSwitchedOff) {
    Config config;
    // The token is tried alone, in capitals beside a fixed address, and in a rule that is off. The
    // last keeps its "$dns" unexpanded and gives no warning.
    config.rules = {DnsRule(L"DNS only", L"$dns"), DnsRule(L"DNS and more", L"$DNS, 192.0.2.1"),
                    DnsRule(L"off", L"$dns", false)};
    struct Case {
        std::wstring dns;
        std::vector<std::wstring> remotes;
        std::vector<bool> enabled;
        std::vector<std::wstring> warnings;
    } cases[] = {
        {L"10.0.0.53, 2001:db8::53",
         {L"10.0.0.53, 2001:db8::53", L"10.0.0.53, 2001:db8::53, 192.0.2.1", L"$dns"},
         {true, true, false},
         {}},
        {L"", {L"", L"192.0.2.1", L"$dns"}, {false, true, false},
         {L"Rule 'DNS only' is inactive: no DNS server is configured right now"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> warnings;
        std::wstring key;
        Config effective = BuildEffectiveConfig(config, c.dns, warnings, key);
        ASSERT_EQ(effective.rules.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(effective.rules[i].remote, c.remotes[i]) << i;
            // An empty remote means any address, so a rule whose list became empty has to be
            // switched off, or it would apply to every connection.
            EXPECT_EQ(effective.rules[i].enabled, c.enabled[i]) << i;
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(config.rules[0].remote, L"$dns");  // the stored configuration is untouched
        // No module hook is installed in this test, and the servers and rules add nothing to the
        // key by themselves.
        EXPECT_TRUE(key.empty());
    }
}

// Stand-ins for the parts that add their own rules, recording the order.
struct AddedRules {
    std::vector<std::wstring> blocklist;  // remotes of the blocklist rules
    std::vector<std::wstring> calls;
};

// Blocks in both directions unless told otherwise; an empty remote stands for any address.
Rule Named(const std::wstring& name, const std::wstring& remote, bool allow = false) {
    Rule r;
    r.name = name;
    r.action = allow;
    r.direction = kDirectionBoth;
    r.remote = remote;
    return r;
}

// The hooks keep a reference to the caller's record, so it has to outlive every call that builds a
// configuration. TearDown removes the hooks after the test body has ended.
void InstallStandIns(AddedRules& added) {
    Hooks().BlocklistRules = [&added](const Config&, std::vector<Rule>& rules) {
        added.calls.push_back(L"blocklists");
        for (const std::wstring& remote : added.blocklist)
            rules.push_back(Named(L"Blocklist: Your own malicious networks", remote));
        Rule download = Named(L"Brackmoor blocklist updates", L"", true);
        download.direction = kDirectionOut;
        rules.push_back(download);
    };
    Hooks().AddUpdateRule = [&added](const Config& config, std::vector<Rule>& rules) {
        added.calls.push_back(L"update");
        // The call is noted before the switch is looked at, so the record shows that the hook is
        // asked even with protection off.
        if (config.enabled) rules.push_back(Named(L"Brackmoor updates", L"", true));
    };
    Hooks().BuildModuleRules = [&added](const Config&, std::vector<std::wstring>& warnings, ResolutionKey& key) {
        added.calls.push_back(L"modules");
        // Returns its rule, warning and key item whether or not protection is on, which leaves it
        // to the caller to decide what to keep.
        key += L"mod:lan-messages|abc;";
        warnings.push_back(L"Module lan-messages is off: the module file is missing");
        return std::vector<Rule>{Named(L"Module rule", L"LocalSubnet", true)};
    };
}

std::vector<std::wstring> RuleNames(const Config& config) {
    std::vector<std::wstring> names;
    for (const Rule& r : config.rules) names.push_back(r.name);
    return names;
}

TEST_F(Resolving, OtherPartsAddTheirRulesAfterTheConfiguredOnes) {
    AddedRules added;
    added.blocklist = {L"198.51.100.0/24"};
    InstallStandIns(added);
    Config config;
    config.rules = {Named(L"mine", L"203.0.113.1")};
    config.custom_blocklist = L"198.51.100.0/24";

    std::vector<std::wstring> warnings;
    // Starts with text in it to show that the modules' item is added to the key and does not
    // replace it.
    std::wstring key = L"base;";
    Config effective = BuildEffectiveConfig(config, L"", warnings, key);
    EXPECT_EQ(RuleNames(effective),
              (std::vector<std::wstring>{L"mine", L"Blocklist: Your own malicious networks",
                                         L"Brackmoor blocklist updates", L"Brackmoor updates", L"Module rule"}));
    EXPECT_EQ(added.calls, (std::vector<std::wstring>{L"blocklists", L"update", L"modules"}));
    EXPECT_EQ(key, L"base;mod:lan-messages|abc;");
    EXPECT_EQ(warnings, std::vector<std::wstring>{L"Module lan-messages is off: the module file is missing"});

    // Protection off: no blocklist or module rules, the modules' warnings still.
    config.enabled = false;
    // The record and the warnings only ever grow, so both are emptied before the second build.
    added.calls.clear();
    warnings.clear();
    effective = BuildEffectiveConfig(config, L"", warnings, key);
    EXPECT_EQ(RuleNames(effective), std::vector<std::wstring>{L"mine"});
    // The blocklist hook is not even called now; the modules are, for the sake of their warnings.
    EXPECT_EQ(added.calls, (std::vector<std::wstring>{L"update", L"modules"}));
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Resolving, ABlocklistRuleThatNamesNoAddressAddsNothing) {
    // A malicious-networks list made only of "$dns" is valid input, but as a
    // block rule without an address it would block every connection.
    AddedRules added;
    // The first list names nothing but the token; the second also has a real address and must
    // survive.
    added.blocklist = {L"$dns", L"$DNS, 203.0.113.7"};
    InstallStandIns(added);
    Config config;
    config.rules.clear();
    std::vector<std::wstring> warnings;
    std::wstring key;
    // A DNS server is passed in, so the first list is not dropped for want of one: the token does
    // not count as an address in a blocklist.
    Config effective = BuildEffectiveConfig(config, L"10.0.0.53", warnings, key);
    std::vector<std::wstring> remotes;
    for (const Rule& r : effective.rules)
        if (r.name == L"Blocklist: Your own malicious networks") remotes.push_back(r.remote);
    EXPECT_EQ(remotes, std::vector<std::wstring>{L"$DNS, 203.0.113.7"});
    EXPECT_EQ(warnings.front(),
              L"Rule 'Blocklist: Your own malicious networks' adds no filters: its list names no network address");
    // The service's own download rule means any address on purpose and stays.
    const std::vector<std::wstring> names = RuleNames(effective);
    // It has an empty remote like a rule without addresses, so a check that went by the empty list
    // alone would remove it and stop the updates.
    EXPECT_NE(std::find(names.begin(), names.end(), L"Brackmoor blocklist updates"), names.end());
}

}  // namespace
