#include "ui/foundation/known_apps.h"

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/foundation/app_paths.h"

namespace {

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = path;
    if (path) CoTaskMemFree(path);
    return out;
}

bool HasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// The pattern with each placeholder's first occurrence replaced; false when
// it names a folder that could not be obtained.
bool ExpandPattern(const std::wstring& pattern, const CatalogFolderTable& folders, std::wstring& out) {
    out = pattern;
    for (const auto& [placeholder, path] : folders) {
        size_t at = out.find(placeholder);
        if (at == std::wstring::npos) continue;
        if (path.empty()) return false;
        out.replace(at, placeholder.size(), path);
    }
    return true;
}

bool EndsWithLnk(const std::wstring& name) {
    return Utf16Length(name) > 4 && EqualsNoCase(name.substr(name.size() - 4), L".lnk");
}

}  // namespace

const CatalogFolderTable& CatalogFolders() {
    static const CatalogFolderTable table = {
        {L"{L}", KnownFolder(FOLDERID_LocalAppData)},    {L"{R}", KnownFolder(FOLDERID_RoamingAppData)},
        {L"{P}", KnownFolder(FOLDERID_ProgramFilesX64)}, {L"{X}", KnownFolder(FOLDERID_ProgramFilesX86)},
        {L"{D}", KnownFolder(FOLDERID_ProgramData)},
    };
    return table;
}

const std::vector<KnownApp>& BrowserCatalog() {
    static const std::vector<KnownApp> catalog = {
        {L"Google Chrome",
         {{L"{P}\\Google\\Chrome\\Application\\chrome.exe", L"{X}\\Google\\Chrome\\Application\\chrome.exe",
           L"{L}\\Google\\Chrome\\Application\\chrome.exe"}},
         L"chrome.exe"},
        {L"Microsoft Edge",
         {{L"{X}\\Microsoft\\Edge\\Application\\msedge.exe", L"{P}\\Microsoft\\Edge\\Application\\msedge.exe"}},
         L"msedge.exe"},
        {L"Mozilla Firefox",
         {{L"{P}\\Mozilla Firefox\\firefox.exe", L"{X}\\Mozilla Firefox\\firefox.exe",
           L"{L}\\Mozilla Firefox\\firefox.exe"}},
         L"firefox.exe"},
        {L"Brave",
         {{L"{P}\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
           L"{X}\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
           L"{L}\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"}},
         L"brave.exe"},
        {L"Opera",
         {{L"{L}\\Programs\\Opera\\opera.exe", L"{P}\\Opera\\opera.exe"},
          {L"{L}\\Programs\\Opera\\*\\opera.exe", L"{P}\\Opera\\*\\opera.exe"}},
         nullptr},
        {L"Opera GX", {{L"{L}\\Programs\\Opera GX\\opera.exe"}, {L"{L}\\Programs\\Opera GX\\*\\opera.exe"}}, nullptr},
        {L"Vivaldi",
         {{L"{L}\\Vivaldi\\Application\\vivaldi.exe", L"{P}\\Vivaldi\\Application\\vivaldi.exe",
           L"{X}\\Vivaldi\\Application\\vivaldi.exe"}},
         L"vivaldi.exe"},
    };
    return catalog;
}

