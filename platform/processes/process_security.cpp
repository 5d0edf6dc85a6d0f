// Who may open a process of the machine, and with which rights: the
// process's security descriptor and its integrity level, as OpenProcess
// checks them ("Process Security and Access Rights", "OpenProcess",
// "Mandatory Integrity Control").
//
// A process's descriptor is its token's default: its user (the
// Administrators for an elevated administrator's), SYSTEM and its logon
// session (here: the same user) get every right; SetSecurityInfo on the
// own process replaces the list. A process's label keeps lower integrity
// levels from reading or writing up: a caller below the process keeps only
// SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION of what the list gives.
// LocalSystem and elevated administrators hold SeDebugPrivilege and open any
// process.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/processes/machine_processes.h"
#include "platform/processes/win_process.h"
#include "platform/security/process_identity.h"
#include "platform/security/win_security.h"

namespace winsim {
namespace {

// Generic rights of process objects.
constexpr GENERIC_MAPPING kProcessMapping{
    STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | 0x0BEA,  // thread, memory, handles, children, quotas, settings, suspension
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
    PROCESS_ALL_ACCESS};

int IntegrityOf(const Identity& id) {
    if (id.account == Account::LocalSystem) return 3;
    return id.account == Account::Administrator && id.elevated ? 2 : 1;
}

// The process's start time in clock ticks: tells a process from a later
// one that got its id.
std::string StartOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return field;
}

std::string DescriptorPath(pid_t pid) { return StatePath("proc/" + std::to_string(pid) + ".security"); }

bool StoredDescriptor(pid_t pid, std::vector<uint8_t>& sd) {
    std::string text;
    if (!ReadFileWhole(DescriptorPath(pid), text)) return false;
    const size_t line = text.find('\n');
    if (line == std::string::npos || text.substr(0, line) != StartOf(pid)) return false;
    sd.assign(text.begin() + static_cast<std::ptrdiff_t>(line) + 1, text.end());
    return ValidSelfRelative(sd.data(), sd.size());
}

}  // namespace

bool MayOpenProcess(pid_t pid, DWORD desired) {
    if (pid == getpid()) return true;
    const Identity caller = CurrentIdentity();
    if (IntegrityOf(caller) >= 2) return true;
    const Identity target = IdentityOfProcess(static_cast<DWORD>(pid));
    ACCESS_MASK granted = 0;
    std::vector<uint8_t> sd;
    if (target.account == Account::LocalSystem) {
        granted = 0;  // its list names only SYSTEM and the Administrators
    } else if (StoredDescriptor(pid, sd)) {
        AccessGranted(sd.data(), TokenSidsOf(caller), MAXIMUM_ALLOWED, &kProcessMapping, &granted);
    } else if (target.sid == caller.sid) {
        granted = PROCESS_ALL_ACCESS;
    }
    // "A handle that has the PROCESS_QUERY_INFORMATION access right is
    // automatically granted PROCESS_QUERY_LIMITED_INFORMATION."
    if (granted & PROCESS_QUERY_INFORMATION) granted |= PROCESS_QUERY_LIMITED_INFORMATION;
    if (IntegrityOf(target) > IntegrityOf(caller)) granted &= SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    return granted != 0 && (desired & ~granted) == 0;
}

}  // namespace winsim

using namespace winsim;

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID, PSID, PACL dacl, PACL) {
    if (type != SE_KERNEL_OBJECT) return ERROR_NOT_SUPPORTED;
    // The own process only; other objects keep the descriptor they were made with.
    if (handle != GetCurrentProcess() && GetProcessId(handle) != static_cast<DWORD>(getpid()))
        return ERROR_NOT_SUPPORTED;
    if (info != DACL_SECURITY_INFORMATION) return ERROR_NOT_SUPPORTED;
    SecurityDescriptorParts parts;
    parts.owner = DefaultOwnerOf(CurrentIdentity());
    parts.daclPresent = true;
    parts.daclNull = dacl == nullptr;
    if (dacl) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(dacl);
        parts.dacl.assign(bytes, bytes + dacl->AclSize);
    }
    const std::vector<uint8_t> sd = JoinSecurityDescriptor(parts);
    if (!ValidSelfRelative(sd.data(), sd.size())) return ERROR_INVALID_ACL;
    mkdir(StatePath("proc").c_str(), 0755);
    const std::string text = StartOf(getpid()) + "\n" + std::string(sd.begin(), sd.end());
    return WriteFileWhole(DescriptorPath(getpid()), text) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}
