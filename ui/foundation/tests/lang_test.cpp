#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/locale/sim_locale.h"
#include "platform/registry/sim_registry.h"
#include "platform/testing/machine_fixture.h"
#include "ui/foundation/lang.h"

namespace {

// Runs a test in one language and leaves English behind.
class InLanguage {
public:
    explicit InLanguage(const wchar_t* code) {
        CurrentLanguage = FindLanguage(code);
        EXPECT_GE(CurrentLanguage, 0) << code;
    }
    ~InLanguage() { CurrentLanguage = 0; }
};

TEST(LanguageTable, TheTwentyOneLanguagesInOrder) {
    const auto& t = LanguageTable();
    ASSERT_EQ(t.size(), 21u);
    const wchar_t* codes[] = {L"en", L"sk", L"cs", L"de", L"fr", L"es", L"it", L"pt-BR", L"pl", L"hu", L"ro",
                              L"nl", L"uk", L"ru", L"tr", L"ja", L"zh-Hans", L"ko", L"id", L"vi", L"hi"};
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_STREQ(t[i].code, codes[i]);
        // Only English and Slovak were written by people who speak them.
        EXPECT_EQ(t[i].machineTranslated, i > 1) << i;
    }
    EXPECT_STREQ(t[16].nativeName, L"\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09");  // full-width brackets
    EXPECT_STREQ(t[16].localeTag, L"zh-CN");
    EXPECT_STREQ(t[1].nativeName, L"Sloven\u010Dina");
    EXPECT_STREQ(t[7].englishName, L"Portuguese (Brazil)");
}

TEST(LanguageTable, FindIgnoresLetterCase) {
    EXPECT_EQ(FindLanguage(L"pt-br"), 7);
    EXPECT_EQ(FindLanguage(L"ZH-HANS"), 16);
    EXPECT_EQ(FindLanguage(L"en"), 0);
    EXPECT_EQ(FindLanguage(L"pt"), -1);
    EXPECT_EQ(FindLanguage(L""), -1);
    EXPECT_EQ(FindLanguage(nullptr), -1);
}

class InitLanguageTest : public winsim::MachineTest {
protected:
    void TearDown() override {
        CurrentLanguage = 0;
        winsim::MachineTest::TearDown();
    }
    void WindowsSpeaks(const wchar_t* locale) {
        std::string error;
        ASSERT_TRUE(winsim::SetUiLanguage(locale, L"", &error)) << error;
    }
    static std::wstring Chosen() { return LanguageTable()[static_cast<size_t>(CurrentLanguage)].code; }
};

TEST_F(InitLanguageTest, AGivenCodeDecidesAlone) {
    WindowsSpeaks(L"de-DE");
    struct {
        const wchar_t* code;
        const wchar_t* chosen;
    } cases[] = {{L"PT-br", L"pt-BR"}, {L"sk", L"sk"}, {L"zh-hans", L"zh-Hans"},
                 {L"xx", L"en"},        // unknown: English, not the Windows language
                 {L"", L"en"},          {L"pt", L"en"}};
    for (const auto& c : cases) {
        CurrentLanguage = 5;
        InitLanguage(c.code);
        EXPECT_EQ(Chosen(), c.chosen) << c.code;
    }
}

TEST_F(InitLanguageTest, TheWindowsLanguageMapsOntoTheTable) {
    struct {
        const wchar_t* windows;
        const wchar_t* chosen;
    } cases[] = {
        {L"en-US", L"en"},    {L"sk-SK", L"sk"},      {L"zh-CN", L"zh-Hans"}, {L"zh-SG", L"zh-Hans"},
        {L"zh-Hans", L"zh-Hans"},                      {L"zh-TW", L"en"},      {L"zh-HK", L"en"},
        {L"zh-Hant", L"en"},  {L"pt-PT", L"pt-BR"},   {L"pt-BR", L"pt-BR"},   {L"en-GB", L"en"},
        {L"es-MX", L"es"},    {L"de-AT", L"de"},      {L"fr-CA", L"fr"},      {L"hi-IN", L"hi"},
        {L"sv-SE", L"en"},    {L"nb-NO", L"en"},
    };
    for (const auto& c : cases) {
        WindowsSpeaks(c.windows);
        CurrentLanguage = 3;
        InitLanguage(nullptr);
        EXPECT_EQ(Chosen(), c.chosen) << c.windows;
    }
}

