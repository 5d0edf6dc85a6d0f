// The installed service against what a careless or hostile configuration
// asks of it, measured end to end against the real BrackmoorSvc program on a
// simulated machine of its own, through its pipe as the user interface
// talks to it:
//
// BM_SetConfigPastTheExpansionBound: a set_config of 1,000 entries in
// folders of their own, each naming "%Path%" 290 times (about 1.9 MB of
// request), must be refused whole; reply_ms is its answer, status_ms the
// slowest of the status requests sent one after another while it is read
// and checked.
//
// BM_StatusBesideMissingUpdateFiles: entries that trust updates of one
// publisher whose program files are all missing, so the main loop's pass
// after each change looks for newer versions on disk; set_config_ms is the
// change's answer, status_max_ms the slowest status answered during the
// 2 s that follow (the pass included).
//
// BM_UnknownProgramAfterInstall: the service installed with a configuration
// of 4,096 entries on a machine whose engine holds no filter of ours; an
// unknown program tries its connection over and over from the install on.
// permitted_ms is how long after the install began it was last let
// through (0: never), ready_ms when the service first answered a status.
// What the install's own process start costs is in both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/service_pipe.h"
#include "platform/machine/machine.h"
#include "platform/testing/scratch_machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/win.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string SetConfigRequest(const Config& config) {
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_config");
    request["config"] = ConfigToJson(config);
    return request.Dump();
}

// A program file that exists on the machine.
std::wstring ExistingProgram(int i) {
    const std::wstring path = L"C:\\Bench\\F" + std::to_wstring(i / 64) + L"\\app" + std::to_wstring(i) + L".exe";
    std::string host;
    winsim::HostPathOf(path, host);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    if (!std::filesystem::exists(host)) std::ofstream(host, std::ios::binary) << "program " << i;
    return path;
}

// `config` saved as the service's configuration on a machine of its own;
// the service installed (and started) when `install`, removed at the end.
class Machine {
public:
    explicit Machine(const Config& config) {
        CreateDirectoryW(DataDir().c_str(), nullptr);
        std::wstring error;
        saved_ = SaveConfigFile(DataDir() + L"\\config.json", config, error);
    }
    ~Machine() {
        if (installed_) bench::RunServiceProgram(scratch_.Root(), {"--uninstall"});
    }
    bool Install() {
        installed_ = saved_ && bench::RunServiceProgram(scratch_.Root(), {"--install"});
        return installed_;
    }
    bool InstallAndWait() { return Install() && bench::WaitForServiceStatus(600000); }

private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
    bool saved_ = false;
    bool installed_ = false;
};

// Status requests one after another until `done`; the slowest answer (ms).
double SlowestStatusUntil(const std::atomic<bool>& done, std::string& why) {
    double slowest = 0;
    std::string reply;
    while (!done.load()) {
        const auto start = Clock::now();
        if (!bench::PipeRequest("{\"cmd\":\"status\"}", reply) || reply.find("\"ok\":true") == std::string::npos) {
            why = "a status was not answered: " + reply.substr(0, 200);
            return slowest;
        }
        slowest = std::max(slowest, MillisSince(start));
    }
    return slowest;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SetConfigPastTheExpansionBound(benchmark::State& state) {
    Config base;
    base.blocklists_auto_update = false;  // nothing is fetched from the list server
    AppEntry allowed;
    allowed.path = ExistingProgram(0);
    base.apps.push_back(allowed);
    Machine machine(base);
    if (!machine.InstallAndWait()) {
        state.SkipWithError("the service did not start");
        return;
    }
    Config hostile = base;
    std::wstring manyPaths;
    for (int i = 0; i < 290; ++i) manyPaths += L"%Path%";
    for (int i = 0; i < 1000; ++i) {
        AppEntry e;
        e.path = L"C:\\Apps\\" + std::to_wstring(i) + L"\\" + manyPaths + L"\\app.exe";
        hostile.apps.push_back(std::move(e));
    }
    const std::string request = SetConfigRequest(hostile);
    state.counters["request_kb"] = static_cast<double>(request.size()) / 1024;
    std::vector<double> replies, statuses;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::string reply, why;
        double slowest = 0;
        std::thread status([&] { slowest = SlowestStatusUntil(done, why); });
        const auto start = Clock::now();
        const bool sent = bench::PipeRequest(request, reply);
        const double replied = MillisSince(start);
        done = true;
        status.join();
        if (!sent || reply.find("too long once their environment variables are expanded") == std::string::npos) {
            state.SkipWithError(("the request was not refused: " + reply.substr(0, 200)).c_str());
            return;
        }
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(replied / 1000);
        replies.push_back(replied);
        statuses.push_back(slowest);
    }
    state.counters["reply_ms"] = Median(replies);
    state.counters["reply_max_ms"] = *std::max_element(replies.begin(), replies.end());
    state.counters["status_max_ms"] = *std::max_element(statuses.begin(), statuses.end());
}

