#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "shared/config.h"
#include "shared/text.h"

namespace {

const wchar_t* const kPath = L"C:\\ProgramData\\Brackmoor\\config.json";

std::string ReadGolden(const char* name) {
    // Not __FILE__: a compiler cache may have made it relative to the build.
    std::filesystem::path here = std::filesystem::path(BM_SOURCE_DIR) / "shared" / "tests";
    std::ifstream in(here / "data" / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Config Sentinel() {
    Config c;
    c.log_allowed = true;
    c.log_allowed_apps = {L"C:\\kept.exe"};
    return c;
}

class ConfigFile : public winsim::MachineTest {
protected:
    void SetUp() override {
        winsim::MachineTest::SetUp();
        PutFile(L"C:\\ProgramData\\Brackmoor\\placeholder", "");
    }
};

TEST_F(ConfigFile, DefaultConfigurationIsSavedExactlyAsTheGoldenFile) {
    const std::string golden = ReadGolden("default_config.json");
    ASSERT_FALSE(golden.empty());
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(kPath, Config(), error)) << winsim::Narrow(error);
    const std::string saved = ReadHostFile(kPath);
    EXPECT_EQ(saved, golden);
    ASSERT_GE(saved.size(), 3u);
    EXPECT_EQ(saved.substr(saved.size() - 3), std::string("\n}\n"));  // one line feed after the brace
    std::string tmp;
    ASSERT_TRUE(winsim::HostPathOf(std::wstring(kPath) + L".tmp", tmp));
    EXPECT_FALSE(std::filesystem::exists(tmp));

    // Loading the golden file and saving it again changes nothing.
    PutFile(kPath, golden);
    Config loaded = Sentinel();
    ASSERT_TRUE(LoadConfigFile(kPath, loaded, error)) << winsim::Narrow(error);
    EXPECT_EQ(loaded, Config());
    ASSERT_TRUE(SaveConfigFile(kPath, loaded, error)) << winsim::Narrow(error);
    EXPECT_EQ(ReadHostFile(kPath), golden);
}

TEST_F(ConfigFile, ByteOrderMarkIsSkipped) {
    const std::string golden = ReadGolden("default_config.json");
    PutFile(kPath, "\xEF\xBB\xBF" + golden);
    Config loaded = Sentinel();
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(kPath, loaded, error)) << winsim::Narrow(error);
    EXPECT_EQ(loaded, Config());
}

TEST_F(ConfigFile, UnreadableOrDamagedFilesAreRefusedWhole) {
    const std::string golden = ReadGolden("default_config.json");
    const std::wstring path = kPath;
    struct Case {
        std::string content;
        std::wstring message;
    };
    const Case cases[] = {
        {"", L"invalid JSON in " + path + L": unexpected end of input"},
        {"\xEF\xBB\xBF", L"invalid JSON in " + path + L": unexpected end of input"},
        // A file cut short after the third rule, and one cut inside a text.
        {golden.substr(0, golden.find("    {\n      \"name\": \"NTP")),
         L"invalid JSON in " + path + L": unexpected end of input"},
        {golden.substr(0, golden.find("NTP")), L"invalid JSON in " + path + L": unterminated string"},
        {golden + "x", L"invalid JSON in " + path + L": trailing characters"},
        // Valid JSON whose second rule is broken: nothing of the first is taken.
        {R"({"enabled":false,"rules":[{"name":"ok","action":"allow"},{"name":"bad","action":"allow","protocol":300}]})",
         L"rule 'bad': invalid protocol number"},
    };
    const Config before = Sentinel();
    for (const Case& c : cases) {
        PutFile(kPath, c.content);
        Config target = before;
        std::wstring error;
        EXPECT_FALSE(LoadConfigFile(kPath, target, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(target, before);
    }
}

TEST_F(ConfigFile, MissingAndOversizedFilesCannotBeRead) {
    const std::wstring missing = L"C:\\ProgramData\\Brackmoor\\none.json";
    Config target = Sentinel();
    std::wstring error;
    EXPECT_FALSE(LoadConfigFile(missing, target, error));
    EXPECT_EQ(error, L"cannot read " + missing + L": " + ErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(target, Sentinel());

    // 64 MiB exactly is already too much; the file is sparse, so this is cheap.
    PutFile(kPath, "{}");
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(kPath, host));
    std::filesystem::resize_file(host, kMaxConfigFileSize);
    EXPECT_FALSE(LoadConfigFile(kPath, target, error));
    EXPECT_EQ(error, L"cannot read " + std::wstring(kPath) + L": the file is 64 MiB or larger");
    EXPECT_EQ(target, Sentinel());
}

TEST_F(ConfigFile, SavingIntoAMissingFolderFailsWithTheWriteMessage) {
    const std::wstring path = L"C:\\NoSuchFolder\\config.json";
    std::wstring error;
    EXPECT_FALSE(SaveConfigFile(path, Config(), error));
    EXPECT_EQ(error.rfind(L"cannot create " + path + L".tmp: ", 0), 0u) << winsim::Narrow(error);
}

// The file's text is written straight from the configuration; it must stay
// byte for byte the dump of the configuration's Json, for every member and
// every kind of text, or files written before and after differ.
TEST_F(ConfigFile, TheFileTextIsTheDumpOfTheConfigurationsJson) {
    auto dumped = [](const Config& c) { return ConfigToJson(c).Dump(true) + "\n"; };
    std::vector<Config> cases;
    cases.emplace_back();  // the defaults: predefined rules, one blocklist
    {
        Config c;
        c.rules.clear();
        c.blocklists.clear();
        c.enabled = false;
        c.presets_version = -7;  // written as the number it is
        cases.push_back(c);
    }
    {
        Config c = Sentinel();
        c.log_allowed_apps.push_back(L"service:Dnscache");
        c.custom_blocklist = L"10.0.0.0/8, 2001:db8::/32";
        AppEntry plain;
        plain.path = L"C:\\Tools\\\"quoted\"\tname\u00e9\U0001F600.exe";
        plain.signer = L"Contoso, Ltd.";
        plain.product = L"tool|tool.exe";
        plain.added = 133000000000000000;
        c.apps.push_back(plain);
        AppEntry timed;
        timed.path = L"%ProgramFiles%\\*\\a?.exe";
        timed.action = false;
        timed.inbound = true;
        timed.expires = INT64_MAX;
        timed.until_reboot = true;
        timed.trust_updates = true;
        timed.sha256 = {std::wstring(64, L'a'), std::wstring(64, L'0')};
        timed.added = INT64_MIN;
        c.apps.push_back(timed);
        AppEntry odd;
        odd.path = std::wstring(1, L'\xD800') + L"\x01\x1f\x7f";
        odd.sha256 = {L""};
        c.apps.push_back(odd);
        Rule user;
        user.name = L"Rule with a user";
        user.action = false;
        user.direction = kDirectionBoth;
        user.protocol = 58;
        user.remote = L"$dns";
        user.remote_ports = L"1-2";
        user.local_ports = L"3";
        user.app = L"C:\\a.exe";
        user.user = L"S-1-5-21-1-2-3-1001";
        c.rules.push_back(user);
        Rule in;
        in.direction = kDirectionIn;
        c.rules.push_back(in);
        ModuleEntry m;
        m.id = L"lan-messages";
        m.enabled = true;
        m.version = L"1.0";
        m.grant = L"g";
        m.approved = 5;
        c.modules.push_back(m);
        c.modules.push_back(ModuleEntry{});
        cases.push_back(c);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string text = "left over";
        std::wstring error;
        ASSERT_TRUE(ConfigFileText(cases[i], text, &error)) << i << " " << winsim::Narrow(error);
        EXPECT_EQ(text, dumped(cases[i])) << "case " << i;
        ASSERT_TRUE(SaveConfigFile(kPath, cases[i], error)) << winsim::Narrow(error);
        EXPECT_EQ(ReadHostFile(kPath), dumped(cases[i])) << "case " << i;
    }
}

// The file a configuration is saved as can be much larger than what was sent
// (every member written, invalid UTF-8 re-encoded); one the reader would refuse
// must be refused before it is applied or written, or the next start loses it.
TEST_F(ConfigFile, AConfigurationThatCouldNotBeReadBackIsNeitherAcceptedNorWritten) {
    Config good = Sentinel();
    good.apps.emplace_back().path = L"C:\\kept.exe";
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(kPath, good, error)) << winsim::Narrow(error);
    const std::string onDisk = ReadHostFile(kPath);

    // 124,999 applications sent as bare paths are well within the reader's
    // limits; written out, each takes eight values.
    std::string sent = R"({"apps":[)";
    for (int i = 0; i < 124999; ++i) sent += std::string(i ? "," : "") + R"({"path":"C:\\a.exe"})";
    sent += "]}";
    Json json;
    ASSERT_TRUE(Json::Parse(sent, json, nullptr));
    Config target = Sentinel();
    const std::wstring tooManyValues =
        L"configuration too large: it would be saved as 1000008 JSON values, more than the 1000000 that can be read back";
    EXPECT_FALSE(ConfigFromJson(json, target, &error));
    EXPECT_EQ(error, tooManyValues);
    EXPECT_EQ(target, Sentinel());

    Config many;
    AppEntry app;
    app.path = L"C:\\a.exe";
    many.apps.assign(124999, app);
    many.rules.clear();
    many.blocklists.clear();
    EXPECT_FALSE(ConfigFitsFile(many, &error));
    EXPECT_EQ(error, tooManyValues);
    EXPECT_FALSE(SaveConfigFile(kPath, many, error));
    EXPECT_EQ(error, tooManyValues);
    EXPECT_EQ(ReadHostFile(kPath), onDisk);

    // One fewer makes exactly the reader's limit: written and read back.
    many.apps.pop_back();
    ASSERT_TRUE(SaveConfigFile(kPath, many, error)) << winsim::Narrow(error);
    ASSERT_TRUE(LoadConfigFile(kPath, target, error)) << winsim::Narrow(error);
    EXPECT_EQ(target.apps.size(), 124998u);
    ASSERT_TRUE(SaveConfigFile(kPath, good, error));

    // A signer of 0xFF bytes reads as U+FFFD each, three bytes in the file.
    Config huge = good;
    huge.apps[0].signer.assign(22400000, L'\xFFFD');
    EXPECT_FALSE(SaveConfigFile(kPath, huge, error));
    EXPECT_EQ(error.rfind(L"configuration too large: its file would be ", 0), 0u) << winsim::Narrow(error);
    EXPECT_NE(error.find(L" bytes, and one of 64 MiB or more cannot be read back"), std::wstring::npos);
    EXPECT_EQ(ReadHostFile(kPath), onDisk);
    EXPECT_EQ(GetFileAttributesW((std::wstring(kPath) + L".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
