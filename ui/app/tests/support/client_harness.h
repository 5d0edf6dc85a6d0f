// What the pipe clients' tests share: a window on the test thread standing
// for the main window, a scripted back end, and a stand-in pipe server in
// the test's own process (session 0, as the service's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/app/backend.h"

// A reply as the window saw it (without its callback).
struct SeenReply {
    bool ok = false;
    bool delivered = false;
    Json data;
    std::wstring error;
    std::shared_ptr<void> extra;
};

// A window standing for the main window: it runs each reply's `done` and
// frees the records as the window procedure of the program does.
class UiThreadTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Pumps the test thread's messages until the condition holds (generous
    // deadline); false when it never does.
    bool PumpUntil(const std::function<bool()>& condition, int seconds = 60);
    // Pumps for a short while, for checks that something does not come.
    void PumpFor(int milliseconds);
    // Pumps and moves the frozen clock on in small steps until the condition
    // holds, for threads that wait on the machine's tick count.
    bool DriveUntil(const std::function<bool()>& condition, int seconds = 60);

    static LRESULT CALLBACK WindowProc(HWND h, UINT m, WPARAM w, LPARAM l);

    HWND window_ = nullptr;
    static std::vector<SeenReply> replies_;
    static std::vector<StreamMsg> events_;
};

// A back end whose answers the test scripts. Its state outlives it, so a
// test can see it freed.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    // Answers of Call, in order: delivered, reply text, error.
    struct CallResult {
        bool delivered;
        std::string reply;
        std::wstring error;
    };
    std::deque<CallResult> calls;
    std::vector<std::string> requests;  // what Call was given
    std::vector<DWORD> callThreads;
    // Call blocks until `holdCalls` is cleared, or until interrupted unless
    // `holdPastInterrupt` (a call that does not end when asked to).
    bool holdCalls = false;
    bool holdPastInterrupt = false;
    bool inCall = false;
    // Answers of OpenStream; once used up, opening fails with "no stream".
    struct OpenResult {
        bool ok;
        std::wstring error;
        uint32_t code;
    };
    std::deque<OpenResult> opens;
    int openCount = 0;
    DWORD openThread = 0;  // the thread that opened last
    // Stream lines; "<break>" ends the read with false.
    std::deque<std::string> lines;
    bool streamOpen = false;
    bool interrupted = false;
    bool destroyed = false;

    void Push(std::string line);
};

class ScriptedBackend : public Backend {
public:
    explicit ScriptedBackend(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    ~ScriptedBackend() override;
    bool Call(const Json& request, Json& reply, std::wstring& error) override;
    bool OpenStream(std::wstring& error, uint32_t& code) override;
    bool ReadStream(std::string& message) override;
    void CloseStream() override;
    void Interrupt() override;

private:
    std::shared_ptr<Script> s_;
};

// A server of "\\.\pipe\Brackmoor" in the test's process.
class StandInServer {
public:
    enum class Mode {
        Answer,       // reads the request and writes `answer`'s text
        NeverAnswer,  // reads the request and says nothing until released
        NeverRead,    // reads nothing until released
    };
    explicit StandInServer(DWORD maxInstances = PIPE_UNLIMITED_INSTANCES);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // Set before clients come.
    std::function<std::string(const std::string& request)> answer = [](const std::string&) {
        return std::string(R"({"ok":true})");
    };
    std::atomic<Mode> mode{Mode::Answer};
    // Written to each subscriber, which then hears nothing until released.
    std::vector<std::string> streamEvents;

    int Requests();    // requests read (subscriptions included)
    int Subscribes();  // subscriptions read
    int Connections();
    // Ends every connection that waits (the clients see the pipe end).
    void ReleaseWaiting();

private:
    void Listen();
    void Serve(HANDLE pipe);

    const DWORD maxInstances_;
    std::mutex m_;
    std::atomic<bool> stopping_{false};
    HANDLE listening_ = nullptr;
    std::vector<HANDLE> open_;
    std::vector<std::thread> handlers_;
    int requests_ = 0;
    int subscribes_ = 0;
    int connections_ = 0;
    std::condition_variable released_;
    int generation_ = 0;  // moved on by ReleaseWaiting
    bool listenerDone_ = false;
    std::thread listener_;
};
