// Named pipes (server and client ends, message mode) and the cancelling of
// blocked synchronous I/O.
#pragma once

#include "platform/base/win_types.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

// CreateFileW flags of a pipe's client end: the quality of service the
// server gets (identification: it may learn who the client is, not act as it).
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_IDENTIFICATION 0x00010000u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

#define THREAD_TERMINATE 0x0001u

#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121L
#endif
#ifndef ERROR_PIPE_CONNECTED
#define ERROR_PIPE_CONNECTED 535L
#endif
#ifndef ERROR_PIPE_LISTENING
#define ERROR_PIPE_LISTENING 536L
#endif

// Server end. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);

// Client end (the end itself is opened with CreateFileW).
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout);

// Either end.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId);
// The Terminal Services session of the client process (on a client end, the
// caller's own).
BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* clientSessionId);

// Server end: the calling thread takes the connected client's identity until
// RevertToSelf. Clients here connect with identification only, so the thread
// may read the client's token (OpenThreadToken) but keeps acting as itself.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

// Ends blocked I/O with ERROR_OPERATION_ABORTED: all I/O on one handle, or
// the synchronous I/O of one thread.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL CancelSynchronousIo(HANDLE thread);
// A handle to a thread of this process (for CancelSynchronousIo).
HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);

namespace winsim {

// Platform-internal hook through which pipe security descriptors are
// enforced. `capture` copies the descriptor a server passed to
// CreateNamedPipeW (the caller may free its own afterwards), `release` frees
// that copy, and `admit` decides, in the server's process, whether the client
// with these peer credentials may open an instance with the access it asked
// for; `captured` is null for a pipe created without a descriptor. Without
// hooks every local client is admitted.
struct PipePeer {
    DWORD processId;
    DWORD userId;
    DWORD groupId;
};
struct PipeSecurityHooks {
    void* (*capture)(PSECURITY_DESCRIPTOR descriptor);
    void (*release)(void* captured);
    bool (*admit)(const void* captured, const PipePeer& peer, DWORD desiredAccess);
};
void SetPipeSecurityHooks(const PipeSecurityHooks& hooks);

}  // namespace winsim
