// Account names of the simulated machine: well-known accounts and groups, the
// machine's users (machine/accounts.txt) and the per-service accounts of the
// "NT SERVICE" domain, whose SIDs are computed from the service name.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/sha.h"
#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/security/win_accounts.h"
#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/security/win_sid.h"
#include "platform/base/win_strings.h"
#include "platform/scm/win_svc.h"

namespace winsim {

std::wstring ServiceSidOf(const std::wstring& serviceName) {
    // SHA-1 of the upper-cased name in UTF-16LE; its five little-endian
    // 32-bit words follow the service authority S-1-5-80.
    std::string bytes;
    auto unit = [&](uint32_t u) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>((u >> 8) & 0xFF);
    };
    for (wchar_t c : serviceName) {
        uint32_t cp = static_cast<uint32_t>(c);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(static_cast<uint32_t>(ToUpperChar(c)));
        }
    }
    unsigned char digest[Sha1::kDigestSize];
    Sha1Of(bytes.data(), bytes.size(), digest);
    std::wstring sid = L"S-1-5-80";
    for (int i = 0; i < 5; ++i) {
        uint32_t word = digest[4 * i] | (digest[4 * i + 1] << 8) | (digest[4 * i + 2] << 16) |
                        (static_cast<uint32_t>(digest[4 * i + 3]) << 24);
        sid += L"-" + std::to_wstring(word);
    }
    return sid;
}

namespace {

struct NamedAccount {
    std::wstring domain;
    std::wstring name;
    std::wstring sid;
    SID_NAME_USE use;
};

std::wstring ComputerName() {
    wchar_t buffer[64];
    DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", buffer, 64);
    return n > 0 && n < 64 ? std::wstring(buffer, n) : std::wstring(L"WINSIM-PC");
}

bool Same(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::vector<NamedAccount> KnownAccounts() {
    const std::wstring nt = L"NT AUTHORITY", builtin = L"BUILTIN";
    std::vector<NamedAccount> list = {
        {L"", L"Everyone", L"S-1-1-0", SidTypeWellKnownGroup},
        {L"", L"LOCAL", L"S-1-2-0", SidTypeWellKnownGroup},
        {L"", L"CREATOR OWNER", L"S-1-3-0", SidTypeWellKnownGroup},
        {nt, L"NETWORK", L"S-1-5-2", SidTypeWellKnownGroup},
        {nt, L"INTERACTIVE", L"S-1-5-4", SidTypeWellKnownGroup},
        {nt, L"SERVICE", L"S-1-5-6", SidTypeWellKnownGroup},
        {nt, L"ANONYMOUS LOGON", L"S-1-5-7", SidTypeWellKnownGroup},
        {nt, L"Authenticated Users", L"S-1-5-11", SidTypeWellKnownGroup},
        {nt, L"SYSTEM", L"S-1-5-18", SidTypeWellKnownGroup},
        {nt, L"LOCAL SERVICE", L"S-1-5-19", SidTypeWellKnownGroup},
        {nt, L"LocalService", L"S-1-5-19", SidTypeWellKnownGroup},
        {nt, L"NETWORK SERVICE", L"S-1-5-20", SidTypeWellKnownGroup},
        {nt, L"NetworkService", L"S-1-5-20", SidTypeWellKnownGroup},
        {builtin, L"Administrators", L"S-1-5-32-544", SidTypeAlias},
        {builtin, L"Users", L"S-1-5-32-545", SidTypeAlias},
        {builtin, L"Guests", L"S-1-5-32-546", SidTypeAlias},
        {L"NT SERVICE", L"ALL SERVICES", L"S-1-5-80-0", SidTypeWellKnownGroup},
        {L"APPLICATION PACKAGE AUTHORITY", L"ALL APPLICATION PACKAGES", L"S-1-15-2-1", SidTypeWellKnownGroup},
        {L"APPLICATION PACKAGE AUTHORITY", L"ALL RESTRICTED APPLICATION PACKAGES", L"S-1-15-2-2",
         SidTypeWellKnownGroup},
    };
    // The machine's own users, and the machine as their domain.
    const std::wstring computer = ComputerName();
    std::wstring adminSid = AdminIdentity().sid;
    list.push_back({L"", computer, adminSid.substr(0, adminSid.rfind(L'-')), SidTypeDomain});
    std::ifstream in(StatePath("accounts.txt"));
    std::string name;
    unsigned rid;
    int admin;
    while (in >> name >> rid >> admin) {
        Identity user = UserIdentity(Widen(name));
        list.push_back({computer, user.userName, user.sid, SidTypeUser});
    }
    return list;
}

bool Resolve(const std::wstring& text, NamedAccount& found) {
    size_t slash = text.find(L'\\');
    std::wstring domain = slash == std::wstring::npos ? L"" : text.substr(0, slash);
    std::wstring name = slash == std::wstring::npos ? text : text.substr(slash + 1);
    bool qualified = slash != std::wstring::npos;
    if (name.empty()) return false;
    if (qualified && Same(domain, L"NT SERVICE") && !Same(name, L"ALL SERVICES")) {
        // A service account exists while its service is installed.
        ServiceRecord service;
        if (!FindService(name, service)) return false;
        found = {L"NT SERVICE", service.name, ServiceSidOf(service.name), SidTypeWellKnownGroup};
        return !found.sid.empty();
    }
    for (const auto& a : KnownAccounts()) {
        if (!Same(a.name, name)) continue;
        if (qualified && !Same(a.domain, domain)) continue;
        found = a;
        return true;
    }
    return false;
}

bool IsLocalSystemName(LPCWSTR systemName) {
    if (!systemName || !*systemName) return true;
    std::wstring n = systemName;
    if (n.rfind(L"\\\\", 0) == 0) n = n.substr(2);
    return Same(n, ComputerName()) || n == L"." || Same(n, L"localhost");
}

}  // namespace
}  // namespace winsim

