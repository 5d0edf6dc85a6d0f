// Processes: whole 32-bit exit codes, waiting, termination, counters,
// console control events, and the environment and folder a child starts with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/base/sim_resources.h"
#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ProcessTest : public winsim::MachineTest {};

TEST_F(ProcessTest, CreatedProcessKeepsItsWholeExitCode) {
    for (DWORD code : {0u, 1u, 0x424D0000u, 259u + 1}) {
        std::wstring line = L"\"" + winsim::WindowsPathOf(TEST_SERVICE_PROGRAM) + L"\" exit " + std::to_wstring(code);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
        EXPECT_EQ(exitCode, code);
        CloseHandle(info.hProcess);
    }
}

// Runs the test program with the arguments, the block (null: none) and the
// folder; what it wrote to its report file, or "<not started: code>".
std::string RunReporting(const std::wstring& arguments, const std::wstring* environment,
                         const wchar_t* folder = nullptr) {
    const std::wstring report = L"C:\\report.txt";
    DeleteFileW(report.c_str());
    std::wstring line = L"\"" + winsim::WindowsPathOf(TEST_SERVICE_PROGRAM) + L"\" " + arguments + L" " + report;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring block = environment ? *environment : std::wstring();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment ? block.data() : nullptr, folder, &startup, &info))
        return "<not started: " + std::to_string(GetLastError()) + ">";
    WaitForSingleObject(info.hProcess, 30000);
    CloseHandle(info.hProcess);
    std::string host;
    if (!winsim::HostPathOf(report, host)) return "<no report>";
    std::ifstream in(host, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A block is the child's whole environment: nothing of the creator's is
// merged into it. Without one the child has the creator's, changes included.
TEST_F(ProcessTest, AnEnvironmentBlockReplacesTheCreatorsEnvironment) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_CREATOR_ONLY", L"from the creator"));
    std::wstring partial = std::wstring(L"BM_GIVEN=given") + L'\0' + L'\0';
    std::wstring whole;
    LPWCH own = GetEnvironmentStringsW();
    ASSERT_NE(own, nullptr);
    for (const wchar_t* e = own; *e; e += wcslen(e) + 1) whole += std::wstring(e) + L'\0';
    FreeEnvironmentStringsW(own);
    whole += std::wstring(L"BM_GIVEN=given") + L'\0' + L'\0';

    struct Case {
        const char* what;
        const std::wstring* block;
        const wchar_t* name;
        const char* expected;
    } cases[] = {
        {"no block", nullptr, L"BM_CREATOR_ONLY", "from the creator"},
        {"no block", nullptr, L"SystemRoot", "C:\\Windows"},
        {"no block", nullptr, L"BM_GIVEN", "<unset>"},
        {"partial block", &partial, L"BM_GIVEN", "given"},
        {"partial block", &partial, L"BM_CREATOR_ONLY", "<unset>"},
        {"partial block", &partial, L"SystemRoot", "<unset>"},
        {"partial block", &partial, L"ProgramFiles", "<unset>"},
        {"whole block", &whole, L"BM_GIVEN", "given"},
        {"whole block", &whole, L"BM_CREATOR_ONLY", "from the creator"},
        {"whole block", &whole, L"SystemRoot", "C:\\Windows"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunReporting(std::wstring(L"report-env ") + c.name, c.block), c.expected)
            << c.what << ": " << winsim::Narrow(c.name);
    SetEnvironmentVariableW(L"BM_CREATOR_ONLY", nullptr);
}

// The folder given is the child's current folder; a missing one is refused.
TEST_F(ProcessTest, TheChildStartsInTheFolderGiven) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Work\\Here", nullptr));
    EXPECT_EQ(RunReporting(L"report-cwd", nullptr, L"C:\\Work\\Here"), "C:\\Work\\Here");
    EXPECT_EQ(RunReporting(L"report-cwd", nullptr, L"C:\\Work\\Missing"),
              "<not started: " + std::to_string(ERROR_DIRECTORY) + ">");
    // Without one, the creator's.
    wchar_t own[4096];
    const DWORD n = GetFullPathNameW(L".", 4096, own, nullptr);
    EXPECT_EQ(RunReporting(L"report-cwd", nullptr), winsim::Narrow(std::wstring(own, n)));
}

