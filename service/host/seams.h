// Calls of the start and stop sequences and the main loop into parts of the
// service that come with their own work: the UI pipe server, modules,
// Windows Defender Firewall exceptions and updates. Each of
// those parts assigns its calls when it is built; an unset call does nothing
// (and counts as nothing removed or running).
#pragma once

#include <functional>
#include <string>

#include "platform/win.h"
#include "shared/config.h"

struct HostSeams {
    // Updates: finish an installation begun before the start, read its
    // result, clean the download folder; the schedule tick; stop the worker;
    // the --apply-update helper mode.
    std::function<void(bool atStart)> FinishPendingUpdate;
    std::function<void()> ReadLastInstallResult;
    std::function<void()> CleanUpdateFolder;
    std::function<void(const Config& config, bool forced)> UpdateTick;
    std::function<void()> StopUpdateWorker;
    std::function<int(const std::wstring& installer, const std::wstring& language)> ApplyUpdateHelper;
    // The UI pipe server with the security descriptor of its pipe; its stop
    // returns once clients had their 3 s.
    std::function<void(PSECURITY_DESCRIPTOR security)> StartUiPipe;
    std::function<void()> StopUiPipe;
    // Modules: the status source of the module pipe, closing that pipe,
    // letting go of the module processes (they keep running), supervision,
    // the number running, and the removal of their firewall exceptions.
    std::function<void()> InstallModuleStatusProvider;
    std::function<void()> CloseModulePipe;
    std::function<void()> ReleaseModuleProcesses;
    std::function<void(const Config& config)> SuperviseModules;
    std::function<int()> CountRunningModules;
    std::function<int()> RemoveAllModuleFirewallExceptions;
    // Reads and hashes the module program files before a caller takes the
    // configuration lock to inspect them.
    std::function<void()> PrepareModuleInspection;

    // What the pipe commands and the status ask of those parts. Unset, the
    // answers are those of a service with no module built in and no update
    // known: the module list is empty and every module id is unknown, the
    // update state is "idle" and an installation has nothing to install.
    std::function<Json(const Config& config)> UpdateStatusToJson;
    std::function<Json(const Config& config)> ModulesToJson;
    std::function<bool(Config& config, const std::wstring& id, bool enable, const std::wstring& grant,
                       std::wstring& error, bool remove)>
        SetModule;
    std::function<bool(DWORD session, const std::wstring& language, HANDLE wakeEvent, std::wstring& error)>
        StartUpdateInstall;
};
HostSeams& Seams();
