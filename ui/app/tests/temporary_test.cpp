// Temporary permissions on the machine's clock: what a choice writes into an
// entry, what its texts say (the same for choices outside the table), when
// an entry has run out, and the remaining time as the pages show it.
#include <gtest/gtest.h>

#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/app/temporary.h"
#include "ui/foundation/lang.h"

namespace {

class Temporary : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        winsim::FreezeClock(true);
        InitLanguage(L"en");
        // 12:00:00 UTC on a day in 2026.
        SYSTEMTIME noon{2026, 6, 1, 15, 12, 0, 0, 0};
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&noon, &ft));
        noon_ = static_cast<int64_t>(winsim::FileTimeValue(ft));
        winsim::SetClockTo(ft);
    }
    void TearDown() override {
        winsim::FreezeClock(false);
        MachineTest::TearDown();
    }
    int64_t Now() {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(winsim::FileTimeValue(ft));
    }
    int64_t noon_ = 0;
};

TEST_F(Temporary, AChoiceLastsWhatItsLabelAndPhraseSay) {
    struct Case {
        int choice;
        int64_t minutes;  // -1: until restart
        const wchar_t* label;
        const wchar_t* phrase;
    };
    const Case cases[] = {
        {0, 5, L"For 5 minutes", L"for 5 minutes"},
        {1, 15, L"For 15 minutes", L"for 15 minutes"},
        {2, 30, L"For 30 minutes", L"for 30 minutes"},
        {3, 60, L"For 1 hour", L"for 1 hour"},
        {4, 240, L"For 4 hours", L"for 4 hours"},
        {5, 1440, L"For 24 hours", L"for 24 hours"},
        {6, -1, L"Until restart", L"until the computer restarts"},
        // Outside the table: below counts as the first row, above as the
        // longest timed one, and the texts agree with the entry.
        {-2, 5, L"For 5 minutes", L"for 5 minutes"},
        {7, 1440, L"For 24 hours", L"for 24 hours"},
        {9, 1440, L"For 24 hours", L"for 24 hours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        AppEntry entry;
        entry.expires = 123;
        entry.until_reboot = c.minutes >= 0;
        SetTemporary(entry, c.choice);
        EXPECT_EQ(entry.added, noon_);
        if (c.minutes < 0) {
            EXPECT_EQ(entry.expires, 0);
            EXPECT_TRUE(entry.until_reboot);
        } else {
            EXPECT_EQ(entry.expires, noon_ + c.minutes * kFileTimeMinute);
            EXPECT_FALSE(entry.until_reboot);
        }
        EXPECT_EQ(TemporaryChoiceLabels(c.choice), c.label);
        EXPECT_EQ(TemporaryPhrase(c.choice), c.phrase);
    }
}

TEST_F(Temporary, TextsFollowTheLanguage) {
    InitLanguage(L"de");
    EXPECT_NE(TemporaryChoiceLabels(3), L"For 1 hour");
    EXPECT_NE(TemporaryPhrase(6), L"until the computer restarts");
    InitLanguage(L"en");
}

TEST_F(Temporary, AnEntryRunsOutAtItsTimeOrWithTheNextStart) {
    AppEntry permanent;
    EXPECT_FALSE(IsTemporaryExpired(permanent));

    AppEntry hour;
    SetTemporary(hour, 3);
    EXPECT_FALSE(IsTemporaryExpired(hour));
    winsim::AdvanceClock(60 * 60 * 1000 - 1);
    EXPECT_FALSE(IsTemporaryExpired(hour));
    winsim::AdvanceClock(1);
    EXPECT_TRUE(IsTemporaryExpired(hour)) << "at its time exactly";

    AppEntry restart;
    SetTemporary(restart, 6);
    winsim::AdvanceClock(30 * 24 * 60 * 60 * 1000ull);
    EXPECT_FALSE(IsTemporaryExpired(restart)) << "a month later, without a restart";
    winsim::RecordBoot();
    EXPECT_TRUE(IsTemporaryExpired(restart)) << "made before the last start";
    AppEntry afterBoot;
    SetTemporary(afterBoot, 6);
    EXPECT_FALSE(IsTemporaryExpired(afterBoot));

    AppEntry noTime;
    noTime.until_reboot = true;
    EXPECT_TRUE(IsTemporaryExpired(noTime)) << "an until-restart entry without its time";
}

TEST_F(Temporary, RemainingTimeRoundsUpToWholeMinutes) {
    struct Case {
        int64_t leftSeconds;
        const wchar_t* text;
    };
    const Case cases[] = {
        {59 * 60 + 1, L"1 h left"},  // 60 minutes once rounded up
        {61 * 60, L"1 h 1 min left"},
        {30, L"1 min left"},
        {25 * 60, L"25 min left"},
        {24 * 60 * 60, L"24 h left"},
        {0, L"ending"},
        {-600, L"ending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftSeconds);
        AppEntry entry;
        entry.expires = Now() + c.leftSeconds * 10000000;
        EXPECT_EQ(TemporaryRemainingText(entry), c.text);
    }
    AppEntry restart;
    restart.until_reboot = true;
    EXPECT_EQ(TemporaryRemainingText(restart), L"until restart");
}

}  // namespace
