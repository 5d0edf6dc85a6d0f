#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "platform/base/win_errors.h"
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

// A global block: its size and lock count before the bytes.
struct GlobalBlock {
    uint64_t magic;
    SIZE_T size;
    LONG locks;
};
constexpr uint64_t kGlobalMagic = 0x424C4F424C4D4247ull;

GlobalBlock* BlockOf(HGLOBAL h) {
    auto* b = static_cast<GlobalBlock*>(h);
    if (!b || b->magic != kGlobalMagic) return nullptr;
    return b;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    auto* b = static_cast<GlobalBlock*>(malloc(sizeof(GlobalBlock) + (bytes ? bytes : 1)));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->magic = kGlobalMagic;
    b->size = bytes;
    b->locks = 0;
    if (flags & GMEM_ZEROINIT) memset(b + 1, 0, bytes ? bytes : 1);
    return b;
}

LPVOID GlobalLock(HGLOBAL h) {
    GlobalBlock* b = BlockOf(h);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    b->locks++;
    return b + 1;
}

BOOL GlobalUnlock(HGLOBAL h) {
    GlobalBlock* b = BlockOf(h);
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
    GlobalBlock* b = BlockOf(h);
    return b ? b->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL h) {
    GlobalBlock* b = BlockOf(h);
    if (!b) {
        if (!h) return nullptr;
        SetLastError(ERROR_INVALID_HANDLE);
        return h;
    }
    b->magic = 0;
    free(b);
    return nullptr;
}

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
