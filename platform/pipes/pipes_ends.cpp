// Calls that take either end of a pipe.
#include "platform/pipes/pipes_internal.h"

#include <memory>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/pipes/win_pipes.h"
#include "platform/processes/machine_processes.h"

using namespace winsim;
using namespace winsim::pipes;

// Settings and queries that accept a handle of either pipe end. Each call resolves the handle to
// its object, then casts it to PipeServer or PipeClientEnd to choose the answer; an object of
// neither type gives ERROR_INVALID_FUNCTION. A query about the caller's own side reports the
// current process, one about the other side relies on what the end object knows. Failures found
// here go through Fail, which sets the last error and returns FALSE.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    auto server = std::dynamic_pointer_cast<PipeServer>(object);
    auto client = std::dynamic_pointer_cast<PipeClientEnd>(object);
    if (!server && !client) return Fail(ERROR_INVALID_FUNCTION);
    // Collection settings exist only for remote byte pipes.
    if (maxCollectionCount || collectDataTimeout) return Fail(ERROR_INVALID_PARAMETER);
    if (!mode) return TRUE;
    // Unknown bits are refused before the no-wait bit: mode 4 gives ERROR_INVALID_PARAMETER, while
    // 3 (message reads plus no-wait) passes this test and gives ERROR_NOT_SUPPORTED.
    if (*mode & ~(PIPE_READMODE_MESSAGE | kPipeNoWait)) return Fail(ERROR_INVALID_PARAMETER);
    if (*mode & kPipeNoWait) return Fail(ERROR_NOT_SUPPORTED);
    // Zero here selects byte reads; only a null mode leaves the setting alone.
    DWORD readMode = *mode & PIPE_READMODE_MESSAGE;
    return server ? server->SetReadMode(readMode) : client->SetReadMode(readMode);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!clientProcessId) return Fail(ERROR_INVALID_PARAMETER);
    if (auto server = std::dynamic_pointer_cast<PipeServer>(object)) return server->ClientProcessId(clientProcessId);
    if (std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        *clientProcessId = GetCurrentProcessId();
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* clientSessionId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!clientSessionId) return Fail(ERROR_INVALID_PARAMETER);
    ULONG pid = 0;
    if (auto server = std::dynamic_pointer_cast<PipeServer>(object)) {
        // Returns without Fail, so the last error stays as ClientProcessId left it.
        if (!server->ClientProcessId(&pid)) return FALSE;
    } else if (std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        pid = GetCurrentProcessId();
    } else {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    // Windows records it with the connection; here it is read from the client
    // process, needing no access to it. One that has gone has none to tell.
    MachineProcess client;
    // The caller's variable is written only after this lookup succeeds.
    if (!ReadMachineProcess(static_cast<pid_t>(pid), client)) return Fail(ERROR_PIPE_NOT_CONNECTED);
    *clientSessionId = client.session;
    return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId) {
    auto object = ObjectOf(pipe);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!serverProcessId) return Fail(ERROR_INVALID_PARAMETER);
    // The id was fixed when the client end was constructed, so the server need not still be
    // running.
    if (auto client = std::dynamic_pointer_cast<PipeClientEnd>(object)) {
        *serverProcessId = client->ServerPid();
        return TRUE;
    }
    if (std::dynamic_pointer_cast<PipeServer>(object)) {
        *serverProcessId = GetCurrentProcessId();
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}
