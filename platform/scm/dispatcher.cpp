// The service program's side of the simulated Service Control Manager.
//
// StartServiceW starts the program with the role "monitor": its dispatcher
// call becomes the manager's watch over the service. It runs the program
// again as the service itself, waits for that process to end and, when it
// ended without reporting SERVICE_STOPPED (or stopped with an error while
// the failure-actions flag is set), applies the failure actions: a restart
// after the configured delay. In the service process the dispatcher runs
// ServiceMain on a thread of its own and delivers controls to the handler on
// the calling (main) thread until the service reports SERVICE_STOPPED.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/processes/spawn.h"
#include "platform/scm/scm_internal.h"

namespace winsim::scm {
namespace {

constexpr int kMappedBlockBytes = 256 * 1024;

struct DispatcherState {
    std::mutex mutex;
    std::wstring name;
    uint64_t runId = 0;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    int stoppedPipe[2] = {-1, -1};
    bool stopped = false;
    bool mainDone = false;
    std::condition_variable mainEnded;
};

DispatcherState& State() {
    static DispatcherState* s = new DispatcherState;
    return *s;
}

std::atomic<bool> g_dispatcherCalled{false};
// The one status handle of the process; its value only needs to be unique.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<intptr_t>(0x5C0001));

// Changes the record of this run of the service; false when the service is
// gone or another start owns it now.
bool UpdateOwnRecord(const std::wstring& name, uint64_t runId, const std::function<void(ServiceRecord&)>& change,
                     bool eraseWhenStoppedAndDeleting = false) {
    bool mine = false;
    UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!SameServiceName(it->name, name) || it->runId != runId) continue;
            mine = true;
            change(*it);
            if (eraseWhenStoppedAndDeleting && it->deletePending && it->state == SERVICE_STOPPED &&
                !ServiceHandlesOpen(it->name))
                all.erase(it);
            return true;
        }
        return false;
    });
    return mine;
}

