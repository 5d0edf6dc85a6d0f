#include "service/host/store.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/wfp.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

const wchar_t kRegistryKey[] = L"SOFTWARE\\Brackmoor";
constexpr size_t kBackupsKept = 10;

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
    if (!WriteFileAtomic(path, text, error)) return false;
    std::wstring second;
    if (!WriteFileAtomic(path + L".lastgood", text, second))
        ServiceLog(L"Cannot save the last working configuration: %s", second.c_str());
    return true;
}

void SaveConfigToStore(const Config& config) {
    const std::wstring path = ConfigPath();
    std::wstring error;
    // The checked writer: a configuration that would not load again is
    // refused and both files keep what they hold.
    if (!SaveConfigFile(path, config, error)) {
        ServiceLog(L"Cannot save configuration: %s", error.c_str());
        return;
    }
    // While the strict fallback is in force the last working copy stays.
    if (Fallback() == L"strict") return;
    if (!SaveConfigFile(path + L".lastgood", config, error))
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

namespace {

// The test write of a configuration's file: its text made and written out
// beside config.json, then removed.
struct TestWrite {
    std::string text;
    std::wstring error;
    bool textMade = false;
    bool written = false;

    // `config`: a copy, freed once its text is made (the apply that runs
    // meanwhile needs the memory).
    void Run(Config config, const std::wstring& path) {
        textMade = ConfigFileText(config, text, &error);
        { const Config gone = std::move(config); }
        if (!textMade) return;
        written = WriteFileAtomic(path + L".new", text, error);
        if (written) DeleteFileW((path + L".new").c_str());
    }
};

}  // namespace

Json SetConfig(Config config, const std::wstring& refusal) {
    const std::wstring path = ConfigPath();
    // The test write runs on a thread of its own while the programs are
    // resolved, on a copy, as the resolution records into `config`; the
    // apply changes nothing before it has succeeded.
    TestWrite test;
    std::thread writer;
    try {
        writer = std::thread([&test, copy = config, &path]() mutable { test.Run(std::move(copy), path); });
    } catch (const std::system_error&) {
        test.Run(config, path);
    }
    auto awaitTest = [&test, &writer](std::wstring& error) {
        if (writer.joinable()) writer.join();
        if (test.written) return true;
        error = test.error;
        return false;
    };
    bool recorded = false;
    std::wstring error;
    const bool applied = ApplyConfig(config, error, &recorded, awaitTest);
    if (writer.joinable()) writer.join();
    if (!test.textMade && !refusal.empty()) return ErrorReply(refusal + test.error);
    if (!test.written) {
        ServiceLog(L"Rejected configuration (cannot be saved, nothing changed): %s", test.error.c_str());
        return ErrorReply(L"The configuration cannot be saved, so nothing was changed: " + test.error);
    }
    if (!applied) {
        ServiceLog(L"Rejected configuration (previous filters kept): %s", error.c_str());
        return ErrorReply(error);
    }
    std::string& text = test.text;
    BackupConfig();
    // What the resolution recorded (a signer, a program's hash) is saved
    // with the rest; otherwise the text of the test write is the file's.
    bool saved = !recorded || ConfigFileText(config, text, &error);
    saved = saved && SaveConfigTextWithLastGood(path, text, error);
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
