#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"

namespace winsim {

namespace {
const wchar_t kComputerName[] = L"WINSIM-PC";
}  // namespace

std::vector<std::pair<std::wstring, std::wstring>> MachineEnvironment(const Identity& identity) {
    const std::wstring computer = kComputerName;
    std::vector<std::pair<std::wstring, std::wstring>> vars = {
        {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
        {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
        {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"},
        {L"CommonProgramW6432", L"C:\\Program Files\\Common Files"},
        {L"COMPUTERNAME", computer},
        {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
        {L"NUMBER_OF_PROCESSORS", L"4"},
        {L"OS", L"Windows_NT"},
        {L"Path", L"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
                  L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\"},
        {L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
        {L"ProgramData", L"C:\\ProgramData"},
        {L"ProgramFiles", L"C:\\Program Files"},
        {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
        {L"ProgramW6432", L"C:\\Program Files"},
        {L"PUBLIC", L"C:\\Users\\Public"},
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", L"C:\\Windows"},
        {L"windir", L"C:\\Windows"},
    };
    if (identity.account == Account::LocalSystem) {
        const std::wstring profile = L"C:\\Windows\\system32\\config\\systemprofile";
        vars.insert(vars.end(), {
            {L"APPDATA", profile + L"\\AppData\\Roaming"},
            {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
            {L"TEMP", L"C:\\Windows\\TEMP"},
            {L"TMP", L"C:\\Windows\\TEMP"},
            {L"USERDOMAIN", L"WORKGROUP"},
            {L"USERNAME", computer + L"$"},
            {L"USERPROFILE", profile},
        });
    } else {
        const std::wstring profile = L"C:\\Users\\" + identity.userName;
        vars.insert(vars.end(), {
            {L"APPDATA", profile + L"\\AppData\\Roaming"},
            {L"HOMEDRIVE", L"C:"},
            {L"HOMEPATH", L"\\Users\\" + identity.userName},
            {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
            {L"TEMP", profile + L"\\AppData\\Local\\Temp"},
            {L"TMP", profile + L"\\AppData\\Local\\Temp"},
            {L"USERDOMAIN", computer},
            {L"USERNAME", identity.userName},
            {L"USERPROFILE", profile},
        });
    }
    return vars;
}

}  // namespace winsim

namespace {

std::wstring Key(const std::wstring& name) {
    std::wstring key = name;
    for (auto& c : key) c = winsim::ToUpperChar(c);
    return key;
}

// Changes made in this process: upper-cased name -> value (none = removed).
std::mutex g_mutex;
std::map<std::wstring, std::optional<std::wstring>>& Overrides() {
    static auto* overrides = new std::map<std::wstring, std::optional<std::wstring>>;
    return *overrides;
}

std::optional<std::wstring> Lookup(const std::wstring& name) {
    std::wstring key = Key(name);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Overrides().find(key);
        if (it != Overrides().end()) return it->second;
    }
    for (auto& [n, v] : winsim::MachineEnvironment(winsim::CurrentIdentity()))
        if (Key(n) == key) return v;
    return std::nullopt;
}

// Windows keeps the source and the result of ExpandEnvironmentStringsW
// within 32,767 characters, the terminating zero included.
constexpr size_t kMaxExpandChars = 32767;

// False as soon as the result would not fit kMaxExpandChars, so a text that
// repeats a long variable costs no more than the limit.
bool Expand(const std::wstring& text, std::wstring& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (out.size() >= kMaxExpandChars) return false;
        if (text[i] != L'%') {
            out += text[i++];
            continue;
        }
        size_t close = text.find(L'%', i + 1);
        if (close == std::wstring::npos) {
            out += text.substr(i);
            break;
        }
        std::wstring name = text.substr(i + 1, close - i - 1);
        std::optional<std::wstring> value;
        if (!name.empty()) value = Lookup(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // An unknown name stays as written; its closing percent sign may
            // still open the next variable.
            out += text.substr(i, close - i);
            i = close;
        }
    }
    return out.size() < kMaxExpandChars;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (std::wcslen(source) >= kMaxExpandChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring out;
    if (!Expand(source, out)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination && size >= needed) std::memcpy(destination, out.c_str(), needed * sizeof(wchar_t));
    return needed;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name || !*name) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::optional<std::wstring> value = Lookup(name);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (!buffer || size <= value->size()) return static_cast<DWORD>(value->size() + 1);
    std::memcpy(buffer, value->c_str(), (value->size() + 1) * sizeof(wchar_t));
    if (value->empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name || !*name || std::wcschr(name, L'=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (value)
        Overrides()[Key(name)] = std::wstring(value);
    else
        Overrides()[Key(name)] = std::nullopt;
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD length = static_cast<DWORD>(wcslen(winsim::kComputerName));
    if (!buffer || *size < length + 1) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wcscpy(buffer, winsim::kComputerName);
    *size = length;
    return TRUE;
}
