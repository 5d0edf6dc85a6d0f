// Updates of the product as the user interface sees them: the service checks,
// downloads, verifies and installs; this side reports what its statuses say,
// asks it to check or to install, and starts the window that shows an
// installation's progress.
#include <string>

#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/reply_readers.h"
#include "ui/app/setup_launch.h"
#include "ui/app/splash.h"
#include "ui/app/status.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// Notes in the toast: longer ones are cut to the first part and three dots.
constexpr size_t kToastNotes = 160;
constexpr size_t kToastNotesCut = 157;
// A requested check without a new result is given up after this long.
constexpr uint64_t kCheckGiveUpMs = 60000;
constexpr wchar_t kInstallGlyph = 0xE896;

DWORD ReadDword(const wchar_t* name) {
    DWORD value = 0, size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

void WriteDword(const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name, REG_DWORD, &value, sizeof(value));
}

std::wstring LanguageCode() {
    const auto& table = LanguageTable();
    return CurrentLanguage >= 0 && static_cast<size_t>(CurrentLanguage) < table.size()
               ? std::wstring(table[static_cast<size_t>(CurrentLanguage)].code)
               : std::wstring(L"en");
}

std::wstring ReplyError(const Reply& reply) {
    return reply.error.empty() ? Translate(L"The Brackmoor service did not answer.") : BannerText(reply.error);
}

