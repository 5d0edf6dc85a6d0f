// The user interface program as a user starts it: its one-shot modes and
// their exit codes, one interactive instance per session that a second
// start brings to the front, the start for the tray, and the end through
// its message loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

std::vector<MSG> g_got;

LRESULT CALLBACK RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m >= 0xC000 || m == WM_NULL) g_got.push_back(MSG{h, m, w, l, 0, {}});
    return DefWindowProcW(h, m, w, l);
}

class UiProgram : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        g_got.clear();
    }
    void TearDown() override {
        for (HANDLE p : running_) {
            DWORD code = 0;
            // Ended before the next test starts, so that no instance of one
            // test still runs in the next.
            if (GetExitCodeProcess(p, &code) && code == STILL_ACTIVE && TerminateProcess(p, 1))
                WaitForSingleObject(p, 30000);
            CloseHandle(p);
        }
        if (window_) DestroyWindow(window_);
        if (mutex_) CloseHandle(mutex_);
        MachineTest::TearDown();
    }
    // Starts the program with the arguments. Detached, it is not this
    // process's child, as a program the user started earlier is not.
    HANDLE Start(const std::wstring& args, bool detached = false) {
        std::wstring line = L"\"" + winsim::WindowsPathOf(BRACKMOOR) + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, detached ? CREATE_BREAKAWAY_FROM_JOB : 0,
                            nullptr, nullptr, &si, &pi))
            return nullptr;
        CloseHandle(pi.hThread);
        running_.push_back(pi.hProcess);
        return pi.hProcess;
    }
    // Its exit code once it ended (the whole 32 bits); -1 when it runs on.
    static long Wait(HANDLE process) {
        if (WaitForSingleObject(process, 180000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        return GetExitCodeProcess(process, &code) ? static_cast<long>(code) : -1;
    }
    long Run(const std::wstring& args) { return Wait(Start(args)); }
    static bool WaitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 6000; ++i) {
            winsim::PumpMessages();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The running program's main window, once it has one.
    static HWND MainWindow() {
        HWND found = nullptr;
        WaitFor([&] { return (found = FindWindowW(L"Brackmoor.Main", nullptr)) != nullptr; });
        return found;
    }
    // This process takes the part of the running instance: it holds the
    // marker and a main window that records what it receives.
    void PoseAsRunningInstance() {
        mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\Brackmoor.GUI");
        ASSERT_NE(mutex_, nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = L"Brackmoor.Main";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"Brackmoor.Main", L"Brackmoor 1.2.2", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    std::vector<HANDLE> running_;
    HANDLE mutex_ = nullptr;
    HWND window_ = nullptr;
};

// The program file carries its icon as icon group 101, which the main
// window's class loads at the system's icon sizes: the light mark on the
// accent, with clear corners.
TEST_F(UiProgram, ItsFileCarriesTheProgramIcon) {
    HMODULE file = LoadLibraryExW(winsim::WindowsPathOf(BRACKMOOR).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(file, nullptr);
    for (int size : {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CXICON), 48, 256}) {
        SCOPED_TRACE(size);
        auto icon = static_cast<HICON>(LoadImageW(file, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr);
        winsim::Image image;
        ASSERT_TRUE(winsim::shell::IconImage(icon, &image));
        ASSERT_EQ(image.width, size);
        EXPECT_LT(image.Alpha(0, 0), 32) << "a rounded corner";
        EXPECT_EQ(image.Pixel(size / 2, size / 10), 0xFF0078D4u) << "the accent above the mark";
        int light = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) light += image.Pixel(x, y) == 0xFFFFFFFFu;
        EXPECT_GT(light, size * size / 10) << "the mark in white";
        DestroyIcon(icon);
    }
    FreeLibrary(file);
}

// "--autostart" with a value other than on or off ends with 2 (the logon
// task's own starts: ui_autostart_test; the diagnostics file's: below).
TEST_F(UiProgram, OneShotModesEndWithTheirExitCodes) {
    struct Case {
        std::wstring args;
        long code;
    };
    const Case cases[] = {
        {L"--autostart yes", 2},
        {L"--AUTOSTART maybe /tray", 2},
    };
    // They run beside a running instance, which they neither look for nor touch.
    PoseAsRunningInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.args.substr(0, 40)));
        EXPECT_EQ(Run(c.args), c.code);
    }
    winsim::PumpMessages();
    EXPECT_TRUE(g_got.empty()) << "nothing was posted to the running instance";
}

