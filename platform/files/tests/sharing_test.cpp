// Share modes and pending deletes between separate programs of one machine:
// the other program is the machine's tool, started on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/files/sim_files.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using winsim::wfp::testing::RunWinsim;

// A file held open by another program until Release() or Kill().
class Holder : public winsim::testing::OtherProgram {
public:
    explicit Holder(std::vector<std::string> args) : OtherProgram(WithOpen(std::move(args))), line_(OtherProgram::Line()) {}
    // Whether it opened the file ("ok" or "error N").
    const std::string& Line() const { return line_; }

private:
    static std::vector<std::string> WithOpen(std::vector<std::string> args) {
        args.insert(args.begin(), "open");
        args.push_back("--hold");
        return args;
    }
    std::string line_;
};

class SharingTest : public winsim::MachineTest {
protected:
    bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // What the tool printed for one operation ("ok" or "error N").
    std::string Tool(const std::vector<std::string>& args) {
        std::string out;
        RunWinsim(args, &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Removes the machine and makes it again in the same folder.
    void MakeMachineAgain() {
        std::error_code ec;
        std::filesystem::remove_all(Root(), ec);
        ASSERT_FALSE(ec) << ec.message();
        std::string error;
        ASSERT_TRUE(winsim::CreateMachine(Root(), &error)) << error;
    }
};

// The same share rules as between two handles of one program.
TEST_F(SharingTest, ShareModesHoldBetweenPrograms) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Case {
        const char* heldAccess;
        const char* heldShare;
        DWORD access, share;
        DWORD error;  // 0: opens
    } cases[] = {
        {"read", "none", R, SR | SW | SD, ERROR_SHARING_VIOLATION},
        {"read", "read", R, SR, 0},
        {"read", "read", W, SR | SW, ERROR_SHARING_VIOLATION},
        {"write", "read", R, SR, ERROR_SHARING_VIOLATION},  // would not share the other's writing
        {"write", "read", R, SR | SW, 0},
        {"read", "read,write", D, SR | SW | SD, ERROR_SHARING_VIOLATION},
        {"read", "read,delete", D, SR | SW | SD, 0},
        {"attributes", "none", W, 0, 0},  // attributes only never conflict
    };
    int i = 0;
    for (const Case& c : cases) {
        std::wstring path = L"C:\\Share\\f" + std::to_wstring(i++);
        PutFile(path, "x");
        Holder other({winsim::Narrow(path), "--access", c.heldAccess, "--share", c.heldShare});
        ASSERT_EQ(other.Line(), "ok") << i;
        HANDLE h = CreateFileW(path.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : 0u, c.error) << "case " << i;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        other.Release();
        h = CreateFileW(path.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "case " << i << ": the claim ends with the other program's handle";
        CloseHandle(h);
    }

    // And the other way round: what this program holds, the other is refused.
    PutFile(L"C:\\Share\\mine.txt", "x");
    HANDLE mine = CreateFileW(L"C:\\Share\\mine.txt", R, SR, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Tool({"open", "C:\\Share\\mine.txt", "--access", "write", "--share", "read,write"}), "error 32");
    EXPECT_EQ(Tool({"open", "C:\\Share\\mine.txt", "--access", "read", "--share", "read"}), "ok");
    EXPECT_EQ(Tool({"delete", "C:\\Share\\mine.txt"}), "error 32");
    EXPECT_EQ(Tool({"move", "C:\\Share\\mine.txt", "C:\\Share\\moved.txt"}), "error 32");
    CloseHandle(mine);
    EXPECT_EQ(Tool({"move", "C:\\Share\\mine.txt", "C:\\Share\\moved.txt"}), "ok");
}

// A program that is killed never closes its handles; Windows closes them as
// the process ends, so its claims end with it.
TEST_F(SharingTest, AKilledProgramsHandlesNoLongerCount) {
    PutFile(L"C:\\Share\\held.txt", "x");
    Holder other({"C:\\Share\\held.txt", "--access", "read,write", "--share", "none"});
    ASSERT_EQ(other.Line(), "ok");
    EXPECT_EQ(CreateFileW(L"C:\\Share\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    other.Kill();
    HANDLE h = CreateFileW(L"C:\\Share\\held.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// Replacing a file that another program holds open is refused however the
// holder shares it; once it is closed the replacement goes through.
TEST_F(SharingTest, MoveDoesNotReplaceAFileHeldOpen) {
    PutFile(L"C:\\Data\\config.json", "old");
    PutFile(L"C:\\Data\\config.json.tmp", "new");
    Holder reader({"C:\\Data\\config.json", "--access", "read", "--share", "read,write,delete"});
    ASSERT_EQ(reader.Line(), "ok");
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\config.json.tmp", L"C:\\Data\\config.json", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadHostFile(L"C:\\Data\\config.json"), "old");
    reader.Release();
    EXPECT_TRUE(MoveFileExW(L"C:\\Data\\config.json.tmp", L"C:\\Data\\config.json", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadHostFile(L"C:\\Data\\config.json"), "new");
}

// Drive letters and shares are volumes of their own: a move between them is
// a copy and a delete, which only MOVEFILE_COPY_ALLOWED permits.
TEST_F(SharingTest, MovesBetweenVolumesNeedCopyAllowed) {
    ASSERT_TRUE(winsim::MapNetworkDrive(L'N', L"\\\\server\\share"));
    std::wstring elsewhere = winsim::WindowsPathOf(Root() + "/outside");  // a Z: path
    ASSERT_EQ(elsewhere.substr(0, 2), L"Z:");
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    struct Case {
        std::wstring to;
    } cases[] = {{L"N:\\moved.txt"}, {L"\\\\server\\share\\unc.txt"}, {elsewhere + L"\\moved.txt"}};
    int i = 0;
    for (const Case& c : cases) {
        std::wstring from = L"C:\\Move\\f" + std::to_wstring(i++) + L".txt";
        PutFile(from, "data");
        EXPECT_FALSE(MoveFileExW(from.c_str(), c.to.c_str(), 0)) << i;
        EXPECT_EQ(GetLastError(), 17u) << i;  // ERROR_NOT_SAME_DEVICE
        EXPECT_TRUE(Exists(from));
        EXPECT_TRUE(MoveFileExW(from.c_str(), c.to.c_str(), MOVEFILE_COPY_ALLOWED)) << i;
        EXPECT_FALSE(Exists(from));
        EXPECT_EQ(ReadHostFile(c.to), "data");
    }
    // The mapped drive and its share are one volume.
    PutFile(L"N:\\a.txt", "a");
    EXPECT_TRUE(MoveFileExW(L"N:\\a.txt", L"\\\\server\\share\\b.txt", 0));
}

// Deleting a file that is open (with delete sharing) leaves its name until
// the last handle closes; meanwhile it cannot be opened.
TEST_F(SharingTest, DeleteOfAnOpenFileIsPendingUntilItsLastHandleCloses) {
    PutFile(L"C:\\Logs\\a.log", "x");
    Holder other({"C:\\Logs\\a.log", "--access", "read", "--share", "read,write,delete"});
    ASSERT_EQ(other.Line(), "ok");
    EXPECT_TRUE(DeleteFileW(L"C:\\Logs\\a.log"));
    EXPECT_TRUE(Exists(L"C:\\Logs\\a.log"));  // the name stays
    struct Case {
        DWORD disposition;
    } cases[] = {{OPEN_EXISTING}, {OPEN_ALWAYS}, {CREATE_ALWAYS}, {CREATE_NEW}};
    for (const Case& c : cases) {
        HANDLE h = CreateFileW(L"C:\\Logs\\a.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.disposition;
        // The pending delete is met before the disposition is looked at.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.disposition;
    }
    EXPECT_EQ(Tool({"open", "C:\\Logs\\a.log", "--share", "read,write,delete"}), "error 5");
    EXPECT_FALSE(DeleteFileW(L"C:\\Logs\\a.log"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    other.Release();
    EXPECT_FALSE(Exists(L"C:\\Logs\\a.log"));

    // A holder that is killed ends the wait as well.
    PutFile(L"C:\\Logs\\b.log", "x");
    Holder killed({"C:\\Logs\\b.log", "--access", "read", "--share", "read,write,delete"});
    ASSERT_EQ(killed.Line(), "ok");
    EXPECT_EQ(Tool({"delete", "C:\\Logs\\b.log"}), "ok");
    killed.Kill();
    EXPECT_EQ(CreateFileW(L"C:\\Logs\\b.log", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// FILE_FLAG_DELETE_ON_CLOSE deletes the file its handle refers to, wherever
// it has been moved, and only once every handle to it has closed.
TEST_F(SharingTest, DeleteOnCloseFollowsTheFile) {
    PutFile(L"C:\\Tmp\\scratch.tmp", "x");
    HANDLE h = CreateFileW(L"C:\\Tmp\\scratch.tmp", GENERIC_READ | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MoveFileExW(L"C:\\Tmp\\scratch.tmp", L"C:\\Tmp\\renamed.tmp", 0));
    PutFile(L"C:\\Tmp\\scratch.tmp", "a new file under the old name");
    Holder other({"C:\\Tmp\\renamed.tmp", "--access", "read", "--share", "read,write,delete"});
    ASSERT_EQ(other.Line(), "ok");
    CloseHandle(h);
    EXPECT_TRUE(Exists(L"C:\\Tmp\\renamed.tmp"));  // another handle is still open
    other.Release();
    EXPECT_FALSE(Exists(L"C:\\Tmp\\renamed.tmp"));
    EXPECT_EQ(ReadHostFile(L"C:\\Tmp\\scratch.tmp"), "a new file under the old name");
}

HANDLE OpenShared(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Handles of different files are opened and closed by several threads at
// once, as a program looks at many files side by side: every claim is seen
// while its handle lives and none is left behind.
TEST_F(SharingTest, HandlesOfManyFilesComeAndGoSideBySideAndLeaveNoClaims) {
    constexpr int kThreads = 4, kFiles = 150;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i) PutFile(L"C:\\Many\\t" + std::to_wstring(t) + L"_" + std::to_wstring(i), "x");
    PutFile(L"C:\\Many\\held", "x");
    Holder other({"C:\\Many\\held", "--access", "read", "--share", "none"});
    ASSERT_EQ(other.Line(), "ok");
    std::atomic<int> failures{0}, notRefused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &notRefused] {
            for (int i = 0; i < kFiles; ++i) {
                const std::wstring path = L"C:\\Many\\t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                // Attribute access, as a look at a program file takes, and
                // read access that shares nothing, which the next open meets.
                HANDLE look = OpenShared(path, FILE_READ_ATTRIBUTES);
                HANDLE alone = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (look == INVALID_HANDLE_VALUE || alone == INVALID_HANDLE_VALUE) ++failures;
                if (OpenShared(path, GENERIC_READ) != INVALID_HANDLE_VALUE) ++notRefused;
                if (i % 10 == 0 && OpenShared(L"C:\\Many\\held", GENERIC_READ) != INVALID_HANDLE_VALUE) ++notRefused;
                CloseHandle(alone);
                CloseHandle(look);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(notRefused.load(), 0);
    // Nothing holds the files now: each is deleted at once, not left pending.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFiles; i += 7) {
            const std::wstring path = L"C:\\Many\\t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
            EXPECT_TRUE(DeleteFileW(path.c_str())) << winsim::Narrow(path);
            EXPECT_FALSE(Exists(path)) << winsim::Narrow(path);
        }
    }
    other.Release();
    EXPECT_EQ(Tool({"delete", "C:\\Many\\held"}), "ok");
    EXPECT_FALSE(Exists(L"C:\\Many\\held"));
}

// More handles on one file than the table keeps in shared memory for its
// share: the rest are recorded beside them and count all the same.
TEST_F(SharingTest, HandlesBeyondTheSharedSlotsStillCount) {
    PutFile(L"C:\\Share\\crowded.txt", "x");
    std::vector<HANDLE> handles;
    for (int i = 0; i < 1100; ++i) {
        HANDLE h = CreateFileW(L"C:\\Share\\crowded.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        handles.push_back(h);
    }
    EXPECT_EQ(Tool({"open", "C:\\Share\\crowded.txt", "--access", "write", "--share", "read,write"}), "error 32");
    // The first handles (in the shared slots) closed, the last still refuse a writer.
    for (size_t i = 0; i < 1050; ++i) CloseHandle(handles[i]);
    EXPECT_EQ(Tool({"open", "C:\\Share\\crowded.txt", "--access", "write", "--share", "read,write"}), "error 32");
    for (size_t i = 1050; i < handles.size(); ++i) CloseHandle(handles[i]);
    EXPECT_EQ(Tool({"open", "C:\\Share\\crowded.txt", "--access", "write", "--share", "read,write"}), "ok");
}

}  // namespace

namespace {

// A machine removed and made again in the same folder starts with no open
// handles, and this program's handles on it count for the other programs:
// none of the old machine's table is carried over.
TEST_F(SharingTest, AMachineMadeAgainInItsFolderSharesItsOwnTable) {
    PutFile(L"C:\\Share\\old.txt", "x");
    HANDLE old = CreateFileW(L"C:\\Share\\old.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    CloseHandle(old);

    ASSERT_NO_FATAL_FAILURE(MakeMachineAgain());

    PutFile(L"C:\\Share\\new.txt", "x");
    HANDLE mine = CreateFileW(L"C:\\Share\\new.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Tool({"open", "C:\\Share\\new.txt", "--access", "read", "--share", "read,write"}), "error 32");
    CloseHandle(mine);
    EXPECT_EQ(Tool({"open", "C:\\Share\\new.txt", "--access", "read", "--share", "read,write"}), "ok");
}

}  // namespace

namespace {

// Pending deletes of several files end each with its own last handle, in
// this program and in the others, however they close.
TEST_F(SharingTest, PendingDeletesEndEachWithItsOwnLastHandle) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    PutFile(L"C:\\Pend\\a.txt", "a");
    PutFile(L"C:\\Pend\\b.txt", "b");
    PutFile(L"C:\\Pend\\c.tmp", "c");
    HANDLE a = CreateFileW(L"C:\\Pend\\a.txt", GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE b = CreateFileW(L"C:\\Pend\\b.txt", FILE_READ_ATTRIBUTES, all, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE c = CreateFileW(L"C:\\Pend\\c.tmp", GENERIC_READ | DELETE, all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeleteFileW(L"C:\\Pend\\a.txt"));
    EXPECT_TRUE(DeleteFileW(L"C:\\Pend\\b.txt"));
    // Deleted as well while its delete-on-close handle is open: one pending
    // delete, which its one close ends.
    EXPECT_TRUE(DeleteFileW(L"C:\\Pend\\c.tmp"));

    CloseHandle(a);
    EXPECT_FALSE(Exists(L"C:\\Pend\\a.txt"));
    EXPECT_TRUE(Exists(L"C:\\Pend\\b.txt"));
    EXPECT_EQ(Tool({"open", "C:\\Pend\\b.txt", "--access", "attributes", "--share", "read,write,delete"}), "error 5");
    EXPECT_EQ(OpenShared(L"C:\\Pend\\c.tmp", FILE_READ_ATTRIBUTES), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(c);
    EXPECT_FALSE(Exists(L"C:\\Pend\\c.tmp"));
    // An attribute-only handle holds a pending file all the same.
    EXPECT_TRUE(Exists(L"C:\\Pend\\b.txt"));
    CloseHandle(b);
    EXPECT_FALSE(Exists(L"C:\\Pend\\b.txt"));

    // The names are free again, for files that are not pending.
    PutFile(L"C:\\Pend\\a.txt", "new a");
    HANDLE again = OpenShared(L"C:\\Pend\\a.txt", GENERIC_READ);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    EXPECT_EQ(Tool({"open", "C:\\Pend\\a.txt", "--share", "read,write,delete"}), "ok");
    EXPECT_EQ(Tool({"delete", "C:\\Pend\\a.txt"}), "ok");
    EXPECT_FALSE(Exists(L"C:\\Pend\\a.txt"));
}

// A forked child is a program of its own: closing its copy of its parent's
// handle leaves the parent's claim, and its own handles count against its
// parent's.
TEST_F(SharingTest, AForkedChildsHandlesAreItsOwn) {
    const DWORD RW = FILE_SHARE_READ | FILE_SHARE_WRITE;
    PutFile(L"C:\\Fork\\f.txt", "x");
    HANDLE mine = CreateFileW(L"C:\\Fork\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CloseHandle(mine);
        HANDLE writer = CreateFileW(L"C:\\Fork\\f.txt", GENERIC_WRITE, RW, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE reader = CreateFileW(L"C:\\Fork\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        const char result = writer != INVALID_HANDLE_VALUE ? 'w' : reader == INVALID_HANDLE_VALUE ? 'r' : 'k';
        _exit(write(ready[1], &result, 1) == 1 ? (pause(), 0) : 1);
    }
    close(ready[1]);
    char result = 0;
    EXPECT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    EXPECT_EQ(result, 'k') << "w: the parent's claim went with the child's copy; r: the child could not read";
    CloseHandle(mine);
    HANDLE writer = CreateFileW(L"C:\\Fork\\f.txt", GENERIC_WRITE, RW, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the child's reader is not its parent's";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    writer = CreateFileW(L"C:\\Fork\\f.txt", GENERIC_WRITE, RW, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
}

// A program killed while it holds the table (in the middle of an open or a
// delete) does not stop the others: the next one to ask takes it over.
TEST_F(SharingTest, AProgramKilledHoldingTheTableDoesNotStopTheOthers) {
    PutFile(L"C:\\Held\\old.txt", "x");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        winsim::files::HoldOpenFilesTable();
        char held = 'h';
        _exit(write(ready[1], &held, 1) == 1 ? (pause(), 0) : 1);
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);

    // Meanwhile an open waits for it.
    std::atomic<bool> opened{false};
    std::thread open([&] {
        HANDLE h = OpenShared(L"C:\\Held\\old.txt", GENERIC_READ);
        opened = h != INVALID_HANDLE_VALUE;
        CloseHandle(h);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened.load()) << "the open did not wait for the table";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    open.join();
    EXPECT_TRUE(opened.load());

    // Every kind of change goes on, here and in another program.
    HANDLE made = CreateFileW(L"C:\\Held\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(made, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Tool({"open", "C:\\Held\\new.txt", "--access", "read", "--share", "read,write"}), "error 32");
    CloseHandle(made);
    EXPECT_TRUE(MoveFileExW(L"C:\\Held\\new.txt", L"C:\\Held\\moved.txt", 0));
    EXPECT_TRUE(DeleteFileW(L"C:\\Held\\old.txt"));
    EXPECT_EQ(Tool({"delete", "C:\\Held\\moved.txt"}), "ok");
    EXPECT_FALSE(Exists(L"C:\\Held\\old.txt"));
    EXPECT_FALSE(Exists(L"C:\\Held\\moved.txt"));
}

// A handle of a machine that has since been removed and made again in the
// same folder closes without touching the new machine: its claims, pending
// deletes and files under the same names are the new machine's own.
TEST_F(SharingTest, AHandleOfAMachineMadeAgainClosesWithoutTouchingTheNewOne) {
    PutFile(L"C:\\Share\\same.txt", "old");
    HANDLE old = CreateFileW(L"C:\\Share\\same.txt", GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);

    ASSERT_NO_FATAL_FAILURE(MakeMachineAgain());

    PutFile(L"C:\\Share\\same.txt", "new");
    PutFile(L"C:\\Share\\pending.txt", "p");
    HANDLE mine = CreateFileW(L"C:\\Share\\same.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    Holder other({"C:\\Share\\pending.txt", "--access", "read", "--share", "read,write,delete"});
    ASSERT_EQ(other.Line(), "ok");
    EXPECT_TRUE(DeleteFileW(L"C:\\Share\\pending.txt"));

    CloseHandle(old);
    EXPECT_EQ(ReadHostFile(L"C:\\Share\\same.txt"), "new");
    EXPECT_EQ(Tool({"open", "C:\\Share\\same.txt", "--access", "read", "--share", "read,write"}), "error 32");
    EXPECT_TRUE(Exists(L"C:\\Share\\pending.txt"));
    EXPECT_EQ(OpenShared(L"C:\\Share\\pending.txt", FILE_READ_ATTRIBUTES), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(mine);
    other.Release();
    EXPECT_FALSE(Exists(L"C:\\Share\\pending.txt"));
    EXPECT_EQ(Tool({"open", "C:\\Share\\same.txt", "--access", "read", "--share", "read,write"}), "ok");
}

}  // namespace

namespace {

// An open finds its file before its handle counts in the machine's table.
// Another program that changes the name in between (deletes the file, moves
// it away or another file onto it, or closes the last handle of a pending
// delete) is seen as having come first: the open never holds a file its
// name no longer leads to. Both for a name spelled as on disk and for one
// that is not.
TEST_F(SharingTest, AnOpenSeesANameChangedAfterItFoundTheFile) {
    struct Case {
        const char* what;
        std::vector<std::string> change;  // the other program's command while the open waits
        bool lastHandle;                  // or: the other program's handle on the pending file closes
        DWORD error;                      // 0: opens the file now named so
    } cases[] = {
        {"deleted", {"delete", "C:\\Race\\f.txt"}, false, ERROR_FILE_NOT_FOUND},
        {"moved away", {"move", "C:\\Race\\f.txt", "C:\\Race\\away.txt"}, false, ERROR_FILE_NOT_FOUND},
        {"replaced", {"move", "C:\\Race\\new.txt", "C:\\Race\\f.txt", "--replace"}, false, 0},
        {"pending delete ended", {}, true, ERROR_FILE_NOT_FOUND},
    };
    for (const wchar_t* spelling : {L"C:\\Race\\f.txt", L"c:\\RACE\\F.TXT"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + winsim::Narrow(spelling));
            DeleteFileW(L"C:\\Race\\away.txt");
            PutFile(L"C:\\Race\\f.txt", "old");
            PutFile(L"C:\\Race\\new.txt", "new");
            std::unique_ptr<Holder> holder;
            if (c.lastHandle) {
                holder = std::make_unique<Holder>(
                    std::vector<std::string>{"C:\\Race\\f.txt", "--access", "read", "--share", "read,write,delete"});
                ASSERT_EQ(holder->Line(), "ok");
                ASSERT_TRUE(DeleteFileW(L"C:\\Race\\f.txt"));
            }

            winsim::files::HoldOpensAfterLook(L"f.txt");
            HANDLE opened = INVALID_HANDLE_VALUE;
            DWORD error = 0;
            std::thread opener([&] {
                opened = CreateFileW(spelling, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                error = opened == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            });
            // The open has found the file (a pending one too: its name stays).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (winsim::files::OpensHeldAfterLook() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(winsim::files::OpensHeldAfterLook(), 1u);
            if (c.lastHandle)
                holder->Release();
            else
                EXPECT_EQ(Tool(c.change), "ok");
            winsim::files::ReleaseOpensAfterLook();
            opener.join();

            EXPECT_EQ(error, c.error);
            if (opened != INVALID_HANDLE_VALUE) {
                char text[8] = {};
                DWORD read = 0;
                EXPECT_TRUE(ReadFile(opened, text, sizeof(text) - 1, &read, nullptr));
                EXPECT_STREQ(text, "new");
                // The handle counts for the others: the file it holds is
                // the one named so, and it shares no writing.
                EXPECT_EQ(Tool({"open", "C:\\Race\\f.txt", "--access", "write", "--share", "read,write"}), "error 32");
                CloseHandle(opened);
            }
            EXPECT_EQ(Exists(L"C:\\Race\\f.txt"), c.error == 0);
        }
    }
}

}  // namespace
