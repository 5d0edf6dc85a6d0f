#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/sim_registry.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/known_apps.h"
#include "ui/foundation/tests/support/app_lookup.h"

namespace {

const std::wstring kLocal = L"C:\\Users\\alice\\AppData\\Local";
const std::wstring kRoaming = L"C:\\Users\\alice\\AppData\\Roaming";
const std::wstring kPF = L"C:\\Program Files";
const std::wstring kPF86 = L"C:\\Program Files (x86)";

class KnownAppsTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        ASSERT_TRUE(com);
    }
    CatalogFolderTable Folders(bool withX86 = true) const {
        return {{L"{L}", kLocal}, {L"{R}", kRoaming}, {L"{P}", kPF}, {L"{X}", withX86 ? kPF86 : L""},
                {L"{D}", L"C:\\ProgramData"}};
    }
    std::vector<FoundApp> Find(const std::vector<KnownApp>& catalog, bool preselect = true, bool withX86 = true) {
        return FindInstalledApps(LookupOf(config_), catalog, preselect, Folders(withX86));
    }
    static const FoundApp* Named(const std::vector<FoundApp>& found, const wchar_t* name) {
        for (const auto& f : found)
            if (f.name == name) return &f;
        return nullptr;
    }
    void AppPaths(const std::wstring& root, const std::wstring& exe, const std::wstring& value,
                  DWORD type = REG_SZ) {
        ASSERT_TRUE(winsim::reg::PutString(root + L"\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe, L"",
                                           value, type));
    }
    Config config_;
};

TEST_F(KnownAppsTest, CataloguesAsListed) {
    std::vector<std::wstring> browsers, apps;
    for (const auto& k : BrowserCatalog()) browsers.push_back(k.name);
    for (const auto& k : AppCatalog()) apps.push_back(k.name);
    EXPECT_EQ(browsers, (std::vector<std::wstring>{L"Google Chrome", L"Microsoft Edge", L"Mozilla Firefox", L"Brave",
                                                   L"Opera", L"Opera GX", L"Vivaldi"}));
    EXPECT_EQ(apps, (std::vector<std::wstring>{L"Discord", L"Steam", L"Spotify", L"Microsoft Teams", L"Zoom",
                                               L"Slack", L"OneDrive", L"Outlook", L"Word", L"Excel", L"PowerPoint",
                                               L"Claude", L"Telegram", L"WhatsApp", L"Signal", L"Thunderbird",
                                               L"Visual Studio Code", L"Dropbox", L"Google Drive"}));
    for (const auto& k : AppCatalog()) EXPECT_EQ(k.exe, nullptr);
    EXPECT_EQ(std::wstring(BrowserCatalog()[0].exe), L"chrome.exe");
    EXPECT_EQ(BrowserCatalog()[4].exe, nullptr);
    EXPECT_EQ(BrowserCatalog()[4].groups.size(), 2u);
    EXPECT_EQ(AppCatalog()[13].groups[0].size(), 3u);
    // The default folders are the known folders of the user.
    ASSERT_EQ(CatalogFolders().size(), 5u);
    EXPECT_EQ(CatalogFolders()[2], (std::pair<std::wstring, std::wstring>{L"{P}", kPF}));
    EXPECT_EQ(CatalogFolders()[3], (std::pair<std::wstring, std::wstring>{L"{X}", kPF86}));
}

