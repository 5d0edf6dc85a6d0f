// The simulated Service Control Manager's database: one file of the machine
// folder shared by every process of the machine. Internal to the platform
// layer, its tool and tests; the system's code sees only win.h.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <cstdint>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/scm/win_svc.h"

namespace winsim {

struct ServiceRecord {
    std::wstring name;  // key name, case kept as created
    std::wstring displayName;
    DWORD type = 0x10;       // SERVICE_WIN32_OWN_PROCESS
    DWORD startType = 3;     // SERVICE_DEMAND_START
    DWORD errorControl = 1;  // SERVICE_ERROR_NORMAL
    std::wstring commandLine;  // as configured (ImagePath), unexpanded
    std::wstring loadOrderGroup;
    DWORD tagId = 0;
    std::vector<std::wstring> dependencies;  // "+" before a group name
    std::wstring account;  // service start name; empty for a driver
    DWORD sidType = 0;     // SERVICE_SID_TYPE_*
    // Runtime status.
    DWORD state = 1;  // SERVICE_STOPPED
    DWORD processId = 0;
    DWORD controlsAccepted = 0;
    DWORD win32ExitCode = 0;
    DWORD serviceSpecificExitCode = 0;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
    // Configuration of ChangeServiceConfig2W.
    std::wstring description;
    DWORD resetPeriod = 0;  // s
    std::wstring rebootMessage;
    std::wstring failureCommand;
    std::vector<std::pair<DWORD, DWORD>> failureActions;  // SC_ACTION type, delay in ms
    bool failureOnNonCrash = false;
    // DeleteService was called while the service ran; it goes when it stops.
    bool deletePending = false;
    // A program StartServiceW started: controls go to its dispatcher. 0 for
    // the seeded services, which have no program of their own.
    uint64_t runId = 0;
    bool connected = false;  // its dispatcher is listening for controls
    DWORD failureCount = 0;
    int64_t lastFailure = 0;  // host seconds

    bool operator==(const ServiceRecord&) const = default;
};

// Every service, in the manager's order (key names without regard to case).
// A machine without a database gets the standard set of Windows services.
std::vector<ServiceRecord> LoadServices();
// One service by key name (case ignored).
bool FindService(const std::wstring& name, ServiceRecord& record);
// Read-modify-write of the whole database, serialised across processes and
// written atomically; nothing is written when `change` returns false.
bool UpdateServices(const std::function<bool(std::vector<ServiceRecord>&)>& change);
// Adds a service or replaces the one with the same key name.
bool PutService(const ServiceRecord& record);
bool RemoveService(const std::wstring& name);

// Sends a control to a running service's dispatcher as the service manager
// would (any control code, also those programs may not send, such as
// SERVICE_CONTROL_SESSIONCHANGE with the session id). ERROR_SUCCESS or the
// handler's or the manager's error; `status` receives the state afterwards.
DWORD SendServiceControl(const std::wstring& name, DWORD control, DWORD eventType, DWORD sessionId,
                         SERVICE_STATUS* status);

// The SID of the account "NT SERVICE\<name>" in text form, as Windows
// computes it from the name (whether or not such a service exists).
std::wstring ServiceSidOf(const std::wstring& serviceName);

}  // namespace winsim
