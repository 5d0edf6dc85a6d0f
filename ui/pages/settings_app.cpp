// The rows from "Privacy and logging" to "Help": recording of allowed
// connections and which programs it follows, the setup wizard, language,
// theme, size and start with Windows, the settings file's export, import
// and restore, updates, the user guide and the diagnostics file.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/diagnostics.h"
#include "ui/app/logon_task.h"
#include "ui/app/program_version.h"
#include "ui/app/status.h"
#include "ui/dialogs/language.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/ui.h"
#include "ui/pages/settings_page.h"

namespace pages {
namespace {

// Runs parallel to kZoomLabels, index by index. ZoomControl also has the count of 5 and the limits
// 80 and 125 written out, so a new size has to be added there too.
constexpr uint32_t kZooms[] = {80, 90, 100, 110, 125};
constexpr std::wstring_view kZoomLabels[] = {L"80 %", L"90 %", L"100 %", L"110 %", L"125 %"};
// Used only in the sentence shown by UpdatesSection; changing it changes that text and no
// connection.
constexpr const wchar_t* kUpdateHost = L"update.brackmoor.com";

float TextWidth(const wchar_t* text) { return MeasureText(text, 400, 14); }

// Both segments are as wide as the wider label, measured at weight 600, plus 28: a label of 150
// gives 2 * 178 = 356, while one of 130 gives 316 and is raised to 330. PrivacySection reserves
// the room with this and LogAppsControl places the segments with it, so the two agree.
float TrackSegmentWidth() {
    const float widest = std::max(MeasureText(Translate(L"Selected\u2026"), 600, 14),
                                  MeasureText(Translate(L"All allowed applications"), 600, 14));
    return std::max(330.0f, 2 * (widest + 28));
}

}  // namespace

// An empty list means that every allowed application is recorded, not that none is. Three programs
// are listed by name alone; with five, the text is the first three names and "2 more".
std::wstring TrackDescription(const std::vector<std::wstring>& apps) {
    if (apps.empty()) return Translate(L"Every allowed application, including Windows services and Microsoft Store apps.");
    std::wstring names;
    for (size_t i = 0; i < apps.size() && i < 3; ++i) {
        if (i > 0) names += L", ";
        names += AppDisplayName(apps[i]);
    }
    if (apps.size() <= 3) return names;
    return TranslateFormat(L"%s and %d more", names.c_str(), static_cast<int>(apps.size() - 3));
}

// The version and build are those of this window's program; the service's own are shown on the
// About card.
std::wstring UpdateVersionLine(const UpdateInfo& update) {
    std::wstring line = TranslateFormat(L"You have version %s", kUiVersion) + L" \u00b7 " +
                        TranslateFormat(L"build %s", kUiBuild);
    if (update.channel == L"test") line += L" \u00b7 " + std::wstring(Translate(L"test channel"));
    return line;
}

// The states of work in progress come first and hide what an earlier check found. Every other
// state, "error" among them, falls through to the last known result, so a failed check still tells
// whether a new version is available.
std::wstring UpdateStateText(App& app, const UpdateInfo& u) {
    std::wstring text;
    if (u.state == L"checking") {
        text = Translate(L"Checking for a new version\u2026");
    } else if (u.state == L"downloading") {
        text = TranslateFormat(L"Downloading Brackmoor %s\u2026 %d %%", u.latest.version.c_str(), u.progress);
    } else if (u.state == L"verifying") {
        text = Translate(L"Checking the digital signature of the installer\u2026");
    } else if (u.state == L"installing") {
        text = Translate(L"Installing\u2026 The window closes for a moment and opens again.");
    } else if (!u.hasLatest) {
        text = u.last_check != 0 ? TranslateFormat(L"This is the newest version. Last check: %s",
                                                   FormatLocalDateTime(static_cast<uint64_t>(u.last_check)).c_str())
                                 : std::wstring(Translate(L"Not checked yet."));
    } else {
        text = TranslateFormat(L"Brackmoor %s is available (%s).", u.latest.version.c_str(), u.latest.date.c_str());
        const std::wstring notes = app.UpdateNotes();
        if (!notes.empty()) text += L" " + notes;
    }
    // Added under the result rather than in its place: an error before the first successful check
    // reads "Not checked yet." with the reason on the next line.
    if (u.state == L"error" && !u.error.empty())
        text += L"\n" + TranslateFormat(L"The last attempt failed: %s", u.error.c_str());
    return text;
}

void SettingsPage::PrivacySection() {
    SectionHeading(ui_, Translate(L"Privacy and logging"), x_, y_);
    y_ += 30;
    // Taken below the heading, so that the outline drawn by Highlight surrounds the cards only.
    const float top = y_;
    y_ += SettingRow(ui_, 0xE774, Translate(L"Record allowed connections"),
                     Translate(L"Shows where allowed programs connect. The record stays only in this computer's memory "
                               L"(it is cleared on restart) and can reveal which servers you visit."),
                     [this](const RectF& r) { LogAllowedControl(r); }, x_, y_, w_, 110);
    const Config& config = app_.view.config;
    if (config.log_allowed) {
        y_ += 4;
        // Must match what LogAppsControl puts into the rectangle: the segments at its right end
        // and, only when programs are selected, the "Change" button at its left, with 8 between
        // them.
        float cw = TrackSegmentWidth();
        if (!config.log_allowed_apps.empty()) cw += ButtonWidth(Translate(L"Change\u2026"), 0, 14) + 8;
        static CachedText<std::vector<std::wstring>> track;
        const std::wstring& description =
            track.Get(CurrentLanguage, config.log_allowed_apps, [&] { return TrackDescription(config.log_allowed_apps); });
        y_ += SettingRow(ui_, 0xE71C, Translate(L"Track"), description,
                         [this](const RectF& r) { LogAppsControl(r); }, x_, y_, w_, cw);
    }
    // Called after the rows, because their total height is known only now and the outline has to
    // lie on top of the cards.
    Highlight(top, y_ - top);
    y_ += 28;
}

void SettingsPage::LogAllowedControl(const RectF& r) {
    const bool value = app_.view.config.log_allowed;
    if (SettingToggle(ui_, Ui::Id("set.logallowed"), r, value, canChange_) && canChange_) app_.SetLogAllowed(!value);
}

// The selected segment follows from the list alone: empty is "All allowed applications", anything
// else is "Selected". Choosing "Selected" therefore changes nothing by itself; it opens the
// picker, and the segment moves once the configuration holds a list.
void SettingsPage::LogAppsControl(const RectF& r) {
    const auto& apps = app_.view.config.log_allowed_apps;
    const float sw = TrackSegmentWidth();
    const std::wstring_view labels[] = {Translate(L"All allowed applications"), Translate(L"Selected\u2026")};
    const int selected = apps.empty() ? 0 : 1;
    const int chosen = ui_.SegmentedViews(Ui::Id("set.logapps"), RectF{r.x + r.w - sw, r.y + r.h / 2 - 16, sw, 32},
                                          labels, selected, canChange_);
    if (canChange_ && chosen >= 0 && chosen != selected) {
        if (chosen == 0) {
            // The empty list is the stored form of "all", so this also drops the programs selected
            // before.
            app_.SetRecordedApps({}, nullptr);
        } else {
            // The picker is a dialog: opened after the frame.
            App* app = &app_;
            // Captures the App and not `this`: the SettingsPage is a local of Settings and is gone
            // by the time the deferred call runs. The same holds for the other deferred calls on
            // this page.
            app_.Defer([app] { app->OpenAllowedPicker(); });
        }
    }
    if (!apps.empty()) {
        const wchar_t* change = Translate(L"Change\u2026");
        const float bw = ButtonWidth(change, 0, 14);
        if (ui_.Button(Ui::Id("set.logapps.edit"), RectF{r.x, r.y + r.h / 2 - 16, bw, 32}, change, 0, canChange_) &&
            canChange_) {
            App* app = &app_;
            app_.Defer([app] { app->OpenAllowedPicker(); });
        }
    }
}

// Each row is followed by a gap of 4 and the last one by 28, which sets the next heading apart.
void SettingsPage::ApplicationSection() {
    SectionHeading(ui_, Translate(L"Application"), x_, y_);
    y_ += 30;
    y_ += SettingRow(ui_, 0xE9D5, Translate(L"Setup wizard"),
                     Translate(L"A few simple questions to set up network drives, devices in your network, Windows "
                               L"updates and your applications."),
                     [this](const RectF& r) { WizardControl(r); }, x_, y_, w_,
                     std::max(110.0f, std::ceil(TextWidth(Translate(L"Run")) + 48))) +
          4;
    // A negative CurrentLanguage is taken as the first entry of the table, since the cast to
    // size_t would otherwise turn it into a huge index. LanguageControl does the same, so the row
    // and its button show one language.
    const LanguageInfo& language = LanguageTable()[static_cast<size_t>(std::max(CurrentLanguage, 0))];
    y_ += SettingRow(ui_, 0xE775, Translate(L"Language"),
                     language.machineTranslated ? Translate(L"This translation was made by a computer and has not yet "
                                                            L"been checked by a native speaker.")
                                                : L"",
                     [this](const RectF& r) { LanguageControl(r); }, x_, y_, w_,
                     std::max(160.0f, std::ceil(TextWidth(language.nativeName) + 48) + 24)) +
          4;
    y_ += SettingRow(ui_, 0xE790, Translate(L"Theme"),
                     Translate(L"Colors of the Brackmoor window, dialogs and notifications."),
                     [this](const RectF& r) { ThemeControl(r); }, x_, y_, w_, 330) +
          4;
    y_ += SettingRow(ui_, 0xE721, Translate(L"Interface size"),
                     Translate(L"Makes the window and the notifications smaller or larger, like zoom in a web browser."),
                     [this](const RectF& r) { ZoomControl(r); }, x_, y_, w_, 330) +
          4;
    y_ += SettingRow(ui_, 0xE7F8, Translate(L"Start with Windows"),
                     Translate(L"Show the Brackmoor icon in the notification area after you sign in. Protection does "
                               L"not depend on this \u2014 the service always runs."),
                     [this](const RectF& r) { AutostartControl(r); }, x_, y_, w_, 110) +
          28;
}

void SettingsPage::WizardControl(const RectF& r) {
    const wchar_t* run = Translate(L"Run");
    const float bw = ButtonWidth(run, 0xE72A, 14);
    if (ui_.Button(Ui::Id("set.wizard"), RectF{r.x + r.w - bw, r.y + r.h / 2 - 16, bw, 32}, run, 0, canChange_,
                   0xE72A) &&
        canChange_) {
        App* app = &app_;
        app_.Defer([app] { app->StartSetupWizard(); });
    }
}

// Enabled whatever canChange_ says, unlike the wizard's button: the language belongs to this
// program and not to the service's configuration.
void SettingsPage::LanguageControl(const RectF& r) {
    const LanguageInfo& language = LanguageTable()[static_cast<size_t>(std::max(CurrentLanguage, 0))];
    const float bw = ButtonWidth(language.nativeName, 0xE775, 14);
    if (ui_.Button(Ui::Id("set.lang"), RectF{r.x + r.w - bw, r.y + r.h / 2 - 16, bw, 32}, language.nativeName, 0, true,
                   0xE775)) {
        App* app = &app_;
        app_.Defer([app] { app->OpenDialog(MakeLanguagePicker()); });
    }
}

// The order of the labels, the values of themeMode and the entries of kNames are one and the same:
// 0 system, 1 light, 2 dark. A greater themeMode is shown as dark.
void SettingsPage::ThemeControl(const RectF& r) {
    // "System" is looked up by an id of its own instead of by its English text; language 0 takes
    // the literal directly.
    const std::wstring_view labels[] = {CurrentLanguage == 0 ? L"System" : TranslateId(L"theme.system", L"System"),
                                        Translate(L"Light"), Translate(L"Dark")};
    const int selected = static_cast<int>(std::min<uint32_t>(app_.themeMode, 2));
    const int chosen =
        ui_.SegmentedViews(Ui::Id("set.theme"), RectF{r.x, r.y + r.h / 2 - 16, r.w, 32}, labels, selected);
    if (chosen == selected || chosen < 0) return;
    app_.themeMode = static_cast<uint32_t>(std::min(chosen, 2));
    static const wchar_t* const kNames[] = {L"system", L"light", L"dark"};
    // The size passed with it counts bytes and includes the terminating null: "dark" takes (4 + 1)
    // * 2 = 10.
    const wchar_t* name = kNames[app_.themeMode];
    // Not reported when it fails: the running program keeps the choice.
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Theme", REG_SZ, name,
                    static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)));
    app_.ApplyTheme();
}

