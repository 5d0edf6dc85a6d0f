// The update state shared by the check and installation workers, the HTTPS
// downloader with its limits and cancellation, the wait for the download
// rule, the update folder and the check worker.
#include <cwchar>
#include <thread>

#include "platform/win.h"
#include "service/engine/activity.h"
#include "service/engine/https_get.h"
#include "service/engine/logs.h"
#include "service/host/state.h"
#include "service/host/update.h"
#include "shared/paths.h"
#include "shared/text.h"

// Runs checks and downloads on a single worker thread whose right to run is the UpdateBusy flag: a
// caller claims it before StartUpdateWorker, and UpdateCheckThread clears it as its last step.
// What the rest of the service may see is copied into UpdateData under UpdateStateLock, and
// UpdateStatusChanged is raised after a state change. A check asks for the download rule, fetches
// the manifest and its signature through HttpsDownload, verifies before it parses, and publishes
// the result only when each step succeeded. Stopping works through a flag for polling loops and an
// event for a blocked download, and then joins the worker.
std::atomic<bool> UpdateBusy{false};
std::atomic<bool> UpdateStopping{false};
std::atomic<bool> UpdateRuleReady{false};
std::atomic<DWORD> PendingReopenSession{0xFFFFFFFF};
std::wstring PendingReopenLanguage;
std::atomic<uint64_t> LastAttemptTick{0};
std::atomic<bool> FolderCleanedOnce{false};

namespace {

const wchar_t kUpdateKey[] = L"SOFTWARE\\Brackmoor\\Update";
constexpr DWORD kChunkBytes = 65536;

// Allocated once and not destroyed: the destructor of a std::thread that is still joinable would
// terminate the program at exit.
std::thread& Worker() {
    static std::thread* worker = new std::thread;
    return *worker;
}

uint64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The decimal number at the start of the text; 0 when there is none.
int64_t DecimalOf(const wchar_t* text) {
    int64_t value = 0;
    bool negative = false;
    // Steps over one sign and remembers whether it was a minus, so "-12" gives -12 and "+12" gives
    // 12.
    if (*text == L'-' || *text == L'+') negative = *text++ == L'-';
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        // Past this bound value * 10 + 9 could overflow, so the number reads as 0, the same as
        // text without digits. The bound is cautious: INT64_MAX itself also reads as 0.
        if (value > (INT64_MAX - 9) / 10) return 0;
        value = value * 10 + (*text - L'0');
    }
    return negative ? -value : value;
}

}  // namespace

std::mutex& UpdateStateLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

UpdateStateData& UpdateData() {
    static UpdateStateData* data = new UpdateStateData;
    return *data;
}

std::wstring UpdateFolder() { return DataDir() + L"\\update"; }

int64_t RunningBuild() { return DecimalOf(kBuildNumber); }

std::wstring ReadUpdateChannel() {
    wchar_t value[64 / sizeof(wchar_t)] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"UpdateChannel", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return L"stable";
    // The comparison is case-sensitive: "Test" selects the stable channel.
    return std::wstring(value) == L"test" ? L"test" : L"stable";
}

void SetUpdateString(const wchar_t* name, const std::wstring& text) {
    std::vector<WCHAR> data(text.begin(), text.end());
    // The size of a REG_SZ value is given in bytes and includes the terminator: "1.2" is stored as
    // four units, 8 bytes.
    data.push_back(0);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, REG_SZ, data.data(),
                    static_cast<DWORD>(data.size() * sizeof(WCHAR)));
}

void SetUpdateDword(const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, REG_DWORD, &value, sizeof value);
}

void SetUpdateQword(const wchar_t* name, uint64_t value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, REG_QWORD, &value, sizeof value);
}

void DeleteUpdateValue(const wchar_t* name) { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name); }

