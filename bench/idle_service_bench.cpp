// The real BrackmoorSvc with nothing to do: how often its threads wake, and
// the processor time it takes. Each run makes a fresh machine with the clock
// running, installs and starts the service, leaves it alone kSettleSeconds
// and then measures over kMeasureSeconds (two of its main loop's 15-second
// passes and two of a stream's pings fall within it):
// - wakeups_per_s: the voluntary context switches of all the service
//   process's threads per second (each a sleep it woke from, read from
//   /proc);
// - threads: the threads of the service process at the end;
// - waking_threads: those of them that woke at all in the measured time;
// - busiest_per_s: the wake-ups per second of the one that woke most;
// - monitor_per_s: the wake-ups per second of the process that watches the
//   service for the service manager (the parent of the service's process);
// - cpu_pct: the processor time of the service process, in % of one core.
// Arg 0: the service alone. Arg 1: with one event stream connected and read,
// as the user interface keeps one (the stream's pings included).
// It leaves out threads that ended within the measured time, the clock's own
// watcher thread when it wakes for another process's move (none here), and
// the kernel's work on the service's behalf outside its threads.
// IDLE_SERVICE_BENCH_SVC names another build of the service, to compare with.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/support/proc_sample.h"
#include "platform/processes/sim_process.h"
#include "platform/scm/service_db.h"
#include "platform/testing/scratch_machine.h"
#include "platform/win.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSettleSeconds = 5;
constexpr int kMeasureSeconds = 31;

using bench::ProcessSample;
using bench::StatusValue;
using bench::TakeProcess;

std::string ServicePath() {
    const char* other = getenv("IDLE_SERVICE_BENCH_SVC");
    return other && *other ? other : BRACKMOOR_SVC;
}

bool RunService(const std::string& root, const char* what) {
    winsim::ProgramRun run;
    return winsim::RunProgram(ServicePath(), {what}, {{"WINSIM_ROOT", root}, {"WINSIM_IDENTITY", "admin"}}, run) &&
           run.exitCode == 0;
}

template <class Condition>
bool Within(int seconds, Condition condition) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// The running service's process; 0 while it does not run.
DWORD ServiceProcess() {
    winsim::ServiceRecord record;
    return winsim::FindService(L"BrackmoorSvc", record) && record.state == SERVICE_RUNNING ? record.processId : 0;
}

// A stream kept open and read, as the user interface keeps one.
class Stream {
public:
    bool Open() {
        for (int i = 0; i < 100 && pipe_ == INVALID_HANDLE_VALUE; ++i) {
            pipe_ = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
            if (pipe_ == INVALID_HANDLE_VALUE) WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 100);
        }
        if (pipe_ == INVALID_HANDLE_VALUE) return false;
        DWORD mode = PIPE_READMODE_MESSAGE, done = 0;
        const std::string request = R"({"cmd":"subscribe"})";
        if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr) ||
            !WriteFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &done, nullptr))
            return false;
        reader_ = std::thread([this] {
            char buffer[65536];
            DWORD got = 0;
            while (ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) || GetLastError() == ERROR_MORE_DATA)
                ++messages_;
        });
        return true;
    }
    ~Stream() {
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        CancelIoEx(pipe_, nullptr);
        if (reader_.joinable()) reader_.join();
        CloseHandle(pipe_);
    }
    int Messages() const { return messages_; }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread reader_;
    std::atomic<int> messages_{0};
};

void BM_IdleService(benchmark::State& state) {
    const bool stream = state.range(0) != 0;
    ProcessSample first, last, monitorFirst, monitorLast;
    int pings = 0;
    for (auto _ : state) {
        winsim::ScratchMachine machine(false);
        DWORD pid = 0;
        if (!RunService(machine.Root(), "--install") || !Within(60, [&] { return (pid = ServiceProcess()) != 0; })) {
            state.SkipWithError("the service did not start");
            RunService(machine.Root(), "--uninstall");
            return;
        }
        const pid_t monitor = static_cast<pid_t>(
            StatusValue("/proc/" + std::to_string(pid) + "/status", "PPid:"));
        Stream events;
        if (stream && !events.Open()) {
            state.SkipWithError("no event stream");
            RunService(machine.Root(), "--uninstall");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        first = TakeProcess(static_cast<pid_t>(pid));
        monitorFirst = TakeProcess(monitor);
        const int messagesBefore = events.Messages();
        std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
        last = TakeProcess(static_cast<pid_t>(pid));
        monitorLast = TakeProcess(monitor);
        pings = events.Messages() - messagesBefore;
        RunService(machine.Root(), "--uninstall");
        state.SetIterationTime(kMeasureSeconds);
    }
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    uint64_t busiest = 0;
    int waking = 0;
    for (const auto& [tid, n] : last.switches) {
        const auto before = first.switches.find(tid);
        const uint64_t woke = n - (before == first.switches.end() ? 0 : before->second);
        busiest = std::max(busiest, woke);
        waking += woke > 0 ? 1 : 0;
    }
    state.SetLabel(stream ? "one stream read" : "alone");
    state.counters["wakeups_per_s"] = static_cast<double>(last.TotalSwitches() - first.TotalSwitches()) / seconds;
    state.counters["threads"] = static_cast<double>(last.switches.size());
    state.counters["waking_threads"] = waking;
    state.counters["busiest_per_s"] = static_cast<double>(busiest) / seconds;
    state.counters["monitor_per_s"] = static_cast<double>(monitorLast.TotalSwitches() - monitorFirst.TotalSwitches()) / seconds;
    state.counters["cpu_pct"] = 100.0 * (last.cpu - first.cpu) / seconds;
    if (stream) state.counters["stream_msgs"] = pings;
}
BENCHMARK(BM_IdleService)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