void SettingsPage::ZoomControl(const RectF& r) {
    // A zoom that is not in the list, such as 105, shows 100 % as selected.
    int selected = 2;
    for (int i = 0; i < 5; ++i)
        if (app_.uiZoom == kZooms[i]) selected = i;
    const int chosen =
        ui_.SegmentedViews(Ui::Id("set.zoom"), RectF{r.x, r.y + r.h / 2 - 16, r.w, 32}, kZoomLabels, selected);
    if (chosen == selected || chosen < 0 || chosen > 4) return;
    app_.uiZoom = std::clamp<uint32_t>(kZooms[chosen], 80, 125);
    // The registry call reads sizeof(stored) bytes through a pointer, so the value is first copied
    // into a DWORD of exactly the type that is written.
    const DWORD stored = app_.uiZoom;
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"UiZoom", REG_DWORD, &stored, sizeof(stored));
    UINT dpi = app_.hwnd ? GetDpiForWindow(app_.hwnd) : GetDpiForSystem();
    // The zoom multiplies the scale of the display: 125 % on a 144 dpi screen gives 1.25 * 1.5 =
    // 1.875. A dpi of 0 counts as a scale of 1.
    app_.SetScale(static_cast<float>(app_.uiZoom) / 100.0f * (dpi ? dpi / 96.0f : 1.0f));
    if (app_.hwnd) InvalidateRect(app_.hwnd, nullptr, FALSE);
}

