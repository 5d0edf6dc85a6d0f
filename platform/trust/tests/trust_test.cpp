/*
 * Checks signature verification through WinVerifyTrust and the catalog functions on a simulated
 * machine. The Trust fixture sets the scene by writing files, signing them, listing them in
 * catalogs and setting revocation states. VerifyFile then takes the embedded route and
 * VerifyByCatalog the catalog route, and both end in Verify, which opens the verification state,
 * reads the signer from it and closes it again. Tests that need a refused argument or a look
 * inside the state call the API directly and must close or release what they open.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::CatalogHash;
using winsim::Revocation;

// What one verification told. A nameless signer and no signer both leave `signer` empty;
// `hadSigner` tells them apart.
struct Outcome {
    LONG result;
    std::wstring signer;
    bool hadSigner;
};

// One verification as a caller does it: verify, read the signer from the
// state, close the state.
Outcome Verify(WINTRUST_DATA& data, DWORD revocationChecks, DWORD provFlags) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocationChecks;
    data.dwProvFlags = provFlags;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // The verification fills this in, and the same structure must go back for the close, so it
    // starts out null.
    data.hWVTStateData = nullptr;
    Outcome out{WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data), L"", false};
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    // Signer 0 is the first signer, and FALSE asks for the signer itself and not a countersigner.
    // The chain is read whatever the result was, because a refused certificate still has a name to
    // report.
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer && signer->csCertChain > 0) {
        WCHAR name[512];
        DWORD n = CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        out.hadSigner = true;
        // The count includes the terminating null, so 1 means an empty name.
        if (n > 1) out.signer = name;
    }
    // The state is closed after a failed verification too, and the close must reset the handle to
    // null. The name was copied out before, since the certificate belongs to the state.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data), 0);
    EXPECT_EQ(data.hWVTStateData, nullptr);
    return out;
}

// Checks the chain without its root, using cached revocation data only. With this flag a signer
// whose state is Offline fails with another code than when fetching is allowed.
constexpr DWORD kCacheRevocation = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;

// The file structure and the path are only pointed at, so both must live until Verify returns.
Outcome VerifyFile(const std::wstring& path, DWORD checks = WTD_REVOKE_WHOLECHAIN, DWORD flags = kCacheRevocation) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    return Verify(data, checks, flags);
}

// The catalog route: hash with the administrator, find the catalog, verify
// the member. `found` tells whether any catalog listed the file.
Outcome VerifyByCatalog(const std::wstring& path, const wchar_t* algorithm, bool& found) {
    found = false;
    // The result for a file in no catalog equals that of the embedded route for an unsigned file,
    // which is why `found` is reported separately.
    Outcome none{TRUST_E_NOSIGNATURE, L"", false};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return none;
    HCATADMIN admin = nullptr;
    EXPECT_TRUE(CryptCATAdminAcquireContext2(&admin, nullptr, algorithm, nullptr, 0));
    DWORD size = 0;
    // The first call only asks for the hash size, which depends on the algorithm the administrator
    // context was opened with.
    EXPECT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, nullptr, 0));
    std::vector<BYTE> hash(size);
    EXPECT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash.data(), 0));
    HCATINFO cat = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), size, 0, nullptr);
    Outcome out = none;
    if (cat) {
        found = true;
        CATALOG_INFO info{};
        info.cbStruct = sizeof(info);
        EXPECT_TRUE(CryptCATCatalogInfoFromContext(cat, &info, 0));
        // The member tag is the file's hash as upper-case hex, the form in which the catalog lists
        // it.
        std::wstring tag = winsim::Widen(winsim::HexOf(hash.data(), hash.size(), true));
        WINTRUST_CATALOG_INFO member{};
        member.cbStruct = sizeof(member);
        member.pcwszCatalogFilePath = info.wszCatalogFile;
        member.pcwszMemberTag = tag.c_str();
        member.pcwszMemberFilePath = path.c_str();
        // The open handle and the hash already calculated go along with the path, so the file
        // stays open until the verification is done.
        member.hMemberFile = file;
        member.pbCalculatedFileHash = hash.data();
        member.cbCalculatedFileHash = size;
        member.hCatAdmin = admin;
        WINTRUST_DATA data{};
        data.dwUnionChoice = WTD_CHOICE_CATALOG;
        data.pCatalog = &member;
        out = Verify(data, WTD_REVOKE_WHOLECHAIN, kCacheRevocation);
        // The catalog context belongs to the administrator context, so it is released first.
        EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(admin, cat, 0));
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    }
    EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
    CloseHandle(file);
    return out;
}

// The helpers turn a failed setup into a test failure with the error text. Their ASSERT leaves
// only the helper and not the test that called it, so the test goes on after such a failure.
class Trust : public winsim::MachineTest {
protected:
    void Sign(const std::wstring& path, const std::wstring& signer) {
        std::string error;
        ASSERT_TRUE(winsim::SignFile(path, signer, &error)) << error;
    }
    // Calls without a catalog name all add to "oem1", which is signed again each time by the
    // signer given; a test that needs separate catalogs has to name them.
    void Catalog(const std::wstring& path, CatalogHash hashes, const std::wstring& signer,
                 const std::wstring& catalog = L"oem1") {
        std::string error;
        ASSERT_TRUE(winsim::AddToCatalog(catalog, path, hashes, signer, &error)) << error;
    }
    void Revoke(const std::wstring& signer, Revocation state) {
        std::string error;
        ASSERT_TRUE(winsim::SetRevocation(signer, state, &error)) << error;
    }
};

TEST_F(Trust, EmbeddedSignaturesFollowTheContent) {
    PutFile(L"C:\\Apps\\signed.exe", "signed program");
    PutFile(L"C:\\Apps\\changed.exe", "program before");
    PutFile(L"C:\\Apps\\unsigned.exe", "unsigned program");
    PutFile(L"C:\\Apps\\noname.exe", "program of a nameless signer");
    Sign(L"C:\\Apps\\signed.exe", L"Contoso Ltd");
    Sign(L"C:\\Apps\\changed.exe", L"Contoso Ltd");
    Sign(L"C:\\Apps\\noname.exe", L"");
    // Writing new content after signing must give a digest mismatch and not "no signature": the
    // file is known to have been signed, but its bytes no longer match.
    PutFile(L"C:\\Apps\\changed.exe", "program after");
    // A copy carries the signature with it, as the bytes of a signed file would.
    PutFile(L"C:\\Other\\copy.exe", "signed program");

    struct Case {
        const wchar_t* path;
        LONG result;
        const wchar_t* signer;
    } cases[] = {
        {L"C:\\Apps\\signed.exe", 0, L"Contoso Ltd"},
        {L"c:\\apps\\SIGNED.EXE", 0, L"Contoso Ltd"},
        {L"C:\\Other\\copy.exe", 0, L"Contoso Ltd"},
        {L"C:\\Apps\\changed.exe", TRUST_E_BAD_DIGEST, L""},
        {L"C:\\Apps\\unsigned.exe", TRUST_E_NOSIGNATURE, L""},
        {L"C:\\Apps\\noname.exe", 0, L""},
    };
    // Paths are matched without regard to case. The nameless signer verifies with result 0 and an
    // empty name, while the changed file has an empty name because it yields no signer.
    for (const auto& c : cases) {
        Outcome o = VerifyFile(c.path);
        EXPECT_EQ(o.result, c.result) << winsim::Narrow(c.path);
        EXPECT_EQ(o.signer, c.signer) << winsim::Narrow(c.path);
    }
    // Only failure is required for a missing file, not a particular code.
    EXPECT_NE(VerifyFile(L"C:\\Apps\\missing.exe").result, 0);
}

// One signed file is verified under changing states and flags. Offline gives
// CERT_E_REVOCATION_FAILURE when only the cache may be used, but CRYPT_E_REVOCATION_OFFLINE when
// fetching is allowed.
TEST_F(Trust, RevocationOutcomesDependOnTheCheckAsked) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    Sign(L"C:\\Apps\\a.exe", L"Fabrikam");
    struct Case {
        Revocation state;
        DWORD checks;
        DWORD flags;
        LONG result;
    } cases[] = {
        {Revocation::Good, WTD_REVOKE_WHOLECHAIN, kCacheRevocation, 0},
        {Revocation::Revoked, WTD_REVOKE_WHOLECHAIN, kCacheRevocation, CERT_E_REVOKED},
        {Revocation::Revoked, WTD_REVOKE_WHOLECHAIN, WTD_REVOCATION_CHECK_CHAIN, CERT_E_REVOKED},
        {Revocation::Offline, WTD_REVOKE_WHOLECHAIN, kCacheRevocation, CERT_E_REVOCATION_FAILURE},
        {Revocation::Offline, WTD_REVOKE_WHOLECHAIN, WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT,
         CRYPT_E_REVOCATION_OFFLINE},
        // Without a revocation check every state verifies.
        {Revocation::Revoked, WTD_REVOKE_NONE, WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL, 0},
        {Revocation::Offline, WTD_REVOKE_NONE, WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL, 0},
        {Revocation::Revoked, WTD_REVOKE_NONE, 0, 0},
    };
    for (const auto& c : cases) {
        // The state is set anew in each round, so the cases do not depend on their order.
        Revoke(L"Fabrikam", c.state);
        Outcome o = VerifyFile(L"C:\\Apps\\a.exe", c.checks, c.flags);
        EXPECT_EQ(o.result, c.result) << static_cast<int>(c.state) << " " << c.checks << " " << c.flags;
        // The signer is known even when its certificate was refused.
        EXPECT_EQ(o.signer, L"Fabrikam");
    }
}

TEST_F(Trust, CatalogsAreFoundByTheAlgorithmTheyList) {
    PutFile(L"C:\\Windows\\System32\\both.dll", "listed by both hashes");
    PutFile(L"C:\\Windows\\System32\\sha1only.dll", "listed by sha1 only");
    PutFile(L"C:\\Windows\\System32\\sha256only.dll", "listed by sha256 only");
    PutFile(L"C:\\Windows\\System32\\absent.dll", "in no catalog");
    Catalog(L"C:\\Windows\\System32\\both.dll", CatalogHash::Both, L"Microsoft Windows");
    Catalog(L"C:\\Windows\\System32\\sha1only.dll", CatalogHash::Sha1, L"Microsoft Windows");
    // This file goes into a second catalog, so the search has to look beyond "oem1".
    Catalog(L"C:\\Windows\\System32\\sha256only.dll", CatalogHash::Sha256, L"Microsoft Windows", L"other");

    struct Case {
        const wchar_t* path;
        const wchar_t* algorithm;
        bool found;
    } cases[] = {
        {L"C:\\Windows\\System32\\both.dll", L"SHA256", true},
        {L"C:\\Windows\\System32\\both.dll", L"SHA1", true},
        {L"C:\\Windows\\System32\\sha1only.dll", L"SHA256", false},
        {L"C:\\Windows\\System32\\sha1only.dll", L"SHA1", true},
        {L"C:\\Windows\\System32\\sha256only.dll", L"SHA256", true},
        {L"C:\\Windows\\System32\\sha256only.dll", L"SHA1", false},
        {L"C:\\Windows\\System32\\absent.dll", L"SHA256", false},
    };
    // A catalog is found only by a hash it lists: the file listed by SHA-1 alone stays unknown to
    // a SHA-256 administrator, and the reverse holds too.
    for (const auto& c : cases) {
        bool found = false;
        Outcome o = VerifyByCatalog(c.path, c.algorithm, found);
        EXPECT_EQ(found, c.found) << winsim::Narrow(c.path) << " " << winsim::Narrow(c.algorithm);
        if (c.found) {
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.signer, L"Microsoft Windows");
        }
    }
    // The file itself carries no signature.
    EXPECT_EQ(VerifyFile(L"C:\\Windows\\System32\\both.dll").result, TRUST_E_NOSIGNATURE);
}

TEST_F(Trust, AForgedCatalogEntryFailsTheCatalogSignature) {
    PutFile(L"C:\\Apps\\listed.exe", "listed");
    PutFile(L"C:\\Apps\\forged.exe", "forged");
    Catalog(L"C:\\Apps\\listed.exe", CatalogHash::Sha256, L"Contoso Ltd");
    // Someone appends the forged file's hash to the signed catalog.
    HCATADMIN admin;
    ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, nullptr, L"SHA256", nullptr, 0));
    HANDLE file = CreateFileW(L"C:\\Apps\\forged.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BYTE hash[32];
    DWORD size = sizeof(hash);
    ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash, 0));
    CloseHandle(file);
    CryptCATAdminReleaseContext(admin, 0);
    std::wstring tag = winsim::Widen(winsim::HexOf(hash, sizeof(hash), true));
    std::wstring catalog = winsim::CatalogFolder() + L"\\oem1.cat";
    std::string text = ReadHostFile(catalog);
    // The new entry goes in right after the first line, in the catalog's own text form, so the
    // search will find the forged file. The catalog's signature is not renewed.
    text.insert(text.find("\n") + 1, "member SHA256 " + winsim::Narrow(tag) + "\n");
    PutFile(catalog, text);

    bool found = false;
    Outcome o = VerifyByCatalog(L"C:\\Apps\\forged.exe", L"SHA256", found);
    // The forged entry is found, as the search goes by the listed hashes; only the verification of
    // the catalog notices the change.
    EXPECT_TRUE(found);
    EXPECT_EQ(o.result, TRUST_E_BAD_DIGEST);
    // The genuine member fails as well, because the signature covers the whole catalog and not
    // single entries.
    o = VerifyByCatalog(L"C:\\Apps\\listed.exe", L"SHA256", found);
    EXPECT_EQ(o.result, TRUST_E_BAD_DIGEST);
}

TEST_F(Trust, CatalogEnumerationContinuesAndRefusesBadArguments) {
    PutFile(L"C:\\Apps\\twice.exe", "in two catalogs");
    Catalog(L"C:\\Apps\\twice.exe", CatalogHash::Sha256, L"First", L"a");
    Catalog(L"C:\\Apps\\twice.exe", CatalogHash::Sha256, L"Second", L"b");
    HCATADMIN admin;
    ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, nullptr, L"SHA256", nullptr, 0));
    HANDLE file = CreateFileW(L"C:\\Apps\\twice.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // One byte less than a SHA-256 digest: the call must fail, and must put the needed 32 into
    // `size`, which the next call then uses.
    DWORD size = 31;
    BYTE hash[32];
    EXPECT_FALSE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 32u);
    ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash, 0));

    std::vector<std::wstring> names;
    HCATINFO cat = nullptr;
    // Passing the previous context back both continues the search and gives that context up, so
    // the loop releases nothing itself. It ends when null is returned.
    while ((cat = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, &cat)) != nullptr) {
        CATALOG_INFO info{};
        info.cbStruct = sizeof(info);
        ASSERT_TRUE(CryptCATCatalogInfoFromContext(cat, &info, 0));
        names.push_back(info.wszCatalogFile);
    }
    // Both catalogs list the same hash and must come back once each, "a" before "b".
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], winsim::CatalogFolder() + L"\\a.cat");
    EXPECT_EQ(names[1], winsim::CatalogFolder() + L"\\b.cat");

    HCATADMIN bad;
    EXPECT_FALSE(CryptCATAdminAcquireContext2(&bad, nullptr, L"MD5", nullptr, 0));
    // A file handle must be refused as an administrator context and stay usable, since it is
    // closed properly on the next line.
    EXPECT_FALSE(CryptCATAdminReleaseContext(file, 0));  // not an administrator context
    CloseHandle(file);
    EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
    // Releasing the same context a second time must fail.
    EXPECT_FALSE(CryptCATAdminReleaseContext(admin, 0));
}

TEST_F(Trust, RequestsOutsideTheProviderAreRefused) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    Sign(L"C:\\Apps\\a.exe", L"Contoso Ltd");
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), L"C:\\Apps\\a.exe", nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // The action is checked on its own: the file and its signature are good, and only the GUID is
    // unknown.
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_ACTION_UNKNOWN);
    data.dwUnionChoice = 3;
    // Verify also closes the state, so this shows that a refused request can be closed like any
    // other.
    EXPECT_EQ(Verify(data, WTD_REVOKE_NONE, 0).result, TRUST_E_SUBJECT_FORM_UNKNOWN);
    // Without a state action nothing is kept to close.
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.hWVTStateData = nullptr;
    // The file pointer is unchanged, and the revocation setting is still the one Verify left in
    // the structure, WTD_REVOKE_NONE. Only the subject choice and the state action were set again.
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    EXPECT_EQ(data.hWVTStateData, nullptr);
    // Verify relies on this null result when a verification kept no state.
    EXPECT_EQ(WTHelperProvDataFromStateData(nullptr), nullptr);
}

TEST_F(Trust, CertificateNamesFitTheBufferGiven) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    Sign(L"C:\\Apps\\a.exe", L"Contoso Ltd");
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), L"C:\\Apps\\a.exe", nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    ASSERT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    CRYPT_PROVIDER_SGNR* signer =
        WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
    ASSERT_NE(signer, nullptr);
    // The chain runs from the signer's certificate at index 0 to the root at index 1, and only the
    // root is marked as trusted root.
    ASSERT_EQ(signer->csCertChain, 2u);
    EXPECT_FALSE(signer->pasCertChain[0].fTrustedRoot);
    EXPECT_TRUE(signer->pasCertChain[1].fTrustedRoot);
    PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
    // Without a buffer the call returns the size needed: 11 characters of "Contoso Ltd" and the
    // terminating null make 12.
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 12u);
    WCHAR small[6];
    // A name too long for the buffer is cut and still terminated: 6 places hold "Conto" and the
    // null.
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 6), 6u);
    EXPECT_STREQ(small, L"Conto");
    WCHAR issuer[64];
    // With the issuer flag the same certificate gives the name of the root that issued it.
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer, 64);
    EXPECT_STREQ(issuer, L"Simulated Code Signing Root");
    // There is a single signer, so index 1 gives null.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 1, FALSE, 0), nullptr);
    // The signer and certificate pointers used above point into the state, so the close comes
    // after their last use.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
}

TEST_F(Trust, TheToolSignsCatalogsAndRevokes) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    // The tool is a separate program, so the test is skipped where its folder is not given.
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    PutFile(L"C:\\Apps\\tool.exe", "signed by the tool");
    PutFile(L"C:\\Apps\\listed.dll", "listed by the tool");
    std::string winsim = std::string(tools) + "/winsim";
    // The single quotes keep the shell from touching the backslashes and spaces. The tool runs as
    // its own process, so the checks below also show that what it records is seen by this one.
    ASSERT_EQ(std::system((winsim + " sign 'C:\\Apps\\tool.exe' --signer 'Tool Signer'").c_str()), 0);
    ASSERT_EQ(std::system((winsim + " catalog 'C:\\Apps\\listed.dll' --signer 'Cat Signer' --hash sha1").c_str()), 0);
    EXPECT_EQ(VerifyFile(L"C:\\Apps\\tool.exe").signer, L"Tool Signer");
    bool found = false;
    // The tool listed the file by SHA-1 only, so the lookup has to use the same algorithm.
    EXPECT_EQ(VerifyByCatalog(L"C:\\Apps\\listed.dll", L"SHA1", found).signer, L"Cat Signer");
    ASSERT_EQ(std::system((winsim + " revocation --signer 'Tool Signer' --state revoked").c_str()), 0);
    EXPECT_EQ(VerifyFile(L"C:\\Apps\\tool.exe").result, CERT_E_REVOKED);
    // An unknown state must make the tool fail; its error text is sent away to keep the test
    // output readable.
    EXPECT_NE(std::system((winsim + " revocation --signer x --state maybe 2>/dev/null").c_str()), 0);
}

}  // namespace
