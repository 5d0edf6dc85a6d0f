// The session's clipboard, global memory and the colorization colour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/processes/sim_process.h"
#include "platform/windows/sim_clipboard.h"
#include "platform/windows/sim_windows.h"

namespace {

class ClipboardTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        static ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = DefWindowProcW;
            wc.lpszClassName = L"Test.ClipboardOwner";
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(atom, 0);
        window_ = CreateWindowExW(0, L"Test.ClipboardOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                  nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window_);
        MachineTest::TearDown();
    }
    HWND window_ = nullptr;
};

HGLOBAL TextMemory(const std::wstring& text) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    return h;
}

TEST_F(ClipboardTest, TextGoesInAndComesOutWhole) {
    ASSERT_TRUE(OpenClipboard(window_));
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

HGLOBAL Bytes(const void* data, size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
    return h;
}

// A group code copied as the chat dialog copies it: the text, and Windows'
// formats that keep it out of the clipboard history and the cloud
// clipboard. Every program of the session reads them back, and emptying
// removes them with the text.
TEST_F(ClipboardTest, RegisteredFormatsTravelBesideTheText) {
    const wchar_t* names[] = {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                              L"CanUploadToCloudClipboard"};
    UINT ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = RegisterClipboardFormatW(names[i]);
        ASSERT_GE(ids[i], 0xC000u);
        EXPECT_EQ(RegisterWindowMessageW(names[i]), ids[i]) << "one table for formats and messages";
    }
    EXPECT_EQ(RegisterClipboardFormatW(L"canincludeinclipboardhistory"), ids[1]);
    wchar_t name[64];
    ASSERT_EQ(GetClipboardFormatNameW(ids[1], name, 64), 28);
    EXPECT_EQ(std::wstring(name), names[1]) << "the name as first registered";

    ASSERT_TRUE(OpenClipboard(window_));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_NE(SetClipboardData(CF_UNICODETEXT, TextMemory(L"ABCDE-FGHIJ")), nullptr);
    const DWORD no = 0;
    ASSERT_NE(SetClipboardData(ids[0], Bytes(&no, 1)), nullptr);
    ASSERT_NE(SetClipboardData(ids[1], Bytes(&no, sizeof no)), nullptr);
    ASSERT_NE(SetClipboardData(ids[2], Bytes(&no, sizeof no)), nullptr);
    ASSERT_TRUE(CloseClipboard());

    std::string data;
    ASSERT_TRUE(winsim::ClipboardHolds(L"CanIncludeInClipboardHistory", &data));
    EXPECT_EQ(data, std::string(4, '\0'));
    EXPECT_TRUE(winsim::ClipboardHolds(L"ExcludeClipboardContentFromMonitorProcessing"));
    EXPECT_EQ(winsim::ClipboardContents().size(), 4u);
    EXPECT_TRUE(IsClipboardFormatAvailable(ids[2]));
    ASSERT_TRUE(OpenClipboard(window_));
    HANDLE h = GetClipboardData(ids[1]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 4u);
    CloseClipboard();

    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (tools) {
        winsim::ProgramRun run;
        ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim", {"clipboard-formats"}, {}, run));
        EXPECT_NE(run.out.find("CanUploadToCloudClipboard  4 bytes: 00 00 00 00"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("ABCDE-FGHIJ"), std::string::npos) << run.out;
    }

    ASSERT_TRUE(OpenClipboard(window_));
    ASSERT_TRUE(EmptyClipboard());
    CloseClipboard();
    EXPECT_FALSE(winsim::ClipboardHolds(L"CanIncludeInClipboardHistory"));
    EXPECT_TRUE(winsim::ClipboardContents().empty());
}

TEST_F(ClipboardTest, WhatSetClipboardDataRefuses) {
    // Emptied by an opening without a window, the clipboard has no owner and
    // takes nothing.
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    HGLOBAL text = TextMemory(L"lost");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, text), nullptr);
    GlobalFree(text);
    CloseClipboard();
    EXPECT_FALSE(winsim::ClipboardHoldsText());

    ASSERT_TRUE(OpenClipboard(window_));
    EmptyClipboard();
    HGLOBAL picture = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_EQ(SetClipboardData(2 /* CF_BITMAP */, picture), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    GlobalFree(picture);
    // A registered format promised without data is there, but gives nothing.
    UINT promised = RegisterClipboardFormatW(L"Test.Promised");
    EXPECT_NE(SetClipboardData(promised, nullptr), nullptr);
    EXPECT_TRUE(IsClipboardFormatAvailable(promised));
    EXPECT_EQ(GetClipboardData(promised), nullptr);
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

// The data GetClipboardData hands out is the clipboard's: emptying or
// closing the clipboard, or setting the same format again, frees it, and a
// program that still uses the handle (unlocks it, reads its size, frees it)
// is stopped here, as it may crash on Windows. Copied out first, the data
// outlives all three.
TEST_F(ClipboardTest, DataHandedOutIsFreedWithTheClipboardsContent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* by;
        void (*free)(HWND window);
    } cases[] = {
        {"EmptyClipboard", [](HWND) { EmptyClipboard(); }},
        {"CloseClipboard", [](HWND) { CloseClipboard(); }},
        {"SetClipboardData", [](HWND) { SetClipboardData(CF_UNICODETEXT, TextMemory(L"new")); }},
    };
    struct Use {
        const char* api;
        void (*use)(HANDLE h);
    } uses[] = {
        {"GlobalLock", [](HANDLE h) { GlobalLock(h); }},
        {"GlobalUnlock", [](HANDLE h) { GlobalUnlock(h); }},
        {"GlobalSize", [](HANDLE h) { GlobalSize(h); }},
        {"GlobalFree", [](HANDLE h) { GlobalFree(h); }},
    };
    for (const Case& c : cases) {
        for (const Use& u : uses) {
            SCOPED_TRACE(std::string(c.by) + ", then " + u.api);
            EXPECT_DEATH(
                {
                    winsim::SetClipboardText(L"code");
                    OpenClipboard(window_);
                    HANDLE h = GetClipboardData(CF_UNICODETEXT);
                    if (!GlobalLock(h)) std::abort();
                    c.free(window_);
                    u.use(h);
                },
                std::string(u.api) + " on memory handle .* that " + c.by + " freed; this is undefined on Windows");
        }
    }

    // The program must not free the clipboard's handle itself either.
    EXPECT_DEATH(
        {
            winsim::SetClipboardText(L"code");
            OpenClipboard(window_);
            GlobalFree(GetClipboardData(CF_UNICODETEXT));
        },
        "GlobalFree on memory handle .* that the clipboard owns; this is undefined on Windows");

    // Copied out and unlocked before emptying: the road Windows allows.
    winsim::SetClipboardText(L"code");
    ASSERT_TRUE(OpenClipboard(window_));
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(h, nullptr);
    std::wstring copy = static_cast<const wchar_t*>(GlobalLock(h));
    GlobalUnlock(h);
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(copy, L"code");
    EXPECT_FALSE(winsim::ClipboardHoldsText());
}

// A handle that was never one is refused without harm.
TEST_F(ClipboardTest, AHandleThatWasNeverOneIsInvalid) {
    int local = 0;
    HGLOBAL bogus = &local;
    EXPECT_EQ(GlobalLock(bogus), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalSize(bogus), 0u);
    EXPECT_EQ(GlobalFree(bogus), bogus);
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
