// An update installer for the service's tests. It appends its arguments
// to C:\UpdTest\installer-runs.txt and ends with the code that
// C:\UpdTest\installer-exit.txt holds (decimal; 0 when missing); when that
// file says "hang" it runs until C:\UpdTest\release exists or its machine
// is gone.
#include <cstdlib>
#include <string>

#include "platform/win.h"

namespace {

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c < 128 ? c : '?');
    return s;
}

std::string ReadAll(const wchar_t* path) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    std::string text;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(f, buffer, sizeof buffer, &read, nullptr) && read) text.append(buffer, read);
    CloseHandle(f);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
    CreateDirectoryW(L"C:\\UpdTest", nullptr);
    HANDLE f = CreateFileW(L"C:\\UpdTest\\installer-runs.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        const std::string line = Narrow(commandLine) + "\n";
        DWORD written = 0;
        WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(f);
    }
    const std::string exit = ReadAll(L"C:\\UpdTest\\installer-exit.txt");
    if (exit.rfind("hang", 0) == 0) {
        for (int i = 0; i < 1200; ++i) {
            if (GetFileAttributesW(L"C:\\UpdTest\\release") != INVALID_FILE_ATTRIBUTES) break;
            if (GetFileAttributesW(L"C:\\") == INVALID_FILE_ATTRIBUTES) break;
            Sleep(100);
        }
        return 0;
    }
    return exit.empty() ? 0 : static_cast<int>(strtoul(exit.c_str(), nullptr, 10));
}
