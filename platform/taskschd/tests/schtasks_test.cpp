// schtasks.exe of the machine, run as the logon task's code runs it
// (CreateProcessW of the System32 tool, a UTF-16 definition in a temporary
// file): registering, querying, replacing and deleting the task, the
// definitions and rights it refuses with the tool's texts and exit codes, and
// the failures a test switches on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/sim_resources.h"
#include "platform/sessions/sim_sessions.h"

#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/run_tool.h"
#include "platform/win.h"

namespace {

// The logon task's definition for a program, as the program writes it.
std::wstring Definition(const std::wstring& program, const std::wstring& runLevel = L"HighestAvailable",
                        const std::wstring& settingsExtra = L"", const std::wstring& context = L"Author",
                        const std::wstring& principal = L"<GroupId>S-1-5-32-545</GroupId>") {
    std::wstring escaped;
    for (wchar_t c : program) {
        if (c == L'&') escaped += L"&amp;";
        else if (c == L'"') escaped += L"&quot;";
        else if (c == L'<') escaped += L"&lt;";
        else if (c == L'>') escaped += L"&gt;";
        else escaped += c;
    }
    return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
           L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           L"  <RegistrationInfo>\r\n"
           L"    <Description>Starts the Brackmoor firewall tray application at logon.</Description>\r\n"
           L"  </RegistrationInfo>\r\n"
           L"  <Triggers>\r\n    <LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n    </LogonTrigger>\r\n"
           L"  </Triggers>\r\n"
           L"  <Principals>\r\n    <Principal id=\"Author\">\r\n      " + principal + L"\r\n"
           L"      <RunLevel>" + runLevel + L"</RunLevel>\r\n    </Principal>\r\n  </Principals>\r\n"
           L"  <Settings>\r\n    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
           L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
           L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
           L"    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
           L"    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
           L"    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
           L"    <IdleSettings>\r\n      <StopOnIdleEnd>false</StopOnIdleEnd>\r\n"
           L"      <RestartOnIdle>false</RestartOnIdle>\r\n    </IdleSettings>\r\n"
           L"    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n    <Enabled>true</Enabled>\r\n"
           L"    <Hidden>false</Hidden>\r\n    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
           L"    <WakeToRun>false</WakeToRun>\r\n    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
           L"    <Priority>7</Priority>\r\n" + settingsExtra +
           L"  </Settings>\r\n"
           L"  <Actions Context=\"" + context + L"\">\r\n    <Exec>\r\n      <Command>\"" + escaped + L"\"</Command>\r\n"
           L"      <Arguments>/tray</Arguments>\r\n    </Exec>\r\n  </Actions>\r\n</Task>\r\n";
}

std::string Utf16(const std::wstring& text, bool bom = true) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (wchar_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

class SchtasksTest : public winsim::MachineTest {
protected:
    struct Run {
        int exitCode = -1;
        std::string output;
    };
    // Runs the System32 tool with the arguments, as the program does, with
    // its output captured; `identity` ("user:alice") runs it as another account.
    Run Schtasks(const std::wstring& arguments, const std::wstring& identity = L"") {
        winsim::testing::ToolRun run = winsim::testing::RunSystemTool(L"schtasks.exe", arguments, identity);
        EXPECT_TRUE(run.started);
        return Run{run.exitCode, std::move(run.output)};
    }
    // A definition file in the temporary folder, as the program writes it.
    std::wstring DefinitionFile(const std::string& bytes) {
        wchar_t folder[MAX_PATH], name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        EXPECT_NE(GetTempFileNameW(folder, L"bmt", 0, name), 0u);
        HANDLE f = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(f);
        return name;
    }
    std::wstring Create(const std::string& bytes, bool force = true, const std::wstring& name = L"Brackmoor") {
        return L"/Create /XML \"" + DefinitionFile(bytes) + L"\" /TN " + name + (force ? L" /F" : L"");
    }
};

TEST_F(SchtasksTest, TheLogonTaskIsRegisteredQueriedReplacedAndDeleted) {
    EXPECT_EQ(Schtasks(L"/Query /TN Brackmoor").exitCode, 1);
    const std::wstring program = L"C:\\Apps & Tools\\Brackmoor\\Brackmoor.exe";
    Run created = Schtasks(Create(Utf16(Definition(program))));
    ASSERT_EQ(created.exitCode, 0) << created.output;
    EXPECT_NE(created.output.find("SUCCESS: The scheduled task \"Brackmoor\" has successfully been created."),
              std::string::npos);
    winsim::tasks::Task task;
    ASSERT_TRUE(winsim::tasks::Find(L"Brackmoor", task));
    EXPECT_EQ(task.command, L"\"" + program + L"\"") << "the ampersand arrives whole";
    EXPECT_EQ(task.arguments, L"/tray");
    EXPECT_EQ(task.runLevel, L"HighestAvailable");
    EXPECT_EQ(task.principal, L"S-1-5-32-545");
    EXPECT_EQ(task.triggers, std::vector<std::wstring>{L"LogonTrigger"});
    EXPECT_EQ(task.registeredBy, L"Administrator");
    // Kept as Windows keeps tasks: the definition under System32\Tasks.
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\Tasks\\Brackmoor"), INVALID_FILE_ATTRIBUTES);

    Run query = Schtasks(L"/Query /TN Brackmoor");
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_NE(query.output.find("Brackmoor"), std::string::npos);
    EXPECT_NE(query.output.find("Ready"), std::string::npos);

    // Existing: only /F replaces it.
    Run again = Schtasks(Create(Utf16(Definition(L"C:\\Other\\Brackmoor.exe")), false));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("ERROR: Cannot create a file when that file already exists."), std::string::npos);
    EXPECT_EQ(Schtasks(Create(Utf16(Definition(L"C:\\Other\\Brackmoor.exe")))).exitCode, 0);
    ASSERT_TRUE(winsim::tasks::Find(L"brackmoor", task));
    EXPECT_EQ(task.command, L"\"C:\\Other\\Brackmoor.exe\"");

    Run deleted = Schtasks(L"/Delete /TN Brackmoor /F");
    EXPECT_EQ(deleted.exitCode, 0);
    EXPECT_NE(deleted.output.find("SUCCESS: The scheduled task \"Brackmoor\" was successfully deleted."),
              std::string::npos);
    EXPECT_EQ(Schtasks(L"/Query /TN Brackmoor").exitCode, 1);
    Run gone = Schtasks(L"/Delete /TN Brackmoor /F");
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.output.find("ERROR: The system cannot find the file specified."), std::string::npos);
    EXPECT_TRUE(winsim::tasks::Registered().empty());
}

