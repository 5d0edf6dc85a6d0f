// The user's actions on the configuration under test: an App against a
// stand-in service that keeps the configuration it accepts, starting from a
// configuration the test fixes, with the confirmation answered by keyboard as
// a person answers it.
#pragma once

#include <mutex>
#include <string>

#include "shared/config.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/confirm.h"

class ActionTest : public MirrorTest {
protected:
    // Behaviour only: frames run whole but fill no pixels.
    void SetUp() override;
    void TearDown() override;

    // The service keeps `start`; the App connects and mirrors it.
    void StartWith(const Config& start);
    // The service's configuration and the App's copy become `config`, the
    // banner goes, the dialog closes and the service forgets what it was asked.
    void ResetTo(const Config& config);
    Config Kept();
    // The service's configuration from now on (the App's copy follows at its
    // next fetch).
    void Keep(const Config& config);
    // The answer to every later "set_config" ({"ok":true,"warnings":[]} at first).
    void SetConfigReply(const std::string& reply);

    // What the open confirmation asks; null when none is open.
    const ConfirmSpec* Confirmation() const { return ConfirmSpecOf(app_->dialog.get()); }
    // `wait` ms after it opened, Tab and Enter: the confirm button when it is
    // armed by then, else Cancel. Every reply that follows is handled.
    void AnswerConfirmation(uint64_t wait);
    void Key(UINT vk, bool shift = false);

    // The configuration of the last "set_config"; null when none was sent.
    Json Sent() { return service_->Last("set_config").Get("config"); }

private:
    std::mutex m_;
    Config kept_;
    std::string setReply_ = R"({"ok":true,"warnings":[]})";
};
