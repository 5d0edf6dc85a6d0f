// A flood of distinct blocked programs reaching the running user interface:
// 10,000 "blocked" events, each naming a program of its own, written on the
// service's stream within one second by a scripted service on the pipe,
// while the App runs its real pipe clients, windows and message loop on this
// thread (the program's own loop, with the clock running).
//
// BM_FloodOfBlockedPrograms reports what a user meets:
// - busy_max_ms: the longest stretch the window thread went without finding
//   its queue empty (messages, frames and timers back to back);
// - one_msg_ms: the longest one message (a frame, a slice of the stream)
//   took;
// - allow_ms: from a click on the pop-up's "Allow", made 800 ms into the
//   flood (past the card's 600 ms guard against clicks meant for what was
//   under the pointer), to the scripted service reading the "set_config" it
//   sends;
// - mem_mb: the growth of the process's working set over the flood, until
//   every event was handled;
// - drained_ms: from the flood's first event to the last one handled.
// BM_EndDuringFlood ends the program in the middle of a flood as Windows
// does at the end of a session (WM_ENDSESSION sent, then WM_CLOSE posted) and
// reports close_ms: from WM_ENDSESSION to the App destroyed and its pipe
// clients stopped. A figure that hit the 60-second limit reports the limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/headless.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/splash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFlood = 10000;
constexpr auto kFloodLength = std::chrono::milliseconds(1000);
constexpr auto kLimit = std::chrono::seconds(60);
const wchar_t kPipe[] = L"\\\\.\\pipe\\Brackmoor";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t WorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)) ? counters.WorkingSetSize : 0;
}

std::string Reply(const Json& request) {
    const std::string_view cmd = request.Get("cmd").stringValue;
    if (cmd == "status") return R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":42})";
    if (cmd == "get_config") {
        Json reply = Json::MakeObject();
        reply["ok"] = Json(true);
        reply["config"] = ConfigToJson(Config());
        return reply.Dump();
    }
    if (cmd == "get_log") return R"({"ok":true,"events":[]})";
    if (cmd == "get_allowed") return R"({"ok":true,"enabled":false,"connections":[]})";
    if (cmd == "get_modules") return R"({"ok":true,"modules":[]})";
    if (cmd == "file_info") return R"({"ok":true,"exists":true,"signed":false,"signer":""})";
    if (cmd == "set_config") return R"({"ok":true,"warnings":[]})";
    return R"({"ok":true})";
}

// The service's pipe in this process: every request answered at once from
// the script above, and each subscriber sent the flood once it is started.
class ScriptedService {
public:
    ScriptedService() {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
        for (int i = 0; i < kFlood; ++i)
            events_.push_back(R"({"type":"blocked","event":{"time":)" + std::to_string(t + i) +
                              R"(,"app":"C:\\Users\\Ann\\Downloads\\flood\\program)" + std::to_string(i) +
                              R"(.exe","dir":"out","protocol":6,"remote_addr":"203.0.113.)" +
                              std::to_string(i % 250) + R"(","remote_port":443,"reason":"default"}})");
        listener_ = std::thread([this] { Listen(); });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return listening_ != nullptr; });
    }
    ~ScriptedService() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
            cv_.notify_all();
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (listening_) CancelIoEx(listening_, nullptr);
                for (HANDLE h : open_) CancelIoEx(h, nullptr);
                if (listenerDone_ && open_.empty()) break;
                if (!listenerDone_) {
                    HANDLE knock = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                               nullptr);
                    if (knock != INVALID_HANDLE_VALUE) CloseHandle(knock);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        listener_.join();
        for (std::thread& t : handlers_) t.join();
    }

    void StartFlood() {
        std::lock_guard<std::mutex> g(m_);
        flooding_ = true;
        cv_.notify_all();
    }
    // When the first "set_config" was read; the epoch while none was.
    Clock::time_point FirstChange() {
        std::lock_guard<std::mutex> g(m_);
        return firstChange_;
    }
    int Count(const std::string& cmd) {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<int>(std::count(commands_.begin(), commands_.end(), cmd));
    }

