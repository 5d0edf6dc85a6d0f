// The common file dialogs. Show disables the owner and runs a modal loop
// that keeps serving the thread's messages while the dialog's window
// (file_dialog_window.cpp) waits for its answer: from a person at that
// window, or from a test in place of one, by a script in the process or an
// answer file of the session. The answer is checked as Windows' dialog checks what a user
// typed before it closes (files and folders that must exist, replacing and
// read-only files, the extension of the chosen file type).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <sstream>

#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/base/win_strings.h"
#include "platform/com/com_classes.h"
#include "platform/files/win_files.h"
#include "platform/files/win_shell.h"
#include "platform/machine/machine.h"
#include "platform/shell/file_dialog_window.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/shell/win_filedialog.h"
#include "platform/windows/window_internal.h"

const CLSID CLSID_FileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const CLSID CLSID_FileSaveDialog = {0xC0B4E2F3, 0xBA21, 0x4773, {0x8D, 0xBA, 0x33, 0x5E, 0xC9, 0x46, 0xEB, 0x8B}};

namespace winsim::shell {
namespace {

struct Store {
    std::mutex m;
    std::vector<FileDialogShown> shown;
    std::function<FileDialogAnswer(const FileDialogShown&)> script;
};

Store& St() {
    static Store* s = new Store;
    return *s;
}

std::string RecordPath() { return SessionStateDir() + "/file-dialogs-" + std::to_string(getpid()); }
std::string AnswerPath() { return SessionStateDir() + "/file-dialog-answer"; }

void WriteRecordLocked() {
    std::ostringstream out;
    size_t first = St().shown.size() > 20 ? St().shown.size() - 20 : 0;
    for (size_t k = first; k < St().shown.size(); ++k) {
        const auto& d = St().shown[k];
        out << (d.save ? "save" : "open") << " dialog of process " << getpid() << ": \"" << Narrow(d.title) << "\"";
        if (d.open)
            out << ", open";
        else if (d.result.empty())
            out << ", cancelled";
        else
            out << ", chose " << Narrow(d.result);
        out << "\n  folder " << Narrow(d.folder) << ", name \"" << Narrow(d.fileName) << "\", type " << d.typeIndex
            << ", options 0x" << std::hex << d.options << std::dec;
        if (!d.defaultExtension.empty()) out << ", default extension " << Narrow(d.defaultExtension);
        out << "\n";
        for (const auto& [name, pattern] : d.filters) out << "  filter \"" << Narrow(name) << "\" " << Narrow(pattern) << "\n";
        for (const auto& r : d.refused) out << "  refused " << Narrow(r) << "\n";
    }
    WriteFileWhole(RecordPath(), out.str());
}

bool TakeSessionAnswer(FileDialogAnswer& a) {
    MachineFileLock lock(AnswerPath() + ".lock");
    std::string text;
    if (!ReadFileWhole(AnswerPath(), text)) return false;
    unlink(AnswerPath().c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "cancel") {
        a = FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0};
        return true;
    }
    if (text.rfind("choose ", 0) == 0) {
        a = FileDialogAnswer{FileDialogAnswer::Choose, Widen(text.substr(7)), true, 0};
        return true;
    }
    if (text.rfind("choose-keep ", 0) == 0) {
        a = FileDialogAnswer{FileDialogAnswer::Choose, Widen(text.substr(12)), false, 0};
        return true;
    }
    return false;
}

// ---- shell items ----

class ShellItem : public IShellItem {
public:
    explicit ShellItem(std::wstring path) : path_(std::move(path)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IShellItem) {
            *object = static_cast<IShellItem*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    HRESULT BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetParent(IShellItem** ppsi) override {
        if (!ppsi) return E_POINTER;
        size_t slash = path_.find_last_of(L'\\');
        if (slash == std::wstring::npos || slash + 1 == path_.size()) {
            *ppsi = nullptr;
            return E_FAIL;
        }
        std::wstring parent = path_.substr(0, slash);
        if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
        *ppsi = new ShellItem(parent);
        return S_OK;
    }
    HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        std::wstring text;
        if (kind == SIGDN_FILESYSPATH || kind == SIGDN_DESKTOPABSOLUTEPARSING || kind == SIGDN_DESKTOPABSOLUTEEDITING)
            text = path_;
        else if (kind == SIGDN_NORMALDISPLAY || kind == SIGDN_PARENTRELATIVEPARSING ||
                 kind == SIGDN_PARENTRELATIVEEDITING || kind == SIGDN_PARENTRELATIVE || kind == SIGDN_PARENTRELATIVEFORUI)
            text = path_.substr(path_.find_last_of(L'\\') + 1);
        else
            return E_INVALIDARG;
        auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        *name = out;
        return S_OK;
    }
    HRESULT GetAttributes(SFGAOF mask, SFGAOF* attributes) override {
        if (!attributes) return E_POINTER;
        DWORD a = GetFileAttributesW(path_.c_str());
        SFGAOF all = SFGAO_FILESYSTEM | (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? SFGAO_FOLDER : 0);
        *attributes = all & mask;
        return *attributes == mask ? S_OK : S_FALSE;
    }
    HRESULT Compare(IShellItem* other, SICHINTF, int* order) override {
        auto* o = dynamic_cast<ShellItem*>(other);
        if (!o || !order) return E_INVALIDARG;
        *order = CompareStringOrdinal(path_.c_str(), -1, o->path_.c_str(), -1, TRUE) - 2;
        return *order == 0 ? S_OK : S_FALSE;
    }
    const std::wstring& Path() const { return path_; }

private:
    ~ShellItem() override = default;
    std::wstring path_;
    std::atomic<ULONG> refs_{1};
};

// ---- the dialog ----

std::wstring Extension(const std::wstring& name) {
    size_t slash = name.find_last_of(L'\\'), dot = name.find_last_of(L'.');
    return dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash) ? L"" : name.substr(dot + 1);
}

