// Pictures of the Overview and the Activity log's two lists, light and dark,
// at page widths of 759 and 760 (two by two and four across), empty and
// full: the first start, the emergency notice, the service's warnings, the
// alert mark, 2,000 blocked records with chips and a search, the record of
// allowed connections with its sorts, and the states without rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "ui/foundation/lang.h"
#include "ui/pages/tests/support/log_pages.h"

namespace {

using namespace log_pages;

const std::wstring kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const std::wstring kUpdater = L"C:\\Program Files\\Contoso\\Updater\\updater.exe";

class LogPagesPictures : public LogPagesTest {
protected:
    void Shoot(const std::string& name) {
        MoveAway();
        // A frame first: the chips and the switch animate from the state
        // this frame sees.
        Frame();
        winsim::AdvanceClock(400);
        Pump();
        Screenshot(name);
    }
    void Full() {
        std::vector<AppEntry> apps = {Entry(kFirefox, true), Entry(L"C:\\Tools\\curl.exe", false),
                                      Entry(L"C:\\Program Files\\Litware\\agent.exe", true)};
        apps[2].until_reboot = true;
        apps[2].added = Now();
        Connected(apps);
        app_->view.config.rules.resize(3);
        app_->view.config.rules[1].enabled = false;
        SetLog(ManyBlocked(2000));
        SetAllowed(ManyAllowed(2000));
    }
};

TEST_F(LogPagesPictures, Overview) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string t = std::wstring(theme) == L"light" ? "-light" : "-dark";
        for (float width : {759.0f, 760.0f}) {
            const std::string w = width < 760 ? "-759" : "-760";
            StartIn(theme);
            PageWidth(width);
            Full();
            Shoot("overview-full" + w + t);

            StartIn(theme);
            PageWidth(width);
            Connected();
            Shoot("overview-first-start" + w + t);
        }
        StartIn(theme);
        Shoot("overview-connecting" + t);

        StartIn(theme);
        app_->view.connState = kConnNotRunning;
        Shoot("overview-service-away" + t);

        StartIn(theme);
        Full();
        app_->view.config.enabled = false;
        Shoot("overview-protection-off" + t);

        StartIn(theme);
        Connected();
        app_->view.haveConfig = false;
        app_->view.configError = L"config.json: line 12: expected a string for \"name\"";
        Shoot("overview-config-unreadable" + t);

        // The fallback, the service's error and warnings, a changed program.
        StartIn(theme);
        Full();
        ServiceStatus& s = app_->view.status;
        s.fallback = L"strict";
        s.fallback_cause = L"damaged";
        s.last_error = L"FwpmFilterAdd0 failed: 0x80320009";
        s.changed_apps = {kFirefox};
        s.warnings = {L"Kept blocked: firefox.exe", L"The blocklist \"Spamhaus DROP\" could not be read."};
        Shoot("overview-notices" + t);

        // A newer version offered, then while it downloads.
        StartIn(theme);
        Full();
        app_->view.status.hasUpdate = true;
        app_->view.status.update.state = L"available";
        app_->view.status.update.hasLatest = true;
        app_->view.status.update.latest.version = L"1.3.0";
        app_->view.status.update.latest.notes_en = L"Faster start. The activity log keeps its place while it grows.";
        Shoot("overview-update" + t);
        app_->view.status.update.state = L"downloading";
        app_->view.status.update.progress = 42;
        Shoot("overview-update-downloading" + t);

        // A moment after a blocked unknown program.
        StartIn(theme);
        Full();
        app_->lastBlockedTick = GetTickCount64();
        Shoot("overview-alert" + t);
    }
}

// Each view of the Activity log, light and dark: full at both widths (and
// without rows at both widths where it has a picture of that), then a run of
// states, each changed from the one before.
TEST_F(LogPagesPictures, ActivityLogViews) {
    struct State {
        const char* name;
        std::function<void()> change;
    };
    struct View {
        const char* name;
        std::function<void()> open;  // after the records are in
        bool emptyAtBothWidths;
        std::vector<State> states;
    };
    const View views[] = {
        {"blocked",
         [&] { app_->SetPage(kPageActivity); },
         true,
         {
             {"search",
              [&] {
                  app_->logView.blockedFilter = 3;
                  app_->logView.blockedSearch = L"telemetry";
              }},
             {"no-inbound",
              [&] {
                  app_->logView.blockedSearch.clear();
                  app_->logView.blockedFilter = 4;
                  SetLog({Blocked(kUpdater, Ago(60))});
              }},
         }},
        {"allowed",
         [&] {
             app_->view.config.log_allowed = true;
             app_->SetPage(kPageActivity);
             app_->logView.tab = 1;
         },
         false,
         {
             {"frequent", [&] { app_->logView.allowedSort = 1; }},
             {"empty", [&] { SetAllowed({}); }},
             {"off", [&] { app_->view.config.log_allowed = false; }},
             {"protection-off",
              [&] {
                  app_->view.config.log_allowed = true;
                  app_->view.config.enabled = false;
              }},
         }},
    };
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        const std::string prefix = std::string("log-") + view.name + "-";
        for (const wchar_t* theme : {L"light", L"dark"}) {
            const std::string t = std::wstring(theme) == L"light" ? "-light" : "-dark";
            for (float width : {759.0f, 760.0f}) {
                const std::string w = width < 760 ? "-759" : "-760";
                StartIn(theme);
                PageWidth(width);
                Full();
                view.open();
                Shoot(prefix + "full" + w + t);
                if (!view.emptyAtBothWidths) continue;
                StartIn(theme);
                PageWidth(width);
                Connected();
                view.open();
                Shoot(prefix + "empty" + w + t);
            }
            StartIn(theme);
            Full();
            view.open();
            for (const State& state : view.states) {
                state.change();
                Shoot(prefix + state.name + t);
            }
        }
    }
}

// The longer German texts in the same places.
TEST_F(LogPagesPictures, German) {
    InitLanguage(L"de");
    StartIn(L"light");
    PageWidth(759);
    Full();
    app_->view.config.log_allowed = true;
    Shoot("overview-de");
    app_->SetPage(kPageActivity);
    Shoot("log-blocked-de");
    app_->logView.tab = 1;
    app_->logView.allowedSort = 1;
    Shoot("log-allowed-de");
}

// At 150 %: the same pages at one and a half times the pixels.
TEST_F(LogPagesPictures, At150Percent) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string t = std::wstring(theme) == L"light" ? "-light-150" : "-dark-150";
        winsim::SetMonitorDpi(144);
        StartIn(theme);
        Full();
        app_->view.config.log_allowed = true;
        Shoot("overview-full" + t);
        app_->SetPage(kPageActivity);
        Shoot("log-blocked-full" + t);
        app_->logView.tab = 1;
        Shoot("log-allowed-full" + t);
        app_.reset();
        winsim::SetMonitorDpi(96);
    }
}

}  // namespace
