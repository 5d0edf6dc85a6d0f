// Who is on the other end of a pipe: the client's session and process, and
// its user through impersonation at identification level (the server reads
// the client's token and keeps acting as itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/win.h"

namespace {

const wchar_t kName[] = L"\\\\.\\pipe\\IdentityTest";

std::wstring UserOf(HANDLE token) {
    alignas(8) BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return L"error";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return L"error";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

class PipeClientIdentity : public winsim::MachineTest {
protected:
    HANDLE Listen() {
        return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4, 4096, 4096, 0,
                                nullptr);
    }
};

TEST_F(PipeClientIdentity, TheServerLearnsTheClientsSessionProcessAndUser) {
    struct Case {
        const char* session;
        const char* identity;
        DWORD wantSession;
        winsim::Identity wantUser;
    } cases[] = {
        {"1", "user:alice", 1, winsim::UserIdentity(L"alice")},
        {"3", "user:bob", 3, winsim::UserIdentity(L"bob")},
        {"1", "admin", 1, winsim::AdminIdentity()},
        {"0", "system", 0, winsim::SystemIdentity()},
    };
    const std::wstring own = UserOf(GetCurrentProcessToken());
    for (const Case& c : cases) {
        HANDLE server = Listen();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        winsim::testing::OtherProgram client(
            {"open", winsim::Narrow(kName), "--access", "read", "--hold"},
            {std::string("WINSIM_SESSION=") + c.session, std::string("WINSIM_IDENTITY=") + c.identity});
        ASSERT_EQ(client.Line(), "ok") << c.identity;
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

        ULONG session = 99, pid = 0;
        EXPECT_TRUE(GetNamedPipeClientSessionId(server, &session));
        EXPECT_EQ(session, c.wantSession) << c.identity;
        EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
        EXPECT_EQ(pid, static_cast<ULONG>(client.Pid()));

        HANDLE token = nullptr;
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN)) << "not impersonating yet";
        ASSERT_TRUE(ImpersonateNamedPipeClient(server));
        ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(UserOf(token), c.wantUser.sid) << c.identity;
        EXPECT_EQ(UserOf(GetCurrentThreadEffectiveToken()), c.wantUser.sid) << c.identity;
        EXPECT_EQ(UserOf(GetCurrentProcessToken()), own) << "the process stays itself";
        CloseHandle(token);
        ASSERT_TRUE(RevertToSelf());
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(UserOf(GetCurrentThreadEffectiveToken()), own);

        client.Release();
        DisconnectNamedPipe(server);
        CloseHandle(server);
    }
}

TEST_F(PipeClientIdentity, WithoutAClientThereIsNoneToAskAbout) {
    HANDLE server = Listen();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ULONG session = 0;
    EXPECT_FALSE(GetNamedPipeClientSessionId(server, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(ImpersonateNamedPipeClient(server));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(GetNamedPipeClientSessionId(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The client end answers with its own session; a file is no pipe.
    HANDLE client = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mine = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &mine));
    session = 99;
    EXPECT_TRUE(GetNamedPipeClientSessionId(client, &session));
    EXPECT_EQ(session, mine);
    EXPECT_FALSE(ImpersonateNamedPipeClient(client)) << "only a server end impersonates";
    CloseHandle(client);
    CloseHandle(server);

    PutFile(L"C:\\plain.txt", "x");
    HANDLE file = CreateFileW(L"C:\\plain.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetNamedPipeClientSessionId(file, &session));
    EXPECT_FALSE(ImpersonateNamedPipeClient(file));
    CloseHandle(file);
}

}  // namespace
