// The service's two records cleared, recording of allowed connections
// switched, the user guide and the data folder opened.
#include "ui/app/log_actions.h"

#include "shared/paths.h"
#include "ui/app/app.h"
#include "ui/app/reply_readers.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"

namespace {

constexpr wchar_t kDeleteGlyph = 0xE74D;

Json Command(const char* name) {
    Json command = Json::MakeObject();
    command["cmd"] = Json(name);
    return command;
}

}  // namespace

std::wstring GuideFileName(const std::wstring& languageCode) {
    if (languageCode == L"sk") return L"navod.html";
    if (languageCode == L"en") return L"guide.html";
    return L"guide-" + languageCode + L".html";
}

std::array<std::wstring, 2> GuideCandidates(const std::wstring& programDir, const std::wstring& languageCode) {
    // Only inside the program folder: this program runs elevated, and a
    // folder beside or above a Program Files installation (such as
    // \docs\help at the root of its drive) may be made by any user.
    return {programDir + L"\\help\\" + GuideFileName(languageCode), programDir + L"\\help\\guide.html"};
}

void App::ClearLog() {
    ConfirmSpec spec;
    spec.title = Translate(L"Clear the activity log?");
    spec.text = Translate(L"All recorded blocked connections will be deleted. This cannot be undone.");
    spec.confirmText = Translate(L"Clear log");
    spec.danger = true;
    spec.confirmDelay = 600;
    spec.onConfirm = [this] {
        service.Request(Command("clear_log"), [this](const Reply& reply) {
            if (reply.ok)
                ShowBanner(kBannerSuccess, Translate(L"The activity log was cleared."), std::wstring(), true);
            else
                ShowBanner(kBannerError, Translate(L"Could not clear the log."), BannerText(reply.error), false);
            RequestLog();
        }, std::function<void(Reply&)>(), RequestPriority::First);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::ClearAllowed() {
    ConfirmSpec spec;
    spec.title = Translate(L"Clear the record of allowed connections?");
    spec.text = Translate(
        L"Everything recorded so far about where allowed applications connect will be deleted. Recording continues.");
    spec.confirmText = Translate(L"Clear log");
    spec.danger = true;
    spec.confirmDelay = 600;
    spec.glyph = kDeleteGlyph;
    spec.onConfirm = [this] {
        service.Request(Command("clear_allowed"), [this](const Reply& reply) {
            if (reply.ok) {
                allowed.clear();
                ++allowedRevision;
                ShowBanner(kBannerSuccess, Translate(L"The record of allowed connections was cleared."),
                           std::wstring(), true);
            } else {
                ShowBanner(kBannerError, Translate(L"Could not clear the log."), BannerText(reply.error), false);
            }
            RequestAllowed();
        }, std::function<void(Reply&)>(), RequestPriority::First);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::SetLogAllowed(bool on) {
    Config copy = view.config;
    copy.log_allowed = on;
    ApplyConfig(copy, on ? std::wstring(Translate(L"Allowed connections are now recorded.")) : std::wstring(),
                [this, on](bool ok) {
                    if (!ok) return;
                    allowed.clear();
                    ++allowedRevision;
                    if (!on)
                        ShowBanner(kBannerSuccess, Translate(L"Recording of allowed connections is off."),
                                   Translate(L"The record was cleared."), true);
                    RequestAllowed();
                });
}

void App::OpenHelp() {
    const std::wstring code = LanguageTable()[CurrentLanguage].code;
    const std::array<std::wstring, 2> candidates = GuideCandidates(ProgramDir(), code);
    for (const std::wstring& path : candidates) {
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        ShellExecuteW(hwnd, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        return;
    }
    ShowBanner(kBannerWarning, Translate(L"The user guide was not found."), candidates[0], true);
}

void App::OpenDataFolder() {
    const std::wstring folder = DataDir();
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ShowBanner(kBannerWarning, Translate(L"The data folder does not exist yet."), folder, true);
        return;
    }
    ShellExecuteW(hwnd, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
