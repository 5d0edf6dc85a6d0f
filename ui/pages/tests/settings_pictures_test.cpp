// Pictures of the Settings page, light and dark, from its top to the About
// card: every section with a service status that has downloaded lists and
// an update waiting, the "Track" row with chosen programs, the page while
// the service is away, at 80 % and 125 % size and at 150 % of the screen,
// and in German.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/lang.h"

namespace {

class SettingsPictures : public AppTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        AppTest::TearDown();
    }
    void StartIn(const wchar_t* theme, int32_t state = kConnConnected, DWORD zoom = 100) {
        app_.reset();
        PutString(L"Theme", theme);
        PutDword(L"UiZoom", zoom);
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
        ASSERT_TRUE(Start());
        ServiceView& v = app_->view;
        v.connState = state;
        v.haveConfig = true;
        v.config = Config();
        v.config.log_allowed = true;
        v.config.log_allowed_apps = {L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", L"C:\\Apps\\mail.exe",
                                     L"C:\\Apps\\chat.exe", L"C:\\Apps\\backup.exe"};
        v.config.custom_blocklist = L"203.0.113.0/24, 198.51.100.7";
        ++v.configRevision;
        v.statusKnown = true;
        v.status.version = L"1.2.2";
        v.status.build = L"48";
        BlocklistStatus drop;
        drop.id = L"drop";
        drop.source = L"https://www.spamhaus.org/drop/drop_v4.json";
        drop.entries = 1382;
        drop.updated = 133800000000000000;
        v.status.blocklists = {drop};
        v.status.hasUpdate = true;
        v.status.update.state = L"available";
        v.status.update.hasLatest = true;
        v.status.update.latest.version = L"1.3.0";
        v.status.update.latest.date = L"2026-12-01";
        v.autostartState = 1;
        app_->SetPage(kPageSettings);
        Pump();
        Advance(400);
    }
    void Shoot(const std::string& name) {
        winsim::SendMouseAway();
        Pump();
        Screenshot(name);
    }
    // The page from the top to its end, one window height at a time.
    void ShootAll(const std::string& name) {
        Shoot(name + "-1");
        for (int i = 2; i <= 6; ++i) {
            winsim::SendWheel(app_->hwnd, 700, 500, -1200);
            Advance(1000);
            Shoot(name + "-" + std::to_string(i));
        }
    }
};

TEST_F(SettingsPictures, EverySection) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string suffix = std::wstring(theme) == L"light" ? "-light" : "-dark";
        StartIn(theme);
        ShootAll("settings" + suffix);
        StartIn(theme, kConnNotRunning);
        Shoot("settings-service-away" + suffix);
    }
}

TEST_F(SettingsPictures, Zoomed) {
    for (DWORD zoom : {80u, 125u}) {
        StartIn(L"light", kConnConnected, zoom);
        ShootAll("settings-zoom" + std::to_string(zoom));
    }
}

TEST_F(SettingsPictures, At150Percent) {
    winsim::SetMonitorDpi(144);
    StartIn(L"dark");
    Shoot("settings-dark-150-1");
    winsim::SetMonitorDpi(144);
    StartIn(L"light");
    for (int i = 0; i < 3; ++i) {
        winsim::SendWheel(app_->hwnd, 700, 500, -1200);
        Advance(1000);
    }
    Shoot("settings-light-150-3");
}

TEST_F(SettingsPictures, German) {
    InitLanguage(L"de");
    StartIn(L"light");
    ShootAll("settings-de");
}

}  // namespace
