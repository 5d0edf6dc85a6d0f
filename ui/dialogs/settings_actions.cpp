// The user's roads to settings files: export to a file of their choice,
// import of a file, restore of one of the service's backups, and the
// Windows file dialogs they share.
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/file_dialog.h"
#include "ui/dialogs/settings_file.h"
#include "ui/foundation/lang.h"

// Blocks until the user closes the dialog. Returns true only when `out` was set; on cancel or
// failure `out` keeps its value. COM must be initialised on the calling thread.
bool ShowFileDialog(HWND owner, bool save, const std::wstring& title, const std::wstring& folder,
                    const std::wstring& defaultName, const std::vector<std::pair<std::wstring, std::wstring>>& filters,
                    std::wstring& out) {
    IFileDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileDialog, reinterpret_cast<void**>(&dialog))) ||
        !dialog)
        return false;

    std::vector<COMDLG_FILTERSPEC> specs;
    // The specs point into the strings of `filters` without copying them, so the loop must go by
    // reference; a copied pair would leave dangling pointers.
    for (const auto& f : filters) specs.push_back(COMDLG_FILTERSPEC{f.first.c_str(), f.second.c_str()});
    if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    dialog->SetTitle(title.c_str());
    FILEOPENDIALOGOPTIONS options = 0;
    // The dialog's default options are read first, so that the flags below add to them instead of
    // replacing them.
    dialog->GetOptions(&options);
    // Limits the choice to items of the file system, as a path is asked of the result below.
    options |= FOS_FORCEFILESYSTEM | FOS_DONTADDTORECENT;
    // Saving asks before it overwrites, and needs an existing folder and a writable target;
    // opening needs an existing file.
    options |= save ? (FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN) : FOS_FILEMUSTEXIST;
    dialog->SetOptions(options);
    if (save) {
        // Appended when the user types a name without an extension: "office" becomes
        // "office.json".
        dialog->SetDefaultExtension(L"json");
        dialog->SetFileName(defaultName.c_str());
    }
    if (!folder.empty()) {
        IShellItem* start = nullptr;
        // A folder that cannot be resolved is no error; the dialog then opens where Windows
        // chooses.
        if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(&start))) &&
            start) {
            dialog->SetFolder(start);
            start->Release();
        }
    }

    bool chosen = false;
    // Cancelling also comes back as a failure code, so it ends in false without a message.
    if (SUCCEEDED(dialog->Show(owner))) {
        IShellItem* result = nullptr;
        if (SUCCEEDED(dialog->GetResult(&result)) && result) {
            PWSTR path = nullptr;
            if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
                out = path;
                chosen = true;
            }
            // Runs on failure too, as CoTaskMemFree accepts a null pointer.
            CoTaskMemFree(path);
            result->Release();
        }
    }
    dialog->Release();
    return chosen;
}

// Works in three steps: fetch the configuration, copy it in the callback, then ask for the file
// and write it in a deferred call. A failed fetch ends with a banner before any dialog opens.
void App::ExportSettings() {
    if (view.connState != kConnConnected) {
        ShowBanner(kBannerError, Translate(L"The settings were not exported."),
                   Translate(L"The Brackmoor service is not available."), false);
        return;
    }
    // The callbacks run later and hold this plain pointer, so the App must outlive them.
    App* self = this;
    FetchConfig([self](bool ok, const std::wstring& error) {
        if (!ok) {
            self->ShowBanner(kBannerError, Translate(L"The settings were not exported."), error, false);
            return;
        }
        // The file dialog runs its own message loop: after the frame, on a
        // copy of what was fetched, so later changes do not enter the file.
        Config config = self->view.config;
        self->Defer([self, config = std::move(config)] {
            std::wstring path;
            const std::wstring filter = Translate(L"Brackmoor settings") + std::wstring(L" (*.json)");
            if (!ShowFileDialog(self->hwnd, true, Translate(L"Export settings"), L"", DefaultExportFileName(),
                                {{filter, L"*.json"}}, path))
                return;
            std::wstring error;
            if (WriteExportFile(path, config, error))
                self->ShowBanner(kBannerSuccess, Translate(L"Settings exported."), path, false);
            else
                self->ShowBanner(kBannerError, Translate(L"The settings were not exported."), error, false);
        });
    });
}

void App::ImportSettings() {
    if (view.connState != kConnConnected) {
        ShowBanner(kBannerError, Translate(L"The file cannot be imported."),
                   Translate(L"The Brackmoor service is not available."), false);
        return;
    }
    App* self = this;
    // Deferred for the same reason as in ExportSettings: the file dialog runs a message loop of
    // its own, which must not start inside a frame.
    Defer([self] {
        const std::wstring settings = Translate(L"Brackmoor settings") + std::wstring(L" (*.json)");
        std::wstring path;
        if (ShowFileDialog(self->hwnd, false, Translate(L"Import settings"), L"", L"",
                           {{settings, L"*.json"}, {Translate(L"All files"), L"*.*"}}, path))
            self->ImportFile(path, false);
    });
}

// Common end of import and restore: loads the bytes and hands them to OpenImport unparsed. A file
// that cannot be loaded ends in a banner and changes no settings.
void App::ImportFile(const std::wstring& path, bool backup) {
    const std::wstring name = FileNameOf(path);
    std::string bytes;
    int64_t time = 0;
    DWORD lastError = 0;
    // lastError is filled in for CannotRead alone, so TooLarge has a sentence of its own instead
    // of a Windows error text.
    switch (LoadImportFile(path, bytes, time, lastError)) {
        case ImportLoad::CannotRead:
            ShowBanner(kBannerError, Translate(L"The file cannot be read."), path + L"\n" + ErrorText(lastError), false);
            return;
        case ImportLoad::TooLarge:
            ShowBanner(kBannerError, Translate(L"The file cannot be imported."),
                       name + L"\n" + Translate(L"The file is too large for a Brackmoor settings file (max. 5 MB)."),
                       false);
            return;
        case ImportLoad::Ok:
            break;
    }
    OpenImport(name, bytes, time, backup, backup ? 1 : 0);
}

// The folder is checked before the connection, so a user without backups is told that even while
// the service is unavailable.
void App::RestoreFromBackup() {
    const std::wstring folder = DataDir() + L"\\backups";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory test alone would accept a missing
    // folder.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ShowBanner(kBannerInfo, Translate(L"There are no backups yet."),
                   Translate(L"Brackmoor saves the previous version the next time you change the settings."), true);
        return;
    }
    if (view.connState != kConnConnected) {
        ShowBanner(kBannerError, Translate(L"The file cannot be imported."),
                   Translate(L"The Brackmoor service is not available."), false);
        return;
    }
    App* self = this;
    // The folder is captured by value, because the deferred call runs after this method's locals
    // are gone.
    Defer([self, folder] {
        const std::wstring backups = Translate(L"Brackmoor backups") + std::wstring(L" (config-*.json)");
        std::wstring path;
        if (ShowFileDialog(self->hwnd, false, Translate(L"Choose a backup"), folder, L"",
                           {{backups, L"config-*.json"}, {Translate(L"All files"), L"*.*"}}, path))
            self->ImportFile(path, true);
    });
}
