#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/foundation/app_rules.h"
#include "ui/foundation/tests/support/app_lookup.h"

namespace {

class AppRulesTest : public winsim::MachineTest {};

AppEntry Entry(const std::wstring& path, bool allow, int64_t expires = 0) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    e.expires = expires;
    return e;
}

Rule Named(const wchar_t* name, bool enabled) {
    Rule r;
    r.name = name;
    r.enabled = enabled;
    return r;
}

TEST_F(AppRulesTest, RulesByExactName) {
    Config config;
    config.rules = {Named(L"Mine", true), Named(L"Twice", false), Named(L"Twice", false)};
    EXPECT_TRUE(IsRuleEnabled(config, L"Mine"));
    EXPECT_FALSE(IsRuleEnabled(config, L"mine"));
    EXPECT_FALSE(IsRuleEnabled(config, L"Absent"));

    SetRuleEnabled(config, L"Twice", true, true);
    EXPECT_TRUE(config.rules[1].enabled);
    EXPECT_FALSE(config.rules[2].enabled);

    // A missing predefined rule is added, switched on, at the end, only when
    // it is to be on and may be added; the name must match exactly.
    const wchar_t* smb = L"Network drives (SMB, local network only)";
    struct Case {
        const wchar_t* name;
        bool on, add;
        size_t added;
    } cases[] = {
        {smb, false, true, 0}, {smb, true, false, 0}, {L"network drives (smb, local network only)", true, true, 0},
        {L"Not predefined", true, true, 0}, {smb, true, true, 1},
    };
    for (const auto& c : cases) {
        Config copy = config;
        SetRuleEnabled(copy, c.name, c.on, c.add);
        ASSERT_EQ(copy.rules.size(), config.rules.size() + c.added) << winsim::Narrow(c.name);
        if (c.added) {
            Config defaults;
            const Rule* preset = nullptr;
            for (const auto& r : defaults.rules)
                if (r.name == smb) preset = &r;
            ASSERT_NE(preset, nullptr);
            EXPECT_FALSE(preset->enabled);
            Rule expected = *preset;
            expected.enabled = true;
            EXPECT_TRUE(copy.rules.back() == expected);
            EXPECT_TRUE(IsRuleEnabled(copy, smb));
        }
    }
}

