// Blocked connections through RecordBlockedEvent: the merge search, the ring,
// the rate-limited activity.log line and publishing to one event stream whose
// queue, like the pipe's, keeps the newest 1000 texts. Reported as events a
// second for a flood of distinct connections (every one a new record), of one
// repeated connection (every one merged) and of a mix; then the memory the
// record holds after a million events, counted by what is kept and as the
// process's resident size.
//
// Then the whole intake as the service runs it (BM_Intake...): WFP's net-event
// callback with the event as the engine hands it (a drop by the service's
// default block, the program as a device path, addresses as numbers), the
// filter's lookup, the record, activity.log, the follow thread's queue and
// the "blocked" event published to the service pipe's event stream, which a
// client in another process, as the user interface, subscribes to and reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/child_server.h"
#include "platform/testing/scratch_machine.h"
#include "platform/win.h"
#include "service/engine/activity.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/netevents.h"
#include "service/engine/wfp.h"
#include "service/host/ui_pipe.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

constexpr size_t kSubscriberQueueLimit = 1000;

std::mutex g_queueLock;
std::deque<std::string> g_queue;

void NoFollow(const std::wstring&) {}

// The record alone: no follow thread, one stream's queue kept here.
void RecordAlone() {
    ActivityFollowQueue = NoFollow;
    Hooks().PublishEvent = [](const std::string& text) {
        std::lock_guard<std::mutex> lock(g_queueLock);
        if (g_queue.size() >= kSubscriberQueueLimit) g_queue.pop_front();
        g_queue.push_back(text);
    };
}

struct Machine {
    Machine() {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        RecordAlone();
    }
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
BENCHMARK(BM_RecordBlockedEvent)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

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

// ---- the whole intake ----------------------------------------------------

constexpr UINT64 kDefaultBlockFilter = 0x4242;

// The service's side: its pipe server with the stream, the real follow
// queue and publishing, and an own block-all filter in the filter map.
class Service {
public:
    Service() {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                             &security_, nullptr);
        StartUiPipeServer(security_);
        WfpEngine& engine = TheWfpEngine();
        std::lock_guard<std::mutex> lock(engine.StatsLock);
        engine.filters[kDefaultBlockFilter] = FilterInfo{0, kFilterKindDefault, L""};
    }
    ~Service() {
        StopUiPipeServer();
        LocalFree(security_);
    }
    void Use() {
        ActivityFollowQueue = QueueFollowPath;
        Hooks().PublishEvent = PublishEvent;
    }

private:
    PSECURITY_DESCRIPTOR security_ = nullptr;
};

std::unique_ptr<Service>& ServiceSlot() {
    static std::unique_ptr<Service> service;
    return service;
}

// The user interface's stream, in another process: subscribes once the pipe
// is there and reads every event it gets.
winsim::ChildServer* g_stream = nullptr;

