// The start and stop sequences of the service and its hourly health line.
#include <thread>
#include <vector>

#include "platform/win.h"
#include "service/engine/apply.h"
#include "service/engine/blocklists.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/netevents.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"
#include "service/host/commands.h"
#include "service/host/host.h"
#include "service/host/modules.h"
#include "service/host/seams.h"
#include "service/host/store.h"
#include "service/host/ui_pipe.h"
#include "service/host/update.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/presets.h"
#include "shared/text.h"

namespace {

const wchar_t kDataDirSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const wchar_t kUiPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr int kEngineOpenTries = 60;

std::thread& FollowWorker() {
    static std::thread* worker = new std::thread;
    return *worker;
}

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void SecureDataFolder(const std::wstring& folder) {
    CreateDirectoryW(folder.c_str(), nullptr);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataDirSddl, SDDL_REVISION_1, &sd, nullptr)) return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl) {
        std::wstring name = folder;
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              dacl, nullptr);
    }
    LocalFree(sd);
}

// The configuration to start with: config.json, a restored copy, the
// default of a first start or the strict configuration.
Config LoadStartConfig() {
    const std::wstring path = ConfigPath();
    Config config;
    std::wstring cause;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::wstring error;
        if (LoadConfigFile(path, config, error)) {
            MarkConfigCreated();
            std::wstring second;
            if (!SaveConfigFile(path + L".lastgood", config, second))
                ServiceLog(L"Cannot save the last working configuration: %s", second.c_str());
            return config;
        }
        ServiceLog(L"Configuration is unreadable (%s) - moving it to config.json.bad", error.c_str());
        MoveFileExW(path.c_str(), (path + L".bad").c_str(), MOVEFILE_REPLACE_EXISTING);
        cause = L"corrupt";
    } else if (IsConfigCreated()) {
        ServiceLog(L"Configuration file is missing although it existed before");
        cause = L"missing";
    } else {
        config = Config();
        std::wstring error;
        if (SaveConfigWithLastGood(path, config, error))
            MarkConfigCreated();
        else
            ServiceLog(L"Cannot write default configuration: %s", error.c_str());
        ServiceLog(L"Created default configuration (strict whitelist)");
        return config;
    }

    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    FallbackCause() = cause;
    std::wstring from;
    if (RestoreConfig(config, from)) {
        ServiceLog(L"Configuration restored from %s",
                   (from == L"lastgood" ? std::wstring(L"the last working copy") : L"the backup of " + from).c_str());
        std::wstring error;
        if (SaveConfigWithLastGood(path, config, error))
            MarkConfigCreated();
        else
            ServiceLog(L"Cannot write the restored configuration: %s", error.c_str());
        Fallback() = L"restored";
        FallbackFrom() = from;
        return config;
    }
    config = Config();
    for (Rule& rule : config.rules) rule.enabled = false;
    config.enabled = true;
    config.allow_loopback = true;
    config.boot_time_filter = true;
    std::wstring error;
    if (SaveConfigFile(path, config, error))
        MarkConfigCreated();
    else
        ServiceLog(L"Cannot write the strict configuration: %s", error.c_str());
    ServiceLog(L"Strict fallback: all traffic blocked except loopback");
    Fallback() = L"strict";
    return config;
}

void InitUpdateBookkeeping() {
    ServiceStartTick = GetTickCount64();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    FirstCheckDelay = 600000 + static_cast<uint64_t>(counter.QuadPart) % 300000;
    uint64_t last = 0;
    DWORD size = sizeof last;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"LastCheck", RRF_RT_REG_QWORD, nullptr,
                     &last, &size) != ERROR_SUCCESS ||
        static_cast<int64_t>(last) > NowFileTime())
        last = 0;
    LastCheckTime = static_cast<int64_t>(last);
    if (Seams().FinishPendingUpdate) Seams().FinishPendingUpdate(true);
    if (Seams().ReadLastInstallResult) Seams().ReadLastInstallResult();
    if (Seams().CleanUpdateFolder) Seams().CleanUpdateFolder();
}

