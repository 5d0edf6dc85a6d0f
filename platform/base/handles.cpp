#include "platform/base/handles.h"

#include <unordered_map>

#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"

namespace winsim {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KObject>> objects;
    std::unordered_map<KObject*, int> handleCounts;
    std::unordered_map<uintptr_t, DWORD> flags;  // HANDLE_FLAG_* of a handle value
    uintptr_t next = 0x100;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives past static destruction
    return *table;
}

std::condition_variable& WaitCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

}  // namespace

std::mutex& WaitMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

void NotifyWaiters() { WaitCv().notify_all(); }

std::condition_variable& WaitCondition() { return WaitCv(); }

HANDLE NewHandle(std::shared_ptr<KObject> object) {
    if (!object) return nullptr;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.handleCounts[object.get()]++;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> InheritableHandles() {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> out;
    for (const auto& [v, f] : t.flags) {
        auto it = t.objects.find(v);
        if ((f & HANDLE_FLAG_INHERIT) && it != t.objects.end()) out.push_back({reinterpret_cast<HANDLE>(v), it->second});
    }
    return out;
}

bool IsInheritable(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

std::shared_ptr<KObject> ObjectOf(HANDLE h) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}

}  // namespace winsim

BOOL CloseHandle(HANDLE h) {
    using namespace winsim;
    HandleTable& t = Table();
    std::shared_ptr<KObject> object;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        t.objects.erase(it);
        t.flags.erase(reinterpret_cast<uintptr_t>(h));
        if (--t.handleCounts[object.get()] == 0) {
            t.handleCounts.erase(object.get());
            last = true;
        }
    }
    if (last) object->LastHandleClosed();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD /*access*/, BOOL inherit, DWORD /*options*/) {
    (void)sourceProcess;
    (void)targetProcess;
    auto object = winsim::ObjectOf(source);
    if (!object || !target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = winsim::NewHandle(object);
    if (inherit) SetHandleInformation(*target, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
    using namespace winsim;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!t.objects.count(v) || (mask & ~DWORD(HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE))) {
        SetLastError(t.objects.count(v) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t.flags[v] = (t.flags[v] & ~mask) | (flags & mask);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
    using namespace winsim;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!t.objects.count(v) || !flags) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto it = t.flags.find(v);
    *flags = it == t.flags.end() ? 0 : it->second;
    return TRUE;
}
