#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ShortcutsTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }
    // Loads the link through the shell's interfaces; the HRESULT of the load.
    HRESULT Load(const std::wstring& link, std::wstring* path, DWORD flags = 0, int size = 520) {
        IShellLinkW* shellLink = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&shellLink));
        if (FAILED(hr)) return hr;
        IPersistFile* file = nullptr;
        hr = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(hr)) {
            hr = file->Load(link.c_str(), STGM_READ);
            if (SUCCEEDED(hr) && path) {
                std::wstring buffer(static_cast<size_t>(size), L'\0');
                WIN32_FIND_DATAW find;
                EXPECT_TRUE(SUCCEEDED(shellLink->GetPath(buffer.data(), size, &find, flags)));
                *path = buffer.c_str();
            }
            file->Release();
        }
        shellLink->Release();
        return hr;
    }
};

TEST_F(ShortcutsTest, TargetsRawExpandedAndCut) {
    winsim::shell::Shortcut s;
    s.target = L"%ProgramFiles%\\Vendor\\app.exe";
    s.arguments = L"--start";
    s.description = L"Vendor's app";
    std::string error;
    const std::wstring link = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Vendor\\App.lnk";
    ASSERT_TRUE(winsim::shell::WriteShortcut(link, s, &error)) << error;

    std::wstring path;
    ASSERT_EQ(Load(link, &path, SLGP_RAWPATH), S_OK);
    EXPECT_EQ(path, L"%ProgramFiles%\\Vendor\\app.exe");
    ASSERT_EQ(Load(link, &path), S_OK);
    EXPECT_EQ(path, L"C:\\Program Files\\Vendor\\app.exe");
    ASSERT_EQ(Load(link, &path, SLGP_RAWPATH, 6), S_OK);
    EXPECT_EQ(path, L"%Prog");

    winsim::shell::Shortcut back;
    ASSERT_TRUE(winsim::shell::ReadShortcut(link, back, &error)) << error;
    EXPECT_EQ(back.target, s.target);
    EXPECT_EQ(back.arguments, L"--start");
    EXPECT_EQ(back.description, L"Vendor's app");
}

TEST_F(ShortcutsTest, FilesThatAreNoShortcuts) {
    PutFile(L"C:\\Links\\text.lnk", "just text\r\nTarget=C:\\a.exe\r\n");
    PutFile(L"C:\\Links\\empty.lnk", "");
    PutFile(L"C:\\Links\\untargeted.lnk", "WINSIM-SHELL-LINK 1\r\nDescription=x\r\n");
    PutFile(L"C:\\Links\\big.lnk", "WINSIM-SHELL-LINK 1\nTarget=C:\\a.exe\n" + std::string(70000, 'x'));
    PutFile(L"C:\\Links\\lf.lnk", "WINSIM-SHELL-LINK 1\nTarget=C:\\a.exe\nUnknown=1\n");
    for (const wchar_t* bad : {L"C:\\Links\\text.lnk", L"C:\\Links\\empty.lnk", L"C:\\Links\\untargeted.lnk",
                               L"C:\\Links\\big.lnk"})
        EXPECT_TRUE(FAILED(Load(bad, nullptr))) << winsim::Narrow(bad);
    EXPECT_EQ(Load(L"C:\\Links\\missing.lnk", nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::wstring path;
    EXPECT_EQ(Load(L"C:\\Links\\lf.lnk", &path), S_OK);
    EXPECT_EQ(path, L"C:\\a.exe");

    std::string error;
    winsim::shell::Shortcut none, injected;
    injected.target = L"C:\\a.exe\nTarget=C:\\b.exe";
    EXPECT_FALSE(winsim::shell::WriteShortcut(L"C:\\Links\\x.lnk", none, &error));
    EXPECT_FALSE(winsim::shell::WriteShortcut(L"C:\\Links\\x.lnk", injected, &error));

    // Without COM on the thread the class cannot be made.
    CoUninitialize();
    IShellLinkW* link = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              CO_E_NOTINITIALIZED);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
}

TEST_F(ShortcutsTest, InstalledProgramWithEverythingASetupLeaves) {
    winsim::shell::ProgramInstall p;
    p.path = L"C:\\Program Files (x86)\\Vendor\\tool.exe";
    p.signer = L"Vendor Ltd";
    p.withVersion = true;
    p.version.translations.emplace_back(0x0409, 0x04B0);
    p.version.strings.push_back({0x0409, 0x04B0, L"FileDescription", L"Vendor Tool"});
    p.iconPng = winsim::shell::BadgeIconPng(0x27AE60, L"tool");
    p.appPathsName = L"tool.exe";
    p.view = winsim::shell::AppPathsView::Machine32;
    p.quoteAppPath = true;
    p.shortcuts = {L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Vendor\\Tool.lnk"};
    std::string error;
    ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;

    wchar_t value[512] = {};
    DWORD size = sizeof(value);
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe";
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, value,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), L"\"C:\\Program Files (x86)\\Vendor\\tool.exe\"");
    size = sizeof(value);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value,
                           &size),
              ERROR_FILE_NOT_FOUND);

    std::wstring target;
    ASSERT_EQ(Load(p.shortcuts[0], &target), S_OK);
    EXPECT_EQ(target, p.path);
    DWORD handle = 0;
    EXPECT_GT(GetFileVersionInfoSizeW(p.path.c_str(), &handle), 0u);
    SHFILEINFOW info{};
    ASSERT_NE(SHGetFileInfoW(p.path.c_str(), 0, &info, sizeof(info), SHGFI_SYSICONINDEX), 0u);
    EXPECT_GT(info.iIcon, 2);

    p.path = L"relative\\tool.exe";
    EXPECT_FALSE(winsim::shell::InstallProgram(p, &error));
}

}  // namespace
