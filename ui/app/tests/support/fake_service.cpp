#include "ui/app/tests/support/fake_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"

FakeService::FakeService(std::vector<std::string> streamEvents) {
    server_ = std::make_unique<StandInServer>();
    server_->streamEvents = std::move(streamEvents);
    server_->answer = [this](const std::string& text) { return Serve(text); };
    AnswerAsRunning();
}

void FakeService::AnswerAsRunning() {
    Answer("status", R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":42})");
    Answer("get_config", ConfigReply(Config()));
    Answer("get_log", R"({"ok":true,"events":[]})");
    Answer("get_allowed", R"({"ok":true,"enabled":false,"connections":[]})");
    Answer("set_config", R"({"ok":true,"warnings":[]})");
}

FakeService::~FakeService() {
    Release();
    server_->ReleaseWaiting();
    server_.reset();
}

void FakeService::Answer(const std::string& cmd, std::string reply) {
    Answer(cmd, [reply = std::move(reply)](const Json&) { return reply; });
}

void FakeService::Answer(const std::string& cmd, std::function<std::string(const Json&)> reply) {
    std::lock_guard<std::mutex> g(m_);
    answers_[cmd] = std::move(reply);
}

void FakeService::Hold(const std::string& cmd) {
    std::lock_guard<std::mutex> g(m_);
    held_.push_back(cmd);
}

void FakeService::Release() {
    std::lock_guard<std::mutex> g(m_);
    held_.clear();
    cv_.notify_all();
}

std::vector<std::string> FakeService::Commands() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> cmds;
    for (const Json& r : requests_) cmds.push_back(std::string(r.Get("cmd").stringValue));
    return cmds;
}

size_t FakeService::Count(const std::string& cmd) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Json& r) { return r.Get("cmd").stringValue == cmd; }));
}

Json FakeService::Last(const std::string& cmd) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->Get("cmd").stringValue == cmd) return *it;
    return Json();
}

void FakeService::Forget() {
    std::lock_guard<std::mutex> g(m_);
    requests_.clear();
}

std::string FakeService::Serve(const std::string& text) {
    Json request;
    Json::Parse(text, request);
    const std::string cmd(request.Get("cmd").stringValue);
    if (cmd == kBarrier) return R"({"ok":true})";
    std::function<std::string(const Json&)> answer;
    {
        std::unique_lock<std::mutex> lock(m_);
        requests_.push_back(request);
        cv_.wait(lock, [&] { return std::find(held_.begin(), held_.end(), cmd) == held_.end(); });
        auto it = answers_.find(cmd);
        if (it != answers_.end()) answer = it->second;
    }
    return answer ? answer(request) : std::string(R"({"ok":true})");
}

void MirrorTest::TearDown() {
    app_.reset();
    service_.reset();
    AppTest::TearDown();
}

void MirrorTest::StartWithService(std::vector<std::string> streamEvents) {
    service_ = std::make_unique<FakeService>(std::move(streamEvents));
    ASSERT_TRUE(Start());
}

bool MirrorTest::Until(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        Pump();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool MirrorTest::UntilMirrored() {
    return Until([&] {
        const ServiceView& v = app_->view;
        return v.connState == kConnConnected && v.statusKnown && v.haveConfig && v.logLoaded;
    });
}

bool MirrorTest::Settle() {
    // A fetch asked while the same one was out goes after that one's reply:
    // the barrier is asked again until no fetch is out or owed.
    for (int round = 0; round < 20; ++round) {
        bool answered = false;
        Json barrier = Json::MakeObject();
        barrier["cmd"] = Json(kBarrier);
        app_->service.Request(std::move(barrier), [&](const Reply&) { answered = true; });
        if (!Until([&] { return answered; })) {
            // The callback must not outlive this frame: let the client go.
            app_->service.Stop();
            Pump();
            return false;
        }
        const bool owed = app_->configFetch.inFlight || app_->configFetch.again || app_->statusFetch.inFlight ||
                          app_->statusFetch.again || app_->modules.busy || app_->modulesAgain;
        if (!owed) return true;
    }
    return true;
}

void MirrorTest::Post(uint32_t kind, uint32_t code, const std::wstring& error) {
    auto* msg = new StreamMsg;
    msg->kind = kind;
    msg->stream = kServiceStreamId;
    msg->code = code;
    msg->error = error;
    SendMessageW(app_->hwnd, kMsgStreamEvent, 0, OneRecord(msg));
}

void MirrorTest::PostEvent(const std::string& json) {
    Json event;
    ASSERT_TRUE(Json::Parse(json, event)) << json;
    auto* msg = new StreamMsg;
    msg->kind = kStreamMessage;
    msg->stream = kServiceStreamId;
    msg->message = std::move(event);
    SendMessageW(app_->hwnd, kMsgStreamEvent, 0, OneRecord(msg));
}

std::string ConfigReply(const Config& config) {
    Json reply = Json::MakeObject();
    reply["ok"] = Json(true);
    reply["config"] = ConfigToJson(config);
    return reply.Dump();
}
