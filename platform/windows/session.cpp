// Window state shared by the processes of a session, kept in the machine
// folder: <state>/windows/session-<id>/messages lists the registered message
// names (a name's message number is 0xC000 plus its line), and one file per
// process holds its integrity level and lists its top-level windows with
// their message filters. A message posted to another process's window
// travels as one datagram to that process's socket, once the sender has
// checked it against privilege isolation.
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
#include <set>
#include <vector>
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
    DWORD threadId = 0;
    bool visible = false;
    bool minimized = false;
};

struct Packet {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

// Not a window message (those end at 0xFFFF): a request for a window's picture.
constexpr uint32_t kPictureRequest = 0xFFFFFFFFu;

std::string PicturePath(HWND window) {
    return SessionStateDir() + "/picture-" + std::to_string(reinterpret_cast<uintptr_t>(window)) + ".png";
}

std::mutex g_m;
std::map<HWND, Listed> g_mine;
// Messages each window of this process lets through from lower levels.
std::map<HWND, std::set<UINT>> g_filters;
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
            HWND target = reinterpret_cast<HWND>(static_cast<uintptr_t>(p.window));
            if (n == static_cast<ssize_t>(sizeof(p)) && p.message == kPictureRequest) {
                WindowImage image;
                std::string path = PicturePath(target);
                if (GetWindowImage(target, image) && WritePng(image, path + ".tmp")) rename((path + ".tmp").c_str(), path.c_str());
            } else if (n == static_cast<ssize_t>(sizeof(p)))
                PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(p.window)), p.message,
                             static_cast<WPARAM>(p.wParam), static_cast<LPARAM>(p.lParam));
            else if (n < 0 && errno != EINTR)
                break;
        }
    }).detach();
}

// One file per process: its integrity level, then one line per top-level
// window: handle, owning thread, class, title, the messages its filter
// allows, and its state (1 shown, 2 minimised).
void WriteListLocked() {
    std::ostringstream out;
    out << "process\t" << ProcessIntegrity() << '\n';
    for (auto& [h, l] : g_mine) {
        out << reinterpret_cast<uintptr_t>(h) << '\t' << l.threadId << '\t' << Field(l.cls) << '\t'
            << Field(l.title) << '\t';
        auto f = g_filters.find(h);
        if (f != g_filters.end()) {
            bool first = true;
            for (UINT m : f->second) {
                out << (first ? "" : ",") << m;
                first = false;
            }
        }
        out << '\t' << ((l.visible ? 1 : 0) | (l.minimized ? 2 : 0)) << '\n';
    }
    WriteFileWhole(SessionStateDir() + "/windows-" + std::to_string(getpid()), out.str());
}

struct Entry {
    pid_t pid;
    DWORD level;
    HWND window;
    DWORD threadId;
    std::wstring cls, title;
    std::set<UINT> allowed;
    unsigned state = 0;
};

// Every listed window of the session's live processes: this process's
// first, then by process and by age, as a stable stand-in for the z-order.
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
        DWORD level = kMediumIntegrity;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            std::string f;
            while (std::getline(split, f, '\t')) fields.push_back(f);
            if (fields.size() >= 2 && fields[0] == "process") {
                level = static_cast<DWORD>(strtoul(fields[1].c_str(), nullptr, 10));
                continue;
            }
            if (fields.size() < 3) continue;
            Entry entry{pid,
                        level,
                        reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(fields[0].c_str(), nullptr, 10))),
                        static_cast<DWORD>(strtoul(fields[1].c_str(), nullptr, 10)),
                        Widen(fields[2]),
                        fields.size() > 3 ? Widen(fields[3]) : std::wstring(),
                        {},
                        fields.size() > 5 ? static_cast<unsigned>(strtoul(fields[5].c_str(), nullptr, 10)) : 0u};
            if (fields.size() > 4) {
                std::istringstream msgs(fields[4]);
                std::string m;
                while (std::getline(msgs, m, ',')) entry.allowed.insert(static_cast<UINT>(strtoul(m.c_str(), nullptr, 10)));
            }
            all.push_back(std::move(entry));
        }
    }
    closedir(d);
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
        bool am = a.pid == getpid(), bm = b.pid == getpid();
        if (am != bm) return am;
        if (a.pid != b.pid) return a.pid < b.pid;
        return reinterpret_cast<uintptr_t>(a.window) < reinterpret_cast<uintptr_t>(b.window);
    });
    return all;
}

bool Alive(const Entry& e) { return e.pid != getpid() || IsWindow(e.window); }

}  // namespace

DWORD ProcessIntegrity() {
    Identity id = CurrentIdentity();
    if (id.account == Account::LocalSystem) return kSystemIntegrity;
    if (id.account == Account::Administrator && id.elevated) return kHighIntegrity;
    return kMediumIntegrity;
}

// Windows lets "certain messages" below WM_USER through whatever the filter
// without naming them (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-changewindowmessagefilter);
// here they are the ones that only ask, never change, the window. The rest
// (WM_CLOSE, WM_ENDSESSION, WM_SYSCOMMAND, input) are dropped.
bool AlwaysPasses(UINT message) {
    switch (message) {
    case 0x0000:  // WM_NULL
    case 0x000D:  // WM_GETTEXT
    case 0x000E:  // WM_GETTEXTLENGTH
    case 0x007F:  // WM_GETICON
        return true;
    default:
        return false;
    }
}

bool MessagePasses(DWORD sender, DWORD receiver, UINT message, bool allowedByFilter) {
    return sender >= receiver || AlwaysPasses(message) || allowedByFilter;
}

