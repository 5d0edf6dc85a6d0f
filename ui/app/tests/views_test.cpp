// The lists behind the Overview and the Activity log: today's count from
// local midnight on a moved clock in several zones, the undecided programs,
// the blocked view's filters and search, the allowed view's search and its
// stable sorts, and that nothing is built again while nothing changed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/time_zone.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/lang.h"

namespace {

using ZoneScope = winsim::testing::ScopedTimeZone;

int64_t Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&t, &ft));
    return static_cast<int64_t>(winsim::FileTimeValue(ft));
}

BlockedEvent Blocked(const wchar_t* app, int64_t time, int32_t count = 1, const wchar_t* reason = L"default") {
    BlockedEvent e;
    e.app = app;
    e.time = time;
    e.count = count;
    e.reason = reason;
    e.protocol = 6;
    e.remote_addr = L"203.0.113.5";
    e.remote_port = 443;
    return e;
}

class ViewsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        app_ = std::make_unique<App>();
    }
    void TearDown() override {
        CurrentLanguage = 0;
        AppTest::TearDown();
    }
    // A new log as a "get_log" reply brings it.
    void SetLog(std::vector<BlockedEvent> log) {
        app_->view.log = std::move(log);
        ++app_->view.blockedCounter;
    }
    std::vector<std::wstring> RowApps() {
        std::vector<std::wstring> apps;
        for (const auto& row : app_->overviewStats.rows) apps.push_back(row.app);
        return apps;
    }
};

TEST_F(ViewsTest, TodayBeginsAtLocalMidnightOfTheMachinesZone) {
    struct Case {
        const char* name;
        const char* zone;
        int64_t now;
        std::vector<BlockedEvent> log;
        uint32_t today;
    };
    const Case cases[] = {
        // 00:30 in Berlin is 22:30 UTC of the day before: the 23:59 entry is
        // yesterday's although UTC puts all three on one day.
        {"Berlin just after midnight", "Europe/Berlin", Utc(2024, 7, 14, 22, 30),
         {Blocked(L"C:\\A\\old.exe", Utc(2024, 7, 14, 21, 59), 3), Blocked(L"C:\\A\\new.exe", Utc(2024, 7, 14, 22, 0), 2),
          Blocked(L"C:\\A\\new.exe", Utc(2024, 7, 14, 22, 20), 1)},
         3},
        // The same entries in New York are all of the 14th.
        {"New York the evening before", "America/New_York", Utc(2024, 7, 14, 22, 30),
         {Blocked(L"C:\\A\\old.exe", Utc(2024, 7, 14, 21, 59), 3), Blocked(L"C:\\A\\new.exe", Utc(2024, 7, 14, 22, 0), 2),
          Blocked(L"C:\\A\\new.exe", Utc(2024, 7, 14, 22, 20), 1)},
         6},
        {"New York at its own midnight", "America/New_York", Utc(2024, 7, 14, 15, 0),
         {Blocked(L"C:\\A\\a.exe", Utc(2024, 7, 14, 3, 59), 5), Blocked(L"C:\\A\\a.exe", Utc(2024, 7, 14, 4, 0), 7)}, 7},
        // The day the clocks go forward began in winter time.
        {"Berlin on the day of daylight time", "Europe/Berlin", Utc(2024, 3, 31, 8, 0),
         {Blocked(L"C:\\A\\a.exe", Utc(2024, 3, 30, 22, 59), 1), Blocked(L"C:\\A\\b.exe", Utc(2024, 3, 30, 23, 0), 10)},
         10},
        {"only yesterday's entries", "UTC", Utc(2024, 7, 15, 9, 0),
         {Blocked(L"C:\\A\\a.exe", Utc(2024, 7, 14, 9, 0), 4), Blocked(L"C:\\A\\b.exe", Utc(2024, 7, 14, 23, 59), 1)},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneScope zone(c.zone);
        winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(c.now)));
        SetLog(c.log);
        app_->BuildOverviewStats();
        EXPECT_EQ(app_->overviewStats.blockedToday, c.today);
        EXPECT_FALSE(app_->overviewStats.rows.empty()) << "the programs are listed whatever their day";
    }
}

