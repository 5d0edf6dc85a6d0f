#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/files/win_shell.h"

namespace {

std::wstring Profile(const winsim::Identity& identity) {
    if (identity.account == winsim::Account::LocalSystem) return L"C:\\Windows\\system32\\config\\systemprofile";
    return L"C:\\Users\\" + identity.userName;
}

bool FolderPath(const GUID& id, std::wstring& path) {
    winsim::Identity identity = winsim::CurrentIdentity();
    if (id == FOLDERID_ProgramData) path = L"C:\\ProgramData";
    else if (id == FOLDERID_ProgramFiles) path = L"C:\\Program Files";
    else if (id == FOLDERID_Windows) path = L"C:\\Windows";
    else if (id == FOLDERID_System) path = L"C:\\Windows\\system32";
    else if (id == FOLDERID_LocalAppData) path = Profile(identity) + L"\\AppData\\Local";
    else if (id == FOLDERID_RoamingAppData) path = Profile(identity) + L"\\AppData\\Roaming";
    else if (id == FOLDERID_Desktop) path = Profile(identity) + L"\\Desktop";
    else return false;
    return true;
}

// Creates the folder and any missing parents.
bool MakeFolders(const std::string& host) {
    for (size_t pos = 1; pos <= host.size(); ++pos) {
        if (pos == host.size() || host[pos] == '/') {
            std::string part = host.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    std::wstring folder;
    if (token || !FolderPath(id, folder)) return E_INVALIDARG;
    if (!(flags & KF_FLAG_DONT_VERIFY)) {
        std::string host;
        struct stat st;
        if (!winsim::HostPathOf(folder, host)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (!(flags & KF_FLAG_CREATE) || !MakeFolders(host)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
    }
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((folder.size() + 1) * sizeof(wchar_t)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, folder.c_str(), (folder.size() + 1) * sizeof(wchar_t));
    *path = out;
    return S_OK;
}
