// Window state shared by the processes of a session, kept in the machine
// folder: <state>/windows/session-<id>/messages lists the registered message
// names (a name's message number is 0xC000 plus its line), and one file per
// process lists its top-level windows. A message posted to another process's
// window travels as one datagram to that process's socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/machine/machine.h"
#include "platform/windows/session.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace winsim {

DWORD CurrentSessionId() {
    const char* env = getenv("WINSIM_SESSION");
    long v = env ? strtol(env, nullptr, 10) : 1;
    return v > 0 ? static_cast<DWORD>(v) : 1;
}

std::string SessionStateDir() {
    std::string dir = StatePath("windows");
    mkdir(dir.c_str(), 0755);
    dir += "/session-" + std::to_string(CurrentSessionId());
    mkdir(dir.c_str(), 0755);
    return dir;
}

}  // namespace winsim

namespace winsim::session {
namespace {

struct Listed {
    std::wstring cls, title;
};

struct Packet {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

std::mutex g_m;
std::map<HWND, Listed> g_mine;
bool g_listening = false;

std::wstring LowerText(std::wstring s) {
    for (auto& c : s) c = ToLowerChar(c);
    return s;
}

// Tabs and line breaks cannot appear in a listed field.
std::string Field(const std::wstring& s) {
    std::string out = Narrow(s);
    for (auto& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string SocketName(pid_t pid) {
    // A process id names one process on the host, whatever machine folder
    // or session it works in.
    return "winsim-windows-" + std::to_string(pid);
}

socklen_t Address(sockaddr_un& a, pid_t pid) {
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    std::string name = SocketName(pid);
    // Abstract names: no file to clean up and no path length to worry about.
    memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof(a.sun_path) - 2));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof(a.sun_path) - 2));
}

void Listen() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a;
    socklen_t len = Address(a, getpid());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return;
    }
    std::thread([fd] {
        for (;;) {
            Packet p;
            ssize_t n = recv(fd, &p, sizeof(p), 0);
            if (n == static_cast<ssize_t>(sizeof(p)))
                PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(p.window)), p.message,
                             static_cast<WPARAM>(p.wParam), static_cast<LPARAM>(p.lParam));
            else if (n < 0 && errno != EINTR)
                break;
        }
    }).detach();
}

void WriteListLocked() {
    std::ostringstream out;
    for (auto& [h, l] : g_mine)
        out << reinterpret_cast<uintptr_t>(h) << '\t' << Field(l.cls) << '\t' << Field(l.title) << '\n';
    WriteFileWhole(SessionStateDir() + "/windows-" + std::to_string(getpid()), out.str());
}

struct Entry {
    pid_t pid;
    HWND window;
    std::wstring cls, title;
};

// Every listed window of the session's live processes.
std::vector<Entry> AllWindows() {
    std::vector<Entry> all;
    std::string dir = SessionStateDir();
    DIR* d = opendir(dir.c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("windows-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(atol(name.c_str() + 8));
        if (pid <= 0 || (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)) continue;
        std::ifstream in(dir + "/" + name);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string hs, cls, title;
            if (!std::getline(fields, hs, '\t') || !std::getline(fields, cls, '\t')) continue;
            std::getline(fields, title);
            all.push_back(Entry{pid, reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(hs.c_str(), nullptr, 10))),
                                Widen(cls), Widen(title)});
        }
    }
    closedir(d);
    return all;
}

}  // namespace

void Register(HWND window, const std::wstring& className, const std::wstring& title) {
    std::lock_guard<std::mutex> lock(g_m);
    if (!g_listening) {
        g_listening = true;
        Listen();
    }
    g_mine[window] = Listed{className, title};
    WriteListLocked();
}

void Unregister(HWND window) {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_mine.erase(window)) WriteListLocked();
}

bool PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    for (auto& e : AllWindows()) {
        if (e.window != window || e.pid == getpid()) continue;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un a;
        socklen_t len = Address(a, e.pid);
        Packet p{reinterpret_cast<uintptr_t>(window), message, static_cast<uint64_t>(wParam),
                 static_cast<int64_t>(lParam)};
        bool ok = sendto(fd, &p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&a), len) == sizeof(p);
        close(fd);
        return ok;
    }
    return false;
}

}  // namespace winsim::session

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    static std::mutex m;
    static std::map<std::pair<std::string, std::wstring>, UINT> cache;
    std::wstring key = winsim::session::LowerText(name);
    std::string dir = winsim::SessionStateDir();
    std::lock_guard<std::mutex> lock(m);
    auto c = cache.find({dir, key});
    if (c != cache.end()) return c->second;
    // Names match without regard to case; the first process to register a
    // name fixes its number for the whole session.
    winsim::MachineFileLock fileLock(dir + "/messages.lock");
    std::vector<std::wstring> names;
    {
        std::ifstream in(dir + "/messages");
        std::string line;
        while (std::getline(in, line)) names.push_back(winsim::session::LowerText(winsim::Widen(line)));
    }
    size_t index = 0;
    while (index < names.size() && names[index] != key) ++index;
    if (index >= 0x4000) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    if (index == names.size()) {
        std::ostringstream out;
        for (auto& n : names) out << winsim::Narrow(n) << '\n';
        out << winsim::session::Field(key) << '\n';
        winsim::WriteFileWhole(dir + "/messages", out.str());
    }
    UINT id = static_cast<UINT>(0xC000 + index);
    cache[{dir, key}] = id;
    return id;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    std::wstring cls = className && !IS_INTRESOURCE(className) ? winsim::session::LowerText(className) : L"";
    // This process's windows first, as Windows lists them by z-order and ours are on top.
    auto all = winsim::session::AllWindows();
    std::stable_partition(all.begin(), all.end(), [](const auto& e) { return e.pid == getpid(); });
    for (auto& e : all) {
        if (className && !IS_INTRESOURCE(className) && winsim::session::LowerText(e.cls) != cls) continue;
        if (windowName && e.title != windowName) continue;
        if (e.pid == getpid() && !IsWindow(e.window)) continue;
        return e.window;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}
