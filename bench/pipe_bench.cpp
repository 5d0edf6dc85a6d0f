// "status" round trips over the service's pipe as the user interface makes
// them (one connection per request, from another process than the server),
// beside a plain Unix-socket echo of the same request and reply sizes served
// by that same other process, and beside a second echo whose server, as the
// pipe's does, closes a connection only once its client has closed it (so
// that the client's close wakes the server, as it wakes the pipe's): that
// part of the pipe's round trip is the exchange's, not the stand-in's. Each
// side is measured alone: every repetition
// is one side's run of round trips, and the repetitions of both sides run in
// a random order (Google Benchmark's random interleaving, on by default
// here), each after a short pause so that no repetition meets what the one
// before left running. Every round trip of every repetition is kept; the
// summary after the table gives each side's p50 and p99 over all of them,
// the ratio of the p50s and the load average before and after. The pipe's
// repetitions also report the p50 of its steps: opening the client end, the
// request and its reply (the server's taking up of the connection
// included), and the close.
//
// The command alone, without the pipe, and the making of a further instance
// of a pipe name run in this process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/child_server.h"
#include "platform/testing/process_cost.h"
#include "platform/testing/scratch_machine.h"
#include "platform/testing/unix_echo.h"
#include "platform/win.h"
#include "service/host/host.h"
#include "service/host/ui_pipe.h"
#include "shared/paths.h"

namespace {

const char kRequest[] = "{\"cmd\":\"status\"}";
constexpr int kRoundTripsPerRepetition = 2000;

using Clock = std::chrono::steady_clock;

// Where one round trip's time went, in microseconds.
struct Steps {
    double open = 0;
    double exchange = 0;
    double close = 0;
    bool busy = false;  // found no free instance at first
};

double MicrosSince(Clock::time_point& mark) {
    const auto now = Clock::now();
    const double micros = std::chrono::duration<double, std::micro>(now - mark).count();
    mark = now;
    return micros;
}

bool StatusRoundTrip(std::string& reply, Steps* steps = nullptr) {
    auto mark = Clock::now();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(kUiPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // Busy until the next instance listens; missing while the server starts.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) Sleep(1);
        else if (error != ERROR_PIPE_BUSY) return false;
        else {
            if (steps) steps->busy = true;
            WaitNamedPipeW(kUiPipeName, 1000);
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

// The other process: the service's pipe server and the echo, side by side.
struct Served {
    PSECURITY_DESCRIPTOR security = nullptr;
    std::unique_ptr<winsim::UnixEcho> echo, awaitingEcho;
};
Served* g_served = nullptr;

std::string StartServing() {
    g_served = new Served;
    CreateDirectoryW(DataDir().c_str(), nullptr);
    HostInit();
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                         &g_served->security, nullptr);
    StartUiPipeServer(g_served->security);
    std::string status;
    for (int tries = 0; !StatusRoundTrip(status); ++tries) {
        if (tries > 5000) return "";
        Sleep(1);
    }
    const std::string prefix = "winsim-bench-echo-" + std::to_string(GetCurrentProcessId());
    g_served->echo = std::make_unique<winsim::UnixEcho>(status, prefix);
    g_served->awaitingEcho = std::make_unique<winsim::UnixEcho>(status, prefix + "-awaiting", true);
    if (!g_served->echo->ok() || !g_served->awaitingEcho->ok()) return "";
    return g_served->echo->Name() + " " + g_served->awaitingEcho->Name();
}

void StopServing() {
    StopUiPipeServer();
    g_served->echo.reset();
    g_served->awaitingEcho.reset();
    LocalFree(g_served->security);
}

std::string g_echoName, g_awaitingEchoName;

double Percentile(std::vector<double>& micros, size_t percent) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * percent / 100)];
}

// Every round trip of every repetition of one side, with what both
// processes spent on them.
struct Pool {
    std::vector<double> micros;
    int repetitions = 0;
    double clientCpu = 0, serverCpu = 0;  // seconds
    uint64_t switches = 0;
};
Pool g_pipe, g_echo, g_awaitingEcho;
int g_serverPid = 0;

// A repetition begins once what the last one left running has ended.
void Settle() { Sleep(20); }

template <typename RoundTrip>
bool Measure(benchmark::State& state, Pool& pool, RoundTrip roundTrip) {
    Settle();
    std::vector<double> micros;
    micros.reserve(kRoundTripsPerRepetition);
    std::string reply;
    const winsim::ProcessCost client = winsim::CostOfProcess(), server = winsim::CostOfProcess(g_serverPid);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(reply)) {
            state.SkipWithError("round trip failed");
            return false;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const winsim::ProcessCost clientAfter = winsim::CostOfProcess(), serverAfter = winsim::CostOfProcess(g_serverPid);
    pool.clientCpu += clientAfter.cpuSeconds - client.cpuSeconds;
    pool.serverCpu += serverAfter.cpuSeconds - server.cpuSeconds;
    pool.switches += (clientAfter.switches - client.switches) + (serverAfter.switches - server.switches);
    pool.micros.insert(pool.micros.end(), micros.begin(), micros.end());
    ++pool.repetitions;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    state.counters["p50_us"] = Percentile(micros, 50);
    state.counters["p99_us"] = Percentile(micros, 99);
    return true;
}

