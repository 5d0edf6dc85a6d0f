#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ShellTest : public winsim::MachineTest {
protected:
    HRESULT Folder(const KNOWNFOLDERID& id, std::wstring& path, DWORD flags = 0, HANDLE token = nullptr) {
        PWSTR out = reinterpret_cast<PWSTR>(1);
        HRESULT hr = SHGetKnownFolderPath(id, flags, token, &out);
        if (SUCCEEDED(hr)) path = out;
        else EXPECT_EQ(out, nullptr);
        CoTaskMemFree(out);
        return hr;
    }
};

TEST_F(ShellTest, KnownFoldersOfTheAccount) {
    struct Case {
        winsim::Identity identity;
        const KNOWNFOLDERID* id;
        std::wstring path;
    } cases[] = {
        {winsim::SystemIdentity(), &FOLDERID_ProgramData, L"C:\\ProgramData"},
        {winsim::SystemIdentity(), &FOLDERID_ProgramFiles, L"C:\\Program Files"},
        {winsim::SystemIdentity(), &FOLDERID_Windows, L"C:\\Windows"},
        {winsim::SystemIdentity(), &FOLDERID_System, L"C:\\Windows\\system32"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_LocalAppData, L"C:\\Users\\alice\\AppData\\Local"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_RoamingAppData, L"C:\\Users\\alice\\AppData\\Roaming"},
        {winsim::UserIdentity(L"bob"), &FOLDERID_Desktop, L"C:\\Users\\bob\\Desktop"},
        {winsim::AdminIdentity(), &FOLDERID_Desktop, L"C:\\Users\\Administrator\\Desktop"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_Profile, L"C:\\Users\\alice"},
        {winsim::AdminIdentity(), &FOLDERID_Profile, L"C:\\Users\\Administrator"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_ProgramFilesX64, L"C:\\Program Files"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_ProgramFilesX86, L"C:\\Program Files (x86)"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_CommonPrograms,
         L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
        {winsim::UserIdentity(L"alice"), &FOLDERID_Programs,
         L"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
        {winsim::UserIdentity(L"bob"), &FOLDERID_Programs,
         L"C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    };
    for (const auto& c : cases) {
        winsim::SetIdentityForTesting(&c.identity);
        std::wstring path;
        EXPECT_EQ(Folder(*c.id, path), S_OK) << c.path;
        EXPECT_EQ(path, c.path);
    }
}

TEST_F(ShellTest, MissingFoldersUnknownIdsAndTokens) {
    winsim::Identity system = winsim::SystemIdentity();
    winsim::SetIdentityForTesting(&system);
    std::wstring path;
    // LocalSystem's profile has no Desktop on a fresh machine.
    EXPECT_EQ(Folder(FOLDERID_Desktop, path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Folder(FOLDERID_Desktop, path, KF_FLAG_DONT_VERIFY), S_OK);
    EXPECT_EQ(path, L"C:\\Windows\\system32\\config\\systemprofile\\Desktop");
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Folder(FOLDERID_Desktop, path, KF_FLAG_CREATE), S_OK);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_DIRECTORY);

    const KNOWNFOLDERID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(Folder(unknown, path), E_INVALIDARG);
    EXPECT_EQ(Folder(FOLDERID_ProgramData, path, 0, reinterpret_cast<HANDLE>(0x40)), E_INVALIDARG);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, nullptr), E_INVALIDARG);
}

}  // namespace

namespace {

class ShellFolders : public winsim::MachineTest {};

TEST_F(ShellFolders, CreatesTheWholeChain) {
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Users\\alice\\AppData\\Local\\Brackmoor\\LanChat", nullptr),
              ERROR_SUCCESS);
    DWORD a = GetFileAttributesW(L"C:\\Users\\alice\\AppData\\Local\\Brackmoor\\LanChat");
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Users\\alice\\AppData\\Local\\Brackmoor\\LanChat\\", nullptr),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative\\folder", nullptr), ERROR_BAD_PATHNAME);
    PutFile(L"C:\\Data\\file.txt", "x");
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Data\\file.txt", nullptr), ERROR_FILE_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Data\\file.txt\\below", nullptr), ERROR_PATH_NOT_FOUND);
}

}  // namespace
