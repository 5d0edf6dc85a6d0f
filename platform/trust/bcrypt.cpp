// CNG hashing, AES-GCM and random numbers. Unkeyed hashes are our own SHA-1
// and SHA-256 and random numbers come from the kernel, so a program that only
// hashes never initialises libcrypto; keyed hashes, AES-GCM and ECDSA are
// libcrypto's. Provider and hash handles are plain
// heap objects, as on Windows, but checked against a table so that a stale
// or foreign handle gives STATUS_INVALID_HANDLE instead of a crash.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/sha.h"
#include "platform/trust/libcrypto.h"
#include "platform/trust/win_bcrypt.h"

namespace {

// Size reported as ObjectLength: a caller-supplied hash object buffer must be
// at least this large (the state itself lives in OpenSSL).
constexpr ULONG kHashObjectLength = 0x200;

enum class Kind { Algorithm, Hash, Key };

struct CngObject {
    explicit CngObject(Kind k) : kind(k) {}
    virtual ~CngObject() = default;
    Kind kind;
};

enum class Digest { None, Sha1, Sha256 };

ULONG DigestLength(Digest digest) {
    return static_cast<ULONG>(digest == Digest::Sha1 ? winsim::Sha1::kDigestSize : winsim::Sha256::kDigestSize);
}

struct Algorithm : CngObject {
    Algorithm() : CngObject(Kind::Algorithm) {}
    Digest digest = Digest::None;
    const char* digestName = nullptr;
    bool hmac = false;
    bool reusable = false;
    bool aes = false;
    bool gcm = false;  // chaining mode set to GCM
    bool ecdsaP256 = false;
};

struct Key : CngObject {
    Key() : CngObject(Kind::Key) {}
    ~Key() override {
        OPENSSL_cleanse(secret.data(), secret.size());
        EVP_PKEY_free(publicKey);
    }
    std::vector<unsigned char> secret;
    EVP_PKEY* publicKey = nullptr;  // ECDSA keys
};

struct Hash : CngObject {
    Hash() : CngObject(Kind::Hash) {}
    ~Hash() override { EVP_MAC_CTX_free(mac); }
    Digest digest = Digest::None;
    const char* digestName = nullptr;
    winsim::Sha1 sha1;          // plain hashes
    winsim::Sha256 sha256;
    EVP_MAC_CTX* mac = nullptr; // keyed hash
    std::vector<unsigned char> secret;
    bool reusable = false;
    bool finished = false;
};

std::mutex& TableMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<CngObject*>& Live() {
    static auto* live = new std::unordered_set<CngObject*>;
    return *live;
}

void Register(CngObject* o) {
    std::lock_guard<std::mutex> lock(TableMutex());
    Live().insert(o);
}

// The object behind a handle when it is live and of the kind asked for.
template <class T>
T* Lookup(void* handle, Kind kind) {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto* o = static_cast<CngObject*>(handle);
    if (!handle || !Live().count(o) || o->kind != kind) return nullptr;
    return static_cast<T*>(o);
}

bool Unregister(CngObject* o) {
    std::lock_guard<std::mutex> lock(TableMutex());
    return Live().erase(o) != 0;
}

bool Start(Hash* h) {
    if (h->mac) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(h->digestName), 0),
            OSSL_PARAM_construct_end()};
        static const unsigned char kEmpty[1] = {0};
        const unsigned char* key = h->secret.empty() ? kEmpty : h->secret.data();
        return EVP_MAC_init(h->mac, key, h->secret.size(), params) == 1;
    }
    h->sha1.Reset();
    h->sha256.Reset();
    return true;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algId, LPCWSTR implementation,
                                     ULONG flags) {
    if (!algorithm || !algId) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    if (flags & ~static_cast<ULONG>(BCRYPT_ALG_HANDLE_HMAC_FLAG | BCRYPT_HASH_REUSABLE_FLAG))
        return STATUS_INVALID_PARAMETER;
    if (implementation && *implementation && wcscmp(implementation, L"Microsoft Primitive Provider") != 0)
        return STATUS_NOT_FOUND;
    auto* alg = new Algorithm;
    if (wcscmp(algId, BCRYPT_SHA256_ALGORITHM) == 0) {
        alg->digest = Digest::Sha256;
        alg->digestName = "SHA256";
    } else if (wcscmp(algId, BCRYPT_SHA1_ALGORITHM) == 0) {
        alg->digest = Digest::Sha1;
        alg->digestName = "SHA1";
    } else if (wcscmp(algId, BCRYPT_AES_ALGORITHM) == 0 && !(flags & BCRYPT_ALG_HANDLE_HMAC_FLAG)) {
        alg->aes = true;
    } else if (wcscmp(algId, BCRYPT_ECDSA_P256_ALGORITHM) == 0 && flags == 0) {
        alg->ecdsaP256 = true;
    } else {
        delete alg;
        return STATUS_NOT_FOUND;
    }
    alg->hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    alg->reusable = (flags & BCRYPT_HASH_REUSABLE_FLAG) != 0;
    Register(alg);
    *algorithm = alg;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    auto* alg = Lookup<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (flags != 0) return STATUS_INVALID_PARAMETER;
    if (Unregister(alg)) delete alg;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG outputSize,
                           ULONG* result, ULONG flags) {
    if (!property || !result || flags != 0) return STATUS_INVALID_PARAMETER;
    Digest digest = Digest::None;
    bool isAlgorithm = false;
    if (auto* alg = Lookup<Algorithm>(object, Kind::Algorithm)) {
        if (alg->ecdsaP256) return STATUS_NOT_SUPPORTED;
        if (alg->aes) {
            if (wcscmp(property, BCRYPT_OBJECT_LENGTH) != 0) return STATUS_NOT_SUPPORTED;
            DWORD value = kHashObjectLength;
            *result = sizeof(value);
            if (!output) return STATUS_SUCCESS;
            if (outputSize < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(output, &value, sizeof(value));
            return STATUS_SUCCESS;
        }
        digest = alg->digest;
        isAlgorithm = true;
    } else if (auto* hash = Lookup<Hash>(object, Kind::Hash)) {
        digest = hash->digest;
    } else {
        return STATUS_INVALID_HANDLE;
    }
    DWORD value;
    if (wcscmp(property, BCRYPT_HASH_LENGTH) == 0) {
        value = DigestLength(digest);
    } else if (wcscmp(property, BCRYPT_OBJECT_LENGTH) == 0 && isAlgorithm) {
        value = kHashObjectLength;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    *result = sizeof(value);
    if (!output) return STATUS_SUCCESS;
    if (outputSize < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                          ULONG hashObjectSize, PUCHAR secret, ULONG secretSize, ULONG flags) {
    auto* alg = Lookup<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg || alg->aes || alg->ecdsaP256) return STATUS_INVALID_HANDLE;
    if (!hash || (flags & ~static_cast<ULONG>(BCRYPT_HASH_REUSABLE_FLAG)) || (secretSize && !secret))
        return STATUS_INVALID_PARAMETER;
    *hash = nullptr;
    if (hashObject && hashObjectSize < kHashObjectLength) return STATUS_BUFFER_TOO_SMALL;
    // A secret belongs to keyed hashing only.
    if (secretSize && !alg->hmac) return STATUS_INVALID_PARAMETER;
    auto* h = new Hash;
    h->digest = alg->digest;
    h->digestName = alg->digestName;
    h->reusable = alg->reusable || (flags & BCRYPT_HASH_REUSABLE_FLAG);
    if (alg->hmac) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        h->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);
        if (secretSize) h->secret.assign(secret, secret + secretSize);
    }
    if ((alg->hmac && !h->mac) || !Start(h)) {
        delete h;
        return STATUS_NO_MEMORY;
    }
    Register(h);
    *hash = h;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize, ULONG flags) {
    auto* h = Lookup<Hash>(hash, Kind::Hash);
    if (!h || h->finished) return STATUS_INVALID_HANDLE;
    if (flags != 0 || (inputSize && !input)) return STATUS_INVALID_PARAMETER;
    if (inputSize == 0) return STATUS_SUCCESS;
    if (h->mac) return EVP_MAC_update(h->mac, input, inputSize) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (h->digest == Digest::Sha1)
        h->sha1.Update(input, inputSize);
    else
        h->sha256.Update(input, inputSize);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize, ULONG flags) {
    auto* h = Lookup<Hash>(hash, Kind::Hash);
    if (!h || h->finished) return STATUS_INVALID_HANDLE;
    ULONG size = DigestLength(h->digest);
    // The output must be exactly the digest's length.
    if (flags != 0 || !output || outputSize != size) return STATUS_INVALID_PARAMETER;
    int ok = 1;
    if (h->mac) {
        size_t written = 0;
        ok = EVP_MAC_final(h->mac, output, &written, outputSize);
    } else if (h->digest == Digest::Sha1) {
        h->sha1.Final(output);
    } else {
        h->sha256.Final(output);
    }
    if (ok != 1) return STATUS_INVALID_PARAMETER;
    if (h->reusable) {
        if (!Start(h)) h->finished = true;
    } else {
        h->finished = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    auto* h = Lookup<Hash>(hash, Kind::Hash);
    if (!h) return STATUS_INVALID_HANDLE;
    if (Unregister(h)) delete h;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bufferSize, ULONG flags) {
    if (flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || algorithm) return STATUS_INVALID_HANDLE;
    if (bufferSize && !buffer) return STATUS_INVALID_PARAMETER;
    if (bufferSize == 0) return STATUS_SUCCESS;
    return winsim::RandomBytes(buffer, bufferSize) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG inputSize, ULONG flags) {
    auto* alg = Lookup<Algorithm>(object, Kind::Algorithm);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (!property || !input || flags != 0) return STATUS_INVALID_PARAMETER;
    if (!alg->aes || wcscmp(property, BCRYPT_CHAINING_MODE) != 0) return STATUS_NOT_SUPPORTED;
    // The value is a terminated wide string; its size in bytes must hold it.
    const WCHAR* mode = reinterpret_cast<const WCHAR*>(input);
    size_t chars = inputSize / sizeof(WCHAR);
    size_t length = 0;
    while (length < chars && mode[length]) ++length;
    if (length == chars) return STATUS_INVALID_PARAMETER;
    if (wcscmp(mode, BCRYPT_CHAIN_MODE_GCM) != 0) return STATUS_NOT_SUPPORTED;
    alg->gcm = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, PUCHAR keyObject,
                                    ULONG keyObjectSize, PUCHAR secret, ULONG secretSize, ULONG flags) {
    auto* alg = Lookup<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg || !alg->aes) return STATUS_INVALID_HANDLE;
    if (!key || !secret || flags != 0) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (keyObject && keyObjectSize < kHashObjectLength) return STATUS_BUFFER_TOO_SMALL;
    if (secretSize != 16 && secretSize != 24 && secretSize != 32) return STATUS_INVALID_PARAMETER;
    if (!alg->gcm) return STATUS_NOT_SUPPORTED;
    auto* k = new Key;
    k->secret.assign(secret, secret + secretSize);
    Register(k);
    *key = k;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
    auto* k = Lookup<Key>(key, Kind::Key);
    if (!k) return STATUS_INVALID_HANDLE;
    if (Unregister(k)) delete k;
    return STATUS_SUCCESS;
}

