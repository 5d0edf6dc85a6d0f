// The Task Scheduler of the simulated machine, for tests, the tool and the
// stand-in of schtasks.exe. Programs reach it only by running schtasks.exe
// (CreateProcessW of C:\Windows\System32\schtasks.exe), as on Windows; tasks
// live in C:\Windows\System32\Tasks as their definitions, like Windows keeps
// them. Registered tasks are kept, listed and deleted; a user's sign-in
// (sessions/sim_sessions.h) starts the logon tasks that take the user in.
// No other trigger starts a task.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim::tasks {

struct Task {
    std::wstring name;           // "Brackmoor" (root folder)
    std::wstring xml;            // the definition as registered
    std::wstring description;
    std::wstring runLevel;       // "HighestAvailable" or "LeastPrivilege"
    std::wstring principal;      // the principal's GroupId or UserId
    std::vector<std::wstring> triggers;  // element names: "LogonTrigger", ...
    std::wstring command;        // the first Exec action
    std::wstring arguments;
    bool enabled = true;
    std::wstring registeredBy;   // the account that created it
};

std::vector<Task> Registered();
bool Find(const std::wstring& name, Task& task);

// Reads a task definition (UTF-16 with a byte-order mark, or UTF-8 declared
// so) as schtasks.exe /Create /XML does: false with the tool's error text
// for a malformed document, an unexpected element or an invalid value.
bool ParseDefinition(const std::string& bytes, Task& task, std::wstring& error);

// Makes schtasks.exe fail as a test wants: the next `runs` runs (0: every
// run until cleared) end with `exitCode` at once, or, with `hang`, never end
// until terminated. Cleared by SetSchtasksFault({}).
struct SchtasksFault {
    bool active = false;
    bool hang = false;
    int exitCode = 1;
    int runs = 0;
};
void SetSchtasksFault(const SchtasksFault& fault);

// Every run of schtasks.exe on the machine: its arguments and exit code.
struct SchtasksRun {
    std::wstring arguments;
    int exitCode = 0;
};
std::vector<SchtasksRun> SchtasksRuns();

// Starts, in the session the user just signed in to, every enabled task with
// a logon trigger whose principal takes the user in (the Users group, the
// Administrators group for an administrator, or the user by name or SID),
// with the token its run level gives. The machine's sign-in calls it.
void RunLogonTasks(const std::wstring& userName, DWORD session, bool administrator);

// Every start of a logon task on the machine: the task, the user and the
// session, the Windows error of the start (0: started) and the process.
struct LogonRun {
    std::wstring task;
    std::wstring user;
    DWORD session = 0;
    DWORD result = 0;
    DWORD processId = 0;
};
std::vector<LogonRun> LogonRuns();

// The stand-in's body: the command line as the program received it; writes
// to standard output and error and returns the exit code.
int SchtasksMain(const std::wstring& commandLine);

}  // namespace winsim::tasks
