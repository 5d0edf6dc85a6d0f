/*
 * Checks the text made from instants, counts and network endpoints, and the matching of wildcard
 * patterns against paths. The formatting tests depend on three pieces of state outside their
 * arguments: the simulated clock, the TZ variable and CurrentLanguage. A fixture puts these into a
 * known condition before a test and cleans up afterwards, and small helpers change them in
 * between. Most tests walk a table of inputs and expected texts, setting the state a row needs
 * before calling the formatter. The wildcard tests need none of this and run without the fixture.
 */
#include <optional>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/testing/time_zone.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"

namespace {

// FILETIME counts in units of 100 ns, so a second is 10,000,000 of them.
constexpr uint64_t kSecond = 10000000ULL;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Builds an instant from UTC calendar fields. SystemTimeToFileTime applies no time zone, so the
// tables below hold the same instants whatever zone is set when they are built. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
uint64_t Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s = 0) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&t, &ft));
    return winsim::FileTimeValue(ft);
}

// A machine whose clock stands at a chosen moment, in a chosen zone.
class FormatTest : public winsim::MachineTest {
protected:
    // The clock is frozen so that no time passes between setting a moment and formatting against
    // it; the boundary cases would otherwise be unstable.
    void SetUp() override {
        winsim::MachineTest::SetUp();
        zone_.emplace("UTC0");
        winsim::FreezeClock(true);
    }
    // CurrentLanguage outlives the fixture object, so a test that switched language would
    // otherwise affect the next one. The zone scope ends before the base class tears down, the
    // reverse of the order in SetUp.
    void TearDown() override {
        CurrentLanguage = 0;
        zone_.reset();
        winsim::MachineTest::TearDown();
    }
    // Replaces the entry the scope made (never adds one).
    static void Zone(const char* posixTz) { setenv("TZ", posixTz, 1); }
    static void Now(uint64_t utc) { winsim::SetClockTo(winsim::MakeFileTime(utc)); }
    // The choice stays in force until the next call or TearDown, so later checks in the same test
    // run in that language too.
    static void Language(const wchar_t* code) { CurrentLanguage = FindLanguage(code); }

private:
    // Optional so that the scope can begin and end inside SetUp and TearDown; a plain member would
    // last until the fixture is destroyed, after the base TearDown.
    std::optional<winsim::testing::ScopedTimeZone> zone_;
};

// Elapsed time is cut down to whole units, not rounded: 59 min 59 s gives 59 min, and 47 h is
// still 1 day.
TEST_F(FormatTest, TimeAgoBoundaries) {
    const uint64_t now = Utc(2026, 5, 10, 12, 0);
    Now(now);
    struct {
        int64_t ago;  // 100-ns units
        const wchar_t* expected;
    } cases[] = {
        {-static_cast<int64_t>(kHour), L"just now"},  // a time in the future
        {0, L"just now"},
        {static_cast<int64_t>(59 * kSecond), L"just now"},
        {static_cast<int64_t>(60 * kSecond), L"1 min ago"},
        {static_cast<int64_t>(59 * kMinute + 59 * kSecond), L"59 min ago"},
        {static_cast<int64_t>(kHour), L"1 h ago"},
        {static_cast<int64_t>(23 * kHour + 59 * kMinute), L"23 h ago"},
        {static_cast<int64_t>(24 * kHour), L"1 day ago"},
        {static_cast<int64_t>(47 * kHour), L"1 day ago"},
        {static_cast<int64_t>(49 * kHour), L"2 days ago"},
    };
    // The subtraction is done signed so that a negative age lands after now: an age of minus one
    // hour becomes now plus one hour.
    for (const auto& c : cases)
        EXPECT_EQ(TimeAgo(static_cast<uint64_t>(static_cast<int64_t>(now) - c.ago)), c.expected) << c.ago;

    // Russian picks the word for days by number, and 5 takes the genitive plural; the hour
    // abbreviation does not change.
    Language(L"ru");
    EXPECT_EQ(TimeAgo(now - 5 * 24 * kHour), L"5 \u0434\u043D\u0435\u0439 \u043D\u0430\u0437\u0430\u0434");
    EXPECT_EQ(TimeAgo(now - 3 * kHour), L"3 \u0447 \u043D\u0430\u0437\u0430\u0434");
}

