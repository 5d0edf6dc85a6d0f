// Reading a settings file or a backup: the size limits, the byte-order mark,
// the export header, the configuration checks and what is cleaned away, each
// refusal with its message.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "shared/config.h"
#include "shared/presets.h"
#include "ui/dialogs/settings_file.h"
#include "ui/foundation/lang.h"

namespace {

// Hands file contents to ReadImportedSettings as strings and compares the result or the exact
// refusal, so most cases need no disk. Each call passes the bytes, the profile folder that takes
// the place of the placeholder, and the file's own time, which stands in when the header has none.
// Accepted text fills an ImportedFile; a refusal fills the error and leaves the ImportedFile as it
// was. The step before that, loading bytes from a path under a size limit, is tested at the end on
// the simulated machine. TranslateImportError works on the finished messages and depends on the
// global CurrentLanguage.
const std::wstring kProfile = L"C:\\Users\\Bo";

// A configuration text with one application whose path is given.
std::string ConfigWithApp(const std::string& path) {
    return R"({"version":1,"apps":[{"path":")" + path + R"(","action":"allow"}],"rules":[]})";
}

std::string Export(const std::string& header, const std::string& config) {
    // An empty config leaves out the key together with its comma, which is a different case from a
    // config that is there with the wrong type.
    return "{" + header + (config.empty() ? "" : ",\"config\":" + config) + "}";
}

// Runs each text through the reader and compares the whole message, including the detail after the
// colon and the offending path in the spelling the file gave it.
TEST(SettingsImportTest, RefusalsWithTheirMessages) {
    // Accepted when it stands alone, as the case "bare configuration" shows, so a refusal of a
    // text built around it comes from what was put around it.
    const std::string ok = ConfigWithApp("C:\\\\Apps\\\\a.exe");
    // The format has to be a number equal to 1: 1.0 and 1e0 pass, while 1.5, true, null and the
    // text "1" do not. A placeholder has to be followed by a backslash or by nothing, in
    // applications, rules and recorded programs alike. A temporary entry is dropped before that
    // check, so a malformed placeholder inside one refuses nothing.
    const struct {
        const char* what;
        // For the parent steps both slashes separate, and a step of dots and spaces such as ".. ."
        // counts as a parent, since Windows drops dots and spaces at the end of a name. "..tools"
        // and a single dot are ordinary steps and pass.
        std::string bytes;
        std::wstring message;  // empty: accepted
    } cases[] = {
        {"empty file", "", L"The file is not valid JSON: unexpected end of input"},
        {"not JSON", "settings", L"The file is not valid JSON: unexpected character"},
        {"two bytes of a mark", "\xEF\xBB", L"The file is not valid JSON: unexpected character"},
        {"text after the value", ok + " x", L"The file is not valid JSON: trailing characters"},
        {"newer format", Export("\"brackmoor_export\":2", ok), L"Unsupported export format version."},
        {"format as text", Export("\"brackmoor_export\":\"1\"", ok), L"Unsupported export format version."},
        {"format 1.5", Export("\"brackmoor_export\":1.5", ok), L"Unsupported export format version."},
        {"format true", Export("\"brackmoor_export\":true", ok), L"Unsupported export format version."},
        {"format null", Export("\"brackmoor_export\":null", ok), L"Unsupported export format version."},
        {"format 1.0", Export("\"brackmoor_export\":1.0", ok), L""},
        {"format 1e0", Export("\"brackmoor_export\":1e0", ok), L""},
        {"no configuration", Export("\"brackmoor_export\":1", ""), L"configuration is not a JSON object"},
        {"configuration as a list", Export("\"brackmoor_export\":1", "[]"), L"configuration is not a JSON object"},
        // A repeated key takes its last value, for the header as for the reader.
        {"format given twice, last newer", "{\"brackmoor_export\":1,\"brackmoor_export\":2,\"config\":" + ok + "}",
         L"Unsupported export format version."},
        {"format given twice, last 1", "{\"brackmoor_export\":2,\"brackmoor_export\":1,\"config\":" + ok + "}", L""},
        {"configuration given twice", "{\"brackmoor_export\":1,\"config\":" + ok + ",\"config\":7}",
         L"configuration is not a JSON object"},
        {"bare configuration", ok, L""},
        {"bare list", "[1,2]", L"configuration is not a JSON object"},
        {"switch of the wrong type", R"({"enabled":"yes"})", L"'enabled' must be true or false"},
        {"list of the wrong type", R"({"apps":{}})", L"'apps' must be an array"},
        {"NUL in a path", ConfigWithApp("C:\\\\a\\u0000.exe"),
         L"application #1: 'path' must not contain a NUL character"},
        {"NUL in a rule name", R"({"rules":[{"name":"a\u0000b","action":"allow"}]})",
         L"rule #1: 'name' must not contain a NUL character"},
        {"placeholder without a backslash", ConfigWithApp("%BM_USERPROFILE%x.exe"),
         L"A path continues the profile folder placeholder without a backslash: %BM_USERPROFILE%x.exe"},
        {"placeholder without a backslash in a rule",
         R"({"rules":[{"name":"r","action":"allow","app":"%bm_userprofile%..\\x.exe"}]})",
         L"A path continues the profile folder placeholder without a backslash: %bm_userprofile%..\\x.exe"},
        {"placeholder without a backslash among the recorded programs",
         R"({"log_allowed_apps":["%BM_USERPROFILE%2\\x.exe"]})",
         L"A path continues the profile folder placeholder without a backslash: %BM_USERPROFILE%2\\x.exe"},
        // After the placeholder no step may name a parent folder: the path
        // could leave the profile.
        {"placeholder climbing out", ConfigWithApp("%BM_USERPROFILE%\\\\..\\\\..\\\\Windows\\\\System32\\\\cmd.exe"),
         L"A path climbs out of the profile folder: %BM_USERPROFILE%\\..\\..\\Windows\\System32\\cmd.exe"},
        {"placeholder climbing out in a rule, through a folder of the profile",
         R"({"rules":[{"name":"r","action":"allow","app":"%bm_userprofile%\\AppData\\..\\..\\x.exe"}]})",
         L"A path climbs out of the profile folder: %bm_userprofile%\\AppData\\..\\..\\x.exe"},
        {"placeholder climbing out among the recorded programs, by slashes",
         R"({"log_allowed_apps":["%BM_USERPROFILE%\\a/../../x.exe"]})",
         L"A path climbs out of the profile folder: %BM_USERPROFILE%\\a/../../x.exe"},
        {"placeholder climbing out by dots and spaces", ConfigWithApp("%BM_USERPROFILE%\\\\.. .\\\\x.exe"),
         L"A path climbs out of the profile folder: %BM_USERPROFILE%\\.. .\\x.exe"},
        {"placeholder ending in a parent step", ConfigWithApp("%BM_USERPROFILE%\\\\.."),
         L"A path climbs out of the profile folder: %BM_USERPROFILE%\\.."},
        {"dots inside a name of the profile", ConfigWithApp("%BM_USERPROFILE%\\\\..tools\\\\a..b.exe"), L""},
        {"one dot", ConfigWithApp("%BM_USERPROFILE%\\\\.\\\\x.exe"), L""},
        {"placeholder in a temporary entry", R"({"apps":[{"path":"%BM_USERPROFILE%x.exe","action":"allow","until_reboot":true}]})",
         L""},
        {"nesting past the limit", std::string(100, '[') + std::string(100, ']'),
         L"The file is not valid JSON: nesting too deep"},
    };
    for (const auto& c : cases) {
        ImportedFile file;
        // A marker that a refused file must not overwrite; it is compared again below.
        file.version = L"before";
        std::wstring error;
        const bool ok = ReadImportedSettings(c.bytes, kProfile, 5, file, error);
        if (c.message.empty()) {
            // The message is narrowed character by character, which is enough for the English text
            // shown when a case fails.
            EXPECT_TRUE(ok) << c.what << ": " << std::string(error.begin(), error.end());
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(error, c.message) << c.what;
            // A caller can go on using what it had before the refused file.
            EXPECT_EQ(file.version, L"before") << c.what;
        }
    }
}

TEST(SettingsImportTest, AByteOrderMarkIsDroppedAndNothingElse) {
    // The header time of 99 differs from the 5 passed as the file's time, so the check below shows
    // which of the two was taken.
    const std::string text = Export("\"brackmoor_export\":1,\"version\":\"1.2.2\",\"created\":99",
                                    ConfigWithApp("C:\\\\Apps\\\\a.exe"));
    ImportedFile plain, marked;
    std::wstring error;
    ASSERT_TRUE(ReadImportedSettings(text, kProfile, 5, plain, error));
    ASSERT_TRUE(ReadImportedSettings("\xEF\xBB\xBF" + text, kProfile, 5, marked, error)) << error.size();
    // Compares whole configurations, so a mark that disturbed anything after it would show.
    EXPECT_EQ(marked.config, plain.config);
    EXPECT_EQ(marked.created, 99);
    // One mark only: a second is no JSON.
    EXPECT_FALSE(ReadImportedSettings("\xEF\xBB\xBF\xEF\xBB\xBF" + text, kProfile, 5, marked, error));
}

// The header's time is used only if it is a number above zero; 0, -4 and a time written as text
// all give way to the 5 passed in. A version that is not text becomes empty and does not refuse
// the file.
TEST(SettingsImportTest, TheExportHeader) {
    const std::string config = ConfigWithApp("C:\\\\Apps\\\\a.exe");
    const struct {
        std::string bytes;
        bool isExport;
        int64_t created;
        std::wstring version;
    } cases[] = {
        {Export("\"brackmoor_export\":1,\"version\":\"1.2.2\",\"created\":133858224000000000", config), true,
         133858224000000000, L"1.2.2"},
        // Without a usable time the file's own time stands in.
        {Export("\"brackmoor_export\":1", config), true, 5, L""},
        {Export("\"brackmoor_export\":1,\"created\":0,\"version\":7", config), true, 5, L""},
        {Export("\"brackmoor_export\":1,\"created\":-4", config), true, 5, L""},
        {Export("\"brackmoor_export\":1,\"created\":\"133858224000000000\"", config), true, 5, L""},
        // A backup is a bare configuration.
        {config, false, 5, L""},
    };
    // A new ImportedFile for each case, so no value from the case before can make a check pass.
    for (const auto& c : cases) {
        ImportedFile file;
        std::wstring error;
        ASSERT_TRUE(ReadImportedSettings(c.bytes, kProfile, 5, file, error)) << c.bytes;
        EXPECT_EQ(file.isExport, c.isExport) << c.bytes;
        EXPECT_EQ(file.created, c.created) << c.bytes;
        EXPECT_EQ(file.version, c.version) << c.bytes;
    }
}

TEST(SettingsImportTest, TemporaryPermissionsAreDroppedAndPresetsUpgraded) {
    // Two of the five entries are temporary, one by expires and one by until_reboot. The rules
    // start out empty and the presets at version 0, so any rule found afterwards comes from the
    // upgrade.
    const std::string text = R"({"presets_version":0,"rules":[],"apps":[
        {"path":"C:\\A\\one.exe","action":"allow"},
        {"path":"C:\\A\\hour.exe","action":"allow","expires":133858224000000000},
        {"path":"C:\\A\\two.exe","action":"block"},
        {"path":"C:\\A\\reboot.exe","action":"allow","until_reboot":true},
        {"path":"%BM_USERPROFILE%\\three.exe","action":"allow"}]})";
    ImportedFile file;
    std::wstring error;
    ASSERT_TRUE(ReadImportedSettings(text, kProfile, 5, file, error)) << error.size();
    // The three lasting entries keep the file's order, so two.exe moves up from index 2 to index
    // 1.
    ASSERT_EQ(file.config.apps.size(), 3u);
    EXPECT_EQ(file.config.apps[0].path, L"C:\\A\\one.exe");
    EXPECT_EQ(file.config.apps[1].path, L"C:\\A\\two.exe");
    // The placeholder is replaced in the same pass, so the caller gets finished paths.
    EXPECT_EQ(file.config.apps[2].path, L"C:\\Users\\Bo\\three.exe");
    EXPECT_EQ(file.config.presets_version, kPresetsVersion);
    EXPECT_FALSE(file.config.rules.empty());
}

