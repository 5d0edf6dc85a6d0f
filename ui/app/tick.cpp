// The one-second tick, the tasks deferred to after a frame, the one open
// dialog, the page switch and the banner.
#include <algorithm>

#include "ui/app/app.h"
#include "ui/app/recording.h"
#include "ui/dialogs/chat_dialogs.h"
#include "ui/app/popups.h"
#include "ui/app/setup_launch.h"
#include "ui/app/status.h"
#include "ui/app/temporary.h"
#include "ui/foundation/lang.h"
#include "ui/pages/settings.h"

namespace {

constexpr uint64_t kBannerAutoHideMs = 5000;
constexpr uint64_t kStatusPollIdleMs = 10000;
constexpr uint64_t kStatusPollBusyMs = 1000;
constexpr uint64_t kBlockedWaitMs = 4000;
constexpr uint64_t kToastLifeMs = 6000;
constexpr uint64_t kPeriodicRepaintMs = 30000;
constexpr uint64_t kInputGuardMs = 250;
constexpr uint64_t kAllowedPollMs = 2900;
constexpr uint64_t kModulesFirstMs = 900;
constexpr uint64_t kModulesMarketMs = 4900;
constexpr uint64_t kModulesIdleMs = 30000;
constexpr uint64_t kExpiredFetchMs = 5000;

bool CursorOver(HWND window) {
    POINT p;
    RECT r;
    return GetCursorPos(&p) && GetWindowRect(window, &r) && p.x >= r.left && p.x < r.right && p.y >= r.top &&
           p.y < r.bottom;
}

}  // namespace

void App::OnTick() {
    service.Watchdog();
    chatClient.Watchdog();
    ExpireCopiedGroupCode(*this);
    uint64_t now = GetTickCount64();
    // Also while another page is shown.
    pages::FinishDiagnostics(*this);

    if (view.bannerVisible && view.bannerAutoHide && now - view.bannerTime > kBannerAutoHideMs) {
        view.bannerVisible = false;
        Repaint();
    }

    // At the period of the tick itself, not one later: a timer here fires
    // exactly on its period, where Windows' often comes a little late.
    bool busy = blocklistBusy || updateCheckBusy || (view.statusKnown && IsUpdateBusy(view.status.update.state));
    if (view.connState == kConnConnected &&
        (now - lastStatusPoll >= kStatusPollIdleMs || (busy && now - lastStatusPoll >= kStatusPollBusyMs))) {
        lastStatusPoll = now;
        RequestStatus();
    }

    // Blocked events that have waited long enough; the younger ones stay in order.
    // Those whose program still has no entry (the service did not take the
    // update over) are asked about now.
    auto aged = std::stable_partition(pendingBlocked.begin(), pendingBlocked.end(),
                                      [&](const PendingBlocked& p) { return now - p.tick >= kBlockedWaitMs; });
    std::vector<PendingBlocked> due(std::make_move_iterator(pendingBlocked.begin()), std::make_move_iterator(aged));
    pendingBlocked.erase(pendingBlocked.begin(), aged);
    for (const PendingBlocked& p : due)
        if (popup && FindApp(p.event.app) < 0) popup->Add(p.event);
    if (popup) popup->Tick();

    if (toast && toast->hwnd && IsWindowVisible(toast->hwnd)) {
        if (toast->kind == kToastChat) {
            // Until its conversation is in front; a chat toast never times out.
            if (MainInFront() && page == kPageModule && modulePage == L"lan-messages" && chat.selected == toast->key)
                ShowWindow(toast->hwnd, SW_HIDE);
        } else if (CursorOver(toast->hwnd)) {
            toast->shown = now;
        } else if (now - toast->shown > kToastLifeMs) {
            ShowWindow(toast->hwnd, SW_HIDE);
        }
    }

    bool showing = (popup && popup->hwnd && IsWindowVisible(popup->hwnd)) ||
                   (toast && toast->hwnd && IsWindowVisible(toast->hwnd) && toast->kind == kToastChat);
    if (showing != notificationShowing) {
        notificationShowing = showing;
        UpdateTray();
    }

    // Temporary permissions that ran out leave the window's copy at once:
    // until the service's word comes, the pop-up would not ask about such a
    // program and allowing it would change nothing.
    if (view.haveConfig) {
        std::vector<AppEntry>& apps = view.config.apps;
        const auto ended = std::remove_if(apps.begin(), apps.end(), IsTemporaryExpired);
        if (ended != apps.end()) {
            apps.erase(ended, apps.end());
            ++view.configRevision;
            if (view.connState == kConnConnected && now - expiredFetchTick_ > kExpiredFetchMs) {
                expiredFetchTick_ = now;
                RequestConfig();
            }
            Repaint();
        }
    }

    // The allowed connections while they are on screen, or while a dialog
    // asks for them.
    if (hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd) &&
        ((page == kPageActivity && logView.tab == 1) || now < allowedPollUntil) && view.connState == kConnConnected &&
        view.haveConfig && IsAllowedRecordingOn(view.config) && now - allowedRequestTick >= kAllowedPollMs)
        RequestAllowed();

    // The modules: often until the first list came, then while the
    // marketplace shows, else now and then.
    if (view.connState == kConnConnected && !modules.busy) {
        const bool market = hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd) && page == kPageMarket;
        const uint64_t interval = !modules.loaded ? kModulesFirstMs : market ? kModulesMarketMs : kModulesIdleMs;
        if (now - modules.requestTick >= interval) RequestModules();
    }

    if (now - periodicRepaintTick_ > kPeriodicRepaintMs) {
        // Relative times on the pages move on.
        periodicRepaintTick_ = now;
        Repaint();
    }

    if (!setupChecked && view.connState == kConnConnected && view.haveConfig && !view.applyBusy) {
        setupChecked = true;
        if (view.config.apps.empty() && !IsSetupDone() && !dialog) {
            StartSetupWizard();
            return;
        }
        DWORD setupDone = 0, notice = 0, size = sizeof(DWORD);
        bool haveSetupDone = RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone", RRF_RT_REG_DWORD, nullptr,
                                          &setupDone, &size) == ERROR_SUCCESS;
        size = sizeof(DWORD);
        bool haveNotice = RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"StoreNotice102", RRF_RT_REG_DWORD, nullptr,
                                       &notice, &size) == ERROR_SUCCESS;
        if (haveSetupDone && setupDone != 0 && (!haveNotice || notice == 0)) {
            DWORD one = 1;
            RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"StoreNotice102", REG_DWORD, &one, sizeof(one));
            bool storeRuleOn = std::any_of(view.config.rules.begin(), view.config.rules.end(), [](const Rule& r) {
                return r.name == L"Windows downloads for the signed-in user" && r.enabled;
            });
            if (!storeRuleOn)
                ShowBanner(kBannerInfo, Translate(L"Microsoft Store and Windows add-ons are now off"),
                           Translate(L"A security review found that other programs could also download or send data "
                                     L"through this exception, so Brackmoor turned it off. If you need the Store or a "
                                     L"Windows add-on, turn it on in Settings \u203a Windows for that moment."),
                           false);
        }
    }
}

