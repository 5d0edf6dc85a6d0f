// What each action on the configuration sends and says: from one fixed
// starting configuration, the "set_config" request of every switch, preset,
// list, recording and entry action (confirmed by keyboard where it asks
// first), compared member by member with the configuration written out here,
// and the banner it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/config.h"
#include "ui/app/service_view.h"
#include "ui/app/tests/support/action_harness.h"

namespace {

Rule NamedRule(const wchar_t* name, bool enabled) {
    Rule r;
    r.name = name;
    r.enabled = enabled;
    r.direction = kDirectionBoth;
    r.app = L"System";
    r.remote = L"10.0.0.0/8";
    return r;
}

// Three entries (one written with a variable, one a wildcard) and three
// rules: a preset that is off, a preset that is on, and a rule whose name is a
// preset's in other letter case, which no switch may touch.
Config StartConfig() {
    Config c = InitialConfigCopy();
    c.blocklists = {L"drop"};
    AppEntry editor;
    editor.path = L"C:\\Apps\\Editor\\editor.exe";
    editor.added = 133500000000000000;
    AppEntry mail;
    mail.path = L"%ProgramFiles%\\Mail\\mail.exe";
    mail.action = false;
    AppEntry tools;
    tools.path = L"C:\\Tools\\*\\tool.exe";
    c.apps = {editor, mail, tools};
    c.rules = {NamedRule(L"Windows kernel - local network", false),
               NamedRule(L"Windows downloads for the signed-in user", true),
               NamedRule(L"windows services - local network", true)};
    return c;
}

// The start's JSON form with the given top-level members replaced.
std::string Expected(const Config& start, const std::string& changed) {
    Json expected = ConfigToJson(start), members;
    EXPECT_TRUE(Json::Parse(changed, members)) << changed;
    for (size_t i = 0; i < members.keys.size(); ++i)
        expected[std::string(members.keys[i].data(), members.keys[i].size())] = members.values[i];
    return expected.Dump();
}

const char kRule[] = R"({"name":"%s","enabled":%s,"action":"allow","direction":"both","protocol":0,)"
                     R"("remote":"10.0.0.0/8","remote_ports":"","local_ports":"","app":"System"})";

std::string RuleJson(const char* name, bool enabled) {
    char buffer[512];
    snprintf(buffer, sizeof buffer, kRule, name, enabled ? "true" : "false");
    return buffer;
}

class ActionsSent : public ActionTest {};

TEST_F(ActionsSent, EachActionSendsItsConfigurationAndSaysSo) {
    const std::string kernelOff = RuleJson("Windows kernel - local network", false);
    const std::string kernelOn = RuleJson("Windows kernel - local network", true);
    const std::string downloadsOn = RuleJson("Windows downloads for the signed-in user", true);
    const std::string downloadsOff = RuleJson("Windows downloads for the signed-in user", false);
    const std::string lowerCase = RuleJson("windows services - local network", true);
    // The presets as the default configuration defines them, turned on.
    const std::string servicesPreset =
        R"({"name":"Windows services - local network","enabled":true,"action":"allow","direction":"both",)"
        R"("protocol":0,"remote":"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, )"
        R"(255.255.255.255, fe80::/10, fc00::/7, ff00::/8","remote_ports":"","local_ports":"",)"
        R"("app":"%SystemRoot%\\System32\\svchost.exe"})";
    const std::string revocationPreset =
        R"x({"name":"Certificate revocation checks (lsass)","enabled":true,"action":"allow","direction":"out",)x"
        R"("protocol":6,"remote":"","remote_ports":"80","local_ports":"",)"
        R"("app":"%SystemRoot%\\System32\\lsass.exe"})";
    const std::string editorSaved =
        R"({"path":"C:\\Apps\\Editor\\Editor.exe","action":"allow","inbound":true,"added":133500000000000000,)"
        R"("signer":"","product":"","trust_updates":false})";
    const std::string mail = R"({"path":"%ProgramFiles%\\Mail\\mail.exe","action":"block","inbound":false,"added":0,)"
                             R"("signer":"","product":"","trust_updates":true})";
    const std::string tools = R"({"path":"C:\\Tools\\*\\tool.exe","action":"allow","inbound":false,"added":0,)"
                              R"("signer":"","product":"","trust_updates":true})";
    const std::string editor =
        R"({"path":"C:\\Apps\\Editor\\editor.exe","action":"allow","inbound":false,"added":133500000000000000,)"
        R"("signer":"","product":"","trust_updates":true})";

    struct Case {
        const char* name;
        std::function<void(Config&)> prepare;  // of the start, may be empty
        std::function<void(App&)> act;
        int64_t confirmDelay;  // -1: asks nothing
        std::string changed;   // the members sent in place of the start's
        bool banner;
        uint32_t kind;
        std::wstring title, text;
    };
    const Case cases[] = {
        {"protection on", [](Config& c) { c.enabled = false; }, [](App& a) { a.SetProtection(true); }, -1,
         R"({"enabled":true})", true, kBannerSuccess, L"Protection is on.", L""},
        {"protection off", nullptr, [](App& a) { a.SetProtection(false); }, 1500, R"({"enabled":false})", true,
         kBannerSuccess, L"Protection is off. All traffic is allowed.", L""},
        {"boot-time protection on", [](Config& c) { c.boot_time_filter = false; },
         [](App& a) { a.SetBootTime(true); }, -1, R"({"boot_time_filter":true})", false, 0, L"", L""},
        {"boot-time protection off", nullptr, [](App& a) { a.SetBootTime(false); }, 1000,
         R"({"boot_time_filter":false})", false, 0, L"", L""},
        {"not asked about Windows components", nullptr, [](App& a) { a.SetNotifySystem(false); }, -1,
         R"({"notify_system":false})", false, 0, L"", L""},
        {"Windows on the local network: the kernel rule on, the services preset added", nullptr,
         [](App& a) { a.SetWindowsLan(true, nullptr); }, -1,
         R"({"rules":[)" + kernelOn + "," + downloadsOn + "," + lowerCase + "," + servicesPreset + "]}", true,
         kBannerSuccess, L"Windows can now communicate on your local network.", L""},
        {"Windows off the local network: nothing to add, sent all the same", nullptr,
         [](App& a) { a.SetWindowsLan(false, nullptr); }, -1, "{}", true, kBannerSuccess,
         L"Windows local network access is off.", L""},
        {"a preset rule off", nullptr,
         [](App& a) {
             a.SetPresetRule(L"Windows downloads for the signed-in user", false,
                             L"Microsoft Store and Windows add-on downloads are blocked.");
         },
         -1, R"({"rules":[)" + kernelOff + "," + downloadsOff + "," + lowerCase + "]}", true, kBannerSuccess,
         L"Microsoft Store and Windows add-on downloads are blocked.", L""},
        {"a missing preset rule on", nullptr,
         [](App& a) {
             a.SetPresetRule(L"Certificate revocation checks (lsass)", true, L"Certificate checks are on.");
         },
         -1, R"({"rules":[)" + kernelOff + "," + downloadsOn + "," + lowerCase + "," + revocationPreset + "]}", true,
         kBannerSuccess, L"Certificate checks are on.", L""},
        {"a list turned on again moves to the end", [](Config& c) { c.blocklists = {L"drop", L"mine"}; },
         [](App& a) { a.SetBlocklistEnabled(L"DROP", true); }, -1, R"({"blocklists":["mine","DROP"]})", true,
         kBannerSuccess, L"The list is on. Its addresses are blocked for every program.", L""},
        {"a list off in every letter case", [](Config& c) { c.blocklists = {L"Drop", L"mine", L"drop"}; },
         [](App& a) { a.SetBlocklistEnabled(L"drop", false); }, -1, R"({"blocklists":["mine"]})", true,
         kBannerSuccess, L"The list is off.", L""},
        {"daily download off", nullptr, [](App& a) { a.SetBlocklistAutoUpdate(false); }, -1,
         R"({"blocklists_auto_update":false})", true, kBannerSuccess, L"The lists will no longer be downloaded.", L""},
        {"daily download on", [](Config& c) { c.blocklists_auto_update = false; },
         [](App& a) { a.SetBlocklistAutoUpdate(true); }, -1, R"({"blocklists_auto_update":true})", true,
         kBannerSuccess, L"The lists will be downloaded once a day.", L""},
        {"recording on", nullptr, [](App& a) { a.SetLogAllowed(true); }, -1, R"({"log_allowed":true})", true,
         kBannerSuccess, L"Allowed connections are now recorded.", L""},
        {"recording off", [](Config& c) { c.log_allowed = true; }, [](App& a) { a.SetLogAllowed(false); }, -1,
         R"({"log_allowed":false})", true, kBannerSuccess, L"Recording of allowed connections is off.",
         L"The record was cleared."},
        {"an entry saved with its path in other letter case",
         nullptr,
         [](App& a) {
             AppEntry e = a.view.config.apps[0];
             e.path = L"C:\\Apps\\Editor\\Editor.exe";
             e.inbound = true;
             e.trust_updates = false;
             a.SaveAppDetails(L"c:\\apps\\editor\\EDITOR.EXE", e, nullptr);
         },
         -1,
         R"({"apps":[)" + editorSaved + "," + mail + "," + tools + "]}",
         true, kBannerSuccess, L"Changes saved.", L""},
        {"an entry removed", nullptr, [](App& a) { a.DeleteApp(L"%PROGRAMFILES%\\mail\\MAIL.exe"); }, 600,
         R"({"apps":[)" + editor + "," + tools + "]}",
         true, kBannerSuccess, L"MAIL.exe was removed from the list.", L""},
    };

    StartWith(StartConfig());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config start = StartConfig();
        if (c.prepare) c.prepare(start);
        ResetTo(start);
        c.act(*app_);
        if (c.confirmDelay >= 0) {
            const ConfirmSpec* spec = Confirmation();
            ASSERT_NE(spec, nullptr) << "asks first";
            EXPECT_EQ(spec->confirmDelay, static_cast<uint32_t>(c.confirmDelay));
            EXPECT_EQ(service_->Count("set_config"), 0u) << "nothing before the answer";
            AnswerConfirmation(static_cast<uint64_t>(c.confirmDelay));
            EXPECT_EQ(app_->dialog, nullptr);
        } else {
            EXPECT_EQ(app_->dialog, nullptr) << "asks nothing";
        }
        ASSERT_TRUE(Settle());
        ASSERT_EQ(service_->Count("set_config"), 1u);
        const Json request = service_->Last("set_config");
        EXPECT_EQ(request.Size(), 2u) << "cmd and config, nothing more";
        EXPECT_EQ(request.Get("config").Dump(), Expected(start, c.changed));
        EXPECT_EQ(app_->view.bannerVisible, c.banner);
        if (c.banner) {
            EXPECT_EQ(app_->view.bannerKind, c.kind);
            EXPECT_EQ(app_->view.bannerTitle, c.title);
            EXPECT_EQ(app_->view.bannerText, c.text);
        }
        EXPECT_TRUE(app_->view.config == Kept()) << "the copy is what the service accepted";
    }
}

}  // namespace
