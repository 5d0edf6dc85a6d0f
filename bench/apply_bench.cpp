// Resolving and applying whole configurations at the sizes users reach:
// 100, 1,000 and 4,096 application entries (and 1,024 to 16,384 doubling, to
// show growth), a 10,000-network malicious-networks
// list on its own, and the largest of both together. Reported per apply
// (milliseconds) and per entry or network, so growth beyond linear shows as a
// rising per-item figure. Each also counts the heap allocations of one
// apply or resolution (the stand-ins' for Windows included). The CPU column
// is the calling thread's alone; process_cpu_ms beside it counts every thread
// of the process in the applies measured (the resolution looks at files on
// helper threads side by side).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "platform/testing/scratch_machine.h"
#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/win.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "service/engine/apply.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

constexpr int kFilesPerFolder = 64;
constexpr int kBlocklistNetworks = 10000;

// Networks the blocklist hands over in the running case.
int g_networks = 0;

// A machine of its own for the whole run, removed at exit.
class Machine {
public:
    Machine() {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        std::wstring werror;
        OpenEngine(TheWfpEngine(), werror);
        // The malicious networks as the blocklist service hands them over:
        // rules of 200 networks each.
        Hooks().BlocklistRules = [](const Config&, std::vector<Rule>& rules) {
            for (int first = 0; first < g_networks; first += 200) {
                Rule rule;
                rule.name = L"Blocklist: Benchmark networks";
                rule.action = false;
                rule.direction = kDirectionBoth;
                for (int i = first; i < first + 200 && i < g_networks; ++i)
                    rule.remote += (rule.remote.empty() ? L"" : L", ") + std::to_wstring(10 + i / 65536) + L"." +
                                   std::to_wstring((i / 256) % 256) + L"." + std::to_wstring(i % 256) + L".0/24";
                rules.push_back(std::move(rule));
            }
        };
    }
    ~Machine() {
        UpdateFolderWatch({}, nullptr);
        CloseEngine(TheWfpEngine());
    }

