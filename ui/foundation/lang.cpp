// Languages, the choice of one at start and the lookup of translated texts.
#include "ui/foundation/lang.h"
#include "ui/foundation/translation_record.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <set>

#include "platform/win.h"
#include "shared/text.h"

// Defined by the file generated from translations/<code>.txt; null for a
// language without a table.
const TranslationTable* GeneratedTranslationTable(std::wstring_view code);

int32_t CurrentLanguage = 0;

namespace {

std::atomic<bool> recording{false};
std::mutex recordedLock;
std::set<RecordedTranslationKey>& Recorded() {
    static auto* keys = new std::set<RecordedTranslationKey>;
    return *keys;
}

void Record(const wchar_t* key, const wchar_t* fallback = nullptr) {
    if (!recording.load(std::memory_order_relaxed) || !key) return;
    std::lock_guard<std::mutex> hold(recordedLock);
    Recorded().insert({key, fallback ? fallback : L""});
}

// A language index that can be used to look into the tables; anything set
// out of range shows English rather than reading past them.
size_t CurrentIndex() {
    size_t n = LanguageTable().size();
    return CurrentLanguage > 0 && static_cast<size_t>(CurrentLanguage) < n ? static_cast<size_t>(CurrentLanguage) : 0;
}

std::wstring Lowered(const wchar_t* text) {
    std::wstring s = text ? text : L"";
    if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// The user's choice stored by the language picker; a value too long for a
// language code fails the read.
bool StoredLanguage(std::wstring& code) {
    wchar_t buffer[32] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Language", RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return false;
    code = buffer;
    return true;
}

// The language of the Windows interface, mapped onto the table: an exact code
// or locale tag, Simplified Chinese by its names, else the first language of
// the same prefix. -1 when none fits.
int WindowsLanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(GetUserDefaultUILanguage(), name, LOCALE_NAME_MAX_LENGTH, 0) < 1) return -1;
    std::wstring loc = Lowered(name);
    const auto& table = LanguageTable();
    const LanguageInfo* found = nullptr;
    for (const auto& lang : table) {
        if (loc == Lowered(lang.code) || loc == Lowered(lang.localeTag)) {
            found = &lang;
            break;
        }
    }
    if (!found && loc.rfind(L"zh", 0) == 0) {
        // Traditional Chinese is not offered, so it must not fall to Simplified.
        if (loc.find(L"hans") != std::wstring::npos || loc == L"zh-cn" || loc == L"zh-sg")
            found = &table[static_cast<size_t>(FindLanguage(L"zh-Hans"))];
    } else if (!found) {
        std::wstring prefix = loc.substr(0, loc.find(L'-'));
        for (const auto& lang : table) {
            std::wstring code = Lowered(lang.code);
            if (code.substr(0, code.find(L'-')) == prefix) {
                found = &lang;
                break;
            }
        }
    }
    return found ? FindLanguage(found->code) : -1;
}

const wchar_t* CurrentCode() { return LanguageTable()[CurrentIndex()].code; }

}  // namespace

const std::vector<LanguageInfo>& LanguageTable() {
    static const std::vector<LanguageInfo> table = {
        {L"en", L"English", L"English", false, L"en-US"},
        {L"sk", L"Sloven\u010Dina", L"Slovak", false, L"sk-SK"},
        {L"cs", L"\u010Ce\u0161tina", L"Czech", true, L"cs-CZ"},
        {L"de", L"Deutsch", L"German", true, L"de-DE"},
        {L"fr", L"Fran\u00E7ais", L"French", true, L"fr-FR"},
        {L"es", L"Espa\u00F1ol", L"Spanish", true, L"es-ES"},
        {L"it", L"Italiano", L"Italian", true, L"it-IT"},
        {L"pt-BR", L"Portugu\u00EAs (Brasil)", L"Portuguese (Brazil)", true, L"pt-BR"},
        {L"pl", L"Polski", L"Polish", true, L"pl-PL"},
        {L"hu", L"Magyar", L"Hungarian", true, L"hu-HU"},
        {L"ro", L"Rom\u00E2n\u0103", L"Romanian", true, L"ro-RO"},
        {L"nl", L"Nederlands", L"Dutch", true, L"nl-NL"},
        {L"uk", L"\u0423\u043A\u0440\u0430\u0457\u043D\u0441\u044C\u043A\u0430", L"Ukrainian", true, L"uk-UA"},
        {L"ru", L"\u0420\u0443\u0441\u0441\u043A\u0438\u0439", L"Russian", true, L"ru-RU"},
        {L"tr", L"T\u00FCrk\u00E7e", L"Turkish", true, L"tr-TR"},
        {L"ja", L"\u65E5\u672C\u8A9E", L"Japanese", true, L"ja-JP"},
        {L"zh-Hans", L"\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09", L"Chinese (Simplified)", true, L"zh-CN"},
        {L"ko", L"\uD55C\uAD6D\uC5B4", L"Korean", true, L"ko-KR"},
        {L"id", L"Bahasa Indonesia", L"Indonesian", true, L"id-ID"},
        {L"vi", L"Ti\u1EBFng Vi\u1EC7t", L"Vietnamese", true, L"vi-VN"},
        {L"hi", L"\u0939\u093F\u0928\u094D\u0926\u0940", L"Hindi", true, L"hi-IN"},
    };
    return table;
}

int FindLanguage(const wchar_t* code) {
    if (!code) return -1;
    const auto& table = LanguageTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (CompareStringOrdinal(table[i].code, -1, code, -1, TRUE) == CSTR_EQUAL) return static_cast<int>(i);
    return -1;
}

