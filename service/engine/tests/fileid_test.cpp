#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/appids.h"
#include "service/engine/fileid.h"
#include "service/engine/filters.h"
#include "service/engine/policy.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

using winsim::CatalogHash;
using winsim::Revocation;

// SHA-256 of text in one piece, as lower-case hex.
std::wstring Sha256Hex(const std::string& content) {
    BCRYPT_ALG_HANDLE alg;
    BCRYPT_HASH_HANDLE hash;
    UCHAR digest[32];
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
    BCryptHashData(hash, (PUCHAR)content.data(), static_cast<ULONG>(content.size()), 0);
    BCryptFinishHash(hash, digest, 32, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    std::wstring hex;
    for (UCHAR b : digest) hex += Format(L"%02x", b);
    return hex;
}

class FileId : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::SetChangeJournalAvailable(true);
        MachineTest::TearDown();
    }
    void Sign(const std::wstring& path, const std::wstring& signer) {
        std::string error;
        ASSERT_TRUE(winsim::SignFile(path, signer, &error)) << error;
    }
    // One catalog per signer, as vendors ship their own.
    void Catalog(const std::wstring& path, CatalogHash hashes, const std::wstring& signer) {
        std::string error;
        ASSERT_TRUE(winsim::AddToCatalog(L"by " + signer, path, hashes, signer, &error)) << error;
    }
    void Revoke(const std::wstring& signer, Revocation state) {
        std::string error;
        ASSERT_TRUE(winsim::SetRevocation(signer, state, &error)) << error;
    }
    void AttachVersion(const std::wstring& path, std::vector<winsim::VersionString> strings,
                       std::vector<std::pair<uint16_t, uint16_t>> translations = {{0x0409, 0x04B0}}) {
        winsim::VersionInfo info;
        info.translations = std::move(translations);
        info.strings = std::move(strings);
        std::string error;
        ASSERT_TRUE(winsim::AttachVersionInfo(path, info, &error)) << error;
    }
    // New content of the same size with the old last-write time: only the
    // update sequence number can tell the change.
    void SwapContentKeepingTimes(const std::wstring& path, const std::string& content) {
        std::string host;
        ASSERT_TRUE(winsim::HostPathOf(path, host));
        auto when = std::filesystem::last_write_time(host);
        ASSERT_EQ(std::filesystem::file_size(host), content.size());
        PutFile(path, content);
        std::filesystem::last_write_time(host, when);
    }
};

TEST_F(FileId, FixtureFilesGiveTheirIdentity) {
    const std::wstring dir = L"C:\\Apps\\Fixtures\\";
    struct Fixture {
        const wchar_t* name;
        const char* content;
        std::function<void(const std::wstring&)> prepare;
    } fixtures[] = {
        {L"embedded.exe", "embedded", [this](const std::wstring& p) { Sign(p, L"Contoso Ltd"); }},
        {L"catalog256.dll", "catalog 256",
         [this](const std::wstring& p) { Catalog(p, CatalogHash::Sha256, L"Microsoft Windows"); }},
        {L"catalog1.dll", "catalog 1",
         [this](const std::wstring& p) { Catalog(p, CatalogHash::Sha1, L"Microsoft Windows Publisher"); }},
        {L"unsigned.exe", "unsigned", nullptr},
        {L"noname.exe", "nameless signer", [this](const std::wstring& p) { Sign(p, L""); }},
        {L"revoked.exe", "revoked",
         [this](const std::wstring& p) {
             Sign(p, L"Revoked Co");
             Revoke(L"Revoked Co", Revocation::Revoked);
         }},
        {L"revokedcat.dll", "revoked in a catalog",
         [this](const std::wstring& p) {
             Catalog(p, CatalogHash::Both, L"Revoked Cat Co");
             Revoke(L"Revoked Cat Co", Revocation::Revoked);
         }},
        {L"offline.exe", "offline",
         [this](const std::wstring& p) {
             Sign(p, L"Offline Co");
             Revoke(L"Offline Co", Revocation::Offline);
         }},
    };
    for (const auto& f : fixtures) {
        PutFile(dir + f.name, f.content);
        if (f.prepare) f.prepare(dir + f.name);
    }
    PutFile(dir + L"Folder\\inside.exe", "x");
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));

    struct Expect {
        const wchar_t* path;
        bool exists;
        bool isSigned;
        const wchar_t* signer;
        const char* content;  // for the hash; null: no hash
        bool unchecked;
    } cases[] = {
        {L"embedded.exe", true, true, L"Contoso Ltd", "embedded", false},
        {L"catalog256.dll", true, true, L"Microsoft Windows", "catalog 256", false},
        {L"catalog1.dll", true, true, L"Microsoft Windows Publisher", "catalog 1", false},
        {L"unsigned.exe", true, false, L"", "unsigned", false},
        {L"noname.exe", true, false, L"", "nameless signer", false},
        {L"revoked.exe", true, false, L"", "revoked", false},
        {L"revokedcat.dll", true, false, L"", "revoked in a catalog", false},
        {L"offline.exe", true, true, L"Offline Co", "offline", true},
        {L"Folder", false, false, L"", nullptr, false},
        {L"missing.exe", false, false, L"", nullptr, false},
    };
    for (const auto& c : cases) {
        FileIdentity id = GetFileIdentity(dir + c.path);
        std::string what = winsim::Narrow(c.path);
        EXPECT_EQ(id.exists, c.exists) << what;
        EXPECT_EQ(id.is_signed, c.isSigned) << what;
        EXPECT_EQ(id.signer, c.signer) << what;
        EXPECT_EQ(id.sha256, c.content ? Sha256Hex(c.content) : L"") << what;
        EXPECT_EQ(id.revocation_unchecked, c.unchecked) << what;
    }
    // Accepting a signature unchecked is written down for the administrator.
    EXPECT_NE(ReadHostFile(DataDir() + L"\\service.log").find("accepted without a revocation check"),
              std::string::npos);
}