private:
    void Listen() {
        for (;;) {
            HANDLE pipe = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
            {
                std::lock_guard<std::mutex> g(m_);
                listening_ = pipe;
                cv_.notify_all();
                if (stopping_) break;
            }
            const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            std::lock_guard<std::mutex> g(m_);
            if (stopping_ || !connected) {
                CloseHandle(pipe);
                listening_ = nullptr;
                if (stopping_) break;
                continue;
            }
            open_.push_back(pipe);
            handlers_.emplace_back([this, pipe] { Serve(pipe); });
        }
        std::lock_guard<std::mutex> g(m_);
        if (listening_) CloseHandle(listening_);
        listening_ = nullptr;
        listenerDone_ = true;
    }

    void Serve(HANDLE pipe) {
        std::string text;
        if (ReadPipeMessage(pipe, text)) {
            Json request;
            Json::Parse(text, request);
            const std::string cmd(request.Get("cmd").stringValue);
            {
                std::lock_guard<std::mutex> g(m_);
                commands_.push_back(cmd);
                if (cmd == "set_config" && firstChange_ == Clock::time_point()) firstChange_ = Clock::now();
            }
            if (cmd == "subscribe") {
                Stream(pipe);
            } else {
                const std::string reply = Reply(request);
                DWORD written = 0;
                WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
                FlushFileBuffers(pipe);
            }
        }
        DisconnectNamedPipe(pipe);
        std::lock_guard<std::mutex> g(m_);
        open_.erase(std::remove(open_.begin(), open_.end(), pipe), open_.end());
        CloseHandle(pipe);
    }

    // The flood, evenly over its second, then silence until the end.
    void Stream(HANDLE pipe) {
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return flooding_ || stopping_; });
            if (stopping_) return;
        }
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kFlood; ++i) {
            std::this_thread::sleep_until(start + kFloodLength * i / kFlood);
            DWORD written = 0;
            if (!WriteFile(pipe, events_[i].data(), static_cast<DWORD>(events_[i].size()), &written, nullptr)) return;
        }
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stopping_; });
    }

    std::vector<std::string> events_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool flooding_ = false;
    bool listenerDone_ = false;
    HANDLE listening_ = nullptr;
    std::vector<HANDLE> open_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> commands_;
    Clock::time_point firstChange_;
    std::thread listener_;
};

// The program's message loop on this thread, timing each stretch between two
// moments its queue was found empty; `until` is asked after every message.
class MeasuredLoop {
public:
    // False when the loop ended with WM_QUIT, true when `until` held.
    template <typename Until>
    bool Run(Until until, Clock::time_point deadline) {
        MSG msg{};
        Clock::time_point stretch = Clock::now();
        for (;;) {
            if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
                busyMax = std::max(busyMax, Clock::now() - stretch);
                if (until() || Clock::now() > deadline) return true;
                // Idle: looks again shortly; a stretch starts with the
                // first message found.
                do {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } while (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && Clock::now() <= deadline &&
                         !until());
                stretch = Clock::now();
                continue;
            }
            if (!GetMessageW(&msg, nullptr, 0, 0)) {
                busyMax = std::max(busyMax, Clock::now() - stretch);
                return false;
            }
            const Clock::time_point began = Clock::now();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            longest = std::max(longest, Clock::now() - began);
            if (Clock::now() > deadline) {
                busyMax = std::max(busyMax, Clock::now() - stretch);
                return true;
            }
        }
    }
    Clock::duration busyMax{};
    Clock::duration longest{};  // the longest one message took
};

// The App of a user at the machine, connected to a fresh scripted service
// and mirroring it.
// The machine and the user at it, once per program, before any pipe.
const winsim::Identity& Machine() {
    static const winsim::Identity admin = [] {
        bench::HeadlessMachine();
        winsim::FreezeClock(false);
        SetSplashShownForTesting(false);
        return winsim::AdminIdentity();
    }();
    return admin;
}

struct Running {
    const winsim::Identity& user = Machine();
    std::unique_ptr<ScriptedService> service = std::make_unique<ScriptedService>();
    std::unique_ptr<App> app = std::make_unique<App>();

