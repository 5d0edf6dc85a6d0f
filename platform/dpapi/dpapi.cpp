// DPAPI in the user's scope on AES-256-GCM. Every user of the simulated
// machine has a random secret of 32 key bytes and a 16-byte id, made on
// first use in machine/dpapi/<SID>.key with mode 0600; a process reads only
// the secret of the identity it runs as (SYSTEM has its own).
//
// Blob: "BMDP", version 1, the secret's id (16), the flags (4), the
// description's UTF-8 length (4) and text, the nonce (12), the ciphertext
// and the tag (16). Everything before the ciphertext, and the caller's
// entropy, is authenticated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/dpapi/sim_dpapi.h"
#include "platform/dpapi/win_dpapi.h"
#include "platform/machine/machine.h"
#include "platform/trust/libcrypto.h"

namespace winsim {

std::string DpapiSecretPath(const std::wstring& sid) { return StatePath("dpapi/" + Narrow(sid) + ".key"); }

}  // namespace winsim

namespace {

constexpr size_t kIdBytes = 16, kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
constexpr char kMagic[4] = {'B', 'M', 'D', 'P'};

struct Secret {
    unsigned char id[kIdBytes];
    unsigned char key[kKeyBytes];
    ~Secret() { OPENSSL_cleanse(key, sizeof key); }
};

bool ReadSecret(const std::string& path, Secret& s) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char buf[kIdBytes + kKeyBytes + 1];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n != static_cast<ssize_t>(kIdBytes + kKeyBytes)) return false;
    std::memcpy(s.id, buf, kIdBytes);
    std::memcpy(s.key, buf + kIdBytes, kKeyBytes);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// The calling identity's secret, made when it has none yet.
bool UserSecret(Secret& s) {
    winsim::Identity identity = winsim::CurrentIdentity();
    if (identity.sid.empty()) return false;
    std::string path = winsim::DpapiSecretPath(identity.sid);
    if (ReadSecret(path, s)) return true;
    mkdir(winsim::StatePath("").c_str(), 0755);
    mkdir(winsim::StatePath("dpapi").c_str(), 0711);
    winsim::MachineFileLock lock(winsim::StatePath("dpapi/secrets.lock"));
    if (!lock.ok()) return false;
    if (ReadSecret(path, s)) return true;  // made by another process meanwhile
    unsigned char fresh[kIdBytes + kKeyBytes];
    if (!winsim::RandomBytes(fresh, sizeof fresh)) return false;
    bool written = winsim::WriteFileWhole(path, fresh, sizeof fresh, 0600);
    OPENSSL_cleanse(fresh, sizeof fresh);
    return written && ReadSecret(path, s);
}

void PutU32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool Gcm(bool encrypt, const Secret& s, const unsigned char* nonce, const std::vector<unsigned char>& aad,
         const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, s.key, nonce, encrypt ? 1 : 0) == 1;
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && size) ok = EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size)) == 1;
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1;
    unsigned char last[16];
    if (ok) ok = EVP_CipherFinal_ex(ctx, last, &n) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::string ToUtf8(LPCWSTR text) { return text ? winsim::Narrow(text) : std::string(); }

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
    (void)prompt;
    if (!dataIn || !dataOut || reserved || (dataIn->cbData && !dataIn->pbData) || (flags & ~CRYPTPROTECT_UI_FORBIDDEN)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    dataOut->cbData = 0;
    dataOut->pbData = nullptr;
    Secret s;
    if (!UserSecret(s)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string text = ToUtf8(description);
    const size_t fixed = 4 + 1 + kIdBytes + 4 + 4;
    std::vector<unsigned char> blob(fixed + text.size() + kNonceBytes);
    unsigned char* p = blob.data();
    std::memcpy(p, kMagic, 4);
    p[4] = 1;
    std::memcpy(p + 5, s.id, kIdBytes);
    PutU32(p + 5 + kIdBytes, flags);
    PutU32(p + 9 + kIdBytes, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(p + fixed, text.data(), text.size());
    unsigned char nonce[kNonceBytes];
    if (!winsim::RandomBytes(nonce, kNonceBytes)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(p + fixed + text.size(), nonce, kNonceBytes);
    std::vector<unsigned char> aad(blob.begin(), blob.end());
    if (entropy && entropy->cbData) aad.insert(aad.end(), entropy->pbData, entropy->pbData + entropy->cbData);
    size_t at = blob.size();
    blob.resize(at + dataIn->cbData + kTagBytes);
    if (!Gcm(true, s, nonce, aad, dataIn->pbData, dataIn->cbData, blob.data() + at,
             blob.data() + at + dataIn->cbData)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, blob.size()));
    if (!out) return FALSE;
    std::memcpy(out, blob.data(), blob.size());
    dataOut->pbData = out;
    dataOut->cbData = static_cast<DWORD>(blob.size());
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
    (void)prompt;
    if (description) *description = nullptr;
    if (!dataIn || !dataOut || reserved || (dataIn->cbData && !dataIn->pbData) || (flags & ~CRYPTPROTECT_UI_FORBIDDEN)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    dataOut->cbData = 0;
    dataOut->pbData = nullptr;
    const unsigned char* p = dataIn->pbData;
    size_t size = dataIn->cbData;
    const size_t fixed = 4 + 1 + kIdBytes + 4 + 4;
    if (size < fixed + kNonceBytes + kTagBytes || std::memcmp(p, kMagic, 4) != 0 || p[4] != 1) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    uint32_t textLength = GetU32(p + 4 + 1 + kIdBytes + 4);
    if (textLength > size - fixed - kNonceBytes - kTagBytes) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    Secret s;
    if (!UserSecret(s)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (std::memcmp(p + 5, s.id, kIdBytes) != 0) {
        SetLastError(static_cast<DWORD>(NTE_BAD_KEY_STATE));
        return FALSE;
    }
    size_t headerSize = fixed + textLength + kNonceBytes;
    const unsigned char* nonce = p + fixed + textLength;
    std::vector<unsigned char> aad(p, p + headerSize);
    if (entropy && entropy->cbData) aad.insert(aad.end(), entropy->pbData, entropy->pbData + entropy->cbData);
    size_t plainSize = size - headerSize - kTagBytes;
    auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, plainSize ? plainSize : 1));
    if (!out) return FALSE;
    unsigned char tag[kTagBytes];
    std::memcpy(tag, p + size - kTagBytes, kTagBytes);
    if (!Gcm(false, s, nonce, aad, p + headerSize, plainSize, out, tag)) {
        OPENSSL_cleanse(out, plainSize);
        LocalFree(out);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (description) {
        std::wstring text = winsim::Widen(std::string(reinterpret_cast<const char*>(p + fixed), textLength));
        auto* d = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
        if (d) {
            std::memcpy(d, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
            *description = d;
        }
    }
    dataOut->pbData = out;
    dataOut->cbData = static_cast<DWORD>(plainSize);
    return TRUE;
}