TEST(SettingsImportTest, AProfileThatCannotBeReadRefusesPathsInsideIt) {
    ImportedFile file;
    std::wstring error;
    // With an empty folder put in, the path would shrink to "\x.exe" and name a place outside any
    // profile, so the whole file is refused.
    EXPECT_FALSE(ReadImportedSettings(ConfigWithApp("%BM_USERPROFILE%\\\\x.exe"), L"", 5, file, error));
    EXPECT_EQ(error, L"Your profile folder cannot be read, so a path inside it cannot be imported: "
                     L"%BM_USERPROFILE%\\x.exe");
    // The missing profile matters only to a file that uses the placeholder.
    EXPECT_TRUE(ReadImportedSettings(ConfigWithApp("C:\\\\x.exe"), L"", 5, file, error));
}

// Asks for a refusal with some message and does not fix which check gives it, so the limits can
// move without breaking this test. The text with a NUL byte is built with its length of 7, because
// without it the string would end at the NUL.
TEST(SettingsImportTest, HostileShapesGetAMessage) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"5 MiB of nesting", std::string(5 * 1024 * 1024, '[')},
        {"a million and one values", [] {
             std::string s = "{\"apps\":[0";
             // Together with the 0 already in the list this makes 1000001 values.
             for (int i = 0; i < 1000000; ++i) s += ",0";
             return s + "]}";
         }()},
        {"a huge list of empty entries", [] {
             std::string s = "{\"apps\":[";
             // The first entry goes without a comma, so the list is well-formed JSON and has to be
             // refused for what it holds.
             for (int i = 0; i < 200000; ++i) s += i ? ",{}" : "{}";
             return s + "]}";
         }()},
        {"NUL bytes", std::string("{\"a\":\0}", 7)},
        {"a string that never ends", "{\"version\":\"" + std::string(1024 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        ImportedFile file;
        std::wstring error;
        EXPECT_FALSE(ReadImportedSettings(c.bytes, kProfile, 5, file, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(SettingsImportTest, MessagesInTheLanguageOfTheWindow) {
    // The reader's own sentences and the address and port parsers' prefixes
    // are translated; the detail after them stays. In English nothing changes.
    const wchar_t* messages[] = {L"The file is not valid JSON: unexpected character",
                                 L"Unsupported export format version.",
                                 L"A path continues the profile folder placeholder without a backslash: %BM_USERPROFILE%x",
                                 L"invalid port or port range: 70000", L"configuration is not a JSON object"};
    // Needs the language to be English on entry, which is why each test that changes it has to set
    // it back.
    for (const wchar_t* m : messages) EXPECT_EQ(TranslateImportError(m), m);
    CurrentLanguage = FindLanguage(L"de");
    // Only the sentence before the detail is looked up; "unexpected character" is carried over as
    // it stands.
    EXPECT_EQ(TranslateImportError(L"The file is not valid JSON: unexpected character"),
              L"Die Datei ist kein gültiges JSON: unexpected character");
    EXPECT_EQ(TranslateImportError(L"invalid port or port range: 70000"), L"ungültiger Port oder Portbereich: 70000");
    EXPECT_EQ(TranslateImportError(L"A path continues the profile folder placeholder without a backslash: %x"),
              L"Ein Pfad setzt den Platzhalter des Profilordners ohne umgekehrten Schrägstrich fort: %x");
    // A message no table knows stays English.
    EXPECT_EQ(TranslateImportError(L"configuration is not a JSON object"), L"configuration is not a JSON object");
    // A plain TEST has no TearDown to do this. The checks above are EXPECT and not ASSERT, so this
    // line is reached even when one of them fails.
    CurrentLanguage = 0;
}

// Adds nothing to MachineTest; it gives the tests that need files a simulated machine and a group
// name of their own.
class ImportFileTest : public winsim::MachineTest {};

TEST_F(ImportFileTest, TheSizeLimitIsFiveMegabytesExactly) {
    // Five megabytes exactly are read; one byte more is refused unread.
    std::string big(kMaxImportFileSize, ' ');
    PutFile(L"C:\\In\\exact.json", big);
    PutFile(L"C:\\In\\over.json", big + " ");
    std::string bytes;
    int64_t time = 0;
    DWORD lastError = 0;
    EXPECT_EQ(LoadImportFile(L"C:\\In\\exact.json", bytes, time, lastError), ImportLoad::Ok);
    EXPECT_EQ(bytes.size(), kMaxImportFileSize);
    EXPECT_NE(time, 0);
    // Set again so that the refusal can be seen to leave the caller's bytes alone.
    bytes = "kept";
    EXPECT_EQ(LoadImportFile(L"C:\\In\\over.json", bytes, time, lastError), ImportLoad::TooLarge);
    EXPECT_EQ(bytes, "kept");
}

TEST_F(ImportFileTest, MissingEmptyAndFolderPaths) {
    std::string bytes = "kept";
    int64_t time = 0;
    DWORD lastError = 0;
    PutFile(L"C:\\In\\empty.json", "");
    EXPECT_EQ(LoadImportFile(L"C:\\In\\missing.json", bytes, time, lastError), ImportLoad::CannotRead);
    EXPECT_EQ(lastError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(bytes, "kept");

    // An empty file loads without an error; it is refused later, when ReadImportedSettings finds
    // no JSON in it.
    EXPECT_EQ(LoadImportFile(L"C:\\In\\empty.json", bytes, time, lastError), ImportLoad::Ok);
    EXPECT_EQ(bytes, "");

    // A folder has attributes but no bytes to read.
    EXPECT_EQ(LoadImportFile(L"C:\\In", bytes, time, lastError), ImportLoad::CannotRead);
    // Asks for some error code and not for a particular one.
    EXPECT_NE(lastError, 0u);
}

TEST_F(ImportFileTest, TheReaderRefusesSixtyFourMebibytes) {
    // The file has to exist first, since truncate changes the length of a file but does not create
    // one.
    PutFile(L"C:\\In\\huge.bin", "");
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\In\\huge.bin", host));
    // Sets the length without writing the data. A file of exactly kMaxImportReadSize is already
    // refused, whereas LoadImportFile still accepts exactly kMaxImportFileSize.
    ASSERT_EQ(truncate(host.c_str(), static_cast<off_t>(kMaxImportReadSize)), 0);
    std::string bytes = "kept";
    EXPECT_FALSE(ReadImportFile(L"C:\\In\\huge.bin", bytes));
    // Read straight after the call, before another call can replace the thread's last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(bytes, "kept");
}

}  // namespace
