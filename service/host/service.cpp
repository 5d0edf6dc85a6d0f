// The Windows service: status reporting, the control handler, the console
// Ctrl handler, and stopping the installed service from the command line.
#include <mutex>

#include "platform/win.h"
#include "service/engine/hooks.h"
#include "service/host/host.h"

namespace {

std::mutex g_statusLock;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
DWORD g_checkPoint = 1;

// Pending states take the next checkpoint; each report goes out at once.
void ReportStatus(DWORD state, DWORD accepted, DWORD exitCode, DWORD specificCode, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = specificCode;
    g_status.dwWaitHint = waitHint;
    g_status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? g_checkPoint++ : 0;
    SetServiceStatus(g_statusHandle, &g_status);
}

}  // namespace

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
    if (!handle) return;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_statusHandle = handle;
    }
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ReportStatus(SERVICE_START_PENDING, 0, 0, 0, 90000);
    if (!CoreStart()) {
        ReportStatus(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1, 0);
        return;
    }
    ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE, 0, 0,
                 0);
    ServiceMainLoop();
    CoreStop();
    ReportStatus(SERVICE_STOPPED, 0, 0, 0, 0);
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            ReportStatus(SERVICE_STOP_PENDING, 0, 0, 0, 10000);
            if (HANDLE stop = StopEvent.load()) SetEvent(stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case SERVICE_CONTROL_SESSIONCHANGE:
            if (HANDLE wake = WakeEvent.load()) SetEvent(wake);
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

BOOL WINAPI ConsoleCtrlHandler(DWORD controlType) {
    if (HANDLE stop = StopEvent.load()) SetEvent(stop);
    // The process ends when this returns from these events: the stop that
    // the main thread now runs must be complete by then, or the console's
    // close leaves the firewall half stopped.
    if (controlType == CTRL_CLOSE_EVENT || controlType == CTRL_LOGOFF_EVENT || controlType == CTRL_SHUTDOWN_EVENT) {
        if (HANDLE stopped = ConsoleStopped.load()) WaitForSingleObject(stopped, INFINITE);
    }
    return TRUE;
}

bool WaitServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    while (status.dwCurrentState != wanted) {
        if (GetTickCount64() - start > timeoutMs) return false;
        Sleep(250);
        if (!QueryServiceStatus(service, &status)) return false;
    }
    return true;
}

bool StopService(bool deleteService) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return error == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    WaitServiceState(service, SERVICE_STOPPED, 30000);
    bool ok = true;
    if (deleteService && !DeleteService(service)) ok = GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(error);
    return ok;
}
