// The command line and its splitting, and named mutexes of a session.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

std::vector<std::wstring> Split(const wchar_t* line) {
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(line, &n);
    std::vector<std::wstring> out;
    if (!argv) return out;
    for (int i = 0; i < n; ++i) out.push_back(argv[i]);
    EXPECT_EQ(argv[n], nullptr);
    LocalFree(argv);
    return out;
}

TEST(CommandLineToArgvW, FollowsTheShellsQuotingRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\x.exe\"  --send \"a b\"\tc", {L"C:\\Program Files\\x.exe", L"--send", L"a b", L"c"}},
        {L"p a\\\\b", {L"p", L"a\\\\b"}},             // backslashes not before a quote stand
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},        // 2n before a quote: n, quote groups
        {L"p a\\\"b", {L"p", L"a\"b"}},                // 2n+1: n and a literal quote
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},            // "" inside quotes
        {L"p \"\"", {L"p", L""}},                      // an empty argument
        {L"C:\\dir\\p.exe\\ x", {L"C:\\dir\\p.exe\\", L"x"}},  // the program takes backslashes as they are
        {L"p   ", {L"p"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << winsim::Narrow(c.line);
    EXPECT_EQ(CommandLineToArgvW(L"p", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GetCommandLineW, SplitsBackIntoTheProgramsArguments) {
    std::vector<std::wstring> args = Split(GetCommandLineW());
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find(L"cmdline_mutex_test"), std::wstring::npos);
    EXPECT_EQ(args[0][1], L':');  // a Windows path
}

class NamedMutexTest : public winsim::MachineTest {};

// In a forked process of the given session: 1 when the name already existed.
int ExistsInChild(const wchar_t* name, const char* session) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WINSIM_SESSION", session, 1);
        HANDLE h = CreateMutexW(nullptr, FALSE, name);
        _exit(!h ? 2 : GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(NamedMutexTest, ExistsWhileAHandleIsOpenWithinItsSession) {
    setenv("WINSIM_SESSION", "1", 1);
    HANDLE first = CreateMutexW(nullptr, FALSE, L"Local\\Brackmoor.Chat");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateMutexW(nullptr, FALSE, L"Local\\Brackmoor.Chat");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    EXPECT_EQ(ExistsInChild(L"Local\\Brackmoor.Chat", "1"), 1);  // another process, same session
    EXPECT_EQ(ExistsInChild(L"Brackmoor.Chat", "1"), 1);         // no prefix is the session's
    EXPECT_EQ(ExistsInChild(L"Local\\Brackmoor.Chat", "2"), 0);  // another session has its own
    EXPECT_EQ(ExistsInChild(L"Global\\Brackmoor.Chat", "1"), 0);

    CloseHandle(first);
    EXPECT_EQ(ExistsInChild(L"Local\\Brackmoor.Chat", "1"), 1);
    CloseHandle(second);
    EXPECT_EQ(ExistsInChild(L"Local\\Brackmoor.Chat", "1"), 0);  // gone with the last handle

    HANDLE global = CreateMutexW(nullptr, FALSE, L"Global\\One");
    EXPECT_EQ(ExistsInChild(L"Global\\One", "3"), 1);
    CloseHandle(global);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Local\\a\\b"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    unsetenv("WINSIM_SESSION");
}

}  // namespace
