// The export file: its exact bytes, the profile placeholder in both
// directions, the default file name, and writing it as one user and reading
// it as another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "platform/testing/time_zone.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "shared/config.h"
#include "ui/dialogs/settings_file.h"
#include "ui/foundation/lang.h"

namespace {

// Checks the exported text against a golden file from the source tree, then gives the same bytes
// to the import reader as another user, so writer and reader are held to one text. AnnasConfig
// supplies the settings, and the fixture loads golden_ before each test. CurrentProfileFolder,
// WriteExportFile and DefaultExportFileName are not told the user or the time, so a test sets
// profile, identity, clock or zone before calling them, and TearDown puts the shared state back. A
// file that cannot be opened comes out of SourceFile as an empty string, which SetUp turns into a
// failure.
std::string SourceFile(const std::string& relative) {
    std::ifstream in(std::string(BM_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The configuration the golden file was written for by hand, as Anna has it.
Config AnnasConfig() {
    Config c;
    c.allow_loopback = false;
    c.notify_system = false;
    c.log_allowed = true;
    c.log_allowed_apps = {L"C:\\Users\\Anna\\AppData\\Local\\Chat\\chat.exe", L"C:\\Program Files\\Browser\\browser.exe"};
    c.updates_auto_check = false;
    // The tab is a control character, which JSON text has to escape; the import by Bo expects it
    // back unchanged.
    c.custom_blocklist = L"203.0.113.0/24,\t198.51.100.7";
    // Drops whatever rules a default Config brings, so that the two added below are rules 0 and 1
    // after the import.
    c.rules.clear();

    AppEntry chat;
    chat.path = L"C:\\Users\\Anna\\AppData\\Local\\Chat\\chat.exe";
    chat.inbound = true;
    chat.added = 133800000000000000;
    chat.signer = L"Chat Corp";
    chat.product = L"Z\u00fcrich Chat";
    chat.sha256 = {L"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
    c.apps.push_back(chat);

    AppEntry tool;
    tool.path = L"c:\\users\\anna\\Tools\\x.exe";  // the profile in another case
    tool.action = false;
    // One more than the entry before. At this size a double moves in steps of 16, so a number
    // passed through one would lose the difference.
    tool.added = 133800000000000001;
    tool.trust_updates = false;
    c.apps.push_back(tool);

    // The first path begins with the same characters as Anna's profile but lies in a sibling
    // folder; the other three are no file paths. None of them may get the placeholder.
    const wchar_t* others[] = {L"C:\\Users\\Anna2\\x.exe", L"System", L"service:Dnscache",
                               L"package:S-1-15-2-1-2-3-4-5-6-7"};
    int64_t added = 133800000000000002;
    for (const wchar_t* path : others) {
        AppEntry e;
        e.path = path;
        // These four take the times ending in 2 to 5 and the browser goes on with 6, so two
        // swapped entries would show in the bytes.
        e.added = added++;
        c.apps.push_back(e);
    }

    AppEntry browser;
    browser.path = L"C:\\Program Files\\Browser\\browser.exe";
    browser.added = 133800000000000006;
    browser.signer = L"Browser Inc";
    browser.product = L"Browser";
    // One hour after it was added: 36000000000 units of 100 nanoseconds. The entry is temporary,
    // so of the seven entries here six are left after an import.
    browser.expires = 133800036000000006;
    browser.until_reboot = true;
    c.apps.push_back(browser);

    Rule calls;
    calls.name = L"Chat calls";
    calls.direction = kDirectionBoth;
    calls.protocol = 17;
    calls.remote_ports = L"3478-3481";
    calls.app = L"C:\\Users\\Anna\\AppData\\Local\\Chat\\chat.exe";
    c.rules.push_back(calls);

    // Names no program: the empty path has to stay empty in both directions.
    Rule telemetry;
    telemetry.name = L"Block telemetry";
    telemetry.enabled = false;
    telemetry.action = false;
    telemetry.protocol = 6;
    telemetry.remote = L"192.0.2.0/24";
    telemetry.remote_ports = L"443";
    telemetry.user = L"S-1-5-21-1-2-3-1001";
    c.rules.push_back(telemetry);

    ModuleEntry lan;
    lan.id = L"lan-messages";
    lan.enabled = true;
    lan.version = L"1.2.2";
    lan.grant = L"3f1a";
    lan.approved = 133800000000000000;
    c.modules.push_back(lan);
    return c;
}

// Counted in units of 100 nanoseconds since 1601, as a Windows FILETIME is.
constexpr int64_t kCreated = 133858224000000000;  // 2025-03-07 12:00 UTC

class SettingsExportTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        golden_ = SourceFile("ui/dialogs/tests/data/settings_export.json");
        // A fatal failure here skips the test body, so a missing golden file is reported as such
        // and not as a difference in the text.
        ASSERT_FALSE(golden_.empty());
    }
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        winsim::FreezeClock(false);
        winsim::SetClockOffset(0);
        // The test of the default file name ends in German and relies on this reset.
        CurrentLanguage = 0;
        MachineTest::TearDown();
    }
    void BeUser(const wchar_t* name) {
        identity_ = winsim::UserIdentity(name);
        winsim::SetIdentityForTesting(&identity_);
    }
    // The file is there for the sake of its folder: CurrentProfileFolder returns an empty path for
    // a user without one.
    void MakeProfile(const std::wstring& name) { PutFile(L"C:\\Users\\" + name + L"\\ntuser.dat", "x"); }

    std::string golden_;
    // A member, so that the address given to SetIdentityForTesting stays valid until TearDown has
    // cleared it.
    winsim::Identity identity_;
};

TEST_F(SettingsExportTest, TheFileIsTheHandWrittenOneByteForByte) {
    // Profile folder and time are arguments here, so this test needs neither a user nor a clock.
    const std::string text = MakeExportText(AnnasConfig(), L"C:\\Users\\Anna", kCreated);
    EXPECT_EQ(text, golden_);
    // Exactly one line feed after the closing brace, and the time as a bare number.
    ASSERT_GE(text.size(), 3u);
    // The size check comes first because size() - 3 would wrap round for a shorter text and substr
    // would throw.
    EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
    EXPECT_NE(text.find("\"created\": 133858224000000000,\n"), std::string::npos);
}

TEST_F(SettingsExportTest, WrittenAsTheUserWithTheClockOfTheMachine) {
    MakeProfile(L"Anna");
    BeUser(L"Anna");
    // With the clock standing still, the time written is exactly kCreated, however long the export
    // takes.
    winsim::FreezeClock(true);
    winsim::SetClockTo(winsim::MakeFileTime(kCreated));
    // Gives the export an existing folder to write into.
    PutFile(L"C:\\Exports\\keep.txt", "");
    std::wstring error;
    ASSERT_TRUE(WriteExportFile(L"C:\\Exports\\settings.json", AnnasConfig(), error)) << error;
    EXPECT_EQ(ReadHostFile(L"C:\\Exports\\settings.json"), golden_);
}

TEST_F(SettingsExportTest, AFolderWithoutWriteAccessKeepsTheOldFile) {
    PutFile(L"C:\\Locked\\settings.json", "old");
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\Locked", host));
    // Without write permission on the folder no new file can be made in it, though the old one is
    // still there to be read.
    ASSERT_EQ(chmod(host.c_str(), 0555), 0);
    std::wstring error;
    EXPECT_FALSE(WriteExportFile(L"C:\\Locked\\settings.json", AnnasConfig(), error));
    // The name ending in .tmp shows the order of work: the text goes to a second file first, so a
    // failure there leaves the old settings whole.
    EXPECT_EQ(error, L"cannot create C:\\Locked\\settings.json.tmp: 0x00000005 - Access is denied.");
    EXPECT_EQ(ReadHostFile(L"C:\\Locked\\settings.json"), "old");
}

TEST_F(SettingsExportTest, ThePlaceholderInBothDirections) {
    const std::wstring anna = L"C:\\Users\\Anna";
    const struct {
        std::wstring path, exported;
    } exports[] = {
        {L"C:\\Users\\Anna\\AppData\\Local\\App\\app.exe", L"%BM_USERPROFILE%\\AppData\\Local\\App\\app.exe"},
        {L"c:\\users\\anna\\Tools\\x.exe", L"%BM_USERPROFILE%\\Tools\\x.exe"},
        {L"C:\\Users\\Anna2\\x.exe", L"C:\\Users\\Anna2\\x.exe"},
        {L"C:\\Users\\An", L"C:\\Users\\An"},
        {L"C:\\Users\\Anna", L"%BM_USERPROFILE%"},
        {L"C:\\Users\\Anna\\", L"%BM_USERPROFILE%\\"},
        {L"D:\\Users\\Anna\\x.exe", L"D:\\Users\\Anna\\x.exe"},
        {L"System", L"System"},
        {L"service:Dnscache", L"service:Dnscache"},
        {L"package:S-1-15-2-1", L"package:S-1-15-2-1"},
        {L"", L""},
    };
    for (const auto& c : exports) {
        // A match has to end at the end of the path or at a backslash. "C:\Users\Anna2\x.exe"
        // starts with the 13 characters of the profile, but a 2 follows, so it stays as it is.
        EXPECT_EQ(ToProfilePlaceholder(c.path, anna), c.exported) << c.path;
        // Without a known profile folder nothing is replaced.
        EXPECT_EQ(ToProfilePlaceholder(c.path, L""), c.path) << c.path;
    }

    // On another drive and under another parent, so the test fails if only the user's name were
    // exchanged.
    const std::wstring bo = L"D:\\Profiles\\Bo";
    const struct {
        std::wstring path, imported;
    } imports[] = {
        {L"%bm_userprofile%\\Tools\\x.exe", L"D:\\Profiles\\Bo\\Tools\\x.exe"},
        {L"%BM_USERPROFILE%\\AppData\\a.exe", L"D:\\Profiles\\Bo\\AppData\\a.exe"},
        {L"%BM_USERPROFILE%", L"D:\\Profiles\\Bo"},
        // A sibling of the profile folder is never made out of the placeholder.
        {L"%BM_USERPROFILE%x.exe", L"%BM_USERPROFILE%x.exe"},
        {L"C:\\%BM_USERPROFILE%\\x.exe", L"C:\\%BM_USERPROFILE%\\x.exe"},
        {L"%BM_USERPROFILE", L"%BM_USERPROFILE"},
        {L"System", L"System"},
        {L"service:Dnscache", L"service:Dnscache"},
        {L"package:S-1-15-2-1", L"package:S-1-15-2-1"},
    };
    // The placeholder counts in any case of letters, but only at the start of the path and as a
    // whole step.
    for (const auto& c : imports) EXPECT_EQ(FromProfilePlaceholder(c.path, bo), c.imported) << c.path;
}

TEST_F(SettingsExportTest, TheProfileFolderIsTheCurrentUsers) {
    MakeProfile(L"Anna");
    BeUser(L"Anna");
    EXPECT_EQ(CurrentProfileFolder(), L"C:\\Users\\Anna");
    // A profile that does not exist cannot be read.
    BeUser(L"Nobody");
    EXPECT_EQ(CurrentProfileFolder(), L"");
}

TEST_F(SettingsExportTest, ExportedByAnnaImportedByBo) {
    MakeProfile(L"Bo");
    BeUser(L"Bo");
    ImportedFile file;
    std::wstring error;
    // The 1 is the file's own time; the header carries one, so kCreated has to win over it.
    ASSERT_TRUE(ReadImportedSettings(golden_, CurrentProfileFolder(), 1, file, error)) << error;
    EXPECT_TRUE(file.isExport);
    EXPECT_EQ(file.created, kCreated);
    EXPECT_EQ(file.version, L"1.2.2");

    const Config& c = file.config;
    // The temporary permission of the browser stays behind.
    ASSERT_EQ(c.apps.size(), 6u);
    EXPECT_EQ(c.apps[0].path, L"C:\\Users\\Bo\\AppData\\Local\\Chat\\chat.exe");
    EXPECT_EQ(c.apps[1].path, L"C:\\Users\\Bo\\Tools\\x.exe");
    EXPECT_EQ(c.apps[2].path, L"C:\\Users\\Anna2\\x.exe");
    EXPECT_EQ(c.apps[3].path, L"System");
    EXPECT_EQ(c.apps[4].path, L"service:Dnscache");
    EXPECT_EQ(c.apps[5].path, L"package:S-1-15-2-1-2-3-4-5-6-7");
    // At least two, not exactly two, because reading also upgrades the presets and that can add
    // rules.
    ASSERT_GE(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0].app, L"C:\\Users\\Bo\\AppData\\Local\\Chat\\chat.exe");
    EXPECT_EQ(c.rules[1].app, L"");
    // The recorded programs move with the entries they name.
    EXPECT_EQ(c.log_allowed_apps,
              (std::vector<std::wstring>{L"C:\\Users\\Bo\\AppData\\Local\\Chat\\chat.exe",
                                         L"C:\\Program Files\\Browser\\browser.exe"}));
    EXPECT_EQ(c.apps[0].product, L"Z\u00fcrich Chat");
    EXPECT_EQ(c.custom_blocklist, L"203.0.113.0/24,\t198.51.100.7");
}

TEST_F(SettingsExportTest, DefaultFileNameUsesTheLocalDateAndTheLanguage) {
    // 7 March 2025, 23:30 UTC: already the 8th east of Greenwich.
    winsim::FreezeClock(true);
    // 3600000000 units are six minutes, and 115 times that is 11 hours 30 minutes after noon.
    winsim::SetClockTo(winsim::MakeFileTime(133858224000000000 + 115 * 3600000000ll));
    {
        const winsim::testing::ScopedTimeZone zone("UTC");
        CurrentLanguage = 0;
        EXPECT_EQ(DefaultExportFileName(), L"Brackmoor-settings-2025-03-07.json");
    }
    // One hour ahead of UTC in early March, which makes it 00:30 on the 8th.
    const winsim::testing::ScopedTimeZone zone("Europe/Bratislava");
    EXPECT_EQ(DefaultExportFileName(), L"Brackmoor-settings-2025-03-08.json");
    CurrentLanguage = FindLanguage(L"de");
    EXPECT_EQ(DefaultExportFileName(), L"Brackmoor-Einstellungen-2025-03-08.json");
}

TEST_F(SettingsExportTest, ShortLocalDateAndTime) {
    {
        const winsim::testing::ScopedTimeZone zone("UTC");
        EXPECT_EQ(FormatLocalDateTimeShort(kCreated), L"2025-03-07 12:00");
    }
    // Nine hours ahead of UTC, so noon becomes 21:00.
    const winsim::testing::ScopedTimeZone zone("Asia/Tokyo");
    EXPECT_EQ(FormatLocalDateTimeShort(kCreated), L"2025-03-07 21:00");
    // A negative time is no date and gives an empty text instead of a wrong one.
    EXPECT_EQ(FormatLocalDateTimeShort(-1), L"");
}

}  // namespace
