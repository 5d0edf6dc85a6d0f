// The machine's registered tasks: their definitions in
// C:\Windows\System32\Tasks (as Windows keeps them) with who registered
// each, the switch that makes schtasks.exe fail, and the record of its runs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <sstream>

#include "platform/machine/machine.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/taskschd/tasks_internal.h"

namespace winsim::tasks {

std::string TasksFolder() {
    std::string host;
    HostPathOf(L"C:\\Windows\\System32\\Tasks", host);
    mkdir(host.c_str(), 0755);
    return host;
}

std::string RegistrationPath(const std::wstring& name) { return StatePath("tasks-" + Narrow(name) + ".by"); }

std::string FaultPath() { return StatePath("schtasks-fault"); }
std::string RunsPath() { return StatePath("schtasks-runs"); }

bool Load(const std::wstring& name, Task& task) {
    std::string bytes;
    if (!ReadFileWhole(TasksFolder() + "/" + Narrow(name), bytes)) return false;
    std::wstring error;
    Task t;
    if (!ParseDefinition(bytes, t, error)) return false;
    t.name = name;
    std::string by;
    if (ReadFileWhole(RegistrationPath(name), by)) t.registeredBy = Widen(by);
    task = t;
    return true;
}

std::vector<Task> Registered() {
    std::vector<Task> out;
    std::string dir = TasksFolder();
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && !strstr(e->d_name, ".tmp")) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        Task t;
        if (Load(Widen(n), t)) out.push_back(t);
    }
    return out;
}

bool Find(const std::wstring& name, Task& task) {
    std::wstring n = name;
    if (!n.empty() && n[0] == L'\\') n = n.substr(1);
    // Task names match without regard to case, as the file names do.
    for (const auto& t : Registered()) {
        if (t.name.size() != n.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i) same = towlower(t.name[i]) == towlower(n[i]);
        if (same) {
            task = t;
            return true;
        }
    }
    return false;
}

void SetSchtasksFault(const SchtasksFault& fault) {
    if (!fault.active) {
        unlink(FaultPath().c_str());
        return;
    }
    std::ostringstream out;
    out << (fault.hang ? "hang" : "exit") << ' ' << fault.exitCode << ' ' << fault.runs << '\n';
    WriteFileWhole(FaultPath(), out.str());
}

bool TakeFault(SchtasksFault& fault) {
    MachineFileLock lock(FaultPath() + ".lock");
    std::string text;
    if (!ReadFileWhole(FaultPath(), text)) return false;
    std::istringstream in(text);
    std::string kind;
    in >> kind >> fault.exitCode >> fault.runs;
    fault.active = true;
    fault.hang = kind == "hang";
    if (fault.runs > 0) {
        SchtasksFault left = fault;
        left.runs = fault.runs - 1;
        if (left.runs == 0) left.active = false;
        SetSchtasksFault(left);
    }
    return true;
}

void RecordRun(const std::wstring& arguments, int exitCode) {
    MachineFileLock lock(RunsPath() + ".lock");
    std::string text;
    ReadFileWhole(RunsPath(), text);
    std::string args = Narrow(arguments);
    for (auto& c : args)
        if (c == '\n' || c == '\r') c = ' ';
    text += std::to_string(exitCode) + "\t" + args + "\n";
    WriteFileWhole(RunsPath(), text);
}

std::vector<SchtasksRun> SchtasksRuns() {
    std::vector<SchtasksRun> out;
    std::string text;
    if (!ReadFileWhole(RunsPath(), text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.push_back({Widen(line.substr(tab + 1)), atoi(line.c_str())});
    }
    return out;
}

}  // namespace winsim::tasks
