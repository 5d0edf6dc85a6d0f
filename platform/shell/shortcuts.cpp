// Shell links: the ShellLink class over the machine's shortcut files (their
// text form is described in sim_shell.h).
#include <atomic>
#include <cstring>
#include <string>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_io.h"
#include "platform/base/win_sync.h"
#include "platform/com/com_classes.h"
#include "platform/files/win_files.h"
#include "platform/files/win_shell.h"
#include "platform/machine/machine.h"
#include "platform/shell/sim_shell.h"
#include "platform/shell/win_shortcuts.h"

namespace winsim::shell {
namespace {

constexpr char kHeader[] = "WINSIM-SHELL-LINK 1";
constexpr size_t kMaxLinkFile = 64 * 1024;

bool Parse(const std::string& text, Shortcut& link, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (text.size() > kMaxLinkFile) return fail("the shortcut file is too large");
    link = Shortcut{};
    bool first = true, haveTarget = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != kHeader) return fail("not a shortcut file");
            first = false;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::wstring value = Widen(line.substr(eq + 1));
        if (key == "Target") {
            link.target = value;
            haveTarget = true;
        } else if (key == "Arguments") {
            link.arguments = value;
        } else if (key == "WorkingDirectory") {
            link.workingDirectory = value;
        } else if (key == "Description") {
            link.description = value;
        }
    }
    if (first) return fail("not a shortcut file");
    if (!haveTarget) return fail("the shortcut has no target");
    return true;
}

bool ReadWindowsFile(const std::wstring& path, std::string& text, std::string* error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot open " + Narrow(path);
        return false;
    }
    text.clear();
    char buffer[8192];
    DWORD got = 0;
    bool ok = true;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        text.append(buffer, got);
        if (text.size() > kMaxLinkFile) {
            ok = false;
            break;
        }
    }
    CloseHandle(file);
    if (!ok && error) *error = "the shortcut file is too large";
    return ok;
}

class ShellLink : public IShellLinkW, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IShellLinkW) {
            *object = static_cast<IShellLinkW*>(this);
        } else if (riid == IID_IPersistFile) {
            *object = static_cast<IPersistFile*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Load(LPCOLESTR fileName, DWORD) override {
        if (!fileName) return E_INVALIDARG;
        std::string text;
        Shortcut link;
        if (!ReadWindowsFile(fileName, text, nullptr)) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND);
        if (!Parse(text, link, nullptr)) return E_FAIL;
        link_ = link;
        return S_OK;
    }

    HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* findData, DWORD flags) override {
        if (!file || size <= 0) return E_INVALIDARG;
        if (findData) std::memset(findData, 0, sizeof(*findData));
        std::wstring path = link_.target;
        if (!(flags & SLGP_RAWPATH) && path.find(L'%') != std::wstring::npos) {
            DWORD need = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
            if (need > 0) {
                std::wstring expanded(need, L'\0');
                DWORD got = ExpandEnvironmentStringsW(path.c_str(), expanded.data(), need);
                if (got > 0 && got <= need) {
                    expanded.resize(got - 1);
                    path = expanded;
                }
            }
        }
        size_t n = std::min(path.size(), static_cast<size_t>(size - 1));
        for (size_t i = 0; i < n; ++i) file[i] = path[i];
        file[n] = 0;
        return path.empty() ? S_FALSE : S_OK;
    }

private:
    ~ShellLink() override = default;
    Shortcut link_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

bool WriteShortcut(const std::wstring& linkPath, const Shortcut& link, std::string* error) {
    auto bad = [](const std::wstring& v) { return v.find_first_of(L"\r\n") != std::wstring::npos; };
    if (link.target.empty() || bad(link.target) || bad(link.arguments) || bad(link.workingDirectory) ||
        bad(link.description)) {
        if (error) *error = "a shortcut needs a target, and no field may hold a line break";
        return false;
    }
    std::string text = std::string(kHeader) + "\r\nTarget=" + Narrow(link.target) + "\r\n";
    if (!link.arguments.empty()) text += "Arguments=" + Narrow(link.arguments) + "\r\n";
    if (!link.workingDirectory.empty()) text += "WorkingDirectory=" + Narrow(link.workingDirectory) + "\r\n";
    if (!link.description.empty()) text += "Description=" + Narrow(link.description) + "\r\n";
    size_t cut = linkPath.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 2) SHCreateDirectoryExW(nullptr, linkPath.substr(0, cut).c_str(), nullptr);
    std::string host;
    if (!HostPathOf(linkPath, host) || !WriteFileWhole(host, text)) {
        if (error) *error = "cannot write " + Narrow(linkPath);
        return false;
    }
    return true;
}

bool ReadShortcut(const std::wstring& linkPath, Shortcut& link, std::string* error) {
    std::string text;
    return ReadWindowsFile(linkPath, text, error) && Parse(text, link, error);
}

}  // namespace winsim::shell

// Defined here, not in the header: a program that names the class links this
// file and with it the class's registration below.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

bool CreateShellObject(REFCLSID clsid, REFIID iid, void** object, HRESULT& result) {
    if (clsid != CLSID_ShellLink) return false;
    auto* link = new winsim::shell::ShellLink();
    result = static_cast<IShellLinkW*>(link)->QueryInterface(iid, object);
    static_cast<IShellLinkW*>(link)->Release();
    return true;
}

[[maybe_unused]] const bool g_shellLinkRegistered = (winsim::AddComClasses(CreateShellObject), true);

}  // namespace