std::string Subscribe() {
    for (int tries = 0; tries < 30000; ++tries) {
        HANDLE pipe = CreateFileW(kUiPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            Sleep(1);
            continue;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        const char request[] = "{\"cmd\":\"subscribe\"}";
        DWORD done = 0;
        if (!WriteFile(pipe, request, sizeof request - 1, &done, nullptr)) return "";
        std::thread([pipe] {
            std::string message;
            while (ReadPipeMessage(pipe, message)) {
            }
        }).detach();
        return "subscribed";
    }
    return "";
}

Service& TheService() {
    if (!ServiceSlot()) {
        ServiceSlot() = std::make_unique<Service>();
        if (g_stream->Line() != "subscribed") std::fprintf(stderr, "the stream did not subscribe\n");
        while (UiPipeSubscriberCount() == 0) Sleep(1);
    }
    ServiceSlot()->Use();
    return *ServiceSlot();
}

// One drop as WFP hands it: the program's device path in UTF-16, addresses
// and ports as numbers.
struct Drop {
    FWPM_NET_EVENT5 event{};
    FWPM_NET_EVENT_CLASSIFY_DROP2 drop{};
    std::vector<uint8_t> appId;

    Drop() {
        const std::wstring device = L"\\device\\harddiskvolume1\\program files\\example browser\\application\\browser.exe";
        for (wchar_t c : device) {
            appId.push_back(static_cast<uint8_t>(c));
            appId.push_back(static_cast<uint8_t>(c >> 8));
        }
        appId.push_back(0);
        appId.push_back(0);
        event.type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
        drop.filterId = kDefaultBlockFilter;
        event.classifyDrop = &drop;
        FWPM_NET_EVENT_HEADER3& h = event.header;
        h.flags = FWPM_NET_EVENT_FLAG_APP_ID_SET | FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET |
                  FWPM_NET_EVENT_FLAG_IP_VERSION_SET | FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET |
                  FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET |
                  FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET;
        h.appId.data = appId.data();
        h.appId.size = static_cast<UINT32>(appId.size());
        h.ipProtocol = 6;
        h.ipVersion = FWP_IP_VERSION_V4;
        h.localAddrV4 = 0xC0A80114;   // 192.168.1.20
        h.remoteAddrV4 = 0xCB00712D;  // 203.0.113.45
        h.localPort = 50000;
    }
    // Connection i: a port of its own (and another address every 60,000).
    const FWPM_NET_EVENT5& Connection(int64_t i) {
        const uint64_t time = static_cast<uint64_t>(kStart + i * kStep);
        event.header.timeStamp = FILETIME{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
        event.header.remotePort = static_cast<UINT16>(1 + i % 60000);
        event.header.remoteAddrV4 = 0xCB007100 + static_cast<UINT32>((i / 60000) % 250);
        event.header.localPort = static_cast<UINT16>(50000 + i % 10000);
        return event;
    }
};

void BM_IntakeOfDistinctConnections(benchmark::State& state) {
    TheService();
    ClearRecentEvents();
    Drop drop;
    int64_t i = 0;
    for (auto _ : state) OnNetEvent5(nullptr, &drop.Connection(i++));
    state.SetItemsProcessed(state.iterations());
    std::lock_guard<std::mutex> lock(LogLock());
    if (RecentEvents().size() != std::min<size_t>(static_cast<size_t>(i), kRecentEventsLimit))
        state.SkipWithError("events were merged");
    RecordAlone();
}
BENCHMARK(BM_IntakeOfDistinctConnections)->MinTime(2)->UseRealTime();

// A million distinct connections through the intake, then what the record,
// the stream's queue and the process hold.
void BM_IntakeMemoryAfterAMillionConnections(benchmark::State& state) {
    TheService();
    for (auto _ : state) {
        ClearRecentEvents();
        Drop drop;
        const long before = ResidentKiB();
        for (int64_t i = 0; i < 1000000; ++i) OnNetEvent5(nullptr, &drop.Connection(i));
        {
            std::lock_guard<std::mutex> lock(LogLock());
            state.counters["ring_entries"] = static_cast<double>(RecentEvents().size());
        }
        state.counters["stream_queued"] = static_cast<double>(UiPipeQueuedEvents());
        state.counters["rss_growth_KiB"] = static_cast<double>(ResidentKiB() - before);
        state.counters["rss_KiB"] = static_cast<double>(ResidentKiB());
    }
    state.counters["events_per_second"] =
        benchmark::Counter(1000000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    RecordAlone();
}
BENCHMARK(BM_IntakeMemoryAfterAMillionConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    winsim::ScratchMachine machine;
    // The simulated clock re-reads a clock file younger than 2 s on every
    // read; let it settle so the figures show the record, not a new machine.
    GetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Forked before this process starts a thread; it waits for the pipe.
    winsim::ChildServer stream(Subscribe, [] {});
    g_stream = &stream;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stream.Release();
    ServiceSlot().reset();
    return 0;
}