bool Absolute(const std::wstring& p) {
    return (p.size() > 2 && p[1] == L':' && p[2] == L'\\') || p.rfind(L"\\\\", 0) == 0;
}

class FileDialog : public IFileOpenDialog, public IFileSaveDialog {
public:
    explicit FileDialog(bool save) : save_(save) {
        record_.save = save;
        // Windows' defaults for each kind of dialog.
        record_.options = save ? (FOS_OVERWRITEPROMPT | FOS_NOREADONLYRETURN | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR)
                               : (FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_NOCHANGEDIR);
    }

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IModalWindow || riid == IID_IFileDialog)
            *object = save_ ? static_cast<IFileDialog*>(static_cast<IFileSaveDialog*>(this))
                            : static_cast<IFileDialog*>(static_cast<IFileOpenDialog*>(this));
        else if (riid == IID_IFileOpenDialog && !save_)
            *object = static_cast<IFileOpenDialog*>(this);
        else if (riid == IID_IFileSaveDialog && save_)
            *object = static_cast<IFileSaveDialog*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }

    // ---- IModalWindow ----
    HRESULT Show(HWND owner) override;

    // ---- IFileDialog ----
    HRESULT SetFileTypes(UINT count, const COMDLG_FILTERSPEC* specs) override {
        if (!count || !specs) return E_INVALIDARG;
        if (typesSet_ || showing_) return E_UNEXPECTED;
        for (UINT i = 0; i < count; ++i) {
            if (!specs[i].pszName || !specs[i].pszSpec) return E_INVALIDARG;
            record_.filters.push_back({specs[i].pszName, specs[i].pszSpec});
        }
        typesSet_ = true;
        return S_OK;
    }
    HRESULT SetFileTypeIndex(UINT index) override {
        if (index < 1 || (typesSet_ && index > record_.filters.size())) return E_INVALIDARG;
        record_.typeIndex = index;
        return S_OK;
    }
    HRESULT GetFileTypeIndex(UINT* index) override {
        if (!index) return E_POINTER;
        *index = record_.typeIndex;
        return S_OK;
    }
    HRESULT Advise(IFileDialogEvents*, DWORD* cookie) override {
        if (cookie) *cookie = 0;
        return E_NOTIMPL;
    }
    HRESULT Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT SetOptions(FILEOPENDIALOGOPTIONS options) override {
        if (showing_) return E_UNEXPECTED;
        if (save_ && (options & (FOS_ALLOWMULTISELECT | FOS_PICKFOLDERS))) return E_INVALIDARG;
        record_.options = options;
        return S_OK;
    }
    HRESULT GetOptions(FILEOPENDIALOGOPTIONS* options) override {
        if (!options) return E_POINTER;
        *options = record_.options;
        return S_OK;
    }
    HRESULT SetDefaultFolder(IShellItem* item) override { return Folder(item, defaultFolder_); }
    HRESULT SetFolder(IShellItem* item) override { return Folder(item, folder_); }
    HRESULT GetFolder(IShellItem** item) override {
        if (!item) return E_POINTER;
        *item = new ShellItem(StartFolder());
        return S_OK;
    }
    HRESULT GetCurrentSelection(IShellItem** item) override {
        if (item) *item = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetFileName(LPCWSTR name) override {
        record_.fileName = name ? name : L"";
        return S_OK;
    }
    HRESULT GetFileName(LPWSTR* name) override {
        if (!name) return E_POINTER;
        *name = static_cast<LPWSTR>(CoTaskMemAlloc((record_.fileName.size() + 1) * sizeof(WCHAR)));
        if (!*name) return E_OUTOFMEMORY;
        std::copy(record_.fileName.begin(), record_.fileName.end(), *name);
        (*name)[record_.fileName.size()] = 0;
        return S_OK;
    }
    HRESULT SetTitle(LPCWSTR title) override {
        record_.title = title ? title : L"";
        return S_OK;
    }
    HRESULT SetOkButtonLabel(LPCWSTR) override { return S_OK; }
    HRESULT SetFileNameLabel(LPCWSTR) override { return S_OK; }
    HRESULT GetResult(IShellItem** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        if (result_.empty()) return E_UNEXPECTED;
        *item = new ShellItem(result_);
        return S_OK;
    }
    HRESULT AddPlace(IShellItem*, FDAP) override { return S_OK; }
    HRESULT SetDefaultExtension(LPCWSTR extension) override {
        std::wstring e = extension ? extension : L"";
        if (!e.empty() && e[0] == L'.') e = e.substr(1);
        record_.defaultExtension = e;
        return S_OK;
    }
    HRESULT Close(HRESULT) override {
        if (!showing_) return E_UNEXPECTED;
        closeAsked_ = true;
        return S_OK;
    }
    HRESULT SetClientGuid(REFGUID) override { return S_OK; }
    HRESULT ClearClientData() override { return S_OK; }
    HRESULT SetFilter(IShellItemFilter*) override { return E_NOTIMPL; }

    // ---- IFileOpenDialog ----
    HRESULT GetResults(IShellItemArray** items) override {
        if (items) *items = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetSelectedItems(IShellItemArray** items) override {
        if (items) *items = nullptr;
        return E_NOTIMPL;
    }

    // ---- IFileSaveDialog ----
    HRESULT SetSaveAsItem(IShellItem* item) override {
        auto* s = dynamic_cast<ShellItem*>(item);
        if (!s) return E_INVALIDARG;
        size_t slash = s->Path().find_last_of(L'\\');
        folder_ = s->Path().substr(0, slash);
        record_.fileName = s->Path().substr(slash + 1);
        return S_OK;
    }
    HRESULT SetProperties(IPropertyStore*) override { return E_NOTIMPL; }
    HRESULT SetCollectedProperties(IPropertyDescriptionList*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetProperties(IPropertyStore** store) override {
        if (store) *store = nullptr;
        return E_NOTIMPL;
    }
    HRESULT ApplyProperties(IShellItem*, IPropertyStore*, HWND, IFileOperationProgressSink*) override {
        return E_NOTIMPL;
    }

private:
    ~FileDialog() = default;

    HRESULT Folder(IShellItem* item, std::wstring& into) {
        auto* s = dynamic_cast<ShellItem*>(item);
        if (!s) return E_INVALIDARG;
        into = s->Path();
        return S_OK;
    }
    std::wstring StartFolder() const {
        if (!folder_.empty()) return folder_;
        if (!defaultFolder_.empty()) return defaultFolder_;
        PWSTR desktop = nullptr;
        std::wstring d = SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop)) ? desktop : L"C:\\";
        CoTaskMemFree(desktop);
        return d;
    }
    // What Windows' dialog would do with the name typed when OK is pressed:
    // the full path it closes with, or the reason it stays open.
    bool Accept(const FileDialogAnswer& a, std::wstring& path, std::wstring& why) {
        std::wstring name = a.path.empty() ? record_.fileName : a.path;
        for (auto& c : name)
            if (c == L'/') c = L'\\';
        if (name.empty()) {
            why = L"no file name";
            return false;
        }
        path = Absolute(name) ? name : record_.folder + (record_.folder.back() == L'\\' ? L"" : L"\\") + name;
        if (save_ && Extension(path).empty()) {
            std::wstring ext;
            if (record_.typeIndex >= 1 && record_.typeIndex <= record_.filters.size()) {
                const std::wstring& pattern = record_.filters[record_.typeIndex - 1].second;
                std::wstring first = pattern.substr(0, pattern.find(L';'));
                if (first.rfind(L"*.", 0) == 0 && first.find_first_of(L"*?", 2) == std::wstring::npos)
                    ext = first.substr(2);
            }
            if (ext.empty()) ext = record_.defaultExtension;
            if (!ext.empty()) path += L"." + ext;
        }
        std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
        if (folder.size() == 2) folder += L'\\';
        DWORD fa = GetFileAttributesW(folder.c_str());
        DWORD a2 = GetFileAttributesW(path.c_str());
        bool exists = a2 != INVALID_FILE_ATTRIBUTES;
        if ((record_.options & FOS_PATHMUSTEXIST) && (fa == INVALID_FILE_ATTRIBUTES || !(fa & FILE_ATTRIBUTE_DIRECTORY))) {
            why = L"the folder does not exist: " + folder;
            return false;
        }
        if (exists && (a2 & FILE_ATTRIBUTE_DIRECTORY)) {
            why = L"a folder, not a file: " + path;
            return false;
        }
        if (!save_ && (record_.options & FOS_FILEMUSTEXIST) && !exists) {
            why = L"the file does not exist: " + path;
            return false;
        }
        if (save_ && exists && (record_.options & FOS_NOREADONLYRETURN) && (a2 & FILE_ATTRIBUTE_READONLY)) {
            why = L"the file is read-only: " + path;
            return false;
        }
        if (save_ && exists && (record_.options & FOS_OVERWRITEPROMPT) && !a.replace) {
            why = L"not replaced: " + path;
            return false;
        }
        return true;
    }
    void Update() {
        std::lock_guard<std::mutex> lock(St().m);
        if (index_ < St().shown.size()) St().shown[index_] = record_;
        WriteRecordLocked();
    }

    const bool save_;
    FileDialogShown record_;
    size_t index_ = 0;
    std::wstring folder_, defaultFolder_, result_;
    bool typesSet_ = false, showing_ = false, closeAsked_ = false;
    std::atomic<ULONG> refs_{1};
};

