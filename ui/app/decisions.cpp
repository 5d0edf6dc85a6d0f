// The user's decisions on one program: allow, allow for a while, change a
// temporary permission, block, and the Windows kernel's rule for the one
// kind of connection that was blocked. Each sends a changed copy of the
// configuration; App's own copy changes only once the service accepts it.
#include <algorithm>

#include "shared/appspec.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/setup_launch.h"
#include "ui/app/temporary.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"

namespace {

constexpr wchar_t kGlyphLock = 0xE72E;
constexpr uint32_t kAllowBlockedArmMs = 1200;
constexpr const wchar_t* kLocalRanges = L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fe80::/10, fc00::/7";

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

AppEntry NewEntry(const std::wstring& path, bool allow) {
    AppEntry entry;
    entry.path = path;
    entry.action = allow;
    entry.inbound = false;
    entry.added = NowFileTime();
    entry.trust_updates = true;
    return entry;
}

void Finish(std::function<void(bool)>& done, bool ok) {
    if (done) done(ok);
}

// The program's path as its own entry spells it, else as given: an entry
// that covers it through a wildcard speaks for a whole folder and is not
// what a choice for this one program changes.
std::wstring OwnPathOf(const Config& config, const std::wstring& path) {
    const int i = FindOwnAppEntry(config, path);
    return i < 0 ? path : config.apps[static_cast<size_t>(i)].path;
}

}  // namespace

bool App::HandleSystemDecision(const std::wstring& path, bool allow, std::function<void(bool)>& done) {
    if (!IsSystemSpec(path)) return false;
    for (auto it = view.log.rbegin(); it != view.log.rend(); ++it) {
        if (IsSystemSpec(it->app) && it->reason == L"default") {
            const BlockedEvent event = *it;
            AddSystemRule(event, allow, std::move(done));
            return true;
        }
    }
    ShowBanner(kBannerWarning, Translate(L"Nothing to decide for the Windows kernel yet."),
               Translate(L"Use the rules or \"Allow Windows on the local network\" in Settings."), true);
    Finish(done, false);
    return true;
}

void App::AllowApp(const std::wstring& path, std::function<void(bool)> done) {
    if (HandleSystemDecision(path, true, done)) return;
    Config copy = view.config;
    const int32_t i = FindApp(path);
    if (i < 0) {
        copy.apps.push_back(NewEntry(path, true));
        ApplyConfig(copy, TranslateFormat(L"%s can now connect.", AppDisplayName(path).c_str()), std::move(done));
        return;
    }
    if (copy.apps[i].action) {
        Finish(done, true);
        return;
    }
    AllowBlockedApp(OwnPathOf(copy, path));
    Finish(done, false);
}

void App::BlockApp(const std::wstring& path, std::function<void(bool)> done) {
    if (HandleSystemDecision(path, false, done)) return;
    Config copy = view.config;
    const int32_t i = FindOwnAppEntry(copy, path);
    if (i < 0) {
        copy.apps.push_back(NewEntry(path, false));
    } else {
        AppEntry& entry = copy.apps[i];
        entry.action = false;
        entry.expires = 0;
        entry.until_reboot = false;
    }
    ApplyConfig(copy, TranslateFormat(L"%s is blocked.", AppDisplayName(path).c_str()), std::move(done));
}

void App::AllowTemporarily(const std::wstring& path, int choice, std::function<void(bool)> done) {
    if (IsSystemSpec(path) || choice < 0 || choice >= kTemporaryChoices) {
        Finish(done, false);
        return;
    }
    Config copy = view.config;
    const int32_t i = FindApp(path);
    if (i < 0) {
        AppEntry entry = NewEntry(path, true);
        SetTemporary(entry, choice);
        copy.apps.push_back(std::move(entry));
        ApplyConfig(copy,
                    TranslateFormat(L"%s can connect %s.", AppDisplayName(path).c_str(), TemporaryPhrase(choice).c_str()),
                    std::move(done));
        return;
    }
    if (copy.apps[i].action) {
        // A permanent permission is not shortened from here.
        Finish(done, true);
        return;
    }
    AllowBlockedApp(OwnPathOf(copy, path));
    Finish(done, false);
}

void App::ChangeTemporary(const std::wstring& path, int choice, std::function<void(bool)> done) {
    Config copy = view.config;
    AppEntry* entry = nullptr;
    for (auto it = copy.apps.rbegin(); it != copy.apps.rend(); ++it)
        if (EqualsNoCase(it->path, path)) {
            entry = &*it;
            break;
        }
    if (!entry || !entry->action || IsTemporaryExpired(*entry)) {
        ShowBanner(kBannerError, Translate(L"The application is no longer on the list."), path, false);
        Finish(done, false);
        return;
    }
    if (choice >= 0) {
        SetTemporary(*entry, choice);
        ApplyConfig(copy,
                    TranslateFormat(L"%s can connect %s.", AppDisplayName(path).c_str(), TemporaryPhrase(choice).c_str()),
                    std::move(done));
        return;
    }
    entry->expires = 0;
    entry->until_reboot = false;
    ApplyConfig(copy, TranslateFormat(L"%s is now allowed permanently.", AppDisplayName(path).c_str()), std::move(done));
}

