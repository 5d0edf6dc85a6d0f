// A service program for the service manager's tests. Its first argument
// picks a behaviour; it appends what happened to C:\svc-test\<service>.log.
//   (none)        report RUNNING, stop on STOP or SHUTDOWN
//   hold          stay START_PENDING until C:\svc-test\release exists
//   fail-stop     stop with a service-specific error
//   exit N        not a service: exit with code N (decimal or 0x hex)
//   report-env NAME FILE  not a service: writes the variable's value (or
//                 "<unset>") to FILE, UTF-8
//   report-cwd FILE       not a service: writes the full path of "." to FILE
//   console FILE  not a service: a console program whose control handler
//                 appends "event N" to FILE and returns TRUE; it runs until
//                 it is ended
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win.h"

namespace {

DWORD g_mainThread = 0;
HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::wstring g_mode;
std::wstring g_name;

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c < 128 ? c : '?');
    return s;
}

void Log(const std::string& line) {
    CreateDirectoryW(L"C:\\svc-test", nullptr);
    std::wstring path = L"C:\\svc-test\\" + g_name + L".log";
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

void Report(DWORD state, DWORD accepted, DWORD exitCode = 0, DWORD specific = 0) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, specific, 0, 0};
    SetServiceStatus(g_status, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    std::string line = "control " + std::to_string(control) + " event " + std::to_string(eventType);
    if (control == SERVICE_CONTROL_SESSIONCHANGE && eventData)
        line += " session " + std::to_string(static_cast<WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
    line += GetCurrentThreadId() == g_mainThread ? " on-main" : " off-main";
    Log(line);
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Report(SERVICE_STOP_PENDING, 0);
            SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_SESSIONCHANGE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI Main(DWORD argc, LPWSTR* argv) {
    g_name = argc > 0 ? argv[0] : L"unknown";
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, nullptr);
    if (!g_status) return;
    HANDLE token = nullptr;
    std::string who = "?";
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buffer[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
            LPWSTR sid = nullptr;
            if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
                who = Narrow(sid);
                LocalFree(sid);
            }
        }
        CloseHandle(token);
    }
    Log("main pid " + std::to_string(GetCurrentProcessId()) + " user " + who +
        (GetCurrentThreadId() == g_mainThread ? " on-main" : " off-main"));
    std::string environment = "environment";
    for (const wchar_t* name : {L"USERPROFILE", L"BM_STARTER_ONLY"}) {
        wchar_t value[512];
        const DWORD n = GetEnvironmentVariableW(name, value, 512);
        environment += " " + Narrow(name) + "=" + (n ? Narrow(std::wstring(value, n)) : std::string("<unset>"));
    }
    Log(environment);
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING, 0);
    if (g_mode == L"hold") {
        while (GetFileAttributesW(L"C:\\svc-test\\release") == INVALID_FILE_ATTRIBUTES) Sleep(10);
    }
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE);
    WaitForSingleObject(g_stop, INFINITE);
    Log("stopped");
    if (g_mode == L"fail-stop")
        Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7);
    else
        Report(SERVICE_STOPPED, 0);
}

}  // namespace

// Writes the text to the file as UTF-8; 0 when it worked.
int Report(const wchar_t* path, const std::wstring& text) {
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 4;
    std::string bytes;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    bytes.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    DWORD written = 0;
    const BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    return ok ? 0 : 4;
}

std::wstring g_consoleFile;

BOOL WINAPI ConsoleHandler(DWORD event) {
    HANDLE f = CreateFileW(g_consoleFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        const std::string line = "event " + std::to_string(event) + "\n";
        DWORD written = 0;
        WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(f);
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    g_mainThread = GetCurrentThreadId();
    g_mode = argc > 1 ? argv[1] : L"";
    if (g_mode == L"exit" && argc > 2) return static_cast<int>(wcstoul(argv[2], nullptr, 0));
    if (g_mode == L"report-env" && argc > 3) {
        wchar_t value[4096];
        const DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
        return Report(argv[3], n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? L"<unset>" : std::wstring(value, n));
    }
    if (g_mode == L"console" && argc > 2) {
        g_consoleFile = argv[2];
        SetConsoleCtrlHandler(ConsoleHandler, TRUE);
        // The file appears whole: a test that sees it signals at once, and
        // the handler's open must not meet the writer's exclusive handle.
        const std::wstring part = std::wstring(argv[2]) + L".part";
        Report(part.c_str(), L"");
        MoveFileExW(part.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING);
        for (;;) Sleep(1000);
    }
    if (g_mode == L"report-cwd" && argc > 2) {
        wchar_t full[4096];
        const DWORD n = GetFullPathNameW(L".", 4096, full, nullptr);
        return Report(argv[2], std::wstring(full, n));
    }
    std::wstring name = L"TestService";
    SERVICE_TABLE_ENTRYW table[2] = {{name.data(), Main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    printf("dispatcher failed: %u\n", GetLastError());
    return 3;
}
