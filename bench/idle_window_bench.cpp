// A shown window with nothing to do but its one-second tick, as the main
// window sits while nothing happens: how often its thread wakes besides the
// tick, and the processor time it takes. Head-less, and on an X server (the
// one $DISPLAY names, else an Xvfb the benchmark starts; skipped without
// either).
//
// Each run is a process of its own, as the display back end is chosen once
// a process: it makes a fresh machine with the clock running, shows an
// 800 x 600 window with a 1000 ms timer, reads its queue with GetMessageW as
// the program's loop does, lets it settle for two ticks and then measures
// over the next kTicks ticks, from one WM_TIMER to another:
// - extra_wakeups_per_s: the window thread's voluntary context switches
//   (each a sleep it woke from, read from /proc, so the same figure for any
//   version of the message loop) less the ticks, per second;
// - ticks_per_s: the WM_TIMER messages per second (1 when the timer keeps
//   time);
// - cpu_pct: the window thread's processor time, in % of one core.
// It leaves out the program's own work on an idle tick, its other threads
// (pipe clients) and the X server's own time.
//
// BM_IdleProgram measures the whole program instead: the real Brackmoor,
// head-less on a fresh machine, without a service (Arg 0) or with
// BrackmoorSvc installed and running on the machine (Arg 1). Once its main
// window exists it is left alone kSettleSeconds, then measured over
// kProgramSeconds:
// - wakeups_per_s: the voluntary context switches of all its threads per
//   second (its one-second tick included);
// - cpu_pct: the processor time of the whole process, in % of one core.
// It leaves out the service's own wake-ups and time, threads that ended
// within the measured time, and an X server. IDLE_BENCH_UI and IDLE_BENCH_SVC
// name other builds of the two programs, to compare with.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_sample.h"
#include "platform/processes/sim_process.h"
#include "platform/scm/service_db.h"
#include "platform/testing/scratch_machine.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSettleTicks = 2;
constexpr int kTicks = 5;

struct Figures {
    double extraWakeupsPerSecond = 0;
    double ticksPerSecond = 0;
    double cpuPercent = 0;
    bool ok = false;
};

uint64_t VoluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoull(line.c_str() + 24, nullptr, 10);
    return 0;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
    Clock::time_point at;
    uint64_t switches = 0;
    double cpu = 0;
};

Sample Take() { return Sample{Clock::now(), VoluntarySwitches(), ThreadCpuSeconds()}; }

int g_ticks = 0;
Sample g_first, g_last;

LRESULT CALLBACK IdleProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_TIMER:
        ++g_ticks;
        if (g_ticks == kSettleTicks) g_first = Take();
        if (g_ticks == kSettleTicks + kTicks) {
            g_last = Take();
            DestroyWindow(h);
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

// In the child: the window and its loop, figures written to `out`.
int MeasureChild(bool x11, const std::string& display, int out) {
    setenv("WINSIM_DISPLAY", x11 ? "x11" : "headless", 1);
    if (x11) setenv("DISPLAY", display.c_str(), 1);
    winsim::ScratchMachine machine(false);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = IdleProc;
    wc.lpszClassName = L"Idle.Window.Bench";
    if (!RegisterClassExW(&wc)) return 2;
    HWND h = CreateWindowExW(0, L"Idle.Window.Bench", L"Idle", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 800, 600,
                             nullptr, nullptr, nullptr, nullptr);
    if (!h || !SetTimer(h, 1, 1000, nullptr)) return 3;
    if ((winsim::ActiveDisplay() == winsim::DisplayKind::X11) != x11) return 4;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    Figures f;
    double seconds = std::chrono::duration<double>(g_last.at - g_first.at).count();
    if (seconds <= 0) return 5;
    f.ticksPerSecond = kTicks / seconds;
    f.extraWakeupsPerSecond = (static_cast<double>(g_last.switches - g_first.switches) - kTicks) / seconds;
    f.cpuPercent = 100.0 * (g_last.cpu - g_first.cpu) / seconds;
    f.ok = true;
    return write(out, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f)) ? 0 : 6;
}

Figures MeasureInChild(bool x11, const std::string& display) {
    Figures f;
    int fds[2];
    if (pipe(fds) != 0) return f;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(MeasureChild(x11, display, fds[1]));
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &f, sizeof(f)) != static_cast<ssize_t>(sizeof(f))) f = Figures{};
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return f;
}