// A negative state is one not yet known. Until it is known, and while a change is running, a
// spinner stands in for the switch, so no click can act on a guessed value.
void SettingsPage::AutostartControl(const RectF& r) {
    const ServiceView& v = app_.view;
    if (v.autostartState < 0 || v.autostartBusy) {
        ui_.Spinner(p_.accent, r.x + r.w - 20, r.y + r.h / 2, 8);
        // Asks for further frames; without them the spinner would stand still.
        ui_.wantAnimation = true;
        return;
    }
    if (SettingToggle(ui_, Ui::Id("set.autostart"), r, v.autostartState == 1, true) && !v.autostartBusy) {
        // Set before the thread starts, so that the next pass shows the spinner and a second click
        // cannot start another change. `v` refers to the same view and sees the new value too.
        app_.view.autostartBusy = true;
        // Changes the logon task on a thread of its own, which reports back.
        StartAutostartChange(app_.hwnd, v.autostartState != 1);
    }
}

// All three rows pass backupWidth_ as the control width and the controls draw their buttons with
// it, so the buttons form one column.
void SettingsPage::BackupSection() {
    SectionHeading(ui_, Translate(L"Backup and transfer"), x_, y_);
    y_ += 30;
    y_ += SettingRow(ui_, 0xE898, Translate(L"Export settings"),
                     Translate(L"Saves applications, rules and settings to a file, e.g. to move them to another "
                               L"computer."),
                     [this](const RectF& r) { ExportControl(r); }, x_, y_, w_, backupWidth_) +
          4;
    y_ += SettingRow(ui_, 0xE896, Translate(L"Import settings"),
                     Translate(L"Loads settings from a file. You will see what changes before anything is applied."),
                     [this](const RectF& r) { ImportControl(r); }, x_, y_, w_, backupWidth_) +
          4;
    y_ += SettingRow(ui_, 0xE81C, Translate(L"Restore from backup"),
                     Translate(L"Brackmoor saves the previous version whenever the settings change (the last 10)."),
                     [this](const RectF& r) { RestoreControl(r); }, x_, y_, w_, backupWidth_) +
          28;
}

