#include "shared/appspec.h"

#include <cstdint>
#include <cwctype>

#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

constexpr size_t kPrefixLength = 8;  // "service:" and "package:"

bool HasPrefix(const std::wstring& spec, const wchar_t* prefix) {
    // Asked twice for every entry of every resolution: compared in place,
    // and a text that begins with another ASCII character (a path, as a
    // rule) is told apart without the comparison that looks up the case of
    // every character. Another first character may still match ignoring
    // case, so it is compared in full.
    if (spec.size() <= kPrefixLength) return false;
    const auto first = static_cast<uint32_t>(spec[0]);
    if (first < 0x80 && (first | 0x20) != static_cast<uint32_t>(prefix[0])) return false;
    return CompareStringOrdinal(spec.c_str(), static_cast<int>(kPrefixLength), prefix, static_cast<int>(kPrefixLength),
                                TRUE) == CSTR_EQUAL;
}

const wchar_t* const kAddressSeparators = L",; \t";

bool HasDigit(const std::wstring& text) {
    for (wchar_t c : text)
        if (iswdigit(static_cast<wint_t>(c))) return true;
    return false;
}

}  // namespace

bool IsSystemSpec(const std::wstring& spec) { return EqualsNoCase(spec, L"System"); }

std::wstring SystemImagePath() { return ExpandEnv(L"%SystemRoot%\\System32\\ntoskrnl.exe"); }

bool IsServiceSpec(const std::wstring& spec) { return HasPrefix(spec, L"service:"); }

std::wstring ServiceNameOf(const std::wstring& spec) {
    return IsServiceSpec(spec) ? Trim(spec.substr(kPrefixLength)) : std::wstring();
}

bool IsPackageSpec(const std::wstring& spec) { return HasPrefix(spec, L"package:"); }

std::wstring PackageNameOf(const std::wstring& spec) {
    return IsPackageSpec(spec) ? Trim(spec.substr(kPrefixLength)) : std::wstring();
}

bool HasDnsToken(const std::wstring& list) {
    for (const std::wstring& part : Split(list, kAddressSeparators))
        if (EqualsNoCase(part, L"$dns")) return true;
    return false;
}

std::wstring ExpandDnsToken(const std::wstring& list, const std::wstring& replacement) {
    std::wstring result;
    bool first = true;
    // Read as the address parser reads it, so a spaced range stays one item.
    for (const std::wstring& part : Split(CollapseRangeSpaces(list), kAddressSeparators)) {
        const std::wstring& add = EqualsNoCase(part, L"$dns") ? replacement : part;
        if (add.empty()) continue;
        if (!first) result += L", ";
        result += add;
        first = false;
    }
    return result;
}

std::wstring AppPathStem(const std::wstring& part) {
    std::wstring kept;
    for (wchar_t c : part) {
        if (iswdigit(static_cast<wint_t>(c)) || c == L'_' || c == L'-' || c == L'.') continue;
        kept += c;
    }
    return ToLower(kept);
}

bool SameAppAfterUpdate(const std::wstring& previousPath, const std::wstring& newPath) {
    const std::vector<std::wstring> a = Split(previousPath, L"\\/");
    const std::vector<std::wstring> b = Split(newPath, L"\\/");
    if (a.size() != b.size() || a.size() < 3) return false;
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (EqualsNoCase(a[i], b[i])) continue;
        // Only one folder may change, never the file itself, and only from
        // one version number to another of the same name.
        if (++differing > 1 || i + 1 == a.size()) return false;
        if (!HasDigit(a[i]) || !HasDigit(b[i])) return false;
        if (AppPathStem(a[i]) != AppPathStem(b[i])) return false;
    }
    return differing == 1;
}

std::vector<AppEntry> ExpiredApps(Config& config, int64_t now, int64_t bootTime) {
    // The kept entries close up in place: a pass in which nothing ended
    // moves and allocates nothing.
    std::vector<AppEntry> ended;
    std::vector<AppEntry>& apps = config.apps;
    size_t kept = 0;
    for (size_t i = 0; i < apps.size(); ++i) {
        AppEntry& app = apps[i];
        const bool expired = app.expires != 0 && now >= app.expires;
        const bool rebooted = app.until_reboot && (app.added == 0 || app.added < bootTime);
        if (expired || rebooted) {
            ended.push_back(std::move(app));
        } else {
            if (kept != i) apps[kept] = std::move(app);
            ++kept;
        }
    }
    apps.erase(apps.begin() + static_cast<ptrdiff_t>(kept), apps.end());
    return ended;
}
