// The program's entry: the command line, the three one-shot modes, the one
// interactive instance per session and its message loop.
#include "ui/app/entry.h"

#include <memory>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/diagnostics.h"
#include "ui/app/logon_task.h"
#include "ui/app/splash.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr const wchar_t* kInstanceMutex = L"Local\\Brackmoor.GUI";
constexpr size_t kVersionShown = 20;
// SYSTEM and the Administrators all rights; interactive users
// PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE.
constexpr const wchar_t* kProcessSddl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00101000;;;IU)";

bool Is(const wchar_t* arg, const wchar_t* word) { return EqualsNoCase(arg, word); }

void InitCom() {
    // Its result does not matter: a second initialisation only counts up.
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
}

// Brings the running instance forward: it may take the foreground because
// this process, which the user just started, allows it.
void ShowRunningInstance() {
    HWND running = FindWindowW(L"Brackmoor.Main", nullptr);
    if (!running) return;  // it is still starting or already ending
    DWORD pid = 0;
    GetWindowThreadProcessId(running, &pid);
    AllowSetForegroundWindow(pid);
    UINT showMain = RegisterWindowMessageW(L"Brackmoor.ShowMain");
    if (showMain) PostMessageW(running, showMain, 0, 0);
}

// The chat module runs as the session's user and serves this program only
// after it has read the program file of this process. When this program
// runs as another administrator (whose password was typed in a standard
// user's session), Windows' default list for an elevated process lets the
// session's user open it for nothing. So interactive users may ask its
// limited information (its program file) and wait for it, nothing more; the
// rest of the list is that default ("Process Security and Access Rights").
void LetTheSessionQueryThisProgram() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProcessSddl, SDDL_REVISION_1, &sd, nullptr)) return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl)
        SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                        nullptr);
    LocalFree(sd);
}

int UpdateProgressMode(HINSTANCE instance, const std::wstring& version) {
    InitCom();
    InitLanguage(nullptr);
    if (!InitGraphics()) {
        CoUninitialize();
        return 1;
    }
    int code = RunUpdateProgress(instance, Utf16Prefix(version, kVersionShown));
    ShutdownGraphics();
    CoUninitialize();
    return code;
}

int DiagnosticsMode() {
    InitCom();
    std::wstring path, error;
    const bool written = WriteDiagnosticsFile(path, error);
    CoUninitialize();
    return written ? 0 : 1;
}

int Interactive(HINSTANCE instance, const Options& options) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    // Denied: the running instance is another account's (an administrator's
    // password typed in this session), whose mutex this one may not open.
    DWORD opened = GetLastError();
    if ((mutex && opened == ERROR_ALREADY_EXISTS) || (!mutex && opened == ERROR_ACCESS_DENIED)) {
        if (!options.tray) ShowRunningInstance();
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    LetTheSessionQueryThisProgram();
    InitCom();
    InitLanguage(nullptr);
    if (!InitGraphics()) {
        CoUninitialize();
        if (mutex) CloseHandle(mutex);
        return 1;
    }
    int code = 1;
    {
        auto app = std::make_unique<App>();
        if (app->Init(instance, options)) {
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            code = static_cast<int>(msg.wParam);
        }
    }
    ShutdownGraphics();
    CoUninitialize();
    if (mutex) CloseHandle(mutex);
    return code;
}

}  // namespace

StartArguments ReadStartArguments(int count, const LPWSTR* argv) {
    StartArguments start;
    for (int i = 1; argv && i < count; ++i) {
        const wchar_t* arg = argv[i];
        if (Is(arg, L"--autostart") && i + 1 < count) {
            const wchar_t* value = argv[i + 1];
            bool on = Is(value, L"on");
            start.mode = on || Is(value, L"off") ? StartMode::Autostart : StartMode::BadAutostart;
            start.autostartOn = on;
            return start;
        }
        std::wstring a = arg;
        if (a.size() > 17 && EqualsNoCase(a.substr(0, 17), L"--update-progress") && a[17] == L'=') {
            start.mode = StartMode::UpdateProgress;
            start.version = a.substr(18);
            return start;
        }
        if (Is(arg, L"--diagnostics")) {
            start.mode = StartMode::Diagnostics;
            return start;
        }
        if (Is(arg, L"/tray") || Is(arg, L"--tray")) start.options.tray = true;
        if (Is(arg, L"--updated")) start.options.updated = true;
    }
    return start;
}

int ProgramMain(HINSTANCE instance) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    StartArguments start = ReadStartArguments(argv && count >= 2 ? count : 0, argv);
    if (argv) LocalFree(argv);
    switch (start.mode) {
    case StartMode::BadAutostart:
        return 2;
    case StartMode::Autostart: {
        // The error text is for the interactive program's banner; here only
        // the exit code tells.
        std::wstring error;
        return SetAutostartTask(start.autostartOn, error) ? 0 : 1;
    }
    case StartMode::UpdateProgress:
        return UpdateProgressMode(instance, start.version);
    case StartMode::Diagnostics:
        return DiagnosticsMode();
    case StartMode::Interactive:
        break;
    }
    return Interactive(instance, start.options);
}
