#include <gtest/gtest.h>

#include <string>

#include "platform/win.h"

namespace {

std::wstring Lower(std::wstring text) {
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

TEST(CaseMapping, LowersOneToOne) {
    const wchar_t emoji = static_cast<wchar_t>(0x1F600);
    const wchar_t deseretUpper = static_cast<wchar_t>(0x10400);  // above the BMP: left alone
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"ABC xyz 123", L"abc xyz 123"},
        {L"ÀÉÎÕÜ Ÿ", L"àéîõü ÿ"},
        {L"ΑΒΓ ΣΣ", L"αβγ σσ"},
        {L"ПРИВЕТ", L"привет"},
        {L"ĀĂĄ Ǆ", L"āăą ǆ"},
        {L"ẞ", L"ß"},
        {L"İ", L"İ"},  // its lower case is two characters: not one-to-one
        {std::wstring(1, emoji) + std::wstring(1, deseretUpper), std::wstring(1, emoji) + std::wstring(1, deseretUpper)},
        {std::wstring(1, static_cast<wchar_t>(0xD801)), std::wstring(1, static_cast<wchar_t>(0xD801))},
    };
    for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.out) << c.in;

    std::wstring part = L"ABCD";
    EXPECT_EQ(CharLowerBuffW(part.data(), 2), 2u);
    EXPECT_EQ(part, L"abCD");
}

TEST(CaseMapping, OrdinalComparison) {
    const std::wstring emoji(1, static_cast<wchar_t>(0x1F600));
    struct Case {
        std::wstring a, b;
        BOOL ignoreCase;
        int result;
    } cases[] = {
        {L"abc", L"ABC", TRUE, CSTR_EQUAL},
        {L"abc", L"ABC", FALSE, CSTR_GREATER_THAN},
        {L"ab", L"abc", TRUE, CSTR_LESS_THAN},
        {L"Ärger", L"äRGER", TRUE, CSTR_EQUAL},
        {L"σ", L"Σ", TRUE, CSTR_EQUAL},
        {L"a_", L"A[", TRUE, CSTR_GREATER_THAN},  // upper-cased: '_' (0x5F) > '[' (0x5B)
        {L"", L"", TRUE, CSTR_EQUAL},
        // UTF-16 order: a pair's high surrogate sorts below U+E000..U+FFFF.
        {emoji, L"\uFFFD", FALSE, CSTR_LESS_THAN},
        {emoji, L"\uD7FF", FALSE, CSTR_GREATER_THAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareStringOrdinal(c.a.c_str(), static_cast<int>(c.a.size()), c.b.c_str(),
                                       static_cast<int>(c.b.size()), c.ignoreCase),
                  c.result)
            << c.a << L" / " << c.b;
        EXPECT_EQ(CompareStringOrdinal(c.a.c_str(), -1, c.b.c_str(), -1, c.ignoreCase), c.result) << c.a;
    }
    // Lengths count: the texts are compared only as far as given.
    EXPECT_EQ(CompareStringOrdinal(L"abcX", 3, L"ABCY", 3, TRUE), CSTR_EQUAL);
    EXPECT_EQ(CompareStringOrdinal(nullptr, 0, L"a", 1, TRUE), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CompareStringOrdinal(L"a", -2, L"a", 1, TRUE), 0);
}

}  // namespace
