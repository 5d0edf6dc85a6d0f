/*
 * Checks the cryptography behind chat groups against published vectors and fixed results, then the
 * text codes that carry a group's secret. Small helpers build byte strings and turn results into
 * hex, so a failed comparison shows readable text. The codes are tested both ways: from a secret
 * to its canonical code, and from a typed or empty code to a filled ChatGroup. The last test seals
 * a short text, opens it again and then tries keys that must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/lan-messages/crypto.h"
#include "platform/testing/machine_fixture.h"

namespace {

using lan::Bytes;

std::string Hex(const Bytes& b) {
    std::string out;
    for (uint8_t c : b) {
        char t[3];
        // Two digits per byte, so 0x0b gives "0b" and not "b"; the third char of t is for the
        // terminating zero.
        snprintf(t, sizeof t, "%02x", c);
        out += t;
    }
    return out;
}
Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Both ends are included: Range(1, 25) gives 25 bytes. The counter is an int because a uint8_t
// can't exceed 0xff, so the loop for Range(0xb0, 0xff) would never end.
Bytes Range(uint8_t from, uint8_t to) {
    Bytes b;
    for (int i = from; i <= to; ++i) b.push_back((uint8_t)i);
    return b;
}

TEST(GroupCrypto, HmacMatchesRfc4231) {
    // Longer than SHA-256's 64-byte block, so HMAC has to hash this key first; the shorter keys
    // below are padded with zeros instead.
    Bytes longKey = Repeat(0xaa, 131);
    struct Case {
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {Repeat(0x0b, 20), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Range(1, 25), Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {longKey, Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(lan::HmacSha256(&c.key, c.data)), c.mac);
    // Without a key: plain SHA-256.
    EXPECT_EQ(Hex(lan::HmacSha256(nullptr, Text("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GroupCrypto, HkdfMatchesRfc5869) {
    // The RFC's outputs are longer; ours is always their first 40 bytes.
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    } cases[] = {
        {Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b88718"},
        {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac78272"},
        {Repeat(0x0b, 22), Bytes(), Bytes(),
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"},
    };
    // 40 bytes need more than one 32-byte HMAC block, so the last 8 also check that the second
    // block is chained to the first.
    for (const auto& c : cases) EXPECT_EQ(Hex(lan::HkdfSha256(c.ikm, c.salt, c.info)), c.okm);
}

TEST(GroupCrypto, GroupKeysAreTheSameInEveryInstallation) {
    // Two installations understand each other only if one secret gives both the same key and group
    // id. The results are therefore fixed here: 32 bytes of key and 8 of id.
    lan::GroupKeys keys = lan::DeriveGroupKeys(Range(0, 14));
    EXPECT_EQ(Hex(keys.key), "478b43cf302c2a52249fb41339bdc3f8701d7c6b472b245efe39f2d7a3d140b4");
    EXPECT_EQ(Hex(keys.groupId), "60b6d09783731b31");
    EXPECT_EQ(lan::ToHex(keys.groupId), L"60b6d09783731b31");
}

class GroupCodes : public winsim::MachineTest {};

// 15 bytes are 120 bits, exactly 24 symbols of 5 bits; the 25th symbol is the check character. The
// bytes 00 01 02 03 04 split into the values 0 0 0 16 4 0 24 4 and are written 000G40R4. The other
// two secrets are the lowest and the highest possible.
TEST_F(GroupCodes, CanonicalFormOfKnownSecrets) {
    struct Case {
        Bytes secret;
        const wchar_t* code;
    } cases[] = {
        {Range(0, 14), L"000G4-0R40M-30E20-9185G-R38EG"},
        {Repeat(0xff, 15), L"ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZK"},
        {Repeat(0x00, 15), L"00000-00000-00000-00000-0000K"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lan::CodeFromSecret(c.secret), c.code);
        lan::ChatGroup g;
        ASSERT_TRUE(lan::GroupFromCode(L"g", c.code, g)) << c.code;
        EXPECT_EQ(g.secret, c.secret);
        EXPECT_EQ(g.code, c.code);
    }
}

TEST_F(GroupCodes, TypedCodesReadAsTheirCanonicalForm) {
    const std::wstring canonical = L"000G4-0R40M-30E20-9185G-R38EG";
    struct Case {
        const wchar_t* typed;
        bool valid;
    } cases[] = {
        {L"000G4-0R40M-30E20-9185G-R38EG", true},
        {L"000g40r40m30e209185gr38eg", true},
        {L"  000G4 0R40M\t30E20 - 9185G R38EG  ", true},
        {L"OOOG4-oR4oM-3OE2O-9185G-R38EG", true},           // O and o read as 0
        {L"000G4-0R40M-30E20-9L85G-R38EG", true},           // L reads as 1
        {L"000G4-0R40M-30E20-9i85G-R38EG", true},           // i reads as 1
        {L"000G4-0R40M-30E20-9185G-R38E", false},           // 24 characters
        {L"000G4-0R40M-30E20-9185G-R38EG0", false},         // 26 characters
        {L"000G4-0R40M-30E20-9185G-R38EH", false},          // wrong check character
        {L"000G4-0R40M-30E20-9185G-R38UG", false},          // U is no symbol
        {L"000G4_0R40M-30E20-9185G-R38EG", false},          // punctuation other than hyphens
        {L"000G4-0R40M-30E20-9185G-R38E\u00c9", false},     // non-ASCII
        {L"---", false},
    };
    for (const auto& c : cases) {
        lan::ChatGroup g;
        // A marker: a refused code must leave the caller's group as it was, while a valid one
        // overwrites the name.
        g.name = L"untouched";
        EXPECT_EQ(lan::GroupFromCode(L"Team", c.typed, g), c.valid) << c.typed;
        if (c.valid) {
            EXPECT_EQ(g.code, canonical) << c.typed;
            EXPECT_EQ(g.name, L"Team");
            EXPECT_EQ(g.key.size(), 32u);
            EXPECT_EQ(g.groupId.size(), 8u);
            EXPECT_GT(g.created, 0u);
        } else {
            EXPECT_EQ(g.name, L"untouched") << c.typed;
        }
    }
}

TEST_F(GroupCodes, NewCodeReadsBackToTheSameKeys) {
    lan::ChatGroup made, read, other;
    // An empty code asks for a new random secret instead of being refused, unlike "---" in the
    // test above.
    ASSERT_TRUE(lan::GroupFromCode(L"New", L"", made));
    ASSERT_EQ(made.code.size(), lan::kCodeLength);
    ASSERT_TRUE(lan::GroupFromCode(L"Again", made.code, read));
    EXPECT_EQ(read.secret, made.secret);
    EXPECT_EQ(read.key, made.key);
    EXPECT_EQ(read.groupId, made.groupId);
    ASSERT_TRUE(lan::GroupFromCode(L"Other", L"", other));
    EXPECT_NE(other.code, made.code);
    EXPECT_NE(other.groupId, made.groupId);
}

TEST(GroupCrypto, SealedBytesOpenOnlyUnchanged) {
    Bytes key = Repeat(3, 32);
    uint8_t nonce[12] = {1}, aad[24] = {2}, tag[16];
    std::string plain = "{\"t\":\"msg\"}";
    // GCM ciphertext is as long as its plaintext, here 11 bytes, and the tag is kept apart, so
    // both buffers take the size of plain.
    std::string cipher(plain.size(), '\0'), back(plain.size(), '\0');
    ASSERT_TRUE(lan::GcmSeal(key, nonce, aad, 24, (const uint8_t*)plain.data(), plain.size(), (uint8_t*)cipher.data(),
                             tag));
    ASSERT_TRUE(lan::GcmOpen(key, nonce, aad, 24, (const uint8_t*)cipher.data(), cipher.size(), tag,
                             (uint8_t*)back.data()));
    EXPECT_EQ(back, plain);
    Bytes otherKey = key;
    // One flipped bit in the last key byte is enough for the tag check to fail.
    otherKey[31] ^= 1;
    EXPECT_FALSE(lan::GcmOpen(otherKey, nonce, aad, 24, (const uint8_t*)cipher.data(), cipher.size(), tag,
                              (uint8_t*)back.data()));
    // The same byte value but only 16 of them: a key of the wrong length has to be refused as
    // well.
    EXPECT_FALSE(lan::GcmOpen(Bytes(16, 3), nonce, aad, 24, (const uint8_t*)cipher.data(), cipher.size(), tag,
                              (uint8_t*)back.data()));
}

}  // namespace
