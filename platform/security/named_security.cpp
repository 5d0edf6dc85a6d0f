// SetNamedSecurityInfoW for files and folders: the access list decides the
// mode bits of the host file, since the host knows no other owner than the
// machine's one account.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/machine/machine.h"
#include "platform/security/win_security.h"
#include "platform/security/win_sid.h"

namespace {

struct AceHeader {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

// True when every allowing entry names LocalSystem or the Administrators.
bool OnlySystemAndAdministrators(const ACL* acl, bool& valid) {
    valid = true;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (offset + sizeof(AceHeader) > acl->AclSize) {
            valid = false;
            return false;
        }
        AceHeader h;
        memcpy(&h, base + offset, sizeof h);
        if (h.AceSize < sizeof(AceHeader) + 4 + 8 || offset + h.AceSize > acl->AclSize) {
            valid = false;
            return false;
        }
        if (h.AceType == ACCESS_ALLOWED_ACE_TYPE && !(h.AceFlags & INHERIT_ONLY_ACE)) {
            PSID sid = const_cast<BYTE*>(base + offset + sizeof(AceHeader) + 4);
            LPWSTR text = nullptr;
            if (!ConvertSidToStringSidW(sid, &text)) {
                valid = false;
                return false;
            }
            std::wstring s = text;
            LocalFree(text);
            if (s != L"S-1-5-18" && s != L"S-1-5-32-544") return false;
        }
        offset += h.AceSize;
    }
    return true;
}

}  // namespace

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID, PSID, PACL dacl,
                            PACL) {
    if (!name) return ERROR_INVALID_PARAMETER;
    if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
    std::string host;
    struct stat st;
    if (!winsim::HostPathOf(name, host) || stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    if (!(info & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
    bool valid = true;
    bool closed = dacl && OnlySystemAndAdministrators(dacl, valid);
    if (!valid) return ERROR_INVALID_ACL;
    mode_t mode = S_ISDIR(st.st_mode) ? (closed ? 0700 : 0755) : (closed ? 0600 : 0644);
    if (chmod(host.c_str(), mode) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}
