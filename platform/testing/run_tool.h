// A System32 tool of the simulated machine run as the programs run it: by
// CreateProcessW without a window, standard output and errors captured
// through an inherited pipe.
#pragma once

#include <string>

#include "platform/win.h"

namespace winsim::testing {

struct ToolRun {
    bool started = false;
    int exitCode = -1;
    std::string output;  // the bytes as written
};

// `identity` ("user:alice") runs it as another account of the machine.
inline ToolRun RunSystemTool(const std::wstring& tool, const std::wstring& arguments,
                             const std::wstring& identity = L"") {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring path = std::wstring(system) + L"\\" + tool;
    std::wstring line = L"\"" + path + L"\" " + arguments;
    ToolRun r;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read, write;
    if (!CreatePipe(&read, &write, &sa, 0)) return r;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.hStdOutput = si.hStdError = write;
    std::wstring env;
    if (!identity.empty()) env = L"WINSIM_IDENTITY=" + identity + std::wstring(1, L'\0');
    env += std::wstring(1, L'\0');
    PROCESS_INFORMATION pi{};
    r.started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, identity.empty() ? nullptr : env.data(),
                               nullptr, &si, &pi) != FALSE;
    CloseHandle(write);
    if (r.started) {
        char buffer[16384];
        DWORD n;
        while (ReadFile(read, buffer, sizeof buffer, &n, nullptr)) r.output.append(buffer, n);
        WaitForSingleObject(pi.hProcess, 30000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exitCode = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(read);
    return r;
}

}  // namespace winsim::testing
