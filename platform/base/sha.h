// SHA-1 and SHA-256 for the stand-ins that need a plain digest (file hashes,
// CNG's unkeyed hashing, service and app-container SIDs, pipe and journal
// names). Kept here rather than asked of libcrypto: its first digest loads
// and initialises its providers, which costs a long-running program about
// two mebibytes of memory for a few dozen bytes of hashing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsim {

class Sha256 {
public:
    static constexpr size_t kDigestSize = 32;
    Sha256() { Reset(); }
    void Reset();
    void Update(const void* data, size_t size);
    // Writes the digest and starts over.
    void Final(uint8_t digest[kDigestSize]);

private:
    void Block(const uint8_t* block);
    uint32_t state_[8];
    uint64_t length_;  // bytes so far
    uint8_t pending_[64];
    size_t pendingSize_;
};

class Sha1 {
public:
    static constexpr size_t kDigestSize = 20;
    Sha1() { Reset(); }
    void Reset();
    void Update(const void* data, size_t size);
    void Final(uint8_t digest[kDigestSize]);

private:
    void Block(const uint8_t* block);
    uint32_t state_[5];
    uint64_t length_;
    uint8_t pending_[64];
    size_t pendingSize_;
};

void Sha256Of(const void* data, size_t size, uint8_t digest[Sha256::kDigestSize]);
void Sha1Of(const void* data, size_t size, uint8_t digest[Sha1::kDigestSize]);

}  // namespace winsim
