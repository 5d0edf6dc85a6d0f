/*
 * Tests how a blocked connection travels from RecordBlockedEvent to its outputs: the in-memory
 * ring, the activity log file, the published JSON and the queue of paths to follow. The fixture
 * runs them on a simulated machine with a frozen clock and a fixed time zone, so whole log lines
 * can be compared as text. It replaces the publish hook and the follow queue with recorders that
 * fill two globals. The ring, the rate window and these globals outlive a single test, so SetUp
 * empties them, and tests that loop over cases reset again what the next case depends on.
 */
#include <optional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/time_zone.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/activity.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

const wchar_t kLog[] = L"C:\\ProgramData\\Brackmoor\\activity.log";
const wchar_t kOld[] = L"C:\\ProgramData\\Brackmoor\\activity.log.old";
// Event times count in FILETIME units of 100 nanoseconds, so ten million of them make a second.
constexpr int64_t kSecond = 10000000;

// 2031-05-06 07:08:09 UTC: 09:08:09 in Berlin (summer time).
int64_t BaseTime() {
    // The third field is the day of the week, which SystemTimeToFileTime ignores; the date is the
    // 6th.
    SYSTEMTIME st{2031, 5, 2, 6, 7, 8, 9, 0};
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return static_cast<int64_t>(winsim::FileTimeValue(ft));
}

// Both lists are filled under g_recorded, because ConcurrentEventsWriteWholeLines records from
// four threads. The tests read them without the lock, which holds only while no recording thread
// is running.
std::vector<std::string> g_published;
std::vector<std::wstring> g_followed;
std::mutex g_recorded;

// Stands in for QueueFollowPath, so a test sees which paths would be queued without the real queue
// receiving them.
void RecordFollow(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_recorded);
    g_followed.push_back(path);
}

class ActivityTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        zone_.emplace("Europe/Berlin");
        // The log file needs this folder: without it events still reach the ring and the hook, but
        // no line is written.
        ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
        winsim::FreezeClock(true);
        winsim::AdvanceClock(120000);  // the tick count is well past the first minute
        // Set after the advance above, which moves the wall clock as well: in the other order
        // "now" would be two minutes past BaseTime, and the lines stamped with the current time
        // would not match.
        winsim::SetClockTo(winsim::MakeFileTime(static_cast<uint64_t>(BaseTime())));

        ClearRecentEvents();
        ActivityWindow() = ActivityRateWindow{};
        g_published.clear();
        g_followed.clear();
        Hooks().PublishEvent = [](const std::string& text) {
            std::lock_guard<std::mutex> lock(g_recorded);
            g_published.push_back(text);
        };
        ActivityFollowQueue = RecordFollow;
    }
    // Puts back what SetUp replaced, so later tests in the process get the real follow queue and a
    // running clock. The base class goes last, mirroring SetUp.
    void TearDown() override {
        Hooks().PublishEvent = nullptr;
        ActivityFollowQueue = QueueFollowPath;
        winsim::FreezeClock(false);
        zone_.reset();
        MachineTest::TearDown();
    }
    std::string Log() { return ReadHostFile(kLog); }
    // Copies the ring under LogLock, oldest record first, so that a test can inspect it without
    // holding the lock.
    std::vector<BlockedEvent> Ring() {
        std::lock_guard<std::mutex> lock(LogLock());
        return {RecentEvents().begin(), RecentEvents().end()};
    }

private:
    // Optional so that the zone can begin and end inside SetUp and TearDown, while the simulated
    // machine is up, rather than with the fixture object.
    std::optional<winsim::testing::ScopedTimeZone> zone_;
};

// The common starting event: two calls differ in nothing but the time, so they merge unless a test
// changes a field or puts them too far apart.
BlockedEvent Outbound(int64_t offsetSeconds = 0) {
    BlockedEvent e;
    e.time = BaseTime() + offsetSeconds * kSecond;
    e.app = L"C:\\Tools\\app.exe";
    e.direction = 0;
    e.protocol = 6;
    e.local_addr = L"192.168.1.10";
    e.local_port = 50000;
    e.remote_addr = L"203.0.113.5";
    e.remote_port = 443;
    e.reason = L"default";
    return e;
}