const std::vector<KnownApp>& AppCatalog() {
    static const std::vector<KnownApp> catalog = {
        {L"Discord", {{L"{L}\\Discord\\app-*\\Discord.exe"}}, nullptr},
        {L"Steam",
         {{L"{X}\\Steam\\steam.exe", L"{P}\\Steam\\steam.exe"},
          {L"{X}\\Steam\\bin\\cef\\cef.win*\\steamwebhelper.exe", L"{P}\\Steam\\bin\\cef\\cef.win*\\steamwebhelper.exe"}},
         nullptr},
        {L"Spotify", {{L"{R}\\Spotify\\Spotify.exe"}}, nullptr},
        {L"Microsoft Teams",
         {{L"{P}\\WindowsApps\\MSTeams_*\\ms-teams.exe", L"{L}\\Microsoft\\Teams\\current\\Teams.exe"}},
         nullptr},
        {L"Zoom", {{L"{R}\\Zoom\\bin\\Zoom.exe", L"{P}\\Zoom\\bin\\Zoom.exe", L"{X}\\Zoom\\bin\\Zoom.exe"}}, nullptr},
        {L"Slack", {{L"{L}\\slack\\app-*\\slack.exe", L"{P}\\Slack\\slack.exe"}}, nullptr},
        {L"OneDrive",
         {{L"{L}\\Microsoft\\OneDrive\\OneDrive.exe", L"{P}\\Microsoft OneDrive\\OneDrive.exe",
           L"{X}\\Microsoft OneDrive\\OneDrive.exe"}},
         nullptr},
        {L"Outlook",
         {{L"{P}\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE", L"{X}\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE"}},
         nullptr},
        {L"Word",
         {{L"{P}\\Microsoft Office\\root\\Office16\\WINWORD.EXE", L"{X}\\Microsoft Office\\root\\Office16\\WINWORD.EXE"}},
         nullptr},
        {L"Excel",
         {{L"{P}\\Microsoft Office\\root\\Office16\\EXCEL.EXE", L"{X}\\Microsoft Office\\root\\Office16\\EXCEL.EXE"}},
         nullptr},
        {L"PowerPoint",
         {{L"{P}\\Microsoft Office\\root\\Office16\\POWERPNT.EXE",
           L"{X}\\Microsoft Office\\root\\Office16\\POWERPNT.EXE"}},
         nullptr},
        {L"Claude", {{L"{L}\\AnthropicClaude\\app-*\\claude.exe"}}, nullptr},
        {L"Telegram", {{L"{R}\\Telegram Desktop\\Telegram.exe"}}, nullptr},
        {L"WhatsApp",
         {{L"{P}\\WindowsApps\\5319275A.WhatsAppDesktop_*\\WhatsApp.Root.exe",
           L"{P}\\WindowsApps\\5319275A.WhatsAppDesktop_*\\WhatsApp.exe", L"{L}\\WhatsApp\\WhatsApp.exe"}},
         nullptr},
        {L"Signal", {{L"{L}\\Programs\\signal-desktop\\Signal.exe"}}, nullptr},
        {L"Thunderbird",
         {{L"{P}\\Mozilla Thunderbird\\thunderbird.exe", L"{X}\\Mozilla Thunderbird\\thunderbird.exe"}},
         nullptr},
        {L"Visual Studio Code",
         {{L"{L}\\Programs\\Microsoft VS Code\\Code.exe", L"{P}\\Microsoft VS Code\\Code.exe"}},
         nullptr},
        {L"Dropbox", {{L"{X}\\Dropbox\\Client\\Dropbox.exe", L"{P}\\Dropbox\\Client\\Dropbox.exe"}}, nullptr},
        {L"Google Drive", {{L"{P}\\Google\\Drive File Stream\\*\\GoogleDriveFS.exe"}}, nullptr},
    };
    return catalog;
}

std::vector<FoundApp> FindInstalledApps(const AppLookup& app, const std::vector<KnownApp>& catalog, bool preselectNew) {
    return FindInstalledApps(app, catalog, preselectNew, CatalogFolders());
}