// The label follows local calendar days, not elapsed hours: 40 minutes across midnight is already
// "Yesterday". POSIX zone strings count westward, so EST5 is UTC-5 and JST-9 is UTC+9. With EST5,
// 04:59 UTC on the 8th is 23:59 on the 7th; 05:00 UTC on the 7th is that day's first minute, and
// one minute earlier belongs to the 6th.
TEST_F(FormatTest, DayTimeAcrossMidnightAndZones) {
    struct {
        const char* zone;
        uint64_t now, event;
        const wchar_t* expected;
    } cases[] = {
        // 00:30 local, the event at 23:50 the evening before.
        {"UTC0", Utc(2026, 3, 8, 0, 30), Utc(2026, 3, 7, 23, 50), L"Yesterday"},
        {"UTC0", Utc(2026, 3, 8, 0, 30), Utc(2026, 3, 8, 0, 5), L"Today"},
        {"UTC0", Utc(2026, 3, 8, 0, 30), Utc(2026, 3, 6, 23, 59), L"3/6/2026"},
        // The same instants seen from a zone five hours behind: both fall on the 7th.
        {"EST5", Utc(2026, 3, 8, 0, 30), Utc(2026, 3, 7, 23, 50), L"Today"},
        {"EST5", Utc(2026, 3, 8, 4, 59), Utc(2026, 3, 7, 5, 0), L"Today"},  // local midnight
        {"EST5", Utc(2026, 3, 8, 4, 59), Utc(2026, 3, 7, 4, 59), L"Yesterday"},
        {"EST5", Utc(2026, 3, 8, 4, 59), Utc(2026, 3, 6, 4, 59), L"3/5/2026"},
        // Nine hours ahead: a UTC evening is already the next local day.
        {"JST-9", Utc(2026, 3, 7, 16, 0), Utc(2026, 3, 7, 14, 0), L"Yesterday"},
        {"JST-9", Utc(2026, 3, 7, 16, 0), Utc(2026, 3, 7, 15, 0), L"Today"},
        // New Year's night.
        {"UTC0", Utc(2027, 1, 1, 0, 1), Utc(2026, 12, 31, 23, 59), L"Yesterday"},
    };
    for (const auto& c : cases) {
        Zone(c.zone);
        Now(c.now);
        EXPECT_EQ(FormatDayTime(c.event), c.expected) << c.zone;
    }
    // Set again so that these checks do not depend on which row came last in the table.
    Zone("UTC0");
    Now(Utc(2026, 3, 8, 0, 30));
    Language(L"sk");
    EXPECT_EQ(FormatDayTime(Utc(2026, 3, 7, 23, 50)), L"V\u010Dera");
    EXPECT_EQ(FormatDayTime(Utc(2026, 3, 1, 10, 0)), L"1. 3. 2026");
    // A FILETIME with the top bit set cannot be converted to calendar fields; the result is empty
    // text.
    EXPECT_EQ(FormatDayTime(0x8000000000000000ULL), L"");
}

// CET-1 is one hour ahead of UTC, so 23:04:05 on the 2nd becomes 00:04:05 on the 3rd and a missed
// conversion would show in the date as well. The flag of FormatLocalTime puts the date, in the
// current language's form, before the time.
TEST_F(FormatTest, LocalTimesAndDates) {
    Zone("CET-1");
    const uint64_t t = Utc(2026, 1, 2, 23, 4, 5);
    EXPECT_EQ(FormatLocalDateTime(t), L"2026-01-03 00:04:05");
    EXPECT_EQ(FormatLocalTime(t, false), L"00:04:05");
    EXPECT_EQ(FormatLocalTime(t, true), L"1/3/2026 00:04:05");
    Language(L"de");
    EXPECT_EQ(FormatLocalTime(t, true), L"03.01.2026 00:04:05");
    Language(L"hu");
    EXPECT_EQ(FormatLocalTime(t, true), L"2026. 01. 03. 00:04:05");
    EXPECT_EQ(FormatLocalDateTime(0xFFFFFFFFFFFFFFFFULL), L"");
    EXPECT_EQ(FormatLocalTime(0xFFFFFFFFFFFFFFFFULL, true), L"");

    // A date Windows cannot format falls back to day, month and year.
    SYSTEMTIME bad{};
    // Hungarian is still selected and writes the year first, so the day-first result can only come
    // from the fallback.
    bad.wYear = 2026;
    bad.wMonth = 2;
    bad.wDay = 30;
    EXPECT_EQ(FormatDate(bad), L"30. 2. 2026");
}

