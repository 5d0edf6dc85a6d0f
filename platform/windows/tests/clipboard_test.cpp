// The session's clipboard, global memory and the colorization colour.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

class ClipboardTest : public winsim::MachineTest {};

HGLOBAL TextMemory(const std::wstring& text) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    return h;
}

TEST_F(ClipboardTest, TextGoesInAndComesOutWhole) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    std::wstring text = L"C:\\Program Files\\\u00e9\U0001F600";
    ASSERT_NE(SetClipboardData(CF_UNICODETEXT, TextMemory(text)), nullptr);
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(winsim::ClipboardText(), text);

    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(h, nullptr);
    auto* p = static_cast<const wchar_t*>(GlobalLock(h));
    EXPECT_EQ(std::wstring(p), text);
    GlobalUnlock(h);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    ASSERT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, UseWithoutOpeningAndABusyClipboardFail) {
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_FALSE(CloseClipboard());

    winsim::SetClipboardBusy(true);
    EXPECT_FALSE(OpenClipboard(nullptr));
    winsim::SetClipboardBusy(false);

    ASSERT_TRUE(OpenClipboard(nullptr));
    bool other = true;
    std::thread([&] { other = OpenClipboard(nullptr); }).join();
    EXPECT_FALSE(other) << "one opener at a time";
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr) << "an empty clipboard has no text";
    CloseClipboard();
}

TEST_F(ClipboardTest, GlobalMemoryCountsLocks) {
    HGLOBAL h = GlobalAlloc(GHND, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 10u);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    EXPECT_EQ(p[9], 0);
    EXPECT_NE(GlobalLock(h), nullptr);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(ClipboardTest, ColorizationColourFailsUntilSet) {
    DWORD colour = 0;
    BOOL opaque = TRUE;
    EXPECT_EQ(DwmGetColorizationColor(&colour, &opaque), DWM_E_COMPOSITIONDISABLED);
    uint32_t c = 0xC40078D4;
    winsim::SetColorizationColor(&c);
    ASSERT_EQ(DwmGetColorizationColor(&colour, &opaque), S_OK);
    EXPECT_EQ(colour, 0xC40078D4u);
    winsim::SetColorizationColor(nullptr);
    EXPECT_FALSE(SUCCEEDED(DwmGetColorizationColor(&colour, &opaque)));
}

}  // namespace
