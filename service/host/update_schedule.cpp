// When update checks run, the rule that lets update downloads through, the
// update object of the status reply, and the wiring into the service.
#include <vector>

#include "platform/win.h"
#include "service/engine/hooks.h"
#include "service/host/seams.h"
#include "service/host/state.h"
#include "service/host/update.h"
#include "shared/paths.h"

namespace {

constexpr uint64_t kFolderCleanDelayMs = 180000;
// Counted from the last attempt of either kind, whatever its outcome, so a manual check also holds
// back the next automatic one.
constexpr uint64_t kAttemptSpacingMs = 3600000;
constexpr int64_t kCheckAge = 864000000000;  // a day in FILETIME units

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Looks at the state text, which is separate from the UpdateBusy flag that UpdateTick sets before
// it starts a worker.
bool Busy(const std::wstring& state) {
    return state == L"installing" || state == L"downloading" || state == L"verifying";
}

}  // namespace

// Serves a pending reopen request, finishes an install, cleans the folder once and only then
// decides about a check. A manual call skips the auto-check setting and the three time limits, but
// not the test for a running install or worker.
void UpdateTick(const Config& config, bool manual) {
    if (UpdateStopping) return;
    // Taking the request and clearing it is one atomic step, so a session is reopened once.
    // 0xFFFFFFFF stands for no request.
    const DWORD reopen = PendingReopenSession.exchange(0xFFFFFFFF);
    if (reopen != 0xFFFFFFFF) {
        std::wstring language;
        {
            std::lock_guard<std::mutex> lock(UpdateStateLock());
            // Swapping empties the shared text under the lock; the reopening itself runs after the
            // lock is released.
            language.swap(PendingReopenLanguage);
        }
        ReopenUiAfterUpdate(reopen, language);
    }
    if (!UpdateBusy) {
        bool installing = false;
        {
            std::lock_guard<std::mutex> lock(UpdateStateLock());
            // The state is copied out in its own scope, so the lock is no longer held when
            // FinishPendingUpdate runs.
            installing = UpdateData().state == L"installing";
        }
        if (installing) FinishPendingUpdate(false);
    }
    if (UpdateBusy) return;

    const uint64_t now = GetTickCount64();
    if (!FolderCleanedOnce && now - ServiceStartTick.load() > kFolderCleanDelayMs) {
        FolderCleanedOnce = true;
        // Held across both the test and the cleaning, so the state cannot change in between
        // through code that takes this lock.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        if (!Busy(UpdateData().state)) CleanUpdateFolder();
    }

    if (manual) {
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        if (UpdateData().state == L"installing") return;
    } else {
        if (!config.updates_auto_check) return;
        if (now - ServiceStartTick.load() < FirstCheckDelay.load()) return;
        const uint64_t last = LastAttemptTick.load();
        // Zero means no attempt yet. This limit uses the tick count, which setting the system
        // clock does not affect, while the daily limit below uses wall time.
        if (last != 0 && now - last < kAttemptSpacingMs) return;
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        if (Busy(UpdateData().state)) return;
        const int64_t lastCheck = LastCheckTime.load();
        // A last check 23 hours ago ends the tick here, one 25 hours ago lets it go on; zero means
        // no check is recorded.
        if (lastCheck != 0 && NowFileTime() - lastCheck < kCheckAge) return;
    }

    LastAttemptTick = now;
    bool expected = false;
    // The flag may have changed since it was read above. Only the caller that turns it from false
    // to true starts a worker.
    if (!UpdateBusy.compare_exchange_strong(expected, true)) return;
    HANDLE wake = WakeEvent.load();
    // Both values are captured by copy, because the worker can outlive this call.
    StartUpdateWorker([manual, wake] { UpdateCheckThread(manual, wake); });
}

void AddUpdateRule(const Config& config, std::vector<Rule>& rules) {
    const bool wanted = config.updates_auto_check || UpdateRuleRequested;
    // Active means a rule is really added, while Ready means there is nothing left to wait for.
    // With config.enabled off, Ready is true and Active false; with it on and no one wanting the
    // rule, both are false.
    UpdateRuleActive = wanted && config.enabled;
    UpdateRuleReady = wanted || !config.enabled;
    if (!wanted || !config.enabled) return;
    Rule rule;
    rule.name = L"Brackmoor updates";
    rule.enabled = true;
    rule.action = true;
    rule.direction = kDirectionOut;
    // Protocol 6 is TCP; together with port 443 and the program path this keeps the opening down
    // to HTTPS from that one program.
    rule.protocol = 6;
    rule.remote_ports = L"443";
    rule.app = ProgramPath();
    rules.push_back(std::move(rule));
}

Json UpdateStatusToJson(const Config& config) {
    // Held while the whole reply is built, so state, progress and latest describe the same moment.
    std::lock_guard<std::mutex> lock(UpdateStateLock());
    const UpdateStateData& data = UpdateData();
    Json update = Json::MakeObject();
    update["state"] = Json(data.state);
    update["auto"] = Json(config.updates_auto_check);
    update["channel"] = Json(ReadUpdateChannel());
    update["last_check"] = Json(static_cast<int64_t>(LastCheckTime.load()));
    // Error, progress, latest and last_install are left out when they do not apply, so a reader
    // must test for the key.
    if (!data.error.empty()) update["error"] = Json(data.error);
    if (data.state == L"downloading") update["progress"] = Json(static_cast<int64_t>(data.progress));
    if (data.available) {
        Json latest = Json::MakeObject();
        latest["version"] = Json(data.latest.version);
        latest["build"] = Json(data.latest.build);
        latest["date"] = Json(data.latest.date);
        latest["size"] = Json(data.latest.size);
        latest["notes_sk"] = Json(data.latest.notes_sk);
        latest["notes_en"] = Json(data.latest.notes_en);
        update["latest"] = std::move(latest);
    }
    if (data.lastInstall.kind == Json::Object) update["last_install"] = data.lastInstall;
    return update;
}

// The host and the engine reach the update code through these slots, so they must be filled before
// either calls them.
void InstallUpdates() {
    HostSeams& seams = Seams();
    seams.FinishPendingUpdate = FinishPendingUpdate;
    seams.ReadLastInstallResult = ReadLastInstallResult;
    seams.CleanUpdateFolder = CleanUpdateFolder;
    seams.UpdateTick = UpdateTick;
    seams.StopUpdateWorker = StopUpdateWorker;
    seams.ApplyUpdateHelper = ApplyUpdateHelper;
    seams.UpdateStatusToJson = UpdateStatusToJson;
    seams.StartUpdateInstall = StartUpdateInstall;
    Hooks().AddUpdateRule = AddUpdateRule;
}

void ResetUpdatesForTesting() {
    // The worker is stopped before any field is reset, so it cannot write into the fresh state.
    // The stopping flag is cleared afterwards, since UpdateTick returns at once while it is set.
    StopUpdateWorker();
    SetUpdateStopping(false);
    UpdateBusy = false;
    UpdateRuleReady = false;
    UpdateRuleRequested = false;
    UpdateRuleActive = false;
    UpdateStatusChanged = false;
    PendingReopenSession = 0xFFFFFFFF;
    {
        // This scope must end before the lock is taken again below, as a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        PendingReopenLanguage.clear();
    }
    LastAttemptTick = 0;
    FolderCleanedOnce = false;
    LastCheckTime = 0;
    std::lock_guard<std::mutex> lock(UpdateStateLock());
    UpdateData() = UpdateStateData();
}
