/*
 * Connects to a message pipe and exchanges whole messages over blocking calls. Open must succeed
 * before Send, Receive or Ask; each failed call stores its error code, and Close may be called at
 * any time and repeatedly.
 */
#include "service/host/tests/support/pipe_client.h"

#include <chrono>

bool TestPipeClient::Open(const std::wstring& name, int seconds) {
    Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pipe_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE) break;
        error_ = GetLastError();
        // Only a busy or absent pipe is worth another try; other errors fail at once. The deadline
        // is checked after an attempt, so even 0 seconds tries once.
        if ((error_ != ERROR_PIPE_BUSY && error_ != ERROR_FILE_NOT_FOUND) ||
            std::chrono::steady_clock::now() > deadline)
            return false;
        Sleep(5);
    }
    // A client's end opens in byte mode. Without this switch, reads would not stop at message
    // boundaries and Receive could not tell where a reply ends.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) {
        error_ = GetLastError();
        Close();
        return false;
    }
    return true;
}

bool TestPipeClient::Send(const std::string& message) {
    DWORD written = 0;
    if (WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
        written == message.size())
        return true;
    error_ = GetLastError();
    return false;
}

bool TestPipeClient::Receive(std::string& message) {
    message.clear();
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr)) {
            message.append(buffer, got);
            return true;
        }
        error_ = GetLastError();
        // ERROR_MORE_DATA means the buffer is full and the message goes on: 40000 bytes arrive as
        // 16384, 16384 and 7232. On other errors `message` may hold the part read so far.
        if (error_ != ERROR_MORE_DATA) return false;
        message.append(buffer, got);
    }
}

std::string TestPipeClient::Ask(const std::string& request) {
    std::string reply;
    // A reply of zero length looks the same as a failure; error() tells more only after a failure.
    if (!Send(request) || !Receive(reply)) return std::string();
    return reply;
}

void TestPipeClient::Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}
