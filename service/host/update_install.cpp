// Installing an update: the worker that downloads and checks the installer
// and starts the helper copy, the helper mode that runs the installer and
// starts the service again, and the evaluation of the result by the service
// that starts next.
#include <cwctype>

#include "platform/win.h"
#include "service/engine/activity.h"
#include "service/engine/fileid.h"
#include "service/engine/logs.h"
#include "service/host/modules.h"
#include "service/host/state.h"
#include "service/host/update.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/update_notice.h"

// Carries an installation across three processes: the running service, a helper copy of its
// program, and the service that starts afterwards. They hand over through registry values:
// InstallThread writes the Pending values and starts the helper, ApplyUpdateHelper runs the
// installer, records HelperExit and starts the service, and FinishPendingUpdate turns both into
// the LastInstall values. PendingBuild marks that an installation is open; without it the other
// Pending values mean nothing. Success is judged by the build that is running afterwards, not by
// the installer's exit code. Within the first process, UpdateBusy is held from StartUpdateInstall
// until the worker ends.
std::atomic<DWORD> InstallerWaitMs{1800000};
std::atomic<DWORD> ServiceRestartPauseMs{2000};

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;
// These three codes go into HelperExit in place of an installer's exit code. This one means that
// the installer failed the helper's own checks and was not run.
constexpr DWORD kHelperRefused = 9001;
constexpr DWORD kHelperCannotStart = 9002;
// The installer was started, but its exit code is unknown, because it outlasted the wait or the
// code could not be read.
constexpr DWORD kHelperNoExitCode = 9003;
constexpr int kServiceStartTries = 30;

uint64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Gives two lowercase digits for each byte, so 0x0a becomes "0a"; the result is compared as text
// with the manifest's hash and with the one from GetFileIdentity.
std::wstring Hex(const UCHAR* bytes, size_t size) {
    std::wstring out;
    for (size_t i = 0; i < size; ++i) out += Format(L"%02x", static_cast<unsigned>(bytes[i]));
    return out;
}

bool SessionIsActive(DWORD session) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // If the sessions cannot be listed, the session counts as inactive; the only loss is that the
    // window is not reopened.
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return false;
    bool active = false;
    for (DWORD i = 0; i < count; ++i)
        if (sessions[i].SessionId == session && sessions[i].State == WTSActive) active = true;
    WTSFreeMemory(sessions);
    return active;
}

// The download of the installer: the open .part file and the running hash.
struct InstallDownload {
    HANDLE file = INVALID_HANDLE_VALUE;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The divisor of the percentage, kept at 1 or more so that the division cannot be by zero.
    int64_t size = 1;
};

// The failing exits of InstallThread end here, after they have removed what they want removed. The
// update stays available, so the installation can be asked for again; the claim is released last,
// once the error is published.
void ReportInstallFailure(const UpdateManifest& manifest, HANDLE wakeEvent, const std::wstring& reason) {
    ServiceLog(L"Update to %s build %d NOT installed: %s", manifest.version.c_str(), static_cast<int>(manifest.build),
               reason.c_str());
    ActivityLogLine(L"update NOT installed: " + reason);
    SetUpdateState(L"error", reason);
    if (wakeEvent) SetEvent(wakeEvent);
    UpdateBusy = false;
}

std::wstring FullPath(const std::wstring& path) {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // A result as large as the buffer or larger is the size that was needed, not a path. The empty
    // string makes PathInsideFolder answer false.
    if (n == 0 || n >= buffer.size()) return std::wstring();
    return FinalPath(std::wstring(buffer.data(), n));
}

}  // namespace

namespace {
std::mutex& HelperSourceLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::wstring& HelperSourceOverride() {
    static std::wstring* path = new std::wstring;
    return *path;
}
}  // namespace

std::wstring UpdateHelperSource() {
    std::lock_guard<std::mutex> lock(HelperSourceLock());
    // An empty override means the running program. The path is returned as a copy made under the
    // lock.
    return HelperSourceOverride().empty() ? ProgramPath() : HelperSourceOverride();
}

void SetUpdateHelperSourceForTesting(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(HelperSourceLock());
    HelperSourceOverride() = path;
}