// A definition the tool does not take leaves no task and says why.
TEST_F(SchtasksTest, DefinitionsItRefuses) {
    const std::wstring good = Definition(L"C:\\Apps\\Brackmoor.exe");
    auto replace = [&](const std::wstring& from, const std::wstring& to) {
        std::wstring d = good;
        d.replace(d.find(from), from.size(), to);
        return d;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"UTF-16 without its byte-order mark", Utf16(good, false), "ERROR: The task XML is malformed."},
        {"declared UTF-8, written in UTF-16", Utf16(replace(L"UTF-16", L"UTF-8")), "ERROR: The task XML is malformed."},
        {"cut short", Utf16(good.substr(0, good.size() / 2)), "ERROR: The task XML is malformed."},
        {"a misspelt element", Utf16(replace(L"MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy",
                                             L"MultipleInstancePolicy>IgnoreNew</MultipleInstancePolicy")),
         "ERROR: The task XML contains an unexpected node."},
        {"another schema", Utf16(replace(L"2004/02/mit/task", L"2004/02/mit/tasks")),
         "ERROR: The task XML contains an unexpected node."},
        {"an unknown run level", Utf16(Definition(L"C:\\Apps\\Brackmoor.exe", L"Highest")),
         "ERROR: The task XML contains a value which is incorrectly formatted or out of range."},
        {"a boolean that is not one", Utf16(replace(L"<Hidden>false</Hidden>", L"<Hidden>no</Hidden>")),
         "ERROR: The task XML contains a value which is incorrectly formatted or out of range."},
        {"actions for a principal not defined",
         Utf16(Definition(L"C:\\Apps\\Brackmoor.exe", L"HighestAvailable", L"", L"Someone")),
         "ERROR: The task XML contains a value which is incorrectly formatted or out of range."},
        {"no command", Utf16(replace(L"<Command>\"C:\\Apps\\Brackmoor.exe\"</Command>", L"")),
         "ERROR: The task XML is missing a required element or attribute."},
        {"an unescaped ampersand", Utf16(replace(L"C:\\Apps\\Brackmoor.exe", L"C:\\A&B\\Brackmoor.exe")),
         "ERROR: The task XML is malformed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run r = Schtasks(Create(c.bytes));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        EXPECT_TRUE(winsim::tasks::Registered().empty());
    }
    // UTF-8 declared as such is taken too.
    std::wstring utf8 = replace(L"UTF-16", L"UTF-8");
    EXPECT_EQ(Schtasks(Create(winsim::Narrow(utf8))).exitCode, 0);
}