// A distinct connection per number, so nothing merges.
BlockedEvent Numbered(int i) {
    BlockedEvent e = Outbound();
    // An outbound event is told apart by its remote port, so this one field is enough. Numbers 0
    // to 999 give four-digit ports that begin with 1, which the concurrency test relies on.
    e.remote_port = 1000 + i;
    return e;
}

// Counts complete lines: text after the last CRLF is left out, so "a\r\nb" counts as one.
size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
    return n;
}

TEST_F(ActivityTest, RepeatsWithinTenMinutesMergeIntoOneRecordWithTheLaterTime) {
    struct Case {
        const char* name;
        int64_t secondsApart;
        size_t records;
    };
    // The limit is inclusive, 600 seconds still merge and 601 do not, and it applies in both
    // directions: an event 540 seconds older than the record merges too.
    const std::vector<Case> cases = {
        {"9 minutes", 540, 1},
        {"exactly 10 minutes", 600, 1},
        {"10 minutes and 1 second", 601, 2},
        {"the later event arrives first", -540, 1},
    };
    for (const Case& c : cases) {
        ClearRecentEvents();
        ActivityWindow() = ActivityRateWindow{};
        const std::wstring log = kLog;
        DeleteFileW(log.c_str());

        RecordBlockedEvent(Outbound());
        RecordBlockedEvent(Outbound(c.secondsApart));
        const std::vector<BlockedEvent> ring = Ring();
        ASSERT_EQ(ring.size(), c.records) << c.name;
        // A merged repeat adds no line to the file, so the lines match the records and not the
        // events.
        EXPECT_EQ(CountLines(Log()), c.records) << c.name;
        if (c.records == 1) {
            EXPECT_EQ(ring[0].count, 2) << c.name;
            // The later of the two times wins whatever the order of arrival: 540 gives the base
            // plus 540 seconds, while -540 leaves the base time, as max(0, -540) is 0.
            EXPECT_EQ(ring[0].time, BaseTime() + std::max<int64_t>(0, c.secondsApart) * kSecond) << c.name;
        }
    }
}