TEST_F(ProcessTest, MissingProgramAndUnknownProcess) {
    std::wstring line = L"C:\\Nowhere\\app.exe";
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, TerminatedProcessEndsWithTheGivenCode) {
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(TEST_SERVICE_PROGRAM, {}, {}, run));
    EXPECT_EQ(run.exitCode, 3);  // the dispatcher could not connect
    EXPECT_NE(run.out.find("dispatcher failed: 1063"), std::string::npos);

    std::wstring line = L"\"" + winsim::WindowsPathOf("/bin/sleep") + L"\" 30";
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(opened, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    ASSERT_TRUE(TerminateProcess(opened, 0xC0000005u));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(opened, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0xC0000005u);
    CloseHandle(opened);
    CloseHandle(info.hProcess);
}

// Threads of this process.
size_t OwnThreads() {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t threads = 0;
    while (status >> key)
        if (key == "Threads:") status >> threads;
    return threads;
}

// Each handle opened to another process is watched until the process ends
// or the handle closes: handles closed while the process runs leave no
// watcher behind, and one still open hears of the end.
TEST_F(ProcessTest, HandlesToARunningProcessLeaveNoWatcherOnceClosed) {
    std::wstring line = L"\"" + winsim::WindowsPathOf("/bin/sleep") + L"\" 60";
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    const size_t before = OwnThreads();
    for (int i = 0; i < 20; ++i) {
        HANDLE opened = OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(opened);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (OwnThreads() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(OwnThreads(), before);

    HANDLE kept = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, info.dwProcessId);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(TerminateProcess(info.hProcess, 7));
    EXPECT_EQ(WaitForSingleObject(kept, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(kept);
    CloseHandle(info.hProcess);
}

// Starts /bin/sleep as the identity ("system", "user:alice", ...); its
// process id, with its handle in `process`.
DWORD StartSleeperAs(const std::string& identity, HANDLE& process) {
    std::wstring block;
    LPWCH own = GetEnvironmentStringsW();
    for (const wchar_t* e = own; *e; e += wcslen(e) + 1) block += std::wstring(e) + L'\0';
    FreeEnvironmentStringsW(own);
    block += L"WINSIM_IDENTITY=" + winsim::Widen(identity) + L'\0' + L'\0';
    std::wstring line = L"\"" + winsim::WindowsPathOf("/bin/sleep") + L"\" 60";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                        nullptr, &startup, &info))
        return 0;
    process = info.hProcess;
    return info.dwProcessId;
}

// A standard user gets no access at all to a process of LocalSystem: it can
// neither open it nor ask its session. Its own processes and an elevated
// administrator's view are unchanged.
TEST_F(ProcessTest, AStandardUserCannotOpenAProcessOfSystem) {
    HANDLE systemProcess = nullptr, aliceProcess = nullptr;
    const DWORD systemPid = StartSleeperAs("system", systemProcess);
    const DWORD alicePid = StartSleeperAs("user:alice", aliceProcess);
    ASSERT_NE(systemPid, 0u);
    ASSERT_NE(alicePid, 0u);
    const winsim::Identity alice = winsim::UserIdentity(L"alice");
    const winsim::Identity admin = winsim::AdminIdentity();
    struct Case {
        const winsim::Identity* caller;
        DWORD pid;
        bool granted;
    } cases[] = {
        {&alice, systemPid, false},
        {&alice, alicePid, true},
        {&admin, systemPid, true},
        {&admin, alicePid, true},
    };
    for (const Case& c : cases) {
        const std::string what = winsim::Narrow(c.caller->userName) + " on " + std::to_string(c.pid);
        winsim::SetIdentityForTesting(c.caller);
        for (DWORD access : {DWORD{PROCESS_QUERY_LIMITED_INFORMATION}, DWORD{SYNCHRONIZE},
                             DWORD{PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE}}) {
            HANDLE h = OpenProcess(access, FALSE, c.pid);
            EXPECT_EQ(h != nullptr, c.granted) << what << " access " << access;
            if (h) CloseHandle(h);
            else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
        }
        DWORD session = 99;
        EXPECT_EQ(ProcessIdToSessionId(c.pid, &session) != FALSE, c.granted) << what;
        if (!c.granted) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
        }
        // The own process is always the caller's.
        EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session)) << what;
    }
    winsim::SetIdentityForTesting(nullptr);

    // The exit code needs a query right on the handle.
    HANDLE synchronizeOnly = OpenProcess(SYNCHRONIZE, FALSE, alicePid);
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, alicePid);
    ASSERT_NE(synchronizeOnly, nullptr);
    ASSERT_NE(limited, nullptr);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(synchronizeOnly, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(GetExitCodeProcess(limited, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(synchronizeOnly);
    CloseHandle(limited);

    for (HANDLE process : {systemProcess, aliceProcess}) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
    }
}

// What a caller below an administrator may do with processes: its own
// user's elevated process gives it PROCESS_QUERY_LIMITED_INFORMATION and
// SYNCHRONIZE only (the label keeps it from reading or writing up), another
// user's process nothing; an elevated administrator opens any of them.
TEST_F(ProcessTest, AProcesssSecurityAndIntegrityDecideTheRightsOthersGet) {
    struct Target {
        const char* identity;
        HANDLE process = nullptr;
        DWORD pid = 0;
    } targets[] = {{"admin:alice"}, {"limited:alice"}, {"user:bob"}, {"admin:carol"}};
    for (Target& t : targets) {
        t.pid = StartSleeperAs(t.identity, t.process);
        ASSERT_NE(t.pid, 0u) << t.identity;
    }
    winsim::Identity limitedAlice = winsim::UserIdentity(L"alice");
    limitedAlice.account = winsim::Account::Administrator;
    winsim::Identity elevatedAlice = limitedAlice;
    elevatedAlice.elevated = true;
    const winsim::Identity bob = winsim::UserIdentity(L"bob");
    const DWORD rights[] = {PROCESS_QUERY_LIMITED_INFORMATION, SYNCHRONIZE, PROCESS_QUERY_INFORMATION,
                            PROCESS_VM_READ, PROCESS_TERMINATE};
    struct Case {
        const winsim::Identity* caller;
        size_t target;
        const char* granted;  // per right above: 1 granted, 0 refused
    } cases[] = {
        {&limitedAlice, 0, "11000"},  // her own elevated process
        {&limitedAlice, 1, "11111"},
        {&limitedAlice, 2, "00000"},
        {&limitedAlice, 3, "00000"},
        {&bob, 0, "00000"},
        {&bob, 2, "11111"},
        {&elevatedAlice, 2, "11111"},
        {&elevatedAlice, 3, "11111"},
    };
    for (const Case& c : cases) {
        winsim::SetIdentityForTesting(c.caller);
        for (size_t r = 0; r < std::size(rights); ++r) {
            const std::string what = winsim::Narrow(c.caller->userName) + (c.caller->elevated ? " elevated" : "") +
                                     " on " + targets[c.target].identity + " for " + std::to_string(rights[r]);
            HANDLE h = OpenProcess(rights[r], FALSE, targets[c.target].pid);
            EXPECT_EQ(h != nullptr, c.granted[r] == '1') << what;
            if (h)
                CloseHandle(h);
            else
                EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED}) << what;
        }
    }
    // With the limited right her program's file and its end are hers to see.
    winsim::SetIdentityForTesting(&limitedAlice);
    HANDLE own = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, targets[0].pid);
    ASSERT_NE(own, nullptr);
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    EXPECT_TRUE(QueryFullProcessImageNameW(own, 0, image, &size));
    const std::wstring path(image, size);
    EXPECT_EQ(path.substr(path.rfind(L'\\') + 1), L"sleep") << winsim::Narrow(path);
    CloseHandle(own);
    winsim::SetIdentityForTesting(nullptr);
    for (Target& t : targets) {
        TerminateProcess(t.process, 0);
        CloseHandle(t.process);
    }
}

