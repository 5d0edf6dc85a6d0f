// Sessions of users, their tokens and environment, programs started in a
// session, the machine's process list and programs' paths and exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// Runs the session calls against a simulated machine, with the process acting as LocalSystem
// unless a test switches identity. Tests sign users in through the winsim helpers, then look at
// the result through the Windows calls, so both sides of the session table are exercised. One
// starts a real child process to follow a token from the query to the exit code. A second fixture
// further down covers the split tokens of administrators. Identities are installed by pointer, so
// the object behind one has to live as long as calls may use it.
class Sessions : public winsim::MachineTest {
protected:
    // The base class goes first here and last in TearDown, so the identity is set and cleared
    // while the machine is there. A member holds it, which keeps the pointer good for the whole
    // test.
    void SetUp() override {
        MachineTest::SetUp();
        system_ = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system_);
    }
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
    std::vector<WTS_SESSION_INFOW> Enumerate() {
        PWTS_SESSION_INFOW info = nullptr;
        DWORD count = 0;
        EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
        // Copies the entries before the buffer is freed. Their station name pointers die with that
        // buffer, so tests may read the id and state of a copy but not its name.
        std::vector<WTS_SESSION_INFOW> out(info, info + count);
        WTSFreeMemory(info);
        return out;
    }
    winsim::Identity system_;
};