// Needs only a connection and a configuration to write out. Import and restore replace settings
// and so ask for canChange_ instead.
void SettingsPage::ExportControl(const RectF& r) {
    if (ui_.Button(Ui::Id("set.export"), RectF{r.x + r.w - backupWidth_, r.y + r.h / 2 - 16, backupWidth_, 32},
                   Translate(L"Export\u2026"), 0, connectedWithConfig_) &&
        connectedWithConfig_)
        app_.ExportSettings();
}

void SettingsPage::ImportControl(const RectF& r) {
    if (ui_.Button(Ui::Id("set.import"), RectF{r.x + r.w - backupWidth_, r.y + r.h / 2 - 16, backupWidth_, 32},
                   Translate(L"Import\u2026"), 0, canChange_) &&
        canChange_)
        app_.ImportSettings();
}

void SettingsPage::RestoreControl(const RectF& r) {
    if (ui_.Button(Ui::Id("set.restore"), RectF{r.x + r.w - backupWidth_, r.y + r.h / 2 - 16, backupWidth_, 32},
                   Translate(L"Choose a backup\u2026"), 0, canChange_) &&
        canChange_)
        app_.RestoreFromBackup();
}

// The whole section, heading included, is left out until the service's status is known and carries
// update information; y_ then stays where it was.
void SettingsPage::UpdatesSection() {
    const ServiceView& v = app_.view;
    if (!v.statusKnown || !v.status.hasUpdate) return;
    const UpdateInfo& u = v.status.update;
    SectionHeading(ui_, Translate(L"Updates"), x_, y_);
    y_ += 30;
    // The key is a constant 0 because the text depends on nothing but the language.
    static CachedText<int> autoText;
    const std::wstring& auto_ = autoText.Get(CurrentLanguage, 0, [] {
        return TranslateFormat(
        L"Once a day, the Brackmoor service downloads a small signed list of versions from %s. Nothing about you is "
        L"sent \u2014 the website only sees your IP address, like any website you open. A new version is installed "
        L"only when you click Install, and only if it is digitally signed by KORVELLAN s. r. o. For this, the "
        L"Brackmoor service may connect to port 443.",
        kUpdateHost);
    });
    y_ += SettingRow(ui_, 0xE896, Translate(L"Check for updates automatically"), auto_,
                     [this](const RectF& r) { AutoUpdateControl(r); }, x_, y_, w_, 110) +
          4;
    const float cw = ButtonWidth(Translate(L"Check now"), 0, 14) + 8;
    const float iw = u.hasLatest ? ButtonWidth(Translate(L"Install"), 0xE896, 14) + 8 : 0;
    // Has to cover what UpdateCheckControl draws. With 100 for "Check now" and 90 for "Install" a
    // busy row gets 100 + 98 + 24 = 222, and the left edge of the spinner lies 100 + 8 + 90 + 16 +
    // 7 = 221 from the right.
    const float width = cw + (iw > 0 ? iw + 8 : 0) + (IsUpdateBusy(u.state) ? 24 : 0);
    // Everything the two texts are made from.
    const auto key = std::tie(u.state, u.error, u.channel, u.last_check, u.progress, u.hasLatest, u.latest.version,
                              u.latest.date, u.latest.notes_en, u.latest.notes_sk);
    using Key = std::tuple<std::wstring, std::wstring, std::wstring, int64_t, int32_t, bool, std::wstring,
                           std::wstring, std::wstring, std::wstring>;
    static CachedText<Key> versionLine, stateText;
    const std::wstring& title = versionLine.Get(CurrentLanguage, key, [&] { return UpdateVersionLine(u); });
    const std::wstring& state = stateText.Get(CurrentLanguage, key, [&] { return UpdateStateText(app_, u); });
    y_ += SettingRow(ui_, 0xE895, title, state,
                     [this](const RectF& r) { UpdateCheckControl(r); }, x_, y_, w_, width) +
          28;
}