std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::string OwnProgram() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Sleeps `ms` while the stopped record still belongs to this run; false
// when someone else started, deleted or changed it meanwhile.
bool WaitBeforeRestart(const std::wstring& name, uint64_t runId, DWORD ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        ServiceRecord r;
        if (!FindService(name, r) || r.runId != runId || r.state != SERVICE_STOPPED || r.deletePending) return false;
        if (std::chrono::steady_clock::now() >= end) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Descriptors that become readable when the child ends (its pidfd) and when
// the machine's folder, or the folder holding it, is removed or moved.
struct ChildWatch {
    int exited = -1;
    int folders = -1;
    ChildWatch(pid_t child, const std::string& machine) {
        exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        folders = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const uint32_t gone = IN_DELETE_SELF | IN_MOVE_SELF;
        if (folders >= 0 && (inotify_add_watch(folders, machine.c_str(), gone) < 0 ||
                             inotify_add_watch(folders, MachineRoot().c_str(), gone) < 0)) {
            close(folders);
            folders = -1;
        }
    }
    ~ChildWatch() {
        if (exited >= 0) close(exited);
        if (folders >= 0) close(folders);
    }
    // Sleeps until either may have happened: on the descriptors, or, where
    // they could not be made, 100 ms.
    void Wait() {
        if (exited < 0 || folders < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        pollfd fds[2] = {{exited, POLLIN, 0}, {folders, POLLIN, 0}};
        if (poll(fds, 2, -1) > 0 && fds[1].revents) {
            alignas(inotify_event) char buffer[1024];
            while (read(folders, buffer, sizeof buffer) > 0) {
            }
        }
    }
};

// Waits for the service's process to end; false when the machine itself
// went away meanwhile (a test removed its folder): the service then ends
// with it instead of running on against a machine that no longer exists.
// The watch lasts as long as the service runs: it sleeps until one of the
// two may have happened.
bool WaitForChild(pid_t child) {
    const std::string machine = StatePath("");
    ChildWatch watch(child, machine);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return true;
        struct stat st;
        if (stat(machine.c_str(), &st) != 0) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        watch.Wait();
    }
}

void RunMonitor(const std::wstring& name, uint64_t runId) {
    const std::string program = OwnProgram();
    const std::vector<std::string> args = OwnArguments();
    for (;;) {
        SpawnOptions o;
        o.program = program;
        o.args = args;
        o.env[kServiceVariable] = Narrow(name);
        o.env[kRunVariable] = std::to_string(runId);
        o.unsetEnv.push_back(kMonitorVariable);
        int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
        o.stdinFd = o.stdoutFd = o.stderrFd = nullFd;
        int error = 0;
        pid_t child = SpawnProgram(o, &error);
        if (nullFd >= 0) close(nullFd);
        if (child < 0) {
            UpdateOwnRecord(name, runId, [](ServiceRecord& r) {
                r.state = SERVICE_STOPPED;
                r.processId = 0;
                r.controlsAccepted = 0;
                r.win32ExitCode = ERROR_FILE_NOT_FOUND;
            }, true);
            return;
        }
        if (!UpdateOwnRecord(name, runId, [&](ServiceRecord& r) {
                if (!r.connected) r.processId = static_cast<DWORD>(child);
            })) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return;
        }
        if (!WaitForChild(child)) return;
        bool restart = false;
        DWORD delay = 0;
        bool mine = UpdateOwnRecord(name, runId, [&](ServiceRecord& r) {
            const bool crashed = r.state != SERVICE_STOPPED;
            if (crashed) {
                r.state = SERVICE_STOPPED;
                r.win32ExitCode = ERROR_PROCESS_ABORTED;
                r.serviceSpecificExitCode = 0;
            }
            r.processId = 0;
            r.controlsAccepted = 0;
            r.checkPoint = 0;
            r.waitHint = 0;
            r.connected = false;
            const bool failed = crashed || (r.failureOnNonCrash && r.win32ExitCode != ERROR_SUCCESS);
            if (!failed || r.deletePending) return;
            const int64_t now = static_cast<int64_t>(time(nullptr));
            if (r.resetPeriod && r.lastFailure && now - r.lastFailure > static_cast<int64_t>(r.resetPeriod))
                r.failureCount = 0;
            ++r.failureCount;
            r.lastFailure = now;
            if (r.failureActions.empty()) return;
            size_t index = std::min<size_t>(r.failureCount, r.failureActions.size()) - 1;
            restart = r.failureActions[index].first == SC_ACTION_RESTART;
            delay = r.failureActions[index].second;
        }, true);
        if (!mine || !restart) return;
        if (!WaitBeforeRestart(name, runId, delay)) return;
        bool again = UpdateOwnRecord(name, runId, [](ServiceRecord& r) {
            if (r.state != SERVICE_STOPPED || r.deletePending) return;
            r.state = SERVICE_START_PENDING;
            r.win32ExitCode = 0;
            r.serviceSpecificExitCode = 0;
            r.waitHint = 2000;
        });
        ServiceRecord r;
        if (!again || !FindService(name, r) || r.runId != runId || r.state != SERVICE_START_PENDING) return;
    }
}

int ListenForControls(const std::wstring& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string abstract = ControlSocketName(name);
    size_t n = std::min(abstract.size(), sizeof addr.sun_path - 1);
    memcpy(addr.sun_path + 1, abstract.data(), n);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    // The previous process of the service may still be on its way out.
    for (int tries = 0;; ++tries) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        if (errno != EADDRINUSE || tries >= 200) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void HandleConnection(int fd) {
    DWORD request[3] = {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || recv(fd, request, sizeof request, MSG_WAITALL) != sizeof request) return;
    DispatcherState& s = State();
    LPHANDLER_FUNCTION_EX handler;
    LPVOID context;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        handler = s.handler;
        context = s.context;
    }
    DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (handler) {
        WTSSESSION_NOTIFICATION session{sizeof(WTSSESSION_NOTIFICATION), request[2]};
        result = handler(request[0], request[1], request[0] == SERVICE_CONTROL_SESSIONCHANGE ? &session : nullptr,
                         context);
    }
    send(fd, &result, sizeof result, MSG_NOSIGNAL);
}

}  // namespace
}  // namespace winsim::scm

