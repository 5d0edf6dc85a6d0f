// Stands in for the user interface that the service reopens after an
// update: appends one line to C:\UpdTest\ui-starts.txt with its command
// arguments, its session and the elevation type of its token. It carries
// the window's application manifest, which asks for an administrator.
#include <cstdlib>
#include <string>

#include "platform/win.h"

#ifndef _WIN32
asm(".pushsection .rsrc.24.1,\"aR\"\n"
    ".incbin \"" BM_UI_MANIFEST "\"\n"
    ".popsection\n");
#endif

namespace {

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c < 128 ? c : '?');
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size);
        CloseHandle(token);
    }
    CreateDirectoryW(L"C:\\UpdTest", nullptr);
    HANDLE f = CreateFileW(L"C:\\UpdTest\\ui-starts.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    const std::string line = Narrow(commandLine) + "|session " + std::to_string(session) + "|elevation " +
                             std::to_string(static_cast<int>(type)) + "\n";
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
    return 0;
}
