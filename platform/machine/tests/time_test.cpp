/*
 * Checks the calendar conversions, the local time rules and the movable clock of the simulated
 * machine. The Calendar and LocalTime tests are pure conversions: they feed fixed moments in and
 * compare the text that Show makes of the result, with the zone coming either from TZ or from an
 * explicit rule structure. The Clock tests run on a machine folder, since the offsets and the boot
 * moment live in a file there that other processes share. Real time keeps running during them, so
 * they compare against bounds a few seconds wide instead of exact values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/testing/time_zone.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace winsim {
namespace {

// Leaves wDayOfWeek at 0. The conversions ignore that field in their input, but in a zone's
// transition rule it counts and means Sunday.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

// The date and time fill the first 23 characters for a four-digit year, so a caller can cut the
// weekday off with substr(0, 23).
std::string Show(const SYSTEMTIME& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
    return buf;
}

using ZoneScope = winsim::testing::ScopedTimeZone;

TEST(Calendar, FileTimesAndSystemTimesConvertBothWays) {
    // Values count 100-ns units from 1601. Day 59 after 2000-01-01 is February 29 (31 + 28 days
    // passed), and 12345678 units are 1.2345678 s, shown as 1.234 because the rest is cut off, not
    // rounded.
    struct Case {
        uint64_t value;
        const char* shown;
    } cases[] = {
        {0, "1601-01-01 00:00:00.000 dow1"},
        {116444736000000000ULL, "1970-01-01 00:00:00.000 dow4"},
        {125911584000000000ULL, "2000-01-01 00:00:00.000 dow6"},
        {125911584000000000ULL + 59 * 864000000000ULL, "2000-02-29 00:00:00.000 dow2"},
        {133485408000000000ULL + 12345678ULL, "2024-01-01 00:00:01.234 dow1"},
        {0x7FFFFFFFFFFFFFFFULL, "30828-09-14 02:48:05.477 dow4"},
    };
    for (const auto& c : cases) {
        FILETIME ft = MakeFileTime(c.value);
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.shown;
        EXPECT_EQ(Show(st), c.shown);
        // The largest value falls in year 30828, which FileTimeToSystemTime still produces but
        // SystemTimeToFileTime refuses, so it is converted one way only.
        if (st.wYear <= 30827) {
            FILETIME back;
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << c.shown;
            // SYSTEMTIME keeps milliseconds only.
            EXPECT_EQ(FileTimeValue(back), c.value - c.value % 10000) << c.shown;
        }
    }
    // One more than the last value in the table: the first FILETIME with the top bit set, where
    // the conversion must stop.
    FILETIME tooLarge = MakeFileTime(0x8000000000000000ULL);
    SYSTEMTIME st;
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Calendar, InvalidSystemTimesAreRefused) {
    // Each entry breaks a single field, so a missing check on that field shows up by itself.
    // 2023-02-29 needs the leap year rule, and 2024-04-31 the length of the month.
    const SYSTEMTIME bad[] = {
        St(1600, 12, 31, 0, 0, 0), St(2023, 2, 29, 0, 0, 0), St(2024, 13, 1, 0, 0, 0), St(2024, 4, 31, 0, 0, 0),
        St(2024, 1, 0, 0, 0, 0),   St(2024, 1, 1, 24, 0, 0), St(2024, 1, 1, 0, 60, 0), St(2024, 1, 1, 0, 0, 60),
        St(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& t : bad) {
        FILETIME ft;
        // Cleared first, so the code read afterwards must come from this call and not from an
        // earlier failure.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&t, &ft)) << Show(t);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        SYSTEMTIME local;
        EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &t, &local)) << Show(t);
    }
    // The counterpart that must pass: a real leap day with each time field at its highest allowed
    // value.
    SYSTEMTIME leap = St(2024, 2, 29, 23, 59, 59, 999);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(LocalTime, FollowsTheMachineZone) {
    // New York at 02:30 UTC on March 1 is five hours behind, which leads back to 21:30 on the leap
    // day. In POSIX notation XST-3 lies three hours east of UTC, so 22:15 becomes 01:15 the next
    // day. The odd milliseconds show that they survive the trip through struct tm, which has no
    // field for them.
    struct Case {
        const char* zone;
        SYSTEMTIME utc;
        const char* local;
    } cases[] = {
        {"UTC", St(2024, 7, 1, 12, 0, 0, 250), "2024-07-01 12:00:00.250 dow1"},
        {"Europe/Berlin", St(2024, 1, 15, 12, 0, 0), "2024-01-15 13:00:00.000 dow1"},
        {"Europe/Berlin", St(2024, 7, 15, 12, 0, 0), "2024-07-15 14:00:00.000 dow1"},
        {"America/New_York", St(2024, 3, 1, 2, 30, 0, 7), "2024-02-29 21:30:00.007 dow4"},
        {"Asia/Kolkata", St(2024, 12, 31, 20, 0, 0), "2025-01-01 01:30:00.000 dow3"},
        // A POSIX rule works without the zone database.
        {"XST-3", St(2024, 6, 30, 22, 15, 0), "2024-07-01 01:15:00.000 dow1"},
    };
    for (const auto& c : cases) {
        // With a null zone the conversion reads TZ anew on each call, so this object has to live
        // until the call is done.
        ZoneScope zone(c.zone);
        SYSTEMTIME local;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local)) << c.zone;
        EXPECT_EQ(Show(local), c.local) << c.zone;
    }
}

TEST(LocalTime, ExplicitZoneRulesApplyTheirTransitions) {
    // Central European rules: last Sunday of March 02:00 to last Sunday of
    // October 03:00.
    TIME_ZONE_INFORMATION cet{};
    // Bias is what is added to local time to get UTC, in minutes. Daylight time adds DaylightBias
    // on top: -60 - 60 = -120, two hours ahead of UTC.
    cet.Bias = -60;
    cet.DaylightBias = -60;
    // Year 0 marks a yearly rule, and the day field is then an occurrence, 5 being the last. In
    // March 2024 the fifth Sunday is the 31st; in October the count lands on 34 and steps back a
    // week to the 27th.
    cet.DaylightDate = St(0, 3, 5, 2, 0, 0);
    cet.DaylightDate.wDayOfWeek = 0;
    cet.StandardDate = St(0, 10, 5, 3, 0, 0);
    cet.StandardDate.wDayOfWeek = 0;
    // Southern hemisphere: daylight from the first Sunday of October to the
    // first Sunday of April.
    TIME_ZONE_INFORMATION aus{};
    aus.Bias = -600;
    aus.DaylightBias = -60;
    // Daylight time starts later in the year than it ends, so the daylight period is what lies
    // outside the April to October stretch. January gets 660 minutes, July 600.
    aus.DaylightDate = St(0, 10, 1, 2, 0, 0);
    aus.StandardDate = St(0, 4, 1, 3, 0, 0);
    // Without transition months the zone keeps its plain Bias all year: 03:00 UTC minus 300
    // minutes is 22:00 the day before.
    TIME_ZONE_INFORMATION fixed{};
    fixed.Bias = 300;
    // The first four rows sit one second before and exactly on each change. Both changes come at
    // 01:00 UTC: 02:00 standard time less one hour in March, 03:00 daylight time less two in
    // October.
    struct Case {
        const TIME_ZONE_INFORMATION* zone;
        SYSTEMTIME utc;
        const char* local;
    } cases[] = {
        {&cet, St(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59.000 dow0"},
        {&cet, St(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00.000 dow0"},
        {&cet, St(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59.000 dow0"},
        {&cet, St(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00.000 dow0"},
        {&cet, St(2024, 12, 1, 12, 0, 0), "2024-12-01 13:00:00.000 dow0"},
        {&aus, St(2024, 1, 10, 0, 0, 0), "2024-01-10 11:00:00.000 dow3"},
        {&aus, St(2024, 7, 10, 0, 0, 0), "2024-07-10 10:00:00.000 dow3"},
        {&fixed, St(2024, 1, 1, 3, 0, 0), "2023-12-31 22:00:00.000 dow0"},
    };
    for (const auto& c : cases) {
        SYSTEMTIME local;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(c.zone, &c.utc, &local));
        EXPECT_EQ(Show(local), c.local) << Show(c.utc);
    }
}

// Local midnight and other local times back to UTC: the machine's zone
// (TZ) and explicit rules, across their transitions; and round trips.
TEST(LocalTime, LocalTimesTurnBackIntoUtc) {
    struct Case {
        const char* zone;
        SYSTEMTIME local;
        const char* utc;
    } cases[] = {
        {"UTC", St(2024, 7, 1, 0, 0, 0, 250), "2024-07-01 00:00:00.250 dow1"},
        {"Europe/Berlin", St(2024, 1, 15, 0, 0, 0), "2024-01-14 23:00:00.000 dow0"},
        {"Europe/Berlin", St(2024, 7, 15, 0, 0, 0), "2024-07-14 22:00:00.000 dow0"},
        {"America/New_York", St(2024, 2, 29, 21, 30, 0, 7), "2024-03-01 02:30:00.007 dow5"},
        {"Asia/Kolkata", St(2025, 1, 1, 0, 0, 0), "2024-12-31 18:30:00.000 dow2"},
        {"XST-3", St(2024, 7, 1, 1, 15, 0), "2024-06-30 22:15:00.000 dow0"},
        // The day after a change to daylight time begins an hour earlier in UTC.
        {"Europe/Berlin", St(2024, 3, 31, 0, 0, 0), "2024-03-30 23:00:00.000 dow6"},
        {"Europe/Berlin", St(2024, 4, 1, 0, 0, 0), "2024-03-31 22:00:00.000 dow0"},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        SYSTEMTIME utc;
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &utc)) << c.zone;
        EXPECT_EQ(Show(utc), c.utc) << c.zone;
        SYSTEMTIME back;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &back));
        // The weekday is left out because St never sets it in c.local, while the converted time
        // carries the real one.
        EXPECT_EQ(Show(back).substr(0, 23), Show(c.local).substr(0, 23)) << c.zone;
    }

    TIME_ZONE_INFORMATION cet{};
    cet.Bias = -60;
    cet.DaylightBias = -60;
    cet.DaylightDate = St(0, 3, 5, 2, 0, 0);
    cet.StandardDate = St(0, 10, 5, 3, 0, 0);
    TIME_ZONE_INFORMATION fixed{};
    fixed.Bias = 300;
    // Midnight on July 1 is first tried as standard time, 23:00 UTC; that moment lies in daylight
    // time, so the daylight bias is used and gives 22:00. On March 31, 01:59:59 and 03:00:00 are
    // neighbouring seconds, since the hour between them does not exist.
    struct Explicit {
        const TIME_ZONE_INFORMATION* zone;
        SYSTEMTIME local;
        const char* utc;
    } explicitCases[] = {
        {&cet, St(2024, 12, 1, 13, 0, 0), "2024-12-01 12:00:00.000 dow0"},
        {&cet, St(2024, 7, 1, 0, 0, 0), "2024-06-30 22:00:00.000 dow0"},
        {&cet, St(2024, 3, 31, 1, 59, 59), "2024-03-31 00:59:59.000 dow0"},
        {&cet, St(2024, 3, 31, 3, 0, 0), "2024-03-31 01:00:00.000 dow0"},
        {&fixed, St(2023, 12, 31, 22, 0, 0), "2024-01-01 03:00:00.000 dow1"},
    };
    for (const auto& c : explicitCases) {
        SYSTEMTIME utc;
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(c.zone, &c.local, &utc));
        EXPECT_EQ(Show(utc), c.utc) << Show(c.local);
    }

    // An invalid date is refused with the machine's zone and with explicit rules alike, and so is
    // a null input.
    SYSTEMTIME bad = St(2023, 2, 29, 0, 0, 0), out;
    SetLastError(0);
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &bad, &out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&cet, &bad, &out));
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, nullptr, &out));
}

class Clock : public MachineTest {};

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FileTimeValue(ft);
}

// Reads the host's clock directly, past the machine's offsets, in the same units as Now(), so the
// two can be compared.
uint64_t HostNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return 116444736000000000ULL + ts.tv_sec * 10000000ULL + ts.tv_nsec / 100;
}

TEST_F(Clock, FollowsTheHostUntilMoved) {
    // With no offset set, the machine's time must fall between two host readings taken around it.
    uint64_t before = HostNow();
    uint64_t now = Now();
    uint64_t after = HostNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_LT(GetTickCount64(), 60000u);  // the machine has just started
    SYSTEMTIME st, converted;
    GetSystemTime(&st);
    FILETIME ft = MakeFileTime(now);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &converted));
    // GetSystemTime ran after Now(), so the finer fields may already differ.
    EXPECT_EQ(st.wYear, converted.wYear);
}

TEST_F(Clock, AdvancingMovesWallTimeAndTickCountTogether) {
    uint64_t wall = Now();
    ULONGLONG tick = GetTickCount64();
    AdvanceClock(3 * 3600 * 1000ULL);
    uint64_t wall2 = Now();
    ULONGLONG tick2 = GetTickCount64();
    // The lower bound is exact, as time only adds to the three hours; the upper one leaves five
    // seconds for the test's own running time, here in 100-ns units and below in milliseconds.
    EXPECT_GE(wall2 - wall, 3 * 3600 * 10000000ULL);
    EXPECT_LT(wall2 - wall, 3 * 3600 * 10000000ULL + 50000000ULL);
    EXPECT_GE(tick2 - tick, 3 * 3600 * 1000ULL);
    EXPECT_LT(tick2 - tick, 3 * 3600 * 1000ULL + 5000);
    DWORD low = GetTickCount();
    EXPECT_LT(static_cast<DWORD>(GetTickCount64()) - low, 1000u);  // the low 32 bits of the same count
    EXPECT_EQ(ClockOffset(), 3 * 3600 * 1000LL);
    // The boot moment stays where it was.
    uint64_t boot = FileTimeValue(BootTime());
    // Tick counts are milliseconds, hence the factor 10000. The tolerance of 5e7 units is five
    // seconds, far above what the conversion to double rounds away.
    EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(wall - tick * 10000ULL), 5e7);
}

TEST_F(Clock, SettingTheTimeLeavesTheTickCountAlone) {
    ULONGLONG tick = GetTickCount64();
    SYSTEMTIME target = St(2031, 5, 6, 7, 8, 9);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&target, &ft));
    SetClockTo(ft);
    SYSTEMTIME st;
    GetSystemTime(&st);
    // Seconds are blanked on both sides because the clock runs on from 07:08:09.
    EXPECT_EQ(Show(St(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, 0)),
              Show(St(2031, 5, 6, 7, 8, 0)));
    EXPECT_LT(GetTickCount64() - tick, 5000u);
    {
        ZoneScope zone("Asia/Tokyo");
        SYSTEMTIME local;
        GetLocalTime(&local);
        // Tokyo is nine hours ahead: 07:08 UTC is 16:08 on the same day.
        EXPECT_EQ(local.wHour, 16);
        EXPECT_EQ(local.wDay, 6);
    }
    // Replaces the offset made by SetClockTo instead of adding to it, so the clock now stands one
    // day behind the host.
    SetClockOffset(-86400 * 1000LL);
    EXPECT_NEAR(static_cast<double>(Now()), static_cast<double>(HostNow() - 864000000000ULL), 5e7);
}

TEST_F(Clock, RebootRestartsTheTickCount) {
    AdvanceClock(7 * 86400 * 1000ULL);
    EXPECT_GE(GetTickCount64(), 7 * 86400 * 1000ULL);
    uint64_t wall = Now();
    RecordBoot();
    // Holds only if the boot also clears the seven days that AdvanceClock added to the tick count.
    EXPECT_LT(GetTickCount64(), 5000u);
    // The wall clock keeps its moved time across the reboot.
    EXPECT_GE(Now(), wall);
    EXPECT_NEAR(static_cast<double>(FileTimeValue(BootTime())), static_cast<double>(Now()), 5e7);
}

TEST_F(Clock, OtherProcessesOfTheMachineSeeTheMovedClock) {
    AdvanceClock(10 * 86400 * 1000ULL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child inherits the same machine folder, and the pipe carries its readings back.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // A second program of the machine: moves the clock further and reports.
        AdvanceClock(1000);
        uint64_t values[2] = {Now(), GetTickCount64()};
        ssize_t n = write(fds[1], values, sizeof values);
        // Leaves without running the exit handlers and buffered output inherited from the test
        // program.
        _exit(n == sizeof values ? 0 : 1);
    }
    // With the parent's write end closed, the read below ends instead of waiting forever if the
    // child dies before writing.
    close(fds[1]);
    uint64_t values[2] = {};
    ASSERT_EQ(read(fds[0], values, sizeof values), (ssize_t)sizeof values);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    // Ten days plus the child's one second: its move must add to the offset already stored, not
    // replace it.
    EXPECT_NEAR(static_cast<double>(values[0]), static_cast<double>(HostNow() + (10 * 86400 + 1) * 10000000ULL), 5e7);
    EXPECT_GE(values[1], 10 * 86400 * 1000ULL + 1000);
    // ... and this process sees the child's change too.
    EXPECT_EQ(ClockOffset(), (10 * 86400 + 1) * 1000LL);
    EXPECT_GE(GetTickCount64(), 10 * 86400 * 1000ULL + 1000);
}

}  // namespace
}  // namespace winsim