TEST_F(FileId, SystemAndEnvironmentVariablesNameTheFile) {
    const std::wstring kernel = L"C:\\Windows\\System32\\ntoskrnl.exe";
    Catalog(kernel, CatalogHash::Both, L"Microsoft Windows");
    PutFile(L"C:\\Program Files\\Vendor\\tool.exe", "tool");
    Sign(L"C:\\Program Files\\Vendor\\tool.exe", L"Vendor Inc");
    const std::wstring kernelHash = Sha256Hex(ReadHostFile(kernel));
    struct Case {
        const wchar_t* path;
        const wchar_t* signer;
        std::wstring sha256;
    } cases[] = {
        {L"System", L"Microsoft Windows", kernelHash},
        {L"system", L"Microsoft Windows", kernelHash},
        {L"SYSTEM", L"Microsoft Windows", kernelHash},
        {L"%SystemRoot%\\System32\\ntoskrnl.exe", L"Microsoft Windows", kernelHash},
        {L"%ProgramFiles%\\Vendor\\tool.exe", L"Vendor Inc", Sha256Hex("tool")},
    };
    for (const auto& c : cases) {
        FileIdentity id = GetFileIdentity(c.path);
        EXPECT_TRUE(id.is_signed) << winsim::Narrow(c.path);
        EXPECT_EQ(id.signer, c.signer) << winsim::Narrow(c.path);
        EXPECT_EQ(id.sha256, c.sha256) << winsim::Narrow(c.path);
    }
    EXPECT_FALSE(GetFileIdentity(L" System").exists);  // no trimming
}

TEST_F(FileId, SameBytesKeepTheirSignerWithoutANewCheck) {
    const std::wstring path = L"C:\\Apps\\Rewrite\\app.exe";
    PutFile(path, "release 1");
    Sign(path, L"Contoso Ltd");
    ASSERT_TRUE(GetFileIdentity(path).is_signed);
    // From now on a fresh signature check of this signer fails.
    Revoke(L"Contoso Ltd", Revocation::Revoked);
    Sleep(5);
    PutFile(path, "release 1");  // new last-write time, same bytes
    FileIdentity same = GetFileIdentity(path);
    EXPECT_TRUE(same.is_signed);
    EXPECT_EQ(same.signer, L"Contoso Ltd");
    // Other bytes are judged afresh.
    PutFile(path, "release 2");
    FileIdentity other = GetFileIdentity(path);
    EXPECT_FALSE(other.is_signed);
    EXPECT_EQ(other.sha256, Sha256Hex("release 2"));
    PutFile(path, "release 1");
    EXPECT_FALSE(GetFileIdentity(path).is_signed);  // the check now sees the revocation
}