    // Program files C:\Bench\F<n>\app<i>.exe, 64 to a folder, made once.
    std::wstring Program(int i) {
        std::wstring path = L"C:\\Bench\\F" + std::to_wstring(i / kFilesPerFolder) + L"\\app" + std::to_wstring(i) +
                            L".exe";
        if (i >= made_) {
            std::string host;
            winsim::HostPathOf(path, host);
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::ofstream(host, std::ios::binary) << "program " << i;
            made_ = i + 1;
        }
        return path;
    }

private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
    int made_ = 0;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

// Every fourth program blocked, every eighth allowed inbound too.
Config ConfigWith(int entries) {
    Config config;
    for (int i = 0; i < entries; ++i) {
        AppEntry e;
        e.path = TheMachine().Program(i);
        e.action = i % 4 != 0;
        e.inbound = i % 8 == 1;
        config.apps.push_back(std::move(e));
    }
    return config;
}

// Per-item cost: a rising figure across sizes means worse than linear growth.
void PerItem(benchmark::State& state, const char* name, int items) {
    if (items > 0)
        state.counters[name] =
            benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The engine's state files as the applies wrote and read them, per apply.
class StoreWriteCount {
public:
    StoreWriteCount() : before_(winsim::wfp::StoreWrites()), read_(winsim::wfp::StoreReads()) {}
    void Report(benchmark::State& state) const {
        const winsim::wfp::StoreWriteStats now = winsim::wfp::StoreWrites();
        const winsim::wfp::StoreReadStats read = winsim::wfp::StoreReads();
        const double applies = static_cast<double>(state.iterations());
        if (applies == 0) return;
        state.counters["store_writes"] = static_cast<double>(now.writes - before_.writes) / applies;
        state.counters["store_MB"] = static_cast<double>(now.bytes - before_.bytes) / applies / 1e6;
        state.counters["store_read_MB"] = static_cast<double>(read.bytes - read_.bytes) / applies / 1e6;
    }

private:
    winsim::wfp::StoreWriteStats before_;
    winsim::wfp::StoreReadStats read_;
};

// The applies measured, apart from the first one of a run (which records
// the programs' hashes), so that the profiling scripts
// (scripts/apply_own_cpu.sh) take only these.
[[gnu::noinline]] bool MeasuredApply(Config& config, std::wstring& error) {
    bool ok = ApplyConfig(config, error);
    benchmark::DoNotOptimize(ok);  // not a tail call: the frame stays for the profiler
    return ok;
}

// With BM_APPLY_WINDOWS naming a file, each measured apply's start and end
// go there, "<start> <end>" a line in seconds of the monotonic clock (as perf
// stamps its samples with -k CLOCK_MONOTONIC): the profiling script counts
// every thread's samples inside them, the helpers the apply starts included.
class ApplyWindows {
public:
    ApplyWindows() {
        if (const char* file = std::getenv("BM_APPLY_WINDOWS")) out_.open(file, std::ios::app);
        out_.precision(17);
    }
    void Add(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        if (out_.is_open()) out_ << Seconds(from) << ' ' << Seconds(to) << '\n';
    }

private:
    static double Seconds(std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at.time_since_epoch()).count();
    }
    std::ofstream out_;
};

// With `compactedFirst`, each measured apply comes after the pause that
// lets the service compact its heap.
void ApplyRepeatedly(benchmark::State& state, bool compactedFirst = false) {
    const int entries = static_cast<int>(state.range(0));
    g_networks = static_cast<int>(state.range(1));
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    Config config = ConfigWith(entries);
    std::wstring error;
    // The first apply records the programs' hashes; the ones measured are
    // the steady state of a running service.
    if (!ApplyConfig(config, error)) state.SkipWithError("the first apply failed");
    StoreWriteCount writes;
    bench::AllocationCount allocations;
    // std::clock is the CPU time of the whole process, all its threads.
    std::clock_t processCpu = 0;
    ApplyWindows windows;
    for (auto _ : state) {
        if (compactedFirst) {
            state.PauseTiming();
            CompactHeapAfterApplies(0);
            state.ResumeTiming();
        }
        const std::clock_t before = std::clock();
        const auto from = std::chrono::steady_clock::now();
        if (!MeasuredApply(config, error)) state.SkipWithError("apply failed");
        windows.Add(from, std::chrono::steady_clock::now());
        processCpu += std::clock() - before;
    }
    if (state.iterations() > 0)
        state.counters["process_cpu_ms"] = 1000.0 * static_cast<double>(processCpu) / CLOCKS_PER_SEC /
                                           static_cast<double>(state.iterations());
    allocations.Report(state);
    writes.Report(state);
    state.counters["filters"] = static_cast<double>(FilterCount());
    if (entries == 0 || g_networks == 0) {
        PerItem(state, "per_entry", entries);
        PerItem(state, "per_network", g_networks);
    }
}

void BM_ApplyConfig(benchmark::State& state) { ApplyRepeatedly(state); }

// The same applies with the simulated engine keeping its state in this
// process's memory: what is left is the service's own work and the calls it
// makes into the stand-ins for Windows (files, descriptors, the engine's
// objects in memory). Compare its CPU time across sizes and with the figure
// above.
void BM_ApplyConfigInMemory(benchmark::State& state) {
    winsim::wfp::KeepStoreInMemory(true);
    ApplyRepeatedly(state);
    winsim::wfp::KeepStoreInMemory(false);
}

// The same, each apply after the heap was compacted: it faults in again
// what the last one freed, as a user's first click after a quiet while does.
void BM_ApplyConfigInMemoryCompacted(benchmark::State& state) {
    winsim::wfp::KeepStoreInMemory(true);
    ApplyRepeatedly(state, true);
    winsim::wfp::KeepStoreInMemory(false);
}

void BM_ResolveRules(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    Config config = ConfigWith(entries);
    std::vector<FilterTarget> targets;
    std::vector<std::wstring> warnings;
    std::wstring key;
    bool changed = false;
    ResolveRules(targets, config, changed, warnings, key);
    bench::AllocationCount allocations;
    for (auto _ : state) {
        warnings.clear();
        ResolveRules(targets, config, changed, warnings, key);
        benchmark::DoNotOptimize(key);
    }
    allocations.Report(state);
    PerItem(state, "per_entry", entries);
}

// Entries naming one variable of 32,000 characters ("C:\\%BIG%\\<n>.exe"):
// one resolution expands a bounded number of characters, so 4,900 of them
// cost about what the first 131 cost, not a minute.
void BM_ResolveLongExpansions(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    TheMachine();
    SetEnvironmentVariableW(L"BM_BIG", std::wstring(32000, L'x').c_str());
    Config config;
    for (int i = 0; i < entries; ++i) {
        AppEntry e;
        e.path = L"C:\\%BM_BIG%\\" + std::to_wstring(i) + L".exe";
        config.apps.push_back(std::move(e));
    }
    std::vector<FilterTarget> targets;
    std::vector<std::wstring> warnings;
    ResolutionKey key;
    bool changed = false;
    bench::AllocationCount allocations;
    for (auto _ : state) {
        warnings.clear();
        ResolveRules(targets, config, changed, warnings, key);
    }
    allocations.Report(state);
    state.counters["targets"] = static_cast<double>(targets.size());
    SetEnvironmentVariableW(L"BM_BIG", nullptr);
}

// The main loop's search for entries of old versions: `entries` entries of
// one publisher whose files are gone and that no newer entry replaces (each
// is searched for and none removed, so every pass repeats it), with their
// files looked up as the main loop does before its pass.
void BM_PruneOldVersions(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    TheMachine();
    Config saved = ActiveConfig();
    Config& config = ActiveConfig();
    config = Config{};
    for (int i = 0; i < entries; ++i) {
        AppEntry e;
        e.path = L"C:\\Gone\\Vendor\\App" + std::to_wstring(i % 64) + L"\\" + std::to_wstring(i / 64) +
                 L".0\\app" + std::to_wstring(i % 64) + L".exe";
        e.signer = L"Bench Co";
        config.apps.push_back(std::move(e));
    }
    bench::AllocationCount allocations;
    for (auto _ : state) {
        const ProgramFiles files = LookUpProgramFiles(VersionFilesToLookUp());
        if (PruneOldVersions(&files)) state.SkipWithError("an entry was removed");
    }
    allocations.Report(state);
    PerItem(state, "per_entry", entries);
    ActiveConfig() = std::move(saved);
}

// A configuration whose entries carry what the resolution records: when
// each was added, and a signer or a program's hash.
Config ConfigWithRecords(int entries) {
    Config config = ConfigWith(entries);
    for (size_t i = 0; i < config.apps.size(); ++i) {
        config.apps[i].added = 133000000000000000 + static_cast<int64_t>(i);
        if (i % 2)
            config.apps[i].signer = L"Contoso Software, Ltd.";
        else
            config.apps[i].sha256.assign(1, std::wstring(64, L'a'));
    }
    return config;
}

// What a change's request costs before its apply: the "set_config" text of a
// configuration read into its values and then into the configuration.
void BM_ReadSetConfig(benchmark::State& state) {
    Config config = ConfigWithRecords(static_cast<int>(state.range(0)));
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_config");
    request["config"] = ConfigToJson(config);
    const std::string text = request.Dump();
    bench::AllocationCount allocations;
    for (auto _ : state) {
        Json parsed;
        Config read;
        std::wstring error;
        if (!Json::Parse(text, parsed, nullptr) || !ConfigFromJsonUnsized(parsed.Get("config"), read, &error)) {
            state.SkipWithError("the request was refused");
            return;
        }
        benchmark::DoNotOptimize(read.apps.data());
    }
    allocations.Report(state);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// The text of config.json that a change writes (the test write, the file and
// its last working copy take the one text), for configurations whose entries
// carry what the resolution records (a signer, or a program's hash).
void BM_ConfigFileText(benchmark::State& state) {
    Config config = ConfigWithRecords(static_cast<int>(state.range(0)));
    std::string text;
    std::wstring error;
    bench::AllocationCount allocations;
    for (auto _ : state) {
        // A text of its own, as each change makes.
        std::string().swap(text);
        if (!ConfigFileText(config, text, &error)) {
            state.SkipWithError("the configuration was refused");
            return;
        }
        benchmark::DoNotOptimize(text.data());
    }
    allocations.Report(state);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    PerItem(state, "us_per_entry", static_cast<int>(state.range(0)));
}

}  // namespace

BENCHMARK(BM_ApplyConfig)
    ->ArgNames({"entries", "networks"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1024, 0})
    ->Args({2048, 0})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Args({16384, 0})
    ->Args({0, kBlocklistNetworks})
    ->Args({4096, kBlocklistNetworks})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// 1,024 to 16,384 entries, doubling: each step should cost twice the one
// before (the per-entry figure stays flat).
BENCHMARK(BM_ApplyConfigInMemory)
    ->ArgNames({"entries", "networks"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1024, 0})
    ->Args({2048, 0})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Args({16384, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyConfigInMemoryCompacted)
    ->ArgNames({"entries", "networks"})
    ->Args({4096, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveRules)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_PruneOldVersions)
    ->ArgName("entries")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadSetConfig)->ArgName("entries")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigFileText)->ArgName("entries")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveLongExpansions)->ArgName("entries")->Arg(100)->Arg(4900)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