// Changes one field in a copy of the configuration and hands over the whole copy; the view's own
// is not touched here. `value` is the state before the click, so true picks the message about
// switching off.
void SettingsPage::AutoUpdateControl(const RectF& r) {
    const bool value = app_.view.config.updates_auto_check;
    if (SettingToggle(ui_, Ui::Id("set.upd.auto"), r, value, canChange_) && canChange_) {
        Config copy = app_.view.config;
        copy.updates_auto_check = !value;
        app_.ApplyConfig(copy,
                         value ? Translate(L"Brackmoor will no longer check for new versions.")
                               : Translate(L"Brackmoor will check for a new version once a day."),
                         nullptr);
    }
}

void SettingsPage::UpdateCheckControl(const RectF& r) {
    const UpdateInfo& u = app_.view.status.update;
    const bool connected = app_.view.connState == kConnConnected;
    // Two sources: the state reported by the service, and the program's own flag for a check it
    // has asked for.
    const bool busy = IsUpdateBusy(u.state) || app_.updateCheckBusy;
    const float cw = ButtonWidth(Translate(L"Check now"), 0, 14) + 8;
    const float iw = u.hasLatest ? ButtonWidth(Translate(L"Install"), 0xE896, 14) + 8 : 0;
    const float top = r.y + r.h / 2 - 16;
    if (ui_.Button(Ui::Id("set.upd.check"), RectF{r.x + r.w - cw, top, cw, 32}, Translate(L"Check now"), 0,
                   connected && !busy) &&
        !IsUpdateBusy(u.state)) {
        app_.CheckUpdateNow();
    }
    // Follows the leftmost button, so that the spinner stands beside "Install" when there is one
    // and beside "Check now" otherwise.
    float left = r.x + r.w - cw;
    if (iw > 0) {
        left = r.x + r.w - cw - 8 - iw;
        if (ui_.Button(Ui::Id("set.upd.install"), RectF{left, top, iw, 32}, Translate(L"Install"), 1,
                       connected && !busy, 0xE896) &&
            connected && !busy) {
            // It asks first: the question opens after the frame.
            App* app = &app_;
            app_.Defer([app] { app->InstallUpdate(); });
        }
    }
    if (busy) {
        ui_.Spinner(p_.accent, left - 16, r.y + r.h / 2, 7);
        ui_.wantAnimation = true;
    }
}

