// Process handles: children started with CreateProcessW and processes opened
// by id, waitable until they end, with their exit codes, termination and
// the counters of /proc.
#include <dirent.h>
#include <sched.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/base/elf_sections.h"
#include "platform/base/handles.h"
#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/processes/machine_processes.h"
#include "platform/processes/sim_process.h"
#include "platform/processes/spawn.h"
#include "platform/processes/win_process.h"

namespace winsim {
namespace {

// A process and whether it has ended. A thread per object watches it: a
// child through waitpid, any other process through its pidfd.
class ProcessObject : public KObject {
public:
    ProcessObject(pid_t pid, DWORD access) : pid(pid), access(access) {}
    ~ProcessObject() override {
        if (closedFd >= 0) close(closedFd);
    }
    bool Signaled() const override { return ended; }
    void LastHandleClosed() override {
        closed = true;
        const int fd = closedFd.load();
        if (fd >= 0) {
            const uint64_t one = 1;
            ssize_t ignored = write(fd, &one, sizeof one);
            (void)ignored;
        }
    }

    const pid_t pid;
    const DWORD access;
    bool ended = false;         // under WaitMutex()
    DWORD exitCode = STILL_ACTIVE;  // under WaitMutex()
    std::atomic<bool> closed{false};
    // Readable once the last handle is closed, for a watcher that sleeps
    // until then or the process's end; -1 when none was made.
    std::atomic<int> closedFd{-1};
};

DWORD ReadRecordedExitCode(pid_t pid, bool& found) {
    found = false;
    std::ifstream in(ExitCodePath(pid));
    unsigned long code = 0;
    if (in >> code) found = true;
    return static_cast<DWORD>(code);
}

void MarkEnded(const std::shared_ptr<ProcessObject>& p, DWORD code) {
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        p->ended = true;
        p->exitCode = code;
    }
    NotifyWaiters();
}

void WatchChild(std::shared_ptr<ProcessObject> p) {
    std::thread([p] {
        int status = 0;
        while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
        }
        bool found = false;
        DWORD code = ReadRecordedExitCode(p->pid, found);
        if (!found) code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
        MarkEnded(p, code);
    }).detach();
}

void WatchOther(std::shared_ptr<ProcessObject> p) {
    p->closedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([p] {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
        const int closedFd = p->closedFd.load();
        while (!p->closed) {
            if (fd >= 0 && closedFd >= 0) {
                // Asleep until the process ends or its last handle goes.
                pollfd pfd[2] = {{fd, POLLIN, 0}, {closedFd, POLLIN, 0}};
                const int n = poll(pfd, 2, -1);
                if (n > 0 && pfd[0].revents) break;
                if (n < 0 && errno != EINTR) usleep(100000);
                continue;
            } else if (fd >= 0) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 250) > 0) break;
            } else {
                if (!ProcessAlive(p->pid)) break;
                usleep(100000);
            }
            if (fd >= 0 && !ProcessAlive(p->pid)) break;
        }
        if (fd >= 0) close(fd);
        if (p->closed) return;
        // Its parent may not have reaped it yet; give the recorded code a moment.
        bool found = false;
        DWORD code = 0;
        for (int i = 0; i < 20 && !found; ++i) {
            code = ReadRecordedExitCode(p->pid, found);
            if (!found) usleep(5000);
        }
        MarkEnded(p, found ? code : 0);
    }).detach();
}

// A process's first thread: signalled when the process ends.
class ThreadObject : public KObject {
public:
    explicit ThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}
    bool Signaled() const override { return process_->ended; }

private:
    std::shared_ptr<ProcessObject> process_;
};

// The descriptor behind a handle a child may be given: only an inheritable
// handle of a descriptor-backed object, and only with bInheritHandles.
int InheritedDescriptor(HANDLE h, bool inherit) {
    if (!inherit || !h || !IsInheritable(h)) return -1;
    auto d = std::dynamic_pointer_cast<DescriptorObject>(ObjectOf(h));
    return d ? d->Descriptor() : -1;
}

// The machine's own programs: placeholder files ("MZ simulated ...") that
// run as stand-ins of the layer. The name of a placeholder's stand-in, empty
// for a placeholder without one; false for an ordinary program.
bool Placeholder(const std::string& host, std::wstring& standIn) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[13] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "MZ simulated ", 13) != 0) return false;
    std::wstring name = WindowsPathOf(host);
    name = name.substr(name.find_last_of(L'\\') + 1);
    for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
    standIn = (name == L"schtasks.exe" || name == L"wevtutil.exe") ? name : L"";
    return true;
}

