#include "platform/base/handles.h"

#include <array>
#include <atomic>
#include <unordered_map>

#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"

namespace winsim {
namespace {

// The handles of the process in shards by value, and each object's count of
// handles in a shard by its address, each under a lock of its own: threads
// that open, use and close their own handles side by side do not wait on one
// another, as they do not on Windows.
constexpr size_t kShards = 16;

struct alignas(64) HandleShard {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KObject>> objects;
    std::unordered_map<uintptr_t, DWORD> flags;  // HANDLE_FLAG_* of a handle value
};

struct alignas(64) CountShard {
    std::mutex mutex;
    std::unordered_map<KObject*, int> handleCounts;
};

struct HandleTable {
    std::array<HandleShard, kShards> handles;
    std::array<CountShard, kShards> counts;
    std::atomic<uintptr_t> next{0x100};
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives past static destruction
    return *table;
}

HandleShard& ShardOf(uintptr_t value) { return Table().handles[(value >> 2) % kShards]; }
HandleShard& ShardOf(HANDLE h) { return ShardOf(reinterpret_cast<uintptr_t>(h)); }
CountShard& CountsOf(const KObject* object) {
    return Table().counts[(reinterpret_cast<uintptr_t>(object) >> 6) % kShards];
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
    {
        CountShard& counts = CountsOf(object.get());
        std::lock_guard<std::mutex> lock(counts.mutex);
        counts.handleCounts[object.get()]++;
    }
    const uintptr_t value = Table().next.fetch_add(4);
    HandleShard& shard = ShardOf(value);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> InheritableHandles() {
    std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> out;
    for (HandleShard& shard : Table().handles) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (const auto& [v, f] : shard.flags) {
            auto it = shard.objects.find(v);
            if ((f & HANDLE_FLAG_INHERIT) && it != shard.objects.end())
                out.push_back({reinterpret_cast<HANDLE>(v), it->second});
        }
    }
    return out;
}

bool IsInheritable(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

std::shared_ptr<KObject> ObjectOf(HANDLE h) {
    HandleShard& shard = ShardOf(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == shard.objects.end()) return nullptr;
    return it->second;
}

}  // namespace winsim

BOOL CloseHandle(HANDLE h) {
    using namespace winsim;
    std::shared_ptr<KObject> object;
    {
        HandleShard& shard = ShardOf(h);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == shard.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        shard.objects.erase(it);
        shard.flags.erase(reinterpret_cast<uintptr_t>(h));
    }
    bool last = false;
    {
        CountShard& counts = CountsOf(object.get());
        std::lock_guard<std::mutex> lock(counts.mutex);
        auto it = counts.handleCounts.find(object.get());
        if (it != counts.handleCounts.end() && --it->second == 0) {
            counts.handleCounts.erase(it);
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
    HandleShard& shard = ShardOf(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!shard.objects.count(v) || (mask & ~DWORD(HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE))) {
        SetLastError(shard.objects.count(v) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    shard.flags[v] = (shard.flags[v] & ~mask) | (flags & mask);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
    using namespace winsim;
    HandleShard& shard = ShardOf(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!shard.objects.count(v) || !flags) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto it = shard.flags.find(v);
    *flags = it == shard.flags.end() ? 0 : it->second;
    return TRUE;
}