TEST_F(ActivityTest, WhichDifferencesKeepEventsApart) {
    struct Case {
        const char* name;
        void (*first)(BlockedEvent&);
        void (*second)(BlockedEvent&);
        bool merges;
        const wchar_t* mergedService;
    };
    auto none = [](BlockedEvent&) {};
    // The port that counts is the one on the serving side: the remote port for an outbound event,
    // the local port for an inbound one. Program paths and service names compare without regard to
    // case, rule names and package SIDs exactly. An empty service matches a named one, and the
    // record takes over the name; two different names stay apart.
    const std::vector<Case> cases = {
        {"identical", none, none, true, L""},
        {"outbound, other local port and address", none,
         [](BlockedEvent& e) { e.local_port = 50001, e.local_addr = L"192.168.1.11"; }, true, L""},
        {"outbound, other remote port", none, [](BlockedEvent& e) { e.remote_port = 80; }, false, L""},
        {"inbound, other remote port", [](BlockedEvent& e) { e.direction = 1; },
         [](BlockedEvent& e) { e.direction = 1, e.remote_port = 80; }, true, L""},
        {"inbound, other local port", [](BlockedEvent& e) { e.direction = 1; },
         [](BlockedEvent& e) { e.direction = 1, e.local_port = 139; }, false, L""},
        {"app differs in case only", none, [](BlockedEvent& e) { e.app = L"c:\\TOOLS\\APP.EXE"; }, true, L""},
        {"other app", none, [](BlockedEvent& e) { e.app = L"C:\\Tools\\other.exe"; }, false, L""},
        {"service joins a record without one", none, [](BlockedEvent& e) { e.service = L"Dnscache"; }, true,
         L"Dnscache"},
        {"record keeps its service", [](BlockedEvent& e) { e.service = L"Dnscache"; }, none, true, L"Dnscache"},
        {"services differ in case only", [](BlockedEvent& e) { e.service = L"Dnscache"; },
         [](BlockedEvent& e) { e.service = L"DNSCACHE"; }, true, L"Dnscache"},
        {"two different services", [](BlockedEvent& e) { e.service = L"Dnscache"; },
         [](BlockedEvent& e) { e.service = L"W32Time"; }, false, L""},
        {"direction", none, [](BlockedEvent& e) { e.direction = 1; }, false, L""},
        {"protocol", none, [](BlockedEvent& e) { e.protocol = 17; }, false, L""},
        {"reason", none, [](BlockedEvent& e) { e.reason = L"app"; }, false, L""},
        {"remote address", none, [](BlockedEvent& e) { e.remote_addr = L"203.0.113.6"; }, false, L""},
        {"rule", [](BlockedEvent& e) { e.reason = L"rule", e.rule = L"A"; },
         [](BlockedEvent& e) { e.reason = L"rule", e.rule = L"a"; }, false, L""},
        {"package SID is compared exactly", [](BlockedEvent& e) { e.package_sid = L"S-1-15-2-1"; },
         [](BlockedEvent& e) { e.package_sid = L"s-1-15-2-1"; }, false, L""},
    };
    for (const Case& c : cases) {
        ClearRecentEvents();
        // One minute apart, well within the merge time, so only the changed fields can keep the
        // two events separate.
        BlockedEvent a = Outbound(), b = Outbound(60);
        c.first(a);
        c.second(b);
        RecordBlockedEvent(a);
        RecordBlockedEvent(b);
        const std::vector<BlockedEvent> ring = Ring();
        ASSERT_EQ(ring.size(), c.merges ? 1u : 2u) << c.name;
        if (c.merges) {
            EXPECT_EQ(ring[0].count, 2) << c.name;
            EXPECT_EQ(ring[0].service, c.mergedService) << c.name;
            EXPECT_EQ(ring[0].app, a.app) << c.name << ": the record keeps its own text";
        }
    }
}

TEST_F(ActivityTest, MergeSearchLooksAt64RecordsAndStopsAtTheFirstOldOne) {
    struct Case {
        const char* name;
        int between;           // distinct records recorded after the equal one
        int64_t betweenTime;   // their time, seconds from the base
        bool merges;
    };
    // With 63 records in between, the equal one is the 64th from the newest end and is still
    // found. In the last case the record in between is 701 seconds older than the new event,
    // beyond the ten minutes, so the search ends there although the equal record behind it is just
    // one second old.
    const std::vector<Case> cases = {
        {"63 records back", 63, 0, true},
        {"64 records back", 64, 0, false},  // the equal record is the 65th from the newest end
        {"an older record in between stops the search", 1, -700, false},
    };
    for (const Case& c : cases) {
        ClearRecentEvents();
        RecordBlockedEvent(Outbound());
        for (int i = 0; i < c.between; ++i) {
            BlockedEvent e = Numbered(i);
            e.time = BaseTime() + c.betweenTime * kSecond;
            RecordBlockedEvent(e);
        }
        RecordBlockedEvent(Outbound(1));
        const std::vector<BlockedEvent> ring = Ring();
        // The records in between plus one when the last event merged, or plus two when it did not:
        // 64, 66 and 3 for the three cases.
        ASSERT_EQ(ring.size(), static_cast<size_t>(c.between + (c.merges ? 1 : 2))) << c.name;
        // A merged record moves to the newest end.
        EXPECT_EQ(ring.back().remote_port, 443) << c.name;
        EXPECT_EQ(ring.back().count, c.merges ? 2 : 1) << c.name;
        // After a merge the first event's record has left the front, which leaves Numbered(0) with
        // port 1000 there; otherwise the first event, port 443, is still the oldest.
        EXPECT_EQ(ring.front().remote_port, c.merges ? 1000 : 443) << c.name;
    }
}