TEST_F(Sessions, SignInOutAndTokens) {
    ASSERT_EQ(Enumerate().size(), 1u);  // the services' session
    EXPECT_EQ(Enumerate()[0].SessionId, 0u);
    const DWORD alice = winsim::SignIn(L"alice");
    const DWORD bob = winsim::SignIn(L"bob");
    const DWORD empty = winsim::AddEmptySession();
    EXPECT_EQ(alice, 1u);
    EXPECT_EQ(bob, 2u);
    // Sessions 0 to 3 exist without a gap here, so an index into the list equals the session id.
    auto sessions = Enumerate();
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[1].State, WTSActive);
    EXPECT_EQ(sessions[3].State, WTSConnected);

    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(alice, &token));
    winsim::Identity who;
    ASSERT_TRUE(winsim::IdentityOfToken(token, who));
    EXPECT_EQ(who.userName, L"alice");
    HANDLE none = nullptr;
    EXPECT_FALSE(WTSQueryUserToken(empty, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    // Session 0 exists but has no user, so it has no token to give.
    EXPECT_FALSE(WTSQueryUserToken(0, &none));

    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    std::vector<std::wstring> vars;
    // Steps over a string and its zero at a time; the empty string at the end of the block stops
    // the walk.
    for (const wchar_t* e = static_cast<const wchar_t*>(block); *e; e += wcslen(e) + 1) vars.push_back(e);
    DestroyEnvironmentBlock(block);
    std::string all;
    for (const auto& v : vars) all += winsim::Narrow(v) + ";";
    EXPECT_NE(std::find(vars.begin(), vars.end(), L"USERPROFILE=C:\\Users\\alice"), vars.end()) << all;
    EXPECT_NE(std::find(vars.begin(), vars.end(), L"USERNAME=alice"), vars.end());
    EXPECT_EQ(GetFileAttributesW(L"C:\\Users\\alice\\AppData\\Roaming") & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    CloseHandle(token);

    ASSERT_TRUE(winsim::SetSessionState(bob, WTSDisconnected));
    // A disconnected session stays in the list, so bob is still at index 2.
    EXPECT_EQ(Enumerate()[2].State, WTSDisconnected);
    ASSERT_TRUE(winsim::SignOut(alice));
    EXPECT_EQ(Enumerate().size(), 3u);
    // Ending alice's session freed number 1 while bob keeps 2, so the new session fills the gap
    // instead of becoming 3.
    EXPECT_EQ(winsim::SignIn(L"carol"), 1u);  // the lowest free number

    // bob's session still exists and has a user, so the failure can come only from the caller not
    // being LocalSystem.
    winsim::Identity user = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&user);
    EXPECT_FALSE(WTSQueryUserToken(bob, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
}

// Uses a copy of sleep under a Windows path as the program. Its 30 seconds keep it alive while it
// is listed, opened and terminated.
TEST_F(Sessions, AProgramRunsAsTheSessionsUserAndIsListed) {
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\Apps\\Sleeper.exe", host));
    // copy_file does not make missing folders, so they are created first.
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file("/bin/sleep", host);
    const DWORD session = winsim::SignIn(L"alice");
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(session, &token));
    LPVOID env = nullptr;
    CreateEnvironmentBlock(&env, token, FALSE);
    // The command line parameter is a writable buffer, so the text lives in a string instead of
    // being passed as a literal.
    std::wstring line = L"\"C:\\Apps\\Sleeper.exe\" 30";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = const_cast<LPWSTR>(L"winsta0\\default");
    PROCESS_INFORMATION pi{};
    // CREATE_UNICODE_ENVIRONMENT tells the call that env holds wide characters, as
    // CreateEnvironmentBlock makes them.
    ASSERT_TRUE(CreateProcessAsUserW(token, L"C:\\Apps\\Sleeper.exe", line.data(), nullptr, nullptr, FALSE,
                                     CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env, L"C:\\Apps", &si, &pi))
        << GetLastError();
    DestroyEnvironmentBlock(env);
    CloseHandle(token);

    // Starts at a number no check expects, so a call that succeeded without storing a result would
    // be noticed. The second check is covered too, since the value is 1 by then and 0 is expected.
    DWORD inSession = 99;
    ASSERT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &inSession));
    EXPECT_EQ(inSession, session);
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &inSession));
    EXPECT_EQ(inSession, 0u);

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // Process32FirstW needs the structure's size set beforehand.
    entry.dwSize = sizeof entry;
    bool found = false;
    // Goes on after a match on purpose: the check below expects the error of the call that ran off
    // the end of the list.
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
        if (entry.th32ProcessID == pi.dwProcessId) found = std::wstring(entry.szExeFile) == L"Sleeper.exe";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snap);
    EXPECT_TRUE(found);

    // Asks for just the rights used below: waiting, reading the image path and exit code, and
    // terminating.
    HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                pi.dwProcessId);
    ASSERT_NE(opened, nullptr);
    WCHAR path[520];
    // Counts characters: the buffer's capacity going in, the path's length without the terminator
    // coming out.
    DWORD size = 520;
    ASSERT_TRUE(QueryFullProcessImageNameW(opened, 0, path, &size));
    EXPECT_EQ(std::wstring(path, size), L"C:\\Apps\\Sleeper.exe");
    // The path has 19 characters, so room for 4 must be refused.
    DWORD tiny = 4;
    EXPECT_FALSE(QueryFullProcessImageNameW(opened, 0, path, &tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // The whole 32-bit exit code survives.
    ASSERT_TRUE(TerminateProcess(opened, 0x424D0000));
    // Termination need not be complete when the call returns, so the exit code is read after the
    // wait.
    EXPECT_EQ(WaitForSingleObject(opened, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(opened, &code));
    // The low byte of this code is zero, so a plain Unix exit status, which keeps eight bits,
    // would turn it into 0.
    EXPECT_EQ(code, 0x424D0000u);
    // The handle from the process's creation must report the same end as the one from OpenProcess.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0x424D0000u);
    CloseHandle(opened);
    CloseHandle(pi.hProcess);
}

// A message box sent to a session is shown there (recorded here); without
// waiting the answer is IDASYNC. A standard user reaches only his own
// session; a session that does not exist is not found.
TEST_F(Sessions, MessagesSentToASession) {
    const DWORD bob = winsim::SignIn(L"bob");
    // Holds a line break, a tab and a backslash, the three characters the message file escapes, so
    // the comparison at the end proves the round trip.
    std::wstring title = L"Brackmoor", text = L"Line one\nline\ttwo \\ three";
    // Lengths are passed in bytes, so the 9 characters of the title are multiplied by the size of
    // a WCHAR.
    auto send = [&](DWORD session, DWORD& response) {
        return WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, session, title.data(),
                               static_cast<DWORD>(title.size() * sizeof(WCHAR)), text.data(),
                               static_cast<DWORD>(text.size() * sizeof(WCHAR)), MB_ICONINFORMATION, 0, &response,
                               FALSE);
    };
    DWORD response = 0;
    ASSERT_TRUE(send(bob, response));
    EXPECT_EQ(response, DWORD{IDASYNC});
    // The sender is still LocalSystem here, so the refusal is about the missing session and not
    // about rights.
    EXPECT_FALSE(send(bob + 7, response));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    const winsim::Identity standard = winsim::UserIdentity(L"bob");
    // Having bob's name is not enough: the right to send depends on the session the process runs
    // in.
    winsim::SetIdentityForTesting(&standard);
    EXPECT_FALSE(send(bob, response)) << "not his own session: this process is in none";
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    // Puts the fixture's identity back before the local one goes out of scope.
    winsim::SetIdentityForTesting(&system_);
    const std::vector<winsim::SessionMessage> shown = winsim::SessionMessages();
    // Both refused sends must leave no trace, so one row remains of three attempts.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].session, bob);
    EXPECT_EQ(shown[0].title, title);
    EXPECT_EQ(shown[0].text, text);
    EXPECT_EQ(shown[0].style, DWORD{MB_ICONINFORMATION});
}

TEST_F(Sessions, OnlyLocalSystemStartsProgramsForUsers) {
    const DWORD session = winsim::SignIn(L"alice");
    HANDLE token = nullptr;
    // The token is fetched as LocalSystem, before the switch, because an administrator could not
    // query it. The later refusal is then about starting the process and not about a bad token.
    ASSERT_TRUE(WTSQueryUserToken(session, &token));
    winsim::Identity admin = winsim::AdminIdentity();
    winsim::SetIdentityForTesting(&admin);
    std::wstring line = L"x";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessAsUserW(token, L"C:\\Windows\\notepad.exe", line.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    CloseHandle(token);
}

}  // namespace

namespace {

// Same identity handling as the fixture above, plus a helper that reads a token's elevation type.
class SplitTokens : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        system_ = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system_);
    }
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
    TOKEN_ELEVATION_TYPE TypeOf(HANDLE token) {
        TOKEN_ELEVATION_TYPE type{};
        DWORD size = 0;
        // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
        // If the call fails, type stays 0, which is none of the named elevation types.
        EXPECT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size));
        return type;
    }
    winsim::Identity system_;
};

