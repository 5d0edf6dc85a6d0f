// "status" round trips over the service's pipe as the user interface makes
// them (one connection per request), beside a plain Unix-socket echo of the
// same request and reply sizes in the same run. Reported as p50 and p99 of
// one round trip in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/scratch_machine.h"
#include "platform/machine/machine.h"
#include "platform/testing/unix_echo.h"
#include "platform/win.h"
#include "service/host/host.h"
#include "service/host/ui_pipe.h"
#include "shared/paths.h"

namespace {

const char kRequest[] = "{\"cmd\":\"status\"}";

bool StatusRoundTrip(std::string& reply);

// A machine of its own with the pipe server running, removed at exit.
class Server {
public:
    Server() {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        HostInit();
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                             &security_, nullptr);
        StartUiPipeServer(security_);
        // Measured from the first answer on: the server's start is not a round trip.
        std::string reply;
        while (!StatusRoundTrip(reply)) Sleep(1);
    }
    ~Server() {
        StopUiPipeServer();
        LocalFree(security_);
    }

private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
    PSECURITY_DESCRIPTOR security_ = nullptr;
};

// Made by the first benchmark that needs it and stopped in main, before the
// exit handlers of the libraries run (the pipe stand-in hashes with OpenSSL,
// whose own clean-up runs at exit).
std::unique_ptr<Server>& ServerSlot() {
    static std::unique_ptr<Server> server;
    return server;
}

Server& TheServer() {
    if (!ServerSlot()) ServerSlot() = std::make_unique<Server>();
    return *ServerSlot();
}

bool StatusRoundTrip(std::string& reply) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // Busy until the next instance listens; missing while the server starts.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) Sleep(1);
        else if (error != ERROR_PIPE_BUSY) return false;
        else WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 1000);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD done = 0;
    bool ok = WriteFile(pipe, kRequest, sizeof kRequest - 1, &done, nullptr);
    reply.clear();
    char buffer[16384];
    while (ok) {
        if (ReadFile(pipe, buffer, sizeof buffer, &done, nullptr)) {
            reply.append(buffer, done);
            break;
        }
        ok = GetLastError() == ERROR_MORE_DATA;
        reply.append(buffer, done);
    }
    CloseHandle(pipe);
    return ok;
}

void Report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename RoundTrip>
void Measure(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<double> micros;
    micros.reserve(100000);
    std::string reply;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!roundTrip(reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    Report(state, micros);
}

void BM_StatusOverPipe(benchmark::State& state) {
    TheServer();
    Measure(state, StatusRoundTrip);
}
BENCHMARK(BM_StatusOverPipe)->UseRealTime();

// The command alone, without the pipe, to tell the transport's share.
void BM_StatusCommandAlone(benchmark::State& state) {
    TheServer();
    Measure(state, [](std::string& reply) {
        reply = ReplyToRequestText(kRequest);
        return true;
    });
}
BENCHMARK(BM_StatusCommandAlone)->UseRealTime();

void BM_UnixSocketEchoOfTheSameSize(benchmark::State& state) {
    TheServer();
    std::string status;
    StatusRoundTrip(status);
    static winsim::UnixEcho echo(status);
    if (!echo.ok()) {
        state.SkipWithError("no echo socket");
        return;
    }
    Measure(state, [](std::string& reply) { return echo.RoundTrip(kRequest, reply); });
}
BENCHMARK(BM_UnixSocketEchoOfTheSameSize)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ServerSlot().reset();
    return 0;
}
