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
    // The holds are set through free functions and not kept in the fixture, so they are lifted
    // here even after a failed test, before the machine is taken down.
    void TearDown() override {
        winsim::files::ReleaseReads();
        winsim::files::ReleaseMoves();
        MachineTest::TearDown();
    }
    // Returns failures as text, so a test can compare one string for every outcome. It reads at
    // most 16 bytes, and the contents used here are shorter.
    static std::string Read(const wchar_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "cannot open";
        char buffer[16];
        DWORD read = 0;
        const BOOL ok = ReadFile(h, buffer, sizeof buffer, &read, nullptr);
        CloseHandle(h);
        return ok ? std::string(buffer, read) : "cannot read";
    }
    // Polls until exactly this many reads are held, and gives up after 30 seconds so that a read
    // that never arrives fails the test instead of hanging it.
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
    // The name is only the end of the path and in different case, and still has to match slow.bin.
    winsim::files::HoldReads(L"\\SLOW.bin");
    std::atomic<bool> done{false};
    std::string slow;
    std::thread reader([&] {
        slow = Read(L"C:\\slow.bin");
        done = true;
    });
    ASSERT_TRUE(WaitFor(1));
    // The reader sets done after its read returns, so false means it is still waiting. The plain
    // string slow is looked at only after join().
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

// A held move: the file keeps its old name until released; other moves go on.
TEST_F(ReadHolds, AMoveToANamedFileWaitsUntilReleasedAndOthersAreMade) {
    PutFile(L"C:\\slow.txt.tmp", "new");
    PutFile(L"C:\\other.txt.tmp", "other");
    // The hold names the file the move leads to, not the one it starts from.
    winsim::files::HoldMoves(L"\\SLOW.txt");
    std::atomic<bool> done{false};
    BOOL moved = FALSE;
    std::thread mover([&] {
        moved = MoveFileExW(L"C:\\slow.txt.tmp", L"C:\\slow.txt", MOVEFILE_REPLACE_EXISTING);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (winsim::files::HeldMoves() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above also ends at its deadline, so the count is checked again.
    ASSERT_EQ(winsim::files::HeldMoves(), 1u);
    EXPECT_FALSE(done);
    // The target did not exist before, so failing to open it shows that the held move has not
    // taken effect yet.
    EXPECT_EQ(Read(L"C:\\slow.txt"), "cannot open");
    EXPECT_TRUE(MoveFileExW(L"C:\\other.txt.tmp", L"C:\\other.txt", 0));
    EXPECT_EQ(Read(L"C:\\other.txt"), "other");
    winsim::files::ReleaseMoves();
    mover.join();
    EXPECT_TRUE(moved);
    EXPECT_EQ(Read(L"C:\\slow.txt"), "new");
    EXPECT_EQ(winsim::files::HeldMoves(), 0u);
}

}  // namespace
