// A stand-in service that keeps the configuration it accepts and sends it
// back, for the tests of the blocked-program road: decisions, the pop-up and
// the intake.
#pragma once

#include <mutex>
#include <string>

#include "shared/config.h"
#include "shared/json.h"
#include "ui/app/tests/support/fake_service.h"

class KeepingTest : public MirrorTest {
protected:
    // Starts the stand-in with `initial` and the App, and waits until the
    // App mirrors it.
    void StartKeeping(const Config& initial = Config()) {
        kept_ = initial;
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        service_->Answer("set_config", [this](const Json& request) {
            std::lock_guard<std::mutex> g(m_);
            if (refuse_) return std::string(R"({"ok":false,"error":"refused for the test"})");
            Config next;
            std::wstring error;
            if (!ConfigFromJson(request.Get("config"), next, &error))
                return std::string(R"({"ok":false,"error":"invalid configuration"})");
            kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
    }
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    void SetKept(const Config& c) {
        std::lock_guard<std::mutex> g(m_);
        kept_ = c;
    }
    void Refuse(bool refuse) {
        std::lock_guard<std::mutex> g(m_);
        refuse_ = refuse;
    }
    // A live "blocked" event on the service's stream.
    void Blocked(const std::string& eventJson) { PostEvent(R"({"type":"blocked","event":)" + eventJson + "}"); }

    std::mutex m_;
    Config kept_;
    bool refuse_ = false;
};
