#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_volumes.h"

namespace {

// C: is the first volume of the machine's disk; the other letters follow in
// alphabetical order, so a device name never changes with the drives present.
unsigned VolumeNumber(wchar_t letter) { return static_cast<unsigned>(letter - L'C') + 1; }

bool DriveExists(wchar_t letter) {
    if (letter == L'C' || letter == L'Z') return true;
    std::string dir = winsim::MachineRoot() + "/drive_" + static_cast<char>(letter - L'A' + 'a');
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A drive that is a link into the machine's unc folder is a mapped share.
bool MappedShare(wchar_t letter, std::wstring& share) {
    if (letter == L'C' || letter == L'Z') return false;
    std::string link = winsim::MachineRoot() + "/drive_" + static_cast<char>(letter - L'A' + 'a');
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    std::string t = target;
    std::string unc = winsim::MachineRoot() + "/unc/";
    if (t.rfind(unc, 0) == 0) {
        t = t.substr(unc.size());
    } else if (t.rfind("../unc/", 0) == 0 || t.rfind("unc/", 0) == 0) {
        t = t.substr(t.find("unc/") + 4);
    } else {
        return false;
    }
    share.clear();
    for (char c : t) share += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    while (!share.empty() && share.back() == L'\\') share.pop_back();
    return !share.empty();
}

std::wstring TargetOf(wchar_t letter) {
    std::wstring share;
    if (MappedShare(letter, share)) {
        std::wstring t = L"\\Device\\LanmanRedirector\\;";
        t += letter;
        t += L":0000000000000000\\" + share;
        return t;
    }
    return L"\\Device\\HarddiskVolume" + std::to_wstring(VolumeNumber(letter));
}

DWORD Store(const std::vector<std::wstring>& items, LPWSTR out, DWORD size) {
    size_t need = 1;
    for (const auto& s : items) need += s.size() + 1;
    if (!out || need > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t pos = 0;
    for (const auto& s : items) {
        for (wchar_t c : s) out[pos++] = c;
        out[pos++] = 0;
    }
    out[pos++] = 0;
    return static_cast<DWORD>(pos);
}

}  // namespace

DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    if (!lpDeviceName) {
        std::vector<std::wstring> names;
        for (wchar_t l = L'A'; l <= L'Z'; ++l)
            if (l >= L'C' && DriveExists(l)) names.push_back(std::wstring(1, l) + L":");
        return Store(names, lpTargetPath, ucchMax);
    }
    std::wstring name = lpDeviceName;
    if (name.size() != 2 || name[1] != L':') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    wchar_t letter = name[0];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'C' || letter > L'Z' || !DriveExists(letter)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return Store({TargetOf(letter)}, lpTargetPath, ucchMax);
}

DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::wstring all;
    for (wchar_t l = L'C'; l <= L'Z'; ++l)
        if (DriveExists(l)) all += std::wstring(1, l) + L":\\" + L'\0';
    DWORD needed = static_cast<DWORD>(all.size() + 1);
    if (!lpBuffer || nBufferLength < needed) return needed;
    for (size_t i = 0; i < all.size(); ++i) lpBuffer[i] = all[i];
    lpBuffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
    // Only a drive's root is asked about here; it needs its trailing backslash.
    if (!lpRootPathName) return DRIVE_NO_ROOT_DIR;
    std::wstring root = lpRootPathName;
    if (root.size() != 3 || root[1] != L':' || (root[2] != L'\\' && root[2] != L'/')) return DRIVE_NO_ROOT_DIR;
    wchar_t letter = root[0];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z' || !DriveExists(letter)) return DRIVE_NO_ROOT_DIR;
    std::wstring share;
    return MappedShare(letter, share) ? DRIVE_REMOTE : DRIVE_FIXED;
}