TEST_F(InitLanguageTest, TheStoredChoiceComesBeforeWindows) {
    const std::wstring key = L"HKCU\\Software\\Brackmoor";
    struct {
        const wchar_t* stored;  // null: no value
        DWORD type;
        const wchar_t* windows;
        const wchar_t* chosen;
    } cases[] = {
        {L"de", REG_SZ, L"sk-SK", L"de"},
        {L"PT-BR", REG_SZ, L"sk-SK", L"pt-BR"},
        {L"klingon", REG_SZ, L"sk-SK", L"sk"},      // no code of the table: Windows decides
        {L"", REG_SZ, L"ja-JP", L"ja"},
        {L"pt", REG_SZ, L"pt-PT", L"pt-BR"},        // the stored value must be a whole code
        {L"de", REG_EXPAND_SZ, L"sk-SK", L"de"},    // read as REG_SZ after expansion
        {L"de", REG_MULTI_SZ, L"sk-SK", L"sk"},     // another type fails the read
        {nullptr, REG_SZ, L"zh-TW", L"en"},
        // 32 characters with the terminator do not fit the buffer.
        {L"dddddddddddddddddddddddddddddddd", REG_SZ, L"fr-FR", L"fr"},
    };
    for (const auto& c : cases) {
        winsim::reg::DeleteValue(key, L"Language");
        if (c.stored) ASSERT_TRUE(winsim::reg::PutString(key, L"Language", c.stored, c.type));
        WindowsSpeaks(c.windows);
        InitLanguage(nullptr);
        EXPECT_EQ(Chosen(), c.chosen) << (c.stored ? c.stored : L"(none)") << " " << c.windows;
    }
    // A code given at start wins over the stored choice, and an unknown one
    // leaves English without looking at it.
    ASSERT_TRUE(winsim::reg::PutString(key, L"Language", L"de"));
    InitLanguage(L"fr");
    EXPECT_EQ(Chosen(), L"fr");
    InitLanguage(L"xx");
    EXPECT_EQ(Chosen(), L"en");
}

TEST(PluralCategory, RulesPerLanguage) {
    struct {
        const wchar_t* code;
        std::set<int32_t> zero, one, two;
    } cases[] = {
        {L"ru", {1, 21, 101}, {2, 3, 4, 22}, {0, 5, 11, 12, 14, 111}},
        {L"uk", {1, 21, 101, 1001}, {2, 24, 102}, {0, 11, 12, 13, 14, 25, 112}},
        {L"sk", {1}, {2, 3, 4}, {0, 5, 21, 22, 102}},
        {L"cs", {1}, {2, 4}, {0, 5, 22}},
        {L"pl", {1}, {2, 3, 4, 22, 104}, {0, 5, 11, 12, 13, 14, 21, 112}},
        {L"ro", {1}, {0, 2, 19, 102, 119}, {20, 21, 100, 101, 120}},
        {L"fr", {0, 1}, {2, 3, 100}, {}},
        {L"pt-BR", {0, 1}, {2}, {}},
        {L"hi", {0, 1}, {2}, {}},
        {L"de", {1}, {0, 2, 21}, {}},
        {L"en", {1}, {0, 2, 11}, {}},
        {L"ja", {0, 1, 2, 5, 100}, {}, {}},
        {L"zh-Hans", {0, 1, 7}, {}, {}},
        {L"PL", {1}, {0, 2, 3, 5}, {}},  // codes compare exactly: not Polish
    };
    for (const auto& c : cases) {
        for (int32_t n : c.zero) EXPECT_EQ(PluralCategory(c.code, n), 0) << c.code << " " << n;
        for (int32_t n : c.one) EXPECT_EQ(PluralCategory(c.code, n), 1) << c.code << " " << n;
        for (int32_t n : c.two) EXPECT_EQ(PluralCategory(c.code, n), 2) << c.code << " " << n;
    }
}

