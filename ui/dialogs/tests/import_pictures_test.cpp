// Pictures of the import dialog as a person sees it: a merge and a replace
// that let programs and allow rules through, light and dark, and a backup
// in a low window.
#include <gtest/gtest.h>

#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/import_dialog.h"
#include "ui/dialogs/settings_file.h"

namespace {

AppEntry Entry(const std::wstring& path, bool allow, const std::wstring& signer = L"") {
    AppEntry a;
    a.path = path;
    a.action = allow;
    a.signer = signer;
    return a;
}

Rule AllowRule(const std::wstring& name, int protocol, const std::wstring& ports, const std::wstring& app = L"") {
    Rule r;
    r.name = name;
    r.protocol = protocol;
    r.remote_ports = ports;
    r.app = app;
    return r;
}

class ImportPictures : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        PutFile(L"C:\\Users\\Administrator\\ntuser.dat", "");
    }

    // What the service holds, and a file from another computer that adds
    // programs, rules for every program and for one, and turns switches.
    static Config Current() {
        Config c;
        c.apps = {Entry(L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true, L"Mozilla Corporation"),
                  Entry(L"C:\\Tools\\sync.exe", false), Entry(L"C:\\Games\\old-game.exe", true)};
        return c;
    }
    static Config File() {
        Config c;
        c.boot_time_filter = false;
        c.blocklists.clear();
        c.apps = {Entry(L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true, L"Mozilla Corporation"),
                  Entry(L"C:\\Tools\\sync.exe", true),
                  Entry(L"C:\\Users\\Administrator\\AppData\\Local\\Remote\\remote-helper.exe", true),
                  Entry(L"service:Dnscache", true),
                  Entry(L"C:\\Program Files\\Editor\\editor.exe", true, L"Editor Software Ltd")};
        c.rules.push_back(AllowRule(L"Any program to port 8080", 6, L"8080"));
        c.rules.push_back(AllowRule(L"Remote helper", 17, L"3478-3481",
                                    L"C:\\Users\\Administrator\\AppData\\Local\\Remote\\remote-helper.exe"));
        ModuleEntry lan;
        lan.id = L"lan-messages";
        lan.enabled = true;
        lan.grant = L"g";
        c.modules = {lan};
        return c;
    }

    void Show(const wchar_t* theme, bool backup, UINT height = 0) {
        PutString(L"Theme", theme);
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", ConfigReply(Current()));
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        if (height) {
            RECT r;
            GetWindowRect(app_->hwnd, &r);
            SetWindowPos(app_->hwnd, nullptr, 0, 0, r.right - r.left, static_cast<int>(height),
                         SWP_NOMOVE | SWP_NOZORDER);
            Pump();
        }
        PutFile(L"C:\\In\\keep.txt", "");
        const std::wstring path = backup ? L"C:\\In\\config-20250307-120000.json" : L"C:\\In\\Brackmoor-settings-2025-03-07.json";
        if (backup) {
            std::wstring error;
            ASSERT_TRUE(SaveConfigFile(path, File(), error));
        } else {
            PutFile(path, MakeExportText(File(), L"C:\\Users\\Administrator", 133858224000000000));
        }
        app_->ImportFile(path, backup);
        ASSERT_TRUE(Until([&] {
            ImportDialogView v;
            return ViewImportDialog(*app_, v);
        }));
    }
    // Past the opening and the arming.
    void Settled() {
        Advance(1200);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
};

TEST_F(ImportPictures, MergeAndReplaceThatAddAllowRules) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        SCOPED_TRACE(theme);
        const std::string t = theme == std::wstring(L"light") ? "light" : "dark";
        Show(theme, false);
        Settled();
        ImportDialogView v;
        ASSERT_TRUE(ViewImportDialog(*app_, v));
        EXPECT_EQ(v.rows.front(), L"rule:Any program to port 8080");
        Screenshot("import-merge-" + t);

        // The replace card, chosen by keyboard.
        winsim::SendKeyPress(app_->hwnd, VK_TAB);
        Pump();
        winsim::SendKeyPress(app_->hwnd, VK_DOWN);
        Pump();
        ASSERT_TRUE(ViewImportDialog(*app_, v));
        EXPECT_EQ(v.choice, 1);
        Settled();
        Screenshot("import-replace-" + t);
        app_.reset();
        service_.reset();
    }
}

// A file can name programs on another computer or in a device namespace:
// its preview opens none of them (a generic icon, the file name as the
// name), and asks the service about none of them, while a local program's
// icon is looked up as ever.
TEST_F(ImportPictures, NoRemoteOrDevicePathIsOpenedForThePreview) {
    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", ConfigReply(Current()));
    std::mutex m;
    std::vector<std::wstring> asked;
    service_->Answer("file_info", [&](const Json& request) {
        std::lock_guard<std::mutex> g(m);
        asked.push_back(request.Get("path").AsWString());
        return std::string(R"({"ok":true,"exists":true,"signed":true,"signer":"Contoso Ltd"})");
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(UntilMirrored());
    const std::vector<std::wstring> remote{L"\\\\203.0.113.9\\share\\tool.exe", L"//203.0.113.9/share/sync.exe",
                                           L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9\\disk.exe",
                                           L"\\\\.\\pipe\\pipe.exe", L"\\??\\UNC\\203.0.113.9\\s\\nt.exe"};
    Config file;
    file.rules.clear();
    file.apps.push_back(Entry(L"C:\\Tools\\local.exe", true));
    for (const std::wstring& path : remote) file.apps.push_back(Entry(path, true));
    file.rules = {AllowRule(L"Share", 6, L"445", remote[0])};
    PutFile(L"C:\\Tools\\local.exe", "MZ");
    PutFile(L"C:\\In\\remote.json", MakeExportText(file, L"C:\\Users\\Administrator", 133858224000000000));
    app_->ImportFile(L"C:\\In\\remote.json", false);
    ASSERT_TRUE(Until([&] {
        ImportDialogView v;
        return ViewImportDialog(*app_, v);
    }));
    Settled();
    ASSERT_TRUE(Settle());
    Settled();

    auto names = [&](const std::wstring& key) {
        for (const std::wstring& path : remote) {
            std::wstring lower = path;
            for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
            if (key.find(lower) != std::wstring::npos) return true;
        }
        return false;
    };
    bool localLooked = false;
    for (const auto& [key, entry] : app_->icons.sources) {
        EXPECT_FALSE(names(key)) << winsim::Narrow(key);
        localLooked = localLooked || key.find(L"local.exe") != std::wstring::npos;
    }
    EXPECT_TRUE(localLooked) << "the local program's icon is looked up";
    std::lock_guard<std::mutex> g(m);
    for (const std::wstring& path : asked)
        for (const std::wstring& r : remote) EXPECT_NE(path, r) << "asked the service about a remote program";
}

TEST_F(ImportPictures, AtOneAndAHalfTimesTheSize) {
    winsim::SetMonitorDpi(144);
    Show(L"dark", false);
    Settled();
    Screenshot("import-merge-dark-150");
    winsim::SetMonitorDpi(96);
}

TEST_F(ImportPictures, ABackupInALowWindow) {
    Show(L"light", true, 640);
    Settled();
    Screenshot("import-backup-low-light");
}

}  // namespace
