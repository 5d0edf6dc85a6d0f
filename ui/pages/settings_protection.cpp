// The "Protection" and "Windows" sections: filtering, loopback, boot-time
// protection, notifications and their sound, and the predefined rules that
// let Windows itself reach the local network, downloads, the built-in VPN
// and certificate checks.
#include <string>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/ui.h"
#include "ui/pages/settings_page.h"

namespace pages {
namespace {

// These are rule names, not labels: VpnControl compares them exactly, with case, against the
// configuration's rules and the default ones. Changing a spelling here alone would break the
// match, and they must not be translated.
constexpr const wchar_t* kVpnPresets[] = {L"Built-in Windows VPN - IKEv2 and IPsec", L"Built-in Windows VPN - L2TP",
                                          L"Built-in Windows VPN - SSTP"};

}  // namespace

// Lays the two sections out from top to bottom, with y_ as the running position. A heading takes
// 30, each row its own height plus the gap given last: 4 between cards, 28 after a section. With
// y_ at 0 and a first card 64 high, the second card starts at 98.
void SettingsPage::ProtectionSections() {
    // Each closure holds the page and its control: small enough to need no heap.
    auto row = [this](wchar_t glyph, const wchar_t* title, const wchar_t* description,
                      void (SettingsPage::*control)(const RectF&), float after) {
        // One member serves all rows and each call overwrites it, so the closure has to be done
        // with it before the next row is laid out.
        control_ = control;
        // The rows below pass untranslated keys; title and description are translated here, in one
        // place, on every pass.
        const float h = SettingRow(
            ui_, glyph, Translate(title), Translate(description), [this](const RectF& r) { (this->*control_)(r); },
            x_, y_, w_, 110);
        // The height comes from SettingRow and is not assumed, so the rows below follow whatever
        // this card turned out to need.
        y_ += h + after;
    };
    SectionHeading(ui_, Translate(L"Protection"), x_, y_);
    y_ += 30;
    row(0xEA18, TextKey(L"Filtering"),
        TextKey(L"Block every connection that is not explicitly allowed. When off, all traffic is allowed."),
        &SettingsPage::EnabledControl, 4);
    row(0xE8AB, TextKey(L"Allow local (loopback) traffic"),
        TextKey(L"Connections inside this PC (127.0.0.1, ::1). Many applications need this and it never leaves the "
                L"computer."),
        &SettingsPage::LoopbackControl, 4);
    row(0xE7E8, TextKey(L"Block during Windows startup"),
        TextKey(L"Keeps the network blocked while Windows starts, before the Brackmoor service is running."),
        &SettingsPage::BootTimeControl, 4);
    row(0xEA8F, TextKey(L"Notifications"),
        TextKey(L"Ask what to do when an unknown application tries to connect."),
        &SettingsPage::NotifyControl, 4);
    row(0xE767, TextKey(L"Sound for notifications"),
        TextKey(L"Play the Windows warning sound when Brackmoor asks about a blocked connection."),
        &SettingsPage::NotifySoundControl, 28);

    SectionHeading(ui_, Translate(L"Windows"), x_, y_);
    y_ += 30;
    row(0xE968, TextKey(L"Allow Windows on the local network"),
        TextKey(L"Windows itself and its services may communicate inside your home or office network only \u2014 "
                L"network drives and shared folders (e.g. Z:), printers, finding devices and computers, media "
                L"streaming. Never with the internet."),
        &SettingsPage::WindowsLanControl, 4);
    row(0xE896, TextKey(L"Microsoft Store and Windows add-ons"),
        TextKey(L"Windows services download Microsoft Store apps, language packs and optional Windows features on "
                L"behalf of the signed-in user (web ports 80 and 443). Off by default: while it is on, any program "
                L"you run can also ask Windows to download or send data this way, past your list of allowed "
                L"applications. Turn it on when you need it, then off again."),
        &SettingsPage::UserDownloadsControl, 4);
    row(0xE705, TextKey(L"VPN built into Windows"),
        TextKey(L"Only for VPN connections set up directly in Windows (Settings \u203a Network & internet \u203a "
                L"VPN): IKEv2, L2TP/IPsec and SSTP. Each part only for its own Windows service. VPN programs such "
                L"as OpenVPN or WireGuard do not need this \u2014 allow them like any other application; they keep "
                L"working when this is off."),
        &SettingsPage::VpnControl, 4);
    row(0xEB95, TextKey(L"Certificate checks"),
        TextKey(L"Windows checks whether the certificate of a website or program was revoked, e.g. because it was "
                L"stolen. Only the Windows security component (lsass.exe), outgoing, port 80. When off, secure "
                L"connections can be slower and revoked certificates are not detected."),
        &SettingsPage::CertChecksControl, 4);
    row(0xE770, TextKey(L"Ask about Windows system components"),
        TextKey(L"Show a notification when Windows itself (System) or a Windows service (svchost.exe) is blocked. "
                L"When off, they are blocked silently and only recorded in the activity log."),
        &SettingsPage::NotifySystemControl, 28);
}

void SettingsPage::EnabledControl(const RectF& r) {
    const bool value = app_.view.config.enabled;
    // The toggle has to stand first in the condition, here and in the controls below: with
    // canChange_ in front, the call would be skipped and the switch would not appear at all while
    // changes are locked. The second test makes sure that a press changes nothing then.
    if (SettingToggle(ui_, Ui::Id("set.enabled"), r, value, canChange_) && canChange_) app_.SetProtection(!value);
}

void SettingsPage::LoopbackControl(const RectF& r) {
    const bool value = app_.view.config.allow_loopback;
    if (SettingToggle(ui_, Ui::Id("set.loop"), r, value, canChange_) && canChange_) {
        // The view's configuration is left as it is; a full copy with one field turned round is
        // handed to ApplyConfig, here with no message and no callback.
        Config copy = app_.view.config;
        copy.allow_loopback = !value;
        app_.ApplyConfig(copy, std::wstring(), nullptr);
    }
}

void SettingsPage::BootTimeControl(const RectF& r) {
    const bool value = app_.view.config.boot_time_filter;
    if (SettingToggle(ui_, Ui::Id("set.boot"), r, value, canChange_) && canChange_) {
        // The closure runs after this pass, when the page object may be gone, so it holds the App
        // and the value that was on show when the user clicked.
        App* app = &app_;
        // The confirmation is a dialog: opened after the frame.
        app_.Defer([app, value] { app->SetBootTime(!value); });
    }
}

void SettingsPage::NotifyControl(const RectF& r) {
    const bool value = app_.view.config.notifications;
    if (SettingToggle(ui_, Ui::Id("set.notify"), r, value, canChange_) && canChange_) {
        // Same path as for loopback: the copy carries all the other settings along unchanged.
        Config copy = app_.view.config;
        copy.notifications = !value;
        app_.ApplyConfig(copy, std::wstring(), nullptr);
        // The question on screen is moot once asking is off.
        if (value && app_.popup && app_.popup->hwnd) ShowWindow(app_.popup->hwnd, SW_HIDE);
    }
}

void SettingsPage::NotifySoundControl(const RectF& r) {
    // A preference of this user, kept beside the service's settings: it
    // changes when they can, as the page says, and means nothing while nobody
    // is asked.
    const bool enabled = app_.view.config.notifications && app_.CanChange();
    // Read from the App and not from the configuration, so this switch never goes through
    // ApplyConfig.
    const bool value = app_.notifySound;
    if (SettingToggle(ui_, Ui::Id("set.notifysound"), r, value, enabled) && enabled) {
        app_.notifySound = !value;
        // Kept as 1 or 0 under HKEY_CURRENT_USER, which gives every Windows account its own
        // choice.
        const DWORD stored = app_.notifySound ? 1 : 0;
        RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"NotifySound", REG_DWORD, &stored, sizeof(stored));
        // Turning the sound on plays it once as a sample; turning it off stays silent.
        if (app_.notifySound) MessageBeep(MB_ICONEXCLAMATION);
        // No configuration is applied here, so the window is asked to repaint directly. The handle
        // is tested first because InvalidateRect with a null handle would repaint every window on
        // the desktop.
        if (app_.hwnd) InvalidateRect(app_.hwnd, nullptr, FALSE);
    }
}