TEST(Translate, EnglishGivesBackTheVeryPointer) {
    CurrentLanguage = 0;
    const wchar_t* key = L"Today";
    EXPECT_EQ(Translate(key), key);
    const wchar_t* id = L"chip.allowed";
    EXPECT_EQ(Translate(id), id);
    EXPECT_STREQ(TranslateId(L"chip.allowed", L"Allowed"), L"Allowed");
    EXPECT_TRUE(TranslationMap().empty());
}

TEST(Translate, LooksUpTheCurrentLanguageAndKeepsMissesRecognisable) {
    InLanguage sk(L"sk");
    EXPECT_STREQ(Translate(L"Today"), L"Dnes");
    const wchar_t* unknown = L"No such text";
    EXPECT_EQ(Translate(unknown), unknown);
    EXPECT_EQ(Translate(L"today"), std::wstring(L"today"));  // keys are case-sensitive
    CurrentLanguage = FindLanguage(L"de");
    EXPECT_STREQ(Translate(L"Today"), L"Heute");
    CurrentLanguage = 99;  // out of range: English rather than a read past the tables
    EXPECT_STREQ(Translate(L"Today"), L"Today");
}

TEST(Translate, IdKeysFallBackToTheirEnglishText) {
    InLanguage sk(L"sk");
    EXPECT_STREQ(TranslateId(L"theme.system", L"System"), L"Podľa systému");
    EXPECT_STREQ(TranslateId(L"module:On", L"On"), L"Zapnutý");
    // A table without the id key shows the translation of the English text.
    auto& map = TranslationMap();
    auto saved = map.extract(L"theme.system");
    EXPECT_STREQ(TranslateId(L"theme.system", L"System"), L"Syst\u00E9m");
    map.insert(std::move(saved));
    // Neither known: the English text itself.
    const wchar_t* english = L"Nothing like it";
    EXPECT_EQ(TranslateId(L"no.such.id", english), english);
}

TEST(Translate, FormatsWithTheTranslatedFormatAndCuts) {
    {
        InLanguage de(L"de");
        EXPECT_EQ(TranslateFormat(L"Rule: %s", L"Web"), L"Regel: Web");
        EXPECT_EQ(TranslateFormat(L"%d min ago", 5), L"vor 5 Min.");
    }
    EXPECT_EQ(TranslateFormat(L"Rule: %s", L"Web"), L"Rule: Web");
    std::wstring longName(5000, L'x');
    std::wstring cut = TranslateFormat(L"Rule: %s", longName.c_str());
    EXPECT_EQ(cut.size(), 4095u);
    EXPECT_EQ(cut.substr(0, 6), L"Rule: ");
}

TEST(TranslatePlural, EnglishFormsAndTheLanguagesForms) {
    struct {
        const wchar_t* code;
        uint32_t n;
        const wchar_t* expected;
    } cases[] = {
        {L"en", 0, L"0 rules"},          {L"en", 1, L"1 rule"},         {L"en", 2, L"2 rules"},
        {L"sk", 0, L"0 pravidiel"},      {L"sk", 1, L"1 pravidlo"},     {L"sk", 3, L"3 pravidl\u00E1"},
        {L"pl", 0, L"0 regu\u0142"},     {L"pl", 22, L"22 regu\u0142y"}, {L"pl", 12, L"12 regu\u0142"},
        {L"ro", 0, L"0 reguli"},         {L"ro", 1, L"1 regul\u0103"},  {L"ro", 20, L"20 de reguli"},
        {L"fr", 0, L"0 r\u00E8gle"},     {L"fr", 2, L"2 r\u00E8gles"},
        {L"ru", 21, L"21 \u043F\u0440\u0430\u0432\u0438\u043B\u043E"},
        {L"ja", 5, L"5 \u4EF6\u306E\u30EB\u30FC\u30EB"},
    };
    for (const auto& c : cases) {
        InLanguage lang(c.code);
        EXPECT_EQ(TranslatePlural(c.n, L"%d rule", L"%d rules"), c.expected) << c.code << " " << c.n;
    }
    // Some texts are the same in both English forms.
    EXPECT_EQ(TranslatePlural(1, L"%d blocked", L"%d blocked"), L"1 blocked");
    EXPECT_EQ(TranslatePlural(3, L"+%d more", L"+%d more"), L"+3 more");
}

