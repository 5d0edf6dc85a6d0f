// What a list of programs costs per frame once its names and icons are
// cached, against the first look-up of each: a wildcard resolution over
// many version folders, a program's name from its version block, and its
// icon made from the shell's image list into a premultiplied bitmap.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/shell/sim_shell.h"
#include "platform/testing/scratch_machine.h"
#include "platform/win.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/app_paths.h"
#include "ui/foundation/render.h"

namespace {

struct Setup {
    winsim::ScratchMachine machine{false};
    Setup() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        InitGraphics();
        for (int i = 0; i < 50; ++i) {
            winsim::shell::ProgramInstall p;
            p.path = L"C:\\Vendor\\app-1.0." + std::to_wstring(i) + L"\\prog.exe";
            p.withVersion = true;
            p.version.translations.emplace_back(0x0409, 0x04B0);
            p.version.strings.push_back({0x0409, 0x04B0, L"FileDescription", L"Vendor Program"});
            p.iconPng = winsim::shell::BadgeIconPng(0x2F6FD6, L"Vendor");
            winsim::shell::InstallProgram(p, nullptr);
        }
        SignedPathHook = [](const std::wstring&) { return true; };
    }
};

Setup& Machine() {
    static Setup setup;
    return setup;
}

const std::wstring kSpec = L"C:\\Vendor\\app-*\\prog.exe";

void BM_ResolveWildcard(benchmark::State& state) {
    Machine();
    for (auto _ : state) benchmark::DoNotOptimize(ResolveAppPath(kSpec));
}
BENCHMARK(BM_ResolveWildcard);

void BM_DisplayNameCached(benchmark::State& state) {
    Machine();
    AppDisplayName(kSpec);
    for (auto _ : state) benchmark::DoNotOptimize(AppDisplayName(kSpec));
}
BENCHMARK(BM_DisplayNameCached);

void BM_IconCached(benchmark::State& state) {
    Machine();
    IconCache cache;
    LoadAppIcon(cache, L"c:\\vendor\\app-*\\prog.exe|L", kSpec, true);
    for (auto _ : state) benchmark::DoNotOptimize(LoadAppIcon(cache, L"c:\\vendor\\app-*\\prog.exe|L", kSpec, true));
}
BENCHMARK(BM_IconCached);

void BM_IconFirstLoad(benchmark::State& state) {
    Machine();
    IconCache cache;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LoadAppIcon(cache, L"c:\\vendor\\app-*\\prog.exe|L", kSpec, true));
        EvictAppIcons(cache, kSpec);
    }
}
BENCHMARK(BM_IconFirstLoad);

}  // namespace

BENCHMARK_MAIN();
