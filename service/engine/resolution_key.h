// The resolution key: the text of everything a resolution depended on (the
// items of each file, service and package, the DNS servers, the modules),
// compared only for equality. For a large configuration that text runs to
// megabytes, so it is kept as a digest; a caller that reads the text asks
// for it to be written out as well.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ResolutionKey {
public:
    ResolutionKey() = default;
    // Also appends everything to `*text`.
    explicit ResolutionKey(std::wstring* text) : text_(text) {}

    ResolutionKey& operator+=(std::wstring_view piece);
    ResolutionKey& operator+=(const std::wstring& piece) { return *this += std::wstring_view(piece); }
    ResolutionKey& operator+=(const wchar_t* piece) { return *this += std::wstring_view(piece); }
    ResolutionKey& operator+=(wchar_t c) { return *this += std::wstring_view(&c, 1); }

    // A file's content digest, as its 32 bytes behind a marker no text of
    // characters gives, so a digest never meets a text: half of what its hex
    // digits would cost the key. A text being written gets the digits.
    void AddDigest(const std::array<uint8_t, 32>& digest);

    // Back to the key of no text (a text being written stays as it is).
    void clear();
    // Equal when the texts appended are equal, however they were cut.
    bool operator==(const ResolutionKey& other) const;

    // The SHA-256 of `bytes`, for callers that tell items apart the same way.
    static std::array<uint8_t, 32> Sha256(const void* bytes, size_t size);

private:
    std::array<uint8_t, 32> Digest() const;
    void Append(const uint8_t* bytes, size_t size);

    // The digest of the text's whole chunks so far (each chunk hashed behind
    // the digest before it), then the bytes of the chunk being filled.
    std::vector<uint8_t> pending_;
    uint64_t length_ = 0;  // bytes appended
    std::wstring* text_ = nullptr;
};
