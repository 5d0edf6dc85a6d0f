#include "platform/base/loaded_modules.h"

#include <mutex>
#include <set>

namespace winsim {
namespace {
std::mutex g_mutex;
std::set<std::wstring>& Loaded() {
    // In every process of Windows from its start.
    static std::set<std::wstring> loaded{L"ntdll.dll", L"kernel32.dll"};
    return loaded;
}
std::wstring Lower(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}
}  // namespace

void NoteModuleLoaded(const std::wstring& dllName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Loaded().insert(Lower(dllName));
}

bool IsModuleLoaded(const std::wstring& dllName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Loaded().count(Lower(dllName)) != 0;
}
}  // namespace winsim
