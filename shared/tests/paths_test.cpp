#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

class PathsTest : public winsim::MachineTest {
protected:
    bool HostExists(const std::wstring& windowsPath) {
        std::string host;
        struct stat st;
        return winsim::HostPathOf(windowsPath, host) && lstat(host.c_str(), &st) == 0;
    }
    void MakeReadOnlyFolder(const std::wstring& windowsPath) {
        std::string host;
        ASSERT_TRUE(winsim::HostPathOf(windowsPath, host));
        ASSERT_EQ(chmod(host.c_str(), 0555), 0);
    }
};

TEST_F(PathsTest, FixedFolders) {
    EXPECT_EQ(DataDir(), L"C:\\ProgramData\\Brackmoor");
    std::wstring program = ProgramPath();
    EXPECT_EQ(FileNameOf(program), L"shared_paths_test");
    EXPECT_EQ(ProgramDir() + L"\\" + FileNameOf(program), program);
    EXPECT_EQ(GetFileAttributesW(program.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(PathsTest, ExpandEnvKeepsUnknownVariables) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_APPS", L"D:\\Apps"));
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"%ProgramFiles%\\App\\a.exe", L"C:\\Program Files\\App\\a.exe"},
        {L"%SYSTEMROOT%\\system32\\svchost.exe", L"C:\\Windows\\system32\\svchost.exe"},
        {L"%NotDefined%\\a.exe", L"%NotDefined%\\a.exe"},
        {L"%bm_apps%\\*.exe", L"D:\\Apps\\*.exe"},
        {L"100%", L"100%"},
        {L"no variables", L"no variables"},
        {L"", L""},
    };
    std::unordered_map<std::wstring, size_t> lengths;
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandEnv(c.in), c.out) << c.in;
        // Worked out without expanding, as the expansion would make it.
        EXPECT_EQ(ExpandedLength(c.in, lengths), c.out.size()) << c.in;
    }
    EXPECT_EQ(ExpandedLength(L"%A%%ProgramFiles%%%B%", lengths), ExpandEnv(L"%A%%ProgramFiles%%%B%").size());
}

// A text that repeats a long variable would expand beyond what Windows
// allows: it is reported, never turned into a text of millions of characters.
TEST_F(PathsTest, AnExpansionBeyondTheLimitFailsAndKeepsTheText) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_LONG", std::wstring(32000, L'x').c_str()));
    std::wstring text;
    for (int i = 0; i < 2000; ++i) text += L"%BM_LONG%\\";
    std::wstring out;
    EXPECT_FALSE(ExpandEnvChecked(text, out));
    EXPECT_EQ(out, text);
    EXPECT_EQ(ExpandEnv(text), text);

    // What the expansion costs, worked out without it: as far as the
    // system goes before it gives up.
    std::unordered_map<std::wstring, size_t> lengths;
    EXPECT_EQ(ExpandedLength(text, lengths), 32767u);

    EXPECT_TRUE(ExpandEnvChecked(L"%BM_LONG%", out));
    EXPECT_EQ(out.size(), 32000u);
    EXPECT_EQ(ExpandedLength(L"%BM_LONG%", lengths), 32000u);
    EXPECT_TRUE(ExpandEnvChecked(L"C:\\plain.exe", out));
    EXPECT_EQ(out, L"C:\\plain.exe");
}

TEST_F(PathsTest, FileNameOf) {
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"C:\\Apps\\a.exe", L"a.exe"},
        {L"C:\\Apps\\", L""},
        {L"C:/Apps/x\\b.exe", L"b.exe"},
        {L"C:\\Apps/c.exe", L"c.exe"},
        {L"plain.exe", L"plain.exe"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNameOf(c.in), c.out) << c.in;
}

