/*
 * Turns a group's 15 secret bytes into its typed code and back, derives the group's key and id
 * from them, and wraps the Windows CNG calls for hashing, random bytes and AES-GCM. GroupFromCode
 * leads the way: it decodes a code or draws a fresh secret, then Complete writes the canonical
 * code and has DeriveGroupKeys run HKDF over HmacSha256. GcmSeal and GcmOpen share one routine
 * that differs only in the direction. No state is kept between calls, as every CNG handle is
 * opened and closed within the call that uses it.
 */
#include "modules/lan-messages/crypto.h"

#include <cstring>

#include "platform/win.h"

namespace lan {
namespace {

// Fixed in every installation: computers find each other's groups only
// through identical keys and group ids.
constexpr char kSalt[] = "Brackmoor LAN Messages v1";  // 25 characters
constexpr char kInfo[] = "group keys";                  // 10 characters
// Both texts enter the derivation without their terminating zero. The check stops an edit that
// changes a length, which would give this build other keys than the rest.
static_assert(sizeof(kSalt) - 1 == 25 && sizeof(kInfo) - 1 == 10);

// 32 key bytes and 8 id bytes, 40 in all, which takes two HMAC blocks of 32.
constexpr size_t kDerivedBytes = kKeyBytes + kGroupIdBytes;

// The position in the alphabet is the symbol's five-bit value. -1 covers everything else, such as
// U, which Normalise leaves as it is.
int AlphabetIndex(wchar_t c) {
    for (int i = 0; i < 32; ++i)
        if (static_cast<wchar_t>(kCodeAlphabet[i]) == c) return i;
    return -1;
}

wchar_t CheckCharacter(const Bytes& secret) {
    Bytes hash = HmacSha256(nullptr, secret);
    // The low five bits of the first SHA-256 byte choose the symbol: 0xB7 & 31 is 23, which is Q.
    // A mistyped code still passes by chance about once in 32 times.
    return static_cast<wchar_t>(kCodeAlphabet[hash.empty() ? 0 : (hash[0] & 31)]);
}

// The typed code without spaces, tabs and hyphens, upper-cased, with the
// look-alike letters read as digits.
std::wstring Normalise(const std::wstring& typed) {
    std::wstring out;
    for (wchar_t c : typed) {
        if (c == L' ' || c == L'\t' || c == L'-') continue;
        // Upper-casing comes before the look-alikes so that small o, i and l are caught as well:
        // "o1l-x" becomes "011X".
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c == L'O') c = L'0';
        if (c == L'I' || c == L'L') c = L'1';
        out += c;
    }
    return out;
}

bool Complete(const std::wstring& name, const Bytes& secret, ChatGroup& group) {
    ChatGroup g;
    g.name = name;
    g.secret = secret;
    // Written anew from the secret, so differently typed forms of one code end up as the same
    // text, by which groups are compared.
    g.code = CodeFromSecret(secret);
    GroupKeys keys = DeriveGroupKeys(secret);
    g.key = keys.key;
    g.groupId = keys.groupId;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    g.created = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // DeriveGroupKeys fills key and id together or neither, so testing the key covers both. The
    // caller's group is changed only after this test.
    if (g.key.size() != kKeyBytes) return false;
    group = std::move(g);
    return true;
}

}  // namespace

std::wstring CodeFromSecret(const Bytes& secret) {
    std::wstring data;
    uint32_t accumulator = 0;
    int pending = 0;
    for (uint8_t b : secret) {
        accumulator = (accumulator << 8) | b;
        pending += 8;
        // Takes five bits at a time from the top. Bytes FF 00 give 11111 (Z), 11100 (W) and 00000
        // (0), with one bit left over. 15 bytes are 120 bits, exactly 24 characters, so nothing
        // remains at the end. Used bits shift out of the 32-bit accumulator, and at most 12 are
        // ever pending.
        while (pending >= 5) {
            data += static_cast<wchar_t>(kCodeAlphabet[(accumulator >> (pending - 5)) & 31]);
            pending -= 5;
        }
    }
    data += CheckCharacter(secret);
    std::wstring code;
    for (size_t i = 0; i < data.size(); ++i) {
        // 25 characters get hyphens before positions 5, 10, 15 and 20, which makes the 29 of
        // kCodeLength.
        if (i && i % 5 == 0) code += L'-';
        code += data[i];
    }
    return code;
}

bool GroupFromCode(const std::wstring& name, const std::wstring& code, ChatGroup& group) {
    Bytes secret;
    // Only a truly empty code asks for a new group; one of blanks or hyphens alone fails the
    // length test below.
    if (code.empty()) {
        secret.resize(kSecretBytes);
        if (!RandomBytes(secret.data(), secret.size())) return false;
        return Complete(name, secret, group);
    }
    std::wstring text = Normalise(code);
    if (text.size() != 25) return false;
    uint32_t accumulator = 0;
    int pending = 0;
    for (size_t i = 0; i < 24; ++i) {
        int value = AlphabetIndex(text[i]);
        if (value < 0) return false;
        accumulator = (accumulator << 5) | static_cast<uint32_t>(value);
        pending += 5;
        // Reverses CodeFromSecret: Z and W are 11111 and 11100, ten bits, of which the upper eight
        // give FF and two wait for the next character.
        if (pending >= 8) {
            secret.push_back(static_cast<uint8_t>(accumulator >> (pending - 8)));
            pending -= 8;
        }
    }
    if (secret.size() != kSecretBytes) return false;
    if (CheckCharacter(secret) != text[24]) return false;
    return Complete(name, secret, group);
}