TEST_F(ActivityTest, RingKeepsTheNewest2000) {
    for (int i = 0; i < 2001; ++i) {
        BlockedEvent e = Numbered(i);
        // Using the plain number as the port makes each record show its place in the sequence:
        // after 2001 events, number 0 is gone and 1 to 2000 remain.
        e.remote_port = i;
        RecordBlockedEvent(e);
    }
    const std::vector<BlockedEvent> ring = Ring();
    ASSERT_EQ(ring.size(), 2000u);
    EXPECT_EQ(ring.front().remote_port, 1);
    EXPECT_EQ(ring.back().remote_port, 2000);
}

TEST_F(ActivityTest, EventLinesShowLocalTimeProgramAddressAndReason) {
    struct Case {
        const char* name;
        void (*change)(BlockedEvent&);
        std::string line;
    };
    // The time column comes from the event, in local time, and stays empty when it cannot be
    // converted. A direction other than 0 is shown as "in" with the local port, even the
    // unexpected 2. In the UTF-8 case the literal is split after \x9F because the hex escape would
    // otherwise take the following "e" as one more digit.
    const std::vector<Case> cases = {
        {"outbound IPv4", [](BlockedEvent&) {},
         "2031-05-06 09:08:09\tout\t6\tC:\\Tools\\app.exe\t203.0.113.5:443\tdefault\r\n"},
        {"inbound IPv6 shows the local port",
         [](BlockedEvent& e) {
             e.direction = 1, e.protocol = 17, e.remote_addr = L"2001:db8::1", e.local_port = 5353;
         },
         "2031-05-06 09:08:09\tin\t17\tC:\\Tools\\app.exe\t[2001:db8::1]:5353\tdefault\r\n"},
        {"no app, rule", [](BlockedEvent& e) { e.app.clear(), e.reason = L"rule", e.rule = L"No SMB"; },
         "2031-05-06 09:08:09\tout\t6\tSystem\t203.0.113.5:443\trule: No SMB\r\n"},
        {"service before package SID",
         [](BlockedEvent& e) { e.service = L"Dnscache", e.package_sid = L"S-1-15-2-7", e.reason = L"app"; },
         "2031-05-06 09:08:09\tout\t6\tC:\\Tools\\app.exe (Dnscache) [S-1-15-2-7]\t203.0.113.5:443\tapp\r\n"},
        {"empty remote address, unexpected direction",
         [](BlockedEvent& e) { e.remote_addr.clear(), e.direction = 2, e.local_port = 7; },
         "2031-05-06 09:08:09\tin\t6\tC:\\Tools\\app.exe\t:7\tdefault\r\n"},
        {"time that cannot be converted", [](BlockedEvent& e) { e.time = -1; },
         "\tout\t6\tC:\\Tools\\app.exe\t203.0.113.5:443\tdefault\r\n"},
        {"UTF-8 text",
         [](BlockedEvent& e) { e.app = L"C:\\Gr\u00fc\u00dfe\\\U0001F600.exe"; },
         "2031-05-06 09:08:09\tout\t6\tC:\\Gr\xC3\xBC\xC3\x9F" "e\\\xF0\x9F\x98\x80.exe\t203.0.113.5:443\tdefault\r\n"},
    };
    for (const Case& c : cases) {
        // A record left by the case before could absorb this event, and a merged event writes no
        // line to compare.
        ClearRecentEvents();
        DeleteFileW(kLog);
        BlockedEvent e = Outbound();
        c.change(e);
        RecordBlockedEvent(e);
        EXPECT_EQ(Log(), c.line) << c.name;
    }
}