TEST_F(PathsTest, FinalPathGivesStoredCaseAndShareForm) {
    PutFile(L"C:\\Apps\\Tool\\Run.exe", "x");
    EXPECT_EQ(FinalPath(L"c:\\apps\\TOOL\\run.EXE"), L"C:\\Apps\\Tool\\Run.exe");
    EXPECT_EQ(FinalPath(L"C:\\apps\\tool"), L"C:\\Apps\\Tool");
    EXPECT_EQ(FinalPath(L"C:\\Apps\\Missing.exe"), L"C:\\Apps\\Missing.exe");
    EXPECT_EQ(FinalPath(L"Q:\\nowhere"), L"Q:\\nowhere");

    ASSERT_TRUE(winsim::MapNetworkDrive(L'N', L"\\\\fileserver\\Tools"));
    PutFile(L"N:\\Bin\\net.exe", "x");
    EXPECT_EQ(FinalPath(L"n:\\bin\\NET.exe"), L"\\\\fileserver\\Tools\\Bin\\net.exe");
}

TEST_F(PathsTest, WriteFileAtomicReplacesWhole) {
    const std::wstring path = L"C:\\ProgramData\\config.json";
    std::wstring error = L"untouched";
    ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}", error));
    EXPECT_EQ(ReadHostFile(path), "{\"a\":1}");
    ASSERT_TRUE(WriteFileAtomic(path, "{\"b\":2}", error));
    EXPECT_EQ(ReadHostFile(path), "{\"b\":2}");
    ASSERT_TRUE(WriteFileAtomic(path, "", error));
    EXPECT_TRUE(HostExists(path));
    EXPECT_EQ(ReadHostFile(path), "");
    EXPECT_EQ(error, L"untouched");
    EXPECT_FALSE(HostExists(path + L".tmp"));

    // A stray temporary file of an interrupted write is overwritten.
    PutFile(path + L".tmp", "stale stale stale");
    ASSERT_TRUE(WriteFileAtomic(path, "new", error));
    EXPECT_EQ(ReadHostFile(path), "new");
    EXPECT_FALSE(HostExists(path + L".tmp"));
}

TEST_F(PathsTest, WriteFileAtomicFailuresKeepTheOldFile) {
    PutFile(L"C:\\Locked\\config.json", "old");
    MakeReadOnlyFolder(L"C:\\Locked");
    std::wstring error;
    EXPECT_FALSE(WriteFileAtomic(L"C:\\Locked\\config.json", "new", error));
    EXPECT_EQ(error, L"cannot create C:\\Locked\\config.json.tmp: 0x00000005 - Access is denied.");
    EXPECT_EQ(ReadHostFile(L"C:\\Locked\\config.json"), "old");

    error.clear();
    EXPECT_FALSE(WriteFileAtomic(L"C:\\NoSuchFolder\\config.json", "new", error));
    EXPECT_EQ(error, L"cannot create C:\\NoSuchFolder\\config.json.tmp: 0x00000003 - The system cannot find the path "
                     L"specified.");

    // The target is held open without delete sharing: the replace step fails
    // and no temporary file stays behind.
    PutFile(L"C:\\Data\\busy.json", "old");
    HANDLE h = CreateFileW(L"C:\\Data\\busy.json", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFileAtomic(L"C:\\Data\\busy.json", "new", error));
    EXPECT_EQ(error, L"cannot replace C:\\Data\\busy.json: 0x00000005 - Access is denied.");
    EXPECT_FALSE(HostExists(L"C:\\Data\\busy.json.tmp"));
    CloseHandle(h);
    EXPECT_EQ(ReadHostFile(L"C:\\Data\\busy.json"), "old");

    // A folder in the way of the target.
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\folder.json", nullptr));
    EXPECT_FALSE(WriteFileAtomic(L"C:\\Data\\folder.json", "new", error));
    EXPECT_EQ(error, L"cannot replace C:\\Data\\folder.json: 0x00000005 - Access is denied.");
    EXPECT_FALSE(HostExists(L"C:\\Data\\folder.json.tmp"));
}

}  // namespace