void SettingsPage::WindowsLanControl(const RectF& r) {
    // lan_ is a value the page already holds, and the request is simply its opposite.
    if (SettingToggle(ui_, Ui::Id("set.winlan"), r, lan_, canChange_) && canChange_) app_.SetWindowsLan(!lan_, nullptr);
}

void SettingsPage::UserDownloadsControl(const RectF& r) {
    // The rule is addressed by its name, so this text must match the predefined rule's exactly.
    // downloads_ still holds the state before the click, which is why a true value picks the
    // message that downloads are blocked.
    if (SettingToggle(ui_, Ui::Id("set.dlforuser"), r, downloads_, canChange_) && canChange_)
        app_.SetPresetRule(L"Windows downloads for the signed-in user", !downloads_,
                           downloads_ ? Translate(L"Microsoft Store and Windows add-on downloads are blocked.")
                                      : Translate(L"Microsoft Store apps and Windows add-ons can be downloaded again."));
}

// Switches the three VPN rules together. All changes are gathered in one copy and applied once, so
// the rules are not sent one by one with a half-switched state in between.
void SettingsPage::VpnControl(const RectF& r) {
    if (!(SettingToggle(ui_, Ui::Id("set.vpn"), r, vpn_, canChange_) && canChange_)) return;
    const bool on = !vpn_;
    Config copy = app_.view.config;
    // A default-made configuration supplies the predefined rules, from which one missing in the
    // user's own can be restored.
    const Config defaults;
    for (const wchar_t* name : kVpnPresets) {
        bool matched = false;
        // The loop does not stop at the first match, so several rules of the same name all get the
        // same state.
        for (Rule& rule : copy.rules)
            if (rule.name == name) {
                rule.enabled = on;
                matched = true;
            }
        // A missing rule needs no work when switching off. If only the L2TP rule is gone,
        // switching on sets the other two and adds it back; switching off disables those two and
        // adds nothing.
        if (matched || !on) continue;
        // Missing from this configuration: the predefined rule comes back.
        for (const Rule& rule : defaults.rules)
            if (rule.name == name) {
                // The default is copied and then enabled whatever its own setting, since rules are
                // restored only when switching on. It goes to the end of the list, behind the
                // user's existing rules.
                Rule added = rule;
                added.enabled = true;
                copy.rules.push_back(added);
            }
    }
    // vpn_ is still the state before the click, so true means the VPN has just been switched off.
    app_.ApplyConfig(copy,
                     vpn_ ? Translate(L"The VPN built into Windows is blocked.")
                          : Translate(L"The VPN built into Windows can connect."),
                     nullptr);
}

void SettingsPage::CertChecksControl(const RectF& r) {
    // Works like the downloads switch: the rule is found by its exact name, and the message is
    // chosen from the old state.
    if (SettingToggle(ui_, Ui::Id("set.certchecks"), r, certs_, canChange_) && canChange_)
        app_.SetPresetRule(L"Certificate revocation checks (lsass)", !certs_,
                           certs_ ? Translate(L"Certificate checks are off.") : Translate(L"Certificate checks are on."));
}

void SettingsPage::NotifySystemControl(const RectF& r) {
    // This setting only refines the questions asked, so it is locked while notifications are off.
    // The switch still shows the stored value then, and that value is kept for when they come back
    // on.
    const bool enabled = canChange_ && app_.view.config.notifications;
    const bool value = app_.view.config.notify_system;
    if (SettingToggle(ui_, Ui::Id("set.notifysys"), r, value, enabled) && enabled) app_.SetNotifySystem(!value);
}

}  // namespace pages
