/*
 * Checks the per-user interface language and the Windows calls that depend on it: the language
 * identifier, the locale name of an identifier, and dates formatted for a locale. The tests change
 * the simulated machine through winsim functions and read the result back through the Windows
 * calls, switching the identity to see it as another user. The helpers NameOf and ShortDate turn a
 * failure into the error code in angle brackets, so a single comparison covers both outcomes. The
 * last test needs the built tool and is skipped when its folder is not given.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/locale/sim_locale.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class UiLanguageTest : public winsim::MachineTest {
protected:
    // The identity set for testing belongs to the whole process, so it is dropped here; otherwise
    // a later test would still run as alice or bob.
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        winsim::MachineTest::TearDown();
    }

    static std::wstring NameOf(LCID id) {
        wchar_t buf[LOCALE_NAME_MAX_LENGTH];
        int n = LCIDToLocaleName(id, buf, LOCALE_NAME_MAX_LENGTH, 0);
        return n > 0 ? std::wstring(buf) : L"<" + std::to_wstring(GetLastError()) + L">";
    }
};

TEST_F(UiLanguageTest, EnglishUntilSetThenPerUserOverMachineDefault) {
    winsim::Identity alice = winsim::UserIdentity(L"alice");
    winsim::Identity bob = winsim::UserIdentity(L"bob");
    winsim::SetIdentityForTesting(&alice);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409);
    EXPECT_EQ(NameOf(GetUserDefaultUILanguage()), L"en-US");

    std::string error;
    ASSERT_TRUE(winsim::SetUiLanguage(L"DE-de", L"", &error)) << error;
    ASSERT_TRUE(winsim::SetUiLanguage(L"sk-sk", alice.sid, &error)) << error;
    EXPECT_EQ(winsim::UiLanguageOf(alice.sid), L"sk-SK");  // stored in its usual spelling
    EXPECT_EQ(NameOf(GetUserDefaultUILanguage()), L"sk-SK");
    // Bob has no language of his own, so he gets the machine's default.
    winsim::SetIdentityForTesting(&bob);
    EXPECT_EQ(NameOf(GetUserDefaultUILanguage()), L"de-DE");

    ASSERT_TRUE(winsim::SetUiLanguage(L"zh-TW", alice.sid, &error));  // replaces, not adds
    // Bob is still the current user, so clearing the default takes him to en-US, while alice's own
    // setting stays.
    ASSERT_TRUE(winsim::ClearUiLanguage(L"", &error));
    EXPECT_EQ(NameOf(GetUserDefaultUILanguage()), L"en-US");
    EXPECT_EQ(winsim::UiLanguageOf(alice.sid), L"zh-TW");

    // A refused name must leave the earlier setting in place and appear in the error text.
    EXPECT_FALSE(winsim::SetUiLanguage(L"xx-YY", alice.sid, &error));
    EXPECT_NE(error.find("xx-YY"), std::string::npos);
    EXPECT_EQ(winsim::UiLanguageOf(alice.sid), L"zh-TW");
}

TEST_F(UiLanguageTest, LocaleNamesOfIdentifiers) {
    struct {
        LCID id;
        const wchar_t* name;
    } cases[] = {{0x041B, L"sk-SK"}, {0x0816, L"pt-PT"}, {0x080A, L"es-MX"}, {0x0809, L"en-GB"},
                 {0x1004, L"zh-SG"}, {0x0004, L"zh-Hans"}, {0x0439, L"hi-IN"}};
    for (const auto& c : cases) EXPECT_EQ(NameOf(c.id), c.name) << std::hex << c.id;

    EXPECT_EQ(NameOf(0x7777), L"<" + std::to_wstring(ERROR_INVALID_PARAMETER) + L">");
    EXPECT_EQ(LCIDToLocaleName(0x0409, nullptr, 0, 0), 6);  // the length with its zero
    // "en-US" needs six characters with its zero, so five is one short.
    wchar_t small[5];
    EXPECT_EQ(LCIDToLocaleName(0x0409, small, 5, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    wchar_t buf[16];
    EXPECT_EQ(LCIDToLocaleName(0x0409, buf, 16, 0x8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

std::wstring ShortDate(const wchar_t* locale, WORD y, WORD m, WORD d) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = m;
    t.wDay = d;
    wchar_t buf[64];
    int n = GetDateFormatEx(locale, DATE_SHORTDATE, &t, nullptr, buf, 64, nullptr);
    return n > 0 ? std::wstring(buf) : L"<" + std::to_wstring(GetLastError()) + L">";
}

TEST_F(UiLanguageTest, ShortDatesFollowTheLocale) {
    struct {
        const wchar_t* locale;
        const wchar_t* expected;
    } cases[] = {
        {L"en-US", L"3/7/2026"},   {L"en-GB", L"07/03/2026"}, {L"sk-SK", L"7. 3. 2026"},
        {L"de-DE", L"07.03.2026"}, {L"hu-HU", L"2026. 03. 07."}, {L"nl-NL", L"7-3-2026"},
        {L"ja-JP", L"2026/03/07"}, {L"zh-CN", L"2026/3/7"},   {L"ko-KR", L"2026-03-07"},
        {L"tr-TR", L"7.03.2026"},  {L"hi-IN", L"07-03-2026"}, {L"PT-br", L"07/03/2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShortDate(c.locale, 2026, 3, 7), c.expected) << c.locale;

    EXPECT_EQ(ShortDate(L"xx-XX", 2026, 3, 7), L"<" + std::to_wstring(ERROR_INVALID_PARAMETER) + L">");
    // 2026 is not a leap year, so 29 February fails as an unknown locale does; 2024 accepts it.
    EXPECT_EQ(ShortDate(L"en-US", 2026, 2, 29), L"<" + std::to_wstring(ERROR_INVALID_PARAMETER) + L">");
    EXPECT_EQ(ShortDate(L"en-US", 2024, 2, 29), L"2/29/2024");
}

TEST_F(UiLanguageTest, PicturesLengthsAndFlags) {
    SYSTEMTIME t{};
    t.wYear = 2005;
    t.wMonth = 11;
    t.wDay = 4;
    wchar_t buf[64];
    // Inside quotes a doubled quote stands for one quote and letters are not replaced, so the d
    // comes out as text, while yy makes 05 of 2005.
    ASSERT_GT(GetDateFormatEx(L"en-US", 0, &t, L"yy-M-d 'on ''d''' yyyy", buf, 64, nullptr), 0);
    EXPECT_STREQ(buf, L"05-11-4 on 'd' 2005");

    EXPECT_EQ(GetDateFormatEx(L"en-US", DATE_SHORTDATE, &t, nullptr, nullptr, 0, nullptr), 10);  // 11/4/2005
    // The text has nine characters, and the zero needs a tenth.
    EXPECT_EQ(GetDateFormatEx(L"en-US", DATE_SHORTDATE, &t, nullptr, buf, 9, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A picture and DATE_SHORTDATE exclude each other.
    EXPECT_EQ(GetDateFormatEx(L"en-US", DATE_SHORTDATE, &t, L"d", buf, 64, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(GetDateFormatEx(L"en-US", 0, &t, L"dddd", buf, 64, nullptr), 0);  // names unknown here

    // No locale: the user's own, which follows the interface language.
    std::string error;
    ASSERT_TRUE(winsim::SetUiLanguage(L"de-DE", L"", &error));
    ASSERT_GT(GetDateFormatEx(nullptr, DATE_SHORTDATE, &t, nullptr, buf, 64, nullptr), 0);
    EXPECT_STREQ(buf, L"04.11.2005");
}

TEST_F(UiLanguageTest, ToolSetsTheLanguageAnotherProcessSees) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS not set";
    std::string winsim = std::string(tools) + "/winsim";
    ASSERT_EQ(system((winsim + " uilanguage --set zh-sg >/dev/null").c_str()), 0);
    // The tool ran as another process, so this passes only when the setting is kept outside
    // process memory.
    EXPECT_EQ(winsim::UiLanguageOf(L""), L"zh-SG");
    EXPECT_NE(system((winsim + " uilanguage --set nowhere >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(winsim::UiLanguageOf(L""), L"zh-SG");
}

}  // namespace
