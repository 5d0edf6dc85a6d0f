// What a pipe server relies on when it stops or refuses a client: a client
// blocked in a read learns at once that the server disconnected, a write
// blocked on a client that does not read ends at once when another thread
// cancels it, a client's blocked wait for an instance, read or write ends
// when another thread cancels its synchronous I/O, and messages of tens of
// mebibytes arrive whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

const wchar_t kName[] = L"\\\\.\\pipe\\Blocked.Io";

HANDLE Server() {
    return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

HANDLE Client() {
    HANDLE h = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (h != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    return h;
}

class PipeBlockedIo : public winsim::MachineTest {};

TEST_F(PipeBlockedIo, DisconnectEndsTheClientsBlockedRead) {
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, GetCurrentProcessId());

    std::atomic<bool> reading{false};
    DWORD error = 0;
    std::thread reader([&] {
        char buffer[16];
        DWORD got = 0;
        reading = true;
        if (!ReadFile(client, buffer, sizeof buffer, &got, nullptr)) error = GetLastError();
    });
    while (!reading) Sleep(1);
    ASSERT_TRUE(FlushFileBuffers(server));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    reader.join();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(GetNamedPipeClientProcessId(server, &pid));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(PipeBlockedIo, CancelFromAnotherThreadEndsABlockedWrite) {
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // Far more than the pipe buffers hold, and the client does not read.
    const std::string big(16 << 20, 'x');
    std::atomic<bool> done{false};
    DWORD error = 0;
    std::thread writer([&] {
        DWORD written = 0;
        if (!WriteFile(server, big.data(), static_cast<DWORD>(big.size()), &written, nullptr)) error = GetLastError();
        done = true;
    });
    while (!CancelIoEx(server, nullptr)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
        Sleep(1);
    }
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(PipeBlockedIo, CancelSynchronousIoEndsAClientsBlockedWaitReadOrWrite) {
    enum class Op { WaitForInstance, Read, Write };
    for (Op op : {Op::WaitForInstance, Op::Read, Op::Write}) {
        SCOPED_TRACE(static_cast<int>(op));
        // One instance only, taken by the first client: a second one waits.
        HANDLE server = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                         1, 65536, 65536, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        // Identification only, as the user interface opens the service's pipe.
        HANDLE client = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
        ULONG serverPid = 0;
        ASSERT_TRUE(GetNamedPipeServerProcessId(client, &serverPid));
        EXPECT_EQ(serverPid, GetCurrentProcessId());

        std::atomic<DWORD> threadId{0};
        DWORD error = 0;
        std::thread blocked([&] {
            threadId = GetCurrentThreadId();
            BOOL ok = FALSE;
            if (op == Op::WaitForInstance) {
                ok = WaitNamedPipeW(kName, NMPWAIT_WAIT_FOREVER);
            } else if (op == Op::Read) {
                char buffer[64];
                DWORD got = 0;
                ok = ReadFile(client, buffer, sizeof buffer, &got, nullptr);
            } else {
                const std::string big(16 << 20, 'y');  // the server does not read
                DWORD written = 0;
                ok = WriteFile(client, big.data(), static_cast<DWORD>(big.size()), &written, nullptr);
            }
            error = ok ? 0 : GetLastError();
        });
        while (!threadId) Sleep(1);
        HANDLE thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, threadId);
        ASSERT_NE(thread, nullptr);
        while (!CancelSynchronousIo(thread)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
            Sleep(1);
        }
        blocked.join();
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << "an ended thread's handle is signalled";
        CloseHandle(thread);
        CloseHandle(client);
        CloseHandle(server);
    }
}

TEST_F(PipeBlockedIo, MessagesOfThirtyTwoMebibytesArriveWhole) {
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    std::string message(32 << 20, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 % 251);
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
        EXPECT_EQ(written, message.size());
    });
    std::string got;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (ReadFile(server, buffer, sizeof buffer, &n, nullptr)) {
            got.append(buffer, n);
            break;
        }
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        got.append(buffer, n);
    }
    writer.join();
    EXPECT_TRUE(got == message);
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
