// What the processes of a session share: their windows (FindWindowExW,
// GetWindowThreadProcessId, their state), privilege isolation of posted messages with the
// windows' message filters, and the foreground window with its lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

std::vector<MSG> g_got;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m >= WM_USER || m == WM_NULL || m == WM_CLOSE || m == WM_ENDSESSION) g_got.push_back(MSG{h, m, w, l, 0, {}});
    if (m == WM_CLOSE) return 0;  // the test's window stays
    return DefWindowProcW(h, m, w, l);
}

// A window held by another program of the session (the machine's tool).
struct Other {
    std::unique_ptr<winsim::testing::OtherProgram> program;
    HWND window = nullptr;
    DWORD pid = 0;
    std::string Answer(const std::string& command) {
        program->Say(command);
        return program->Line();
    }
};

class SessionTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        // The elevated user interface's side: a process of high integrity.
        admin_ = winsim::AdminIdentity();
        winsim::SetIdentityForTesting(&admin_);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = L"Session.Test";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"Session.Test", L"Mine", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        g_got.clear();
    }
    void TearDown() override {
        for (auto& o : others_) o->program->Release();
        DestroyWindow(window_);
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
    // `winsim window CLASS` as the given identity ("admin", "user:alice").
    Other& Start(const std::string& cls, const std::string& identity) {
        auto o = std::make_unique<Other>();
        o->program = std::make_unique<winsim::testing::OtherProgram>(
            std::vector<std::string>{"window", cls},
            std::vector<std::string>{"WINSIM_ROOT=" + Root(), "WINSIM_IDENTITY=" + identity,
                                     "WINSIM_DISPLAY=headless"});
        std::string line = o->program->Line();
        unsigned long long h = 0;
        unsigned long pid = 0;
        EXPECT_EQ(sscanf(line.c_str(), "window %llu %lu", &h, &pid), 2) << line;
        o->window = reinterpret_cast<HWND>(static_cast<uintptr_t>(h));
        o->pid = static_cast<DWORD>(pid);
        others_.push_back(std::move(o));
        return *others_.back();
    }
    // `winsim post-message` as the given identity; its exit code.
    int PostAs(const std::string& identity, const std::string& cls, const std::string& message) {
        std::string cmd = "WINSIM_IDENTITY=" + identity + " '" + winsim::wfp::testing::WinsimPath() +
                          "' post-message " + cls + " " + message + " 5 >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Arrived(UINT message) {
        for (int i = 0; i < 200; ++i) {
            winsim::PumpMessages();
            for (auto& m : g_got)
                if (m.message == message) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    winsim::Identity admin_;
    HWND window_ = nullptr;
    std::vector<std::unique_ptr<Other>> others_;
};

TEST_F(SessionTest, WindowsOfEveryProcessAreFoundInTurnWithTheirOwners) {
    Other& a = Start("Session.Test", "admin");
    Other& b = Start("Session.Test", "admin");
    std::vector<HWND> found;
    for (HWND h = FindWindowW(L"session.test", nullptr); h; h = FindWindowExW(nullptr, h, L"Session.Test", nullptr))
        found.push_back(h);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], window_) << "this process's own first";
    EXPECT_TRUE((found[1] == a.window && found[2] == b.window) || (found[1] == b.window && found[2] == a.window));
    EXPECT_EQ(FindWindowW(L"Session.Test", L"Mine"), window_);
    EXPECT_EQ(FindWindowExW(window_, nullptr, L"Session.Test", nullptr), nullptr) << "no child windows listed";

    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window_, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_NE(GetWindowThreadProcessId(a.window, &pid), 0u);
    EXPECT_EQ(pid, a.pid);
    // Their state as their processes last changed it.
    EXPECT_FALSE(IsWindowVisible(a.window));
    EXPECT_EQ(a.Answer("show"), "shown");
    EXPECT_TRUE(IsWindowVisible(a.window));
    EXPECT_FALSE(IsIconic(a.window));
    EXPECT_EQ(a.Answer("minimize"), "minimized");
    EXPECT_TRUE(IsIconic(a.window));
    a.program->Release();
    EXPECT_EQ(GetWindowThreadProcessId(a.window, &pid), 0u) << "its process ended";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(FindWindowExW(nullptr, window_, L"Session.Test", nullptr), b.window);
}

