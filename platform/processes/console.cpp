// Console control handlers: SIGINT, SIGTERM and SIGHUP become console
// control events, handed to the registered handlers on a thread of their own
// as Windows runs them on a new thread. A close, logoff or shutdown ends the
// process once the handlers are done, whatever they return, as Windows does:
// a handler that must finish work does it before it returns.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/processes/sim_process.h"
#include "platform/processes/win_process.h"

namespace {

std::mutex g_mutex;
std::vector<PHANDLER_ROUTINE> g_handlers;  // in registration order
bool g_ignoreCtrlC = false;
int g_pipe[2] = {-1, -1};
bool g_installed = false;

void OnSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

DWORD EventOf(int sig) {
    switch (sig) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;
    }
}

void Deliver(DWORD event) {
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handlers = g_handlers;
        ignore = g_ignoreCtrlC;
    }
    if (event == CTRL_C_EVENT && ignore) return;
    const UINT code = event == CTRL_C_EVENT ? 0xC000013Au : 0;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(event)) {
            if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
                ExitProcess(code);
            return;
        }
    }
    // No handler took it: the default handler ends the process.
    ExitProcess(code);
}

void Install() {
    if (g_installed) return;
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
    g_installed = true;
    std::thread([] {
        for (;;) {
            unsigned char sig = 0;
            ssize_t n = read(g_pipe[0], &sig, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // A thread per event, as the system creates one for each.
            std::thread([sig] { Deliver(EventOf(sig)); }).detach();
        }
    }).detach();
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!handler) {
        g_ignoreCtrlC = add != FALSE;
        Install();
        return TRUE;
    }
    if (add) {
        g_handlers.push_back(handler);
        Install();
        return TRUE;
    }
    for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it) {
        if (*it == handler) {
            g_handlers.erase(std::next(it).base());
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

bool winsim::SendConsoleEvent(int pid, unsigned long event) {
    int sig;
    switch (event) {
        case CTRL_C_EVENT: sig = SIGINT; break;
        case CTRL_CLOSE_EVENT: sig = SIGHUP; break;
        case CTRL_SHUTDOWN_EVENT: sig = SIGTERM; break;
        default: return false;
    }
    return pid > 0 && kill(pid, sig) == 0;
}
