#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/loaded_modules.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_module.h"
#include "platform/base/win_strings.h"

namespace {

// The image base Windows gives a 64-bit program; any stable non-null value would do.
const HMODULE kProgramModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x140000000ull));

std::mutex g_mutex;
std::map<uintptr_t, std::wstring>& LibraryNames() {
    static auto* names = new std::map<uintptr_t, std::wstring>;
    return *names;
}

// "FWPUCLNT" and "C:\...\fwpuclnt.dll" both name "fwpuclnt.dll".
std::wstring LibraryName(const std::wstring& name) {
    std::wstring base = name;
    size_t slash = base.find_last_of(L"\\/");
    if (slash != std::wstring::npos) base = base.substr(slash + 1);
    for (auto& c : base) c = winsim::ToLowerChar(c);
    if (base.find(L'.') == std::wstring::npos) base += L".dll";
    return base;
}

// A stable pseudo handle per library name, in the range where Windows maps
// system libraries.
uintptr_t LibraryHandle(const std::wstring& name) {
    uint32_t h = 2166136261u;
    for (wchar_t c : name) h = (h ^ static_cast<uint32_t>(c)) * 16777619u;
    return 0x7FF800000000ull + (static_cast<uintptr_t>(h & 0xFFFF) << 16);
}

std::wstring ProgramWindowsPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return winsim::FinalWindowsPathOf(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return kProgramModule;
    std::wstring name = LibraryName(moduleName);
    if (name.empty() || !winsim::IsModuleLoaded(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    uintptr_t handle = LibraryHandle(name);
    std::lock_guard<std::mutex> lock(g_mutex);
    LibraryNames()[handle] = name;
    return reinterpret_cast<HMODULE>(handle);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::wstring path;
    if (!module || module == kProgramModule) {
        path = ProgramWindowsPath();
    } else {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = LibraryNames().find(reinterpret_cast<uintptr_t>(module));
        if (it != LibraryNames().end()) path = L"C:\\Windows\\System32\\" + it->second;
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Cut to the buffer, terminator included, as Windows does.
        std::memcpy(fileName, path.data(), (size - 1) * sizeof(wchar_t));
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.data(), path.size() * sizeof(wchar_t));
    fileName[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

namespace winsim {
bool IsSystemLibraryHandle(HMODULE module) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return module && LibraryNames().count(reinterpret_cast<uintptr_t>(module)) != 0;
}
}  // namespace winsim
