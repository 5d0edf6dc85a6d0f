// Settings files of every size a file may have: reading a 5 MB export, and
// the merge and preview the import dialog runs on the UI thread whenever the
// configuration changes, for a file and a configuration of n programs and n
// rules each, half of them shared.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/config.h"
#include "shared/text.h"
#include "ui/dialogs/settings_file.h"

namespace {

// n programs and n rules; `offset` shifts the numbering, so two
// configurations share what their ranges share.
Config Numbered(int n, int offset) {
    Config c;
    for (int i = 0; i < n; ++i) {
        const int k = i + offset;
        AppEntry a;
        a.path = L"%ProgramFiles%\\Vendor " + std::to_wstring(k) + L"\\App\\program-" + std::to_wstring(k) + L".exe";
        a.action = k % 7 != 0;
        c.apps.push_back(a);
        Rule r;
        r.name = L"Rule " + std::to_wstring(k);
        r.protocol = 6;
        r.remote_ports = std::to_wstring(1000 + k % 60000);
        r.remote = L"203.0.113." + std::to_wstring(k % 250);
        r.app = a.path;
        c.rules.push_back(r);
    }
    return c;
}

void BM_Merge(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Config current = Numbered(n, 0);
    const Config file = Numbered(n, n / 2);
    for (auto _ : state) {
        MergeCounts counts;
        Config merged = MergeImportedConfig(current, file, counts);
        benchmark::DoNotOptimize(merged);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_Merge)->Arg(500)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// A file whose rules all carry one name the configuration has too: each
// copy needs a name of its own.
void BM_MergeOneName(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Config current;
    current.rules.clear();
    Rule dns;
    dns.name = L"DNS";
    dns.protocol = 17;
    dns.remote_ports = L"53";
    current.rules.push_back(dns);
    Config file;
    file.rules.clear();
    for (int i = 0; i < n; ++i) {
        Rule r = dns;
        r.remote_ports = std::to_wstring(1000 + i);
        file.rules.push_back(r);
    }
    for (auto _ : state) {
        MergeCounts counts;
        Config merged = MergeImportedConfig(current, file, counts);
        benchmark::DoNotOptimize(merged);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_MergeOneName)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_Preview(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Config current = Numbered(n, 0);
    const Config file = Numbered(n, n / 2);
    for (auto _ : state) {
        ImportPreview preview = BuildImportPreview(current, file);
        benchmark::DoNotOptimize(preview);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_Preview)->Arg(500)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// The largest export the import accepts, read and cleaned.
void BM_ReadFiveMegabytes(benchmark::State& state) {
    Config config;
    int n = 0;
    std::string text;
    for (;;) {
        Config more = Numbered(n + 1000, 0);
        std::string next = MakeExportText(more, L"C:\\Users\\Anna", 1);
        if (next.size() > kMaxImportFileSize) break;
        text = std::move(next);
        n += 1000;
    }
    state.counters["apps"] = n;
    for (auto _ : state) {
        ImportedFile file;
        std::wstring error;
        if (!ReadImportedSettings(text, L"C:\\Users\\Bo", 1, file, error)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadFiveMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