TEST_F(SchtasksTest, HighestRightsNeedAnAdministrator) {
    Run denied = Schtasks(Create(Utf16(Definition(L"C:\\Apps\\Brackmoor.exe"))), L"user:alice");
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_NE(denied.output.find("ERROR: Access is denied."), std::string::npos);
    EXPECT_EQ(Schtasks(Create(Utf16(Definition(L"C:\\Apps\\Brackmoor.exe", L"LeastPrivilege"))), L"user:alice").exitCode,
              0);
    winsim::tasks::Task task;
    ASSERT_TRUE(winsim::tasks::Find(L"Brackmoor", task));
    EXPECT_EQ(task.registeredBy, L"alice");
    // An administrator's task with the highest rights is theirs to delete.
    ASSERT_EQ(Schtasks(Create(Utf16(Definition(L"C:\\Apps\\Brackmoor.exe")))).exitCode, 0);
    EXPECT_EQ(Schtasks(L"/Delete /TN Brackmoor /F", L"user:alice").exitCode, 1);
    EXPECT_EQ(Schtasks(L"/Delete /TN Brackmoor /F").exitCode, 0);
}

TEST_F(SchtasksTest, CommandLinesItRefuses) {
    struct Case {
        const wchar_t* arguments;
        const char* error;
    };
    const Case cases[] = {
        {L"/Create /TN Brackmoor /F", "Mandatory option '/XML' is missing."},
        {L"/Delete /F", "Mandatory option '/TN' is missing."},
        {L"/Query /TN", "Value expected for '/TN'."},
        {L"/Query /Bogus", "ERROR: Invalid argument/option - '/Bogus'."},
        {L"/Create /SC ONLOGON /TN Brackmoor /TR x.exe", "offers /Create /XML, /Query and /Delete only"},
    };
    for (const auto& c : cases) {
        Run r = Schtasks(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << winsim::Narrow(c.arguments);
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    }
}

// A test makes the tool fail (a number of runs, or every run), and reads
// every run it made.
TEST_F(SchtasksTest, FailuresATestSwitchesOnAndTheRecordOfRuns) {
    winsim::tasks::SchtasksFault fault;
    fault.active = true;
    fault.exitCode = 0x41306;
    fault.runs = 2;
    winsim::tasks::SetSchtasksFault(fault);
    EXPECT_EQ(Schtasks(L"/Query").exitCode, 0x41306);
    EXPECT_EQ(Schtasks(Create(Utf16(Definition(L"C:\\Apps\\Brackmoor.exe")))).exitCode, 0x41306);
    EXPECT_TRUE(winsim::tasks::Registered().empty()) << "a failing run changes nothing";
    EXPECT_EQ(Schtasks(L"/Query").exitCode, 0) << "two runs only";
    auto runs = winsim::tasks::SchtasksRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].arguments, L"/Query");
    EXPECT_EQ(runs[1].exitCode, 0x41306);
    EXPECT_EQ(runs[1].arguments.rfind(L"/Create /XML ", 0), 0u);

    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) return;
    std::string winsim = std::string(tools) + "/winsim";
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(winsim, {"tasks", "fail", "3"}, {}, run));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Schtasks(L"/Query").exitCode, 3);
    EXPECT_EQ(Schtasks(L"/Query").exitCode, 3) << "every run until cleared";
    ASSERT_TRUE(winsim::RunProgram(winsim, {"tasks", "fail", "off"}, {}, run));
    ASSERT_EQ(Schtasks(Create(Utf16(Definition(L"C:\\Apps\\Brackmoor.exe")))).exitCode, 0);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"tasks"}, {}, run));
    EXPECT_NE(run.out.find("Brackmoor  HighestAvailable  LogonTrigger  \"C:\\Apps\\Brackmoor.exe\" /tray"),
              std::string::npos)
        << run.out;
    ASSERT_TRUE(winsim::RunProgram(winsim, {"tasks", "runs"}, {}, run));
    EXPECT_NE(run.out.find("3  /Query"), std::string::npos) << run.out;
}

