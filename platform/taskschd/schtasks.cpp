// schtasks.exe of the simulated machine: /Create /XML, /Query and /Delete as
// Windows' tool answers them, with its messages and exit codes (0 success,
// 1 failure). Other commands and options of the real tool are not offered
// here and say so.
#include <unistd.h>

#include <chrono>
#include <cwctype>
#include <thread>

#include "platform/base/win_cmdline.h"
#include "platform/base/win_memory.h"
#include "platform/machine/machine.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/taskschd/tasks_internal.h"

namespace winsim::tasks {
namespace {

void Out(int fd, const std::wstring& line) {
    std::string bytes = Narrow(line) + "\r\n";
    ssize_t ignored = write(fd, bytes.data(), bytes.size());
    (void)ignored;
}

bool Same(const std::wstring& a, const wchar_t* b) {
    size_t n = wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// "/Create" and "-create" alike.
std::wstring Option(const std::wstring& arg) {
    if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return L"";
    std::wstring o = L"/" + arg.substr(1);
    return o;
}

int Fail(const std::wstring& text) {
    Out(2, text);
    return 1;
}

bool Elevated() {
    Identity id = CurrentIdentity();
    return id.account == Account::LocalSystem || (id.account == Account::Administrator && id.elevated);
}

// A name in the root folder; false for other folders or names no file takes.
bool TaskName(std::wstring& name) {
    if (!name.empty() && name[0] == L'\\') name = name.substr(1);
    if (name.empty() || name.size() > 238) return false;
    for (wchar_t c : name)
        if (c < 32 || wcschr(L"\\/:*?\"<>|", c)) return false;
    return true;
}

int Create(const std::wstring& rawName, const std::wstring& xmlPath, bool force) {
    std::wstring name = rawName;
    if (!TaskName(name)) return Fail(L"ERROR: The system cannot find the path specified.");
    std::string host, bytes;
    if (!HostPathOf(xmlPath, host) || !ReadFileWhole(host, bytes))
        return Fail(L"ERROR: The system cannot find the file specified.");
    Task task;
    std::wstring error;
    if (!ParseDefinition(bytes, task, error)) return Fail(error);
    // Running with the highest rights asks an administrator to register it.
    if (task.runLevel == L"HighestAvailable" && !Elevated()) return Fail(L"ERROR: Access is denied.");
    MachineFileLock lock(StatePath("tasks.lock"));
    Task existing;
    bool exists = Find(name, existing);
    if (exists && !force) return Fail(L"ERROR: Cannot create a file when that file already exists.");
    if (exists) name = existing.name;
    if (!WriteFileWhole(TasksFolder() + "/" + Narrow(name), bytes) ||
        !WriteFileWhole(RegistrationPath(name), Narrow(CurrentIdentity().userName)))
        return Fail(L"ERROR: Access is denied.");
    Out(1, L"SUCCESS: The scheduled task \"" + name + L"\" has successfully been created.");
    return 0;
}

int Query(const std::wstring& rawName, bool named) {
    std::vector<Task> shown;
    if (named) {
        std::wstring name = rawName;
        Task t;
        if (!TaskName(name) || !Find(name, t)) return Fail(L"ERROR: The system cannot find the file specified.");
        shown.push_back(t);
    } else {
        shown = Registered();
    }
    auto pad = [](std::wstring s, size_t n) {
        if (s.size() > n) s.resize(n);
        return s + std::wstring(n - s.size(), L' ');
    };
    Out(1, L"");
    Out(1, L"Folder: \\");
    Out(1, pad(L"TaskName", 40) + L" " + pad(L"Next Run Time", 22) + L" Status");
    Out(1, std::wstring(40, L'=') + L" " + std::wstring(22, L'=') + L" " + std::wstring(15, L'='));
    for (const auto& t : shown)
        Out(1, pad(t.name, 40) + L" " + pad(L"N/A", 22) + L" " + (t.enabled ? L"Ready" : L"Disabled"));
    return 0;
}

int Delete(const std::wstring& rawName, bool force) {
    std::wstring name = rawName;
    Task t;
    if (!TaskName(name) || !Find(name, t)) return Fail(L"ERROR: The system cannot find the file specified.");
    if (t.runLevel == L"HighestAvailable" && !Elevated()) return Fail(L"ERROR: Access is denied.");
    if (!force) {
        std::wstring prompt = L"WARNING: Are you sure you want to remove the task \"" + t.name + L"\" (Y/N)? ";
        std::string p = Narrow(prompt);
        ssize_t ignored = write(1, p.data(), p.size());
        (void)ignored;
        char answer = 0;
        if (read(0, &answer, 1) != 1 || (answer != 'y' && answer != 'Y')) return 0;
    }
    MachineFileLock lock(StatePath("tasks.lock"));
    if (unlink((TasksFolder() + "/" + Narrow(t.name)).c_str()) != 0) return Fail(L"ERROR: Access is denied.");
    unlink(RegistrationPath(t.name).c_str());
    Out(1, L"SUCCESS: The scheduled task \"" + t.name + L"\" was successfully deleted.");
    return 0;
}

int Run(const std::vector<std::wstring>& args) {
    const std::wstring usage = L"Type \"SCHTASKS /?\" for usage.";
    std::wstring command, name, xml;
    bool haveName = false, haveXml = false, force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::wstring o = Option(args[i]);
        auto value = [&](std::wstring& out, bool& have) {
            if (i + 1 >= args.size() || !Option(args[i + 1]).empty()) return false;
            out = args[++i];
            have = true;
            return true;
        };
        if (Same(o, L"/create") || Same(o, L"/query") || Same(o, L"/delete")) {
            if (!command.empty()) return Fail(L"ERROR: Invalid argument/option - '" + args[i] + L"'.\r\n" + usage);
            command = o;
        } else if (Same(o, L"/tn")) {
            if (!value(name, haveName)) return Fail(L"ERROR: Invalid syntax. Value expected for '/TN'.\r\n" + usage);
        } else if (Same(o, L"/xml")) {
            if (!value(xml, haveXml)) return Fail(L"ERROR: Invalid syntax. Value expected for '/XML'.\r\n" + usage);
        } else if (Same(o, L"/f")) {
            force = true;
        } else if (Same(o, L"/run") || Same(o, L"/end") || Same(o, L"/change") || Same(o, L"/sc") ||
                   Same(o, L"/tr") || Same(o, L"/ru") || Same(o, L"/rl") || Same(o, L"/fo") || Same(o, L"/v")) {
            return Fail(L"ERROR: This machine's schtasks.exe offers /Create /XML, /Query and /Delete only.");
        } else {
            return Fail(L"ERROR: Invalid argument/option - '" + args[i] + L"'.\r\n" + usage);
        }
    }
    if (Same(command, L"/create")) {
        if (!haveName || !haveXml || name.empty())
            return Fail(L"ERROR: Invalid syntax. Mandatory option '" + std::wstring(haveName ? L"/XML" : L"/TN") +
                        L"' is missing.\r\n" + usage);
        return Create(name, xml, force);
    }
    if (Same(command, L"/delete")) {
        if (!haveName) return Fail(L"ERROR: Invalid syntax. Mandatory option '/TN' is missing.\r\n" + usage);
        if (haveXml) return Fail(L"ERROR: Invalid argument/option - '/XML'.\r\n" + usage);
        return Delete(name, force);
    }
    if (haveXml || force) return Fail(L"ERROR: Invalid argument/option - '" + std::wstring(haveXml ? L"/XML" : L"/F") +
                                      L"'.\r\n" + usage);
    return Query(name, haveName);  // /Query, and no command at all, list the tasks
}

}  // namespace

int SchtasksMain(const std::wstring& commandLine) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    std::vector<std::wstring> args;
    std::wstring arguments;
    for (int i = 1; argv && i < argc; ++i) {
        args.push_back(argv[i]);
        arguments += (arguments.empty() ? L"" : L" ") + std::wstring(argv[i]);
    }
    if (argv) LocalFree(argv);
    SchtasksFault fault;
    if (TakeFault(fault)) {
        if (fault.hang) {
            RecordRun(arguments, -1);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));  // until terminated
        }
        RecordRun(arguments, fault.exitCode);
        return fault.exitCode;
    }
    int code = Run(args);
    RecordRun(arguments, code);
    return code;
}

}  // namespace winsim::tasks