bool PathInsideFolder(const std::wstring& path, const std::wstring& folder) {
    const std::wstring full = FullPath(path);
    const std::wstring base = FullPath(folder);
    // Two dots anywhere are refused, even inside a file name such as "a..b.exe".
    if (full.empty() || base.empty() || full.find(L"..") != std::wstring::npos) return false;
    const std::wstring prefix = ToLower(base) + L"\\";
    const std::wstring lower = ToLower(full);
    // The path must be longer than the prefix, so the folder itself does not count as inside.
    return lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0;
}

// The result is put unquoted into command lines, so only letters and digits survive, and no space,
// quote or extra switch can get through. "sk-SK" becomes "sksk"; an empty result or one longer
// than 8 units becomes "en".
std::wstring SanitizeLanguage(const std::wstring& language) {
    std::wstring out;
    for (wchar_t c : language)
        if (std::iswalnum(static_cast<wint_t>(c))) out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return Utf16Length(out) >= 1 && Utf16Length(out) <= 8 ? out : std::wstring(L"en");
}

bool FileVersionMatches(const std::wstring& path, const std::wstring& version, int64_t build) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return false;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // info points into data, so the buffer must live as long as the fields are read.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const std::wstring text = Format(L"%u.%u.%u", static_cast<unsigned>(HIWORD(info->dwFileVersionMS)),
                                     static_cast<unsigned>(LOWORD(info->dwFileVersionMS)),
                                     static_cast<unsigned>(HIWORD(info->dwFileVersionLS)));
    return text == version && static_cast<int64_t>(LOWORD(info->dwFileVersionLS)) == build;
}

bool StartUpdateInstall(DWORD session, const std::wstring& language, HANDLE wakeEvent, std::wstring& error) {
    bool expected = false;
    // Claims the worker slot in one atomic step, so of two simultaneous requests only one goes on.
    // The refusal below has to give the claim back; after a start, the worker does so.
    if (!UpdateBusy.compare_exchange_strong(expected, true)) {
        error = L"an update check or download is already running";
        return false;
    }
    UpdateManifest manifest;
    // Only a refusal writes the caller's text: what it held before says
    // nothing about this request.
    std::wstring refusal;
    {
        // The manifest is copied under the lock, and the installation works on that copy whatever
        // a later check publishes. The lock must be released before the worker starts, as the
        // worker takes it too.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        const UpdateStateData& data = UpdateData();
        // InstallThread gives up its claim once the helper runs, so from then on it is this state,
        // not UpdateBusy, that refuses a second installation.
        if (data.state == L"installing")
            refusal = L"the update is already being installed";
        else if (!data.available)
            refusal = L"no update is available";
        else
            manifest = data.latest;
    }
    if (!refusal.empty()) {
        error = refusal;
        UpdateBusy = false;
        return false;
    }
    // The session comes from the client: the window is reopened only in a
    // session that is active now.
    if (session != kNoSession && !SessionIsActive(session)) {
        ServiceLog(L"Update: session %u is not an active session - the window will not be reopened", session);
        session = kNoSession;
    }
    // Captured by value because the worker outlives this call. A return of true means only that it
    // started; later failures show in the update state.
    StartUpdateWorker([manifest, session, language, wakeEvent] { InstallThread(manifest, session, language, wakeEvent); });
    return true;
}

