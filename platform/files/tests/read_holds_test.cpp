// Held reads: a read of a named file waits until the test lets it go, as one
// from a slow disk would; reads of other files go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/files/sim_files.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ReadHolds : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::files::ReleaseReads();
        MachineTest::TearDown();
    }
    static std::string Read(const wchar_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "cannot open";
        char buffer[16];
        DWORD read = 0;
        const BOOL ok = ReadFile(h, buffer, sizeof buffer, &read, nullptr);
        CloseHandle(h);
        return ok ? std::string(buffer, read) : "cannot read";
    }
    static bool WaitFor(size_t held) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (winsim::files::HeldReads() != held) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_F(ReadHolds, ANamedFileWaitsUntilReleasedAndOthersAreRead) {
    PutFile(L"C:\\slow.bin", "slow data");
    PutFile(L"C:\\other.bin", "other data");
    winsim::files::HoldReads(L"\\SLOW.bin");
    std::atomic<bool> done{false};
    std::string slow;
    std::thread reader([&] {
        slow = Read(L"C:\\slow.bin");
        done = true;
    });
    ASSERT_TRUE(WaitFor(1));
    EXPECT_FALSE(done);
    EXPECT_EQ(Read(L"C:\\other.bin"), "other data");
    EXPECT_EQ(winsim::files::HeldReads(), 1u);
    winsim::files::ReleaseReads();
    reader.join();
    EXPECT_EQ(slow, "slow data");
    EXPECT_EQ(winsim::files::HeldReads(), 0u);
    // Released for good: later reads go on.
    EXPECT_EQ(Read(L"C:\\slow.bin"), "slow data");
}

}  // namespace