Bytes HmacSha256(const Bytes* key, const Bytes& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
        return {};
    Bytes out;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With a key that is present but empty, the HMAC mode stays on and only the pointer is null.
    PUCHAR secret = key && !key->empty() ? const_cast<PUCHAR>(key->data()) : nullptr;
    ULONG secretSize = key ? static_cast<ULONG>(key->size()) : 0;
    if (NT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, secret, secretSize, 0))) {
        // The digest reaches `out` only after both calls succeed, so callers see 32 bytes or none.
        Bytes digest(32);
        if (NT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0)) &&
            NT_SUCCESS(BCryptFinishHash(hash, digest.data(), 32, 0)))
            out = std::move(digest);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

Bytes HkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info) {
    // The extract step: the salt is the HMAC key and the secret is the data.
    Bytes prk = HmacSha256(&salt, ikm);
    if (prk.size() != 32) return {};
    Bytes okm, previous;
    for (uint8_t i = 1; okm.size() < kDerivedBytes; ++i) {
        // The expand step: each block hashes the previous block, the info and a counter from 1.
        // The first round has no previous block, and the 64 bytes of two rounds are cut to 40.
        Bytes block = previous;
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(i);
        previous = HmacSha256(&prk, block);
        if (previous.size() != 32) return {};
        okm.insert(okm.end(), previous.begin(), previous.end());
    }
    okm.resize(kDerivedBytes);
    return okm;
}

GroupKeys DeriveGroupKeys(const Bytes& secret) {
    Bytes salt(kSalt, kSalt + sizeof(kSalt) - 1), info(kInfo, kInfo + sizeof(kInfo) - 1);
    Bytes okm = HkdfSha256(secret, salt, info);
    GroupKeys keys;
    if (okm.size() != kDerivedBytes) return keys;
    // Bytes 0 to 31 are the key and 32 to 39 the group id. This split must be the same on every
    // computer, or they no longer share a group.
    keys.key.assign(okm.begin(), okm.begin() + kKeyBytes);
    keys.groupId.assign(okm.begin() + kKeyBytes, okm.end());
    return keys;
}

std::wstring ToHex(const Bytes& bytes) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool RandomBytes(uint8_t* out, size_t count) {
    // The flag for the system-preferred generator requires the null algorithm handle.
    return NT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

namespace {

bool Gcm(bool seal, const Bytes& key, const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* in,
         size_t size, uint8_t* out, uint8_t* tag) {
    if (key.size() != kKeyBytes) return false;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0))) return false;
    bool ok = false;
    BCRYPT_KEY_HANDLE handle = nullptr;
    // The chaining mode is set on the provider before the key is made, because the key takes it
    // over from there.
    if (NT_SUCCESS(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                     sizeof(BCRYPT_CHAIN_MODE_GCM), 0)) &&
        NT_SUCCESS(BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                              static_cast<ULONG>(key.size()), 0))) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = const_cast<PUCHAR>(nonce);
        info.cbNonce = 12;
        info.pbAuthData = const_cast<PUCHAR>(aad);
        info.cbAuthData = static_cast<ULONG>(aadSize);
        // Sealing writes the 16 tag bytes here; opening reads them for comparison.
        info.pbTag = tag;
        info.cbTag = 16;
        ULONG done = 0;
        // Stands in for the buffers of an empty message, so that CNG gets valid pointers even with
        // a size of 0.
        uint8_t spare = 0;
        PUCHAR input = size ? const_cast<PUCHAR>(in) : &spare;
        PUCHAR output = size ? out : &spare;
        NTSTATUS status = seal ? BCryptEncrypt(handle, input, static_cast<ULONG>(size), &info, nullptr, 0, output,
                                               static_cast<ULONG>(size), &done, 0)
                               : BCryptDecrypt(handle, input, static_cast<ULONG>(size), &info, nullptr, 0, output,
                                               static_cast<ULONG>(size), &done, 0);
        // GCM does not pad, so the output has to be exactly as long as the input.
        ok = NT_SUCCESS(status) && done == size;
        BCryptDestroyKey(handle);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

}  // namespace

// The caller must supply a nonce not yet used with this key, as GCM's protection depends on it.
// cipherOut needs room for plainSize bytes and tagOut for 16.
bool GcmSeal(const Bytes& key, const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* plain,
             size_t plainSize, uint8_t* cipherOut, uint8_t* tagOut) {
    return Gcm(true, key, nonce, aad, aadSize, plain, plainSize, cipherOut, tagOut);
}

bool GcmOpen(const Bytes& key, const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* cipher,
             size_t cipherSize, const uint8_t* tag, uint8_t* plainOut) {
    // The cast is needed only for the shared signature, since decryption just reads the tag. On
    // false, plainOut must not be used.
    return Gcm(false, key, nonce, aad, aadSize, cipher, cipherSize, plainOut, const_cast<uint8_t*>(tag));
}

}  // namespace lan