// Where the stand-ins of the machine's programs are: the build's runner,
// unless $WINSIM_SYSTEM_PROGRAMS names another.
std::string SystemProgramsRunner() {
    const char* env = getenv("WINSIM_SYSTEM_PROGRAMS");
    if (env && *env) return env;
#ifdef WINSIM_SYSTEM_PROGRAMS
    return WINSIM_SYSTEM_PROGRAMS;
#else
    return "";
#endif
}

// What the program's application manifest (resource type 24, id 1) asks in
// requestedExecutionLevel; a program without one runs as its starter
// ("Create and Embed an Application Manifest (UAC)").
enum class ExecutionLevel { AsInvoker, HighestAvailable, RequireAdministrator };

ExecutionLevel ManifestExecutionLevel(const std::string& host) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ExecutionLevel::AsInvoker;
    std::vector<ElfSection> sections;
    std::string manifest;
    if (ReadElfSections(fd, sections))
        for (const auto& s : sections)
            if (s.name == ".rsrc.24.1" && !s.noBits && s.size < (1u << 20)) ReadElfSectionBytes(fd, s, manifest);
    close(fd);
    const size_t element = manifest.find("requestedExecutionLevel");
    if (element == std::string::npos) return ExecutionLevel::AsInvoker;
    const size_t end = manifest.find('>', element);
    const std::string attributes = manifest.substr(element, end == std::string::npos ? std::string::npos : end - element);
    for (const char* quote : {"level=\"", "level='"}) {
        const size_t at = attributes.find(quote);
        if (at == std::string::npos) continue;
        const std::string rest = attributes.substr(at + strlen(quote));
        if (rest.rfind("requireAdministrator", 0) == 0) return ExecutionLevel::RequireAdministrator;
        if (rest.rfind("highestAvailable", 0) == 0) return ExecutionLevel::HighestAvailable;
    }
    return ExecutionLevel::AsInvoker;
}

// Whether a program manifested so may start with the token of `who`
// ("Elevation and process creation APIs"). CreateProcess and
// CreateProcessAsUser never ask for consent: a program that must run elevated
// fails with ERROR_ELEVATION_REQUIRED when the token is not, and so does
// highestAvailable for an administrator's limited token, which has an
// elevated one linked to it; a standard user's runs as it is.
bool MayStartAs(ExecutionLevel level, const Identity& who) {
    const bool elevated = who.account == Account::LocalSystem || (who.account == Account::Administrator && who.elevated);
    if (level == ExecutionLevel::RequireAdministrator) return elevated;
    if (level == ExecutionLevel::HighestAvailable) return elevated || who.account == Account::User;
    return true;
}

std::shared_ptr<ProcessObject> ProcessFor(HANDLE h, DWORD needed) {
    auto p = ObjectAs<ProcessObject>(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((p->access & needed) != needed && !(p->access & PROCESS_ALL_ACCESS & needed)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return p;
}

// Windows command-line splitting: blanks separate, quotes group, backslashes
// escape a quote only.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == L'\\') ++n, ++i;
                if (i < line.size() && line[i] == L'"') {
                    arg.append(n / 2, L'\\');
                    if (n % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(n, L'\\');
                }
            } else if (line[i] == L'"') {
                quoted = !quoted;
                ++i;
            } else {
                arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

bool ReadProcStatus(pid_t pid, const char* key, uint64_t& kb) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
            kb = strtoull(line.c_str() + n + 1, nullptr, 10);
            return true;
        }
    }
    return false;
}

pid_t PidOf(HANDLE h, DWORD needed) {
    if (h == GetCurrentProcess()) return getpid();
    auto p = ProcessFor(h, needed);
    return p ? p->pid : -1;
}

}  // namespace
}  // namespace winsim

