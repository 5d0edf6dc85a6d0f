// The logon task through schtasks.exe, its definition and the two threads
// that report to the main window.
#include "ui/app/logon_task.h"

#include <string_view>
#include <thread>
#include <vector>

#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/admin_folder.h"
#include "ui/app/app.h"

namespace {

constexpr DWORD kToolWaitMs = 20000;
constexpr const wchar_t* kTaskName = L"Brackmoor";
int32_t (*queryForTesting)() = nullptr;

// The definition around the program's path; only the escaped path varies.
// Its principal is the Administrators group: the program's manifest asks
// for an administrator, so a standard user's logon could only fail to start
// it ("Elevation and process creation APIs"); an administrator's runs with
// the full token that HighestAvailable gives.
constexpr std::wstring_view kBeforePath =
    L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
    L"  <RegistrationInfo>\r\n"
    L"    <Description>Starts the Brackmoor firewall tray application at logon.</Description>\r\n"
    L"  </RegistrationInfo>\r\n"
    L"  <Triggers>\r\n"
    L"    <LogonTrigger>\r\n"
    L"      <Enabled>true</Enabled>\r\n"
    L"    </LogonTrigger>\r\n"
    L"  </Triggers>\r\n"
    L"  <Principals>\r\n"
    L"    <Principal id=\"Author\">\r\n"
    L"      <GroupId>S-1-5-32-544</GroupId>\r\n"
    L"      <RunLevel>HighestAvailable</RunLevel>\r\n"
    L"    </Principal>\r\n"
    L"  </Principals>\r\n"
    L"  <Settings>\r\n"
    L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
    L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
    L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
    L"    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
    L"    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
    L"    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
    L"    <IdleSettings>\r\n"
    L"      <StopOnIdleEnd>false</StopOnIdleEnd>\r\n"
    L"      <RestartOnIdle>false</RestartOnIdle>\r\n"
    L"    </IdleSettings>\r\n"
    L"    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
    L"    <Enabled>true</Enabled>\r\n"
    L"    <Hidden>false</Hidden>\r\n"
    L"    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
    L"    <WakeToRun>false</WakeToRun>\r\n"
    L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
    L"    <Priority>7</Priority>\r\n"
    L"  </Settings>\r\n"
    L"  <Actions Context=\"Author\">\r\n"
    L"    <Exec>\r\n"
    L"      <Command>\"";
constexpr std::wstring_view kAfterPath =
    L"\"</Command>\r\n"
    L"      <Arguments>/tray</Arguments>\r\n"
    L"    </Exec>\r\n"
    L"  </Actions>\r\n"
    L"</Task>\r\n";

std::wstring EscapeXml(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'"': out += L"&quot;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Posts the state, and the error text when there is one; a window already
// gone cannot take the text over, so it is freed here.
void PostResult(HWND window, int32_t state, const std::wstring* error) {
    std::wstring* text = error ? new std::wstring(*error) : nullptr;
    if (!PostMessageW(window, kMsgAutostartResult, static_cast<WPARAM>(state + 1), reinterpret_cast<LPARAM>(text)))
        delete text;
}

}  // namespace

int32_t RunSchtasks(const std::wstring& arguments) {
    wchar_t system[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring tool = (n > 0 && n < MAX_PATH ? std::wstring(system, n) : std::wstring(L"C:\\Windows\\System32")) +
                        L"\\schtasks.exe";
    std::wstring commandLine = L"\"" + tool + L"\" " + arguments;
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return -1;
    int32_t result = -1;
    if (WaitForSingleObject(process.hProcess, kToolWaitMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) result = static_cast<int32_t>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

int32_t QueryAutostartTask() {
    int32_t code = RunSchtasks(std::wstring(L"/Query /TN ") + kTaskName);
    return code == 0 ? 1 : code == 1 ? 0 : -1;
}

std::wstring AutostartTaskDefinition(const std::wstring& programPath) {
    std::wstring xml(kBeforePath);
    xml += EscapeXml(programPath);
    xml += kAfterPath;
    return xml;
}

std::string AutostartTaskFile(const std::wstring& programPath) {
    std::u16string units = ToUtf16(AutostartTaskDefinition(programPath));
    std::string bytes;
    bytes.reserve(2 + units.size() * 2);
    bytes += '\xFF';
    bytes += '\xFE';
    for (char16_t u : units) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

std::wstring AutostartTaskFolder() { return DataDir() + L"\\logon-task"; }

bool SetAutostartTask(bool on, std::wstring& error) {
    if (!on) {
        if (QueryAutostartTask() == 0) return true;
        int32_t code = RunSchtasks(std::wstring(L"/Delete /TN ") + kTaskName + L" /F");
        if (code == 0) return true;
        error = Format(L"schtasks /Delete failed (exit code %d)", static_cast<int>(code));
        return false;
    }

    const std::string bytes = AutostartTaskFile(ProgramPath());
    // The definition makes whatever it names run elevated at every logon:
    // it is written where no program of the user without elevation can
    // change it before the tool reads it, not into the user's temporary
    // folder.
    const std::wstring folder = AutostartTaskFolder();
    std::wstring why;
    wchar_t file[MAX_PATH] = {};
    if (!MakeAdminOnlyFolder(folder, why)) {
        error = L"cannot create a temporary file: " + why;
        return false;
    }
    if (!GetTempFileNameW(folder.c_str(), L"bmt", 0, file)) {
        error = L"cannot create a temporary file: " + ErrorText(GetLastError());
        return false;
    }
    HANDLE handle = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        DeleteFileW(file);
        error = L"cannot write the task definition: " + ErrorText(code);
        return false;
    }
    // The mark and the definition as two writes, each of which must land whole.
    DWORD written = 0;
    bool ok = WriteFile(handle, bytes.data(), 2, &written, nullptr) && written == 2;
    ok = ok && WriteFile(handle, bytes.data() + 2, static_cast<DWORD>(bytes.size() - 2), &written, nullptr) &&
         written == bytes.size() - 2;
    CloseHandle(handle);
    int32_t code = -1;
    if (ok) code = RunSchtasks(std::wstring(L"/Create /XML \"") + file + L"\" /TN " + kTaskName + L" /F");
    DeleteFileW(file);
    if (!ok) {
        error = L"cannot write the task definition";
        return false;
    }
    if (code == 0) return true;
    error = Format(L"schtasks /Create failed (exit code %d)", static_cast<int>(code));
    return false;
}

void AutostartQueryThread(HWND* window) {
    int32_t state = QueryAutostartTask();
    PostResult(*window, state, nullptr);
    delete window;
}

void AutostartSetThread(AutostartChange* change) {
    std::wstring error;
    bool ok = SetAutostartTask(change->on, error);
    // What the tool says now, not what was asked for.
    int32_t state = QueryAutostartTask();
    PostResult(change->window, state, ok ? nullptr : &error);
    delete change;
}

void StartAutostartQuery(HWND window) {
    if (queryForTesting) {
        PostResult(window, queryForTesting(), nullptr);
        return;
    }
    std::thread(AutostartQueryThread, new HWND(window)).detach();
}

void SetAutostartQueryForTesting(int32_t (*query)()) { queryForTesting = query; }

void StartAutostartChange(HWND window, bool on) {
    std::thread(AutostartSetThread, new AutostartChange{window, on}).detach();
}
