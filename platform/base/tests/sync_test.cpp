#include <gtest/gtest.h>

#include <thread>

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
