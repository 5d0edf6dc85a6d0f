#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "shared/config.h"
#include "shared/text.h"

namespace {

const wchar_t* const kPath = L"C:\\ProgramData\\Brackmoor\\config.json";

std::string ReadGolden(const char* name) {
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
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

}  // namespace
