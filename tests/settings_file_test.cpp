// Settings files through the user interface's controller beside the real
// BrackmoorSvc: a backup the service wrote is chosen in the restore's file
// dialog, shown for a replace, and put back in place with protection on and
// without the temporary permission it held; an export of the service's
// configuration reads back as that configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/dialogs/import_dialog.h"
#include "ui/dialogs/settings_file.h"

namespace {

class SettingsFileProgramTest : public UiAppTest {
protected:
    void TearDown() override {
        winsim::shell::SetFileDialogScript(nullptr);
        app_.reset();
        UiAppTest::TearDown();
    }
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(ConfigFromJson(Ask(R"({"cmd":"get_config"})").Get("config"), config, &error)) << ToUtf8(error);
        return config;
    }
    bool Apply(const Config& config) {
        bool done = false, ok = false;
        if (!app_->ApplyConfig(config, L"", [&](bool result) {
                done = true;
                ok = result;
            }))
            return false;
        return Until([&] { return done; }) && ok;
    }
    // The backups folder's files, oldest first.
    static std::vector<std::wstring> Backups() {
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
    static void Answer(const std::wstring& path) {
        winsim::shell::SetFileDialogScript([path](const winsim::shell::FileDialogShown&) {
            winsim::shell::FileDialogAnswer a;
            a.kind = winsim::shell::FileDialogAnswer::Choose;
            a.path = path;
            return a;
        });
    }
    bool DialogOpen() {
        ImportDialogView v;
        return ViewImportDialog(*app_, v);
    }
    ImportDialogView Dialog() {
        ImportDialogView v;
        EXPECT_TRUE(ViewImportDialog(*app_, v));
        return v;
    }
};

TEST_F(SettingsFileProgramTest, ABackupTheServiceWroteIsRestoredThroughTheProgram) {
    PutFile(L"C:\\Tools\\tool.exe", "program");
    PutFile(L"C:\\Tools\\for-an-hour.exe", "program");
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());

    Config first = app_->view.config;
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
    ASSERT_TRUE(Apply(first));
    EXPECT_FALSE(Blocked(L"C:\\Tools\\for-an-hour.exe"));

    // The next change backs the first one up (the name holds the second).
    winsim::AdvanceClock(2000);
    Config second = app_->view.config;
    second.apps.clear();
    second.boot_time_filter = true;
    ASSERT_TRUE(Apply(second));
    const std::vector<std::wstring> backups = Backups();
    ASSERT_FALSE(backups.empty());
    EXPECT_TRUE(Blocked(L"C:\\Tools\\tool.exe"));

    Answer(backups.back());
    app_->RestoreFromBackup();
    ASSERT_TRUE(Until([&] { return DialogOpen(); })) << ToUtf8(app_->view.bannerText);
    ImportDialogView v = Dialog();
    EXPECT_EQ(v.title, L"Restore from backup");
    EXPECT_EQ(v.choice, 1);
    EXPECT_EQ(v.rows, (std::vector<std::wstring>{L"C:\\Tools\\tool.exe"}));
    ASSERT_FALSE(v.changes.empty());
    EXPECT_EQ(v.changes[0].text, L"Boot-time protection: off");

    winsim::AdvanceClock(1100);
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    Until([] { return true; });
    v = Dialog();
    winsim::SendClick(app_->hwnd, static_cast<int>(v.importButton.x + v.importButton.w / 2),
                      static_cast<int>(v.importButton.y + v.importButton.h / 2));
    ASSERT_TRUE(Until([&] { return !DialogOpen(); }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(app_->view.bannerTitle, L"Settings imported: the configuration was replaced.");

    const Config held = ServiceConfig();
    EXPECT_TRUE(held.enabled);
    EXPECT_FALSE(held.boot_time_filter);
    ASSERT_EQ(held.apps.size(), 1u);
    EXPECT_EQ(held.apps[0].path, L"C:\\Tools\\tool.exe");
    EXPECT_FALSE(Blocked(L"C:\\Tools\\tool.exe"));
    EXPECT_TRUE(Blocked(L"C:\\Tools\\for-an-hour.exe"));
}

TEST_F(SettingsFileProgramTest, AnExportOfTheServicesConfigurationReadsBackAsIt) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    PutFile(L"C:\\Users\\Administrator\\ntuser.dat", "");
    PutFile(L"C:\\Exports\\keep.txt", "");
    Answer(L"C:\\Exports\\settings.json");
    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_EQ(app_->view.bannerTitle, L"Settings exported.");
    ImportedFile file;
    std::wstring error;
    ASSERT_TRUE(ReadImportedSettings(ReadHostFile(L"C:\\Exports\\settings.json"), L"C:\\Users\\Administrator", 1, file,
                                     error))
        << ToUtf8(error);
    EXPECT_TRUE(file.isExport);
    EXPECT_EQ(file.config, ServiceConfig());
}

}  // namespace
