// The full-disk switch: writes to the files it names fail and change nothing;
// other files are written as before.
#include <gtest/gtest.h>

#include "platform/files/sim_files.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class WriteFaults : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::files::ClearWriteFailures();
        MachineTest::TearDown();
    }
    static bool Write(const wchar_t* path, DWORD& error) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const BOOL ok = WriteFile(h, "data", 4, &written, nullptr);
        error = ok ? 0 : GetLastError();
        CloseHandle(h);
        return ok;
    }
};

TEST_F(WriteFaults, NamedFilesFailAsOnAFullDisk) {
    winsim::files::FailWrites(L"\\FULL.tmp", 112);
    DWORD error = 0;
    EXPECT_FALSE(Write(L"C:\\full.tmp", error));
    EXPECT_EQ(error, 112u);
    EXPECT_EQ(ReadHostFile(L"C:\\full.tmp"), "");
    EXPECT_TRUE(Write(L"C:\\other.tmp", error));
    winsim::files::ClearWriteFailures();
    EXPECT_TRUE(Write(L"C:\\full.tmp", error));
    EXPECT_EQ(ReadHostFile(L"C:\\full.tmp"), "data");
}

}  // namespace
