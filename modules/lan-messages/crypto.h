// Group codes and the keys derived from them. A chat group exists only
// through its code: 15 secret bytes written as 24 base32 characters and a
// check character. Every computer that knows the code derives the same AES
// key and the same 8-byte group id, the id that marks the group's datagrams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lan {

using Bytes = std::vector<uint8_t>;

// Crockford's base32 symbols: no I, L, O or U.
inline constexpr char kCodeAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kSecretBytes = 15;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kGroupIdBytes = 8;
// The canonical code: five blocks of five characters joined by hyphens.
inline constexpr size_t kCodeLength = 29;

struct ChatGroup {
    std::wstring name;
    std::wstring code;   // canonical, kCodeLength characters
    Bytes secret;        // kSecretBytes
    Bytes key;           // kKeyBytes; empty when the derivation failed
    Bytes groupId;       // kGroupIdBytes; empty when the derivation failed
    uint64_t created = 0;  // FILETIME
};

struct GroupKeys {
    Bytes key;
    Bytes groupId;
};

// With a code: reads a typed code (spaces, tabs, hyphens and case do not
// matter; O reads as 0, I and L as 1) and checks it. Without one: a new
// group with fresh secret bytes. Fills every field; false when the code does
// not read or the keys cannot be made.
bool GroupFromCode(const std::wstring& name, const std::wstring& code, ChatGroup& group);
GroupKeys DeriveGroupKeys(const Bytes& secret);
// HKDF-SHA256 (extract and expand) to 40 bytes; empty on failure.
Bytes HkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info);
// HMAC-SHA256 under the key, or plain SHA-256 without one; empty on failure.
Bytes HmacSha256(const Bytes* key, const Bytes& data);
// 16 lower-case hex digits of 8 bytes.
std::wstring ToHex(const Bytes& bytes);

// The canonical text of 15 secret bytes (data characters, check character,
// hyphens).
std::wstring CodeFromSecret(const Bytes& secret);
// Bytes of the system-preferred generator; false when it fails.
bool RandomBytes(uint8_t* out, size_t count);

// AES-256-GCM of one whole message with a 12-byte nonce and a 16-byte tag.
// Open gives false (and no plaintext) when anything was changed.
bool GcmSeal(const Bytes& key, const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* plain,
             size_t plainSize, uint8_t* cipherOut, uint8_t* tagOut);
bool GcmOpen(const Bytes& key, const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* cipher,
             size_t cipherSize, const uint8_t* tag, uint8_t* plainOut);

}  // namespace lan