    Running() {
        winsim::SetIdentityForTesting(&user);
        if (!app->Init(GetModuleHandleW(nullptr), Options())) std::abort();
        MeasuredLoop loop;
        loop.Run(
            [&] {
                const ServiceView& v = app->view;
                return v.connState == kConnConnected && v.statusKnown && v.haveConfig && v.logLoaded;
            },
            Clock::now() + kLimit);
    }
    ~Running() {
        app.reset();
        service.reset();
    }
    // A click where the pop-up's "Allow" button is, from another thread, as
    // the mouse delivers it.
    void ClickAllow() {
        HWND popup = app->popup->hwnd;
        RECT r{};
        GetClientRect(popup, &r);
        const float scale = app->popup->scale;
        const int x = static_cast<int>(24 * scale), y = r.bottom - static_cast<int>(32 * scale);
        winsim::SendMouseMove(popup, x, y);
        winsim::SendClick(popup, x, y);
    }
};

void BM_FloodOfBlockedPrograms(benchmark::State& state) {
    for (auto _ : state) {
        Running run;
        const uint32_t before = run.app->view.blockedCounter;
        const size_t memoryBefore = WorkingSet();
        std::atomic<size_t> memoryPeak{memoryBefore};
        std::atomic<bool> done{false};
        Clock::time_point clicked;
        const Clock::time_point start = Clock::now();
        run.service->StartFlood();
        std::thread driver([&] {
            std::this_thread::sleep_until(start + kFloodLength * 4 / 5);
            clicked = Clock::now();
            run.ClickAllow();
            while (!done) {
                memoryPeak = std::max<size_t>(memoryPeak, WorkingSet());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        Clock::time_point drained;
        MeasuredLoop loop;
        loop.Run(
            [&] {
                if (run.app->view.blockedCounter - before >= kFlood && drained == Clock::time_point())
                    drained = Clock::now();
                return drained != Clock::time_point() && run.service->FirstChange() != Clock::time_point();
            },
            start + kLimit);
        done = true;
        driver.join();
        const Clock::time_point changed = run.service->FirstChange();
        state.SetIterationTime(Ms(Clock::now() - start) / 1000);
        state.counters["busy_max_ms"] = Ms(loop.busyMax);
        state.counters["one_msg_ms"] = Ms(loop.longest);
        state.counters["allow_ms"] = changed == Clock::time_point() ? Ms(kLimit) : Ms(changed - clicked);
        state.counters["drained_ms"] = drained == Clock::time_point() ? Ms(kLimit) : Ms(drained - start);
        state.counters["mem_mb"] = static_cast<double>(memoryPeak - memoryBefore) / (1024.0 * 1024.0);
        state.counters["file_info"] = run.service->Count("file_info");
        state.counters["queued"] = static_cast<double>(run.app->popup->queue.size());
    }
}
BENCHMARK(BM_FloodOfBlockedPrograms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EndDuringFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto run = std::make_unique<Running>();
        HWND main = run->app->hwnd;
        Clock::time_point asked;
        std::atomic<bool> sent{false};
        const Clock::time_point start = Clock::now();
        run->service->StartFlood();
        std::thread session([&] {
            std::this_thread::sleep_until(start + kFloodLength / 2);
            asked = Clock::now();
            SendMessageW(main, WM_ENDSESSION, TRUE, 0);
            PostMessageW(main, WM_CLOSE, 0, 0);
            sent = true;
        });
        MeasuredLoop loop;
        const bool quit = !loop.Run([] { return false; }, start + kLimit);
        // Past the limit: what was sent still runs, so that the thread ends.
        MSG msg;
        while (!sent) {
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        session.join();
        double closeMs = Ms(kLimit);
        if (quit) {
            run->app.reset();
            closeMs = Ms(Clock::now() - asked);
        }
        state.SetIterationTime(Ms(Clock::now() - start) / 1000);
        state.counters["close_ms"] = closeMs;
        state.counters["busy_max_ms"] = Ms(loop.busyMax);
        run.reset();
    }
}
BENCHMARK(BM_EndDuringFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