// The API is called directly for the whole table because FormatDate would hide a rejected locale
// tag behind its fallback, whose layout equals the Slovak short date.
TEST_F(FormatTest, EveryLanguagesLocaleHasAShortDate) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    // A day above 12 cannot be mistaken for a month, so swapped fields would show.
    t.wMonth = 11;
    t.wDay = 23;
    for (const auto& lang : LanguageTable()) {
        wchar_t buf[64];
        EXPECT_GT(GetDateFormatEx(lang.localeTag, DATE_SHORTDATE, &t, nullptr, buf, 64, nullptr), 0) << lang.localeTag;
    }
    struct {
        const wchar_t* code;
        const wchar_t* date;
    } cases[] = {{L"en", L"11/23/2026"}, {L"sk", L"23. 11. 2026"}, {L"ja", L"2026/11/23"},
                 {L"zh-Hans", L"2026/11/23"}, {L"ko", L"2026-11-23"}, {L"nl", L"23-11-2026"}};
    for (const auto& c : cases) {
        Language(c.code);
        EXPECT_EQ(FormatDate(t), c.date) << c.code;
    }
}

// Digits are grouped in threes in every row, Hindi included; only the separator varies. The minus
// sign does not count as a digit, and 100000 gets no leading separator. Slovak and French use a
// no-break space, which keeps a number on one line.
TEST_F(FormatTest, CountSeparatorsByLanguage) {
    struct {
        const wchar_t* code;
        int64_t n;
        const wchar_t* expected;
    } cases[] = {
        {L"en", 999, L"999"},          {L"en", 1000, L"1,000"},          {L"en", 1234567, L"1,234,567"},
        {L"de", 1234567, L"1.234.567"}, {L"sk", 1000, L"1\u00A0000"},     {L"fr", 25000, L"25\u00A0000"},
        {L"ja", 100000, L"100,000"},   {L"vi", 100000, L"100.000"},      {L"ru", 100, L"100"},
        {L"en", 0, L"0"},              {L"en", -1234, L"-1,234"},        {L"en", 100000, L"100,000"},
        {L"hi", INT64_MAX, L"9,223,372,036,854,775,807"},
    };
    for (const auto& c : cases) {
        Language(c.code);
        EXPECT_EQ(FormatCount(c.n), c.expected) << c.code << " " << c.n;
    }
}