// Today's count moves on at midnight although no new entry arrives, and
// back when the clock is set back.
TEST_F(ViewsTest, TodaysCountEndsAtMidnightWithoutNewEntries) {
    ZoneScope zone("Europe/Berlin");
    winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(Utc(2024, 7, 14, 21, 50))));  // 23:50
    SetLog({Blocked(L"C:\\A\\a.exe", Utc(2024, 7, 14, 21, 0), 4)});
    app_->BuildOverviewStats();
    EXPECT_EQ(app_->overviewStats.blockedToday, 4u);

    winsim::AdvanceClock(9 * 60 * 1000);  // 23:59
    app_->BuildOverviewStats();
    EXPECT_EQ(app_->overviewStats.blockedToday, 4u);
    winsim::AdvanceClock(60 * 1000);  // 00:00
    app_->BuildOverviewStats();
    EXPECT_EQ(app_->overviewStats.blockedToday, 0u);
    ASSERT_EQ(RowApps(), std::vector<std::wstring>{L"C:\\A\\a.exe"});
    EXPECT_EQ(app_->overviewStats.rows[0].count, 4u);

    winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(Utc(2024, 7, 14, 21, 55))));
    app_->BuildOverviewStats();
    EXPECT_EQ(app_->overviewStats.blockedToday, 4u) << "the clock was set back into that day";
}

TEST_F(ViewsTest, TheOverviewListsEachUndecidedProgramOnceNewestFirst) {
    winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(Utc(2024, 7, 15, 12, 0))));
    ZoneScope zone("UTC");
    BlockedEvent byRule = Blocked(L"C:\\A\\ruled.exe", Utc(2024, 7, 15, 11, 0), 5, L"rule");
    BlockedEvent nameless = Blocked(L"", Utc(2024, 7, 15, 11, 1), 6);
    SetLog({
        Blocked(L"C:\\Apps\\Sync.exe", Utc(2024, 7, 15, 9, 0), 2),
        Blocked(L"C:\\A\\other.exe", Utc(2024, 7, 15, 10, 0), 1),
        Blocked(L"C:\\A\\app.exe", Utc(2024, 7, 15, 10, 30), 3, L"app"),
        byRule,
        nameless,
        Blocked(L"c:\\apps\\SYNC.EXE", Utc(2024, 7, 15, 11, 30), 4),
    });
    app_->BuildOverviewStats();
    const OverviewStats& s = app_->overviewStats;
    // One row for both spellings, named as the newer entry writes it, with
    // the sum of both; programs blocked by an entry or a rule, and entries
    // without a program, count for today but are not listed.
    EXPECT_EQ(RowApps(), (std::vector<std::wstring>{L"c:\\apps\\SYNC.EXE", L"C:\\A\\other.exe"}));
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0].count, 6u);
    EXPECT_EQ(winsim::FileTimeValue(s.rows[0].last), static_cast<uint64_t>(Utc(2024, 7, 15, 11, 30)));
    EXPECT_EQ(s.rows[0].event.count, 4);
    EXPECT_EQ(s.blockedToday, 2u + 1 + 3 + 5 + 6 + 4);
}