// The control widths are computed by the same formula as the buttons in HelpControl and
// DiagnosticsControl. That is why those buttons can start at r.x and still end at the right edge
// of the row; a label of 33.4 gives 58 in both places.
void SettingsPage::HelpSection() {
    SectionHeading(ui_, Translate(L"Help"), x_, y_);
    y_ += 30;
    y_ += SettingRow(ui_, 0xE897, Translate(L"User guide"),
                     Translate(L"Step-by-step guide for beginners: what to allow, network drives, printers, "
                               L"ready-made rule recipes and troubleshooting. Works without internet."),
                     [this](const RectF& r) { HelpControl(r); }, x_, y_, w_,
                     std::ceil(TextWidth(Translate(L"Open")) + 24)) +
          4;
    y_ += SettingRow(ui_, 0xE9D9, Translate(L"Diagnostic file"),
                     Translate(L"Saves a single text file to the desktop to help investigate a problem: Brackmoor "
                               L"settings, the activity log (Brackmoor also keeps it in activity.log on this computer), "
                               L"the service log, Brackmoor errors from the Windows event log and the names of other "
                               L"filtering software. Nothing is sent anywhere \u2014 you can read the file and decide "
                               L"whom to give it to."),
                     [this](const RectF& r) { DiagnosticsControl(r); }, x_, y_, w_,
                     std::ceil(TextWidth(Translate(L"Create\u2026")) + 24)) +
          28;
}