// The diagnostics mode writes its file on the desktop, also beside a running
// instance, and ends with 0; with no desktop folder to write into, with 1.
TEST_F(UiProgram, TheDiagnosticsModeWritesTheFileAndEndsWithItsOutcome) {
    PWSTR folder = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &folder)));
    const std::wstring desktop = folder;
    CoTaskMemFree(folder);
    CreateDirectoryW(desktop.c_str(), nullptr);
    PoseAsRunningInstance();
    EXPECT_EQ(Run(L"--diagnostics"), 0);
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((desktop + L"\\Brackmoor-diagnostics-*.txt").c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    const std::wstring file = desktop + L"\\" + found.cFileName;
    std::string text(1 << 20, '\0');
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(h);
    text.resize(got);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF" "Brackmoor - diagnostic file\r\n", 0), 0u);
    EXPECT_NE(text.find("==================== Service status ====================\r\n(service not reachable: "),
              std::string::npos);

    // A folder where the file goes (for this minute and the next): the file
    // cannot be written.
    ASSERT_TRUE(DeleteFileW(file.c_str()));
    wchar_t computer[32] = {};
    DWORD size = 32;
    GetComputerNameW(computer, &size);
    std::vector<std::wstring> blockers;
    for (uint64_t minutes : {0, 1}) {
        FILETIME utc{};
        GetSystemTimeAsFileTime(&utc);
        uint64_t v = (static_cast<uint64_t>(utc.dwHighDateTime) << 32 | utc.dwLowDateTime) + minutes * 600000000ull;
        utc.dwLowDateTime = static_cast<DWORD>(v);
        utc.dwHighDateTime = static_cast<DWORD>(v >> 32);
        SYSTEMTIME u{}, t{};
        FileTimeToSystemTime(&utc, &u);
        SystemTimeToTzSpecificLocalTime(nullptr, &u, &t);
        wchar_t stamp[32];
        swprintf(stamp, 32, L"%04u-%02u-%02u_%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
        blockers.push_back(desktop + L"\\Brackmoor-diagnostics-" + computer + L"-" + stamp + L".txt");
        ASSERT_TRUE(CreateDirectoryW(blockers.back().c_str(), nullptr));
    }
    EXPECT_EQ(Run(L"/tray --DIAGNOSTICS"), 1);
    for (const std::wstring& b : blockers) RemoveDirectoryW(b.c_str());
    winsim::PumpMessages();
    EXPECT_TRUE(g_got.empty()) << "nothing was posted to the running instance";
}

// Copies showing an update's progress run beside a running instance; the
// new program's start after the update closes every one of them, and each
// ends with 0.
TEST_F(UiProgram, TheStartAfterAnUpdateClosesEveryProgressWindow) {
    auto windows = [] {
        size_t n = 0;
        for (HWND w = FindWindowW(L"Brackmoor.UpdateProgress", nullptr); w;
             w = FindWindowExW(nullptr, w, L"Brackmoor.UpdateProgress", nullptr))
            ++n;
        return n;
    };
    HANDLE first = Start(L"--update-progress=1.3.0");
    HANDLE second = Start(L"--update-progress=" + std::wstring(10000, L'9'));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WaitFor([&] { return windows() == 2; }));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it stays until closed";

    ASSERT_NE(Start(L"--updated /tray"), nullptr);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Wait(second), 0);
    EXPECT_EQ(windows(), 0u);
}

