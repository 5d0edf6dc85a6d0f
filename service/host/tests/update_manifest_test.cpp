// The update manifest and its signature file: what verifies, and the exact
// reason for everything that does not.
#include <gtest/gtest.h>

#include <string>

#include "platform/win.h"
#include "service/host/tests/support/update_support.h"
#include "service/host/update.h"
#include "shared/text.h"

namespace {

// The same address twice, wide for the settings and narrow for the manifest text. They have to
// change together, or the installer address in each manifest would lie outside the base.
const std::wstring kBase = L"https://updates.test/brackmoor/";
const std::string kBase8 = "https://updates.test/brackmoor/";

class UpdateManifestTest : public ::testing::Test {
protected:
    // Runs before each test, which also undoes the settings without a key that one of the tests
    // puts in place.
    void SetUp() override { SetUpdateSettingsForTesting(kBase, {TestUpdateKey(), TestBackupKey()}); }

    // Gives "verified" or the reason as one string, so a table can hold successes and failures in
    // the same column. ParseError does the same with "parsed".
    std::wstring VerifyError(const std::string& manifest, const std::string& signature) {
        std::wstring error;
        if (VerifyManifestSignature(manifest, signature, &error)) return L"verified";
        return error;
    }
    std::wstring ParseError(const std::string& text, const std::wstring& channel = L"stable") {
        UpdateManifest m;
        std::wstring error;
        if (ParseUpdateManifest(text, channel, m, &error)) return L"parsed";
        return error;
    }
};

TEST_F(UpdateManifestTest, SignedManifestVerifiesWithEitherKeyAndAnyLineEnd) {
    const std::string manifest = ManifestFields().Text(kBase8);
    const std::string sig = SignatureFileFor(manifest);
    std::string bare = sig;
    // Takes off the line end that SignatureFileFor adds, leaving the bare line to which other
    // endings are attached. Trailing blanks and line ends are allowed; a leading blank is refused
    // in the next test.
    bare.pop_back();
    for (const std::string& line : {bare, bare + "\r\n", bare + "   ", bare + "\n\n"})
        EXPECT_EQ(VerifyError(manifest, line), L"verified") << line;
    // The name in the signature file selects the key and the last argument selects the key that
    // signs. When the two disagree the name is still known, so the reason is an invalid signature
    // and not an unknown key.
    EXPECT_EQ(VerifyError(manifest, SignatureFileFor(manifest, "brackmoor-update-backup", true)), L"verified");
    // The backup key's name with the first key's signature.
    EXPECT_EQ(VerifyError(manifest, SignatureFileFor(manifest, "brackmoor-update-backup", false)),
              L"the manifest signature is not valid");
}

TEST_F(UpdateManifestTest, SignatureFileFaultsHaveTheirReasons) {
    const std::string manifest = ManifestFields().Text(kBase8);
    std::string sig = SignatureFileFor(manifest);
    sig.pop_back();
    const std::string b64 = sig.substr(sig.rfind(' ') + 1);
    // An ES256 signature has 64 bytes, which base64 writes as 86 characters and two "=". The cuts
    // in the table below depend on this length.
    ASSERT_EQ(b64.size(), 88u);
    const std::wstring unknownFormat = L"the manifest signature has an unknown format";
    const std::wstring unknownKey = L"the manifest is signed with an unknown key";
    const std::wstring damaged = L"the manifest signature is damaged";
    const std::wstring invalid = L"the manifest signature is not valid";
    // The checks run from the outside in: form of the line, key name, base64, then the signature
    // itself. Two spaces after ES256 make an empty key name, hence an unknown key. Among the
    // damaged ones are 87 and 89 characters, and 88 without padding, which decode to 66 bytes
    // instead of 64.
    struct Case {
        std::string manifest, signature;
        std::wstring error;
    } cases[] = {
        {manifest, " " + sig, unknownFormat},
        {manifest, "es256 brackmoor-update " + b64, unknownFormat},
        {manifest, "ES256" + std::string(" brackmoor-update"), unknownFormat},
        {manifest, "ES2566 brackmoor-update " + b64, unknownFormat},
        {manifest, "\xEF\xBB\xBF" + sig, unknownFormat},
        {manifest, "", unknownFormat},
        {manifest, "ES256 Brackmoor-Update " + b64, unknownKey},
        {manifest, "ES256 other " + b64, unknownKey},
        {manifest, "ES256  " + b64, unknownKey},
        {manifest, "ES256 brackmoor-update " + b64.substr(1), damaged},
        {manifest, "ES256 brackmoor-update " + b64 + "A", damaged},
        {manifest, "ES256 brackmoor-update " + b64.substr(0, 86) + "AA", damaged},
        {manifest, "ES256 brackmoor-update " + b64.substr(0, 80) + "!!!!!!!=", damaged},
        {manifest + " ", sig, invalid},
        {"\xEF\xBB\xBF" + manifest, sig, invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(VerifyError(c.manifest, c.signature), c.error) << c.signature;

    // The same members in another order, signed as they were.
    const std::string reordered = "{\"product\":\"Brackmoor\"," + manifest.substr(1, manifest.find(",\"product\"") - 1) +
                                  manifest.substr(manifest.find(",\"channel\""));
    ASSERT_NE(reordered, manifest);
    // The reordered text is an equally good manifest to the parser, but the signature covers the
    // exact bytes and not their meaning. The manifest must therefore be verified as received,
    // never after being written out again.
    EXPECT_EQ(ParseError(reordered), L"parsed");
    EXPECT_EQ(VerifyError(reordered, sig), invalid);

    // A build that lists no keys verifies nothing.
    SetUpdateSettingsForTesting(kBase, {UpdateSigningKey{"brackmoor-update", {}}});
    // The key's name is still listed, only its bytes are empty, so the answer is an invalid
    // signature rather than an unknown key.
    EXPECT_EQ(VerifyError(manifest, sig), invalid);
}

TEST_F(UpdateManifestTest, FieldRulesAndTheirReasons) {
    const std::wstring version = L"invalid version in the manifest";
    const std::wstring build = L"invalid build number in the manifest";
    const std::wstring address = L"the installer address is not on " + kBase;
    const std::wstring size = L"invalid installer size";
    const std::wstring sha = L"invalid SHA-256 in the manifest";
    // Starts from a valid manifest and changes one field, so a row's reason can come only from
    // that field. Build and size are inserted as raw JSON text: "\"49\"" becomes a string and is
    // refused, while 1e2 is the number 100 and passes.
    auto with = [](auto change) {
        ManifestFields f;
        change(f);
        return f.Text(kBase8);
    };
    // Limits are tested on both sides: version parts of four and five digits, builds 1 to 1000000,
    // sizes from 1 to 209715200 bytes, which is 200 MiB. The short hand-written texts rely on the
    // order format, product, channel, version: a manifest that ends after its product is reported
    // for its missing channel, with empty brackets.
    struct Case {
        std::string text;
        std::wstring error;
    } cases[] = {
        {with([](ManifestFields&) {}), L"parsed"},
        {with([](ManifestFields& f) { f.version = "0.0.1"; }), L"parsed"},
        {with([](ManifestFields& f) { f.version = "1234.0.99"; }), L"parsed"},
        {with([](ManifestFields& f) { f.version = "1.2"; }), version},
        {with([](ManifestFields& f) { f.version = "1.2.3.4"; }), version},
        {with([](ManifestFields& f) { f.version = "1..3"; }), version},
        {with([](ManifestFields& f) { f.version = ".1.2"; }), version},
        {with([](ManifestFields& f) { f.version = "1.2."; }), version},
        {with([](ManifestFields& f) { f.version = "12345.0.0"; }), version},
        {with([](ManifestFields& f) { f.version = "1.2.3-beta"; }), version},
        {with([](ManifestFields& f) { f.version = ""; }), version},
        {"{\"format\":1,\"product\":\"Brackmoor\",\"channel\":\"stable\",\"version\":1.2}", version},
        {with([](ManifestFields& f) { f.build = "1"; }), L"parsed"},
        {with([](ManifestFields& f) { f.build = "1000000"; }), L"parsed"},
        {with([](ManifestFields& f) { f.build = "1e2"; }), L"parsed"},
        {with([](ManifestFields& f) { f.build = "0"; }), build},
        {with([](ManifestFields& f) { f.build = "1000001"; }), build},
        {with([](ManifestFields& f) { f.build = "2.5"; }), build},
        {with([](ManifestFields& f) { f.build = "\"49\""; }), build},
        {with([](ManifestFields& f) { f.url = kBase8 + "Setup.EXE"; }), L"parsed"},
        {with([](ManifestFields& f) { f.url = kBase8 + "dir/setup.exe"; }), L"parsed"},
        {with([](ManifestFields& f) { f.url = kBase8 + "setup.exe?x=1"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + "set%20up.exe"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + "a\\\\setup.exe"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + "../setup.exe"; }), address},
        {with([](ManifestFields& f) { f.url = "https://evil.test/brackmoor/setup.exe"; }), address},
        {with([](ManifestFields& f) { f.url = "http://updates.test/brackmoor/setup.exe"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + "setup.msi"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + ".exe"; }), address},
        {with([](ManifestFields& f) { f.url = kBase8 + "a b.exe"; }), address},
        {with([](ManifestFields& f) { f.size = "1"; }), L"parsed"},
        {with([](ManifestFields& f) { f.size = "209715200"; }), L"parsed"},
        {with([](ManifestFields& f) { f.size = "0"; }), size},
        {with([](ManifestFields& f) { f.size = "209715201"; }), size},
        {with([](ManifestFields& f) { f.sha256 = std::string(64, 'F'); }), L"parsed"},
        {with([](ManifestFields& f) { f.sha256 = std::string(63, 'a'); }), sha},
        {with([](ManifestFields& f) { f.sha256 = std::string(65, 'a'); }), sha},
        {with([](ManifestFields& f) { f.sha256 = std::string(63, 'a') + "g"; }), sha},
        {with([](ManifestFields& f) { f.channel = "test"; }), L"the manifest is for another channel (test)"},
        {"{\"format\":2}", L"unknown manifest format"},
        {"{\"product\":\"Brackmoor\"}", L"unknown manifest format"},
        {"{\"format\":\"1\"}", L"unknown manifest format"},
        {"{\"format\":1,\"product\":\"brackmoor\"}", L"the manifest is not for Brackmoor"},
        {"{\"format\":1.0,\"product\":\"Brackmoor\"}", L"the manifest is for another channel ()"},
        {"[1]", L"the update manifest is not valid JSON"},
        {"{\"format\":1", L"the update manifest is not valid JSON"},
        {"\xEF\xBB\xBF" + with([](ManifestFields&) {}), L"the update manifest is not valid JSON"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST_F(UpdateManifestTest, AcceptedManifestIsStoredAsRead) {
    ManifestFields f;
    f.sha256 = std::string(32, 'A') + std::string(32, 'b');
    const std::string notes(1500, 'n');
    // "other" is a member the parser does not know, and it must be skipped without an error. The
    // Slovak note holds a two-byte UTF-8 letter to show that the text is decoded and not widened
    // byte by byte.
    f.extra = ",\"notes_en\":\"" + notes + "\",\"notes_sk\":\"kr\xC3\xA1tke\",\"other\":[1,2]";
    UpdateManifest m;
    m.version = L"before";
    std::wstring error;
    ASSERT_TRUE(ParseUpdateManifest(f.Text(kBase8), L"stable", m, &error)) << ToUtf8(error);
    EXPECT_EQ(m.channel, L"stable");
    EXPECT_EQ(m.version, L"1.2.3");
    EXPECT_EQ(m.build, 49);
    EXPECT_EQ(m.date, L"2026-12-01");
    EXPECT_EQ(m.url, kBase + L"setup.exe");
    EXPECT_EQ(m.size, 1024);
    // The digest is stored in lower case whatever the manifest used, so it can be compared as text
    // with a computed one.
    EXPECT_EQ(m.sha256, std::wstring(64 - 32, L'a') + std::wstring(32, L'b'));
    // Of the 1500 characters 1000 are kept; notes that are too long are cut, not refused.
    EXPECT_EQ(m.notes_en, std::wstring(1000, L'n'));
    EXPECT_EQ(m.notes_sk, L"kr\u00e1tke");

    // A refused manifest leaves the record as it was.
    UpdateManifest kept = m;
    f.build = "0";
    // m still holds the accepted manifest here, so a parser that wrote fields before the build was
    // checked could leave the record half changed.
    EXPECT_FALSE(ParseUpdateManifest(f.Text(kBase8), L"stable", m, &error));
    EXPECT_EQ(m.build, kept.build);
    EXPECT_EQ(m.version, kept.version);

    // Longer than 0x10000 bytes: refused before any member is looked at.
    std::string big = "{\"format\":2,\"pad\":\"" + std::string(0x10001, 'x') + "\"}";
    // The text also has format 2, which alone would give "unknown manifest format". Getting the
    // JSON reason instead shows that the length is tested first.
    EXPECT_EQ(ParseError(big), L"the update manifest is not valid JSON");
    std::string exact = ManifestFields().Text(kBase8);
    exact.insert(exact.size() - 1, ",\"pad\":\"\"");
    // The first insert put an empty pad member before the closing brace. Two characters from the
    // end is the place between its quotes, and filling it there brings the text to exactly 65536
    // bytes, the largest size still accepted.
    exact.insert(exact.size() - 2, std::string(0x10000 - exact.size(), 'x'));
    ASSERT_EQ(exact.size(), 0x10000u);
    EXPECT_EQ(ParseError(exact), L"parsed");
}

}  // namespace