TEST_F(FileId, WithoutSequenceNumbersTheCacheTrustsForOneMinute) {
    struct Case {
        bool journal;
        uint64_t waitMs;
        bool seesNewContent;
    } cases[] = {
        {false, 0, false},
        {false, 59000, false},
        {false, 60000, true},
        {true, 0, true},  // the sequence number tells the change at once
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring path = L"C:\\Apps\\Minute\\app" + std::to_wstring(n++) + L".exe";
        winsim::SetChangeJournalAvailable(c.journal);
        PutFile(path, "AAAA");
        ASSERT_EQ(GetFileIdentity(path).sha256, Sha256Hex("AAAA"));
        SwapContentKeepingTimes(path, "BBBB");
        winsim::AdvanceClock(c.waitMs);
        EXPECT_EQ(GetFileIdentity(path).sha256, Sha256Hex(c.seesNewContent ? "BBBB" : "AAAA"))
            << c.journal << " " << c.waitMs;
    }
}

// The resolution reuses one record for every file it checks and reads the
// digest as its bytes: each file's record holds that file's digest, fresh,
// cached or confirmed, and none where nothing was hashed; the texts written
// from it are the digits configurations keep.
TEST_F(FileId, ARecordReusedFromFileToFileHoldsEachFilesOwnDigest) {
    winsim::SetChangeJournalAvailable(false);
    const std::wstring a = L"C:\\Apps\\Digest\\a.exe", b = L"C:\\Apps\\Digest\\b.exe";
    PutFile(a, "AAAA");
    PutFile(b, "BBBB");
    PutFile(L"C:\\Apps\\Digest\\folder.exe\\inside.exe", "inside");
    struct Step {
        const char* what;
        std::function<void()> before;
        std::wstring path;
        const char* content;  // null: nothing hashed
    } steps[] = {
        {"a file checked afresh", [] {}, a, "AAAA"},
        {"another file checked afresh", [] {}, b, "BBBB"},
        {"a missing file", [] {}, L"C:\\Apps\\Digest\\missing.exe", nullptr},
        {"the first file from the cache", [] {}, a, "AAAA"},
        {"a folder", [] {}, L"C:\\Apps\\Digest\\folder.exe", nullptr},
        {"the first file rewritten with new content", [&] { PutFile(a, "CCCC"); }, a, "CCCC"},
        {"the second file rewritten with the same content", [&] { PutFile(b, "BBBB"); }, b, "BBBB"},
        {"the first file's folder marked stale", [&] {
             SwapContentKeepingTimes(a, "DDDD");
             MarkFolderStale(L"c:\\apps\\digest");
         }, a, "DDDD"},
    };
    FileIdentity record;
    for (const Step& step : steps) {
        step.before();
        GetFileIdentity(step.path, record);
        const FileIdentity alone = GetFileIdentity(step.path);
        EXPECT_EQ(record.hashed, step.content != nullptr) << step.what;
        EXPECT_TRUE(record.sha256.empty()) << step.what;
        const std::wstring expected = step.content ? Sha256Hex(step.content) : L"";
        EXPECT_EQ(alone.sha256, expected) << step.what;
        if (!step.content) continue;
        EXPECT_EQ(Sha256Text(record.digest), expected) << step.what;
        EXPECT_TRUE(IsSha256Text(expected, record.digest)) << step.what;
        // Only the very digits: another digit, upper case or a prefix is another text.
        std::wstring otherDigit = expected, upper = expected;
        for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
        otherDigit.back() = otherDigit.back() == L'0' ? L'1' : L'0';
        for (const std::wstring& other : {otherDigit, upper, expected.substr(0, 63), expected + L"0"})
            EXPECT_FALSE(IsSha256Text(other, record.digest)) << step.what << " " << winsim::Narrow(other);
    }
}

TEST_F(FileId, AStaleFolderIsHashedAgain) {
    winsim::SetChangeJournalAvailable(false);
    const std::wstring path = L"C:\\Apps\\Stale\\app.exe";
    PutFile(path, "AAAA");
    GetFileIdentity(path);
    SwapContentKeepingTimes(path, "BBBB");
    for (const wchar_t* other : {L"C:\\Apps\\Stale", L"c:\\apps", L"c:\\apps\\stale\\", L"c:\\apps\\stale\\app.exe"}) {
        MarkFolderStale(other);
        EXPECT_EQ(GetFileIdentity(path).sha256, Sha256Hex("AAAA")) << winsim::Narrow(other);
    }
    MarkFolderStale(L"c:\\apps\\stale");
    EXPECT_EQ(GetFileIdentity(path).sha256, Sha256Hex("BBBB"));
}

