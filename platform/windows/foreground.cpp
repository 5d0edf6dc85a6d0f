// The session's foreground window, kept in the machine folder so that every
// process of the session sees the same one, and the foreground lock: a
// process may bring a window to the front only while it is the foreground
// process, was started by it, received the user's last input, was allowed
// by AllowSetForegroundWindow, or no window is in front at all.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/windows/activation.h"
#include "platform/windows/display.h"
#include "platform/windows/session.h"
#include "platform/windows/window_internal.h"

namespace winsim::session {
namespace {

struct Foreground {
    HWND window = nullptr;
    pid_t pid = 0;
    pid_t input = 0;  // the process that received the user's last input
    std::set<pid_t> allowed;
    bool anyAllowed = false;
};

std::string StateFile() { return SessionStateDir() + "/foreground"; }

Foreground Read() {
    Foreground f;
    std::string text;
    if (!ReadFileWhole(StateFile(), text)) return f;
    std::istringstream in(text);
    std::string key;
    while (in >> key) {
        if (key == "window") {
            unsigned long long h = 0;
            long pid = 0;
            in >> h >> pid;
            f.window = reinterpret_cast<HWND>(static_cast<uintptr_t>(h));
            f.pid = static_cast<pid_t>(pid);
        } else if (key == "input") {
            long pid = 0;
            in >> pid;
            f.input = static_cast<pid_t>(pid);
        } else if (key == "allow") {
            long pid = 0;
            in >> pid;
            f.allowed.insert(static_cast<pid_t>(pid));
        } else if (key == "allow-any") {
            f.anyAllowed = true;
        }
    }
    return f;
}

void Write(const Foreground& f) {
    std::ostringstream out;
    if (f.window) out << "window " << reinterpret_cast<uintptr_t>(f.window) << ' ' << f.pid << '\n';
    if (f.input) out << "input " << f.input << '\n';
    for (pid_t p : f.allowed) out << "allow " << p << '\n';
    if (f.anyAllowed) out << "allow-any\n";
    WriteFileWhole(StateFile(), out.str());
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// The window in front still is while it exists: hiding or minimising it
// gives up the foreground (ForegroundLost), but a window brought to the
// front while hidden is in front (a tray program's window for its menu, as
// TrackPopupMenu's remarks ask).
bool InFront(const Foreground& f) {
    if (!f.window) return false;
    if (f.pid == getpid()) return IsWindow(f.window) != FALSE;
    WindowOwner owner;
    return ProcessAlive(f.pid) && FindOwner(f.window, owner) && owner.pid == f.pid;
}

bool MaySetForeground(const Foreground& f) {
    pid_t me = getpid();
    if (!InFront(f) || f.pid == me) return true;
    return getppid() == f.pid || f.input == me || f.anyAllowed || f.allowed.count(me) != 0;
}

std::string LockFile() { return SessionStateDir() + "/foreground.lock"; }

}  // namespace

bool ForegroundLost(HWND window) {
    MachineFileLock lock(LockFile());
    Foreground f = Read();
    if (f.window != window) return false;
    f.window = nullptr;
    f.pid = 0;
    Write(f);
    return true;
}

HWND ForegroundRecorded() {
    Foreground f = Read();
    return f.window && (f.pid == getpid() || ProcessAlive(f.pid)) ? f.window : nullptr;
}

void NoteUserInput() {
    MachineFileLock lock(LockFile());
    Foreground f = Read();
    pid_t me = getpid();
    // The user's input ends what other processes were allowed.
    bool mine = f.allowed.count(me) != 0;
    if (f.input == me && !f.anyAllowed && f.allowed.size() == (mine ? 1u : 0u)) return;
    f.input = me;
    f.anyAllowed = false;
    f.allowed.clear();
    if (mine) f.allowed.insert(me);
    Write(f);
}

}  // namespace winsim::session

using namespace winsim::session;

BOOL SetForegroundWindow(HWND window) {
    pid_t owner = 0;
    if (IsWindow(window)) {
        owner = getpid();
    } else {
        WindowOwner other;
        if (!FindOwner(window, other)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = other.pid;
    }
    HWND previous = nullptr;
    bool previousMine = false;
    {
        winsim::MachineFileLock lock(LockFile());
        Foreground f = Read();
        if (!MaySetForeground(f)) return FALSE;  // Windows flashes the taskbar button instead
        if (InFront(f)) {
            previous = f.window;
            previousMine = f.pid == getpid();
        }
        f.window = window;
        f.pid = owner;
        Write(f);
    }
    bool mine = owner == getpid();
    if (previous != window)
        winsim::activation::Switch(previousMine ? previous : nullptr, mine ? window : nullptr, previous);
    if (mine) winsim::display::Focus(window);  // on X11 the keyboard comes with it
    return TRUE;
}

HWND GetForegroundWindow() {
    Foreground f = Read();
    return InFront(f) ? f.window : nullptr;
}

BOOL AllowSetForegroundWindow(DWORD processId) {
    if (processId != ASFW_ANY && !ProcessAlive(static_cast<pid_t>(processId))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    winsim::MachineFileLock lock(LockFile());
    Foreground f = Read();
    if (!MaySetForeground(f)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (processId == ASFW_ANY)
        f.anyAllowed = true;
    else
        f.allowed.insert(static_cast<pid_t>(processId));
    Write(f);
    return TRUE;
}