TEST_F(ActivityTest, Only300LinesAMinuteWithANoticeWhenTheNextLineComes) {
    // The ports run from 1000 to 1300, so the event past the limit is the one with port 1300,
    // which the search below looks for.
    for (int i = 0; i < 301; ++i) RecordBlockedEvent(Numbered(i));
    std::string text = Log();
    EXPECT_EQ(CountLines(text), 300u);
    EXPECT_EQ(text.find("1300"), std::string::npos) << "the 301st line was written";
    EXPECT_EQ(Ring().size(), 301u) << "the ring keeps what the file leaves out";

    // A quiet period writes nothing; the notice comes with the next line.
    winsim::AdvanceClock(90000);
    EXPECT_EQ(Log(), text);
    RecordBlockedEvent(Numbered(400));
    const std::string tail = Log().substr(text.size());
    // The notice carries the current clock, 90 seconds past 09:08:09, while the event line keeps
    // the event's own time. That is why the later line shows the earlier time.
    EXPECT_EQ(tail,
              "2031-05-06 09:09:39\t(1 more events in the last minute not written)\r\n"
              "2031-05-06 09:08:09\tout\t6\tC:\\Tools\\app.exe\t203.0.113.5:1400\tdefault\r\n");

    // The new window dropped nothing, so the one after it brings no notice.
    winsim::AdvanceClock(60000);
    text = Log();
    RecordBlockedEvent(Numbered(401));
    EXPECT_EQ(Log().substr(text.size()),
              "2031-05-06 09:08:09\tout\t6\tC:\\Tools\\app.exe\t203.0.113.5:1401\tdefault\r\n");
}

TEST_F(ActivityTest, ProductLinesAreNeitherLimitedNorCounted) {
    // Uses up the whole minute's allowance first, so the product line can appear only if the limit
    // does not apply to it.
    for (int i = 0; i < 300; ++i) RecordBlockedEvent(Numbered(i));
    ActivityLogLine(L"Update 2.1.0 installed");
    const std::string text = Log();
    EXPECT_EQ(CountLines(text), 301u);
    EXPECT_TRUE(text.ends_with("2031-05-06 09:08:09\tBrackmoor\tUpdate 2.1.0 installed\r\n")) << text;
    EXPECT_EQ(ActivityWindow().lines, 300u);
}

TEST_F(ActivityTest, AFileAbove4MiBMovesToOldBeforeTheNextLine) {
    struct Case {
        size_t size;
        bool rotates;
    };
    // 4 MiB is 4,194,304 bytes. A file of exactly that size still takes the line and so ends up
    // above the limit; one byte more and it is moved first.
    for (const Case& c : std::vector<Case>{{4194304, false}, {4194305, true}}) {
        PutFile(kLog, std::string(c.size, 'x'));
        PutFile(kOld, "older generation\r\n");
        ActivityLogLine(L"check");
        const std::string line = "2031-05-06 09:08:09\tBrackmoor\tcheck\r\n";
        if (c.rotates) {
            EXPECT_EQ(Log(), line);
            // The size shows that the moved file replaced the older generation instead of being
            // appended to it.
            EXPECT_EQ(ReadHostFile(kOld).size(), c.size);
        } else {
            EXPECT_EQ(Log().size(), c.size + line.size());
            EXPECT_EQ(ReadHostFile(kOld), "older generation\r\n");
        }
    }
}

TEST_F(ActivityTest, EveryEventIsPublishedAsItCameEvenWhenTheFileCannotBeWritten) {
    // RemoveDirectoryW succeeds only on an empty folder, so this must come before anything has
    // written the log.
    ASSERT_TRUE(RemoveDirectoryW(DataDir().c_str()));  // no data folder: no file
    BlockedEvent a = Outbound();
    a.service = L"Dnscache";
    RecordBlockedEvent(a);
    RecordBlockedEvent(Outbound(30));
    ASSERT_EQ(g_published.size(), 2u);
    const std::string common =
        "\"app\":\"C:\\\\Tools\\\\app.exe\",\"dir\":\"out\",\"protocol\":6,\"local_addr\":\"192.168.1.10\","
        "\"local_port\":50000,\"remote_addr\":\"203.0.113.5\",\"remote_port\":443,\"reason\":\"default\"";
    EXPECT_EQ(g_published[0], "{\"type\":\"blocked\",\"event\":{\"time\":" + std::to_string(BaseTime()) + "," +
                                  common + ",\"service\":\"Dnscache\"}}");
    // The second event is published without a service or a count, although the record it merged
    // into has both: subscribers get the incoming event, not the merged record.
    EXPECT_EQ(g_published[1],
              "{\"type\":\"blocked\",\"event\":{\"time\":" + std::to_string(BaseTime() + 30 * kSecond) + "," +
                  common + "}}");
    const std::vector<BlockedEvent> ring = Ring();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].count, 2);

    Hooks().PublishEvent = nullptr;  // a host that has not set the hook yet
    RecordBlockedEvent(Outbound(60));
    EXPECT_EQ(Ring()[0].count, 3);
}