TEST_F(ViewsTest, TheOverviewLeavesOutProgramsTheConfigurationNames) {
    winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(Utc(2024, 7, 15, 12, 0))));
    ZoneScope zone("UTC");
    AppEntry exact;
    exact.path = L"c:\\a\\KNOWN.exe";
    AppEntry pattern;
    pattern.path = L"C:\\Games\\*\\game.exe";
    app_->view.config.apps = {exact, pattern};
    SetLog({
        Blocked(L"C:\\A\\known.exe", Utc(2024, 7, 15, 9, 0), 2),
        Blocked(L"C:\\Games\\Chess\\game.exe", Utc(2024, 7, 15, 9, 30)),
        Blocked(L"C:\\A\\unknown.exe", Utc(2024, 7, 15, 10, 0)),
        Blocked(L"C:\\A\\known.exe", Utc(2024, 7, 15, 11, 0), 3),
    });
    app_->BuildOverviewStats();
    EXPECT_EQ(RowApps(), std::vector<std::wstring>{L"C:\\A\\unknown.exe"});
    EXPECT_EQ(app_->overviewStats.blockedToday, 2u + 1 + 1 + 3) << "they still count for today";

    // The entry removed: the program is undecided again.
    app_->view.config.apps = {pattern};
    ++app_->view.configRevision;
    app_->BuildOverviewStats();
    EXPECT_EQ(RowApps(), (std::vector<std::wstring>{L"C:\\A\\known.exe", L"C:\\A\\unknown.exe"}));
    EXPECT_EQ(app_->overviewStats.rows[0].count, 5u);
}

TEST_F(ViewsTest, TheOverviewIsBuiltAgainOnlyForNewDataOrAnotherConfiguration) {
    winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(Utc(2024, 7, 15, 12, 0))));
    ZoneScope zone("UTC");
    SetLog({Blocked(L"C:\\A\\a.exe", Utc(2024, 7, 15, 9, 0))});
    app_->BuildOverviewStats();
    ASSERT_EQ(RowApps(), std::vector<std::wstring>{L"C:\\A\\a.exe"});

    // A change that no counter announces is not seen: the list is as built.
    app_->view.log.push_back(Blocked(L"C:\\A\\b.exe", Utc(2024, 7, 15, 10, 0)));
    for (int i = 0; i < 3; ++i) app_->BuildOverviewStats();
    EXPECT_EQ(RowApps(), std::vector<std::wstring>{L"C:\\A\\a.exe"});
    EXPECT_EQ(app_->overviewStats.blockedToday, 1u);

    ++app_->view.configRevision;
    app_->BuildOverviewStats();
    EXPECT_EQ(RowApps(), (std::vector<std::wstring>{L"C:\\A\\b.exe", L"C:\\A\\a.exe"}));

    app_->view.log.pop_back();
    ++app_->view.blockedCounter;
    app_->BuildOverviewStats();
    EXPECT_EQ(RowApps(), std::vector<std::wstring>{L"C:\\A\\a.exe"});
}

class BlockedRowsTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        BlockedEvent udp = Blocked(L"C:\\Program Files\\Fabrikam\\Sync.exe", 1000, 1);
        udp.protocol = 17;
        udp.remote_addr = L"fe80::1";
        udp.remote_port = 53;
        BlockedEvent kernel = Blocked(L"System", 2000, 1, L"rule");
        kernel.rule = L"Block the printer";
        kernel.direction = 1;
        BlockedEvent svc = Blocked(L"C:\\Windows\\System32\\svchost.exe", 3000, 1, L"app");
        svc.service = L"Dnscache";
        BlockedEvent listed = Blocked(L"C:\\Tools\\Fetch.exe", 4000, 1, L"rule");
        listed.rule = L"Blocklist: drop";
        listed.direction = 1;
        SetLog({udp, kernel, svc, listed, Blocked(L"C:\\Tools\\curl.exe", 5000)});
    }
    std::vector<int32_t> Rows(uint32_t filter, const std::wstring& search) {
        app_->logView.blockedFilter = filter;
        app_->logView.blockedSearch = search;
        app_->BuildBlockedRows();
        return app_->logView.blockedRows;
    }
};

