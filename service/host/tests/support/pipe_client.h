// A test's own client of a message pipe, written as the user interface's
// would be: it retries while no instance listens and reads in message mode.
#pragma once

#include <atomic>
#include <string>

#include "platform/win.h"

class TestPipeClient {
public:
    TestPipeClient() = default;
    ~TestPipeClient() { Close(); }
    TestPipeClient(const TestPipeClient&) = delete;
    TestPipeClient& operator=(const TestPipeClient&) = delete;

    // Tries for up to `seconds`; false with the last error kept in error().
    bool Open(const std::wstring& name = L"\\\\.\\pipe\\Brackmoor", int seconds = 30);
    bool Send(const std::string& message);
    bool Receive(std::string& message);
    // One request, one reply; empty when either failed.
    std::string Ask(const std::string& request);
    void Close();
    HANDLE handle() const { return pipe_; }
    DWORD error() const { return error_.load(); }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    // A test may write from one thread while it reads on another.
    std::atomic<DWORD> error_{0};
};