void SettingsPage::HelpControl(const RectF& r) {
    const wchar_t* open = Translate(L"Open");
    const float bw = std::ceil(TextWidth(open) + 24);
    if (ui_.Button(Ui::Id("set.help"), RectF{r.x, r.y + r.h / 2 - 16, bw, 32}, open, 0, true)) app_.OpenHelp();
}

void SettingsPage::DiagnosticsControl(const RectF& r) {
    const wchar_t* create = Translate(L"Create\u2026");
    const float bw = std::ceil(TextWidth(create) + 24);
    // The job pointer itself is the mark of a running job: it is set by the click below and
    // cleared by FinishDiagnostics, and while it is set no second job can start.
    const bool running = app_.diagnosticsJob != nullptr;
    if (ui_.Button(Ui::Id("set.diag"), RectF{r.x, r.y + r.h / 2 - 16, bw, 32}, create, 0, !running) && !running)
        app_.diagnosticsJob = StartDiagnosticsJob();
    // Tests the pointer again instead of `running`, so the spinner appears in the same pass as the
    // click.
    if (app_.diagnosticsJob) {
        // Written on a thread of its own: the window keeps answering.
        ui_.Spinner(p_.accent, r.x - 16, r.y + r.h / 2, 7);
        ui_.wantAnimation = true;
    }
}

void SettingsPage::PollDiagnostics() { FinishDiagnostics(app_); }

// Does nothing while there is no job or it is still being written, so it can be called on every
// pass.
void FinishDiagnostics(App& app) {
    if (!app.diagnosticsJob || !app.diagnosticsJob->done) return;
    // Taken out of the App before anything is shown, so a later call finds no job and the result
    // is reported once. The local pointer keeps the job alive until the end.
    const std::shared_ptr<DiagnosticsJob> job = std::move(app.diagnosticsJob);
    app.diagnosticsJob.reset();
    // Held while the result is read. It is declared after `job` and so released before it; the
    // other way round, the mutex could be destroyed while still locked.
    std::lock_guard<std::mutex> guard(job->lock);
    if (!job->ok) {
        app.ShowBanner(kBannerWarning, Translate(L"The diagnostic file could not be saved."),
                       job->path + L": " + job->error, false);
        return;
    }
    app.ShowBanner(kBannerSuccess, Translate(L"The diagnostic file was saved on the desktop."), job->path, true);
    // Explorer by its full path: the elevated program runs nothing found by name.
    wchar_t windows[MAX_PATH] = {};
    // On success this is the length without the terminating null; a value of MAX_PATH or more is
    // the size that would be needed, and so is not used as a length.
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring explorer = std::wstring(windows, n < MAX_PATH ? n : 0) + L"\\explorer.exe";
    // "/select," makes Explorer open the folder with the file marked instead of opening the file.
    // The quotes keep a path with spaces in one piece.
    const std::wstring parameters = L"/select,\"" + job->path + L"\"";
    ShellExecuteW(app.hwnd, L"open", explorer.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace pages