// A sign-in starts the logon tasks that take the user in, in the new
// session, with the token the run level gives: HighestAvailable an
// administrator's full one (user account control on), LeastPrivilege the
// limited one, a standard user's own either way. A program manifested
// requireAdministrator then starts only with a full token: the others fail
// with ERROR_ELEVATION_REQUIRED, as the task's last run result says.
TEST_F(SchtasksTest, ASignInStartsTheLogonTasksThatTakeTheUserIn) {
    // Manifested for administrators; no code, so a start the manifest lets
    // through ends in ERROR_BAD_EXE_FORMAT.
    const std::wstring admin = L"C:\\Apps\\Admin.exe";
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(admin, host));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << winsim::ElfWithSections(
        {{winsim::ResourceSectionName("24", "1"),
          "<assembly><requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/></assembly>"}});
    std::filesystem::permissions(host, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const std::wstring plain = winsim::WindowsPathOf("/bin/true");
    struct Task {
        const wchar_t* name;
        std::wstring program;
        const wchar_t* runLevel;
        const wchar_t* principal;
    } tasks[] = {
        {L"UsersHighest", admin, L"HighestAvailable", L"<GroupId>S-1-5-32-545</GroupId>"},
        {L"AdministratorsHighest", admin, L"HighestAvailable", L"<GroupId>S-1-5-32-544</GroupId>"},
        {L"UsersLeast", admin, L"LeastPrivilege", L"<GroupId>S-1-5-32-545</GroupId>"},
        {L"BobOnly", plain, L"LeastPrivilege", L"<UserId>bob</UserId>"},
    };
    for (const Task& t : tasks)
        ASSERT_EQ(Schtasks(Create(Utf16(Definition(t.program, t.runLevel, L"", L"Author", t.principal)), true, t.name))
                      .exitCode,
                  0)
            << winsim::Narrow(t.name);
    // A task without a logon trigger waits for none.
    std::wstring daily = Definition(plain, L"LeastPrivilege");
    daily.replace(daily.find(L"LogonTrigger"), 12, L"BootTrigger");
    daily.replace(daily.find(L"LogonTrigger"), 12, L"BootTrigger");
    ASSERT_EQ(Schtasks(Create(Utf16(daily), true, L"AtBoot")).exitCode, 0);

    winsim::SetUserAccountControl(true);
    const DWORD alice = winsim::SignIn(L"alice");  // an administrator
    const DWORD bob = winsim::SignIn(L"bob");
    winsim::SetUserAccountControl(false);
    std::vector<std::string> runs;
    for (const auto& r : winsim::tasks::LogonRuns()) {
        runs.push_back(winsim::Narrow(r.task) + " " + winsim::Narrow(r.user) + " " + std::to_string(r.result));
        EXPECT_EQ(r.session, r.user == L"alice" ? alice : bob);
        EXPECT_EQ(r.processId != 0, r.result == 0);
    }
    EXPECT_EQ(runs, (std::vector<std::string>{
                        "AdministratorsHighest alice 193",
                        "UsersHighest alice 193",
                        "UsersLeast alice 740",
                        "BobOnly bob 0",
                        "UsersHighest bob 740",
                        "UsersLeast bob 740",
                    }));
}

}  // namespace
