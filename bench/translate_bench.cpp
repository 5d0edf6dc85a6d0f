// Cost of looking a text up in the current language, so pages can translate
// every text on every frame: a cached key, a miss, English, and beside them
// the same map searched the naive way (a std::wstring made per lookup).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "ui/foundation/lang.h"

namespace {

void InSlovak() {
    CurrentLanguage = FindLanguage(L"sk");
    TranslationMap();  // built once, before timing
}

void BM_TranslateCachedKey(benchmark::State& state) {
    InSlovak();
    const wchar_t* keys[] = {L"Today", L"Network drives and file sharing (SMB)", L"only on behalf of the signed-in user",
                             L"Allows"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Translate(keys[i++ & 3]));
    CurrentLanguage = 0;
}
BENCHMARK(BM_TranslateCachedKey);

void BM_TranslateMiss(benchmark::State& state) {
    InSlovak();
    for (auto _ : state) benchmark::DoNotOptimize(Translate(L"A text no table holds, shown in English"));
    CurrentLanguage = 0;
}
BENCHMARK(BM_TranslateMiss);

void BM_TranslateEnglish(benchmark::State& state) {
    CurrentLanguage = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Translate(L"Network drives and file sharing (SMB)"));
}
BENCHMARK(BM_TranslateEnglish);

void BM_TranslatePluralCachedKey(benchmark::State& state) {
    InSlovak();
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(TranslatePlural(n++ % 30, L"%d rule", L"%d rules"));
    CurrentLanguage = 0;
}
BENCHMARK(BM_TranslatePluralCachedKey);

// The same search with a key string built for every lookup, as a map keyed by
// std::wstring without heterogeneous lookup would do it.
void BM_NaiveWstringLookup(benchmark::State& state) {
    InSlovak();
    std::unordered_map<std::wstring, const wchar_t*> naive(TranslationMap().begin(), TranslationMap().end());
    const wchar_t* keys[] = {L"Today", L"Network drives and file sharing (SMB)", L"only on behalf of the signed-in user",
                             L"Allows"};
    size_t i = 0;
    for (auto _ : state) {
        auto it = naive.find(std::wstring(keys[i++ & 3]));
        benchmark::DoNotOptimize(it);
    }
    CurrentLanguage = 0;
}
BENCHMARK(BM_NaiveWstringLookup);

}  // namespace

BENCHMARK_MAIN();
