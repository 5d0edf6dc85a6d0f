// Pictures of the Rules page, light and dark: the predefined rules with
// their explanations and rules of the user's own (allowing, blocking, off,
// with an application and a user), the end of the list, an empty list, the
// page while the service is away or its configuration does not read, the
// question before a rule is deleted, and the page in German.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/lang.h"

namespace {

std::vector<Rule> Rules() {
    Config defaults;  // the predefined rules
    std::vector<Rule> rules;
    Rule rdp;
    rdp.name = L"Remote Desktop (local network)";
    rdp.direction = 1;
    rdp.protocol = 6;
    rdp.local_ports = L"3389";
    rdp.remote = L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16";
    Rule wu;
    wu.name = L"Windows Update (web access for Windows services)";
    wu.protocol = 6;
    wu.remote_ports = L"80, 443";
    wu.app = L"%SystemRoot%\\System32\\svchost.exe";
    Rule game;
    game.name = L"Game server";
    game.direction = 1;
    game.protocol = 17;
    game.local_ports = L"27015-27030";
    game.app = L"C:\\Games\\Server\\srcds.exe";
    Rule telemetry;
    telemetry.name = L"Block telemetry hosts";
    telemetry.action = false;
    telemetry.direction = 2;
    telemetry.remote = L"13.64.0.0/11, 52.96.0.0/12";
    Rule ping;
    ping.name = L"Ping from the office";
    ping.protocol = 1;
    ping.direction = 1;
    ping.local_ports = L"8";
    ping.enabled = false;
    ping.user = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    rules = {game, telemetry, ping, rdp, wu};
    rules.insert(rules.end(), defaults.rules.begin(), defaults.rules.end());
    return rules;
}

class RulesPictures : public AppTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        AppTest::TearDown();
    }
    void StartIn(const wchar_t* theme, std::vector<Rule> rules, int32_t state = kConnConnected) {
        app_.reset();
        PutString(L"Theme", theme);
        ASSERT_TRUE(Start());
        app_->view.connState = state;
        app_->view.haveConfig = true;
        app_->view.config.rules = std::move(rules);
        ++app_->view.configRevision;
        app_->SetPage(kPageRules);
        Pump();
        Advance(400);
    }
    void Shoot(const std::string& name) {
        winsim::SendMouseAway();
        Pump();
        Screenshot(name);
    }
};

TEST_F(RulesPictures, Page) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string suffix = std::wstring(theme) == L"light" ? "-light" : "-dark";
        StartIn(theme, Rules());
        Shoot("rules-page" + suffix);
        for (int i = 0; i < 6; ++i) {
            winsim::SendWheel(app_->hwnd, 700, 500, -1200);
            Advance(1000);
        }
        Shoot("rules-page-end" + suffix);

        StartIn(theme, {});
        Shoot("rules-page-empty" + suffix);

        StartIn(theme, Rules(), kConnNotRunning);
        Shoot("rules-page-service-away" + suffix);

        StartIn(theme, Rules());
        app_->view.haveConfig = false;
        app_->view.configError = L"config.json: line 12: expected a string for \"name\"";
        Pump();
        Shoot("rules-page-config-unreadable" + suffix);

        StartIn(theme, Rules());
        app_->DeleteRule(1);
        Advance(800);
        Shoot("rules-delete-question" + suffix);
    }
    InitLanguage(L"de");
    StartIn(L"light", Rules());
    Shoot("rules-page-de");
}

}  // namespace
