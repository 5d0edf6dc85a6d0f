#include "service/engine/logs.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"

std::atomic<bool> ConsoleMode{false};

std::mutex& LogLock() {
    // Never destroyed: threads may still log while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

namespace {

constexpr DWORD kRotateAbove = 0x200000;  // 2 MiB

std::wstring LocalTimeText() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&now, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return L"";
    return Format(L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond);
}

}  // namespace

void ServiceLog(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring message = FormatV(format, args);  // cut after 4095 characters
    va_end(args);

    const std::wstring line = LocalTimeText() + L"  " + message + L"\r\n";
    const std::string bytes = ToUtf8(line);
    if (ConsoleMode) {
        fwrite(bytes.data(), 1, bytes.size(), stdout);
        fflush(stdout);
    }
    OutputDebugStringW(line.c_str());

    // The folder is looked up before the lock, which then covers the file only.
    const std::wstring path = DataDir() + L"\\service.log";
    const std::wstring old = path + L".old";
    std::lock_guard<std::mutex> lock(LogLock());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > kRotateAbove)
        MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    // Shared for writing too: another process of this program (the command
    // line, a service started while the previous one still ends) may be
    // appending its own line at the same moment, and neither may lose it.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}
