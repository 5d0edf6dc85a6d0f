// The Overview and the Activity log's two lists with 2,000 blocked records
// and 2,000 allowed connections, head-less: a two-pass frame (a press
// pending) without the rasterizer, the frame after a new blocked record
// arrived (the lists built again), and the heap allocations and text
// layouts of a steady frame.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr size_t kRecords = 2000;

int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

const wchar_t* const kPrograms[] = {
    L"C:\\Program Files\\Contoso\\Updater\\updater.exe", L"C:\\Users\\ana\\AppData\\Local\\Fabrikam\\sync.exe",
    L"C:\\Program Files\\Tailspin\\Toys\\toys.exe",     L"C:\\Windows\\System32\\svchost.exe",
    L"C:\\Games\\Northwind\\launcher.exe",               L"C:\\Tools\\curl.exe",
    L"C:\\Program Files\\Litware\\agent.exe",            L"C:\\Program Files\\Adatum\\telemetry.exe",
    L"C:\\Program Files\\Wingtip\\player.exe",           L"C:\\Program Files\\Woodgrove\\bank.exe",
    L"",
};
constexpr size_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);
const wchar_t* const kReasons[] = {L"default", L"app", L"rule", L"default"};

BlockedEvent Record(size_t i, int64_t time) {
    BlockedEvent e;
    e.app = kPrograms[(i + i / 4) % kProgramCount];
    e.time = time;
    e.reason = kReasons[i % 4];
    e.count = static_cast<int32_t>(1 + i % 3);
    e.protocol = i % 5 == 0 ? 17 : 6;
    e.remote_addr = L"198.51." + std::to_wstring(i / 250 % 250) + L"." + std::to_wstring(i % 250);
    e.remote_port = static_cast<int32_t>(443 + i % 5);
    e.local_addr = L"192.168.1.20";
    e.local_port = 50000;
    if (e.app.find(L"svchost") != std::wstring::npos) e.service = L"BITS";
    if (i % 4 == 2) e.rule = L"Block telemetry hosts";
    if (i % 7 == 0) e.direction = 1;
    return e;
}

// The main window on one of the pages, without its pipe clients, connected
// with a few programs on the list and both records full.
struct LogWindow : bench::MainWindowBench {
    size_t added = 0;

    // The clock's file read afresh on every call would count as the frame's
    // allocations: let it age first.
    LogWindow(uint32_t page, uint32_t tab) : MainWindowBench(/*settleClock=*/true) {
        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        v.statusKnown = true;
        v.logLoaded = true;
        v.config.log_allowed = true;
        for (const wchar_t* path : {kPrograms[5], kPrograms[6]}) {
            AppEntry e;
            e.path = path;
            e.action = path == kPrograms[6];
            v.config.apps.push_back(e);
        }
        const int64_t now = Now();
        for (size_t i = 0; i < kRecords; ++i) {
            v.log.push_back(Record(i, now - static_cast<int64_t>(kRecords - i) * 600000000LL));
            AllowedConn c;
            c.app = kPrograms[i % kProgramCount];
            c.protocol = 6;
            c.remote_addr = L"203.0." + std::to_wstring(i / 250 % 250) + L"." + std::to_wstring(i % 250);
            c.remote_port = static_cast<int32_t>(i % 3 == 0 ? 443 : 80 + i % 40);
            c.first = now - 86400 * 10000000LL;
            c.last = now - static_cast<int64_t>(kRecords - i) * 300000000LL;
            c.count = static_cast<int64_t>(1 + i % 50);
            c.direction = i % 9 == 0 ? 1 : 0;
            app->allowed.push_back(c);
        }
        app->allowedLoaded = true;
        ++app->allowedRevision;
        ++v.blockedCounter;
        ++v.configRevision;
        app->page = page;
        app->logView.tab = tab;
        Settle();
    }
    // A press on the page: the layout pass and the drawing pass.
    void TwoPassFrame() { PressFrame(700, 500); }
    // A new record as the event stream brings it: the oldest goes.
    void Arrive() {
        app->OnBlocked(Record(kRecords + added++, Now()));
        app->Frame();
    }
};

struct Page {
    const char* name;
    uint32_t page;
    uint32_t tab;
};
const Page kPages[] = {
    {"overview", kPageOverview, 0},
    {"blocked", kPageActivity, 0},
    {"allowed", kPageActivity, 1},
};

void BM_LogPageTwoPassFrameNoPixels(benchmark::State& state) {
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    LogWindow w(page.page, page.tab);
    winsim::SetPixelsDrawn(false);
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_LogPageTwoPassFrameNoPixels)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// With the rasterizer: what the user waits for, most of it the stand-in's
// pixels.
void BM_LogPageTwoPassFrame(benchmark::State& state) {
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    LogWindow w(page.page, page.tab);
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_LogPageTwoPassFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A blocked record arrives and the frame after it: the Overview's counts
// and the blocked view's rows built again from 2,000 records.
void BM_LogPageFrameAfterARecord(benchmark::State& state) {
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    LogWindow w(page.page, page.tab);
    winsim::SetPixelsDrawn(false);
    for (auto _ : state) w.Arrive();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_LogPageFrameAfterARecord)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// A frame with no input once everything is warm: heap allocations and text
// layouts made, with the rasterizer off.
void BM_LogPageSteadyFrameAllocations(benchmark::State& state) {
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    LogWindow w(page.page, page.tab);
    w.MeasureSteadyFrames(state);
}
BENCHMARK(BM_LogPageSteadyFrameAllocations)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
