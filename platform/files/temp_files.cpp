#include <cwchar>
#include <string>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/files/win_paths.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"
#include "platform/base/win_sync.h"

namespace {

UINT CopyOut(const std::wstring& text, LPWSTR buffer, UINT size) {
    if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
    wcscpy(buffer, text.c_str());
    return static_cast<UINT>(text.size());
}

std::wstring Variable(const wchar_t* name) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : L"";
}

}  // namespace

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(L"C:\\Windows\\system32", buffer, size); }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(L"C:\\Windows", buffer, size); }

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    std::wstring path;
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
        path = Variable(name);
        if (!path.empty()) break;
    }
    if (path.empty()) path = L"C:\\Windows";
    if (path.back() != L'\\') path += L'\\';
    return CopyOut(path, buffer, size);
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring folder = path;
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    std::wstring start = prefix ? std::wstring(prefix).substr(0, 3) : L"";
    auto name = [&](UINT n) {
        wchar_t hex[16];
        swprintf(hex, 16, L"%X", n & 0xFFFF);
        return folder + start + hex + L".tmp";
    };
    if (unique) {
        std::wstring made = name(unique);
        if (made.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        wcscpy(tempFileName, made.c_str());
        return unique & 0xFFFF;
    }
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // Numbers from the tick count, as Windows starts, going on past taken ones.
    UINT first = (static_cast<UINT>(GetTickCount64()) & 0xFFFF) | 1;
    for (UINT k = 0; k < 0xFFFF; ++k) {
        UINT n = ((first + k - 1) % 0xFFFF) + 1;
        std::wstring candidate = name(n);
        if (candidate.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            wcscpy(tempFileName, candidate.c_str());
            return n;
        }
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}
