#include <gtest/gtest.h>

#include <string>

#include "platform/base/loaded_modules.h"
#include "shared/text.h"

namespace {

// One program: the library counts as loaded from the moment it is noted.
TEST(ErrorText, SystemTextThenLibraryTextOnlyWhenLoaded) {
    EXPECT_EQ(ErrorText(5), L"0x00000005 - Access is denied.");
    EXPECT_EQ(ErrorText(2), L"0x00000002 - The system cannot find the file specified.");
    EXPECT_EQ(ErrorText(0x80070005u), L"0x80070005 - Access is denied.");
    EXPECT_EQ(ErrorText(0xDEADBEEFu), L"0xDEADBEEF");
    EXPECT_EQ(ErrorText(0x80320009u), L"0x80320009");  // library not loaded: no text

    winsim::NoteModuleLoaded(L"fwpuclnt.dll");
    EXPECT_EQ(ErrorText(0x80320009u), L"0x80320009 - An object with that GUID or LUID already exists.");
    EXPECT_EQ(ErrorText(0x80320035u), L"0x80320035 - The parameter is incorrect.");
    EXPECT_EQ(ErrorText(0x80320040u), L"0x80320040");
    EXPECT_EQ(ErrorText(5), L"0x00000005 - Access is denied.");

    // WinHTTP's codes have texts only in its own library's table.
    EXPECT_EQ(ErrorText(12002), L"0x00002EE2");
    winsim::NoteModuleLoaded(L"winhttp.dll");
    EXPECT_EQ(ErrorText(12002), L"0x00002EE2 - The operation timed out");
    EXPECT_EQ(ErrorText(12175), L"0x00002F8F - A security error occurred");
    EXPECT_EQ(ErrorText(12999), L"0x000032C7");
    EXPECT_EQ(ErrorText(0x80320009u), L"0x80320009 - An object with that GUID or LUID already exists.");
}

}  // namespace
