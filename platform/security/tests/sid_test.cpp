/*
 * Tests the SID functions in text and binary form. The text tests send strings through a
 * parse-and-print helper and compare the canonical result, or check that a refused string leaves
 * an error and an untouched output. The remaining tests look at the byte layout, validity checks,
 * and the building, comparing and copying of SIDs. A SID built from numbers is released with
 * FreeSid, a parsed one with LocalFree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// The SID of a text, back in canonical text form; empty when refused, with
// the error code in `error`.
std::wstring RoundTrip(const wchar_t* text, DWORD* error = nullptr) {
    PSID sid = nullptr;
    SetLastError(0);
    if (!ConvertStringSidToSidW(text, &sid)) {
        if (error) *error = GetLastError();
        return L"";
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(IsValidSid(sid));
    LPWSTR out = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &out));
    std::wstring result = out ? out : L"";
    LocalFree(out);
    LocalFree(sid);
    // Zero marks success, so a caller can tell a real result from a refusal.
    if (error) *error = 0;
    return result;
}

class SidText : public winsim::MachineTest {};

TEST_F(SidText, AcceptedTextsGiveTheirCanonicalForm) {
    // Identifier authorities that fit in 32 bits print in decimal and larger ones in hex with
    // twelve digits: 0xffffffff gives 4294967295, while 0x100000000 gives 0x000100000000. Fifteen
    // sub-authorities is the most a SID can hold, and that case must pass. Two-letter constants
    // come back as the full SID.
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"S-1-5-18", L"S-1-5-18"},
        {L"s-1-5-18", L"S-1-5-18"},
        {L"S-1-5-32-544", L"S-1-5-32-544"},
        {L"S-1-5-018", L"S-1-5-18"},  // leading zeros are read as numbers
        {L"S-1-0x5-18", L"S-1-5-18"},
        {L"S-1-0X000000000005-18", L"S-1-5-18"},
        {L"S-1-0xffffffff-1", L"S-1-4294967295-1"},
        {L"S-1-0x100000000-1", L"S-1-0x000100000000-1"},
        {L"S-1-0xFFFFFFFFFFFF-1", L"S-1-0xFFFFFFFFFFFF-1"},
        {L"S-1-4294967295-0", L"S-1-4294967295-0"},
        {L"S-1-5", L"S-1-5"},  // no sub-authority at all
        {L"S-1-5-4294967295", L"S-1-5-4294967295"},
        {L"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615",
         L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615"},
        {L"SY", L"S-1-5-18"},
        {L"LS", L"S-1-5-19"},
        {L"NS", L"S-1-5-20"},
        {L"WD", L"S-1-1-0"},
        {L"AU", L"S-1-5-11"},
        {L"IU", L"S-1-5-4"},
        {L"SU", L"S-1-5-6"},
        {L"NU", L"S-1-5-2"},
        {L"AN", L"S-1-5-7"},
        {L"BA", L"S-1-5-32-544"},
        {L"BU", L"S-1-5-32-545"},
        {L"BG", L"S-1-5-32-546"},
        {L"CO", L"S-1-3-0"},
        {L"CG", L"S-1-3-1"},
        {L"OW", L"S-1-3-4"},
        {L"AC", L"S-1-15-2-1"},
        {L"ME", L"S-1-16-8192"},
        {L"SI", L"S-1-16-16384"},
        {L"UD", L"S-1-5-84-0-0-0-0-0"},
        {L"WR", L"S-1-5-33"},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        // The error code is printed because a refused input appears here merely as an empty
        // string.
        EXPECT_EQ(RoundTrip(c.in, &error), c.out) << "input " << winsim::Narrow(c.in) << ", error " << error;
    }
}

TEST_F(SidText, RefusedTextsFailWithInvalidSid) {
    const wchar_t* const cases[] = {
        L"",
        L"S",
        L"S-",
        L"S-1",
        L"S-1-",
        L"S-1-5-",             // trailing dash
        L"S-1-5-18-",          //
        L"S-1-5--18",          // empty sub-authority
        L"S-2-5-18",           // only revision 1 exists
        L"S-0-5-18",           //
        L"X-1-5-18",           //
        L"S1-5-18",            //
        L" S-1-5-18",          // no spaces anywhere
        L"S-1-5-18 ",          //
        L"S-1-5- 18",          //
        L"S-1-5-+18",          // no signs
        L"S-1-5--1",           //
        L"S-1-5-4294967296",   // sub-authority beyond 32 bits
        L"S-1-5-99999999999999999999",
        L"S-1-4294967296-1",   // decimal authority beyond 32 bits
        L"S-1-0x-1",           // hex authority without digits
        L"S-1-0x1000000000000-1",  // more than 48 bits
        L"S-1-5-0x12",         // sub-authorities are decimal only
        L"S-1-5-18x",          //
        L"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",  // 16 sub-authorities
        L"BAX",                // constants are exactly two letters
        L"B",                  //
        L"XX",                 // no such constant
        L"ba",                 // constants are upper case
        L"DA",                 // domain-relative: the machine is in no domain
        L"DU",                 //
        L"EA",                 //
        L"SA",                 //
    };
    for (const wchar_t* text : cases) {
        // A marker that is never dereferenced; finding it unchanged afterwards proves that a
        // failed parse does not write its output, not even null.
        PSID sid = reinterpret_cast<PSID>(0x1);
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << winsim::Narrow(text);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << winsim::Narrow(text);
        EXPECT_EQ(sid, reinterpret_cast<PSID>(0x1)) << "output written for " << winsim::Narrow(text);
    }
}

// The machine part of the SID is taken from the administrator's identity instead of being written
// out. Cutting at the last dash removes -500, and adding -501 to the rest gives the guest account
// that LG must name.
TEST_F(SidText, MachineRelativeConstantsUseTheMachineDomain) {
    std::wstring admin = winsim::AdminIdentity().sid;
    ASSERT_EQ(admin.substr(admin.rfind(L'-')), L"-500");
    EXPECT_EQ(RoundTrip(L"LA"), admin);
    EXPECT_EQ(RoundTrip(L"LG"), admin.substr(0, admin.rfind(L'-')) + L"-501");
}

// Null pointers give ERROR_INVALID_PARAMETER, whereas a pointer to a malformed SID gives
// ERROR_INVALID_SID.
TEST(SidApi, NullArgumentsAreInvalidParameters) {
    PSID sid = nullptr;
    LPWSTR text = nullptr;
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-5-18", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(ConvertSidToStringSidW(nullptr, &text));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The bytes are the revision, the sub-authority count and the six-byte authority; the
    // remaining zeros serve as the one sub-authority. Apart from the revision this would be a
    // valid SID.
    BYTE bad[SECURITY_MAX_SID_SIZE] = {2, 1, 0, 0, 0, 0, 0, 5};  // revision 2
    SetLastError(0);
    EXPECT_FALSE(IsValidSid(bad));
    EXPECT_FALSE(ConvertSidToStringSidW(bad, &text));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    // The revision is put right first, so the count alone can fail the check. The limit is 15.
    bad[0] = 1;
    bad[1] = 16;  // more sub-authorities than a SID may hold
    EXPECT_FALSE(IsValidSid(bad));
}

TEST(SidApi, BinaryLayoutAndAccessors) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &sid));
    // Eight header bytes plus four for each of the five sub-authorities (21, 1, 2, 3 and 1001)
    // make 28.
    EXPECT_EQ(GetLengthSid(sid), 8u + 4u * 5u);
    EXPECT_EQ(GetSidLengthRequired(5), GetLengthSid(sid));
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 5);
    // The authority is stored with its most significant byte first, so 5 is in the last of the six
    // bytes. Sub-authorities are read as ordinary DWORDs.
    const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
    EXPECT_EQ(std::memcmp(bytes + 2, nt, 6), 0);
    EXPECT_EQ(*GetSidSubAuthorityCount(sid), 5);
    EXPECT_EQ(std::memcmp(GetSidIdentifierAuthority(sid)->Value, nt, 6), 0);
    const DWORD expected[] = {21, 1, 2, 3, 1001};
    for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(*GetSidSubAuthority(sid, i), expected[i]);
    LocalFree(sid);

    // Uses all 48 bits with a different value in each byte, so a swapped or dropped byte would
    // show. Without sub-authorities the length is the bare 8-byte header.
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-0x123456789ABC", &sid));
    const BYTE big[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(std::memcmp(GetSidIdentifierAuthority(sid)->Value, big, 6), 0);
    EXPECT_EQ(GetLengthSid(sid), 8u);
    LocalFree(sid);
}

TEST(SidApi, AllocateCompareAndCopy) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                         0, 0, &admins));
    PSID parsed = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &parsed));
    EXPECT_TRUE(EqualSid(admins, parsed));

    PSID users = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    EXPECT_FALSE(EqualSid(admins, users));
    // Unequal is a normal answer and not a failure, so the last error must say success.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // S-1-5-32 agrees with the administrators' SID in all it holds but has one sub-authority
    // fewer, so comparing the shared part alone would wrongly match.
    PSID prefix = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32", &prefix));
    EXPECT_FALSE(EqualSid(admins, prefix));

    BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
    SetLastError(0);
    // The SID takes 8 + 2 * 4 = 16 bytes, so a stated size of 15 is one too small.
    EXPECT_FALSE(CopySid(GetLengthSid(admins) - 1, buffer, admins));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(CopySid(sizeof(buffer), buffer, admins));
    EXPECT_TRUE(EqualSid(buffer, admins));

    PSID nine = nullptr;
    SetLastError(0);
    // The function has eight sub-authority parameters, so a count of 9 cannot be met.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &nine));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));

    BYTE built[SECURITY_MAX_SID_SIZE] = {};
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    // InitializeSid sets the header and the count; the sub-authority is left for the caller to
    // fill in. The result is S-1-1-0, the same as WD.
    ASSERT_TRUE(InitializeSid(built, &world, 1));
    *GetSidSubAuthority(built, 0) = 0;
    PSID everyone = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"WD", &everyone));
    EXPECT_TRUE(EqualSid(built, everyone));

    // FreeSid returns null on success. The SIDs below came from the text parser and go to
    // LocalFree instead.
    EXPECT_EQ(FreeSid(admins), nullptr);
    LocalFree(parsed);
    LocalFree(users);
    LocalFree(prefix);
    LocalFree(everyone);
}

}  // namespace