bool ReadUpdateDword(const wchar_t* name, DWORD& value) {
    DWORD size = sizeof value;
    // The type filter makes a value of another type fail like a missing one, so callers need to
    // test only the returned bool.
    return RegGetValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

bool ReadUpdateQword(const wchar_t* name, uint64_t& value) {
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, RRF_RT_REG_QWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

std::wstring ReadUpdateString(const wchar_t* name) {
    wchar_t value[1024 / sizeof(wchar_t)] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

// Takes UpdateStateLock itself. The mutex is not recursive, so a caller that already holds it
// would deadlock.
void SetUpdateState(const std::wstring& state, const std::wstring& error) {
    {
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        UpdateStateData& data = UpdateData();
        data.state = state;
        data.error = error;
        // Progress belongs to the "downloading" state alone; clearing it in the other states lets
        // the next download start from 0.
        if (state != L"downloading") data.progress = 0;
    }
    UpdateStatusChanged = true;
}

std::wstring WinHttpErrorText(DWORD code) {
    // WinHTTP's messages are in the table of winhttp.dll, not in the system's; codes outside 12000
    // to 12200 take the ordinary error text.
    if (code < 12000 || code > 12200) return ErrorText(code);
    LPWSTR buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    if (length && buffer) text = Trim(std::wstring(buffer, length));
    if (buffer) LocalFree(buffer);
    // Without a message the code still shows, as in "network error 12002"; with one it follows in
    // brackets.
    if (text.empty()) return Format(L"network error %u", static_cast<unsigned>(code));
    return text + Format(L" (%u)", static_cast<unsigned>(code));
}

HANDLE UpdateCancelEvent() {
    // Never closed: a worker may wait on it while the program ends.
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

void SetUpdateStopping(bool stopping) {
    // The flag changes before the event is set, so a thread woken by the event already finds the
    // reason in the flag.
    UpdateStopping = stopping;
    if (stopping)
        SetEvent(UpdateCancelEvent());
    else
        ResetEvent(UpdateCancelEvent());
}

bool HttpsDownload(const std::wstring& url, int64_t maxBytes, const DownloadSink& sink,
                   const DownloadProgress& progress, std::wstring& error) {
    HttpsGetOptions options;
    options.agent = L"Brackmoor-Update";
    options.resolveTimeout = 15000;
    options.connectTimeout = 15000;
    options.sendTimeout = 30000;
    options.receiveTimeout = 60000;
    options.followRedirects = false;
    options.requestFlags = WINHTTP_FLAG_SECURE | WINHTTP_FLAG_REFRESH;
    options.headers = L"Cache-Control: no-cache\r\n";
    static const DownloadTexts texts = {L"invalid address", L"the service is stopping", WinHttpErrorText};
    HttpsGet get(UpdateCancelEvent());
    if (!StartDownload(get, url, options, UpdateStopping, texts, error)) return false;
    const std::wstring lengthText = get.ContentLength();
    // -1 stands for a reply without a length: such a download ends wherever the data ends and is
    // bounded by maxBytes alone.
    const int64_t length = lengthText.empty() ? -1 : DecimalOf(lengthText.c_str());
    if (length >= 0 && length > maxBytes) {
        error = L"the file is larger than expected";
        return false;
    }
    std::vector<BYTE> buffer(kChunkBytes);
    int64_t total = 0;
    for (;;) {
        DWORD read = 0;
        if (!get.Read(buffer.data(), kChunkBytes, read)) {
            error = DownloadStepError(get, UpdateStopping, texts);
            return false;
        }
        if (read == 0) {
            // A declared length must be met exactly: 900 bytes received of 1000 declared is an
            // error, not a short file.
            if (length == -1 || total == length) return true;
            error = L"the download was cut off";
            return false;
        }
        total += read;
        // Tested before the sink is called, so the sink is not handed bytes beyond maxBytes,
        // whatever length the server declared.
        if (total > maxBytes) {
            error = L"the file is larger than expected";
            return false;
        }
        if (!sink(buffer.data(), read)) {
            error = L"cannot save the file";
            return false;
        }
        if (progress) progress(total, length);
    }
}

bool DownloadText(const std::wstring& url, int64_t maxBytes, std::string& text, std::wstring& error) {
    // After a failure the text may hold the part that had arrived, so callers must go by the
    // return value.
    text.clear();
    return HttpsDownload(
        url, maxBytes,
        [&text](const BYTE* bytes, DWORD count) {
            text.append(reinterpret_cast<const char*>(bytes), count);
            return true;
        },
        nullptr, error);
}

void EnsureUpdateRule(HANDLE wakeEvent) {
    UpdateRuleRequested = true;
    // A rule that is already in place costs no wait; the request above still has to be made so
    // that the rule is kept.
    if (UpdateRuleReady) return;
    UpdateStatusChanged = true;
    if (wakeEvent) SetEvent(wakeEvent);
    // Polls for up to 50 * 100 ms = 5 s and ends early when the rule is ready or the service
    // stops. No result is returned: the caller tries its download either way.
    for (int i = 0; i < 50 && !UpdateRuleReady && !UpdateStopping; ++i) Sleep(100);
    Sleep(300);
}

void CleanUpdateFolder() {
    const std::wstring folder = UpdateFolder();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // Skips "." and ".." as well as real subfolders, which are left alone.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // The helper has the installer write its log here, so the log must outlast the cleaning.
        if (EqualsNoCase(found.cFileName, L"install.log")) continue;
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

void UpdateCheckThread(bool manual, HANDLE wakeEvent) {
    SetUpdateState(L"checking", L"");
    EnsureUpdateRule(wakeEvent);
    const std::wstring channel = ReadUpdateChannel();
    const std::wstring address =
        UpdateBaseUrl() + (channel == L"test" ? L"update/test/latest.json" : L"update/latest.json");

    std::string manifestText;
    std::string signature;
    UpdateManifest manifest;
    std::wstring error;
    bool ok = HttpsDownload(
        address, kUpdateManifestMaxBytes,
        [&manifestText](const BYTE* bytes, DWORD count) {
            manifestText.append(reinterpret_cast<const char*>(bytes), count);
            return true;
        },
        nullptr, error);
    // Each step runs only if the ones before it succeeded, so error keeps the reason of the first
    // failure.
    ok = ok && DownloadText(address + L".sig", kUpdateSignatureMaxBytes, signature, error);
    // The signature covers the downloaded bytes as they came, and nothing in the manifest is
    // interpreted until it has been verified.
    ok = ok && VerifyManifestSignature(manifestText, signature, &error);
    ok = ok && ParseUpdateManifest(manifestText, channel, manifest, &error);

    // The rule is given back after success and failure alike, before the result is worked out.
    UpdateRuleRequested = false;
    UpdateStatusChanged = true;
    if (wakeEvent) SetEvent(wakeEvent);

    if (ok) {
        const uint64_t now = NowFileTime();
        SetUpdateQword(L"LastCheck", now);
        // An equal or lower build also sets available to false, which withdraws an offer made by
        // an earlier check.
        const bool newer = manifest.build > RunningBuild();
        {
            // The flag and the manifest change under one lock, so StartUpdateInstall cannot pair a
            // new flag with an old manifest.
            std::lock_guard<std::mutex> lock(UpdateStateLock());
            LastCheckTime = static_cast<int64_t>(now);
            UpdateData().available = newer;
            UpdateData().latest = manifest;
        }
        ServiceLog(L"Update check (%s, %s): latest %s build %d - %s", channel.c_str(), manual ? L"manual" : L"daily",
                   manifest.version.c_str(), static_cast<int>(manifest.build),
                   newer ? L"available" : L"this version is up to date");
        ActivityLogLine(newer ? L"update available: Brackmoor " + manifest.version +
                                    Format(L" (build %d)", static_cast<int>(manifest.build))
                              : std::wstring(L"update check: up to date"));
        if (newer) CleanUpdateFolder();
        SetUpdateState(newer ? L"available" : L"idle", L"");
    } else {
        ServiceLog(L"Update check failed (%s): %s", channel.c_str(), error.c_str());
        ActivityLogLine(L"update check failed: " + error);
        // available and latest stay as they were: an update found earlier can still be installed
        // after a failed check.
        SetUpdateState(L"error", error);
    }
    if (wakeEvent) SetEvent(wakeEvent);
    // Must stay last: the next claimant's StartUpdateWorker joins this thread, which by now has
    // only to return.
    UpdateBusy = false;
}

void StartUpdateWorker(std::function<void()> body) {
    std::thread& worker = Worker();
    // A finished thread stays joinable until it is joined, and assigning over a joinable
    // std::thread terminates the program.
    if (worker.joinable()) worker.join();
    worker = std::thread(std::move(body));
}

void StopUpdateWorker() {
    // Must precede the join, which would otherwise wait for a running download to finish by
    // itself.
    SetUpdateStopping(true);
    std::thread& worker = Worker();
    if (worker.joinable()) worker.join();
}