TEST_F(BlockedRowsTest, FiltersAndSearchNewestFirst) {
    using R = std::vector<int32_t>;
    struct Case {
        uint32_t filter;
        const wchar_t* search;
        R rows;
    };
    const Case cases[] = {
        {0, L"", {4, 3, 2, 1, 0}},
        {0, L"  \t ", {4, 3, 2, 1, 0}},  // blanks only: every entry
        {1, L"", {4, 0}},                // not on the list
        {2, L"", {2}},                   // blocked applications
        {3, L"", {3, 1}},                // blocked by a rule
        {4, L"", {3, 1}},                // inbound
        {0, L"uDp", {0}},                // the protocol's name, in any case
        {0, L"SYNC.exe", {0}},           // the program's name
        {0, L"[fe80::1]:53", {0}},       // the endpoint as shown
        {0, L"kernel", {1}},             // the display name "Windows kernel (System)", not in the path
        {0, L"dnscache", {2}},           // the service
        {0, L"printer", {1}},            // the rule
        {0, L"not on the allowed", {4, 0}},
        {0, L"dangerous address", {3}},  // the reason's text
        {3, L"printer", {1}},
        {2, L"printer", {}},
        {0, L"nothing like it", {}},
        {9, L"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter) + " " + winsim::Narrow(c.search));
        EXPECT_EQ(Rows(c.filter, c.search), c.rows);
    }
}

TEST_F(BlockedRowsTest, BuiltAgainForNewEntriesAnotherSearchOrLanguageOnly) {
    EXPECT_EQ(Rows(0, L"nicht in der liste"), std::vector<int32_t>{});
    // Nothing the list is built from changed: nothing is built, even with
    // the log changed behind its counter.
    app_->view.log.push_back(Blocked(L"C:\\Late\\late.exe", 6000));
    app_->logView.blockedRows = {42};
    app_->BuildBlockedRows();
    EXPECT_EQ(app_->logView.blockedRows, std::vector<int32_t>{42});

    // The reasons are searched in the language shown.
    CurrentLanguage = FindLanguage(L"de");
    app_->BuildBlockedRows();
    EXPECT_EQ(app_->logView.blockedRows, (std::vector<int32_t>{5, 4, 0}));

    app_->view.log.pop_back();
    ++app_->view.blockedCounter;
    app_->BuildBlockedRows();
    EXPECT_EQ(app_->logView.blockedRows, (std::vector<int32_t>{4, 0}));
    ++app_->view.configRevision;
    app_->logView.blockedRows.clear();
    app_->BuildBlockedRows();
    EXPECT_EQ(app_->logView.blockedRows, (std::vector<int32_t>{4, 0}));
}

AllowedConn Conn(const wchar_t* app, int32_t protocol, const wchar_t* address, int32_t port, int64_t last,
                 int64_t count, int32_t direction = 0) {
    AllowedConn c;
    c.app = app;
    c.protocol = protocol;
    c.remote_addr = address;
    c.remote_port = port;
    c.first = 1;
    c.last = last;
    c.count = count;
    c.direction = direction;
    return c;
}

class AllowedRowsTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        const wchar_t* firefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";
        app_->allowed = {
            Conn(firefox, 6, L"203.0.113.5", 443, 500, 10),
            Conn(firefox, 6, L"203.0.113.6", 4433, 700, 2),
            Conn(L"C:\\Tools\\dig.exe", 17, L"2001:DB8::53", 53, 900, 10),
            Conn(L"C:\\Tools\\ssh.exe", 6, L"198.51.100.7", 22, 300, 40),
            Conn(L"C:\\Tools\\server.exe", 6, L"192.0.2.9", 8080, 900, 1, 1),
        };
        ++app_->allowedRevision;
    }
    std::vector<int32_t> Rows(uint32_t sort, const std::wstring& search) {
        app_->logView.allowedSort = sort;
        app_->logView.allowedSearch = search;
        app_->BuildAllowedRows();
        return app_->logView.allowedRows;
    }
};

