/*
 * Opens the service's named pipe anew for each request, writes one message and gathers the reply,
 * however many reads that takes. The status wait repeats such requests until a reply holds the
 * text of success, so the service has to be started before it.
 */
#include "bench/support/service_pipe.h"

#include <chrono>

#include "platform/processes/sim_process.h"
#include "platform/win.h"

namespace bench {

bool PipeRequest(const std::string& request, std::string& reply) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 3000; ++tries) {
        pipe = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // A pipe that does not exist yet gets 10 ms between tries, about 30 seconds over all 3000;
        // a busy one waits up to a second for a free instance.
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 1000);
        else
            Sleep(10);
    }
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD done = 0;
    bool ok = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &done, nullptr) != FALSE;
    reply.clear();
    std::string buffer(65536, '\0');
    // In message mode a reply larger than the buffer makes ReadFile fail with ERROR_MORE_DATA, yet
    // the bytes it read count: 100,000 bytes arrive as 65,536 and then 34,464.
    while (ok) {
        if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &done, nullptr)) {
            reply.append(buffer.data(), done);
            break;
        }
        ok = GetLastError() == ERROR_MORE_DATA;
        reply.append(buffer.data(), done);
    }
    CloseHandle(pipe);
    return ok;
}

bool WaitForServiceStatus(int timeoutMs) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PipeRequest("{\"cmd\":\"status\"}", reply) && reply.find("\"ok\":true") != std::string::npos) return true;
        Sleep(50);
    }
    return false;
}

bool RunServiceProgram(const std::string& root, const std::vector<std::string>& args) {
    winsim::ProgramRun run;
    return winsim::RunProgram(BRACKMOOR_SVC, args, {{"WINSIM_ROOT", root}, {"WINSIM_IDENTITY", "admin"}}, run) &&
           run.exitCode == 0;
}

}  // namespace bench