TEST_F(KnownAppsTest, BrowsersByPatternAppPathsAndGroups) {
    // Chrome only per user: its third pattern.
    PutFile(kLocal + L"\\Google\\Chrome\\Application\\chrome.exe", "c");
    // Opera per user, with its program in a version folder too.
    PutFile(kLocal + L"\\Programs\\Opera\\opera.exe", "o");
    PutFile(kLocal + L"\\Programs\\Opera\\105.0.4970.16\\opera.exe", "o");
    // Edge in both Program Files folders.
    PutFile(kPF86 + L"\\Microsoft\\Edge\\Application\\msedge.exe", "e");
    PutFile(kPF + L"\\Microsoft\\Edge\\Application\\msedge.exe", "e");
    // Firefox only through App Paths, quoted, in the user's registry.
    PutFile(L"C:\\Portable\\Firefox\\firefox.exe", "f");
    AppPaths(L"HKCU\\SOFTWARE", L"firefox.exe", L"  \"C:\\Portable\\Firefox\\firefox.exe\" --flag ");

    std::vector<FoundApp> found = Find(BrowserCatalog());
    std::vector<std::wstring> names;
    for (const auto& f : found) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Google Chrome", L"Microsoft Edge", L"Mozilla Firefox", L"Opera"}));

    const FoundApp* chrome = Named(found, L"Google Chrome");
    ASSERT_NE(chrome, nullptr);
    EXPECT_EQ(chrome->paths, (std::vector<std::wstring>{kLocal + L"\\Google\\Chrome\\Application\\chrome.exe"}));
    EXPECT_EQ(chrome->file, chrome->paths[0]);
    EXPECT_EQ(Named(found, L"Microsoft Edge")->file, kPF86 + L"\\Microsoft\\Edge\\Application\\msedge.exe");
    const FoundApp* firefox = Named(found, L"Mozilla Firefox");
    EXPECT_EQ(firefox->paths, (std::vector<std::wstring>{L"C:\\Portable\\Firefox\\firefox.exe"}));
    EXPECT_EQ(firefox->file, L"C:\\Portable\\Firefox\\firefox.exe");
    const FoundApp* opera = Named(found, L"Opera");
    EXPECT_EQ(opera->paths, (std::vector<std::wstring>{kLocal + L"\\Programs\\Opera\\opera.exe",
                                                        kLocal + L"\\Programs\\Opera\\*\\opera.exe"}));
    EXPECT_EQ(opera->file, kLocal + L"\\Programs\\Opera\\opera.exe");
    for (const auto& f : found) {
        EXPECT_EQ(f.state, 0u);
        EXPECT_TRUE(f.selected);
        EXPECT_FALSE(f.fromShortcut);
    }

    // Without the 32-bit Program Files folder Edge's first pattern is passed over.
    found = Find(BrowserCatalog(), true, false);
    EXPECT_EQ(Named(found, L"Microsoft Edge")->file, kPF + L"\\Microsoft\\Edge\\Application\\msedge.exe");
}

TEST_F(KnownAppsTest, AppPathsInFourRegistryViews) {
    PutFile(L"C:\\A\\one.exe", "1");
    PutFile(L"C:\\A\\two.exe", "2");
    struct Case {
        const wchar_t* root;
        std::wstring value;
        DWORD type;
        std::wstring expected;
    } cases[] = {
        {L"HKLM\\SOFTWARE", L"C:\\A\\one.exe", REG_SZ, L"C:\\A\\one.exe"},
        {L"HKLM\\SOFTWARE\\WOW6432Node", L"\"C:\\A\\two.exe", REG_SZ, L"C:\\A\\two.exe"},
        {L"HKCU\\SOFTWARE", L"%SystemDrive%\\A\\one.exe", REG_EXPAND_SZ, L"C:\\A\\one.exe"},
        {L"HKLM\\SOFTWARE", L"C:\\A\\gone.exe", REG_SZ, L""},
        {L"HKCU\\SOFTWARE", L"\"\"", REG_SZ, L""},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::wstring exe = L"case" + std::to_wstring(i++) + L".exe";
        AppPaths(c.root, exe, c.value, c.type);
        EXPECT_EQ(FindAppPath(exe.c_str()), c.expected) << winsim::Narrow(exe);
    }
    // A 64-bit entry naming a missing file gives way to the 32-bit one, and
    // the machine's to the user's.
    AppPaths(L"HKLM\\SOFTWARE", L"both.exe", L"C:\\A\\gone.exe");
    AppPaths(L"HKLM\\SOFTWARE\\WOW6432Node", L"both.exe", L"C:\\A\\two.exe");
    AppPaths(L"HKCU\\SOFTWARE", L"both.exe", L"C:\\A\\one.exe");
    EXPECT_EQ(FindAppPath(L"both.exe"), L"C:\\A\\two.exe");
    EXPECT_EQ(FindAppPath(L"none.exe"), L"");
    EXPECT_EQ(FindAppPath(nullptr), L"");

    // Chrome with no pattern resolving but a registration.
    PutFile(L"C:\\Elsewhere\\chrome.exe", "c");
    AppPaths(L"HKLM\\SOFTWARE\\WOW6432Node", L"chrome.exe", L"\"C:\\Elsewhere\\chrome.exe\"");
    std::vector<FoundApp> found = Find(BrowserCatalog());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].paths, (std::vector<std::wstring>{L"C:\\Elsewhere\\chrome.exe"}));
    EXPECT_EQ(found[0].file, L"C:\\Elsewhere\\chrome.exe");
}

