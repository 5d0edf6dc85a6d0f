// The intake of live blocked events: how the activity log merges repeats and
// keeps its limit, which entry covers a path, and which blocks reach the
// pop-up (at once, after 4 s, or never), through the service's stream.
#include <gtest/gtest.h>

#include "platform/machine/sim_clock.h"
#include "platform/packages/sim_packages.h"
#include "platform/tray/sim_tray.h"
#include "shared/config.h"
#include "ui/app/blocked.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/keeping_service.h"

namespace {

constexpr int64_t kMinute = 600000000;

BlockedEvent Ev(const std::wstring& app, int64_t time, int32_t port = 443, int32_t count = 1) {
    BlockedEvent e;
    e.app = app;
    e.time = time;
    e.protocol = 6;
    e.remote_addr = L"203.0.113.7";
    e.remote_port = port;
    e.reason = L"default";
    e.count = count;
    return e;
}

TEST(AddLogEntry, RepeatsMergeWithinTenMinutesAndTheNewest64) {
    const int64_t t0 = 1000 * kMinute;
    struct Case {
        const char* what;
        int64_t gap;  // minutes between the two equal blocks
        size_t between;  // other records between them
        size_t records;  // after the second block
    };
    const Case cases[] = {
        {"9 minutes apart", 9, 0, 1},
        {"11 minutes apart", 11, 0, 2},
        {"10 minutes apart exactly", 10, 0, 1},
        {"the earlier one is the 64th newest", 1, 63, 64},
        {"the earlier one is the 65th newest", 1, 64, 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BlockedEvent> log;
        AddLogEntry(log, Ev(L"C:\\a.exe", t0, 443, 2));
        for (size_t i = 0; i < c.between; ++i) AddLogEntry(log, Ev(L"C:\\other.exe", t0, static_cast<int32_t>(i + 1)));
        AddLogEntry(log, Ev(L"C:\\A.EXE", t0 + c.gap * kMinute, 443, 3));
        EXPECT_EQ(log.size(), c.records);
        if (log.size() == c.between + 1) {
            EXPECT_EQ(log.back().count, 5) << "counts add up";
            EXPECT_EQ(log.back().time, t0 + c.gap * kMinute) << "the later time";
            EXPECT_EQ(log.back().app, L"C:\\a.exe") << "the first record's spelling";
        }
    }
}

TEST(AddLogEntry, AMergedRecordMovesToTheEndAndTakesAServiceName) {
    std::vector<BlockedEvent> log;
    AddLogEntry(log, Ev(L"C:\\svc.exe", 10));
    AddLogEntry(log, Ev(L"C:\\b.exe", 11));
    BlockedEvent again = Ev(L"C:\\svc.exe", 12);
    again.service = L"Dnscache";
    AddLogEntry(log, again);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].app, L"C:\\b.exe");
    EXPECT_EQ(log[1].app, L"C:\\svc.exe");
    EXPECT_EQ(log[1].service, L"Dnscache");
    EXPECT_EQ(log[1].count, 2);
    // An older event arriving late keeps the newer time.
    AddLogEntry(log, Ev(L"C:\\svc.exe", 5));
    EXPECT_EQ(log.back().time, 12);
}

class Intake : public KeepingTest {
protected:
    std::string Event(const std::string& app, const std::string& reason = "default", int port = 443,
                      const std::string& remote = "203.0.113.7") {
        return R"({"time":)" + std::to_string(time_++) + R"(,"app":")" + app + R"(","dir":"out","protocol":6,)" +
               R"("remote_addr":")" + remote + R"(","remote_port":)" + std::to_string(port) + R"(,"reason":")" +
               reason + R"("})";
    }
    std::vector<std::wstring> Queued() {
        std::vector<std::wstring> q;
        for (const auto& e : app_->popup->queue) q.push_back(e.event.app);
        return q;
    }
    static AppEntry Entry(const std::wstring& path, bool allow = true) {
        AppEntry e;
        e.path = path;
        e.action = allow;
        return e;
    }
    int64_t time_ = 1000;
};

TEST_F(Intake, TheLogKeepsItsNewest2000AndMergedEventsDoNotGrowIt) {
    StartKeeping();
    app_->view.log.clear();
    const uint32_t counter = app_->view.blockedCounter;
    for (int i = 0; i < 2001; ++i) Blocked(Event("C:\\\\a.exe", "rule", i + 1));
    ASSERT_EQ(app_->view.log.size(), 2000u);
    EXPECT_EQ(app_->view.log.front().remote_port, 2) << "the oldest went";
    Blocked(Event("C:\\\\a.exe", "rule", 2001));
    EXPECT_EQ(app_->view.log.size(), 2000u);
    EXPECT_EQ(app_->view.log.back().count, 2);
    EXPECT_EQ(app_->view.blockedCounter, counter + 2002);
}

TEST_F(Intake, FindAppPrefersAnExactEntryOverAnEarlierWildcard) {
    Config c;
    c.apps = {Entry(L"C:\\*\\app.exe"), Entry(L"c:\\tools\\APP.exe"), Entry(L"%WINDIR%\\notepad.exe"),
              Entry(L"D:\\Games\\*")};
    StartKeeping(c);
    struct Case {
        const wchar_t* path;
        int32_t index;
    };
    const Case cases[] = {
        {L"C:\\Tools\\app.exe", 1},     {L"C:\\Other\\app.exe", 0}, {L"C:\\Windows\\notepad.exe", 2},
        {L"D:\\Games\\y.exe", 3},       {L"C:\\a\\b\\app.exe", -1}, {L"C:\\Tools\\app2.exe", -1},
        {L"", -1},
    };
    for (const Case& k : cases) EXPECT_EQ(app_->FindApp(k.path), k.index) << winsim::Narrow(k.path);
}

