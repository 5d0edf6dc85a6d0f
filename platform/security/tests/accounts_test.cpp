/*
 * Checks how LookupAccountNameW turns account names into SIDs, domains and account types on the
 * simulated machine. The Lookup helper makes the sizing call and the filling call, then converts
 * the binary SID to text so that tables of expected strings can be compared with it. One test adds
 * a service record between two lookups to see the answer change, and the last calls the API
 * directly to examine the reported sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace winsim {
namespace {

class Accounts : public MachineTest {};

// The defaults describe a failed lookup. sid, domain and use are filled in only when ok is true,
// and error only when one of the two calls fails as the API allows.
struct Looked {
    bool ok = false;
    DWORD error = 0;
    std::wstring sid, domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// The two-call protocol: sizes first, then the buffers.
Looked Lookup(const wchar_t* name, const wchar_t* system = nullptr) {
    Looked out;
    DWORD sidBytes = 0, domainChars = 0;
    SID_NAME_USE use;
    // Without buffers the call has nowhere to put a result, so success is itself a test failure.
    if (LookupAccountNameW(system, name, nullptr, &sidBytes, nullptr, &domainChars, &use)) {
        ADD_FAILURE() << "sizing call succeeded";
        return out;
    }
    // ERROR_INSUFFICIENT_BUFFER means the name was found and the sizes are set. Any other error is
    // the lookup's real answer and is handed to the test.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        out.error = GetLastError();
        return out;
    }
    // The buffers get exactly the reported sizes, so a size reported too small would make the
    // second call fail.
    std::vector<BYTE> sid(sidBytes);
    std::vector<wchar_t> domain(domainChars);
    // Saved because the second call overwrites domainChars: for "NT SERVICE" it goes from 11 to
    // 10.
    DWORD neededDomain = domainChars;
    if (!LookupAccountNameW(system, name, sid.data(), &sidBytes, domain.data(), &domainChars, &use)) {
        out.error = GetLastError();
        return out;
    }
    EXPECT_EQ(domainChars, neededDomain - 1);  // without the terminator now
    EXPECT_EQ(sidBytes, GetLengthSid(sid.data()));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
    if (text) {
        out.sid = text;
        LocalFree(text);
    }
    out.ok = true;
    out.domain = domain.data();
    out.use = use;
    return out;
}

TEST_F(Accounts, ServiceSidsAreComputedFromTheName) {
    struct Case {
        const wchar_t* account;
        const wchar_t* sid;
    } cases[] = {
        {L"NT SERVICE\\IKEEXT", L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615"},
        {L"NT SERVICE\\SstpSvc", L"S-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314"},
        // Names are upper-cased before hashing, so any spelling gives one SID.
        {L"nt service\\ikeext", L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615"},
        {L"NT SERVICE\\ALL SERVICES", L"S-1-5-80-0"},
    };
    for (const auto& c : cases) {
        Looked r = Lookup(c.account);
        // Stops at the first failed lookup, since the remaining fields would be empty and only add
        // misleading failures.
        ASSERT_TRUE(r.ok) << Narrow(c.account) << " error " << r.error;
        EXPECT_EQ(r.sid, c.sid) << Narrow(c.account);
        EXPECT_EQ(r.domain, L"NT SERVICE");
        EXPECT_EQ(r.use, SidTypeWellKnownGroup);
    }
    // The direct computation must agree with the lookup, again with a different spelling of the
    // name.
    EXPECT_EQ(ServiceSidOf(L"sstpsvc"), L"S-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314");
}

TEST_F(Accounts, ServiceAccountsExistWhileTheServiceIsInstalled) {
    // Looking the name up before the record exists shows that the later success comes from
    // PutService.
    EXPECT_EQ(Lookup(L"NT SERVICE\\NoSuchService").error, (DWORD)ERROR_NONE_MAPPED);
    ServiceRecord r;
    r.name = L"NoSuchService";
    r.displayName = L"Now it exists";
    ASSERT_TRUE(PutService(r));
    Looked now = Lookup(L"NT SERVICE\\NoSuchService");
    ASSERT_TRUE(now.ok);
    EXPECT_EQ(now.sid, ServiceSidOf(L"NOSUCHSERVICE"));
    // Without the domain a service name is no account.
    EXPECT_EQ(Lookup(L"IKEEXT").error, (DWORD)ERROR_NONE_MAPPED);
}

TEST_F(Accounts, MachineUsersAndWellKnownNames) {
    // Read from the machine instead of written out, as this SID includes the machine's own domain
    // part.
    std::wstring alice = UserIdentity(L"alice").sid;
    struct Case {
        const wchar_t* account;
        const wchar_t* sid;  // null: the expected text is `alice`
        const wchar_t* domain;
        SID_NAME_USE use;
    } cases[] = {
        {L"SYSTEM", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"NT AUTHORITY\\system", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"NT AUTHORITY\\LOCAL SERVICE", L"S-1-5-19", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"NT AUTHORITY\\NetworkService", L"S-1-5-20", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"Administrators", L"S-1-5-32-544", L"BUILTIN", SidTypeAlias},
        {L"BUILTIN\\Users", L"S-1-5-32-545", L"BUILTIN", SidTypeAlias},
        {L"Everyone", L"S-1-1-0", L"", SidTypeWellKnownGroup},
        {L"Authenticated Users", L"S-1-5-11", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"ALL APPLICATION PACKAGES", L"S-1-15-2-1", L"APPLICATION PACKAGE AUTHORITY", SidTypeWellKnownGroup},
        {L"alice", nullptr, L"WINSIM-PC", SidTypeUser},
        {L"WINSIM-PC\\ALICE", nullptr, L"WINSIM-PC", SidTypeUser},
    };
    for (const auto& c : cases) {
        Looked r = Lookup(c.account);
        ASSERT_TRUE(r.ok) << Narrow(c.account) << " error " << r.error;
        // Both branches must be std::wstring for the conditional to have one type and for the
        // comparison to be by content.
        EXPECT_EQ(r.sid, c.sid ? std::wstring(c.sid) : alice) << Narrow(c.account);
        EXPECT_EQ(r.domain, c.domain) << Narrow(c.account);
        EXPECT_EQ(r.use, c.use) << Narrow(c.account);
    }
    EXPECT_EQ(Lookup(L"Administrator").sid, AdminIdentity().sid);
    Looked machine = Lookup(L"WINSIM-PC");
    ASSERT_TRUE(machine.ok);
    EXPECT_EQ(machine.use, SidTypeDomain);
    // The bare machine name gives the account domain, which is the administrator's SID without its
    // final 500.
    EXPECT_EQ(machine.sid + L"-500", AdminIdentity().sid);
}

TEST_F(Accounts, FailuresAndTheSizingProtocol) {
    struct Case {
        const wchar_t* account;
        const wchar_t* system;
        DWORD error;
    } cases[] = {
        {L"mallory", nullptr, ERROR_NONE_MAPPED},
        {L"BUILTIN\\SYSTEM", nullptr, ERROR_NONE_MAPPED},
        {L"NT SERVICE\\", nullptr, ERROR_NONE_MAPPED},
        {L"", nullptr, ERROR_NONE_MAPPED},
        {L"SYSTEM", L"\\\\FILESERVER", RPC_S_SERVER_UNAVAILABLE},
    };
    // BUILTIN\SYSTEM fails although SYSTEM alone resolves, because the given domain has to be the
    // one the account belongs to.
    for (const auto& c : cases) EXPECT_EQ(Lookup(c.account, c.system).error, c.error) << Narrow(c.account);
    // A system name is accepted when it names this machine.
    EXPECT_TRUE(Lookup(L"SYSTEM", L"\\\\WINSIM-PC").ok);

    // A SID buffer that is big enough with a domain buffer that is not still
    // fails and reports both sizes.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    // Five characters cannot hold "NT SERVICE", which needs ten and a terminator, so only the
    // domain buffer is too small.
    DWORD sidBytes = sizeof sid, domainChars = 5;
    wchar_t domain[5];
    SID_NAME_USE use;
    // Cleared first so that the error checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"NT SERVICE\\BFE", sid, &sidBytes, domain, &domainChars, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // 8 header bytes plus 6 * 4 make 32, replacing the larger buffer size passed in.
    EXPECT_EQ(sidBytes, 32u);  // S-1-5-80 and five words: six sub-authorities
    EXPECT_EQ(domainChars, 11u);
}

}  // namespace
}  // namespace winsim
