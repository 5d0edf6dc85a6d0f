// System libraries loaded by name and their exports: a table of the
// functions the stand-in provides, by library and by name or ordinal.
// ntdll.dll and kernel32.dll are in every process, as on Windows
// (loaded_modules.cpp); the others count as loaded once a program loads them.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/loaded_modules.h"
#include "platform/base/sim_libraries.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_module.h"
#include "platform/base/win_resources.h"
#include "platform/base/win_strings.h"
#include "platform/machine/machine.h"
#include "platform/trust/win_bcrypt.h"

namespace winsim {
namespace {

std::wstring LibraryName(const std::wstring& name) {
    std::wstring base = name;
    size_t slash = base.find_last_of(L"\\/");
    if (slash != std::wstring::npos) base = base.substr(slash + 1);
    for (auto& c : base) c = ToLowerChar(c);
    if (base.find(L'.') == std::wstring::npos) base += L".dll";
    return base;
}

using ExportKey = std::variant<std::string, WORD>;

struct Tables {
    std::mutex m;
    std::map<std::wstring, std::map<ExportKey, FARPROC>> exports;
    std::vector<UxthemeCall> uxtheme;
};

Tables& T();

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);

NTSTATUS WINAPI RtlGetVersionExport(PRTL_OSVERSIONINFOW info) {
    // OSVERSIONINFOW, or the larger OSVERSIONINFOEXW whose extra members stay as they are.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) + 3 * sizeof(WORD) + 2))
        return kStatusInvalidParameter;
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = WindowsBuild();
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return kStatusSuccess;
}

INT_PTR WINAPI PreferredAppModeExport(INT_PTR mode) {
    std::lock_guard<std::mutex> lock(T().m);
    INT_PTR previous = 0;
    for (const auto& c : T().uxtheme)
        if (c.ordinal == 135) previous = c.argument;
    T().uxtheme.push_back(UxthemeCall{135, mode});
    return previous;
}

INT_PTR WINAPI FlushMenuThemesExport() {
    std::lock_guard<std::mutex> lock(T().m);
    T().uxtheme.push_back(UxthemeCall{136, 0});
    return 0;
}

// Through the generic function pointer type, which GCC accepts a cast to
// and from any function pointer without a warning.
template <typename Function>
FARPROC AsExport(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

Tables& T() {
    static Tables* t = [] {
        auto* tables = new Tables;
        tables->exports[L"ntdll.dll"]["RtlGetVersion"] = AsExport(&RtlGetVersionExport);
        tables->exports[L"uxtheme.dll"][WORD{135}] = AsExport(&PreferredAppModeExport);
        tables->exports[L"uxtheme.dll"][WORD{136}] = AsExport(&FlushMenuThemesExport);
        return tables;
    }();
    return *t;
}

bool Provided(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(T().m);
    return T().exports.count(name) != 0;
}

}  // namespace

void SetWindowsBuild(DWORD build) { WriteFileWhole(StatePath("windows-build"), std::to_string(build) + "\n"); }

DWORD WindowsBuild() {
    std::string text;
    if (!ReadFileWhole(StatePath("windows-build"), text)) return 22631;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    return v ? static_cast<DWORD>(v) : 22631;
}

std::vector<UxthemeCall> UxthemeCalls() {
    std::lock_guard<std::mutex> lock(T().m);
    return T().uxtheme;
}

void ClearUxthemeCalls() {
    std::lock_guard<std::mutex> lock(T().m);
    T().uxtheme.clear();
}

void RegisterExport(const std::wstring& dll, const std::string& name, FARPROC function) {
    std::lock_guard<std::mutex> lock(T().m);
    T().exports[LibraryName(dll)][name] = function;
}

void RegisterExport(const std::wstring& dll, WORD ordinal, FARPROC function) {
    std::lock_guard<std::mutex> lock(T().m);
    T().exports[LibraryName(dll)][ordinal] = function;
}

// A system library of the stand-in by name: its module handle, or null with
// ERROR_MOD_NOT_FOUND.
HMODULE LoadSystemLibrary(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring path = fileName;
    size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        std::wstring folder = path.substr(0, slash);
        for (auto& c : folder) c = ToLowerChar(c);
        // A program's own file cannot be run as code here.
        if (folder != L"c:\\windows\\system32") {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
    }
    std::wstring name = LibraryName(fileName);
    if (!Provided(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    NoteModuleLoaded(name);
    return GetModuleHandleW(name.c_str());
}

}  // namespace winsim

HMODULE LoadLibraryW(LPCWSTR fileName) { return winsim::LoadSystemLibrary(fileName); }

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    wchar_t path[MAX_PATH];
    DWORD n = module ? GetModuleFileNameW(module, path, MAX_PATH) : 0;
    if (!module || n == 0 || n >= MAX_PATH) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::wstring name = winsim::LibraryName(path);
    winsim::ExportKey key;
    if (IS_INTRESOURCE(procName))
        key = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(procName));
    else
        key = std::string(procName);
    std::lock_guard<std::mutex> lock(winsim::T().m);
    auto lib = winsim::T().exports.find(name);
    if (lib != winsim::T().exports.end()) {
        auto it = lib->second.find(key);
        if (it != lib->second.end()) return it->second;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
