#include "service/engine/resolution_key.h"

#include <algorithm>
#include <cstring>

#include "platform/win.h"
#include "service/engine/fileid.h"

namespace {

constexpr size_t kChainBytes = 32;
constexpr size_t kChunkBytes = 16384;

// One provider for the process: the key is digested on every apply and
// every pass of the main loop.
BCRYPT_ALG_HANDLE Sha256Provider() {
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != STATUS_SUCCESS)
            handle = nullptr;
        return handle;
    }();
    return provider;
}

}  // namespace

std::array<uint8_t, 32> ResolutionKey::Sha256(const void* bytes, size_t size) {
    std::array<uint8_t, 32> digest{};
    BCRYPT_ALG_HANDLE provider = Sha256Provider();
    // The system always has SHA-256; were it missing, every digest would be
    // zero and only the texts' lengths would tell keys apart.
    if (provider)
        BCryptHash(provider, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(bytes)), static_cast<ULONG>(size),
                   digest.data(), static_cast<ULONG>(digest.size()));
    return digest;
}

namespace {

// One character of a text as the digest takes it where wchar_t has four
// bytes: as UTF-8 (any value beyond it as a marker and its four bytes), a
// quarter of the bytes to hash for the paths a key is made of. Each
// character on its own, so a text cut anywhere gives the same bytes.
size_t EncodeUnit(uint32_t c, uint8_t* out) {
    if (c < 0x80) {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c < 0x200000) {
        out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 4;
    }
    out[0] = 0xFE;
    std::memcpy(out + 1, &c, 4);
    return 5;
}

}  // namespace

ResolutionKey& ResolutionKey::operator+=(std::wstring_view piece) {
    if (text_) text_->append(piece);
    if (pending_.empty()) pending_.assign(kChainBytes, 0);
    if constexpr (sizeof(wchar_t) == 2) {
        Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size() * sizeof(wchar_t));
    } else {
        // Paths are mostly ASCII: a piece of it is narrowed straight into
        // the chunk being filled, a whole-piece test and a copy the compiler
        // makes wide.
        uint32_t any = 0;
        for (const wchar_t c : piece) any |= static_cast<uint32_t>(c);
        if (any < 0x80) {
            length_ += piece.size();
            for (size_t at = 0; at < piece.size();) {
                const size_t filled = pending_.size();
                const size_t take = std::min(kChainBytes + kChunkBytes - filled, piece.size() - at);
                pending_.resize(filled + take);
                uint8_t* out = pending_.data() + filled;
                const wchar_t* in = piece.data() + at;
                for (size_t i = 0; i < take; ++i) out[i] = static_cast<uint8_t>(in[i]);
                at += take;
                if (pending_.size() == kChainBytes + kChunkBytes) {
                    const std::array<uint8_t, 32> chained = Sha256(pending_.data(), pending_.size());
                    pending_.assign(chained.begin(), chained.end());
                }
            }
            return *this;
        }
        constexpr size_t kBatch = 256;
        uint8_t bytes[kBatch * 5];
        for (size_t at = 0; at < piece.size(); at += kBatch) {
            const size_t end = std::min(piece.size(), at + kBatch);
            // Paths are mostly ASCII: a batch of it is narrowed in one pass.
            bool ascii = true;
            for (size_t i = at; i < end; ++i) ascii &= static_cast<uint32_t>(piece[i]) < 0x80;
            size_t size = 0;
            if (ascii) {
                for (size_t i = at; i < end; ++i) bytes[size++] = static_cast<uint8_t>(piece[i]);
            } else {
                for (size_t i = at; i < end; ++i) size += EncodeUnit(static_cast<uint32_t>(piece[i]), bytes + size);
            }
            Append(bytes, size);
        }
    }
    return *this;
}

void ResolutionKey::AddDigest(const std::array<uint8_t, 32>& digest) {
    // The narrowed text never holds the byte 0xFF; where UTF-16 units are
    // taken whole, the marker is U+FFFF, which is no character.
    constexpr size_t kMarkerBytes = sizeof(wchar_t) == 2 ? 2 : 1;
    uint8_t bytes[kMarkerBytes + 32];
    if (text_) *text_ += Sha256Text(digest);
    if (pending_.empty()) pending_.assign(kChainBytes, 0);
    for (size_t i = 0; i < kMarkerBytes; ++i) bytes[i] = 0xFF;
    std::memcpy(bytes + kMarkerBytes, digest.data(), digest.size());
    Append(bytes, sizeof bytes);
}

void ResolutionKey::Append(const uint8_t* bytes, size_t size) {
    length_ += size;
    while (size) {
        const size_t room = kChainBytes + kChunkBytes - pending_.size();
        const size_t take = std::min(room, size);
        pending_.insert(pending_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (pending_.size() == kChainBytes + kChunkBytes) {
            const std::array<uint8_t, 32> chained = Sha256(pending_.data(), pending_.size());
            pending_.assign(chained.begin(), chained.end());
        }
    }
}

void ResolutionKey::clear() {
    pending_.clear();
    pending_.shrink_to_fit();
    length_ = 0;
}

std::array<uint8_t, 32> ResolutionKey::Digest() const {
    if (pending_.empty()) return {};
    // The length tells a text that ends on a chunk's edge from one that
    // ends with a text equal to the digest before it.
    std::vector<uint8_t> last(pending_);
    for (int i = 0; i < 8; ++i) last.push_back(static_cast<uint8_t>(length_ >> (8 * i)));
    return Sha256(last.data(), last.size());
}

bool ResolutionKey::operator==(const ResolutionKey& other) const {
    return length_ == other.length_ && (length_ == 0 || Digest() == other.Digest());
}