// A store that finds more than 4096 entries first drops every entry that
// neither the latest resolution of the configuration nor the one before it
// used: nothing else when no resolution used any, the configuration's own
// files kept whatever their number.
TEST_F(FileId, AFullCacheKeepsOnlyWhatTheLastTwoResolutionsUsed) {
    // Without sequence numbers a cached entry is used for a minute even when
    // the content changed behind its back: that shows whether it is cached.
    // Time stands still so that a slow machine stays inside that minute.
    winsim::FreezeClock(true);
    winsim::SetChangeJournalAvailable(false);
    int next = 0;
    auto storeAnother = [&] {
        // Small folders: a new name in a big one costs a whole listing.
        std::wstring p = L"C:\\Apps\\Many\\d" + std::to_wstring(next / 64) + L"\\f" + std::to_wstring(next) + L".exe";
        PutFile(p, std::to_string(next++));
        ASSERT_TRUE(GetFileIdentity(p).exists);
    };
    auto resolve = [](const std::vector<std::wstring>& paths) {
        Config config;
        for (const std::wstring& path : paths) {
            AppEntry e;
            e.path = path;
            e.action = false;
            config.apps.push_back(e);
        }
        std::vector<FilterTarget> targets;
        std::vector<std::wstring> warnings;
        ResolutionKey key;
        bool changed = false;
        ResolveRules(targets, config, changed, warnings, key);
    };
    const std::wstring sentinel = L"C:\\Apps\\Many\\sentinel.exe";
    PutFile(sentinel, "AAAA");
    GetFileIdentity(sentinel);
    SwapContentKeepingTimes(sentinel, "BBBB");
    // The cache is shared by the whole process; fill it until it is emptied,
    // which leaves the last new entry and the sentinel, stored afresh.
    for (int i = 0; i <= 4097 && GetFileIdentity(sentinel).sha256 == Sha256Hex("AAAA"); ++i) storeAnother();
    ASSERT_EQ(GetFileIdentity(sentinel).sha256, Sha256Hex("BBBB"));

    // Two programs of configurations: one resolved before the last two
    // resolutions, one by the one before the last.
    const std::wstring older = L"C:\\Apps\\Many\\older.exe", kept = L"C:\\Apps\\Many\\kept.exe";
    PutFile(older, "AAAA");
    PutFile(kept, "AAAA");
    resolve({older});
    resolve({kept});
    resolve({});
    SwapContentKeepingTimes(sentinel, "CCCC");
    SwapContentKeepingTimes(older, "BBBB");
    SwapContentKeepingTimes(kept, "BBBB");
    for (int i = 0; i < 4093; ++i) storeAnother();
    EXPECT_EQ(GetFileIdentity(sentinel).sha256, Sha256Hex("BBBB"));  // 4097 entries: still there
    storeAnother();  // this store finds more than 4096
    EXPECT_EQ(GetFileIdentity(sentinel).sha256, Sha256Hex("CCCC"));
    EXPECT_EQ(GetFileIdentity(older).sha256, Sha256Hex("BBBB"));
    EXPECT_EQ(GetFileIdentity(kept).sha256, Sha256Hex("AAAA"));
}

