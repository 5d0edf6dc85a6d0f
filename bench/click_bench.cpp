// What a user waits for after clicking "Allow" on a blocked program: the
// user interface sends "set_config" with one entry more than the
// configuration in force, and the program's connection is permitted once the
// service has applied it. Measured end to end against the real BrackmoorSvc
// program installed on a simulated machine of its own: from the request's
// first byte to its reply, and to the end of the new program's one
// simulated connection after it, which the filters must permit (the time
// column; the pause between clicks is left out). Each click allows a program file the
// service has never seen, beside the same other entries (every fourth
// blocked, as in the apply benchmark). This process keeps the engine's state
// between clicks, as the system that judges connections does;
// bench_read_kb and bench_written_kb say what it read and wrote of the
// engine's files per click, service_faults the service's page faults per
// click (memory first touched or touched again after it went back to the
// system: each costs a trip into the kernel, dearer on a virtual machine).
//
// BM_ClickToPermitSplit runs the same clicks with perf attached to the
// service's process and reports where the service's CPU time went per click:
// its own code, or the stand-ins for Windows in platform/ (files, the
// filtering engine, signatures), attributed by scripts/own_cpu_split.awk
// from the program's linker map; in all (own_ms, standin_ms, the main
// loop's pass after each change included), from the request to the
// program's permitted connection on every thread (until_permit_*), and the
// click's wall time split along the path it waits on (path_*): the thread
// serving the request in the service's own code, in the stand-ins, and off
// a processor (waiting on the helper threads, the disk, a busy machine).
// Its wall times are those of a profiled service and are not the figure; it
// is skipped where perf cannot attach (it tries again while the service's
// threads come and go under it). With BM_CLICK_PROFILE=<folder> the
// profile and the splits stay in that folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/service_pipe.h"
#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/scm/service_db.h"
#include "platform/testing/scratch_machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/win.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFilesPerFolder = 64;

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::PipeRequest;

bool Permitted(const std::wstring& program) {
    winsim::wfp::Connection c;
    c.program = program;
    c.remoteAddress = L"203.0.113.5";
    c.remotePort = 443;
    c.protocol = 6;
    return winsim::wfp::Classify(c).permitted;
}

// The installed service with `entries` program entries in force, on a
// machine of its own; uninstalled at exit.
class Service {
public:
    explicit Service(int entries) : entries_(entries) {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        base_.blocklists_auto_update = false;  // nothing is fetched from the list server
        for (int i = 0; i < entries; ++i) {
            AppEntry e;
            e.path = Program(i);
            e.action = i % 4 != 0;
            e.inbound = i % 8 == 1;
            base_.apps.push_back(std::move(e));
        }
        std::wstring error;
        ok_ = SaveConfigFile(DataDir() + L"\\config.json", base_, error) && Run({"--install"}) &&
              WaitForStatus();
    }
    ~Service() { Run({"--uninstall"}); }
    bool ok() const { return ok_; }

    // The process serving the pipe.
    DWORD ProcessId() const {
        winsim::ServiceRecord record;
        return winsim::FindService(L"BrackmoorSvc", record) ? record.processId : 0;
    }

    // The request of the next click: the configuration in force with one
    // program never seen before allowed; the program's path.
    std::string NextClick(std::wstring& program) {
        program = Program(entries_ + clicks_++);
        Config config = base_;
        AppEntry e;
        e.path = program;
        e.action = true;
        config.apps.push_back(std::move(e));
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(config);
        return request.Dump();
    }

    // Program files C:\Bench\F<n>\app<i>.exe, 64 to a folder.
    static std::wstring Program(int i) {
        std::wstring path = L"C:\\Bench\\F" + std::to_wstring(i / kFilesPerFolder) + L"\\app" + std::to_wstring(i) +
                            L".exe";
        std::string host;
        winsim::HostPathOf(path, host);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        if (!std::filesystem::exists(host)) std::ofstream(host, std::ios::binary) << "program " << i;
        return path;
    }

private:
    bool Run(const std::vector<std::string>& args) { return bench::RunServiceProgram(scratch_.Root(), args); }
    // The service answers once its start, the first apply included, is done.
    static bool WaitForStatus() { return bench::WaitForServiceStatus(600000); }

    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
    int entries_ = 0;
    int clicks_ = 0;
    Config base_;
    bool ok_ = false;
};

