// The Settings page's pass: what every row's control reads, derived once,
// and the controls themselves (one member each), shared by the page's
// source files. Made fresh in every pass; nothing of it outlives the pass.
#pragma once

#include <cstdint>
#include <string>

#include "ui/foundation/render_types.h"
#include "ui/pages/settings.h"

class App;
class Ui;
struct Palette;

namespace pages {

// A text the page derives, made again only when the language or what it is
// made from changed: a steady frame formats nothing.
template <class Key>
struct CachedText {
    int32_t language = -2;
    Key key{};
    std::wstring text;
    // `now` may be a tuple of references (std::tie): compared and copied
    // only when it differs.
    template <class Now, class Make>
    const std::wstring& Get(int32_t currentLanguage, const Now& now, Make make) {
        if (language != currentLanguage || !(key == now)) {
            language = currentLanguage;
            key = now;
            text = make();
        }
        return text;
    }
};

class SettingsPage {
public:
    SettingsPage(App& app, Ui& ui, float x, float w);
    void Run();

    // Protection, notifications and Windows.
    void EnabledControl(const RectF& r);
    void LoopbackControl(const RectF& r);
    void BootTimeControl(const RectF& r);
    void NotifyControl(const RectF& r);
    void NotifySoundControl(const RectF& r);
    void WindowsLanControl(const RectF& r);
    void UserDownloadsControl(const RectF& r);
    void VpnControl(const RectF& r);
    void CertChecksControl(const RectF& r);
    void NotifySystemControl(const RectF& r);
    // Dangerous addresses.
    void BlocklistRow(const std::wstring& id, std::wstring_view title, std::wstring_view description);
    void BlocklistControl(const std::wstring& id, bool on, const RectF& r);
    void BlocklistUpdateControl(const RectF& r);
    void OwnNetworks();
    void OwnNetworksControl(const RectF& r);
    // Privacy, application, backup, updates, help and diagnostics.
    void LogAllowedControl(const RectF& r);
    void LogAppsControl(const RectF& r);
    void WizardControl(const RectF& r);
    void LanguageControl(const RectF& r);
    void ThemeControl(const RectF& r);
    void ZoomControl(const RectF& r);
    void AutostartControl(const RectF& r);
    void ExportControl(const RectF& r);
    void ImportControl(const RectF& r);
    void RestoreControl(const RectF& r);
    void AutoUpdateControl(const RectF& r);
    void UpdateCheckControl(const RectF& r);
    void HelpControl(const RectF& r);
    void DiagnosticsControl(const RectF& r);

private:
    void ProtectionSections();
    void BlocklistSection();
    void PrivacySection();
    void ApplicationSection();
    void BackupSection();
    void UpdatesSection();
    void HelpSection();
    void About();
    void Highlight(float top, float height);
    // Shows the finished diagnostics file, or why it failed.
    void PollDiagnostics();

    App& app_;
    Ui& ui_;
    const Palette& p_;
    bool draw_;
    float x_, w_, y_ = 0;
    bool canChange_;
    bool connectedWithConfig_;
    bool lan_ = false, downloads_ = false, vpn_ = false, certs_ = false;
    float backupWidth_ = 110;
    float scrollTop_ = 80;
    const std::wstring* blocklistId_ = nullptr;
    bool blocklistOn_ = false;
    void (SettingsPage::*control_)(const RectF&) = nullptr;
};

}  // namespace pages
