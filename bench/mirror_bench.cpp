// The user interface's picture of the service: a "status" reply and a
// "get_log" reply of 2,000 entries (the most the service sends) read into
// the view. The text's parse runs on the pipe client's request thread, the
// read into the view on the UI thread; each is measured alone, in time and
// heap allocations per reply. The log is read both into an empty log (the
// first reply after a start) and over a full one (every later reply, whose
// records' room is reused). The stand-in's text conversion allocates where
// Windows' does not; its share is measured on its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "platform/win.h"
#include "shared/events.h"
#include "shared/json.h"
#include "ui/app/logs.h"
#include "ui/app/service_view.h"
#include "ui/app/status.h"

namespace {

// A status as a service with two blocklists, an available update and a
// changed program answers it.
const std::string& StatusText() {
    static const std::string text =
        R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":214,"boot_filter":true,)"
        R"("last_error":"","blocklists":[{"id":"drop","entries":1342,"updated":133512345678901234,)"
        R"("source":"C:\\ProgramData\\Brackmoor\\blocklists\\drop.txt","error":""},)"
        R"({"id":"own","entries":12,"updated":133512345600000000,"source":"settings","error":""}],)"
        R"("blocklists_busy":false,"update":{"state":"available","auto":true,"channel":"stable",)"
        R"("last_check":133512340000000000,"latest":{"version":"1.3.0","build":1300,"date":"2025-03-01",)"
        R"("size":7340032,"notes_sk":"Opravy chyb a rychlejsie pravidla.","notes_en":"Bug fixes and faster rules."},)"
        R"("last_install":{"version":"1.2.2","result":"ok","detail":"","time":133400000000000000}},)"
        R"("fallback":"","fallback_cause":"","warnings":["The rule \"Printer\" names a program that does not exist."],)"
        R"("changed_apps":["C:\\Program Files\\Fabrikam\\Sync\\sync.exe"],"net_events":48211,"net_drops":1290,)"
        R"("modules_running":1})";
    return text;
}

// 2,000 blocked connections as the service writes them: a few dozen
// programs, addresses of both families, some by rule or by service.
const std::string& LogText() {
    static const std::string text = [] {
        Json events = Json::MakeArray();
        for (int i = 0; i < 2000; ++i) {
            BlockedEvent e;
            e.time = 133512345678901234 + static_cast<int64_t>(i) * 10000000;
            e.app = L"C:\\Program Files\\Vendor " + std::to_wstring(i % 40) + L"\\Application\\program" +
                    std::to_wstring(i % 40) + L".exe";
            e.direction = i % 7 == 0 ? 1 : 0;
            e.protocol = i % 5 == 0 ? 17 : 6;
            e.local_addr = i % 3 == 0 ? L"fe80::1c2d:3e4f:5a6b:7c8d" : L"192.168.1.23";
            e.remote_addr = i % 3 == 0 ? L"2001:db8:85a3::8a2e:370:" + std::to_wstring(i % 9999)
                                       : L"203.0.113." + std::to_wstring(i % 250);
            e.local_port = 49152 + i % 10000;
            e.remote_port = i % 5 == 0 ? 53 : 443;
            e.reason = i % 11 == 0 ? L"rule" : L"default";
            if (i % 11 == 0) e.rule = L"Block telemetry";
            if (i % 13 == 0) e.service = L"DiagTrack";
            e.count = 1 + i % 4;
            events.PushBack(BlockedEventToJson(e));
        }
        Json reply = Json::MakeObject();
        reply["ok"] = Json(true);
        reply["events"] = std::move(events);
        return reply.Dump();
    }();
    return text;
}

Json Parsed(const std::string& text) {
    Json j;
    if (!Json::Parse(text, j)) std::abort();
    return j;
}

void BM_StatusParse(benchmark::State& state) {
    const std::string& text = StatusText();
    bench::AllocationCount allocations;
    for (auto _ : state) {
        Json j;
        benchmark::DoNotOptimize(Json::Parse(text, j));
    }
    allocations.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StatusParse);

void BM_StatusIntoView(benchmark::State& state) {
    const Json reply = Parsed(StatusText());
    ServiceView view;
    bench::AllocationCount allocations;
    for (auto _ : state) {
        view.status = StatusFromJson(reply);
        view.statusKnown = true;
        benchmark::ClobberMemory();
    }
    allocations.Report(state);
}
BENCHMARK(BM_StatusIntoView);

void BM_LogParse(benchmark::State& state) {
    const std::string& text = LogText();
    bench::AllocationCount allocations;
    for (auto _ : state) {
        Json j;
        benchmark::DoNotOptimize(Json::Parse(text, j));
    }
    allocations.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LogParse)->Unit(benchmark::kMicrosecond);

// The first reply: the log starts empty.
void BM_LogIntoEmptyView(benchmark::State& state) {
    const Json reply = Parsed(LogText());
    uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ServiceView view;
        const uint64_t before = bench::HeapAllocations();
        state.ResumeTiming();
        ReadLogReply(reply, view.log);
        benchmark::ClobberMemory();
        allocs += bench::HeapAllocations() - before;
        state.PauseTiming();
        view = ServiceView();
        state.ResumeTiming();
    }
    state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["entries"] = 2000;
}
BENCHMARK(BM_LogIntoEmptyView)->Unit(benchmark::kMicrosecond);

// Every later reply: the log already holds 2,000 records.
void BM_LogIntoFullView(benchmark::State& state) {
    const Json reply = Parsed(LogText());
    ServiceView view;
    ReadLogReply(reply, view.log);
    bench::AllocationCount allocations;
    for (auto _ : state) {
        ReadLogReply(reply, view.log);
        benchmark::ClobberMemory();
    }
    allocations.Report(state);
    state.counters["entries"] = static_cast<double>(view.log.size());
}
BENCHMARK(BM_LogIntoFullView)->Unit(benchmark::kMicrosecond);

// The text conversions alone that reading the log over a full one makes, into
// room that is already there: on Windows MultiByteToWideChar allocates
// nothing, the stand-in for it does, so this is the stand-in's share of the
// allocations above.
void BM_LogTextConversions(benchmark::State& state) {
    const Json reply = Parsed(LogText());
    const Json& events = reply.Get("events");
    std::vector<wchar_t> room(4096);
    bench::AllocationCount allocations;
    for (auto _ : state) {
        for (size_t i = 0; i < events.Size(); ++i) {
            const Json& e = events.At(i);
            for (size_t m = 0; m < e.Size(); ++m) {
                const Json& v = e.values[m];
                if (v.kind != Json::String || v.stringValue.size() == 0) continue;
                benchmark::DoNotOptimize(MultiByteToWideChar(CP_UTF8, 0, v.stringValue.data(),
                                                             static_cast<int>(v.stringValue.size()), room.data(),
                                                             static_cast<int>(room.size())));
            }
        }
    }
    allocations.Report(state);
}
BENCHMARK(BM_LogTextConversions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
