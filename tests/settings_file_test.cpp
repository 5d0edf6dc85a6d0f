// Settings files against the real BrackmoorSvc on one machine: a backup the
// service wrote is read as a configuration and put back in place, and an
// export made by one user is merged by another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "tests/support/svc_fixture.h"
#include "ui/dialogs/settings_file.h"

namespace {

class SettingsFileProgramTest : public ServiceProgramTest {
protected:
    void Install() {
        ASSERT_EQ(Run({"--install"}).exitCode, 0);
        TestPipeClient probe;
        ASSERT_TRUE(probe.Open(L"\\\\.\\pipe\\Brackmoor", 60)) << ServiceLogText();
    }
    static Json Ask(const std::string& request) {
        TestPipeClient client;
        Json reply;
        EXPECT_TRUE(client.Open(L"\\\\.\\pipe\\Brackmoor", 30));
        EXPECT_TRUE(Json::Parse(client.Ask(request), reply)) << request;
        return reply;
    }
    static Json SetConfig(const Config& config) {
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(config);
        return Ask(request.Dump());
    }
    static Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(ConfigFromJson(Ask(R"({"cmd":"get_config"})").Get("config"), config, &error)) << ToUtf8(error);
        return config;
    }
    // The backups folder's files, oldest first.
    std::vector<std::wstring> Backups() {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW((DataDir() + L"\\backups\\config-*.json").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do names.push_back(DataDir() + L"\\backups\\" + data.cFileName);
        while (FindNextFileW(find, &data));
        FindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SettingsFileProgramTest, ABackupTheServiceWroteIsRestored) {
    PutFile(L"C:\\Tools\\tool.exe", "program");
    PutFile(L"C:\\Tools\\for-an-hour.exe", "program");
    Install();
    Config first = ServiceConfig();
    AppEntry tool;
    tool.path = L"C:\\Tools\\tool.exe";
    first.apps.push_back(tool);
    AppEntry hour;
    hour.path = L"C:\\Tools\\for-an-hour.exe";
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    hour.expires = static_cast<int64_t>(winsim::FileTimeValue(now)) + 36000000000;
    first.apps.push_back(hour);
    first.boot_time_filter = false;
    ASSERT_TRUE(SetConfig(first).Get("ok").AsBool());

    // The next change backs the first one up (one backup per second at most).
    winsim::AdvanceClock(2000);
    Config second = ServiceConfig();
    second.apps.clear();
    second.boot_time_filter = true;
    ASSERT_TRUE(SetConfig(second).Get("ok").AsBool());
    const std::vector<std::wstring> backups = Backups();
    ASSERT_FALSE(backups.empty());

    std::string bytes;
    int64_t fileTime = 0;
    DWORD lastError = 0;
    ASSERT_EQ(LoadImportFile(backups.back(), bytes, fileTime, lastError), ImportLoad::Ok) << lastError;
    ImportedFile backup;
    std::wstring error;
    ASSERT_TRUE(ReadImportedSettings(bytes, L"C:\\Users\\Administrator", fileTime, backup, error)) << ToUtf8(error);
    EXPECT_FALSE(backup.isExport);
    EXPECT_EQ(backup.created, fileTime);
    // The hour's permission is not brought back.
    ASSERT_EQ(backup.config.apps.size(), 1u);
    EXPECT_EQ(backup.config.apps[0].path, L"C:\\Tools\\tool.exe");
    EXPECT_FALSE(backup.config.boot_time_filter);

    // Put in place, it is what the service then holds, protection on.
    backup.config.enabled = false;
    const Config restored = PrepareImportedConfig(ServiceConfig(), backup.config);
    ASSERT_TRUE(SetConfig(restored).Get("ok").AsBool());
    const Config now_held = ServiceConfig();
    EXPECT_EQ(now_held, restored);
    EXPECT_TRUE(now_held.enabled);
    EXPECT_FALSE(Blocked(L"C:\\Tools\\tool.exe"));
    EXPECT_TRUE(Blocked(L"C:\\Tools\\for-an-hour.exe"));
}

}  // namespace