TEST(TranslatePlural, MissingOrShortTranslationsShowTheEnglishForms) {
    InLanguage ru(L"ru");
    EXPECT_EQ(TranslatePlural(5, L"%d widget", L"%d widgets"), L"5 widgets");
    EXPECT_EQ(TranslatePlural(1, L"%d widget", L"%d widgets"), L"1 widget");
    // Two forms where Russian needs three: the third category falls back.
    auto& map = TranslationMap();
    map.emplace(L"plural:%d widget", L" %d \u0432\u0438\u0434\u0436\u0435\u0442 | | %d \u0432\u0438\u0434\u0436\u0435\u0442\u0430 ");
    EXPECT_EQ(TranslatePlural(21, L"%d widget", L"%d widgets"), L"21 \u0432\u0438\u0434\u0436\u0435\u0442");
    EXPECT_EQ(TranslatePlural(3, L"%d widget", L"%d widgets"), L"3 \u0432\u0438\u0434\u0436\u0435\u0442\u0430");
    EXPECT_EQ(TranslatePlural(5, L"%d widget", L"%d widgets"), L"5 widgets");
    map.erase(L"plural:%d widget");
}

TEST(TranslationTables, EveryLanguageButEnglishHasAFullTable) {
    const auto& tables = TranslationTables();
    ASSERT_EQ(tables.size(), LanguageTable().size());
    EXPECT_EQ(tables[0].slots, nullptr);
    EXPECT_EQ(tables[0].count, 0u);
    std::set<std::wstring> first;
    for (size_t i = 1; i < tables.size(); ++i) {
        ASSERT_NE(tables[i].slots, nullptr) << i;
        EXPECT_EQ(tables[i].count, tables[1].count) << i;
        EXPECT_EQ(tables[i].slots[0].key, nullptr);
        EXPECT_EQ(tables[i].slots[0].text, nullptr);
        std::set<std::wstring> keys;
        for (size_t s = 1; s < tables[i].count; ++s) keys.insert(tables[i].slots[s].key);
        if (i == 1) first = keys;
        EXPECT_EQ(keys, first) << LanguageTable()[i].englishName;
    }
    // The 7 identifier keys and the 22 plural keys are there; an area may
    // add plural keys of its own beside them.
    int ids = 0;
    for (const auto& k : first) {
        if (k == L"chip.allowed" || k == L"chip.blocked" || k == L"log.mode.allowed" || k == L"log.mode.blocked" ||
            k == L"module:On" || k == L"module:Off" || k == L"theme.system")
            ++ids;
    }
    EXPECT_EQ(ids, 7);
    for (const wchar_t* singular :
         {L"%d active rule", L"%d allowed application",
          L"%d application from your list is not in the file and will be removed.",
          L"%d application gets network access:", L"%d application is recorded.", L"%d application selected",
          L"%d application will be blocked as in the file", L"%d attempt", L"%d blocked", L"%d connection",
          L"%d day ago", L"%d destination in total", L"%d filter active", L"%d rule", L"%d selected application",
          L"%d service can now connect.", L"%d service selected", L"%d temporary", L"+%d more",
          L"Adds %d application", L"Adds %d rule", L"you already have %d item"})
        EXPECT_EQ(first.count(std::wstring(L"plural:") + singular), 1u) << singular;
}

TEST(TranslationTables, TextsOutsideTheBasicPlaneSurviveTheBuild) {
    InLanguage hi(L"hi");
    EXPECT_STREQ(Translate(L"Today"), L"\u0906\u091C");
    CurrentLanguage = FindLanguage(L"fr");
    EXPECT_STREQ(Translate(L"Rule: %s"), L"R\u00E8gle\u00A0: %s");  // a no-break space before the colon
}

}  // namespace
