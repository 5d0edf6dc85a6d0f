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
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/base/win_memory.h"
#include "platform/machine/machine.h"
#include "platform/security/win_security.h"
#include "platform/security/win_sid.h"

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

// A mutex's rights and their generic mapping; CreateMutexW asks for all of them.
constexpr ACCESS_MASK kMutexAllAccess = 0x001F0001;
const GENERIC_MAPPING kMutexMapping{0x00020001, 0x00020000, 0x00120000, kMutexAllAccess};

// The descriptor a new mutex keeps: the one given, else the default DACL of
// the creator's token (the user and LocalSystem, and the administrators for
// an elevated token). Empty for a malformed one.
std::vector<uint8_t> DescriptorFor(LPSECURITY_ATTRIBUTES attributes) {
    if (attributes && attributes->lpSecurityDescriptor) {
        SecurityDescriptorParts parts;
        if (!SplitSecurityDescriptor(attributes->lpSecurityDescriptor, parts)) return {};
        return JoinSecurityDescriptor(parts);
    }
    Identity me = CurrentIdentity();
    std::vector<TokenSid> sids = TokenSidsOf(me);
    LPWSTR user = nullptr;
    if (sids.empty() || !ConvertSidToStringSidW(sids[0].sid.data(), &user)) return {};
    std::wstring sddl = L"D:(A;;GA;;;" + std::wstring(user) + L")(A;;GA;;;SY)";
    LocalFree(user);
    if (me.account == Account::Administrator && me.elevated) sddl += L"(A;;GA;;;BA)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
    SecurityDescriptorParts parts;
    std::vector<uint8_t> bytes;
    if (SplitSecurityDescriptor(sd, parts)) bytes = JoinSecurityDescriptor(parts);
    LocalFree(sd);
    return bytes;
}

}  // namespace
}  // namespace winsim

using namespace winsim;

// The security attributes decide who may open an existing mutex
// (https://learn.microsoft.com/en-us/windows/win32/api/synchapi/nf-synchapi-createmutexw):
// a caller the descriptor does not grant MUTEX_ALL_ACCESS gets
// ERROR_ACCESS_DENIED, as Windows answers another account's mutex.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL, LPCWSTR name) {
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
    const std::string sdFile = file + ".sd";
    if (fresh) {
        std::vector<uint8_t> sd = DescriptorFor(attributes);
        if (sd.empty()) {
            close(fd);
            close(guard);
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return nullptr;
        }
        WriteFileWhole(sdFile, std::string(sd.begin(), sd.end()));
    } else {
        std::string sd;
        if (ReadFileWhole(sdFile, sd) &&
            !AccessGranted(sd.data(), TokenSidsOf(CurrentIdentity()), kMutexAllAccess, &kMutexMapping)) {
            close(fd);
            close(guard);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    // Every handle holds the file shared; the guard keeps the change from
    // exclusive to shared out of other creators' sight.
    flock(fd, LOCK_SH);
    close(guard);
    SetLastError(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return NewHandle(std::make_shared<NamedMutex>(fd));
}
