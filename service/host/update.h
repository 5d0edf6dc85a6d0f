// The service's self-update: the signed manifest, the check and download
// workers, the installation through a helper copy of the service program,
// the schedule, the download rule and the update object of the status.
//
// Where the service calls in (InstallUpdates assigns the seams and the
// engine's AddUpdateRule hook):
//   start     bookkeeping (core.cpp), FinishPendingUpdate(true),
//             ReadLastInstallResult, CleanUpdateFolder
//   each pass UpdateTick(config, false)
//   "check_update"   UpdateTick(config, true)
//   "install_update" StartUpdateInstall
//   stop      StopUpdateWorker
//   --apply-update <installer> <language>   ApplyUpdateHelper
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "shared/json.h"

// ---- the manifest and its signature -----------------------------------------

struct UpdateManifest {
    std::wstring channel;
    std::wstring version;
    int64_t build = 0;
    std::wstring date;
    std::wstring url;
    int64_t size = 0;
    std::wstring sha256;
    std::wstring notes_sk;
    std::wstring notes_en;
};

constexpr size_t kUpdateManifestMaxBytes = 0x10000;
constexpr size_t kUpdateSignatureMaxBytes = 1024;
constexpr int64_t kUpdateMaxBuild = 1000000;
constexpr int64_t kUpdateMaxInstallerSize = 0xC800000;
constexpr size_t kUpdateNotesMaxUnits = 1000;

struct UpdateSigningKey {
    std::string id;              // ASCII, compared byte for byte
    unsigned char point[64]{};   // P-256 public point, X then Y, big-endian
};

// The build settings, or what a test put in their place.
std::wstring UpdateBaseUrl();
const std::vector<UpdateSigningKey>& UpdateSigningKeys();
void SetUpdateSettingsForTesting(const std::wstring& baseUrl, const std::vector<UpdateSigningKey>& keys);

// Checks a manifest whose signature was verified; false with the reason,
// leaving `manifest` untouched.
bool ParseUpdateManifest(const std::string& text, const std::wstring& channel, UpdateManifest& manifest,
                         std::wstring* error = nullptr);
// Checks the signature file's text ("ES256 <key id> <base64 r||s>") over
// the manifest's exact bytes.
bool VerifyManifestSignature(const std::string& manifest, const std::string& signature,
                             std::wstring* error = nullptr);

// ---- the update state -------------------------------------------------------

std::mutex& UpdateStateLock();
// The fields below are guarded by UpdateStateLock.
struct UpdateStateData {
    std::wstring state = L"idle";
    std::wstring error;
    int progress = 0;
    UpdateManifest latest;
    bool available = false;
    Json lastInstall;  // null until a result was recorded
};
UpdateStateData& UpdateData();

// LastCheckTime, UpdateStatusChanged, UpdateRuleRequested and
// UpdateRuleActive live in host.h beside the start bookkeeping.
extern std::atomic<bool> UpdateBusy;
extern std::atomic<bool> UpdateStopping;
extern std::atomic<bool> UpdateRuleReady;
// UpdateStopping with the event that ends a download in progress at once.
void SetUpdateStopping(bool stopping);
HANDLE UpdateCancelEvent();
// The session in which to reopen the user interface at the next tick;
// 0xFFFFFFFF when none.
extern std::atomic<DWORD> PendingReopenSession;
// The language of the window that asked for the installation, for the notice
// shown instead when the window cannot reopen; under UpdateStateLock().
extern std::wstring PendingReopenLanguage;
// The check delay's schedule values beside ServiceStartTick/FirstCheckDelay.
extern std::atomic<uint64_t> LastAttemptTick;
extern std::atomic<bool> FolderCleanedOnce;

// The folder of downloads, the helper copy and install.log.
std::wstring UpdateFolder();
// "stable", or "test" when HKLM\SOFTWARE\Brackmoor UpdateChannel says so;
// a missing, mistyped or overlong value is the stable channel.
std::wstring ReadUpdateChannel();
// Values under HKLM\SOFTWARE\Brackmoor\Update; failures are ignored.
void SetUpdateString(const wchar_t* name, const std::wstring& text);
void SetUpdateDword(const wchar_t* name, DWORD value);
void SetUpdateQword(const wchar_t* name, uint64_t value);
void DeleteUpdateValue(const wchar_t* name);
bool ReadUpdateDword(const wchar_t* name, DWORD& value);
bool ReadUpdateQword(const wchar_t* name, uint64_t& value);
// Empty when missing, of another type or longer than 511 characters.
std::wstring ReadUpdateString(const wchar_t* name);

void SetUpdateState(const std::wstring& state, const std::wstring& error);
std::wstring WinHttpErrorText(DWORD code);

// ---- downloads --------------------------------------------------------------

using DownloadSink = std::function<bool(const BYTE* bytes, DWORD count)>;
using DownloadProgress = std::function<void(int64_t done, int64_t total)>;
// One HTTPS GET, redirects refused; every chunk goes to the sink in order.
bool HttpsDownload(const std::wstring& url, int64_t maxBytes, const DownloadSink& sink,
                   const DownloadProgress& progress, std::wstring& error);
bool DownloadText(const std::wstring& url, int64_t maxBytes, std::string& text, std::wstring& error);
// Asks for the download rule and waits (at most about 5.3 s) until update
// traffic can pass.
void EnsureUpdateRule(HANDLE wakeEvent);
// Deletes every file of the update folder but install.log.
void CleanUpdateFolder();
void UpdateCheckThread(bool manual, HANDLE wakeEvent);
// The one worker slot: joins the previous worker and starts `body` (the
// caller holds the UpdateBusy claim).
void StartUpdateWorker(std::function<void()> body);
// Stop sequence: cancels the download in progress and joins the worker.
void StopUpdateWorker();
// The running program's build number.
int64_t RunningBuild();

// ---- installation -----------------------------------------------------------

bool StartUpdateInstall(DWORD session, const std::wstring& language, HANDLE wakeEvent, std::wstring& error);
void InstallThread(UpdateManifest manifest, DWORD session, std::wstring language, HANDLE wakeEvent);
bool FileVersionMatches(const std::wstring& path, const std::wstring& version, int64_t build);
std::wstring SanitizeLanguage(const std::wstring& language);
int ApplyUpdateHelper(const std::wstring& installer, const std::wstring& language);
bool StartOwnService();
void FinishPendingUpdate(bool atStart);
void ReadLastInstallResult();
void ReopenUiAfterUpdate(DWORD session, const std::wstring& language);
// Whether `path`, made final and free of "..", lies inside `folder`.
bool PathInsideFolder(const std::wstring& path, const std::wstring& folder);

// The program copied as the helper: the running program, unless a test
// (whose own program is no service program) names another.
std::wstring UpdateHelperSource();
void SetUpdateHelperSourceForTesting(const std::wstring& path);

// How long the helper waits for the installer, and for the service between
// starts; tests shorten them.
extern std::atomic<DWORD> InstallerWaitMs;
extern std::atomic<DWORD> ServiceRestartPauseMs;

// ---- schedule, rule and status ----------------------------------------------

void UpdateTick(const Config& config, bool manual);
void AddUpdateRule(const Config& config, std::vector<Rule>& rules);
Json UpdateStatusToJson(const Config& config);

// Assigns the host's update seams and the engine's AddUpdateRule hook.
void InstallUpdates();
// For tests: a fresh update state once no worker runs.
void ResetUpdatesForTesting();