// The copy of this program that shows the installation's progress; it runs
// from a folder only administrators may write. Failures are silent: the
// installation goes on without the window.
void StartProgressWindow(const std::wstring& version) {
    std::wstring path, error;
    if (!PlaceUpdateProgressCopy(path, error)) return;
    const std::wstring folder = path.substr(0, path.rfind(L'\\'));
    std::wstring line = L"\"" + path + L"\" --update-progress=" + version;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

std::wstring App::UpdateNotes() const {
    const UpdateInfo::Latest& latest = view.status.update.latest;
    if (LanguageCode() == L"sk" && !latest.notes_sk.empty()) return latest.notes_sk;
    return latest.notes_en;
}

void App::CheckUpdateNow() {
    if (IsUpdateBusy(view.status.update.state)) return;
    updateCheckBusy = true;
    updateCheckTick = GetTickCount64();
    updateCheckBase = view.status.update.last_check;
    Json command = Json::MakeObject();
    command["cmd"] = Json("check_update");
    service.Request(std::move(command), [this](const Reply& reply) {
        if (!reply.ok) {
            updateCheckBusy = false;
            ShowBanner(kBannerError, Translate(L"Could not check for updates."), ReplyError(reply), false);
        }
        // Also after a refusal: the status shows what the service is doing.
        RequestStatus();
    }, std::function<void(Reply&)>(), RequestPriority::First);
    Repaint();
}

void App::InstallUpdate() {
    const UpdateInfo& update = view.status.update;
    if (!update.hasLatest || IsUpdateBusy(update.state)) return;
    ConfirmSpec spec;
    spec.title = TranslateFormat(L"Install Brackmoor %s?", update.latest.version.c_str());
    spec.text = TranslateFormat(L"Brackmoor downloads the installer (%.1f MB) from update.brackmoor.com, checks that "
                                L"it is digitally signed by KORVELLAN s. r. o. and matches the signed list of "
                                L"versions, and installs it.",
                                static_cast<double>(update.latest.size) / 1048576.0) +
                L"\n\n" +
                Translate(L"The window closes for a moment and opens again. Your settings and rules stay, and the "
                          L"computer stays protected during the update.");
    // The signer's name stays on one line, in every language's sentence.
    KeepTogetherIn(spec.text, L"KORVELLAN s. r. o.");
    const std::wstring notes = UpdateNotes();
    if (!notes.empty()) spec.text += L"\n\n" + TranslateFormat(L"What is new: %s", notes.c_str());
    spec.confirmText = Translate(L"Install");
    spec.glyph = kInstallGlyph;
    spec.danger = false;
    spec.confirmDelay = 0;
    spec.onConfirm = [this] {
        installBusy = true;
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        Json command = Json::MakeObject();
        command["cmd"] = Json("install_update");
        command["session"] = Json(static_cast<int64_t>(session));
        command["lang"] = Json(LanguageCode());
        service.Request(std::move(command), [this](const Reply& reply) {
            if (!reply.ok) {
                installBusy = false;
                ShowBanner(kBannerError, Translate(L"The update could not be started."), ReplyError(reply), false);
                return;
            }
            StartProgressWindow(view.status.update.latest.version);
            RequestStatus();
        }, std::function<void(Reply&)>(), RequestPriority::First);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::OnUpdateStatus(const UpdateInfo& previous) {
    if (!view.status.hasUpdate) return;
    const UpdateInfo& update = view.status.update;

    // A new version: the toast, once per build for this user. It counts as
    // shown only when the toast took it (a chat message may hold the toast).
    if (update.hasLatest && static_cast<int32_t>(ReadDword(L"UpdateNotifiedBuild")) < update.latest.build && toast) {
        std::wstring notes = UpdateNotes();
        if (Utf16Length(notes) > kToastNotes) notes = Utf16Prefix(notes, kToastNotesCut) + L"...";
        const std::wstring advice = Translate(L"Install it on the Overview when it suits you.");
        const std::wstring body = notes.empty() ? advice : notes + L"\n" + advice;
        if (toast->Show(TranslateFormat(L"Brackmoor %s is available", update.latest.version.c_str()), body,
                        ProgramPath(), kToastUpdate, [this] {
                            installNoticeClosed = false;
                            updateLater = false;  // the Overview offers it again
                            ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
                            SetForegroundWindow(hwnd);
                            if (page != kPageOverview) SetPage(kPageOverview);
                        }))
            WriteDword(L"UpdateNotifiedBuild", static_cast<DWORD>(update.latest.build));
    }

    // The outcome of a check the user asked for.
    if (updateCheckBusy && !IsUpdateBusy(update.state)) {
        const bool unchanged = update.last_check == updateCheckBase;
        if (!unchanged || update.state == L"error" || GetTickCount64() - updateCheckTick >= kCheckGiveUpMs + 1) {
            updateCheckBusy = false;
            if (update.state == L"error")
                ShowBanner(kBannerError, Translate(L"Could not check for updates."), BannerText(update.error), false);
            else if (update.hasLatest)
                ShowBanner(kBannerInfo, TranslateFormat(L"Brackmoor %s is available", update.latest.version.c_str()),
                           UpdateNotes(), false);
            else if (unchanged)
                ShowBanner(kBannerError, Translate(L"Could not check for updates."),
                           Translate(L"The Brackmoor service did not answer."), false);
            else
                ShowBanner(kBannerSuccess, Translate(L"Brackmoor is up to date."),
                           TranslateFormat(L"You have the newest version %s.", view.status.version.c_str()), true);
        }
    }

    // An installation that failed while this program still runs.
    if (installBusy && update.state == L"error" && previous.state != L"error") {
        installBusy = false;
        CloseUpdateProgressWindows();
        ShowBanner(kBannerError, Translate(L"The update was not installed."),
                   Translate(L"Nothing was changed. You can try again later.") + std::wstring(L"\n") +
                       BannerText(update.error),
                   false);
    }

    // The outcome of the installation after which the service started this program.
    if (options.updated && !updatedNoticeShown && !update.last_install.result.empty()) {
        updatedNoticeShown = true;
        CloseUpdateProgressWindows();
        const UpdateInfo::LastInstall& last = update.last_install;
        if (last.result == L"ok")
            ShowBanner(kBannerSuccess, TranslateFormat(L"Brackmoor was updated to version %s.", last.version.c_str()),
                       Translate(L"Your settings and rules were kept."), true);
        else
            ShowBanner(kBannerError,
                       TranslateFormat(L"The update to Brackmoor %s was not installed.", last.version.c_str()),
                       Translate(L"The previous version keeps running. You can try again later.") +
                           std::wstring(L"\n") + BannerText(last.detail),
                       false);
    }

    // Once: the automatic checks are new. Marked also when not shown.
    if (IsSetupDone() && ReadDword(L"UpdatesNoticeShown") == 0 && view.haveConfig) {
        WriteDword(L"UpdatesNoticeShown", 1);
        if (view.config.updates_auto_check && !options.updated)
            ShowBanner(kBannerInfo, Translate(L"New: Brackmoor checks for updates"),
                       Translate(L"Once a day, Brackmoor checks on update.brackmoor.com whether a new version is "
                                 L"out. It installs nothing until you click Install, and it sends nothing about "
                                 L"you. You can turn this off in Settings \u203a Updates."),
                       false);
    }
}