TEST_F(KnownAppsTest, ApplicationsWithFurtherProgramsAndStates) {
    PutFile(kPF86 + L"\\Steam\\steam.exe", "s");
    PutFile(kLocal + L"\\Discord\\app-1.0.9\\Discord.exe", "d");
    PutFile(kLocal + L"\\Discord\\app-1.0.10\\Discord.exe", "d");
    PutFile(kRoaming + L"\\Spotify\\Spotify.exe", "s");
    PutFile(kPF + L"\\Microsoft Office\\root\\Office16\\WINWORD.EXE", "w");

    AppEntry spotify, discordEntry;
    spotify.path = kRoaming + L"\\Spotify\\Spotify.exe";
    spotify.action = false;
    discordEntry.path = L"C:\\USERS\\alice\\AppData\\Local\\Discord\\app-1.0.9\\discord.exe";
    config_.apps = {spotify, discordEntry};
    std::vector<FoundApp> found = Find(AppCatalog(), false);
    std::vector<std::wstring> names;
    for (const auto& f : found) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Discord", L"Steam", L"Spotify", L"Word"}));

    const FoundApp* steam = Named(found, L"Steam");
    EXPECT_EQ(steam->paths, (std::vector<std::wstring>{kPF86 + L"\\Steam\\steam.exe"}));
    // Discord: its pattern is what to allow; the file found is the entry's.
    const FoundApp* discord = Named(found, L"Discord");
    EXPECT_EQ(discord->paths, (std::vector<std::wstring>{kLocal + L"\\Discord\\app-*\\Discord.exe"}));
    EXPECT_EQ(discord->file, kLocal + L"\\Discord\\app-1.0.9\\Discord.exe");
    struct Expect {
        const wchar_t* name;
        uint32_t state;
        bool selected;
    } expected[] = {{L"Discord", 1, true}, {L"Steam", 0, false}, {L"Spotify", 2, false}, {L"Word", 0, false}};
    for (const auto& e : expected) {
        EXPECT_EQ(Named(found, e.name)->state, e.state) << winsim::Narrow(e.name);
        EXPECT_EQ(Named(found, e.name)->selected, e.selected) << winsim::Narrow(e.name);
    }
    EXPECT_TRUE(Named(Find(AppCatalog(), true), L"Steam")->selected);
    EXPECT_FALSE(Named(Find(AppCatalog(), true), L"Spotify")->selected);

    // Steam's web helper is its second program once it exists.
    PutFile(kPF86 + L"\\Steam\\bin\\cef\\cef.win7x64\\steamwebhelper.exe", "h");
    found = Find(AppCatalog());
    EXPECT_EQ(Named(found, L"Steam")->paths,
              (std::vector<std::wstring>{kPF86 + L"\\Steam\\steam.exe",
                                         kPF86 + L"\\Steam\\bin\\cef\\cef.win*\\steamwebhelper.exe"}));
}

TEST_F(KnownAppsTest, EntriesWithTheSameFirstPathAppearOnce) {
    PutFile(kPF + L"\\Dup\\app.exe", "a");
    std::vector<KnownApp> catalog = {{L"First", {{L"{P}\\Dup\\app.exe"}}, nullptr},
                                     {L"Second", {{L"{P}\\DUP\\APP.EXE"}}, nullptr},
                                     {L"Absent", {{L"{P}\\Absent\\a.exe"}, {L"{P}\\Dup\\app.exe"}}, nullptr}};
    std::vector<FoundApp> found = Find(catalog);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, L"First");
}

TEST_F(KnownAppsTest, ShortcutsDownToThreeLevelsWithLabels) {
    const std::wstring top = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    for (const wchar_t* link :
         {L"Top.lnk", L"Foo\\Uninstall.lnk", L"Foo\\Foo Setup.lnk", L"Foo\\Read me.lnk", L"Foo\\foobar.lnk",
          L"Foo\\X.LNK", L"Foo\\.lnk", L"Foo\\notes.txt", L"Foo\\Sub\\Deep.lnk", L"Foo\\a\\b\\Three.lnk",
          L"Foo\\a\\b\\c\\Four.lnk", L"Foobar\\Foo.lnk"})
        PutFile(top + L"\\" + link, "WINSIM-SHELL-LINK 1\nTarget=C:\\x.exe\n");
    std::vector<ShortcutItem> items;
    items.push_back({L"kept", L"kept.lnk"});
    ScanShortcuts(top, 0, L"", &items);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].title, L"kept");
    std::vector<std::pair<std::wstring, std::wstring>> got;
    for (size_t i = 1; i < items.size(); ++i) got.emplace_back(items[i].title, items[i].link.substr(top.size() + 1));
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::wstring, std::wstring>> want = {
        {L"Deep (Foo)", L"Foo\\Sub\\Deep.lnk"}, {L"Foo", L"Foobar\\Foo.lnk"},
        {L"Foo Setup", L"Foo\\Foo Setup.lnk"},  {L"Read me", L"Foo\\Read me.lnk"},
        {L"Three (Foo)", L"Foo\\a\\b\\Three.lnk"}, {L"Top", L"Top.lnk"},
        {L"Uninstall (Foo)", L"Foo\\Uninstall.lnk"}, {L"X (Foo)", L"Foo\\X.LNK"},
        {L"foobar", L"Foo\\foobar.lnk"},
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    items.clear();
    ScanShortcuts(L"C:\\No\\Such\\Folder", 0, L"", &items);
    EXPECT_TRUE(items.empty());
}