void App::Defer(std::function<void()>&& task) {
    deferred.push_back(std::move(task));
    if (!deferredPosted) {
        deferredPosted = true;
        PostMessageW(hwnd, kMsgRunDeferred, 0, 0);
    }
}

void App::AfterFrame() {
    if (!deferred.empty() && !deferredPosted) {
        deferredPosted = true;
        PostMessageW(hwnd, kMsgRunDeferred, 0, 0);
    }
}

void App::RunDeferred() {
    deferredPosted = false;
    // Tasks queued while these run go into a new queue and run after the next frame.
    std::vector<std::function<void()>> tasks;
    tasks.swap(deferred);
    for (auto& task : tasks) task();
    Repaint();
}

void App::OpenDialog(std::unique_ptr<Dialog> next) {
    dialog = std::move(next);
    ui.activeId = 0;
    ui.focusId = 0;
    // The click that opened the dialog must not also press one of its controls.
    ui.inputGuardUntil = GetTickCount64() + kInputGuardMs;
    Repaint();
}

void App::SetPage(uint32_t next) {
    if (page == next) return;
    page = next;
    menuOpen = false;
    ui.focusId = 0;
    Repaint();
}

void App::OpenSettingsFocus() {
    settingsFocus = true;
    if (page != kPageSettings) {
        page = kPageSettings;
        menuOpen = false;
        ui.focusId = 0;
    }
    Repaint();
}

void App::ShowBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide) {
    view.bannerKind = kind;
    view.bannerTitle = title;
    view.bannerText = text;
    view.bannerAutoHide = autoHide;
    view.bannerTime = GetTickCount64();
    view.bannerVisible = true;
    Repaint();
}

bool App::CanChange() const { return view.connState == kConnConnected && view.haveConfig && !view.applyBusy; }
