// A client of the service's pipe that knows nothing of the service's code:
// it opens the pipe as the user interface does, sends each argument as one
// message and prints each reply on a line of its own.
//
//   bm_pipe_client [--pipe NAME] [--as-interface] [--read N] REQUEST...
//   bm_pipe_client [--pipe NAME] --hold
//   bm_pipe_client [--pipe NAME] --listen
//
// --read N reads N more messages after the last reply (a stream). --hold
// takes the pipe's name as its first instance and keeps it until killed.
// --listen does the same, prints "listening", and takes its clients one after
// another, printing "connected", then "got " and each message it receives,
// then "ended". --as-interface first opens its process to interactive users'
// queries of its program file, as the user interface does at its start.
// Exit codes: 0 done, 2 the pipe did not open (the Windows error follows on
// stderr), 3 a write failed, 4 a read failed, 1 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win.h"

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

HANDLE Open(const std::wstring& name) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
                CloseHandle(pipe);
                return INVALID_HANDLE_VALUE;
            }
            return pipe;
        }
        if (GetLastError() != ERROR_PIPE_BUSY && GetLastError() != ERROR_FILE_NOT_FOUND) break;
        // Only one instance listens at a time; another comes soon.
        if (!WaitNamedPipeW(name.c_str(), 100)) Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

bool ReadMessage(HANDLE pipe, std::string& message) {
    message.clear();
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
            message.append(buffer, got);
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA) return false;
        message.append(buffer, got);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::wstring name = L"\\\\.\\pipe\\Brackmoor";
    int extra = 0;
    bool hold = false, listen = false;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pipe" && i + 1 < argc) {
            name = L"\\\\.\\pipe\\" + Widen(argv[++i]);
        } else if (arg == "--as-interface") {
            PSECURITY_DESCRIPTOR sd = nullptr;
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00101000;;;IU)", SDDL_REVISION_1, &sd, nullptr) ||
                !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
                SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                dacl, nullptr) != ERROR_SUCCESS)
                return 1;
            LocalFree(sd);
        } else if (arg == "--hold") {
            hold = true;
        } else if (arg == "--listen") {
            hold = listen = true;
        } else if (arg == "--read" && i + 1 < argc) {
            extra = std::atoi(argv[++i]);
        } else {
            requests.push_back(arg);
        }
    }
    if (hold) {
        HANDLE squat = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        if (squat == INVALID_HANDLE_VALUE) return 2;
        while (!listen) Sleep(1000);
        printf("listening\n");
        fflush(stdout);
        for (;;) {
            if (!ConnectNamedPipe(squat, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 2;
            printf("connected\n");
            fflush(stdout);
            std::string message;
            while (ReadMessage(squat, message)) {
                printf("got %s\n", message.c_str());
                fflush(stdout);
            }
            printf("ended\n");
            fflush(stdout);
            DisconnectNamedPipe(squat);
        }
    }
    if (requests.empty()) return 1;
    HANDLE pipe = Open(name);
    if (pipe == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "open failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    std::string reply;
    for (const std::string& request : requests) {
        DWORD written = 0;
        if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
            written != request.size())
            return 3;
        if (!ReadMessage(pipe, reply)) return 4;
        printf("%s\n", reply.c_str());
        fflush(stdout);
    }
    for (int i = 0; i < extra; ++i) {
        if (!ReadMessage(pipe, reply)) return 4;
        printf("%s\n", reply.c_str());
        // A stream is followed line by line.
        fflush(stdout);
    }
    CloseHandle(pipe);
    return 0;
}