HRESULT FileDialog::Show(HWND owner) {
    if (owner && !IsWindow(owner)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (showing_) return E_UNEXPECTED;
    showing_ = true;
    closeAsked_ = false;
    result_.clear();
    record_.owner = owner;
    record_.folder = StartFolder();
    record_.open = true;
    record_.result.clear();
    record_.refused.clear();
    if (record_.filters.empty()) record_.typeIndex = 1;
    {
        std::lock_guard<std::mutex> lock(St().m);
        index_ = St().shown.size();
        St().shown.push_back(record_);
        WriteRecordLocked();
    }
    // Modal as Windows' dialog is: the owner takes no input while it shows
    // (https://learn.microsoft.com/en-us/windows/win32/api/shobjidl_core/nf-shobjidl_core-imodalwindow-show).
    const bool disabled = owner && IsWindowEnabled(owner) && !EnableWindow(owner, FALSE);
    std::unique_ptr<DialogWindow> window = DialogWindow::Open(owner, record_);
    bool quit = false;
    int quitCode = 0;
    bool done = false;
    while (!done) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = static_cast<int>(msg.wParam);
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (quit || closeAsked_ || (owner && !IsWindow(owner)) || (window && !IsWindow(window->Handle()))) break;
        FileDialogAnswer a;
        bool answered = false;
        bool byHand = false;
        if (window) {
            switch (window->Take()) {
            case DialogWindow::Action::Cancel:
                a.kind = FileDialogAnswer::Cancel;
                answered = byHand = true;
                break;
            case DialogWindow::Action::Ok:
                // The name box's text, and the answer to "replace?" when it was asked.
                a.kind = FileDialogAnswer::Choose;
                a.replace = window->ReplaceConfirmed();
                answered = byHand = true;
                break;
            case DialogWindow::Action::None:
                break;
            }
        }
        if (!answered) answered = TakeSessionAnswer(a);
        if (!answered) {
            std::function<FileDialogAnswer(const FileDialogShown&)> script;
            {
                std::lock_guard<std::mutex> lock(St().m);
                script = St().script;
            }
            if (script) {
                a = script(record_);
                answered = a.kind != FileDialogAnswer::Wait;
            }
        }
        if (!answered) {
            WaitForQueue(20);
            continue;
        }
        if (a.typeIndex >= 1 && a.typeIndex <= std::max<size_t>(record_.filters.size(), 1)) {
            record_.typeIndex = a.typeIndex;
            if (window) window->Refresh();
        }
        if (a.kind == FileDialogAnswer::Cancel) break;
        std::wstring path, why;
        if (Accept(a, path, why)) {
            result_ = path;
            done = true;
        } else {
            record_.refused.push_back(why);
            Update();
            if (window && byHand) {
                const bool replace = why.rfind(L"not replaced: ", 0) == 0;
                window->Refuse(replace ? path + L" already exists. Press " + std::wstring(save_ ? L"Save" : L"Open") +
                                             L" again to replace it."
                                       : why,
                               replace);
            }
        }
    }
    // The owner is enabled again before the dialog goes, so that Windows
    // gives it back the activation (EnableWindow's remarks).
    const bool wasInFront = window && GetForegroundWindow() == window->Handle();
    if (disabled && IsWindow(owner)) EnableWindow(owner, TRUE);
    window.reset();
    if (wasInFront && owner && IsWindowVisible(owner)) SetForegroundWindow(owner);
    showing_ = false;
    record_.open = false;
    record_.result = result_;
    Update();
    if (quit) PostQuitMessage(quitCode);
    return result_.empty() ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : S_OK;
}

