#include "service/host/store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/side_by_side.h"
#include "service/engine/wfp.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

const wchar_t kRegistryKey[] = L"SOFTWARE\\Brackmoor";
constexpr size_t kBackupsKept = 10;

// Saves so far; a move of the last working copy left for later is made only
// while no save has come after its own.
std::atomic<uint64_t> g_saves{0};
// On a thread inside a LastGoodAfterReply: that its saves leave the move to
// it, and the one they left (the save's number, 0 for none, and the path).
thread_local bool t_lastGoodLater = false;
thread_local uint64_t t_lastGoodSave = 0;
thread_local std::wstring t_lastGoodPath;

std::vector<std::wstring> BackupNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\config-*.json").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

bool OrdinalLess(const std::wstring& a, const std::wstring& b) { return CompareUtf16(a, b) < 0; }

// The test write: the folder takes a file of the text, which is deleted at
// once. Nothing of it has to survive a power loss, so it is written in
// place and never flushed; the save that follows makes the same text
// durable.
bool TestWrite(const std::wstring& path, const std::string& text, std::wstring& error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = L"cannot create " + path + L": " + ErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    DWORD code = ERROR_SUCCESS;
    bool ok = text.size() <= 0xFFFFFFFFull;
    if (!ok) code = ERROR_INVALID_PARAMETER;
    if (ok && !text.empty() && !WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        ok = false;
        code = GetLastError();
    }
    if (ok && written != text.size()) {
        ok = false;
        code = ERROR_WRITE_FAULT;
    }
    CloseHandle(h);
    DeleteFileW(path.c_str());
    if (!ok) error = L"cannot write " + path + L": " + ErrorText(code);
    return ok;
}

}  // namespace

std::wstring ConfigPath() { return DataDir() + L"\\config.json"; }

bool IsConfigCreated() {
    DWORD value = 0, size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kRegistryKey, L"ConfigCreated", RRF_RT_REG_DWORD, nullptr, &value,
                        &size) == ERROR_SUCCESS &&
           value == 1;
}

void MarkConfigCreated() {
    if (IsConfigCreated()) return;
    DWORD one = 1;
    LSTATUS result = RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRegistryKey, L"ConfigCreated", REG_DWORD, &one, sizeof one);
    if (result != ERROR_SUCCESS)
        ServiceLog(L"Cannot write %s\\ConfigCreated: %s", kRegistryKey, ErrorText(static_cast<DWORD>(result)).c_str());
}

bool SaveConfigWithLastGood(const std::wstring& path, const Config& config, std::wstring& error) {
    // Made once for both files: both hold the same.
    std::string text;
    if (!ConfigFileText(config, text, &error)) return false;
    return SaveConfigTextWithLastGood(path, text, error);
}

bool SaveConfigTextWithLastGood(const std::wstring& path, const std::string& text, std::wstring& error) {
    // Both files are written and flushed side by side, so the change waits
    // for the disk about once instead of twice; the last working copy is
    // moved into place only once the file in force is, and that move is not
    // flushed: after a power loss the copy is then at most as new as the
    // file in force, never newer, and the next flush of the folder (the next
    // save's) makes it durable. The folder is flushed once per save.
    const std::wstring lastGood = path + L".lastgood";
    const uint64_t save = ++g_saves;
    bool written[2] = {false, false};
    std::wstring second;
    ForEachSideBySide(2, 1, [&](size_t i) {
        written[i] = i == 0 ? WriteFileTemp(path, text, error) : WriteFileTemp(lastGood, text, second);
    });
    if (!written[0] || !PlaceFileTemp(path, error)) {
        if (written[1]) DeleteFileW((lastGood + L".tmp").c_str());
        return false;
    }
    if (written[1] && t_lastGoodLater) {
        t_lastGoodSave = save;
        t_lastGoodPath = lastGood;
    } else if (!written[1] || !PlaceFileTemp(lastGood, second, false)) {
        ServiceLog(L"Cannot save the last working configuration: %s", second.c_str());
    }
    return true;
}

LastGoodAfterReply::LastGoodAfterReply() { t_lastGoodLater = true; }

LastGoodAfterReply::~LastGoodAfterReply() {
    t_lastGoodLater = false;
    if (t_lastGoodSave == 0) return;
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    const uint64_t save = std::exchange(t_lastGoodSave, 0);
    // A later save wrote the copy again and places it itself, or took it
    // away with its own failure.
    if (save != g_saves.load()) return;
    std::wstring error;
    if (!PlaceFileTemp(t_lastGoodPath, error, false))
        ServiceLog(L"Cannot save the last working configuration: %s", error.c_str());
}

void SaveConfigToStore(const Config& config) {
    const std::wstring path = ConfigPath();
    std::wstring error;
    // The checked writer's text, made once for both files: a configuration
    // that would not load again is refused and both files keep what they
    // hold.
    std::string text;
    if (!ConfigFileText(config, text, &error) || !WriteFileAtomic(path, text, error)) {
        ServiceLog(L"Cannot save configuration: %s", error.c_str());
        return;
    }
    // While the strict fallback is in force the last working copy stays.
    if (Fallback() == L"strict") return;
    if (!WriteFileAtomic(path + L".lastgood", text, error))
        ServiceLog(L"Cannot save the last working configuration: %s", error.c_str());
}

