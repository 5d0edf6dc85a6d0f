#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/testing/in_child.h"
#include "platform/win.h"

namespace {

TEST(Events, AutoResetReleasesOneWait) {
    HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Events, ManualResetStaysSignalled) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(ev);
}

TEST(Events, LowestSignalledIndexWinsAndWaitWakesFromAnotherThread) {
    HANDLE evs[3];
    for (auto& e : evs) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(evs[2]);
    SetEvent(evs[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 2);
    std::thread t([&] {
        Sleep(20);
        SetEvent(evs[0]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, INFINITE), WAIT_OBJECT_0);
    t.join();
    for (auto e : evs) CloseHandle(e);
}

TEST(Events, NamedEventsAreShared) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Test.Named");
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Test.Named");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Waits, RejectMoreThan64Handles) {
    HANDLE hs[65] = {};
    EXPECT_EQ(WaitForMultipleObjects(65, hs, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

// The ids are asked of the kernel once, and again in a forked child, whose
// process and thread are new ones.
TEST(Ids, AForkedChildHasIdsOfItsOwn) {
    const DWORD parentProcess = GetCurrentProcessId(), parentThread = GetCurrentThreadId();
    ASSERT_EQ(parentProcess, static_cast<DWORD>(getpid()));
    ASSERT_EQ(parentThread, static_cast<DWORD>(syscall(SYS_gettid)));
    const int code = winsim::InChild([&] {
        if (GetCurrentProcessId() != static_cast<DWORD>(getpid()) || GetCurrentProcessId() == parentProcess) return 1;
        if (GetCurrentThreadId() != static_cast<DWORD>(syscall(SYS_gettid)) || GetCurrentThreadId() == parentThread)
            return 2;
        std::atomic<DWORD> other{0};
        std::thread([&] { other = GetCurrentThreadId(); }).join();
        return other == GetCurrentThreadId() || other == 0 ? 3 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(GetCurrentProcessId(), parentProcess);
    EXPECT_EQ(GetCurrentThreadId(), parentThread);
}
