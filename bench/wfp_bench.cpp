// The simulated filtering engine at the sizes a firewall reaches: adding a
// whole policy in one transaction, and classifying a connection against it.
// Both are reported per filter, so growth beyond linear shows as a rising
// per-filter figure between 1,000 and 10,000 filters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scratch_machine.h"
#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;

constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};

// A machine of its own for the whole run, removed at exit.
class Machine {
public:
    Machine() {
        EngineSession engine;
        AddSubLayer(engine, kSubLayer, L"bench", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT);
    }
private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

// Filters as a firewall's policy has them: one allowed program each, for a
// user, over TCP to a port.
std::vector<std::unique_ptr<FilterSpec>> Policy(int count) {
    std::vector<std::unique_ptr<FilterSpec>> specs;
    std::wstring alice = winsim::UserIdentity(L"alice").sid;
    for (int i = 0; i < count; ++i) {
        auto spec = std::make_unique<FilterSpec>();
        spec->name = L"Allow app " + std::to_wstring(i);
        spec->sublayer = kSubLayer;
        spec->flags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_INDEXED;
        spec->weight = 10;
        spec->permit = true;
        spec->conditions.App(L"C:\\Apps\\app" + std::to_wstring(i) + L".exe")
            .User(alice)
            .Protocol(6)
            .RemotePort(static_cast<UINT16>(1000 + i % 50000));
        specs.push_back(std::move(spec));
    }
    return specs;
}

void RemoveAll(HANDLE engine) {
    std::vector<std::shared_ptr<void>> keep;
    std::vector<FWPM_FILTER0> all = EnumerateFilters(engine, keep);
    FwpmTransactionBegin0(engine, 0);
    for (const FWPM_FILTER0& f : all) FwpmFilterDeleteById0(engine, f.filterId);
    FwpmTransactionCommit0(engine);
}

// The machine's filters replaced by a policy of `count`, in one transaction.
void ReplaceWithPolicy(HANDLE engine, int count) {
    RemoveAll(engine);
    std::vector<std::unique_ptr<FilterSpec>> specs = Policy(count);
    FwpmTransactionBegin0(engine, 0);
    for (auto& spec : specs) AddFilter(engine, *spec);
    FwpmTransactionCommit0(engine);
}

void BM_AddFiltersInOneTransaction(benchmark::State& state) {
    TheMachine();
    int count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<FilterSpec>> specs = Policy(count);
    EngineSession engine;
    for (auto _ : state) {
        FwpmTransactionBegin0(engine, 0);
        for (auto& spec : specs) AddFilter(engine, *spec);
        if (FwpmTransactionCommit0(engine) != ERROR_SUCCESS) state.SkipWithError("commit failed");
        state.PauseTiming();
        RemoveAll(engine);
        state.ResumeTiming();
    }
    state.counters["per_filter"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ClassifyAgainstFilters(benchmark::State& state) {
    TheMachine();
    int count = static_cast<int>(state.range(0));
    {
        EngineSession engine;
        RemoveAll(engine);
        std::vector<std::unique_ptr<FilterSpec>> specs = Policy(count);
        FilterSpec blockAll;
        blockAll.name = L"Block all";
        blockAll.sublayer = kSubLayer;
        blockAll.flags = FWPM_FILTER_FLAG_PERSISTENT;
        FwpmTransactionBegin0(engine, 0);
        for (auto& spec : specs) AddFilter(engine, *spec);
        AddFilter(engine, blockAll);
        FwpmTransactionCommit0(engine);
    }
    // A program that no filter allows: every filter is tried before block-all.
    winsim::wfp::Connection c;
    c.program = L"C:\\Apps\\unknown.exe";
    c.user = winsim::UserIdentity(L"alice");
    c.remoteAddress = L"203.0.113.5";
    c.remotePort = 443;
    winsim::wfp::Classify(c);  // builds the engine's index of the new policy once
    for (auto _ : state) {
        winsim::wfp::Verdict v = winsim::wfp::Classify(c);
        if (v.permitted) state.SkipWithError("the unknown program got through");
        benchmark::DoNotOptimize(v);
    }
    state.counters["per_filter"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One small change to a large policy: what a commit writes, and what a
// process that holds the state before it reads to catch up, should follow
// the change, not the policy.
void BM_CommitOneChange(benchmark::State& state) {
    TheMachine();
    EngineSession engine;
    ReplaceWithPolicy(engine, static_cast<int>(state.range(0)));
    FilterSpec one;
    one.name = L"Allow one more";
    one.sublayer = kSubLayer;
    one.flags = FWPM_FILTER_FLAG_PERSISTENT;
    const winsim::wfp::StoreWriteStats written = winsim::wfp::StoreWrites();
    for (auto _ : state) {
        UINT64 id = 0;
        if (AddFilter(engine, one, &id) != ERROR_SUCCESS || FwpmFilterDeleteById0(engine, id) != ERROR_SUCCESS)
            state.SkipWithError("commit failed");
    }
    const double commits = static_cast<double>(state.iterations()) * 2;
    state.counters["store_writes"] = static_cast<double>(winsim::wfp::StoreWrites().writes - written.writes) / commits;
    state.counters["store_bytes"] = static_cast<double>(winsim::wfp::StoreWrites().bytes - written.bytes) / commits;
}

// What a process that holds no copy of the committed state pays to read
// it all, as a firewall service's periodic check does: every filter in
// pages, a few filters by key and its sublayer. Each read starts after the
// process let go of what it read before.
void BM_ReadAllAsAnIdleProcess(benchmark::State& state) {
    TheMachine();
    int count = static_cast<int>(state.range(0));
    EngineSession engine;
    RemoveAll(engine);
    std::vector<std::unique_ptr<FilterSpec>> specs = Policy(count);
    std::vector<GUID> keys;
    FwpmTransactionBegin0(engine, 0);
    for (size_t i = 0; i < specs.size(); ++i) {
        specs[i]->key = GUID{static_cast<uint32_t>(i), 0x5245, 0x4144, {0x45, 0x52, 0, 0, 0, 0, 0, 1}};
        AddFilter(engine, *specs[i]);
        if (keys.size() < 8) keys.push_back(specs[i]->key);
    }
    FwpmTransactionCommit0(engine);
    winsim::wfp::ReleaseCommittedStateAfter(5);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        state.ResumeTiming();
        std::vector<std::shared_ptr<void>> keep;
        DWORD error = 0;
        // The firewall's own filters come with the policy's.
        if (EnumerateFilters(engine, keep, &error).size() < static_cast<size_t>(count) || error) {
            state.SkipWithError("the enumeration failed");
            break;
        }
        for (const GUID& key : keys) {
            FWPM_FILTER0* f = nullptr;
            if (FwpmFilterGetByKey0(engine, &key, &f) != ERROR_SUCCESS) state.SkipWithError("a filter is missing");
            FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        }
        FWPM_SUBLAYER0* sublayer = nullptr;
        if (FwpmSubLayerGetByKey0(engine, &kSubLayer, &sublayer) != ERROR_SUCCESS)
            state.SkipWithError("the sublayer is missing");
        FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));
    }
    winsim::wfp::ReleaseCommittedStateAfter(500);
    state.counters["per_filter"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What the first write after a pause pays: the process let go of the state
// while idle and reads the whole of it back (the snapshot) before a
// transaction can start, as a firewall service does on each user's click.
// The write comes once the heap the state took has been given back too.
void BM_FirstWriteAfterIdle(benchmark::State& state) {
    TheMachine();
    const int count = static_cast<int>(state.range(0));
    constexpr int after = 300;  // ms after the state was let go
    EngineSession engine;
    ReplaceWithPolicy(engine, count);
    winsim::wfp::ReleaseCommittedStateAfter(5);
    for (auto _ : state) {
        state.PauseTiming();
        for (int waited = 0; winsim::wfp::Engine::Current().HoldsWholeState() && waited < 2000; waited += 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (winsim::wfp::Engine::Current().HoldsWholeState()) {
            state.SkipWithError("the state was not let go");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        state.ResumeTiming();
        if (FwpmTransactionBegin0(engine, 0) != ERROR_SUCCESS) state.SkipWithError("the state cannot be read");
        FwpmTransactionAbort0(engine);
    }
    winsim::wfp::ReleaseCommittedStateAfter(500);
    state.counters["per_filter"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A firewall service allowing one program more: it deletes its whole policy
// and adds it again, one filter more, every filter under a key of its own,
// in one transaction. What the commit writes, and what a process that held
// the state before reads to catch up, should follow the one new filter,
// not the policy; the time is the transaction's, from its start to its
// commit.
void BM_ReplacePolicyWithOneMore(benchmark::State& state) {
    TheMachine();
    const int count = static_cast<int>(state.range(0));
    EngineSession engine;
    RemoveAll(engine);
    std::vector<std::unique_ptr<FilterSpec>> specs = Policy(count + 1000);
    std::vector<GUID> keys;
    auto replace = [&](int filters) {
        FwpmTransactionBegin0(engine, 0);
        for (const GUID& key : keys) FwpmFilterDeleteByKey0(engine, &key);
        keys.clear();
        for (int i = 0; i < filters; ++i) {
            CoCreateGuid(&specs[static_cast<size_t>(i)]->key);
            keys.push_back(specs[static_cast<size_t>(i)]->key);
            AddFilter(engine, *specs[static_cast<size_t>(i)]);
        }
        return FwpmTransactionCommit0(engine);
    };
    replace(count);
    // Another process's engine, holding the state as it stood.
    winsim::wfp::Engine other(winsim::MachineRoot());
    DWORD error = 0;
    if (!other.Committed(&error)) state.SkipWithError("the other process cannot read the state");
    const winsim::wfp::StoreWriteStats written = winsim::wfp::StoreWrites();
    double catchUp = 0;
    int filters = count;
    for (auto _ : state) {
        if (filters == count + 1000) {
            state.SkipWithError("out of programs");
            break;
        }
        if (replace(++filters) != ERROR_SUCCESS) state.SkipWithError("commit failed");
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<const winsim::wfp::Store> seen = other.Committed(&error);
        catchUp += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!seen || seen->filters.size() < static_cast<size_t>(filters)) state.SkipWithError("the other process fell behind");
        state.ResumeTiming();
    }
    const double commits = static_cast<double>(state.iterations());
    state.counters["store_bytes"] = static_cast<double>(winsim::wfp::StoreWrites().bytes - written.bytes) / commits;
    state.counters["catch_up_ms"] = catchUp / commits;
}

BENCHMARK(BM_AddFiltersInOneTransaction)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyAgainstFilters)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitOneChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAllAsAnIdleProcess)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstWriteAfterIdle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplacePolicyWithOneMore)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