TEST_F(ActivityTest, OnlyDefaultDropsOfConvertedPathsGoToTheFollowThread) {
    struct Case {
        const wchar_t* reason;
        const wchar_t* app;
        bool queued;
    };
    // The reason must be exactly "default", case included, and the path must be neither empty nor
    // begin with a backslash, as unconverted device paths and UNC paths do.
    const std::vector<Case> cases = {
        {L"default", L"C:\\Tools\\app.exe", true},
        {L"default", L"\\\\server\\share\\a.exe", false},  // UNC still begins with "\"
        {L"default", L"\\device\\harddiskvolume9\\a.exe", false},
        {L"default", L"", false},
        {L"rule", L"C:\\Tools\\app.exe", false},
        {L"app", L"C:\\Tools\\app.exe", false},
        {L"Default", L"C:\\Tools\\app.exe", false},
    };
    for (const Case& c : cases) {
        // The ring is not cleared here, since whether an event merges has no bearing on whether
        // its path is queued.
        g_followed.clear();
        BlockedEvent e = Outbound();
        e.reason = c.reason;
        e.app = c.app;
        RecordBlockedEvent(e);
        // Merged repeats are queued as well: the follow thread rate-limits itself.
        RecordBlockedEvent(e);
        EXPECT_EQ(g_followed.size(), c.queued ? 2u : 0u) << c.reason << " " << ToUtf8(c.app);
        if (c.queued) {
            EXPECT_EQ(g_followed[0], c.app);
        }
    }
}

TEST_F(ActivityTest, GetLogListsOldestFirstAndClearLogLeavesTheFile) {
    RecordBlockedEvent(Numbered(1));
    RecordBlockedEvent(Numbered(2));
    RecordBlockedEvent(Numbered(1));  // merges and moves to the newest end
    const Json events = RecentEventsJson();
    ASSERT_EQ(events.Size(), 2u);
    EXPECT_EQ(events.At(0).Get("remote_port").AsInt64(), 1002);
    // The count is written only for a merged record; a single event has no such member.
    EXPECT_FALSE(events.At(0).Has("count"));
    EXPECT_EQ(events.At(1).Get("remote_port").AsInt64(), 1001);
    EXPECT_EQ(events.At(1).Get("count").AsInt64(), 2);

    const std::string file = Log();
    ClearRecentEvents();
    EXPECT_EQ(RecentEventsJson().Dump(), "[]");
    // Emptying the ring leaves the file's two lines in place, one for each distinct event, as the
    // merged third event added none.
    EXPECT_EQ(Log(), file);
    EXPECT_EQ(CountLines(file), 2u);
}

TEST_F(ActivityTest, ConcurrentEventsWriteWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The numbers 0 to 199 are each used once, so nothing merges, and 200 lines stay below
            // the 300 a minute, so none is held back.
            for (int i = 0; i < 50; ++i) RecordBlockedEvent(Numbered(t * 50 + i));
        });
    for (std::thread& thread : threads) thread.join();
    const std::string text = Log();
    EXPECT_EQ(CountLines(text), 200u);
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        const std::string line = text.substr(start, end - start);
        // Lines mixed together by two threads would break the fixed beginning or end. The ports
        // 1000 to 1199 share their first digit, so the beginning can be checked up to there
        // whatever the order of the threads.
        EXPECT_TRUE(line.starts_with("2031-05-06 09:08:09\tout\t6\tC:\\Tools\\app.exe\t203.0.113.5:1") &&
                    line.ends_with("\tdefault"))
            << line;
        start = end + 2;
    }
    EXPECT_EQ(Ring().size(), 200u);
    EXPECT_EQ(g_published.size(), 200u);
}

}  // namespace
