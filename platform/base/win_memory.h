// Memory that the system frees for Windows: LocalFree for buffers that the
// API allocated (FormatMessageW, SID and security-descriptor conversions),
// CoTaskMemFree for shell results.
#pragma once

#include "platform/base/win_types.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
// Fills memory with zeros in a way the compiler cannot drop as a dead store
// (for secrets about to be freed).
PVOID SecureZeroMemory(PVOID memory, SIZE_T bytes);

// Movable global memory, as the clipboard hands it over.
typedef HANDLE HGLOBAL;
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);

// The process's default heap. HeapCompact joins its free blocks and gives
// large free ranges back to the system; it returns the heap's free bytes
// (at least the largest free block), 0 with ERROR_INVALID_HANDLE for any
// other heap.
HANDLE GetProcessHeap();
SIZE_T HeapCompact(HANDLE heap, DWORD flags);