// A process may post to windows of its own integrity level or lower; from
// below, only the few messages that ask pass, the rest (WM_CLOSE and
// WM_ENDSESSION too) only through the window's filter.
TEST_F(SessionTest, PrivilegeIsolationDropsMessagesFromBelowUnlessTheFilterAllows) {
    UINT showMain = RegisterWindowMessageW(L"Brackmoor.ShowMain");
    struct Case {
        const char* sender;
        std::string message;
        UINT number;
        bool allow;
        int exitCode;  // of the sender: 1 when the post failed
    };
    const Case cases[] = {
        {"user:alice", "Brackmoor.ShowMain", showMain, false, 1},
        {"user:alice", "Brackmoor.ShowMain", showMain, true, 0},
        {"user:alice", std::to_string(WM_APP + 1), WM_APP + 1, false, 1},
        {"user:alice", "0", WM_NULL, false, 0},  // only asks: always
        {"user:alice", "0x0010", WM_CLOSE, false, 1},
        {"user:alice", "0x0016", WM_ENDSESSION, false, 1},
        {"user:alice", "0x0010", WM_CLOSE, true, 0},
        {"admin", "0x0010", WM_CLOSE, false, 0},
        {"limited:bob", "Brackmoor.ShowMain", showMain, false, 1},  // an administrator's limited token
        {"admin", "Brackmoor.ShowMain", showMain, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + c.message + (c.allow ? " allowed" : ""));
        g_got.clear();
        if (c.allow) ASSERT_TRUE(ChangeWindowMessageFilterEx(window_, c.number, MSGFLT_ALLOW, nullptr));
        EXPECT_EQ(PostAs(c.sender, "Session.Test", c.message), c.exitCode);
        if (c.exitCode == 0) {
            EXPECT_TRUE(Arrived(c.number));
        } else {
            // What a later post of the same sender brings comes after
            // anything the dropped one could have brought.
            ASSERT_EQ(PostAs(c.sender, "Session.Test", "0"), 0);
            ASSERT_TRUE(Arrived(WM_NULL));
            for (auto& m : g_got) EXPECT_NE(m.message, c.number);
        }
        ASSERT_TRUE(ChangeWindowMessageFilterEx(window_, c.number, MSGFLT_RESET, nullptr));
    }

    // Downwards always: this elevated process to a standard user's window.
    Other& medium = Start("Session.Medium", "user:alice");
    ASSERT_TRUE(PostMessageW(medium.window, showMain, 9, 0));
    EXPECT_EQ(medium.program->Line(), "got 0x" + [&] {
        char b[8];
        snprintf(b, sizeof b, "%04x", showMain);
        return std::string(b);
    }() + " 9");
    // And a standard process to an elevated one's window fails at once.
    Other& high = Start("Session.High", "admin");
    winsim::Identity alice = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&alice);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(high.window, showMain, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    winsim::SetIdentityForTesting(&admin_);
}

TEST_F(SessionTest, TheFilterReportsWhatItChangedAndTakesOnlyOwnWindows) {
    UINT m = RegisterWindowMessageW(L"Session.Filter");
    CHANGEFILTERSTRUCT cfs{sizeof(cfs), 99};
    struct Step {
        DWORD action;
        DWORD status;
    };
    const Step steps[] = {{MSGFLT_ALLOW, MSGFLTINFO_NONE},
                          {MSGFLT_ALLOW, MSGFLTINFO_ALREADYALLOWED_FORWND},
                          {MSGFLT_DISALLOW, MSGFLTINFO_NONE},
                          {MSGFLT_DISALLOW, MSGFLTINFO_ALREADYDISALLOWED_FORWND},
                          {MSGFLT_RESET, MSGFLTINFO_NONE}};
    for (const auto& s : steps) {
        ASSERT_TRUE(ChangeWindowMessageFilterEx(window_, m, s.action, &cfs));
        EXPECT_EQ(cfs.ExtStatus, s.status) << "action " << s.action;
    }
    cfs.cbSize = 4;
    EXPECT_FALSE(ChangeWindowMessageFilterEx(window_, m, MSGFLT_ALLOW, &cfs));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ChangeWindowMessageFilterEx(window_, m, 7, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Other& other = Start("Session.Other", "admin");
    EXPECT_FALSE(ChangeWindowMessageFilterEx(other.window, m, MSGFLT_ALLOW, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Who may bring a window to the front: the foreground process, one it
// started, one that received the user's last input, one it allowed, anyone
// while nothing is in front.
TEST_F(SessionTest, TheForegroundLockKeepsOthersBackUntilAllowed) {
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    ShowWindow(window_, SW_SHOW);
    EXPECT_EQ(GetForegroundWindow(), window_) << "nothing was in front";

    Other& other = Start("Session.Other", "admin");
    EXPECT_EQ(other.Answer("show"), "shown");
    EXPECT_EQ(other.Answer("front"), "front 1") << "started by the foreground process";
    EXPECT_EQ(GetForegroundWindow(), other.window);

    EXPECT_FALSE(SetForegroundWindow(window_)) << "the user works in the other window";
    EXPECT_EQ(GetForegroundWindow(), other.window);
    EXPECT_FALSE(AllowSetForegroundWindow(other.pid)) << "only who may set it may allow it";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(other.Answer("allow " + std::to_string(GetCurrentProcessId())), "allow 1 0");
    EXPECT_TRUE(SetForegroundWindow(window_));
    EXPECT_EQ(GetForegroundWindow(), window_);

    // The user clicks into the other window: it may take the front, and the
    // allowance given to this process ends with the user's input.
    EXPECT_EQ(other.Answer("allow " + std::to_string(GetCurrentProcessId())), "allow 1 0");
    EXPECT_EQ(other.Answer("click"), "clicked");
    EXPECT_EQ(other.Answer("front"), "front 1");
    EXPECT_FALSE(SetForegroundWindow(window_));
    // Input to this process's window gives it the right.
    winsim::SendClick(window_, 5, 5);
    winsim::PumpMessages();
    EXPECT_TRUE(SetForegroundWindow(window_));

    // A minimised or ended window is no longer in front.
    ShowWindow(window_, SW_MINIMIZE);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(other.Answer("front"), "front 1");
    other.program->Release();
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_FALSE(AllowSetForegroundWindow(999999999));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
