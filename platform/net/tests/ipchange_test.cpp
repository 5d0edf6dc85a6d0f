// IP-interface change notifications across processes' view of the adapters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/sim_net.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/thread_sleeps.h"
#include "platform/win.h"

namespace {

class IpChangeTest : public winsim::MachineTest {};

struct Seen {
    std::atomic<int> changes{0}, initial{0};
    HANDLE event = nullptr;
};

void CALLBACK OnChange(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    auto* seen = static_cast<Seen*>(context);
    if (type == MibInitialNotification && !row)
        ++seen->initial;
    else
        ++seen->changes;
    SetEvent(seen->event);
}

TEST_F(IpChangeTest, AdapterChangeCallsBackUntilCancelled) {
    Seen seen;
    seen.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE handle = nullptr;
    EXPECT_EQ(NotifyIpInterfaceChange(99, OnChange, &seen, FALSE, &handle), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, OnChange, &seen, TRUE, &handle), 0u);
    ASSERT_EQ(WaitForSingleObject(seen.event, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(seen.initial.load(), 1);

    std::vector<winsim::NetAdapter> adapters = winsim::LoadAdapters();
    ASSERT_FALSE(adapters.empty());
    std::string error;
    ASSERT_TRUE(winsim::SetAdapterDnsServers(adapters.back().name, {L"192.0.2.53"}, &error)) << error;
    ASSERT_EQ(WaitForSingleObject(seen.event, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_GE(seen.changes.load(), 1);

    EXPECT_EQ(CancelMibChangeNotify2(handle), 0u);
    int after = seen.changes.load();
    ASSERT_TRUE(winsim::SetAdapterDnsServers(adapters.back().name, {L"192.0.2.54"}, &error));
    EXPECT_EQ(WaitForSingleObject(seen.event, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(seen.changes.load(), after);
    EXPECT_EQ(CancelMibChangeNotify2(handle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(seen.event);
}

struct Sleeps {
    std::atomic<unsigned long> atInitial{0}, atChange{0};
    std::atomic<int> changes{0};
    HANDLE event = nullptr;
};

void CALLBACK CountSleeps(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    auto* sleeps = static_cast<Sleeps*>(context);
    if (!row) {
        sleeps->atInitial = winsim::SleepsOfThread();
    } else if (sleeps->changes++ == 0) {
        sleeps->atChange = winsim::SleepsOfThread();
    }
    SetEvent(sleeps->event);
}

// The watch sleeps until the adapter table changes, here in another process
// of the machine, instead of reading the table over and over: the kernel
// counts the notification thread's sleeps.
TEST_F(IpChangeTest, TheWatchSleepsUntilAnotherProcessChangesTheTable) {
    Sleeps sleeps;
    sleeps.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(NotifyIpInterfaceChange(AF_INET, CountSleeps, &sleeps, TRUE, &handle), 0u);
    ASSERT_EQ(WaitForSingleObject(sleeps.event, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Two seconds in which a watch that looked every 50 ms woke 40 times.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(sleeps.changes.load(), 0);
    EXPECT_EQ(winsim::InChild([] {
                  std::vector<winsim::NetAdapter> adapters = winsim::LoadAdapters();
                  std::string error;
                  return !adapters.empty() &&
                                 winsim::SetAdapterDnsServers(adapters.back().name, {L"192.0.2.77"}, &error)
                             ? 0
                             : 1;
              }),
              0);
    ASSERT_EQ(WaitForSingleObject(sleeps.event, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(sleeps.changes.load(), 1);
    // Its sleeps for the writer's steps in the folder (its temporary file
    // written, then renamed over the table) and for a lock it may still
    // have held.
    EXPECT_LE(sleeps.atChange.load() - sleeps.atInitial.load(), 6u);
    EXPECT_EQ(CancelMibChangeNotify2(handle), 0u);
    CloseHandle(sleeps.event);
}

}  // namespace