// With user account control on, an administrator's session token is the
// limited half of a split token; its linked token is the full one.
TEST_F(SplitTokens, LimitedAdministratorTokensLinkToTheFullOne) {
    const DWORD alice = winsim::SignIn(L"alice");  // an administrator of the machine
    const DWORD bob = winsim::SignIn(L"bob");
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(alice, &token));
    EXPECT_EQ(TypeOf(token), TokenElevationTypeDefault);  // off: not split
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    // With the setting off there is no other half to link to, even for an administrator.
    EXPECT_FALSE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
    CloseHandle(token);

    // The token is queried again after the switch, because the setting is applied when a token is
    // made. alice does not need to sign in anew.
    winsim::SetUserAccountControl(true);
    ASSERT_TRUE(winsim::UserAccountControl());
    ASSERT_TRUE(WTSQueryUserToken(alice, &token));
    EXPECT_EQ(TypeOf(token), TokenElevationTypeLimited);
    ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size));
    ASSERT_NE(linked.LinkedToken, nullptr);
    EXPECT_EQ(TypeOf(linked.LinkedToken), TokenElevationTypeFull);
    // The full half must still belong to the same user and session; only its elevation differs.
    winsim::Identity full;
    ASSERT_TRUE(winsim::IdentityOfToken(linked.LinkedToken, full));
    EXPECT_EQ(full.userName, L"alice");
    DWORD session = 0;
    ASSERT_TRUE(winsim::SessionOfToken(linked.LinkedToken, session));
    EXPECT_EQ(session, alice);
    // Follows the link back from the full half, which must lead to a limited token again. The
    // handles obtained through links are closed here like the first one.
    TOKEN_LINKED_TOKEN back{};
    ASSERT_TRUE(GetTokenInformation(linked.LinkedToken, TokenLinkedToken, &back, sizeof back, &size));
    EXPECT_EQ(TypeOf(back.LinkedToken), TokenElevationTypeLimited);
    CloseHandle(back.LinkedToken);
    CloseHandle(linked.LinkedToken);
    CloseHandle(token);

    // A standard user's token is never split.
    ASSERT_TRUE(WTSQueryUserToken(bob, &token));
    // Account control is still on at this point, so the unsplit token is due to bob's account and
    // not to the setting.
    EXPECT_EQ(TypeOf(token), TokenElevationTypeDefault);
    CloseHandle(token);
    winsim::SetUserAccountControl(false);
    EXPECT_FALSE(winsim::UserAccountControl());
}

}  // namespace