// A file's app id is kept in its cache entry; what a refresh handed out
// stays as it was until the refresh ends, though a sweep of the full cache
// moves the entries around it meanwhile, and is forgotten when the next
// refresh does not confirm it.
TEST_F(FileId, AnAppIdHandedOutStaysUntilItsRefreshEndsThoughTheCacheIsSwept) {
    winsim::FreezeClock(true);
    winsim::SetChangeJournalAvailable(false);
    int next = 0;
    auto storeAnother = [&] {
        std::wstring p = L"C:\\Apps\\Swept\\d" + std::to_wstring(next / 64) + L"\\f" + std::to_wstring(next) + L".exe";
        PutFile(p, std::to_string(next++));
        ASSERT_TRUE(GetFileIdentity(p).exists);
    };
    // Entries no configuration uses before the program's in every part, so
    // the sweep moves its entry.
    for (int i = 0; i < 256; ++i) storeAnother();
    const std::wstring sentinel = L"C:\\Apps\\Swept\\sentinel.exe", program = L"C:\\Apps\\Swept\\program.exe";
    PutFile(sentinel, "AAAA");
    GetFileIdentity(sentinel);
    SwapContentKeepingTimes(sentinel, "BBBB");
    PutFile(program, "program");
    std::vector<UINT8> expected;
    ASSERT_TRUE(AppIdFromPath(program, expected));

    const std::vector<UINT8>* handedOut = nullptr;
    {
        AppIdRefresh refresh;
        const uint64_t pass = BeginResolutionPass();
        FileIdentity identity;
        FileWhere where;
        GetFileIdentity(program, identity, nullptr, pass, &where, &handedOut);
        ASSERT_NE(handedOut, nullptr);
        EXPECT_EQ(*handedOut, expected);
        const std::vector<UINT8>* again = nullptr;
        GetFileIdentity(L"c:\\apps\\swept\\PROGRAM.exe", identity, nullptr, pass, &where, &again);
        EXPECT_EQ(again, handedOut);  // kept, by any name of the file
        for (int i = 0; i <= 2 * 4097 && GetFileIdentity(sentinel).sha256 == Sha256Hex("AAAA"); ++i) storeAnother();
        ASSERT_EQ(GetFileIdentity(sentinel).sha256, Sha256Hex("BBBB"));  // swept
        EXPECT_EQ(*handedOut, expected);
        EXPECT_EQ(CurrentAppId(program), handedOut);
    }
    {
        AppIdRefresh refresh;
        EXPECT_EQ(CurrentAppId(program), nullptr);  // not confirmed by this one
    }
    {
        AppIdRefresh refresh;
        FileIdentity identity;
        FileWhere where;
        const std::vector<UINT8>* fresh = nullptr;
        GetFileIdentity(program, identity, nullptr, BeginResolutionPass(), &where, &fresh);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(*fresh, expected);
        EXPECT_EQ(CurrentAppId(program), fresh);
    }
}