using namespace winsim;
using namespace winsim::scm;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    const char* monitor = getenv(kMonitorVariable);
    const char* serviceName = getenv(kServiceVariable);
    const char* run = getenv(kRunVariable);
    const uint64_t runId = run ? strtoull(run, nullptr, 10) : 0;
    if (monitor && *monitor && runId) {
        RunMonitor(Widen(monitor), runId);
        return TRUE;
    }
    if (!serviceName || !*serviceName || !runId) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (!table || !table[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_dispatcherCalled.exchange(true)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // A service runs as long as the machine does, with a burst of work every
    // few seconds. Windows gives it one process heap; glibc would give each
    // of its threads an arena of its own and, after every large block freed,
    // raise the size from which blocks are mapped on their own, so freed
    // megabytes stayed resident between the bursts. One arena, and large
    // blocks mapped and returned whole, keep it near what it uses.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    const std::wstring name = Widen(serviceName);
    DispatcherState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.name = name;
        s.runId = runId;
    }
    int listenFd = ListenForControls(name);
    if (listenFd < 0 || pipe2(s.stoppedPipe, O_CLOEXEC) != 0) {
        if (listenFd >= 0) close(listenFd);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (!UpdateOwnRecord(name, runId, [](ServiceRecord& r) {
            r.connected = true;
            r.processId = static_cast<DWORD>(getpid());
        })) {
        close(listenFd);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // ServiceMain's first argument is the name the manager knows the service by.
    std::wstring argv0 = name;
    LPSERVICE_MAIN_FUNCTIONW serviceMain = table[0].lpServiceProc;
    std::thread([serviceMain, argv0]() mutable {
        LPWSTR argv[2] = {argv0.data(), nullptr};
        serviceMain(1, argv);
        DispatcherState& st = State();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.mainDone = true;
        st.mainEnded.notify_all();
    }).detach();

    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {s.stoppedPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                HandleConnection(fd);
                close(fd);
            }
        }
    }
    close(listenFd);
    // ServiceMain is on its way out after its last report; let it finish
    // before the program's exit tears the process down.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.mainEnded.wait_for(lock, std::chrono::seconds(5), [&] { return s.mainDone; });
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!g_dispatcherCalled || s.name.empty()) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!serviceName || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The process runs one service of its own, whatever name its table and
    // this call give it, as with SERVICE_WIN32_OWN_PROCESS on Windows.
    s.handler = handler;
    s.context = context;
    return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    DispatcherState& s = State();
    std::wstring name;
    uint64_t runId;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        name = s.name;
        runId = s.runId;
    }
    if (handle != kStatusHandle || name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const SERVICE_STATUS copy = *status;
    UpdateOwnRecord(name, runId, [&](ServiceRecord& r) {
        r.state = copy.dwCurrentState;
        r.controlsAccepted = copy.dwControlsAccepted;
        r.win32ExitCode = copy.dwWin32ExitCode;
        r.serviceSpecificExitCode = copy.dwServiceSpecificExitCode;
        r.checkPoint = copy.dwCheckPoint;
        r.waitHint = copy.dwWaitHint;
        if (copy.dwCurrentState == SERVICE_STOPPED) r.processId = 0;
    }, true);
    if (copy.dwCurrentState == SERVICE_STOPPED) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.stopped) {
            s.stopped = true;
            char byte = 1;
            ssize_t ignored = write(s.stoppedPipe[1], &byte, 1);
            (void)ignored;
        }
    }
    return TRUE;
}