void App::AllowBlockedApp(const std::wstring& path) {
    ConfirmSpec spec;
    spec.title = Translate(L"Allow this application?");
    spec.text = Translate(
        L"It will be able to connect to the internet. Only continue if you trust this application and its publisher.");
    spec.confirmText = Translate(L"Allow");
    spec.danger = false;
    spec.confirmDelay = kAllowBlockedArmMs;
    spec.glyph = kGlyphLock;
    spec.path = path;
    spec.verifyFile = true;
    if (!IsSystemSpec(path)) {
        spec.optionsTitle = Translate(L"How long");
        spec.options = {Translate(L"Permanently"), Translate(L"1 hour"), Translate(L"Until restart")};
    }
    spec.onOption = [this, path](int index) { AllowBlockedChoice(path, index); };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::AllowBlockedChoice(const std::wstring& path, int index) {
    const int d = index == 1 ? 3 : index == 2 ? kUntilRestartChoice : -1;
    Config copy = view.config;
    const int32_t i = FindOwnAppEntry(copy, path);
    if (i < 0) {
        AppEntry entry = NewEntry(path, true);
        if (d == kUntilRestartChoice) {
            entry.expires = 0;
            entry.until_reboot = true;
        } else if (d >= 0) {
            entry.expires = NowFileTime() + static_cast<int64_t>(TemporaryMinutes(d)) * kFileTimeMinute;
        }
        copy.apps.push_back(std::move(entry));
    } else {
        AppEntry& entry = copy.apps[i];
        entry.action = true;
        if (d < 0) {
            entry.expires = 0;
            entry.until_reboot = false;
        } else {
            SetTemporary(entry, d);
        }
    }
    const std::wstring name = AppDisplayName(path);
    ApplyConfig(copy,
                d >= 0 ? TranslateFormat(L"%s can connect %s.", name.c_str(), TemporaryPhrase(d).c_str())
                       : TranslateFormat(L"%s can now connect.", name.c_str()),
                nullptr);
}

void App::AddSystemRule(const BlockedEvent& event, bool allow, std::function<void(bool)> done) {
    const bool inbound = event.direction == 1;
    const int32_t protocol = event.protocol;
    const int32_t port = inbound ? event.local_port : event.remote_port;
    const bool hasPort = (protocol == 6 || protocol == 17) && port > 0;
    const std::wstring portText = hasPort ? std::to_wstring(port) : std::wstring();
    const bool local = IsLocalOnlyList(event.remote_addr);
    const int32_t direction = inbound ? kDirectionIn : kDirectionOut;

    Config copy = view.config;
    if (allow) {
        for (Rule& rule : copy.rules) {
            const std::wstring& ports = inbound ? rule.local_ports : rule.remote_ports;
            if (!rule.enabled && rule.action && EqualsNoCase(rule.app, L"System") && rule.protocol == protocol &&
                rule.direction == direction && ports == portText && (local || rule.remote.empty())) {
                rule.enabled = true;
                ApplyConfig(copy, TranslateFormat(L"Rule \"%s\" was turned on.", SpecialAppName(rule.name).c_str()),
                            std::move(done));
                return;
            }
        }
    }

    const std::wstring purpose = DescribePort(static_cast<uint32_t>(protocol), port);
    std::wstring label;
    if (!purpose.empty()) {
        label = Translate(purpose.c_str());
    } else {
        label = ProtocolName(static_cast<uint32_t>(protocol));
        if (label.empty()) label = L"IP";
        if (hasPort) label += L" " + portText;
    }
    Rule rule;
    rule.name = std::wstring(Translate(L"Windows kernel")) + L": " + label;
    rule.enabled = true;
    rule.action = allow;
    rule.direction = direction;
    rule.protocol = protocol;
    (inbound ? rule.local_ports : rule.remote_ports) = portText;
    rule.remote = allow ? (local ? std::wstring(kLocalRanges) : event.remote_addr) : std::wstring();
    rule.app = L"System";
    copy.rules.push_back(rule);
    ApplyConfig(copy,
                allow ? TranslateFormat(L"Allowed: %s", rule.name.c_str())
                      : TranslateFormat(L"Blocked: %s", rule.name.c_str()),
                std::move(done));
}
