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
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