void Register(HWND window, const std::wstring& className, const std::wstring& title, DWORD threadId) {
    std::lock_guard<std::mutex> lock(g_m);
    if (!g_listening) {
        g_listening = true;
        Listen();
    }
    auto& listed = g_mine[window];
    listed.cls = className;
    listed.title = title;
    listed.threadId = threadId;
    WriteListLocked();
}

void UpdateState(HWND window, bool visible, bool minimized) {
    std::lock_guard<std::mutex> lock(g_m);
    auto it = g_mine.find(window);
    if (it == g_mine.end() || (it->second.visible == visible && it->second.minimized == minimized)) return;
    it->second.visible = visible;
    it->second.minimized = minimized;
    WriteListLocked();
}

void Unregister(HWND window) {
    std::lock_guard<std::mutex> lock(g_m);
    g_filters.erase(window);
    if (g_mine.erase(window)) WriteListLocked();
}

bool FilterAllows(HWND window, UINT message) {
    std::lock_guard<std::mutex> lock(g_m);
    auto f = g_filters.find(window);
    return f != g_filters.end() && f->second.count(message) != 0;
}

bool FindOwner(HWND window, WindowOwner& owner) {
    for (auto& e : AllWindows()) {
        if (e.window != window || !Alive(e)) continue;
        owner.pid = e.pid;
        owner.threadId = e.threadId;
        owner.visible = (e.state & 1) != 0;
        owner.minimized = (e.state & 2) != 0;
        return true;
    }
    return false;
}

PostResult PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    for (auto& e : AllWindows()) {
        if (e.window != window || e.pid == getpid()) continue;
        if (!MessagePasses(ProcessIntegrity(), e.level, message, e.allowed.count(message) != 0))
            return PostResult::Denied;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return PostResult::NoWindow;
        sockaddr_un a;
        socklen_t len = Address(a, e.pid);
        Packet p{reinterpret_cast<uintptr_t>(window), message, static_cast<uint64_t>(wParam),
                 static_cast<int64_t>(lParam)};
        bool ok = sendto(fd, &p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&a), len) == sizeof(p);
        close(fd);
        return ok ? PostResult::Posted : PostResult::NoWindow;
    }
    return PostResult::NoWindow;
}

std::string RequestPicture(HWND window) {
    for (auto& e : AllWindows()) {
        if (e.window != window || e.pid == getpid()) continue;
        std::string path = PicturePath(window);
        unlink(path.c_str());
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        sockaddr_un a;
        socklen_t len = Address(a, e.pid);
        Packet p{reinterpret_cast<uintptr_t>(window), kPictureRequest, 0, 0};
        bool sent = sendto(fd, &p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&a), len) == sizeof(p);
        close(fd);
        for (int i = 0; sent && i < 1000; ++i) {
            if (access(path.c_str(), F_OK) == 0) return path;
            usleep(10000);
        }
        return {};
    }
    return {};
}

PostResult PostFrom(DWORD senderIntegrity, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!IsWindow(window)) return PostResult::NoWindow;
    if (!MessagePasses(senderIntegrity, ProcessIntegrity(), message, FilterAllows(window, message)))
        return PostResult::Denied;
    return PostMessageW(window, message, wParam, lParam) ? PostResult::Posted : PostResult::NoWindow;
}

}  // namespace winsim::session

BOOL ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT change) {
    using namespace winsim::session;
    if ((change && change->cbSize != sizeof(CHANGEFILTERSTRUCT)) || action > MSGFLT_DISALLOW) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsWindow(window)) {
        // Another process's window, or none: a process sets only its own filters.
        WindowOwner owner;
        SetLastError(FindOwner(window, owner) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    DWORD status = MSGFLTINFO_NONE;
    {
        std::lock_guard<std::mutex> lock(g_m);
        auto& allowed = g_filters[window];
        if (action == MSGFLT_RESET) {
            allowed.clear();
        } else {
            // A window may let any message through, those below WM_USER too;
            // the ones that always pass stay passing when disallowed.
            bool had = allowed.count(message) != 0;
            if (action == MSGFLT_ALLOW) {
                if (had) status = MSGFLTINFO_ALREADYALLOWED_FORWND;
                allowed.insert(message);
            } else {
                if (!had) status = MSGFLTINFO_ALREADYDISALLOWED_FORWND;
                allowed.erase(message);
            }
        }
        if (g_mine.count(window)) WriteListLocked();
    }
    if (change) change->ExtStatus = status;
    return TRUE;
}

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

namespace {

bool MatchesWindow(const winsim::session::Entry& e, LPCWSTR className, LPCWSTR windowName) {
    if (className && !IS_INTRESOURCE(className) &&
        winsim::session::LowerText(e.cls) != winsim::session::LowerText(className))
        return false;
    if (windowName && e.title != windowName) return false;
    return winsim::session::Alive(e);
}

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) { return FindWindowExW(nullptr, nullptr, className, windowName); }

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    if (parent) {
        // Child windows are never listed here; the program's windows are top-level.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto all = winsim::session::AllWindows();
    size_t i = 0;
    if (childAfter) {
        while (i < all.size() && all[i].window != childAfter) ++i;
        if (i == all.size()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ++i;
    }
    for (; i < all.size(); ++i)
        if (MatchesWindow(all[i], className, windowName)) return all[i].window;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    winsim::session::WindowOwner owner;
    if (!winsim::session::FindOwner(window, owner)) {
        DWORD thread = winsim::OwnWindowThread(window);
        if (!thread) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner.pid = getpid();
        owner.threadId = thread;
    }
    if (processId) *processId = static_cast<DWORD>(owner.pid);
    return owner.threadId;
}