TEST_F(Intake, OnlyUnknownProgramsBlockedByDefaultAreAsked) {
    Config c;
    c.apps = {Entry(L"C:\\Tools\\*"), Entry(L"C:\\Bad\\bad.exe", false)};
    StartKeeping(c);
    Blocked(Event("C:\\\\Tools\\\\app.exe"));        // covered by a wildcard entry
    Blocked(Event("C:\\\\Bad\\\\bad.exe"));          // blocked by its entry
    Blocked(Event("C:\\\\New\\\\ruled.exe", "rule"));  // a rule blocked it
    Blocked(Event(""));                               // no program
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(app_->view.log.size(), 4u) << "every one is logged";

    Blocked(Event("C:\\\\New\\\\one.exe"));
    Blocked(Event("C:\\\\New\\\\ONE.exe", "default", 80));
    Blocked(Event("C:\\\\New\\\\two.exe"));
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\New\\one.exe", L"C:\\New\\two.exe"}));
    EXPECT_EQ(app_->popup->queue.front().attempts, 2);
    EXPECT_TRUE(app_->popup->IsVisible());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("file_info"), 2u) << "the publisher is asked when a program is queued";
}

TEST_F(Intake, WindowsComponentsAndTheSwitches) {
    Config c;
    c.notify_system = false;
    StartKeeping(c);
    app_->lastBlockedTick = 0;
    Blocked(Event("System"));
    Blocked(Event("C:\\\\Windows\\\\System32\\\\svchost.exe"));
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(app_->lastBlockedTick, 0u) << "no mark on the Overview";

    c.notify_system = true;
    c.notifications = false;
    SetKept(c);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    winsim::AdvanceClock(1000);
    Blocked(Event("C:\\\\New\\\\quiet.exe"));
    EXPECT_TRUE(Queued().empty()) << "nothing is asked with notifications off";
    EXPECT_EQ(app_->lastBlockedTick, GetTickCount64()) << "the Overview's mark still shows";
}

TEST_F(Intake, AnUpdateOfATrustedProgramWaitsFourSeconds) {
    Config c;
    c.apps = {Entry(L"C:\\App\\2.0\\app.exe")};
    StartKeeping(c);
    Blocked(Event("C:\\\\App\\\\2.1\\\\app.exe"));
    Blocked(Event("C:\\\\App\\\\2.1\\\\APP.exe", "default", 80));
    EXPECT_TRUE(Queued().empty());
    ASSERT_EQ(app_->pendingBlocked.size(), 1u) << "a second block adds nothing";
    Advance(3000);
    EXPECT_TRUE(Queued().empty());
    Advance(1500);
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"C:\\App\\2.1\\app.exe"}));
    EXPECT_TRUE(app_->pendingBlocked.empty());

    // Taken over by the service within the wait: nothing is asked.
    app_->popup->queue.clear();
    Blocked(Event("C:\\\\App\\\\2.2\\\\app.exe"));
    c.apps.push_back(Entry(L"C:\\App\\2.2\\app.exe"));
    SetKept(c);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    Advance(4500);
    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(app_->pendingBlocked.empty());
}

TEST_F(Intake, AChangedAllowedProgramIsAnnouncedOncePerRun) {
    Config c;
    c.apps = {Entry(L"C:\\Apps\\editor.exe")};
    StartKeeping(c);
    app_->view.status.changed_apps = {L"c:\\apps\\EDITOR.exe"};
    winsim::ClearTrayCalls();
    for (int i = 0; i < 3; ++i) Blocked(Event("C:\\\\Apps\\\\editor.exe", "app", 443 + i));
    int balloons = 0;
    for (const auto& call : winsim::TrayCalls())
        if (call.message == NIM_MODIFY && (call.data.uFlags & NIF_INFO)) ++balloons;
    EXPECT_EQ(balloons, app_->tray.added ? 1 : 0);
    EXPECT_EQ(app_->changedNotified.count(L"c:\\apps\\editor.exe"), 1u);
    EXPECT_TRUE(Queued().empty());
}

// An app package's block names the package by its moniker, but only when
// the moniker's SID is the event's: a mapping that names another package's
// moniker does not lend it its name.
TEST_F(Intake, APackagesBlockNamesItsPackage) {
    std::string error;
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"Contoso.Notes_pub1", L"Notes", &error)) << error;
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"Contoso.Bank_pub2", L"Bank", &error,
                                                         winsim::packages::AppContainerSidOf(L"Other.App_pub3")))
        << error;
    StartKeeping();
    const std::string notes = winsim::Narrow(winsim::packages::AppContainerSidOf(L"Contoso.Notes_pub1"));
    const std::string other = winsim::Narrow(winsim::packages::AppContainerSidOf(L"Other.App_pub3"));
    Blocked(R"({"time":1,"app":"C:\\Program Files\\WindowsApps\\notes.exe","dir":"out","protocol":6,)"
            R"("remote_addr":"203.0.113.7","remote_port":443,"reason":"default","package_sid":")" + notes + R"("})");
    Blocked(R"({"time":2,"app":"C:\\Program Files\\WindowsApps\\x.exe","dir":"out","protocol":6,)"
            R"("remote_addr":"203.0.113.7","remote_port":443,"reason":"default","package_sid":")" + other + R"("})");
    EXPECT_EQ(Queued(), (std::vector<std::wstring>{L"package:Contoso.Notes_pub1",
                                                   L"C:\\Program Files\\WindowsApps\\x.exe"}));
    EXPECT_EQ(app_->view.log.front().app, L"package:Contoso.Notes_pub1");
}

}  // namespace
