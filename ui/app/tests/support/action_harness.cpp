/*
 * Runs an App against a FakeService whose get_config and set_config answers read and write one
 * kept configuration, so what the App saves comes back at its next fetch. Those answers, Keep,
 * Kept and SetConfigReply share that state under one mutex. StartWith has to come first, since
 * ResetTo, Key and AnswerConfirmation act on the App it starts.
 */
#include "ui/app/tests/support/action_harness.h"

#include <gtest/gtest.h>

#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"

void ActionTest::SetUp() {
    MirrorTest::SetUp();
    winsim::SetPixelsDrawn(false);
}

void ActionTest::TearDown() {
    MirrorTest::TearDown();
    winsim::SetPixelsDrawn(true);
}

void ActionTest::StartWith(const Config& start) {
    kept_ = start;
    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", [this](const Json&) {
        std::lock_guard<std::mutex> g(m_);
        return ConfigReply(kept_);
    });
    service_->Answer("set_config", [this](const Json& request) {
        Config next;
        std::wstring error;
        if (!ConfigFromJson(request.Get("config"), next, &error))
            return std::string(R"({"ok":false,"error":"invalid configuration"})");
        std::lock_guard<std::mutex> g(m_);
        Json reply;
        // The scripted reply decides: after SetConfigReply with "ok" false, a valid configuration
        // is dropped and the next get_config still returns the old one.
        if (Json::Parse(setReply_, reply) && reply.Get("ok").AsBool()) kept_ = next;
        return setReply_;
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(UntilMirrored());
}

void ActionTest::ResetTo(const Config& config) {
    Keep(config);
    app_->dialog.reset();
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(app_->view.config == config);
    app_->view.bannerVisible = false;
    app_->view.bannerTitle.clear();
    app_->view.bannerText.clear();
    // Last, so that the fetch made above is not left among the recorded requests.
    service_->Forget();
}

void ActionTest::Keep(const Config& config) {
    std::lock_guard<std::mutex> g(m_);
    kept_ = config;
}

Config ActionTest::Kept() {
    std::lock_guard<std::mutex> g(m_);
    return kept_;
}

void ActionTest::SetConfigReply(const std::string& reply) {
    std::lock_guard<std::mutex> g(m_);
    setReply_ = reply;
}

void ActionTest::Key(UINT vk, bool shift) {
    winsim::SendKeyPress(app_->hwnd, vk, false, shift);
    Pump();
}

void ActionTest::AnswerConfirmation(uint64_t wait) {
    Pump();  // its first frame
    Advance(wait);
    Key(VK_TAB);
    Key(VK_RETURN);
    Pump();  // the callback runs after the frame
    ASSERT_TRUE(Settle());
}