void InitLanguage(const wchar_t* code) {
    CurrentLanguage = 0;
    if (code) {
        int index = FindLanguage(code);
        if (index >= 0) CurrentLanguage = index;
        return;
    }
    std::wstring stored;
    if (StoredLanguage(stored)) {
        int index = FindLanguage(stored.c_str());
        if (index >= 0) {
            CurrentLanguage = index;
            return;
        }
    }
    int index = WindowsLanguage();
    if (index >= 0) CurrentLanguage = index;
}

const std::vector<TranslationTable>& TranslationTables() {
    static const std::vector<TranslationTable> tables = [] {
        std::vector<TranslationTable> t;
        for (const auto& lang : LanguageTable()) {
            const TranslationTable* g = t.empty() ? nullptr : GeneratedTranslationTable(lang.code);
            t.push_back(g ? *g : TranslationTable{nullptr, 0});
        }
        return t;
    }();
    return tables;
}

TranslationMapType& TranslationMap() {
    struct Maps {
        std::vector<TranslationMapType> maps;
        std::vector<bool> built;
    };
    static Maps state = [] {
        Maps m;
        m.maps.resize(LanguageTable().size());
        m.built.resize(LanguageTable().size(), false);
        return m;
    }();
    size_t index = CurrentIndex();
    if (!state.built[index]) {
        state.built[index] = true;
        const TranslationTable& table = TranslationTables()[index];
        TranslationMapType& map = state.maps[index];
        map.reserve(table.count);
        for (size_t i = 0; i < table.count; ++i)
            if (table.slots[i].key) map.emplace(table.slots[i].key, table.slots[i].text);
    }
    return state.maps[index];
}

void RecordTranslationKeys(bool on) { recording.store(on); }

std::vector<RecordedTranslationKey> TakeRecordedTranslationKeys() {
    std::lock_guard<std::mutex> hold(recordedLock);
    std::vector<RecordedTranslationKey> keys(Recorded().begin(), Recorded().end());
    Recorded().clear();
    return keys;
}

std::vector<std::wstring> UntranslatedKeys(const std::vector<RecordedTranslationKey>& keys) {
    std::vector<std::wstring> missing;
    const auto& tables = TranslationTables();
    std::vector<std::set<std::wstring_view>> present(tables.size());
    for (size_t t = 1; t < tables.size(); ++t)
        for (size_t i = 0; i < tables[t].count; ++i)
            if (tables[t].slots[i].key) present[t].insert(tables[t].slots[i].key);
    for (const auto& k : keys) {
        for (size_t t = 1; t < tables.size(); ++t) {
            if (present[t].count(k.key) || (!k.fallback.empty() && present[t].count(k.fallback))) continue;
            missing.push_back(k.key);
            break;
        }
    }
    return missing;
}

const wchar_t* Translate(const wchar_t* key) {
    Record(key);
    if (CurrentIndex() == 0 || !key) return key;
    const TranslationMapType& map = TranslationMap();
    auto it = map.find(std::wstring_view(key));
    return it != map.end() ? it->second : key;
}

const wchar_t* TranslateId(const wchar_t* id, const wchar_t* english) {
    Record(id, english);
    if (CurrentIndex() == 0) return english;
    const TranslationMapType& map = TranslationMap();
    auto it = map.find(std::wstring_view(id));
    if (it != map.end()) return it->second;
    it = map.find(std::wstring_view(english));
    return it != map.end() ? it->second : english;
}

std::wstring TranslateFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = FormatV(Translate(format), args);
    va_end(args);
    return out;
}

std::wstring TranslatePlural(uint32_t count, const wchar_t* singular, const wchar_t* plural) {
    auto english = [&] { return Format(count == 1 ? singular : plural, count); };
    if (recording.load(std::memory_order_relaxed) && singular) Record((L"plural:" + std::wstring(singular)).c_str());
    if (CurrentIndex() == 0 || !singular) return english();
    const TranslationMapType& map = TranslationMap();
    auto it = map.find(L"plural:" + std::wstring(singular));
    if (it == map.end()) return english();
    std::vector<std::wstring> forms = Split(it->second, L"|");
    int category = PluralCategory(CurrentCode(), static_cast<int32_t>(count));
    if (static_cast<size_t>(category) >= forms.size()) return english();
    return Format(forms[static_cast<size_t>(category)].c_str(), count);
}

int PluralCategory(const std::wstring& code, int32_t n) {
    auto in = [](const std::wstring& c, std::initializer_list<const wchar_t*> codes) {
        for (const wchar_t* x : codes)
            if (c == x) return true;
        return false;
    };
    const int32_t last = n % 10, lastTwo = n % 100;
    if (in(code, {L"ja", L"zh-Hans", L"ko", L"id", L"vi"})) return 0;
    if (in(code, {L"sk", L"cs"})) return n == 1 ? 0 : (n >= 2 && n <= 4 ? 1 : 2);
    if (code == L"pl") {
        if (n == 1) return 0;
        return last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14) ? 1 : 2;
    }
    if (in(code, {L"ru", L"uk"})) {
        if (last == 1 && lastTwo != 11) return 0;
        return last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14) ? 1 : 2;
    }
    if (code == L"ro") {
        if (n == 1) return 0;
        return n == 0 || (lastTwo >= 2 && lastTwo <= 19) ? 1 : 2;
    }
    if (in(code, {L"fr", L"pt-BR", L"hi"})) return n == 0 || n == 1 ? 0 : 1;
    return n == 1 ? 0 : 1;
}