// A process that lets interactive users query it (SetSecurityInfo on its own
// DACL) is open to another user's limited information, still not to more.
TEST_F(ProcessTest, AProcessesOwnListLetsOtherUsersQueryIt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This test program's account: an elevated administrator.
        PSECURITY_DESCRIPTOR sd = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        char done = 1;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00101000;;;IU)",
                                                                  SDDL_REVISION_1, &sd, nullptr) ||
            !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
            SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr) != ERROR_SUCCESS)
            done = 0;
        (void)!write(ready[1], &done, 1);
        pause();
        _exit(0);
    }
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(done, 1);
    const winsim::Identity bob = winsim::UserIdentity(L"bob");
    winsim::SetIdentityForTesting(&bob);
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    EXPECT_NE(h, nullptr);
    if (h) CloseHandle(h);
    EXPECT_EQ(OpenProcess(PROCESS_VM_READ, FALSE, static_cast<DWORD>(child)), nullptr);
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child)), nullptr);
    winsim::SetIdentityForTesting(nullptr);
    // Other objects, and other processes, keep their lists.
    EXPECT_EQ(SetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr),
              DWORD{ERROR_NOT_SUPPORTED});
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A program file carrying an application manifest that asks for `level`
// (none: no manifest). It holds no code, so a start that the manifest lets
// through fails later, with ERROR_BAD_EXE_FORMAT.
std::wstring ManifestedProgram(const std::string& level) {
    const std::wstring path = L"C:\\Apps\\" + winsim::Widen(level.empty() ? "plain" : level) + L".exe";
    std::vector<std::pair<std::string, std::string>> sections;
    if (!level.empty())
        sections.push_back({winsim::ResourceSectionName("24", "1"),
                            "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level=\"" +
                                level + "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>"});
    std::string host;
    winsim::HostPathOf(path, host);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << winsim::ElfWithSections(sections);
    std::filesystem::permissions(host, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    return path;
}

// Windows starts a program manifested requireAdministrator only with an
// elevated token, and highestAvailable with an administrator's limited token
// not at all: CreateProcessW and CreateProcessAsUserW fail with
// ERROR_ELEVATION_REQUIRED instead of asking for consent.
TEST_F(ProcessTest, TheManifestsExecutionLevelDecidesWhoMayStartTheProgram) {
    const winsim::Identity system = winsim::SystemIdentity();
    winsim::Identity elevated = winsim::UserIdentity(L"alice");
    elevated.account = winsim::Account::Administrator;
    elevated.elevated = true;
    winsim::Identity limited = elevated;
    limited.elevated = false;
    const winsim::Identity standard = winsim::UserIdentity(L"bob");
    struct Case {
        const char* level;
        const winsim::Identity* caller;
        bool started;
    } cases[] = {
        {"", &standard, true},
        {"asInvoker", &standard, true},
        {"asInvoker", &limited, true},
        {"highestAvailable", &standard, true},
        {"highestAvailable", &limited, false},
        {"highestAvailable", &elevated, true},
        {"requireAdministrator", &standard, false},
        {"requireAdministrator", &limited, false},
        {"requireAdministrator", &elevated, true},
        {"requireAdministrator", &system, true},
    };
    for (const Case& c : cases) {
        const std::wstring program = ManifestedProgram(c.level);
        winsim::SetIdentityForTesting(c.caller);
        std::wstring line = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_FALSE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &info));
        EXPECT_EQ(GetLastError(), c.started ? DWORD{ERROR_BAD_EXE_FORMAT} : DWORD{ERROR_ELEVATION_REQUIRED})
            << c.level << " by " << winsim::Narrow(c.caller->userName) << (c.caller->elevated ? " elevated" : "");
    }

    // The service starting it for a session's user: the session's token
    // (an administrator's limited one with user account control on) is
    // refused; its linked, elevated token is not.
    winsim::SetIdentityForTesting(&system);
    winsim::SetUserAccountControl(true);
    const std::wstring program = ManifestedProgram("requireAdministrator");
    for (const wchar_t* user : {L"alice", L"bob"}) {
        HANDLE token = nullptr;
        ASSERT_TRUE(WTSQueryUserToken(winsim::SignIn(user), &token));
        std::wstring line = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_FALSE(CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &info));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_ELEVATION_REQUIRED}) << winsim::Narrow(user);
        TOKEN_LINKED_TOKEN linked{};
        DWORD size = 0;
        const bool split = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size) != FALSE;
        EXPECT_EQ(split, std::wstring(user) == L"alice") << "only an administrator has an elevated token";
        if (split) {
            EXPECT_FALSE(CreateProcessAsUserW(linked.LinkedToken, program.c_str(), line.data(), nullptr, nullptr,
                                              FALSE, 0, nullptr, nullptr, &startup, &info));
            EXPECT_EQ(GetLastError(), DWORD{ERROR_BAD_EXE_FORMAT}) << "started, as far as the manifest goes";
            CloseHandle(linked.LinkedToken);
        }
        CloseHandle(token);
    }
    winsim::SetUserAccountControl(false);
    winsim::SetIdentityForTesting(nullptr);
}

