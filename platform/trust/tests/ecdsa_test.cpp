// ECDSA P-256 verification through CNG, and Base64 through Crypt32.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trust/sim_trust.h"
#include "platform/win.h"

namespace {

// Accepts upper and lower case; an odd last digit is ignored.
std::vector<UCHAR> FromHex(const std::string& hex) {
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// BCryptVerifySignature takes a digest and not the message, so the tests hash their text here
// first.
std::vector<UCHAR> Sha256(const std::string& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> digest(32);
    EXPECT_EQ(BCryptHash(alg, nullptr, 0, (PUCHAR)data.data(), static_cast<ULONG>(data.size()), digest.data(), 32),
              STATUS_SUCCESS);
    BCryptCloseAlgorithmProvider(alg, 0);
    return digest;
}

// Imports X||Y and verifies; the status of the import when it fails.
NTSTATUS Verify(const std::vector<UCHAR>& point, const std::vector<UCHAR>& digest, const std::vector<UCHAR>& sig,
                ULONG magic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB));
    // The blob is this header followed by X and Y. The 32 is the length of one coordinate, not of
    // the whole point.
    BCRYPT_ECCKEY_BLOB header{magic, 32};
    memcpy(blob.data(), &header, sizeof header);
    blob.insert(blob.end(), point.begin(), point.end());
    BCRYPT_KEY_HANDLE key = nullptr;
    NTSTATUS status = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
    // A failed import leaves no key to destroy, and its status goes back to the caller; the
    // provider is closed either way.
    if (NT_SUCCESS(status)) {
        status = BCryptVerifySignature(key, nullptr, (PUCHAR)digest.data(), static_cast<ULONG>(digest.size()),
                                       (PUCHAR)sig.data(), static_cast<ULONG>(sig.size()), 0);
        EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    }
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    return status;
}

// RFC 6979, A.2.5: P-256 with SHA-256 over "sample".
const char kRfcX[] = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
// X and Y are joined in this order to form the public point, and r and s likewise to form the
// signature, each 32 bytes with the highest byte first.
const char kRfcY[] = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
const char kRfcR[] = "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716";
const char kRfcS[] = "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";

TEST(Ecdsa, PublishedVectorVerifiesAndAnyChangeFails) {
    const std::vector<UCHAR> point = FromHex(std::string(kRfcX) + kRfcY);
    const std::vector<UCHAR> sig = FromHex(std::string(kRfcR) + kRfcS);
    EXPECT_EQ(Verify(point, Sha256("sample"), sig), STATUS_SUCCESS);
    EXPECT_EQ(Verify(point, Sha256("samplf"), sig), STATUS_INVALID_SIGNATURE);
    std::vector<UCHAR> flipped = sig;
    // Byte 40 lies in s, which fills bytes 32 to 63; r stays as published.
    flipped[40] ^= 1;
    EXPECT_EQ(Verify(point, Sha256("sample"), flipped), STATUS_INVALID_SIGNATURE);
    std::vector<UCHAR> zero(64, 0);
    // A valid r and s are both at least 1, so a zero signature must fail whatever the digest is.
    EXPECT_EQ(Verify(point, Sha256("sample"), zero), STATUS_INVALID_SIGNATURE);
    std::vector<UCHAR> shortSig(sig.begin(), sig.end() - 1);
    // A signature of the wrong length is a bad parameter, a different status from one that has the
    // right length but does not verify.
    EXPECT_EQ(Verify(point, Sha256("sample"), shortSig), STATUS_INVALID_PARAMETER);
}

