// The configuration's traffic: the service's copy fetched after every
// connection, event and change, and the user's changes sent one at a time.
// The copy becomes what was sent only once the service accepted it.
#include "ui/app/config_requests.h"

#include <algorithm>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/reply_readers.h"
#include "ui/app/temporary.h"
#include "ui/foundation/lang.h"

namespace {

// After an accepted change, presses and clicks are ignored this long: the
// page under the pointer has just changed.
constexpr uint64_t kApplyInputGuardMs = 500;

Json Command(const char* name) {
    Json command = Json::MakeObject();
    command["cmd"] = Json(name);
    return command;
}

// The warnings of a reply, one a line, no longer than a banner shows.
std::wstring WarningLines(const Json& warnings) {
    std::wstring text;
    const size_t n = std::min(warnings.Size(), kMaxStatusItems);
    for (size_t i = 0; i < n && text.size() <= kMaxBannerText; ++i) {
        if (i) text += L'\n';
        text += ServiceText(warnings.At(i), kMaxBannerText);
    }
    return BannerText(text);
}

}  // namespace

std::wstring ConfigUnreadableTitle() { return Translate(L"Configuration unreadable"); }

std::wstring ConfigUnreadableText() {
    return Translate(L"The service is running, but its configuration could not be read.");
}

bool App::TakeConfig(const Reply& reply, std::wstring& error) {
    Config next = InitialConfigCopy();
    if (!ConfigFromJson(reply.data.Get("config"), next, &error)) {
        error = BannerText(error);
        if (error.empty()) error = Translate(L"The service sent an invalid configuration.");
        view.configError = error;
        // A running service without a copy to show: the tray tells so.
        UpdateTray();
        return false;
    }
    view.config = std::move(next);
    view.haveConfig = true;
    view.configError.clear();
    ++view.configRevision;
    UpdateTray();
    if (popup) popup->Refresh();
    return true;
}

void App::RequestConfig() {
    if (!configFetch.Begin()) return;
    service.Request(Command("get_config"), [this](const Reply& reply) {
        if (configFetch.End()) RequestConfig();
        if (reply.ok) {
            std::wstring error;
            if (!TakeConfig(reply, error))
                ShowBanner(kBannerError, Translate(L"The service sent an invalid configuration."), error, false);
        } else if (reply.delivered) {
            ShowBanner(kBannerError, Translate(L"Could not read the configuration."), BannerText(reply.error), false);
        }
        // Not delivered: the connection's state tells.
    });
}

void App::FetchConfig(std::function<void(bool, const std::wstring&)> then) {
    service.Request(Command("get_config"), [this, then = std::move(then)](const Reply& reply) {
        if (reply.ok) {
            std::wstring error;
            const bool read = TakeConfig(reply, error);
            if (!then) return;
            if (read)
                then(true, std::wstring());
            else
                then(false, std::wstring(Translate(L"The service sent an invalid configuration.")) + L"\n" + error);
            return;
        }
        if (then)
            then(false, reply.error.empty() ? std::wstring(Translate(L"The Brackmoor service is not available."))
                                            : BannerText(reply.error));
    });
}

bool App::ApplyConfig(const Config& cfg, const std::wstring& successText, std::function<void(bool)> done) {
    if (view.connState != kConnConnected) {
        ShowBanner(kBannerError, Translate(L"The change was not applied."),
                   Translate(L"The Brackmoor service is not available."), false);
    } else if (view.haveConfig && !view.applyBusy) {
        view.applyBusy = true;
        Repaint();
        // The copy a change was made on may be older than the end of a
        // temporary permission: what is sent never brings one back.
        Config sent = cfg;
        std::erase_if(sent.apps, IsTemporaryExpired);
        Json command = Command("set_config");
        command["config"] = ConfigToJson(sent);
        service.Request(
            std::move(command),
            [this, sent = std::move(sent), successText, done = std::move(done)](const Reply& reply) {
                OnApplyReply(reply, sent, successText, done);
            },
            std::function<void(Reply&)>(), RequestPriority::First);
        return true;
    }
    // Not connected, no copy yet, or a change in flight: the pages keep
    // their controls off in these states, so only the first says why.
    if (done) done(false);
    return false;
}

void App::OnApplyReply(const Reply& reply, const Config& sent, const std::wstring& successText,
                       const std::function<void(bool)>& done) {
    view.applyBusy = false;
    if (reply.ok) {
        ui.inputGuardUntil = GetTickCount64() + kApplyInputGuardMs;
        view.config = sent;
        ++view.configRevision;
        if (popup) popup->Refresh();
        const Json& warnings = reply.data.Get("warnings");
        if (warnings.kind == Json::Array && warnings.Size() > 0)
            ShowBanner(kBannerWarning, Translate(L"Applied with warnings:"), WarningLines(warnings), false);
        else if (!successText.empty())
            ShowBanner(kBannerSuccess, successText, std::wstring(), true);
    } else {
        ShowBanner(kBannerError,
                   reply.delivered ? Translate(L"The service rejected the change.")
                                   : Translate(L"Could not reach the service."),
                   Translate(L"Nothing was changed \u2014 the previous settings are still in effect.") +
                       std::wstring(L"\n") + BannerText(reply.error),
                   false);
    }
    RequestStatus();
    RequestConfig();
    UpdateTray();
    if (done) done(reply.ok);
}