void BM_StatusBesideMissingUpdateFiles(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    Config config;
    config.blocklists_auto_update = false;
    for (int i = 0; i < entries; ++i) {
        AppEntry e;
        // No such files: each pass looks for a newer version beside them.
        e.path = L"C:\\Missing\\Tool 1." + std::to_wstring(i) + L"\\tool" + std::to_wstring(i) + L".exe";
        e.signer = L"Contoso Ltd";
        e.trust_updates = true;
        config.apps.push_back(std::move(e));
    }
    Machine machine(config);
    if (!machine.InstallAndWait()) {
        state.SkipWithError("the service did not start");
        return;
    }
    std::vector<double> changes, statuses;
    for (auto _ : state) {
        // A change each time: the entries' order turns by one.
        std::rotate(config.apps.begin(), config.apps.begin() + 1, config.apps.end());
        const std::string request = SetConfigRequest(config);
        std::string reply, why;
        const auto start = Clock::now();
        if (!bench::PipeRequest(request, reply) || reply.find("\"ok\":true") == std::string::npos) {
            state.SkipWithError(("set_config failed: " + reply.substr(0, 200)).c_str());
            return;
        }
        const double changed = MillisSince(start);
        std::atomic<bool> done{false};
        double slowest = 0;
        std::thread status([&] { slowest = SlowestStatusUntil(done, why); });
        Sleep(2000);
        done = true;
        status.join();
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(changed / 1000);
        changes.push_back(changed);
        statuses.push_back(slowest);
    }
    state.counters["set_config_ms"] = Median(changes);
    state.counters["status_max_ms"] = *std::max_element(statuses.begin(), statuses.end());
}

void BM_UnknownProgramAfterInstall(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    std::vector<double> permitted, ready;
    for (auto _ : state) {
        Config config;
        config.blocklists_auto_update = false;
        for (int i = 0; i < entries; ++i) {
            AppEntry e;
            e.path = ExistingProgram(i);
            e.action = i % 4 != 0;
            config.apps.push_back(std::move(e));
        }
        Machine machine(config);
        const std::wstring unknown = ExistingProgram(entries + 1);
        std::atomic<bool> done{false};
        std::atomic<double> lastPermitted{0};
        const auto start = Clock::now();
        std::thread tries([&] {
            winsim::wfp::Connection c;
            c.program = unknown;
            c.remoteAddress = L"203.0.113.5";
            c.remotePort = 443;
            c.protocol = 6;
            while (!done.load()) {
                if (winsim::wfp::Classify(c).permitted) lastPermitted = MillisSince(start);
                Sleep(1);
            }
        });
        const bool started = machine.InstallAndWait();
        const double readyMs = MillisSince(start);
        done = true;
        tries.join();
        if (!started) {
            state.SkipWithError("the service did not start");
            return;
        }
        state.SetIterationTime(lastPermitted.load() / 1000);
        permitted.push_back(lastPermitted.load());
        ready.push_back(readyMs);
    }
    state.counters["permitted_ms"] = *std::max_element(permitted.begin(), permitted.end());
    state.counters["ready_ms"] = Median(ready);
}

BENCHMARK(BM_SetConfigPastTheExpansionBound)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusBesideMissingUpdateFiles)
    ->ArgName("entries")
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnknownProgramAfterInstall)
    ->ArgName("entries")
    ->Arg(4096)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