bool CreateDialog(REFCLSID clsid, REFIID iid, void** object, HRESULT& result) {
    bool save = clsid == CLSID_FileSaveDialog;
    if (!save && clsid != CLSID_FileOpenDialog) return false;
    auto* d = new FileDialog(save);
    result = static_cast<IFileOpenDialog*>(d)->QueryInterface(iid, object);
    static_cast<IFileOpenDialog*>(d)->Release();
    return true;
}

[[maybe_unused]] const bool g_registered = (AddComClasses(CreateDialog), true);

}  // namespace

std::vector<FileDialogShown> ShownFileDialogs() {
    std::lock_guard<std::mutex> lock(St().m);
    return St().shown;
}

void ClearShownFileDialogs() {
    std::lock_guard<std::mutex> lock(St().m);
    St().shown.clear();
    WriteRecordLocked();
}

void SetFileDialogScript(std::function<FileDialogAnswer(const FileDialogShown&)> script) {
    std::lock_guard<std::mutex> lock(St().m);
    St().script = std::move(script);
}

bool AnswerFileDialog(const FileDialogAnswer& a) {
    std::string text;
    if (a.kind == FileDialogAnswer::Cancel) text = "cancel";
    else if (a.kind == FileDialogAnswer::Choose) text = (a.replace ? "choose " : "choose-keep ") + Narrow(a.path);
    else return false;
    MachineFileLock lock(AnswerPath() + ".lock");
    return WriteFileWhole(AnswerPath(), text + "\n");
}

std::string SessionFileDialogsText() {
    std::string dir = SessionStateDir(), all;
    DIR* d = opendir(dir.c_str());
    if (!d) return all;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("file-dialogs-", 0) == 0 && n.find(".tmp") == std::string::npos) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string text;
        if (ReadFileWhole(dir + "/" + n, text)) all += text;
    }
    return all;
}

}  // namespace winsim::shell

HRESULT SHCreateItemFromParsingName(PCWSTR path, IBindCtx*, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!path || !*path) return E_INVALIDARG;
    std::wstring p = path;
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    if (!winsim::shell::Absolute(p)) return E_INVALIDARG;
    while (p.size() > 3 && p.back() == L'\\') p.pop_back();
    if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto* item = new winsim::shell::ShellItem(p);
    HRESULT hr = item->QueryInterface(riid, object);
    item->Release();
    return hr;
}
