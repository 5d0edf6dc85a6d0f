#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/files/win_files.h"
#include "platform/files/win_shell.h"

namespace {

std::wstring Profile(const winsim::Identity& identity) {
    if (identity.account == winsim::Account::LocalSystem) return L"C:\\Windows\\system32\\config\\systemprofile";
    return L"C:\\Users\\" + identity.userName;
}

bool FolderPath(const GUID& id, std::wstring& path) {
    winsim::Identity identity = winsim::CurrentIdentity();
    if (id == FOLDERID_ProgramData) path = L"C:\\ProgramData";
    else if (id == FOLDERID_ProgramFiles || id == FOLDERID_ProgramFilesX64) path = L"C:\\Program Files";
    else if (id == FOLDERID_ProgramFilesX86) path = L"C:\\Program Files (x86)";
    else if (id == FOLDERID_CommonPrograms) path = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    else if (id == FOLDERID_Programs)
        path = Profile(identity) + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    else if (id == FOLDERID_Windows) path = L"C:\\Windows";
    else if (id == FOLDERID_System) path = L"C:\\Windows\\system32";
    else if (id == FOLDERID_LocalAppData) path = Profile(identity) + L"\\AppData\\Local";
    else if (id == FOLDERID_RoamingAppData) path = Profile(identity) + L"\\AppData\\Roaming";
    else if (id == FOLDERID_Desktop) path = Profile(identity) + L"\\Desktop";
    else if (id == FOLDERID_Profile) path = Profile(identity);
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

int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes) {
    (void)window;
    if (!path) return ERROR_BAD_PATHNAME;
    std::wstring p = path;
    bool drive = p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
    bool unc = p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
    if (!drive && !unc) return ERROR_BAD_PATHNAME;
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    DWORD existing = GetFileAttributesW(p.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES)
        return (existing & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Every prefix that ends before a separator, after the root.
    size_t start = drive ? 3 : p.find_first_of(L"\\/", p.find_first_of(L"\\/", 2) + 1) + 1;
    if (start == 0 || start > p.size()) return ERROR_BAD_PATHNAME;
    for (size_t pos = start; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != L'\\' && p[pos] != L'/') continue;
        std::wstring part = p.substr(0, pos);
        DWORD a = GetFileAttributesW(part.c_str());
        if (a != INVALID_FILE_ATTRIBUTES) {
            if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
            continue;
        }
        if (!CreateDirectoryW(part.c_str(), const_cast<LPSECURITY_ATTRIBUTES>(attributes))) {
            DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return static_cast<int>(error);
        }
    }
    return ERROR_SUCCESS;
}