// An administrator's console meets the provider, sublayer and filters that
// the service locked; it takes full access back so it can replace them. The
// service locks them again at its next start.
void UnlockForConsole(WfpEngine& engine) {
    if (IsLocalSystem()) return;
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (!engine.handle) return;
    std::vector<GUID> keys;
    std::wstring error;
    EnumOwnFilters(engine, keys, error);
    for (int i = 0; i < kBootFilterCount; ++i) keys.push_back(BootFilterKey(i));
    SetWfpSecurity(engine, keys, true);
}

}  // namespace

void CALLBACK SetEventCallback(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    if (context) SetEvent(static_cast<HANDLE>(context));
}

void HostInit() {
    if (!WakeEvent.load()) WakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ProcessStartTick.load()) ProcessStartTick = GetTickCount64();
    ServiceHooks& hooks = Hooks();
    hooks.SaveActiveConfig = SaveActiveConfig;
    hooks.NotifyUi = NotifyUi;
    // A test may have put a recorder in its place.
    if (!hooks.PublishEvent) hooks.PublishEvent = ::PublishEvent;
    hooks.SetAllowedConnectionLogging = ::SetAllowedConnectionLogging;
    hooks.TrimAllowedConnections = ::TrimAllowedConnections;
    HostSeams& seams = Seams();
    seams.StartUiPipe = StartUiPipeServer;
    seams.StopUiPipe = StopUiPipeServer;
    ConfigChanged() = [] {
        NotifyUi("config_changed");
        return BuildStatus();
    };
    InstallModules();
    InstallUpdates();
}

bool CoreStart() {
    HostInit();
    ServiceStopping = false;
    SetUpdateStopping(false);
    const std::wstring dataDir = DataDir();
    SecureDataFolder(dataDir);
    ServiceLog(L"Brackmoor service %s (%s) starting", kProductVersion, kBuildNumber);

    Config config = LoadStartConfig();

    const int64_t now = NowFileTime();
    const int64_t bootTime = now - static_cast<int64_t>(GetTickCount64()) * 10000;
    std::vector<AppEntry> ended = ExpiredApps(config, now, bootTime);
    for (const AppEntry& entry : ended) ServiceLog(L"Temporary permission ended: %s", entry.path.c_str());
    if (!ended.empty()) SaveConfigToStore(config);
    if (UpgradePresets(config)) {
        ServiceLog(L"Predefined rules updated to generation %d (new ones added)", kPresetsVersion);
        SaveConfigToStore(config);
    }

    LoadBlocklists();
    InitUpdateBookkeeping();
    IntegrityCallback = BlockChangedFiles;

    WfpEngine& engine = TheWfpEngine();
    {
        std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
        engine.wake_event = WakeEvent.load();
    }
    HANDLE ipChange = nullptr;
    if (NotifyIpInterfaceChange(AF_UNSPEC, SetEventCallback, WakeEvent.load(), FALSE, &ipChange) == ERROR_SUCCESS)
        IpChangeHandle = ipChange;

    std::wstring error;
    for (int i = 0; i < kEngineOpenTries; ++i) {
        if (OpenEngine(engine, error)) break;
        Sleep(1000);
    }
    if (!IsEngineOpen()) {
        ServiceLog(L"Cannot open the WFP engine: %s (persistent filters stay active)", error.c_str());
        return false;
    }
    UnlockForConsole(engine);

    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        // Moved: a second copy of a large configuration would stay for the
        // whole first apply.
        BeginConfigChange();
        ActiveConfig() = std::move(config);
        // Where the engine holds no filter of the service's (its first start
        // after the installation, or after all were removed), nothing would
        // be blocked while a large configuration is resolved: everything is
        // blocked first.
        bool holdsOwn = true;
        {
            std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
            holdsOwn = HoldsOwnFilters(engine);
        }
        if (ActiveConfig().enabled && !holdsOwn) {
            std::wstring blockError;
            if (ApplyBlockAll(blockError))
                ServiceLog(L"No filters of the service found: everything is blocked until the configuration is applied");
            else
                ServiceLog(L"Blocking everything before the first apply failed: %s", blockError.c_str());
        }
        std::wstring applyError;
        bool changed = false;
        if (ApplyConfig(ActiveConfig(), applyError, &changed)) {
            if (changed) SaveActiveConfig();
            ServiceLog(L"Filters applied: %zu (protection %s)", FilterCount(), ActiveConfig().enabled ? L"ON" : L"OFF");
        } else {
            LastError() = applyError;
            ServiceLog(L"Applying the configuration failed: %s", applyError.c_str());
            BlockAllFallback();
        }
    }

    SetFollowStop(false);
    FollowWorker() = std::thread(FollowThread);
    StartNetEvents();
    {
        // The apply above ran before the event session existed. A tracked
        // rule records its connections even with log_allowed off, as every
        // later apply has it.
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        bool trackedRules = false;
        {
            std::lock_guard<std::mutex> track(TrackLock());
            trackedRules = !Tracking().TrackedRules.empty();
        }
        ::SetAllowedConnectionLogging(ActiveConfig().enabled && (ActiveConfig().log_allowed || trackedRules));
    }

    // The pipe's descriptor lives as long as the process; a later start
    // in the same process reuses it.
    static PSECURITY_DESCRIPTOR pipeSecurity = nullptr;
    if (pipeSecurity ||
        ConvertStringSecurityDescriptorToSecurityDescriptorW(kUiPipeSddl, SDDL_REVISION_1, &pipeSecurity, nullptr)) {
        if (Seams().StartUiPipe) Seams().StartUiPipe(pipeSecurity);
    } else {
        ServiceLog(L"Pipe server failed: %s", (L"security descriptor: " + ErrorText(GetLastError())).c_str());
    }

    if (Seams().InstallModuleStatusProvider) Seams().InstallModuleStatusProvider();
    const int removed = Seams().RemoveAllModuleFirewallExceptions ? Seams().RemoveAllModuleFirewallExceptions() : 0;
    if (removed > 0)
        ServiceLog(L"Windows Defender Firewall: %d Brackmoor exception(s) from the previous start removed", removed);
    // The pipe already serves: module files are read outside the lock.
    if (Seams().PrepareModuleInspection) Seams().PrepareModuleInspection();
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        if (Seams().SuperviseModules) Seams().SuperviseModules(ActiveConfig());
    }
    return true;
}