TEST_F(ProcessTest, CountersOfTheOwnProcess) {
    PROCESS_MEMORY_COUNTERS_EX memory{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&memory),
                                     sizeof memory));
    EXPECT_EQ(memory.cb, sizeof memory);
    EXPECT_GT(memory.WorkingSetSize, 0u);
    EXPECT_GE(memory.PeakWorkingSetSize, memory.WorkingSetSize);
    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    EXPECT_GE(handles, 3u);
    LARGE_INTEGER a{}, b{}, f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 10000000);
    QueryPerformanceCounter(&a);
    QueryPerformanceCounter(&b);
    EXPECT_LE(a.QuadPart, b.QuadPart);
}

// Narrowed to one processor, the process and the threads it starts after
// report that one; a mask naming no processor of the system is refused and
// changes nothing.
TEST_F(ProcessTest, AffinityNarrowedToOneProcessor) {
    DWORD_PTR before = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system));
    ASSERT_NE(before, 0u);
    EXPECT_EQ(before & ~system, 0u);
    const DWORD_PTR one = before & (~before + 1);  // the lowest processor allowed
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), one));
    DWORD_PTR now = 0, inThread = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
    std::thread([&] { GetProcessAffinityMask(GetCurrentProcess(), &inThread, &system); }).join();
    EXPECT_EQ(now, one);
    EXPECT_EQ(inThread, one);
    if (system != ~DWORD_PTR(0)) {
        EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), ~system));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), 0));
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
    EXPECT_EQ(now, one);
    EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), before));
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
    EXPECT_EQ(now, before);
}

