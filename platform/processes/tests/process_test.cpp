// Processes: whole 32-bit exit codes, waiting, termination, counters and
// console control events.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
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
    HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, info.dwProcessId);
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
    struct Case {
        int signal;
        DWORD event;
    };
    for (const Case& c : {Case{SIGINT, CTRL_C_EVENT}, Case{SIGTERM, CTRL_SHUTDOWN_EVENT}, Case{SIGHUP, CTRL_CLOSE_EVENT}}) {
        raise(c.signal);
        ASSERT_EQ(WaitForSingleObject(g_signalled, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(g_event.load(), c.event);
        EXPECT_NE(g_thread.load(), GetCurrentThreadId());
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(Handler, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(Handler, FALSE));
    // Signals keep going to the (now empty) list; ignore Ctrl+C so a stray
    // one cannot end the test program.
    SetConsoleCtrlHandler(nullptr, TRUE);
    CloseHandle(g_signalled);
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
