// Formatting of times, counts and endpoints for the user interface.
#include "ui/foundation/format.h"

#include "shared/text.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"

namespace {

constexpr int64_t kMinute = 600000000;
constexpr int64_t kHour = 36000000000;
constexpr int64_t kDay = 864000000000;

bool ToLocal(uint64_t fileTime, SYSTEMTIME& local) {
    FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME utc;
    return FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

const wchar_t* GroupSeparator(const std::wstring& code) {
    for (const wchar_t* c : {L"en", L"ja", L"zh-Hans", L"ko", L"hi"})
        if (code == c) return L",";
    for (const wchar_t* c : {L"de", L"es", L"it", L"pt-BR", L"ro", L"nl", L"tr", L"id", L"vi"})
        if (code == c) return L".";
    return L"\u00A0";
}

const LanguageInfo& Current() {
    const auto& table = LanguageTable();
    return CurrentLanguage > 0 && static_cast<size_t>(CurrentLanguage) < table.size()
               ? table[static_cast<size_t>(CurrentLanguage)]
               : table[0];
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// One folder or file name of each; neither holds a '\'. The usual greedy
// match with a return to the last '*', so no pattern can make it slow.
bool MatchPart(std::u16string_view p, std::u16string_view t) {
    size_t pi = 0, ti = 0, star = std::u16string_view::npos, resume = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            resume = ti;
        } else if (pi < p.size() && (p[pi] == u'?' || FoldAscii(p[pi]) == FoldAscii(t[ti]))) {
            ++pi;
            ++ti;
        } else if (star != std::u16string_view::npos) {
            pi = star + 1;
            ti = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    return pi == p.size();
}

}  // namespace

std::wstring FormatLocalDateTime(uint64_t fileTime) {
    SYSTEMTIME t;
    if (!ToLocal(fileTime, t)) return {};
    return Format(L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

std::wstring FormatDate(const SYSTEMTIME& local) {
    wchar_t buf[64];
    if (GetDateFormatEx(Current().localeTag, DATE_SHORTDATE, &local, nullptr, buf, 64, nullptr) >= 1) return buf;
    return Format(L"%u. %u. %u", local.wDay, local.wMonth, local.wYear);
}

std::wstring FormatLocalTime(uint64_t fileTime, bool withDate) {
    SYSTEMTIME t;
    if (!ToLocal(fileTime, t)) return {};
    std::wstring time = Format(L"%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    return withDate ? FormatDate(t) + L" " + time : time;
}

std::wstring FormatDayTime(uint64_t fileTime) {
    SYSTEMTIME t;
    if (!ToLocal(fileTime, t)) return {};
    SYSTEMTIME today;
    GetLocalTime(&today);
    if (SameDay(t, today)) return Translate(L"Today");
    FILETIME ft;
    SYSTEMTIME yesterday;
    if (SystemTimeToFileTime(&today, &ft)) {
        uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kDay;
        FILETIME back{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
        if (FileTimeToSystemTime(&back, &yesterday) && SameDay(t, yesterday)) return Translate(L"Yesterday");
    }
    return FormatDate(t);
}

std::wstring FormatEndpoint(const BlockedEvent& event) {
    if (event.remote_addr.empty()) return L"\u2014";
    if (event.remote_port == 0 || event.protocol == 1 || event.protocol == 58) return event.remote_addr;
    std::wstring port = std::to_wstring(event.remote_port);
    if (event.remote_addr.find(L':') != std::wstring::npos) return L"[" + event.remote_addr + L"]:" + port;
    return event.remote_addr + L":" + port;
}

std::wstring FormatCount(int64_t n) {
    std::wstring digits = std::to_wstring(n);
    std::wstring sign;
    if (!digits.empty() && digits[0] == L'-') {
        sign = L"-";
        digits.erase(0, 1);
    }
    const wchar_t* separator = GroupSeparator(Current().code);
    std::wstring out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return sign + out;
}

std::wstring FormatAllowedEndpoint(const AllowedConn& connection) {
    BlockedEvent e;
    e.remote_addr = connection.remote_addr;
    e.protocol = connection.protocol;
    e.remote_port = connection.direction == 1 ? 0 : connection.remote_port;
    return FormatEndpoint(e);
}

std::wstring DescribeAllowedPort(const AllowedConn& connection) {
    std::wstring d = DescribePort(static_cast<uint32_t>(connection.protocol), connection.remote_port);
    return d.empty() ? d : std::wstring(Translate(d.c_str()));
}

std::wstring TimeAgo(uint64_t fileTime) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t d = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
                static_cast<int64_t>(fileTime);
    if (d < kMinute) return Translate(L"just now");
    if (d < kHour) return TranslateFormat(L"%d min ago", static_cast<int>(d / kMinute));
    if (d >= kDay) return TranslatePlural(static_cast<uint32_t>(d / kDay), L"%d day ago", L"%d days ago");
    return TranslateFormat(L"%d h ago", static_cast<int>(d / kHour));
}

bool WildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    // Matched in UTF-16 units, as Windows does, so a '?' takes half of a
    // character outside the Basic Multilingual Plane there and here alike.
    std::u16string p = ToUtf16(pattern ? pattern : L"");
    std::u16string t = ToUtf16(text ? text : L"");
    // Neither wildcard matches a '\', so the n-th '\' of the pattern can only
    // meet the n-th '\' of the text: the names between them match one by one.
    std::u16string_view ps(p), ts(t);
    for (;;) {
        size_t pb = ps.find(u'\\'), tb = ts.find(u'\\');
        if ((pb == std::u16string_view::npos) != (tb == std::u16string_view::npos)) return false;
        if (!MatchPart(ps.substr(0, pb), ts.substr(0, tb))) return false;
        if (pb == std::u16string_view::npos) return true;
        ps.remove_prefix(pb + 1);
        ts.remove_prefix(tb + 1);
    }
}
