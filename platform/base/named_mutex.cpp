// Named mutexes across the machine's processes: one lock file per name below
// <machine>/machine/objects, held with a shared lock by every open handle.
// Whether the name exists is whether anyone else holds the file, asked under
// a guard lock so that two creators never both see a new object.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"

namespace winsim {
namespace {

class NamedMutex : public KObject {
public:
    explicit NamedMutex(int fd) : fd_(fd) {}
    ~NamedMutex() override {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_;
};

DWORD OwnSession() {
    const char* env = getenv("WINSIM_SESSION");
    return env ? static_cast<DWORD>(strtoul(env, nullptr, 10)) : 0;
}

// File-name form of a name: every character outside [A-Za-z0-9._-] as %XXXX.
std::string Escape(const std::wstring& name) {
    std::string out;
    for (wchar_t c : name) {
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
            c == L'-' || c == L'_') {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c) & 0xFFFFFu);
            out += buf;
        }
    }
    return out;
}

}  // namespace
}  // namespace winsim

using namespace winsim;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name) {
    if (!name || !*name) {
        // An unnamed mutex: nobody else can ask for it.
        SetLastError(ERROR_SUCCESS);
        return NewHandle(std::make_shared<NamedMutex>(-1));
    }
    std::wstring rest = name;
    std::string scope;
    if (rest.rfind(L"Global\\", 0) == 0) {
        scope = "global";
        rest = rest.substr(7);
    } else {
        if (rest.rfind(L"Local\\", 0) == 0) rest = rest.substr(6);
        scope = "session-" + std::to_string(OwnSession());
    }
    if (rest.empty() || rest.find(L'\\') != std::wstring::npos || rest.size() > 260) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string dir = StatePath("objects");
    mkdir(dir.c_str(), 0777);
    dir += "/" + scope;
    mkdir(dir.c_str(), 0777);
    const std::string file = dir + "/" + Escape(rest) + ".mutex";
    int guard = open((file + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (guard < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    flock(guard, LOCK_EX);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        close(guard);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool fresh = flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Every handle holds the file shared; the guard keeps the change from
    // exclusive to shared out of other creators' sight.
    flock(fd, LOCK_SH);
    close(guard);
    SetLastError(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return NewHandle(std::make_shared<NamedMutex>(fd));
}