// A second start in the session posts "Brackmoor.ShowMain" to the running
// window and ends with 0; one for the tray ends without a word.
TEST_F(UiProgram, ASecondStartSpeaksToTheRunningInstanceUnlessForTheTray) {
    PoseAsRunningInstance();
    UINT showMain = RegisterWindowMessageW(L"Brackmoor.ShowMain");
    struct Case {
        std::wstring args;
        bool posts;
    };
    const Case cases[] = {
        {L"", true},
        {L"/TRAY", false},
        {L"--Tray --updated", false},
        {L"--UPDATED", true},
        {L"\"" + std::wstring(30000, L'x') + L"\" --autostart", true},  // long and odd: still a normal start
        {L"--update-progress --tray", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.args.substr(0, 40)));
        g_got.clear();
        EXPECT_EQ(Run(c.args), 0);
        // A post of another program, made after this one ended, comes after
        // anything it posted.
        std::string sentinel = "'" + winsim::wfp::testing::WinsimPath() + "' post-message Brackmoor.Main 0 >/dev/null";
        ASSERT_EQ(std::system(sentinel.c_str()), 0);
        ASSERT_TRUE(WaitFor([] { return !g_got.empty() && g_got.back().message == WM_NULL; }));
        int shown = 0;
        for (const auto& m : g_got) shown += m.message == showMain && m.wParam == 0 && m.lParam == 0;
        EXPECT_EQ(shown, c.posts ? 1 : 0);
    }
}

// The user works in another window while the program sits minimised; a
// second start restores it and brings it to the front, which it may only
// because the second start, started by the user, allowed it.
TEST_F(UiProgram, TheRunningWindowComesToTheFrontRestored) {
    HANDLE first = Start(L"", true);
    ASSERT_NE(first, nullptr);
    HWND main = MainWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(main) != FALSE; }));

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = L"Test.Work";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, L"Test.Work", L"", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                              nullptr);
    auto minimiseAndWork = [&] {
        PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        ASSERT_TRUE(WaitFor([&] { return IsIconic(main) != FALSE; }));
        ShowWindow(window_, SW_SHOW);
        ASSERT_TRUE(SetForegroundWindow(window_));
    };

    // Told by a program that gives it no right to the foreground: restored,
    // but the user's window stays in front.
    minimiseAndWork();
    std::string tell = "'" + winsim::wfp::testing::WinsimPath() +
                       "' post-message Brackmoor.Main Brackmoor.ShowMain >/dev/null";
    ASSERT_EQ(std::system(tell.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !IsIconic(main); }));
    EXPECT_EQ(GetForegroundWindow(), window_);

    minimiseAndWork();
    EXPECT_EQ(Run(L""), 0);
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(main) && GetForegroundWindow() == main; }));
    EXPECT_TRUE(IsWindowVisible(main));

    // The interactive program ends through its loop, with 0, when Windows
    // ends the session and closes it.
    PostMessageW(main, WM_ENDSESSION, TRUE, 0);
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(FindWindowW(L"Brackmoor.Main", nullptr), nullptr);
}

TEST_F(UiProgram, StartedForTheTrayItStaysHiddenAndClosingOnlyHides) {
    HANDLE tray = Start(L"/tray", true);
    HWND main = MainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(IsWindowVisible(main));
    EXPECT_EQ(Run(L"--tray"), 0) << "a second start for the tray ends at once";
    EXPECT_EQ(FindWindowExW(nullptr, main, L"Brackmoor.Main", nullptr), nullptr) << "one instance";

    EXPECT_EQ(Run(L""), 0);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(main) != FALSE; })) << "a normal start shows it";
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(main); }));
    // The first close ever leaves its mark for the next runs.
    DWORD hint = 0;
    EXPECT_TRUE(WaitFor([&] {
        DWORD size = sizeof(hint);
        return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"CloseHintShown", RRF_RT_REG_DWORD,
                            nullptr, &hint, &size) == ERROR_SUCCESS;
    }));
    EXPECT_EQ(hint, 1u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(tray, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE)) << "closing the window does not end the program";
}

// The LAN-messages module runs as the signed-in user, below the elevated
// window: its "show the window" still arrives, through the window's filter.
TEST_F(UiProgram, TheModuleOfAStandardUserShowsTheElevatedWindow) {
    Start(L"/tray", true);
    HWND main = MainWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_FALSE(IsWindowVisible(main));
    // The window exists a moment before it allows the message: a nudge in
    // that moment is dropped, as on Windows, and the module asks again.
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        winsim::ProgramRun run;
        ASSERT_TRUE(winsim::RunProgram(BM_MESSAGES, {}, {{"WINSIM_IDENTITY", "user:alice"}}, run));
        EXPECT_EQ(run.exitCode, 0);
        for (int i = 0; i < 100 && !shown; ++i) {
            winsim::PumpMessages();
            shown = IsWindowVisible(main) != FALSE;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(shown);
}

}  // namespace
