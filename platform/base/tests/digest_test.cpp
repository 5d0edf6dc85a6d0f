// SHA-1 and SHA-256: the examples published with FIPS 180-4, and agreement
// with libcrypto on random messages fed in random pieces.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/base/sha.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

template <class Hasher>
std::string DigestHex(const std::string& message) {
    Hasher hasher;
    hasher.Update(message.data(), message.size());
    uint8_t digest[Hasher::kDigestSize];
    hasher.Final(digest);
    return Hex(digest, sizeof digest);
}

const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(DigestTest, PublishedExamples) {
    const std::string million(1000000, 'a');
    struct Case {
        const std::string* message;
        const char* sha1;
        const char* sha256;
    };
    const std::string abc = "abc";
    const Case cases[] = {
        {&abc, "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {&million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestHex<winsim::Sha1>(*c.message), c.sha1) << c.message->size() << " bytes";
        EXPECT_EQ(DigestHex<winsim::Sha256>(*c.message), c.sha256) << c.message->size() << " bytes";
    }
}

// One-shot helpers, a hasher used again after Final and one fed a byte at a
// time all give the same digest.
TEST(DigestTest, PiecesAndReuseGiveTheSameDigest) {
    uint8_t once[32], bytewise[32], again[32];
    winsim::Sha256Of(kTwoBlocks.data(), kTwoBlocks.size(), once);
    winsim::Sha256 hasher;
    for (char c : kTwoBlocks) hasher.Update(&c, 1);
    hasher.Final(bytewise);
    hasher.Update(kTwoBlocks.data(), kTwoBlocks.size());
    hasher.Final(again);
    EXPECT_EQ(Hex(once, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Hex(bytewise, 32), Hex(once, 32));
    EXPECT_EQ(Hex(again, 32), Hex(once, 32));

    uint8_t sha1[20];
    winsim::Sha1Of(kTwoBlocks.data(), kTwoBlocks.size(), sha1);
    EXPECT_EQ(Hex(sha1, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

template <class Hasher>
std::string PiecewiseHex(const std::vector<uint8_t>& message, std::mt19937& random) {
    Hasher hasher;
    size_t at = 0;
    while (at < message.size()) {
        const size_t piece = std::min<size_t>(message.size() - at, random() % 150);
        hasher.Update(message.data() + at, piece);
        at += piece;
    }
    uint8_t digest[Hasher::kDigestSize];
    hasher.Final(digest);
    return Hex(digest, sizeof digest);
}

std::string LibcryptoHex(const EVP_MD* md, const std::vector<uint8_t>& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, md, nullptr), 1);
    return Hex(digest, length);
}

// Every length around the padding's edges (55, 56, 63, 64 bytes and their
// multiples) and longer messages, with random content split at random.
TEST(DigestTest, AgreesWithLibcryptoOnRandomMessages) {
    std::mt19937 random(20261215);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {1000u, 4095u, 4096u, 65537u}) lengths.push_back(n);
    for (size_t length : lengths) {
        std::vector<uint8_t> message(length);
        for (uint8_t& b : message) b = static_cast<uint8_t>(random());
        EXPECT_EQ(PiecewiseHex<winsim::Sha256>(message, random), LibcryptoHex(EVP_sha256(), message))
            << length << " bytes";
        EXPECT_EQ(PiecewiseHex<winsim::Sha1>(message, random), LibcryptoHex(EVP_sha1(), message))
            << length << " bytes";
    }
}

}  // namespace
