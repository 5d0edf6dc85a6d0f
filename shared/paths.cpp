#include "shared/paths.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shared/text.h"

std::wstring DataDir() {
    std::wstring folder = L"C:\\ProgramData";
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path && *path) folder = path;
    if (path) CoTaskMemFree(path);
    return folder + L"\\Brackmoor";
}

std::wstring ProgramPath() {
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    return std::wstring(buffer.data(), n);
}

std::wstring ProgramDir() {
    std::wstring path = ProgramPath();
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

bool ExpandEnvChecked(const std::wstring& text, std::wstring& out) {
    out = text;
    if (text.empty() || text.find(L'%') == std::wstring::npos) return true;
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t> buffer(needed);
    DWORD n = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), needed);
    if (n == 0 || n > needed) return false;
    out.assign(buffer.data(), n - 1);
    return true;
}

size_t ExpandedLength(const std::wstring& text, std::unordered_map<std::wstring, size_t>& lengths) {
    constexpr size_t kMostExpanded = 32767;
    constexpr size_t kUnknown = SIZE_MAX;
    size_t length = 0;
    size_t i = 0;
    while (i < text.size() && length < kMostExpanded) {
        if (text[i] != L'%') {
            const size_t next = std::min(text.find(L'%', i), text.size());
            length += next - i;
            i = next;
            continue;
        }
        const size_t close = text.find(L'%', i + 1);
        if (close == std::wstring::npos) {
            length += text.size() - i;
            break;
        }
        auto [it, added] = lengths.try_emplace(text.substr(i + 1, close - i - 1), kUnknown);
        if (added && !it->first.empty()) {
            const DWORD n = GetEnvironmentVariableW(it->first.c_str(), nullptr, 0);
            if (n != 0) it->second = n - 1;
        }
        if (it->second != kUnknown) {
            length += it->second;
            i = close + 1;
        } else {
            // An unknown name stays as written; its closing sign may open
            // the next variable.
            length += close - i;
            i = close;
        }
    }
    return std::min(length, kMostExpanded);
}

std::wstring ExpandEnv(const std::wstring& text) {
    std::wstring out;
    ExpandEnvChecked(text, out);
    return out;
}

std::wstring FileNameOf(const std::wstring& path) {
    size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

std::wstring FinalPath(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    CloseHandle(h);
    if (n == 0 || n >= buffer.size()) return path;
    std::wstring final(buffer.data(), n);
    auto startsWith = [&](const wchar_t* prefix, size_t length) {
        return final.size() >= length && EqualsNoCase(final.substr(0, length), prefix);
    };
    if (startsWith(L"\\\\?\\UNC\\", 8)) return L"\\\\" + final.substr(8);
    if (startsWith(L"\\\\?\\", 4)) return final.substr(4);
    return final;
}

bool WriteFileTemp(const std::wstring& path, const std::string& data, std::wstring& error) {
    const std::wstring temp = path + L".tmp";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = L"cannot create " + temp + L": " + ErrorText(GetLastError());
        return false;
    }
    if (!data.empty()) {
        DWORD written = 0;
        DWORD code = ERROR_WRITE_FAULT;
        // One WriteFile call: its count is a DWORD, so larger data never fits.
        bool ok = data.size() <= 0xFFFFFFFFull;
        if (!ok) code = ERROR_INVALID_PARAMETER;
        if (ok && !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
            ok = false;
            code = GetLastError();
        }
        if (!ok || written != data.size()) {
            CloseHandle(h);
            DeleteFileW(temp.c_str());
            error = L"cannot write " + temp + L": " + ErrorText(code);
            return false;
        }
    }
    BOOL flushed = FlushFileBuffers(h);
    DWORD flushError = flushed ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!flushed) {
        DeleteFileW(temp.c_str());
        error = L"cannot write " + temp + L": " + ErrorText(flushError);
        return false;
    }
    return true;
}

bool PlaceFileTemp(const std::wstring& path, std::wstring& error, bool flushFolder) {
    const std::wstring temp = path + L".tmp";
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | (flushFolder ? MOVEFILE_WRITE_THROUGH : 0))) {
        error = L"cannot replace " + path + L": " + ErrorText(GetLastError());
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::wstring& path, const std::string& data, std::wstring& error) {
    return WriteFileTemp(path, data, error) && PlaceFileTemp(path, error);
}
