#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/win.h"

namespace {

int Cmp(const wchar_t* a, const wchar_t* b, DWORD flags = 0) {
    return CompareStringEx(LOCALE_NAME_USER_DEFAULT, flags, a, -1, b, -1, nullptr, nullptr, 0);
}

TEST(LinguisticCompare, OrdersLikeADictionary) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        DWORD flags;
        int expected;
    } cases[] = {
        {L"apple", L"Banana", 0, CSTR_LESS_THAN},       // letters, not code units
        {L"Zebra", L"apple", 0, CSTR_GREATER_THAN},
        {L"a", L"A", 0, CSTR_LESS_THAN},                // small letters first
        {L"DNS Client", L"dns client", LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {L"DNS Client", L"dns client", NORM_IGNORECASE, CSTR_EQUAL},
        {L"\u00c9cole", L"ecole", LINGUISTIC_IGNORECASE, CSTR_GREATER_THAN},  // accent after base letter
        {L"\u00c9cole", L"ecolf", LINGUISTIC_IGNORECASE, CSTR_LESS_THAN},
        {L"\u00e9cole", L"Ecole", LINGUISTIC_IGNOREDIACRITIC | LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {L"Stra\u00dfe", L"Strasse", LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {L"co-op", L"coop", 0, CSTR_GREATER_THAN},
        {L"co-op", L"coop", LINGUISTIC_IGNORECASE, CSTR_GREATER_THAN},
        {L"co-op", L"cop", 0, CSTR_LESS_THAN},          // the hyphen does not count first
        {L"Item 10", L"Item 9", 0, CSTR_LESS_THAN},     // digits one by one
        {L"9 lives", L"A team", 0, CSTR_LESS_THAN},     // digits before letters
        {L"(x)", L"1", 0, CSTR_LESS_THAN},              // symbols before digits
        {L"a b", L"ab", 0, CSTR_LESS_THAN},             // a space before any letter
        {L"Windows", L"Windows Time", 0, CSTR_LESS_THAN},
        {L"\u00f8l", L"ol", LINGUISTIC_IGNORECASE, CSTR_GREATER_THAN},
        {L"\u00f8l", L"om", LINGUISTIC_IGNORECASE, CSTR_LESS_THAN},
        {L"", L"", 0, CSTR_EQUAL},
        {L"", L"a", 0, CSTR_LESS_THAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cmp(c.a, c.b, c.flags), c.expected) << winsim::Narrow(c.a) << " vs " << winsim::Narrow(c.b);
        int mirrored = c.expected == CSTR_EQUAL ? CSTR_EQUAL : 4 - c.expected;
        EXPECT_EQ(Cmp(c.b, c.a, c.flags), mirrored) << winsim::Narrow(c.b) << " vs " << winsim::Narrow(c.a);
    }
}

TEST(LinguisticCompare, LengthsAndFailures) {
    EXPECT_EQ(CompareStringEx(nullptr, 0, L"abcX", 3, L"abcY", 3, nullptr, nullptr, 0), CSTR_EQUAL);
    EXPECT_EQ(CompareStringEx(nullptr, 0, L"abc", 2, L"abc", -1, nullptr, nullptr, 0), CSTR_LESS_THAN);
    SetLastError(0);
    EXPECT_EQ(CompareStringEx(nullptr, 0x40000000, L"a", -1, L"b", -1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
    SetLastError(0);
    EXPECT_EQ(CompareStringEx(nullptr, 0, nullptr, -1, L"b", -1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CompareStringEx(nullptr, 0, L"a", -2, L"b", -1, nullptr, nullptr, 0), 0);
}

}  // namespace