// Moves through the states "downloading", "verifying" and "installing". The file has to pass the
// size, hash, signer and version tests before the helper is prepared, and the Pending values must
// be written before the helper starts.
void InstallThread(UpdateManifest manifest, DWORD session, std::wstring language, HANDLE wakeEvent) {
    const std::wstring folder = UpdateFolder();
    CreateDirectoryW(folder.c_str(), nullptr);
    // Removes earlier installers, part files and helper copies before new ones are made.
    CleanUpdateFolder();

    const size_t slash = manifest.url.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? manifest.url : manifest.url.substr(slash + 1);
    const std::wstring installer = folder + L"\\" + name;
    const std::wstring part = installer + L".part";

    // A downgrade or a replayed older manifest is refused before anything
    // is downloaded.
    if (manifest.build <= RunningBuild())
        return ReportInstallFailure(manifest, wakeEvent, L"an older or the same version is never installed");

    SetUpdateState(L"downloading", L"");
    EnsureUpdateRule(wakeEvent);

    InstallDownload download;
    download.size = manifest.size > 0 ? manifest.size : 1;
    // Share mode 0 keeps other openers away from the file while it is being written.
    download.file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    BCRYPT_ALG_HANDLE sha = nullptr;
    if (BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != STATUS_SUCCESS) sha = nullptr;
    if (sha && BCryptCreateHash(sha, &download.hash, nullptr, 0, nullptr, 0, 0) != STATUS_SUCCESS)
        download.hash = nullptr;

    bool downloaded = false;
    std::wstring downloadError;
    if (download.file != INVALID_HANDLE_VALUE && download.hash) {
        auto sink = [&download](const BYTE* bytes, DWORD count) {
            DWORD written = 0;
            // A short write counts as a failure; otherwise the hash would cover bytes that are not
            // in the file.
            if (!WriteFile(download.file, bytes, count, &written, nullptr) || written != count) return false;
            return BCryptHashData(download.hash, const_cast<PUCHAR>(bytes), count, 0) == STATUS_SUCCESS;
        };
        auto progress = [&download](int64_t done, int64_t) {
            // Cannot pass 100, because HttpsDownload stops above manifest.size before it reports:
            // 1250000 of 5000000 bytes gives 25.
            const int percent = static_cast<int>(done * 100 / download.size);
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(UpdateStateLock());
                // Chunks arrive far more often than the percentage changes, so the status is
                // marked as changed only for a new value.
                if (UpdateData().progress != percent) {
                    UpdateData().progress = percent;
                    changed = true;
                }
            }
            if (changed) UpdateStatusChanged = true;
        };
        downloaded = HttpsDownload(manifest.url, manifest.size, sink, progress, downloadError);
    }

    UpdateRuleRequested = false;
    UpdateStatusChanged = true;
    if (wakeEvent) SetEvent(wakeEvent);
    UCHAR digest[32] = {};
    bool hashed = false;
    if (download.hash) {
        // The digest must be taken before the hash object is destroyed; hashed stays false when
        // either step before it failed.
        hashed = BCryptFinishHash(download.hash, digest, sizeof digest, 0) == STATUS_SUCCESS;
        BCryptDestroyHash(download.hash);
    }
    if (sha) BCryptCloseAlgorithmProvider(sha, 0);
    LARGE_INTEGER fileSize{};
    if (download.file != INVALID_HANDLE_VALUE) {
        // -1 matches no real file length, so an unreadable size fails the comparison below.
        if (!GetFileSizeEx(download.file, &fileSize)) fileSize.QuadPart = -1;
        // The handle shares nothing, so the file can be neither deleted nor renamed until it is
        // closed.
        CloseHandle(download.file);
    }

    if (!downloaded) {
        DeleteFileW(part.c_str());
        return ReportInstallFailure(manifest, wakeEvent,
                                    download.file == INVALID_HANDLE_VALUE || !download.hash
                                        ? L"cannot create " + part
                                        : L"download failed: " + downloadError);
    }

    SetUpdateState(L"verifying", L"");
    const std::wstring hash = hashed ? Hex(digest, sizeof digest) : std::wstring();
    // The hash was computed from the received chunks, and the size was read from the file on disk;
    // both must agree with the signed manifest.
    if (fileSize.QuadPart != manifest.size || hash != manifest.sha256) {
        DeleteFileW(part.c_str());
        return ReportInstallFailure(manifest, wakeEvent,
                                    L"the downloaded file does not match the signed list of versions (SHA-256)");
    }
    // The file gets its final name only after the hash matched, so an incomplete download is never
    // found under the installer's name.
    if (!MoveFileExW(part.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING))
        return ReportInstallFailure(manifest, wakeEvent, L"cannot rename the download: " + ErrorText(GetLastError()));

    const FileIdentity identity = GetFileIdentity(installer);
    // A valid signature is not enough: the signer's name must be the expected publisher's,
    // compared exactly.
    if (!identity.is_signed || identity.signer != kMakerPublisherName) {
        DeleteFileW(installer.c_str());
        return ReportInstallFailure(
            manifest, wakeEvent,
            identity.is_signed
                ? L"the installer is signed by " + identity.signer + L", not by " + kMakerPublisherName
                : std::wstring(L"the installer has no valid digital signature of ") + kMakerPublisherName);
    }
    // This hash belongs to the renamed file, the other to the bytes as they arrived. Comparing
    // them catches a change made after the download's handle was closed.
    if (identity.sha256 != hash) {
        DeleteFileW(installer.c_str());
        return ReportInstallFailure(manifest, wakeEvent, L"the installer changed while it was being checked");
    }
    // Ties the file to the version that was offered: a properly signed installer of another build
    // is refused.
    if (!FileVersionMatches(installer, manifest.version, manifest.build)) {
        DeleteFileW(installer.c_str());
        return ReportInstallFailure(manifest, wakeEvent,
                                    L"the installer is not version " + manifest.version +
                                        Format(L" (build %d)", static_cast<int>(manifest.build)));
    }
    if (manifest.build <= RunningBuild()) {
        DeleteFileW(installer.c_str());
        return ReportInstallFailure(manifest, wakeEvent, L"an older or the same version is never installed");
    }

    const std::wstring helper = folder + L"\\BrackmoorSvc-update.exe";
    // Windows does not let the file of a running program be overwritten, so the helper runs from a
    // copy and leaves the service's own program free to be replaced.
    if (!CopyFileW(UpdateHelperSource().c_str(), helper.c_str(), FALSE))
        return ReportInstallFailure(manifest, wakeEvent,
                                    L"cannot prepare the installation: " + ErrorText(GetLastError()));

    // Recorded before the helper starts, because this service may be stopped at any moment after
    // that and the next one relies on these values.
    SetUpdateDword(L"PendingBuild", static_cast<DWORD>(manifest.build));
    SetUpdateString(L"PendingVersion", manifest.version);
    SetUpdateQword(L"PendingTime", NowFileTime());
    SetUpdateDword(L"PendingSession", session);
    SetUpdateString(L"PendingLanguage", PlausibleLanguageCode(language) ? language : std::wstring());
    // A code left from an earlier run would be taken by FinishPendingUpdate as the result of this
    // installation.
    DeleteUpdateValue(L"HelperExit");

    std::wstring commandLine =
        L"\"" + helper + L"\" --apply-update \"" + installer + L"\" " + SanitizeLanguage(language);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The helper has to outlive this service, so it is started outside any job the service belongs
    // to. The command line is passed as a writable buffer, as CreateProcessW may change it.
    BOOL started = CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup,
                                  &process);
    DWORD startError = started ? 0 : GetLastError();
    // A job that forbids breaking away makes the first call fail with access denied; the second
    // try accepts staying in the job.
    if (!started && startError == ERROR_ACCESS_DENIED) {
        started = CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, folder.c_str(), &startup, &process);
        startError = started ? 0 : GetLastError();
    }
    if (!started) {
        // Removing the marker is enough: FinishPendingUpdate does nothing without it, and the next
        // installation overwrites the other values.
        DeleteUpdateValue(L"PendingBuild");
        return ReportInstallFailure(manifest, wakeEvent, L"cannot start the installation: " + ErrorText(startError));
    }
    // Closing the handles does not end the helper; this process does not wait for it.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);

    ServiceLog(L"Installing update %s build %d (verified: SHA-256 %s, signed by %s)", manifest.version.c_str(),
               static_cast<int>(manifest.build), hash.c_str(), identity.signer.c_str());
    ActivityLogLine(L"installing update: Brackmoor " + manifest.version +
                    Format(L" (build %d), verified", static_cast<int>(manifest.build)));
    // The state remains after the worker has ended. If this process lives on and the installation
    // fails, FinishPendingUpdate replaces it with an error.
    SetUpdateState(L"installing", L"");
    if (wakeEvent) SetEvent(wakeEvent);
    UpdateBusy = false;
}

