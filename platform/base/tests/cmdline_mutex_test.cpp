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

// Opening another's mutex takes the rights its descriptor grants: by
// default only its account (and LocalSystem, and the administrators when
// elevated) may; another user gets ERROR_ACCESS_DENIED.
TEST_F(NamedMutexTest, AnotherAccountOpensOnlyWhatTheDescriptorGrants) {
    struct Case {
        const char* name;
        const wchar_t* sddl;  // null: no security attributes
        const wchar_t* opener;
        int result;  // 1 opened the existing one, 4 denied
    };
    const Case cases[] = {
        {"default, the same account", nullptr, nullptr, 1},
        {"default, another user", nullptr, L"alice", 4},
        {"everyone allowed", L"D:(A;;GA;;;WD)", L"alice", 1},
        {"administrators only", L"D:(A;;GA;;;BA)", L"alice", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
        if (c.sddl) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
            sa.lpSecurityDescriptor = sd;
        }
        HANDLE mine = CreateMutexW(c.sddl ? &sa : nullptr, FALSE, L"Local\\Brackmoor.Instance");
        ASSERT_NE(mine, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            static winsim::Identity other;
            if (c.opener) {
                other = winsim::UserIdentity(c.opener);
                winsim::SetIdentityForTesting(&other);
            }
            HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\Brackmoor.Instance");
            _exit(h ? (GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0) : GetLastError() == ERROR_ACCESS_DENIED ? 4 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 3, c.result);
        CloseHandle(mine);
        if (sd) LocalFree(sd);
    }
}

}  // namespace
