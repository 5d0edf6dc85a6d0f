// App packages: the machine's installed packages (one state file each:
// "packages/<full name in lower case>", UTF-8 lines "name=<full name>",
// "user=<account>" for each account it is registered for (none: every
// account) and "resource <uri>=<text>"), the family lookup for the caller's
// account and indirect strings.
#include <dirent.h>
#include <cwctype>
#include <algorithm>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/machine/machine.h"
#include "platform/packages/sim_packages.h"
#include "platform/packages/win_packages.h"
#include "platform/registry/sim_registry.h"
#include "platform/security/win_appcontainer.h"
#include "platform/security/win_sid.h"

namespace winsim::packages {
namespace {

struct Package {
    std::wstring fullName;
    std::vector<std::pair<std::wstring, std::wstring>> resources;
    std::vector<std::wstring> users;
};

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return text;
}

std::vector<std::wstring> Parts(const std::wstring& fullName) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (true) {
        size_t end = fullName.find(L'_', start);
        parts.push_back(fullName.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return parts;
}

bool ValidFullName(const std::wstring& fullName) {
    std::vector<std::wstring> parts = Parts(fullName);
    if (parts.size() != 5 || parts[0].empty() || parts[1].empty() || parts[4].empty() || fullName.size() > 127)
        return false;
    for (wchar_t c : fullName)
        if (!(iswalnum(static_cast<wint_t>(c)) && c < 128) && c != L'.' && c != L'-' && c != L'_') return false;
    return true;
}

std::string PackagePath(const std::wstring& fullName) { return StatePath("packages/" + Narrow(Lower(fullName))); }

bool Load(const std::string& path, Package& package) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0 && text.size() < (1u << 20)) text.append(buffer, n);
    fclose(f);
    package = Package{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("name=", 0) == 0) {
            package.fullName = Widen(line.substr(5));
        } else if (line.rfind("user=", 0) == 0) {
            package.users.push_back(Widen(line.substr(5)));
        } else if (line.rfind("resource ", 0) == 0) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                package.resources.emplace_back(Widen(line.substr(9, eq - 9)), Widen(line.substr(eq + 1)));
        }
    }
    return !package.fullName.empty();
}

std::vector<Package> Installed() {
    std::vector<Package> out;
    DIR* dir = opendir(StatePath("packages").c_str());
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        Package p;
        if (Load(StatePath(std::string("packages/") + e->d_name), p)) out.push_back(std::move(p));
    }
    closedir(dir);
    return out;
}

}  // namespace

std::wstring FamilyOf(const std::wstring& fullName) {
    if (!ValidFullName(fullName)) return L"";
    std::vector<std::wstring> parts = Parts(fullName);
    return parts[0] + L"_" + parts[4];
}

bool InstallPackage(const PackageInstall& package, std::string* error) {
    if (!ValidFullName(package.fullName)) {
        if (error) *error = "a package full name is <name>_<version>_<architecture>_<resource id>_<publisher id>";
        return false;
    }
    std::string text = "name=" + Narrow(package.fullName) + "\n";
    for (const std::wstring& user : package.users) {
        if (user.empty() || user.find_first_of(L"\r\n") != std::wstring::npos) {
            if (error) *error = "an account name without line breaks";
            return false;
        }
        text += "user=" + Narrow(user) + "\n";
    }
    for (const auto& [uri, value] : package.resources) {
        if (uri.empty() || uri.find_first_of(L"=\r\n") != std::wstring::npos ||
            value.find_first_of(L"\r\n") != std::wstring::npos) {
            if (error) *error = "a resource needs a URI without '=' and no line breaks";
            return false;
        }
        text += "resource " + Narrow(uri) + "=" + Narrow(value) + "\n";
    }
    mkdir(StatePath("").c_str(), 0755);
    mkdir(StatePath("packages").c_str(), 0755);
    if (!WriteFileWhole(PackagePath(package.fullName), text)) {
        if (error) *error = "cannot write the package record";
        return false;
    }
    return true;
}

