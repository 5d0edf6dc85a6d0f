// Parse and dump throughput of Json beside RapidJSON (DOM) and nlohmann/json
// on the same texts: a large configuration as the service stores it, a
// document of many small strings and numbers as pipe traffic carries them,
// and one pipe reply on its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "shared/json.h"

// Every allocation through operator new is counted, with its bytes, so that
// each benchmark can report how many one parse or dump makes and how much
// memory it asks for; the library's operator delete frees with free(), as its
// own operator new allocates with malloc(). RapidJSON's documents count
// theirs through the allocator they are given.
namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_bytes{0};
// Called through a pointer, so that the compiler does not pair this
// operator new with malloc and the library's operator delete with free.
void* (*volatile g_malloc)(size_t) = std::malloc;
}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = g_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

namespace {

// The heap's base allocator for RapidJSON's pool and stack, counted as
// operator new is.
struct CountingAllocator {
    [[maybe_unused]] static constexpr bool kNeedFree = true;
    void* Malloc(size_t size) {
        if (!size) return nullptr;
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
        return std::malloc(size);
    }
    void* Realloc(void* block, size_t, size_t size) {
        if (!size) {
            std::free(block);
            return nullptr;
        }
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
        return std::realloc(block, size);
    }
    static void Free(void* block) { std::free(block); }
};
using RapidDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

struct Counts {
    uint64_t allocations = g_allocations.load(std::memory_order_relaxed);
    uint64_t bytes = g_bytes.load(std::memory_order_relaxed);
};

// Allocations and their bytes per iteration of the loop that began at `before`.
void CountAllocations(benchmark::State& state, const Counts& before) {
    if (state.iterations() == 0) return;
    const Counts now;
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(now.allocations - before.allocations) / n;
    state.counters["heap_bytes"] = static_cast<double>(now.bytes - before.bytes) / n;
}

constexpr int64_t kFileTime2024 = 133500000000000000;

std::string Hex64(uint64_t seed) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (char& c : out) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        c = kHex[(seed >> 59) & 15];
    }
    return out;
}

// Thousands of application entries and rules, shaped like config.json.
std::string ConfigText() {
    static const char* kPublishers[] = {"Microsoft Corporation", "Mozilla Corporation", "Google LLC",
                                        "Valve Corp.", "Zoom Video Communications, Inc.", ""};
    Json config = Json::MakeObject();
    config["enabled"] = true;
    config["allow_loopback"] = true;
    config["boot_time_filter"] = true;
    config["notifications"] = true;
    config["notify_system"] = false;
    config["log_allowed"] = false;
    config["log_allowed_apps"] = Json::MakeArray();
    config["blocklists"].PushBack(Json("drop"));
    config["blocklists_auto_update"] = true;
    config["custom_blocklist"] = "203.0.113.0/24, 198.51.100.7";
    config["updates_auto_check"] = true;
    config["presets_version"] = 9;
    Json& apps = config["apps"] = Json::MakeArray();
    for (int i = 0; i < 4000; ++i) {
        Json app = Json::MakeObject();
        char path[160];
        std::snprintf(path, sizeof path, "%%ProgramFiles%%\\Vendor %d\\Product %d\\bin\\program%d.exe", i % 97, i,
                      i);
        if (i % 10 == 3)
            app["path"] = ("service:svc" + std::to_string(i)).c_str();
        else
            app["path"] = path;
        app["action"] = i % 7 == 0 ? "block" : "allow";
        app["inbound"] = i % 5 == 0;
        app["added"] = Json(kFileTime2024 + int64_t{i} * 10000000);
        app["signer"] = kPublishers[i % 6];
        app["product"] = ("Product " + std::to_string(i)).c_str();
        app["expires"] = Json(i % 11 == 0 ? kFileTime2024 + 36000000000 : int64_t{0});
        app["until_reboot"] = false;
        app["trust_updates"] = true;
        Json& sha = app["sha256"] = Json::MakeArray();
        for (int k = 0; k <= i % 3; ++k) sha.PushBack(Json(Hex64(static_cast<uint64_t>(i * 4 + k)).c_str()));
        apps.PushBack(std::move(app));
    }
    Json& rules = config["rules"] = Json::MakeArray();
    for (int i = 0; i < 3000; ++i) {
        Json rule = Json::MakeObject();
        rule["name"] = ("Rule " + std::to_string(i + 1)).c_str();
        rule["enabled"] = i % 4 != 0;
        rule["action"] = i % 6 == 0 ? "block" : "allow";
        rule["direction"] = i % 3 == 0 ? "both" : i % 3 == 1 ? "in" : "out";
        rule["protocol"] = i % 2 ? 6 : 17;
        rule["remote"] = i % 5 == 0 ? "$dns" : ("10." + std::to_string(i % 256) + ".0.0/16, fe80::/10").c_str();
        rule["remote_ports"] = i % 2 ? "80,443,8000-8100" : "53";
        rule["local_ports"] = "";
        rule["app"] = i % 3 ? "" : "C:\\Windows\\System32\\svchost.exe";
        rule["user"] = i % 8 ? "" : "S-1-5-21-1004336348-1177238915-682003330-512";
        rules.PushBack(std::move(rule));
    }
    Json& modules = config["modules"] = Json::MakeArray();
    Json module = Json::MakeObject();
    module["id"] = "lan-messages";
    module["enabled"] = true;
    module["version"] = "1.4.0";
    module["grant"] = "net:udp:in:47800;pipe";
    module["approved"] = Json(kFileTime2024);
    modules.PushBack(std::move(module));
    return config.Dump(true);
}

