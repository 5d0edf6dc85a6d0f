// FIPS 180-4: SHA-1 (section 6.1) and SHA-256 (section 6.2), with the
// padding of section 5.1.1 and the big-endian word order of section 3.1.
#include "platform/base/sha.h"

#include <cstring>

namespace winsim {
namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBigEndian(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreBigEndian(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Section 4.2.2: the first 32 bits of the fractional parts of the cube roots
// of the first 64 primes.
constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Section 5.3.3: the first 32 bits of the fractional parts of the square
// roots of the first 8 primes.
constexpr uint32_t kSha256H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Section 5.3.1.
constexpr uint32_t kSha1H0[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Buffers `data` into 64-byte blocks; `block` takes each whole one.
template <class Hasher>
void Feed(Hasher& hasher, uint8_t* pending, size_t& pendingSize, uint64_t& length, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    length += size;
    if (pendingSize) {
        const size_t take = size < 64 - pendingSize ? size : 64 - pendingSize;
        std::memcpy(pending + pendingSize, p, take);
        pendingSize += take;
        p += take;
        size -= take;
        if (pendingSize < 64) return;
        hasher(pending);
        pendingSize = 0;
    }
    for (; size >= 64; p += 64, size -= 64) hasher(p);
    if (size) std::memcpy(pending, p, size);
    pendingSize = size;
}

// Section 5.1.1: a one bit, zeros up to 56 bytes of the last block, then the
// message length in bits as a big-endian 64-bit number.
template <class Hasher>
void Pad(Hasher& hasher, uint8_t* pending, size_t pendingSize, uint64_t length) {
    pending[pendingSize++] = 0x80;
    if (pendingSize > 56) {
        std::memset(pending + pendingSize, 0, 64 - pendingSize);
        hasher(pending);
        pendingSize = 0;
    }
    std::memset(pending + pendingSize, 0, 56 - pendingSize);
    const uint64_t bits = length * 8;
    StoreBigEndian(static_cast<uint32_t>(bits >> 32), pending + 56);
    StoreBigEndian(static_cast<uint32_t>(bits), pending + 60);
    hasher(pending);
}

}  // namespace

void Sha256::Reset() {
    std::memcpy(state_, kSha256H0, sizeof state_);
    length_ = 0;
    pendingSize_ = 0;
}

// Section 6.2.2.
void Sha256::Block(const uint8_t* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t bigSigma1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + bigSigma1 + ch + kSha256K[t] + w[t];
        const uint32_t bigSigma0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = bigSigma0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::Update(const void* data, size_t size) {
    auto block = [this](const uint8_t* b) { Block(b); };
    Feed(block, pending_, pendingSize_, length_, data, size);
}

void Sha256::Final(uint8_t digest[kDigestSize]) {
    auto block = [this](const uint8_t* b) { Block(b); };
    Pad(block, pending_, pendingSize_, length_);
    for (int i = 0; i < 8; ++i) StoreBigEndian(state_[i], digest + 4 * i);
    Reset();
}

void Sha1::Reset() {
    std::memcpy(state_, kSha1H0, sizeof state_);
    length_ = 0;
    pendingSize_ = 0;
}

// Section 6.1.2, with the functions and constants of sections 4.1.1 and 4.2.1.
void Sha1::Block(const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(block + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) ^ (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) ^ (b & d) ^ (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha1::Update(const void* data, size_t size) {
    auto block = [this](const uint8_t* b) { Block(b); };
    Feed(block, pending_, pendingSize_, length_, data, size);
}

void Sha1::Final(uint8_t digest[kDigestSize]) {
    auto block = [this](const uint8_t* b) { Block(b); };
    Pad(block, pending_, pendingSize_, length_);
    for (int i = 0; i < 5; ++i) StoreBigEndian(state_[i], digest + 4 * i);
    Reset();
}

void Sha256Of(const void* data, size_t size, uint8_t digest[Sha256::kDigestSize]) {
    Sha256 hash;
    hash.Update(data, size);
    hash.Final(digest);
}

void Sha1Of(const void* data, size_t size, uint8_t digest[Sha1::kDigestSize]) {
    Sha1 hash;
    hash.Update(data, size);
    hash.Final(digest);
}

}  // namespace winsim
