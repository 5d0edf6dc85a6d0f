// What the setup starts from: the answers a configuration and the record of
// an earlier setup suggest, the Windows Update services this machine can
// filter, and the Start-menu programs besides the catalogues' finds; and the
// per-user record of the setup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/sim_shell.h"
#include "shared/config.h"
#include "ui/app/setup_launch.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/app_rules.h"

namespace {

const std::wstring kMenu = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";

class SetupLaunchTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Start());
    }
    void Install(const std::wstring& path, std::vector<std::wstring> links) {
        winsim::shell::ProgramInstall p;
        p.path = path;
        p.shortcuts = std::move(links);
        std::string error;
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    void Link(const std::wstring& link, const std::wstring& target) {
        winsim::shell::Shortcut s;
        s.target = target;
        std::string error;
        ASSERT_TRUE(winsim::shell::WriteShortcut(link, s, &error)) << error;
    }
    SetupAnswers Answers(const Config& c) {
        app_->view.config = c;
        app_->view.haveConfig = true;
        return ReadSetupAnswers(*app_);
    }
    static AppEntry Entry(const wchar_t* path, bool allow) {
        AppEntry e;
        e.path = path;
        e.action = allow;
        return e;
    }
};

TEST_F(SetupLaunchTest, AnswersFollowTheConfigurationAndAnEarlierSetup) {
    // The first start: a default configuration.
    Config fresh;
    SetupAnswers a = Answers(fresh);
    EXPECT_EQ(a.drives, IsRuleEnabled(fresh, L"Windows kernel - local network") ? 0 : 1);
    EXPECT_EQ(a.devices, IsRuleEnabled(fresh, L"Windows services - local network") ? 0 : 1);
    EXPECT_EQ(a.windows, 0);
    EXPECT_EQ(a.remoteDesktop, 0);
    EXPECT_EQ(a.unknownPrograms, 0);
    EXPECT_FALSE(a.storeAllowed);
    EXPECT_TRUE(a.dropList);
    EXPECT_TRUE(a.defenderAllowed);
    // This machine has Windows Update and BITS, with service SIDs; the
    // other three are not installed.
    ASSERT_EQ(a.updateServices.size(), 2u);
    EXPECT_EQ(a.updateServices[0].name, L"wuauserv");
    EXPECT_EQ(a.updateServices[1].name, L"BITS");

    struct Case {
        const char* name;
        bool setupDone;
        std::vector<AppEntry> apps;
        bool oldRule;
        int32_t windows;
    };
    const Case cases[] = {
        {"Windows kept offline before", true, {}, false, 2},
        {"never set up", false, {}, false, 0},
        {"svchost allowed", true, {Entry(L"%SystemRoot%\\System32\\svchost.exe", true)}, false, 1},
        {"svchost blocked", true, {Entry(L"%SystemRoot%\\System32\\svchost.exe", false)}, false, 2},
        {"the older rule", true, {}, true, 0},
        {"an update service allowed, not installed here", true, {Entry(L"service:DoSvc", true)}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone");
        if (c.setupDone) PutDword(L"SetupDone", 1);
        Config config;
        config.blocklists.clear();
        config.apps = c.apps;
        if (c.oldRule) {
            Rule r;
            r.name = L"Windows Update (web access for Windows services)";
            config.rules.push_back(r);
        }
        SetupAnswers s = Answers(config);
        EXPECT_EQ(s.windows, c.windows);
        EXPECT_EQ(s.dropList, !c.setupDone) << "the list is suggested only at the first setup";
    }
}

TEST_F(SetupLaunchTest, FlagsFromRulesAndEntries) {
    PutDword(L"SetupDone", 1);
    Config c;
    SetRuleEnabled(c, L"Windows downloads for the signed-in user", true, true);
    Rule rd;
    rd.name = L"Remote Desktop (local network)";
    c.rules.push_back(rd);
    c.notifications = false;
    c.notify_system = false;
    c.updates_auto_check = false;
    c.apps.push_back(Entry(L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe", false));
    SetupAnswers a = Answers(c);
    EXPECT_TRUE(a.storeAllowed);
    EXPECT_EQ(a.remoteDesktop, 1);
    EXPECT_EQ(a.unknownPrograms, 1);
    EXPECT_FALSE(a.askWindows);
    EXPECT_FALSE(a.updateCheck);
    EXPECT_FALSE(a.defenderAllowed);
    EXPECT_TRUE(a.dropList) << "the default configuration holds the list";
}

TEST_F(SetupLaunchTest, StartMenuProgramsLeaveOutHelpersWindowsAndDuplicates) {
    Install(L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", {kMenu + L"Firefox.lnk"});
    // The machine's Start menu is read before the user's: its title wins.
    PWSTR user = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &user)));
    const std::wstring userMenu = std::wstring(user) + L"\\";
    CoTaskMemFree(user);
    Install(L"C:\\Program Files\\Acme\\acme.exe", {userMenu + L"Acme again.lnk", kMenu + L"Acme.lnk"});
    Install(L"C:\\Program Files\\Acme\\AcmeSetup.exe", {kMenu + L"Acme tools.lnk"});
    Install(L"C:\\Program Files\\Acme\\helper.exe", {kMenu + L"Uninstall Acme.lnk"});
    Install(L"C:\\Windows\\System32\\mspaint.exe", {kMenu + L"Paint.lnk"});
    Install(L"C:\\Program Files\\Brackmoor\\Brackmoor.exe", {kMenu + L"Brackmoor.lnk"});
    Install(L"C:\\Program Files\\Acme\\manual.pdf", {kMenu + L"Acme manual.lnk"});
    Install(L"C:\\Program Files\\Beta\\beta.exe", {kMenu + L"beta.lnk"});
    Install(L"C:\\Program Files\\Gamma\\gamma.exe", {kMenu + L"Gamma.lnk"});
    Link(kMenu + L"Gone.lnk", L"C:\\Program Files\\Gone\\gone.exe");

    Config c;
    c.apps = {Entry(L"C:\\Program Files\\Beta\\beta.exe", true), Entry(L"C:\\Program Files\\Gamma\\*", false)};
    SetupAnswers a = Answers(c);
    ASSERT_FALSE(a.browsers.empty());
    EXPECT_EQ(a.browsers[0].name, L"Mozilla Firefox");

    std::vector<std::wstring> names;
    for (const FoundApp& f : a.apps)
        if (f.fromShortcut) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Acme", L"beta", L"Gamma"}))
        << "sorted by name ignoring case; the browser, the set-up, the uninstaller, Windows' and Brackmoor's own "
           "programs, a document and a missing file left out; one entry per program, under its first title";
    for (const FoundApp& f : a.apps) {
        if (f.name == L"beta") {
            EXPECT_EQ(f.state, 1u);
            EXPECT_TRUE(f.selected);
        } else if (f.name == L"Gamma") {
            EXPECT_EQ(f.state, 2u);
            EXPECT_FALSE(f.selected);
        } else if (f.name == L"Acme") {
            EXPECT_EQ(f.state, 0u);
            EXPECT_FALSE(f.selected);
            EXPECT_EQ(f.file, L"C:\\Program Files\\Acme\\acme.exe");
        }
    }
}

TEST_F(SetupLaunchTest, TheSetupRecord) {
    struct Case {
        int value;  // -1 missing
        bool done;
    };
    for (const Case& c : {Case{-1, false}, Case{0, false}, Case{1, true}, Case{7, true}}) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone");
        if (c.value >= 0) PutDword(L"SetupDone", static_cast<DWORD>(c.value));
        EXPECT_EQ(IsSetupDone(), c.done) << c.value;
    }
    PutString(L"SetupDone", L"1");
    EXPECT_FALSE(IsSetupDone()) << "only a number counts";
    MarkSetupDone();
    DWORD v = 0;
    EXPECT_TRUE(GetDword(L"SetupDone", v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(GetDword(L"StoreNotice102", v));
    EXPECT_EQ(v, 1u);
}

TEST_F(SetupLaunchTest, NoWizardBeforeAConfigurationArrives) {
    app_->view.haveConfig = false;
    app_->StartSetupWizard();
    EXPECT_EQ(app_->dialog, nullptr);
    app_->view.haveConfig = true;
    app_->StartSetupWizard();
    auto* wizard = dynamic_cast<SetupWizard*>(app_->dialog.get());
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(wizard->step, kWizardWelcome);
    EXPECT_EQ(wizard->seed, Ui::Id("dlg.wizard"));
}

}  // namespace
