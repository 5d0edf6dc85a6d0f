// Interface languages and short dates of the simulated machine.
//
// Each user's interface language is a locale name kept in one small table of
// the machine folder ("uilanguage.txt": a SID or "*" for the machine's
// default, a tab, the name), so that the tool can switch a user's Windows to
// Slovak before the program starts. The locales the machine knows carry
// their identifier and short date pattern, as Windows reports them.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/locale/sim_locale.h"
#include "platform/locale/win_locale.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"

namespace winsim {
namespace {

struct LocaleRecord {
    const wchar_t* name;
    LCID lcid;
    const wchar_t* shortDate;
};

// The first entry doubles as the fallback: UiLanguageOf starts from its name and UserLocale
// returns it when a lookup finds nothing, so putting another entry on top changes the default
// language. Names and identifiers must stay unique, because both lookups stop at the first match.
const LocaleRecord kLocales[] = {
    {L"en-US", 0x0409, L"M/d/yyyy"},
    {L"en-GB", 0x0809, L"dd/MM/yyyy"},
    {L"en-AU", 0x0C09, L"d/MM/yyyy"},
    {L"en-CA", 0x1009, L"yyyy-MM-dd"},
    {L"en-IN", 0x4009, L"dd-MM-yyyy"},
    {L"sk-SK", 0x041B, L"d. M. yyyy"},
    {L"cs-CZ", 0x0405, L"dd.MM.yyyy"},
    {L"de-DE", 0x0407, L"dd.MM.yyyy"},
    {L"de-AT", 0x0C07, L"dd.MM.yyyy"},
    {L"de-CH", 0x0807, L"dd.MM.yyyy"},
    {L"fr-FR", 0x040C, L"dd/MM/yyyy"},
    {L"fr-BE", 0x080C, L"dd-MM-yy"},
    {L"fr-CA", 0x0C0C, L"yyyy-MM-dd"},
    {L"fr-CH", 0x100C, L"dd.MM.yyyy"},
    {L"es-ES", 0x0C0A, L"dd/MM/yyyy"},
    {L"es-MX", 0x080A, L"dd/MM/yyyy"},
    {L"es-AR", 0x2C0A, L"d/M/yyyy"},
    {L"es-US", 0x540A, L"M/d/yyyy"},
    {L"it-IT", 0x0410, L"dd/MM/yyyy"},
    {L"it-CH", 0x0810, L"dd.MM.yyyy"},
    {L"pt-BR", 0x0416, L"dd/MM/yyyy"},
    {L"pt-PT", 0x0816, L"dd/MM/yyyy"},
    {L"pl-PL", 0x0415, L"dd.MM.yyyy"},
    {L"hu-HU", 0x040E, L"yyyy. MM. dd."},
    {L"ro-RO", 0x0418, L"dd.MM.yyyy"},
    {L"nl-NL", 0x0413, L"d-M-yyyy"},
    {L"nl-BE", 0x0813, L"d/MM/yyyy"},
    {L"uk-UA", 0x0422, L"dd.MM.yyyy"},
    {L"ru-RU", 0x0419, L"dd.MM.yyyy"},
    {L"tr-TR", 0x041F, L"d.MM.yyyy"},
    {L"ja-JP", 0x0411, L"yyyy/MM/dd"},
    {L"zh-CN", 0x0804, L"yyyy/M/d"},
    {L"zh-SG", 0x1004, L"d/M/yyyy"},
    {L"zh-TW", 0x0404, L"yyyy/M/d"},
    {L"zh-HK", 0x0C04, L"d/M/yyyy"},
    {L"zh-MO", 0x1404, L"d/M/yyyy"},
    {L"zh-Hans", 0x0004, L"yyyy/M/d"},
    {L"zh-Hant", 0x7C04, L"d/M/yyyy"},
    {L"ko-KR", 0x0412, L"yyyy-MM-dd"},
    {L"id-ID", 0x0421, L"dd/MM/yyyy"},
    {L"vi-VN", 0x042A, L"dd/MM/yyyy"},
    {L"hi-IN", 0x0439, L"dd-MM-yyyy"},
    {L"sv-SE", 0x041D, L"yyyy-MM-dd"},
    {L"da-DK", 0x0406, L"dd-MM-yyyy"},
    {L"nb-NO", 0x0414, L"dd.MM.yyyy"},
    {L"fi-FI", 0x040B, L"d.M.yyyy"},
    {L"el-GR", 0x0408, L"d/M/yyyy"},
    {L"bg-BG", 0x0402, L"d.M.yyyy"},
    {L"hr-HR", 0x041A, L"d.M.yyyy."},
    {L"sl-SI", 0x0424, L"d. MM. yyyy"},
    {L"lt-LT", 0x0427, L"yyyy-MM-dd"},
    {L"lv-LV", 0x0426, L"dd.MM.yyyy"},
    {L"et-EE", 0x0425, L"dd.MM.yyyy"},
    {L"he-IL", 0x040D, L"dd/MM/yyyy"},
    {L"ar-SA", 0x0401, L"dd/MM/yy"},
    {L"th-TH", 0x041E, L"d/M/yyyy"},
};

const LocaleRecord* FindByName(const wchar_t* name) {
    // Lengths of -1 mean zero-terminated text and TRUE ignores case, so "SK-sk" finds "sk-SK". The
    // result has to be compared with CSTR_EQUAL, since this API does not report equality as zero.
    for (const auto& r : kLocales)
        if (CompareStringOrdinal(r.name, -1, name, -1, TRUE) == CSTR_EQUAL) return &r;
    return nullptr;
}

const LocaleRecord* FindById(LCID lcid) {
    for (const auto& r : kLocales)
        if (r.lcid == lcid) return &r;
    return nullptr;
}

std::string TablePath() { return StatePath("uilanguage.txt"); }

struct Row {
    std::wstring sid;  // "*" for the machine's default
    std::wstring locale;
};

// A file that cannot be opened gives no rows, which readers treat as nobody having chosen a
// language.
std::vector<Row> LoadRows() {
    std::vector<Row> rows;
    std::ifstream in(TablePath());
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::wstring locale = Widen(line.substr(tab + 1));
        // Rows with an unknown locale are dropped here, so callers only see names that FindByName
        // can resolve. As SaveRows writes back just what was loaded, such lines, and those without
        // a tab, vanish from the file at the next change.
        if (!FindByName(locale.c_str())) continue;
        rows.push_back({Widen(line.substr(0, tab)), locale});
    }
    return rows;
}

bool SaveRows(const std::vector<Row>& rows, std::string* error) {
    struct stat st;
    // Testing the folder first gives a missing machine its own message, distinct from a failed
    // write.
    if (stat(StatePath("").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = "no machine folder";
        return false;
    }
    std::string text;
    // The whole table is rebuilt as text, one row per line; the machine's default set to Slovak
    // becomes "*", a tab and "sk-SK".
    for (const auto& r : rows) text += Narrow(r.sid) + "\t" + Narrow(r.locale) + "\n";
    if (!WriteFileWhole(TablePath(), text)) {
        if (error) *error = "cannot write " + TablePath();
        return false;
    }
    return true;
}

// An empty SID stands for the machine's default, and writers must map it to "*" here before
// comparing it with stored rows.
std::wstring RowKey(const std::wstring& sid) { return sid.empty() ? L"*" : sid; }

bool SameSid(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The table file is read again on each call, so a language change shows at the next query. The
// reference points into the static table and stays valid for the life of the process.
const LocaleRecord& UserLocale() {
    std::wstring name = UiLanguageOf(CurrentIdentity().sid);
    const LocaleRecord* r = FindByName(name.c_str());
    return r ? *r : kLocales[0];
}

// Copies text and its terminating zero as the Windows text functions do.
int CopyOut(const std::wstring& text, LPWSTR out, int outChars) {
    // The count includes the terminating zero: "5. 3. 2024" has 10 characters and needs 11.
    int needed = static_cast<int>(text.size()) + 1;
    // A size of zero only asks for the length, so it must be answered before the null check;
    // callers may pass no buffer then.
    if (outChars == 0) return needed;
    if (!out || outChars < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A short buffer is left untouched: nothing is cut off to fit, and the caller gets 0 with the
    // error code.
    if (outChars < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(out, text.size());
    out[text.size()] = L'\0';
    return needed;
}

std::wstring Number(unsigned value, int minDigits) {
    wchar_t buf[16];
    // The width pads with zeros but never cuts digits: 5 with two digits gives "05", while 12 with
    // one digit still gives "12".
    swprintf(buf, 16, L"%0*u", minDigits, value);
    return buf;
}

// Expands a date picture; false for a picture this machine cannot show.
bool ExpandPicture(const wchar_t* picture, const SYSTEMTIME& d, std::wstring& out) {
    // The loop header does not advance p, so each branch must move it past what it consumed. With
    // 5 March 2024, "d. M. yyyy" becomes "5. 3. 2024", the dots and spaces passing through as
    // literals.
    for (const wchar_t* p = picture; *p;) {
        wchar_t c = *p;
        if (c == L'\'') {
            ++p;
            for (;;) {
                if (!*p) return true;  // an open quote runs to the end, as on Windows
                if (*p == L'\'') {
                    // Inside quotes a doubled quote yields one quote character and the text goes
                    // on, so 'o''clock' gives o'clock. This has to be tested before the closing
                    // quote is accepted.
                    if (p[1] == L'\'') {
                        out += L'\'';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                out += *p++;
            }
            continue;
        }
        if (c != L'd' && c != L'M' && c != L'y') {
            out += c;
            ++p;
            continue;
        }
        int run = 0;
        while (p[run] == c) ++run;
        p += run;
        if (c == L'd') {
            if (run > 2) return false;  // day names are not known here
            out += Number(d.wDay, run);
        } else if (c == L'M') {
            if (run > 2) return false;  // month names are not known here
            out += Number(d.wMonth, run);
        } else if (run <= 2) {
            // For 2005, "y" gives "5" and "yy" gives "05".
            out += Number(d.wYear % 100, run == 1 ? 1 : 2);
        } else {
            // Three letters print the full year without padding; four or more set the minimum
            // width, so "yyyyy" turns 2024 into "02024".
            out += Number(d.wYear, run == 3 ? 1 : run);
        }
    }
    return true;
}

bool ValidDate(const SYSTEMTIME& d) {
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range must be checked before wMonth - 1 indexes kDays below.
    if (d.wYear < 1601 || d.wYear > 30827 || d.wMonth < 1 || d.wMonth > 12 || d.wDay < 1) return false;
    // Century years are leap only when divisible by 400: 29 February passes for 2000 and fails for
    // 1900.
    bool leap = (d.wYear % 4 == 0 && d.wYear % 100 != 0) || d.wYear % 400 == 0;
    unsigned days = d.wMonth == 2 && !leap ? 28 : kDays[d.wMonth - 1];
    return d.wDay <= days;
}

}  // namespace

bool SetUiLanguage(const std::wstring& locale, const std::wstring& userSid, std::string* error) {
    const LocaleRecord* r = FindByName(locale.c_str());
    if (!r) {
        if (error) *error = "unknown locale name: " + Narrow(locale);
        return false;
    }
    // The lock is taken before loading and held until return, so the load, edit and save form one
    // step; otherwise two writers could each save over the other's row.
    MachineFileLock lock(StatePath("uilanguage.lock"));
    std::vector<Row> rows = LoadRows();
    std::wstring key = RowKey(userSid);
    bool replaced = false;
    for (auto& row : rows) {
        if (SameSid(row.sid, key)) {
            // The table's own spelling is stored, not the caller's. The loop does not stop at the
            // first match, so duplicate rows for one SID all end up with the same locale.
            row.locale = r->name;
            replaced = true;
        }
    }
    if (!replaced) rows.push_back({key, r->name});
    return SaveRows(rows, error);
}

// Removing a row that does not exist still succeeds if the save does. An empty SID removes the
// machine's default, after which users without a row fall back to the first known locale.
bool ClearUiLanguage(const std::wstring& userSid, std::string* error) {
    MachineFileLock lock(StatePath("uilanguage.lock"));
    std::vector<Row> rows = LoadRows();
    std::wstring key = RowKey(userSid);
    std::vector<Row> kept;
    for (auto& row : rows)
        if (!SameSid(row.sid, key)) kept.push_back(row);
    return SaveRows(kept, error);
}

std::wstring UiLanguageOf(const std::wstring& userSid) {
    std::wstring machineDefault = kLocales[0].name;
    for (const auto& row : LoadRows()) {
        // A user's own row wins wherever it stands, even after the "*" row, because the default is
        // only returned once all rows have been searched.
        if (!userSid.empty() && SameSid(row.sid, userSid)) return row.locale;
        if (row.sid == L"*") machineDefault = row.locale;
    }
    return machineDefault;
}

std::vector<std::wstring> KnownLocaleNames() {
    std::vector<std::wstring> names;
    for (const auto& r : kLocales) names.push_back(r.name);
    return names;
}

}  // namespace winsim

using namespace winsim;

// The cast keeps the low 16 bits, which hold the whole identifier for every locale in the table.
LANGID GetUserDefaultUILanguage() { return static_cast<LANGID>(UserLocale().lcid); }

int LCIDToLocaleName(LCID locale, LPWSTR name, int nameChars, DWORD flags) {
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const LocaleRecord* r = FindById(locale);
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // For 0x041B this copies "sk-SK" and returns 6, or returns 6 without copying when nameChars is
    // 0.
    return CopyOut(r->name, name, nameChars);
}

int GetDateFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR dateText,
                    int dateChars, LPCWSTR calendar) {
    if (calendar || dateChars < 0 || (dateChars > 0 && !dateText)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A picture and a format flag exclude each other; only the short date is known.
    if ((format && flags != 0) || (!format && flags != DATE_SHORTDATE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A null name means the current user's locale. With a caller's picture the locale must still
    // be known, although its short date pattern goes unused.
    const LocaleRecord* r = localeName ? FindByName(localeName) : &UserLocale();
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SYSTEMTIME now;
    if (!date) GetLocalTime(&now);
    const SYSTEMTIME& d = date ? *date : now;
    if (!ValidDate(d)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring text;
    // Text is built in a local string first, so a picture that fails halfway leaves the caller's
    // buffer unchanged.
    if (!ExpandPicture(format ? format : r->shortDate, d, text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(text, dateText, dateChars);
}