// The X server the runs show their window on: $DISPLAY's, else an Xvfb of
// our own for the program's life.
const std::string& XDisplay() {
    static winsim::XServer server;
    static const std::string display = [] {
        if (const char* d = getenv("DISPLAY"); d && *d) return std::string(d);
        if (!winsim::StartXServer("1280x1024x24", server)) return std::string();
        std::atexit([] { winsim::StopXServer(server); });
        return server.display;
    }();
    return display;
}

void BM_IdleShownWindow(benchmark::State& state) {
    const bool x11 = state.range(0) != 0;
    std::string display;
    if (x11) {
        display = XDisplay();
        if (display.empty()) {
            state.SkipWithError("no X server: DISPLAY unset and Xvfb did not start");
            return;
        }
    }
    Figures f;
    for (auto _ : state) {
        f = MeasureInChild(x11, display);
        if (!f.ok) {
            state.SkipWithError("the measuring process failed");
            return;
        }
        state.SetIterationTime(kTicks);
    }
    state.SetLabel(x11 ? "x11" : "headless");
    state.counters["extra_wakeups_per_s"] = f.extraWakeupsPerSecond;
    state.counters["ticks_per_s"] = f.ticksPerSecond;
    state.counters["cpu_pct"] = f.cpuPercent;
}
BENCHMARK(BM_IdleShownWindow)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kSettleSeconds = 5;
constexpr int kProgramSeconds = 10;

using bench::ProcessSample;
using bench::TakeProcess;

std::string ProgramPath(const char* variable, const char* built) {
    const char* other = getenv(variable);
    return other && *other ? other : built;
}

bool RunService(const std::string& root, const char* what) {
    winsim::ProgramRun run;
    return winsim::RunProgram(ProgramPath("IDLE_BENCH_SVC", BRACKMOOR_SVC), {what}, {{"WINSIM_ROOT", root}, {"WINSIM_IDENTITY", "admin"}}, run) &&
           run.exitCode == 0;
}

bool ServiceRunning() {
    winsim::ServiceRecord record;
    return winsim::FindService(L"BrackmoorSvc", record) && record.state == SERVICE_RUNNING;
}

template <class Condition>
bool Within(int seconds, Condition condition) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// The program head-less on the machine of `root`, with the environment of
// this process besides.
pid_t StartProgram(const std::string& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "WINSIM_ROOT=", 12) != 0 && std::strncmp(*e, "WINSIM_DISPLAY=", 15) != 0) env.push_back(*e);
    env.push_back("WINSIM_ROOT=" + root);
    env.push_back("WINSIM_DISPLAY=headless");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ProgramPath("IDLE_BENCH_UI", BRACKMOOR_UI);
    char* argv[] = {program.data(), nullptr};
    // Its output is not the benchmark's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    return error == 0 ? pid : 0;
}

// Ends the program as Windows ends a session; killed if it does not end.
void EndProgram(pid_t pid) {
    if (HWND main = FindWindowW(L"Brackmoor.Main", nullptr)) {
        PostMessageW(main, WM_ENDSESSION, 1, 0);
        PostMessageW(main, WM_CLOSE, 0, 0);
    }
    int status = 0;
    if (!Within(10, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

void BM_IdleProgram(benchmark::State& state) {
    const bool withService = state.range(0) != 0;
    ProcessSample first, last;
    for (auto _ : state) {
        winsim::ScratchMachine machine(false);
        if (withService && (!RunService(machine.Root(), "--install") || !Within(60, ServiceRunning))) {
            state.SkipWithError("the service did not start");
            RunService(machine.Root(), "--uninstall");
            return;
        }
        const pid_t pid = StartProgram(machine.Root());
        const bool shown = pid > 0 && Within(60, [] { return FindWindowW(L"Brackmoor.Main", nullptr) != nullptr; });
        if (shown) {
            std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
            first = TakeProcess(pid);
            std::this_thread::sleep_for(std::chrono::seconds(kProgramSeconds));
            last = TakeProcess(pid);
        }
        if (pid > 0) EndProgram(pid);
        if (withService) RunService(machine.Root(), "--uninstall");
        if (!shown) {
            state.SkipWithError("the program did not show its main window");
            return;
        }
        state.SetIterationTime(kProgramSeconds);
    }
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    state.SetLabel(withService ? "service running" : "no service");
    state.counters["wakeups_per_s"] = static_cast<double>(last.TotalSwitches() - first.TotalSwitches()) / seconds;
    state.counters["cpu_pct"] = 100.0 * (last.cpu - first.cpu) / seconds;
}
BENCHMARK(BM_IdleProgram)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
