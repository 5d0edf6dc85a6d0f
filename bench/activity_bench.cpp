// Blocked connections through RecordBlockedEvent: the merge search, the ring,
// the rate-limited activity.log line and publishing to one event stream whose
// queue, like the pipe's, keeps the newest 1000 texts. Reported as events a
// second for a flood of distinct connections (every one a new record), of one
// repeated connection (every one merged) and of a mix; then the memory the
// record holds after a million events, counted by what is kept and as the
// process's resident size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/scratch_machine.h"
#include "platform/machine/machine.h"
#include "platform/win.h"
#include "service/engine/activity.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "shared/paths.h"

namespace {

constexpr size_t kSubscriberQueueLimit = 1000;

std::mutex g_queueLock;
std::deque<std::string> g_queue;

void NoFollow(const std::wstring&) {}

class Machine {
public:
    Machine() {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        // The simulated clock re-reads a clock file younger than 2 s on every
        // read; let it settle so the figures show the record, not a new machine.
        GetTickCount64();
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ActivityFollowQueue = NoFollow;
        Hooks().PublishEvent = [](const std::string& text) {
            std::lock_guard<std::mutex> lock(g_queueLock);
            if (g_queue.size() >= kSubscriberQueueLimit) g_queue.pop_front();
            g_queue.push_back(text);
        };
    }
private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

void Reset() {
    ClearRecentEvents();
    std::lock_guard<std::mutex> lock(g_queueLock);
    g_queue.clear();
}

BlockedEvent Event(int64_t time, int port) {
    BlockedEvent e;
    e.time = time;
    e.app = L"C:\\Program Files\\Example Browser\\Application\\browser.exe";
    e.direction = 0;
    e.protocol = 6;
    e.local_addr = L"192.168.1.20";
    e.remote_addr = L"203.0.113.45";
    e.local_port = 50000 + port % 10000;
    e.remote_port = port;
    e.reason = L"default";
    e.count = 1;
    return e;
}

constexpr int64_t kStart = 133800000000000000;  // a FILETIME of 2025
constexpr int64_t kStep = 10000;                 // 1 ms between events

// How the remote port of event i is chosen: every event a new connection, the
// same one each time, or one of 32 (merges found a few entries back).
int PortOf(int mix, int64_t i) {
    switch (mix) {
        case 0: return static_cast<int>(1 + i % 60000);
        case 1: return 443;
        default: return static_cast<int>(1 + i % 32);
    }
}

void BM_RecordBlockedEvent(benchmark::State& state) {
    TheMachine();
    Reset();
    const int mix = static_cast<int>(state.range(0));
    int64_t i = 0;
    for (auto _ : state) {
        RecordBlockedEvent(Event(kStart + i * kStep, PortOf(mix, i)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(mix == 0 ? "distinct" : mix == 1 ? "repeated" : "32 connections");
}
BENCHMARK(BM_RecordBlockedEvent)->Arg(0)->Arg(1)->Arg(2);

size_t Held(const std::wstring& s) { return s.capacity() > 7 ? (s.capacity() + 1) * sizeof(wchar_t) : 0; }

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

// A million distinct events, then what the record and the stream hold.
void BM_MemoryAfterAMillionEvents(benchmark::State& state) {
    TheMachine();
    for (auto _ : state) {
        Reset();
        const long before = ResidentKiB();
        for (int64_t i = 0; i < 1000000; ++i) RecordBlockedEvent(Event(kStart + i * kStep, PortOf(0, i)));
        size_t ring = 0, entries = 0, queue = 0, texts = 0;
        {
            std::lock_guard<std::mutex> lock(LogLock());
            for (const BlockedEvent& e : RecentEvents()) {
                ring += sizeof(BlockedEvent) + Held(e.app) + Held(e.local_addr) + Held(e.remote_addr) +
                        Held(e.reason) + Held(e.rule) + Held(e.package_sid) + Held(e.service);
            }
            entries = RecentEvents().size();
        }
        {
            std::lock_guard<std::mutex> lock(g_queueLock);
            for (const std::string& t : g_queue) queue += sizeof(std::string) + t.capacity() + 1;
            texts = g_queue.size();
        }
        state.counters["ring_entries"] = static_cast<double>(entries);
        state.counters["ring_KiB"] = static_cast<double>(ring) / 1024.0;
        state.counters["queue_texts"] = static_cast<double>(texts);
        state.counters["queue_KiB"] = static_cast<double>(queue) / 1024.0;
        state.counters["rss_growth_KiB"] = static_cast<double>(ResidentKiB() - before);
        state.counters["rss_KiB"] = static_cast<double>(ResidentKiB());
    }
}
BENCHMARK(BM_MemoryAfterAMillionEvents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
