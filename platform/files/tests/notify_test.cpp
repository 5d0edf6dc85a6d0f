/*
 * Exercises folder change notifications on the simulated machine: which changes signal a handle,
 * how long the signal lasts, and which requests are refused. A test opens a handle on a folder,
 * changes something through the simulated calls or directly on the host, and then waits on the
 * handle. A signal stays until FindNextChangeNotification re-arms the handle, so a test that wants
 * to see a further change must first use up the earlier ones. Expected signals get up to two
 * seconds, while expected silence is judged after a shorter wait.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// The sum of file names 0x1, folder names 0x2, attributes 0x4, size 0x8, last write 0x10 and
// security 0x100.
constexpr DWORD kProgramFilter = 0x11F;  // names, attributes, size, last write, security

class Notify : public winsim::MachineTest {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
    // translation is recorded and the test goes on.
    std::string Host(const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return host;
    }
    // Waits for the handle, re-arms it, and repeats until the changes have
    // settled; true when at least one change was seen.
    static bool SawChange(HANDLE h, DWORD firstWait = 2000) {
        bool seen = false;
        // Only the first wait uses firstWait. One operation may signal several times, so after
        // each re-arm another 100 ms must pass quietly before the loop ends.
        for (DWORD wait = firstWait; WaitForSingleObject(h, wait) == WAIT_OBJECT_0; wait = 100) {
            seen = true;
            if (!FindNextChangeNotification(h)) break;
        }
        return seen;
    }
};

TEST_F(Notify, TheFilterDecidesWhichChangesSignal) {
    PutFile(L"C:\\Apps\\existing.exe", "one");
    PutFile(L"C:\\Apps\\Sub\\inner.exe", "inner");
    // The cases share one folder and depend on their order: the rename needs new1.exe from the
    // first case, the delete needs renamed.exe from the rename, and existing.exe is rewritten
    // before it becomes read-only.
    struct Case {
        const char* what;
        DWORD filter;
        std::function<void()> change;
        bool signals;
    } cases[] = {
        {"new file, names", FILE_NOTIFY_CHANGE_FILE_NAME, [&] { PutFile(L"C:\\Apps\\new1.exe", "x"); }, true},
        {"new file, folder names", FILE_NOTIFY_CHANGE_DIR_NAME, [&] { PutFile(L"C:\\Apps\\new2.exe", "x"); }, false},
        {"new folder, folder names", FILE_NOTIFY_CHANGE_DIR_NAME,
         [&] { std::filesystem::create_directory(Host(L"C:\\Apps\\NewDir")); }, true},
        {"content, names", FILE_NOTIFY_CHANGE_FILE_NAME, [&] { PutFile(L"C:\\Apps\\existing.exe", "two"); }, false},
        {"content, last write", FILE_NOTIFY_CHANGE_LAST_WRITE, [&] { PutFile(L"C:\\Apps\\existing.exe", "three"); },
         true},
        {"read-only, attributes", FILE_NOTIFY_CHANGE_ATTRIBUTES,
         [&] { SetFileAttributesW(L"C:\\Apps\\existing.exe", FILE_ATTRIBUTE_READONLY); }, true},
        {"rename, program filter", kProgramFilter,
         [&] { MoveFileExW(L"C:\\Apps\\new1.exe", L"C:\\Apps\\renamed.exe", 0); }, true},
        {"delete, program filter", kProgramFilter, [&] { DeleteFileW(L"C:\\Apps\\renamed.exe"); }, true},
        {"inside a subfolder, program filter", kProgramFilter, [&] { PutFile(L"C:\\Apps\\Sub\\inner.exe", "changed"); },
         false},
    };
    for (const auto& c : cases) {
        HANDLE h = FindFirstChangeNotificationW(L"C:\\Apps", FALSE, c.filter);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what;
        // A new handle starts unsignalled even though earlier cases changed the same folder, so a
        // later signal belongs to this case's change.
        EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.what;
        c.change();
        EXPECT_EQ(SawChange(h, c.signals ? 2000 : 200), c.signals) << c.what;
        EXPECT_TRUE(FindCloseChangeNotification(h)) << c.what;
    }
}

TEST_F(Notify, ASignalStaysUntilReArmedAndChangesMeanwhileAreKept) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    HANDLE h = FindFirstChangeNotificationW(L"C:\\Apps", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PutFile(L"C:\\Apps\\b.exe", "b");
    ASSERT_EQ(WaitForSingleObject(h, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // a wait does not reset it
    // A change after the wait but before the re-arm signals again at once.
    PutFile(L"C:\\Apps\\c.exe", "c");
    // Gives the change time to be noticed before the re-arm, since the wait after it has a timeout
    // of zero.
    Sleep(100);
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // This re-arm uses up the signal for c.exe. Nothing has changed since, so the handle now stays
    // quiet.
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(WaitForSingleObject(h, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    FindCloseChangeNotification(h);
}

TEST_F(Notify, WaitsMixWithEventsAndTwoHandlesOnOneFolderAreIndependent) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PutFile(L"C:\\Apps\\x", "");
    // Both paths lead to the same folder, one through a ".." step and the other in different case.
    HANDLE first = FindFirstChangeNotificationW(L"C:\\Apps\\..\\Apps", FALSE, kProgramFilter);
    HANDLE second = FindFirstChangeNotificationW(L"c:\\apps", FALSE, kProgramFilter);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    HANDLE list[3] = {stop, first, second};
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    PutFile(L"C:\\Apps\\y.exe", "y");
    // The one write signals both folder handles, and the wait reports the lowest signalled index,
    // 1. The second handle is then checked on its own.
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 2000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0);  // lowest index first
    // Closing one handle leaves the other watching.
    FindCloseChangeNotification(first);
    // Uses up the signal for y.exe still standing on this handle; otherwise the check below would
    // succeed without z.exe.
    SawChange(second, 100);
    PutFile(L"C:\\Apps\\z.exe", "z");
    EXPECT_TRUE(SawChange(second));
    FindCloseChangeNotification(second);
    CloseHandle(stop);
}

TEST_F(Notify, ADeletedFolderCannotBeReArmed) {
    PutFile(L"C:\\Apps\\Gone\\a.exe", "a");
    HANDLE h = FindFirstChangeNotificationW(L"C:\\Apps\\Gone", FALSE, kProgramFilter);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::filesystem::remove_all(Host(L"C:\\Apps\\Gone"));
    bool failed = false;
    // Removing the tree deletes a.exe as well as the folder, so some re-arms may still succeed for
    // earlier changes. The loop takes up to 50 signals until one re-arm fails.
    for (int i = 0; i < 50 && !failed; ++i) {
        ASSERT_EQ(WaitForSingleObject(h, 2000), WAIT_OBJECT_0);
        failed = !FindNextChangeNotification(h);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The failure is lasting, yet the handle remains open and still has to be closed.
    EXPECT_FALSE(FindNextChangeNotification(h));
    EXPECT_TRUE(FindCloseChangeNotification(h));
}

TEST_F(Notify, BadRequestsAreRefused) {
    PutFile(L"C:\\Apps\\file.exe", "f");
    // A missing parent gives the same error as a missing folder here, unlike in a file search,
    // where it is ERROR_PATH_NOT_FOUND. A filter with no bits is refused like one with an unknown
    // bit, and watching a subtree is not supported.
    struct Case {
        const wchar_t* path;
        BOOL subtree;
        DWORD filter;
        DWORD error;
    } cases[] = {
        {L"C:\\Missing", FALSE, kProgramFilter, ERROR_FILE_NOT_FOUND},
        {L"C:\\Missing\\Deeper", FALSE, kProgramFilter, ERROR_FILE_NOT_FOUND},
        {L"C:\\Apps\\file.exe", FALSE, kProgramFilter, ERROR_DIRECTORY},
        {L"C:\\Apps", FALSE, 0, ERROR_INVALID_PARAMETER},
        {L"C:\\Apps", FALSE, 0x200, ERROR_INVALID_PARAMETER},
        {L"C:\\Apps", TRUE, kProgramFilter, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindFirstChangeNotificationW(c.path, c.subtree, c.filter), INVALID_HANDLE_VALUE)
            << winsim::Narrow(c.path);
        EXPECT_EQ(GetLastError(), c.error) << winsim::Narrow(c.path);
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(FindNextChangeNotification(event));
    EXPECT_FALSE(FindCloseChangeNotification(event));
    CloseHandle(event);
}

TEST_F(Notify, ManyFoldersAreWatchedAtOnce) {
    std::vector<HANDLE> handles;
    // 130 handles are more than two full waits of 64, the most that WaitForMultipleObjects
    // accepts. Each folder gets its file before it is watched, so that write does not count as a
    // change.
    for (int i = 0; i < 130; ++i) {
        std::wstring folder = L"C:\\Apps\\F" + std::to_wstring(i);
        PutFile(folder + L"\\a.exe", "a");
        HANDLE h = FindFirstChangeNotificationW(folder.c_str(), FALSE, kProgramFilter);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        handles.push_back(h);
    }
    PutFile(L"C:\\Apps\\F129\\b.exe", "b");
    EXPECT_EQ(WaitForSingleObject(handles[129], 2000), WAIT_OBJECT_0);
    // The first 64 folders must stay quiet, which shows that the change in F129 reached its own
    // handle and did not spill over to these.
    EXPECT_EQ(WaitForMultipleObjects(64, handles.data(), FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE h : handles) FindCloseChangeNotification(h);
}

}  // namespace
