// The program started with "--autostart on|off", as the installer and a
// user at the command line start it: the logon task registered through the
// machine's schtasks.exe for the program's own file, replaced, deleted, and
// the exit codes 0 (done), 1 (failed) and 2 (neither on nor off).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

namespace tasks = winsim::tasks;

// Installed where the path holds a character that XML reserves.
const wchar_t kInstalled[] = L"C:\\Program Files\\R&D Tools\\Brackmoor.exe";

class UiAutostart : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        std::string host;
        ASSERT_TRUE(winsim::HostPathOf(kInstalled, host));
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::copy_file(BRACKMOOR, host);
    }
    void TearDown() override {
        tasks::SetSchtasksFault({});
        MachineTest::TearDown();
    }
    // The program's exit code (its whole 32 bits); -1 when it did not end.
    static long Run(const std::wstring& args) {
        std::wstring line = L"\"" + std::wstring(kInstalled) + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(kInstalled, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return -1;
        CloseHandle(pi.hThread);
        long code = -1;
        DWORD exit = 0;
        if (WaitForSingleObject(pi.hProcess, 180000) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &exit))
            code = static_cast<long>(exit);
        CloseHandle(pi.hProcess);
        return code;
    }
    static std::vector<std::wstring> Runs() {
        std::vector<std::wstring> out;
        for (const auto& r : tasks::SchtasksRuns()) out.push_back(r.arguments);
        return out;
    }
};

TEST_F(UiAutostart, TheTaskIsRegisteredReplacedAndDeletedWithTheExitCodes) {
    tasks::Task task;
    EXPECT_EQ(Run(L"--autostart on"), 0);
    ASSERT_TRUE(tasks::Find(L"Brackmoor", task));
    // The tool read the escaped path back as the program's own file.
    EXPECT_EQ(task.command, L"\"" + std::wstring(kInstalled) + L"\"");
    EXPECT_EQ(task.arguments, L"/tray");
    EXPECT_EQ(task.runLevel, L"HighestAvailable");
    EXPECT_EQ(task.triggers, std::vector<std::wstring>{L"LogonTrigger"});

    EXPECT_EQ(Run(L"--AutoStart ON"), 0) << "replaced";
    EXPECT_TRUE(tasks::Find(L"Brackmoor", task));
    EXPECT_EQ(tasks::Registered().size(), 1u);

    EXPECT_EQ(Run(L"--autostart off"), 0);
    EXPECT_FALSE(tasks::Find(L"Brackmoor", task));
    size_t before = Runs().size();
    EXPECT_EQ(Run(L"--autostart Off"), 0) << "nothing to delete";
    std::vector<std::wstring> runs = Runs();
    EXPECT_EQ(std::vector<std::wstring>(runs.begin() + static_cast<std::ptrdiff_t>(before), runs.end()),
              std::vector<std::wstring>{L"/Query /TN Brackmoor"});

    before = Runs().size();
    EXPECT_EQ(Run(L"--autostart yes"), 2);
    EXPECT_EQ(Runs().size(), before) << "the tool was not run";

    // The tool refuses: 1, and nothing is left of the definition.
    tasks::SchtasksFault fault;
    fault.active = true;
    fault.exitCode = 1;
    tasks::SetSchtasksFault(fault);
    EXPECT_EQ(Run(L"--autostart on"), 1);
    EXPECT_FALSE(tasks::Find(L"Brackmoor", task));
    std::string folder;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\ProgramData\\Brackmoor\\logon-task", folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The task at work: an administrator's sign-in starts the program in the
// tray, in her session, with the full token its manifest needs; a standard
// user's sign-in starts nothing (the task is the Administrators' only, as
// Windows could not start the program with his token).
TEST_F(UiAutostart, AnAdministratorsSignInStartsTheProgramInTheTray) {
    ASSERT_EQ(Run(L"--autostart on"), 0);
    winsim::SetUserAccountControl(true);
    const DWORD alice = winsim::SignIn(L"alice");
    const DWORD bob = winsim::SignIn(L"bob");
    winsim::SetUserAccountControl(false);
    const std::vector<tasks::LogonRun> runs = tasks::LogonRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].task, L"Brackmoor");
    EXPECT_EQ(runs[0].user, L"alice");
    EXPECT_EQ(runs[0].session, alice);
    EXPECT_NE(runs[0].session, bob);
    ASSERT_EQ(runs[0].result, 0u) << "Windows error of the start";
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, runs[0].processId);
    ASSERT_NE(process, nullptr);
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, image, &size));
    EXPECT_EQ(std::wstring(image, size), kInstalled);
    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(runs[0].processId, &session));
    EXPECT_EQ(session, alice);
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
}

}  // namespace
