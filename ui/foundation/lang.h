// The languages of the user interface and the lookup of its texts. Every
// English text shown is also the key of its translation; the 20 tables are
// generated at build time from translations/<code>.txt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct LanguageInfo {
    const wchar_t* code;         // stored under HKCU "Language"
    const wchar_t* nativeName;
    const wchar_t* englishName;
    bool machineTranslated;      // not yet reviewed by a native speaker
    const wchar_t* localeTag;    // handed to the Windows formatting functions
};

// One slot of a language's table; slot 0 of every table is empty.
struct TranslationEntry {
    const wchar_t* key;
    const wchar_t* text;
};

struct TranslationTable {
    const TranslationEntry* slots;
    size_t count;
};

// The 21 languages; index 0 is English, and the index is the language's number.
const std::vector<LanguageInfo>& LanguageTable();
// Index of the first language whose code equals `code` ignoring case, or -1.
int FindLanguage(const wchar_t* code);

// Index into LanguageTable of the language shown; 0 until InitLanguage.
extern int32_t CurrentLanguage;

// Chooses the language at start: the given code alone when there is one,
// else the user's stored choice, else the Windows interface language.
void InitLanguage(const wchar_t* code);

// The tables, indexed like LanguageTable; English has none.
const std::vector<TranslationTable>& TranslationTables();

struct TranslationKeyHash {
    using is_transparent = void;
    size_t operator()(std::wstring_view key) const noexcept { return std::hash<std::wstring_view>{}(key); }
};
using TranslationMapType = std::unordered_map<std::wstring, const wchar_t*, TranslationKeyHash, std::equal_to<>>;

// The current language's key -> text map, filled on first use.
TranslationMapType& TranslationMap();

// The text to show for an English key; a miss returns the very pointer given.
const wchar_t* Translate(const wchar_t* key);
// An identifier key ("chip.allowed") with its English text as fallback.
const wchar_t* TranslateId(const wchar_t* id, const wchar_t* english);
// The translated format filled with the English format's arguments; cut
// after 4095 characters.
std::wstring TranslateFormat(const wchar_t* format, ...);
// The form of "plural:<singular>" that the count needs, filled with it.
std::wstring TranslatePlural(uint32_t count, const wchar_t* singular, const wchar_t* plural);
// 0, 1 or 2: which plural form of the language a count takes.
int PluralCategory(const std::wstring& code, int32_t n);

// Marks an English text kept in a table and translated where it is shown,
// so that the translation check finds it as a key.
constexpr const wchar_t* TextKey(const wchar_t* english) { return english; }