TEST_F(AppRulesTest, AppEntriesFoundChangedOrAdded) {
    Config app;  // the program's own copy
    app.apps = {Entry(L"C:\\Tools\\*", true), Entry(L"%ProgramFiles%\\App\\a.exe", true, 777)};
    AppLookup lookup = LookupOf(app);

    // Allowed to blocked keeps the temporary expiry.
    Config edit = app;
    SetAppAllowed(lookup, edit, L"C:\\Program Files\\App\\a.exe", false);
    EXPECT_FALSE(edit.apps[1].action);
    EXPECT_EQ(edit.apps[1].expires, 777);

    // The program's copy knows nothing of the edited entries: the later of
    // two entries with the same expanded path is the one changed.
    Config empty;
    AppLookup none = LookupOf(empty);
    edit.apps = {Entry(L"%ProgramFiles%\\B\\b.exe", true), Entry(L"C:\\Program Files\\B\\B.EXE", true)};
    SetAppAllowed(none, edit, L"C:\\program files\\b\\b.exe", false);
    EXPECT_TRUE(edit.apps[0].action);
    EXPECT_FALSE(edit.apps[1].action);

    // An index the edited copy no longer has at that place is not trusted.
    edit.apps = {Entry(L"C:\\Other.exe", true)};
    SetAppAllowed(lookup, edit, L"C:\\Tools\\tool.exe", false);
    ASSERT_EQ(edit.apps.size(), 2u);
    EXPECT_TRUE(edit.apps[0].action);

    // A new entry keeps the caller's text.
    winsim::FreezeClock(true);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    edit.apps.clear();
    SetAppAllowed(none, edit, L"%ProgramFiles%\\New\\n.exe", true);
    ASSERT_EQ(edit.apps.size(), 1u);
    const AppEntry& e = edit.apps[0];
    EXPECT_EQ(e.path, L"%ProgramFiles%\\New\\n.exe");
    EXPECT_TRUE(e.action);
    EXPECT_FALSE(e.inbound);
    EXPECT_EQ(e.added, static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    EXPECT_TRUE(e.signer.empty() && e.product.empty() && e.sha256.empty());
    EXPECT_EQ(e.expires, 0);
    EXPECT_FALSE(e.until_reboot);
    EXPECT_TRUE(e.trust_updates);
    winsim::FreezeClock(false);
}

TEST_F(AppRulesTest, WindowsComponentsWithoutLookingAtFiles) {
    EXPECT_EQ(FindUpdateWorkerPaths(), (std::vector<std::wstring>{L"C:\\Windows\\uus\\*\\MoUsoCoreWorker.exe",
                                                                   L"C:\\Windows\\System32\\MoUsoCoreWorker.exe"}));
    EXPECT_EQ(FindDefenderEngine(), L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe");
    EXPECT_EQ(FindDefenderCoreService(),
              (std::vector<std::wstring>{
                  L"C:\\Program Files\\Windows Defender\\MpDefenderCoreService.exe",
                  L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MpDefenderCoreService.exe"}));

    // The setup's use: allowing the update worker and blocking the engine.
    Config app, edit;
    for (const auto& p : FindUpdateWorkerPaths()) SetAppAllowed(LookupOf(app), edit, p, true);
    SetAppAllowed(LookupOf(app), edit, FindDefenderEngine(), false);
    ASSERT_EQ(edit.apps.size(), 3u);
    EXPECT_TRUE(edit.apps[0].action && edit.apps[1].action);
    EXPECT_FALSE(edit.apps[2].action);
    // Run again with the entries known to the program: the same entries
    // are changed, none is added.
    app = edit;
    SetAppAllowed(LookupOf(app), edit, FindDefenderEngine(), true);
    EXPECT_EQ(edit.apps.size(), 3u);
    EXPECT_TRUE(edit.apps[2].action);
}

// A choice for one program changes only an entry that names that program
// (expanded, any letter case); an entry that covers it through a wildcard,
// allowing or blocking, stays as it was and the program gets its own entry
// at the end.
TEST_F(AppRulesTest, AWildcardEntryIsNeverTurnedForOneProgram) {
    struct Case {
        const char* name;
        std::vector<AppEntry> entries;
        std::wstring path;
        bool allow;
        int changed;  // index of the entry changed; -1: a new one appended
    };
    const Case cases[] = {
        {"a folder blocked, one program in it allowed",
         {Entry(L"C:\\Program Files\\Mozilla Firefox\\*.exe", false)},
         L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true, -1},
        {"every program under a folder blocked, one allowed",
         {Entry(L"C:\\Users\\anna\\AppData\\Local\\Programs\\*\\*.exe", false)},
         L"C:\\Users\\anna\\AppData\\Local\\Programs\\Browser\\browser.exe", true, -1},
        {"a pattern blocked, a narrower pattern allowed", {Entry(L"C:\\Windows\\uus\\*\\*.exe", false)},
         L"C:\\Windows\\uus\\*\\MoUsoCoreWorker.exe", true, -1},
        {"a folder allowed, one program in it blocked",
         {Entry(L"%ProgramData%\\Microsoft\\Windows Defender\\Platform\\*\\*.exe", true)},
         L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe", false, -1},
        {"the program's own entry beside the folder's",
         {Entry(L"C:\\Tools\\*", false), Entry(L"%SystemDrive%\\TOOLS\\tool.exe", false)},
         L"C:\\Tools\\tool.exe", true, 1},
        {"the wildcard entry itself, named as it is written",
         {Entry(L"C:\\Tools\\*", false)}, L"c:\\tools\\*", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config app;
        app.apps = c.entries;
        for (const bool known : {true, false}) {
            Config empty;
            Config edit = app;
            SetAppAllowed(LookupOf(known ? app : empty), edit, c.path, c.allow);
            const size_t index = c.changed < 0 ? app.apps.size() : static_cast<size_t>(c.changed);
            ASSERT_EQ(edit.apps.size(), app.apps.size() + (c.changed < 0 ? 1 : 0));
            for (size_t i = 0; i < app.apps.size(); ++i)
                if (i != index) EXPECT_TRUE(edit.apps[i] == app.apps[i]) << "entry " << i << " untouched";
            EXPECT_EQ(edit.apps[index].action, c.allow);
            if (c.changed < 0) EXPECT_EQ(edit.apps[index].path, c.path);
        }
    }
}

}  // namespace
