// Changed program files blocked at once and verified again at the next
// apply; updated programs followed into their new version folder; entries
// of old versions pruned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/trust/sim_trust.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "service/engine/apply.h"
#include "service/engine/fileid.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

using winsim::wfp::Connection;
using winsim::wfp::Verdict;

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

AppEntry Entry(const std::wstring& path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    return e;
}

class Following : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Hooks().SaveActiveConfig = [this] { ++saved_; };
        Hooks().NotifyUi = [this](const char* name) { notes_.push_back(name); };
        Hooks().PublishEvent = [this](const std::string& text) { events_.push_back(text); };
        ActiveConfig().rules.clear();
    }

    // Puts a program file in place the way an installer does: written
    // elsewhere (and signed there), then moved over the old one.
    void Install(const std::wstring& path, const std::string& content, const wchar_t* signer,
                 const wchar_t* product = nullptr) {
        const std::wstring staging = L"C:\\Staging\\" + std::to_wstring(staged_++) + L".bin";
        PutFile(staging, content);
        std::string error;
        if (signer) {
            ASSERT_TRUE(winsim::SignFile(staging, signer, &error)) << error;
        }
        if (product) {
            winsim::VersionInfo info;
            info.translations = {{0x0409, 0x04B0}};
            info.strings = {{0x0409, 0x04B0, L"ProductName", product},
                            {0x0409, 0x04B0, L"OriginalFilename", FileNameOf(path)}};
            ASSERT_TRUE(winsim::AttachVersionInfo(staging, info, &error)) << error;
        }
        std::wstring folder = path.substr(0, path.rfind(L'\\'));
        std::string host;
        ASSERT_TRUE(winsim::HostPathOf(folder, host));
        std::filesystem::create_directories(host);
        ASSERT_TRUE(MoveFileExW(staging.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    }

    Verdict Out(const std::wstring& program) {
        Connection c;
        c.program = program;
        c.remoteAddress = L"203.0.113.80";
        c.remotePort = 443;
        Verdict v = winsim::wfp::Classify(c);
        EXPECT_EQ(v.error, 0u);
        return v;
    }

    std::vector<std::wstring> Paths() {
        std::vector<std::wstring> paths;
        for (const AppEntry& e : ActiveConfig().apps) paths.push_back(e.path);
        return paths;
    }

    int staged_ = 0;
    int saved_ = 0;
    std::vector<std::string> notes_;
    std::vector<std::string> events_;
};

TEST_F(Following, ARewrittenProgramIsBlockedAtOnceAndVerifiedAgainAtTheNextApply) {
    IntegrityCallback = BlockChangedFiles;
    struct Case {
        const char* what;
        const wchar_t* signer;
        bool allowedAfterwards;
        std::wstring warning;  // after the path
    } cases[] = {
        {"a new build of the same publisher", L"Contoso Ltd", true, L""},
        {"an unsigned replacement", nullptr, false, L" is no longer signed by \"Contoso Ltd\" (unsigned)"},
    };
    int build = 0;
    for (const Case& c : cases) {
        // A folder of its own, so no notification of the case before reaches it.
        const std::wstring app = L"C:\\Apps\\Case" + std::to_wstring(build) + L"\\app.exe";
        Install(app, "contoso build " + std::to_string(build++), L"Contoso Ltd");
        ActiveConfig().apps = {Entry(app)};
        Reapply(L"start");
        ASSERT_TRUE(LastError().empty()) << Narrow(LastError());
        ASSERT_TRUE(Out(app).permitted) << c.what;
        NewLogLines();

        const uint32_t blocked = ChangedFilesBlocked.load();
        Install(app, "contoso build " + std::to_string(build++), c.signer);
        // The watcher thread counts the file, then logs it. The watch was
        // armed before the apply returned, so the line comes; the deadline
        // only ends a broken run.
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((lines = NewLogLines()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(lines,
                  std::vector<std::string>{"File changed: " + Narrow(app) + " - blocked until it is verified again"});
        ASSERT_EQ(ChangedFilesBlocked.load(), blocked + 1) << c.what;

        // Blocked before anything was verified, above every other filter.
        Verdict v = Out(app);
        EXPECT_FALSE(v.permitted) << c.what;
        EXPECT_EQ(v.filterName, L"Brackmoor - Integrity block (file changed) app.exe");
        EXPECT_TRUE(TheWfpEngine().IntegrityBlocksActive.load());
        {
            // Four filters, recorded as the service's own for the tamper check.
            std::lock_guard<std::recursive_mutex> lock(TheWfpEngine().EngineLock);
            std::vector<GUID> keys;
            std::wstring error;
            ASSERT_TRUE(EnumOwnFilters(TheWfpEngine(), keys, error));
            EXPECT_EQ(keys.size(), TheWfpEngine().fingerprints.size());
            winsim::wfp::testing::EngineSession session;
            std::vector<std::shared_ptr<void>> keep;
            std::vector<std::pair<GUID, UINT8>> blocks;
            for (const FWPM_FILTER0& f : winsim::wfp::testing::EnumerateFilters(session, keep)) {
                if (std::wstring(f.displayData.name) != L"Brackmoor - Integrity block (file changed) app.exe") continue;
                EXPECT_EQ(f.flags, 0x49u);
                EXPECT_EQ(f.action.type, static_cast<FWP_ACTION_TYPE>(FWP_ACTION_BLOCK));
                EXPECT_EQ(f.numFilterConditions, 1u);
                EXPECT_EQ(f.filterCondition[0].fieldKey, FWPM_CONDITION_ALE_APP_ID);
                EXPECT_EQ(std::wstring(f.displayData.description), L"Brackmoor firewall");
                blocks.push_back({f.layerKey, f.weight.uint8});
            }
            EXPECT_EQ(blocks, (std::vector<std::pair<GUID, UINT8>>{{FWPM_LAYER_ALE_AUTH_CONNECT_V4, 15},
                                                                    {FWPM_LAYER_ALE_AUTH_CONNECT_V6, 15},
                                                                    {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, 15},
                                                                    {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, 15}}));
        }

        Reapply(L"file changed");
        EXPECT_FALSE(TheWfpEngine().IntegrityBlocksActive.load());
        v = Out(app);
        EXPECT_EQ(v.permitted, c.allowedAfterwards) << c.what;
        EXPECT_EQ(ApplyWarnings(), c.warning.empty() ? std::vector<std::wstring>{}
                                                      : std::vector<std::wstring>{L"Kept blocked: " + app + c.warning})
            << c.what;
        EXPECT_EQ(ChangedApps(), c.allowedAfterwards ? std::vector<std::wstring>{} : std::vector<std::wstring>{app});
        if (!c.allowedAfterwards) {
            EXPECT_EQ(v.filterName, L"Brackmoor - Integrity block app.exe");
        }
    }
}

TEST_F(Following, OnlyAChangeOfAWatchedFileBlocks) {
    const std::wstring app = L"C:\\Apps\\Watched\\app.exe";
    Install(app, "watched", L"Contoso Ltd");
    ActiveConfig().apps = {Entry(app)};
    Reapply(L"start");
    IntegrityCallback = nullptr;  // the calls below are made by hand
    NewLogLines();
    const uint32_t before = ChangedFilesBlocked.load();

    PutFile(L"C:\\Apps\\Watched\\readme.txt", "another file of the folder");
    BlockChangedFiles(L"c:\\apps\\watched");
    EXPECT_EQ(ChangedFilesBlocked.load(), before);
    EXPECT_TRUE(Out(app).permitted);

    // A block that cannot be added is tried again at the next notification.
    Install(app, "watched, changed", L"Contoso Ltd");
    winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 1);
    BlockChangedFiles(L"c:\\apps\\watched");
    std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Blocking a changed file failed: FwpmTransactionBegin0: ", 0), 0u) << lines[0];
    EXPECT_EQ(ChangedFilesBlocked.load(), before);
    EXPECT_FALSE(TheWfpEngine().IntegrityBlocksActive.load());
    EXPECT_TRUE(Out(app).permitted);

    ServiceStopping = true;  // the stop sequence runs: no new blocks
    BlockChangedFiles(L"c:\\apps\\watched");
    EXPECT_TRUE(Out(app).permitted);
    ServiceStopping = false;

    BlockChangedFiles(L"C:\\Apps\\Watched");  // folders come in lower case; this is another text
    EXPECT_TRUE(Out(app).permitted);
    BlockChangedFiles(L"c:\\apps\\watched");
    EXPECT_FALSE(Out(app).permitted);
    BlockChangedFiles(L"c:\\apps\\watched");  // the same change is not blocked twice
    EXPECT_EQ(ChangedFilesBlocked.load(), before + 1);
}

TEST_F(Following, AnUpdatedProgramKeepsItsPermission) {
    struct Case {
        const char* what;
        const wchar_t* newSigner;
        const wchar_t* newProduct;
        bool oldStays;
        bool trustUpdates;
        bool protection;
        std::string log;  // with <old> and <new> for the paths
        int entries;      // application entries afterwards
        bool followed;
    } cases[] = {
        {"the old version is still there", L"Contoso Ltd", L"Contoso App", true, true, true,
         "Update detected: <old> -> <new> (publisher \"Contoso Ltd\")", 2, true},
        {"the old version is gone", L"Contoso Ltd", L"contoso app", false, true, true,
         "Update detected: <old> -> <new> (publisher \"Contoso Ltd\")", 1, true},
        {"another publisher", L"Fabrikam Inc", L"Contoso App", true, true, true,
         "Not following update <new>: publisher \"Fabrikam Inc\" does not match \"Contoso Ltd\"", 1, false},
        {"unsigned", nullptr, L"Contoso App", true, true, true,
         "Not following update <new>: publisher \"\" does not match \"Contoso Ltd\"", 1, false},
        {"another product", L"Contoso Ltd", L"Contoso Tools", true, true, true,
         "Not following update <new>: product \"contoso tools|app.exe\" does not match \"contoso app|app.exe\"", 1,
         false},
        {"updates not trusted", L"Contoso Ltd", L"Contoso App", true, false, true, "", 1, false},
        {"protection off", L"Contoso Ltd", L"Contoso App", true, true, false, "", 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::wstring vendor = L"C:\\Program Files\\Contoso" + std::to_wstring(n++);
        const std::wstring oldPath = vendor + L"\\App\\1.2.3\\app.exe";
        const std::wstring newPath = vendor + L"\\App\\1.2.4\\app.exe";
        const std::wstring entryPath = L"%ProgramFiles%" + vendor.substr(16) + L"\\App\\1.2.3\\app.exe";
        Install(oldPath, "version 1.2.3 of " + Narrow(vendor), L"Contoso Ltd", L"Contoso App");
        ActiveConfig() = Config();
        ActiveConfig().rules.clear();
        ActiveConfig().apps = {Entry(entryPath)};
        ActiveConfig().apps[0].trust_updates = c.trustUpdates;
        Reapply(L"start");
        ASSERT_EQ(ActiveConfig().apps[0].signer, L"Contoso Ltd");
        ASSERT_EQ(ActiveConfig().apps[0].product, L"contoso app|app.exe");
        ActiveConfig().enabled = c.protection;
        Install(newPath, "version 1.2.4 of " + Narrow(vendor), c.newSigner, c.newProduct);
        if (!c.oldStays) {
            ASSERT_TRUE(DeleteFileW(oldPath.c_str()));
        }
        NewLogLines();
        events_.clear();
        notes_.clear();
        saved_ = 0;

        FollowUpdate(newPath);

        std::string log = c.log;
        for (auto [token, value] : {std::pair<std::string, std::wstring>{"<old>", entryPath}, {"<new>", newPath}})
            if (size_t at = log.find(token); at != std::string::npos) log.replace(at, token.size(), Narrow(value));
        EXPECT_EQ(NewLogLines(), log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log}) << c.what;
        ASSERT_EQ(ActiveConfig().apps.size(), static_cast<size_t>(c.entries)) << c.what;
        if (!c.followed) {
            EXPECT_EQ(Paths(), std::vector<std::wstring>{entryPath}) << c.what;
            EXPECT_TRUE(events_.empty() && notes_.empty()) << c.what;
            continue;
        }
        const AppEntry& moved = ActiveConfig().apps.back();
        EXPECT_EQ(moved.path, newPath) << c.what;
        EXPECT_EQ(moved.signer, L"Contoso Ltd");
        EXPECT_EQ(moved.product, L"contoso app|app.exe");
        EXPECT_TRUE(moved.trust_updates);
        if (c.oldStays) {
            EXPECT_EQ(ActiveConfig().apps[0].path, entryPath);
            EXPECT_GT(moved.added, 0);
        }
        EXPECT_EQ(events_, std::vector<std::string>{"{\"type\":\"app_updated\",\"old_path\":" +
                                                    Json(entryPath).Dump() + ",\"new_path\":" + Json(newPath).Dump() +
                                                    ",\"signer\":\"Contoso Ltd\"}"});
        EXPECT_EQ(notes_, std::vector<std::string>{"config_changed"});
        EXPECT_EQ(saved_, 1);
        EXPECT_TRUE(Out(newPath).permitted) << c.what;
    }
}

TEST_F(Following, WildcardsConfiguredProgramsAndFailedAppliesAreHandled) {
    Install(L"C:\\Games\\Old\\1.0\\game.exe", "game 1.0", L"Games Inc");
    Install(L"C:\\Games\\Wild\\2.0\\game.exe", "wild 2.0", L"Games Inc");
    ActiveConfig().apps = {Entry(L"C:\\Games\\Old\\1.0\\game.exe"), Entry(L"C:\\Games\\Wild\\*\\game.exe")};
    Reapply(L"start");
    NewLogLines();
    const uint32_t applies = ReapplyCount.load();

    // Already configured (letter case aside): nothing to do.
    FollowUpdate(L"c:\\games\\old\\1.0\\GAME.exe");
    EXPECT_TRUE(NewLogLines().empty());
    EXPECT_EQ(ReapplyCount.load(), applies);

    // A wildcard entry picks the new file up by itself once applied again.
    Install(L"C:\\Games\\Wild\\2.1\\game.exe", "wild 2.1", L"Games Inc");
    FollowUpdate(L"C:\\Games\\Wild\\2.1\\game.exe");
    EXPECT_EQ(NewLogLines(), std::vector<std::string>{"C:\\Games\\Wild\\2.1\\game.exe matches C:\\Games\\Wild\\*\\game.exe"
                                                      " - re-applying"});
    EXPECT_EQ(ReapplyCount.load(), applies + 1);
    EXPECT_TRUE(Out(L"C:\\Games\\Wild\\2.1\\game.exe").permitted);

    // The followed configuration cannot be applied: it is put back.
    Install(L"C:\\Games\\Old\\1.1\\game.exe", "game 1.1", L"Games Inc");
    const Config before = ActiveConfig();
    winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 1);
    FollowUpdate(L"C:\\Games\\Old\\1.1\\game.exe");
    std::vector<std::string> lines = NewLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Following update C:\\Games\\Old\\1.1\\game.exe failed: FwpmTransactionBegin0: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(ActiveConfig(), before);
    EXPECT_EQ(ReapplyCount.load(), applies + 2);  // "revert"
    EXPECT_TRUE(LastError().empty());
    EXPECT_TRUE(events_.empty());
}

TEST_F(Following, TheFollowThreadTakesEachProgramAtMostOnceIn30Seconds) {
    // Time moves only when the test moves it, so the 30 seconds are exact.
    winsim::FreezeClock(true);
    Install(L"C:\\Tools\\Kit\\1.0\\kit.exe", "kit 1.0", L"Kit Makers");
    Install(L"C:\\Tools\\Kit\\2.0\\kit.exe", "kit 2.0 (unsigned)", nullptr);
    ActiveConfig().apps = {Entry(L"C:\\Tools\\Kit\\1.0\\kit.exe")};
    Reapply(L"start");
    NewLogLines();
    const std::string refused = "Not following update C:\\Tools\\Kit\\2.0\\kit.exe: publisher \"\" does not match "
                                "\"Kit Makers\"";
    const std::string sentinel = "Not following update C:\\Tools\\Kit\\3.0\\kit.exe: publisher \"\" does not match "
                                 "\"Kit Makers\"";
    // Waits until the sentinel line shows up: everything queued before it is done.
    auto drain = [&] {
        QueueFollowPath(L"C:\\Tools\\Kit\\3.0\\kit.exe");
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::string& line : NewLogLines()) lines.push_back(line);
            if (!lines.empty() && lines.back() == sentinel) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) lines.pop_back();
        return lines;
    };

    SetFollowStop(false);
    std::thread follower(FollowThread);
    QueueFollowPath(L"C:\\Tools\\Kit\\2.0\\kit.exe");
    QueueFollowPath(L"C:\\TOOLS\\Kit\\2.0\\kit.exe");
    EXPECT_EQ(drain(), std::vector<std::string>{refused});

    winsim::AdvanceClock(30000);
    QueueFollowPath(L"C:\\Tools\\Kit\\2.0\\kit.exe");
    EXPECT_EQ(drain(), std::vector<std::string>{refused});

    SetFollowStop(true);
    follower.join();
}

