#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win.h"

namespace {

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
    EXPECT_EQ(BCryptGetProperty(a, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof(length), &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(ULONG));
    BCRYPT_HASH_HANDLE h = nullptr;
    EXPECT_EQ(BCryptCreateHash(a, &h, nullptr, 0, secret.empty() ? nullptr : (PUCHAR)secret.data(),
                               static_cast<ULONG>(secret.size()), 0),
              STATUS_SUCCESS);
    size_t step = chunk ? chunk : text.size();
    for (size_t pos = 0; pos < text.size(); pos += step) {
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
        EXPECT_EQ(HashOf(c.alg, c.text, 4093), c.digest) << c.text.size();
    }
}

TEST(Cng, KeyedHashWithTheHmacFlag) {
    // RFC 4231 test case 2.
    EXPECT_EQ(HashOf(BCRYPT_SHA256_ALGORITHM, "what do ya want for nothing?", 5, BCRYPT_ALG_HANDLE_HMAC_FLAG,
                     "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Cng, RefusesWhatWindowsRefuses) {
    BCRYPT_ALG_HANDLE a = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&a, L"MD7", nullptr, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);

    ULONG objectLength = 0, got = 0;
    ASSERT_EQ(BCryptGetProperty(a, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof(objectLength), &got, 0),
              STATUS_SUCCESS);
    std::vector<UCHAR> object(objectLength);
    BCRYPT_HASH_HANDLE h = nullptr;
    EXPECT_EQ(BCryptCreateHash(a, &h, object.data(), objectLength - 1, nullptr, 0, 0), STATUS_BUFFER_TOO_SMALL);
    UCHAR key[4] = {1, 2, 3, 4};
    EXPECT_EQ(BCryptCreateHash(a, &h, nullptr, 0, key, sizeof(key), 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptCreateHash(a, &h, object.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);

    UCHAR digest[32];
    EXPECT_EQ(BCryptFinishHash(h, digest, 31, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(h, digest, 32, 0), STATUS_SUCCESS);
    // A finished hash that is not reusable takes no more data.
    EXPECT_EQ(BCryptHashData(h, key, sizeof(key), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(a, key, sizeof(key), 0), STATUS_INVALID_HANDLE);  // a provider is no hash
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(a, 0), STATUS_INVALID_HANDLE);
}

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

}  // namespace