namespace {

const EVP_CIPHER* GcmCipher(size_t keySize) {
    switch (keySize) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        default: return EVP_aes_256_gcm();
    }
}

// One whole GCM message. For decryption the plaintext goes to a scratch
// buffer first, so a failed tag check never leaves partial plaintext behind.
NTSTATUS Gcm(bool encrypt, BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputSize, void* paddingInfo, PUCHAR iv,
             ULONG ivSize, PUCHAR output, ULONG outputSize, ULONG* result, ULONG flags) {
    auto* k = Lookup<Key>(key, Kind::Key);
    if (!k) return STATUS_INVALID_HANDLE;
    auto* info = static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(paddingInfo);
    if (!result || flags != 0 || iv || ivSize || !info || (inputSize && !input)) return STATUS_INVALID_PARAMETER;
    if (info->cbSize != sizeof(*info) || info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION ||
        info->dwFlags != 0 || info->pbMacContext)
        return STATUS_INVALID_PARAMETER;
    if (!info->pbNonce || info->cbNonce != 12) return STATUS_INVALID_PARAMETER;
    if (!info->pbTag || info->cbTag < 12 || info->cbTag > 16) return STATUS_INVALID_PARAMETER;
    if (info->cbAuthData && !info->pbAuthData) return STATUS_INVALID_PARAMETER;
    *result = inputSize;
    // A null output only asks for the size, unless there is nothing but the
    // tag to compute.
    if (!output && inputSize) return STATUS_SUCCESS;
    if (outputSize < inputSize) return STATUS_BUFFER_TOO_SMALL;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return STATUS_NO_MEMORY;
    std::vector<unsigned char> scratch(inputSize + 16);
    int ok = EVP_CipherInit_ex(ctx, GcmCipher(k->secret.size()), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1;
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, k->secret.data(), info->pbNonce, -1) == 1;
    int n = 0;
    if (ok && info->cbAuthData) ok = EVP_CipherUpdate(ctx, nullptr, &n, info->pbAuthData, info->cbAuthData) == 1;
    int written = 0;
    if (ok && inputSize) {
        ok = EVP_CipherUpdate(ctx, scratch.data(), &n, input, static_cast<int>(inputSize)) == 1;
        written = n;
    }
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, info->cbTag, info->pbTag) == 1;
    bool tagOk = ok;
    if (ok) {
        tagOk = EVP_CipherFinal_ex(ctx, scratch.data() + written, &n) == 1;
        written += n;
    }
    if (ok && tagOk && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, info->cbTag, info->pbTag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    NTSTATUS status = STATUS_SUCCESS;
    if (!ok) status = STATUS_INVALID_PARAMETER;
    else if (!tagOk) status = encrypt ? STATUS_INVALID_PARAMETER : STATUS_AUTH_TAG_MISMATCH;
    else if (static_cast<ULONG>(written) != inputSize) status = STATUS_INVALID_PARAMETER;
    if (status == STATUS_SUCCESS) {
        if (inputSize) std::memcpy(output, scratch.data(), inputSize);
    } else {
        if (inputSize) std::memset(output, 0, inputSize);
        *result = 0;
    }
    OPENSSL_cleanse(scratch.data(), scratch.size());
    return status;
}

}  // namespace

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputSize, void* paddingInfo, PUCHAR iv,
                       ULONG ivSize, PUCHAR output, ULONG outputSize, ULONG* result, ULONG flags) {
    return Gcm(true, key, input, inputSize, paddingInfo, iv, ivSize, output, outputSize, result, flags);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputSize, void* paddingInfo, PUCHAR iv,
                       ULONG ivSize, PUCHAR output, ULONG outputSize, ULONG* result, ULONG flags) {
    return Gcm(false, key, input, inputSize, paddingInfo, iv, ivSize, output, outputSize, result, flags);
}

NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE algorithm, PUCHAR secret, ULONG secretSize, PUCHAR input, ULONG inputSize,
                    PUCHAR output, ULONG outputSize) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, secretSize, 0);
    if (!NT_SUCCESS(status)) return status;
    status = BCryptHashData(hash, input, inputSize, 0);
    if (NT_SUCCESS(status)) status = BCryptFinishHash(hash, output, outputSize, 0);
    BCryptDestroyHash(hash);
    return status;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                             BCRYPT_KEY_HANDLE* key, PUCHAR input, ULONG inputSize, ULONG flags) {
    auto* alg = Lookup<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg || !alg->ecdsaP256) return STATUS_INVALID_HANDLE;
    if (!key || !blobType || !input || importKey || flags != 0) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (wcscmp(blobType, BCRYPT_ECCPUBLIC_BLOB) != 0) return STATUS_NOT_SUPPORTED;
    BCRYPT_ECCKEY_BLOB header;
    if (inputSize != sizeof header + 64) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, input, sizeof header);
    if (header.dwMagic != BCRYPT_ECDSA_PUBLIC_P256_MAGIC || header.cbKey != 32) return STATUS_INVALID_PARAMETER;
    unsigned char point[65];
    point[0] = 0x04;  // uncompressed X then Y
    std::memcpy(point + 1, input + sizeof header, 64);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    const bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A point off the curve is refused at the import, as CNG does.
    bool valid = false;
    if (made && pkey) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        valid = check && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    if (!valid) {
        EVP_PKEY_free(pkey);
        return STATUS_INVALID_PARAMETER;
    }
    auto* k = new Key;
    k->publicKey = pkey;
    Register(k);
    *key = k;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, void* paddingInfo, PUCHAR hash, ULONG hashSize,
                               PUCHAR signature, ULONG signatureSize, ULONG flags) {
    auto* k = Lookup<Key>(key, Kind::Key);
    if (!k || !k->publicKey) return STATUS_INVALID_HANDLE;
    if (paddingInfo || flags != 0 || !hash || !hashSize || !signature) return STATUS_INVALID_PARAMETER;
    if (signatureSize != 64) return STATUS_INVALID_PARAMETER;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return STATUS_NO_MEMORY;
    }
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derSize <= 0) return STATUS_NO_MEMORY;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k->publicKey, nullptr);
    int result = -1;
    if (ctx && EVP_PKEY_verify_init(ctx) == 1)
        result = EVP_PKEY_verify(ctx, der, static_cast<size_t>(derSize), hash, hashSize);
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return result == 1 ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}
