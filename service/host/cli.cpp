// The program's entry: the service under the dispatcher, or one
// administrative action from the command line with its exit code.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/win.h"
#include "service/engine/logs.h"
#include "service/engine/wfp.h"
#include "service/host/host.h"
#include "service/host/seams.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

void Write(FILE* stream, const std::wstring& text) {
    fputs(ToUtf8(text).c_str(), stream);
    fflush(stream);
}

void Print(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    Write(stdout, FormatV(format, args));
    va_end(args);
}

void PrintError(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    Write(stderr, FormatV(format, args));
    va_end(args);
}

int PrintFailure(const wchar_t* operation, DWORD code) {
    PrintError(L"%s failed: %s\n", operation, ErrorText(code).c_str());
    return 1;
}

void PrintUsage() {
    Print(L"Brackmoor service %s\n\n", kProductVersion);
    Print(L"  %-19s%s\n", L"--install", L"register and start the service");
    Print(L"  %-19s%s\n", L"--uninstall", L"stop and delete the service, remove all Brackmoor filters");
    Print(L"  %-19s%s\n", L"--remove-filters", L"EMERGENCY: turn protection off and remove all filters");
    Print(L"  %-19s%s\n", L"--console", L"run in the foreground (debugging)");
}

bool IsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

int Install() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return PrintFailure(L"OpenSCManager", GetLastError());
    const std::wstring path = L"\"" + ProgramPath() + L"\"";
    const wchar_t dependencies[] = L"BFE\0";  // and the list's second terminator
    SC_HANDLE service =
        CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, dependencies,
                       nullptr, nullptr);
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS) {
            service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
            if (!service) {
                error = GetLastError();
            } else if (!ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                             SERVICE_ERROR_NORMAL, path.c_str(), L"", nullptr, dependencies, nullptr,
                                             nullptr, kServiceDisplayName)) {
                error = GetLastError();
                CloseServiceHandle(service);
                CloseServiceHandle(manager);
                return PrintFailure(L"ChangeServiceConfig", error);
            }
        }
        if (!service) {
            CloseServiceHandle(manager);
            PrintFailure(L"CreateService", error);
            // The manager keeps a deleted service until every program that
            // has it open lets go of it; the bare error text does not say so.
            if (error == ERROR_SERVICE_MARKED_FOR_DELETE)
                PrintError(L"The Brackmoor service removed before is still held open by another program (such as "
                           L"the Services window or the Brackmoor app). Close it, or restart the computer, and run "
                           L"--install again.\n");
            return 1;
        }
    }
    std::wstring description = kServiceDescription;
    SERVICE_DESCRIPTIONW describe{description.data()};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &describe);
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);

    if (!StartServiceW(service, 0, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) {
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
            return PrintFailure(L"StartService", error);
        }
    }
    const bool running = WaitServiceState(service, SERVICE_RUNNING, 60000);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (running) {
        Print(L"Brackmoor service installed and running.\n");
        return 0;
    }
    Print(L"Brackmoor service installed (not yet running).\n");
    return 2;
}

int Uninstall() {
    if (!StopService(true))
        PrintError(L"Warning: could not stop/delete the service: %s\n", ErrorText(GetLastError()).c_str());
    std::wstring error;
    if (!RemoveAllFilters(true, error)) {
        PrintError(L"Removing filters failed: %s\n", error.c_str());
        return 1;
    }
    const int removed = Seams().RemoveAllModuleFirewallExceptions ? Seams().RemoveAllModuleFirewallExceptions() : 0;
    Print(L"Brackmoor service and all of its filters were removed (%d Windows Defender Firewall exception(s)).\n",
          removed);
    return 0;
}

// Whether the service is stopped now; a service that is not installed is.
bool ServiceIsStopped() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
    if (!service) {
        const bool missing = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        CloseServiceHandle(manager);
        return missing;
    }
    SERVICE_STATUS status{};
    const bool stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return stopped;
}

int RemoveFilters() {
    const std::wstring path = DataDir() + L"\\config.json";
    bool configUpdated = false;
    Config config;
    std::wstring error;
    if (LoadConfigFile(path, config, error)) {
        config.enabled = false;
        if (SaveConfigFile(path, config, error)) {
            configUpdated = true;
            std::wstring second;
            if (!SaveConfigFile(path + L".lastgood", config, second))
                ServiceLog(L"Cannot save the last working configuration: %s", second.c_str());
        }
    }
    if (!configUpdated) PrintError(L"Warning: could not update config.json: %s\n", error.c_str());

    StopService(false);
    const bool stopped = ServiceIsStopped();
    if (!RemoveAllFilters(false, error)) {
        PrintError(L"Removing filters failed: %s\n", error.c_str());
        return 1;
    }
    // A service that still runs, or one started with a configuration that
    // still has protection on, would put every filter back at once.
    if (!stopped) {
        PrintError(L"The Brackmoor service did not stop and will restore its filters: protection is still ON.\n");
        return 1;
    }
    if (!configUpdated) {
        PrintError(L"All Brackmoor filters were removed and the service was left stopped, because config.json still "
                   L"turns protection on. Protection is OFF until the service is started again.\n");
        return 1;
    }
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_START)) {
            StartServiceW(service, 0, nullptr);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    Print(L"Protection is OFF: all Brackmoor filters were removed. Turn it back on in the Brackmoor app.\n");
    return 0;
}

int Console() {
    ConsoleMode = true;
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConsoleStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    if (!CoreStart()) {
        SetEvent(ConsoleStopped.load());
        return 1;
    }
    Print(L"Running. Press Ctrl+C to stop (filters stay active).\n");
    ServiceMainLoop();
    CoreStop();
    // A handler of a close, logoff or shutdown waits for this before it
    // lets the process end.
    SetEvent(ConsoleStopped.load());
    return 0;
}

}  // namespace

int ServiceProgramMain(int argc, wchar_t** argv) {
    HostInit();
    if (argc < 2) {
        std::wstring name = kServiceName;
        SERVICE_TABLE_ENTRYW table[2] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
        if (StartServiceCtrlDispatcherW(table)) return 0;
        if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) PrintUsage();
        return 1;
    }
    const std::wstring mode = argv[1];
    if (mode == L"--help" || mode == L"-h" || mode == L"/?") {
        PrintUsage();
        return 0;
    }
    if (!IsElevated()) {
        PrintError(L"This command must be run as administrator.\n");
        return 5;
    }
    if (mode == L"--install") return Install();
    if (mode == L"--uninstall") return Uninstall();
    if (mode == L"--remove-filters") return RemoveFilters();
    if (mode == L"--console") return Console();
    if (mode == L"--apply-update" && argc >= 4) {
        if (Seams().ApplyUpdateHelper) return Seams().ApplyUpdateHelper(argv[2], argv[3]);
        PrintError(L"%s failed: %s\n", L"--apply-update", L"this build cannot install updates");
        return 1;
    }
    PrintUsage();
    return 1;
}