TEST_F(KnownAppsTest, ShortcutTargetsAndNameOrder) {
    std::string error;
    winsim::shell::Shortcut link;
    link.target = L"%ProgramFiles%\\App\\app.exe";
    ASSERT_TRUE(winsim::shell::WriteShortcut(L"C:\\L\\app.lnk", link, &error));
    EXPECT_EQ(ResolveShortcut(L"C:\\L\\app.lnk"), L"C:\\Program Files\\App\\app.exe");
    PutFile(L"C:\\L\\broken.lnk", "not a link");
    EXPECT_EQ(ResolveShortcut(L"C:\\L\\broken.lnk"), L"");
    EXPECT_EQ(ResolveShortcut(L"C:\\L\\missing.lnk"), L"");

    auto app = [](const wchar_t* name) {
        FoundApp f;
        f.name = name;
        return f;
    };
    EXPECT_TRUE(CompareFoundAppsByName(app(L"apple"), app(L"Zebra")));
    EXPECT_FALSE(CompareFoundAppsByName(app(L"Zebra"), app(L"apple")));
    EXPECT_TRUE(CompareFoundAppsByName(app(L"Word"), app(L"wordpad")));
    EXPECT_FALSE(CompareFoundAppsByName(app(L"Same"), app(L"same")));
}

TEST_F(KnownAppsTest, ProgramsTheToolInstalled) {
    using winsim::wfp::testing::RunWinsim;
    const std::string menu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
    std::string output;
    ASSERT_EQ(RunWinsim({"install-program", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                         "--signer", "Google LLC", "--description", "Google Chrome", "--company", "Google LLC",
                         "--icon-colour", "DB4437", "--shortcut", menu + "Google Chrome.lnk"},
                        &output),
              0)
        << output;
    ASSERT_EQ(RunWinsim({"install-program", "C:\\Tools\\Vivaldi\\vivaldi.exe", "--app-paths", "vivaldi.exe",
                         "--view", "hkcu32", "--quote", "--shortcut", menu + "Vivaldi\\Vivaldi.lnk", "--shortcut",
                         menu + "Vivaldi\\Tools\\Uninstall.lnk"},
                        &output),
              0)
        << output;
    EXPECT_NE(RunWinsim({"install-program", "tool.exe"}, &output), 0);

    std::vector<FoundApp> found = FindInstalledApps(LookupOf(config_), BrowserCatalog(), false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, L"Google Chrome");
    EXPECT_EQ(found[0].file, kPF + L"\\Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(found[1].name, L"Vivaldi");
    EXPECT_EQ(found[1].paths, (std::vector<std::wstring>{L"C:\\Tools\\Vivaldi\\vivaldi.exe"}));
    EXPECT_EQ(AppCompanyName(found[0].file), L"Google LLC");

    std::vector<ShortcutItem> items;
    ScanShortcuts(winsim::Widen(menu.substr(0, menu.size() - 1)), 0, L"", &items);
    std::vector<std::pair<std::wstring, std::wstring>> got;
    for (const auto& i : items) got.emplace_back(i.title, ResolveShortcut(i.link));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::wstring, std::wstring>>{
                       {L"Google Chrome", kPF + L"\\Google\\Chrome\\Application\\chrome.exe"},
                       {L"Uninstall (Vivaldi)", L"C:\\Tools\\Vivaldi\\vivaldi.exe"},
                       {L"Vivaldi", L"C:\\Tools\\Vivaldi\\vivaldi.exe"}}));
}

}  // namespace