TEST_F(Following, EntriesOfOldVersionsArePrunedOnceTheirFileIsGone) {
    Install(L"C:\\Apps\\Tool\\2.0\\tool.exe", "tool 2.0", L"Tool Co");
    Install(L"C:\\Apps\\Kept\\1.0\\kept.exe", "kept 1.0", L"Tool Co");
    auto entry = [](const std::wstring& path, bool allow, const wchar_t* signer, bool trust = true) {
        AppEntry e = Entry(path, allow);
        e.signer = signer;
        e.trust_updates = trust;
        return e;
    };
    ActiveConfig().apps = {
        entry(L"C:\\Apps\\Tool\\1.0\\tool.exe", true, L"Tool Co"),          // gone, newer one there: pruned
        entry(L"C:\\Apps\\Tool\\1.1\\tool.exe", true, L"Tool Co", false),   // updates not trusted
        entry(L"C:\\Apps\\Tool\\1.2\\tool.exe", true, L"Other Co"),         // other signer
        entry(L"C:\\Apps\\Tool\\1.3\\tool.exe", false, L"Tool Co"),         // other action
        entry(L"C:\\Apps\\Tool\\1.4\\tool.exe", true, L""),                 // no signer
        entry(L"C:\\Apps\\Kept\\1.0\\kept.exe", true, L"Tool Co"),          // still there
        entry(L"C:\\Apps\\Tool\\2.0\\tool.exe", true, L"Tool Co"),
        entry(L"C:\\Apps\\Tool\\0.9\\tool.exe", true, L"Tool Co"),          // gone too: pruned
    };
    NewLogLines();
    ASSERT_TRUE(PruneOldVersions());
    EXPECT_EQ(Paths(), (std::vector<std::wstring>{L"C:\\Apps\\Tool\\1.1\\tool.exe", L"C:\\Apps\\Tool\\1.2\\tool.exe",
                                                  L"C:\\Apps\\Tool\\1.3\\tool.exe", L"C:\\Apps\\Tool\\1.4\\tool.exe",
                                                  L"C:\\Apps\\Kept\\1.0\\kept.exe", L"C:\\Apps\\Tool\\2.0\\tool.exe"}));
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{"Removing rule of old version (file gone): C:\\Apps\\Tool\\1.0\\tool.exe",
                                                       "Removing rule of old version (file gone): C:\\Apps\\Tool\\0.9\\tool.exe"}));
    EXPECT_FALSE(PruneOldVersions());
}

