#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/win_errors.h"
#include "platform/base/global_memory.h"
#include "platform/base/win_memory.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return malloc(bytes ? bytes : 1); }
void CoTaskMemFree(LPVOID memory) { free(memory); }

PVOID SecureZeroMemory(PVOID memory, SIZE_T bytes) {
    if (memory && bytes) explicit_bzero(memory, bytes);
    return memory;
}

namespace {

// A global block: its bytes, size and lock count. Movable handles are
// numbers of their own that are never used again, so a handle used after it
// was freed is known for what it is.
struct GlobalBlock {
    void* bytes = nullptr;
    SIZE_T size = 0;
    LONG locks = 0;
    bool fixed = false;
    const char* owner = nullptr;  // who frees it, when not the program
};

struct GlobalTable {
    std::mutex m;
    uintptr_t next = 0x00A00004;
    std::unordered_map<uintptr_t, GlobalBlock> live;
    std::unordered_map<uintptr_t, const char*> freed;  // handle: who freed it
};

GlobalTable& G() {
    static auto* g = new GlobalTable;
    return *g;
}

// Using memory after it was freed is undefined on Windows (an access
// violation or a corrupted heap, https://learn.microsoft.com/en-us/windows/win32/api/winbase/nf-winbase-globalfree);
// here it ends the process with a message, so that a test relying on it fails.
[[noreturn]] void Undefined(const char* api, HGLOBAL h, const char* what) {
    std::fprintf(stderr, "%s on memory handle %p %s; this is undefined on Windows\n", api, h, what);
    std::fflush(stderr);
    std::abort();
}

// The block of a live handle; a freed one ends the process, anything else
// is an invalid handle. Lock held.
GlobalBlock* BlockLocked(const char* api, HGLOBAL h) {
    const auto key = reinterpret_cast<uintptr_t>(h);
    if (auto it = G().live.find(key); it != G().live.end()) return &it->second;
    if (auto it = G().freed.find(key); it != G().freed.end()) {
        std::string what = std::string("that ") + it->second + " freed";
        Undefined(api, h, what.c_str());
    }
    return nullptr;
}

void FreeLocked(HGLOBAL h, GlobalBlock& b, const char* by) {
    // Whatever still reads through a pointer GlobalLock gave finds no data.
    if (b.size) std::memset(b.bytes, 0xDD, b.size);
    free(b.bytes);
    const auto key = reinterpret_cast<uintptr_t>(h);
    G().live.erase(key);
    if (G().freed.size() >= 65536) G().freed.clear();
    G().freed[key] = by;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    void* p = malloc(bytes ? bytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & GMEM_ZEROINIT) memset(p, 0, bytes ? bytes : 1);
    std::lock_guard<std::mutex> lock(G().m);
    // A fixed block's handle is its address, as on Windows.
    const bool fixed = !(flags & GMEM_MOVEABLE);
    const uintptr_t key = fixed ? reinterpret_cast<uintptr_t>(p) : (G().next += 8);
    G().freed.erase(key);
    G().live[key] = GlobalBlock{p, bytes, 0, fixed, nullptr};
    return reinterpret_cast<HGLOBAL>(key);
}

LPVOID GlobalLock(HGLOBAL h) {
    std::lock_guard<std::mutex> lock(G().m);
    GlobalBlock* b = BlockLocked("GlobalLock", h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!b->fixed) b->locks++;
    return b->bytes;
}

BOOL GlobalUnlock(HGLOBAL h) {
    std::lock_guard<std::mutex> lock(G().m);
    GlobalBlock* b = BlockLocked("GlobalUnlock", h);
    if (!b || b->locks <= 0) {
        SetLastError(b ? ERROR_NOT_LOCKED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    b->locks--;
    if (b->locks == 0) {
        SetLastError(NO_ERROR);
        return FALSE;  // no longer locked, as Windows reports it
    }
    return TRUE;
}

SIZE_T GlobalSize(HGLOBAL h) {
    std::lock_guard<std::mutex> lock(G().m);
    GlobalBlock* b = BlockLocked("GlobalSize", h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return b->size;
}

HGLOBAL GlobalFree(HGLOBAL h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lock(G().m);
    GlobalBlock* b = BlockLocked("GlobalFree", h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return h;
    }
    if (b->owner) {
        std::string what = std::string("that ") + b->owner + " owns";
        Undefined("GlobalFree", h, what.c_str());
    }
    // Windows frees a locked block too.
    FreeLocked(h, *b, "GlobalFree");
    return nullptr;
}

namespace winsim {

void GiveGlobal(HGLOBAL h, const char* owner) {
    std::lock_guard<std::mutex> lock(G().m);
    if (GlobalBlock* b = BlockLocked("GiveGlobal", h)) b->owner = owner;
}

void FreeGlobalAs(HGLOBAL h, const char* by) {
    std::lock_guard<std::mutex> lock(G().m);
    if (GlobalBlock* b = BlockLocked(by, h)) FreeLocked(h, *b, by);
}

}  // namespace winsim

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

SIZE_T HeapCompact(HANDLE heap, DWORD flags) {
    (void)flags;
    if (!heap || heap != GetProcessHeap()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    SetLastError(ERROR_SUCCESS);
    return info.fordblks;
}
