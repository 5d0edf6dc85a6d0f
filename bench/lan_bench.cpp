// Datagrams per second through the LAN transport's receive checks (length,
// magic, group, decryption, JSON, clock, duplicate filter) with an empty
// duplicate filter and with one full at 20,000 keys. The filter's aged keys
// are found through a time index, so a full filter should cost little more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/lan-messages/net.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"

namespace {

char g_folder[] = "/tmp/bm-lan-bench-XXXXXX";

void RemoveMachine() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

lan::ChatGroup& Group() {
    static lan::ChatGroup group = [] {
        if (!mkdtemp(g_folder)) std::abort();
        std::atexit(RemoveMachine);
        std::string error;
        if (!winsim::CreateMachine(g_folder, &error)) std::abort();
        winsim::SetMachineRoot(g_folder);
        winsim::FreezeClock(true);
        lan::ChatGroup g;
        lan::GroupFromCode(L"bench", lan::CodeFromSecret(lan::Bytes(lan::kSecretBytes, 9)), g);
        return g;
    }();
    return group;
}

// `count` sealed messages with distinct ids, numbered from `first`.
std::vector<std::string> Datagrams(uint64_t first, size_t count) {
    std::vector<std::string> out;
    int64_t now = lan::NowUnixMs();
    for (size_t i = 0; i < count; ++i) {
        char id[17];
        snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(first + i));
        Json v = Json::MakeObject();
        v["t"] = Json("msg");
        v["id"] = Json(id);
        v["from"] = Json("00000000000000aa");
        v["name"] = Json("Bench");
        v["ts"] = Json(now);
        v["text"] = Json("a short message of a usual length, with a few words in it");
        std::string d;
        if (!lan::SealPacket(Group(), v, d)) std::abort();
        out.push_back(std::move(d));
    }
    return out;
}

void Open(lan::ChatNet& net) {
    net.UseCaptureForTesting([](const std::string&, std::wstring&) { return true; });
    std::wstring error;
    net.Open([](const lan::Incoming& in) { benchmark::DoNotOptimize(in.id.size()); }, error);
    net.SetGroups({Group()});
}

void Feed(lan::ChatNet& net, const std::string& d) {
    SOCKADDR_IN from{};
    net.OnDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(), from);
}

constexpr size_t kBatch = 1000;

void BM_ReceiveEmptyFilter(benchmark::State& state) {
    std::vector<std::string> batch = Datagrams(1, kBatch);
    lan::ChatNet net;
    Open(net);
    size_t at = 0;
    for (auto _ : state) {
        if (at == kBatch) {
            // Back to an empty filter, outside the measurement.
            state.PauseTiming();
            net.Close();
            Open(net);
            at = 0;
            state.ResumeTiming();
        }
        Feed(net, batch[at++]);
    }
    if (net.Count(lan::ChatNet::kAccepted) == 0) state.SkipWithError("nothing accepted");
    state.SetItemsProcessed(state.iterations());
}

void BM_ReceiveFullFilter(benchmark::State& state) {
    lan::ChatNet net;
    Open(net);
    for (const std::string& d : Datagrams(1000000, lan::kDuplicateKeys + 1)) Feed(net, d);
    if (net.FilterSizeForTesting() <= lan::kDuplicateKeys) state.SkipWithError("filter not full");
    std::vector<std::string> batch = Datagrams(1, kBatch);
    size_t at = 0;
    for (auto _ : state) {
        Feed(net, batch[at]);
        at = (at + 1) % kBatch;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReceiveEmptyFilter);
BENCHMARK(BM_ReceiveFullFilter);

}  // namespace

BENCHMARK_MAIN();
