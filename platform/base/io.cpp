#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_io.h"

using namespace winsim;

// Overlapped I/O is not offered: every handle here is synchronous.
template <typename Buffer, typename Transfer>
static BOOL SyncTransfer(HANDLE h, Buffer buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                         Transfer transfer) {
    auto io = ObjectAs<IoObject>(h);
    if (!io) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD moved = 0;
    BOOL ok = transfer(*io, buffer, size, &moved);
    if (done) *done = moved;
    return ok;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    return SyncTransfer(h, buffer, toRead, read, overlapped,
                        [](IoObject& io, LPVOID b, DWORD n, DWORD* d) { return io.Read(b, n, d); });
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    return SyncTransfer(h, buffer, toWrite, written, overlapped,
                        [](IoObject& io, LPCVOID b, DWORD n, DWORD* d) { return io.Write(b, n, d); });
}

BOOL FlushFileBuffers(HANDLE h) {
    auto io = ObjectAs<IoObject>(h);
    if (!io) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return io->Flush();
}
