#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class FilesTest : public winsim::MachineTest {
protected:
    std::string Host(const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return host;
    }
    bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    void Chmod(const std::wstring& path, mode_t mode) { ASSERT_EQ(chmod(Host(path).c_str(), mode), 0); }
    std::wstring Final(HANDLE h, DWORD flags = 0) {
        wchar_t buf[1024];
        DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, flags);
        return n && n < 1024 ? std::wstring(buf, n) : L"<failed>";
    }
};

TEST_F(FilesTest, DispositionsOnExistingAndMissingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;  // last error after the call
        std::string content;  // afterwards
    } cases[] = {
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {TRUNCATE_EXISTING, true, true, 0, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::wstring path = L"C:\\Work\\f" + std::to_wstring(i++) + L".txt";
        if (c.exists) PutFile(path, "old");
        else PutFile(L"C:\\Work\\other.txt", "");
        SetLastError(12345);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << "case " << i;
        EXPECT_EQ(GetLastError(), c.error) << "case " << i;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(ReadHostFile(path), c.content) << "case " << i;
    }
}

TEST_F(FilesTest, MissingPathsFoldersAndBadNames) {
    struct Case {
        std::wstring path;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {L"C:\\NoFolder\\a.txt", 0, ERROR_PATH_NOT_FOUND},
        {L"C:\\Windows\\nothing.txt", 0, ERROR_FILE_NOT_FOUND},
        {L"Q:\\a.txt", 0, ERROR_PATH_NOT_FOUND},
        {L"C:\\Windows", 0, ERROR_ACCESS_DENIED},  // a folder without backup semantics
        {L"C:\\Windows\\a?.txt", 0, ERROR_INVALID_NAME},
        {L"C:\\Windows\\a*.txt", 0, ERROR_INVALID_NAME},
        {L"C:\\Windows\\a|b", 0, ERROR_INVALID_NAME},
        {L"\\\\.\\pipe\\NoServerHere", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HANDLE h = CreateFileW(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, c.flags, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    HANDLE folder = CreateFileW(L"c:\\windows\\SYSTEM32", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Final(folder), L"\\\\?\\C:\\Windows\\System32");
    CloseHandle(folder);
}

TEST_F(FilesTest, ReadOnlyFilesAndFoldersRefuseChanges) {
    PutFile(L"C:\\Locked\\keep.txt", "keep");
    PutFile(L"C:\\Open\\ro.txt", "ro");
    Chmod(L"C:\\Locked", 0555);
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Open\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Open\\ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

    struct Case {
        const wchar_t* path;
        DWORD access;
        DWORD disposition;
    } refused[] = {
        {L"C:\\Locked\\new.txt", GENERIC_WRITE, CREATE_ALWAYS},
        {L"C:\\Locked\\new.txt", GENERIC_WRITE, CREATE_NEW},
        {L"C:\\Open\\ro.txt", GENERIC_WRITE, OPEN_EXISTING},
        {L"C:\\Open\\ro.txt", GENERIC_READ, CREATE_ALWAYS},
        {L"C:\\Open\\ro.txt", FILE_APPEND_DATA, OPEN_EXISTING},
    };
    for (const auto& c : refused) {
        HANDLE h = CreateFileW(c.path, c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.path;
    }
    // Reading still works; so does writing a file that is not read-only inside a read-only folder.
    HANDLE h = CreateFileW(L"C:\\Open\\ro.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    h = CreateFileW(L"C:\\Locked\\keep.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    EXPECT_FALSE(DeleteFileW(L"C:\\Locked\\keep.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(L"C:\\Open\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExW(L"C:\\Open\\ro.txt", L"C:\\Locked\\moved.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExW(L"C:\\Locked\\keep.txt", L"C:\\Open\\moved.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Locked\\sub", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadHostFile(L"C:\\Locked\\keep.txt"), "keep");

    ASSERT_TRUE(SetFileAttributesW(L"C:\\Open\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(L"C:\\Open\\ro.txt"));
}

TEST_F(FilesTest, ShareModesBetweenHandles) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE, A = FILE_READ_ATTRIBUTES;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second;
    } cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false},       // the first does not share writing
        {R, SR | SW, W, SR, true},
        {W, SR, R, SR | SW, true},
        {W, SR, R, SR, false},            // the second would not share the first's writing
        {W, 0, A, 0, true},               // attributes only never conflict
        {R, SR, D, SR | SW | SD, false},
        {R, SR | SD, D, SR | SW | SD, true},
        {0, 0, W, 0, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::wstring path = L"C:\\Share\\f" + std::to_wstring(i++);
        PutFile(path, "x");
        HANDLE first = CreateFileW(path.c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << i;
        HANDLE second = CreateFileW(path.c_str(), c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second) << "case " << i;
        if (second == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        else CloseHandle(second);
        CloseHandle(first);
        // Once the first handle is closed its claim is gone.
        second = CreateFileW(path.c_str(), c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(second, INVALID_HANDLE_VALUE) << "case " << i;
        CloseHandle(second);
    }

    // Deleting and renaming need delete sharing from every open handle.
    PutFile(L"C:\\Share\\held.txt", "x");
    HANDLE h = CreateFileW(L"C:\\Share\\held.txt", R, SR | SW, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(DeleteFileW(L"C:\\Share\\held.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(L"C:\\Share\\held.txt", L"C:\\Share\\moved.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    h = CreateFileW(L"C:\\Share\\held.txt", R, SR | SW | SD, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(MoveFileExW(L"C:\\Share\\held.txt", L"C:\\Share\\moved.txt", 0));
    EXPECT_EQ(Final(h), L"\\\\?\\C:\\Share\\moved.txt");  // the handle follows the file
    EXPECT_TRUE(DeleteFileW(L"C:\\Share\\moved.txt"));
    CloseHandle(h);
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
    HANDLE h = CreateFileW(L"C:\\Work\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    LARGE_INTEGER size{}, pos{}, move{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);
    move.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, move, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 5);
    ASSERT_TRUE(SetEndOfFile(h));
    move.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(h, move, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 3);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "lo");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));  // at the end: success, nothing read
    EXPECT_EQ(done, 0u);
    move.QuadPart = -10;
    EXPECT_FALSE(SetFilePointerEx(h, move, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), 131u);
    ASSERT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_EQ(ReadHostFile(L"C:\\Work\\data.bin"), "hello");

    // Append-only access always writes at the end; read-only access cannot write.
    h = CreateFileW(L"C:\\Work\\data.bin", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    move.QuadPart = 0;
    SetFilePointerEx(h, move, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, "!", 1, &done, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadHostFile(L"C:\\Work\\data.bin"), "hello!");
    h = CreateFileW(L"C:\\Work\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(FlushFileBuffers(h));
    CloseHandle(h);
}

// Two programs appending to one file through append-only handles (as the
// logs do) lose nothing of each other's writes.
TEST_F(FilesTest, AppendsOfSeveralProgramsLandWhole) {
    const wchar_t* const path = L"C:\\Work\\shared.log";
    PutFile(path, "");
    const int kLines = 400;
    auto append = [&](char tag) {
        for (int i = 0; i < kLines; ++i) {
            HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            std::string line = std::string(1, tag) + std::to_string(i) + std::string(60, tag) + "\n";
            DWORD done = 0;
            bool ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) && done == line.size();
            CloseHandle(h);
            if (!ok) return false;
        }
        return true;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(append('b') ? 0 : 1);
    EXPECT_TRUE(append('a'));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text = ReadHostFile(path);
    std::vector<std::string> seen[2];
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line;
        ASSERT_EQ(line.substr(line.size() - 60), std::string(60, line[0])) << line;
        seen[line[0] - 'a'].push_back(line.substr(1, line.size() - 61));
        pos = end + 1;
    }
    for (auto& lines : seen) {
        ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i], std::to_string(i));
    }
}

TEST_F(FilesTest, AttributesTimesAndSizes) {
    PutFile(L"C:\\Work\\five.txt", "12345");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(L"c:\\WORK\\Five.TXT", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    uint64_t written = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    EXPECT_GT(written, 132000000000000000ull);  // after 2019
    uint64_t created = (uint64_t(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
    EXPECT_GT(created, 132000000000000000ull);
    EXPECT_LE(created, written);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(L"C:\\None\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetFileAttributesExW(L"C:\\Work\\none", GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    ASSERT_EQ(symlink(Host(L"C:\\Work\\five.txt").c_str(), Host(L"C:\\Work\\link.txt").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\link.txt"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);

    // The same through a handle opened for its attributes only, and one
    // file's index through any of its names.
    HANDLE h = CreateFileW(L"C:\\Work\\five.txt", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwHighDateTime);
    EXPECT_EQ(info.ftCreationTime.dwLowDateTime, data.ftCreationTime.dwLowDateTime);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    HANDLE viaLink = CreateFileW(L"C:\\Work\\link.txt", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(viaLink, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION same{};
    ASSERT_TRUE(GetFileInformationByHandle(viaLink, &same));
    EXPECT_EQ(same.nFileIndexLow, info.nFileIndexLow);
    EXPECT_EQ(same.nFileIndexHigh, info.nFileIndexHigh);
    EXPECT_EQ(same.dwVolumeSerialNumber, info.dwVolumeSerialNumber);
    CloseHandle(viaLink);
    CloseHandle(h);
    HANDLE folder = CreateFileW(L"C:\\Work", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(folder, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.nFileSizeLow, 0u);
    CloseHandle(folder);
    EXPECT_FALSE(GetFileInformationByHandle(nullptr, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, MoveCopyAndFolders) {
    PutFile(L"C:\\M\\a.txt", "A");
    PutFile(L"C:\\M\\b.txt", "B");
    EXPECT_FALSE(MoveFileExW(L"C:\\M\\a.txt", L"C:\\M\\b.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(L"C:\\M\\a.txt", L"C:\\M\\b.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadHostFile(L"C:\\M\\b.txt"), "A");
    EXPECT_FALSE(Exists(L"C:\\M\\a.txt"));
    EXPECT_FALSE(MoveFileExW(L"C:\\M\\a.txt", L"C:\\M\\c.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A change of case only renames.
    EXPECT_TRUE(MoveFileExW(L"C:\\M\\b.txt", L"C:\\M\\B.TXT", 0));
    HANDLE h = CreateFileW(L"C:\\M\\b.txt", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(Final(h), L"\\\\?\\C:\\M\\B.TXT");
    CloseHandle(h);

    EXPECT_TRUE(CopyFileW(L"C:\\M\\B.TXT", L"C:\\M\\copy.txt", TRUE));
    EXPECT_EQ(ReadHostFile(L"C:\\M\\copy.txt"), "A");
    EXPECT_FALSE(CopyFileW(L"C:\\M\\B.TXT", L"C:\\M\\copy.txt", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    PutFile(L"C:\\M\\B.TXT", "changed");
    EXPECT_TRUE(CopyFileW(L"C:\\M\\B.TXT", L"C:\\M\\copy.txt", FALSE));
    EXPECT_EQ(ReadHostFile(L"C:\\M\\copy.txt"), "changed");

    EXPECT_TRUE(CreateDirectoryW(L"C:\\M\\Sub", nullptr));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\M\\sub", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Nope\\Sub", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    PutFile(L"C:\\M\\Sub\\f", "");
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\M\\Sub"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(DeleteFileW(L"C:\\M\\Sub"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\M\\copy.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(DeleteFileW(L"C:\\M\\Sub\\f"));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\M\\Sub"));
    EXPECT_FALSE(Exists(L"C:\\M\\Sub"));
}

TEST_F(FilesTest, FinalPathsOfLocalAndMappedDriveFiles) {
    PutFile(L"C:\\Program Files\\Vendor\\App.exe", "x");
    HANDLE h = CreateFileW(L"c:\\program files\\VENDOR\\app.EXE", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Final(h), L"\\\\?\\C:\\Program Files\\Vendor\\App.exe");
    EXPECT_EQ(Final(h, VOLUME_NAME_NT), L"\\Device\\HarddiskVolume1\\Program Files\\Vendor\\App.exe");
    EXPECT_EQ(Final(h, VOLUME_NAME_NONE), L"\\Program Files\\Vendor\\App.exe");
    // Too small a buffer: the size needed, terminator included.
    wchar_t small[8];
    EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 8, 0), wcslen(L"\\\\?\\C:\\Program Files\\Vendor\\App.exe") + 1);
    CloseHandle(h);

    ASSERT_TRUE(winsim::MapNetworkDrive(L'n', L"\\\\server\\share"));
    PutFile(L"N:\\Tools\\Net.exe", "x");
    EXPECT_EQ(GetFileAttributesW(L"N:\\"), FILE_ATTRIBUTE_DIRECTORY);
    h = CreateFileW(L"N:\\tools\\net.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Final(h), L"\\\\?\\UNC\\server\\share\\Tools\\Net.exe");
    EXPECT_EQ(Final(h, VOLUME_NAME_NT), L"\\Device\\Mup\\server\\share\\Tools\\Net.exe");
    CloseHandle(h);
    EXPECT_FALSE(winsim::MapNetworkDrive(L'C', L"\\\\server\\share"));
    EXPECT_FALSE(winsim::MapNetworkDrive(L'M', L"server\\share"));
}

// The machine's tool maps drives as a test does, and refuses what cannot be
// a mapping without touching the drives there are.
TEST_F(FilesTest, TheToolMapsNetworkDrives) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    auto winsim = [&](const std::string& args) {
        int status = std::system(("'" + std::string(tools) + "/winsim' map-drive " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* args;
        int exitCode;
    } cases[] = {
        {"n: '\\\\fileserver\\Tools'", 0},
        {"P '\\\\fileserver\\Public\\'", 0},
        {"C: '\\\\fileserver\\Tools'", 1},  // the system drive stays
        {"z '\\\\fileserver\\Tools'", 1},   // so does the host's drive
        {"Q '\\\\fileserver'", 1},            // a server without a share
        {"Q 'fileserver\\Tools'", 1},           // no share form at all
        {"Q: '\\\\a\\b\\c'", 1},          // a folder inside a share
        {"1 '\\\\fileserver\\Tools'", 2},   // no drive letter
        {"QR '\\\\fileserver\\Tools'", 2},
        {"Q", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(winsim(c.args), c.exitCode) << c.args;

    PutFile(L"N:\\Bin\\tool.exe", "x");
    PutFile(L"p:\\readme.txt", "y");
    HANDLE h = CreateFileW(L"n:\\bin\\TOOL.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Final(h), L"\\\\?\\UNC\\fileserver\\Tools\\Bin\\tool.exe");
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(L"Q:\\"), INVALID_FILE_ATTRIBUTES);

    // A second mapping of a letter replaces the first.
    ASSERT_EQ(winsim("N '\\\\otherserver\\Data'"), 0);
    EXPECT_FALSE(Exists(L"N:\\Bin\\tool.exe"));
    PutFile(L"N:\\d.txt", "z");
    h = CreateFileW(L"N:\\d.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Final(h), L"\\\\?\\UNC\\otherserver\\Data\\d.txt");
    CloseHandle(h);
}

TEST_F(FilesTest, FullPathNames) {
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"C:\\a\\.\\b\\..\\c.txt", L"C:\\a\\c.txt"},
        {L"c:/x/y/", L"C:\\x\\y\\"},
        {L"C:\\..\\..", L"C:\\"},
        {L"\\\\server\\share\\a\\..\\b", L"\\\\server\\share\\b"},
        // A "\\?\" path is taken as it is written.
        {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {L"C:\\nothere\\..\\c.exe", L"C:\\c.exe"},
        // Already full but for the drive letter's case, or nearly so.
        {L"c:\\Plain\\app.exe", L"C:\\Plain\\app.exe"},
        {L"C:\\", L"C:\\"},
        {L"C:\\dir\\", L"C:\\dir\\"},
        {L"C:\\.hidden\\..x\\...", L"C:\\.hidden\\..x\\..."},
        {L"C:\\a\\\\b", L"C:\\a\\b"},
        {L"C:\\a\\b\\.", L"C:\\a\\b"},
        {L"C:\\a\\..", L"C:\\"},
        {L"C:\\a\\b/c", L"C:\\a\\b\\c"},
    };
    for (const auto& c : cases) {
        wchar_t buf[260];
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(c.in.c_str(), 260, buf, &part);
        EXPECT_EQ(std::wstring(buf, n), c.out) << c.in;
    }
}

}  // namespace
