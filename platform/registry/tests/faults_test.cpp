#include <gtest/gtest.h>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

class WriteFaults : public RegistryTest {
protected:
    LSTATUS Write(DWORD value) {
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated", REG_DWORD, &value,
                               sizeof value);
    }
    DWORD Stored() {
        DWORD value = 0;
        reg::GetDword(L"HKLM\\SOFTWARE\\Brackmoor", L"ConfigCreated", value);
        return value;
    }
};

TEST_F(WriteFaults, TheNextWritesFailAndChangeNothing) {
    ASSERT_EQ(Write(1), ERROR_SUCCESS);
    reg::FailWrites(ERROR_WRITE_FAULT, 2);
    EXPECT_EQ(Write(2), ERROR_WRITE_FAULT);
    EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated"), ERROR_WRITE_FAULT);
    EXPECT_EQ(Stored(), 1u);
    // Reads are not writes and do not use up the count.
    reg::FailWrites(ERROR_ACCESS_DENIED, 1);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated", RRF_RT_REG_DWORD, nullptr,
                           &value, &size),
              ERROR_SUCCESS);
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reg::KeyExists(L"HKLM\\SOFTWARE\\Brackmoor\\Update"));
    EXPECT_EQ(Write(3), ERROR_SUCCESS);
    EXPECT_EQ(Stored(), 3u);
}

TEST_F(WriteFaults, EveryWriteFailsUntilCleared) {
    reg::FailWrites(ERROR_WRITE_FAULT);
    for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(Write(i + 10), ERROR_WRITE_FAULT);
    EXPECT_FALSE(reg::KeyExists(L"HKLM\\SOFTWARE\\Brackmoor"));
    reg::ClearWriteFailures();
    EXPECT_EQ(Write(7), ERROR_SUCCESS);
    EXPECT_EQ(Stored(), 7u);
}

// A hive file that cannot be parsed is refused, not replaced.
TEST_F(WriteFaults, ADamagedHiveIsLeftAsItIs) {
    ASSERT_EQ(Write(1), ERROR_SUCCESS);
    const std::string hive = Root() + "/machine/registry/HKLM.hive";
    ASSERT_TRUE(WriteFileWhole(hive, std::string("not a hive\n")));
    EXPECT_EQ(Write(2), ERROR_REGISTRY_CORRUPT);
    std::string text = ReadHostFile(L"Z:" + Widen(hive));
    EXPECT_EQ(text, "not a hive\n");
}

}  // namespace
}  // namespace winsim