// The entry that holds the new version is found by the shape of its path
// whatever the letter case, the folder's place or the way the path is
// written; one version folder differs, named the same without its version.
TEST_F(Following, AnOldVersionIsPrunedForAnyEntryOfTheSameProgram) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_APPS", L"C:\\Apps"));
    struct Case {
        const char* what;
        std::wstring installed;  // the new version's file, named so in its entry
        std::wstring old;        // the entry of the old version, whose file is gone
        bool pruned;
        bool trusted = true;  // the holder's own trust in updates
    } cases[] = {
        {"other letter case", L"c:\\apps\\TOOL\\3.0\\tool.exe", L"C:\\Apps\\Tool\\1.0\\tool.exe", true},
        {"a version folder higher up", L"C:\\Apps\\Suite\\2.0\\Tool\\tool.exe", L"C:\\Apps\\Suite\\1.0\\Tool\\tool.exe",
         true},
        {"written with a variable", L"%BM_APPS%\\Var\\3.0\\var.exe", L"C:\\Apps\\Var\\1.0\\var.exe", true},
        {"the holder does not trust updates itself", L"C:\\Apps\\Own\\2.0\\own.exe", L"C:\\Apps\\Own\\1.0\\own.exe",
         true, false},
        {"another name beside the version", L"C:\\Apps\\Named\\w2\\named.exe", L"C:\\Apps\\Named\\v1\\named.exe",
         false},
        {"two folders differ", L"C:\\Apps\\Two\\B\\2.0\\two.exe", L"C:\\Apps\\Two\\A\\1.0\\two.exe", false},
        {"another file name", L"C:\\Apps\\File\\2.0\\other.exe", L"C:\\Apps\\File\\1.0\\file.exe", false},
        {"no digit in the new folder", L"C:\\Apps\\Digit\\new\\digit.exe", L"C:\\Apps\\Digit\\1.0\\digit.exe", false},
    };
    for (const Case& c : cases) {
        const std::wstring installed = ExpandEnv(c.installed);
        Install(installed, "new version", L"Tool Co");
        AppEntry holder = Entry(c.installed);
        holder.signer = L"Tool Co";
        holder.trust_updates = c.trusted;
        AppEntry old = Entry(c.old);
        old.signer = L"Tool Co";
        ActiveConfig().apps = {old, holder};
        EXPECT_EQ(PruneOldVersions(), c.pruned) << c.what;
        EXPECT_EQ(ActiveConfig().apps.size(), c.pruned ? 1u : 2u) << c.what;
        ASSERT_TRUE(DeleteFileW(installed.c_str())) << c.what;
    }
    SetEnvironmentVariableW(L"BM_APPS", nullptr);
}