std::atomic<DWORD> g_event{0xFFFF};
std::atomic<DWORD> g_thread{0};
HANDLE g_signalled = nullptr;

BOOL WINAPI Handler(DWORD type) {
    g_event = type;
    g_thread = GetCurrentThreadId();
    SetEvent(g_signalled);
    return TRUE;
}

TEST_F(ProcessTest, SignalsReachTheConsoleHandlerOnAThreadOfItsOwn) {
    g_signalled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(Handler, TRUE));
    // Ctrl+C only: a close or a shutdown would end this program.
    raise(SIGINT);
    ASSERT_EQ(WaitForSingleObject(g_signalled, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(g_event.load(), static_cast<DWORD>(CTRL_C_EVENT));
    EXPECT_NE(g_thread.load(), GetCurrentThreadId());
    EXPECT_TRUE(SetConsoleCtrlHandler(Handler, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(Handler, FALSE));
    // Signals keep going to the (now empty) list; ignore Ctrl+C so a stray
    // one cannot end the test program.
    SetConsoleCtrlHandler(nullptr, TRUE);
    CloseHandle(g_signalled);
}

// A handler that returns TRUE keeps the program alive after Ctrl+C only: a
// close, logoff or shutdown ends it when the handler returns.
TEST_F(ProcessTest, CloseAndShutdownEndTheProgramWhateverItsHandlerReturns) {
    struct Case {
        DWORD event;
        bool ends;
    };
    for (const Case& c : {Case{CTRL_C_EVENT, false}, Case{CTRL_CLOSE_EVENT, true}, Case{CTRL_SHUTDOWN_EVENT, true}}) {
        const std::wstring file = L"C:\\console.txt";
        DeleteFileW(file.c_str());
        std::wstring line = L"\"" + winsim::WindowsPathOf(TEST_SERVICE_PROGRAM) + L"\" console " + file;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        // The file appears once the handler is in place.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES && std::chrono::steady_clock::now() < limit)
            Sleep(10);
        ASSERT_TRUE(winsim::SendConsoleEvent(static_cast<int>(info.dwProcessId), c.event));
        const std::string expected = "event " + std::to_string(c.event) + "\n";
        std::string host;
        ASSERT_TRUE(winsim::HostPathOf(file, host));
        auto handled = [&] {
            std::ifstream in(host);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == expected;
        };
        while (!handled() && std::chrono::steady_clock::now() < limit) Sleep(10);
        EXPECT_TRUE(handled()) << c.event;
        if (c.ends) {
            EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0)) << c.event;
        } else {
            // The handler has returned TRUE by now and the program goes on.
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
            EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
            TerminateProcess(info.hProcess, 1);
            WaitForSingleObject(info.hProcess, 30000);
        }
        CloseHandle(info.hProcess);
    }
}

}  // namespace

namespace {

class DetachedProcessTest : public winsim::MachineTest {};

// A program file written through the file API runs, and one started to
// break away from the creator's job still gives its whole exit code.
TEST_F(DetachedProcessTest, WrittenProgramRunsAndBreakawayKeepsTheExitCode) {
    std::ifstream in(TEST_SERVICE_PROGRAM, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const std::wstring copy = L"C:\\Downloads\\svc.exe";
    CreateDirectoryW(L"C:\\Downloads", nullptr);
    HANDLE file = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
    for (DWORD flags : {0u, static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB)}) {
        std::wstring line = L"\"" + copy + L"\" exit 0x424D0001";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                                   &startup, &info))
            << GetLastError();
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
        EXPECT_EQ(exitCode, 0x424D0001u) << flags;
        CloseHandle(info.hProcess);
    }
}

}  // namespace