bool StartOwnService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_START);
    bool ok = false;
    if (service) {
        // A service that is already running counts as started. The error code has to be read
        // before CloseServiceHandle can change it.
        ok = StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ok;
}

// Runs in the helper process. It tests the installer again because the path arrives on a command
// line and the file may have changed since InstallThread looked at it.
int ApplyUpdateHelper(const std::wstring& installer, const std::wstring& language) {
    const std::wstring folder = UpdateFolder();
    const FileIdentity identity = GetFileIdentity(installer);
    // The folder test works on the final, normalised path, so neither ".."
    // nor a link leads out of the update folder.
    if (!PathInsideFolder(installer, folder) || !identity.is_signed || identity.signer != kMakerPublisherName) {
        // Even a refusal leaves a code and starts the service, so that FinishPendingUpdate can
        // report the failure.
        SetUpdateDword(L"HelperExit", kHelperRefused);
        StartOwnService();
        return static_cast<int>(kHelperRefused);
    }

    std::wstring commandLine = L"\"" + installer +
                               L"\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL /LANG=" +
                               SanitizeLanguage(language) + L" /LOG=\"" + folder + L"\\install.log\"";
    // This value stands if CreateProcessW fails; the branches below replace it once the installer
    // has started.
    DWORD code = kHelperCannotStart;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(installer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       folder.c_str(), &startup, &process)) {
        if (process.hThread) CloseHandle(process.hThread);
        // Waits 1800000 ms, half an hour, unless a test shortened it. On a timeout the installer
        // is not ended, only its code is given up.
        if (WaitForSingleObject(process.hProcess, InstallerWaitMs.load()) == WAIT_OBJECT_0) {
            DWORD exitCode = 0;
            code = GetExitCodeProcess(process.hProcess, &exitCode) ? exitCode : kHelperNoExitCode;
        } else {
            code = kHelperNoExitCode;
        }
        CloseHandle(process.hProcess);
    }
    // Must be written before the service is started, since the service looks for it when it
    // starts.
    SetUpdateDword(L"HelperExit", code);
    // The first success ends the loop. With the default pause of 2000 ms, 30 tries keep going for
    // about a minute.
    for (int i = 0; i < kServiceStartTries; ++i) {
        if (StartOwnService()) break;
        Sleep(ServiceRestartPauseMs.load());
    }
    return static_cast<int>(code);
}

