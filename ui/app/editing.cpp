// Application entries edited by the user: a program file picked, an edited
// entry saved and an entry removed after a confirmation. Every change is a
// copy of the configuration sent whole; the copy is App's only once the
// service accepted it.
#include "ui/app/editing.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/app_details.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/service_picker.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"

namespace {

constexpr wchar_t kDeleteGlyph = 0xE74D;

// The last entry whose path equals `path` ignoring case; -1 for none.
int LastEntryOf(const Config& config, const std::wstring& path) {
    for (size_t i = config.apps.size(); i-- > 0;)
        if (EqualsNoCase(config.apps[i].path, path)) return static_cast<int>(i);
    return -1;
}

// Releases a COM object when it goes out of scope.
template <typename T>
struct ComRef {
    T* p = nullptr;
    ~ComRef() {
        if (p) p->Release();
    }
};

}  // namespace

AppEntry DetailsEntryFor(const Config& config, const std::wstring& path) {
    const int i = LastEntryOf(config, path);
    if (i >= 0) return config.apps[static_cast<size_t>(i)];
    AppEntry entry;
    entry.path = path;
    entry.action = true;
    entry.inbound = false;
    entry.trust_updates = true;
    return entry;
}

std::wstring WildcardExamplePath() {
    const std::wstring suffix = L"\\Discord\\app-*\\Discord.exe";
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) || !folder) {
        CoTaskMemFree(folder);
        return suffix;
    }
    std::wstring example = folder + suffix;
    CoTaskMemFree(folder);
    return example;
}

bool App::ChooseApplicationFile(std::wstring& path) {
    ComRef<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog.p))) ||
        !dialog.p)
        return false;
    const std::wstring applications = Translate(L"Applications"), allFiles = Translate(L"All files");
    const COMDLG_FILTERSPEC types[] = {{applications.c_str(), L"*.exe"}, {allFiles.c_str(), L"*.*"}};
    dialog.p->SetFileTypes(2, types);
    dialog.p->SetFileTypeIndex(1);
    dialog.p->SetTitle(Translate(L"Choose an application"));
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog.p->GetOptions(&options)))
        dialog.p->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_DONTADDTORECENT);
    if (FAILED(dialog.p->Show(hwnd))) return false;
    ComRef<IShellItem> item;
    if (FAILED(dialog.p->GetResult(&item.p)) || !item.p) return false;
    PWSTR chosen = nullptr;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &chosen)) || !chosen) {
        CoTaskMemFree(chosen);
        return false;
    }
    path = FinalPath(chosen);
    CoTaskMemFree(chosen);
    return true;
}

void App::SaveAppDetails(const std::wstring& oldPath, const AppEntry& entry, std::function<void(bool)> done) {
    Config copy = view.config;
    const int found = LastEntryOf(copy, oldPath);
    if (found < 0) {
        ShowBanner(kBannerError, Translate(L"The application is no longer on the list."), oldPath, false);
        if (done) done(false);
        return;
    }
    const std::wstring target = ExpandEnv(entry.path);
    for (size_t i = 0; i < copy.apps.size(); ++i) {
        if (static_cast<int>(i) == found || !EqualsNoCase(ExpandEnv(copy.apps[i].path), target)) continue;
        ShowBanner(kBannerError, Translate(L"Another entry already uses this path."), entry.path, false);
        if (done) done(false);
        return;
    }
    copy.apps[static_cast<size_t>(found)] = entry;
    ApplyConfig(copy, Translate(L"Changes saved."), std::move(done));
}

void App::DeleteApp(const std::wstring& path) {
    ConfirmSpec spec;
    spec.title = Translate(L"Remove this application from the list?");
    spec.text = Translate(
        L"It will be treated as unknown again: blocked, and Brackmoor will ask about it the next time it tries to "
        L"connect.");
    spec.confirmText = Translate(L"Remove");
    spec.danger = true;
    spec.confirmDelay = 600;
    spec.glyph = kDeleteGlyph;
    spec.path = path;
    spec.onConfirm = [this, path] {
        Config copy = view.config;
        auto it = std::find_if(copy.apps.begin(), copy.apps.end(),
                               [&](const AppEntry& e) { return EqualsNoCase(e.path, path); });
        if (it == copy.apps.end()) {
            // The list changed while the question was open: nothing to send,
            // and no success to claim.
            ShowBanner(kBannerWarning, Translate(L"The application is no longer on the list."), path, true);
            return;
        }
        copy.apps.erase(it);
        ApplyConfig(copy, TranslateFormat(L"%s was removed from the list.", AppDisplayName(path).c_str()), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void App::OpenAppDetails(const std::wstring& path) {
    OpenDialog(MakeAppDetails(*this, path));
}

void App::AddAppWithPicker() {
    // The file dialog is modal: it runs after the frame, not inside it.
    Defer([this] {
        std::wstring path;
        if (!ChooseApplicationFile(path)) return;
        const int32_t found = FindApp(path);
        if (found >= 0 && static_cast<size_t>(found) < view.config.apps.size()) {
            const std::wstring entryPath = view.config.apps[static_cast<size_t>(found)].path;
            ShowBanner(kBannerInfo, Translate(L"This application is already on the list."), path, true);
            OpenAppDetails(entryPath);
            return;
        }
        AllowBlockedApp(path);
    });
}

void App::OpenServicePicker() {
    if (!view.haveConfig) return;
    menuOpen = false;
    if (dialog && !dialog->closed) {
        ShowBanner(kBannerInfo, Translate(L"Close the open dialog first."), std::wstring(), true);
        return;
    }
    auto state = std::make_shared<LoadState>();
    std::thread(LoadServices, state, hwnd).detach();
    OpenDialog(MakeServicePicker(state));
}
