// A stand-in for BrackmoorSvc in the test's process: it answers each command
// with a scripted reply (by default a running service with the default
// configuration and empty records, else {"ok":true}), records what it was asked,
// and can hold a command's answer until the test lets it go. With it, an App
// of the test (MirrorTest) runs its real pipe clients and window road.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/json.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/client_harness.h"

// The command of MirrorTest::Settle.
constexpr const char* kBarrier = "test-barrier";

class FakeService {
public:
    explicit FakeService(std::vector<std::string> streamEvents = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // The answers of a service that runs with the default configuration and
    // empty records (the answers it starts with).
    void AnswerAsRunning();
    // The reply text to every later request of this command.
    void Answer(const std::string& cmd, std::string reply);
    void Answer(const std::string& cmd, std::function<std::string(const Json& request)> reply);
    // Requests of this command wait, read but unanswered, until Release.
    void Hold(const std::string& cmd);
    void Release();

    // The "cmd" of every request in the order read (subscriptions left out).
    std::vector<std::string> Commands();
    size_t Count(const std::string& cmd);
    // The last request of this command; null when none came.
    Json Last(const std::string& cmd);
    void Forget();

private:
    std::string Serve(const std::string& text);

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::function<std::string(const Json&)>> answers_;
    std::vector<std::string> held_;
    std::vector<Json> requests_;
    // Last, so that it goes first: its handlers may be waiting above.
    std::unique_ptr<StandInServer> server_;
};

// An App of the test against a FakeService (or none): real time passes for
// the pipe threads while the machine's clock stays where the test puts it.
class MirrorTest : public AppTest {
protected:
    void TearDown() override;
    // The stand-in first, then the App, which connects to it.
    void StartWithService(std::vector<std::string> streamEvents = {});
    // Pumps the window's messages until the condition holds (generous
    // deadline of real time); false when it never does.
    bool Until(const std::function<bool()>& condition, int seconds = 60);
    // Connected, with the first status, configuration and log in.
    bool UntilMirrored();
    // Every reply to what was asked so far has been handled: the client
    // answers in order (of one priority; the status and a click's change go
    // first), so once a request asked now is in, they are; a fetch owed after
    // one that was out is waited for too. The stand-in answers the barrier
    // without recording it.
    bool Settle();
    // A record of the service client's stream, handed to the window
    // procedure at once (nothing else is pumped).
    void Post(uint32_t kind, uint32_t code = 0, const std::wstring& error = L"");
    void PostEvent(const std::string& json);

    std::unique_ptr<FakeService> service_;
};

// A reply of the service for a configuration, as "get_config" sends it.
std::string ConfigReply(const Config& config);
