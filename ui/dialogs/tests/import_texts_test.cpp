// The preview's texts: counts in words, the source of the file, and the
// changes of a replace, with the ones that weaken protection never hidden.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/testing/time_zone.h"
#include "ui/dialogs/import_texts.h"
#include "ui/foundation/lang.h"

namespace {

// Checks the exact wording of the import preview by calling its text functions directly. The tests
// feed in small counts or records and mostly compare whole strings, so a changed word, plural or
// separator fails here. The language is a global that outlives a test: the fixture sets it to 0,
// the English texts, before and after each one, and the test that switches to Slovak relies on
// that reset. The time zone is pinned to UTC so that the expected dates do not depend on the
// machine.
class ImportTextsTest : public ::testing::Test {
protected:
    void SetUp() override { CurrentLanguage = 0; }
    void TearDown() override { CurrentLanguage = 0; }
    const winsim::testing::ScopedTimeZone zone_{"UTC"};
};

// Takes applications added, blocked and present, then rules added and present. Counts(3, 0, 4, 2,
// 1) thus means 3 applications and 2 rules to add, with 4 + 1 = 5 items already there.
MergeCounts Counts(int added, int blocked, int present, int rulesAdded, int rulesPresent) {
    MergeCounts c;
    c.appsAdded = added;
    c.appsBlocked = blocked;
    c.appsPresent = present;
    c.rulesAdded = rulesAdded;
    c.rulesPresent = rulesPresent;
    return c;
}

// A part whose count is zero drops out of the sentence. With nothing added or blocked, the number
// of present items is dropped too and the fixed "Nothing new" text takes over.
TEST_F(ImportTextsTest, MergeSummary) {
    const struct {
        MergeCounts counts;
        std::wstring text;
    } cases[] = {
        {Counts(3, 0, 4, 2, 1), L"Adds 3 applications and 2 rules; you already have 5 items."},
        {Counts(1, 0, 0, 1, 0), L"Adds 1 application and 1 rule."},
        {Counts(0, 0, 1, 2, 0), L"Adds 2 rules; you already have 1 item."},
        {Counts(2, 0, 0, 0, 0), L"Adds 2 applications."},
        {Counts(0, 1, 3, 0, 0), L"1 application will be blocked as in the file; you already have 3 items."},
        {Counts(1, 2, 0, 0, 0), L"Adds 1 application; 2 applications will be blocked as in the file."},
        {Counts(0, 0, 4, 0, 2), L"Nothing new \u2014 you already have everything from this file."},
        {Counts(0, 0, 0, 0, 0), L"Nothing new \u2014 you already have everything from this file."},
    };
    for (const auto& c : cases) EXPECT_EQ(MergeSummaryText(c.counts), c.text);
}

// Unlike in the merge summary, a zero stays visible here ("0 blocked"). The warning is empty when
// no application would be removed.
TEST_F(ImportTextsTest, ReplaceSummaryAndWarning) {
    EXPECT_EQ(ReplaceSummaryText(12, 1, 3), L"In the file: 12 allowed applications, 1 blocked, 3 active rules.");
    EXPECT_EQ(ReplaceSummaryText(1, 0, 1), L"In the file: 1 allowed application, 0 blocked, 1 active rule.");
    EXPECT_EQ(ReplaceWarningText(0), L"");
    EXPECT_EQ(ReplaceWarningText(1), L"1 application from your list is not in the file and will be removed.");
    EXPECT_EQ(ReplaceWarningText(4), L"4 applications from your list are not in the file and will be removed.");
}

TEST_F(ImportTextsTest, SourceLine) {
    // In FILETIME units, steps of 100 ns since 1601.
    const int64_t march7 = 133858224000000000;  // 2025-03-07 12:00 UTC
    EXPECT_EQ(ImportSourceLine(true, march7, L"1.2.2"), L"Exported 2025-03-07 12:00 \u00b7 Brackmoor 1.2.2");
    EXPECT_EQ(ImportSourceLine(true, march7, L""), L"Exported 2025-03-07 12:00");
    EXPECT_EQ(ImportSourceLine(false, march7, L""), L"Saved 2025-03-07 12:00");
    // A time of 0 counts as unknown, so the line names no date at all.
    EXPECT_EQ(ImportSourceLine(false, 0, L""), L"Configuration file");
}

// Applications and rules each choose their own singular or plural. The colon leads into a list, so
// the text for no new access ends in a full stop instead.
TEST_F(ImportTextsTest, NetworkLine) {
    EXPECT_EQ(NetworkLineText(0, 0), L"No application gets new network access.");
    EXPECT_EQ(NetworkLineText(1, 0), L"1 application gets network access:");
    EXPECT_EQ(NetworkLineText(3, 0), L"3 applications get network access:");
    EXPECT_EQ(NetworkLineText(0, 1), L"1 new rule allows network traffic:");
    EXPECT_EQ(NetworkLineText(2, 2), L"2 applications get network access; 2 new rules allow network traffic:");
}

TEST_F(ImportTextsTest, ChangesOfAReplace) {
    // The weakens flag is set by hand, not derived from kind and on; name carries an id just for
    // the kinds that need one.
    auto change = [](SettingChange::Kind kind, bool on, bool weakens, const wchar_t* name = L"") {
        SettingChange c;
        c.kind = kind;
        c.on = on;
        c.weakens = weakens;
        c.name = name;
        return c;
    };
    const std::vector<SettingChange> changes = {
        change(SettingChange::Protection, true, false),
        change(SettingChange::LogAllowedApps, false, false),
        change(SettingChange::BootTime, false, true),
        change(SettingChange::Blocklist, false, true, L"drop"),
        change(SettingChange::OwnBlocklist, false, true),
        change(SettingChange::ModuleOff, false, false, L"lan-messages"),
    };
    auto name = [](const std::wstring& id) { return id == L"lan-messages" ? L"LAN messages" : id; };

    // A limit of 10 leaves room for all six changes. The weakening ones move to the front and each
    // group keeps its input order: Protection is first in the input but fourth here.
    std::vector<ChangeLine> lines = ReplaceChangeLines(changes, 10, name);
    const struct {
        std::wstring text;
        bool weakens;
    } all[] = {
        {L"Boot-time protection: off", true},
        {L"Malicious networks (Spamhaus DROP): off", true},
        {L"Your own malicious networks: replaced", true},
        {L"Protection: on", false},
        {L"Applications whose connections are recorded: changed", false},
        {L"Module LAN messages: off", false},
    };
    // Has to stop the test on a mismatch, because the loop indexes the expected array by the size
    // of lines.
    ASSERT_EQ(lines.size(), std::size(all));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, all[i].text);
        EXPECT_EQ(lines[i].weakens, all[i].weakens);
    }

    // Cut: the last line counts the rest and says whether one of them weakens.
    lines = ReplaceChangeLines(changes, 3, name);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].text, L"Malicious networks (Spamhaus DROP): off");
    EXPECT_EQ(lines[2].text, L"and 4 more changes");
    // The limit includes the counting line: 3 leaves two changes shown and 6 - 2 = 4 folded, among
    // them the replaced own blocklist, which weakens.
    EXPECT_TRUE(lines[2].weakens);
    lines = ReplaceChangeLines(changes, 5, name);
    EXPECT_EQ(lines[4].text, L"and 2 more changes");
    // Four shown, 6 - 4 = 2 folded: the recorded applications and the module, neither of which
    // weakens.
    EXPECT_FALSE(lines[4].weakens);
    // With no room at all, even the counting line is left out.
    EXPECT_TRUE(ReplaceChangeLines(changes, 0, name).empty());
}

TEST_F(ImportTextsTest, ModulesThatWaitForApproval) {
    EXPECT_EQ(ApprovalText({}), L"");
    EXPECT_EQ(ApprovalText({L"LAN messages", L"other"}),
              L"Stays off until you approve it on the module's page: LAN messages, other");
}

TEST_F(ImportTextsTest, EveryTextHasItsTranslation) {
    // A language with three plural forms: each count takes its own.
    CurrentLanguage = FindLanguage(L"sk");
    const std::wstring one = MergeSummaryText(Counts(1, 0, 0, 0, 0));
    const std::wstring few = MergeSummaryText(Counts(3, 0, 0, 0, 0));
    const std::wstring many = MergeSummaryText(Counts(7, 0, 0, 0, 0));
    EXPECT_NE(one.find(L"1"), std::wstring::npos);
    EXPECT_NE(one, L"Adds 1 application.");
    // Slovak has separate forms for 1, for 2 to 4 and for 5 or more. Cutting each text after its
    // digit compares the words alone, since 3 and 7 would differ anyway.
    EXPECT_NE(few.substr(few.find(L'3') + 1), many.substr(many.find(L'7') + 1));
    EXPECT_NE(NetworkLineText(0, 0), L"No application gets new network access.");
}

}  // namespace