// A port is shown only for TCP (6) and UDP (17) and only when it is not zero; the ICMP rows (1 and
// 58) drop it. Brackets around an IPv6 address appear only when a port follows, to separate its
// colons from the port's. An empty address gives a dash even though a port is present.
TEST_F(FormatTest, Endpoints) {
    struct {
        const wchar_t* addr;
        int32_t port, protocol;
        const wchar_t* expected;
    } cases[] = {
        {L"10.0.0.5", 443, 6, L"10.0.0.5:443"}, {L"fe80::1", 53, 17, L"[fe80::1]:53"},
        {L"10.0.0.5", 7, 1, L"10.0.0.5"},       {L"fe80::1", 7, 58, L"fe80::1"},
        {L"10.0.0.5", 0, 6, L"10.0.0.5"},       {L"", 443, 6, L"\u2014"},
    };
    for (const auto& c : cases) {
        BlockedEvent e;
        e.remote_addr = c.addr;
        e.remote_port = c.port;
        e.protocol = c.protocol;
        EXPECT_EQ(FormatEndpoint(e), c.expected) << c.addr;
    }
    AllowedConn a;
    a.remote_addr = L"203.0.113.9";
    a.remote_port = 443;
    a.protocol = 6;
    EXPECT_EQ(FormatAllowedEndpoint(a), L"203.0.113.9:443");
    EXPECT_EQ(DescribeAllowedPort(a), L"Web (HTTPS)");
    a.direction = 1;  // inbound: the remote port is the caller's, not a service
    EXPECT_EQ(FormatAllowedEndpoint(a), L"203.0.113.9");
    EXPECT_EQ(DescribeAllowedPort(a), L"Web (HTTPS)");
    // The HTTPS name reads the same in German, so the DNS name below is what shows that the
    // language is applied.
    Language(L"de");
    EXPECT_EQ(DescribeAllowedPort(a), L"Web (HTTPS)");
    a.protocol = 17;
    a.remote_port = 53;
    EXPECT_EQ(DescribeAllowedPort(a), L"Namensaufl\u00F6sung (DNS)");
    // A port without a known name gives empty text, not its number.
    a.remote_port = 54;
    EXPECT_EQ(DescribeAllowedPort(a), L"");
}

// The pattern must cover the whole text, and a star may stand for nothing. For "*a*b" against
// "xaxxb" the first star takes "x" and the second "xx"; a trailing "c" is left uncovered and the
// match fails.
TEST(WildcardMatch, StarsAndQuestionMarksStayInsideOneName) {
    struct {
        const wchar_t* pattern;
        const wchar_t* text;
        bool match;
    } cases[] = {
        {L"c:\\apps\\*.exe", L"C:\\Apps\\Tool.EXE", true},
        {L"c:\\apps\\*.exe", L"c:\\apps\\sub\\tool.exe", false},
        {L"c:\\apps\\*\\tool.exe", L"c:\\apps\\sub\\tool.exe", true},
        {L"c:\\apps\\*\\tool.exe", L"c:\\apps\\a\\b\\tool.exe", false},
        {L"c:\\apps?tool.exe", L"c:\\apps\\tool.exe", false},  // '?' is no '\'
        {L"c:\\app?\\tool.exe", L"c:\\apps\\tool.exe", true},
        {L"*", L"tool.exe", true},
        {L"*", L"apps\\tool.exe", false},
        {L"*", L"", true},
        {L"", L"", true},
        {L"", L"a", false},
        {L"a", L"", false},
        {L"**.exe", L"tool.exe", true},  // two stars behave like one
        {L"t**l.exe", L"tl.exe", true},
        {L"*.exe", L".exe", true},
        {L"*.exe", L"tool.ex", false},
        {L"*a*b", L"xaxxb", true},
        {L"*a*b", L"xaxxbc", false},
        {L"tool.exe", L"tool.exe\\", false},
        {L"c:\\*\\", L"c:\\x\\", true},
        {L"\u00C9*.exe", L"\u00E9t\u00E9.exe", false},  // only A-Z fold
        {L"\u00C9*.EXE", L"\u00C9t\u00E9.exe", true},
        {L"?.exe", L"\U0001F600.exe", false},              // one '?' per UTF-16 unit, as on Windows
        {L"??.exe", L"\U0001F600.exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(WildcardMatch, ManyStarsStayFast) {
    // A backtracking matcher would take exponential time here.
    std::wstring pattern = L"c:\\";
    // The text has no "b", so the last part can never match and a naive matcher would try every
    // way to spread 30 stars over 3000 letters before giving up. No time limit is asserted; a slow
    // matcher shows up as a test that does not finish.
    for (int i = 0; i < 30; ++i) pattern += L"*a";
    pattern += L"*b";
    std::wstring text = L"c:\\" + std::wstring(3000, L'a');
    EXPECT_FALSE(WildcardMatch(pattern.c_str(), text.c_str()));
}

}  // namespace