TEST(Ecdsa, ImportRefusesPointsOffTheCurveAndOtherBlobs) {
    std::vector<UCHAR> point = FromHex(std::string(kRfcX) + kRfcY);
    const std::vector<UCHAR> sig = FromHex(std::string(kRfcR) + kRfcS);
    // The point is still valid here; only the magic in the header differs, so the refusal comes
    // from the blob type.
    EXPECT_EQ(Verify(point, Sha256("sample"), sig, 0x31534B45 /* "EKS1" */), STATUS_INVALID_PARAMETER);
    // Only two Y values belong to a given X on the curve, so changing the lowest bit of Y moves
    // the point off it. The import itself must fail, before any signature is looked at.
    point[63] ^= 1;
    EXPECT_EQ(Verify(point, Sha256("sample"), sig), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(std::vector<UCHAR>(64, 0), Sha256("sample"), sig), STATUS_INVALID_PARAMETER);
}

// Signs with the helpers built on OpenSSL and verifies through CNG, which shows that both agree on
// the layout of point and signature. The signature is verified and not compared with fixed bytes,
// since ECDSA normally uses a fresh random number each time.
TEST(Ecdsa, TestSignerRoundTrip) {
    unsigned char priv[32];
    // The bytes 1 to 32 make a scalar that starts with 0x01, well below the group order, which
    // starts with 0xFF.
    for (int i = 0; i < 32; ++i) priv[i] = static_cast<unsigned char>(i + 1);
    unsigned char pub[64], sig[64];
    ASSERT_TRUE(winsim::EcdsaP256PublicKey(priv, pub));
    ASSERT_TRUE(winsim::EcdsaP256SignSha256(priv, "manifest", sig));
    EXPECT_EQ(Verify({pub, pub + 64}, Sha256("manifest"), {sig, sig + 64}), STATUS_SUCCESS);
    EXPECT_EQ(Verify({pub, pub + 64}, Sha256("manifest "), {sig, sig + 64}), STATUS_INVALID_SIGNATURE);
    unsigned char zero[32] = {};
    EXPECT_FALSE(winsim::EcdsaP256PublicKey(zero, pub));
}

// White space is skipped and missing fill is accepted, so "TQ" decodes like "TQ==". A lone digit
// is refused because its 6 bits do not make a byte. Also refused are too much fill, text after the
// fill and "-" from the URL alphabet.
TEST(CryptString, Base64Decoding) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"TW\r\nFu ", true, "Man"},
        {"TQ", true, "M"},
        {"T", false, ""},
        {"TQ===", false, ""},
        {"T=Q=", false, ""},
        {"TW-u", false, ""},
        {"TWE=TWFu", false, ""},
    };
    for (const Case& c : cases) {
        DWORD size = 0;
        // The first call has no buffer and only asks for the size; bad text must already fail
        // here.
        const BOOL sized = CryptStringToBinaryA(c.text, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr);
        ASSERT_EQ(sized != FALSE, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.text;
            continue;
        }
        std::string out(size, '\0');
        // Both start at 9, so the checks below show that the call really wrote them.
        DWORD skip = 9, flags = 9;
        ASSERT_TRUE(CryptStringToBinaryA(c.text, 0, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &size,
                                         &skip, &flags));
        out.resize(size);
        EXPECT_EQ(out, c.bytes) << c.text;
        EXPECT_EQ(skip, 0u);
        EXPECT_EQ(flags, static_cast<DWORD>(CRYPT_STRING_BASE64));
    }
    // A buffer too small says how much is needed; the count limits the text.
    BYTE two[2];
    DWORD size = sizeof two;
    EXPECT_FALSE(CryptStringToBinaryA("TWFu", 0, CRYPT_STRING_BASE64, two, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 3u);
    size = sizeof two;
    // The count of 4 ends the text after "TWE="; the rest would be refused if it were read.
    ASSERT_TRUE(CryptStringToBinaryA("TWE=garbage", 4, CRYPT_STRING_BASE64, two, &size, nullptr, nullptr));
    EXPECT_EQ(size, 2u);
    const unsigned char raw[] = {0, 1, 2, 0xFF, 0xFE};
    // The bytes 0, 1, 2 give "AAEC", and 0xFF, 0xFE fill only three digits, "//4", plus one "=".
    EXPECT_EQ(winsim::Base64Encode(raw, sizeof raw), "AAEC//4=");
}

}  // namespace