void BM_StatusOverPipe(benchmark::State& state) {
    std::vector<double> open, exchange, close;
    int64_t busy = 0;
    const bool measured = Measure(state, g_pipe, [&](std::string& reply) {
        Steps steps;
        if (!StatusRoundTrip(reply, &steps)) return false;
        busy += steps.busy ? 1 : 0;
        open.push_back(steps.open);
        exchange.push_back(steps.exchange);
        close.push_back(steps.close);
        return true;
    });
    if (!measured) return;
    state.counters["open_p50_us"] = Percentile(open, 50);
    state.counters["exchange_p50_us"] = Percentile(exchange, 50);
    state.counters["close_p50_us"] = Percentile(close, 50);
    state.counters["busy_opens"] = static_cast<double>(busy);
}
BENCHMARK(BM_StatusOverPipe)->UseRealTime()->Iterations(kRoundTripsPerRepetition);

void BM_UnixSocketEchoOfTheSameSize(benchmark::State& state) {
    Measure(state, g_echo,
            [](std::string& reply) { return winsim::UnixEcho::RoundTripTo(g_echoName, kRequest, reply); });
}
BENCHMARK(BM_UnixSocketEchoOfTheSameSize)->UseRealTime()->Iterations(kRoundTripsPerRepetition);

void BM_UnixSocketEchoAwaitingTheClose(benchmark::State& state) {
    Measure(state, g_awaitingEcho, [](std::string& reply) {
        return winsim::UnixEcho::RoundTripTo(g_awaitingEchoName, kRequest, reply);
    });
}
BENCHMARK(BM_UnixSocketEchoAwaitingTheClose)->UseRealTime()->Iterations(kRoundTripsPerRepetition);

// The command alone, without the pipe, to tell the transport's share.
void BM_StatusCommandAlone(benchmark::State& state) {
    static const bool ready = [] {
        HostInit();
        return true;
    }();
    (void)ready;
    Pool none;
    Measure(state, none, [](std::string& reply) {
        reply = ReplyToRequestText(kRequest);
        return true;
    });
}
BENCHMARK(BM_StatusCommandAlone)->UseRealTime()->Iterations(20000);

// What a server pays per connection besides serving it when it makes an
// instance for each: the next instance of a name that has one already,
// made and closed again.
void BM_FurtherInstanceMadeAndClosed(benchmark::State& state) {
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
    Pool none;
    Measure(state, none, [&](std::string&) {
        HANDLE further = make();
        if (further == INVALID_HANDLE_VALUE) return false;
        CloseHandle(further);
        return true;
    });
    CloseHandle(first);
}
BENCHMARK(BM_FurtherInstanceMadeAndClosed)->UseRealTime()->Iterations(20000);

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

void PrintSummary(const std::string& loadBefore) {
    if (g_pipe.micros.empty() || g_echo.micros.empty()) return;
    const double pipe50 = Percentile(g_pipe.micros, 50), pipe99 = Percentile(g_pipe.micros, 99);
    const double echo50 = Percentile(g_echo.micros, 50), echo99 = Percentile(g_echo.micros, 99);
    std::printf("\nAll round trips of all repetitions, each side measured alone in random order:\n");
    std::printf("  pipe \"status\": p50 %.1f us, p99 %.1f us (%zu round trips in %d repetitions)\n", pipe50, pipe99,
                g_pipe.micros.size(), g_pipe.repetitions);
    std::printf("  socket echo:   p50 %.1f us, p99 %.1f us (%zu round trips in %d repetitions)\n", echo50, echo99,
                g_echo.micros.size(), g_echo.repetitions);
    std::printf("  p50 ratio pipe / echo: %.2f\n", pipe50 / echo50);
    if (!g_awaitingEcho.micros.empty()) {
        const double awaiting50 = Percentile(g_awaitingEcho.micros, 50);
        std::printf("  echo awaiting the client's close: p50 %.1f us, p99 %.1f us; p50 ratio pipe / it: %.2f\n",
                    awaiting50, Percentile(g_awaitingEcho.micros, 99), pipe50 / awaiting50);
    }
    for (const auto& [name, pool] : {std::pair<const char*, const Pool&>{"pipe", g_pipe},
                                     {"echo", g_echo},
                                     {"echo awaiting the close", g_awaitingEcho}}) {
        if (pool.micros.empty()) continue;
        const double n = static_cast<double>(pool.micros.size());
        std::printf("  %s per round trip: %.1f us on a processor (client %.1f, server %.1f), %.1f context switches\n",
                    name, (pool.clientCpu + pool.serverCpu) * 1e6 / n, pool.clientCpu * 1e6 / n,
                    pool.serverCpu * 1e6 / n, static_cast<double>(pool.switches) / n);
    }
    std::printf("  load average before: %s; after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
}

bool HasFlag(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    winsim::ScratchMachine machine;
    // The machine's clock is read afresh while its file is younger than two
    // seconds, as it is on a machine just made; a service has run longer.
    GetTickCount64();
    Sleep(2100);
    // Forked before this process starts a thread; it serves as LocalSystem,
    // while the clients here are an elevated administrator, as the user
    // interface is.
    winsim::ChildServer server(StartServing, StopServing);
    if (server.Line().empty()) {
        std::fprintf(stderr, "the pipe server or the echo did not start\n");
        return 1;
    }
    const std::string names = server.Line();
    g_echoName = names.substr(0, names.find(' '));
    g_awaitingEchoName = names.substr(names.find(' ') + 1);
    g_serverPid = server.Pid();
    winsim::SetIdentityForTesting(nullptr);

    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=20";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!HasFlag(argc, argv, "--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions);
    if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave);
    if (!HasFlag(argc, argv, "--benchmark_report_aggregates_only")) args.insert(args.begin() + 1, aggregates);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    const std::string loadBefore = LoadAverage();
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary(loadBefore);
    benchmark::Shutdown();
    server.Release();
    return 0;
}