// Many short strings and small numbers, integers and fractions mixed.
std::string SmallValuesText() {
    static const char* kWords[] = {"ok", "tcp", "udp", "in", "out", "allow", "block", "svchost.exe", "", "\\"};
    Json doc = Json::MakeArray();
    for (int i = 0; i < 60000; ++i) {
        Json row = Json::MakeArray();
        row.PushBack(Json(kWords[i % 10]));
        row.PushBack(Json(i));
        row.PushBack(Json(kWords[(i * 7) % 10]));
        Json fraction;
        fraction.kind = Json::Number;
        fraction.doubleValue = i / 8.0 + 0.125;
        row.PushBack(fraction);
        row.PushBack(Json(-i * 31));
        doc.PushBack(std::move(row));
    }
    return doc.Dump(false);
}

// One reply as the service pipe carries it: a status of a few dozen members.
std::string PipeReplyText() {
    Json reply = Json::MakeObject();
    reply["ok"] = true;
    reply["enabled"] = true;
    reply["version"] = "1.4.0";
    reply["config_path"] = "C:\\ProgramData\\Brackmoor\\config.json";
    reply["filters"] = 8231;
    reply["apps"] = 4000;
    reply["rules"] = 3000;
    reply["last_apply"] = Json(kFileTime2024);
    reply["last_error"] = "";
    Json& pending = reply["pending"] = Json::MakeArray();
    for (int i = 0; i < 3; ++i) {
        Json app = Json::MakeObject();
        app["path"] = ("C:\\Users\\ann\\AppData\\Local\\Tool " + std::to_string(i) + "\\tool.exe").c_str();
        app["dir"] = i % 2 ? "in" : "out";
        app["remote"] = "203.0.113.7";
        app["port"] = 443;
        app["time"] = Json(kFileTime2024 + i);
        pending.PushBack(std::move(app));
    }
    return reply.Dump(false);
}

const std::string& Text(int which) {
    static const std::string config = ConfigText();
    static const std::string small = SmallValuesText();
    static const std::string message = PipeReplyText();
    return which == 0 ? config : which == 1 ? small : message;
}

const char* Name(int which) { return which == 0 ? "config" : which == 1 ? "small values" : "pipe reply"; }