void ReadLastInstallResult() {
    // LastInstallResult decides whether there is a result at all; without it lastInstall stays as
    // it is.
    const std::wstring result = ReadUpdateString(L"LastInstallResult");
    if (result.empty()) return;
    uint64_t time = 0;
    if (!ReadUpdateQword(L"LastInstallTime", time)) time = 0;
    Json object = Json::MakeObject();
    object["version"] = Json(ReadUpdateString(L"LastInstallVersion"));
    object["result"] = Json(result);
    object["detail"] = Json(ReadUpdateString(L"LastInstallDetail"));
    object["time"] = Json(static_cast<int64_t>(time));
    // The lock is taken only now, so the registry is not read while other threads wait for the
    // state.
    std::lock_guard<std::mutex> lock(UpdateStateLock());
    UpdateData().lastInstall = std::move(object);
}

void FinishPendingUpdate(bool atStart) {
    DWORD pendingBuild = 0;
    if (!ReadUpdateDword(L"PendingBuild", pendingBuild)) return;
    DWORD helperExit = 0xFFFFFFFF;
    const bool haveExit = ReadUpdateDword(L"HelperExit", helperExit);
    // Without an exit code a running service assumes that the helper is still at work and looks
    // again later. At a start the missing code is accepted, and the build number decides.
    if (!haveExit && !atStart) return;
    DWORD session = kNoSession;
    if (!ReadUpdateDword(L"PendingSession", session)) session = kNoSession;
    const std::wstring version = ReadUpdateString(L"PendingVersion");
    const std::wstring language = ReadUpdateString(L"PendingLanguage");

    // With build 137 pending, a running 137 is a success whatever HelperExit says. A running 136
    // is a failure, explained by the exit code if there is one.
    const bool ok = static_cast<int64_t>(pendingBuild) == RunningBuild();
    std::wstring detail;
    if (!ok)
        detail = haveExit ? Format(L"the installer ended with code %u", static_cast<unsigned>(helperExit))
                          : std::wstring(L"the installation did not finish");

    // The result is stored before the Pending values are deleted. Should the process end in
    // between, the marker is still there and the next start evaluates it again.
    SetUpdateString(L"LastInstallVersion", version);
    SetUpdateString(L"LastInstallResult", ok ? L"ok" : L"failed");
    SetUpdateString(L"LastInstallDetail", detail);
    SetUpdateQword(L"LastInstallTime", NowFileTime());
    for (const wchar_t* name :
         {L"PendingBuild", L"PendingVersion", L"PendingTime", L"PendingSession", L"PendingLanguage", L"HelperExit"})
        DeleteUpdateValue(name);

    if (ok) {
        ServiceLog(L"Update to %s installed", version.c_str());
        ActivityLogLine(L"update installed: Brackmoor " + version);
    } else {
        ServiceLog(L"Update to %s FAILED: %s", version.c_str(), detail.c_str());
        ActivityLogLine(L"update FAILED: " + detail);
    }
    // Copies the values just written from the registry into the update state, so the status shows
    // them without a restart.
    ReadLastInstallResult();
    if (!ok) SetUpdateState(L"error", L"the update to " + version + L" was not installed: " + detail);
    if (session != kNoSession) {
        if (atStart) {
            {
                // The language is stored before the session number: whoever sees the session must
                // find its language already in place.
                std::lock_guard<std::mutex> lock(UpdateStateLock());
                PendingReopenLanguage = language;
            }
            PendingReopenSession = session;
        } else {
            // The service is already running here, so the window is opened at once instead of
            // being left for the next tick.
            ReopenUiAfterUpdate(session, language);
        }
    }
}