void SaveActiveConfig() { SaveConfigToStore(ActiveConfig()); }

void BackupConfig() {
    const std::wstring path = ConfigPath();
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    const std::wstring folder = DataDir() + L"\\backups";
    CreateDirectoryW(folder.c_str(), nullptr);
    SYSTEMTIME t;
    GetLocalTime(&t);
    const std::wstring name = folder + Format(L"\\config-%04u%02u%02u-%02u%02u%02u.json", t.wYear, t.wMonth, t.wDay,
                                              t.wHour, t.wMinute, t.wSecond);
    if (!CopyFileW(path.c_str(), name.c_str(), FALSE)) {
        ServiceLog(L"Cannot back up the configuration: %s", ErrorText(GetLastError()).c_str());
        return;
    }
    std::vector<std::wstring> names = BackupNames(folder);
    std::sort(names.begin(), names.end(), OrdinalLess);
    if (names.size() <= kBackupsKept) return;
    for (size_t i = 0; i < names.size() - kBackupsKept; ++i) DeleteFileW((folder + L"\\" + names[i]).c_str());
}

bool RestoreConfig(Config& config, std::wstring& from) {
    std::wstring error;
    if (LoadConfigFile(ConfigPath() + L".lastgood", config, error)) {
        from = L"lastgood";
        return true;
    }
    const std::wstring folder = DataDir() + L"\\backups";
    std::vector<std::wstring> names = BackupNames(folder);
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) { return OrdinalLess(b, a); });
    for (const std::wstring& name : names) {
        if (!LoadConfigFile(folder + L"\\" + name, config, error)) continue;
        std::wstring stamp = name.size() >= 22 ? name.substr(7, 15) : name;
        if (stamp.size() == 15)
            stamp = stamp.substr(0, 4) + L"-" + stamp.substr(4, 2) + L"-" + stamp.substr(6, 2) + L" " +
                    stamp.substr(9, 2) + L":" + stamp.substr(11, 2) + L":" + stamp.substr(13, 2);
        from = stamp;
        return true;
    }
    return false;
}

Json SetConfig(Config config, const std::wstring& refusal) {
    BeginConfigChange();
    const std::wstring path = ConfigPath();
    // The file's text is made once, from the configuration as the resolution
    // left it (with what it recorded), and written out beside config.json
    // before anything changes; the same text is saved once the filters are
    // in place.
    std::string text;
    std::wstring testError;
    bool textMade = false, written = false, tested = false;
    auto testWrite = [&](std::wstring& error) {
        tested = true;
        // Kept through the filters' replacement; the writer made room for it
        // once, a little more than the last text took.
        textMade = ConfigFileText(config, text, &testError);
        written = textMade && TestWrite(path + L".new", text, testError);
        if (!written) error = testError;
        return written;
    };
    std::wstring error;
    const bool applied = ApplyConfig(config, error, nullptr, testWrite) && tested;
    if (tested && !textMade && !refusal.empty()) return ErrorReply(refusal + testError);
    if (tested && !written) {
        ServiceLog(L"Rejected configuration (cannot be saved, nothing changed): %s", testError.c_str());
        return ErrorReply(L"The configuration cannot be saved, so nothing was changed: " + testError);
    }
    if (!applied) {
        ServiceLog(L"Rejected configuration (previous filters kept): %s", error.c_str());
        return ErrorReply(error);
    }
    BackupConfig();
    const bool saved = SaveConfigTextWithLastGood(path, text, error);
    std::string().swap(text);
    if (!saved) {
        ServiceLog(L"Saving the configuration failed (%s) - restoring the previous filters", error.c_str());
        // The configuration in force is still the previous one.
        std::wstring second;
        if (!ApplyConfig(ActiveConfig(), second)) {
            ServiceLog(L"Restoring the previous filters failed: %s", second.c_str());
            BlockAllFallback();
        }
        return ErrorReply(L"The configuration could not be saved, so the change was undone: " + error);
    }
    const bool wasEnabled = ActiveConfig().enabled;
    ActiveConfig() = std::move(config);
    LastError().clear();
    Fallback().clear();
    FallbackCause().clear();
    FallbackFrom().clear();
    const Config& active = ActiveConfig();
    if (active.enabled != wasEnabled) ServiceLog(L"Protection turned %s", active.enabled ? L"ON" : L"OFF");
    ServiceLog(L"Configuration updated: %zu apps, %zu rules, %zu filters", active.apps.size(), active.rules.size(),
               FilterCount());
    if (ConfigChanged()) return ConfigChanged()();
    Json reply = Json::MakeObject();
    reply["ok"] = Json(true);
    return reply;
}

std::function<Json()>& ConfigChanged() {
    static auto* changed = new std::function<Json()>;
    return *changed;
}

void NotifyUi(const char* name) {
    Json event = Json::MakeObject();
    event["type"] = Json(name);
    if (Hooks().PublishEvent) Hooks().PublishEvent(event.Dump());
}
