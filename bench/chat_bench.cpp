// The chat page with 64 groups, the open one holding its 500 kept messages
// in several scripts, and the module marketplace, head-less: a two-pass
// frame (a press pending) without the rasterizer, and the heap allocations
// and text layouts of a steady frame.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"

namespace {

// Builds a main window over hand-filled chat and module state, then times frames of one page in
// it. Each benchmark passes a page id to TwoPass or Steady, which construct a fresh ChatWindow, so
// the setup stays outside the timed loop. TwoPass repeats a frame with a press pending and the
// rasterizer off, while Steady leaves the loop to the window's own measurement.
const wchar_t* const kTexts[] = {
    L"Good morning! The printer on the second floor is out of toner again - does anybody know where the spares are?",
    L"\u0421\u043F\u0430\u0441\u0438\u0431\u043E! \u042F \u0437\u0430\u0431\u0435\u0440\u0443 \u043E\u0434\u0438\u043D.",
    L"\u6211\u4E0B\u5348\u4E09\u70B9\u4EE5\u540E\u5728\u529E\u516C\u5BA4\uFF0C\u53EF\u4EE5\u5E2E\u5FD9\u3002",
    L"ok",
};

struct ChatWindow : bench::MainWindowBench {
    explicit ChatWindow(uint32_t page) {
        app->view.connState = kConnConnected;
        app->view.haveConfig = true;
        ModuleItem chat;
        chat.id = kChatModuleId;
        chat.approved_version = L"1.2.2";
        chat.enabled = true;
        app->modules.items = {chat};
        app->modules.loaded = true;
        ChatState& c = app->chat;
        c.connected = c.loaded = true;
        c.displayName = L"Anna";
        const int64_t now = 1700000000000;
        for (int g = 0; g < 64; ++g) {
            ChatGroupItem group;
            group.code = L"CODE-" + std::to_wstring(g);
            group.name = L"Group " + std::to_wstring(g);
            if (g == 0) {
                // Only group 0 gets messages; the other 63 just fill the group list.
                for (int m = 0; m < 500; ++m) {
                    ChatMessageItem item;
                    item.id = std::to_wstring(m);
                    item.from = L"Ben";
                    item.text = kTexts[m % 4];
                    item.mine = m % 3 == 0;
                    // Needs an odd multiple of 3, so messages 3, 9 and 15 carry two delivery names
                    // while 0 and 6 are the user's own with none.
                    if (item.mine && m % 2) item.delivered = {L"Ben", L"Eva"};
                    // One minute apart and ascending: message 0 lies 500 minutes before now,
                    // message 499 one minute before.
                    item.ts = now - (500 - m) * 60000LL;
                    group.messages.push_back(item);
                }
            }
            c.groups.push_back(group);
            // Groups 1, 6, 11 and so on to 61 get their own index as unread count; the open group
            // 0 gets none.
            if (g % 5 == 1) c.unread[group.code] = g;
        }
        c.selected = c.groups[0].code;
        app->chatScrollToEnd = true;
        // A module page also needs to know which module to show, so it is opened by id instead of
        // by setting the page alone.
        if (page == kPageModule)
            OpenModulePage(*app, kChatModuleId);
        else
            app->page = page;
        Settle();
    }
    void TwoPassFrame() { PressFrame(700, 400); }
};

void TwoPass(benchmark::State& state, uint32_t page) {
    ChatWindow w(page);
    winsim::SetPixelsDrawn(false);
    // One frame outside the loop, so the first one drawn without pixels isn't timed.
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    // The switch is not part of the window and would carry over to the benchmarks that run next in
    // this process.
    winsim::SetPixelsDrawn(true);
}

void Steady(benchmark::State& state, uint32_t page) {
    ChatWindow w(page);
    w.MeasureSteadyFrames(state);
}

void BM_ChatPageTwoPassFrameNoPixels(benchmark::State& state) { TwoPass(state, kPageModule); }
BENCHMARK(BM_ChatPageTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

void BM_ChatPageSteadyFrameAllocations(benchmark::State& state) { Steady(state, kPageModule); }
BENCHMARK(BM_ChatPageSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

void BM_MarketplaceTwoPassFrameNoPixels(benchmark::State& state) { TwoPass(state, kPageMarket); }
BENCHMARK(BM_MarketplaceTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

void BM_MarketplaceSteadyFrameAllocations(benchmark::State& state) { Steady(state, kPageMarket); }
BENCHMARK(BM_MarketplaceSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