void ReopenUiAfterUpdate(DWORD session, const std::wstring& language) {
    HANDLE token = nullptr;
    // Fails when nobody is logged on to the session; there is then no one to open a window for.
    if (!WTSQueryUserToken(session, &token)) return;
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    // A limited token is the filtered half of an administrator's logon under UAC, and its linked
    // token is the elevated half that the window needs.
    if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) &&
        type == TokenElevationTypeLimited) {
        TOKEN_LINKED_TOKEN linked{};
        if (GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size) && linked.LinkedToken) {
            // The filtered token is closed before it is replaced, so one CloseHandle at the end
            // covers both cases.
            CloseHandle(token);
            token = linked.LinkedToken;
        }
    }
    LPVOID environment = nullptr;
    // A missing environment block is no reason to give up: with a null pointer the new process
    // inherits the service's environment.
    if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
    const std::wstring program = ProgramDir() + L"\\Brackmoor.exe";
    std::wstring commandLine = L"\"" + program + L"\" --updated";
    // The desktop is named because a service runs on another window station, where the user would
    // not see the window. The text is writable since lpDesktop is not const.
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    const std::wstring directory = ProgramDir();
    // CREATE_UNICODE_ENVIRONMENT has to go with the block from CreateEnvironmentBlock, which is in
    // wide characters.
    if (CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, environment, directory.c_str(), &startup, &process)) {
        ServiceLog(L"Reopened the Brackmoor window in session %u after the update", session);
        if (process.hThread) CloseHandle(process.hThread);
        if (process.hProcess) CloseHandle(process.hProcess);
    } else if (const DWORD error = GetLastError(); error == ERROR_ELEVATION_REQUIRED) {
        // A standard user's session has no administrator's token, and the
        // window starts only with one: the user is told how to open it.
        std::wstring title = kUpdateNoticeTitle;
        std::wstring text = UpdateNoticeText(language);
        DWORD response = 0;
        // The lengths are in bytes, not characters. The last argument makes the call return at
        // once, so the service does not wait for the user to close the message.
        if (WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, session, title.data(),
                            static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.data(),
                            static_cast<DWORD>(text.size() * sizeof(wchar_t)), MB_ICONINFORMATION, 0, &response,
                            FALSE))
            ServiceLog(L"The Brackmoor window needs an administrator: session %u was told the update finished",
                       session);
        else
            ServiceLog(L"Cannot tell session %u that the update finished: %s", session,
                       ErrorText(GetLastError()).c_str());
    } else {
        ServiceLog(L"Cannot reopen the Brackmoor window after the update: %s", ErrorText(error).c_str());
    }
    // Reached by each branch after the start attempt. The block stays allocated until then because
    // CreateProcessAsUserW reads it.
    if (environment) DestroyEnvironmentBlock(environment);
    CloseHandle(token);
}
