// One status told the same everywhere: for each state of the service, the
// main window's pages, its sidebar card and its notices tell that state and
// no other, offer its remedy, and leave the controls that change the
// configuration enabled only when the state lets them.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/text.h"
#include "ui/app/status.h"
#include "ui/app/tests/support/texts_asked.h"
#include "ui/foundation/ui.h"
#include "ui/pages/tests/support/log_pages.h"

namespace {

using namespace log_pages;

const std::wstring kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";

// The table's set-ups are lambdas that receive a OneStatus&, and C++ does not let a class derived
// from this one reach protected members through a reference to the base. Connect, View and TheApp
// are therefore public and pass on what the set-ups need.
class OneStatus : public LogPagesTest {
public:
    // For the table's set-ups.
    void Connect(std::vector<AppEntry> apps, bool enabled = true) { Connected(std::move(apps), enabled); }
    // Returns the live view by reference, so a set-up's writes go straight into what the next
    // frame draws.
    ServiceView& View() { return app_->view; }
    App& TheApp() { return *app_; }

protected:
    void SetUp() override {
        LogPagesTest::SetUp();
        StartIn(L"light");
        // Wide enough for the sidebar's card to carry its texts.
        PageWidth(1000);
    }
    // Draws the page (twice: the second frame is a steady one) and gives
    // the texts shown since the case began; a text made once is kept.
    std::set<std::wstring> Shown(uint32_t page) {
        if (app_->page != page) app_->SetPage(page);
        Frame();
        Frame();
        return TextsAsked();
    }
    // Tells whether one part of a program's row is offered. The row's id is built from "apps.row"
    // and a hash of the lower-cased path, then combined with the part's number, so C:\Apps\A.exe
    // and c:\apps\a.exe name the same row.
    bool OnRow(const std::wstring& path, uint64_t part) {
        std::wstring lower = path;
        for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
        return Offered(CombineId(CombineId(Ui::Id("apps.row"), Fnv1aUtf16(lower)), part));
    }
};

TEST_F(OneStatus, EachStateReadsTheSameOnEveryPageAndOffersItsRemedy) {
    std::vector<AppEntry> many;
    // Gives app0.exe to app377.exe, all allowed. The set-up captures the list by reference and
    // Connect takes a copy, so the list must stay alive until the loop over the cases ends.
    for (int i = 0; i < 378; ++i) many.push_back(Entry(L"C:\\Apps\\app" + std::to_wstring(i) + L".exe", true));
    // One row of the table: set brings the view into the state, then page is drawn and checked
    // against the other fields. A null remedy skips the check for an offered widget, and an empty
    // list checks nothing.
    struct Case {
        const char* name;
        std::function<void(OneStatus&)> set;
        uint32_t page;
        std::vector<std::wstring> told;     // shown
        std::vector<std::wstring> notTold;  // contradicting it
        const char* remedy;                 // the widget offered for it, or none
        std::vector<const char*> disabled;  // controls the state disables
    };
    const Case cases[] = {
        {"a configuration the service could not find: blocked, not protected",
         [](OneStatus& t) {
             // Connect comes first in the set-ups that use it, and the fields that make the case
             // special are written over its result.
             t.Connect({Entry(kFirefox, true)});
             t.View().status.fallback = L"strict";
             t.View().status.fallback_cause = L"damaged";
         },
         kPageOverview,
         {L"Emergency mode \u2014 everything is blocked", L"Emergency mode"},
         {L"Protected", L"Turn off\u2026"},
         "ov.strict.restore",
         {"hero.toggle"}},
        {"an unknown program just blocked: the alarm mark says why",
         [](OneStatus& t) {
             t.Connect({Entry(kFirefox, true)});
             t.TheApp().OnBlocked(Blocked(L"C:\\Tools\\unknown.exe", Now()));
         },
         kPageOverview,
         {L"Protected", L"Brackmoor has just blocked a program that is not on your list."},
         {},
         "hero.toggle",
         {}},
        {"protected with many programs allowed and no filter count yet",
         [&many](OneStatus& t) {
             t.Connect(many);
             // With 378 programs allowed and a filter count of 0, the programs must still be told
             // while the line about active filters stays out.
             t.View().status.filters = 0;
         },
         kPageApplications,
         {L"Protected", L"plural:%d application allowed"},
         {L"plural:%d filter active"},
         nullptr,
         {}},
        {"protected on a page of its own, before the first status",
         [](OneStatus& t) {
             t.Connect({Entry(kFirefox, true)});
             t.View().statusKnown = false;
         },
         kPageRules,
         {L"Protected", L"plural:%d application allowed"},
         {},
         nullptr,
         {}},
        {"no administrator rights: not a service that is away",
         [](OneStatus& t) { t.View().connState = kConnAccessDenied; },
         kPageActivity,
         {L"Administrator rights required"},
         {L"Service not running", L"The Brackmoor service is not running."},
         nullptr,
         {}},
        {"running with a configuration that does not read: not a service that is away",
         [](OneStatus& t) {
             // Connected, no configuration and a non-empty error together make the unreadable
             // state; without the error the same view would count as still connecting.
             t.View().connState = kConnConnected;
             t.View().haveConfig = false;
             t.View().configError = L"config.json: line 3: expected a value";
         },
         kPageOverview,
         {L"Configuration unreadable", L"The service is running, but its configuration could not be read."},
         {L"The configuration will appear once the service is connected.", L"Service not running"},
         "ov.strict.restore",
         {"hero.toggle"}},
        {"the service away: the pencils edit nothing",
         [](OneStatus& t) {
             t.Connect({Entry(kFirefox, true)});
             // Only the connection changes after Connect, so the list keeps its program and the
             // pencil check at the end of the loop has a row to look at.
             t.View().connState = kConnNotRunning;
         },
         kPageApplications,
         {L"Service not running", L"Retrying\u2026"},
         {L"Protected"},
         nullptr,
         {"apps.add"}},
        {"the service away: the sound is no exception",
         [](OneStatus& t) {
             t.Connect({Entry(kFirefox, true)});
             t.View().connState = kConnNotRunning;
         },
         kPageSettings,
         {L"Service not running"},
         {L"Protected"},
         nullptr,
         {"set.notifysound", "set.enabled"}},
        {"the service away: the overview offers to start it",
         [](OneStatus& t) { t.View().connState = kConnNotRunning; },
         kPageOverview,
         {L"Service not running", L"Start the service"},
         {L"The configuration will appear once the service is connected."},
         "hero.start",
         {}},
        {"protection off: the overview offers to turn it on",
         [](OneStatus& t) { t.Connect({Entry(kFirefox, true)}, false); },
         kPageOverview,
         {L"Protection is off", L"Turn on protection"},
         {L"Protected"},
         "hero.toggle",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is dropped on purpose: taking the texts here empties the record, so that
        // Shown returns none from the case before.
        TextsAsked();
        // A fresh view clears whatever the last set-up wrote, such as a fallback or a
        // configuration error, so the order of the cases does not matter.
        app_->view = ServiceView();
        app_->view.connState = kConnConnecting;
        // This lives in the App and not in the view, so replacing the view leaves it alone; it is
        // cleared separately to keep one case's alarm out of the next.
        app_->lastBlockedTick = 0;
        c.set(*this);
        // The set-ups write the view directly, so the revision is raised by hand afterwards to
        // mark the configuration as changed.
        ++app_->view.configRevision;
        const std::set<std::wstring> shown = Shown(c.page);
        // The set is searched for whole texts: "Protected" is found only where it was asked for as
        // a text of its own, not inside a longer sentence.
        for (const auto& text : c.told) EXPECT_TRUE(shown.count(text)) << "not shown: " << ToUtf8(text);
        for (const auto& text : c.notTold) EXPECT_FALSE(shown.count(text)) << "contradicts: " << ToUtf8(text);
        if (c.remedy) {
            EXPECT_TRUE(Offered(Ui::Id(c.remedy))) << c.remedy;
        }
        for (const char* id : c.disabled) EXPECT_FALSE(Offered(Ui::Id(id))) << id;
        // Part 2 of a row is its pencil. The id depends on the program's path, so it cannot stand
        // in the table's disabled list and is checked here for the first program.
        if (c.page == kPageApplications && !app_->view.config.apps.empty() && app_->view.connState != kConnConnected) {
            EXPECT_FALSE(OnRow(app_->view.config.apps[0].path, 2)) << "the pencil";
        }
    }
}

}  // namespace