using namespace winsim;

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domainName,
                        LPDWORD domainChars, PSID_NAME_USE use) {
    if (!accountName || !sidBytes || !domainChars || !use) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsLocalSystemName(systemName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    winsim::NamedAccount account;
    if (!Resolve(accountName, account)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    PSID binary = nullptr;
    if (!ConvertStringSidToSidW(account.sid.c_str(), &binary)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    DWORD needSid = GetLengthSid(binary);
    DWORD needDomain = static_cast<DWORD>(account.domain.size() + 1);
    if (!sid || *sidBytes < needSid || !domainName || *domainChars < needDomain) {
        *sidBytes = needSid;
        *domainChars = needDomain;
        LocalFree(binary);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(sid, binary, needSid);
    LocalFree(binary);
    memcpy(domainName, account.domain.c_str(), needDomain * sizeof(wchar_t));
    *sidBytes = needSid;
    *domainChars = needDomain - 1;  // without the terminator on success
    *use = account.use;
    return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameChars, LPWSTR domainName,
                       LPDWORD domainChars, PSID_NAME_USE use) {
    if (!sid || !nameChars || !domainChars || !use || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsLocalSystemName(systemName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::wstring wanted = text;
    LocalFree(text);
    winsim::NamedAccount found;
    bool known = false;
    for (const auto& a : winsim::KnownAccounts())
        if (a.sid == wanted) {
            found = a;
            known = true;
            break;
        }
    if (!known) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const DWORD needName = static_cast<DWORD>(found.name.size() + 1);
    const DWORD needDomain = static_cast<DWORD>(found.domain.size() + 1);
    if (!name || *nameChars < needName || !domainName || *domainChars < needDomain) {
        *nameChars = needName;
        *domainChars = needDomain;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(name, found.name.c_str(), needName * sizeof(wchar_t));
    memcpy(domainName, found.domain.c_str(), needDomain * sizeof(wchar_t));
    *nameChars = needName - 1;
    *domainChars = needDomain - 1;
    *use = found.use;
    return TRUE;
}