// A file's app id kept from one refresh is confirmed by the next from where
// the file's check found it, without asking the engine again, whatever
// letters its final path has.
TEST_F(FileId, AKeptAppIdIsConfirmedWhereverItsFinalPathLeads) {
    struct Case {
        const char* what;
        std::wstring path;
    } cases[] = {
        {"lower case", L"C:\\apps\\confirm\\lower\\prog.exe"},
        {"mixed case", L"C:\\Apps\\Confirm\\Mixed\\Prog.EXE"},
        {"letters beyond ASCII", L"C:\\Apps\\Confirm\\\u00C9t\u00E9\\Pr\u00D6g.exe"},
        {"a letter beyond 16 bits", L"C:\\Apps\\Confirm\\\U0001F600\\Prog.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(c.path, c.what);
        std::vector<UINT8> expected;
        ASSERT_TRUE(AppIdFromPath(c.path, expected));
        const std::vector<UINT8>* first = nullptr;
        for (int refreshes = 0; refreshes < 3; ++refreshes) {
            AppIdRefresh refresh;
            FileIdentity identity;
            FileWhere where;
            const std::vector<UINT8>* appId = nullptr;
            GetFileIdentity(c.path, identity, nullptr, BeginResolutionPass(), &where, &appId);
            ASSERT_NE(appId, nullptr);
            EXPECT_EQ(*appId, expected);
            EXPECT_EQ(CurrentAppId(c.path), appId);
            if (!first) first = appId;
            EXPECT_EQ(appId, first) << refreshes;  // the one kept, not another looked up
        }
    }
}

// A path that now leads to the very same file by another final path, of the
// same length, gets the app id of that path, looked up again.
TEST_F(FileId, AKeptAppIdIsLookedUpAgainWhenThePathLeadsToItsFileByAnotherName) {
    auto host = [](const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return std::filesystem::path(host);
    };
    const std::wstring one = L"C:\\Apps\\Named\\One\\p.exe", two = L"C:\\Apps\\Named\\Two\\p.exe";
    const std::wstring linked = L"C:\\Apps\\Named\\Link\\p.exe";
    PutFile(one, "one file");
    std::filesystem::create_directories(host(L"C:\\Apps\\Named\\One").parent_path() / "Two");
    std::filesystem::create_hard_link(host(one), host(L"C:\\Apps\\Named\\One").parent_path() / "Two" / "p.exe");
    const std::filesystem::path link = host(L"C:\\Apps\\Named\\One").parent_path() / "Link";
    std::vector<UINT8> viaOne, viaTwo;
    ASSERT_TRUE(AppIdFromPath(one, viaOne));
    ASSERT_TRUE(AppIdFromPath(two, viaTwo));
    ASSERT_NE(viaOne, viaTwo);
    for (const auto& [folder, expected] : {std::pair{"One", &viaOne}, std::pair{"Two", &viaTwo}}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(host(L"C:\\Apps\\Named\\One").parent_path() / folder, link);
        AppIdRefresh refresh;
        FileIdentity identity;
        FileWhere where;
        const std::vector<UINT8>* appId = nullptr;
        GetFileIdentity(linked, identity, nullptr, BeginResolutionPass(), &where, &appId);
        ASSERT_NE(appId, nullptr);
        EXPECT_EQ(*appId, *expected);
    }
}

TEST_F(FileId, FailedVerificationLeavesTheSignerOutputAlone) {
    PutFile(L"C:\\Apps\\V\\revoked.exe", "r");
    Sign(L"C:\\Apps\\V\\revoked.exe", L"Revoked Co");
    Revoke(L"Revoked Co", Revocation::Revoked);
    PutFile(L"C:\\Apps\\V\\good.exe", "g");
    Sign(L"C:\\Apps\\V\\good.exe", L"Good Co");
    struct Case {
        const wchar_t* path;
        bool ok;
        const wchar_t* signer;
    } cases[] = {
        {L"C:\\Apps\\V\\revoked.exe", false, L"previous"},
        {L"C:\\Apps\\V\\good.exe", true, L"Good Co"},
        {L"C:\\Apps\\V\\missing.exe", false, L"previous"},
    };
    for (const auto& c : cases) {
        WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), c.path, nullptr, nullptr};
        WINTRUST_DATA request{};
        request.cbStruct = sizeof(request);
        request.dwUnionChoice = WTD_CHOICE_FILE;
        request.pFile = &file;
        std::wstring signer = L"previous";
        bool unchecked = true;
        EXPECT_EQ(VerifyAuthenticode(request, signer, &unchecked), c.ok) << winsim::Narrow(c.path);
        EXPECT_EQ(signer, c.signer) << winsim::Narrow(c.path);
        EXPECT_FALSE(unchecked);
        EXPECT_EQ(request.hWVTStateData, nullptr);
    }
    std::wstring signer;
    EXPECT_FALSE(VerifyCatalogSignature(L"C:\\Apps\\V\\good.exe", L"SHA256", signer));
    EXPECT_FALSE(VerifyCatalogSignature(L"C:\\Apps\\V\\good.exe", L"MD5", signer));
}

TEST_F(FileId, VersionStringsJoinProductAndFileName) {
    const std::wstring dir = L"C:\\Apps\\Versions\\";
    using S = winsim::VersionString;
    struct Case {
        const wchar_t* name;
        std::vector<S> strings;
        std::vector<std::pair<uint16_t, uint16_t>> translations;
        const wchar_t* expected;
    } cases[] = {
        {L"both.exe", {S{0x0409, 0x04B0, L"ProductName", L"Contoso App"}, S{0x0409, 0x04B0, L"OriginalFilename", L"App.EXE"}},
         {{0x0409, 0x04B0}}, L"contoso app|app.exe"},
        {L"product.exe", {S{0x0409, 0x04B0, L"ProductName", L"Mixed Case Product"}}, {{0x0409, 0x04B0}},
         L"mixed case product|"},
        {L"file.exe", {S{0x0409, 0x04B0, L"OriginalFilename", L"Tool.exe"}}, {{0x0409, 0x04B0}}, L"|tool.exe"},
        {L"neither.exe", {S{0x0409, 0x04B0, L"CompanyName", L"Contoso"}}, {{0x0409, 0x04B0}}, L""},
        {L"notranslation.exe", {S{0x0409, 0x04B0, L"ProductName", L"X"}}, {}, L""},
        // Only the first translation is read.
        {L"second.exe", {S{0x0409, 0x04B0, L"ProductName", L"English"}}, {{0x0407, 0x04E4}, {0x0409, 0x04B0}}, L""},
    };
    for (const auto& c : cases) {
        PutFile(dir + c.name, winsim::Narrow(c.name));
        AttachVersion(dir + c.name, c.strings, c.translations);
        EXPECT_EQ(GetVersionStrings(dir + c.name), c.expected) << winsim::Narrow(c.name);
    }
    PutFile(dir + L"plain.exe", "plain");
    EXPECT_EQ(GetVersionStrings(dir + L"plain.exe"), L"");
    EXPECT_EQ(GetVersionStrings(dir + L"missing.exe"), L"");
    AttachVersion(L"C:\\Windows\\System32\\ntoskrnl.exe", {S{0x0409, 0x04B0, L"ProductName", L"Microsoft Windows"}});
    EXPECT_EQ(GetVersionStrings(L"System"), L"microsoft windows|");
}

