/*
 * Exercises descriptors from their text form to the access decisions built on them. SDDL is
 * parsed, printed back and refused when malformed; parsed descriptors are then checked against the
 * SIDs of several accounts, first directly and then through a guarded named pipe. The token test
 * switches the simulated caller and reads its user, elevation and groups back. Tests that switch
 * the identity must do so before the call whose caller matters, because that state is shared by
 * the calls that follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::AdminIdentity;
using winsim::Identity;
using winsim::SystemIdentity;
using winsim::UserIdentity;

class SecurityTest : public winsim::MachineTest {};

// Owns one parsed descriptor for a scope. p is null when the text was refused, which LocalFree
// accepts. Pointers read out of the descriptor, such as its DACL or owner, are good only while
// this object lives.
struct Sd {
    PSECURITY_DESCRIPTOR p = nullptr;
    ULONG size = 0;
    explicit Sd(const wchar_t* sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &p, &size)) p = nullptr;
    }
    ~Sd() { LocalFree(p); }
};

std::wstring ToSddl(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
    LPWSTR text = nullptr;
    // The marker equals no expected text in the tables, so a failed conversion shows up as a
    // mismatch.
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &text, nullptr))
        return L"<error>";
    std::wstring s = text;
    LocalFree(text);
    return s;
}

// Asking for all four parts also proves that printing adds no part the input lacked.
constexpr SECURITY_INFORMATION kAll =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

TEST_F(SecurityTest, SddlRoundTrips) {
    // The output differs from the input where a mask has a name: 0x1 prints as CC and 0x120089 as
    // FR, while 0xf07ff and 0x603f4 stay in hex. Three similar cases must stay distinct: an empty
    // DACL (D:P), a null DACL (NO_ACCESS_CONTROL) and no DACL at all (empty text).
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)", L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)"},
        {L"O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)", L"O:LSD:(A;;CC;;;S-1-5-21-1-2-3-1001)"},
        {L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(D;;0x1;;;WD)", L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(D;;CC;;;WD)"},
        {L"D:(A;;GA;;;AU)(A;;0x120089;;;BU)(A;;1;;;NS)", L"D:(A;;GA;;;AU)(A;;FR;;;BU)(A;;CC;;;NS)"},
        {L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL"},
        {L"D:P", L"D:P"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        Sd sd(c.in);
        ASSERT_NE(sd.p, nullptr) << c.in;
        EXPECT_TRUE(IsValidSecurityDescriptor(sd.p));
        // The size reported by the parser must agree with the length worked out from the
        // descriptor itself.
        EXPECT_EQ(GetSecurityDescriptorLength(sd.p), sd.size) << c.in;
        EXPECT_EQ(ToSddl(sd.p, kAll), c.out) << c.in;
    }
}

TEST_F(SecurityTest, MalformedSddlIsRefused) {
    struct Case {
        const wchar_t* text;
        DWORD error;
    } cases[] = {
        {L"D:(A;;0x1;;;SY", ERROR_INVALID_PARAMETER},     // unclosed entry
        {L"D:(X;;0x1;;;SY)", ERROR_INVALID_PARAMETER},    // unknown entry type
        {L"D:(A;;0x1;;SY)", ERROR_INVALID_PARAMETER},     // missing field
        {L"D:(A;;QQ;;;SY)", ERROR_INVALID_PARAMETER},     // unknown right
        {L"D:(A;ZZ;0x1;;;SY)", ERROR_INVALID_PARAMETER},  // unknown flag
        {L"D:(A;;0x1;;;QZ)", ERROR_NONE_MAPPED},          // unknown alias
        {L"D:(A;;0x1;;;S-1-x)", ERROR_INVALID_SID},
        {L"X:P", ERROR_INVALID_PARAMETER},
        {L"D:PD:P", ERROR_INVALID_PARAMETER},  // a part twice
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        // Cleared so that a code left by the previous case cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &sd, nullptr))
            << c.text;
        EXPECT_EQ(GetLastError(), c.error) << c.text;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The text is valid, so the revision 2 is the sole reason to refuse.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

TEST_F(SecurityTest, DaclOfADescriptorCanBeSetOnAnother) {
    Sd sd(L"O:SYD:P(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    // Both flags start with the opposite of the expected value, so the checks prove that the call
    // wrote them.
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ASSERT_NE(dacl, nullptr);
    EXPECT_TRUE(IsValidAcl(dacl));
    EXPECT_EQ(dacl->AceCount, 2);
    EXPECT_EQ(dacl->AclRevision, ACL_REVISION);

    Sd none(L"O:SY");
    // A descriptor without a DACL is still a success; the answer is in present, which is TRUE from
    // the call above and has to be reset. The pointer means nothing in that case.
    ASSERT_TRUE(GetSecurityDescriptorDacl(none.p, &present, &dacl, &defaulted));
    EXPECT_FALSE(present);
    PSID owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(none.p, &owner, &defaulted));
    EXPECT_TRUE(IsWellKnownSid(owner, WinLocalSystemSid));
    EXPECT_FALSE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// An administrator whose token is not elevated: BA is then deny-only, so it can match deny entries
// but gives nothing through allow entries.
Identity LimitedAdmin() {
    Identity id = AdminIdentity();
    id.elevated = false;
    return id;
}

TEST_F(SecurityTest, AccessCheckFollowsTheAccountModel) {
    // The BA mask 0x603f4 contains READ_CONTROL (0x20000), WRITE_DAC (0x40000) and 0x80, but
    // neither DELETE (0x10000) nor 0x400, which 0xf07ff does contain. No owner is named, so BA's
    // WRITE_DAC comes from its entry and not from ownership.
    const wchar_t* locked = L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)";
    Identity alice = UserIdentity(L"alice");
    // Kept in a named string because the table stores its c_str(), which must stay valid through
    // the loop.
    std::wstring aliceEntry = L"D:(A;;0x1;;;" + alice.sid + L")";
    // LocalSystem is refused by the BU entry because its token carries BA, WD and AU but not BU.
    // The O:BU cases make alice an owner through her group: without a DACL she gets everything,
    // with an empty one only READ_CONTROL and WRITE_DAC.
    struct Case {
        const wchar_t* sddl;
        Identity who;
        ACCESS_MASK desired;
        bool granted;
    } cases[] = {
        {locked, SystemIdentity(), DELETE, true},
        {locked, AdminIdentity(), DELETE, false},
        {locked, AdminIdentity(), WRITE_DAC | READ_CONTROL | 0x80, true},
        {locked, AdminIdentity(), 0x400, false},
        {locked, LimitedAdmin(), 0x80, false},
        {locked, alice, 0x80, false},
        {L"D:(A;;0x1;;;BU)", alice, 0x1, true},
        {L"D:(A;;0x1;;;BU)", SystemIdentity(), 0x1, false},
        {L"D:(D;;0x1;;;BA)(A;;0x1;;;WD)", LimitedAdmin(), 0x1, false},  // deny-only group still denies
        {L"D:(A;;0x1;;;WD)(D;;0x1;;;BA)", AdminIdentity(), 0x1, true},  // the first entry decides
        {aliceEntry.c_str(), alice, 0x1, true},
        {aliceEntry.c_str(), UserIdentity(L"bob"), 0x1, false},
        {L"D:NO_ACCESS_CONTROL", alice, DELETE, true},
        {L"O:BU", alice, DELETE, true},  // no DACL at all
        {L"O:BUD:", alice, WRITE_DAC | READ_CONTROL, true},  // the owner may read and rewrite the DACL
        {L"O:BUD:", alice, DELETE, false},
    };
    for (const auto& c : cases) {
        Sd sd(c.sddl);
        ASSERT_NE(sd.p, nullptr) << c.sddl;
        // No mapping is needed, as neither these entries nor the requested masks use generic
        // rights.
        EXPECT_EQ(winsim::AccessGranted(sd.p, winsim::TokenSidsOf(c.who), c.desired, nullptr), c.granted)
            << c.sddl << " for " << winsim::Narrow(c.who.userName) << " rights " << std::hex << c.desired;
    }
}

TEST_F(SecurityTest, GenericRightsAreMapped) {
    // GR becomes 0x20084, which includes 0x80, so bob's read passes. GENERIC_WRITE becomes
    // 0x2040A, whose 0x400, 0x8 and 0x2 are missing from 0x20084, so it fails. LocalSystem matches
    // both entries, and their union is 0xF07FF.
    GENERIC_MAPPING mapping{0x20084, 0x2040A, 0x20000, 0xF07FF};
    Sd sd(L"D:(A;;GR;;;WD)(A;;GA;;;SY)");
    ACCESS_MASK granted = 0;
    EXPECT_TRUE(winsim::AccessGranted(sd.p, winsim::TokenSidsOf(UserIdentity(L"bob")), 0x80, &mapping, &granted));
    EXPECT_FALSE(winsim::AccessGranted(sd.p, winsim::TokenSidsOf(UserIdentity(L"bob")), GENERIC_WRITE, &mapping));
    EXPECT_TRUE(winsim::AccessGranted(sd.p, winsim::TokenSidsOf(SystemIdentity()), MAXIMUM_ALLOWED, &mapping, &granted));
    EXPECT_EQ(granted, 0xF07FFu);
}

TEST_F(SecurityTest, ProcessTokenDescribesTheCaller) {
    struct Case {
        Identity who;
        // Null means the expected SID is the identity's own, as it is not a fixed value.
        const wchar_t* user;
        DWORD elevated;
        bool inAdmins;
    } cases[] = {
        {SystemIdentity(), L"S-1-5-18", 1, true},
        {AdminIdentity(), nullptr, 1, true},
        {LimitedAdmin(), nullptr, 0, false},
        {UserIdentity(L"alice"), nullptr, 0, false},
    };
    for (const auto& c : cases) {
        // Switched before the token is opened, so the token describes this case's account.
        winsim::SetIdentityForTesting(&c.who);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD needed = 0;
        // The usual two-step query: a call without a buffer fails but reports the size needed, and
        // the second call fills a buffer of that size.
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<uint8_t> buffer(needed);
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
        LPWSTR text = nullptr;
        // The Sid pointer leads into buffer, so both checks on it come before the buffer is reused
        // for the groups.
        ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
        EXPECT_EQ(std::wstring(text), c.user ? c.user : c.who.sid.c_str());
        LocalFree(text);
        EXPECT_EQ(IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, WinLocalSystemSid),
                  c.who.account == winsim::Account::LocalSystem);

        TOKEN_ELEVATION elevation{};
        // Read through the pseudo handle this time, which must describe the same caller and is not
        // closed.
        ASSERT_TRUE(GetTokenInformation(GetCurrentProcessToken(), TokenElevation, &elevation, sizeof elevation, &needed));
        EXPECT_EQ(elevation.TokenIsElevated, c.elevated);

        GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
        buffer.assign(needed, 0);
        ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
        bool admins = false;
        // Being listed is not enough: a limited administrator still carries BA, marked deny-only,
        // and must not count as a member. Groups is declared with one element but GroupCount
        // entries follow in the buffer.
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            if (IsWellKnownSid(groups->Groups[i].Sid, WinBuiltinAdministratorsSid) &&
                !(groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY))
                admins = true;
        EXPECT_EQ(admins, c.inAdmins);

        PSID ba = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &ba));
        BOOL member = FALSE;
        // The membership call has to reach the same verdict as the scan above, deny-only case
        // included.
        ASSERT_TRUE(CheckTokenMembership(nullptr, ba, &member));
        EXPECT_EQ(member != FALSE, c.inAdmins);
        LocalFree(ba);
        CloseHandle(token);
    }
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
}

// A client must be granted all the rights it asks for. Alice gets read through BU, but read and
// write together fail. The administrator is also in BU, yet BA has no entry, so its duplex open
// fails too.
TEST_F(SecurityTest, PipeDescriptorsAdmitOnlyWhomTheyGrant) {
    Sd sd(L"D:P(A;;GA;;;SY)(A;;GR;;;BU)");
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd.p, FALSE};
    const wchar_t* name = L"\\\\.\\pipe\\Guarded";
    struct Case {
        Identity who;
        DWORD access;
        bool admitted;
    } cases[] = {
        {SystemIdentity(), GENERIC_READ | GENERIC_WRITE, true},
        {UserIdentity(L"alice"), GENERIC_READ, true},
        {UserIdentity(L"alice"), GENERIC_READ | GENERIC_WRITE, false},
        {AdminIdentity(), GENERIC_READ | GENERIC_WRITE, false},
    };
    for (const auto& c : cases) {
        // Created before the identity changes, so the case's account affects the client side
        // alone. With one instance allowed, the server handle must be closed before the next round
        // creates the pipe again.
        HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                         1, 0, 0, 0, &sa);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        winsim::SetIdentityForTesting(&c.who);
        HANDLE client = CreateFileW(name, c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(client != INVALID_HANDLE_VALUE, c.admitted) << winsim::Narrow(c.who.userName);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        else
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // Restores the default caller, so that the next round's server is not created as this
        // case's client.
        winsim::SetIdentityForTesting(nullptr);
        CloseHandle(server);
    }
}

}  // namespace
