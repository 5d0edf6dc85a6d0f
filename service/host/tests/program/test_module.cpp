// A module program for the service's tests, with the manifest of the
// LAN-messages module. Started with --from-service it writes
// C:\ModTest\started-<pid>.txt (user, session, arguments, profile) and then
// waits until C:\ModTest\exit-<session>.txt exists, whose first line is the
// exit code to end with (hex with 0x, else decimal), or until its machine
// is gone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win.h"

// Without a sanitizer's red zone, which would lengthen the section; retained,
// as nothing refers to it and optimised builds leave unreferenced sections out.
__attribute__((section(".rsrc.10.BMMANIFEST"), used, retain, no_sanitize("address"))) const char kManifest[] =
    "{\"id\":\"lan-messages\",\"name\":\"LAN messages\",\"version\":\"1.0.0\",\"publisher\":\"KORVELLAN s. r. o.\","
    "\"description\":\"Short messages between computers of the local network.\",\"run\":\"user_session\","
    "\"network\":[{\"dir\":\"both\",\"protocol\":\"udp\",\"port\":47652,\"scope\":\"lan\","
    "\"why\":\"Messages to and from the local network\"}]}\r\n";

namespace {

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c < 128 ? c : '?');
    return s;
}

std::wstring Env(const wchar_t* name) {
    WCHAR buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

bool ReadWhole(const std::wstring& path, std::string& out) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char buffer[256];
    DWORD read = 0;
    out.clear();
    if (ReadFile(f, buffer, sizeof buffer, &read, nullptr)) out.assign(buffer, read);
    CloseHandle(f);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    (void)kManifest;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::string text = "user=" + Narrow(Env(L"USERNAME")) + "\nsession=" + std::to_string(session) +
                       "\nprofile=" + Narrow(Env(L"USERPROFILE")) + "\nargs=";
    for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + Narrow(argv[i]);
    text += "\n";
    CreateDirectoryW(L"C:\\ModTest", nullptr);
    const std::wstring started = L"C:\\ModTest\\started-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    const std::wstring temp = started + L".tmp";
    HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(f);
        MoveFileExW(temp.c_str(), started.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    const std::wstring exitFile = L"C:\\ModTest\\exit-" + std::to_wstring(session) + L".txt";
    for (;;) {
        std::string code;
        if (ReadWhole(exitFile, code)) return static_cast<int>(strtoul(code.c_str(), nullptr, 0));
        // A test that removed its machine can no longer ask for the end; an
        // instance left running would hold the test runner's output open.
        if (GetFileAttributesW(L"C:\\ModTest") == INVALID_FILE_ATTRIBUTES) return 1;
        Sleep(20);
    }
}