TEST_F(FileId, TheSequenceNumberAnEvaluationReadIsKnownAfterIt) {
    PutFile(L"C:\\Apps\\Seen\\a.exe", "a");
    int64_t usn = -5;
    EXPECT_FALSE(FileUsnSeenSince(L"C:\\Apps\\Seen\\a.exe", 0, usn));  // never evaluated

    // Stored, then used as it was, then confirmed after a rewrite with the
    // same bytes: each time the number read then.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) PutFile(L"C:\\Apps\\Seen\\a.exe", "a");
        const uint64_t before = GetTickCount64();
        ASSERT_TRUE(GetFileIdentity(L"C:\\Apps\\Seen\\a.exe").exists);
        ASSERT_TRUE(FileUsnSeenSince(L"c:\\apps\\seen\\A.EXE", before, usn));
        EXPECT_EQ(usn, GetFileUsn(L"C:\\Apps\\Seen\\a.exe"));
        EXPECT_GE(usn, 0);
        // Not by an evaluation after the one asked about.
        EXPECT_FALSE(FileUsnSeenSince(L"C:\\Apps\\Seen\\a.exe", GetTickCount64() + 1, usn));
    }
    // A missing file is never cached.
    const uint64_t now = GetTickCount64();
    EXPECT_FALSE(GetFileIdentity(L"C:\\Apps\\Seen\\missing.exe").exists);
    EXPECT_FALSE(FileUsnSeenSince(L"C:\\Apps\\Seen\\missing.exe", now, usn));
}

TEST_F(FileId, FileHelpers) {
    struct Case {
        const wchar_t* in;
        const wchar_t* folder;
    } folders[] = {
        {L"c:\\program files\\app\\app.exe", L"c:\\program files\\app"},
        {L"c:\\program files\\app\\", L"c:\\program files\\app"},
        {L"app.exe", L"app.exe"},
        {L"c:\\app.exe", L"c:"},
        {L"", L""},
    };
    for (const auto& c : folders) EXPECT_EQ(ParentFolder(c.in), c.folder) << winsim::Narrow(c.in);

    // More than one read chunk, and not a multiple of it.
    std::string big(3 * 1048576 + 17, 'x');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    PutFile(L"C:\\Apps\\Big\\big.bin", big);
    uint8_t digest[32];
    ASSERT_TRUE(Sha256OfFile(L"C:\\Apps\\Big\\big.bin", digest));
    std::wstring hex;
    for (uint8_t b : digest) hex += Format(L"%02x", b);
    EXPECT_EQ(hex, Sha256Hex(big));
    EXPECT_FALSE(Sha256OfFile(L"C:\\Apps\\Big\\missing.bin", digest));
    // Files smaller than a chunk, and sizes at its edge.
    for (size_t size : {0u, 1u, 1048575u, 1048576u, 1048577u}) {
        const std::string content = big.substr(0, size);
        PutFile(L"C:\\Apps\\Big\\edge.bin", content);
        ASSERT_TRUE(Sha256OfFile(L"C:\\Apps\\Big\\edge.bin", digest)) << size;
        hex.clear();
        for (uint8_t b : digest) hex += Format(L"%02x", b);
        EXPECT_EQ(hex, Sha256Hex(content)) << size;
    }

    EXPECT_GE(GetFileUsn(L"C:\\Apps\\Big\\big.bin"), 0);
    EXPECT_EQ(GetFileUsn(L"C:\\Apps\\Big"), -1);  // folders are not opened
    EXPECT_EQ(GetFileUsn(L"C:\\Apps\\Big\\missing.bin"), -1);
    winsim::SetChangeJournalAvailable(false);
    EXPECT_EQ(GetFileUsn(L"C:\\Apps\\Big\\big.bin"), -1);
}

}  // namespace