bool RemovePackage(const std::wstring& fullName) { return remove(PackagePath(fullName).c_str()) == 0; }

std::wstring AppContainerSidOf(const std::wstring& moniker) {
    PSID sid = nullptr;
    if (FAILED(DeriveAppContainerSidFromAppContainerName(moniker.c_str(), &sid)) || !sid) return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    if (ConvertSidToStringSidW(sid, &text) && text) {
        out = text;
        LocalFree(text);
    }
    FreeSid(sid);
    return out;
}

bool AddAppContainerMapping(const std::wstring& userRoot, const std::wstring& moniker,
                            const std::wstring& displayName, std::string* error, const std::wstring& sid) {
    std::wstring key = sid.empty() ? AppContainerSidOf(moniker) : sid;
    if (key.empty()) {
        if (error) *error = "not an app container name: " + Narrow(moniker);
        return false;
    }
    std::wstring path = userRoot +
                        L"\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                        L"AppContainer\\Mappings\\" +
                        key;
    if (!reg::PutString(path, L"Moniker", moniker) || !reg::PutString(path, L"DisplayName", displayName)) {
        if (error) *error = "cannot write the mapping";
        return false;
    }
    return true;
}

}  // namespace winsim::packages

using namespace winsim;
using namespace winsim::packages;

LONG GetPackagesByPackageFamily(PCWSTR packageFamilyName, UINT32* count, PWSTR* packageFullNames,
                                UINT32* bufferLength, WCHAR* buffer) {
    if (!packageFamilyName || !count || !bufferLength) return ERROR_INVALID_PARAMETER;
    std::wstring family = Lower(packageFamilyName);
    // Packages are registered per account; the lookup sees the caller's.
    const std::wstring caller = Lower(CurrentIdentity().userName);
    auto registered = [&caller](const Package& p) {
        if (p.users.empty()) return true;
        for (const std::wstring& user : p.users)
            if (Lower(user) == caller) return true;
        return false;
    };
    std::vector<std::wstring> names;
    for (const Package& p : Installed())
        if (Lower(FamilyOf(p.fullName)) == family && registered(p)) names.push_back(p.fullName);
    UINT32 chars = 0;
    for (const auto& n : names) chars += static_cast<UINT32>(n.size() + 1);
    if (*count < names.size() || *bufferLength < chars || (!names.empty() && (!packageFullNames || !buffer))) {
        *count = static_cast<UINT32>(names.size());
        *bufferLength = chars;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    WCHAR* at = buffer;
    for (size_t i = 0; i < names.size(); ++i) {
        packageFullNames[i] = at;
        for (wchar_t c : names[i]) *at++ = c;
        *at++ = 0;
    }
    *count = static_cast<UINT32>(names.size());
    *bufferLength = chars;
    return ERROR_SUCCESS;
}

HRESULT SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT outSize, void** reserved) {
    (void)reserved;
    if (!source || !out || outSize == 0) return E_INVALIDARG;
    std::wstring text = source;
    std::wstring result;
    if (text.empty() || text[0] != L'@') {
        result = text;
    } else {
        // "@{<full name>?ms-resource:<uri>}"
        const std::wstring marker = L"?ms-resource:";
        size_t q = text.find(marker);
        if (text.size() < 4 || text[1] != L'{' || text.back() != L'}' || q == std::wstring::npos)
            return E_FAIL;
        std::wstring fullName = text.substr(2, q - 2);
        std::wstring uri = text.substr(q + marker.size(), text.size() - 1 - (q + marker.size()));
        Package package;
        if (!ValidFullName(fullName) || !Load(PackagePath(fullName), package))
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        bool found = false;
        for (const auto& [key, value] : package.resources) {
            if (Lower(key) == Lower(uri)) {
                result = value;
                found = true;
                break;
            }
        }
        if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    size_t n = std::min(result.size(), static_cast<size_t>(outSize - 1));
    for (size_t i = 0; i < n; ++i) out[i] = result[i];
    out[n] = 0;
    return S_OK;
}