using namespace winsim;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) {
    if ((!applicationName && !commandLine) || !startupInfo || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> args = SplitCommandLine(commandLine ? commandLine : L"");
    std::wstring image = applicationName ? applicationName : (args.empty() ? L"" : args[0]);
    std::string host;
    struct stat st;
    if (image.empty() || !HostPathOf(image, host) || stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    SpawnOptions o;
    o.program = host;
    o.detached = (creationFlags & CREATE_BREAKAWAY_FROM_JOB) != 0;
    std::wstring standIn;
    if (Placeholder(host, standIn)) {
        std::string runner = SystemProgramsRunner();
        if (standIn.empty() || runner.empty()) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
        // The stand-in reads the command line as the program would.
        o.program = runner;
        o.args = {Narrow(standIn), Narrow(commandLine ? commandLine : image.c_str())};
        o.env["WINSIM_IMAGE"] = Narrow(WindowsPathOf(host));
    } else {
        for (size_t i = 1; i < args.size(); ++i) o.args.push_back(Narrow(args[i]));
    }
    // The token the program would run with: the block's identity (as
    // CreateProcessAsUserW passes it), else the creator's own.
    std::vector<std::pair<std::wstring, std::wstring>> windows, own;
    if (environment && (creationFlags & CREATE_UNICODE_ENVIRONMENT))
        SplitEnvironmentBlock(static_cast<const wchar_t*>(environment), windows, own);
    Identity who = CurrentIdentity();
    for (const auto& [name, value] : own)
        if (name == L"WINSIM_IDENTITY") who = IdentityFromSpec(Narrow(value));
    if (standIn.empty() && !MayStartAs(ManifestExecutionLevel(host), who)) {
        SetLastError(ERROR_ELEVATION_REQUIRED);
        return FALSE;
    }
    bool inherit = inheritHandles != FALSE;
    if (inherit)
        for (const auto& [h, object] : InheritableHandles())
            if (auto d = std::dynamic_pointer_cast<DescriptorObject>(object)) o.keepFds.push_back(d->Descriptor());
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
        o.stdinFd = InheritedDescriptor(startupInfo->hStdInput, inherit);
        o.stdoutFd = InheritedDescriptor(startupInfo->hStdOutput, inherit);
        o.stderrFd = InheritedDescriptor(startupInfo->hStdError, inherit);
        o.nullStdin = o.stdinFd < 0;
        o.nullStdout = o.stdoutFd < 0;
        o.nullStderr = o.stderrFd < 0;
    }
    // The block is the child's whole environment, not additions to the
    // creator's; without one the child gets the creator's as it stands.
    if (environment) {
        if (!(creationFlags & CREATE_UNICODE_ENVIRONMENT)) {
            SetLastError(ERROR_INVALID_PARAMETER);  // this layer's blocks are always wide
            return FALSE;
        }
    } else {
        windows = CurrentEnvironment();
    }
    o.env[kEnvironmentVariable] = EncodeEnvironment(windows);
    for (const auto& [name, value] : own) o.env[Narrow(name)] = Narrow(value);
    if (currentDirectory) {
        struct stat folder;
        if (!HostPathOf(currentDirectory, o.cwd) || stat(o.cwd.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }
    int error = 0;
    pid_t pid = SpawnProgram(o, &error);
    if (pid < 0) {
        SetLastError(error == ENOENT    ? ERROR_FILE_NOT_FOUND
                     : error == EACCES  ? ERROR_ACCESS_DENIED
                     : error == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                                        : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto p = std::make_shared<ProcessObject>(pid, PROCESS_ALL_ACCESS);
    if (o.detached)
        WatchOther(p);
    else
        WatchChild(p);
    info->hProcess = NewHandle(p);
    info->hThread = NewHandle(std::make_shared<ThreadObject>(p));
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD processId) {
    if (processId == 0 || !ProcessAlive(static_cast<int>(processId))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!MayOpenProcess(static_cast<pid_t>(processId), access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // "A handle that has the PROCESS_QUERY_INFORMATION access right is
    // automatically granted PROCESS_QUERY_LIMITED_INFORMATION."
    if (access & PROCESS_QUERY_INFORMATION) access |= PROCESS_QUERY_LIMITED_INFORMATION;
    auto p = std::make_shared<ProcessObject>(static_cast<pid_t>(processId), access);
    WatchOther(p);
    return NewHandle(p);
}

BOOL TerminateProcess(HANDLE h, UINT exitCode) {
    if (h == GetCurrentProcess()) ExitProcess(exitCode);
    auto p = ProcessFor(h, PROCESS_TERMINATE);
    if (!p) return FALSE;
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        if (p->ended) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    mkdir(StatePath("proc").c_str(), 0755);
    WriteFileWhole(ExitCodePath(p->pid), std::to_string(exitCode));
    if (kill(p->pid, SIGKILL) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = ProcessFor(h, 0);
    if (!p) return FALSE;
    if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(WaitMutex());
    *exitCode = p->ended ? p->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetProcessId(HANDLE h) {
    pid_t pid = PidOf(h, 0);
    return pid < 0 ? 0 : static_cast<DWORD>(pid);
}

void ExitProcess(UINT exitCode) {
    RecordExitCode(exitCode);
    fflush(nullptr);
    _exit(static_cast<int>(exitCode & 0xFF));
}

BOOL GetProcessMemoryInfo(HANDLE h, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    pid_t pid = PidOf(h, PROCESS_QUERY_LIMITED_INFORMATION);
    if (pid < 0) return FALSE;
    uint64_t rss = 0, hwm = 0, anon = 0, swap = 0, data = 0;
    if (!ReadProcStatus(pid, "VmRSS", rss)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ReadProcStatus(pid, "VmHWM", hwm);
    ReadProcStatus(pid, "RssAnon", anon);
    ReadProcStatus(pid, "VmSwap", swap);
    ReadProcStatus(pid, "VmData", data);
    unsigned long minflt = 0, majflt = 0;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren != std::string::npos)
            sscanf(text.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %lu %*u %lu", &minflt, &majflt);
    }
    PROCESS_MEMORY_COUNTERS_EX ex{};
    ex.cb = cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                      : sizeof(PROCESS_MEMORY_COUNTERS);
    ex.PageFaultCount = static_cast<DWORD>(minflt + majflt);
    ex.WorkingSetSize = rss * 1024;
    ex.PeakWorkingSetSize = hwm * 1024;
    ex.PagefileUsage = (anon + swap) * 1024;
    ex.PeakPagefileUsage = ex.PagefileUsage;
    ex.PrivateUsage = (anon + swap) * 1024;
    memcpy(counters, &ex, ex.cb);
    return TRUE;
}

namespace {

// Processors 0-63 as a mask, from a Linux processor set.
DWORD_PTR MaskOf(const cpu_set_t& set) {
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR(1) << cpu;
    return mask;
}

DWORD_PTR SystemMask() {
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const long n = configured < 1 ? 1 : configured > 64 ? 64 : configured;
    return n >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << n) - 1;
}

}  // namespace

BOOL GetProcessAffinityMask(HANDLE h, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
    if (!processMask || !systemMask) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t pid = PidOf(h, PROCESS_QUERY_LIMITED_INFORMATION);
    if (pid < 0) return FALSE;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The current process's is the calling thread's: the threads of a
    // process begun with one set inherit it.
    if (sched_getaffinity(pid == getpid() ? 0 : pid, sizeof set, &set) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *systemMask = SystemMask();
    *processMask = MaskOf(set) & *systemMask;
    return TRUE;
}

BOOL SetProcessAffinityMask(HANDLE h, DWORD_PTR mask) {
    if (mask == 0 || (mask & ~SystemMask()) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t pid = PidOf(h, PROCESS_SET_INFORMATION);
    if (pid < 0) return FALSE;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask & (DWORD_PTR(1) << cpu)) CPU_SET(cpu, &set);
    // Linux sets it per thread: every thread the process has now.
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) ok = false;
    }
    closedir(dir);
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    return ok ? TRUE : FALSE;
}

BOOL GetProcessHandleCount(HANDLE h, PDWORD count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t pid = PidOf(h, PROCESS_QUERY_LIMITED_INFORMATION);
    if (pid < 0) return FALSE;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    *count = n > 0 ? n - 1 : 0;  // less the listing's own descriptor
    return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE h, DWORD flags, LPWSTR name, PDWORD size) {
    if (flags != 0 || !name || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MachineProcess p;
    if (h == GetCurrentProcess()) {
        if (!ReadMachineProcess(getpid(), p)) return SetLastError(ERROR_GEN_FAILURE), FALSE;
    } else {
        auto object = ProcessFor(h, PROCESS_QUERY_LIMITED_INFORMATION);
        if (!object) return FALSE;
        if (!ReadMachineProcess(object->pid, p)) {
            SetLastError(ERROR_GEN_FAILURE);  // the process has ended
            return FALSE;
        }
    }
    if (p.image.size() + 1 > *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(name, p.image.c_str(), (p.image.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(p.image.size());
    return TRUE;
}