std::map<int, std::unique_ptr<Service>>& Services() {
    static std::map<int, std::unique_ptr<Service>> services;
    return services;
}

// One service per size for the whole run (its start is no click).
Service* ServiceWith(benchmark::State& state, int entries) {
    std::unique_ptr<Service>& slot = Services()[entries];
    if (!slot) slot = std::make_unique<Service>(entries);
    if (!slot->ok()) {
        state.SkipWithError("the service did not start");
        return nullptr;
    }
    return slot.get();
}

struct ClickTimes {
    std::vector<double> reply, permit;
    // What this process read of the engine's state files, and wrote of
    // them, from the end of one click to the end of the next (bytes).
    std::vector<double> readBytes, writtenBytes;
    // The service's page faults from the request to the permitted
    // connection: first touches of memory it had not used, or had handed
    // back, each a trip into the kernel.
    std::vector<double> faults;
    // Each click from its request to its permitted connection, in seconds
    // of the monotonic clock (as perf stamps its samples with -k
    // CLOCK_MONOTONIC).
    std::vector<std::pair<double, double>> windows;
};

// The page faults of a process so far (minor and major), as its
// /proc/<pid>/stat tells them.
double PageFaults(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    double minor = 0, major = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    for (int i = 1; i <= 10 && fields >> field; ++i) {
        if (i == 8) minor = std::atof(field.c_str());
        if (i == 10) major = std::atof(field.c_str());
    }
    return minor + major;
}

