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