TEST_F(AllowedRowsTest, SearchEveryShownPartAndSortStably) {
    using R = std::vector<int32_t>;
    struct Case {
        uint32_t sort;
        const wchar_t* search;
        R rows;
    };
    const Case cases[] = {
        // Most recent: by last time, then by count; equal in both keep the
        // service's order.
        {0, L"", {2, 4, 1, 0, 3}},
        // Most frequent: by count, then by last time.
        {1, L"", {3, 2, 0, 1, 4}},
        {0, L"FIREFOX", {1, 0}},
        {0, L"443", {0}},             // port 443 exactly, not 4433
        {0, L"44", {}},               // nor a part of a port
        {0, L"113.6", {1}},           // a part of an address still matches
        {0, L"https", {0}},           // the port's description
        {0, L"udp", {2}},             // the protocol
        {0, L"2001:db8", {2}},        // a colon searches the formatted endpoint too
        {0, L"[2001:db8::53]:53", {2}},
        {0, L"2001:DB8", {2}},        // the search itself is lower-cased
        {0, L"198.51.100.7:22", {3}},
        {0, L"192.0.2.9:8080", {}},   // an inbound connection's endpoint shows no port
        {0, L"192.0.2.9", {4}},
        {0, L"  ", {2, 4, 1, 0, 3}},
        {1, L"tools", {3, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sort) + " " + winsim::Narrow(c.search));
        EXPECT_EQ(Rows(c.sort, c.search), c.rows);
    }
}

// Many connections equal in both keys stay in the service's order, in both
// sorts and past the length where a sort changes its method.
TEST_F(AllowedRowsTest, EqualConnectionsKeepTheServicesOrder) {
    app_->allowed.clear();
    std::vector<int32_t> expectedRecent, expectedFrequent;
    for (int i = 0; i < 200; ++i) {
        // Four groups of equal connections, interleaved.
        int group = i % 4;
        app_->allowed.push_back(Conn(L"C:\\A\\a.exe", 6, L"192.0.2.1", 1000 + i, 100 * (group % 2), group / 2 + 1));
    }
    for (int group : {3, 1, 2, 0})
        for (int i = group; i < 200; i += 4) expectedRecent.push_back(i);
    for (int group : {3, 2, 1, 0})
        for (int i = group; i < 200; i += 4) expectedFrequent.push_back(i);
    ++app_->allowedRevision;
    EXPECT_EQ(Rows(0, L""), expectedRecent);
    EXPECT_EQ(Rows(1, L""), expectedFrequent);
}

TEST_F(AllowedRowsTest, BuiltAgainOnlyWhenAnInputChanged) {
    EXPECT_EQ(Rows(0, L"ssh"), std::vector<int32_t>{3});
    app_->allowed.push_back(Conn(L"C:\\Tools\\ssh.exe", 6, L"198.51.100.8", 22, 1000, 1));
    app_->BuildAllowedRows();
    EXPECT_EQ(app_->logView.allowedRows, std::vector<int32_t>{3}) << "no new revision, no new build";

    struct Step {
        const char* what;
        void (*change)(App&);
        std::vector<int32_t> rows;
    };
    const Step steps[] = {
        {"a new list", [](App& a) { ++a.allowedRevision; }, {5, 3}},
        {"another sort", [](App& a) { a.logView.allowedSort = 1; }, {3, 5}},
        {"another search", [](App& a) { a.logView.allowedSearch = L"198.51.100.8"; }, {5}},
        {"a configuration change", [](App& a) { ++a.view.configRevision; }, {5}},
        {"another language", [](App&) { CurrentLanguage = FindLanguage(L"sk"); }, {5}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(*app_);
        app_->logView.allowedRows = {-1};
        app_->BuildAllowedRows();
        EXPECT_EQ(app_->logView.allowedRows, s.rows);
    }
}

// Port descriptions are searched in the language shown.
TEST_F(AllowedRowsTest, PortDescriptionsFollowTheLanguage) {
    EXPECT_EQ(Rows(0, L"namensaufl\u00F6sung"), std::vector<int32_t>{});
    CurrentLanguage = FindLanguage(L"de");
    app_->BuildAllowedRows();
    EXPECT_EQ(app_->logView.allowedRows, std::vector<int32_t>{2});
}

}  // namespace
