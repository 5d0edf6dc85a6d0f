#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_io.h"

using namespace winsim;

// Overlapped I/O is not offered: every handle here is synchronous.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    auto io = ObjectAs<IoObject>(h);
    if (!io) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = io->Read(buffer, toRead, &done);
    if (read) *read = done;
    return ok;
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    auto io = ObjectAs<IoObject>(h);
    if (!io) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = io->Write(buffer, toWrite, &done);
    if (written) *written = done;
    return ok;
}

BOOL FlushFileBuffers(HANDLE h) {
    auto io = ObjectAs<IoObject>(h);
    if (!io) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return io->Flush();
}