void Label(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_Parse_Json(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    const Counts before;
    for (auto _ : state) {
        Json value;
        if (!Json::Parse(text, value)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    CountAllocations(state, before);
    Label(state, text);
}

void BM_Parse_RapidJson(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    const Counts before;
    for (auto _ : state) {
        RapidDocument doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    CountAllocations(state, before);
    Label(state, text);
}

void BM_Parse_Nlohmann(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    const Counts before;
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    CountAllocations(state, before);
    Label(state, text);
}

void BM_Dump_Json(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    Json value;
    Json::Parse(text, value);
    size_t bytes = 0;
    const Counts before;
    for (auto _ : state) {
        std::string out = value.Dump(false);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_DumpPretty_Json(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    Json value;
    Json::Parse(text, value);
    size_t bytes = 0;
    const Counts before;
    for (auto _ : state) {
        std::string out = value.Dump(true);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_Dump_RapidJson(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    RapidDocument doc;
    doc.Parse(text.data(), text.size());
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        bytes += buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_Dump_Nlohmann(benchmark::State& state) {
    const std::string& text = Text(static_cast<int>(state.range(0)));
    nlohmann::json doc = nlohmann::json::parse(text);
    size_t bytes = 0;
    const Counts before;
    for (auto _ : state) {
        std::string out = doc.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(Name(static_cast<int>(state.range(0))));
}

// Member names chosen so that GCC's library hash of 16 bytes (unkeyed) gives
// them all one value, as a hostile client would send them.
std::string AimedKey(uint64_t i) {
    constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
    uint64_t inverse = kMul;
    for (int n = 0; n < 5; ++n) inverse *= 2 - kMul * inverse;
    auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };
    const uint64_t first = 0x4b45590000000000ull + i * 0x9e3779b1ull;
    const uint64_t state = ((0xc70f6907ull ^ (16 * kMul)) ^ (shiftMix(first * kMul) * kMul)) * kMul;
    const uint64_t second = shiftMix((state ^ 0x5a5a5a5a5a5a5a5aull) * inverse) * inverse;
    std::string key = "\"";
    for (uint64_t block : {first, second}) {
        for (int b = 0; b < 8; ++b) {
            const unsigned char c = static_cast<unsigned char>(block >> (8 * b));
            char escape[8];
            if (c < 0x20 || c == '"' || c == '\\') {
                snprintf(escape, sizeof escape, "\\u%04x", c);
                key += escape;
            } else {
                key += static_cast<char>(c);
            }
        }
    }
    return key + "\"";
}

// One object of many members: the repeat check must not grow with the
// square of the member count, with ordinary names (second argument 0) or
// with names aimed at one value of an unkeyed hash (1). Reported with the
// slots the index looked at per member.
void BM_Parse_ManyKeys(benchmark::State& state) {
    const bool aimed = state.range(1) != 0;
    std::string text = "{";
    for (int64_t i = 0; i < state.range(0); ++i) {
        if (i) text += ',';
        text += aimed ? AimedKey(static_cast<uint64_t>(i)) : "\"k" + std::to_string(i) + "\"";
        text += ":0";
    }
    text += "}";
    for (auto _ : state) {
        Json value;
        if (!Json::Parse(text, value)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    state.counters["probes_per_member"] =
        static_cast<double>(JsonKeyIndexProbes()) / static_cast<double>(state.range(0));
    state.SetLabel(aimed ? "aimed names" : "ordinary names");
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Parse_Json)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Json)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_ManyKeys)
    ->ArgsProduct({{1000, 4000, 16000, 64000, 256000}, {0}})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_ManyKeys)
    ->ArgsProduct({{1000, 4000, 16000, 64000, 256000}, {1}})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJson)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_Nlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dump_Json)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Json)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpPretty_Json)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpPretty_Json)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dump_RapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_RapidJson)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dump_Nlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Nlohmann)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
