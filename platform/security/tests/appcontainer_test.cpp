/*
 * Checks that an app-container SID is a stable, case-blind function of the package name, and that
 * names outside the rules are refused with E_INVALIDARG. The table cases go through one helper,
 * which derives the SID, turns it into text and releases both, so they deal in plain strings. Null
 * arguments bypass the helper and go to the API directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win.h"

namespace {

// The SID's text, or empty with the HRESULT in `result`.
std::wstring Derive(const wchar_t* name, HRESULT* result = nullptr) {
    PSID sid = nullptr;
    HRESULT hr = DeriveAppContainerSidFromAppContainerName(name, &sid);
    if (result) *result = hr;
    if (FAILED(hr)) {
        // Nothing was handed out on failure, so the early return has nothing to free.
        EXPECT_EQ(sid, nullptr);
        return L"";
    }
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
    std::wstring out = text ? text : L"";
    // The text and the SID have different release functions: LocalFree for the converted string,
    // FreeSid for the derived SID.
    LocalFree(text);
    FreeSid(sid);
    return out;
}

TEST(AppContainerSid, DerivedFromTheLowerCasedNameAndStable) {
    // The value is pinned: package SIDs end up in persistent filters, so the
    // derivation must never change between builds.
    const std::wstring calculator =
        L"S-1-15-2-466767348-3739614953-2700836392-1801644223-4227750657-1087833535-2488631167";
    EXPECT_EQ(Derive(L"Microsoft.WindowsCalculator_8wekyb3d8bbwe"), calculator);
    EXPECT_EQ(Derive(L"microsoft.windowscalculator_8WEKYB3D8BBWE"), calculator);

    std::wstring other = Derive(L"Contoso.App_1a2b3c4d5e6f7");
    EXPECT_NE(other, calculator);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(other.rfind(L"S-1-15-2-", 0), 0u);
    size_t dashes = 0;
    for (wchar_t c : other) dashes += c == L'-';
    EXPECT_EQ(dashes, 2u + 8u);  // S-1-15 then eight sub-authorities
}

TEST(AppContainerSid, NamesOutsideTheDocumentedRulesFail) {
    // 64 and 65 characters sit on the two sides of the length limit.
    const std::wstring longest(64, L'a');
    const std::wstring tooLong(65, L'a');
    struct Case {
        std::wstring name;
        bool ok;
    } cases[] = {
        {longest, true},
        {L"A b-c_d.e 9", true},
        {tooLong, false},
        {L"", false},
        {L"Contoso\\App", false},
        {L"Contoso/App", false},
        {L"Contoso\tApp", false},
        {L"Caf\u00e9", false},
        {L"package:Contoso", false},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        std::wstring sid = Derive(c.name.c_str(), &hr);
        EXPECT_EQ(hr, c.ok ? S_OK : E_INVALIDARG) << c.name.size();
        EXPECT_EQ(sid.empty(), !c.ok);
    }
    PSID sid = nullptr;
    EXPECT_EQ(DeriveAppContainerSidFromAppContainerName(nullptr, &sid), E_INVALIDARG);
    EXPECT_EQ(DeriveAppContainerSidFromAppContainerName(L"Contoso", nullptr), E_INVALIDARG);
}

}  // namespace