double MonotonicSeconds(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// One click: false (with the reason) when the service refused it or the
// program was not let through. The program tries its connection once, when
// the reply has come, as a program the user just allowed connects again: no
// blocked tries meanwhile (each would be a net event for the service to
// handle, which a user's program does not make while its user decides).
bool Click(Service& service, ClickTimes& times, std::string& why) {
    // A user's clicks come seconds apart and the service is idle before
    // each: the main loop's pass that follows the previous change (200 ms
    // after the filters changed) is over, as it is between a user's
    // decisions. The pause is no part of the click's time.
    const winsim::wfp::StoreReadStats readBefore = winsim::wfp::StoreReads();
    const winsim::wfp::StoreWriteStats writtenBefore = winsim::wfp::StoreWrites();
    Sleep(3000);
    std::wstring program;
    const std::string request = service.NextClick(program);
    const DWORD pid = service.ProcessId();
    const double faultsBefore = PageFaults(pid);
    const auto start = Clock::now();
    std::string reply;
    const bool sent = PipeRequest(request, reply);
    const double replied = MillisSince(start);
    if (!sent || reply.find("\"ok\":true") == std::string::npos) {
        why = "set_config failed: " + reply.substr(0, 200);
        return false;
    }
    if (!Permitted(program)) {
        why = "the program was not permitted once the reply had come";
        return false;
    }
    const double permitted = MillisSince(start);
    times.faults.push_back(PageFaults(pid) - faultsBefore);
    times.reply.push_back(replied);
    times.permit.push_back(permitted);
    times.windows.emplace_back(MonotonicSeconds(start), MonotonicSeconds(start) + permitted / 1000);
    times.readBytes.push_back(static_cast<double>(winsim::wfp::StoreReads().bytes - readBefore.bytes));
    times.writtenBytes.push_back(static_cast<double>(winsim::wfp::StoreWrites().bytes - writtenBefore.bytes));
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ClickToPermit(benchmark::State& state) {
    Service* service = ServiceWith(state, static_cast<int>(state.range(0)));
    if (!service) return;
    ClickTimes times;
    std::string why;
    for (auto _ : state) {
        if (!Click(*service, times, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(times.permit.back() / 1000);
    }
    state.counters["reply_ms"] = Median(times.reply);
    state.counters["permit_ms"] = Median(times.permit);
    state.counters["permit_max_ms"] = *std::max_element(times.permit.begin(), times.permit.end());
    state.counters["bench_read_kb"] = Median(times.readBytes) / 1024;
    state.counters["bench_written_kb"] = Median(times.writtenBytes) / 1024;
    state.counters["service_faults"] = Median(times.faults);
}
BENCHMARK(BM_ClickToPermit)
    ->ArgName("entries")
    ->Arg(100)
    ->Arg(1024)
    ->Arg(4096)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// perf attached to the service for the life of the object.
class Profiler {
public:
    Profiler(DWORD pid, const std::string& dir) : dir_(dir) {
        if (std::system("command -v perf >/dev/null") != 0) return;
        // perf gives up when a thread of the service ends while it attaches
        // to each (the resolution's helpers come and go), or attaches late on
        // a busy machine: each try waits until perf has begun its file and
        // still runs a moment later, else it tries again.
        for (int tries = 0; tries < 8 && !started_; ++tries) started_ = Start(pid);
    }
    // Stops perf and waits until it has written its data.
    bool Stop() {
        if (!started_ || perfPid_.empty()) return false;
        const std::string wait = "kill -INT " + perfPid_ + " && while kill -0 " + perfPid_ +
                                 " 2>/dev/null; do sleep 0.1; done";
        return std::system(wait.c_str()) == 0;
    }

private:
    bool Running() const {
        return !perfPid_.empty() && std::system(("kill -0 " + perfPid_ + " 2>/dev/null").c_str()) == 0;
    }
    bool Start(DWORD pid) {
        std::error_code error;
        std::filesystem::remove(dir_ + "/perf.data", error);
        const std::string command = "perf record -q -k CLOCK_MONOTONIC -F 999 --call-graph dwarf,16384 -p " +
                                    std::to_string(pid) + " -o " + dir_ + "/perf.data >/dev/null 2>>" + dir_ +
                                    "/perf.log & echo $! >" + dir_ + "/perf.pid";
        if (std::system(command.c_str()) != 0) return false;
        perfPid_.clear();
        std::ifstream(dir_ + "/perf.pid") >> perfPid_;
        const auto start = Clock::now();
        double begun = -1;
        while (Running() && MillisSince(start) < 20000) {
            if (begun < 0 && std::filesystem::file_size(dir_ + "/perf.data", error) > 0 && !error)
                begun = MillisSince(start);
            // It samples once it has attached to every thread; a failed
            // attach ends it within moments of the file's start.
            if (begun >= 0 && MillisSince(start) - begun > 500) return true;
            Sleep(50);
        }
        if (Running()) std::system(("kill -INT " + perfPid_ + "; while kill -0 " + perfPid_ +
                                    " 2>/dev/null; do sleep 0.1; done").c_str());
        Sleep(200);
        return false;
    }

    std::string dir_;
    std::string perfPid_;
    bool started_ = false;
};

void BM_ClickToPermitSplit(benchmark::State& state) {
    Service* service = ServiceWith(state, static_cast<int>(state.range(0)));
    if (!service) return;
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("bm-clicksplit-" + std::to_string(GetCurrentProcessId())))
                                .string();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    ClickTimes times;
    std::string why;
    bool failed = false;
    {
        Profiler profiler(service->ProcessId(), dir);
        for (auto _ : state) {
            if (!Click(*service, times, why)) {
                failed = true;
                break;
            }
        }
        if (!profiler.Stop()) why = "perf could not attach to the service";
    }
    const std::string program = BRACKMOOR_SVC;
    {
        std::ofstream windows(dir + "/windows.txt");
        windows.precision(17);
        for (const auto& [from, to] : times.windows) windows << from << ' ' << to << '\n';
    }
    // All the service did while the clicks ran, then only what it did
    // between a request and its program's permitted connection, then only
    // what the thread serving the request did then: the path the click
    // waits on (the rest of its wall time it waited, on the helper threads
    // beside it, the disk or a processor).
    const std::string script = dir + "/script.txt";
    auto splitInto = [&](const std::string& out, const std::string& windows, const std::string& threads) {
        return "awk -v mapFile=" + program + ".map -v weakFile=" + dir + "/weak.txt -v program=" + program +
               " -v root= -v runs=" + std::to_string(times.permit.size()) + " -v rate=999 -v top=25 -v windows=" +
               windows + " -v threads=" + threads + " -f " LINKER_MAP_AWK " -f " OWN_CPU_AWK " " + script + " >" + dir + "/" + out;
    };
    const std::string split =
        "perf script -i " + dir + "/perf.data -F tid,time,ip,sym,symoff,dso --no-demangle >" + script +
        " 2>/dev/null && " + splitInto("split.txt", "", "") + " && " +
        splitInto("critical.txt", dir + "/windows.txt", "") + " && awk -v root=HandlePipeCommand -v windows=" + dir +
        "/windows.txt -f " THREADS_AWK " " + script + " >" + dir + "/threads.txt && " +
        splitInto("serving.txt", dir + "/windows.txt", dir + "/threads.txt");
    const std::string weak = "nm --defined-only " + program +
                             " | awk '$2 ~ /^[WwVv]$/ { print $3 }' >" + dir + "/weak.txt";
    std::map<std::string, double> figures, critical, serving;
    auto read = [&dir](const std::string& name, std::map<std::string, double>& into) {
        std::ifstream in(dir + "/" + name);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            double value = 0;
            if (words >> word >> value) into.emplace(word, value);
        }
    };
    if (!failed && why.empty() && std::system(weak.c_str()) == 0 && std::system(split.c_str()) == 0) {
        read("split.txt", figures);
        read("critical.txt", critical);
        read("serving.txt", serving);
    }
    // BM_CLICK_PROFILE names a folder that keeps the profile and its split
    // (which lists the costliest functions and calls into the stand-ins).
    if (const char* keep = std::getenv("BM_CLICK_PROFILE")) {
        std::filesystem::create_directories(keep, error);
        for (const char* name : {"perf.data", "split.txt", "critical.txt", "serving.txt", "windows.txt"})
            std::filesystem::copy_file(dir + "/" + name, std::string(keep) + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing, error);
    }
    std::filesystem::remove_all(dir);
    if (failed || !figures.count("samples") || figures["samples"] == 0) {
        state.SkipWithError(why.empty() ? "no profile of the service" : why.c_str());
        return;
    }
    state.counters["own_ms"] = figures["own"];
    state.counters["standin_ms"] = figures["platform"];
    state.counters["heap_ms"] = figures["heap"];
    // From a request to its program's first permitted connection: on a
    // machine with nothing else to do, the wait is this CPU time.
    state.counters["until_permit_own_ms"] = critical["own"];
    state.counters["until_permit_standin_ms"] = critical["platform"];
    state.counters["profiled_permit_ms"] = Median(times.permit);
    // The path the click waits on, per click: the serving thread's own code
    // and stand-ins, and the rest of the click's wall time, which it spent
    // off a processor (waiting on its helpers, the disk, or a busy machine).
    double meanPermit = 0;
    for (double permit : times.permit) meanPermit += permit / static_cast<double>(times.permit.size());
    state.counters["path_own_ms"] = serving["own"];
    state.counters["path_standin_ms"] = serving["platform"];
    state.counters["path_waiting_ms"] = meanPermit - serving["own"] - serving["platform"] - serving["outside"];
}
BENCHMARK(BM_ClickToPermitSplit)
    ->ArgName("entries")
    ->Arg(4096)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The program's connection is judged by the system, which holds the
    // filters: this process keeps the engine's state it read as the system
    // would, and reads only what each click committed, instead of reading
    // the whole state again at every click and writing it back folded while
    // the service idles (which the service then had to take up).
    winsim::wfp::ReleaseCommittedStateAfter(0);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Services().clear();
    return 0;
}
