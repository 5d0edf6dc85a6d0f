// "status" round trips over the service's pipe as the user interface makes
// them (one connection per request), beside a plain Unix-socket echo of the
// same request and reply sizes in the same run, and the two in turns. Reported as p50 and p99 of
// one round trip in microseconds, and for the pipe the p50 of its steps:
// opening the client end, the request and its reply (the server's taking up
// of the connection included), and the close.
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

using Clock = std::chrono::steady_clock;

// Where one round trip's time went, in microseconds.
struct Steps {
    double open = 0;
    double exchange = 0;
    double close = 0;
    bool busy = false;  // found no free instance at first
};

bool StatusRoundTrip(std::string& reply, Steps* steps = nullptr);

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

double MicrosSince(Clock::time_point& mark) {
    const auto now = Clock::now();
    const double micros = std::chrono::duration<double, std::micro>(now - mark).count();
    mark = now;
    return micros;
}

bool StatusRoundTrip(std::string& reply, Steps* steps) {
    auto mark = Clock::now();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // Busy until the next instance listens; missing while the server starts.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) Sleep(1);
        else if (error != ERROR_PIPE_BUSY) return false;
        else {
            if (steps) steps->busy = true;
            WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 1000);
        }
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    if (steps) steps->open = MicrosSince(mark);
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
    if (steps) steps->exchange = MicrosSince(mark);
    CloseHandle(pipe);
    if (steps) steps->close = MicrosSince(mark);
    return ok;
}

double Median(std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

void Report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    state.counters["p50_us"] = Median(micros);
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename RoundTrip>
void Measure(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<double> micros;
    micros.reserve(100000);
    std::string reply;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    Report(state, micros);
}

void BM_StatusOverPipe(benchmark::State& state) {
    TheServer();
    std::vector<double> open, exchange, close;
    int64_t busy = 0;
    Measure(state, [&](std::string& reply) {
        Steps steps;
        if (!StatusRoundTrip(reply, &steps)) return false;
        busy += steps.busy ? 1 : 0;
        open.push_back(steps.open);
        exchange.push_back(steps.exchange);
        close.push_back(steps.close);
        return true;
    });
    if (open.empty()) return;
    state.counters["open_p50_us"] = Median(open);
    state.counters["exchange_p50_us"] = Median(exchange);
    state.counters["close_p50_us"] = Median(close);
    state.counters["busy_opens"] = static_cast<double>(busy);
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

// What the server pays per connection besides serving it: the next instance
// of a name that has one already, made and closed again.
void BM_FurtherInstanceMadeAndClosed(benchmark::State& state) {
    TheServer();
    const wchar_t* name = L"\\\\.\\pipe\\BrackmoorBenchInstances";
    auto make = [name] {
        return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    };
    HANDLE first = make();
    if (first == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no first instance");
        return;
    }
    Measure(state, [&](std::string&) {
        HANDLE further = make();
        if (further == INVALID_HANDLE_VALUE) return false;
        CloseHandle(further);
        return true;
    });
    CloseHandle(first);
}
BENCHMARK(BM_FurtherInstanceMadeAndClosed)->UseRealTime();

// A plain socket echo answering with a reply of the status's size; null
// (and the benchmark skipped) when it cannot be set up.
winsim::UnixEcho* EchoOfStatusSize(benchmark::State& state) {
    TheServer();
    std::string status;
    StatusRoundTrip(status);
    static winsim::UnixEcho echo(status);
    if (!echo.ok()) {
        state.SkipWithError("no echo socket");
        return nullptr;
    }
    return &echo;
}

void BM_UnixSocketEchoOfTheSameSize(benchmark::State& state) {
    winsim::UnixEcho* echo = EchoOfStatusSize(state);
    if (!echo) return;
    Measure(state, [echo](std::string& reply) { return echo->RoundTrip(kRequest, reply); });
}
BENCHMARK(BM_UnixSocketEchoOfTheSameSize)->UseRealTime();

// The two round trips taken in turns, one of each per iteration, so that
// both meet the same load of a shared machine: the pipe's p50 and p99 beside
// the echo's, and the ratio of the p50s.
void BM_StatusOverPipeInTurnWithEcho(benchmark::State& state) {
    winsim::UnixEcho* echo = EchoOfStatusSize(state);
    if (!echo) return;
    std::vector<double> pipe, plain;
    pipe.reserve(100000);
    plain.reserve(100000);
    std::string reply;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!StatusRoundTrip(reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
        pipe.push_back(MicrosSince(start));
        if (!echo->RoundTrip(kRequest, reply)) {
            state.SkipWithError("echo failed");
            break;
        }
        plain.push_back(MicrosSince(start));
    }
    if (pipe.empty() || plain.empty()) return;
    auto p99 = [](std::vector<double>& micros) { return micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]; };
    const double pipeP50 = Median(pipe), echoP50 = Median(plain);
    state.counters["p50_us"] = pipeP50;
    state.counters["p99_us"] = p99(pipe);
    state.counters["echo_p50_us"] = echoP50;
    state.counters["echo_p99_us"] = p99(plain);
    state.counters["p50_ratio"] = pipeP50 / echoP50;
}
BENCHMARK(BM_StatusOverPipeInTurnWithEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ServerSlot().reset();
    return 0;
}
