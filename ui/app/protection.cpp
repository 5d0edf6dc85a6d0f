// Protection, boot-time protection, the question about Windows components and
// the predefined rules that the user switches as a whole. Each change is a
// copy of the configuration taken when it is made; lowering protection asks
// first, and its copy is taken when the user confirms.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <thread>

#include "ui/app/app.h"
#include "ui/app/status.h"
#include "ui/dialogs/confirm.h"
#include "shared/text.h"
#include "ui/foundation/lang.h"

namespace {

const wchar_t kKernelLan[] = L"Windows kernel - local network";
const wchar_t kServicesLan[] = L"Windows services - local network";

// Every rule of that exact name switched; when none bears it and the switch
// is on, the predefined rules of the name are added, turned on.
void SwitchPreset(Config& config, const std::wstring& name, bool on) {
    bool matched = false;
    for (Rule& r : config.rules) {
        if (r.name != name) continue;
        r.enabled = on;
        matched = true;
    }
    if (matched || !on) return;
    const Config defaults;
    for (const Rule& r : defaults.rules) {
        if (r.name != name) continue;
        config.rules.push_back(r);
        config.rules.back().enabled = true;
    }
}

// The service manager may wait for the service's first report: not on the
// window's thread.
void StartServiceThread(HWND window) {
    DWORD error = 0;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"BrackmoorSvc", SERVICE_START) : nullptr;
    if (!service || !StartServiceW(service, 0, nullptr)) error = GetLastError();
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    PostMessageW(window, kMsgServiceStartResult, error, 0);
}

}  // namespace

namespace {
std::atomic<bool> startPending{false};
}  // namespace

void StartServiceFromWindow(HWND window) {
    if (startPending.exchange(true)) return;
    std::thread(StartServiceThread, window).detach();
}

bool ServiceStartPending() { return startPending.load(); }

void ServiceStartEnded() { startPending.store(false); }

void App::SetProtection(bool on) {
    if (!CanChange()) return;
    if (on) {
        Config next = view.config;
        next.enabled = true;
        ApplyConfig(next, Translate(L"Protection is on."), nullptr);
        return;
    }
    ConfirmSpec spec;
    spec.title = Translate(L"Turn off protection?");
    spec.text = Translate(
        L"While protection is off, Brackmoor does not filter anything: every application \u2014 including unknown "
        L"and blocked ones \u2014 can freely connect to the internet and accept incoming connections.\n\nTurn it "
        L"back on as soon as you can.");
    spec.confirmText = Translate(L"Turn off protection");
    spec.danger = true;
    spec.confirmDelay = 1500;
    spec.onConfirm = [this] {
        // The configuration as it is when the user confirms, not when asked.
        Config next = view.config;
        next.enabled = false;
        ApplyConfig(next, Translate(L"Protection is off. All traffic is allowed."), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::SetBootTime(bool on) {
    if (on) {
        Config copy = view.config;
        copy.boot_time_filter = true;
        ApplyConfig(copy, std::wstring(), nullptr);
        return;
    }
    ConfirmSpec spec;
    spec.title = Translate(L"Turn off boot-time protection?");
    spec.text = Translate(
        L"Without it, the network is open for a short time while Windows starts, before the Brackmoor service is "
        L"running.");
    spec.confirmText = Translate(L"Turn off");
    spec.danger = true;
    spec.confirmDelay = 1000;
    spec.onConfirm = [this] {
        Config copy = view.config;
        copy.boot_time_filter = false;
        ApplyConfig(copy, std::wstring(), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::SetNotifySystem(bool on) {
    Config copy = view.config;
    copy.notify_system = on;
    ApplyConfig(copy, std::wstring(), nullptr);
}

bool App::IsWindowsLanAllowed() const {
    const auto on = std::count_if(view.config.rules.begin(), view.config.rules.end(), [](const Rule& r) {
        return r.enabled && (r.name == kKernelLan || r.name == kServicesLan);
    });
    return on >= 2;
}

void App::SetWindowsLan(bool on, std::function<void(bool)> done) {
    Config copy = view.config;
    for (const wchar_t* name : {kKernelLan, kServicesLan}) SwitchPreset(copy, name, on);
    ApplyConfig(copy,
                on ? Translate(L"Windows can now communicate on your local network.")
                   : Translate(L"Windows local network access is off."),
                std::move(done));
}

void App::SetPresetRule(const std::wstring& name, bool on, const std::wstring& successText) {
    Config copy = view.config;
    SwitchPreset(copy, name, on);
    ApplyConfig(copy, successText, nullptr);
}

bool App::IsRuleEnabled(const std::wstring& name) const {
    for (const Rule& r : view.config.rules)
        if (r.name == name) return r.enabled;
    return false;
}
