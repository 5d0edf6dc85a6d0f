/*
 * Checks hashing, AES-GCM and random numbers through the CNG calls against published answers, and
 * the status codes that misuse gets. HashOf takes one digest through the whole sequence of
 * opening, creating, feeding, finishing and closing, while GcmKey holds a provider and a key so
 * that one key can both seal and open. Both keep the handles to themselves and give back bytes or
 * hex text for the tests to compare. The refusal tests call CNG directly, since they need the
 * handles in states the helpers never leave them in. The exit test stands apart: it runs in a
 * child process and reports through its exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win.h"

namespace {

// Writes the high half of each byte first and in lower case, which the expected values must match
// because they are compared as text.
std::string Hex(const std::vector<UCHAR>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (UCHAR b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Hashes `text` in pieces of `chunk` bytes (0: all at once).
std::string HashOf(LPCWSTR alg, const std::string& text, size_t chunk, ULONG openFlags = 0,
                   const std::string& secret = "") {
    BCRYPT_ALG_HANDLE a = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&a, alg, nullptr, openFlags), STATUS_SUCCESS);
    ULONG length = 0, got = 0;
    // The digest length comes from the provider, so the same helper serves the 20 bytes of SHA-1
    // and the 32 of SHA-256.
    EXPECT_EQ(BCryptGetProperty(a, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof(length), &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(ULONG));
    BCRYPT_HASH_HANDLE h = nullptr;
    // An empty secret is passed as a null key, which makes a plain hash; a key is only accepted
    // when the provider was opened for HMAC.
    EXPECT_EQ(BCryptCreateHash(a, &h, nullptr, 0, secret.empty() ? nullptr : (PUCHAR)secret.data(),
                               static_cast<ULONG>(secret.size()), 0),
              STATUS_SUCCESS);
    // Empty text with chunk 0 gives a step of 0, which is harmless because the loop below then has
    // nothing to run over. The digest is in that case taken without a single BCryptHashData call.
    size_t step = chunk ? chunk : text.size();
    for (size_t pos = 0; pos < text.size(); pos += step) {
        // The last piece may be shorter: a million bytes in pieces of 4093 make 244 full pieces
        // and one of 1308.
        ULONG n = static_cast<ULONG>(std::min(step, text.size() - pos));
        EXPECT_EQ(BCryptHashData(h, (PUCHAR)text.data() + pos, n, 0), STATUS_SUCCESS);
    }
    std::vector<UCHAR> out(length);
    EXPECT_EQ(BCryptFinishHash(h, out.data(), length, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_SUCCESS);
    return Hex(out);
}

TEST(Cng, KnownDigestsWholeAndInPieces) {
    std::string million(1000000, 'a');
    struct Case {
        LPCWSTR alg;
        std::string text;
        const char* digest;
    } cases[] = {
        {BCRYPT_SHA256_ALGORITHM, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {BCRYPT_SHA256_ALGORITHM, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {BCRYPT_SHA256_ALGORITHM, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {BCRYPT_SHA1_ALGORITHM, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {BCRYPT_SHA1_ALGORITHM, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HashOf(c.alg, c.text, 0), c.digest) << c.text.size();
        // 4093 is not a multiple of the 64-byte block of SHA-1 and SHA-256, so the long text is
        // cut inside blocks and the partly filled block has to carry over between calls.
        EXPECT_EQ(HashOf(c.alg, c.text, 4093), c.digest) << c.text.size();
    }
}

// The 28 bytes of text go in as five pieces of 5 and one of 3, so the keyed state must also
// survive between calls.
TEST(Cng, KeyedHashWithTheHmacFlag) {
    // RFC 4231 test case 2.
    EXPECT_EQ(HashOf(BCRYPT_SHA256_ALGORITHM, "what do ya want for nothing?", 5, BCRYPT_ALG_HANDLE_HMAC_FLAG,
                     "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Cng, RefusesWhatWindowsRefuses) {
    BCRYPT_ALG_HANDLE a = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&a, L"MD7", nullptr, 0), STATUS_NOT_FOUND);
    // A failed open leaves the caller's handle null.
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);

    ULONG objectLength = 0, got = 0;
    ASSERT_EQ(BCryptGetProperty(a, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof(objectLength), &got, 0),
              STATUS_SUCCESS);
    std::vector<UCHAR> object(objectLength);
    BCRYPT_HASH_HANDLE h = nullptr;
    // An object buffer one byte shorter than the length the provider asked for is refused, and the
    // same buffer at full length is accepted below.
    EXPECT_EQ(BCryptCreateHash(a, &h, object.data(), objectLength - 1, nullptr, 0, 0), STATUS_BUFFER_TOO_SMALL);
    UCHAR key[4] = {1, 2, 3, 4};
    // A key needs a provider opened with BCRYPT_ALG_HANDLE_HMAC_FLAG, and this one was opened
    // without it.
    EXPECT_EQ(BCryptCreateHash(a, &h, nullptr, 0, key, sizeof(key), 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptCreateHash(a, &h, object.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);

    UCHAR digest[32];
    // The output size has to be the exact digest length. The refusal does not use up the hash: the
    // next call finishes the same handle.
    EXPECT_EQ(BCryptFinishHash(h, digest, 31, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(h, digest, 32, 0), STATUS_SUCCESS);
    // A finished hash that is not reusable takes no more data.
    EXPECT_EQ(BCryptHashData(h, key, sizeof(key), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
    // A stale handle must be reported as invalid, here for the hash and at the end for the
    // provider.
    EXPECT_EQ(BCryptDestroyHash(h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(a, key, sizeof(key), 0), STATUS_INVALID_HANDLE);  // a provider is no hash
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_INVALID_HANDLE);
}

// Both rounds use one handle with no BCryptCreateHash between them. The digests can only agree if
// finishing resets the state; without that the second would cover "abcabc" or be refused.
TEST(Cng, ReusableHashStartsAgainAfterFinish) {
    BCRYPT_ALG_HANDLE a = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG),
              STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE h = nullptr;
    ASSERT_EQ(BCryptCreateHash(a, &h, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    std::vector<UCHAR> first(32), second(32);
    BCryptHashData(h, (PUCHAR) "abc", 3, 0);
    ASSERT_EQ(BCryptFinishHash(h, first.data(), 32, 0), STATUS_SUCCESS);
    BCryptHashData(h, (PUCHAR) "abc", 3, 0);
    ASSERT_EQ(BCryptFinishHash(h, second.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(Hex(first), Hex(second));
    BCryptDestroyHash(h);
    BCryptCloseAlgorithmProvider(a, 0);
}


// Reads two digits at a time, so an odd last digit is ignored and empty text gives no bytes, as
// the cases without plaintext or additional data need.
std::vector<UCHAR> FromHex(const std::string& hex) {
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Owns a provider set to GCM and one key made from it, for the length of a test. A copy would
// destroy the same handles twice, so each test makes its own in place.
struct GcmKey {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    explicit GcmKey(std::vector<UCHAR> secret) {
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
        // The chaining mode has to be set before the key is made; key generation is refused until
        // then. The size is in bytes and includes the terminating null.
        EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                    sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), (ULONG)secret.size(), 0),
                  STATUS_SUCCESS);
    }
    ~GcmKey() {
        // The key goes before the provider it was made from.
        BCryptDestroyKey(key);
        BCryptCloseAlgorithmProvider(alg, 0);
    }
    // Seals or opens `input` in a single call. The tag is written when encrypting and read when
    // decrypting, so the caller sizes it beforehand and can hand the result of one run to the
    // next. The other inputs are taken by value because the CNG structure wants non-const
    // pointers.
    NTSTATUS Run(bool encrypt, std::vector<UCHAR> nonce, std::vector<UCHAR> aad, std::vector<UCHAR>& tag,
                 std::vector<UCHAR> input, std::vector<UCHAR>& output) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce.data();
        info.cbNonce = (ULONG)nonce.size();
        info.pbAuthData = aad.empty() ? nullptr : aad.data();
        info.cbAuthData = (ULONG)aad.size();
        info.pbTag = tag.data();
        info.cbTag = (ULONG)tag.size();
        // GCM adds no padding, so the output is as long as the input. The 0xEE filling shows
        // whether the call wrote to the buffer: zeros found afterwards were put there by the call.
        output.assign(input.size(), 0xEE);
        ULONG done = 0;
        // Both functions have the same signature, so one call below serves both directions.
        auto fn = encrypt ? BCryptEncrypt : BCryptDecrypt;
        NTSTATUS st = fn(key, input.empty() ? nullptr : input.data(), (ULONG)input.size(), &info, nullptr, 0,
                         output.data(), (ULONG)output.size(), &done, 0);
        if (st == STATUS_SUCCESS) {
            EXPECT_EQ(done, input.size());
        }
        return st;
    }
};

TEST(Cng, AesGcmKnownAnswers) {
    // The published GCM test cases 13 and 14 (AES-256, zero key and nonce)
    // and 16 (with additional data).
    struct Case {
        const char *key, *nonce, *aad, *plain, *cipher, *tag;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
         "aa0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        GcmKey k(FromHex(c.key));
        // The tag's size is also the tag length asked for, here the full 16 bytes.
        std::vector<UCHAR> tag(16), out, back;
        ASSERT_EQ(k.Run(true, FromHex(c.nonce), FromHex(c.aad), tag, FromHex(c.plain), out), STATUS_SUCCESS);
        EXPECT_EQ(Hex(out), c.cipher);
        EXPECT_EQ(Hex(tag), c.tag);
        // Opening uses the tag and ciphertext just produced, so it proves the two directions fit
        // together as well as matching the published values.
        ASSERT_EQ(k.Run(false, FromHex(c.nonce), FromHex(c.aad), tag, out, back), STATUS_SUCCESS);
        EXPECT_EQ(Hex(back), c.plain);
    }
}

TEST(Cng, AesGcmChangedInputFailsWithoutPlaintext) {
    std::vector<UCHAR> secret(32, 7), nonce(12, 1), aad = {'B', 'M'}, plain(100, 'x'), tag(16), cipher, out;
    GcmKey k(secret);
    ASSERT_EQ(k.Run(true, nonce, aad, tag, plain, cipher), STATUS_SUCCESS);
    // Tag, nonce, additional data and ciphertext each with one bit changed.
    for (int what = 0; what < 4; ++what) {
        // Each round starts from fresh copies, so exactly one of the four inputs differs from what
        // was sealed.
        std::vector<UCHAR> t = tag, n = nonce, a = aad, c = cipher;
        if (what == 0) t[15] ^= 1;
        if (what == 1) n[0] ^= 0x80;
        if (what == 2) a[1] ^= 4;
        if (what == 3) c[50] ^= 2;
        EXPECT_EQ(k.Run(false, n, a, t, c, out), STATUS_AUTH_TAG_MISMATCH) << what;
        // On a tag mismatch the buffer must be all zeros: neither the 0xEE filling from Run nor
        // any decrypted byte may remain.
        EXPECT_EQ(out, std::vector<UCHAR>(out.size(), 0)) << what;
    }
}

TEST(Cng, AesRefusesWhatWindowsRefuses) {
    BCRYPT_ALG_HANDLE a = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&a, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> secret(32, 1);
    BCRYPT_KEY_HANDLE key = nullptr;
    // No key before the chaining mode is GCM, and no other mode.
    EXPECT_EQ(BCryptGenerateSymmetricKey(a, &key, nullptr, 0, secret.data(), 32, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(a, BCRYPT_CHAINING_MODE, (PUCHAR)L"ChainingModeCBC", sizeof(L"ChainingModeCBC"), 0),
              STATUS_NOT_SUPPORTED);
    ASSERT_EQ(BCryptSetProperty(a, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
              STATUS_SUCCESS);
    // AES keys have 16, 24 or 32 bytes, so 31 is refused even with the mode set.
    EXPECT_EQ(BCryptGenerateSymmetricKey(a, &key, nullptr, 0, secret.data(), 31, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptGenerateSymmetricKey(a, &key, nullptr, 0, secret.data(), 32, 0), STATUS_SUCCESS);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    UCHAR nonce[12] = {}, tag[16] = {}, data[4] = {1, 2, 3, 4}, out[4];
    info.pbNonce = nonce;
    // One byte short of the 12-byte nonce; the length is put right below, so that the later
    // refusals have a different cause.
    info.cbNonce = 11;
    info.pbTag = tag;
    info.cbTag = 16;
    ULONG done = 0;
    EXPECT_EQ(BCryptEncrypt(key, data, 4, &info, nullptr, 0, out, 4, &done, 0), STATUS_INVALID_PARAMETER);
    info.cbNonce = 12;
    EXPECT_EQ(BCryptEncrypt(key, data, 4, &info, nullptr, 0, out, 3, &done, 0), STATUS_BUFFER_TOO_SMALL);
    // A null output asks only for the size: the call succeeds and reports 4, the length of the
    // plaintext.
    EXPECT_EQ(BCryptEncrypt(key, data, 4, &info, nullptr, 0, nullptr, 0, &done, 0), STATUS_SUCCESS);
    EXPECT_EQ(done, 4u);
    // A provider handle is not accepted where a key is expected.
    EXPECT_EQ(BCryptEncrypt(a, data, 4, &info, nullptr, 0, out, 4, &done, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_SUCCESS);
}

TEST(Cng, SystemPreferredRandom) {
    std::vector<UCHAR> a(32), b(32);
    EXPECT_EQ(BCryptGenRandom(nullptr, a.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(nullptr, b.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    // Two equal draws of 32 random bytes are too unlikely to matter, so equality would mean that
    // the generator repeats or wrote nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(BCryptGenRandom(nullptr, a.data(), 32, 0), STATUS_SUCCESS);  // no provider, no flag
}


// A process that ends while one of its threads still seals (a chat worker
// sending a broadcast) must not find the crypto provider torn down under it.
// An exit handler registered before the provider's first use runs after any
// clean-up that first use registered, so it stands for that thread here:
// its sealing must still give the known answer, in every exit order.
bool SealsTheKnownAnswer() {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    // The inputs are those of the second case in AesGcmKnownAnswers: zero key, zero nonce and 16
    // zero bytes. The function returns a bool and uses no EXPECT, because in the exit handler its
    // result can only leave as an exit code.
    std::vector<UCHAR> secret(32, 0), nonce(12, 0), tag(16), plain(16, 0), cipher(16);
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0) != STATUS_SUCCESS) return false;
    bool ok = BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0) == STATUS_SUCCESS &&
              BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), (ULONG)secret.size(), 0) ==
                  STATUS_SUCCESS;
    if (ok) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce.data();
        info.cbNonce = (ULONG)nonce.size();
        info.pbTag = tag.data();
        info.cbTag = (ULONG)tag.size();
        ULONG done = 0;
        ok = BCryptEncrypt(key, plain.data(), (ULONG)plain.size(), &info, nullptr, 0, cipher.data(),
                           (ULONG)cipher.size(), &done, 0) == STATUS_SUCCESS &&
             Hex(cipher) == "cea7403d4d606b6e074ec5d3baf39d18" && Hex(tag) == "d0d1c8a799996bf0265b98b5d48ab919";
        // A key exists only when all the steps above succeeded, so it is destroyed inside this
        // branch, while the provider is closed on both paths.
        BCryptDestroyKey(key);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

TEST(CngAtExit, SealingStillWorksWhileTheProcessEnds) {
    // A fresh process for the statement: in this one the provider may be in
    // use already, and the order of exit handlers is what is tested.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration, so the one registered first runs after
    // any that the first sealing adds. It ends the process itself: 0 means that sealing still
    // worked, 3 that it failed during exit. Code 2 means it failed before the exit began, and 1
    // would show that the handler never took over.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(SealsTheKnownAnswer() ? 0 : 3); });
            if (!SealsTheKnownAnswer()) std::_Exit(2);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