// The main loop looks the files up before it takes the configuration lock
// for its pass; pruning then goes by what was found.
TEST_F(Following, PruningGoesByTheFilesLookedUpBeforeThePass) {
    auto signedEntry = [](const std::wstring& path, bool trust) {
        AppEntry e = Entry(path);
        e.signer = L"Tool Co";
        e.trust_updates = trust;
        return e;
    };
    ActiveConfig().apps = {signedEntry(L"C:\\Apps\\Tool\\1.0\\tool.exe", true),
                           signedEntry(L"C:\\Apps\\Tool\\2.0\\tool.exe", true), Entry(L"C:\\Apps\\Plain\\plain.exe"),
                           signedEntry(L"C:\\Apps\\*\\tool.exe", true), signedEntry(L"service:ToolSvc", true)};
    const std::vector<std::wstring> paths = VersionFilesToLookUp();
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"C:\\Apps\\Tool\\1.0\\tool.exe", L"C:\\Apps\\Tool\\2.0\\tool.exe"}));
    // Neither file is there now; the lookup found the new one.
    ProgramFiles files = LookUpProgramFiles(paths);
    EXPECT_FALSE(files.exists.at(paths[0]) || files.exists.at(paths[1]));
    // A file the lookup did not answer for (the configuration changed
    // since) decides nothing: the old version, gone on disk, is not taken
    // for gone without it.
    {
        ProgramFiles onlyTheNew;
        onlyTheNew.exists[paths[1]] = true;
        EXPECT_FALSE(PruneOldVersions(&onlyTheNew));
        EXPECT_EQ(ActiveConfig().apps.size(), 5u);
    }
    files.exists[paths[1]] = true;
    ASSERT_TRUE(PruneOldVersions(&files));
    ASSERT_EQ(ActiveConfig().apps.size(), 4u);
    EXPECT_EQ(ActiveConfig().apps[0].path, paths[1]);

    ActiveConfig().enabled = false;  // nothing is pruned: nothing to look up
    EXPECT_TRUE(VersionFilesToLookUp().empty());
}

}  // namespace