std::vector<FoundApp> FindInstalledApps(const AppLookup& app, const std::vector<KnownApp>& catalog, bool preselectNew,
                                        const CatalogFolderTable& folders) {
    std::vector<FoundApp> result;
    for (const KnownApp& known : catalog) {
        std::vector<std::wstring> paths;
        std::wstring file;
        bool missing = false;
        for (size_t i = 0; i < known.groups.size() && !missing; ++i) {
            std::wstring groupPath, final;
            for (const wchar_t* pattern : known.groups[i]) {
                std::wstring expanded;
                if (!ExpandPattern(pattern, folders, expanded)) continue;
                std::wstring r = ResolveAppPath(expanded);
                if (r.empty()) continue;
                final = FinalPath(r);
                groupPath = HasWildcard(expanded) ? expanded : final;
                break;
            }
            if (!groupPath.empty()) {
                paths.push_back(groupPath);
                if (i == 0) file = final;
            } else if (i == 0) {
                std::wstring p = known.exe ? FindAppPath(known.exe) : L"";
                if (p.empty()) {
                    missing = true;
                } else {
                    paths.push_back(p);
                    file = p;
                }
            }
        }
        if (missing || paths.empty()) continue;
        bool duplicate = false;
        for (const FoundApp& f : result)
            if (!f.paths.empty() && EqualsNoCase(f.paths[0], paths[0])) duplicate = true;
        if (duplicate) continue;
        int k = app.findApp ? app.findApp(paths[0]) : -1;
        if (k < 0 && app.findApp) k = app.findApp(file);
        uint32_t state = 0;
        if (k >= 0 && app.config && static_cast<size_t>(k) < app.config->apps.size())
            state = app.config->apps[static_cast<size_t>(k)].action ? 1 : 2;
        FoundApp found;
        found.name = known.name;
        found.paths = std::move(paths);
        found.file = std::move(file);
        found.state = state;
        found.selected = state == 1 || (preselectNew && state == 0);
        result.push_back(std::move(found));
    }
    return result;
}

std::wstring FindAppPath(const wchar_t* exe) {
    if (!exe) return L"";
    std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    const struct {
        HKEY root;
        DWORD view;
    } tries[] = {{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
                 {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
                 {HKEY_CURRENT_USER, RRF_SUBKEY_WOW6464KEY},
                 {HKEY_CURRENT_USER, RRF_SUBKEY_WOW6432KEY}};
    for (const auto& t : tries) {
        // 2048 bytes of UTF-16 text. RRF_RT_REG_SZ also takes an expandable
        // string, expanded; naming REG_EXPAND_SZ as well is refused unless
        // expansion is switched off.
        wchar_t buffer[1024] = {};
        DWORD size = sizeof(buffer);
        if (RegGetValueW(t.root, key.c_str(), nullptr, RRF_RT_REG_SZ | t.view, nullptr, buffer, &size) !=
            ERROR_SUCCESS)
            continue;
        buffer[1023] = 0;
        std::wstring value = Trim(buffer);
        if (value.size() >= 2 && value[0] == L'"') {
            size_t close = value.find(L'"', 1);
            value = value.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        }
        if (!value.empty() && GetFileAttributesW(value.c_str()) != INVALID_FILE_ATTRIBUTES) return value;
    }
    return L"";
}

void ScanShortcuts(const std::wstring& folder, int depth, const std::wstring& label, std::vector<ShortcutItem>* out) {
    if (!out) return;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring full = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (depth < 3) ScanShortcuts(full, depth + 1, depth == 0 ? name : label, out);
            continue;
        }
        if (!EndsWithLnk(name)) continue;
        std::wstring title = name.substr(0, name.size() - 4);
        if (!label.empty()) {
            std::wstring lowTitle = ToLower(title), lowLabel = ToLower(label);
            if (lowTitle.find(lowLabel) == std::wstring::npos && lowLabel.find(lowTitle) == std::wstring::npos &&
                title.find(L' ') == std::wstring::npos)
                title += L" (" + label + L")";
        }
        out->push_back({title, full});
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

std::wstring ResolveShortcut(const std::wstring& link) {
    IShellLinkW* shellLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shellLink))) ||
        !shellLink)
        return L"";
    std::wstring result;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) && file) {
        if (SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
            wchar_t target[520] = {};
            if (SUCCEEDED(shellLink->GetPath(target, 520, nullptr, SLGP_RAWPATH))) result = ExpandEnv(target);
        }
        file->Release();
    }
    shellLink->Release();
    return result;
}

bool CompareFoundAppsByName(const FoundApp& a, const FoundApp& b) {
    return CompareUtf16(ToLower(a.name), ToLower(b.name)) < 0;
}