void CoreStop() {
    ServiceLog(L"Brackmoor service stopping (filters stay active)");
    ServiceStopping = true;
    if (Seams().StopUiPipe) Seams().StopUiPipe();
    if (Seams().CloseModulePipe) Seams().CloseModulePipe();
    if (Seams().ReleaseModuleProcesses) Seams().ReleaseModuleProcesses();
    StopNetEvents();
    SetFollowStop(true);
    if (FollowWorker().joinable()) FollowWorker().join();
    if (HANDLE ip = IpChangeHandle.exchange(nullptr)) CancelMibChangeNotify2(ip);
    UpdateFolderWatch({}, nullptr);
    StopBlocklistUpdate();
    if (Seams().StopUpdateWorker) Seams().StopUpdateWorker();

    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    CloseEngine(TheWfpEngine());
}

void HealthLine() {
    const uint64_t now = GetTickCount64();
    if (now - ProcessStartTick.load() < 300000) return;
    const uint64_t last = LastHealthTick.load();
    if (last != 0 && now - last < 3600000) return;
    LastHealthTick = now;

    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&memory), sizeof memory);
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    const int modules = Seams().CountRunningModules ? Seams().CountRunningModules() : 0;
    const std::wstring& lastError = LastError();
    ServiceLog(L"Health: up %.1f h, memory %.1f MB (private %.1f MB), %lu handles, protection %s, %zu filters, net "
               L"events %llu (Brackmoor drops %llu), applies %u (failed %u), restored after tampering %u, changed "
               L"files blocked %u, modules running %d%s%s",
               static_cast<double>(now - ProcessStartTick.load()) / 3600000.0,
               static_cast<double>(memory.WorkingSetSize) / 1048576.0,
               static_cast<double>(memory.PrivateUsage) / 1048576.0, handles,
               ActiveConfig().enabled ? L"on" : L"OFF", FilterCount(),
               static_cast<unsigned long long>(NetEventCount.load()),
               static_cast<unsigned long long>(NetDropCount.load()), ReapplyCount.load(), ReapplyFailCount.load(),
               TamperRestoreCount.load(), ChangedFilesBlocked.load(), modules,
               lastError.empty() ? L"" : L", error: ", lastError.c_str());
}
